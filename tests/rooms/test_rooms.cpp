// The highscores unit's rules, asked of its rooms directly: the errno
// answers, the open file's chart of states, the lock's text and owner,
// scratch names, a lock's staleness and the wait.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "highscores/beside.h"
#include "highscores/copies.h"
#include "highscores/entries.h"
#include "highscores/errors.h"
#include "highscores/file.h"
#include "highscores/holder.h"
#include "highscores/identity.h"
#include "highscores/lockentry.h"
#include "highscores/path.h"
#include "highscores/profile.h"
#include "highscores/reader.h"
#include "highscores/record.h"
#include "highscores/route.h"
#include "highscores/state.h"
#include "highscores/system.h"
#include "highscores/wait.h"
#include "highscores/write.h"

namespace {

using highscore_errors::Call;
using highscore_errors::LockAnswer;

// The same error number is asked under different calls, as the answer hangs on the pair. EINVAL is
// no lack for Call::any but is one for openUnnamed, fileLock and syncFolder, and ENOLCK is one for
// fileLock but not for openUnnamed or syncFolder. An answer given from the error alone would fail
// some row.
TEST(ErrorAnswers, EachCallReadsItsOwnDialect)
{
    struct Case {
        Call call;
        int error;
        bool lacks;
    };
    const Case cases[] = {
        {Call::any, ENOSYS, true},          {Call::any, EOPNOTSUPP, true},
        {Call::any, EINVAL, false},         {Call::any, EISDIR, false},
        {Call::openUnnamed, EISDIR, true},  {Call::openUnnamed, EINVAL, true},
        {Call::openUnnamed, ENOLCK, false}, {Call::fileLock, ENOLCK, true},
        {Call::fileLock, EINVAL, true},     {Call::fileLock, EISDIR, false},
        {Call::syncFolder, EINVAL, true},   {Call::syncFolder, ENOLCK, false},
        {Call::makeLock, EINVAL, false},    {Call::makeLock, ENOSYS, true},
    };
    // The call is printed as its number, since an enum class has no stream output of its own; the
    // error's text then singles out the row.
    for (const Case &c : cases)
        EXPECT_EQ(highscore_errors::lacks(c.call, c.error), c.lacks)
            << "call " << static_cast<int>(c.call) << ", " << std::strerror(c.error);
}

// ENOENT stands in two rows that differ in folderThere alone: with the folder there it is a race,
// with the folder gone the lock is unavailable. For the other errors the table has the folder
// present.
TEST(ErrorAnswers, MakingTheLock)
{
    struct Case {
        int error;
        bool folderThere;
        LockAnswer answer;
    };
    const Case cases[] = {
        {EEXIST, true, LockAnswer::taken},
        {EPERM, true, LockAnswer::maybeTaken},
        {EACCES, true, LockAnswer::maybeTaken},
        {EIO, true, LockAnswer::lostServer},
        {ENOENT, true, LockAnswer::race},
        {ENOENT, false, LockAnswer::unavailable},
        {EROFS, true, LockAnswer::unavailable},
        {ENOSPC, true, LockAnswer::unavailable},
        {EOPNOTSUPP, true, LockAnswer::unavailable},
        {ESTALE, true, LockAnswer::failed},
        {ELOOP, true, LockAnswer::failed},
    };
    for (const Case &c : cases)
        EXPECT_EQ(highscore_errors::answerOfMakeLock(c.error, c.folderThere), c.answer)
            << std::strerror(c.error) << (c.folderThere ? ", folder there" : ", folder gone");
}

// Each flag is tried on both sides of the error it changes. EIO may mean a lock that has gone with
// the flag set and not without it, while EACCES does not even with it set.
TEST(ErrorAnswers, LooksAtOtherLocksAndTheFlock)
{
    EXPECT_TRUE(highscore_errors::lockMayHaveGone(ENOENT, false));
    EXPECT_TRUE(highscore_errors::lockMayHaveGone(ESTALE, false));
    EXPECT_TRUE(highscore_errors::lockMayHaveGone(EIO, true));
    EXPECT_FALSE(highscore_errors::lockMayHaveGone(EIO, false));
    EXPECT_FALSE(highscore_errors::lockMayHaveGone(EACCES, true));
    EXPECT_TRUE(highscore_errors::isFileLockConflict(EWOULDBLOCK, false));
    // EACCES is a conflict with the flag set and none without it; EWOULDBLOCK is one although the
    // flag is off.
    EXPECT_TRUE(highscore_errors::isFileLockConflict(EACCES, true));
    EXPECT_FALSE(highscore_errors::isFileLockConflict(EACCES, false));
    for (int error : {EACCES, EPERM, EROFS, ENOSPC, EDQUOT, EFBIG, ENAMETOOLONG, EISDIR, ETXTBSY})
        EXPECT_TRUE(highscore_errors::deniesWrite(error)) << std::strerror(error);
    // These must stay out of deniesWrite, so that a disk error or an interrupted call is not taken
    // for a refusal to write.
    for (int error : {EIO, ESTALE, ENOENT, EINTR, EEXIST})
        EXPECT_FALSE(highscore_errors::deniesWrite(error)) << std::strerror(error);
}

using highscore_state::State;

// Both chart tests below walk this list, so a state left out of it would go untested there without
// any failure.
constexpr State allStates[] = {State::closed,        State::forSave,    State::letGo,
                               State::unwritable,    State::forReading, State::notCreated,
                               State::nothingToRead, State::refused,    State::finished};

// The enumerator's value is the index into names, so the names must stand in the order in which
// State declares its values, and a new state needs its name here. With nine names the value must
// lie between 0 and 8.
std::string nameOf(State state)
{
    const char *names[] = {"closed",     "forSave",       "letGo",   "unwritable", "forReading",
                           "notCreated", "nothingToRead", "refused", "finished"};
    return names[static_cast<int>(state)];
}

TEST(Profile, EachFilesystemTreatedApartHasItsFields)
{
    // The flags are filled by position, in the order declared here. The rows called "next to"
    // differ by one from a known type, such as 0xF2F52011 beside 0xF2F52010, and must get no field
    // set: a type has to match exactly, not by range or mask.
    const struct {
        std::uint32_t type;
        const char *name;
        bool elsewhere, linksAreNoLocks, checkpoints, heldUp, syncsRenamesWhole;
    } cases[] = {
        {0xEF53, "ext4", false, false, false, false, false},
        {0x58465342, "XFS", false, false, false, false, false},
        {0, "untold", false, false, false, false, false},
        {0xF2F52010, "F2FS", false, false, true, false, false},
        {0xF2F52011, "next to F2FS", false, false, false, false, false},
        {0x6969, "NFS", true, false, false, true, false},
        {0x65735546, "FUSE", true, false, false, false, false},
        {0xFF534D42, "SMB 1", true, true, false, false, false},
        {0xFE534D42, "SMB 2 and later", true, true, false, false, false},
        {0xFF534D43, "next to SMB 1", false, false, false, false, false},
        {0xFE534D41, "next to SMB 2", false, false, false, false, false},
        {0x517B, "the old SMB client", true, false, false, false, false},
        {0x01021997, "9p", true, false, false, false, false},
        {0x00C36400, "CephFS", true, false, false, false, false},
        {0x6B414653, "AFS", true, false, false, false, false},
        {0x4D44, "FAT", false, false, false, false, true},
        {0x4D45, "next to FAT", false, false, false, false, false},
        {0x2011BAB0, "exFAT", false, false, false, false, false},
    };
    // The name is added to each expectation because a bare true or false would not tell which
    // filesystem's row failed.
    for (const auto &item : cases) {
        const highscore_profile::Profile profile = highscore_profile::profileOfType(item.type);
        EXPECT_EQ(profile.keepsFilesElsewhere, item.elsewhere) << item.name;
        EXPECT_EQ(profile.linksAreNoLocks, item.linksAreNoLocks) << item.name;
        EXPECT_EQ(profile.checkpointsRewrites, item.checkpoints) << item.name;
        EXPECT_EQ(profile.flockMayBeHeldUp, item.heldUp) << item.name;
        EXPECT_EQ(profile.folderSyncMissesRenames, item.syncsRenamesWhole) << item.name;
        // This holds for 9p as well: the type number does not tell how a mount caches, so that
        // question is put to the mount's line, in the next test.
        EXPECT_FALSE(profile.hidesOtherMachinesChanges) << item.name;
    }
}

// Each line is in the form of /proc/self/mountinfo: the device as major:minor, the mount point, a
// lone dash, then the type, the source and the filesystem's own options. Only words among those
// last options may count. The ext4 line has "loose" in its mount point and its options and still
// answers false, as its type is not 9p.
TEST(Profile, OnlyA9pMountThatCachesWithoutAskingHidesOtherMachinesChanges)
{
    // The numeric modes are read as hexadecimal, with or without 0x. f and 0x8f both contain the
    // bits 8 and 2, which 5 (4 + 1) and 1 lack, and only the former two hide changes. The row with
    // loosely, cache=, cache=0x and cache=fg shows that a word must match whole: reading fg as far
    // as its f would wrongly give true.
    const struct {
        const char *line;
        bool hides;
    } cases[] = {
        // As Linux 6.1 shows them: the mode alone.
        {"33 27 0:47 / /mnt/l rw,relatime - 9p ninep-a "
         "rw,dirsync,loose,access=client,msize=262144,trans=virtio\n",
         true},
        {"45 28 0:47 / /mnt/share rw,relatime - 9p share rw,access=client,trans=virtio,fscache\n", true},
        {"45 28 0:47 / /mnt/share rw,relatime - 9p share rw,mmap,access=client,trans=virtio\n", false},
        {"45 28 0:47 / /mnt/share rw,relatime - 9p share rw,sync,dirsync,access=client,trans=virtio\n",
         false},
        // As later kernels show them: the mode's bits.
        {"45 28 0:47 / /mnt/share rw,relatime - 9p share rw,cache=f,access=client,trans=virtio\n", true},
        {"45 28 0:47 / /mnt/share rw,relatime - 9p share rw,access=client,cache=0x8f\n", true},
        {"45 28 0:47 / /mnt/share rw,relatime - 9p share rw,cache=5,access=client\n", false},
        {"45 28 0:47 / /mnt/share rw,relatime - 9p share rw,cache=1,access=client\n", false},
        {"45 28 0:47 / /mnt/share rw,relatime - 9p share rw,cache=loose,access=client,trans=virtio\n", true},
        {"45 28 0:48 / /mnt/other rw,relatime - 9p share rw,loose,trans=virtio\n", false},
        {"45 28 0:47 / /mnt/loose rw,relatime - ext4 /dev/vda rw,loose,cache=f\n", false},
        {"45 28 0:47 / /mnt/share rw,relatime - 9p share rw,loosely,cache=,cache=0x,cache=fg,trans=virtio\n",
         false},
        {"45 28 0:47 / /mnt/share rw,relatime shared:1 - 9p share rw,loose\n", true},
    };
    // The device asked for is 0:47, so the line for 0:48 answers false although it is a 9p mount
    // with loose. The row with shared:1 has one more field before the dash, so the type cannot be
    // found by counting fields from the start.
    for (const auto &item : cases)
        EXPECT_EQ(highscore_profile::isCachingNinePMount(item.line, 0, 47), item.hides) << item.line;
}

// The chart is written out here a second time, apart from the unit's own, so a move added or
// dropped there fails until this table is changed too.
TEST(StateChart, AllowsExactlyTheMovesItShows)
{
    // Each pair is a state and the states it may move to. All nine may move to closed, and closed
    // may be entered again from itself. letGo is reached from forSave alone, and nothing but
    // closed follows nothingToRead, refused or finished.
    const std::vector<std::pair<State, std::vector<State>>> chart = {
        {State::closed,
         {State::forSave, State::unwritable, State::notCreated, State::forReading, State::nothingToRead,
          State::refused, State::closed}},
        {State::forSave,
         {State::letGo, State::finished, State::forSave, State::unwritable, State::notCreated, State::refused,
          State::closed}},
        {State::letGo,
         {State::finished, State::forSave, State::unwritable, State::notCreated, State::refused,
          State::closed}},
        {State::unwritable,
         {State::finished, State::forSave, State::unwritable, State::notCreated, State::refused,
          State::closed}},
        {State::forReading, {State::forReading, State::nothingToRead, State::refused, State::closed}},
        {State::notCreated, {State::finished, State::closed}},
        {State::nothingToRead, {State::closed}},
        {State::refused, {State::closed}},
        {State::finished, {State::closed}},
    };
    // All 81 pairs of nine states are asked, not just the listed ones, so a move that the unit
    // allows beyond the chart fails as surely as one it lacks.
    for (const auto &[from, allowed] : chart)
        for (State to : allStates) {
            const bool expected = std::find(allowed.begin(), allowed.end(), to) != allowed.end();
            EXPECT_EQ(highscore_state::allowed(from, to), expected) << nameOf(from) << " to " << nameOf(to);
        }
}

// Ten calls are asked in nine states. No row names closed, letGo, nothingToRead or finished, so
// none of these calls may be made there. replace is the one call allowed in notCreated and in
// refused.
TEST(StateChart, AllowsEachCallInItsStatesOnly)
{
    using highscore_state::Call;
    // The states in which the six reading calls are allowed; they share this one list, so a change
    // to it changes what is expected of all six.
    const std::vector<State> readable = {State::forSave, State::unwritable, State::forReading};
    const std::vector<std::pair<Call, std::vector<State>>> calls = {
        {Call::reopenAfter, readable},
        {Call::refuse, readable},
        {Call::mayReadShort, readable},
        {Call::readAgainLater, readable},
        {Call::refuseUnsteady, readable},
        {Call::noteNulFill, readable},
        {Call::syncCopies, {State::forSave}},
        {Call::openSyncCopy, {State::forSave}},
        {Call::readSyncCopy, {State::forSave}},
        {Call::replace, {State::forSave, State::unwritable, State::notCreated, State::refused}},
    };
    for (const auto &[call, states] : calls)
        for (State state : allStates) {
            const bool expected = std::find(states.begin(), states.end(), state) != states.end();
            EXPECT_EQ(highscore_state::allows(state, call), expected)
                << "call " << static_cast<int>(call) << " in " << nameOf(state);
        }
}

TEST(StateChart, AMoveItForbidsChangesNothing)
{
    highscore_record::OpenFile file;
    // The state is set directly, not through enter, to start from forReading without opening a
    // file. finished and forSave are missing from that state's row in the chart, while refused is
    // in it.
    file.state = State::forReading;
    EXPECT_FALSE(highscore_record::enter(file, State::finished));
    EXPECT_FALSE(highscore_record::enter(file, State::forSave));
    // A refused move has to leave the old state as it was, besides returning false.
    EXPECT_EQ(file.state, State::forReading);
    EXPECT_TRUE(highscore_record::enter(file, State::refused));
    EXPECT_EQ(file.state, State::refused);
}

TEST(LockText, NamesItsGameAndNoOther)
{
    highscore_identity::LockText first{};
    highscore_identity::LockText second{};
    ASSERT_TRUE(highscore_identity::makeLockText(first));
    ASSERT_TRUE(highscore_identity::makeLockText(second));
    // Both texts come from the same process on the same machine, so host, process and boot cannot
    // tell them apart; another part of the text has to differ from one call to the next.
    EXPECT_STRNE(first, second);
    // The text is read back with ownerOf and compared with self(), which ties the writer of the
    // text to its reader: a field moved in one of them alone would fail here.
    const highscore_identity::Owner owner = highscore_identity::ownerOf(first);
    const highscore_identity::Identity &self = highscore_identity::self();
    EXPECT_STREQ(owner.identity.host, self.host);
    EXPECT_STREQ(owner.identity.boot, self.boot);
    EXPECT_EQ(owner.identity.pidNamespace, self.pidNamespace);
    EXPECT_EQ(owner.process, getpid());
}

// Host and process are read from a text of three fields, while boot and namespace count only
// together. In "anna 123 5-1 0a1b x" the namespace is no number, so the boot is dropped too and
// the result equals that of the shorter text. A bad process number, as in 12x, spoils the whole:
// the host reads "?" and the process 0.
TEST(LockText, OlderAndForeignTextsKeepWhatTheyLack)
{
    struct Case {
        const char *text;
        const char *host;
        long process;
        const char *boot;
        unsigned long long pidNamespace;
    };
    const Case cases[] = {
        {"anna 123 5-1 0a1b-2c 4026531836", "anna", 123, "0a1b-2c", 4026531836ULL},
        {"anna 123 5-1", "anna", 123, "", 0},     // an older game's text
        {"anna 123 5-1 - 0", "anna", 123, "", 0}, // boot not known
        {"anna 123 5-1 0a1b x", "anna", 123, "", 0},
        {"anna 12x 5-1", "?", 0, "", 0},
        {"anna", "?", 0, "", 0},
        {"", "?", 0, "", 0},
    };
    for (const Case &c : cases) {
        const highscore_identity::Owner owner = highscore_identity::ownerOf(c.text);
        EXPECT_STREQ(owner.identity.host, c.host) << c.text;
        EXPECT_EQ(owner.process, c.process) << c.text;
        EXPECT_STREQ(owner.identity.boot, c.boot) << c.text;
        EXPECT_EQ(owner.identity.pidNamespace, c.pidNamespace) << c.text;
    }
}

TEST(ScratchNames, AreMadeAndReadApartAlike)
{
    char made[256];
    ASSERT_TRUE(highscore_beside::temporaryName("highscores.txt", made, sizeof made));
    // The name just made is taken apart again, so the maker and the reader of scratch names must
    // agree on their form, including the mark.
    highscore_beside::Scratch scratch = highscore_beside::scratchOf("highscores.txt", made);
    EXPECT_TRUE(scratch.valid) << made;
    EXPECT_EQ(scratch.process, getpid());
    EXPECT_EQ(scratch.marked, true);
    EXPECT_EQ(scratch.mark, highscore_identity::mark());
    ASSERT_TRUE(highscore_beside::lockScratchName("highscores.txt", made, sizeof made));
    EXPECT_TRUE(highscore_beside::scratchOf("highscores.txt", made).valid) << made;
    // Twelve bytes cannot hold even the base name, which has 14 characters; the maker must answer
    // false rather than hand out a name cut short.
    char tooSmall[12];
    EXPECT_FALSE(highscore_beside::temporaryName("highscores.txt", tooSmall, sizeof tooSmall));

    struct Case {
        const char *name;
        bool valid;
        long process;
        bool marked;
    };
    // A valid name is a dot, the base name, perhaps .lock, another dot, then three numbers joined
    // by hyphens and perhaps a mark of 16 hexadecimal digits, with nothing after it. A mark of
    // four digits, a trailing .x or a missing third number makes it invalid.
    const Case cases[] = {
        {".highscores.txt.42-1-7", true, 42, false}, // an older game's, without a mark
        {".highscores.txt.42-1-7-00000000000000ff", true, 42, true},
        {".highscores.txt.lock.42-1-7-00000000000000ff", true, 42, true},
        {".highscores.txt.lock", false, 0, false}, // the lock itself
        {".highscores.txt.42-1", false, 42, false},
        {".highscores.txt.42-1-7-00ff", false, 42, false},
        {".highscores.txt.42-1-7-00000000000000ff.x", false, 42, true},
        {".highscores.txt.42-1-7x", false, 42, false},
        {".other.txt.42-1-7", false, 0, false},
        {"highscores.txt.42-1-7", false, 0, false},
    };
    for (const Case &c : cases) {
        scratch = highscore_beside::scratchOf("highscores.txt", c.name);
        EXPECT_EQ(scratch.valid, c.valid) << c.name;
        // process and marked are compared for valid names alone. What the invalid rows list there
        // is not checked, so nobody should rely on those fields when valid is false.
        if (c.valid) {
            EXPECT_EQ(scratch.process, c.process) << c.name;
            EXPECT_EQ(scratch.marked, c.marked) << c.name;
        }
    }
}

/* A scratch folder of the test's own, removed with what it holds. */
class Folder {
public:
    Folder()
    {
        // The template is a writable array because mkdtemp puts the chosen letters over the X's in
        // place.
        char pattern[] = "/tmp/pairhunt-rooms-XXXXXX";
        path_ = mkdtemp(pattern);
        // An O_PATH descriptor names the folder for calls that take a folder descriptor, such as
        // openat, but cannot itself be read from.
        fd_ = open(path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    ~Folder()
    {
        close(fd_);
        // rm -rf is used because rmdir would refuse a folder that still holds files.
        std::system(("rm -rf '" + path_ + "'").c_str());
    }
    // A copy would close the same descriptor and remove the same folder a second time, so there is
    // none.
    Folder(const Folder &) = delete;
    Folder &operator=(const Folder &) = delete;
    int fd() const { return fd_; }

private:
    std::string path_;
    int fd_ = -1;
};

// Builds a lock entry without a lock on disk. The text serves as the key too, so two entries with
// different texts count as different locks. modified is in nanoseconds of the wall clock; both
// strings are cut to the size of their fields.
highscore_lockentry::Entry entryOf(const std::string &text, std::int64_t modified)
{
    highscore_lockentry::Entry entry{};
    std::snprintf(entry.text, sizeof entry.text, "%s", text.c_str());
    std::snprintf(entry.key, sizeof entry.key, "%s", text.c_str());
    entry.kind = highscore_lockentry::Kind::link;
    entry.modified = modified;
    return entry;
}

TEST(Staleness, IsTheGamesEndOrTheAgeOnTheFoldersClock)
{
    const Folder folder;
    const highscore_identity::Identity &self = highscore_identity::self();
    // The tail of a lock text for this boot and pid namespace. With the host and a process put
    // before it, the first row reads as host, space, process, space, 1-1, space, boot, space,
    // namespace, which is the five-field form that ownerOf takes.
    const std::string here = std::string(" 1-1 ") + self.boot + " " + std::to_string(self.pidNamespace);
    const pid_t ended = fork();
    // The child leaves through _exit, so it runs none of the test program's exit handlers and does
    // not flush its copy of the output buffers, which would print text twice.
    if (ended == 0)
        _exit(0);
    // Waiting reaps the child. Until then it would remain as a zombie whose process number still
    // exists, and its lock would not look like that of an ended game.
    waitpid(ended, nullptr, 0);
    timespec now{};
    // The wall clock is read, not the monotonic one, because a lock's age is counted from its
    // modification time.
    clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t wallNow = highscore_system::nanosecondsOf(now);
    const std::int64_t second = highscore_system::nanosecondsPerSecond;
    struct Case {
        std::string text;
        std::int64_t age;
        highscore_holder::Staleness staleness;
    };
    // The second and third rows name the same ended process. On this host its lock is stale at
    // once, at age 0; under the host "elsewhere" it is fresh, since a process number says nothing
    // about another machine. There age alone decides: 11 seconds is too long, 8 is not.
    const Case cases[] = {
        {self.host + std::to_string(getpid()).insert(0, " ") + here, 0, highscore_holder::Staleness::fresh},
        {self.host + std::to_string(ended).insert(0, " ") + here, 0, highscore_holder::Staleness::ended},
        {std::string("elsewhere ") + std::to_string(ended) + here, 0, highscore_holder::Staleness::fresh},
        {std::string("elsewhere 1 1-1"), 11 * second, highscore_holder::Staleness::heldTooLong},
        {std::string("elsewhere 1 1-1"), 8 * second, highscore_holder::Staleness::fresh},
    };
    for (const Case &c : cases) {
        // Each case gets a Watched of its own, so that no case is judged by what was noted of the
        // lock before it.
        highscore_holder::Watched watched;
        const highscore_lockentry::Entry holder = entryOf(c.text, wallNow - c.age);
        EXPECT_EQ(highscore_holder::stalenessOf(folder.fd(), "highscores.txt", holder, watched), c.staleness)
            << c.text << ", " << c.age / second << " s old";
        EXPECT_TRUE(watched.any);
    }
}

TEST(Staleness, AnotherLockIsWatchedAnew)
{
    const Folder folder;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    const std::int64_t old =
        highscore_system::nanosecondsOf(now) - 11 * highscore_system::nanosecondsPerSecond;
    highscore_holder::Watched watched;
    const highscore_lockentry::Entry first = entryOf("elsewhere 1 1-1", old);
    EXPECT_EQ(highscore_holder::stalenessOf(folder.fd(), "highscores.txt", first, watched),
              highscore_holder::Staleness::heldTooLong);
    // Kept before the second call, which writes the new lock's values into the same Watched.
    const std::int64_t since = watched.since;
    // The second lock differs in its text, and so in its key, and was modified just now. Were the
    // first lock's age carried over, it would be heldTooLong as well; the answer fresh shows that
    // the count began again.
    const highscore_lockentry::Entry second =
        entryOf("elsewhere 2 1-1", highscore_system::nanosecondsOf(now));
    EXPECT_EQ(highscore_holder::stalenessOf(folder.fd(), "highscores.txt", second, watched),
              highscore_holder::Staleness::fresh);
    EXPECT_STREQ(watched.key, second.key);
    // Equal is allowed, as two clock readings close together may give the same value.
    EXPECT_GE(watched.since, since);
}

// A lock goes stale ten seconds after it was made, which is at since - ageThen + 10 s. Where that
// is no more than one second past the deadline, the wait ends one second after the deadline,
// otherwise at the deadline itself.
TEST(Staleness, ALockStaleJustPastTheDeadlineIsWaitedFor)
{
    const std::int64_t second = highscore_system::nanosecondsPerSecond;
    struct Case {
        std::int64_t since, ageThen; // watched since, and how old then
        bool known;
        std::int64_t deadline, endsAt;
    };
    // In the second row the lock is stale at 50.5 + 10 = 60.5 s; the deadline is 60 s, so the wait
    // ends at 61 s, not at 60.5 s. In the third it is stale at exactly 61 s and still waited for;
    // one nanosecond more, in the fourth, and the wait ends at 60 s. In the fifth it is stale at 0
    // - 3 + 10 = 7 s, before the deadline, and the extra second is given too.
    const Case cases[] = {
        {0, 0, true, 10 * second, 11 * second}, // stale at the deadline itself
        {50 * second + second / 2, 0, true, 60 * second,
         61 * second},                                        // the last of the turns, stale at 60.5 s
        {51 * second, 0, true, 60 * second, 61 * second},     // stale exactly a second late
        {51 * second + 1, 0, true, 60 * second, 60 * second}, // later than that
        {0, 3 * second, true, 10 * second, 11 * second},      // older when first seen
        {0, 0, false, 10 * second, 10 * second},              // gone meanwhile
    };
    for (const Case &c : cases) {
        highscore_holder::Watched watched;
        // Filled by hand in place of a call to stalenessOf, so the times can be small round
        // numbers that no real clock has to reach.
        watched.any = true;
        watched.since = c.since;
        watched.ageThen = c.ageThen;
        EXPECT_EQ(highscore_holder::waitEndsAt(watched, c.known, c.deadline), c.endsAt)
            << "watched since " << c.since << ", " << c.ageThen << " old then, deadline " << c.deadline;
    }
}

TEST(Wait, EndsAtTheDeadlineOrAtAHeldSignal)
{
    using highscore_wait::Step;
    // One reading serves the next three calls, so the second and third of them share the very same
    // deadline.
    const std::int64_t now = highscore_system::monotonicNow();
    EXPECT_EQ(highscore_wait::pauseBefore(now), Step::expired);
    // The pause asked for, one second, is far longer than the 20 ms left, and the answer is still
    // again: the caller gets a last try at the deadline. The next call with that deadline finds it
    // passed and answers expired, which shows that this one did wait until then.
    EXPECT_EQ(highscore_wait::pauseBefore(now + 20'000'000, 1'000'000'000), Step::again);
    EXPECT_EQ(highscore_wait::pauseBefore(now + 20'000'000), Step::expired);
    int tries = 0;
    // Step::again is also the answer when the attempt succeeds. The third try returns true, and
    // the count of 3 shows that no further try follows a success.
    EXPECT_EQ(highscore_wait::retryUntil(highscore_system::monotonicNow() + 1'000'000'000,
                                         [&tries] { return ++tries == 3; }),
              Step::again);
    EXPECT_EQ(tries, 3);

    sigset_t held;
    sigset_t previous;
    sigemptyset(&held);
    sigaddset(&held, SIGHUP);
    // SIGHUP is blocked before it is raised, so it stays pending. Unblocked, its default action
    // would end the test program.
    sigprocmask(SIG_BLOCK, &held, &previous);
    raise(SIGHUP);
    EXPECT_TRUE(highscore_wait::signalPending());
    EXPECT_EQ(highscore_wait::pauseBefore(highscore_system::monotonicNow() + 1'000'000'000),
              Step::interrupted);
    // The attempt would succeed at its sixth try, but a signal is already pending. One try is made
    // all the same before the wait is given up, so the count must be 1, not 0.
    tries = 0;
    EXPECT_EQ(highscore_wait::retryUntil(highscore_system::monotonicNow() + 1'000'000'000,
                                         [&tries] { return ++tries > 5; }),
              Step::interrupted);
    EXPECT_EQ(tries, 1);
    int taken = 0;
    // sigwait takes the pending signal away. This has to come before the old mask is restored, or
    // the signal would be delivered at that moment and end the program.
    sigwait(&held, &taken);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    EXPECT_FALSE(highscore_wait::signalPending());
}

TEST(Wait, ABackoffDoublesItsPausesUpToTheLongest)
{
    using highscore_wait::Step;
    // The first number is the first pause and the second the longest, both in nanoseconds: 20 ms,
    // then 40 ms, and from there on no longer.
    highscore_wait::Backoff backoff{20'000'000, 40'000'000};
    std::int64_t took[2];
    for (std::int64_t &pause : took) {
        const std::int64_t start = highscore_system::monotonicNow();
        // The deadline is a second away, far beyond either pause, so it does not cut them short
        // and the times measured are the pauses themselves.
        EXPECT_EQ(backoff.pauseBefore(start + 1'000'000'000), Step::again);
        pause = highscore_system::monotonicNow() - start;
    }
    // Only lower bounds are checked, because a sleep may run on for longer on a busy machine.
    EXPECT_GE(took[0], 20'000'000);
    EXPECT_GE(took[1], 40'000'000);
    const std::int64_t now = highscore_system::monotonicNow();
    // The next pause would be 40 ms with 5 ms left. As with the plain pause, the answer at first
    // is again, for a last try, and only then expired.
    EXPECT_EQ(backoff.pauseBefore(now + 5'000'000), Step::again);
    EXPECT_EQ(backoff.pauseBefore(now + 5'000'000), Step::expired);
}

TEST(OpenFile, ACallThatItsStateDoesNotAllowIsToldAsAMisuse)
{
    char folder[] = "/tmp/pairhunt-rooms-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string name = std::string(folder) + "/highscores.txt";
    // The one line that each misuse must print. It is the same for all four calls, as the error is
    // EBADF whichever call was made.
    const std::string misuse =
        std::string(program_invocation_name) + ": " + name + ": not saved: " + std::strerror(EBADF) + "\n";
    // The lambdas capture nothing, which is what lets them be kept as plain function pointers.
    const struct {
        const char *call;
        void (*make)();
    } misuses[] = {
        {"replace", [] { EXPECT_EQ(highscore_file::replace("anna;1\n", 7, false), nullptr); }},
        {"refuse", [] { highscore_file::refuse(0); }},
        {"reopenAfter", [] { EXPECT_EQ(highscore_file::reopenAfter(ESTALE), nullptr); }},
        {"openSyncCopy", [] { EXPECT_EQ(highscore_file::openSyncCopy(0), nullptr); }},
    };
    for (const auto &item : misuses) {
        // Capturing starts before the file is opened and ends after close, so the comparison below
        // covers the whole sequence: a missing file opened for reading must print nothing, and the
        // message must appear exactly once.
        testing::internal::CaptureStderr();
        EXPECT_EQ(highscore_file::openToRead(name.c_str()), nullptr);
        // The state does not allow this call or the next either, yet they just answer 0 and false;
        // the text expected below leaves no room for a second line from them.
        EXPECT_EQ(highscore_file::syncCopies(), 0U);
        EXPECT_FALSE(highscore_file::mayReadShort());
        item.make();
        highscore_file::close();
        EXPECT_EQ(testing::internal::GetCapturedStderr(), misuse) << "nothing to read, then " << item.call;
        // None of the calls may have created the file, not even replace, which was given content
        // to write.
        EXPECT_EQ(access(name.c_str(), F_OK), -1) << item.call;
    }
    rmdir(folder);
}

TEST(Path, AFileShowsItselfReplacedByNoLinksOnlyWhereItsFolderShowsLinks)
{
    // A count of 0 links means a replaced file only if the folder's own count is above 0. Where
    // the folder shows 0 too, the filesystem does not count links and the file's 0 says nothing. A
    // file with one link or more is not replaced, whatever the folder shows.
    const struct {
        unsigned long fileLinks, folderLinks;
        bool replaced;
    } cases[] = {
        {0, 2, true},  // virtiofs: the host replaced the file the guest holds
        {0, 1, true},  // Btrfs counts a folder's links as one
        {0, 0, false}, // a filesystem that counts no links
        {1, 2, false},
        {1, 0, false},
        {2, 5, false},
    };
    for (const auto &item : cases)
        EXPECT_EQ(highscore_path::linksShowReplaced(item.fileLinks, item.folderLinks), item.replaced)
            << item.fileLinks << " links, the folder " << item.folderLinks;
}

TEST(ReadSeen, TwoReadsAreAlikeOnlyWhereTheirBytesAre)
{
    // Feeds the pieces to one ReadSeen in turn, as a file read in several parts would be; no
    // pieces stand for an empty file.
    const auto seen = [](std::vector<std::string> pieces) {
        highscore_reader::ReadSeen read;
        for (const std::string &piece : pieces)
            read.add(piece.data(), piece.size());
        return read;
    };
    EXPECT_TRUE(seen({"anna;29"}) == seen({"anna;29"}));
    EXPECT_TRUE(seen({"anna;29\n", "bo;1"}) == seen({"anna;29\nbo;1"})) << "cut into other pieces";
    EXPECT_FALSE(seen({"anna;29"}) == seen({"anna;28"})) << "other bytes of the same length";
    EXPECT_FALSE(seen({"anna;29"}) == seen({"anna;2"})) << "a read cut short";
    // Both reads have the same length and the same sum of bytes, so neither of these would be
    // enough to tell them apart.
    EXPECT_FALSE(seen({"ab"}) == seen({"ba"})) << "the same bytes in another order";
    // An empty read counts as ending a line, so content can follow it without a line feed being
    // put in between.
    EXPECT_TRUE(seen({}).endsLine());
    EXPECT_TRUE(seen({"anna;29\n"}).endsLine());
    EXPECT_FALSE(seen({"anna;29\n", "bo;1"}).endsLine());
}

TEST(SyncCopies, OnlyTheExactFormsAreCopies)
{
    // The mark stands before the extension, except for ..path1 and ..path2, which follow the whole
    // name. With an owner a date is enough, but "conflicted copy" without one needs the time as
    // well: with 103045 it is a copy, with the date alone it is not. A conflict number starts at
    // 1, has no leading zero and may not have ten digits. Only the conflict_on form is shown
    // repeated, for a copy of a copy.
    const struct {
        const char *name;
        bool copy;
    } cases[] = {
        {"highscores.sync-conflict-20261217-103045-ABCDEFG.txt", true},
        {"highscores (Anna's conflicted copy 2026-12-17).txt", true},
        {"highscores (conflicted copy 2026-12-17 103045).txt", true},
        {"highscores.txt", false},
        {"highscores.sync-conflict-20261217-103045-ABCDEF.txt", false},   // a letter short
        {"highscores.sync-conflict-20261217-103045-ABCDEF1.txt", false},  // 1 is no device letter
        {"highscores.sync-conflict-20261217-103045-abcdefg.txt", false},  // lower case
        {"highscores.sync-conflict-2026121-103045-ABCDEFG.txt", false},   // a digit short
        {"highscores.sync-conflict-20261217-103045-ABCDEFG.txt~", false}, // anything after
        {"highscores.sync-conflict-20261217-103045-ABCDEFG", false},      // no extension
        {"other.sync-conflict-20261217-103045-ABCDEFG.txt", false},       // another stem
        {"highscores ('s conflicted copy 2026-12-17).txt", false},        // no owner
        {"highscores (A(nna)'s conflicted copy 2026-12-17).txt", false},  // parentheses in the owner
        {"highscores (Anna's conflicted copy 2026-12-1).txt", false},
        {"highscores (Anna's conflicted copy 2026-12-17) .txt", false},
        {"highscores (conflicted copy 2026-12-17 10304).txt", false},
        {"highscores (conflicted copy 2026-12-17).txt", false},
        {"highscores(conflicted copy 2026-12-17 103045).txt", false},
        {"highscores (conflict_on_2026-12-18).txt", true},
        {"highscores (conflict #1_on_2026-12-18).txt", true},
        {"highscores (conflict #11_on_2026-12-18).txt", true},
        {"highscores (conflict #4_on_2026-12-18) (conflict_on_2026-12-18).txt", true}, // a copy's copy
        {"highscores (conflict_on_2026-12-18) (conflict #2_on_2026-12-19) (conflict_on_2026-12-20).txt", true},
        {"highscores (conflict #0_on_2026-12-18).txt", false},   // counted from 1
        {"highscores (conflict #01_on_2026-12-18).txt", false},  // a leading zero
        {"highscores (conflict #_on_2026-12-18).txt", false},    // no number
        {"highscores (conflict #1234567890_on_2026-12-18).txt", false},
        {"highscores (conflict on 2026-12-18).txt", false},
        {"highscores (conflict_on_2026-12-1).txt", false},
        {"highscores (conflict_on_2026-12-18)(conflict_on_2026-12-18).txt", false},
        {"highscores (conflict_on_2026-12-18) .txt", false},
        {"highscores (conflict_on_2026-12-18).txt (conflict_on_2026-12-18)", false},
        {"highscores.txt (conflict_on_2026-12-18)", false},
        {"highscores (conflict_on_2026-12-18)", false},
        {"highscores.txt..path1", true},
        {"highscores.txt..path2", true},
        {"highscores.txt..path3", false},
        {"highscores.txt..path1.txt", false},
        {"highscores.txt.path1", false},
        {"highscores..path1.txt", false},
        {"highscores.txt..path1~", false},
        {"other.txt..path1", false},
    };
    for (const auto &item : cases)
        EXPECT_EQ(highscore_copies::isSyncCopy("highscores.txt", item.name), item.copy) << item.name;
    // A base name without an extension has the mark at its very end, so an extension after it
    // makes the name another file's.
    EXPECT_TRUE(highscore_copies::isSyncCopy("scores", "scores.sync-conflict-20261217-103045-ABCDEFG"));
    EXPECT_FALSE(highscore_copies::isSyncCopy("scores", "scores.sync-conflict-20261217-103045-ABCDEFG.txt"));
    EXPECT_TRUE(highscore_copies::isSyncCopy("scores", "scores (conflict #3_on_2026-12-18)"));
    EXPECT_FALSE(highscore_copies::isSyncCopy("scores", "scores (conflict #3_on_2026-12-18).txt"));
    EXPECT_TRUE(highscore_copies::isSyncCopy("scores", "scores..path2"));
}

// A rename gives one name a new file, and any other link would go on showing the old content. So
// from two links on the answer is inPlace, whatever the flag says; with a single link the flag
// chooses between the two kinds of rename.
TEST(Route, ASecondLinkIsRewrittenInPlaceAndTheLockBesideLetsGoBeforeARename)
{
    using highscore_route::Route;
    EXPECT_EQ(highscore_route::firstRoute(1, false), Route::rename);
    EXPECT_EQ(highscore_route::firstRoute(1, true), Route::renameLettingGo);
    EXPECT_EQ(highscore_route::firstRoute(2, false), Route::inPlace);
    EXPECT_EQ(highscore_route::firstRoute(2, true), Route::inPlace);
    EXPECT_EQ(highscore_route::firstRoute(7, true), Route::inPlace);
}

TEST(InPlaceCut, OnlyAtTheFirstBlockBoundaryAfterTheContentAndBeforeTheOldEnd)
{
    // The cut is the length rounded up to whole blocks, but no more than the old length. 4097
    // bytes over 9000 round up to 8192, which is below 9000, so the file is cut there. 300 bytes
    // over 100 round up to 4096, above 100, so the answer is 100: it is then the old length,
    // meaning no cut, and not the size that the file will have.
    const struct {
        std::size_t length, oldLength, block, cut;
    } cases[] = {
        {19, 5000, 4096, 4096}, // shrinks past a block: cut at its end
        {19, 4000, 4096, 4000}, // shrinks within the block: no cut
        {19, 4096, 4096, 4096}, // the boundary is the old end: no cut
        {4096, 9000, 4096, 4096},
        {4097, 9000, 4096, 8192},
        {4097, 8192, 4096, 8192},
        {0, 5000, 4096, 0},  // nothing left: cut to nothing
        {300, 100, 4096, 100}, // grows: no cut
        {19, 5000, 512, 512},
    };
    for (const auto &item : cases)
        EXPECT_EQ(highscore_write::cutLength(item.length, item.oldLength, item.block), item.cut)
            << item.length << " over " << item.oldLength << " in blocks of " << item.block;
}

// Kept outside the test because keepInserted is a plain function with no object to store entries
// in. Each use has to clear it first.
std::vector<HighscoreEntry> inserted;

void keepInserted(const HighscoreEntry &entry)
{
    inserted.push_back(entry);
}

TEST(FileBest, EachEntryOfTheFileMatchesOneEntryOfACopyAtMost)
{
    highscore_entries::FileBest file;
    // The middle argument is the length of the name: 4 for anna, 5 for bernd.
    file.offer(highscore_entries::entryOf("anna", 4, 998));
    file.offer(highscore_entries::entryOf("bernd", 5, 500));
    highscore_entries::FileBest copy;
    copy.offer(highscore_entries::entryOf("anna", 4, 998));
    copy.offer(highscore_entries::entryOf("anna", 4, 998));
    copy.offer(highscore_entries::entryOf("carla", 5, 700));
    inserted.clear();
    // The copy holds anna with 998 twice, the file once. The first is matched by the file's entry
    // and used up, so the second is new and is inserted, followed by carla. bernd, whom the copy
    // lacks, changes nothing.
    copy.addWhereNotIn(file, keepInserted);
    // Asserted rather than expected, since the next lines index the first two elements and must
    // not run on a shorter list.
    ASSERT_EQ(inserted.size(), 2U);
    EXPECT_STREQ(inserted[0].name, "anna");
    EXPECT_STREQ(inserted[1].name, "carla");
    /* What was added counts as seen: the same copy merged again adds
     * nothing. */
    inserted.clear();
    copy.addWhereNotIn(file, keepInserted);
    EXPECT_TRUE(inserted.empty());
}

TEST(SyncCopies, ACopyThatChangedAfterItWasReadIsNotRemoved)
{
    char folder[] = "/tmp/pairhunt-rooms-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const int fd = open(folder, O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_NE(fd, -1);
    const char name[] = "highscores.sync-conflict-20261217-103045-ABCDEFG.txt";
    const std::string path = std::string(folder) + "/" + name;
    // Writes the file anew, dropping its old content. The assertion inside returns from this
    // lambda alone, not from the test.
    const auto write = [&path](const char *text) {
        std::FILE *file = std::fopen(path.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fputs(text, file);
        std::fclose(file);
    };
    // The changed case comes first and must leave the file behind; the second pass writes the file
    // again and must see it removed.
    for (const bool changed : {true, false}) {
        write("dora;600\n");
        highscore_copies::Copy copy{};
        // The size of the array includes the closing null byte, so the name arrives terminated. It
        // is the name within the folder, which is why the folder's descriptor goes along with it
        // to open and removeIfUnchanged.
        std::memcpy(copy.name, name, sizeof name);
        const highscore_copies::Opened opened = highscore_copies::open(fd, copy);
        ASSERT_NE(opened.stream, nullptr);
        std::fclose(opened.stream);
        // The new text is longer by a line, so the file's size differs too and the change can be
        // seen even if both writes carry the same time.
        if (changed)
            write("dora;600\nemil;650\n");
        // A changed copy is refused with EBUSY, because its new entry has not been read and would
        // be lost with the file.
        EXPECT_EQ(highscore_copies::removeIfUnchanged(fd, copy), changed ? EBUSY : 0);
        EXPECT_EQ(access(path.c_str(), F_OK) == 0, changed);
    }
    // After a good run the file is already gone. This clears what a failed expectation may have
    // left, as rmdir below takes only an empty folder.
    unlink(path.c_str());
    close(fd);
    rmdir(folder);
}

} // namespace
