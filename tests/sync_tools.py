#!/usr/bin/env python3
"""Two folders kept alike by a sync tool that runs between games, as players
carry a folder between machines: Unison and rclone bisync, each as the
README says to run it. Games end on both sides while they are apart; the
tool then keeps one side's file, or both, as copies beside the file, which
the next game merges back and removes.

Each test plays rounds of one game on each side and a sync, then one more
game on each side with a sync after each: every result told saved must
then be in both sides' files, which are alike, with no copy left.

usage: sync_tools.py PAIRHUNT [unittest arguments]
       sync_tools.py PAIRHUNT --measure   (every mode, the README's and the
       ones it warns of, tallied: told saved, in both files, only in a
       copy, lost)
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

import players

PAIRHUNT = os.path.abspath(sys.argv[1])
ROUNDS = 4
# Each side's games, the rounds' and the last one: all ten fit in the list.
RESULTS = 2 * (ROUNDS + 1)
BISYNC_CHECK = "RCLONE_TEST"


class Folders:
    """Two folders a and b in a work folder of their own, and sync(), the
    tool's run over both; its own state is kept in the work folder too."""

    def __init__(self, tool, mode):
        self.tool, self.mode = tool, mode
        self.work = tempfile.mkdtemp(prefix="pairhunt-%s-" % tool)
        self.sides = {name: os.path.join(self.work, name) for name in "ab"}
        for folder in (*self.sides.values(), os.path.join(self.work, "home")):
            os.mkdir(folder)
        self.environment = dict(os.environ, HOME=os.path.join(self.work, "home"),
                                RCLONE_CONFIG=os.path.join(self.work, "rclone.conf"))
        if tool == "rclone" and mode in ("checkfile", "checkfile-deletes"):
            for folder in self.sides.values():
                with open(os.path.join(folder, BISYNC_CHECK), "w") as handle:
                    handle.write("kept alike by rclone bisync\n")
        # A list from before, which the first sync gives both sides: a
        # bisync cannot start from an empty folder. Every result scores
        # more, so the ten best are the results.
        with open(os.path.join(self.sides["a"], "highscores.txt"), "w") as handle:
            handle.write("earlier;1\n")
        self.synced_once = False

    def remove(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def command(self):
        if self.tool == "unison":
            options = {"copyonconflict": ["-copyonconflict", "-prefer", "newer"], "newer": ["-prefer", "newer"],
                       "defaults": []}[self.mode]
            return ["unison", "-batch", "-silent", *options, self.sides["a"], self.sides["b"]]
        first = [] if self.synced_once else ["--resync"]
        options = {"checkfile": ["--check-access", "--max-delete", "100"], "checkfile-deletes": ["--check-access"],
                   "alone": [], "alone-force": ["--force"]}[self.mode]
        return ["rclone", "bisync", self.sides["a"], self.sides["b"], *first, *options,
                "--workdir", os.path.join(self.work, "bisync")]

    def sync(self):
        """Runs the tool once; what it printed where it failed. A failed
        sync is part of what a mode gives, not the test's fault."""
        ran = subprocess.run(self.command(), stdin=subprocess.DEVNULL, capture_output=True,
                             env=self.environment, timeout=120)
        self.synced_once = True
        return "" if ran.returncode == 0 else (ran.stdout + ran.stderr).decode(errors="replace")

    def play(self, side, name):
        game = players.Game(self.sides[side], [PAIRHUNT, name])
        if not game.reached:
            raise AssertionError("game ended before the guess prompt: %r" % game.shown)
        game.answer_now()
        status, output, told = game.finish()
        return status, players.points_of(output), told.decode()

    def names_on(self, side):
        return sorted(name for name in os.listdir(self.sides[side]) if name.startswith("highscores"))

    def entries_of(self, side, name):
        try:
            with open(os.path.join(self.sides[side], name)) as handle:
                return {(line.split(";")[0], int(line.split(";")[1])) for line in handle if ";" in line}
        except FileNotFoundError:
            return set()


def play_rounds(folders):
    """The rounds and the last games: (the results told saved, what the
    games told on standard error that is not a copy merged, what the syncs
    said where they failed)."""
    saved, told_else, sync_failures = set(), [], []

    def play(side, name):
        status, points, told = folders.play(side, name)
        if status == 0 and points is not None:
            saved.add((name, points))
        told_else.extend(line for line in told.splitlines()
                         if not line.endswith(", which a sync kept apart, and removed it"))

    def sync():
        failure = folders.sync()
        if failure:
            sync_failures.append(failure.strip().splitlines()[-1])

    sync()
    for round_ in range(1, ROUNDS + 1):
        play("a", "a%d" % round_)
        play("b", "b%d" % round_)
        sync()
    for side in "ab":
        play(side, "last-" + side)
        sync()
    return saved, told_else, sync_failures


def tally(folders, saved):
    """Of the results told saved: how many are in both sides' files, in one
    side's file only, only in a copy beside them, or nowhere."""
    in_files = [folders.entries_of(side, "highscores.txt") for side in "ab"]
    in_copies = set().union(*(folders.entries_of(side, name) for side in "ab" for name in folders.names_on(side)
                              if name != "highscores.txt"))
    both = {result for result in saved if all(result in entries for entries in in_files)}
    one_side = {result for result in saved - both if any(result in entries for entries in in_files)}
    only_copy = {result for result in saved - both - one_side if result in in_copies}
    return {"told saved": len(saved), "in both files": len(both), "in one side's only": len(one_side),
            "only in a copy": len(only_copy), "lost": len(saved - both - one_side - only_copy)}


class SyncedBetweenGames:
    TOOL, MODE, PROGRAM = None, None, None

    def setUp(self):
        if not shutil.which(self.PROGRAM):
            raise AssertionError("%s needs %s (.ci/run installs the packages)" % (type(self).__name__, self.PROGRAM))
        self.folders = Folders(self.TOOL, self.MODE)
        self.addCleanup(self.folders.remove)

    def test_every_result_told_saved_is_in_both_files_and_no_copy_is_left(self):
        saved, told_else, sync_failures = play_rounds(self.folders)
        self.assertEqual(len(saved), RESULTS, "every game scores and is told saved")
        self.assertEqual((told_else, sync_failures), ([], []))
        counts = tally(self.folders, saved)
        self.assertEqual(counts["in both files"], RESULTS, counts)
        self.assertEqual(self.folders.entries_of("a", "highscores.txt"), saved)
        for side in "ab":
            self.assertEqual(self.folders.names_on(side), ["highscores.txt"], side)


class Unison(SyncedBetweenGames, unittest.TestCase):
    """unison -batch -copyonconflict -prefer newer: the newer file wins a
    conflict, the other is kept as "highscores (conflict_on_DATE).txt" or
    "(conflict #N_on_DATE)", a copy's copy with a mark more."""
    TOOL, MODE, PROGRAM = "unison", "copyonconflict", "unison"


class RcloneBisync(SyncedBetweenGames, unittest.TestCase):
    """rclone bisync --check-access --max-delete 100, its check file beside
    the list, which also keeps the folder from the abort of a sync that
    finds every file changed: a conflict renames both sides' files to
    "highscores.txt..path1" and "..path2", and no highscores.txt is left.
    The next game removes both, more than half the folder's files, which
    the default --max-delete 50 aborts."""
    TOOL, MODE, PROGRAM = "rclone", "checkfile", "rclone"


class RcloneBisyncAlone(SyncedBetweenGames, unittest.TestCase):
    """rclone bisync --force in a folder that holds the list alone, where
    every sync that follows a game finds every file changed."""
    TOOL, MODE, PROGRAM = "rclone", "alone-force", "rclone"


def measure():
    for tool, mode in (("unison", "copyonconflict"), ("unison", "newer"), ("unison", "defaults"),
                       ("rclone", "checkfile"), ("rclone", "checkfile-deletes"), ("rclone", "alone"),
                       ("rclone", "alone-force")):
        folders = Folders(tool, mode)
        try:
            saved, told_else, sync_failures = play_rounds(folders)
            counts = tally(folders, saved)
            left = sorted(set(folders.names_on("a") + folders.names_on("b")) - {"highscores.txt"})
            print("%s %s: %s; copies left %d; syncs failed %d%s" % (
                tool, mode, ", ".join("%s %d" % item for item in counts.items()), len(left), len(sync_failures),
                " (%s)" % sync_failures[0] if sync_failures else ""), flush=True)
        finally:
            folders.remove()


if __name__ == "__main__":
    if sys.argv[2:3] == ["--measure"]:
        measure()
    else:
        unittest.main(argv=[sys.argv[0]] + sys.argv[2:])
