// The highscore file's reader, internal to the highscores unit: the file cut
// into the pieces that fgets with a 101-byte buffer reads, each piece split
// as strtok with ";\n" splits it, and the score text converted as strtol
// converts it, kept to its low 32 bits; and what one read saw, to tell it
// from another.
//
// Each of the three is written out by hand, because the C library's calls
// took most of the time of loading a long file; each matches its library
// call byte for byte, which the differential test and the fuzz target check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

namespace highscore_reader {

// Reads a stream in blocks and hands out its pieces: at most 100 bytes,
// each ending after its line feed if it has one.
class Pieces {
public:
    explicit Pieces(std::FILE *file) : file_(file) {}

    // The next piece and its length, or nullptr at the end of the file or
    // after a read error (ferror then tells which). The piece stays valid
    // until the next call; it is never written to.
    const char *next(std::size_t *length);

private:
    static constexpr std::size_t pieceLength = 100;
    std::FILE *file_;
    char buffer_[1 << 15]{};
    std::size_t begin_ = 0;
    std::size_t filled_ = 0;
};

// The two tokens of a piece: the name and the score text, which runs to the
// end of the piece's text.
struct Tokens {
    const char *name;
    std::size_t nameLength;
    const char *score;
    const char *end;
};

// Splits a piece as strtok with the delimiters ";\n" does: runs of
// delimiters count as one, leading ones are skipped, and the text ends at
// its first zero byte. False if there are not two tokens; tokens is then
// unchanged.
bool split(const char *piece, std::size_t length, Tokens *tokens);

// Whether a piece holds nothing but white space, after a UTF-8 byte-order
// mark if it is the file's first piece: a file of such pieces was blanked by
// hand, or by an editor, and is an empty list.
bool isBlank(const char *piece, std::size_t length, bool first);

// Whether a piece holds nothing but NUL bytes and line feeds: what a power
// cut can leave of a file whose length reached the disk before its data.
bool isNulFill(const char *piece, std::size_t length);

// What one read of a file saw, to tell two reads of it apart: its length, a
// digest of its bytes, however they were cut into pieces, and whether its
// last byte is a line feed (true for an empty read).
class ReadSeen {
public:
    void add(const char *bytes, std::size_t length);
    bool endsLine() const { return endsLine_; }
    bool operator==(const ReadSeen &other) const
    {
        return length_ == other.length_ && digest_ == other.digest_;
    }

private:
    std::size_t length_ = 0;
    std::uint64_t digest_ = 0xCBF29CE484222325U;
    bool endsLine_ = true;
};

// strtol(text, NULL, 10) in the C locale on the text up to end, truncated to
// its low 32 bits: leading white space, one sign, then digits up to the
// first other byte; 0 without digits, and the nearest 64-bit limit beyond
// that range.
std::int32_t scoreOf(const char *text, const char *end);

} // namespace highscore_reader
