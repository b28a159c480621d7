#include "highscores/reader.h"

#include <algorithm>
#include <cstring>

namespace highscore_reader {
namespace {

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

} // namespace

/* Cuts the pieces from 32 KiB blocks read with fread, finding each line feed
 * with memchr: fgets, one call per piece, took more time than all the rest
 * of loading a long file. The pieces are read where they lie and never
 * written to, which would stall the vector loads that read them next. */
const char *Pieces::next(size_t *length)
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

/* The first token is the name; the score text starts at the second and is
 * not cut at its end, as the conversion stops at any delimiter. Written out
 * because strtok took a third of the time of loading a long file: a line
 * feed can only be a piece's last byte, so one memchr finds the name's end. */
bool split(const char *piece, size_t length, Tokens *tokens)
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

bool isBlank(const char *piece, size_t length, bool first)
{
    constexpr char byteOrderMark[] = "\xEF\xBB\xBF";
    size_t at = 0;
    if (first && length >= sizeof byteOrderMark - 1 &&
        std::memcmp(piece, byteOrderMark, sizeof byteOrderMark - 1) == 0)
        at = sizeof byteOrderMark - 1;
    for (; at < length; ++at)
        if (piece[at] != ' ' && (piece[at] < '\t' || piece[at] > '\r'))
            return false;
    return true;
}

bool isNulFill(const char *piece, size_t length)
{
    for (size_t at = 0; at < length; ++at)
        if (piece[at] != '\0' && piece[at] != '\n')
            return false;
    return true;
}

/* FNV-1a, so that two reads of the same length and other bytes differ. */
void ReadSeen::add(const char *bytes, size_t length)
{
    for (size_t at = 0; at < length; ++at)
        digest_ = (digest_ ^ static_cast<unsigned char>(bytes[at])) * 0x100000001B3U;
    length_ += length;
    if (length > 0)
        endsLine_ = bytes[length - 1] == '\n';
}

/* Written out, eight digits at a time, because the C library's conversion,
 * with its locale handling, took the larger part of loading a long file. */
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

} // namespace highscore_reader
