// An in-place rewrite whose write fails part way: the first call writes a
// few bytes only, as a device that fails mid-way does, and the next fails.
// The player must not read "not saved" of a file that now holds a part of
// the new list. This binary wraps pwritev (-Wl,--wrap=pwritev) for it.
#include <gtest/gtest.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "highscores.h"
#include "support.h"

extern "C" ssize_t __real_pwritev(int fd, const iovec *parts, int count, off_t offset);

namespace {

// While armed, the next call of pwritev writes its first four bytes only,
// and every call after it fails.
bool failPartWay = false;
bool shortDone = false;

} // namespace

extern "C" ssize_t __wrap_pwritev(int fd, const iovec *parts, int count, off_t offset)
{
    if (!failPartWay || count == 0)
        return __real_pwritev(fd, parts, count, offset);
    if (shortDone) {
        errno = EIO;
        return -1;
    }
    shortDone = true;
    const iovec first{parts[0].iov_base, parts[0].iov_len < 4 ? parts[0].iov_len : 4};
    return __real_pwritev(fd, &first, 1, offset);
}

namespace {

TEST(ShortWrite, AnInPlaceWriteThatFailsPartWayIsNotCalledNotSaved)
{
    ScratchDirectory directory;
    writeFile("highscores.txt", "anna;998\nbernd;500\n");
    // A second name sends the save in place.
    ASSERT_EQ(link("highscores.txt", "second-name"), 0);
    failPartWay = true;
    addHighscore("carla", 1.0, 3);
    loadHighscores("highscores.txt");
    testing::internal::CaptureStderr();
    saveHighscores("highscores.txt");
    const std::string told = testing::internal::GetCapturedStderr();
    clearHighscores();
    failPartWay = false;
    EXPECT_NE(told.find("highscores.txt: written in part only, so it may read as neither list: "
                        "Input/output error\n"),
              std::string::npos)
        << told;
    EXPECT_EQ(told.find("not saved"), std::string::npos) << told;
    EXPECT_EQ(readFile("highscores.txt").substr(0, 4), "carl");
    EXPECT_NE(highscoreFileFailed(), 0);
}

} // namespace
