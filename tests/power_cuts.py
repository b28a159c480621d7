#!/usr/bin/env python3
"""Power cuts replayed from the block device, in the test machine that
in_machine.py boots: every state a cut could leave a save in, read back and
played on.

For each filesystem and route, the writes reach a data device through
dm-log-writes, which keeps each one, and each flush, in a log device:
mkfs, a mark, an old list in highscores.txt, a mark, one game that saves, a
mark, unmount, a mark. The log is then applied in order to a zeroed copy of
the data device and stopped at every crash point after the old list is in
place (just before each flush, just after each flush and FUA write), and at
states where the writes since the last flush are dropped, three one at a
time and all at once. The whole log, applied, must give the data device back
byte for byte, or the replay is wrong.

At each state: mount; the file must read as the old list or the new one
(either followed by blank lines, which a reader skips), and as the new one
once the game has ended; the next game, started there, must save with
nothing told but the lock it breaks, and leave nothing in the folder but
the file; unmount, and the filesystem check must pass.

The routes: rename (the player's own folder), and in place (a sticky folder,
the game as another player; on FAT and exFAT, which keep no owners, a
folder that the mount lets only root change, and a file that it lets
everyone write): growing (3 lines to 4), shrinking within a
block (13 lines to 10) and cut (shrinking past a block boundary, where the
file is cut). A fault can be put back through strace, to see what the
replay catches: nofilesync (no fsync of the new file, or in place no sync
at all), nofoldersync (rename: no fsync of the folder), nolengthsync
(growing: no sync after the file is lengthened). The replay must pass
without a fault; with one, the outcome is only printed.

usage: PAIRHUNT_MACHINE_MEMORY=4096 in_machine.py PAIRHUNT --command "python3 tests/power_cuts.py ./pairhunt [CASE ...]"
       (PAIRHUNT_CUTS_SINGLE_DROPS: how many writes are dropped one at a
       time before each flush, 3 or all)
       CASE is FS-ROUTE or FS-ROUTE-FAULT; FS is ext4, xfs, btrfs, f2fs, vfat
       or exfat
"""
import collections
import hashlib
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import time

import locks
import players

PAIRHUNT = os.path.abspath(sys.argv[1])
sys.argv[1:2] = [PAIRHUNT]
import shared_folders  # noqa: E402  (reads the game's path from sys.argv)
from save_faults import expected_save, reads_as  # noqa: E402

SECTOR = 512
MAGIC = 0x6a736677736872
FLUSH, FUA, DISCARD, MARK = 1, 2, 4, 8
DEVICE = "pairhunt-log"
MKFS = {
    # 4 KiB blocks on a small device, and no initialisation left to run in
    # the background.
    "ext4": (128, ["mkfs.ext4", "-q", "-F", "-b", "4096", "-E", "lazy_itable_init=0,lazy_journal_init=0"]),
    "xfs": (320, ["mkfs.xfs", "-q", "-f"]),
    "btrfs": (128, ["mkfs.btrfs", "-q", "-f"]),
    # F2FS discards what it frees, which a replay cannot give back: neither
    # mkfs nor the mount discards here.
    "f2fs": (128, ["mkfs.f2fs", "-q", "-f", "-t", "0"]),
    # A USB stick's or an SD card's.
    "vfat": (128, ["mkfs.vfat", "-F", "32"]),
    "exfat": (128, ["mkfs.exfat"]),
}
# FAT and exFAT keep no owners or modes: the mount gives every file and
# folder theirs, here folders that only root may change and files that
# everyone may write, so that a game as another player rewrites in place.
FAT_IN_PLACE = ["-o", "uid=0,gid=0,dmask=0022,fmask=0111"]
FAT = ("vfat", "exfat")
CHECK = {"ext4": ["e2fsck", "-fn"], "xfs": ["xfs_repair", "-n"], "btrfs": ["btrfs", "check", "--readonly"],
         "f2fs": ["fsck.f2fs", "-f", "--dry-run"], "vfat": ["fsck.vfat", "-n"], "exfat": ["fsck.exfat", "-n"]}
OLD = {
    "rename": b"".join(b"p%d;%d\n" % (n, 900 - n) for n in range(5)),
    "growing": b"".join(b"p%d;%d\n" % (n, 900 - n) for n in range(3)),
    "shrinking": b"".join(b"p%02d;%d\n" % (n, 900 - n) for n in range(13)),
    "cut": b"".join(b"p%02d;%d\n" % (n, 900 - n) for n in range(13)).ljust(6000, b"\n"),
}
# Which sync calls of the save strace skips for a fault: the rename route
# syncs the new file, again once it is named, then the folder; a rewrite in
# place that grows syncs once lengthened (on F2FS by a checkpoint, syncfs),
# then once written (on F2FS with a checkpoint after).
FAULTS = {
    ("rename", "nofilesync"): (("fsync", "1..2"),),
    ("rename", "nofoldersync"): (("fsync", "3"),),
    ("in place", "nofilesync"): (("fsync", "1+"), ("syncfs", "1+")),
    ("in place", "nolengthsync"): (("fsync", "1"),),
    ("in place", "nolengthsync", "f2fs"): (("syncfs", "1"),),
    ("rename", "nofoldersync", "vfat"): (("syncfs", "1"),),
}
# The syncs of the file, in order, of a rewrite in place on F2FS: a
# lengthening committed by a checkpoint alone, the content by fsync and a
# checkpoint after it. The replay can miss either: a lengthening made to
# last by fsync tore once in two runs.
F2FS_SYNCS = {"growing": ["syncfs", "fsync", "syncfs"], "shrinking": ["fsync", "syncfs"],
              "cut": ["fsync", "syncfs"]}
POINTS = re.compile(rb"gefunden und (-?\d+) Punkte erzielt")
BROKE_ITS_LOCK = locks.broke(PAIRHUNT, ended=True)


def run(*command, **options):
    return subprocess.run(command, check=True, **options)


def mark(name):
    run("dmsetup", "message", DEVICE, "0", "mark", name)


def player_of(route):
    return () if route == "rename" else players.AS_NOBODY


def mount_options(kind, route):
    if kind == "f2fs":
        return ["-o", "nodiscard"]
    return FAT_IN_PLACE if kind in FAT and route != "rename" else []


def record(work, kind, route, fault):
    """Records one save on a new filesystem of kind; returns the data
    device's file, the log's file, the old and the new content."""
    size, mkfs = MKFS[kind]
    data, log = os.path.join(work, "data.img"), os.path.join(work, "log.img")
    for path, mib in ((data, size), (log, 128)):
        with open(path, "wb") as handle:
            handle.truncate(mib << 20)
    data_loop = run("losetup", "-f", "--show", data, stdout=subprocess.PIPE, text=True).stdout.strip()
    log_loop = run("losetup", "-f", "--show", log, stdout=subprocess.PIPE, text=True).stdout.strip()
    sectors = int(run("blockdev", "--getsz", data_loop, stdout=subprocess.PIPE, text=True).stdout)
    # The machine runs no udev: dmsetup makes the device's node itself.
    run("dmsetup", "create", "--noudevsync", DEVICE, "--table",
        "0 %d log-writes %s %s" % (sectors, data_loop, log_loop))
    run("dmsetup", "mknodes", DEVICE)
    point = os.path.join(work, "mounted")
    os.mkdir(point)
    os.chmod(work, 0o755)
    try:
        run(*mkfs, "/dev/mapper/" + DEVICE)
        mark("mkfs")
        run("mount", *mount_options(kind, route), "/dev/mapper/" + DEVICE, point)
        folder = os.path.join(point, "folder")
        os.mkdir(folder)
        scores = os.path.join(folder, "highscores.txt")
        with open(scores, "wb") as handle:
            handle.write(OLD[route])
            os.fsync(handle.fileno())
        if kind in FAT:
            pass
        elif route == "rename":
            os.chmod(folder, 0o777)
        else:
            # A sticky folder and another player's file: the game may
            # write the file but not replace it, so it rewrites it in place.
            os.chmod(folder, 0o1777)
            os.chown(scores, players.OTHER_PLAYER, players.OTHER_PLAYER)
            os.chmod(scores, 0o666)
        wrapper = player_of(route)
        syncs = os.path.join(work, "syncs")
        if kind == "f2fs" and route in F2FS_SYNCS and not fault:
            wrapper = ("strace", "-f", "-qq", "-o", syncs, "-e", "trace=fsync,syncfs", "-P", scores, *wrapper)
        if fault:
            key = ("rename" if route == "rename" else "in place", fault)
            skipped = FAULTS.get(key + (kind,), FAULTS[key])
            wrapper = ("strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=fsync,syncfs",
                       *(word for call, when in skipped for word in ("-e", "inject=%s:retval=0:when=%s" % (call, when))),
                       *wrapper)
        run("sync")
        if kind in FAT:
            # Their sync sends the device no flush, and dm-log-writes logs
            # a write only at the flush after it: an fsync sends one, so
            # that the setup is logged before its mark.
            descriptor = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
            os.fsync(descriptor)
            os.close(descriptor)
        mark("setup")
        game = shared_folders.Game(folder, "cut", wrapper)
        game.answer_now()
        status, _, told = game.finish()
        if (status, told) != (0, ""):
            raise AssertionError("the recorded game failed: %d %s" % (status, told))
        if os.path.exists(syncs):
            with open(syncs) as handle:
                made = re.findall(r"^(?:\d+ +)?(fsync|syncfs)\(", handle.read(), re.MULTILINE)
            if made != F2FS_SYNCS[route]:
                raise AssertionError("the file's syncs on F2FS: %s, not %s" % (made, F2FS_SYNCS[route]))
        with open(scores, "rb") as handle:
            new = handle.read()
        mark("saved")
        run("umount", point)
        mark("unmounted")
    finally:
        subprocess.run(["umount", point], stderr=subprocess.DEVNULL)
        subprocess.run(["dmsetup", "remove", "--noudevsync", DEVICE])
        subprocess.run(["losetup", "-d", data_loop, log_loop])
    return data, log, OLD[route], new


def entries(log):
    """The log's entries in order: (flags, sector, data, mark name)."""
    with open(log, "rb") as handle:
        magic, _, count, sectorsize = struct.unpack("<QQQI", handle.read(28))
        if magic != MAGIC or sectorsize != SECTOR:
            raise AssertionError("no log of 512-byte sectors: %x %d" % (magic, sectorsize))
        position, found = 1, []
        for _ in range(count):
            handle.seek(position * SECTOR)
            header = handle.read(SECTOR)
            sector, sectors, flags, length = struct.unpack("<QQQQ", header[:32])
            position += 1
            if flags & MARK:
                found.append((flags, 0, b"", header[32:32 + length].decode()))
                continue
            data = b""
            if sectors and not flags & DISCARD:
                data = handle.read(sectors * SECTOR)
                position += sectors
            found.append((flags, sector, data, None))
        return found


def apply(image, writes):
    with open(image, "r+b") as handle:
        for flags, sector, data, _ in writes:
            if data:
                handle.seek(sector * SECTOR)
                handle.write(data)


# How many of the unflushed writes are dropped one at a time before each
# flush; PAIRHUNT_CUTS_SINGLE_DROPS=all drops each, which takes longer.
SINGLE_DROPS = os.environ.get("PAIRHUNT_CUTS_SINGLE_DROPS", "3")


def states(log_entries, start, ended):
    """The states to read after the entry start, the setup's mark: (name,
    the index of the entry the cut comes after, the entries after start to
    apply). SINGLE_DROPS single writes, and all of them, are dropped before
    each flush. A cut at the game's end, the entry ended, keeps what was
    flushed by then: dm-log-writes logs the writes that the device has not
    been told to flush only at the next flush, after the mark."""
    found, last_flush = [], start + 1
    single = None if SINGLE_DROPS == "all" else int(SINGLE_DROPS)
    for index in range(start + 1, len(log_entries)):
        flags = log_entries[index][0]
        if index == ended:
            found.append(("at the game's end", index, log_entries[start + 1:index]))
        if flags & FLUSH:
            found.append(("before flush %d" % index, index - 1, log_entries[start + 1:index]))
            unflushed = [at for at in range(last_flush, index) if log_entries[at][2]]
            drops = [[at] for at in unflushed][:single] + ([unflushed] if len(unflushed) > 1 else [])
            for dropped in drops:
                kept = [log_entries[at] for at in range(start + 1, index) if at not in dropped]
                found.append(("flush %d without %s" % (index, dropped), index - 1, kept))
        if flags & (FLUSH | FUA):
            found.append(("after %d" % index, index, log_entries[start + 1:index + 1]))
            last_flush = index + 1
    return found


def read_state(work, kind, route, image):
    """What the state holds: the file's content, or why there is none; what
    else was in the folder; what the next game left wrong (or None); and
    whether the filesystem check passed."""
    point = os.path.join(work, "state")
    os.makedirs(point, exist_ok=True)
    loop = run("losetup", "-f", "--show", image, stdout=subprocess.PIPE, text=True).stdout.strip()
    try:
        if kind == "btrfs":
            # Btrfs remembers the devices it has seen by the filesystem's
            # id, which every state shares.
            subprocess.run(["btrfs", "device", "scan", "--forget"], stderr=subprocess.DEVNULL)
        if subprocess.run(["mount", *mount_options(kind, route), loop, point],
                          stderr=subprocess.DEVNULL).returncode != 0:
            return "no mount", [], None, False
        try:
            folder = os.path.join(point, "folder")
            scores = os.path.join(folder, "highscores.txt")
            if not os.path.isdir(folder):
                return "no folder (the root holds %s)" % sorted(os.listdir(point)), [], "no folder", True
            try:
                with open(scores, "rb") as handle:
                    content = handle.read()
            except OSError as error:
                content = "no file (%s)" % error.strerror
            beside = sorted(set(os.listdir(folder)) - {"highscores.txt"})
            next_game = play_next(folder, scores, content if isinstance(content, bytes) else b"", route)
        finally:
            run("umount", point)
        check = subprocess.run(CHECK[kind] + [loop], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        checked = check.returncode == 0 or kind == "vfat" and fat_cut_left_only(check.stdout)
        return content, beside, next_game, checked
    finally:
        run("losetup", "-d", loop)


# What fsck.vfat says of any FAT cut while mounted: the dirty bit that the
# mount sets in the boot sector, and so the backup's difference at its
# offset, 0x41; and the clusters of a file that the rename replaced while
# the game held it open, as its lock, which are freed only once it is
# closed: space that the check reclaims, and the free count's hint. Any
# other word is a fault.
FAT_CUT_LEFT = re.compile(r"There are differences between boot sector and its backup\.|"
                          r"This is mostly harmless\. Differences: \(offset:original/backup\)|  65:01/00|"
                          r"  Not automatically fixing this\.|"
                          r"Dirty bit is set\. Fs was not properly unmounted and some data may be corrupt\.|"
                          r" Automatically removing dirty bit\.|Reclaimed \d+ unused clusters? \(\d+ bytes\)\.|"
                          r"Free cluster summary wrong \(\d+ vs\. really \d+\)|  Auto-correcting\.|"
                          r"|Leaving filesystem unchanged\.")


def fat_cut_left_only(said):
    lines = said.splitlines()
    return bool(lines) and lines[0].startswith("fsck.fat ") and \
        re.fullmatch(r".*: \d+ files, \d+/\d+ clusters", lines[-1]) is not None and \
        all(FAT_CUT_LEFT.fullmatch(line) for line in lines[1:-1])


def play_next(folder, scores, content, route):
    """Plays the next game in the state's folder: None where it saved its
    result over what the file held, with nothing told but a lock it broke,
    and left the file alone in the folder; else what went wrong."""
    game = shared_folders.Game(folder, "next", player_of(route))
    game.answer_now()
    status, output, told = game.finish()
    if status != 0 or told and not BROKE_ITS_LOCK.match(told):
        return "status %d, told %r" % (status, told)
    with open(scores, "rb") as handle:
        saved = handle.read()
    if not reads_as(saved, expected_save(content, b"next", int(POINTS.search(output).group(1)))):
        return "saved %r over %r" % (saved[:200], content[:200])
    if os.listdir(folder) != ["highscores.txt"]:
        return "left %s" % sorted(os.listdir(folder))
    return None


def digest(path):
    with open(path, "rb") as handle:
        return hashlib.sha256(handle.read()).hexdigest()


def verdict(content, old, new, nul_filled=False):
    """old, new or other; where nul_filled allows, NUL bytes after the list
    (which a reader skips, as no entry) are taken as blank lines."""
    if isinstance(content, bytes) and nul_filled:
        content = content.rstrip(b"\n\0")
    if isinstance(content, bytes) and reads_as(content, old):
        return "old"
    if isinstance(content, bytes) and reads_as(content, new.rstrip(b"\n") + b"\n"):
        return "new"
    return "other"


def measure(kind, route, fault=None):
    """Records and replays one save; prints what the states held, and
    returns whether every one passed."""
    began = time.monotonic()
    work = tempfile.mkdtemp(prefix="pairhunt-cut-", dir=WORK)
    try:
        data, log, old, new = record(work, kind, route, fault)
        log_entries = entries(log)
        start = next(index for index, entry in enumerate(log_entries) if entry[3] == "setup")
        ended = next(index for index, entry in enumerate(log_entries) if entry[3] == "saved")
        base = os.path.join(work, "base.img")
        with open(base, "wb") as handle:
            handle.truncate(os.path.getsize(data))
        apply(base, log_entries[:start])
        whole = os.path.join(work, "whole.img")
        shutil.copyfile(base, whole)
        apply(whole, log_entries[start:])
        if digest(whole) != digest(data):
            raise AssertionError("the whole log does not give the device back")
        os.remove(whole)
        counts, faults = collections.Counter(), collections.defaultdict(set)
        image = os.path.join(work, "state.img")
        for name, after, writes in states(log_entries, start, ended):
            # The copy keeps the base's holes, which most of it is.
            run("cp", "--sparse=always", base, image)
            apply(image, writes)
            content, beside, next_game, checked = read_state(work, kind, route, image)
            # FAT and exFAT write a file's length and its data in no order:
            # a cut while a file grows can leave it longer than its data.
            seen = verdict(content, old, new, nul_filled=kind in FAT)
            counts[seen] += 1
            if seen != "other" and verdict(content, old, new) == "other":
                counts["NUL-filled"] += 1
            if seen == "other":
                shown = ("%d bytes, ending %r" % (len(content), content[-40:])) if isinstance(content, bytes) \
                    else content
                faults["other"].add("%s: %s" % (name, shown))
            if seen != "new" and after >= ended:
                faults["lost once ended"].add(name)
            if beside:
                counts["beside"] += 1
            if next_game is not None:
                faults["next game"].add("%s: %s" % (name, next_game))
            if not checked:
                faults["check failed"].add(name)
        print("%s %s%s: old %d, new %d, other %d; NUL-filled %d; left beside %d; lost once ended %d; "
              "next game failed %d; check failed %d; %d s%s" % (
                  kind, route, " (%s)" % fault if fault else "", counts["old"], counts["new"], counts["other"],
                  counts["NUL-filled"], counts["beside"], *(len(faults.get(what, ())) for what in ("lost once ended", "next game",
                                                                              "check failed")),
                  time.monotonic() - began,
                  "".join("\n  %s: %s" % (what, "; ".join(sorted(which))) for what, which in faults.items())),
              flush=True)
        return not faults
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    # The devices and their copies, in memory: the machine's /tmp is too
    # small for XFS's.
    WORK = tempfile.mkdtemp(prefix="pairhunt-cuts-")
    run("mount", "-t", "tmpfs", "-o", "size=3g,mode=0755", "tmpfs", WORK)
    run("modprobe", "loop")
    run("modprobe", "dm-log-writes")
    cases = sys.argv[2:] or ["%s-%s" % (kind, route) for kind in MKFS for route in OLD]
    passed = True
    for case in cases:
        kind, route, *fault = case.split("-")
        # A save with a fault put back is measured, not judged.
        passed &= measure(kind, route, *fault) or bool(fault)
    sys.exit(0 if passed else 1)
