// Fuzzes the number prompt: arbitrary bytes on standard input go to
// inputNumber, call after call. Each result must equal the C library's own
// fscanf("%u") on the same bytes, or 4294967295 for a magnitude beyond it,
// each call must consume exactly what fscanf and the rest of its line
// consume, and at the end of input the call must end the program with the
// game's status.
//
// This binary is linked with --wrap=exit, so that the program's exit comes
// here and can be caught instead of ending the fuzzer.
#include <setjmp.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "game.h"

extern "C" [[noreturn]] void __real_exit(int status);

namespace {

jmp_buf *exitTrap = nullptr;
int trappedStatus = 0;

void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

const std::string &inputPath()
{
    static const std::string path = [] {
        std::string pattern = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
        pattern += "/pairhunt-fuzz-stdin-XXXXXX";
        const int fd = mkstemp(pattern.data());
        require(fd != -1);
        close(fd);
        return pattern;
    }();
    return path;
}

struct Expected {
    bool ended;
    uint32_t value;
};

// What one call of the prompt must yield, read with fscanf("%u") from the
// reference stream, which is left where the call must leave standard input.
Expected referenceCall(FILE *reference, const uint8_t *data)
{
    for (;;) {
        const long before = std::ftell(reference);
        unsigned value = 0;
        const int converted = std::fscanf(reference, "%u", &value);
        if (converted == EOF)
            return {true, 0};
        if (converted == 1) {
            const long after = std::ftell(reference);
            long at = before;
            while (std::isspace(data[at]))
                ++at;
            if (data[at] == '+' || data[at] == '-')
                ++at;
            uint64_t magnitude = 0;
            for (; at < after && magnitude <= UINT32_MAX; ++at)
                magnitude = magnitude * 10 + static_cast<uint64_t>(data[at] - '0');
            if (magnitude > UINT32_MAX)
                value = UINT32_MAX;
        }
        for (int c = std::getc(reference); c != EOF && c != '\n'; c = std::getc(reference)) {
        }
        if (converted == 1)
            return {false, value};
    }
}

} // namespace

extern "C" [[noreturn]] void __wrap_exit(int status)
{
    if (exitTrap != nullptr) {
        trappedStatus = status;
        longjmp(*exitTrap, 1);
    }
    __real_exit(status);
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    require(std::freopen("/dev/null", "w", stdout) != nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FILE *file = std::fopen(inputPath().c_str(), "wb");
    require(file != nullptr && std::fwrite(data, 1, size, file) == size);
    std::fclose(file);
    require(std::freopen(inputPath().c_str(), "rb", stdin) != nullptr);
    FILE *reference = std::fopen(inputPath().c_str(), "rb");
    require(reference != nullptr);

    for (int call = 0; call < 64; ++call) {
        const Expected expected = referenceCall(reference, data);
        jmp_buf trap;
        if (setjmp(trap) != 0) {
            exitTrap = nullptr;
            require(expected.ended && trappedStatus == GAME_STATUS_INPUT_ENDED);
            break;
        }
        exitTrap = &trap;
        const uint32_t result = inputNumber("? ");
        exitTrap = nullptr;
        require(!expected.ended);
        require(result == expected.value);
        require(std::ftell(stdin) == std::ftell(reference));
    }
    std::fclose(reference);
    return 0;
}
