// The locks that make the games of one folder take turns, internal to the
// highscores unit: a lock beside the highscore file that holds across
// machines (doc/design.md, 4); the flock on the file is highscore_filelock's.
//
// Every wait is bounded by one deadline and ends at once when a signal that
// the game holds back is pending (highscore_wait). Nothing here allocates.
#pragma once

#include "highscores/holder.h"
#include "highscores/identity.h"
#include "highscores/lockentry.h"
#include "highscores/path.h"
#include "highscores/system.h"

#include <climits>
#include <cstdint>

namespace highscore_lock {

enum class Status { held, unavailable, busy, queueTooLong, interrupted, failed };

// A status, and errno's reason where it is failed.
struct Outcome {
    Status status;
    int error;
};

// How long, in nanoseconds, a game may hold the lock, and the age of a lock
// that may be broken (highscore_holder). The bounds below are this one
// figure, since they must agree: a wait shorter than the stale age would
// call a dead game's lock busy, and a sweep sooner than it could take a
// live game's names from it.
using highscore_holder::holdLimit;
using highscore_holder::staleAge;

// How long a game waits for one other game's lock before it calls the file
// busy: the wait goes on as long as the lock changes hands, until the
// queue limit.
constexpr std::int64_t waitLimit = holdLimit;

// How long a wait goes on before the player hears what it waits for.
constexpr std::int64_t waitingToldAfter = highscore_system::nanosecondsPerSecond;

// How long a game waits in all while other games take their turns.
constexpr std::int64_t queueLimit = 6 * holdLimit;
static_assert(queueLimit >= waitLimit, "a queue is waited for at least as long as one game");

// How old, on the folder's clock, a scratch name of a game not known to
// have ended must be before the sweep removes it.
constexpr std::int64_t leftNameAge = holdLimit;

using highscore_identity::Owner;
using highscore_path::Place;

// Why a lock was broken: its game is known to have ended; it held the lock
// beyond the stale age; or the lock, a folder, showed no game's text for
// that long.
enum class BrokenFor { ended, heldTooLong, noOwnerShown };

// What the game taking the lock hears of while it waits: once, after a
// second, whose lock it waits for; each lock it broke, and why; and once,
// after a second, that the file's server grants no flock yet.
struct Listener {
    void (*waiting)(const Place &place, const Owner &owner);
    void (*broke)(const Place &place, const Owner &owner, BrokenFor why);
    void (*serverGrantsNone)(const Place &place);
};

// The lock beside the file as this game holds it: its name in the place's
// folder, which outlives it, the key read back from it that tells it from
// every other lock, and the text it was made with. name is empty where none
// is held.
struct Held {
    char name[PATH_MAX] = "";
    highscore_lockentry::Key key = "";
    highscore_identity::LockText text = "";

    bool any() const { return name[0] != '\0'; }
};

// Whether a stale lock of another game may be broken: a game that only reads
// the file changes nothing in the folder, and reads under no lock beside
// the file where a stale one stands in its way.
enum class Breaking { allowed, never };

// The deadline of a wait that starts now: waitLimit on the monotonic clock.
std::int64_t deadlineFromNow();

// Makes the lock beside the file of place into held, waiting for other games
// to remove their own, breaking a stale one by the rules of doc/design.md
// (4), and telling listener what it waits for and breaks. busy where one
// game kept the lock for waitLimit, queueTooLong where games kept it in turn
// for queueLimit; unavailable where the folder takes no lock (no write
// access, no space, a read-only filesystem), or where a stale lock may not
// be broken (a sticky folder) or, by breaking, is never to be; failed on
// other errors.
Outcome takeLockBeside(const Place &place, const Listener &listener, Breaking breaking, Held &held);

// Removes the lock of held if it is still this game's own, and empties
// held. Nothing happens if none is held.
void releaseLockBeside(const Place &place, Held &held);

} // namespace highscore_lock
