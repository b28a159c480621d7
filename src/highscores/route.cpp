#include "highscores/route.h"
#include "highscores/path.h"
#include "highscores/system.h"
#include "highscores/wait.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace highscore_route {
namespace {

using highscore_record::OpenFile;
using highscore_state::State;
using highscore_system::Descriptor;
using highscore_write::Outcome;
using highscore_write::Status;

/* How long a name that a denied rename took away may take to be freed. */
constexpr std::int64_t freedPlaceWait = 2 * highscore_system::nanosecondsPerSecond;

Routed written(const Outcome &outcome)
{
    return {Ended::written, outcome};
}

/* Closes the stream on the old file before its rename; false, with nothing
 * changed, where the file's state does not allow it. */
[[nodiscard]] bool letGo(OpenFile &file)
{
    if (!highscore_record::enter(file, State::letGo))
        return false;
    std::fclose(file.stream);
    file.stream = nullptr;
    return true;
}

/* A route that the file's state did not allow: nothing is written, and it
 * is told as the misuse it is, a save without a file open for it. */
Routed misused()
{
    return {Ended::written, {Status::notSaved, EBADF}};
}

/* Whether the file open on fd has lost its name: every link, or the name
 * now stands for another file. */
bool lostItsName(const OpenFile &file, int fd)
{
    struct stat held {};
    return fstat(fd, &held) == 0 &&
           (held.st_nlink == 0 ||
            highscore_path::stillNamed(file.place, fd).naming != highscore_path::Naming::same);
}

/* The kernel's SMB client answers a rename denied over a file that is
 * open (here by this game, which holds it for its flock) by removing that
 * file and trying again, which fails while the file is open: the old file
 * then goes once the last game lets go of it. This game lets go of it,
 * and renames the new file into the freed place, for as long as the other
 * games that wait for the flock may take to let go too. */
Routed commitInFreedPlace(OpenFile &file, highscore_write::NewFile &newFile)
{
    if (!letGo(file))
        return misused();
    Outcome committed{Status::replacementDenied, 0};
    const highscore_wait::Step step =
        highscore_wait::retryUntil(highscore_system::monotonicNow() + freedPlaceWait, [&committed, &newFile] {
            committed = newFile.commit();
            return committed.status != Status::replacementDenied;
        });
    if (step == highscore_wait::Step::interrupted)
        return {Ended::interrupted, committed};
    return written(committed);
}

/* The rename route: a new file takes the old one's place, where lettingGo
 * says so after the stream on the old one is closed. */
Routed replaceByRename(OpenFile &file, const struct stat &old, const char *content, size_t length,
                       bool lettingGo)
{
    highscore_write::NewFile newFile(file.place.folder, file.place.base,
                                     file.place.profile.folderSyncMissesRenames);
    const Outcome filled = newFile.fill(fileno(file.stream), old, content, length);
    if (filled.status != Status::ready)
        return written(filled);
    if (lettingGo && !letGo(file))
        return misused();
    const Outcome committed = newFile.commit();
    if (committed.status != Status::replacementDenied || file.stream == nullptr ||
        !lostItsName(file, fileno(file.stream)))
        return written(committed);
    return commitInFreedPlace(file, newFile);
}

/* The rewrite in place after a denied rename, into the old file open on
 * fd. A file that the denial took the name from is not written, since the
 * list would go with it. */
Routed rewriteAfterDenial(const OpenFile &file, int fd, const char *content, size_t length,
                          const struct stat &old)
{
    if (lostItsName(file, fd))
        return written({Status::notSaved, ENOENT});
    return written(
        highscore_write::rewriteInPlace(fd, content, length, old, file.place.profile.checkpointsRewrites));
}

/* Opens the old file again for the rewrite in place, after its stream was
 * let go for a rename that was denied. */
Routed reopenAndRewrite(const OpenFile &file, const char *content, size_t length, const struct stat &old)
{
    const Descriptor reopened(
        openat(file.place.folder, file.place.base, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (reopened.get() == -1)
        return written({Status::notSaved, errno});
    struct stat info {};
    if (fstat(reopened.get(), &info) != 0)
        return written({Status::notSaved, errno});
    if (info.st_dev != old.st_dev || info.st_ino != old.st_ino)
        return {Ended::replacedMeanwhile, {Status::notSaved, 0}};
    return rewriteAfterDenial(file, reopened.get(), content, length, old);
}

} // namespace

Route firstRoute(nlink_t links, bool lockBesideHeld)
{
    if (links > 1)
        return Route::inPlace;
    return lockBesideHeld ? Route::renameLettingGo : Route::rename;
}

/* The first route, falling back from the rename to the rewrite in place
 * where the system denies a new file its place. */
Routed save(OpenFile &file, const char *content, std::size_t length)
{
    struct stat old {};
    if (fstat(fileno(file.stream), &old) != 0)
        return written({Status::notSaved, errno});
    const Route route = firstRoute(old.st_nlink, file.lock.any());
    if (route == Route::inPlace)
        return written(highscore_write::rewriteInPlace(fileno(file.stream), content, length, old,
                                                       file.place.profile.checkpointsRewrites));
    const Routed renamed = replaceByRename(file, old, content, length, route == Route::renameLettingGo);
    if (renamed.ended != Ended::written || renamed.outcome.status != Status::replacementDenied)
        return renamed;
    if (file.stream != nullptr)
        return rewriteAfterDenial(file, fileno(file.stream), content, length, old);
    return reopenAndRewrite(file, content, length, old);
}

} // namespace highscore_route
