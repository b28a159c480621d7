/* Game: the console prompt and the number line beside the entry point. */
#ifndef PAIRHUNT_GAME_H
#define PAIRHUNT_GAME_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Prints the prompt and reads one unsigned decimal number from standard
 * input, repeating the prompt until a line begins with one. A magnitude
 * beyond 4294967295 reads as 4294967295. At the end of input the program
 * exits with status 2 (GAME_STATUS_INPUT_ENDED). */
uint32_t inputNumber(const char *prompt);

/* Prints the block as one line, "Numbers:" and " %5d" per value; nothing for
 * a NULL block. */
void showNumbers(const uint32_t *numbers, uint32_t count);

#define GAME_STATUS_WRONG_USE 1
#define GAME_STATUS_INPUT_ENDED 2

#ifdef __cplusplus
}
#endif

#endif
