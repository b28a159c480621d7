#!/usr/bin/env python3
"""Times a whole game on a large highscore file in rank order (the order the
game writes, and the slowest to load into an unbalanced tree) against
`sort -t';' -k2,2nr -k1,1 FILE | head -n 10`, which finds the same ten best,
side by side in alternating runs, and prints the median times and the ratio.
With --growth it also prints how the game's median grows from LINES/10 lines
to LINES lines.

usage: compare_sort.py PAIRHUNT [--lines N] [--rounds R] [--growth]

sort runs with LC_ALL=C, the byte order the game uses for names. The game
rewrites its file, so a fresh copy is put in place (and flushed) before each
game; that copy is not timed.
"""
import argparse
import os
import shutil
import statistics
import subprocess
import tempfile
import time


def write_rank_order(path, lines):
    with open(path, "w") as out:
        out.writelines("player%07d;%d\n" % (i, 2000000000 - i) for i in range(lines))


def time_game(pairhunt, folder, source):
    target = os.path.join(folder, "highscores.txt")
    shutil.copyfile(source, target)
    os.sync()
    start = time.perf_counter()
    subprocess.run([pairhunt, "bench"], input=b"3\n0\n", cwd=folder, stdout=subprocess.DEVNULL,
                   check=True)
    elapsed = time.perf_counter() - start
    with open(target) as scores:
        assert len(scores.readlines()) == 10
    return elapsed


def time_sort(source):
    start = time.perf_counter()
    subprocess.run(["sh", "-c", "sort -t';' -k2,2nr -k1,1 \"$1\" | head -n 10", "sh", source],
                   stdout=subprocess.DEVNULL, check=True, env=dict(os.environ, LC_ALL="C"))
    return time.perf_counter() - start


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("pairhunt")
    parser.add_argument("--lines", type=int, default=1000000)
    parser.add_argument("--rounds", type=int, default=11)
    parser.add_argument("--growth", action="store_true")
    args = parser.parse_args()
    pairhunt = os.path.abspath(args.pairhunt)
    with tempfile.TemporaryDirectory(prefix="pairhunt-compare-", dir=os.getcwd()) as folder:
        game_folder = os.path.join(folder, "game")
        os.mkdir(game_folder)
        large = os.path.join(folder, "large.txt")
        small = os.path.join(folder, "small.txt")
        write_rank_order(large, args.lines)
        write_rank_order(small, args.lines // 10)
        game, sort, ratios, game_small = [], [], [], []
        for round_number in range(args.rounds):
            if round_number % 2 == 0:
                game.append(time_game(pairhunt, game_folder, large))
                sort.append(time_sort(large))
            else:
                sort.append(time_sort(large))
                game.append(time_game(pairhunt, game_folder, large))
            ratios.append(game[-1] / sort[-1])
            if args.growth:
                game_small.append(time_game(pairhunt, game_folder, small))
        print("lines: %d, rounds: %d" % (args.lines, args.rounds))
        print("game median:      %.4f s" % statistics.median(game))
        print("sort|head median: %.4f s" % statistics.median(sort))
        print("median ratio game/sort: %.3f" % statistics.median(ratios))
        if args.growth:
            print("game median at %d lines: %.4f s" % (args.lines // 10, statistics.median(game_small)))
            print("growth for 10x the lines: %.2fx"
                  % (statistics.median(game) / statistics.median(game_small)))


if __name__ == "__main__":
    main()
