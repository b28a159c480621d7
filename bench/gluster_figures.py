#!/usr/bin/env python3
"""Figures of the game on GlusterFS, not a test: the test's own glusterd and
one-brick volume, mounted twice, first with the client caches that the
README names off, then with the volume's defaults. For each, it counts

- how often a plain reader on the second mount reads the old content of a
  file that the first mount has just renamed a new one over;
- for how long after such a rename the second mount, which had the file,
  answers flock on it with ESTALE (a game opens it again meanwhile);
- how often `pairhunt --scores` on the second mount, right after a game on
  the first, shows a list other than the saved one, or is refused;
- of games one at a time, alternating mounts, and of rounds of six games
  answering together, how many were saved, told as failed, or lost without
  a word.

usage: gluster_figures.py PAIRHUNT [GAMES [ROUNDS]]   (as root)
       PAIRHUNT_GLUSTER_MOUNT_OPTIONS=rw gluster_figures.py ...   mounts
       without the README's kernel cache options
"""
import fcntl
import os
import re
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
GAMES = int(sys.argv[2]) if len(sys.argv) > 2 else 30
ROUNDS = int(sys.argv[3]) if len(sys.argv) > 3 else 30
ARGUMENTS = sys.argv[1:]
sys.argv = [sys.argv[0], sys.argv[1], "GlusterVolume"]
import shared_folders  # noqa: E402  (reads its own arguments from sys.argv)

if os.environ.get("PAIRHUNT_GLUSTER_MOUNT_OPTIONS"):
    shared_folders.GLUSTER_MOUNT_OPTIONS = os.environ["PAIRHUNT_GLUSTER_MOUNT_OPTIONS"]
if not os.environ.get("PAIRHUNT_OWN_HOSTS"):
    sys.argv = [os.path.abspath(__file__), *ARGUMENTS]
    shared_folders.with_own_host_name()


class Figures(shared_folders.GlusterVolume):
    def plain_reader(self):
        self.fresh_folder()
        first, second = [os.path.join(place, "probe.txt") for place in self.places]
        old = 0
        for number in range(30):
            with open(first + ".new", "w") as handle:
                handle.write("content %d\n" % number)
            os.rename(first + ".new", first)
            with open(second) as handle:
                old += handle.read() != "content %d\n" % number
        return "a plain reader read the old content %d times in 30" % old

    def stale_window(self):
        self.fresh_folder()
        first, second = [os.path.join(place, "probe.txt") for place in self.places]
        with open(first, "w") as handle:
            handle.write("first\n")
        with open(second) as handle:
            handle.read()
        windows = []
        for number in range(10):
            with open(first + ".new", "w") as handle:
                handle.write("content %d\n" % number)
            os.rename(first + ".new", first)
            start = time.monotonic()
            while not self.flocks(second):
                time.sleep(0.01)
            windows.append(time.monotonic() - start)
            time.sleep(0.2)
        return "flock gave ESTALE for %.3f to %.3f s after the rename" % (min(windows), max(windows))

    @staticmethod
    def flocks(path):
        fd = os.open(path, os.O_RDWR)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            return True
        except OSError:
            return False
        finally:
            try:
                os.close(fd)
            except OSError:
                pass

    def scores_reader(self):
        other, refused = 0, 0
        for number in range(30):
            if number % 10 == 0:
                self.fresh_folder()
            game = shared_folders.Game(self.places[0], "s%d" % number)
            game.answer_now()
            game.finish()
            shown = subprocess.run([shared_folders.PAIRHUNT, "--scores"], cwd=self.places[1],
                                   capture_output=True, text=True, timeout=60)
            if shown.returncode != 0:
                refused += 1
            else:
                other += set(re.findall(r"^\| (\S+) +\|", shown.stdout, re.M)) != self.names()
        return "--scores showed another list %d times and was refused %d times in 30" % (other, refused)

    def games(self):
        one = {"saved": 0, "told": 0, "lost unsaid": 0}
        words = set()
        names, saved = set(), set()
        for number in range(GAMES):
            if number % 10 == 0:  # the file keeps ten
                if number:
                    names |= self.names()
                self.fresh_folder()
            game = shared_folders.Game(self.places[number % 2], "one%d" % number)
            game.answer_now()
            status, _, told = game.finish()
            if (status, told) == (0, ""):
                one["saved"] += 1
                saved.add("one%d" % number)
            else:
                one["told"] += 1
                words.add(told.strip().split(": ", 1)[1])
        if GAMES:
            names |= self.names()
        one["lost unsaid"] = len(saved - names)
        together = {"saved": 0, "told": 0, "lost unsaid": 0}
        for round_number in range(ROUNDS):
            self.fresh_folder()
            started = [shared_folders.Game(self.places[g % 2], "r%dg%d" % (round_number, g)) for g in range(6)]
            for game in started:
                game.answer_now()
            results = [game.finish() for game in started]
            kept = self.names() if os.path.exists(os.path.join(self.here, "highscores.txt")) else set()
            for number, (status, _, told) in enumerate(results):
                if (status, told) != (0, ""):
                    together["told"] += 1
                    words.add(told.strip().split(": ", 1)[1])
                elif "r%dg%d" % (round_number, number) in kept:
                    together["saved"] += 1
                else:
                    together["lost unsaid"] += 1
        return "one at a time %s; together %s; words %s" % (one, together, sorted(words))

    def test_figures(self):
        for caches in ("off", "defaults"):
            if caches == "defaults":
                self.set_caches(off=False)
            try:
                for figure in (self.plain_reader, self.stale_window, self.scores_reader, self.games):
                    print("caches %s: %s" % (caches, figure()), flush=True)
            finally:
                self.set_caches(off=True)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", "Figures.test_figures"])
