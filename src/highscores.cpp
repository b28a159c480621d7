#include "highscores.h"

#include <locale.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <cwctype>

#include "highscore_file.h"
#include "tree.h"

namespace {

static_assert(sizeof(HighscoreEntry) == 24, "the list's key size and record layout are fixed");

constexpr size_t tableRows = 10;
constexpr int innerWidth = 45;
constexpr int columnWidth = 20;
constexpr char title[] = "H I G H S C O R E S";
constexpr int titlePadding = (innerWidth - static_cast<int>(sizeof title - 1)) / 2;
constexpr char dashes[] = "---------------------------------------------";
constexpr char spaces[] = "                                             ";
static_assert(sizeof dashes - 1 >= innerWidth && sizeof spaces - 1 >= innerWidth);

/* The list, best first; empty at start and after clearHighscores. */
TreeNode *highscoreTree = nullptr;

constexpr size_t nameLimit = sizeof(HighscoreEntry::name) - 1;

/* The length of the well-formed UTF-8 sequence at text, of which at most
 * available bytes may be read, or 0 if none starts there. */
size_t utf8SequenceLength(const unsigned char *text, size_t available)
{
    const unsigned char lead = text[0];
    if (lead < 0x80)
        return 1;
    size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        low = lead == 0xE0 ? 0xA0 : low;   /* no overlong form */
        high = lead == 0xED ? 0x9F : high; /* no surrogate */
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : low;
        high = lead == 0xF4 ? 0x8F : high; /* nothing beyond U+10FFFF */
    } else {
        return 0;
    }
    if (available < length || text[1] < low || text[1] > high)
        return 0;
    for (size_t i = 2; i < length; ++i)
        if (text[i] < 0x80 || text[i] > 0xBF)
            return 0;
    return length;
}

/* How many of the length bytes at name an entry keeps: at most nameLimit,
 * and never a part of a UTF-8 character, whatever the locale, since one file
 * serves players of every locale. A byte that starts no UTF-8 character
 * counts as one of its own. The decoding is done here rather than by the C
 * library, so that the cut cannot depend on which locales the system has. */
size_t keptNameLength(const char *name, size_t length)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(name);
    /* Plain ASCII, the usual name, can be cut anywhere. */
    const size_t most = std::min(length, nameLimit);
    unsigned char highBits = 0;
    for (size_t i = 0; i < most; ++i)
        highBits |= bytes[i];
    if (highBits < 0x80)
        return most;
    size_t kept = 0;
    while (kept < nameLimit && kept < length) {
        const size_t sequence = utf8SequenceLength(bytes + kept, std::min<size_t>(length - kept, 4));
        const size_t next = kept + (sequence == 0 ? 1 : sequence);
        if (next > nameLimit)
            break;
        kept = next;
    }
    return kept;
}

/* An entry with what keptNameLength keeps of the length bytes at name,
 * zero-padded. */
HighscoreEntry entryOf(const char *name, size_t length, int32_t score)
{
    HighscoreEntry entry{};
    entry.score = score;
    std::memcpy(entry.name, name, keptNameLength(name, length));
    return entry;
}

/* The entry of a name given as text; NULL gives an empty name. Bytes beyond
 * those that a cut could keep are not looked at. */
HighscoreEntry createHighscoreEntry(const char *name, int32_t score)
{
    return name == nullptr ? entryOf("", 0, score) : entryOf(name, strnlen(name, nameLimit + 4), score);
}

/* Rank order: higher score first, equal scores by name in byte order. */
int32_t compareHighscoreEntries(const void *stored, const void *inserted)
{
    const auto *old = static_cast<const HighscoreEntry *>(stored);
    const auto *added = static_cast<const HighscoreEntry *>(inserted);
    if (old->score != added->score)
        return added->score > old->score ? 1 : -1;
    return std::strcmp(old->name, added->name);
}

/* (1000 - seconds) * count truncated toward zero; beyond the int32 range
 * the nearest limit, and 0 for NaN. */
int32_t calculateScore(double seconds, uint32_t count)
{
    const double points = (1000.0 - seconds) * static_cast<double>(count);
    if (std::isnan(points))
        return 0;
    if (points >= 2147483648.0)
        return INT32_MAX;
    if (points <= -2147483649.0)
        return INT32_MIN;
    return static_cast<int32_t>(points);
}

void insertEntry(const HighscoreEntry &entry)
{
    highscoreTree = addToTree(highscoreTree, &entry, sizeof entry, compareHighscoreEntries, nullptr);
}

/* Hands the first tableRows entries in rank order to visit. An empty list
 * starts no walk: a walk call without a tree would resume whatever walk came
 * before, possibly over a released list. */
template <typename Visit> void visitTopEntries(Visit visit)
{
    if (highscoreTree == nullptr)
        return;
    const void *data = nextTreeData(highscoreTree);
    for (size_t row = 0; row < tableRows && data != nullptr; ++row) {
        visit(*static_cast<const HighscoreEntry *>(data));
        data = nextTreeData(nullptr);
    }
}

/* The best entries of one file, at most tableRows, in rank order. */
class FileBest {
public:
    /* False if an entry of this score would surely be dropped. */
    bool mayKeep(int32_t score) const { return count_ < tableRows || score >= entries_[count_ - 1].score; }

    void offer(const HighscoreEntry &entry)
    {
        /* Ties with the last kept entry are dropped: entries that compare
         * equal are byte for byte the same, so either copy prints alike. */
        if (count_ == tableRows && compareHighscoreEntries(&entries_[count_ - 1], &entry) <= 0)
            return;
        size_t at = 0;
        while (at < count_ && compareHighscoreEntries(&entries_[at], &entry) <= 0)
            ++at;
        const size_t kept = count_ < tableRows ? count_++ : tableRows - 1;
        std::memmove(&entries_[at + 1], &entries_[at], (kept - at) * sizeof entry);
        entries_[at] = entry;
    }

    void addToList() const
    {
        for (size_t i = 0; i < count_; ++i)
            insertEntry(entries_[i]);
    }

private:
    HighscoreEntry entries_[tableRows]{};
    size_t count_ = 0;
};

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__,
              "eightDigits reads the first digit as the lowest byte");

/* If the eight bytes at text are all decimal digits, stores their value and
 * returns true. Bytes are tested and combined eight at a time: a byte is a
 * digit exactly when neither subtracting '0' nor adding 0x46 sets its top
 * bit, and no carry or borrow crosses bytes unless some byte is no digit. */
bool eightDigits(const char *text, uint64_t *value)
{
    uint64_t chunk = 0;
    std::memcpy(&chunk, text, sizeof chunk);
    const uint64_t digits = chunk - 0x3030303030303030u;
    if (((chunk + 0x4646464646464646u) | digits) & 0x8080808080808080u)
        return false;
    /* Pairs, then quadruples, then all eight are combined by multiply and
     * shift. */
    uint64_t combined = (digits * 2561) >> 8;
    combined = ((combined & 0x00FF00FF00FF00FFu) * 6553601) >> 16;
    *value = ((combined & 0x0000FFFF0000FFFFu) * 42949672960001u) >> 32;
    return true;
}

/* strtol(text, NULL, 10) in the C locale, which the game keeps, truncated
 * to its low 32 bits: leading white space, one sign, then digits up to the
 * first other byte; 0 without digits, and the nearest 64-bit limit beyond
 * that range, on the text up to end. Written out, eight digits
 * at a time, because the C library's conversion, with its locale handling,
 * took the larger part of loading a long file. */
int32_t scoreOf(const char *text, const char *end)
{
    while (text < end && (*text == ' ' || (*text >= '\t' && *text <= '\r')))
        ++text;
    const bool negative = text < end && *text == '-';
    if (text < end && (*text == '-' || *text == '+'))
        ++text;
    const auto digitAt = [](const char *at) { return static_cast<unsigned char>(*at) - unsigned{'0'}; };
    /* Eighteen digits stay below 10^18 < 2^63 and cannot overflow. */
    uint64_t magnitude = 0;
    const char *safeEnd = text + std::min<ptrdiff_t>(end - text, 18);
    for (uint64_t eight = 0; safeEnd - text >= 8 && eightDigits(text, &eight); text += 8)
        magnitude = magnitude * 100000000 + eight;
    for (unsigned digit = 0; text < safeEnd && (digit = digitAt(text)) <= 9; ++text)
        magnitude = magnitude * 10 + digit;
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    for (unsigned digit = 0; text < end && (digit = digitAt(text)) <= 9; ++text)
        magnitude = magnitude > (limit - digit) / 10 ? limit : magnitude * 10 + digit;
    return static_cast<int32_t>(static_cast<uint32_t>(negative ? 0 - magnitude : magnitude));
}

/* Cuts a file into the pieces that fgets with a 101-byte buffer would read:
 * at most 100 bytes, each ending after its line feed if it has one. Written
 * out because fgets, one call per piece, took more time than all the rest of
 * loading a long file; this takes the bytes through fread in blocks of
 * 32 KiB and finds each line feed with memchr. The pieces are read where
 * they lie and never written to, which would stall the vector loads that
 * read them next. */
class PieceReader {
public:
    explicit PieceReader(std::FILE *file) : file_(file) {}

    /* The next piece and its length, or NULL at the end of the file or after
     * a read error (ferror then tells which). The piece stays valid until the
     * next call. */
    const char *next(size_t *length)
    {
        if (filled_ - begin_ < pieceLength && !std::feof(file_) && !std::ferror(file_)) {
            std::memmove(buffer_, buffer_ + begin_, filled_ - begin_);
            filled_ -= begin_;
            begin_ = 0;
            filled_ += fread_unlocked(buffer_ + filled_, 1, sizeof buffer_ - filled_, file_);
        }
        const size_t available = std::min(filled_ - begin_, pieceLength);
        if (available == 0)
            return nullptr;
        const char *start = buffer_ + begin_;
        const auto *lineFeed = static_cast<const char *>(std::memchr(start, '\n', available));
        *length = lineFeed != nullptr ? static_cast<size_t>(lineFeed - start) + 1 : available;
        begin_ += *length;
        return start;
    }

private:
    static constexpr size_t pieceLength = 100;
    std::FILE *file_;
    char buffer_[1 << 15]{};
    size_t begin_ = 0;
    size_t filled_ = 0;
};

/* The two tokens of a piece: the name and the score text, which runs to the
 * end of the piece's text. */
struct Tokens {
    const char *name;
    size_t nameLength;
    const char *score;
    const char *end;
};

/* Splits a piece as strtok with the delimiters ";\n" does: runs of
 * delimiters count as one, leading ones are skipped, and the text ends at
 * its first zero byte. The first token is the name; the score text starts
 * at the second and is not cut at its end, as the conversion stops at any
 * delimiter. False if there are not two tokens. Written out because strtok
 * took a third of the time of loading a long file: a line feed can only be
 * a piece's last byte, so one memchr finds the name's end. */
bool splitPiece(const char *piece, size_t length, Tokens *tokens)
{
    const auto isDelimiter = [](char c) { return c == ';' || c == '\n'; };
    const auto *end = static_cast<const char *>(std::memchr(piece, '\0', length));
    if (end == nullptr)
        end = piece + length;
    const char *name = piece;
    while (name < end && isDelimiter(*name))
        ++name;
    const char *lineEnd = end > name && end[-1] == '\n' ? end - 1 : end;
    const auto *nameEnd =
        static_cast<const char *>(std::memchr(name, ';', static_cast<size_t>(lineEnd - name)));
    if (nameEnd == nullptr)
        nameEnd = lineEnd;
    const char *score = nameEnd;
    while (score < end && isDelimiter(*score))
        ++score;
    if (name == nameEnd || score == end)
        return false;
    *tokens = {name, static_cast<size_t>(nameEnd - name), score, end};
    return true;
}

void printFrameLine()
{
    std::printf("+%*.*s+\n", innerWidth, innerWidth, dashes);
}

/* A name as the table shows it: its text, and the terminal columns that the
 * text fills. */
struct ShownName {
    char text[sizeof(HighscoreEntry::name)];
    int bytes;
    int columns;
};

/* A UTF-8 character type, made on first use and kept to the end, or none if
 * the system has no such locale; a failed attempt is repeated next time.
 * It is made once only, as the C library keeps a part of a locale that it
 * failed to make for want of memory. */
locale_t utf8Locale()
{
    static locale_t utf8 = locale_t{};
    if (utf8 == locale_t{})
        utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
    return utf8;
}

/* Reads names as UTF-8 with the C library's wide-character functions while
 * alive, whatever the player's locale. Where no UTF-8 locale can be had,
 * every byte is a character of its own, and only printable ASCII is shown. */
class NameDisplay {
public:
    NameDisplay() : utf8_(utf8Locale()), previous_(locale_t{})
    {
        if (utf8_ != locale_t{})
            previous_ = uselocale(utf8_);
    }
    ~NameDisplay()
    {
        if (utf8_ != locale_t{})
            uselocale(previous_);
    }
    NameDisplay(const NameDisplay &) = delete;
    NameDisplay &operator=(const NameDisplay &) = delete;

    /* Every control character (C0, DEL, C1) and every byte that is no
     * character shows as '?', so that no name can drive the terminal; the
     * file keeps the bytes as they are. Wide characters fill two columns
     * and combining marks none. */
    ShownName show(const char *name) const
    {
        ShownName shown{};
        const size_t length = std::strlen(name);
        std::mbstate_t state{};
        for (size_t at = 0; at < length;) {
            wchar_t character = 0;
            size_t size = 1;
            int width = -1;
            if (utf8_ == locale_t{}) {
                const auto byte = static_cast<unsigned char>(name[at]);
                width = byte >= 0x20 && byte < 0x7F ? 1 : -1;
            } else {
                size = std::mbrtowc(&character, name + at, length - at, &state);
                if (size == static_cast<size_t>(-1) || size == static_cast<size_t>(-2)) {
                    state = std::mbstate_t{};
                    size = 1;
                } else {
                    width = std::iswcntrl(static_cast<wint_t>(character)) ? -1 : wcwidth(character);
                }
            }
            if (width < 0) {
                shown.text[shown.bytes++] = '?';
                shown.columns += 1;
            } else {
                std::memcpy(shown.text + shown.bytes, name + at, size);
                shown.bytes += static_cast<int>(size);
                shown.columns += width;
            }
            at += size;
        }
        return shown;
    }

private:
    locale_t utf8_;
    locale_t previous_;
};

} // namespace

extern "C" int32_t addHighscore(const char *name, double seconds, uint32_t count)
{
    const HighscoreEntry entry = createHighscoreEntry(name, calculateScore(seconds, count));
    insertEntry(entry);
    return entry.score;
}

extern "C" void showHighscores(void)
{
    printFrameLine();
    std::printf("|%*.*s%s%*.*s|\n", titlePadding, titlePadding, spaces, title, titlePadding, titlePadding,
                spaces);
    printFrameLine();
    const NameDisplay display;
    visitTopEntries([&display](const HighscoreEntry &entry) {
        /* A shown name never fills more columns than it has bytes. */
        const ShownName shown = display.show(entry.name);
        std::printf("| %-*s | %*d |\n", columnWidth + shown.bytes - shown.columns, shown.text, columnWidth,
                    entry.score);
        printFrameLine();
    });
}

extern "C" void clearHighscores(void)
{
    clearTree(highscoreTree);
    highscoreTree = nullptr;
    highscore_file::close();
}

extern "C" void loadHighscores(const char *fileName)
{
    std::FILE *file = highscore_file::open(fileName);
    if (file == nullptr)
        return;
    /* Only the ten best are ever shown or saved, and the list already holds
     * everything added before, so of the file's entries only its own ten best
     * can still matter: the others are never inserted. This keeps loading
     * linear in the lines and the memory fixed, whatever the file's order.
     * A line longer than 100 bytes is read in pieces, each taken as a line. */
    FileBest best;
    bool anyPiece = false;
    bool anyEntry = false;
    PieceReader reader(file);
    size_t length = 0;
    while (const char *piece = reader.next(&length)) {
        anyPiece = true;
        Tokens tokens{};
        if (!splitPiece(piece, length, &tokens))
            continue;
        anyEntry = true;
        const int32_t score = scoreOf(tokens.score, tokens.end);
        if (best.mayKeep(score))
            best.offer(entryOf(tokens.name, tokens.nameLength, score));
    }
    /* A file that failed part way, or whose bytes are no highscore list
     * (some other program's notes, say), is not ours to replace. */
    if (std::ferror(file))
        highscore_file::refuse(errno);
    else if (anyPiece && !anyEntry)
        highscore_file::refuse(0);
    best.addToList();
}

extern "C" void saveHighscores(const char *fileName)
{
    /* At most ten lines of at most 19 + 1 + 11 + 1 bytes. */
    char content[tableRows * 32 + 1];
    size_t length = 0;
    visitTopEntries([&](const HighscoreEntry &entry) {
        length += static_cast<size_t>(
            std::snprintf(content + length, sizeof content - length, "%s;%d\n", entry.name, entry.score));
    });
    highscore_file::replace(fileName, content, length);
    highscore_file::close();
}

extern "C" int highscoreFileFailed(void)
{
    return highscore_file::failedSinceStart() ? 1 : 0;
}
