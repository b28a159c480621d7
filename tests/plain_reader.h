// The plain highscore reader that the game's reader must match: fgets with a
// 101-byte buffer, strtok on ";\n", strtol, at most 19 name bytes cut where
// no UTF-8 character is split, and the ten best in rank order (higher score
// first, equal scores by name bytes).
#pragma once

#include <locale.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

struct PlainEntry {
    std::string name;
    int32_t score;
};

// The first bytes of name, at most 19, that split no UTF-8 character; each
// byte that starts none counts as a character of its own. Decoded by the C
// library under a UTF-8 locale, within the range that UTF-8 has.
inline std::string plainCut(const std::string &name)
{
    static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    const locale_t previous = uselocale(utf8);
    size_t kept = 0;
    while (kept < name.size()) {
        std::mbstate_t state{};
        wchar_t character = 0;
        size_t size = std::mbrtowc(&character, name.data() + kept, name.size() - kept, &state);
        // The C library also takes the old five- and six-byte forms and code
        // points beyond U+10FFFF, which UTF-8 no longer has.
        if (size == static_cast<size_t>(-1) || size == static_cast<size_t>(-2) || size == 0 ||
            static_cast<uint32_t>(character) > 0x10FFFF)
            size = 1;
        if (kept + size > 19)
            break;
        kept += size;
    }
    uselocale(previous);
    return name.substr(0, kept);
}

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
        entries.push_back({plainCut(name),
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
