// The UTF-8 rules for player names, internal to the highscores unit: where a
// name may be cut, and how it is shown in the table.
//
// Every name is read as UTF-8 whatever the player's locale, since one file
// serves players of every locale. The file keeps a name's bytes as they are;
// only the shown text replaces what could drive a terminal. The cut
// allocates nothing; the shown text needs the UTF-8 character type, which
// newlocale makes once, on first use, and which is kept to the end. Where it
// cannot be made, only printable ASCII is shown as it is.
#pragma once

#include <cstddef>

namespace highscore_playername {

// How many of the length bytes at name an entry of limit bytes keeps: at
// most limit, never a part of a well-formed UTF-8 character (no overlong
// form, no surrogate, nothing beyond U+10FFFF). A byte that starts no such
// character counts as one of its own.
std::size_t keptLength(const char *name, std::size_t length, std::size_t limit);

// A name as the table shows it: its text, at most as many bytes as the name
// has, and the terminal columns that the text fills, never more than its
// bytes.
struct Shown {
    char text[20];
    int bytes;
    int columns;
};

// Writes the shown form of the length bytes at text to out, which has space
// for length + 1 bytes, ended by a zero byte; sets columns to the terminal
// columns it fills and returns its bytes. The rules are those of show().
int showInto(const char *text, std::size_t length, char *out, int &columns);

// The shown form of a name of at most 19 bytes. Every control character (C0,
// DEL, C1), every bidirectional control and every byte that is no character
// shows as '?', one column each; wide characters fill two columns and
// combining marks none. Where the system has no UTF-8 locale, only printable
// ASCII is shown as it is.
Shown show(const char *name);

} // namespace highscore_playername
