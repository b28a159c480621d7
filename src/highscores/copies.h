// The copies of the highscore file that a sync tool kept apart beside it,
// internal to the highscores unit: where two sides changed the file before
// they synced, the tool keeps one side's file under a name of its own, and
// the results in it since the sides parted are in no other. Which names
// these are, and how they are found, read and removed; their entries are
// merged by the caller. Nothing here allocates.
#pragma once

#include <sys/types.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace highscore_copies {

// Whether name is a copy of base that a sync tool made, matched whole. For
// BASE as STEM.EXT (STEM where base has no dot): Syncthing's
// "STEM.sync-conflict-YYYYMMDD-HHMMSS-DEVICE.EXT" (DEVICE seven of A-Z and
// 2-7), Dropbox's "STEM (OWNER's conflicted copy YYYY-MM-DD).EXT" (OWNER
// without parentheses or control bytes), Nextcloud's "STEM (conflicted copy
// YYYY-MM-DD HHMMSS).EXT", and Unison's "STEM (conflict_on_YYYY-MM-DD).EXT"
// or "STEM (conflict #N_on_YYYY-MM-DD).EXT" (N from 1), whose copy of a copy
// has one more such mark before EXT. And rclone bisync's "BASE..path1" and
// "BASE..path2", the two sides' files, which stand in base's place.
bool isSyncCopy(const char *base, const char *name);

// The most copies looked at in one save; any others wait for the next.
constexpr std::size_t most = 8;

// A copy as found and read: its name, and what tells the file read from one
// that took its name after.
struct Copy {
    char name[NAME_MAX + 1] = "";
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified = 0;
    bool merged = false; // merged into the list, to be removed once it is saved
};

struct Found {
    Copy copies[most]{};
    std::size_t count = 0;
};

// Sets found to the sync copies of base in folder, as many as fit. A folder
// that cannot be listed gives none.
void find(int folder, const char *base, Found &found);

// A copy opened to be read, or why it could not be (stream nullptr).
struct Opened {
    std::FILE *stream;
    int error;
};

// Opens the copy in folder to be read: a regular file only (EINVAL for
// any other), not followed where it is a link, and records what it is.
Opened open(int folder, Copy &copy);

// Removes the copy from folder where its name still stands for the file as
// it was read. 0 where it was removed, else errno's reason why not (EBUSY
// where it changed meanwhile).
int removeIfUnchanged(int folder, const Copy &copy);

} // namespace highscore_copies
