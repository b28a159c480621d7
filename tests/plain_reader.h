// The plain highscore reader that the game's reader must match: fgets with a
// 101-byte buffer, strtok on ";\n", strtol, the first 19 name bytes, and the
// ten best in rank order (higher score first, equal scores by name bytes).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

struct PlainEntry {
    std::string name;
    int32_t score;
};

inline std::vector<PlainEntry> plainTopTen(const char *path)
{
    std::vector<PlainEntry> entries;
    FILE *file = std::fopen(path, "r");
    char line[101];
    while (file != nullptr && std::fgets(line, sizeof line, file) != nullptr) {
        const char *name = std::strtok(line, ";\n");
        const char *scoreText = std::strtok(nullptr, ";\n");
        if (name == nullptr || scoreText == nullptr)
            continue;
        const long score = std::strtol(scoreText, nullptr, 10);
        entries.push_back({std::string(name).substr(0, 19),
                           static_cast<int32_t>(static_cast<uint32_t>(score))});
    }
    if (file != nullptr)
        std::fclose(file);
    std::stable_sort(entries.begin(), entries.end(), [](const PlainEntry &a, const PlainEntry &b) {
        return a.score != b.score ? a.score > b.score : std::strcmp(a.name.c_str(), b.name.c_str()) < 0;
    });
    if (entries.size() > 10)
        entries.resize(10);
    return entries;
}

// The entries as the game writes them, one "name;score" line each.
inline std::string plainFileText(const std::vector<PlainEntry> &entries)
{
    std::string text;
    for (const PlainEntry &entry : entries)
        text += entry.name + ";" + std::to_string(entry.score) + "\n";
    return text;
}
