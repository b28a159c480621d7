/*
 * Turns the results of locking, routing and writing the highscore file into single lines on
 * standard error. Failures pass through tellLeftAlone or tellSave, which set the one shared flag
 * that anyTold reads back; waits, broken locks, NUL-filled files and sync copies are printed
 * directly and leave it alone. tellRouted, tellOutcome and tellLock choose the words for a status
 * and hand them on to those two, while lockListener passes the file-local functions to the locking
 * code as callbacks. Durations are spelled from tables, and a check at compile time keeps the
 * lock's bounds within them.
 */
#include "highscores/words.h"
#include "highscores/playername.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>

namespace highscore_words {
namespace {

using highscore_write::Status;

// Set by tellLeftAlone and tellSave and not cleared again here, so one failure counts for the rest
// of the run. It has no synchronisation, so these functions rely on being called from one thread.
bool told = false;

/* A bound of the lock, a whole number of seconds, as the player reads it. */
constexpr const char *secondsUpToTwenty[] = {
    "no",       "one",     "two",     "three",     "four",     "five",     "six",
    "seven",    "eight",   "nine",    "ten",       "eleven",   "twelve",   "thirteen",
    "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen", "twenty"};
// Indexed by seconds / 10, so 30 seconds finds "thirty" at index 3.
constexpr const char *tensOfSeconds[] = {"no", "ten", "twenty", "thirty", "forty", "fifty", "sixty"};

// True only where inWords has an exact word: whole seconds, from 2 to 20 or a multiple of ten up
// to 60. One second is refused because the messages say "seconds". So 30 passes (30 / 10 = 3,
// below 7), while 25 fails on the remainder and 70 on the table's size.
constexpr bool hasWords(std::int64_t nanoseconds)
{
    const std::int64_t seconds = nanoseconds / 1'000'000'000;
    return nanoseconds % 1'000'000'000 == 0 && seconds > 1 &&
           (seconds < static_cast<std::int64_t>(std::size(secondsUpToTwenty)) ||
            (seconds % 10 == 0 && seconds / 10 < static_cast<std::int64_t>(std::size(tensOfSeconds))));
}

// Does no range check of its own: 25 seconds would read as "twenty", and 90 would index past the
// table. Pass only values for which hasWords holds.
constexpr const char *inWords(std::int64_t nanoseconds)
{
    const std::int64_t seconds = nanoseconds / 1'000'000'000;
    return seconds < static_cast<std::int64_t>(std::size(secondsUpToTwenty)) ? secondsUpToTwenty[seconds]
                                                                             : tensOfSeconds[seconds / 10];
}

// A bound changed to a value without a word stops the build here. A further bound given to inWords
// belongs in this list too.
static_assert(hasWords(highscore_lock::staleAge) && hasWords(highscore_lock::waitLimit) &&
                  hasWords(highscore_lock::queueLimit),
              "the lock's bounds are told as whole seconds in words");

/* A lock's host as the player reads it. Anyone who may write in the folder
 * can plant a lock, so its text is shown by the rule of the table's names:
 * no byte of it can drive the terminal. */
struct ShownHost {
    char text[HOST_NAME_MAX + 1];
};

// Returns the text by value, so no static buffer is shared between calls. The temporary lives
// until the end of the full expression, which lets callers pass .text straight to fprintf; a
// pointer kept beyond that statement would dangle.
ShownHost shownHost(const highscore_lock::Owner &owner)
{
    ShownHost shown{};
    int columns = 0;
    // strnlen bounds the read at HOST_NAME_MAX even if the host has no terminating NUL.
    highscore_playername::showInto(owner.identity.host, strnlen(owner.identity.host, HOST_NAME_MAX),
                                   shown.text, columns);
    return shown;
}

/* Said on a terminal only, where a player watches the game wait; a script
 * reading standard error learns of the wait from its outcome. */
void tellWaiting(const Place &place, const highscore_lock::Owner &owner)
{
    if (isatty(STDERR_FILENO) == 0)
        return;
    std::fprintf(stderr, "%s: %s: waiting for the game of %s, process %ld to finish saving\n",
                 program_invocation_name, place.shown, shownHost(owner).text, owner.process);
}

/* On a terminal only, as the wait for another game. */
void tellServerGrantsNone(const Place &place)
{
    if (isatty(STDERR_FILENO) == 0)
        return;
    std::fprintf(stderr,
                 "%s: %s: waiting for the file server, which grants no locks yet after its start (Ctrl-C "
                 "ends the wait)\n",
                 program_invocation_name, place.shown);
}

// Printed whether or not standard error is a terminal, unlike the two waiting messages, so a
// script's log shows it as well.
void tellBroken(const Place &place, const highscore_lock::Owner &owner, highscore_lock::BrokenFor why)
{
    // No owner is known in this case, so owner is not read.
    if (why == highscore_lock::BrokenFor::noOwnerShown)
        std::fprintf(stderr, "%s: %s: broke a lock that showed no owner for more than %s seconds\n",
                     program_invocation_name, place.shown, inWords(highscore_lock::staleAge));
    else if (why == highscore_lock::BrokenFor::ended)
        std::fprintf(stderr,
                     "%s: %s: broke the lock of a game that ended without releasing it (%s, process %ld)\n",
                     program_invocation_name, place.shown, shownHost(owner).text, owner.process);
    else
        std::fprintf(
            stderr,
            "%s: %s: broke the lock of a game that has held it for more than %s seconds (%s, process %ld)\n",
            program_invocation_name, place.shown, inWords(highscore_lock::staleAge), shownHost(owner).text,
            owner.process);
}

} // namespace

// The initialisers go by position and must follow the order of Listener's members. The extern
// declaration in the header gives this const object external linkage.
const highscore_lock::Listener lockListener{tellWaiting, tellBroken, tellServerGrantsNone};

void tellLeftAlone(const Place &place, const char *reason, int errorNumber)
{
    // Set here rather than in the callers, so that tellLock and tellInterrupted count as failures
    // without touching the flag.
    told = true;
    std::fprintf(stderr, "%s: %s: %s%s%s; it is left as it is, and nothing is saved\n",
                 program_invocation_name, place.shown, reason, errorNumber != 0 ? ": " : "",
                 errorNumber != 0 ? std::strerror(errorNumber) : "");
}

// The system's word is printed even for 0, unlike in tellLeftAlone, so callers should have a real
// error number to give.
void tellSave(const Place &place, const char *outcome, int errorNumber)
{
    told = true;
    std::fprintf(stderr, "%s: %s: %s: %s\n", program_invocation_name, place.shown, outcome,
                 std::strerror(errorNumber));
}

void tellOutcome(const Place &place, const highscore_write::Outcome &outcome)
{
    switch (outcome.status) {
    case Status::saved:
        return;
    case Status::ready:
    case Status::replacementDenied:
    case Status::notSaved:
        tellSave(place, "not saved", outcome.error);
        return;
    case Status::writtenInPart:
        tellSave(place, "written in part only, so it may read as neither list", outcome.error);
        return;
    case Status::notDurable:
        tellSave(place, "saved, but it may not have reached the disk", outcome.error);
        return;
    case Status::blankLinesLeft:
        tellSave(place, "saved, but blank lines are left at its end", outcome.error);
        return;
    }
}

void tellRouted(const Place &place, const highscore_route::Routed &routed)
{
    switch (routed.ended) {
    case highscore_route::Ended::written:
        tellOutcome(place, routed.outcome);
        return;
    case highscore_route::Ended::interrupted:
        tellInterrupted(place);
        return;
    // This ending brings no error of its own to print, so ESTALE supplies the system's word for a
    // file that is no longer the one read.
    case highscore_route::Ended::replacedMeanwhile:
        tellSave(place, "not saved", ESTALE);
        return;
    }
}

void tellInterrupted(const Place &place)
{
    tellLeftAlone(place, "the wait for another game to release it was interrupted", 0);
}

void tellLock(const Place &place, const highscore_lock::Outcome &outcome)
{
    switch (outcome.status) {
    case highscore_lock::Status::held:
    case highscore_lock::Status::unavailable:
        return;
    case highscore_lock::Status::busy: {
        // The longest number word, "seventeen", makes 55 characters and the NUL, so 64 bytes hold
        // any bound that hasWords accepts; a longer sentence would be cut short by snprintf.
        char reason[64];
        std::snprintf(reason, sizeof reason, "is busy: another game has held it for %s seconds",
                      inWords(highscore_lock::waitLimit));
        tellLeftAlone(place, reason, 0);
        return;
    }
    case highscore_lock::Status::queueTooLong: {
        char reason[80];
        std::snprintf(reason, sizeof reason, "is busy: other games have held it in turn for %s seconds",
                      inWords(highscore_lock::queueLimit));
        tellLeftAlone(place, reason, 0);
        return;
    }
    case highscore_lock::Status::interrupted:
        tellInterrupted(place);
        return;
    case highscore_lock::Status::failed:
        tellLeftAlone(place, "cannot be locked", outcome.error);
        return;
    }
}

void tellNulFill(const Place &place)
{
    std::fprintf(stderr,
                 "%s: %s: holds only NUL bytes, as a power cut can leave; it is read as an empty list\n",
                 program_invocation_name, place.shown);
}

void tellSyncCopy(const Place &place, const char *copy, bool merged, int errorNumber)
{
    // With merged set and errorNumber 0 this text goes unused, since the first branch prints no
    // reason.
    const char *reason = errorNumber != 0 ? std::strerror(errorNumber) : "holds no highscore entries";
    if (merged && errorNumber == 0)
        std::fprintf(stderr, "%s: %s: merged %s, which a sync kept apart, and removed it\n",
                     program_invocation_name, place.shown, copy);
    else if (merged)
        std::fprintf(stderr, "%s: %s: merged %s, which a sync kept apart; it is left as it is: %s\n",
                     program_invocation_name, place.shown, copy, reason);
    else
        std::fprintf(stderr, "%s: %s: %s, which a sync kept apart, is not merged and left as it is: %s\n",
                     program_invocation_name, place.shown, copy, reason);
}

bool anyTold()
{
    return told;
}

} // namespace highscore_words
