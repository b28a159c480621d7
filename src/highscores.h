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
 * terminal columns they fill, read as UTF-8; control characters,
 * bidirectional controls and bytes that are no UTF-8 show as '?'. */
void showHighscores(void);

/* Releases the list, and the file lock if one is held; the list is empty
 * afterwards. */
void clearHighscores(void);

/* Merges the file into the list. Of its valid lines only the file's own ten
 * best are added, as only the list's ten best are ever shown or saved. From
 * here to saveHighscores or clearHighscores the game holds the file's locks,
 * so that games ending together in one folder take turns; a missing file is
 * created empty. A file that must not be replaced is told on standard error
 * and left as it is: saveHighscores will not write it. What is read, locked
 * and refused is stated in doc/design.md. */
void loadHighscores(const char *fileName);

/* Merges the file into the list as loadHighscores does, for reading only:
 * nothing in the file's folder is created, written or left behind, and the
 * locks are released before this returns. The file is read under the lock
 * beside it, or without one where the folder takes none or a stale lock
 * stands in its place, which is left as it is. A missing file is
 * an empty list; a file that cannot be read, or would be refused, is told on
 * standard error, and the entries read before a read failed stay in the
 * list. */
void readHighscores(const char *fileName);

/* Replaces the file's content with the ten best entries, best first, as one
 * "%s;%d\n" line each, so that the file holds either its old list or the new
 * one, keeps every player's access, and leaves nothing beside it
 * (doc/design.md). A failure is told on standard error. Releases the locks. */
void saveHighscores(const char *fileName);

/* Nonzero if, since the program started, a highscore file could not be read
 * or written as asked; each such failure has been told on standard error. */
int highscoreFileFailed(void);

#ifdef __cplusplus
}
#endif

#endif
