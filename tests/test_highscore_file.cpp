// The highscore file under faults: every failed save leaves the old file
// byte for byte, and concurrent phases are serialised by the file lock.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "highscores.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

const char scores[] = "highscores.txt";
const std::string oldContent = "anna;998\nbernd;500\n";

// Runs phase in a child process and returns its wait status.
int inChild(const std::function<void()> &phase)
{
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        phase();
        std::fflush(nullptr);
        _exit(0);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return status;
}

void wholePhase()
{
    addHighscore("carla", 1.0, 3);
    loadHighscores(scores);
    saveHighscores(scores);
    clearHighscores();
}

std::set<std::string> entriesOf(const std::string &folder)
{
    std::set<std::string> names;
    for (const auto &entry : fs::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

class HighscoreFile : public testing::Test {
protected:
    void TearDown() override { clearHighscores(); }
    ScratchDirectory directory;
};

class FileSizeLimit : public HighscoreFile, public testing::WithParamInterface<rlim_t> {};

// The limit makes the write fail part way (or at once); the game is not
// killed by the signal and the old file survives whole.
TEST_P(FileSizeLimit, FailedWriteKeepsTheOldFile)
{
    writeFile(scores, oldContent);
    const int status = inChild([] {
        const rlimit limit{GetParam(), GetParam()};
        setrlimit(RLIMIT_FSIZE, &limit);
        wholePhase();
    });
    ASSERT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
    EXPECT_EQ(readFile(scores), oldContent);
    EXPECT_EQ(entriesOf("."), std::set<std::string>{scores});
}

INSTANTIATE_TEST_SUITE_P(Limits, FileSizeLimit, testing::Values(rlim_t{0}, rlim_t{12}));

TEST_F(HighscoreFile, FullFilesystemKeepsTheOldFile)
{
    fs::create_directory("full");
    if (mount("tmpfs", "full", "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno)
                     << "); the full-disk case needs one";
    ASSERT_EQ(chdir("full"), 0);
    writeFile(scores, oldContent);
    {
        // Fill every block that is left.
        const int filler = open("filler", O_WRONLY | O_CREAT, 0600);
        const std::string block(4096, 'x');
        while (write(filler, block.data(), block.size()) > 0) {
        }
        const char byte = 'x';
        while (write(filler, &byte, 1) > 0) {
        }
        close(filler);
    }
    wholePhase();
    EXPECT_EQ(readFile(scores), oldContent);
    EXPECT_EQ(entriesOf("."), (std::set<std::string>{scores, "filler"}));
    ASSERT_EQ(chdir(".."), 0);
    EXPECT_EQ(umount("full"), 0);
}

TEST_F(HighscoreFile, SaveKeepsPermissionBitsAndNewFilesFollowTheUmask)
{
    writeFile(scores, oldContent);
    ASSERT_EQ(chmod(scores, 0640), 0);
    wholePhase();
    EXPECT_EQ(readFile(scores), "carla;2997\nanna;998\nbernd;500\n");
    struct stat info {};
    ASSERT_EQ(stat(scores, &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);

    ASSERT_EQ(unlink(scores), 0);
    const mode_t previous = umask(027);
    wholePhase();
    umask(previous);
    ASSERT_EQ(stat(scores, &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(readFile(scores), "carla;2997\n");
}

TEST_F(HighscoreFile, SymbolicLinkStaysAndItsTargetIsWritten)
{
    fs::create_directory("store");
    writeFile("store/real.txt", oldContent);
    fs::create_symlink("store/real.txt", scores);
    wholePhase();
    EXPECT_TRUE(fs::is_symlink(scores));
    EXPECT_EQ(fs::read_symlink(scores), "store/real.txt");
    EXPECT_EQ(readFile("store/real.txt"), "carla;2997\nanna;998\nbernd;500\n");
    EXPECT_EQ(entriesOf("store"), std::set<std::string>{"real.txt"});
    EXPECT_EQ(entriesOf("."), (std::set<std::string>{"store", scores}));
}

TEST_F(HighscoreFile, DirectoryInItsPlaceIsLeftAlone)
{
    fs::create_directory(scores);
    addHighscore("carla", 1.0, 3);
    loadHighscores(scores);
    const std::string table = captureStdout([] { showHighscores(); });
    saveHighscores(scores);
    EXPECT_NE(table.find("carla"), std::string::npos);
    EXPECT_TRUE(fs::is_directory(scores));
    EXPECT_TRUE(fs::is_empty(scores));
    EXPECT_EQ(entriesOf("."), std::set<std::string>{scores});
}

// Runs phase as an unprivileged user where the test runs as root, since
// root may write any file and any folder.
int asUnprivileged(const std::function<void()> &phase)
{
    return inChild([&] {
        if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
            _exit(3);
        phase();
    });
}

void handTo(const char *path, uid_t owner)
{
    if (geteuid() == 0) {
        ASSERT_EQ(chown(path, owner, owner), 0);
    }
}

// A folder that takes no temporary file: the writable file is rewritten in
// place instead, and a file we may not write stays as it is.
TEST_F(HighscoreFile, FolderWithoutRoomForATemporaryFile)
{
    writeFile(scores, oldContent);
    handTo(".", 65534);
    handTo(scores, 65534);
    ASSERT_EQ(chmod(".", 0555), 0);
    int status = asUnprivileged(wholePhase);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(readFile(scores), "carla;2997\nanna;998\nbernd;500\n");

    writeFile(scores, oldContent);
    handTo(scores, 0);
    ASSERT_EQ(chmod(scores, 0444), 0);
    ASSERT_EQ(chmod(".", 0755), 0);
    status = asUnprivileged(wholePhase);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(readFile(scores), oldContent);
    EXPECT_EQ(entriesOf("."), std::set<std::string>{scores});
}

// A second phase that starts while the first holds the lock waits for it,
// notices that the file it waited on was replaced, and reads the new one.
TEST_F(HighscoreFile, WaitingPhaseReadsTheFileThatReplacedTheLockedOne)
{
    writeFile(scores, oldContent);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    std::fflush(nullptr);
    const pid_t child = fork();
    if (child == 0) {
        addHighscore("first", 1.0, 3);
        loadHighscores(scores);
        const char byte = 1;
        if (write(ready[1], &byte, 1) != 1)
            _exit(2);
        usleep(300000);
        saveHighscores(scores);
        _exit(0);
    }
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    addHighscore("second", 2.0, 3);
    loadHighscores(scores);
    saveHighscores(scores);
    int status = 0;
    waitpid(child, &status, 0);
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(readFile(scores), "first;2997\nsecond;2994\nanna;998\nbernd;500\n");
}

} // namespace
