// Helpers shared by the unit tests: console capture, scripted standard input
// and a scratch working directory.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <cstdio>
#include <ctime>
#include <string>

// The users and the group that stand for players who share a folder, as the
// end-to-end tests know them too (tests/players.py).
constexpr uid_t nobody = 65534;
constexpr uid_t otherPlayer = 4321;
constexpr gid_t sharedGroup = 4242;

// Runs action with standard output captured and returns what it printed.
template <typename Action> std::string captureStdout(Action action)
{
    std::fflush(stdout);
    testing::internal::CaptureStdout();
    action();
    std::fflush(stdout);
    return testing::internal::GetCapturedStdout();
}

// Makes text the whole of standard input from here on.
void feedStdin(const std::string &text);

// The calendar time that the test binary's time() reports, so that deals are
// reproducible and can be varied seed by seed.
extern std::time_t fakeNow;

// A fresh temporary directory that is the working directory for the
// lifetime of the object.
class ScratchDirectory {
public:
    ScratchDirectory();
    ~ScratchDirectory();
    ScratchDirectory(const ScratchDirectory &) = delete;
    ScratchDirectory &operator=(const ScratchDirectory &) = delete;
    const std::string &path() const { return path_; }

private:
    std::string previous_;
    std::string path_;
};

std::string readFile(const std::string &path);
void writeFile(const std::string &path, const std::string &content);
bool fileExists(const std::string &path);
