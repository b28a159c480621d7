#!/usr/bin/env python3
"""The save under single faults, kills and power cuts.

FaultTable injects one failure or one SIGKILL through strace at one call of
the save, in a normal, a sticky and a group-shared folder, each with a file
that grows and one that shrinks. Whatever the fault, the file must read as
its old list or as the new one, the status and the message must say which,
and the next game must leave nothing in the folder but the file.

CrashStates records the calls of a save, on the rename route and in place,
and enumerates every state that a power cut could leave behind, under a
conservative model: data written but not fsynced may be lost wholly or
sector by sector, and may reach the disk ahead of the length it gives the
file; a cut to a shorter length that no fsync follows may reach the disk
ahead of such data, and the zeroes that a cut within a block leaves in the
rest of it may reach the disk ahead of the cut; a change of a folder entry
that no fsync of the folder follows may be lost, though such changes
persist in order. The model agrees with what a replay of the block
device's writes finds (power_cuts.py).

usage: save_faults.py PAIRHUNT [TEST ...]
"""
import os
import re
import shutil
import subprocess
import sys
import concurrent.futures
import itertools
import signal
import tempfile
import time
import unittest

import locks
import players
import tracing
from players import AS_NOBODY_IN_SHARED_GROUP, NOBODY, OTHER_PLAYER, SHARED_GROUP

PAIRHUNT = os.path.abspath(sys.argv[1])
STRACE = shutil.which("strace") or sys.exit("save_faults.py: strace is needed")
POINTS = players.POINTS
BROKE_ITS_LOCK = locks.broke(PAIRHUNT, ended=True)

GROWING = b"anna;998\nbernd;500\n"
SHRINKING = b"".join(b"player%02d;%d\n" % (i, 100 + i) for i in range(13)) + b"\n\n"
# A file that shrinks past a block boundary, where a rewrite in place cuts it.
SHRINKING_PAST_A_BLOCK = SHRINKING.ljust(5000, b"\n")
# A file whose entries run past its first block, so that the cut of a
# rewrite in place takes entries with it.
ENTRIES_PAST_A_BLOCK = b"".join(b"player%03d;%d\n" % (i, i) for i in range(400))


def entries_of(content):
    entries = []
    for line in content.split(b"\n"):
        if b";" in line:
            name, score = line.split(b";", 1)
            entries.append((name, int(score)))
    return entries


def expected_save(old, name, points):
    ranked = sorted(entries_of(old) + [(name, points)], key=lambda e: (-e[1], e[0]))[:10]
    return b"".join(b"%s;%d\n" % entry for entry in ranked)


def reads_as(content, wanted):
    """Whether the file holds the lines of wanted, followed by as many blank
    lines as may be, which a reader skips."""
    return content.rstrip(b"\n") == wanted.rstrip(b"\n")


def rewritten_in_place(old, new, block):
    """What a whole rewrite in place leaves of old: new, padded with line
    feeds to the old length, and cut at the first boundary of a block of
    that size after new if that comes before the old length."""
    cut = -(-len(new) // block) * block
    return new.ljust(len(old), b"\n")[:max(len(new), min(cut, len(old)))]


def play(folder, command, meanwhile=None):
    """Plays one right answer on three numbers through command, which ends
    in the game's own arguments, calling meanwhile with the process once
    the answer is given. Returns (status, stdout, stderr)."""
    game = players.Game(folder, command)
    game.answer_now()
    if meanwhile is not None:
        try:
            meanwhile(game.process)
        except BaseException:
            game.kill()
            raise
    return game.finish(timeout=120)


class Folder:
    """A scratch folder of one kind with a highscore file in it.

    normal: the player's own folder and file, saved by a rename;
    sticky: a sticky folder with another player's file, rewritten in place;
    group: a group folder with another player's file, rewritten in place."""

    KINDS = {  # folder mode, folder owner, file owner, file mode, group of both
        "normal": (0o755, NOBODY, NOBODY, 0o644, NOBODY),
        "sticky": (0o1777, 0, OTHER_PLAYER, 0o666, SHARED_GROUP),
        "group": (0o2775, 0, OTHER_PLAYER, 0o664, SHARED_GROUP),
    }

    def __init__(self, kind, content):
        folder_mode, folder_owner, file_owner, file_mode, group = self.KINDS[kind]
        self.path = tempfile.mkdtemp(prefix="pairhunt-faults-")
        os.chown(self.path, folder_owner, group)
        os.chmod(self.path, folder_mode)
        self.scores = os.path.join(self.path, "highscores.txt")
        with open(self.scores, "wb") as handle:
            handle.write(content)
        os.chown(self.scores, file_owner, group)
        os.chmod(self.scores, file_mode)

    def content(self):
        with open(self.scores, "rb") as handle:
            return handle.read()

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


def call_number(folder, syscall, pattern, extra=(), counted=None):
    """The number of the first call of syscall whose logged line matches
    pattern, or the n-th for (pattern, n), counted among all calls of
    syscall in one game played in folder, or None. Where syscall names
    several calls (traced together, as an injection into one needs), the
    calls of counted are the ones counted."""
    pattern, wanted = pattern if isinstance(pattern, tuple) else (pattern, 1)
    lines = strace_log(folder, syscall, extra)
    if counted is not None:
        lines = [line for line in lines if re.match(rb"(\d+ +)?%s\(" % counted.encode(), line)]
    matching = [number for number, line in enumerate(lines, start=1)
                if re.search(pattern.encode() if isinstance(pattern, str) else pattern, line)]
    return matching[wanted - 1] if len(matching) >= wanted else None


def strace_log(folder, syscall, extra=()):
    """Plays one game under strace, tracing syscall only, and returns the
    lines it logged for it, with file descriptors shown as paths."""
    log = os.path.join(tempfile.gettempdir(), "pairhunt-strace-%d.log" % os.getpid())
    try:
        play(folder, [STRACE, "-f", "-qq", "-y", "-o", log, "-e", "trace=" + syscall, *extra,
                      *AS_NOBODY_IN_SHARED_GROUP, PAIRHUNT, "anna"])
        with open(log, "rb") as handle:
            return [line for line in handle.read().split(b"\n") if b"(" in line]
    finally:
        if os.path.exists(log):
            os.remove(log)


class FaultTable(unittest.TestCase):
    # The route of a save: a new file renamed into place in the player's own
    # folder, or the old file rewritten in place in a shared one.
    ROUTE = {"normal": "rename", "sticky": "in place", "group": "in place"}
    ABSENT = "absent"  # the call is not made on that route
    KILLED = "killed"
    SAVED = "saved"  # status 0, the new list, nothing told
    NOT_SAVED = "not saved: "
    NOT_DURABLE = "saved, but it may not have reached the disk: "

    # (call, the first of its calls whose logged line matches the pattern, or
    #  (pattern, n) for the n-th, action, outcome on the rename route, outcome
    #  in place, or {"growing": ..., "shrinking": ...} where the two differ,
    #  and "growing" or "shrinking" for a call made only where the file does)
    CASES = [
        ("openat", rb"O_TMPFILE", "error=ENOSPC", SAVED, SAVED, None),
        ("openat", rb"O_TMPFILE", "error=EIO", NOT_SAVED + "Input/output error",
         NOT_SAVED + "Input/output error", None),
        ("flistxattr", rb"", "error=EIO", NOT_SAVED + "Input/output error",
         NOT_SAVED + "Input/output error", None),
        ("newfstatat", rb"\(deleted\)", "error=EIO", NOT_SAVED + "Input/output error",
         NOT_SAVED + "Input/output error", None),
        ("fchmod", rb"", "error=EPERM", SAVED, ABSENT, None),
        ("fchmod", rb"", "error=EIO", NOT_SAVED + "Input/output error", ABSENT, None),
        ("fchown", rb"", "error=EIO", ABSENT, NOT_SAVED + "Input/output error", None),
        ("pwritev", rb"", "error=EIO", NOT_SAVED + "Input/output error", NOT_SAVED + "Input/output error",
         None),
        ("pwritev", rb"", "error=ENOSPC", NOT_SAVED + "No space left on device",
         NOT_SAVED + "No space left on device", None),
        ("pwritev", rb"", "error=EINTR", SAVED, SAVED, None),
        ("pwrite64", rb"highscores\.txt>", "error=EINTR", ABSENT, SAVED, "growing"),
        ("fallocate", rb"", "error=ENOSPC", ABSENT, NOT_SAVED + "No space left on device", None),
        ("pwrite64", rb"highscores\.txt>", "error=ENOSPC", ABSENT, NOT_SAVED + "No space left on device",
         "growing"),
        ("fsync", rb"highscores\.txt>", "error=EIO", ABSENT,
         {"growing": NOT_SAVED + "Input/output error", "shrinking": NOT_DURABLE + "Input/output error"}, None),
        ("fsync", (rb"highscores\.txt>", 2), "error=EIO", ABSENT, NOT_DURABLE + "Input/output error", "growing"),
        ("fsync", rb"\(deleted\)", "error=EIO", NOT_SAVED + "Input/output error", ABSENT, None),
        ("fsync", rb"faults-\w+>\)", "error=EIO", NOT_DURABLE + "Input/output error", ABSENT, None),
        ("ftruncate", rb"", "error=EIO", ABSENT,
         "saved, but blank lines are left at its end: Input/output error", "shrinking"),
        ("linkat", rb"", "error=EIO", NOT_SAVED + "Input/output error", ABSENT, None),
        ("linkat", rb"", "error=EPERM", SAVED, ABSENT, None),
        ("renameat", rb"", "error=EIO", NOT_SAVED + "Input/output error", ABSENT, None),
        ("close", rb"\(deleted\)", "error=EIO", NOT_SAVED + "Input/output error", SAVED, None),
        ("renameat", rb"", "error=EPERM", SAVED, ABSENT, None),
        ("linkat", rb"", "signal=SIGKILL", KILLED, ABSENT, None),
        ("renameat", rb"", "signal=SIGKILL", KILLED, ABSENT, None),
        ("fsync", rb"faults-\w+>\)", "signal=SIGKILL", KILLED, ABSENT, None),
        ("pwritev", rb"", "signal=SIGKILL", KILLED, KILLED, None),
        ("pwrite64", rb"highscores\.txt>", "signal=SIGKILL", ABSENT, KILLED, "growing"),
        ("fsync", rb"highscores\.txt>", "signal=SIGKILL", ABSENT, KILLED, None),
        ("ftruncate", rb"", "signal=SIGKILL", ABSENT, KILLED, "shrinking"),
    ]

    def run_case(self, kind, size, old, case):
        syscall, pattern, action, on_rename, in_place, only = case
        expected = on_rename if self.ROUTE[kind] == "rename" else in_place
        if isinstance(expected, dict):
            expected = expected[size]
        if only and only != size:
            expected = self.ABSENT
        folder = Folder(kind, old)
        try:
            number = call_number(folder.path, syscall, pattern)
            if expected == self.ABSENT:
                self.assertIsNone(number, "the table says this call is not made")
                return
            self.assertIsNotNone(number, "the call is never made")
            folder.remove()
            folder = Folder(kind, old)
            inject = "inject=%s:%s:when=%d" % (syscall, action, number)
            status, output, told = play(folder.path, [STRACE, "-f", "-qq", "-o", "/dev/null", "-e",
                                                      inject, *AS_NOBODY_IN_SHARED_GROUP, PAIRHUNT, "anna"])
            points = POINTS.search(output)
            self.assertIsNotNone(points, output)
            new = expected_save(old, b"anna", int(points.group(1)))
            content = folder.content()
            self.assertTrue(reads_as(content, old) or reads_as(content, new),
                            "neither the old list nor the new one: %r" % content)
            told = told.decode()
            if expected == self.KILLED:
                self.assertEqual(status, -9)
            elif expected == self.SAVED:
                self.assertEqual((status, told), (0, ""))
                # A fault on the way to a new file can send the save in place.
                self.assertIn(content, (new, rewritten_in_place(old, new, os.stat(folder.scores).st_blksize)))
            else:
                self.assertEqual((status, told), (3, "%s: highscores.txt: %s\n" % (PAIRHUNT, expected)))
                if expected.startswith(self.NOT_SAVED):
                    self.assertEqual(content, old)
                else:
                    self.assertTrue(reads_as(content, new), content)
            if expected != self.KILLED:
                self.assertEqual(os.listdir(folder.path), ["highscores.txt"], "the game itself left these")
            saved = reads_as(content, new)
            status, _, told = play(folder.path, [*AS_NOBODY_IN_SHARED_GROUP, PAIRHUNT, "next"])
            self.assertEqual(status, 0, told)
            if expected == self.KILLED:
                self.assertRegex(told.decode(), BROKE_ITS_LOCK)
            else:
                self.assertEqual(told, b"", "the next game")
            self.assertEqual(os.listdir(folder.path), ["highscores.txt"])
            if saved:
                self.assertIn(b"anna;%s\n" % points.group(1), folder.content())
        finally:
            folder.remove()

    def test_every_fault_leaves_the_old_or_the_new_list_and_says_which(self):
        for kind in ("normal", "sticky", "group"):
            for size, old in (("growing", GROWING), ("shrinking", SHRINKING_PAST_A_BLOCK)):
                for case in self.CASES:
                    with self.subTest(folder=kind, file=size, call=case[0], at=case[1], action=case[2]):
                        self.run_case(kind, size, old, case)

    def test_a_copy_that_a_sync_kept_apart_stays_until_a_save_has_lasted(self):
        """The copy's results are merged into the list, but the list reaches
        the disk only with a save that lasts: where the first sync fails,
        the copy stays as it is, and only the failure is told."""
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "highscores.txt"), "wb") as handle:
                handle.write(GROWING)
            copy = os.path.join(folder, "highscores.sync-conflict-20261217-103045-ABCDEFG.txt")
            with open(copy, "wb") as handle:
                handle.write(b"dora;600\n")
            status, _, told = play(folder, [STRACE, "-f", "-qq", "-o", "/dev/null",
                                            "-e", "inject=fsync:error=EIO:when=1", PAIRHUNT, "carla"])
            self.assertEqual((status, told.decode()), (3, "%s: highscores.txt: %sInput/output error\n"
                                                      % (PAIRHUNT, self.NOT_SAVED)))
            with open(copy, "rb") as handle:
                self.assertEqual(handle.read(), b"dora;600\n")
            with open(os.path.join(folder, "highscores.txt"), "rb") as handle:
                self.assertEqual(handle.read(), GROWING)


class PowerCutModel:
    """The states that a power cut may leave of the folder's entries and of
    the files' data, from a save's logged calls.

    Writes since a file's last fsync reach the disk in order, the last of
    them perhaps with only some of its sectors; a sector is written whole or
    not at all, as disks promise. A write that makes a file longer may reach
    the disk before the length, which is metadata of its own: a filesystem
    orders a block's data before the commit that shows it, and a block the
    file already had is written whenever it is flushed. A cut to a shorter
    length may reach the disk before data written into blocks the file had;
    a cut within a block zeroes the rest of it, and the zeroes may reach the
    disk before the cut."""

    SECTOR = 512
    BLOCK = 4096  # the block of the filesystems that tests run on
    CALL = re.compile(rb"^\d+ +(\w+)\((.*)\) += (-?\d+)")
    FD = re.compile(rb"^(\d+)<(.*?)>")

    def __init__(self, folder, old):
        self.folder = folder.encode()
        self.data = {0: [old]}     # inode: its contents, first the one on disk
        self.synced = {0: 0}       # inode: how many of its contents are on disk
        self.cuts = {0: []}        # inode: (the content it made, the length) of each cut
        self.entries = [{b"highscores.txt": 0}]  # the folder's entries, first as on disk
        self.entries_synced = 0
        self.descriptors = {}
        self.next_inode = 1
        self.points = []           # (entry states on disk or lost, data states) after each call
        self.old_file_cut = []     # the points at which the old file was cut
        self.snapshot()

    @staticmethod
    def unescape(text):
        return bytes(int(code, 16) for code in re.findall(rb"\\x([0-9a-f]{2})", text))

    def inode_of(self, argument):
        match = self.FD.match(argument.strip())
        return self.descriptors.get(int(match.group(1))) if match else None

    def snapshot(self):
        self.points.append(([dict(state) for state in self.entries[self.entries_synced:]],
                            {inode: (list(contents[self.synced[inode]:]), contents[self.synced[inode]],
                                     [length for made, length in self.cuts[inode] if made > self.synced[inode]])
                             for inode, contents in self.data.items()}))

    def write(self, inode, offset, data):
        current = self.data[inode][-1]
        padded = current + b"\0" * max(0, offset - len(current))
        self.data[inode].append(padded[:offset] + data + padded[offset + len(data):])

    def change_entries(self, change):
        state = dict(self.entries[-1])
        change(state)
        self.entries.append(state)

    def feed(self, line):
        match = self.CALL.match(line)
        if not match or int(match.group(3)) < 0:
            return
        call, arguments, result = match.group(1), match.group(2), int(match.group(3))
        parts = arguments.split(b", ")
        if call == b"openat" and b"O_DIRECTORY" not in arguments and b"O_PATH" not in arguments:
            name = self.unescape(parts[1])
            made = b"O_CREAT" in arguments and name not in self.entries[-1]
            if rb"O_TMPFILE" in arguments or made:
                inode = self.next_inode
                self.next_inode += 1
                self.data[inode] = [b""]
                self.synced[inode] = 0
                self.cuts[inode] = []
                if made:
                    self.change_entries(lambda state: state.__setitem__(name, inode))
            else:
                inode = self.entries[-1].get(name)
            if inode is not None:
                self.descriptors[result] = inode
        elif call == b"close":
            self.descriptors.pop(int(self.FD.match(parts[0]).group(1)), None)
        elif call in (b"pwrite64", b"pwritev") and self.inode_of(parts[0]) is not None:
            pieces = re.findall(rb'iov_base="((?:\\x[0-9a-f]{2})*)"', arguments) if call == b"pwritev" \
                else [parts[1]]
            data = b"".join(self.unescape(piece) for piece in pieces)[:result]
            self.write(self.inode_of(parts[0]), int(parts[-1]), data)
        elif call == b"ftruncate" and self.inode_of(parts[0]) is not None:
            inode, length = self.inode_of(parts[0]), int(parts[1])
            current = self.data[inode][-1]
            block_end = min(len(current), -(-length // self.BLOCK) * self.BLOCK)
            if length < block_end:
                self.write(inode, length, b"\0" * (block_end - length))
            self.data[inode].append(self.data[inode][-1][:length].ljust(length, b"\0"))
            self.cuts[inode].append((len(self.data[inode]) - 1, length))
            if inode == 0:
                self.old_file_cut.append(len(self.points))
        elif call in (b"fsync", b"fdatasync"):
            inode = self.inode_of(parts[0])
            if inode is not None:
                self.synced[inode] = len(self.data[inode]) - 1
            elif self.unescape(self.FD.match(parts[0].strip()).group(2)) == self.folder:
                self.entries_synced = len(self.entries) - 1
        elif call == b"linkat":
            source = self.unescape(parts[1])
            target = self.unescape(parts[3])
            fd = re.match(rb"/proc/self/fd/(\d+)$", source)
            inode = self.descriptors.get(int(fd.group(1))) if fd else self.entries[-1].get(source)
            self.change_entries(lambda state: state.__setitem__(target, inode))
        elif call in (b"renameat", b"renameat2"):
            source, target = self.unescape(parts[1]), self.unescape(parts[3])
            self.change_entries(lambda state: state.__setitem__(target, state.pop(source)))
        elif call == b"unlinkat":
            name = self.unescape(parts[1])
            self.change_entries(lambda state: state.pop(name, None))
        else:
            return
        self.snapshot()

    @classmethod
    def contents_after_cut(cls, pending, on_disk, cuts):
        """Every content an inode may have after a cut: what is on disk, with
        the writes since then kept in order up to some point, the last of
        them with any of its sectors, at its length or at any length the
        file had since its sync; and each of those cut to the length of a
        cut not yet synced."""
        states = {on_disk}
        previous = on_disk
        lengths = {len(on_disk)}  # the lengths the file had since its sync
        for later in pending[1:]:
            states.add(later)
            if later != previous[:len(later)]:  # a write, which never makes a file shorter
                sectors = range(0, len(later), cls.SECTOR)
                assert len(sectors) <= 12, "too many sectors to combine"
                holes = previous.ljust(len(later), b"\0")
                for kept in itertools.product((False, True), repeat=len(sectors)):
                    mixed = b"".join((later if keep else holes)[start:start + cls.SECTOR]
                                     for start, keep in zip(sectors, kept))
                    states |= {mixed[:length] for length in lengths if length <= len(mixed)}
                    if kept[-1]:
                        states.add(mixed)
            lengths.add(len(later))
            previous = later
        return states | {state[:length].ljust(length, b"\0") for state in states for length in cuts}

    def states(self, point):
        """Every content that highscores.txt may have after a power cut right
        after the point-th call (None where the name stands for no file)."""
        entry_states, data = self.points[point]
        results = set()
        for entries in entry_states:
            inode = entries.get(b"highscores.txt")
            if inode is None:
                results.add(None)
                continue
            results |= self.contents_after_cut(*data[inode])
        return results


class CrashStates(unittest.TestCase):
    CALLS = "openat,close,pwrite64,pwritev,ftruncate,fsync,fdatasync,linkat,renameat,renameat2,unlinkat"

    def test_a_power_cut_at_any_call_leaves_the_old_or_the_new_list(self):
        """Either list may stand followed by blank lines, which a reader
        skips: a rewrite in place lengthens the file with them before it
        writes the new list, and leaves them after it up to a block's end."""
        files = (("growing", GROWING), ("shrinking", SHRINKING), ("shrinking past a block", SHRINKING_PAST_A_BLOCK),
                 ("entries past a block", ENTRIES_PAST_A_BLOCK))
        # A new file that can have no name until it is complete (O_TMPFILE
        # refused, as on NFS, SMB and FUSE) is named from the start.
        routes = (("normal", ()), ("normal", ("O_TMPFILE refused",)), ("sticky", ()))
        for (kind, named), (size, old) in itertools.product(routes, files):
            with self.subTest(route=FaultTable.ROUTE[kind], file=size, named=bool(named)):
                refused = ()
                if named:
                    folder = Folder(kind, old)
                    number = call_number(folder.path, "openat", rb"O_TMPFILE")
                    folder.remove()
                    self.assertIsNotNone(number, "no new file without a name was made")
                    refused = ("-e", "inject=openat:error=EOPNOTSUPP:when=%d" % number)
                folder = Folder(kind, old)
                log = folder.path + ".log"
                try:
                    status, output, told = play(folder.path, [
                        STRACE, "-f", "-qq", "-y", "-xx", "-s", "65536", "-o", log, *refused,
                        "-e", "trace=" + self.CALLS, *AS_NOBODY_IN_SHARED_GROUP, PAIRHUNT, "anna"])
                    self.assertEqual((status, told), (0, b""))
                    new = expected_save(old, b"anna", int(POINTS.search(output).group(1)))
                    self.assertEqual(folder.content(), new if kind == "normal"
                                     else rewritten_in_place(old, new, os.stat(folder.scores).st_blksize))
                    model = PowerCutModel(os.path.realpath(folder.path), old)
                    with open(log, "rb") as handle:
                        for line in handle.read().split(b"\n"):
                            model.feed(line)
                    self.assertGreater(len(model.points), 4, "too few calls recorded")
                    # A list whose entries lie in several sectors can tear
                    # while it is rewritten in place, sector by sector: of
                    # such a file, whose cut takes entries, only the states
                    # from the cut on are judged.
                    torn = kind == "sticky" and size == "entries past a block"
                    self.assertTrue(model.old_file_cut or not torn, "the file was not cut")
                    first = model.old_file_cut[0] if torn else 0
                    for point in range(first, len(model.points)):
                        for content in model.states(point):
                            self.assertTrue(content is not None and (reads_as(content, old) or reads_as(content, new)),
                                            "a cut after call %d of the save can leave %r" % (point, content))
                    self.assertTrue(all(reads_as(content, new) for content in model.states(len(model.points) - 1)),
                                    "a cut after the game ended with status 0 can lose its save")
                finally:
                    folder.remove()
                    if os.path.exists(log):
                        os.remove(log)


class NetworkAnswers(unittest.TestCase):
    """Answers that a network client gives the lock's calls where a local
    filesystem never would, each taken for what it means there: ENOENT from
    making the lock in a folder that is there is a lock that just went, to be
    made again; after five such answers in a row, a folder that takes no new
    lock under a scratch name either (as /proc's) leaves the game to the
    flock, and one that does take one holds a lock this client cannot see
    yet, waited for as any other; EIO from making a link where no name stands is a mount that
    takes no links (rclone's), where the lock is a folder; EACCES from flock on a file open for writing is another's lock,
    to be waited for."""

    BUSY = ("%s: highscores.txt: is busy: another game has held it for ten seconds; it is left as it is, and "
            "nothing is saved\n" % PAIRHUNT).encode()

    def test_each_answer_is_taken_for_what_it_means(self):
        cases = [  # the failing calls (call, which, error), at the lock's name only or anywhere; status,
            # words; how often a link was made (the lock's tries, and the try of a scratch name)
            ([("symlinkat", "1", "ENOENT")], False, 0, b"", 2),
            ([("symlinkat", "1..4", "ENOENT")], False, 0, b"", 5),
            ([("symlinkat", "1+", "ENOENT")], False, 0, b"", 6),
            ([("symlinkat", "1+", "ENOENT")], True, 3, self.BUSY, None),
            ([("symlinkat", "1+", "EIO")], False, 0, b"", 1),
            ([("flock", "1", "EACCES")], False, 0, b"", 1),
            ([("flock", "1..5", "EACCES")], False, 0, b"", 1),
        ]
        for failing, at_lock_only, status, told, made in cases:
            with self.subTest(failing=failing, at_lock_only=at_lock_only), tempfile.TemporaryDirectory() as folder:
                scores = os.path.join(folder, "highscores.txt")
                with open(scores, "wb") as handle:
                    handle.write(GROWING)
                trace = os.path.join(folder, "trace")
                calls = {call for call, _, _ in failing} | {"symlinkat", "unlinkat"}
                injected = [word for call, when, error in failing
                            for word in ("-e", "inject=%s:error=%s:when=%s" % (call, error, when))]
                began = time.monotonic()
                only = ("-P", locks.LOCK) if at_lock_only else ()
                result = play(folder, [STRACE, "-f", "-qq", "-o", trace, *only, "-e",
                                       "trace=" + ",".join(sorted(calls)), *injected, PAIRHUNT, "carla"])
                self.assertEqual((result[0], result[2]), (status, told))
                with open(trace) as handle:
                    calls = handle.read()
                os.remove(trace)
                if made is not None:
                    self.assertEqual(calls.count("symlinkat("), made, calls)
                else:
                    self.assertGreaterEqual(time.monotonic() - began, 10, "the lock unseen was waited for")
                held = re.search(r'unlinkat\(\d+, "%s", 0\) = 0' % re.escape(locks.LOCK), calls) is not None
                self.assertEqual(held, all(when != "1+" for _, when, _ in failing),
                                 "the lock was held to the end, or made at all")
                with open(scores, "rb") as handle:
                    self.assertEqual(b"carla;" in handle.read(), status == 0)
                self.assertEqual(os.listdir(folder), ["highscores.txt"])

    def test_a_link_refused_with_eio_where_a_lock_stands_meets_that_lock(self):
        """rclone's mount answers every link with EIO, also where a lock
        stands: the lock in the way is judged, not waited out as a lost
        server. One of a game that ended here is broken at once, and the
        lock made as a folder."""
        ended = subprocess.Popen(["true"])
        ended.wait()
        with tempfile.TemporaryDirectory() as folder:
            scores = os.path.join(folder, "highscores.txt")
            with open(scores, "wb") as handle:
                handle.write(GROWING)
            locks.plant(folder, locks.token(ended.pid))
            began = time.monotonic()
            status, _, told = play(folder, [STRACE, "-f", "-qq", "-o", "/dev/null", "-e", "trace=symlinkat",
                                            "-e", "inject=symlinkat:error=EIO", PAIRHUNT, "carla"])
            self.assertEqual(status, 0, told)
            self.assertRegex(told.decode(), locks.broke(PAIRHUNT, ended=True))
            self.assertLess(time.monotonic() - began, 5)
            with open(scores, "rb") as handle:
                self.assertIn(b"carla;", handle.read())
            self.assertEqual(os.listdir(folder), ["highscores.txt"])

    def test_a_fault_at_each_step_of_making_a_folder_lock_costs_no_wait(self):
        """Where a link answers EIO (rclone's mount), the lock is a folder
        that holds the game's text as the name of a folder inside. A fault
        at any step of making it, once, costs the game no wait for its own
        lock: one made without its text, or whose text does not show at the
        look back, is removed at once and made anew."""
        text = re.escape(locks.LOCK) + r"/[^\"]+"
        steps = [  # label, call, the call's line in a trace, error
            ("making the folder", "mkdirat", r'mkdirat\(\d+<[^>]*>, "%s"' % re.escape(locks.LOCK), "EIO"),
            ("opening it", "openat", r'openat\(\d+<[^>]*>, "%s", ' % re.escape(locks.LOCK), "EIO"),
            ("making the text", "mkdirat", r'mkdirat\(\d+<[^>]*%s>, "' % re.escape(locks.LOCK), "EIO"),
            ("the look back", "newfstatat", r'newfstatat\(\d+<[^>]*>, "%s"' % text, "ENOENT"),
            ("the look once made", "newfstatat", (r'newfstatat\(\d+<[^>]*>, "%s"' % text, 2), "ENOENT"),
        ]
        forced = ("-e", "inject=symlinkat:error=EIO")
        for label, call, line, error in steps:
            with self.subTest(label):
                folder = Folder("normal", GROWING)
                try:
                    number = call_number(folder.path, "symlinkat,mkdirat,openat,newfstatat", line, forced,
                                         counted=call)
                    self.assertIsNotNone(number, "no such step")
                    folder.remove()
                    folder = Folder("normal", GROWING)
                    began = time.monotonic()
                    status, output, told = play(folder.path, [
                        STRACE, "-f", "-qq", "-o", "/dev/null", *forced, "-e",
                        "inject=%s:error=%s:when=%d" % (call, error, number), *AS_NOBODY_IN_SHARED_GROUP,
                        PAIRHUNT, "carla"])
                    self.assertEqual((status, told), (0, b""))
                    self.assertLess(time.monotonic() - began, 5)
                    self.assertEqual(folder.content(),
                                     expected_save(GROWING, b"carla", int(POINTS.search(output).group(1))))
                    self.assertEqual(os.listdir(folder.path), ["highscores.txt"])
                finally:
                    folder.remove()

    def test_a_lock_whose_link_shows_no_text_is_of_a_game_unknown(self):
        """A mapped 9p share shows its host's links as links whose text
        cannot be read: such a lock is judged by its age alone, as a lock of
        a game unknown. Here the lock names a live process of this machine,
        which would be waited for, but its text reads as the error given, in
        the judge's two looks and the look after the rename that breaks it:
        ten seconds old, it is broken."""
        for error in ("ELOOP", "EINVAL"):
            with self.subTest(error=error), tempfile.TemporaryDirectory() as folder:
                scores = os.path.join(folder, "highscores.txt")
                with open(scores, "wb") as handle:
                    handle.write(GROWING)
                locks.plant(folder, locks.token(os.getpid()), age=20)
                status, _, told = play(folder, [STRACE, "-f", "-qq", "-o", "/dev/null",
                                                "-e", "inject=readlinkat:error=%s:when=1..3" % error,
                                                PAIRHUNT, "carla"])
                self.assertEqual(status, 0, told)
                self.assertRegex(told.decode(), locks.broke(PAIRHUNT, ended=False))
                with open(scores, "rb") as handle:
                    self.assertIn(b"carla;", handle.read())
                self.assertEqual(os.listdir(folder), ["highscores.txt"])

    def test_a_file_whose_attributes_cannot_be_looked_at_is_rewritten_in_place(self):
        """rclone's mount answers EIO to every look at an attribute: what
        the file has cannot be carried over to a new one, so the old file
        is rewritten, which keeps it."""
        with tempfile.TemporaryDirectory() as folder:
            scores = os.path.join(folder, "highscores.txt")
            with open(scores, "wb") as handle:
                handle.write(GROWING)
            before = os.stat(scores).st_ino
            status, output, told = play(folder, [
                STRACE, "-f", "-qq", "-o", "/dev/null", "-e", "inject=fgetxattr,flistxattr:error=EIO",
                PAIRHUNT, "carla"])
            self.assertEqual((status, told), (0, b""))
            with open(scores, "rb") as handle:
                self.assertEqual(handle.read(), expected_save(GROWING, b"carla", int(POINTS.search(output).group(1))))
            self.assertEqual(os.stat(scores).st_ino, before, "the file was rewritten in place")
            self.assertEqual(os.listdir(folder), ["highscores.txt"])

    def test_a_denied_rename_waits_for_the_old_files_place_to_be_freed(self):
        """The kernel's SMB client answers a rename over a file that a game
        holds open by removing that file, and denies the rename until the
        last game lets go of it: the game waits for the place, which the
        other games that wait for the flock may take a second to free. Here
        the lock beside the file is refused, the file goes while strace
        holds the new file's sync, and the rename is denied 100 times, about
        a second: the new file then takes the place."""
        with tempfile.TemporaryDirectory() as folder:
            scores = os.path.join(folder, "highscores.txt")
            with open(scores, "wb") as handle:
                handle.write(GROWING)

            def remove(tracer):
                self.assertTrue(tracing.wait_until_held(tracer), "the game was never held")
                os.remove(scores)

            status, output, told = play(folder, [
                STRACE, "-f", "-qq", "-o", "/dev/null", *Interrupts.LOCK_ELSEWHERE,
                "-e", "inject=fsync:delay_enter=500000:when=1", "-e", "inject=renameat:error=EACCES:when=1..100",
                PAIRHUNT, "carla"], meanwhile=remove)
            self.assertEqual((status, told), (0, b""))
            with open(scores, "rb") as handle:
                self.assertEqual(handle.read(), expected_save(GROWING, b"carla", int(POINTS.search(output).group(1))))
            self.assertEqual(os.listdir(folder), ["highscores.txt"])


    def reopening_after_denial(self, folder, denied):
        """The number of the openat that opens the file again, for the
        rewrite in place, after the rename that denied was denied."""
        opened = [line for line in strace_log(folder.path, "openat,renameat", denied) if b" openat(" in line]
        again = [at for at, line in enumerate(opened, start=1)
                 if re.search(rb'"highscores\.txt", O_RDWR\|O_NOCTTY', line)]
        self.assertTrue(again, "the file was never opened again")
        return again[0]

    def test_a_file_that_loses_its_name_after_a_denied_rename_is_not_written(self):
        """After a denied rename the game opens the old file again to
        rewrite it in place; a file that has lost its last name by then
        would take the list with it, so it is not written, and that is told.
        strace holds the game right after it opened the file again, while
        the file is removed."""
        denied = ("-e", "inject=renameat:error=EACCES")
        folder = Folder("normal", GROWING)
        try:
            number = self.reopening_after_denial(folder, denied)
            folder.remove()
            folder = Folder("normal", GROWING)

            def remove(tracer):
                self.assertTrue(tracing.wait_until_held(tracer), "the game was never held")
                os.remove(folder.scores)

            status, _, told = play(folder.path, [
                STRACE, "-f", "-qq", "-o", "/dev/null", *denied, "-e",
                "inject=openat:delay_exit=1000000:when=%d" % number, *AS_NOBODY_IN_SHARED_GROUP, PAIRHUNT, "carla"],
                meanwhile=remove)
            self.assertEqual((status, told), (3, b"%s: highscores.txt: not saved: No such file or directory\n"
                                                 % PAIRHUNT.encode()))
            self.assertEqual(os.listdir(folder.path), [])
        finally:
            folder.remove()

    def test_a_file_that_replaced_the_old_one_after_a_denied_rename_is_merged_not_rewritten(self):
        """After a denied rename the game opens the name again to rewrite
        the old file in place; a file that took the name meanwhile holds
        entries the game has not read, and a list written over it would
        lose them: it is merged, and the save made into it. strace holds
        the game just before it opens the name again, while another file
        is renamed over it."""
        denied = ("-e", "inject=renameat:error=EACCES")
        folder = Folder("normal", GROWING)
        try:
            number = self.reopening_after_denial(folder, denied)
            folder.remove()
            folder = Folder("normal", GROWING)
            replacement = b"zed;2999\n"

            def replace(tracer):
                self.assertTrue(tracing.wait_until_held(tracer), "the game was never held")
                other = os.path.join(folder.path, "other")
                with open(other, "wb") as handle:
                    handle.write(replacement)
                os.chown(other, NOBODY, NOBODY)
                os.rename(other, folder.scores)

            status, output, told = play(folder.path, [
                STRACE, "-f", "-qq", "-o", "/dev/null", *denied, "-e",
                "inject=openat:delay_enter=1000000:when=%d" % number, *AS_NOBODY_IN_SHARED_GROUP, PAIRHUNT,
                "carla"], meanwhile=replace)
            self.assertEqual((status, told), (0, b""))
            self.assertEqual(folder.content(), expected_save(replacement, b"carla",
                                                             int(POINTS.search(output).group(1))))
        finally:
            folder.remove()


class FirstLook(unittest.TestCase):
    """Before the lock beside the file is made, the file's name is only
    looked at, never opened, not even with O_PATH: a network client keeps
    a file that is open while another game renames a new one over it under
    a hidden name (".nfs..."), which a game killed then leaves behind."""

    def test_the_file_is_opened_only_under_the_lock(self):
        for linked in (False, True):
            with self.subTest(linked=linked), tempfile.TemporaryDirectory() as folder:
                target = os.path.join(folder, "kept.txt" if linked else "highscores.txt")
                with open(target, "wb") as handle:
                    handle.write(GROWING)
                if linked:
                    os.symlink("kept.txt", os.path.join(folder, "highscores.txt"))
                trace = os.path.join(folder, "trace")
                status, _, told = play(folder, [STRACE, "-f", "-qq", "-o", trace, "-e", "trace=openat,symlinkat",
                                                PAIRHUNT, "carla"])
                self.assertEqual((status, told), (0, b""))
                with open(trace) as handle:
                    calls = [line for line in handle.read().split("\n") if "(" in line]
                os.remove(trace)
                lock = '".kept.txt.lock"' if linked else '"%s"' % locks.LOCK
                locked = next(at for at, line in enumerate(calls) if "symlinkat(" in line and lock in line)
                opened = [at for at, line in enumerate(calls)
                          if "openat(" in line and ('"highscores.txt"' in line or '"kept.txt"' in line)]
                self.assertTrue(opened, calls)
                self.assertGreater(min(opened), locked, calls[:locked + 1])


    def test_a_link_swapped_while_it_is_read_is_not_followed(self):
        """The player's own link, swapped for another user's while the game
        reads where it points (strace holds the read), is told as a name
        that could not be read, and neither target is written."""
        with tempfile.TemporaryDirectory() as folder:
            os.chown(folder, NOBODY, NOBODY)
            kept, stolen = os.path.join(folder, "kept.txt"), os.path.join(folder, "stolen.txt")
            for path in (kept, stolen):
                with open(path, "wb") as handle:
                    handle.write(GROWING)
                os.chown(path, NOBODY, NOBODY)
            scores = os.path.join(folder, "highscores.txt")
            os.symlink("kept.txt", scores)
            os.lchown(scores, NOBODY, NOBODY)

            def swap(tracer):
                self.assertTrue(tracing.wait_until_held(tracer), "the game was never held")
                planted = os.path.join(folder, "planted")
                os.symlink("stolen.txt", planted)
                os.lchown(planted, OTHER_PLAYER, OTHER_PLAYER)
                os.rename(planted, scores)

            status, _, told = play(folder, [STRACE, "-f", "-qq", "-o", "/dev/null", "-e",
                                            "inject=readlinkat:delay_enter=1000000:when=1", *players.AS_NOBODY,
                                            PAIRHUNT, "carla"], meanwhile=swap)
            self.assertEqual((status, told), (3, b"%s: highscores.txt: cannot be read: Resource temporarily "
                                                 b"unavailable; it is left as it is, and nothing is saved\n"
                                                 % PAIRHUNT.encode()))
            for path in (kept, stolen):
                with open(path, "rb") as handle:
                    self.assertEqual(handle.read(), GROWING, path)


class StaleHandle(unittest.TestCase):
    """ESTALE from a look at the file says that its name now stands for
    another file, as a GlusterFS client tells it: the game opens the name
    again, and tells it only once the tries are used up, with the real
    reason. A failed fstat of the file is told as one that cannot be read,
    never as one that is no regular file."""

    def test_a_stale_handle_is_opened_again_and_told_only_when_it_stays(self):
        left_alone = b"%s: highscores.txt: %%s; it is left as it is, and nothing is saved\n" % PAIRHUNT.encode()
        cases = [  # the call, which of its calls on the file fail, error, status, words
            ("flock", "1", "ESTALE", 0, b""),
            ("flock", "1..3", "ESTALE", 0, b""),
            ("flock", "1..5", "ESTALE", 0, b""),  # five times opened again: the last try holds
            ("flock", "1..6", "ESTALE", 3, left_alone % b"cannot be locked: Stale file handle"),
            ("flock", "1+", "ESTALE", 3, left_alone % b"cannot be locked: Stale file handle"),
            ("newfstatat", "1", "ESTALE", 0, b""),
            ("newfstatat", "1+", "ESTALE", 3, left_alone % b"cannot be read: Stale file handle"),
            ("newfstatat", "1", "EIO", 3, left_alone % b"cannot be read: Input/output error"),
            # The look past the caches, on the open file.
            ("statx", "1", "ESTALE", 0, b""),
            ("statx", "1+", "ESTALE", 3, left_alone % b"cannot be read: Stale file handle"),
        ]
        for call, when, error, status, told in cases:
            with self.subTest(call=call, when=when, error=error), tempfile.TemporaryDirectory() as folder:
                scores = os.path.join(folder, "highscores.txt")
                with open(scores, "wb") as handle:
                    handle.write(GROWING)
                result = play(folder, [STRACE, "-f", "-qq", "-o", "/dev/null", "-P", os.path.realpath(scores),
                                       "-e", "trace=" + call, "-e", "inject=%s:error=%s:when=%s" % (call, error, when),
                                       PAIRHUNT, "carla"])
                self.assertEqual((result[0], result[2]), (status, told))
                with open(scores, "rb") as handle:
                    content = handle.read()
                self.assertEqual(content, GROWING if status else content)
                self.assertEqual(b"carla;" in content, status == 0, content)
                self.assertEqual(os.listdir(folder), ["highscores.txt"])

    def test_a_name_found_missing_at_the_check_is_opened_again_not_refused(self):
        """ENOENT from the look at the name once the file is locked says the
        file was removed meanwhile, not that the handle went stale: the name
        is opened again (and the file made anew), and the save goes on."""
        folder = Folder("normal", GROWING)
        try:
            number = call_number(folder.path, "newfstatat", (rb'"highscores\.txt".*AT_SYMLINK_NOFOLLOW', 2))
            self.assertIsNotNone(number, "the name is never looked at once the file is locked")
            folder.remove()
            folder = Folder("normal", GROWING)
            status, output, told = play(folder.path, [
                STRACE, "-f", "-qq", "-o", "/dev/null", "-e", "inject=newfstatat:error=ENOENT:when=%d" % number,
                *AS_NOBODY_IN_SHARED_GROUP, PAIRHUNT, "carla"])
            self.assertEqual((status, told), (0, b""))
            self.assertEqual(folder.content(), expected_save(GROWING, b"carla", int(POINTS.search(output).group(1))))
            self.assertEqual(os.listdir(folder.path), ["highscores.txt"])
        finally:
            folder.remove()

    def test_a_file_found_replaced_at_the_save_is_merged_anew_once(self):
        """ESTALE once the save has begun, before anything of the file was
        written, says it was replaced after it was read: the game opens it
        again, once, merges what now stands there into its list as it was
        before the first read, and saves that. The last rows change the
        folder while strace holds the game's rename. A file replaced: the
        saved list is the new file's with the game's result, and the first
        read's entries that the new file dropped stay dropped. A file
        removed from a folder that then takes no new one: that is told."""
        replacement = b"zed;5000\n"
        told_as = b"%s: highscores.txt: %%s\n" % PAIRHUNT.encode()
        cases = [  # folder, the call and its failing calls, what happens meanwhile, saved, words
            ("normal", "renameat", "1", None, True, b""),
            ("normal", "renameat", "1+", None, False, told_as % b"not saved: Stale file handle"),
            ("sticky", "fallocate", "1", None, True, b""),
            ("normal", "renameat", "1", "replaced", True, b""),
            ("normal", "renameat", "1", "removed", False, told_as % b"cannot be created: Permission denied"),
        ]
        for kind, call, when, meanwhile, saved, words in cases:
            with self.subTest(folder=kind, call=call, when=when, meanwhile=meanwhile):
                folder = Folder(kind, GROWING)
                try:
                    delay = ":delay_enter=2000000" if meanwhile else ""

                    def change(tracer):
                        self.assertTrue(tracing.wait_until_held(tracer), "the game was never held")
                        if meanwhile == "removed":
                            os.remove(folder.scores)
                            os.chmod(folder.path, 0o555)
                            return
                        with open(folder.scores + ".new", "wb") as handle:
                            handle.write(replacement)
                        os.chown(folder.scores + ".new", NOBODY, NOBODY)
                        os.rename(folder.scores + ".new", folder.scores)

                    status, output, told = play(folder.path, [
                        STRACE, "-f", "-qq", "-o", "/dev/null", "-e",
                        "inject=%s:error=ESTALE%s:when=%s" % (call, delay, when), *AS_NOBODY_IN_SHARED_GROUP, PAIRHUNT, "carla"],
                        meanwhile=change if meanwhile else None)
                    self.assertEqual((status, told), (0 if saved else 3, words))
                    points = int(POINTS.search(output).group(1))
                    if meanwhile == "removed":
                        self.assertFalse(os.path.exists(folder.scores))
                        # Neither the lock nor the first try's new file can
                        # go from a folder that takes no change; the next
                        # game's sweep takes them once it does.
                        self.assertTrue(all(name.startswith(".highscores.txt.") or name == locks.LOCK
                                            for name in os.listdir(folder.path)), os.listdir(folder.path))
                        continue
                    if saved:
                        old = replacement if meanwhile == "replaced" else GROWING
                        self.assertTrue(reads_as(folder.content(), expected_save(old, b"carla", points)),
                                        folder.content())
                    else:
                        self.assertEqual(folder.content(), GROWING)
                    self.assertEqual(os.listdir(folder.path), ["highscores.txt"])
                finally:
                    os.chmod(folder.path, 0o755)
                    folder.remove()


class Interrupts(unittest.TestCase):
    """Ctrl-C ends every wait of the save at once, whatever the filesystem
    answers meanwhile: the game, seen in a pause of its wait, is sent
    SIGINT, and must end within 0.2 s, saying that the wait was
    interrupted, and leave the file as it was. The signal, held back while
    the game saves, then takes effect."""

    LOCK_ELSEWHERE = ("-e", "inject=symlinkat,mkdirat:error=EOPNOTSUPP")

    def test_sigint_ends_every_wait_at_once(self):
        cases = [  # the wait, strace's injections, the file as the game leaves it
            ("a live lock", (), GROWING),
            ("EIO from making the lock", ("-e", "inject=symlinkat,mkdirat:error=EIO"), GROWING),
            ("ENOENT from mkdir", ("-e", "inject=symlinkat:error=EOPNOTSUPP",
                                   "-e", "inject=mkdirat:error=ENOENT:delay_exit=30000"), GROWING),
            ("EACCES from flock", ("-e", "inject=flock:error=EACCES"), GROWING),
            ("a stale handle retried", ("-e", "inject=flock:error=ESTALE"), GROWING),
            ("a refused rename's freed place", self.LOCK_ELSEWHERE + (
                "-e", "inject=fsync:delay_enter=500000:when=1", "-e", "inject=renameat:error=EACCES"), None),
        ]
        words = b"%s: highscores.txt: the wait for another game to release it was interrupted; " \
                b"it is left as it is, and nothing is saved\n" % PAIRHUNT.encode()
        for wait, injections, left in cases:
            with self.subTest(wait=wait), tempfile.TemporaryDirectory() as folder:
                scores = os.path.join(folder, "highscores.txt")
                with open(scores, "wb") as handle:
                    handle.write(GROWING)
                if wait == "a live lock":
                    locks.plant(folder, locks.token(os.getpid()))
                ended = {}

                def interrupt(tracer):
                    if left is None:
                        # The old file loses its name while the new one is
                        # synced, as an SMB client's refused rename takes it.
                        self.assertTrue(tracing.wait_until_held(tracer), "the game was never held")
                        os.remove(scores)
                    game = tracing.wait_until_pausing(tracer)
                    self.assertIsNotNone(game, "the game never waited")
                    os.kill(game, signal.SIGINT)
                    sent = time.monotonic()
                    tracer.wait(timeout=60)
                    ended["after"] = time.monotonic() - sent

                status, _, told = play(folder, [STRACE, "-f", "-qq", "-o", "/dev/null", *injections,
                                                PAIRHUNT, "carla"], meanwhile=interrupt)
                self.assertLess(ended["after"], 0.2)
                self.assertEqual((status, told), (-signal.SIGINT, words))
                if left is None:
                    self.assertFalse(os.path.exists(scores))
                else:
                    with open(scores, "rb") as handle:
                        self.assertEqual(handle.read(), left)
                planted = [locks.LOCK] if wait == "a live lock" else []
                self.assertEqual(sorted(os.listdir(folder)), sorted(["highscores.txt"] * (left is not None) + planted))


class PersistentFaults(unittest.TestCase):
    """A call that keeps failing, as a client's that has lost its server
    does: from one of its calls after the answer is read on, every time or
    every third time, for each call the save makes and each error it may
    answer. Whatever fails, the game ends within the bound of its waits,
    Ctrl-C ends it at once, the file reads as its old list or the new one
    (the old only where the game says so and names the file), and the next
    game saves and leaves nothing beside the file."""

    ERRORS = {
        "openat": ("EIO", "ESTALE", "ENOSPC", "EACCES"),
        "newfstatat": ("EIO", "ESTALE", "EACCES"),
        "statx": ("EIO", "ESTALE"),
        "read": ("EIO", "ESTALE"),
        "close": ("EIO",),
        "fstatfs": ("EIO", "ENOSYS"),
        "symlinkat": ("EIO", "EACCES", "ENOSPC", "EOPNOTSUPP"),
        "readlinkat": ("EIO", "ESTALE"),
        "fcntl": ("EIO",),
        "flock": ("EIO", "ENOLCK", "ESTALE", "EOPNOTSUPP"),
        "getdents64": ("EIO", "ESTALE"),
        "faccessat2": ("EIO", "EACCES"),
        "fgetxattr": ("EIO", "EOPNOTSUPP"),
        "flistxattr": ("EIO", "EOPNOTSUPP"),
        "fchmod": ("EIO", "EPERM"),
        "fchown": ("EIO", "EPERM"),
        "pwritev": ("EIO", "ENOSPC"),
        "pwrite64": ("EIO", "ENOSPC"),
        "fallocate": ("EIO", "ENOSPC", "EOPNOTSUPP"),
        "fsync": ("EIO", "ENOSPC"),
        "ftruncate": ("EIO", "EPERM"),
        "linkat": ("EIO", "EPERM", "ENOSPC"),
        "renameat": ("EIO", "EPERM", "EACCES"),
        "unlinkat": ("EIO", "EACCES", "EPERM"),
    }
    # The longest a game may take with no other game in its way: the lock
    # beside the file waited for ten seconds, the open under it ten more,
    # and five to remove the lock at the end, with a second to spare.
    BOUND = 26.0
    INTERRUPT_AFTER = 1.5
    INTERRUPT_ENDS_WITHIN = 0.5
    READ_ANSWER = re.compile(rb"^\d+ +read\(0<")
    CALL = re.compile(rb"^\d+ +(\w+)\(")

    @classmethod
    def calls_after_the_answer(cls, kind, old):
        """(call, its occurrence number) for each call of ERRORS that a game
        makes after it has read the answer."""
        folder = Folder(kind, old)
        try:
            lines = strace_log(folder.path, "all")
        finally:
            folder.remove()
        answer = max(number for number, line in enumerate(lines) if cls.READ_ANSWER.match(line))
        seen, calls = {}, []
        for number, line in enumerate(lines):
            match = cls.CALL.match(line)
            if not match:
                continue
            call = match.group(1).decode()
            seen[call] = seen.get(call, 0) + 1
            if number > answer and call in cls.ERRORS:
                calls.append((call, seen[call]))
        return calls

    def watcher(self, interrupt, timing):
        """What watches a game once it is answered: where interrupt says so,
        SIGINT 1.5 s after the answer to a game still running, else a wait
        for its end within BOUND. Sets timing's "after answer" and "after
        interrupt" to the seconds they took."""
        def watch(tracer):
            answered = time.monotonic()
            try:
                tracer.wait(timeout=self.INTERRUPT_AFTER if interrupt else self.BOUND)
            except subprocess.TimeoutExpired:
                if not interrupt:
                    raise AssertionError("still running %.0f s after the answer" % self.BOUND)
                game = tracing.game_of(tracer)
                if game is not None:
                    os.kill(game, signal.SIGINT)
                sent = time.monotonic()
                try:
                    tracer.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    raise AssertionError("still running 10 s after SIGINT")
                timing["after interrupt"] = time.monotonic() - sent
            timing["after answer"] = time.monotonic() - answered
        return watch

    def run_case(self, kind, old, call, number, error, every, interrupt):
        """Plays one game with the fault, sending SIGINT 1.5 s after the
        answer where interrupt says so; returns what went wrong, or None, and
        how long the game ran after the answer."""
        folder = Folder(kind, old)
        try:
            inject = "inject=%s:error=%s:when=%d+%d" % (call, error, number, every)
            timing = {}
            watch = self.watcher(interrupt, timing)
            status, output, told = play(folder.path, [STRACE, "-f", "-qq", "-o", "/dev/null", "-e", inject,
                                                      *AS_NOBODY_IN_SHARED_GROUP, PAIRHUNT, "anna"], watch)
            took = timing["after answer"]
            if timing.get("after interrupt", 0) > self.INTERRUPT_ENDS_WITHIN:
                return "SIGINT ended it only after %.2f s" % timing["after interrupt"], took
            points = POINTS.search(output)
            if points is None:
                return "no points shown: %r" % output, took
            new = expected_save(old, b"anna", int(points.group(1)))
            content = folder.content()
            if not reads_as(content, new):
                if not reads_as(content, old):
                    return "neither the old list nor the new one: %r" % content, took
                if status not in (3, -signal.SIGINT) or b"highscores.txt: " not in told:
                    return "the old list kept, with status %d and the words %r" % (status, told), took
            status, _, next_told = play(folder.path, [*AS_NOBODY_IN_SHARED_GROUP, PAIRHUNT, "next"])
            if status != 0 or b"next;" not in folder.content():
                return "the next game: status %d, %r" % (status, next_told), took
            if os.listdir(folder.path) != ["highscores.txt"]:
                return "left beside the file: %s" % sorted(os.listdir(folder.path)), took
            return None, took
        except AssertionError as failure:
            return str(failure), self.BOUND
        finally:
            folder.remove()

    def test_a_look_at_the_name_that_keeps_failing_ends_at_the_deadline(self):
        """The look that the name still stands for the locked file fails
        every third time, as the reopens come round to it: told at the
        deadline of the open, with the look's own reason, the lock released;
        and Ctrl-C ends the wait at once."""
        interrupted = b"%s: highscores.txt: the wait for another game to release it was interrupted; " \
                      b"it is left as it is, and nothing is saved\n" % PAIRHUNT.encode()
        unreadable = b"%s: highscores.txt: cannot be read: Input/output error; " \
                     b"it is left as it is, and nothing is saved\n" % PAIRHUNT.encode()
        folder = Folder("normal", GROWING)
        try:
            look = call_number(folder.path, "newfstatat", (rb'highscores\.txt", .*AT_SYMLINK_NOFOLLOW', 2))
            self.assertIsNotNone(look)
        finally:
            folder.remove()
        for interrupt, words in ((False, unreadable), (True, interrupted)):
            with self.subTest(interrupt=interrupt):
                folder = Folder("normal", GROWING)
                ended = {}
                watch = self.watcher(interrupt, ended)

                try:
                    status, _, told = play(folder.path, [
                        STRACE, "-f", "-qq", "-o", "/dev/null", "-e",
                        "inject=newfstatat:error=EIO:when=%d+3" % look, *AS_NOBODY_IN_SHARED_GROUP, PAIRHUNT,
                        "anna"], watch)
                    self.assertEqual((status, told), (-signal.SIGINT if interrupt else 3, words))
                    if interrupt:
                        self.assertLess(ended["after interrupt"], self.INTERRUPT_ENDS_WITHIN)
                    else:
                        self.assertGreater(ended["after answer"], 9.0)
                        self.assertLess(ended["after answer"], 12.0)
                    self.assertEqual(folder.content(), GROWING)
                    self.assertEqual(os.listdir(folder.path), ["highscores.txt"])
                finally:
                    folder.remove()

    def test_every_persistent_fault_ends_in_bound_and_keeps_a_list(self):
        cases = []
        for kind in ("normal", "sticky"):
            for size, old in (("growing", GROWING), ("shrinking", SHRINKING_PAST_A_BLOCK)):
                for call, number in self.calls_after_the_answer(kind, old):
                    for error in self.ERRORS[call]:
                        for every in (1, 3):
                            cases.append((kind, size, old, call, number, error, every))
        self.assertGreater(len(cases), 1000, "the save's calls were not found")

        def run(case):
            kind, _, old, call, number, error, every = case
            found, took = self.run_case(kind, old, call, number, error, every, interrupt=False)
            if found is None and took > self.INTERRUPT_AFTER:
                found, _ = self.run_case(kind, old, call, number, error, every, interrupt=True)
            return case, found

        failures = []
        with concurrent.futures.ThreadPoolExecutor(max_workers=6) as pool:
            for case, found in pool.map(run, cases):
                if found is not None:
                    failures.append("%s %s, %s %s every %d from %d: %s"
                                    % (case[0], case[1], case[3], case[5], case[6], case[4], found))
        self.assertEqual(failures, [], "\n".join(failures))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[2:])
