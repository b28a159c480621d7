/* Game: the console prompt and the number line beside the entry point. */
#ifndef PAIRHUNT_GAME_H
#define PAIRHUNT_GAME_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Prints the prompt and reads one unsigned decimal number from standard
 * input. White space, line feeds included, is skipped before the number, so
 * an empty line does not repeat the prompt; a line that begins with anything
 * else is discarded and the prompt repeated. A magnitude beyond 4294967295
 * reads as 4294967295. At the end of input the program exits with status 2
 * (GAME_STATUS_INPUT_ENDED), after a line feed if standard output is a
 * terminal. */
uint32_t inputNumber(const char *prompt);

/* Prints the block as one line, "Numbers:" and " %5d" per value; nothing for
 * a NULL block. On a terminal the line is broken between values to fit its
 * width. */
void showNumbers(const uint32_t *numbers, uint32_t count);

#define GAME_STATUS_PLAYED 0
#define GAME_STATUS_WRONG_USE 1
#define GAME_STATUS_INPUT_ENDED 2
/* Played, but its work not finished: no block dealt, a highscore file not
 * read or not saved, or standard output not written. */
#define GAME_STATUS_UNFINISHED 3

#ifdef __cplusplus
}
#endif

#endif
