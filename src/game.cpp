#include "game.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "highscores.h"
#include "numbers.h"
#include "timer.h"

/* The game links against highscore units that cannot report file failures
 * too; without this operation, none is reported. */
#pragma weak highscoreFileFailed

namespace {

constexpr uint32_t minCount = 3;
constexpr uint32_t maxCount = 1000;
constexpr char highscoreFile[] = "highscores.txt";

enum class Reading { number, noNumber, endOfInput };

/* The reason of the first failed write of standard output that was seen as
 * it happened, or 0. */
int outputError = 0;

/* Keeps the reason of a failed write of standard output; called right
 * after each call that writes, while errno still holds it. */
void noteOutputError()
{
    if (outputError == 0 && std::ferror(stdout) != 0)
        outputError = errno;
}

/* Flushes standard output, keeping the reason of its first failure. */
void flushOutput()
{
    if (std::fflush(stdout) != 0 && outputError == 0)
        outputError = errno;
}

/* The next byte of standard input, as getchar gives it; but where an earlier
 * program left the input non-blocking, it waits for the byte instead of
 * taking its absence for the end of input. */
int nextChar()
{
    for (;;) {
        const int c = std::getchar();
        if (c != EOF || !std::ferror(stdin) || errno != EAGAIN)
            return c;
        std::clearerr(stdin);
        pollfd input{STDIN_FILENO, POLLIN, 0};
        poll(&input, 1, -1);
    }
}

/* Reads one number from standard input as the "%u" conversion does: white
 * space skipped, one optional sign, then decimal digits up to the first
 * non-digit, which is left unread; a negative number wraps modulo 2^32.
 * A magnitude beyond 4294967295 gives 4294967295 whatever its sign, so that
 * it never wraps onto a small value. */
Reading readUnsigned(uint32_t *result)
{
    int c = nextChar();
    while (c != EOF && std::isspace(c))
        c = nextChar();
    if (c == EOF)
        return Reading::endOfInput;
    const bool negative = c == '-';
    if (c == '-' || c == '+')
        c = nextChar();
    if (c == EOF || !std::isdigit(c)) {
        if (c != EOF)
            std::ungetc(c, stdin);
        return Reading::noNumber;
    }
    uint64_t magnitude = 0;
    for (; c != EOF && std::isdigit(c); c = nextChar())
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
    int c = nextChar();
    while (c != EOF && c != '\n')
        c = nextChar();
}

/* A name the highscore file can hold: not empty, and neither a ";" nor a
 * line feed, which would split or inject a line when the file is read back. */
bool isStorableName(const char *name)
{
    return name[0] != '\0' && std::strpbrk(name, ";\n") == nullptr;
}

int wrongUse(const char *program)
{
    std::fprintf(stderr, "Usage: %s <player name>\nTry '%s --help' for more information.\n", program,
                 program);
    return GAME_STATUS_WRONG_USE;
}

int help(const char *program)
{
    std::printf("Usage: %s <player name>\n"
                "       %s --scores\n"
                "Spot the one number that occurs twice. Say how many numbers to show\n"
                "(3 to 1000), then type the value that occurs twice among them. A right\n"
                "answer scores (1000 - seconds) x count points. The ten best results are\n"
                "kept in highscores.txt in the current folder. The dialogue is German.\n"
                "--scores (or -s) shows their table without playing.\n"
                "A player cannot be called -h, --help, --version, -s or --scores.\n",
                program, program);
    return EXIT_SUCCESS;
}

/* Opens /dev/null on whichever of the standard descriptors is closed, so that
 * no file the game opens later can take its place and receive the dialogue.
 * Standard output is opened for reading only: a closed output stays one that
 * cannot be written, and the game says so at the end. */
void occupyStandardDescriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd)
        if (fcntl(fd, F_GETFD) == -1 && errno == EBADF)
            open("/dev/null", fd == STDERR_FILENO ? O_WRONLY : O_RDONLY);
}

/* The signals that end a game on request. From the moment the answer is read
 * until the highscore file is saved they are held, so that a shown verdict
 * is always saved and no temporary file is left behind; each held one takes
 * effect right after the save. SIGPIPE, from an output that went away, is
 * held alike: the save is not to be lost to it. */
sigset_t endingSignals()
{
    sigset_t signals;
    sigemptyset(&signals);
    constexpr int ending[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};
    for (int signal : ending)
        sigaddset(&signals, signal);
    return signals;
}

/* The terminal's width in columns if standard output is a terminal, else 0. */
int terminalColumns()
{
    winsize size{};
    if (!isatty(STDOUT_FILENO) || ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) != 0)
        return 0;
    return size.ws_col;
}

/* The status a run ends with once its highscore work is done: 3 where a
 * highscore file failed or standard output could not be written, which is
 * told with its reason, else 0. Once the output is flushed, the signal mask
 * is set to restore, where given, so that a signal held back takes effect;
 * then standard output is closed. */
int endingStatus(const char *program, const sigset_t *restore)
{
    int status = GAME_STATUS_PLAYED;
    if (&highscoreFileFailed != nullptr && highscoreFileFailed() != 0)
        status = GAME_STATUS_UNFINISHED;
    flushOutput();
    bool failed = outputError != 0 || std::ferror(stdout) != 0;
    if (restore != nullptr)
        sigprocmask(SIG_SETMASK, restore, nullptr);
    if (std::fclose(stdout) != 0 && !failed) {
        outputError = errno;
        failed = true;
    }
    /* A failure whose reason was not seen as it happened is told without
     * one, rather than with the reason of some later call. */
    if (failed) {
        std::fprintf(stderr, "%s: standard output: %s\n", program,
                     outputError != 0 ? std::strerror(outputError) : "write error");
        status = GAME_STATUS_UNFINISHED;
    }
    return status;
}

/* The table of the highscore file without a game. A file that cannot be
 * read shows no table at all, so that it is never taken for an empty list. */
int showScores(const char *program)
{
    readHighscores(highscoreFile);
    if (&highscoreFileFailed == nullptr || highscoreFileFailed() == 0)
        showHighscores();
    noteOutputError();
    clearHighscores();
    return endingStatus(program, nullptr);
}

} // namespace

extern "C" uint32_t inputNumber(const char *prompt)
{
    uint32_t result = 0;
    for (;;) {
        std::printf("%s", prompt);
        flushOutput();
        const Reading reading = readUnsigned(&result);
        if (reading == Reading::endOfInput) {
            /* The shell's prompt is to start on a line of its own. */
            if (isatty(STDOUT_FILENO))
                std::printf("\n");
            std::exit(GAME_STATUS_INPUT_ENDED);
        }
        discardLine();
        if (reading == Reading::number)
            return result;
    }
}

extern "C" void showNumbers(const uint32_t *numbers, uint32_t count)
{
    if (numbers == nullptr)
        return;
    /* On a terminal the line breaks between values, never inside one, and
     * the values go on under the first one. */
    constexpr int head = sizeof "Numbers:" - 1;
    const int columns = terminalColumns();
    /* Input that is no terminal is not echoed, so the cursor still stands
     * behind the prompt: the numbers start on a line of their own. */
    if (columns > 0 && !isatty(STDIN_FILENO))
        std::printf("\n");
    int column = std::printf("Numbers:");
    for (uint32_t i = 0; i < count; ++i) {
        const int value = static_cast<int>(numbers[i]);
        if (columns > 0 && column > head && column + std::snprintf(nullptr, 0, " %5d", value) > columns) {
            std::printf("\n%*s", head, "");
            column = head;
        }
        column += std::printf(" %5d", value);
        noteOutputError();
    }
    std::printf("\n");
    noteOutputError();
}

int main(int argc, char **argv)
{
    occupyStandardDescriptors();
    const char *program = argc > 0 && argv[0] != nullptr ? argv[0] : "pairhunt";
    if (argc != 2)
        return wrongUse(program);
    const char *player = argv[1];
    if (std::strcmp(player, "-h") == 0 || std::strcmp(player, "--help") == 0)
        return help(program);
    if (std::strcmp(player, "--version") == 0) {
        std::printf("pairhunt %s\n", PAIRHUNT_VERSION);
        return EXIT_SUCCESS;
    }
    if (std::strcmp(player, "-s") == 0 || std::strcmp(player, "--scores") == 0)
        return showScores(program);
    if (!isStorableName(player)) {
        std::fprintf(stderr, "%s: a player name must not be empty or hold ';' or a line feed\n", program);
        return wrongUse(program);
    }

    uint32_t count = 0;
    while (count < minCount || count > maxCount)
        count = inputNumber("Wie viele Zahlen sollen gezeigt werden: ");
    uint32_t *numbers = createNumbers(count);
    if (numbers == nullptr) {
        std::fflush(stdout);
        std::fprintf(stderr, "%s: no numbers could be dealt: out of memory\n", program);
        return GAME_STATUS_UNFINISHED;
    }
    showNumbers(numbers, count);

    startTimer();
    const uint32_t guess = inputNumber("Welche Zahl kommt doppelt vor: ");
    const double seconds = stopTimer();
    const sigset_t held = endingSignals();
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &held, &previous);
    const uint32_t expected = getDuplicate(numbers, count);

    if (guess == expected) {
        const int32_t score = addHighscore(player, seconds, count);
        std::printf("Sie haben die korrekte Zahl in %.6lf Sekunde(n) gefunden und %d Punkte erzielt.\n",
                    seconds, score);
    } else {
        std::printf("Leider ist %u nicht korrekt. Richtig waere %u gewesen.\n", guess, expected);
    }
    noteOutputError();
    /* The verdict is shown before the highscore phase, which may wait for
     * another game. */
    flushOutput();

    loadHighscores(highscoreFile);
    showHighscores();
    saveHighscores(highscoreFile);
    clearHighscores();
    std::free(numbers);

    return endingStatus(program, &previous);
}
