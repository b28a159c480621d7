// The entries of the highscore list, internal to the highscores unit: an
// entry made from a name's bytes, cut on a character boundary; the rank
// order; and the best entries of one file, which are all of it that can
// still matter to the ten shown. Nothing here allocates.
#pragma once

#include "highscores.h"

#include <cstddef>
#include <cstdint>

namespace highscore_entries {

// How many entries the table shows and the file keeps.
constexpr std::size_t tableRows = 10;

// The most bytes of a name that an entry keeps.
constexpr std::size_t nameLimit = sizeof(HighscoreEntry::name) - 1;

// An entry with what a cut on a character boundary keeps of the length
// bytes at name, zero-padded.
HighscoreEntry entryOf(const char *name, std::size_t length, std::int32_t score);

// Rank order: higher score first, equal scores by name in byte order; as
// qsort and the tree compare, the stored entry first.
std::int32_t compareHighscoreEntries(const void *stored, const void *inserted);

// Where entries taken into the list go.
using Insert = void (*)(const HighscoreEntry &entry);

// The best entries of one file, at most tableRows, in rank order.
class FileBest {
public:
    // False if an entry of this score would surely be dropped.
    bool mayKeep(std::int32_t score) const;

    // Keeps entry where it is among the best; ties with the last kept
    // entry are dropped, as entries that compare equal are byte for byte
    // the same.
    void offer(const HighscoreEntry &entry);

    // Hands each entry kept to insert.
    void addToList(Insert insert) const;

    // Hands to insert, and adds to seen, each entry that seen does not
    // hold, each of seen's entries matching one of these at most.
    void addWhereNotIn(FileBest &seen, Insert insert) const;

private:
    HighscoreEntry entries_[tableRows]{};
    std::size_t count_ = 0;
};

} // namespace highscore_entries
