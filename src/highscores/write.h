// The two ways of writing the highscore file's new content, internal to the
// highscores unit: a new file renamed over the old one, and the rewrite of
// the old file in place. Each returns what became of the file and prints
// nothing; which way is taken, and what the player reads, is decided by the
// caller. The guarantees of both are described in doc/design.md. Nothing here
// allocates.
#pragma once

#include <sys/stat.h>

#include <climits>
#include <csignal>
#include <cstddef>

namespace highscore_write {

enum class Status {
    saved,             // the file holds the new list, and it has reached the disk
    ready,             // a new file holds the new list, on disk, not yet in place
    replacementDenied, // the system will not let a new file take the old one's place
    notSaved,          // the file reads as its old list: byte for byte, or followed by blank lines
                       // where a lengthened file could not be cut back
    writtenInPart,     // its start holds the new list's first bytes over the old list
    notDurable,        // the file holds the new list, but a sync of it or its folder failed
    blankLinesLeft,    // the file holds the new list and blank lines after it
};

// A status, and errno's value where it tells a failure.
struct Outcome {
    Status status;
    int error;
};

// While alive, a write beyond the file-size limit fails with EFBIG instead of
// killing the process, so that the failure can be cleaned up and told.
class FileSizeSignalIgnored {
public:
    FileSizeSignalIgnored();
    ~FileSizeSignalIgnored();
    FileSizeSignalIgnored(const FileSizeSignalIgnored &) = delete;
    FileSizeSignalIgnored &operator=(const FileSizeSignalIgnored &) = delete;

private:
    struct sigaction previous_ {};
};

// A new file in folder beside base, to be renamed over it. Where the
// filesystem allows and /proc is there to link it in, it has no name until it
// is complete; else it has a scratch name of its own from the start. The
// destructor removes whatever was not renamed into place; a SIGKILL between
// its naming and the rename leaves it for the sweep. Where the folder's
// fsync misses renames (FAT), a sync of the filesystem writes the rename
// before the folder's fsync.
class NewFile {
public:
    NewFile(int folder, const char *base, bool folderSyncMissesRenames);
    ~NewFile();
    NewFile(const NewFile &) = delete;
    NewFile &operator=(const NewFile &) = delete;

    // Gives the new file what the old one (open on oldFd, with status old)
    // has, writes content and syncs it: ready, replacementDenied where it could not be
    // made or take the old one's owner or attributes in a way that a rewrite
    // in place gets around, or notSaved.
    Outcome fill(int oldFd, const struct stat &old, const char *content, std::size_t length);

    // Closes the filled file, renames it over base and syncs the folder:
    // saved, notDurable, replacementDenied where the folder denies the rename, or
    // notSaved. After replacementDenied it may be called again, to rename the
    // same file. Whatever fails, the new file is gone once this is destroyed.
    Outcome commit();

private:
    void openNamed();
    bool linkUnnamed();

    int folder_;
    const char *base_;
    bool folderSyncMissesRenames_;
    int fd_ = -1;
    int createError_ = 0;
    char self_[64] = "";       /* the unnamed file's entry in /proc */
    char name_[PATH_MAX] = ""; /* in the folder, until renamed into place */
};

// Where a rewrite in place of content of length bytes over a file of
// oldLength bytes, on blocks of block bytes, cuts the file: at the first
// block boundary after the content, where that falls before the old
// length; else oldLength, no cut. A cut within a block would leave zeroes
// that a power cut can show before the cut itself.
std::size_t cutLength(std::size_t length, std::size_t oldLength, std::size_t block);

// Rewrites the file open on fd, of status old, to hold content: lengthened
// first with line feeds and synced where content is longer, then written from
// offset 0, padded with line feeds to the old length, and synced; where
// content is shorter, then cut at the first block boundary after it, if that
// falls before the old length. The space is reserved and the file-size limit
// checked first. Where byCheckpoint says so (F2FS), a lengthening lasts by a
// checkpoint of the filesystem alone, and the content's sync is followed by
// one. saved, notSaved, writtenInPart, notDurable or blankLinesLeft.
Outcome rewriteInPlace(int fd, const char *content, std::size_t length, const struct stat &old,
                       bool byCheckpoint);

} // namespace highscore_write
