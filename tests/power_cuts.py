#!/usr/bin/env python3
"""Power cuts replayed from the block device, in the test machine that
in_machine.py boots: every state a cut could leave a save in, read back.

For each filesystem and route, the writes reach a data device through
dm-log-writes, which keeps each one, and each flush, in a log device:
mkfs, a mark, an old list in highscores.txt, a mark, one game that saves, a
mark, unmount, a mark. The log is then applied in order to a zeroed copy of
the data device and stopped at every crash point after the old list is in
place (just before each flush, just after each flush and FUA write), and at
states where the writes since the last flush are dropped, one at a time and
all at once. At each: mount, read the file, unmount, check the filesystem.
The whole log, applied, must give the data device back byte for byte, or
the replay is wrong.

Prints, for each filesystem and route, how many states read as the old list,
the new one (line-feed padding allowed) or something else, and what the
something else was.

usage: PAIRHUNT_MACHINE_MEMORY=4096 in_machine.py PAIRHUNT --command "python3 tests/power_cuts.py ./pairhunt [FS-ROUTE ...]"
       FS is ext4, xfs or btrfs; ROUTE is rename, shrinking or growing
"""
import collections
import hashlib
import os
import shutil
import struct
import subprocess
import sys
import tempfile

import players

PAIRHUNT = os.path.abspath(sys.argv[1])
sys.argv[1:2] = [PAIRHUNT]
import shared_folders  # noqa: E402  (reads the game's path from sys.argv)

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
}
CHECK = {"ext4": ["e2fsck", "-fn"], "xfs": ["xfs_repair", "-n"], "btrfs": ["btrfs", "check", "--readonly"]}
OLD = {
    "rename": b"".join(b"p%d;%d\n" % (n, 900 - n) for n in range(5)),
    "shrinking": b"".join(b"p%02d;%d\n" % (n, 900 - n) for n in range(13)),
    "growing": b"".join(b"p%d;%d\n" % (n, 900 - n) for n in range(3)),
}


def run(*command, **options):
    return subprocess.run(command, check=True, **options)


def mark(name):
    run("dmsetup", "message", DEVICE, "0", "mark", name)


def record(work, kind, route):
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
        run("mount", "/dev/mapper/" + DEVICE, point)
        folder = os.path.join(point, "folder")
        os.mkdir(folder)
        scores = os.path.join(folder, "highscores.txt")
        with open(scores, "wb") as handle:
            handle.write(OLD[route])
            os.fsync(handle.fileno())
        player = ()
        if route == "rename":
            os.chmod(folder, 0o777)
        else:
            # A sticky folder and another player's file: the game may
            # write the file but not replace it, so it rewrites it in place.
            os.chmod(folder, 0o1777)
            os.chown(scores, players.OTHER_PLAYER, players.OTHER_PLAYER)
            os.chmod(scores, 0o666)
            player = players.AS_NOBODY
        run("sync")
        mark("setup")
        game = shared_folders.Game(folder, "cut", player)
        game.answer_now()
        status, _, told = game.finish()
        if (status, told) != (0, ""):
            raise AssertionError("the recorded game failed: %d %s" % (status, told))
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


def states(log_entries, start):
    """The states to read after the entry start, the setup's mark: (name,
    the entries after start to apply). At most three single writes, and all
    of them, are dropped before each flush."""
    found, last_flush = [], start + 1
    for index in range(start + 1, len(log_entries)):
        flags = log_entries[index][0]
        if flags & FLUSH:
            found.append(("before flush %d" % index, log_entries[start + 1:index]))
            unflushed = [at for at in range(last_flush, index) if log_entries[at][2]]
            drops = [[at] for at in unflushed][:3] + ([unflushed] if len(unflushed) > 1 else [])
            for dropped in drops:
                kept = [log_entries[at] for at in range(start + 1, index) if at not in dropped]
                found.append(("flush %d without %s" % (index, dropped), kept))
        if flags & (FLUSH | FUA):
            found.append(("after %d" % index, log_entries[start + 1:index + 1]))
            last_flush = index + 1
    return found


def read_state(work, kind, image):
    """What the file holds on the state's filesystem, or why not."""
    point = os.path.join(work, "state")
    os.makedirs(point, exist_ok=True)
    loop = run("losetup", "-f", "--show", image, stdout=subprocess.PIPE, text=True).stdout.strip()
    try:
        if kind == "btrfs":
            # Btrfs remembers the devices it has seen by the filesystem's
            # id, which every state shares.
            subprocess.run(["btrfs", "device", "scan", "--forget"], stderr=subprocess.DEVNULL)
        if subprocess.run(["mount", loop, point], stderr=subprocess.DEVNULL).returncode != 0:
            return "no mount", True
        try:
            with open(os.path.join(point, "folder", "highscores.txt"), "rb") as handle:
                content = handle.read()
        except OSError as error:
            content = "no file (%s)" % error.strerror
        finally:
            run("umount", point)
        checked = subprocess.run(CHECK[kind] + [loop], stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL).returncode == 0
        return content, checked
    finally:
        run("losetup", "-d", loop)


def digest(path):
    with open(path, "rb") as handle:
        return hashlib.sha256(handle.read()).hexdigest()


def verdict(content, old, new):
    if content == old:
        return "old"
    if isinstance(content, bytes) and content.rstrip(b"\n") + b"\n" == new.rstrip(b"\n") + b"\n":
        return "new"
    return "other"


def measure(kind, route):
    work = tempfile.mkdtemp(prefix="pairhunt-cut-", dir=WORK)
    try:
        data, log, old, new = record(work, kind, route)
        log_entries = entries(log)
        start = next(index for index, entry in enumerate(log_entries) if entry[3] == "setup")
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
        counts, others, unchecked = collections.Counter(), set(), 0
        image = os.path.join(work, "state.img")
        for name, writes in states(log_entries, start):
            shutil.copyfile(base, image)
            apply(image, writes)
            content, checked = read_state(work, kind, image)
            unchecked += not checked
            seen = verdict(content, old, new)
            counts[seen] += 1
            if seen == "other":
                shown = ("%d bytes, ending %r" % (len(content), content[-40:])) if isinstance(content, bytes) \
                    else content
                others.add("%s: %s" % (name, shown))
        print("%s %s: old %d, new %d, other %d; check failed %d; %s" % (
            kind, route, counts["old"], counts["new"], counts["other"], unchecked, sorted(others)), flush=True)
        return counts["other"] == 0 and unchecked == 0
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    # The devices and their copies, in memory: the machine's /tmp is too
    # small for XFS's.
    WORK = tempfile.mkdtemp(prefix="pairhunt-cuts-")
    run("mount", "-t", "tmpfs", "-o", "size=3g,mode=0755", "tmpfs", WORK)
    run("modprobe", "loop")
    run("modprobe", "dm-log-writes")
    cases = sys.argv[2:] or ["ext4-rename", "xfs-rename", "btrfs-rename", "ext4-shrinking", "xfs-shrinking",
                             "btrfs-shrinking", "ext4-growing"]
    results = [measure(*case.split("-")) for case in cases]
    sys.exit(0 if all(results) else 1)
