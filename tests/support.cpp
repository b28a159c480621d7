/*
 * Replaces process-wide state for the tests: the clock, standard input and the working directory,
 * with small file helpers alongside. Time stands still until a test assigns fakeNow. Nested
 * scratch directories must end in reverse order, since each returns to the directory it found.
 */
#include "support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

std::time_t fakeNow = 1700000000;

// Replaces the C library's clock for this binary only.
extern "C" std::time_t time(std::time_t *result)
{
    if (result != nullptr)
        *result = fakeNow;
    return fakeNow;
}

void feedStdin(const std::string &text)
{
    char path[] = "/tmp/pairhunt-stdin-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_NE(fd, -1);
    ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(fd);
    // Reopening by name reads from offset 0, whereas fd stood at the end after the write.
    ASSERT_NE(std::freopen(path, "r", stdin), nullptr);
    // The open stream keeps the data readable once the name is gone.
    unlink(path);
}

ScratchDirectory::ScratchDirectory()
{
    char buffer[PATH_MAX];
    previous_ = getcwd(buffer, sizeof buffer) != nullptr ? buffer : "/";
    char pattern[] = "/tmp/pairhunt-test-XXXXXX";
    const char *made = mkdtemp(pattern);
    if (made == nullptr)
        std::abort();
    path_ = made;
    if (chdir(path_.c_str()) != 0)
        std::abort();
}

ScratchDirectory::~ScratchDirectory()
{
    if (chdir(previous_.c_str()) != 0)
        std::abort();
    std::error_code ignored;
    // Removing entries needs owner write and search permission, which a test may have taken away.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(path_, ignored);
}

std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

void writeFile(const std::string &path, const std::string &content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

bool fileExists(const std::string &path)
{
    struct stat info{};
    // lstat doesn't follow links, so a dangling symlink counts as existing.
    return lstat(path.c_str(), &info) == 0;
}
