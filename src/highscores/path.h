// Where the highscore file is, internal to the highscores unit: the folder
// that holds it and its name there, resolved once, the symbolic links that
// may be followed on the way, and the re-check that the name still stands
// for an open file. The link rule is described in doc/design.md. Nothing
// here allocates.
#pragma once

#include "highscores/profile.h"

#include <climits>

namespace highscore_path {

// The file as one value, handed to every room below the file's: the name
// as the caller gave it, which the player reads in every message, and,
// once resolved, a descriptor (O_PATH) of the folder that holds the file
// itself, links followed, the file's name there, and what that folder's
// filesystem asks of the save.
struct Place {
    char shown[PATH_MAX] = "";
    int folder = -1;
    char base[PATH_MAX] = "";
    highscore_profile::Profile profile{}; // the folder's filesystem, asked once
};

enum class Resolution { found, foreignLink, failed };

// What resolve came to, and errno's reason where it failed.
struct Resolved {
    Resolution resolution;
    int error;
};

// Sets place to where fileName stands. A symbolic link on the way is
// followed only if it belongs to the player or to the owner of the folder
// it is in, at most eight of them; a link of anyone else gives foreignLink.
// A missing file is found too. failed where the name does not fit, a folder
// cannot be opened or a link or the file cannot be looked at. The name is
// shown even where it is not found; place.folder, once set, is the caller's
// to close.
Resolved resolve(const char *fileName, Place &place);

// What a look at the name of an open file found: the name stands for it
// still, for another file by now (error 0) or for none (ENOENT), or the look
// failed, with errno's reason (ESTALE where the open file is gone from its
// filesystem).
enum class Naming { same, other, failed };
struct Named {
    Naming naming;
    int error;
};

// Whether an open file's links, as its filesystem tells them past the
// caches, show it replaced: none left, where its folder shows links. A
// filesystem that counts no links shows the folder none either.
bool linksShowReplaced(unsigned long fileLinks, unsigned long folderLinks);

// Whether the name of place still stands for the file open on fd, as its
// filesystem, not a client's cache, tells it. Reads of fd then end at its
// present length.
Named stillNamed(const Place &place, int fd);

} // namespace highscore_path
