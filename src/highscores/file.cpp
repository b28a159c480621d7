#include "highscores/file.h"
#include "highscores/errors.h"
#include "highscores/lock.h"
#include "highscores/opening.h"
#include "highscores/path.h"
#include "highscores/record.h"
#include "highscores/route.h"
#include "highscores/state.h"
#include "highscores/system.h"
#include "highscores/wait.h"
#include "highscores/words.h"
#include "highscores/write.h"

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace highscore_file {
namespace {

using highscore_record::Mode;
using highscore_record::OpenFile;
using highscore_state::Call;
using highscore_state::State;
using highscore_system::closeQuietly;

/* How often a stale file is opened again, and how often a save may start
 * over from the open. */
constexpr int staleTries = 5;
constexpr int startOvers = 1;
/* How long a client may hold the length of a file that another machine
 * replaced: FUSE's attribute cache keeps it a second. */
constexpr std::int64_t cachedLengthWait = 2 * highscore_system::nanosecondsPerSecond;

OpenFile current;

/* Whether the file's state allows call; false, told as a misuse, where it
 * does not. */
bool admits(Call call)
{
    if (highscore_state::allows(current.state, call))
        return true;
    highscore_opening::tellMisuse(current);
    return false;
}

/* Removes the copies merged into a list that has lasted now, each only where
 * its name still stands for the file as read, and tells what became of
 * each. */
void removeMergedCopies()
{
    for (std::size_t index = 0; index < current.copies.count; ++index) {
        const highscore_copies::Copy &copy = current.copies.copies[index];
        if (copy.merged)
            highscore_words::tellSyncCopy(current.place, copy.name, true,
                                          highscore_copies::removeIfUnchanged(current.place.folder, copy));
    }
}

/* Resolves the name, takes the lock beside the file and opens it for
 * mode. */
std::FILE *openFile(const char *fileName, Mode mode)
{
    close();
    current.mode = mode;
    current.staleLeft = staleTries;
    current.startOversLeft = startOvers;
    return highscore_opening::openPlace(current, fileName);
}

/* Where a save of the file open for it found it replaced since it was read,
 * before anything of it was written: opens the name again, under the same
 * locks, for the caller to merge what now stands there. A file that went
 * meanwhile and cannot be made again is told here, as no further replace
 * comes to tell it. */
std::FILE *startOver()
{
    --current.startOversLeft;
    if (current.stream != nullptr)
        std::fclose(current.stream);
    current.stream = nullptr;
    std::FILE *again = highscore_opening::openLocked(current, highscore_lock::deadlineFromNow());
    if (current.state == State::notCreated) {
        highscore_words::tellSave(current.place, "cannot be created", current.why);
        highscore_opening::move(current, State::finished);
    }
    return again;
}

} // namespace

std::FILE *openToRead(const char *fileName)
{
    return openFile(fileName, Mode::read);
}

std::FILE *open(const char *fileName)
{
    return openFile(fileName, Mode::save);
}

bool isOpenAs(const char *fileName)
{
    return current.state != State::closed && std::strcmp(current.place.shown, fileName) == 0;
}

std::FILE *reopenAfter(int errorNumber)
{
    if (!admits(Call::reopenAfter))
        return nullptr;
    if (!highscore_errors::isStale(errorNumber)) {
        highscore_opening::refuse(current, "cannot be read", errorNumber);
        return nullptr;
    }
    const std::int64_t deadline = highscore_lock::deadlineFromNow();
    if (!highscore_opening::waitToReadAgain(current, "cannot be read", errorNumber, deadline))
        return nullptr;
    std::fclose(current.stream);
    current.stream = nullptr;
    return highscore_opening::openLocked(current, deadline);
}

void refuse(int errorNumber)
{
    if (!admits(Call::refuse))
        return;
    highscore_opening::refuse(current, errorNumber == 0 ? "holds no highscore entries" : "cannot be read",
                              errorNumber);
}

bool mayReadShort()
{
    return highscore_state::allows(current.state, Call::mayReadShort) &&
           current.place.profile.keepsFilesElsewhere;
}

std::FILE *readAgainLater()
{
    if (!admits(Call::readAgainLater))
        return nullptr;
    if (highscore_wait::pauseBefore(highscore_system::monotonicNow() + cachedLengthWait, cachedLengthWait) ==
        highscore_wait::Step::interrupted) {
        highscore_opening::refuse(current, "the wait to read it again was interrupted", 0);
        return nullptr;
    }
    if (highscore_path::stillNamed(current.place, fileno(current.stream)).naming !=
        highscore_path::Naming::same)
        return reopenAfter(ESTALE);
    if (std::fseek(current.stream, 0, SEEK_SET) != 0)
        return reopenAfter(errno);
    return current.stream;
}

void refuseUnsteady()
{
    if (!admits(Call::refuseUnsteady))
        return;
    highscore_opening::refuse(current, "ends without a line feed, at other bytes at each read", 0);
}

std::size_t syncCopies()
{
    if (!highscore_state::allows(current.state, Call::syncCopies))
        return 0;
    if (!current.copiesFound)
        highscore_copies::find(current.place.folder, current.place.base, current.copies);
    current.copiesFound = true;
    return current.copies.count;
}

std::FILE *openSyncCopy(std::size_t index)
{
    if (!admits(Call::openSyncCopy))
        return nullptr;
    if (index >= current.copies.count) {
        highscore_opening::tellMisuse(current);
        return nullptr;
    }
    highscore_copies::Copy &copy = current.copies.copies[index];
    const highscore_copies::Opened opened = highscore_copies::open(current.place.folder, copy);
    if (opened.stream == nullptr)
        highscore_words::tellSyncCopy(current.place, copy.name, false, opened.error);
    return opened.stream;
}

void readSyncCopy(std::size_t index, bool merged, int errorNumber)
{
    if (!admits(Call::readSyncCopy))
        return;
    if (index >= current.copies.count) {
        highscore_opening::tellMisuse(current);
        return;
    }
    highscore_copies::Copy &copy = current.copies.copies[index];
    copy.merged = merged;
    if (!merged)
        highscore_words::tellSyncCopy(current.place, copy.name, false, errorNumber);
}

void noteNulFill()
{
    if (!admits(Call::noteNulFill))
        return;
    highscore_words::tellNulFill(current.place);
}

std::FILE *replace(const char *content, std::size_t length, bool mayStartOver)
{
    if (!admits(Call::replace) || current.state == State::refused)
        return nullptr;
    if (current.state == State::notCreated || current.state == State::unwritable) {
        const char *outcome = current.state == State::notCreated ? "cannot be created" : "not saved";
        if (highscore_opening::move(current, State::finished))
            highscore_words::tellSave(current.place, outcome, current.why);
        return nullptr;
    }
    const highscore_write::FileSizeSignalIgnored fileSizeSignalIgnored;
    const highscore_route::Routed routed = highscore_route::save(current, content, length);
    /* A file that turns out stale only now was replaced after it was read,
     * so the list to be written may lack what replaced it. Nothing of it was
     * written: the name is opened again, once, for the caller to merge what
     * now stands there; where it cannot, the player is told. */
    const bool replacedMeanwhile = routed.ended == highscore_route::Ended::replacedMeanwhile ||
                                   (routed.ended == highscore_route::Ended::written &&
                                    routed.outcome.status == highscore_write::Status::notSaved &&
                                    highscore_errors::isStale(routed.outcome.error));
    if (replacedMeanwhile && mayStartOver && current.startOversLeft > 0)
        return startOver();
    if (!highscore_opening::move(current, State::finished))
        return nullptr;
    highscore_words::tellRouted(current.place, routed);
    if (routed.ended == highscore_route::Ended::written &&
        (routed.outcome.status == highscore_write::Status::saved ||
         routed.outcome.status == highscore_write::Status::blankLinesLeft))
        removeMergedCopies();
    return nullptr;
}

void close()
{
    if (current.stream != nullptr)
        std::fclose(current.stream);
    current.stream = nullptr;
    highscore_lock::releaseLockBeside(current.place, current.lock);
    if (current.place.folder != -1)
        closeQuietly(current.place.folder);
    current = OpenFile{};
}

bool failedSinceStart()
{
    return highscore_words::anyTold();
}

} // namespace highscore_file
