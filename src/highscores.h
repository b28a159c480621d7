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

/* Scores (1000 - seconds) * count, adds the entry under the name cut to at
 * most 19 bytes, never inside a UTF-8 character (NULL gives an empty name),
 * and returns the score. If no node can be allocated the list is unchanged
 * and the score is returned all the same. */
int32_t addHighscore(const char *name, double seconds, uint32_t count);

/* Prints the framed table of the ten best entries. Names are aligned by the
 * terminal columns they fill, read as UTF-8; control characters and bytes
 * that are no UTF-8 show as '?'. */
void showHighscores(void);

/* Releases the list, and the file lock if one is held; the list is empty
 * afterwards. */
void clearHighscores(void);

/* Merges the file into the list. Of its valid lines only the file's own ten
 * best are added, as only the list's ten best are ever shown or saved. Takes
 * a lock beside the file that holds across machines, and an exclusive lock on
 * the file (creating it empty if it is missing), both held until
 * saveHighscores or clearHighscores, so that games ending together in one
 * folder take turns; a lock left by a game that died is broken once stale,
 * and told. Where the folder and the filesystem take no lock, it goes on
 * unlocked. A file that cannot be read whole, is no regular file, holds bytes
 * but no entry, is a symbolic link of another user, or stays locked by
 * another game for ten seconds is told on standard error and then left as it
 * is: saveHighscores will not write it. A file of white space only is an
 * empty list. */
void loadHighscores(const char *fileName);

/* Replaces the file's content with the ten best entries, best first, as one
 * "%s;%d\n" line each. The file holds either its old list or the new one,
 * never a part, and keeps its ACL, user attributes, mode, group and, where
 * the player may set it, its owner. Where no new file can take its place, or
 * it has a second hard link, it is rewritten in place in one write, padded
 * to its old length with blank lines until it is cut, once the room and the
 * file-size limit have been checked. A failure is told on standard error.
 * Releases the lock. */
void saveHighscores(const char *fileName);

/* Nonzero if, since the program started, a highscore file could not be read
 * or written as asked; each such failure has been told on standard error. */
int highscoreFileFailed(void);

#ifdef __cplusplus
}
#endif

#endif
