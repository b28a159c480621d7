// Another game's lock beside the highscore file, as the game waiting for it
// judges it, internal to the highscores unit: read, watched for its age, and
// broken where it is stale, by the rules of doc/design.md (4). Nothing here
// allocates.
#pragma once

#include "highscores/lockentry.h"

#include <cstdint>

namespace highscore_holder {

// How long, in nanoseconds, a game may hold the lock beside the file.
constexpr std::int64_t holdLimit = 10'000'000'000;

// A lock older than this on the folder's clock may be broken.
constexpr std::int64_t staleAge = holdLimit;

using highscore_lockentry::Entry;
using highscore_lockentry::Key;

// A lock of another game as this game has watched it: which one, since when
// on the monotonic clock, and how old the folder's clock said it was then.
// any is false until a lock has been seen.
struct Watched {
    Key key = "";
    bool any = false;
    std::int64_t since = 0;
    std::int64_t ageThen = 0;
};

// noOwnerShown: a folder lock whose text, read, showed no game for the
// stale age of this game's own watch. The folder's clock does not count
// there: a server may show a folder's text long after the folder.
enum class Staleness { fresh, ended, heldTooLong, noOwnerShown };

// Whether the lock is stale: its game is known to have ended, or it is older
// than the stale age. The age is the folder clock's when the lock was first
// watched, plus the time watched since; watched starts anew where the lock
// is another than the one watched.
Staleness stalenessOf(int folder, const char *base, const Entry &holder, Watched &watched);

// When a wait for the lock watched ends, given the wait's deadline: the
// deadline, or, where the lock is known (not gone) and is stale by the
// deadline give or take the folder clock's resolution (a second), that much
// later, rather than called busy a moment too soon.
std::int64_t waitEndsAt(const Watched &watched, bool known, std::int64_t deadline);

// What is known of the lock that stands in this game's way: gone by the time
// it was read; held by a game that may go on; stale; or not to be read,
// with errno's reason in error.
enum class Verdict { gone, fresh, stale, failed };

struct Judged {
    Verdict verdict;
    Staleness staleness;
    Entry holder;
    int error;
};

// Reads the lock name in folder (beside base) and judges it. waitGoesOn says
// whether the wait may still go on, so that a client that could not reach
// its server (EIO) is waited out. A folder lock's text is read only once it
// has been watched for a moment.
Judged judge(int folder, const char *base, const char *name, Watched &watched, bool waitGoesOn);

// What breaking a stale lock came to: broken by this game; lost to another
// game, which moved or renewed it first; forbidden by the folder, which
// lets no one but the lock's owner move it (a sticky folder) or takes no
// change; or failed, with errno's reason in error.
enum class Break { broken, lost, forbidden, failed };

struct Broken {
    Break result;
    int error;
};

// Breaks the stale lock name in folder (beside base) as judged, so that of
// the games that found it only one can win.
Broken breakStale(int folder, const highscore_profile::Profile &profile, const char *base, const char *name,
                  const Entry &stale);

} // namespace highscore_holder
