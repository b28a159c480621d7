#include "highscores/profile.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace highscore_profile {
namespace {

/* Each filesystem that the save treats apart, by fstatfs's magic number,
 * named in its comment. */
struct Known {
    std::uint32_t type;
    bool keepsFilesElsewhere;
    bool linksAreNoLocks;
    bool checkpointsRewrites;
    bool flockMayBeHeldUp;
    bool folderSyncMissesRenames;
};

constexpr Known known[] = {
    // type, elsewhere, links are no locks, checkpoints rewrites, flock may be held up,
    // folder sync misses renames
    {0x65735546, true, false, false, false, false}, // FUSE
    {0x00006969, true, false, false, true, false},  // NFS
    {0xFF534D42, true, true, false, false, false},  // SMB 1 (the kernel's CIFS client)
    {0xFE534D42, true, true, false, false, false},  // SMB 2 and later
    {0x0000517B, true, false, false, false, false}, // the old SMB client
    {0x01021997, true, false, false, false, false}, // 9p
    {0x00C36400, true, false, false, false, false}, // CephFS
    {0x6B414653, true, false, false, false, false}, // AFS
    {0xF2F52010, false, false, true, false, false}, // F2FS
    {0x00004D44, false, false, false, false, true}, // FAT (vfat)
};

/* A 9p mount names its cache mode in its options: up to Linux 6.5 by the
 * mode alone ("loose", "fscache"), later as "cache=" and the mode's bits in
 * hexadecimal, of which 0x2 keeps names and attributes and 0x8 drops the
 * check at each open; both are in "loose" and "fscache". */
bool isHidingCacheMode(std::string_view option)
{
    if (option == "loose" || option == "fscache" || option == "cache=loose" || option == "cache=fscache")
        return true;
    constexpr std::string_view prefix = "cache=";
    if (option.substr(0, prefix.size()) != prefix)
        return false;
    std::string_view digits = option.substr(prefix.size());
    if (digits.substr(0, 2) == "0x")
        digits.remove_prefix(2);
    if (digits.empty() || digits.size() > 8)
        return false;
    constexpr std::string_view hexDigits = "0123456789abcdef";
    unsigned long bits = 0;
    for (const char digit : digits) {
        const std::size_t value = hexDigits.find(digit);
        if (value == std::string_view::npos)
            return false;
        bits = bits * 16 + value;
    }
    constexpr unsigned long keepsNames = 0x2, skipsOpenCheck = 0x8;
    return (bits & (keepsNames | skipsOpenCheck)) != 0;
}

bool isCachingNinePFolder(int fd)
{
    /* 9p2000.L reports the host's filesystem type to fstatfs, so the mount
     * is found in mountinfo by its device number, whose major is 0 (no
     * disk's); a folder with a disk's device number is not looked up. */
    struct stat info {};
    if (fstat(fd, &info) != 0 || major(info.st_dev) != 0)
        return false;
    std::FILE *mounts = std::fopen("/proc/self/mountinfo", "re");
    if (mounts == nullptr)
        return false;
    char line[4096];
    bool hides = false;
    while (!hides && std::fgets(line, sizeof line, mounts) != nullptr)
        hides = isCachingNinePMount(line, major(info.st_dev), minor(info.st_dev));
    std::fclose(mounts);
    return hides;
}

} // namespace

Profile profileOfType(std::uint32_t type)
{
    Profile profile;
    for (const Known &filesystem : known)
        if (filesystem.type == type) {
            profile.keepsFilesElsewhere = filesystem.keepsFilesElsewhere;
            profile.linksAreNoLocks = filesystem.linksAreNoLocks;
            profile.checkpointsRewrites = filesystem.checkpointsRewrites;
            profile.flockMayBeHeldUp = filesystem.flockMayBeHeldUp;
            profile.folderSyncMissesRenames = filesystem.folderSyncMissesRenames;
        }
    return profile;
}

Profile profileOf(int fd)
{
    struct statfs info {};
    Profile profile = profileOfType(fstatfs(fd, &info) == 0 ? static_cast<std::uint32_t>(info.f_type) : 0);
    profile.hidesOtherMachinesChanges = isCachingNinePFolder(fd);
    return profile;
}

bool isCachingNinePMount(const char *line, unsigned major, unsigned minor)
{
    const char *device = line;
    for (int field = 0; field < 2 && device != nullptr; ++field) {
        device = std::strchr(device, ' ');
        if (device != nullptr)
            ++device;
    }
    if (device == nullptr)
        return false;
    char *end = nullptr;
    const unsigned long lineMajor = std::strtoul(device, &end, 10);
    if (end == device || *end != ':')
        return false;
    const char *minorText = end + 1;
    const unsigned long lineMinor = std::strtoul(minorText, &end, 10);
    if (end == minorText || *end != ' ' || lineMajor != major || lineMinor != minor)
        return false;
    const char *fields = std::strstr(line, " - ");
    if (fields == nullptr || std::strncmp(fields, " - 9p ", 6) != 0)
        return false;
    const char *options = std::strchr(fields + 6, ' ');
    if (options == nullptr)
        return false;
    for (const char *option = options + 1; *option != '\0' && *option != '\n';) {
        const std::size_t length = std::strcspn(option, ",\n");
        if (isHidingCacheMode(std::string_view(option, length)))
            return true;
        option += length;
        if (*option == ',')
            ++option;
    }
    return false;
}

} // namespace highscore_profile
