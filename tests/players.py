"""Who the tests play as, and how they play: the users and group that stand
for players who share a folder (support.h has them for the unit tests),
setpriv prefixes that run a game as one of them, the game's two prompts,
one game played through its prompts, and what it said parsed: the points
and the table."""
import os
import re
import signal
import subprocess

import tracing
from dealt import duplicate_of

NOBODY = 65534
OTHER_PLAYER = 4321
SHARED_GROUP = 4242

COUNT_PROMPT = "Wie viele Zahlen sollen gezeigt werden: "
GUESS_PROMPT = "Welche Zahl kommt doppelt vor: "


def as_user(uid, *groups):
    """A setpriv prefix that runs a command as uid, with uid as its group
    and no other groups than those given."""
    supplementary = ("--groups=" + ",".join("%d" % group for group in groups),) if groups else ("--clear-groups",)
    return ("setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, *supplementary)


AS_NOBODY = as_user(NOBODY)
AS_NOBODY_IN_SHARED_GROUP = as_user(NOBODY, SHARED_GROUP)

# The input of a game on three numbers answered 0, which is never dealt
# (the values start at 1): a wrong answer, which adds nothing to the list.
WRONG_GAME = "3\n0\n"

POINTS = re.compile(rb"gefunden und (-?\d+) Punkte erzielt")
TABLE_ROW = re.compile(rb"^\| (.*?) +\| +(-?\d+) \|$", re.MULTILINE)


def points_of(output):
    """The points that a right answer scored, as the game said them, or
    None."""
    found = POINTS.search(output)
    return int(found.group(1)) if found else None


def table_of(output):
    """The rows of the highscore table that the game printed last, as
    (name, score) byte strings and numbers."""
    table = output.rsplit(b"H I G H S C O R E S", 1)[-1] if b"H I G H S C O R E S" in output else b""
    return [(name.rstrip(), int(score)) for name, score in TABLE_ROW.findall(table)]


class Game:
    """One game of count numbers, started in folder by command (a game's
    command line, perhaps behind a wrapper such as strace or setpriv), and
    held at its guess prompt until answered. shown is what it printed so
    far, numbers the numbers dealt, answer the right one's input; reached
    tells whether it came to the prompt at all."""

    def __init__(self, folder, command, count=3, told_on_terminal=False):
        self.terminal = os.openpty() if told_on_terminal else None
        self.process = subprocess.Popen(command, cwd=folder, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=self.terminal[1] if self.terminal else subprocess.PIPE)
        if self.terminal:
            os.close(self.terminal[1])
        self.process.stdin.write(b"%d\n" % count)
        self.process.stdin.flush()
        self.shown = b""
        prompt = GUESS_PROMPT.encode()
        while not self.shown.endswith(prompt):
            chunk = os.read(self.process.stdout.fileno(), 65536)
            if not chunk:
                break
            self.shown += chunk
        self.reached = self.shown.endswith(prompt)
        self.numbers = [int(value) for value in re.findall(rb"\d+", self.shown.split(b"Numbers:")[-1])]
        self.answer = b"%d\n" % duplicate_of(self.numbers) if self.reached and len(self.numbers) == count \
            else b"0\n"

    def answer_now(self, answer=None):
        """Gives the right answer, or the one given, and lets the game go on;
        a game that has ended already is left to be finished."""
        try:
            self.process.stdin.write(self.answer if answer is None else answer)
            self.process.stdin.flush()
        except BrokenPipeError:
            pass

    def finish(self, timeout=60):
        """Waits for the game's end: (status, all it printed, what it told
        on standard error or on the terminal)."""
        output, told = self.process.communicate(timeout=timeout)
        if self.terminal:
            told = b""
            try:
                while chunk := os.read(self.terminal[0], 65536):
                    told += chunk
            except OSError:
                pass
            os.close(self.terminal[0])
            told = told.replace(b"\r\n", b"\n")
        return self.process.returncode, self.shown + output, told

    def kill(self):
        """Ends the game at once, where a test fails while it runs, and the
        game that a wrapper such as strace runs first: a tracer killed lets
        its game go on untraced."""
        for child in tracing.children_of(self.process.pid):
            try:
                os.kill(child, signal.SIGKILL)
            except ProcessLookupError:
                pass
        if self.process.poll() is None:
            self.process.kill()
        self.process.communicate()
