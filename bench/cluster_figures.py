#!/usr/bin/env python3
"""Figures of the game on a cluster's filesystem, not a test: the test's own
CephFS cluster or MooseFS filesystem (tests/shared_folders.py), mounted
twice, and one or more builds of the game played on it side by side. For
each game build, games one at a time alternating mounts and rounds of six
games answering together; it counts the games saved, told as failed (and
of those, told "busy") and lost without a word, the broken-lock lines, and
the longest time from an answer to the end of its game.

usage: cluster_figures.py CephFS|MooseFS GAMES ROUNDS PAIRHUNT [PAIRHUNT ...]   (as root)
"""
import os
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
KIND, GAMES, ROUNDS, BUILDS = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4:]
sys.argv = [sys.argv[0], BUILDS[0], KIND]
import shared_folders  # noqa: E402  (reads its own arguments from sys.argv)


class Figures(getattr(shared_folders, KIND)):
    def game(self, build, place, name):
        saved_program = shared_folders.PAIRHUNT
        shared_folders.PAIRHUNT = build
        try:
            return shared_folders.Game(place, name)
        finally:
            shared_folders.PAIRHUNT = saved_program

    def figures_of(self, build):
        counts = {"saved": 0, "told": 0, "busy": 0, "lost": 0, "broke": 0}
        longest = 0.0
        self.fresh_folder()
        for number in range(GAMES):
            game = self.game(build, self.places[number % 2], "one%d" % number)
            game.answer_now()
            status, _, told = game.finish(timeout=300)
            counts["saved" if (status, told) == (0, "") else "told"] += 1
        for round_number in range(ROUNDS):
            self.fresh_folder()
            started = [self.game(build, self.places[n % 2], "r%dg%d" % (round_number, n)) for n in range(6)]
            answered = time.monotonic()
            for game in started:
                game.answer_now()
            results = [game.finish(timeout=300) for game in started]
            longest = max(longest, time.monotonic() - answered)
            names = self.names() if os.path.exists(os.path.join(self.here, "highscores.txt")) else set()
            for number, (status, _, told) in enumerate(results):
                counts["broke"] += told.count("broke the lock")
                if status != 0:
                    counts["told"] += 1
                    counts["busy"] += "is busy" in told
                elif "r%dg%d" % (round_number, number) in names:
                    counts["saved"] += 1
                else:
                    counts["lost"] += 1
        return counts, longest

    def test_figures(self):
        for build in BUILDS:
            counts, longest = self.figures_of(build)
            print("%s: %d games one at a time, %d rounds of 6: %s; longest from an answer to the end of its "
                  "round: %.1f s" % (build, GAMES, ROUNDS, counts, longest), flush=True)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", "Figures.test_figures"])
