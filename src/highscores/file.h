// The highscore file while a game reads and writes it, internal to the
// highscores unit: the calling sequence over the open file's states, each
// call allowed by the chart (highscore_state) or told as a misuse; the
// opening under the locks is highscore_opening's. The guarantees this keeps
// are stated in doc/design.md.
//
// One file at a time is open, from open() to close(). Every failure is told
// on standard error, naming the file and the reason, when it happens; a file
// that failed to be read is never written. A call that the file's state does
// not allow is told as a failure too, and writes nothing.
//
// Calling sequence:
//
// - open() resolves the name once, takes the locks and hands back a stream
//   to read the file from; openToRead() does the same for a file that is
//   only to be read.
// - The caller reads the stream to its end. Where a read fails, it calls
//   reopenAfter() with errno, and reads the stream it returns from the
//   start; where what it read ends without a line feed and mayReadShort()
//   says so, it reads the stream that readAgainLater() returns the same
//   way, and calls refuseUnsteady() where that read differs and ends
//   without one too; where what it read is no highscore list, it calls
//   refuse().
// - Where syncCopies() finds copies of the file that a sync kept apart, the
//   caller reads each that openSyncCopy() opens, merges what it may, and
//   says so with readSyncCopy().
// - replace() writes the new content (never for a file opened to be read).
//   Where it hands back a stream, the file was replaced since it was read:
//   the caller merges that stream as it merged the first and calls
//   replace() once more, with mayStartOver false.
// - close() releases the locks, in every state, and may always be called.
#pragma once

#include <cstddef>
#include <cstdio>

namespace highscore_file {

// Closes any file open, resolves fileName, takes the locks (doc/design.md,
// 4), opens the file, creating it empty if it is missing, and sweeps what
// killed games left beside it. Returns a stream to read the file from, or
// nullptr if it must not be read (told) or was missing and could not be
// made (told by replace); the stream stays owned by this unit.
std::FILE *open(const char *fileName);

// Opens the file for reading only, as open() does but changing nothing in
// the folder: the lock beside it is taken where the folder takes one, a
// stale lock of another game is left as it is (the file is then read under
// its flock alone), no name beside it is swept, and a missing file gives
// nullptr, told as nothing. close() releases the lock.
std::FILE *openToRead(const char *fileName);

// Whether a file is open, under the name fileName.
bool isOpenAs(const char *fileName);

// Where reading the open file failed with errorNumber: opens it again, under
// the same locks, if errorNumber is ESTALE and the tries are not used up, and
// returns the new stream to read it from whole; else refuses the file as
// refuse() does and returns nullptr.
std::FILE *reopenAfter(int errorNumber);

// Marks the open file as not read, for the given reason (told): it is then
// left as it is. errorNumber 0 stands for a file that holds bytes but not a
// single entry.
void refuse(int errorNumber);

// Whether a read of the open file may have ended early: its filesystem's
// client may hold a length from before another machine replaced the file.
bool mayReadShort();

// Waits until such a client's cache has run out, asks for the file's length
// again and returns the stream to read the file from the start; where the
// file is gone meanwhile, as reopenAfter(ESTALE). nullptr where the wait was
// ended by a signal (told).
std::FILE *readAgainLater();

// Marks the open file as not read because two reads of it, a while apart,
// ended without a line feed at different bytes (told): it is left as it is.
void refuseUnsteady();

// How many copies of the file open for a save a sync tool kept apart beside
// it (highscore_copies says which names), looked for once per open; 0 in
// any other state.
std::size_t syncCopies();

// Opens the copy at index, from 0, for the caller to read and close;
// nullptr where it cannot be opened as a regular file (told: it is left as
// it is).
std::FILE *openSyncCopy(std::size_t index);

// Marks the copy at index as merged into the list, or, where merged is
// false, as no list (errorNumber's reason, 0 for no entries; told). A copy
// merged is removed once the save has lasted, and that is told.
void readSyncCopy(std::size_t index, bool merged, int errorNumber);

// Tells that the open file held nothing but NUL bytes and line feeds, as a
// power cut can leave: it is read as an empty list, and written as any
// other. No failure.
void noteNulFill();

// Replaces the content of the file open for a save, by the route
// doc/design.md (5) names. A file that was refused, or may not be written,
// is left alone. Every outcome but a lasting save is told, in words that
// say which list the file holds. Where the file turns out replaced since it
// was read before anything of it was written, and mayStartOver says the
// caller can merge the list anew, it is opened again, once, and the stream
// to read it from is returned, with nothing told: the caller merges it and
// calls replace again. Else nullptr.
std::FILE *replace(const char *content, std::size_t length, bool mayStartOver);

// Closes the file, which releases the lock. Nothing happens if none is open.
void close();

// Whether any file could not be read or written since the program started.
bool failedSinceStart();

} // namespace highscore_file
