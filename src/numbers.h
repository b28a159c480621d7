/* Number puzzle: deals a block of values in which exactly one value occurs
 * twice, and finds that value. */
#ifndef PAIRHUNT_NUMBERS_H
#define PAIRHUNT_NUMBERS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* A new block of count values from 1 to 2 * count, distinct except for one
 * value that occurs twice (from 4 values on, at least two positions apart).
 * The block comes from calloc and belongs to the caller, who may free it.
 * Returns NULL for a count of 0, or when the block or the set of values
 * drawn so far cannot be allocated. */
uint32_t *createNumbers(uint32_t count);

/* The smallest value that occurs more than once in the block, or 0 when there
 * is none, the block is NULL, the count is 0, or no sorted copy can be
 * allocated. The block itself is left as it is. */
uint32_t getDuplicate(const uint32_t *numbers, uint32_t count);

#ifdef __cplusplus
}
#endif

#endif
