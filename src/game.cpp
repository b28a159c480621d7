#include "game.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "highscores.h"
#include "numbers.h"
#include "timer.h"

namespace {

constexpr uint32_t minCount = 3;
constexpr uint32_t maxCount = 1000;
constexpr char highscoreFile[] = "highscores.txt";

enum class Reading { number, noNumber, endOfInput };

/* Reads one number from standard input as the "%u" conversion does: white
 * space skipped, one optional sign, then decimal digits up to the first
 * non-digit, which is left unread; a negative number wraps modulo 2^32.
 * A magnitude beyond 4294967295 gives 4294967295 whatever its sign, so that
 * it never wraps onto a small value. */
Reading readUnsigned(uint32_t *result)
{
    int c = std::getchar();
    while (c != EOF && std::isspace(c))
        c = std::getchar();
    if (c == EOF)
        return Reading::endOfInput;
    const bool negative = c == '-';
    if (c == '-' || c == '+')
        c = std::getchar();
    if (c == EOF || !std::isdigit(c)) {
        if (c != EOF)
            std::ungetc(c, stdin);
        return Reading::noNumber;
    }
    uint64_t magnitude = 0;
    for (; c != EOF && std::isdigit(c); c = std::getchar())
        if (magnitude <= UINT32_MAX)
            magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');
    if (c != EOF)
        std::ungetc(c, stdin);
    if (magnitude > UINT32_MAX)
        *result = UINT32_MAX;
    else
        *result = negative ? 0u - static_cast<uint32_t>(magnitude) : static_cast<uint32_t>(magnitude);
    return Reading::number;
}

/* Consumes the rest of the line, its line feed included. */
void discardLine()
{
    int c = std::getchar();
    while (c != EOF && c != '\n')
        c = std::getchar();
}

/* A name the highscore file can hold: not empty, and neither a ";" nor a
 * line feed, which would split or inject a line when the file is read back. */
bool isStorableName(const char *name)
{
    return name[0] != '\0' && std::strpbrk(name, ";\n") == nullptr;
}

int wrongUse(const char *program)
{
    std::fprintf(stderr, "Usage: %s <player name>\n", program);
    return GAME_STATUS_WRONG_USE;
}

} // namespace

extern "C" uint32_t inputNumber(const char *prompt)
{
    uint32_t result = 0;
    for (;;) {
        std::printf("%s", prompt);
        std::fflush(stdout);
        const Reading reading = readUnsigned(&result);
        if (reading == Reading::endOfInput)
            std::exit(GAME_STATUS_INPUT_ENDED);
        discardLine();
        if (reading == Reading::number)
            return result;
    }
}

extern "C" void showNumbers(const uint32_t *numbers, uint32_t count)
{
    if (numbers == nullptr)
        return;
    std::printf("Numbers:");
    for (uint32_t i = 0; i < count; ++i)
        std::printf(" %5d", static_cast<int>(numbers[i]));
    std::printf("\n");
}

int main(int argc, char **argv)
{
    const char *program = argc > 0 && argv[0] != nullptr ? argv[0] : "pairhunt";
    if (argc != 2)
        return wrongUse(program);
    const char *player = argv[1];
    if (!isStorableName(player)) {
        std::fprintf(stderr, "%s: a player name must not be empty or hold ';' or a line feed\n",
                     program);
        return wrongUse(program);
    }

    uint32_t count = 0;
    while (count < minCount || count > maxCount)
        count = inputNumber("Wie viele Zahlen sollen gezeigt werden: ");
    uint32_t *numbers = createNumbers(count);
    showNumbers(numbers, count);

    startTimer();
    const uint32_t guess = inputNumber("Welche Zahl kommt doppelt vor: ");
    const double seconds = stopTimer();
    const uint32_t expected = getDuplicate(numbers, count);

    if (guess == expected) {
        const int32_t score = addHighscore(player, seconds, count);
        std::printf("Sie haben die korrekte Zahl in %.6lf Sekunde(n) gefunden und %d Punkte erzielt.\n",
                    seconds, score);
    } else {
        std::printf("Leider ist %u nicht korrekt. Richtig waere %u gewesen.\n", guess, expected);
    }

    loadHighscores(highscoreFile);
    showHighscores();
    saveHighscores(highscoreFile);
    clearHighscores();
    std::free(numbers);
    return 0;
}
