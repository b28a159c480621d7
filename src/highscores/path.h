// Where the highscore file is, internal to the highscores unit: the folder
// that holds it and its name there, the symbolic links that may be followed
// on the way, and the re-check that the name still stands for an open file.
// The link rule is described in doc/design.md. Nothing here allocates.
#pragma once

#include <climits>

namespace highscore_path {

// Copies text into a buffer of PATH_MAX bytes; false with errno ENAMETOOLONG
// if it does not fit.
bool copyPath(char (&to)[PATH_MAX], const char *text);

enum class Resolution { found, foreignLink, failed };

// Sets folder to a descriptor (O_PATH) of the folder that holds the file
// fileName stands for, and base to its name there. A symbolic link on the way
// is followed only if it belongs to the player or to the owner of the folder
// it is in, at most eight of them; a link of anyone else gives foreignLink.
// A missing file is found too. failed with errno set if a folder cannot be
// opened or a link or the file cannot be looked at. folder, once set, is the
// caller's to close.
Resolution resolve(const char *fileName, int &folder, char (&base)[PATH_MAX]);

// Whether base in folder still names the file open on fd.
bool stillNamed(int folder, const char *base, int fd);

} // namespace highscore_path
