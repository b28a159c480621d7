#include "highscores/playername.h"

#include <locale.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <cwctype>

namespace highscore_playername {
namespace {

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

/* The bidirectional controls: embeddings and overrides, isolates, and the
 * marks. A terminal that applies them lets a name reorder its row and the
 * rows after it. */
bool isBidirectionalControl(wchar_t character)
{
    return (character >= 0x202A && character <= 0x202E) || (character >= 0x2066 && character <= 0x2069) ||
           character == 0x200E || character == 0x200F || character == 0x061C;
}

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

/* The UTF-8 character type is the thread's own while alive, whatever the
 * player's locale, and the one before it afterwards. */
class Utf8Characters {
public:
    Utf8Characters() : utf8_(utf8Locale()), previous_(locale_t{})
    {
        if (utf8_ != locale_t{})
            previous_ = uselocale(utf8_);
    }
    ~Utf8Characters()
    {
        if (utf8_ != locale_t{})
            uselocale(previous_);
    }
    Utf8Characters(const Utf8Characters &) = delete;
    Utf8Characters &operator=(const Utf8Characters &) = delete;

    bool available() const { return utf8_ != locale_t{}; }

private:
    locale_t utf8_;
    locale_t previous_;
};

} // namespace

/* The decoding is done here rather than by the C library, so that the cut
 * cannot depend on which locales the system has. */
size_t keptLength(const char *name, size_t length, size_t limit)
{
    const auto *bytes = reinterpret_cast<const unsigned char *>(name);
    /* Plain ASCII, the usual name, can be cut anywhere. */
    const size_t most = std::min(length, limit);
    unsigned char highBits = 0;
    for (size_t i = 0; i < most; ++i)
        highBits |= bytes[i];
    if (highBits < 0x80)
        return most;
    size_t kept = 0;
    while (kept < limit && kept < length) {
        const size_t sequence = utf8SequenceLength(bytes + kept, std::min<size_t>(length - kept, 4));
        const size_t next = kept + (sequence == 0 ? 1 : sequence);
        if (next > limit)
            break;
        kept = next;
    }
    return kept;
}

int showInto(const char *text, std::size_t length, char *out, int &columns)
{
    const Utf8Characters characters;
    int bytes = 0;
    columns = 0;
    std::mbstate_t state{};
    for (size_t at = 0; at < length;) {
        wchar_t character = 0;
        size_t size = 1;
        int width = -1;
        if (!characters.available()) {
            const auto byte = static_cast<unsigned char>(text[at]);
            width = byte >= 0x20 && byte < 0x7F ? 1 : -1;
        } else {
            size = std::mbrtowc(&character, text + at, length - at, &state);
            if (size == static_cast<size_t>(-1) || size == static_cast<size_t>(-2)) {
                state = std::mbstate_t{};
                size = 1;
            } else {
                const bool control =
                    std::iswcntrl(static_cast<wint_t>(character)) || isBidirectionalControl(character);
                width = control ? -1 : wcwidth(character);
            }
        }
        if (width < 0) {
            out[bytes++] = '?';
            columns += 1;
        } else {
            std::memcpy(out + bytes, text + at, size);
            bytes += static_cast<int>(size);
            columns += width;
        }
        at += size;
    }
    out[bytes] = '\0';
    return bytes;
}

Shown show(const char *name)
{
    Shown shown{};
    shown.bytes = showInto(name, strnlen(name, sizeof shown.text - 1), shown.text, shown.columns);
    return shown;
}

} // namespace highscore_playername
