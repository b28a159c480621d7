// The highscore file under faults: every failed save leaves the old file
// byte for byte, and concurrent phases are serialised by the file lock.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <chrono>
#include <csignal>
#include <set>
#include <string>
#include <thread>

#include "highscores.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

const char scores[] = "highscores.txt";
const std::string oldContent = "anna;998\nbernd;500\n";

// A file that carla's result makes shorter: two of its entries drop out,
// and the blank lines and the line that is no entry go.
const std::string longContent =
    "p1;9\np2;8\np3;7\np4;6\np5;5\np6;4\np7;3\np8;2\np9;1\nq0;0\nq1;-1\n\n\nnot an entry\n";

// What one and two whole phases with carla's result save over each old
// content.
struct Growth {
    const char *label;
    const std::string &old;
    std::string saved;
    std::string savedTwice;
};

const Growth growths[] = {
    {"growing", oldContent, "carla;2997\nanna;998\nbernd;500\n",
     "carla;2997\ncarla;2997\nanna;998\nbernd;500\n"},
    {"shrinking", longContent, "carla;2997\np1;9\np2;8\np3;7\np4;6\np5;5\np6;4\np7;3\np8;2\np9;1\n",
     "carla;2997\ncarla;2997\np1;9\np2;8\np3;7\np4;6\np5;5\np6;4\np7;3\np8;2\n"},
};

// What a rewrite in place leaves of saved over a file of oldLength bytes:
// padded with line feeds, which a reader skips, to the old length, as files
// this short are cut only at a block boundary.
std::string savedInPlace(const std::string &saved, std::size_t oldLength)
{
    return saved + std::string(oldLength > saved.size() ? oldLength - saved.size() : 0, '\n');
}

// The list a reader takes from text, which ends in one line feed: text
// without the blank lines at its end.
std::string withoutTrailingBlankLines(std::string text)
{
    while (text.size() > 1 && text[text.size() - 1] == '\n' && text[text.size() - 2] == '\n')
        text.pop_back();
    return text;
}

struct stat statOf(const char *path)
{
    struct stat info {};
    EXPECT_EQ(lstat(path, &info), 0) << path;
    return info;
}

// What a child process left: its wait status, what it told on standard
// error and what it printed. (Whether a failure ends the game with its own
// status is for the end-to-end tests: a forked phase inherits what earlier
// tests in this process reported.)
struct Outcome {
    int status;
    std::string told;
    std::string table;
};

std::string drain(int fd)
{
    std::string text;
    char buffer[4096];
    for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(got));
    close(fd);
    return text;
}

// A child process that runs body with its standard output and error
// captured, and exits with 0 once body returns. A child that is not
// finished by its test is killed and reaped, so that no test leaves one
// behind, whatever fails.
class Child {
public:
    explicit Child(const std::function<void()> &body)
    {
        int told[2];
        int table[2];
        if (pipe(told) != 0 || pipe(table) != 0)
            std::abort();
        std::fflush(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(told[1], STDERR_FILENO);
            dup2(table[1], STDOUT_FILENO);
            body();
            std::fflush(nullptr);
            _exit(0);
        }
        close(told[1]);
        close(table[1]);
        told_ = told[0];
        table_ = table[0];
    }
    ~Child()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            finish();
        }
    }
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;

    pid_t pid() const { return pid_; }

    // Waits for the child to end.
    Outcome finish()
    {
        Outcome outcome{0, drain(told_), drain(table_)};
        waitpid(pid_, &outcome.status, 0);
        pid_ = -1;
        return outcome;
    }

private:
    pid_t pid_ = -1;
    int told_ = -1;
    int table_ = -1;
};

// Runs phase in a child process and returns what it left.
Outcome inChild(const std::function<void()> &phase)
{
    return Child(phase).finish();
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
                       }).status;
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

// Runs phase as nobody, in no other group, where the test runs as root,
// since root may write any file and any folder.
int asUnprivileged(const std::function<void()> &phase)
{
    return inChild([&] {
               if (geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(nobody) != 0 || setuid(nobody) != 0))
                   _exit(3);
               phase();
           })
        .status;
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
    handTo(".", nobody);
    for (const Growth &growth : growths) {
        SCOPED_TRACE(growth.label);
        ASSERT_EQ(chmod(".", 0755), 0);
        writeFile(scores, growth.old);
        handTo(scores, nobody);
        ASSERT_EQ(chmod(".", 0555), 0);
        const int status = asUnprivileged(wholePhase);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        EXPECT_EQ(readFile(scores), savedInPlace(growth.saved, growth.old.size()));
    }

    // A file longer than a block is cut, at the first block boundary after
    // the new list.
    ASSERT_EQ(chmod(".", 0755), 0);
    writeFile(scores, longContent + std::string(10000, '\n'));
    handTo(scores, nobody);
    ASSERT_EQ(chmod(".", 0555), 0);
    const auto block = static_cast<std::size_t>(statOf(scores).st_blksize);
    ASSERT_EQ(asUnprivileged(wholePhase), 0);
    EXPECT_EQ(readFile(scores), savedInPlace(growths[1].saved, block));

    // Rewriting in place under a file-size limit below the new length fails
    // before a byte of the old content changes.
    writeFile(scores, oldContent);
    const int status = asUnprivileged([] {
        const rlimit limit{24, 24};
        setrlimit(RLIMIT_FSIZE, &limit);
        wholePhase();
    });
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(readFile(scores), oldContent);
}

// A second phase that starts while the first holds the lock waits for it,
// notices that the file it waited on was replaced, and reads the new one.
TEST_F(HighscoreFile, WaitingPhaseReadsTheFileThatReplacedTheLockedOne)
{
    writeFile(scores, oldContent);
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    Child first([&] {
        addHighscore("first", 1.0, 3);
        loadHighscores(scores);
        const char byte = 1;
        if (write(ready[1], &byte, 1) != 1)
            _exit(2);
        usleep(300000);
        saveHighscores(scores);
    });
    char byte = 0;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    addHighscore("second", 2.0, 3);
    loadHighscores(scores);
    saveHighscores(scores);
    EXPECT_EQ(first.finish().status, 0);
    close(ready[0]);
    close(ready[1]);
    EXPECT_EQ(readFile(scores), "first;2997\nsecond;2994\nanna;998\nbernd;500\n");
}

// Runs a whole phase, carla's result included, as the user uid in the
// groups {gid, sharedGroup}. The test runs as root, who passes every
// permission check, so a permission case proves something only this way.
Outcome phaseAs(uid_t uid, gid_t gid = nobody)
{
    return inChild([&] {
        const gid_t groups[] = {gid, sharedGroup};
        if (setgroups(2, groups) != 0 || setgid(gid) != 0 || setuid(uid) != 0)
            _exit(100);
        addHighscore("carla", 1.0, 3);
        loadHighscores(scores);
        showHighscores();
        saveHighscores(scores);
        clearHighscores();
    });
}

bool failed(const Outcome &outcome)
{
    EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0) << outcome.status;
    return !outcome.told.empty();
}

class FileLeftAlone : public HighscoreFile {
protected:
    void SetUp() override { ASSERT_EQ(chown(".", nobody, nobody), 0) << "the tests run as root"; }
};

struct UnreadCase {
    const char *label;
    std::function<void()> make;
    const char *reason;
};

// A file that could not be read whole is never overwritten: it stays as it
// is, the table still shows this game's result, and the failure is told.
TEST_F(FileLeftAlone, FilesThatCannotBeReadOrWrittenAreToldAndKept)
{
    const UnreadCase cases[] = {
        {"writable but not readable", [] { writeFile(scores, oldContent); chmod(scores, 0200); chown(scores, nobody, nobody); },
         "highscores.txt: cannot be read: Permission denied; it is left as it is, and nothing is saved\n"},
        {"a FIFO", [] { mkfifo(scores, 0666); },
         "highscores.txt: is not a regular file; it is left as it is, and nothing is saved\n"},
        {"a folder", [] { mkdir(scores, 0777); },
         "highscores.txt: is not a regular file; it is left as it is, and nothing is saved\n"},
        {"another program's notes", [] { writeFile(scores, "buy milk\n\nno entries here\n"); chown(scores, nobody, nobody); },
         "highscores.txt: holds no highscore entries; it is left as it is, and nothing is saved\n"},
        {"read-only", [] { writeFile(scores, oldContent); chmod(scores, 0444); },
         "highscores.txt: not saved: Permission denied\n"},
        {"missing in a folder that takes no file", [] { chmod(".", 0555); },
         "highscores.txt: cannot be created: Permission denied\n"},
    };
    for (const UnreadCase &fault : cases) {
        SCOPED_TRACE(fault.label);
        fault.make();
        const struct stat before = statOf(".");
        const bool existed = fileExists(scores);
        const std::string content = existed && !fs::is_directory(scores) && !fs::is_fifo(scores) ? readFile(scores) : "";
        const auto start = std::chrono::steady_clock::now();
        const Outcome outcome = phaseAs(nobody);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "the game was held up";
        EXPECT_TRUE(failed(outcome)) << outcome.status;
        EXPECT_NE(outcome.told.find(fault.reason), std::string::npos) << outcome.told;
        EXPECT_NE(outcome.table.find("| carla "), std::string::npos) << outcome.table;
        EXPECT_EQ(fileExists(scores), existed);
        if (existed && fs::is_regular_file(scores)) {
            chmod(scores, 0644);
            EXPECT_EQ(readFile(scores), content);
        }
        EXPECT_EQ(statOf(".").st_nlink, before.st_nlink);
        chmod(".", 0755);
        fs::remove(scores);
        EXPECT_EQ(entriesOf("."), std::set<std::string>{}) << "a temporary file was left";
    }
}

// A file of NUL bytes and line feeds is what a power cut leaves where a
// file's length reached the disk before its data: it reads as an empty
// list, said once, and the game's result is saved over it. NUL bytes beside
// any other text are no such remains, and the file stays refused.
TEST_F(HighscoreFile, AFileOfNulBytesIsWhatAPowerCutLeftAndIsSavedOver)
{
    const std::string noted = std::string(program_invocation_name) +
                              ": highscores.txt: holds only NUL bytes, as a power cut can leave; it is read as an "
                              "empty list\n";
    const std::string refused = std::string(program_invocation_name) +
                                ": highscores.txt: holds no highscore entries; it is left as it is, and nothing is "
                                "saved\n";
    struct Case {
        const char *label;
        std::string content;
        bool recovered;
    };
    const Case cases[] = {
        {"134 NUL bytes", std::string(134, '\0'), true},
        {"NUL bytes and line feeds", std::string(3, '\0') + "\n\n" + std::string(5000, '\0') + "\n", true},
        {"a block of NUL bytes after blank lines", "\n \n" + std::string(4096, '\0'), true},
        {"NUL bytes and a word", std::string(10, '\0') + "notes\n", false},
        {"NUL bytes and a tab", std::string(10, '\0') + "\t" + std::string(10, '\0'), false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        writeFile(scores, c.content);
        const Outcome outcome = inChild(wholePhase);
        EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0) << outcome.status;
        EXPECT_EQ(outcome.told, c.recovered ? noted : refused);
        EXPECT_EQ(readFile(scores), c.recovered ? "carla;2997\n" : c.content);
        EXPECT_EQ(entriesOf("."), std::set<std::string>{"highscores.txt"});
    }
}

// A file whose reading fails is not written: this process's own memory
// file fails to read at offset 0, where nothing is mapped.
TEST_F(HighscoreFile, ReadErrorLeavesTheFileAlone)
{
    const Outcome outcome = inChild([] {
        addHighscore("carla", 1.0, 3);
        loadHighscores("/proc/self/mem");
        saveHighscores("/proc/self/mem");
        clearHighscores();
    });
    EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0) << outcome.status;
    EXPECT_EQ(outcome.told, std::string(program_invocation_name) +
                                ": /proc/self/mem: cannot be read: Input/output error; it is left as it is, "
                                "and nothing is saved\n");
}

// A link that someone else planted in a shared folder is not followed, in a
// sticky folder or any other; the links that players make for themselves,
// or the folder's owner makes, are.
TEST_F(FileLeftAlone, OnlyTheLinksOfThePlayerOrTheFolderOwnerAreFollowed)
{
    ASSERT_EQ(chown(".", 0, 0), 0);
    for (const mode_t folderMode : {mode_t{01777}, mode_t{0777}}) {
        ASSERT_EQ(chmod(".", folderMode), 0);
        for (const uid_t linkOwner : {otherPlayer, nobody, uid_t{0}}) {
            SCOPED_TRACE(folderMode);
            SCOPED_TRACE(linkOwner);
            writeFile("target.txt", oldContent);
            ASSERT_EQ(chmod("target.txt", 0666), 0);
            fs::create_symlink("target.txt", scores);
            ASSERT_EQ(lchown(scores, linkOwner, linkOwner), 0);
            const Outcome outcome = phaseAs(nobody);
            EXPECT_TRUE(fs::is_symlink(scores));
            if (linkOwner == otherPlayer) {
                EXPECT_TRUE(failed(outcome));
                EXPECT_NE(outcome.told.find("highscores.txt: is a symbolic link that belongs to another user"),
                          std::string::npos) << outcome.told;
                EXPECT_EQ(readFile("target.txt"), oldContent);
            } else {
                EXPECT_FALSE(failed(outcome)) << outcome.told;
                EXPECT_EQ(readFile("target.txt"), "carla;2997\nanna;998\nbernd;500\n");
            }
            fs::remove(scores);
        }
    }
}

struct SharedFolder {
    const char *label;
    mode_t folderMode;
    uid_t fileOwner;
    mode_t fileMode;
};

// In a folder that several players share, a save keeps the file's owner,
// group and mode, so that the others can go on saving: by a rename where
// that keeps them, else by rewriting the file in place.
TEST_F(FileLeftAlone, SharedFoldersKeepEveryPlayersAccess)
{
    const SharedFolder folders[] = {
        {"group folder, another player's file", 02775, otherPlayer, 0664},
        {"group folder, the player's own file", 02775, nobody, 0660},
        {"sticky folder, another player's file", 01777, otherPlayer, 0666},
    };
    for (const SharedFolder &folder : folders)
        for (const Growth &growth : growths) {
            SCOPED_TRACE(folder.label);
            SCOPED_TRACE(growth.label);
            ASSERT_EQ(chown(".", 0, sharedGroup), 0);
            ASSERT_EQ(chmod(".", folder.folderMode), 0);
            writeFile(scores, growth.old);
            ASSERT_EQ(chown(scores, folder.fileOwner, sharedGroup), 0);
            ASSERT_EQ(chmod(scores, folder.fileMode), 0);
            const Outcome first = phaseAs(nobody);
            EXPECT_FALSE(failed(first)) << first.told << first.table;
            const struct stat after = statOf(scores);
            EXPECT_EQ(after.st_uid, folder.fileOwner);
            EXPECT_EQ(after.st_gid, sharedGroup);
            EXPECT_EQ(after.st_mode & 07777, folder.fileMode);
            EXPECT_EQ(withoutTrailingBlankLines(readFile(scores)), growth.saved);
            // The other player's next result is saved too.
            const Outcome second =
                phaseAs(folder.fileOwner == nobody ? otherPlayer : folder.fileOwner, sharedGroup);
            EXPECT_FALSE(failed(second)) << second.told;
            EXPECT_EQ(withoutTrailingBlankLines(readFile(scores)), growth.savedTwice);
            EXPECT_EQ(entriesOf("."), std::set<std::string>{scores});
            fs::remove(scores);
        }
}

// The descriptors that a process holds on the file with inode number inode.
bool holdsInode(pid_t process, ino_t inode)
{
    std::error_code ignored;
    for (const auto &entry : fs::directory_iterator("/proc/" + std::to_string(process) + "/fd", ignored)) {
        struct stat info {};
        if (stat(entry.path().c_str(), &info) == 0 && info.st_ino == inode)
            return true;
    }
    return false;
}

void awaitByte(int fd)
{
    char byte = 0;
    if (read(fd, &byte, 1) != 1)
        std::abort();
}

void sendByte(int fd)
{
    const char byte = 1;
    if (write(fd, &byte, 1) != 1)
        std::abort();
}

// A pipe whose ends are closed with it.
struct Pipe {
    int ends[2] = {-1, -1};
    Pipe()
    {
        if (pipe(ends) != 0)
            std::abort();
    }
    ~Pipe()
    {
        close(ends[0]);
        close(ends[1]);
    }
    Pipe(const Pipe &) = delete;
    Pipe &operator=(const Pipe &) = delete;
    void send() const { sendByte(ends[1]); }
    void await() const { awaitByte(ends[0]); }
};

// A highscore phase in a child process that adds a result, loads, tells
// that it has loaded, and saves when told to go on.
class HeldPhase {
public:
    HeldPhase(const char *name, double seconds)
        : child_([this, name, seconds] {
              addHighscore(name, seconds, 3);
              loadHighscores(scores);
              loaded_.send();
              go_.await();
              saveHighscores(scores);
          })
    {
    }
    pid_t pid() const { return child_.pid(); }
    void awaitLoaded() const { loaded_.await(); }
    void go() const { go_.send(); }
    Outcome finish() { return child_.finish(); }

private:
    Pipe loaded_;
    Pipe go_;
    Child child_;
};

// A phase that waits for another game's lock file holds nothing open on the
// highscore file, so that the other's rename replaces a file no one has open
// (a network filesystem would keep such a file as a hidden one).
TEST_F(HighscoreFile, PhaseWaitingForTheLockFileHoldsTheFileNotOpen)
{
    writeFile(scores, oldContent);
    const ino_t oldInode = statOf(scores).st_ino;
    HeldPhase first("first", 1.0);
    first.awaitLoaded();
    EXPECT_TRUE(fileExists(".highscores.txt.lock"));
    HeldPhase second("second", 2.0);
    for (int look = 0; look < 50; ++look) {
        EXPECT_FALSE(holdsInode(second.pid(), oldInode)) << "look " << look;
        std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    first.go();
    EXPECT_EQ(first.finish().status, 0);
    second.awaitLoaded();
    second.go();
    EXPECT_EQ(second.finish().status, 0);
    EXPECT_EQ(readFile(scores), "first;2997\nsecond;2994\nanna;998\nbernd;500\n");
    EXPECT_EQ(entriesOf("."), std::set<std::string>{scores});
}

// A phase that waited for the flock while the file was replaced by something
// that takes no lock file (another program, or a build of the game without
// one) reads and locks the new file, not the old one that it waited on:
// checked from outside while the phase is held between loading and saving.
TEST_F(HighscoreFile, WaitingPhaseLocksTheFileThatReplacedTheOneItWaitedOn)
{
    writeFile(scores, oldContent);
    const ino_t oldInode = statOf(scores).st_ino;
    // The flock is held by a process of its own, which the phase does not
    // inherit a descriptor of.
    const Pipe locked;
    const Pipe release;
    Child holder([&] {
        const int fd = open(scores, O_RDONLY);
        if (flock(fd, LOCK_EX) != 0)
            _exit(2);
        locked.send();
        release.await();
    });
    locked.await();
    HeldPhase second("second", 2.0);
    // The phase has opened the old file and waits for its flock; a phase
    // that never does is killed with the holder as the test fails.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(8);
    while (!holdsInode(second.pid(), oldInode) && std::chrono::steady_clock::now() < giveUp)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(holdsInode(second.pid(), oldInode)) << "the phase never opened the file it was to wait on";
    writeFile("replacement", "first;2997\nanna;998\nbernd;500\n");
    ASSERT_EQ(rename("replacement", scores), 0);
    release.send();
    EXPECT_EQ(holder.finish().status, 0);
    second.awaitLoaded();
    ASSERT_NE(statOf(scores).st_ino, oldInode);
    const int probe = open(scores, O_RDONLY);
    EXPECT_EQ(flock(probe, LOCK_EX | LOCK_NB), -1) << "the file in place is not locked";
    EXPECT_EQ(errno, EWOULDBLOCK);
    close(probe);
    second.go();
    EXPECT_EQ(second.finish().status, 0);
    EXPECT_EQ(readFile(scores), "first;2997\nsecond;2994\nanna;998\nbernd;500\n");
}

// Waiting for another game is bounded, and a signal that the game holds
// back ends it at once; either way the file is left untouched.
TEST_F(HighscoreFile, WaitForTheLockIsBoundedAndInterruptible)
{
    writeFile(scores, oldContent);
    const int holder = open(scores, O_RDONLY);
    ASSERT_EQ(flock(holder, LOCK_EX), 0);
    for (const bool interrupted : {true, false}) {
        SCOPED_TRACE(interrupted ? "interrupted" : "bounded");
        const auto start = std::chrono::steady_clock::now();
        const Outcome outcome = inChild([interrupted] {
            if (interrupted) {
                sigset_t held;
                sigemptyset(&held);
                sigaddset(&held, SIGINT);
                sigprocmask(SIG_BLOCK, &held, nullptr);
                kill(getpid(), SIGINT);
            }
            wholePhase();
        });
        const auto waited = std::chrono::steady_clock::now() - start;
        const std::string &message = outcome.told;
        EXPECT_TRUE(WIFEXITED(outcome.status) && WEXITSTATUS(outcome.status) == 0) << outcome.status;
        EXPECT_EQ(readFile(scores), oldContent);
        if (interrupted) {
            EXPECT_LT(waited, std::chrono::seconds(2));
            EXPECT_NE(message.find("the wait for another game to release it was interrupted"), std::string::npos)
                << message;
        } else {
            EXPECT_GE(waited, std::chrono::seconds(10));
            EXPECT_LT(waited, std::chrono::seconds(13));
            EXPECT_NE(message.find("is busy: another game has held it for ten seconds"), std::string::npos) << message;
        }
    }
    close(holder);
}

} // namespace
