// The highscore file's POSIX mechanics, internal to the highscores unit: the
// checks before a file is read, the locks that serialise the games of one
// folder (kept in highscore_lock), and the replacement that never leaves a
// part of the new content.
//
// One file at a time is open, from open() to close(). Every failure is told
// on standard error, naming the file and the reason, when it happens; a file
// that failed to be read is never written.
#pragma once

#include <cstddef>
#include <cstdio>

namespace highscore_file {

// Opens the file for the highscore phase and holds the lock beside it and an
// exclusive lock on it until close(), waiting at most ten seconds in all for
// other games to release them. The file is opened only once the lock beside
// it is held.
// A missing file is created empty, so that there is something to lock. The
// name may be a symbolic link only if it belongs to the player or to the
// owner of its folder. Once the lock is held, the temporary files that killed
// games left beside the file are removed. Returns a stream to read the file
// from, or nullptr if it must not be read (told) or was missing and could not
// be made (told by replace); the stream stays owned by this unit.
std::FILE *open(const char *fileName);

// Marks the open file as not read, for the given reason (told): it is then
// left as it is. errorNumber 0 stands for a file that holds bytes but not a
// single entry.
void refuse(int errorNumber);

// Replaces the content of fileName, opening it first unless it is the file
// already open. The file then holds either its old list or the new one: the
// new bytes go to a temporary file in its folder that takes the old file's
// ACL, user attributes, mode, group and owner and is renamed over it. Where
// the system refuses to let such a file take its place, or the file has a
// second hard link, it is rewritten in place, padded with line feeds to its
// old length until the cut. A file that was refused, or may not be written,
// is left alone. Every outcome but a lasting save is told, in words that say
// which list the file holds.
void replace(const char *fileName, const char *content, std::size_t length);

// Closes the file, which releases the lock. Nothing happens if none is open.
void close();

// Whether any file could not be read or written since the program started.
bool failedSinceStart();

} // namespace highscore_file
