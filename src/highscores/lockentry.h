// The lock beside the highscore file as an entry of its folder, internal to
// the highscores unit: how it is made, read and removed, in either of its two
// forms (doc/design.md, 4). Whose turn it is, and when a lock is stale, is
// decided by highscore_lock. Nothing here allocates.
#pragma once

#include "highscores/identity.h"
#include "highscores/profile.h"

#include <cstdint>

namespace highscore_lockentry {

using highscore_identity::LockText;

// What tells one lock from every other, as read at one moment.
using Key = char[sizeof(LockText)];

// What stands in the lock's place: a symbolic link or a folder, as games
// make them, or a regular file, which no game makes (or a link that shows
// no text).
enum class Kind { link, folder, file };

// A lock as read at one moment. Its key tells it from every other lock: the
// text of a symbolic link, or the file identity and time of a folder or file,
// whose text is only read where asked for (a file has none). The text is
// empty where it is not read, or while the game that made it has yet to
// write it.
struct Entry {
    LockText text;
    Key key;
    Kind kind;
    std::int64_t modified; // on the folder's clock
};

// What making a lock came to: error 0 where it is made, else errno's
// reason, EEXIST where the name exists. textUnseen where a folder was made
// whose text could not be made in it or seen back there: the folder is
// removed again, for the lock to be made anew.
struct Making {
    int error;
    bool textUnseen;
};

// Makes the lock name in folder, on a filesystem of profile, holding text: a
// symbolic link to it, or, where the filesystem has no links or its links
// are no locks, a folder holding a folder of that name.
Making make(int folder, const highscore_profile::Profile &profile, const char *name, const LockText &text);

// Reads the lock name in folder into entry: its key, when it was made, and
// its text: the text a link points to, or, where withText, the one a folder
// lock holds. 0 where it is read, else errno's reason: ENOENT where there is
// none. A regular file in its place, or a link whose text cannot be read
// (ELOOP, EINVAL), reads as a lock of kind file with an empty text.
int read(int folder, const char *name, Entry &entry, bool withText);

// Removes the lock name as entry read it, a folder lock without a listing
// of it where its text was read.
void remove(int folder, const char *name, const Entry &entry);

// Removes the folder lock name in folder, which holds the folder text, or,
// where text is empty or gone, nothing but empty folders; the folder is not
// listed where its text is known.
void removeFolderLock(int folder, const char *name, const char *text);

// Removes a lock that this game made with text.
void removeMade(int folder, const char *name, const LockText &text);

// Whether the folder lock name in folder holds text.
bool holdsText(int folder, const char *name, const LockText &text);

} // namespace highscore_lockentry
