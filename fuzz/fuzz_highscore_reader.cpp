// Fuzzes the highscore reader: arbitrary file bytes go through loading, the
// table and saving. The table and the saved file must be well formed, hold
// at most ten entries in rank order, and equal what a plain reader built on
// fgets, strtok and strtol finds.
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "highscores.h"
#include "plain_reader.h"

namespace {

void require(bool condition)
{
    if (!condition)
        __builtin_trap();
}

// A scratch folder, on tmpfs where there is one, so that saving is cheap.
const std::string &folder()
{
    static const std::string path = [] {
        std::string pattern = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
        pattern += "/pairhunt-fuzz-XXXXXX";
        require(mkdtemp(pattern.data()) != nullptr);
        return pattern;
    }();
    return path;
}

std::string tableOf()
{
    std::fflush(stdout);
    char *buffer = nullptr;
    size_t length = 0;
    FILE *memory = open_memstream(&buffer, &length);
    require(memory != nullptr);
    FILE *console = stdout;
    stdout = memory;
    showHighscores();
    std::fflush(stdout);
    stdout = console;
    std::fclose(memory);
    std::string table(buffer, length);
    std::free(buffer);
    return table;
}

std::string readAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

const std::string frame = "+---------------------------------------------+";

// Structure alone: the header, then row and frame pairs, every line 47
// bytes, at most ten rows, scores not rising.
void requireWellFormedTable(const std::string &table)
{
    std::vector<std::string> lines;
    std::istringstream in(table);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    require(!table.empty() && table.back() == '\n');
    require(lines.size() >= 3 && lines.size() % 2 == 1 && lines.size() <= 23);
    require(lines[0] == frame && lines[2] == frame);
    require(lines[1] == "|             H I G H S C O R E S             |");
    long previous = 0;
    for (size_t i = 3; i < lines.size(); i += 2) {
        const std::string &row = lines[i];
        require(lines[i + 1] == frame);
        require(row.size() >= 47 && row.compare(0, 2, "| ") == 0 &&
                row.compare(row.size() - 25, 3, " | ") == 0 && row.compare(row.size() - 2, 2, " |") == 0);
        const long score = std::stol(row.substr(row.size() - 22, 20));
        require(i == 3 || score <= previous);
        previous = score;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string input = folder() + "/highscores.txt";
    const std::string output = folder() + "/saved.txt";
    {
        std::ofstream out(input, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char *>(data), static_cast<std::streamsize>(size));
    }
    loadHighscores(input.c_str());
    const std::string table = tableOf();
    saveHighscores(output.c_str());
    clearHighscores();

    requireWellFormedTable(table);
    // Rows of printable ASCII names are known byte for byte; other names are
    // shown by the terminal columns they fill, and no control byte may reach
    // the table, whatever the name holds.
    const std::vector<PlainEntry> expected = plainTopTen(input.c_str());
    std::istringstream rows(table);
    std::string line;
    for (int header = 0; header < 3; ++header)
        std::getline(rows, line);
    for (const PlainEntry &entry : expected) {
        require(static_cast<bool>(std::getline(rows, line)));
        char row[64];
        std::snprintf(row, sizeof row, "| %-*s | %*d |", 20, entry.name.c_str(), 20, entry.score);
        const bool plain = std::all_of(entry.name.begin(), entry.name.end(),
                                       [](char c) { return c >= 0x20 && c < 0x7f; });
        require(plain ? line == row : line.compare(line.size() - 24, 24, std::string(row).substr(std::strlen(row) - 24)) == 0);
        require(std::none_of(line.begin(), line.end(),
                             [](char c) { return (c >= 0 && c < 0x20) || c == 0x7f; }));
        std::getline(rows, line);
    }
    require(!std::getline(rows, line));
    require(readAll(output) == plainFileText(expected));
    return 0;
}
