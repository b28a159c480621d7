/*
 * Makes entries from name bytes, ranks them, and keeps the best of a file in a sorted array.
 * compareHighscoreEntries sets the one order that offer inserts by and that addWhereNotIn uses to
 * find equals; mayKeep and offer rely on the last entry being the lowest.
 */
#include "highscores/entries.h"
#include "highscores/playername.h"

#include <cstring>

namespace highscore_entries {

HighscoreEntry entryOf(const char *name, std::size_t length, std::int32_t score)
{
    HighscoreEntry entry{};
    entry.score = score;
    std::memcpy(entry.name, name, highscore_playername::keptLength(name, length, nameLimit));
    return entry;
}

std::int32_t compareHighscoreEntries(const void *stored, const void *inserted)
{
    const auto *old = static_cast<const HighscoreEntry *>(stored);
    const auto *added = static_cast<const HighscoreEntry *>(inserted);
    if (old->score != added->score)
        return added->score > old->score ? 1 : -1;
    return std::strcmp(old->name, added->name);
}

bool FileBest::mayKeep(std::int32_t score) const
{
    // An equal score passes, since its name may still rank it above the last entry.
    return count_ < tableRows || score >= entries_[count_ - 1].score;
}

void FileBest::offer(const HighscoreEntry &entry)
{
    if (count_ == tableRows && compareHighscoreEntries(&entries_[count_ - 1], &entry) <= 0)
        return;
    std::size_t at = 0;
    while (at < count_ && compareHighscoreEntries(&entries_[at], &entry) <= 0)
        ++at;
    // kept is the last slot used after the insertion: with 4 entries and at 1, slots 1 to 3 move
    // to 2 to 4; with 10, the last entry is overwritten.
    const std::size_t kept = count_ < tableRows ? count_++ : tableRows - 1;
    std::memmove(&entries_[at + 1], &entries_[at], (kept - at) * sizeof entry);
    entries_[at] = entry;
}

void FileBest::addToList(Insert insert) const
{
    for (std::size_t i = 0; i < count_; ++i)
        insert(entries_[i]);
}

void FileBest::addWhereNotIn(FileBest &seen, Insert insert) const
{
    bool matched[tableRows]{};
    HighscoreEntry added[tableRows];
    std::size_t addedCount = 0;
    for (std::size_t i = 0; i < count_; ++i) {
        std::size_t at = 0;
        while (at < seen.count_ &&
               (matched[at] || compareHighscoreEntries(&seen.entries_[at], &entries_[i]) != 0))
            ++at;
        if (at < seen.count_) {
            matched[at] = true;
            continue;
        }
        insert(entries_[i]);
        added[addedCount++] = entries_[i];
    }
    // Held back until the loop is done because offer shifts seen's entries, which would put
    // matched out of step with them, and a second equal entry would match the one just added.
    for (std::size_t i = 0; i < addedCount; ++i)
        seen.offer(added[i]);
}

} // namespace highscore_entries
