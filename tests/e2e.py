#!/usr/bin/env python3
"""End-to-end tests: run the built game in a scratch folder with real input
and compare its whole output and the highscore file it leaves.

usage: e2e.py PAIRHUNT STANDIN GAME_OBJECT UNITS_LIBRARY [TEST ...]
       e2e.py --groups

--groups prints one line per group of tests, for the build to make a test of
each: the group's name, then "PROGRAM=PACKAGE" for every program it needs
that a minimal system lacks, and "unsanitized" for a group that cannot run in
a sanitizer build.
"""
import errno
import fcntl
import os
import pty
import re
import resource
import select
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import termios
import threading
import time
import unicodedata
import unittest

import locks
import tracing
from dealt import duplicate_of
import players
from players import AS_NOBODY, COUNT_PROMPT, GUESS_PROMPT, NOBODY, OTHER_PLAYER, WRONG_GAME, as_user

LISTING_GROUPS = sys.argv[1:] == ["--groups"]
PAIRHUNT, STANDIN, GAME_OBJECT, UNITS_LIBRARY = ("",) * 4 if LISTING_GROUPS else map(os.path.abspath,
                                                                                    sys.argv[1:5])
FRAME = "+---------------------------------------------+\n"
HEADER = FRAME + "|             H I G H S C O R E S             |\n" + FRAME
NUMBERS_LINE = re.compile(r"Numbers:((?: [ 0-9]{4}[0-9])+)\n")
SUCCESS_LINE = re.compile(
    r"Sie haben die korrekte Zahl in (\d+\.\d{6}) Sekunde\(n\) gefunden und (-?\d+) Punkte erzielt\.\n")
USAGE = "Usage: %s <player name>\nTry '%s --help' for more information.\n" % (PAIRHUNT, PAIRHUNT)
STATUS_INPUT_ENDED = 2
STATUS_UNFINISHED = 3


def read_terminal(master, timeout, seen=None):
    """What a pseudo-terminal shows until its other side is closed or
    nothing more comes for timeout seconds; seen, if given, is called with
    all that was shown so far after each read."""
    shown = b""
    while select.select([master], [], [], timeout)[0]:
        try:
            chunk = os.read(master, 4096)
        except OSError:
            break
        if not chunk:
            break
        shown += chunk
        if seen is not None:
            seen(shown)
    return shown


def row(name, score):
    return "| %-20s | %20d |\n" % (name, score) + FRAME


def parse_numbers(text):
    match = NUMBERS_LINE.search(text)
    assert match, "no number line in %r" % text
    fields = match.group(1)
    return [int(fields[i:i + 6]) for i in range(0, len(fields), 6)]


def inode_of(path):
    """The inode number of path itself, or None while there is none."""
    try:
        return os.lstat(path).st_ino
    except FileNotFoundError:
        return None


class GameCase(unittest.TestCase):
    # The programs this group needs beyond a minimal system, with their
    # packages, and whether it can run in a sanitizer build.
    NEEDS = ()
    SANITIZED_TOO = True

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="pairhunt-e2e-")
        self.scores = os.path.join(self.folder, "highscores.txt")

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def stop_when_done(self, process):
        """Kills the game at the end of the case if it still runs, so that a
        failed case leaves no game waiting at a prompt."""
        def stop():
            if process.poll() is None:
                process.kill()
                process.wait()
        self.addCleanup(stop)

    def empty_folder(self):
        """Removes whatever an earlier case of a table left in the folder, so
        that one failed case cannot make the next one fail or hang (a FIFO
        left behind blocks the next writer)."""
        os.chown(self.folder, 0, 0)
        os.chmod(self.folder, 0o700)
        for name in os.listdir(self.folder):
            path = os.path.join(self.folder, name)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.remove(path)

    def run_game(self, args, stdin_text, program=PAIRHUNT, wrapper=()):
        return subprocess.run([*wrapper, program] + args, input=stdin_text.encode(),
                              cwd=self.folder, capture_output=True, timeout=120)

    def play(self, name, count, answer_of, program=PAIRHUNT, wrapper=()):
        """Plays interactively over pipes: the answer is computed from the
        numbers shown. Returns (status, stdout, numbers)."""
        game = players.Game(self.folder, [*wrapper, program, name], count)
        self.stop_when_done(game.process)
        self.assertTrue(game.reached, "game ended before the guess prompt: %r" % game.shown)
        game.answer_now(b"%d\n" % answer_of(game.numbers))
        status, output, errors = game.finish(timeout=120)
        self.assertEqual(errors, b"")
        return status, output.decode(), game.numbers

    def write_scores(self, text):
        with open(self.scores, "wb") as handle:
            handle.write(text.encode() if isinstance(text, str) else text)

    def read_bytes(self):
        with open(self.scores, "rb") as handle:
            return handle.read()

    def read_scores(self):
        with open(self.scores) as handle:
            return handle.read()


class CommandLine(GameCase):
    def test_wrong_number_of_arguments_prints_usage_only(self):
        for args in ([], ["anna", "bernd"], ["a", "b", "c"]):
            result = self.run_game(args, "5\n1\n")
            self.assertEqual(result.returncode, 1)
            self.assertEqual(result.stdout, b"")
            self.assertEqual(result.stderr, USAGE.encode())
            self.assertFalse(os.path.exists(self.scores))

    def test_names_the_file_cannot_hold_are_refused(self):
        for name in ("", "a;b", ";", "line\nfeed", "trail\n"):
            result = self.run_game([name], "5\n1\n")
            self.assertEqual(result.returncode, 1, repr(name))
            self.assertEqual(result.stdout, b"")
            lines = result.stderr.decode().splitlines(keepends=True)
            self.assertEqual(len(lines), 3, result.stderr)
            self.assertEqual("".join(lines[1:]), USAGE)
            self.assertFalse(os.path.exists(self.scores))

    def test_help_and_version_are_no_player_names(self):
        for option in ("-h", "--help"):
            result = self.run_game([option], "")
            self.assertEqual(result.returncode, 0)
            self.assertTrue(result.stdout.startswith(b"Usage: %s <player name>\n" % PAIRHUNT.encode()))
            self.assertIn(b"highscores.txt", result.stdout)
            self.assertEqual(result.stderr, b"")
        result = self.run_game(["--version"], "")
        self.assertEqual((result.returncode, result.stdout, result.stderr), (0, b"pairhunt 1.0.0\n", b""))
        self.assertFalse(os.path.exists(self.scores))
        result = self.run_game(["-v"], WRONG_GAME)
        self.assertEqual(result.returncode, 0)
        self.assertTrue(result.stdout.startswith(COUNT_PROMPT.encode()))

    def test_other_names_are_played_and_cut_to_19_bytes(self):
        for name, stored in (("abcdefghijklmnopqrstuvwxy", "abcdefghijklmnopqrs"),
                             ("Jürgen Groß", "Jürgen Groß"), (" spaced\tname ", " spaced\tname ")):
            os.makedirs(self.folder, exist_ok=True)
            status, output, _ = self.play(name, 5, duplicate_of)
            self.assertEqual(status, 0)
            self.assertEqual(self.read_scores().split(";")[0], stored)
            os.remove(self.scores)


class Dialogue(GameCase):
    def test_wrong_answer_whole_output_and_empty_file(self):
        result = self.run_game(["anna"], "abc\n2\n1001\n  3 and more\n0\n")
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stderr, b"")
        output = result.stdout.decode()
        numbers = parse_numbers(output)
        self.assertEqual(len(numbers), 3)
        self.assertEqual(numbers[0], numbers[2])
        expected = (COUNT_PROMPT * 4 + "Numbers:" + "".join(" %5d" % n for n in numbers) + "\n" +
                    GUESS_PROMPT + "Leider ist 0 nicht korrekt. Richtig waere %d gewesen.\n"
                    % numbers[0] + HEADER)
        self.assertEqual(output, expected)
        self.assertEqual(self.read_scores(), "")

    def test_right_answer_scores_and_is_saved(self):
        status, output, numbers = self.play("anna", 1000, duplicate_of)
        self.assertEqual(status, 0)
        self.assertTrue(all(1 <= n <= 2000 for n in numbers))
        self.assertEqual(len(set(numbers)), 999)
        match = SUCCESS_LINE.search(output)
        self.assertIsNotNone(match, output)
        seconds, points = float(match.group(1)), int(match.group(2))
        self.assertLess(seconds, 30)
        self.assertLessEqual(abs((1000 - seconds) * 1000 - points), 1.0)
        self.assertTrue(output.endswith(match.group(0) + HEADER + row("anna", points)))
        self.assertEqual(self.read_scores(), "anna;%d\n" % points)

    def test_guess_of_minus_one_reads_as_largest_unsigned(self):
        result = self.run_game(["anna"], "4\n-1\n")
        self.assertIn(b"Leider ist 4294967295 nicht korrekt.", result.stdout)

    def test_numbers_beyond_32_bits_never_wrap_onto_a_valid_count(self):
        # 4294967299 would wrap to 3; it reads as 4294967295 and is refused.
        # -4294967293 is in range and wraps to 3 as "%u" defines.
        result = self.run_game(["anna"], "4294967299\n99999999999999999999999\n-4294967293\n0\n")
        output = result.stdout.decode()
        self.assertTrue(output.startswith(COUNT_PROMPT * 3 + "Numbers:"), output)
        self.assertEqual(len(parse_numbers(output)), 3)

    def test_end_of_input_exits_with_its_status_and_leaves_the_file_alone(self):
        for stdin_text in ("", "abc\n", "5\n", "5\n   \n", "3000\n"):
            self.write_scores("keep;1\n")
            os.utime(self.scores, (1000000000, 1000000000))
            result = self.run_game(["anna"], stdin_text)
            self.assertEqual(result.returncode, STATUS_INPUT_ENDED, repr(stdin_text))
            self.assertEqual(result.stderr, b"")
            self.assertNotIn(b"H I G H", result.stdout)
            self.assertTrue(result.stdout.endswith(COUNT_PROMPT.encode()) or
                            result.stdout.endswith(GUESS_PROMPT.encode()), result.stdout)
            self.assertEqual(self.read_scores(), "keep;1\n")
            self.assertEqual(os.stat(self.scores).st_mtime, 1000000000)
            os.remove(self.scores)
            result = self.run_game(["anna"], stdin_text)
            self.assertEqual(result.returncode, STATUS_INPUT_ENDED)
            self.assertFalse(os.path.exists(self.scores))


    def test_input_left_non_blocking_is_waited_for(self):
        reader, writer = os.pipe()
        os.set_blocking(reader, False)
        try:
            process = subprocess.Popen([PAIRHUNT, "anna"], cwd=self.folder, stdin=reader,
                                       stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            os.close(reader)
            time.sleep(0.3)
            os.write(writer, b"3\n")
            time.sleep(0.3)
            os.write(writer, b"0\n")
        finally:
            os.close(writer)
        output, errors = process.communicate(timeout=60)
        self.assertEqual((process.returncode, errors), (0, b""))
        self.assertIn(b"Leider ist 0 nicht korrekt.", output)


class HighscoreFile(GameCase):
    def test_twelve_lines_in_any_order_are_merged_to_ten_in_rank_order(self):
        entries = [("p%02d" % i, (i * 37) % 100) for i in range(12)]
        self.write_scores("".join("%s;%d\n" % entry for entry in entries))
        status, output, _ = self.play("me", 3, duplicate_of)
        self.assertEqual(status, 0)
        points = int(SUCCESS_LINE.search(output).group(2))
        ranked = sorted(entries + [("me", points)], key=lambda e: (-e[1], e[0].encode()))[:10]
        self.assertTrue(output.endswith(HEADER + "".join(row(n, s) for n, s in ranked)))
        self.assertEqual(self.read_scores(), "".join("%s;%d\n" % e for e in ranked))

    def test_wrong_answer_keeps_the_file_in_rank_order(self):
        self.write_scores("b;5\na;5\nc;9\njunk\n;7\n")
        result = self.run_game(["anna"], WRONG_GAME)
        self.assertTrue(result.stdout.decode().endswith(
            HEADER + row("c", 9) + row("a", 5) + row("b", 5)))
        self.assertEqual(self.read_scores(), "c;9\na;5\nb;5\n")


    def test_a_file_blanked_by_hand_is_an_empty_list(self):
        for blank in (b"\n", b"  \t\n\r\n\n", b"\xef\xbb\xbf\n", b"\xef\xbb\xbf  \n\n"):
            with self.subTest(file=blank):
                self.empty_folder()
                self.write_scores(blank)
                result = self.run_game(["anna"], WRONG_GAME)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertTrue(result.stdout.decode().endswith("gewesen.\n" + HEADER))
                self.assertEqual(self.read_bytes(), b"")
                status, _, _ = self.play("anna", 3, duplicate_of)
                self.assertEqual(status, 0)
                self.assertTrue(self.read_scores().startswith("anna;"))

    SYNC_COPIES = {  # as Syncthing, Nextcloud and Dropbox name them
        "highscores.sync-conflict-20261217-103045-ABCDEFG.txt": "anna;500\nbob;300\ncarl;400\n",
        "highscores (conflicted copy 2026-12-17 103045).txt": "anna;500\neve;700\n",
        "highscores (Anna's conflicted copy 2026-12-17).txt": "dora;600\n",
    }
    NOT_SYNC_COPIES = [
        "highscores.sync-conflict-2026121-103045-ABCDEFG.txt", "highscores.sync-conflict-20261217-103045-ABCDEFg.txt",
        "highscores.sync-conflict-20261217-103045-ABCDEFG.txt.tmp", "scores.sync-conflict-20261217-103045-ABCDEFG.txt",
        "highscores (conflicted copy 2026-12-17).txt", "highscores ('s conflicted copy 2026-12-17).txt",
        "highscores (Anna's conflicted copy 2026-12-17 1).txt", "highscores (A\x1bnna's conflicted copy 2026-12-17).txt",
        ".highscores.sync-conflict-20261217-103045-ABCDEFG.txt",
    ]

    def test_copies_that_a_sync_kept_apart_are_merged_counted_once_and_removed(self):
        """An entry in the file and in a copy is of their common past, and
        counted once; every other name is left alone, however close."""
        self.write_scores("anna;500\nbob;300\n")
        for name, text in self.SYNC_COPIES.items():
            with open(os.path.join(self.folder, name), "w") as handle:
                handle.write(text)
        for name in self.NOT_SYNC_COPIES:
            with open(os.path.join(self.folder, name), "w") as handle:
                handle.write("zoe;990\n")
        result = self.run_game(["anna"], WRONG_GAME)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(sorted(result.stderr.decode().splitlines()), sorted(
            "%s: highscores.txt: merged %s, which a sync kept apart, and removed it" % (PAIRHUNT, name)
            for name in self.SYNC_COPIES))
        self.assertEqual(self.read_scores(), "eve;700\ndora;600\nanna;500\ncarl;400\nbob;300\n")
        self.assertEqual(sorted(os.listdir(self.folder)), sorted(["highscores.txt"] + self.NOT_SYNC_COPIES))

    def test_a_copy_that_holds_no_list_is_left_and_told(self):
        self.write_scores("anna;500\n")
        copy = os.path.join(self.folder, "highscores.sync-conflict-20261217-103045-ABCDEFG.txt")
        with open(copy, "w") as handle:
            handle.write("some notes\n")
        result = self.run_game(["anna"], WRONG_GAME)
        self.assertEqual((result.returncode, result.stderr.decode()), (0, (
            "%s: highscores.txt: highscores.sync-conflict-20261217-103045-ABCDEFG.txt, which a sync kept apart, is "
            "not merged and left as it is: holds no highscore entries\n" % PAIRHUNT)))
        self.assertEqual(self.read_scores(), "anna;500\n")
        with open(copy) as handle:
            self.assertEqual(handle.read(), "some notes\n")


class Concurrency(GameCase):
    GAMES = 8
    ROUNDS = 15

    def test_games_ending_at_the_same_moment_keep_every_result(self):
        lost = 0
        for round_number in range(self.ROUNDS):
            if os.path.exists(self.scores):
                os.remove(self.scores)
            games = []
            for game in range(self.GAMES):
                process = subprocess.Popen([PAIRHUNT, "r%dg%d" % (round_number, game)],
                                           cwd=self.folder, stdin=subprocess.PIPE,
                                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
                process.stdin.write(b"3\n")
                process.stdin.flush()
                games.append(process)
            answers = []
            for process in games:
                shown = b""
                while not shown.endswith(GUESS_PROMPT.encode()):
                    chunk = os.read(process.stdout.fileno(), 65536)
                    self.assertTrue(chunk, shown)
                    shown += chunk
                answers.append(b"%d\n" % duplicate_of(parse_numbers(shown.decode())))
            # Every game waits at its prompt; answer them all at once.
            for process, answer in zip(games, answers):
                process.stdin.write(answer)
            for process in games:
                process.stdin.close()
            for process in games:
                process.stdout.read()
                self.assertEqual(process.wait(timeout=60), 0)
            names = {line.split(";")[0] for line in self.read_scores().splitlines()}
            expected = {"r%dg%d" % (round_number, game) for game in range(self.GAMES)}
            lost += len(expected - names)
        self.assertEqual(lost, 0, "%d of %d results lost" % (lost, self.GAMES * self.ROUNDS))


def display_width(text):
    """Terminal columns, measured independently of the game: wide and full
    width characters fill two, combining marks none."""
    return sum(0 if unicodedata.combining(c) else
               2 if unicodedata.east_asian_width(c) in ("W", "F") else 1 for c in text)


def utf8_cut(name):
    """At most 19 bytes of name, never inside a UTF-8 character; a byte that
    is no character counts as one."""
    kept, at = b"", 0
    while at < len(name):
        for size in (1, 2, 3, 4):
            try:
                name[at:at + size].decode("utf-8")
                break
            except UnicodeDecodeError:
                continue
        else:
            size = 1
        if len(kept) + size > 19:
            break
        kept += name[at:at + size]
        at += size
    return kept


class Names(GameCase):
    # (name as given, name as the table shows it)
    CASES = [
        (b"anna", "anna"),
        ("Jürgen".encode(), "Jürgen"),
        ("Ærøskøbing-Ønskebrønd".encode(), "Ærøskøbing-Ønsk"),
        ("Bernd Schönböck-Ölz".encode(), "Bernd Schönböck-"),
        ("abcdefghijklmnopqrß".encode(), "abcdefghijklmnopqr"),
        ("山田太郎さん東京都".encode(), "山田太郎さん"),
        ("Rene\u0301 Zoe\u0308".encode(), "Rene\u0301 Zoe\u0308"),
        (b"tab\there", "tab?here"),
        (b"Mallory\x1b[2J\x1b[H", "Mallory?[2J?[H"),
        (b"Bob\x1b[6n\x1b]0\x07", "Bob?[6n?]0?"),
        ("x\u009b6n".encode(), "x?6n"),
        (b"ab\xff\xfe\xc3cd", "ab???cd"),
        (b"del\x7f", "del?"),
        ("a\u202eb\u2066c\u200fd\u061ce".encode(), "a?b?c?d?e"),
    ]

    def row_of(self, output, score):
        rows = [line for line in output.split(b"\n") if line.startswith(b"| ")
                and line.endswith(b" %20d |" % score)]
        self.assertEqual(len(rows), 1, output)
        return rows[0].decode("utf-8")

    def test_names_from_the_command_line_are_cut_whole_and_shown_safely(self):
        for name, shown in self.CASES:
            with self.subTest(name=name):
                self.empty_folder()
                process = subprocess.run([PAIRHUNT, name], input=WRONG_GAME.encode(), cwd=self.folder,
                                         capture_output=True, timeout=60)
                self.assertEqual(process.returncode, 0, process.stderr)
                os.remove(self.scores)
                self.write_scores(name + b";77\n")
                process = subprocess.run([PAIRHUNT, "x"], input=WRONG_GAME.encode(), cwd=self.folder,
                                         capture_output=True, timeout=60)
                row = self.row_of(process.stdout, 77)
                self.assertEqual(row[2:2 + len(shown)], shown)
                self.assertEqual(display_width(row), 47, row)
                self.assertNotIn("\x1b", row)
                with open(self.scores, "rb") as saved:
                    self.assertEqual(saved.read(), utf8_cut(name) + b";77\n")
                os.remove(self.scores)

    def test_a_right_answer_stores_the_cut_name_byte_for_byte(self):
        for name, shown in self.CASES[2:6]:
            with self.subTest(name=name):
                self.empty_folder()
                status, output, _ = self.play(name, 3, duplicate_of)
                self.assertEqual(status, 0)
                with open(self.scores, "rb") as saved:
                    self.assertEqual(saved.read().split(b";")[0], utf8_cut(name))
                self.assertIn("| " + shown + " ", output)
                os.remove(self.scores)


class Failures(GameCase):
    """The dialogue stays as it is; a file that could not be read or saved,
    or an output that could not be written, is told on standard error and
    ends the game with status 3."""

    def run_as_nobody(self, stdin_text=WRONG_GAME):
        return self.run_game(["anna"], stdin_text, wrapper=AS_NOBODY)

    def test_files_left_alone_end_with_status_3(self):
        os.chown(self.folder, NOBODY, NOBODY)
        cases = [  # (label, make the file, reason told, rows the table shows)
            ("writable only", lambda: (self.write_scores("keep;1\n"), os.chmod(self.scores, 0o200),
                                       os.chown(self.scores, NOBODY, NOBODY)),
             "cannot be read: Permission denied; it is left as it is, and nothing is saved", ""),
            ("FIFO", lambda: os.mkfifo(self.scores),
             "is not a regular file; it is left as it is, and nothing is saved", ""),
            ("notes", lambda: self.write_scores("dear diary\n"),
             "holds no highscore entries; it is left as it is, and nothing is saved", ""),
            ("read-only", lambda: (self.write_scores("keep;1\n"), os.chmod(self.scores, 0o444)),
             "not saved: Permission denied", row("keep", 1)),
        ]
        for label, make, reason, rows in cases:
            with self.subTest(label):
                self.empty_folder()
                os.chown(self.folder, NOBODY, NOBODY)
                make()
                regular = stat.S_ISREG(os.lstat(self.scores).st_mode)
                if regular:
                    os.chmod(self.scores, os.lstat(self.scores).st_mode | 0o400)
                    content = self.read_bytes()
                    os.chmod(self.scores, os.lstat(self.scores).st_mode & ~0o400 | (0o400 if rows else 0))
                result = self.run_as_nobody()
                self.assertEqual(result.returncode, STATUS_UNFINISHED, result.stderr)
                self.assertEqual(result.stderr.decode(), "%s: highscores.txt: %s\n" % (PAIRHUNT, reason))
                output = result.stdout.decode()
                self.assertTrue(output.startswith(COUNT_PROMPT + "Numbers:"), output)
                self.assertTrue(output.endswith("gewesen.\n" + HEADER + rows), output)
                if regular:
                    os.chmod(self.scores, 0o600)
                    self.assertEqual(self.read_bytes(), content)
                self.assertEqual(os.listdir(self.folder), ["highscores.txt"])
                os.remove(self.scores)

    def test_output_that_cannot_be_written_ends_with_status_3(self):
        with open("/dev/full", "wb") as full:
            result = subprocess.run([PAIRHUNT, "anna"], input=WRONG_GAME.encode(), cwd=self.folder,
                                    stdout=full, stderr=subprocess.PIPE, timeout=60)
        self.assertEqual(result.returncode, STATUS_UNFINISHED)
        self.assertEqual(result.stderr, b"%s: standard output: No space left on device\n" % PAIRHUNT.encode())
        self.assertEqual(self.read_scores(), "")
        result = subprocess.run([PAIRHUNT, "anna"], input=WRONG_GAME.encode(), cwd=self.folder,
                                stderr=subprocess.PIPE, timeout=60, preexec_fn=lambda: os.close(1))
        self.assertEqual(result.returncode, STATUS_UNFINISHED)
        self.assertIn(b"standard output: ", result.stderr)
        self.assertEqual(self.read_scores(), "", "the dialogue went into the highscore file")

    def test_an_output_failure_is_told_with_its_own_reason(self):
        # Output into a full non-blocking pipe fails with EAGAIN while the
        # thousand numbers are printed; once the pipe is drained, the last
        # writes succeed, and only the failure seen then can give the reason.
        reader, writer = os.pipe()
        fcntl.fcntl(writer, 1031, 4096)  # F_SETPIPE_SZ
        os.set_blocking(writer, False)
        process = subprocess.Popen([PAIRHUNT, "anna"], cwd=self.folder, stdin=subprocess.PIPE,
                                   stdout=writer, stderr=subprocess.PIPE)
        self.stop_when_done(process)
        os.close(writer)
        process.stdin.write(b"1000\n")
        process.stdin.flush()
        time.sleep(0.5)
        shown = os.read(reader, 65536)
        self.assertTrue(shown.startswith(COUNT_PROMPT.encode()), shown)
        process.stdin.write(b"0\n")
        process.stdin.close()
        while os.read(reader, 65536):
            pass
        os.close(reader)
        self.assertEqual(process.wait(timeout=60), STATUS_UNFINISHED)
        self.assertEqual(process.stderr.read().decode(),
                         "%s: standard output: %s\n" % (PAIRHUNT, os.strerror(errno.EAGAIN)))
        process.stderr.close()

    def test_closed_standard_input_is_the_end_of_input(self):
        result = subprocess.run([PAIRHUNT, "anna"], cwd=self.folder, capture_output=True,
                                timeout=60, preexec_fn=lambda: os.close(0))
        self.assertEqual(result.returncode, STATUS_INPUT_ENDED)
        self.assertFalse(os.path.exists(self.scores))


class Interrupts(GameCase):
    """A signal that ends the game right after the verdict is shown: the
    verdict's result is saved all the same, and no temporary file is left.
    A long file keeps the game busy loading when the signal comes."""

    LINES = "".join("p%06d;%d\n" % (i, -i) for i in range(200000))

    def interrupted_game(self, signal_number, delay):
        self.write_scores(self.LINES)
        master, slave = pty.openpty()
        # SIGQUIT would dump a core into the folder, which is to hold nothing else.
        process = subprocess.Popen([PAIRHUNT, "anna"], cwd=self.folder, stdin=subprocess.PIPE,
                                   stdout=slave, stderr=subprocess.DEVNULL,
                                   preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0)))
        os.close(slave)
        process.stdin.write(b"3\n")
        process.stdin.flush()
        shown = b""
        while b"Punkte erzielt" not in shown and b"nicht korrekt" not in shown:
            if GUESS_PROMPT.encode() in shown and not process.stdin.closed:
                process.stdin.write(b"%d\n" % duplicate_of(parse_numbers(shown.decode().replace("\r", ""))))
                process.stdin.close()
            try:
                chunk = os.read(master, 65536)
            except OSError:
                chunk = b""
            self.assertTrue(chunk, shown)
            shown += chunk
        time.sleep(delay)
        process.send_signal(signal_number)
        self.killed = process.pid
        status = process.wait(timeout=60)
        os.close(master)
        return status, shown

    def test_a_shown_verdict_is_saved_and_nothing_is_left_behind(self):
        for signal_number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT):
            for delay in (0, 0.002, 0.01):
                with self.subTest(signal=signal_number, delay=delay):
                    self.empty_folder()
                    status, shown = self.interrupted_game(signal_number, delay)
                    self.assertIn(b"Punkte erzielt", shown)
                    self.assertIn(status, (0, -signal_number))
                    self.assertTrue(self.read_scores().startswith("anna;"), "the shown result was lost")
                    self.assertEqual(os.listdir(self.folder), ["highscores.txt"])

    def test_waiting_for_another_game_is_bounded_and_interruptible(self):
        self.write_scores("keep;1\n")
        with open(self.scores) as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            for interrupt in (True, False):
                with self.subTest(interrupt=interrupt):
                    start = time.monotonic()
                    process = subprocess.Popen([PAIRHUNT, "anna"], cwd=self.folder,
                                               stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                                               stderr=subprocess.PIPE)
                    process.stdin.write(WRONG_GAME.encode())
                    process.stdin.close()
                    if interrupt:
                        time.sleep(0.5)
                        process.send_signal(signal.SIGINT)
                    status = process.wait(timeout=30)
                    told = process.stderr.read().decode()
                    process.stderr.close()
                    waited = time.monotonic() - start
                    if interrupt:
                        self.assertEqual(status, -signal.SIGINT)
                        self.assertLess(waited, 3)
                        self.assertIn("highscores.txt: the wait for another game to release it was "
                                      "interrupted; it is left as it is, and nothing is saved", told)
                    else:
                        self.assertEqual(status, STATUS_UNFINISHED)
                        self.assertGreaterEqual(waited, 10)
                        self.assertIn("highscores.txt: is busy: another game has held it for ten "
                                      "seconds; it is left as it is, and nothing is saved", told)
                    self.assertEqual(self.read_scores(), "keep;1\n")

    def test_nothing_a_kill_leaves_outlives_the_next_game(self):
        """A kill leaves the lock file, and perhaps a named temporary file;
        the next game breaks the lock at once, as its game has ended on this
        host, and removes both."""
        for delay in (0, 0.005, 0.01, 0.015, 0.02, 0.03):
            with self.subTest(delay=delay):
                self.empty_folder()
                self.interrupted_game(signal.SIGKILL, delay)
                first = self.read_scores().split("\n")[0]
                self.assertIn(first.split(";")[0], ("anna", "p000000"))
                left = set(os.listdir(self.folder)) - {"highscores.txt", ".highscores.txt.lock"}
                self.assertTrue(all(re.fullmatch(r"\.highscores\.txt\.\d+-\d+-\d+-[0-9a-f]{16}", name)
                                    for name in left), left)
                start = time.monotonic()
                result = self.run_game(["next"], WRONG_GAME)
                self.assertLess(time.monotonic() - start, 5)
                self.assertEqual(result.returncode, 0)
                self.assertIn(result.stderr.decode(), (
                    "", "%s: highscores.txt: broke the lock of a game that ended without releasing it "
                    "(%s, process %d)\n" % (PAIRHUNT, socket.gethostname(), self.killed)))
                self.assertEqual(os.listdir(self.folder), ["highscores.txt"])


class RealFolders(GameCase):
    """Saves where players really keep their files: a sandbox without /proc,
    a sticky folder, a file with a second hard link, and a filesystem
    without a free inode."""

    OLD = "anna;998\nbernd;500\n"
    OWNER = OTHER_PLAYER

    @unittest.skipIf(os.environ.get("PAIRHUNT_SANITIZED"), "AddressSanitizer cannot run without /proc")
    def test_a_save_works_without_proc(self):
        self.write_scores(self.OLD)
        script = 'mount -t tmpfs none /proc && cd "$1" && shift && exec "$@"'
        for wrapper in ((), AS_NOBODY):
            with self.subTest(user="nobody" if wrapper else "root"):
                os.chown(self.folder, NOBODY, NOBODY)
                os.chown(self.scores, NOBODY, NOBODY)
                result = subprocess.run(["unshare", "-m", "sh", "-c", script, "sh", self.folder, *wrapper,
                                         PAIRHUNT, "carla"], input=WRONG_GAME.encode(), capture_output=True,
                                        timeout=60)
                self.assertEqual((result.returncode, result.stderr), (0, b""))
                self.assertEqual(self.read_scores(), self.OLD)
                self.assertEqual(os.listdir(self.folder), ["highscores.txt"])
                self.assertGreater(os.stat(self.scores).st_mtime, 1000000000)

    def test_a_stale_lock_that_may_not_be_broken_holds_no_game_up(self):
        """In a sticky folder another player's stale lock may not be renamed
        away: the game goes on with the flock alone and leaves that lock to
        its owner."""
        os.chmod(self.folder, 0o1777)
        self.write_scores(self.OLD)
        os.chmod(self.scores, 0o666)
        ended = subprocess.Popen(["true"])
        ended.wait()
        lock = os.path.join(self.folder, ".highscores.txt.lock")
        os.symlink(locks.token(ended.pid), lock)
        os.lchown(lock, self.OWNER, self.OWNER)
        start = time.monotonic()
        status, _, _ = self.play("nobody", 3, duplicate_of, wrapper=AS_NOBODY)
        self.assertLess(time.monotonic() - start, 5)
        self.assertEqual(status, 0)
        self.assertTrue(self.read_scores().startswith("nobody;"))
        self.assertTrue(os.path.islink(lock))

    def test_a_hard_link_stays_the_same_file(self):
        self.write_scores(self.OLD)
        second = os.path.join(self.folder, "second-name.txt")
        os.link(self.scores, second)
        inode = os.stat(self.scores).st_ino
        status, _, _ = self.play("carla", 3, duplicate_of)
        self.assertEqual(status, 0)
        self.assertEqual(os.stat(self.scores).st_ino, inode)
        with open(second) as handle:
            self.assertEqual(handle.read(), self.read_scores())
        self.assertTrue(self.read_scores().startswith("carla;"))
        self.assertEqual(sorted(os.listdir(self.folder)), ["highscores.txt", "second-name.txt"])

    def test_no_free_inode(self):
        """With every inode taken, an existing file is rewritten in place;
        a missing one is told as one that cannot be created."""
        mount = os.path.join(self.folder, "full")
        os.mkdir(mount)
        subprocess.run(["mount", "-t", "tmpfs", "-o", "size=1m,nr_inodes=16", "none", mount], check=True)
        try:
            scores = os.path.join(mount, "highscores.txt")
            with open(scores, "w") as handle:
                handle.write(self.OLD)
            for number in range(100):
                try:
                    open(os.path.join(mount, "f%d" % number), "w").close()
                except OSError:
                    break
            else:
                self.fail("the tmpfs has inodes to spare")
            result = subprocess.run([PAIRHUNT, "carla"], input=WRONG_GAME.encode(), cwd=mount,
                                    capture_output=True, timeout=60)
            self.assertEqual((result.returncode, result.stderr), (0, b""))
            with open(scores) as handle:
                self.assertEqual(handle.read(), self.OLD)
            os.remove(scores)
            open(os.path.join(mount, "last"), "w").close()
            result = subprocess.run([PAIRHUNT, "carla"], input=WRONG_GAME.encode(), cwd=mount,
                                    capture_output=True, timeout=60)
            self.assertEqual(result.returncode, STATUS_UNFINISHED)
            self.assertEqual(result.stderr.decode(),
                             "%s: highscores.txt: cannot be created: No space left on device\n" % PAIRHUNT)
            self.assertFalse(os.path.exists(scores))
        finally:
            subprocess.run(["umount", mount], check=True)


class Locks(GameCase):
    """The lock beside the file as other games and other people leave it: a
    lock is stale at once only where its game is known to have ended on this
    machine and in this process table, scratch names are swept only where
    their game is known gone or they are old, and a lock's text reaches the
    terminal only as the table's names do."""

    NEEDS = (("strace", "strace"),)

    def test_a_lock_is_stale_at_once_only_where_its_game_is_known_to_have_ended(self):
        ended = subprocess.Popen(["true"])
        ended.wait()
        boot, namespace = locks.this_machine()
        other_boot = "%08x-0000-4000-8000-000000000000" % (int(boot[:8], 16) ^ 1)
        cases = [  # label, text, broken at once, or after the patience
            ("this machine, ended", locks.token(ended.pid), True),
            ("a folder lock of this machine, ended", locks.token(ended.pid), True),
            ("a folder lock of another host", locks.token(ended.pid, host="elsewhere.invalid"), False),
            ("another host", locks.token(ended.pid, host="elsewhere.invalid"), False),
            ("another boot", locks.token(ended.pid, boot=other_boot), False),
            ("another PID namespace", locks.token(ended.pid, namespace=namespace + 1), False),
            ("an older game's text", "%s %d 1-1" % (socket.gethostname(), ended.pid), False),
            ("no game's text", "garbage", False),
            ("a link to an absolute path", "/etc", False),
            ("a regular file in its place", locks.token(ended.pid), False),
        ]
        games = []
        for label, text, _ in cases:
            folder = tempfile.mkdtemp(dir=self.folder)
            locks.plant(folder, text, as_folder=label.startswith("a folder lock"),
                            as_file=label.startswith("a regular file"))
            games.append((folder, time.monotonic(), subprocess.Popen(
                [PAIRHUNT, "next"], cwd=folder, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                stderr=subprocess.PIPE)))
        for (label, _, at_once), (folder, start, game) in zip(cases, games):
            with self.subTest(label):
                _, told = game.communicate(WRONG_GAME.encode(), timeout=60)
                waited = time.monotonic() - start
                self.assertEqual(game.returncode, 0)
                self.assertRegex(told.decode(), locks.broke(PAIRHUNT, ended=at_once))
                if at_once:
                    self.assertLess(waited, 5)
                else:
                    self.assertGreaterEqual(waited, 9)
                    self.assertLess(waited, 20)
                self.assertEqual(os.listdir(folder), ["highscores.txt"])

    def test_a_folder_lock_without_its_text_is_waited_for_as_one_being_made(self):
        """A lock folder that shows no game's text is a lock that its game
        is making, however old the folder: it is broken only once it has
        shown none for ten seconds of the wait, with words that name no
        game. Where its text shows meanwhile, it is judged by that text."""
        cases = [  # label, seconds until the text shows (None: never), words, least wait
            ("never shows its text", None, locks.broke_unowned(PAIRHUNT), 9.5),
            ("shows another host's text after two seconds", 2, locks.broke(PAIRHUNT, ended=False), 11.5),
        ]
        games = []
        for _, _, _, _ in cases:
            folder = tempfile.mkdtemp(dir=self.folder)
            locks.plant(folder, "", age=60, as_folder=True)
            game = subprocess.Popen([PAIRHUNT, "next"], cwd=folder, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                    stderr=subprocess.PIPE)
            game.stdin.write(WRONG_GAME.encode())
            game.stdin.flush()
            games.append((folder, time.monotonic(), game))
        time.sleep(2)
        for (_, shows, _, _), (folder, _, _) in zip(cases, games):
            if shows is not None:
                try:
                    os.mkdir(os.path.join(folder, locks.LOCK, locks.token(4242, host="elsewhere.invalid")))
                except FileNotFoundError:
                    pass  # broken already: the words and the wait tell

        for (label, _, words, least), (folder, start, game) in zip(cases, games):
            with self.subTest(label):
                _, told = game.communicate(timeout=60)
                waited = time.monotonic() - start
                self.assertEqual(game.returncode, 0, told)
                self.assertRegex(told.decode(), words)
                self.assertGreaterEqual(waited, least)
                self.assertLess(waited, least + 6)
                self.assertEqual(os.listdir(folder), ["highscores.txt"])

    def test_a_lock_is_aged_by_the_folders_clock_not_this_machines(self):
        """A machine whose clock is an hour ahead still finds a fresh lock of
        another machine fresh, and breaks it only once the folder's clock
        says it is ten seconds old. The wait is timed from the moment the
        lock was planted, since its age counts from then, however long the
        game took to start."""
        environment = self.shifted_clock(3600)
        planted = time.monotonic()
        locks.plant(self.folder, locks.token(4242, host="elsewhere.invalid"))
        result = subprocess.run([PAIRHUNT, "ahead"], cwd=self.folder, input=WRONG_GAME.encode(), env=environment,
                                capture_output=True, timeout=60)
        self.assertGreaterEqual(time.monotonic() - planted, 9.5)
        self.assertEqual(result.returncode, 0)
        self.assertRegex(result.stderr.decode(), locks.broke(PAIRHUNT, ended=False))

    def shifted_clock(self, seconds):
        """The environment of a game whose machine's wall clock is seconds
        off, checked to be moved."""
        environment = dict(os.environ, LD_PRELOAD=os.environ["PAIRHUNT_CLOCK_SHIFT_LIBRARY"],
                           PAIRHUNT_CLOCK_SHIFT="%d" % seconds,
                           ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0")
        shifted = subprocess.run([sys.executable, "-c", "import time; print(int(time.time()))"],
                                 env=environment, capture_output=True, text=True).stdout
        self.assertAlmostEqual(int(shifted), time.time() + seconds, delta=60, msg="the clock was not moved")
        return environment

    def test_scratch_names_are_swept_only_where_their_game_is_gone_or_they_are_old(self):
        """A name whose game is known to run still is never taken from it,
        however old; one of a game known to have ended goes at once; any
        other once it is older than the patience, on the folder's clock:
        a machine whose clock is an hour ahead or behind sweeps the same."""
        for shift in (0, 3600, -3600):
            with self.subTest(clock_off_by=shift):
                self.sweep_once(tempfile.mkdtemp(dir=self.folder), self.shifted_clock(shift))

    def sweep_once(self, folder, environment):
        ended = subprocess.Popen(["true"])
        ended.wait()
        here = locks.mark()
        elsewhere = "%016x" % (int(here, 16) ^ 1)
        old = time.time() - 60
        cases = [  # name, age, swept
            (".highscores.txt.%d-1-1-%s" % (ended.pid, here), None, True),
            (".highscores.txt.lock.%d-1-1-%s" % (ended.pid, here), None, True),
            (".highscores.txt.%d-1-1-%s" % (os.getpid(), here), None, False),
            (".highscores.txt.%d-1-1-%s" % (ended.pid, elsewhere), None, False),
            (".highscores.txt.%d-1-1" % ended.pid, None, False),
            (".highscores.txt.%d-2-1-%s" % (os.getpid(), here), old, False),
            (".highscores.txt.lock.%d-2-2" % ended.pid, old, True),
            (".highscores.txt.%d-2-1-%s" % (ended.pid, elsewhere), old, True),
            (".highscores.txt.notes", old, False),
            (".highscores.txt.lock.%d-3-3-%s" % (ended.pid, here), "link", True),
            (".highscores.txt.lock.%d-3-4-%s" % (ended.pid, here), "folder", True),
            (".highscores.txt.lock.%d-3-5-%s" % (ended.pid, here), "full folder", False),
        ]
        with open(os.path.join(folder, "target"), "w") as handle:
            handle.write("a link's target stays\n")
        for name, age, _ in cases:
            path = os.path.join(folder, name)
            if age == "link":
                os.symlink("target", path)
            elif age in ("folder", "full folder"):
                os.mkdir(path)
                os.mkdir(os.path.join(path, locks.token(ended.pid)))
                if age == "full folder":
                    with open(os.path.join(path, "notes"), "w") as handle:
                        handle.write("not a lock's\n")
            else:
                with open(path, "w") as handle:
                    handle.write("left\n")
                if age:
                    os.utime(path, (age, age))
        result = subprocess.run([PAIRHUNT, "next"], input=WRONG_GAME.encode(), cwd=folder, env=environment,
                                capture_output=True, timeout=120)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        left = set(os.listdir(folder))
        self.assertIn("target", left)
        for name, age, swept in cases:
            with self.subTest(name=name, age=age):
                self.assertEqual(name not in left, swept)

    def lock_text(self, folder):
        """The text of the lock in folder, as a link or as a folder holds
        it, or None where there is none."""
        path = os.path.join(folder, locks.LOCK)
        if os.path.islink(path):
            return os.readlink(path)
        return "".join(os.listdir(path)) if os.path.isdir(path) else None

    def traced(self, folder, name, *injections):
        """A game in folder under strace with these injections, answered
        at once. LeakSanitizer cannot run under a tracer."""
        tracer = subprocess.Popen(
            ["strace", "-f", "-qq", "-o", "/dev/null", *injections, PAIRHUNT, name], cwd=folder,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=dict(os.environ, ASAN_OPTIONS=os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"))
        self.stop_when_done(tracer)
        tracer.stdin.write(WRONG_GAME.encode())
        tracer.stdin.flush()
        return tracer

    def test_a_game_leaves_a_lock_at_its_end_that_is_no_longer_its_own(self):
        """A game whose lock was broken while it saved (it held it too long)
        finds the breaker's lock in its place at its end, and leaves it:
        removing it would let a third game in beside the breaker. The lock
        is swapped while strace holds the game's first fsync; the second
        row makes the lock a folder, as where links cannot be made."""
        other = locks.token(4242, host="elsewhere.invalid")
        cases = [  # the lock's kind, and why no link can be made where it is a folder
            ("link", ()),
            ("folder", ("-e", "inject=symlinkat:error=ENOSYS")),
            ("folder", ("-e", "inject=symlinkat:error=EOPNOTSUPP")),  # as the kernel's SMB client answers
        ]
        for kind, made_as in cases:
            with self.subTest(lock=kind, made_as=made_as):
                folder = tempfile.mkdtemp(dir=self.folder)
                game = self.traced(folder, "held", "-e", "inject=fsync:delay_enter=2000000:when=1", *made_as)
                self.assertTrue(tracing.wait_until_held(game), "the game was never held")
                self.assertIsNotNone(self.lock_text(folder), "the game holds no lock in its save")
                path = os.path.join(folder, locks.LOCK)
                if kind == "folder":
                    shutil.rmtree(path)
                else:
                    os.remove(path)
                locks.plant(folder, other, as_folder=kind == "folder")
                _, told = game.communicate(timeout=60)
                self.assertEqual((game.returncode, told), (0, b""))
                self.assertEqual(self.lock_text(folder), other)
                self.assertEqual(sorted(os.listdir(folder)), [locks.LOCK, "highscores.txt"])

    def test_a_stale_lock_replaced_by_a_fresh_one_meanwhile_is_left_to_its_game(self):
        """A game that judged a lock stale finds a fresh one in its place: it
        must not break that one. Caught before it is moved aside, when the
        lock is read again, it is not even touched; caught after (a game
        that came late, while another broke the stale lock and took its
        turn), it is put back. The swap is made while strace holds the
        game in its look at the folder's clock, or in its rename."""
        ended = subprocess.Popen(["true"])
        ended.wait()
        fresh = locks.token(os.getpid())
        cases = [  # label, the held call, whether the fresh lock stays the very same entry
            ("swapped before the lock is read again", "symlinkat", 2, True),
            ("swapped before the lock is moved aside", "renameat", 1, False),
        ]
        for label, call, number, untouched in cases:
            with self.subTest(label):
                folder = tempfile.mkdtemp(dir=self.folder)
                locks.plant(folder, locks.token(ended.pid))
                tracer = self.traced(folder, "late", "-e", "inject=%s:delay_enter=2000000:when=%d" % (call, number))
                self.assertTrue(tracing.wait_until_held(tracer), "the game was never held")
                lock = os.path.join(folder, locks.LOCK)
                os.remove(lock)
                locks.plant(folder, fresh)
                planted = os.lstat(lock).st_ino
                # A lock that is to be put back is watched for until it is,
                # and its place aside is gone, which the game removes right
                # after: a slow build (a sanitizer's), or a loaded machine,
                # has the time.
                deadline = time.monotonic() + (2.5 if untouched else 20)
                while time.monotonic() < deadline and (
                        untouched or inode_of(lock) in (planted, None) or os.listdir(folder) != [locks.LOCK]):
                    time.sleep(0.05)
                self.assertIsNone(tracer.poll(), "the game went on past a fresh lock")
                self.assertEqual(self.lock_text(folder), fresh)
                self.assertEqual(os.lstat(lock).st_ino == planted, untouched)
                self.assertEqual(os.listdir(folder), [locks.LOCK])
                os.remove(lock)
                _, told = tracer.communicate(timeout=60)
                self.assertEqual((tracer.returncode, told), (0, b""))
                self.assertEqual(os.listdir(folder), ["highscores.txt"])

    def test_a_lock_moved_aside_just_after_it_was_made_is_waited_for(self):
        """A game that breaks a stale lock can, in a race it lost, move aside
        the fresh lock that another game has just made, and puts it back at
        once. The game that made it, finding it missing when it reads it
        back, waits for it: held by strace right after its lock is made, its
        lock is moved aside, and put back once the game is seen waiting; or
        never put back, when the game makes it anew. Either way it saves."""
        for put_back in (True, False):
            with self.subTest(put_back=put_back):
                folder = tempfile.mkdtemp(dir=self.folder)
                tracer = self.traced(folder, "holder", "-e", "inject=symlinkat:delay_exit=1000000:when=1")
                self.assertTrue(tracing.wait_until_held(tracer), "the game was never held")
                lock, aside = os.path.join(folder, locks.LOCK), os.path.join(folder, "moved aside")
                os.rename(lock, aside)
                self.assertIsNotNone(tracing.wait_until_pausing(tracer), "the game never waited for its lock")
                if put_back:
                    os.rename(aside, lock)
                _, told = tracer.communicate(timeout=60)
                self.assertEqual((tracer.returncode, told), (0, b""))
                left = ["highscores.txt"] if put_back else ["highscores.txt", "moved aside"]
                self.assertEqual(sorted(os.listdir(folder)), left)

    def test_a_slow_look_at_the_folders_clock_is_counted_once_in_a_locks_age(self):
        """A network filesystem can hold a call up for seconds (CephFS holds
        one for five): the look at the folder's clock that ages a lock counts
        that time once, so that a lock is broken only once it is truly ten
        seconds old, as its words say. The lock is three seconds old, and
        strace holds the look for five."""
        locks.plant(self.folder, locks.token(4242, host="elsewhere.invalid"), age=3)
        planted = time.monotonic()
        tracer = self.traced(self.folder, "late", "-e", "inject=symlinkat:delay_enter=5000000:when=2")
        _, told = tracer.communicate(timeout=60)
        broken_at_age = 3 + time.monotonic() - planted
        self.assertEqual(tracer.returncode, 0)
        self.assertRegex(told.decode(), locks.broke(PAIRHUNT, ended=False))
        self.assertGreaterEqual(broken_at_age, 9.8)
        self.assertLess(broken_at_age, 14)

    def test_a_wait_shorter_than_a_second_is_not_told(self):
        """Most turns are short: a game that waits less than a second on a
        terminal says nothing of it. The lock of a live game is there when
        the verdict is shown, and is released 0.4 s later."""
        locks.plant(self.folder, locks.token(os.getpid()))
        master, slave = pty.openpty()
        start = time.monotonic()
        game = subprocess.Popen([PAIRHUNT, "next"], cwd=self.folder, stdin=subprocess.PIPE, stdout=slave,
                                stderr=slave)
        self.stop_when_done(game)
        os.close(slave)
        game.stdin.write(WRONG_GAME.encode())
        game.stdin.close()
        released = []

        def release_after_the_verdict(shown):
            if not released and b"Richtig waere" in shown:
                time.sleep(0.4)
                os.remove(os.path.join(self.folder, locks.LOCK))
                released.append(time.monotonic())

        shown = read_terminal(master, 60, release_after_the_verdict)
        os.close(master)
        self.assertEqual(game.wait(timeout=60), 0)
        self.assertTrue(released, "no verdict was shown: %r" % shown)
        self.assertGreaterEqual(released[0] - start, 0.4)
        self.assertNotIn(b"waiting for", shown)
        self.assertEqual(os.listdir(self.folder), ["highscores.txt"])

    def test_a_planted_lock_text_reaches_the_terminal_as_safe_text(self):
        """While a game waits on a terminal it says once whom it waits for,
        and then that it broke the lock; neither line lets the lock's text
        drive the terminal."""
        host = "\x1b]0;OWNED\x07\x1b[31mred"
        locks.plant(self.folder, "%s 4242 1-1" % host)
        master, slave = pty.openpty()
        game = subprocess.Popen([PAIRHUNT, "next"], cwd=self.folder, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=slave)
        self.stop_when_done(game)
        os.close(slave)
        game.communicate(WRONG_GAME.encode(), timeout=60)
        told = read_terminal(master, 0.1)
        os.close(master)
        shown = "?]0;OWNED??[31mred"
        self.assertEqual(told.decode().replace("\r\n", "\n"), (
            "%s: highscores.txt: waiting for the game of %s, process 4242 to finish saving\n"
            "%s: highscores.txt: broke the lock of a game that has held it for more than ten seconds "
            "(%s, process 4242)\n") % (PAIRHUNT, shown, PAIRHUNT, shown))
        self.assertEqual(game.returncode, 0)


class Turns(GameCase):
    """Games that take turns at the lock beside the file, one after another
    on other machines: a game waits as long as the lock keeps changing
    hands, ten seconds for any one holder and a minute in all, and says
    "busy" in words that are true."""

    @staticmethod
    def hand_on(folder, turn):
        """Puts a fresh lock of the game of this turn, elsewhere, in the
        place of the lock in folder, in one rename."""
        lock = os.path.join(folder, locks.LOCK)
        os.symlink(locks.token(5000 + turn, host="elsewhere.invalid"), lock + ".next")
        os.rename(lock + ".next", lock)

    def take_turns(self, folder, every, stopped):
        """After the first turn's lock, which is planted before the thread
        starts, plants another in its place every `every` seconds, until
        stopped is set; then the last one is released."""
        turn = 1
        while not stopped.wait(every):
            turn += 1
            self.hand_on(folder, turn)
        os.remove(os.path.join(folder, locks.LOCK))

    def test_a_game_waits_while_the_lock_changes_hands_and_a_minute_at_most(self):
        in_turn = ("%s: highscores.txt: is busy: other games have held it in turn for sixty seconds; it is "
                   "left as it is, and nothing is saved\n" % PAIRHUNT)
        cases = [  # label, when the turns end (None: never), status, words, shortest and longest wait
            ("turns for fifteen seconds", 15, 0, "", 14.5, 25),
            ("turns without end", None, STATUS_UNFINISHED, in_turn, 59.5, 66),
        ]
        runs = []
        for label, ending, _, _, _, _ in cases:
            folder = tempfile.mkdtemp(dir=self.folder)
            stopped = threading.Event()
            self.hand_on(folder, 1)
            turns = threading.Thread(target=self.take_turns, args=(folder, 3, stopped))
            turns.start()
            game = subprocess.Popen([PAIRHUNT, "next"], cwd=folder, stdin=subprocess.PIPE,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            self.stop_when_done(game)
            game.stdin.write(WRONG_GAME.encode())
            game.stdin.flush()
            runs.append((folder, stopped, turns, game, time.monotonic()))
            if ending is not None:
                threading.Timer(ending, stopped.set).start()
        try:
            for (label, _, status, words, shortest, longest), (folder, stopped, turns, game, start) in zip(
                    cases, runs):
                with self.subTest(label):
                    told = game.stderr.read().decode()
                    self.assertEqual(game.wait(timeout=120), status)
                    waited = time.monotonic() - start
                    self.assertEqual(told, words)
                    self.assertGreaterEqual(waited, shortest)
                    self.assertLess(waited, longest)
                    stopped.set()
                    turns.join()
                    self.assertEqual(os.listdir(folder), ["highscores.txt"] if status == 0 else [])
        finally:
            for _, stopped, turns, game, _ in runs:
                stopped.set()
                turns.join()
                game.stderr.close()


class Scores(GameCase):
    """pairhunt --scores: the table of the file without a game, which reads
    as a game does and changes nothing in the folder."""

    TEN = "".join("p%02d;%d\n" % (n, 1000 - n) for n in range(10))

    def snapshot(self):
        """Every name in the folder with its bytes, a link with its text and
        time, or None for anything else."""
        found = {}
        for name in os.listdir(self.folder):
            path = os.path.join(self.folder, name)
            info = os.lstat(path)
            if stat.S_ISREG(info.st_mode):
                with open(path, "rb") as handle:
                    found[name] = handle.read()
            elif stat.S_ISLNK(info.st_mode):
                found[name] = (os.readlink(path), info.st_ino, info.st_mtime_ns)
            else:
                found[name] = None
        return found

    def table(self, rows):
        return HEADER + "".join(row(name, score) for name, score in rows)

    def test_every_outcome_has_its_status_and_words(self):
        left_alone = "%s: highscores.txt: %%s; it is left as it is, and nothing is saved\n" % PAIRHUNT
        ten = [("p%02d" % n, 1000 - n) for n in range(10)]
        fifteen = "".join("q%02d;%d\n" % (n, n) for n in range(15))
        ended = subprocess.Popen(["true"])
        ended.wait()
        nul_bytes = "%s: highscores.txt: holds only NUL bytes, as a power cut can leave; it is read as an empty list\n"
        cases = [  # label, how the folder is made, runs as nobody, status, stdout, stderr
            ("missing file", lambda: None, False, 0, self.table([]), ""),
            ("blank file", lambda: self.write_scores("\n  \n\n"), False, 0, self.table([]), ""),
            ("ten entries", lambda: self.write_scores(self.TEN), False, 0, self.table(ten), ""),
            ("fifteen entries", lambda: self.write_scores(fifteen), False, 0,
             self.table([("q%02d" % n, n) for n in range(14, 4, -1)]), ""),
            ("German names and controls", lambda: self.write_scores("Jürgen Groß;5\n\x1b[31mred;4\n"),
             False, 0, HEADER + "| Jürgen Groß          |                    5 |\n" + FRAME +
             row("?[31mred", 4), ""),
            ("unreadable", lambda: (self.write_scores(self.TEN), os.chmod(self.scores, 0o200)), True, 3, "",
             left_alone % "cannot be read: Permission denied"),
            ("directory", lambda: os.mkdir(self.scores), False, 3, "", left_alone % "is not a regular file"),
            ("FIFO", lambda: os.mkfifo(self.scores), False, 3, "", left_alone % "is not a regular file"),
            ("a line the game would refuse", lambda: self.write_scores("some notes\n"), False, 3, "",
             left_alone % "holds no highscore entries"),
            ("read-only folder", lambda: (self.write_scores(self.TEN), os.chmod(self.folder, 0o555)), True, 0,
             self.table(ten), ""),
            # A stale lock is left as it is, and the file read under its flock.
            ("a lock of a game that ended here", lambda: (self.write_scores(self.TEN),
                                                         locks.plant(self.folder, locks.token(ended.pid))),
             False, 0, self.table(ten), ""),
            ("a lock older than ten seconds, of another host", lambda: (
                self.write_scores(self.TEN), locks.plant(self.folder, locks.token(1, host="elsewhere.invalid"), age=60)),
             False, 0, self.table(ten), ""),
            ("NUL bytes a power cut left", lambda: self.write_scores("\0" * 134), False, 0, self.table([]),
             nul_bytes % PAIRHUNT),
        ]
        for label, make, as_nobody, status, table, told in cases:
            with self.subTest(label):
                self.empty_folder()
                os.chmod(self.folder, 0o777)
                make()
                before = self.snapshot()
                result = self.run_game(["--scores"], "", wrapper=AS_NOBODY if as_nobody else ())
                self.assertEqual((result.returncode, result.stdout.decode(), result.stderr.decode()),
                                 (status, table, told))
                self.assertEqual(self.snapshot(), before)
                os.chmod(self.folder, 0o700)

    def test_short_option_output_failure_and_wrong_use(self):
        self.write_scores(self.TEN)
        before = self.snapshot()
        result = self.run_game(["-s"], "")
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertEqual(result.stdout.decode(), self.table([("p%02d" % n, 1000 - n) for n in range(10)]))
        with open("/dev/full", "w") as full:
            failed = subprocess.run([PAIRHUNT, "--scores"], cwd=self.folder, stdout=full,
                                    stderr=subprocess.PIPE, timeout=60)
        self.assertEqual((failed.returncode, failed.stderr.decode()),
                         (3, "%s: standard output: No space left on device\n" % PAIRHUNT))
        for args in (["--scores", "anna"], ["--scores", "--scores"], ["-s", "-s"]):
            with self.subTest(args=args):
                result = self.run_game(args, "")
                self.assertEqual((result.returncode, result.stdout, result.stderr.decode()), (1, b"", USAGE))
        self.assertEqual(self.snapshot(), before)

    def test_a_held_lock_is_waited_for(self):
        self.write_scores(self.TEN)
        lock = os.path.join(self.folder, locks.LOCK)
        os.symlink(locks.token(os.getpid()), lock)
        start = time.monotonic()
        reader = subprocess.Popen([PAIRHUNT, "--scores"], cwd=self.folder, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        self.stop_when_done(reader)
        time.sleep(1.5)
        self.assertIsNone(reader.poll(), "the table was read under another game's lock")
        os.remove(lock)
        output, told = reader.communicate(timeout=30)
        self.assertGreaterEqual(time.monotonic() - start, 1.5)
        self.assertEqual((reader.returncode, told), (0, b""))
        self.assertEqual(output.decode(), self.table([("p%02d" % n, 1000 - n) for n in range(10)]))
        self.assertEqual(os.listdir(self.folder), ["highscores.txt"])

    def test_a_table_read_while_a_game_saves_is_the_old_list_or_the_new(self):
        """A long file with a second name is rewritten in place, so that a
        read half-way through would show a mixture: every table read while
        the game ends is the old list or the new one."""
        old = "".join("p%04d;%d\n" % (n, 2000 - n) for n in range(4000))
        self.write_scores(old)
        os.link(self.scores, os.path.join(self.folder, "second-name"))
        game = subprocess.Popen([PAIRHUNT, "winner"], cwd=self.folder, stdin=subprocess.PIPE,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.stop_when_done(game)
        game.stdin.write(b"3\n")
        game.stdin.flush()
        shown = b""
        while not shown.endswith(GUESS_PROMPT.encode()):
            chunk = os.read(game.stdout.fileno(), 65536)
            self.assertTrue(chunk, shown)
            shown += chunk
        game.stdin.write(b"%d\n" % duplicate_of(parse_numbers(shown.decode())))
        game.stdin.close()
        tables = []
        while game.poll() is None:
            result = self.run_game(["--scores"], "")
            self.assertEqual((result.returncode, result.stderr), (0, b""))
            tables.append(result.stdout.decode())
        game.stdout.read()
        self.assertEqual((game.wait(timeout=60), game.stderr.read()), (0, b""))
        game.stdout.close()
        game.stderr.close()
        winner = int(self.read_scores().split(";")[1].split("\n")[0])
        old_table = self.table([("p%04d" % n, 2000 - n) for n in range(10)])
        new_table = self.table([("winner", winner)] + [("p%04d" % n, 2000 - n) for n in range(9)])
        self.assertEqual(self.run_game(["--scores"], "").stdout.decode(), new_table)
        self.assertLessEqual(set(tables), {old_table, new_table}, "%d reads" % len(tables))


class AccessLists(GameCase):
    """A file shared through an ACL entry and marked with a user attribute
    keeps both through a save, by its owner and by the player the ACL
    names."""

    NEEDS = (("setfacl", "acl"), ("getfacl", "acl"))
    OLD = RealFolders.OLD
    OWNER = RealFolders.OWNER

    def acl_of(self):
        listing = subprocess.run(["getfacl", "--omit-header", "--numeric", self.scores],
                                 capture_output=True, text=True, check=True).stdout
        return [line for line in listing.splitlines() if line]

    def test_acl_and_user_attributes_survive_a_save(self):
        os.chown(self.folder, self.OWNER, self.OWNER)
        os.chmod(self.folder, 0o755)
        self.write_scores(self.OLD)
        os.chown(self.scores, self.OWNER, self.OWNER)
        os.chmod(self.scores, 0o600)
        subprocess.run(["setfacl", "-m", "user:%d:rw-" % NOBODY, self.scores], check=True)
        os.setxattr(self.scores, "user.origin", b"lab 3")
        acl = self.acl_of()
        self.assertIn("user:%d:rw-" % NOBODY, acl)
        owner = as_user(self.OWNER)
        inode = os.stat(self.scores).st_ino
        result = self.run_game(["owner"], WRONG_GAME, wrapper=owner)
        self.assertEqual((result.returncode, result.stderr), (0, b""))
        self.assertNotEqual(os.stat(self.scores).st_ino, inode, "the owner's save is a rename")
        self.assertEqual(self.acl_of(), acl)
        self.assertEqual(os.getxattr(self.scores, "user.origin"), b"lab 3")
        self.assertEqual(os.stat(self.scores).st_mode & 0o7777, 0o660)
        # The player the ACL names may read and save, in place, as the folder
        # takes no file of theirs.
        status, _, _ = self.play("nobody", 3, duplicate_of, wrapper=AS_NOBODY)
        self.assertEqual(status, 0)
        self.assertTrue(self.read_scores().startswith("nobody;"))
        self.assertTrue(self.read_scores().endswith(self.OLD))
        self.assertEqual(self.acl_of(), acl)


@unittest.skipUnless(os.environ.get("PAIRHUNT_VALGRIND"), "PAIRHUNT_VALGRIND names no valgrind")
class Memcheck(GameCase):
    """One whole game under valgrind memcheck, right and wrong answer: no
    memory errors and no definitely lost bytes (valgrind exits with 99 if
    there are any, and says why on standard error)."""

    NEEDS = (("valgrind", "valgrind"),)
    SANITIZED_TOO = False

    def wrapper(self):
        return (os.environ["PAIRHUNT_VALGRIND"], "--quiet", "--error-exitcode=99",
                "--leak-check=full", "--errors-for-leak-kinds=definite",
                "--show-leak-kinds=definite")

    def test_right_answer(self):
        self.write_scores("anna;998\nbernd;500\n")
        status, output, _ = self.play("carla", 50, duplicate_of, wrapper=self.wrapper())
        self.assertEqual(status, 0)
        self.assertIsNotNone(SUCCESS_LINE.search(output))
        self.assertIn("carla;", self.read_scores())

    def test_wrong_answer(self):
        self.write_scores("anna;998\nbernd;500\n")
        result = self.run_game(["carla"], "50\n0\n", wrapper=self.wrapper())
        self.assertEqual(result.stderr, b"")
        self.assertEqual(result.returncode, 0)
        self.assertEqual(self.read_scores(), "anna;998\nbernd;500\n")


class StandInUnits(GameCase):
    def test_game_object_plays_the_same_dialogue_against_other_units(self):
        result = self.run_game(["anna"], "x\n4\n1\n", program=STANDIN)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout.decode(),
                         COUNT_PROMPT * 2 + "Numbers:     1     2     3     1\n" + GUESS_PROMPT +
                         "[add anna 2.5 4]\n"
                         "Sie haben die korrekte Zahl in 2.500000 Sekunde(n) gefunden und 4242 Punkte erzielt.\n"
                         "[load highscores.txt]\n[show]\n[save highscores.txt]\n[clear]\n")
        result = self.run_game(["anna"], "4\n2\n", program=STANDIN)
        self.assertIn("Leider ist 2 nicht korrekt. Richtig waere 1 gewesen.\n[load",
                      result.stdout.decode())

    def test_a_failed_deal_ends_the_game_before_the_guess(self):
        result = self.run_game(["anna"], "13\n1\n", program=STANDIN)
        self.assertEqual(result.returncode, STATUS_UNFINISHED)
        self.assertEqual(result.stdout.decode(), COUNT_PROMPT)
        self.assertEqual(result.stderr.decode(), "%s: no numbers could be dealt: out of memory\n" % STANDIN)

    def test_game_object_needs_exactly_the_ten_operations(self):
        """game.o needs the ten operations; it may ask the highscore unit
        whether a file failed, through a weak reference that units without
        that operation leave unresolved."""
        def symbols(path, *flags, kinds=None):
            listing = subprocess.run(["nm", *flags, path], capture_output=True, text=True,
                                     check=True).stdout
            return {line.split()[-1] for line in listing.splitlines() if line.strip()
                    and not line.endswith(":") and (kinds is None or line.split()[-2] in kinds)}
        project = symbols(UNITS_LIBRARY, "--defined-only", "--extern-only")
        needed = symbols(GAME_OBJECT, "--undefined-only", kinds={"U"}) & project
        self.assertEqual(needed, {
            "createNumbers", "getDuplicate", "startTimer", "stopTimer", "addHighscore",
            "loadHighscores", "readHighscores", "showHighscores", "saveHighscores", "clearHighscores"})
        weak = symbols(GAME_OBJECT, "--undefined-only", kinds={"w", "v"}) & project
        self.assertEqual(weak, {"highscoreFileFailed"})
        defined = symbols(GAME_OBJECT, "--defined-only", "--extern-only")
        self.assertEqual(defined, {"main", "inputNumber", "showNumbers"})


class Screen:
    """The game on a pseudo-terminal of the given size: what it has shown,
    and a way to wait for a text and to type."""

    def __init__(self, folder, args, columns=80, rows=24):
        self.pid, self.fd = pty.fork()
        if self.pid == 0:
            try:
                os.chdir(folder)
                os.execv(PAIRHUNT, [PAIRHUNT] + args)
            finally:
                os._exit(127)
        fcntl.ioctl(self.fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
        self.shown = b""

    def wait_for(self, text, case):
        deadline = time.monotonic() + 30
        while text not in self.shown:
            ready, _, _ = select.select([self.fd], [], [], max(0.0, deadline - time.monotonic()))
            case.assertTrue(ready, "%r never shown: %r" % (text, self.shown))
            try:
                chunk = os.read(self.fd, 65536)
            except OSError:
                chunk = b""
            case.assertTrue(chunk, "terminal closed before %r: %r" % (text, self.shown))
            self.shown += chunk

    def type(self, text):
        os.write(self.fd, text)

    def finish(self):
        """Reads to the end and returns the exit status."""
        while True:
            try:
                chunk = os.read(self.fd, 65536)
            except OSError:
                break
            if not chunk:
                break
            self.shown += chunk
        _, status = os.waitpid(self.pid, 0)
        os.close(self.fd)
        return os.waitstatus_to_exitcode(status)


class Terminal(GameCase):
    def test_number_line_breaks_between_values_at_the_terminal_width(self):
        for columns in (80, 37, 14):
            screen = Screen(self.folder, ["anna"], columns=columns)
            screen.wait_for(COUNT_PROMPT.encode(), self)
            screen.type(b"1000\n")
            screen.wait_for(GUESS_PROMPT.encode(), self)
            lines = screen.shown.decode().split("\r\n")
            first = next(i for i, line in enumerate(lines) if line.startswith("Numbers:"))
            block = lines[first:-1]
            values = []
            for number, line in enumerate(block):
                self.assertLessEqual(len(line), columns, line)
                head, fields = line[:8], line[8:]
                self.assertEqual(head, "Numbers:" if number == 0 else " " * 8)
                self.assertEqual(len(fields) % 6, 0, line)
                values += [int(fields[i:i + 6]) for i in range(0, len(fields), 6)]
            self.assertEqual(len(values), 1000)
            screen.type(b"%d\n" % duplicate_of(values))
            self.assertEqual(screen.finish(), 0)
            os.remove(self.scores)

    def test_numbers_start_on_their_own_line_when_the_count_was_not_echoed(self):
        master, slave = pty.openpty()
        fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 83, 0, 0))
        process = subprocess.Popen([PAIRHUNT, "anna"], cwd=self.folder, stdin=subprocess.PIPE,
                                   stdout=slave, stderr=subprocess.PIPE)
        os.close(slave)
        process.stdin.write(b"1000\n0\n")
        process.stdin.close()
        shown = b""
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
        self.assertEqual(process.wait(timeout=60), 0)
        os.close(master)
        lines = shown.decode().split("\r\n")
        self.assertEqual(lines[0], COUNT_PROMPT)
        self.assertTrue(lines[1].startswith("Numbers: "), lines[1])
        block = lines[1:lines.index(next(line for line in lines if line.startswith(GUESS_PROMPT)))]
        self.assertTrue(all(len(line) <= 83 for line in block), block)
        self.assertEqual(sum(len(line[8:]) // 6 for line in block), 1000)

    def test_end_of_input_on_a_terminal_ends_the_line(self):
        screen = Screen(self.folder, ["anna"])
        screen.wait_for(COUNT_PROMPT.encode(), self)
        screen.type(b"5\n")
        screen.wait_for(GUESS_PROMPT.encode(), self)
        screen.type(b"\x04")
        self.assertEqual(screen.finish(), STATUS_INPUT_ENDED)
        self.assertTrue(screen.shown.endswith(GUESS_PROMPT.encode() + b"\r\n"), screen.shown)
        self.assertFalse(os.path.exists(self.scores))

    def test_each_prompt_is_visible_while_the_game_waits(self):
        pid, fd = pty.fork()
        if pid == 0:
            try:
                os.chdir(self.folder)
                os.execv(PAIRHUNT, [PAIRHUNT, "anna"])
            finally:
                os._exit(127)
        screen = b""

        def wait_for(text):
            nonlocal screen
            deadline = time.monotonic() + 30
            while text not in screen:
                ready, _, _ = select.select([fd], [], [], max(0.0, deadline - time.monotonic()))
                self.assertTrue(ready, "prompt %r never shown: %r" % (text, screen))
                try:
                    chunk = os.read(fd, 4096)
                except OSError:
                    chunk = b""
                self.assertTrue(chunk, "terminal closed before %r: %r" % (text, screen))
                screen += chunk

        wait_for(COUNT_PROMPT.encode())
        os.write(fd, b"7\n")
        wait_for(GUESS_PROMPT.encode())
        numbers = parse_numbers(screen.decode().replace("\r\n", "\n"))
        os.write(fd, b"%d\n" % duplicate_of(numbers))
        wait_for(HEADER.replace("\n", "\r\n").encode())
        wait_for(b"anna")
        _, status = os.waitpid(pid, 0)
        os.close(fd)
        self.assertEqual(os.waitstatus_to_exitcode(status), 0)
        self.assertIsNotNone(SUCCESS_LINE.search(screen.decode().replace("\r\n", "\n")))
        self.assertTrue(self.read_scores().startswith("anna;"))


def print_groups():
    for name, group in list(globals().items()):
        if isinstance(group, type) and issubclass(group, GameCase) and group is not GameCase:
            needs = ["%s=%s" % need for need in group.NEEDS]
            print(" ".join([name] + needs + ([] if group.SANITIZED_TOO else ["unsanitized"])))


if __name__ == "__main__":
    if LISTING_GROUPS:
        print_groups()
    else:
        unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[5:])
