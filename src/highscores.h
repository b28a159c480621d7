/* Highscores: the ranked list of results, the score formula, the framed
 * table and the highscore file. */
#ifndef PAIRHUNT_HIGHSCORES_H
#define PAIRHUNT_HIGHSCORES_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* One result: at most 19 name bytes, zero-padded to 20, and the points. */
typedef struct HighscoreEntry {
    char name[20];
    int32_t score;
} HighscoreEntry;

/* Scores (1000 - seconds) * count, adds the entry under the first 19 bytes of
 * name (NULL gives an empty name) and returns the score. If no node can be
 * allocated the list is unchanged and the score is returned all the same. */
int32_t addHighscore(const char *name, double seconds, uint32_t count);

/* Prints the framed table of the ten best entries. */
void showHighscores(void);

/* Releases the list; it is empty afterwards. */
void clearHighscores(void);

/* Adds every valid line of the file to the list. A file that cannot be opened
 * or read leaves the list as it was. */
void loadHighscores(const char *fileName);

/* Replaces the file's content with the ten best entries, best first. */
void saveHighscores(const char *fileName);

#ifdef __cplusplus
}
#endif

#endif
