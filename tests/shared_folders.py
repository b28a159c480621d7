#!/usr/bin/env python3
"""One folder shared by several machines: two mounts of one folder stand for
two machines, through an sshd of the test's own and sshfs, or through an smbd
of the test's own and smbnetfs.

Games that answer together, alternating between the mounts, must lose no
result and leave nothing in the folder; a lock left by a game that died is
broken once it is stale, by exactly one game. Everything is unmounted and
the sshd stopped, whatever happens. A missing sshd, sshfs or FUSE device
fails the test with a message; nothing is skipped.

usage: shared_folders.py PAIRHUNT TwoMachines|SmbShares|Bindfs|Rclone|Davfs2|Syncthing|GlusterVolume|MooseFS|CephFS [TEST ...]
"""
import fcntl
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import types
import unittest
import urllib.request
import uuid

import locks
import players

PAIRHUNT = os.path.abspath(sys.argv[1])
LOCK = locks.LOCK
SSHD = "/usr/sbin/sshd"
APACHE = "/usr/sbin/apache2"
SMBD = "/usr/sbin/smbd"
# The kernel keeps names and attributes of a FUSE mount for a second, which
# hides another machine's new file: the README asks for both to be off.
SMBNETFS_OPTIONS = os.environ.get("PAIRHUNT_SMBNETFS_OPTIONS", "attr_timeout=0,entry_timeout=0,negative_timeout=0")
# The GlusterFS client cache that keeps the handle of a file another client
# has replaced; the README asks for it off.
GLUSTER_HOST = "pairhunt-brick"
GLUSTER_MOUNT_OPTIONS = "attribute-timeout=0,entry-timeout=0,negative-timeout=0"
GLUSTER_CACHES = ("performance.quick-read", "performance.io-cache", "performance.read-ahead",
                  "performance.stat-prefetch", "performance.open-behind")
# sshfs keeps names and attributes in a cache of its own for 20 seconds, and
# the kernel keeps them for one: both hide the other machine's changes, so
# the README asks for both to be off.
SSHFS_OPTIONS = os.environ.get("PAIRHUNT_SSHFS_OPTIONS", "dir_cache=no,attr_timeout=0,entry_timeout=0")
# Options beyond the defaults for the MooseFS mounts, to measure what they
# do (",mfsentrycacheto=1", say); the test runs with the defaults.
MFSMOUNT_OPTIONS = os.environ.get("PAIRHUNT_MFSMOUNT_OPTIONS", "")
# Lines for the Ceph cluster's settings beyond the defaults, written after
# its [client] section ("client_caps_release_delay = 1", or "[mds]" and
# "mds_tick_interval = 1"), to measure what they do.
CEPH_OPTIONS = [line for line in os.environ.get("PAIRHUNT_CEPH_OPTIONS", "").split("\n") if line]
BROKE = locks.broke(PAIRHUNT, ended=True)
HELD_TOO_LONG = locks.broke(PAIRHUNT, ended=False)


class Game(players.Game):
    """A game on three numbers, players.Game's, as name behind wrapper;
    finish gives what it printed after the answer, and its words as text."""

    def __init__(self, folder, name, wrapper=(), told_on_terminal=False):
        super().__init__(folder, [*wrapper, PAIRHUNT, name], told_on_terminal=told_on_terminal)
        if not self.reached:
            raise AssertionError("game ended before the guess prompt: %r" % self.shown)

    def finish(self, timeout=60):
        status, output, told = super().finish(timeout)
        return status, output[len(self.shown):], told.decode()


class MountedTwice:
    """A kind of shared folder: the subclass mounts one folder, cls.folder,
    twice, as cls.mounts."""

    @classmethod
    def setUpClass(cls):
        """Checks what the kind needs, then makes cls.work and has the kind
        start its server and mount the folder twice; whatever fails, what
        was started is stopped again (tearDownClass)."""
        for needed, why in cls.needs():
            if not needed or not os.path.exists(needed):
                raise AssertionError("%s needs %s (.ci/run installs the packages)" % (cls.__name__, why))
        cls.work = tempfile.mkdtemp(prefix="pairhunt-%s-" % cls.__name__.lower())
        cls.mounts = []
        try:
            cls.serve_and_mount()
        except BaseException:
            cls.tearDownClass()
            raise

    @staticmethod
    def stop(server):
        """Stops a server the test started, if it did: asked first, killed
        after ten seconds."""
        if server is None:
            return
        server.send_signal(signal.SIGTERM)
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()

    def setUp(self):
        self.fresh_folder()

    def fresh_folder(self):
        """A new subfolder of the shared one, as each mount sees it: no
        mount has cached anything of it."""
        self.here = tempfile.mkdtemp(dir=self.folder, prefix="case-")
        self.places = [os.path.join(mount, os.path.basename(self.here)) for mount in self.mounts]
        # smbnetfs answers I/O errors for a moment now and then, between the
        # games; the games are started once the new folder shows on both.
        deadline = time.monotonic() + 20
        for place in self.places:
            while not os.path.isdir(place) and time.monotonic() < deadline:
                time.sleep(0.1)

    def listing(self):
        return sorted(os.listdir(self.here))

    def scores(self):
        path = os.path.join(self.here, "highscores.txt")
        with open(path) as handle:
            return handle.read()

    def names(self):
        return {line.split(";")[0] for line in self.scores().splitlines()}


class SharedFolder(MountedTwice):
    """The checks that every kind of shared folder must pass. A game may end
    told only in words that MAY_TELL matches, where a kind can give no
    other answer: it is then no lost result."""

    ROUNDS = 20
    MAY_TELL = None

    def test_games_one_at_a_time_alternating_mounts_are_all_saved(self):
        saved = set()
        for number in range(10):
            game = Game(self.places[number % 2], "one%d" % number)
            game.answer_now()
            status, _, told = game.finish()
            if (status, told) == (0, ""):
                saved.add("one%d" % number)
            else:
                self.assertTrue(status == 3 and self.MAY_TELL and self.MAY_TELL.fullmatch(told),
                                "game %d: status %d, told %r" % (number, status, told))
        self.assertEqual(self.names(), saved)
        self.assertEqual(self.listing(), ["highscores.txt"])

    def test_games_answering_together_on_two_mounts_lose_nothing(self):
        """Each game's own table shows its score, as it made it: the file
        must hold each saved one so, not cut short by a read that ended
        early."""
        rounds, games = self.ROUNDS, 6
        lost, altered, told_lost, left, words = 0, 0, 0, set(), set()
        for round_number in range(rounds):
            self.fresh_folder()
            started = [Game(self.places[game % 2], "r%dg%d" % (round_number, game)) for game in range(games)]
            for game in started:
                game.answer_now()
            saved = {}
            for number, game in enumerate(started):
                name = "r%dg%d" % (round_number, number)
                status, output, told = game.finish()
                if (status, told) == (0, ""):
                    saved[name] = b"%d" % dict(players.table_of(output))[name.encode()]
                elif not (status == 3 and self.MAY_TELL and self.MAY_TELL.fullmatch(told)):
                    told_lost += 1
                words.add(told)
            kept = {name.encode(): score.encode() for name, score in
                    (line.split(";") for line in self.scores().splitlines())}
            lost += sum(1 for name in saved if name.encode() not in kept)
            altered += sum(1 for name, score in saved.items() if kept.get(name.encode(), score) != score)
            left |= set(self.listing()) - {"highscores.txt"}
        self.assertEqual((lost, altered, told_lost, left), (0, 0, 0, set()),
                         "%d of %d results lost with status 0, %d saved with another score, %d told as not saved, "
                         "left in the folder: %s; told: %s"
                         % (lost, rounds * games, altered, told_lost, sorted(left), sorted(words - {""})))



class TwoMachines(SharedFolder, unittest.TestCase):
    sshd = None

    @staticmethod
    def needs():
        return (SSHD, "openssh-server"), (shutil.which("sshfs"), "sshfs"), ("/dev/fuse", "a FUSE device")

    @classmethod
    def serve_and_mount(cls):
        cls.start_sshd()
        cls.folder = os.path.join(cls.work, "folder")
        os.mkdir(cls.folder)
        for name in ("machine-a", "machine-b"):
            cls.mounts.append(cls.mount(name))

    @classmethod
    def start_sshd(cls):
        key = os.path.join(cls.work, "key")
        host_key = os.path.join(cls.work, "host_key")
        for path in (key, host_key):
            subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", path], check=True)
        shutil.copy(key + ".pub", os.path.join(cls.work, "authorized_keys"))
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            cls.port = probe.getsockname()[1]
        config = os.path.join(cls.work, "sshd_config")
        with open(config, "w") as handle:
            handle.write("\n".join([
                "Port %d" % cls.port, "ListenAddress 127.0.0.1", "HostKey " + host_key,
                "PidFile " + os.path.join(cls.work, "sshd.pid"),
                "AuthorizedKeysFile " + os.path.join(cls.work, "authorized_keys"),
                "StrictModes no", "UsePAM no", "PasswordAuthentication no",
                "KbdInteractiveAuthentication no", "PermitRootLogin prohibit-password",
                "Subsystem sftp internal-sftp", "LogLevel ERROR", ""]))
        os.makedirs("/run/sshd", exist_ok=True)
        cls.sshd = subprocess.Popen([SSHD, "-D", "-f", config, "-E", os.path.join(cls.work, "sshd.log")])
        deadline = time.monotonic() + 10
        while True:
            try:
                socket.create_connection(("127.0.0.1", cls.port), timeout=1).close()
                break
            except OSError:
                if cls.sshd.poll() is not None or time.monotonic() > deadline:
                    raise AssertionError("the sshd did not start: " + open(
                        os.path.join(cls.work, "sshd.log")).read())
                time.sleep(0.05)
        cls.key = key

    @classmethod
    def mount(cls, name):
        point = os.path.join(cls.work, name)
        os.mkdir(point)
        subprocess.run(["sshfs", "-p", str(cls.port), "-o", "IdentityFile=" + cls.key,
                        "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                        "-o", "BatchMode=yes", "-o", "LogLevel=ERROR", "-o", SSHFS_OPTIONS,
                        "root@127.0.0.1:" + cls.folder, point], check=True, timeout=30)
        return point

    @classmethod
    def tearDownClass(cls):
        for point in cls.mounts:
            subprocess.run(["fusermount3", "-u", "-z", point])
        cls.stop(cls.sshd)
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_a_lock_of_a_dead_game_on_this_host_is_broken_at_once(self):
        holder = subprocess.Popen(["true"])
        holder.wait()
        locks.plant(self.here, locks.token(holder.pid), age=0)
        start = time.monotonic()
        game = Game(self.places[0], "next")
        game.answer_now()
        status, _, told = game.finish()
        self.assertLess(time.monotonic() - start, 5)
        self.assertEqual(status, 0)
        self.assertRegex(told, BROKE)
        self.assertIn("next", self.names())
        self.assertEqual(self.listing(), ["highscores.txt"])

    def test_a_lock_of_a_game_elsewhere_is_broken_once_the_patience_has_run_out(self):
        locks.plant(self.here, "elsewhere.invalid 4242 1-1", age=0)
        start = time.monotonic()
        game = Game(self.places[1], "next")
        game.answer_now()
        status, _, told = game.finish(timeout=60)
        waited = time.monotonic() - start
        self.assertGreaterEqual(waited, 8)
        self.assertLess(waited, 20)
        self.assertEqual(status, 0)
        self.assertRegex(told, HELD_TOO_LONG)
        self.assertIn("next", self.names())
        self.assertEqual(self.listing(), ["highscores.txt"])

    def test_a_lock_made_just_before_the_wait_is_broken_by_the_deadline_on_whole_second_times(self):
        """sshfs shows whole seconds, so a lock made just before the wait
        began can read as brand new. The lock is made at the start of a
        second and the game's first try at it is held for 0.7 s, so that the
        folder's clock still reads the lock's own second when the game looks:
        the game allows the clock that second at the deadline and breaks
        the lock, rather than call it busy a moment before it is stale."""
        game = Game(self.places[1], "late", wrapper=(
            shutil.which("strace"), "-f", "-qq", "-o", "/dev/null", "-e",
            "inject=symlinkat:delay_enter=700000:when=1"))
        time.sleep(1 - time.time() % 1)
        locks.plant(self.here, "elsewhere.invalid 4242 1-1", age=0)
        game.answer_now()
        status, _, told = game.finish(timeout=60)
        self.assertEqual(status, 0, told)
        self.assertRegex(told, HELD_TOO_LONG)
        self.assertEqual(self.names(), {"late"})
        self.assertEqual(self.listing(), ["highscores.txt"])

    def test_a_game_killed_while_it_holds_the_lock_costs_the_next_one_the_patience_at_most(self):
        strace = shutil.which("strace")
        self.assertIsNotNone(strace, "strace is needed to kill a game at its rename")
        victim = subprocess.run([strace, "-f", "-qq", "-o", "/dev/null", "-e",
                                 "inject=renameat:signal=SIGKILL:when=1", PAIRHUNT, "victim"],
                                cwd=self.places[0], input=players.WRONG_GAME.encode(), capture_output=True, timeout=60)
        self.assertEqual(victim.returncode, -signal.SIGKILL)
        self.assertIn(LOCK, self.listing())
        for place in self.places:
            start = time.monotonic()
            game = Game(place, "next")
            game.answer_now()
            status, _, told = game.finish()
            self.assertLess(time.monotonic() - start, 12)
            self.assertEqual(status, 0)
            self.assertTrue(told == "" or BROKE.match(told), told)
        self.assertEqual(self.listing(), ["highscores.txt"])
        self.assertIn("next", self.names())

    def test_a_game_of_another_pid_namespace_waits_for_a_live_holder(self):
        """A sandbox keeps the host name but has a process table of its own:
        a holder it cannot see is no game that ended. The holder's first
        fsync is held for three seconds while a game from a PID namespace of
        its own answers on the other mount; both results are kept."""
        strace = shutil.which("strace")
        holder = Game(self.places[0], "holder", wrapper=(
            strace, "-f", "-qq", "-o", "/dev/null", "-e", "inject=fsync:delay_enter=3000000:when=1"))
        holder.answer_now()
        lock = os.path.join(self.here, LOCK)
        deadline = time.monotonic() + 10
        while not os.path.lexists(lock) and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertTrue(os.path.lexists(lock), "the holder never took the lock")
        sandboxed = Game(self.places[1], "sandboxed", wrapper=("unshare", "-p", "-f", "--mount-proc"))
        sandboxed.answer_now()
        self.assertEqual(sandboxed.finish()[::2], (0, ""))
        self.assertEqual(holder.finish()[::2], (0, ""))
        self.assertEqual(self.names(), {"holder", "sandboxed"})
        self.assertEqual(self.listing(), ["highscores.txt"])

    def test_two_games_that_find_the_same_stale_lock_break_it_once(self):
        for attempt in range(5):
            self.fresh_folder()
            locks.plant(self.here, "elsewhere.invalid 4242 1-1", age=60)
            games = [Game(place, "g%d" % number) for number, place in enumerate(self.places)]
            for game in games:
                game.answer_now()
            results = [game.finish() for game in games]
            self.assertEqual([status for status, _, _ in results], [0, 0])
            broke = [told for _, _, told in results if told]
            self.assertEqual(len(broke), 1, results)
            self.assertRegex(broke[0], HELD_TOO_LONG)
            self.assertEqual(self.names(), {"g0", "g1"})
            self.assertEqual(self.listing(), ["highscores.txt"])


class SmbShares(SharedFolder, unittest.TestCase):
    """A Windows-style share: an smbd of the test's own on 127.0.0.1, with its
    state in the test's folder, serving one folder as a guest share, mounted
    twice with smbnetfs, each mount with a home of its own. The share has no
    symbolic links, so the lock is a folder."""

    ROUNDS = 8

    smbd = None

    @staticmethod
    def needs():
        return (SMBD, "samba"), (shutil.which("smbnetfs"), "smbnetfs"), ("/dev/fuse", "a FUSE device")

    @classmethod
    def serve_and_mount(cls):
        cls.folder = os.path.join(cls.work, "folder")
        os.mkdir(cls.folder)
        cls.start_smbd()
        for name in ("machine-a", "machine-b"):
            cls.mounts.append(cls.mount(name))

    @classmethod
    def start_smbd(cls):
        with socket.socket() as probe:
            if probe.connect_ex(("127.0.0.1", 445)) == 0:
                raise AssertionError("something already serves 127.0.0.1:445, which smbnetfs can only reach")
        state = {name: os.path.join(cls.work, name) for name in ("state", "lock", "private", "cache", "pid")}
        for path in state.values():
            os.mkdir(path)
        config = os.path.join(cls.work, "smb.conf")
        with open(config, "w") as handle:
            handle.write("\n".join([
                "[global]", "interfaces = 127.0.0.1", "bind interfaces only = yes", "smb ports = 445",
                "state directory = " + state["state"], "lock directory = " + state["lock"],
                "private dir = " + state["private"], "cache directory = " + state["cache"],
                "pid directory = " + state["pid"], "ncalrpc dir = " + os.path.join(state["state"], "ncalrpc"),
                "log file = " + os.path.join(cls.work, "smbd.log"), "map to guest = Bad User",
                "guest account = root", "server role = standalone server", "disable netbios = yes",
                "load printers = no", "printcap name = /dev/null",
                "[share]", "path = " + cls.folder, "guest ok = yes", "guest only = yes", "read only = no",
                "force user = root", ""]))
        cls.smbd = subprocess.Popen([SMBD, "--foreground", "--no-process-group", "-s", config],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
        deadline = time.monotonic() + 20
        while True:
            with socket.socket() as probe:
                if probe.connect_ex(("127.0.0.1", 445)) == 0:
                    return
            if cls.smbd.poll() is not None or time.monotonic() > deadline:
                log = os.path.join(cls.work, "smbd.log")
                raise AssertionError("the smbd did not start: " + (open(log).read() if os.path.exists(log) else ""))
            time.sleep(0.05)

    @classmethod
    def mount(cls, name):
        home = os.path.join(cls.work, name + "-home")
        os.makedirs(os.path.join(home, ".smb"))
        settings = os.path.join(home, ".smb", "smbnetfs.conf")
        with open(settings, "w") as handle:
            handle.write('auth "guest" ""\nsmb_query_browsers false\nsmb_debug_level 0\nlocal_charset UTF-8\n')
        os.chmod(settings, 0o600)
        point = os.path.join(cls.work, name)
        os.mkdir(point)
        subprocess.run(["smbnetfs", "-o", SMBNETFS_OPTIONS, point], env=dict(os.environ, HOME=home), check=True,
                       timeout=30)
        share = os.path.join(point, "127.0.0.1", "share")
        deadline = time.monotonic() + 20
        while not os.path.isdir(share):
            if time.monotonic() > deadline:
                raise AssertionError("the share never showed on " + point)
            time.sleep(0.1)
        return share

    @classmethod
    def tearDownClass(cls):
        for share in cls.mounts:
            subprocess.run(["fusermount3", "-u", "-z", os.path.dirname(os.path.dirname(share))])
        cls.stop(cls.smbd)
        shutil.rmtree(cls.work, ignore_errors=True)


class Bindfs(SharedFolder, unittest.TestCase):
    """One local folder mounted twice with bindfs and its defaults, each
    mount showing the files as another owner's. bindfs answers by the name,
    and the kernel keeps each name's length for a second: a file replaced
    through the other mount reads as long as the one it replaced. Rounds
    take milliseconds here, and a read cut short showed in about one
    round of thirty."""

    ROUNDS = 40

    @staticmethod
    def needs():
        return (shutil.which("bindfs"), "bindfs"), (shutil.which("fusermount3"), "fuse3"), \
            ("/dev/fuse", "a FUSE device")

    @classmethod
    def serve_and_mount(cls):
        cls.folder = os.path.join(cls.work, "folder")
        os.mkdir(cls.folder)
        for name, owner in (("machine-a", "root"), ("machine-b", "daemon")):
            point = os.path.join(cls.work, name)
            os.mkdir(point)
            subprocess.run(["bindfs", "--force-user=" + owner, cls.folder, point], check=True, timeout=30)
            cls.mounts.append(point)

    @classmethod
    def tearDownClass(cls):
        for point in cls.mounts:
            subprocess.run(["fusermount3", "-u", "-z", point])
        shutil.rmtree(cls.work, ignore_errors=True)

    def test_a_last_line_without_its_line_feed_is_read_again_before_it_is_taken(self):
        """A list that ends without a line feed is read again a while
        later: the file is changed behind the mount once the game holds it
        open, as a read cut short by a stale length and then read whole
        would see it."""
        cases = [("read cut short, then whole", b"anna;299\n", 0, "", b"anna;299"),
                 ("what the file holds", None, 0, "", b"anna;29"),
                 ("other bytes at each read", b"anna;2999", 3,
                  "ends without a line feed, at other bytes at each read; it is left as it is, and nothing is "
                  "saved", None),
                 ("Ctrl-C in the wait", signal.SIGINT, -signal.SIGINT,
                  "the wait to read it again was interrupted; it is left as it is, and nothing is saved", None)]
        for what, later, status, told, entry in cases:
            with self.subTest(what):
                self.fresh_folder()
                underneath = os.path.join(self.here, "highscores.txt")
                with open(underneath, "wb") as handle:
                    handle.write(b"anna;29")
                game = Game(self.places[1], "zed")
                game.answer_now()
                self.wait_until_open(game.process, os.path.join(self.places[1], "highscores.txt"))
                if later == signal.SIGINT:
                    time.sleep(0.5)
                    game.process.send_signal(signal.SIGINT)
                elif later is not None:
                    time.sleep(0.5)
                    with open(underneath, "r+b") as handle:
                        handle.write(later)
                ended, _, said = game.finish()
                self.assertEqual((ended, said.rstrip("\n").split(": ", 2)[-1] if said else ""), (status, told))
                with open(underneath, "rb") as handle:
                    lines = handle.read().split(b"\n")
                if entry is None:
                    self.assertEqual(lines, [b"anna;29" if later == signal.SIGINT else later])
                else:
                    self.assertIn(entry, lines)
                    self.assertTrue(any(line.startswith(b"zed;") for line in lines), lines)

    @staticmethod
    def wait_until_open(process, path):
        """Waits until process holds path open, or has ended."""
        deadline = time.monotonic() + 20
        folder = "/proc/%d/fd" % process.pid
        while time.monotonic() < deadline and process.poll() is None:
            try:
                if any(os.readlink(os.path.join(folder, fd)) == path for fd in os.listdir(folder)):
                    return
            except OSError:
                pass
            time.sleep(0.005)
        if process.poll() is None:
            raise AssertionError("the game never opened " + path)


class Rclone(SharedFolder, unittest.TestCase):
    """One rclone mount of a local folder, with the file cache that writing
    in place needs (`--vfs-cache-mode writes`): its games all take turns
    through it, so the two mounts of the checks are this one. The mount
    answers EIO to every symbolic link and every look at an attribute."""

    ROUNDS = 8

    mounted = None

    @staticmethod
    def needs():
        return (shutil.which("rclone"), "rclone"), (shutil.which("fusermount3"), "fuse3"), \
            ("/dev/fuse", "a FUSE device")

    @classmethod
    def serve_and_mount(cls):
        cls.folder = os.path.join(cls.work, "folder")
        point = os.path.join(cls.work, "mount")
        os.mkdir(cls.folder)
        os.mkdir(point)
        with open(os.path.join(cls.work, "rclone.log"), "w") as log:
            cls.mounted = subprocess.Popen(
                ["rclone", "mount", ":local:" + cls.folder, point, "--vfs-cache-mode", "writes",
                 "--cache-dir", os.path.join(cls.work, "cache"), "--config", os.devnull],
                stdout=subprocess.DEVNULL, stderr=log)
        wait_until_mounted(point, cls.mounted, 30)
        cls.mounts += [point, point]

    @classmethod
    def tearDownClass(cls):
        if cls.mounts:
            subprocess.run(["fusermount3", "-u", "-z", cls.mounts[0]])
        cls.stop(cls.mounted)
        shutil.rmtree(cls.work, ignore_errors=True)

    def fresh_folder(self):
        """A new subfolder, made and looked at through the mount: rclone
        writes a file back to the folder beneath seconds after it is
        closed."""
        self.here = os.path.join(self.mounts[0], "case-%s" % uuid.uuid4().hex[:8])
        os.mkdir(self.here)
        self.places = [self.here] * 2


def wait_until_mounted(point, client, timeout):
    """Waits until the FUSE client process has mounted point; fails where it
    ends first or takes longer than timeout seconds."""
    deadline = time.monotonic() + timeout
    while not os.path.ismount(point):
        if client.poll() is not None or time.monotonic() > deadline:
            raise AssertionError("%s did not mount %s" % (client.args[0], point))
        time.sleep(0.1)


def free_port():
    """A TCP port on 127.0.0.1 that nothing listens on just now."""
    with socket.socket() as probe:
        probe.bind(("127.0.0.1", 0))
        return probe.getsockname()[1]


class OnLoopback:
    """The check for a kind whose servers and clients the test starts
    itself: own_processes() names them."""

    def test_every_socket_is_on_127_0_0_1(self):
        """The servers and the mounts listen and connect on 127.0.0.1 only."""
        processes = self.own_processes()
        inodes = set()
        for process in processes:
            folder = "/proc/%d/fd" % process.pid
            for fd in os.listdir(folder):
                try:
                    target = os.readlink(os.path.join(folder, fd))
                except OSError:
                    continue
                if target.startswith("socket:["):
                    inodes.add(target[8:-1])
        seen = []
        for table in ("/proc/net/tcp", "/proc/net/tcp6", "/proc/net/udp", "/proc/net/udp6"):
            with open(table) as handle:
                for line in handle.read().splitlines()[1:]:
                    fields = line.split()
                    if fields[9] in inodes:
                        seen.append((table, fields[1], fields[2]))
        self.assertTrue(seen, "no socket of the servers or the mounts was found")
        loopback = "0100007F:"
        for table, local, remote in seen:
            self.assertEqual(table, "/proc/net/tcp", (table, local, remote))
            self.assertTrue(local.startswith(loopback), (local, remote))
            self.assertTrue(remote.startswith(loopback) or remote == "00000000:0000", (local, remote))


class Davfs2(OnLoopback, SharedFolder, unittest.TestCase):
    """A WebDAV share: an Apache of the test's own with mod_dav on 127.0.0.1,
    mounted once with davfs2 and its defaults (PAIRHUNT_DAVFS2_OPTIONS adds
    lines to its settings), so the two mounts of the checks are this one:
    each davfs2 mount keeps its own view of the share, a second or more old,
    and no lock spans two of them. The share has no symbolic links, so the
    lock is a folder."""

    ROUNDS = 8
    OPTIONS = os.environ.get("PAIRHUNT_DAVFS2_OPTIONS", "")
    MOUNTS = int(os.environ.get("PAIRHUNT_DAVFS2_MOUNTS", "1"))

    apache = None

    @staticmethod
    def needs():
        return (APACHE, "apache2"), ("/usr/lib/apache2/modules/mod_dav_fs.so", "apache2"), \
            ("/usr/sbin/mount.davfs", "davfs2"), ("/dev/fuse", "a FUSE device")

    def own_processes(self):
        return [self.apache]

    @classmethod
    def serve_and_mount(cls):
        cls.folder = os.path.join(cls.work, "folder")
        locks_folder = os.path.join(cls.work, "locks")
        for path in (cls.folder, locks_folder):
            os.mkdir(path)
            shutil.chown(path, "www-data", "www-data")
        os.chmod(cls.work, 0o755)
        port = free_port()
        config = os.path.join(cls.work, "httpd.conf")
        modules = "/usr/lib/apache2/modules/"
        with open(config, "w") as handle:
            handle.write("\n".join([
                "ServerRoot " + cls.work, "PidFile " + os.path.join(cls.work, "httpd.pid"),
                "Listen 127.0.0.1:%d" % port, "ServerName 127.0.0.1", "User www-data", "Group www-data",
                *("LoadModule %s_module %smod_%s.so" % (name, modules, name)
                  for name in ("mpm_event", "authz_core", "dav", "dav_fs")),
                "ErrorLog " + os.path.join(cls.work, "error.log"),
                "DavLockDB " + os.path.join(locks_folder, "lockdb"), "DocumentRoot " + cls.folder,
                "<Directory %s>" % cls.folder, "Dav On", "Require all granted", "</Directory>", ""]))
        cls.apache = subprocess.Popen([APACHE, "-f", config, "-DFOREGROUND"], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while True:
            with socket.socket() as probe:
                if probe.connect_ex(("127.0.0.1", port)) == 0:
                    break
            if cls.apache.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("apache did not start")
            time.sleep(0.05)
        for name in ("machine-a", "machine-b")[:cls.MOUNTS]:
            cache = os.path.join(cls.work, name + "-cache")
            os.mkdir(cache)
            # As root, davfs2 keeps its cache in a folder of root's that its
            # own group may write.
            shutil.chown(cache, "root", "davfs2")
            os.chmod(cache, 0o775)
            settings = os.path.join(cls.work, name + ".conf")
            with open(settings, "w") as handle:
                handle.write("cache_dir %s\n%s" % (cache, cls.OPTIONS))
            point = os.path.join(cls.work, name)
            os.mkdir(point)
            # No user name: davfs2 asks for one, and an empty line is none.
            subprocess.run(["mount", "-t", "davfs", "http://127.0.0.1:%d/" % port, point, "-o", "conf=" + settings],
                           input=b"\n\n", stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True,
                           timeout=60)
            cls.mounts.append(point)
        if len(cls.mounts) == 1:
            cls.mounts.append(cls.mounts[0])

    @classmethod
    def tearDownClass(cls):
        for point in sorted(set(cls.mounts)):
            subprocess.run(["umount", point], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        cls.stop(cls.apache)
        shutil.rmtree(cls.work, ignore_errors=True)

    def fresh_folder(self):
        """A new subfolder, made and looked at through the mount, so that
        it is the server's to write in; davfs2 uploads a file seconds after
        it is closed."""
        name = "case-%s" % uuid.uuid4().hex[:8]
        self.places = [os.path.join(mount, name) for mount in self.mounts]
        os.mkdir(self.places[0])
        self.here = self.places[0]
        self.on_server = os.path.join(self.folder, name)
        deadline = time.monotonic() + 20
        for place in self.places:
            while not os.path.isdir(place) and time.monotonic() < deadline:
                time.sleep(0.1)

    def listing(self):
        """The names beside the file as the server holds them, but mod_dav's
        own `.DAV`, and the file as the mount shows it: davfs2 lists no
        folder here (EINVAL), and uploads a file seconds after it is
        closed."""
        shown = {"highscores.txt"} if os.path.exists(os.path.join(self.here, "highscores.txt")) else set()
        return sorted(set(os.listdir(self.on_server)) - {".DAV"} | shown)


class Syncthing(OnLoopback, unittest.TestCase):
    """Two Syncthing instances of the test's own, in a network namespace of
    their own, syncing one folder each over 127.0.0.1, with no discovery,
    relays or NAT: no lock spans a sync, so games that end while the two
    are apart each save their own file, and the sync keeps one of them as
    a copy beside the file. The next game merges it back."""

    SYNCTHING = shutil.which("syncthing")
    CONFIG = """<configuration version="36">
    <folder id="scores" label="scores" path="{folder}" type="sendreceive" rescanIntervalS="1"
            fsWatcherEnabled="false" ignorePerms="false">
        <device id="{id_a}"></device>
        <device id="{id_b}"></device>
        <minDiskFree unit="%">0</minDiskFree>
        <maxConflicts>10</maxConflicts>
    </folder>
    <device id="{id_a}" name="a" compression="metadata"><address>tcp://127.0.0.1:{port_a}</address></device>
    <device id="{id_b}" name="b" compression="metadata"><address>tcp://127.0.0.1:{port_b}</address></device>
    <gui enabled="true" tls="false"><address>127.0.0.1:{gui}</address><apikey>{key}</apikey></gui>
    <options>
        <listenAddress>tcp://127.0.0.1:{port}</listenAddress>
        <globalAnnounceEnabled>false</globalAnnounceEnabled>
        <localAnnounceEnabled>false</localAnnounceEnabled>
        <relaysEnabled>false</relaysEnabled>
        <natEnabled>false</natEnabled>
        <urAccepted>-1</urAccepted>
        <autoUpgradeIntervalH>0</autoUpgradeIntervalH>
        <crashReportingEnabled>false</crashReportingEnabled>
        <startBrowser>false</startBrowser>
    </options>
</configuration>
"""
    KEY = "pairhunt-test-key"

    @classmethod
    def setUpClass(cls):
        if not cls.SYNCTHING:
            raise AssertionError("Syncthing needs syncthing (.ci/run installs the packages)")
        cls.work = tempfile.mkdtemp(prefix="pairhunt-syncthing-")
        cls.sides = {}
        try:
            cls.start_both()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def start_both(cls):
        ports = {name: (free_port(), free_port()) for name in "ab"}
        ids = {}
        for name in "ab":
            home = os.path.join(cls.work, name + "-home")
            subprocess.run([cls.SYNCTHING, "generate", "--home=" + home], check=True, capture_output=True, timeout=60)
            ids[name] = subprocess.run([cls.SYNCTHING, "serve", "--home=" + home, "--device-id"], check=True,
                                       capture_output=True, timeout=60).stdout.decode().strip()
        for name in "ab":
            home = os.path.join(cls.work, name + "-home")
            folder = os.path.join(cls.work, name)
            os.makedirs(os.path.join(folder, ".stfolder"))
            with open(os.path.join(home, "config.xml"), "w") as handle:
                handle.write(cls.CONFIG.format(folder=folder, id_a=ids["a"], id_b=ids["b"], port_a=ports["a"][0],
                                               port_b=ports["b"][0], port=ports[name][0], gui=ports[name][1],
                                               key=cls.KEY))
            with open(os.path.join(cls.work, name + ".log"), "w") as log:
                process = subprocess.Popen([cls.SYNCTHING, "serve", "--home=" + home, "--no-browser",
                                            "--no-restart", "--no-upgrade"], stdout=log, stderr=subprocess.STDOUT,
                                           env=dict(os.environ, STNODEFAULTFOLDER="1", STNOUPGRADE="1"))
            cls.sides[name] = {"folder": folder, "process": process, "gui": ports[name][1],
                               "peer": ids["b" if name == "a" else "a"]}
        deadline = time.monotonic() + 60
        while not all(cls.connected(name) for name in "ab"):
            if time.monotonic() > deadline or any(side["process"].poll() is not None for side in cls.sides.values()):
                logs = ""
                for name in "ab":
                    with open(os.path.join(cls.work, name + ".log")) as log:
                        logs += log.read()[-2000:]
                raise AssertionError("the two Syncthing instances never connected: " + logs)
            time.sleep(0.2)

    @classmethod
    def rest(cls, name, path, method="GET"):
        request = urllib.request.Request("http://127.0.0.1:%d/rest/%s" % (cls.sides[name]["gui"], path),
                                         method=method, headers={"X-API-Key": cls.KEY})
        with urllib.request.urlopen(request, timeout=10) as answer:
            body = answer.read()
        return json.loads(body) if body else None

    @classmethod
    def connected(cls, name):
        try:
            connections = cls.rest(name, "system/connections")["connections"]
        except (OSError, ValueError):
            return False
        return connections.get(cls.sides[name]["peer"], {}).get("connected", False)

    @classmethod
    def tearDownClass(cls):
        for side in cls.sides.values():
            SharedFolder.stop(side["process"])
        shutil.rmtree(cls.work, ignore_errors=True)

    def own_processes(self):
        """The two instances, and the process each starts to do the work."""
        started = [side["process"] for side in self.sides.values()]
        parents = {process.pid for process in started}
        for entry in os.listdir("/proc"):
            try:
                with open("/proc/%s/stat" % entry) as handle:
                    parent = int(handle.read().rsplit(")", 1)[1].split()[1])
            except (OSError, ValueError, IndexError):
                continue
            if parent in parents:
                started.append(types.SimpleNamespace(pid=int(entry)))
        return started

    def names_on(self, name):
        return sorted(set(os.listdir(self.sides[name]["folder"])) - {".stfolder", ".stversions"})

    def file_on(self, name):
        try:
            with open(os.path.join(self.sides[name]["folder"], "highscores.txt")) as handle:
                return handle.read()
        except FileNotFoundError:
            return None

    def wait_until(self, settled, what, timeout=60):
        deadline = time.monotonic() + timeout
        while not settled():
            if time.monotonic() > deadline:
                raise AssertionError("%s: never, after %d s; a: %s %r; b: %s %r" % (
                    what, timeout, self.names_on("a"), self.file_on("a"), self.names_on("b"), self.file_on("b")))
            time.sleep(0.2)

    def play_on(self, name, player):
        game = Game(self.sides[name]["folder"], player)
        game.answer_now()
        return game.finish()

    def test_results_the_sync_kept_apart_are_merged_back_by_the_next_game(self):
        self.assertEqual(self.play_on("a", "first")[::2], (0, ""))
        self.wait_until(lambda: self.file_on("b") == self.file_on("a"), "the first result synced")
        for name in "ab":
            self.rest(name, "system/pause?device=" + self.sides[name]["peer"], method="POST")
        self.assertEqual(self.play_on("a", "apart-a")[::2], (0, ""))
        self.assertEqual(self.play_on("b", "apart-b")[::2], (0, ""))
        time.sleep(2)
        for name in "ab":
            self.rest(name, "system/resume?device=" + self.sides[name]["peer"], method="POST")
        copy = re.compile(r"^highscores\.sync-conflict-\d{8}-\d{6}-[A-Z2-7]{7}\.txt$")

        def kept_apart():
            return (self.file_on("a") == self.file_on("b") and
                    any(copy.match(entry) for entry in self.names_on("a")) and
                    self.names_on("a") == self.names_on("b"))
        self.wait_until(kept_apart, "a copy kept apart, on both sides")
        status, _, told = self.play_on("a", "after")
        self.assertEqual(status, 0)
        self.assertRegex(told, r"^%s: highscores\.txt: merged highscores\.sync-conflict-\S+\.txt, which a sync "
                               r"kept apart, and removed it\n$" % re.escape(PAIRHUNT))

        def merged_everywhere():
            return all(self.names_on(name) == ["highscores.txt"] for name in "ab") and \
                self.file_on("a") == self.file_on("b")
        self.wait_until(merged_everywhere, "the copy merged and removed, on both sides")
        self.assertEqual({line.split(";")[0] for line in self.file_on("b").splitlines()},
                         {"first", "apart-a", "apart-b", "after"})


class MooseFS(OnLoopback, SharedFolder, unittest.TestCase):
    """A cluster's distributed filesystem: an mfsmaster and one
    mfschunkserver of the test's own, their state and configuration in the
    test's folder and every socket on 127.0.0.1, mounted twice with
    mfsmount, with its defaults.

    Either server refuses the other on a 127.x address: the chunkserver
    reaches the master as 0.0.0.0, and the master hands the chunkserver's
    address to the clients remapped from 127.0.0.1 to 0.0.0.0, which the
    kernel connects to 127.0.0.1 again. A write before the chunkserver has
    registered blocks for good, so the folder is mounted only once the
    master says it has."""

    ROUNDS = 8

    master = None
    chunkserver = None

    @staticmethod
    def needs():
        return ((shutil.which("mfsmaster"), "moosefs-master"), (shutil.which("mfschunkserver"), "moosefs-chunkserver"),
                (shutil.which("mfsmount"), "moosefs-client"), ("/dev/fuse", "a FUSE device"))

    @classmethod
    def configure(cls, name, lines):
        path = os.path.join(cls.work, name)
        with open(path, "w") as handle:
            handle.write("\n".join(lines) + "\n")
        return path

    @classmethod
    def serve_and_mount(cls):
        cls.mounters = []
        for part in ("master", "chunkserver", "chunks"):
            os.mkdir(os.path.join(cls.work, part))
        shutil.copy("/var/lib/mfs/metadata.mfs.empty", os.path.join(cls.work, "master", "metadata.mfs"))
        ports = {name: free_port() for name in ("ml", "cs", "cl", "chunks")}
        exports = cls.configure("mfsexports.cfg", ["127.0.0.1 / rw,alldirs,maproot=0:0"])
        topology = cls.configure("mfstopology.cfg", [])
        master = cls.configure("mfsmaster.cfg", [
            "WORKING_USER = root", "WORKING_GROUP = root", "SYSLOG_IDENT = pairhunt-mfsmaster", "NICE_LEVEL = 0",
            "DATA_PATH = " + os.path.join(cls.work, "master"), "EXPORTS_FILENAME = " + exports,
            "TOPOLOGY_FILENAME = " + topology,
            "MATOML_LISTEN_HOST = 127.0.0.1", "MATOML_LISTEN_PORT = %d" % ports["ml"],
            "MATOCS_LISTEN_HOST = 127.0.0.1", "MATOCS_LISTEN_PORT = %d" % ports["cs"],
            "MATOCL_LISTEN_HOST = 127.0.0.1", "MATOCL_LISTEN_PORT = %d" % ports["cl"],
            "REMAP_BITS = 32", "REMAP_SOURCE_IP_CLASS = 127.0.0.1", "REMAP_DESTINATION_IP_CLASS = 0.0.0.0"])
        disks = cls.configure("mfshdd.cfg", [os.path.join(cls.work, "chunks")])
        chunkserver = cls.configure("mfschunkserver.cfg", [
            "WORKING_USER = root", "WORKING_GROUP = root", "SYSLOG_IDENT = pairhunt-mfschunkserver",
            "NICE_LEVEL = 0", "DATA_PATH = " + os.path.join(cls.work, "chunkserver"),
            "HDD_CONF_FILENAME = " + disks, "HDD_LEAVE_SPACE_DEFAULT = 0",
            "BIND_HOST = 127.0.0.1", "MASTER_HOST = 0.0.0.0", "MASTER_PORT = %d" % ports["cs"],
            "CSSERV_LISTEN_HOST = 127.0.0.1", "CSSERV_LISTEN_PORT = %d" % ports["chunks"]])
        cls.master_log = os.path.join(cls.work, "mfsmaster.log")
        with open(cls.master_log, "w") as log:
            cls.master = subprocess.Popen(["mfsmaster", "-c", master, "-f", "start"], stdout=log,
                                          stderr=subprocess.STDOUT, start_new_session=True)
        cls.wait_for_master("listen on 127.0.0.1:%d" % ports["cl"])
        with open(os.path.join(cls.work, "mfschunkserver.log"), "w") as log:
            cls.chunkserver = subprocess.Popen(["mfschunkserver", "-c", chunkserver, "-f", "start"], stdout=log,
                                               stderr=subprocess.STDOUT, start_new_session=True)
        cls.wait_for_master("chunkserver register end")
        for name in ("machine-a", "machine-b"):
            point = os.path.join(cls.work, name)
            os.mkdir(point)
            cls.mounters.append(subprocess.Popen(
                ["mfsmount", point, "-f", "-o", "mfsmaster=127.0.0.1,mfsport=%d%s" % (ports["cl"], MFSMOUNT_OPTIONS)],
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True))
            wait_until_mounted(point, cls.mounters[-1], 30)
            cls.mounts.append(point)
        cls.folder = cls.mounts[0]

    def own_processes(self):
        return [self.master, self.chunkserver, *self.mounters]

    @classmethod
    def wait_for_master(cls, line):
        deadline = time.monotonic() + 60
        while True:
            with open(cls.master_log) as handle:
                if line in handle.read():
                    return
            if cls.master.poll() is not None or time.monotonic() > deadline:
                with open(cls.master_log) as handle:
                    raise AssertionError("the mfsmaster never said %r: %s" % (line, handle.read()[-2000:]))
            time.sleep(0.1)

    @classmethod
    def tearDownClass(cls):
        for point in cls.mounts:
            subprocess.run(["umount", "-l", point])
        for process in getattr(cls, "mounters", []) + [cls.chunkserver, cls.master]:
            cls.stop(process)
        shutil.rmtree(cls.work, ignore_errors=True)


class CephFS(OnLoopback, SharedFolder, unittest.TestCase):
    """A cluster's distributed filesystem: a Ceph cluster of the test's own,
    its configuration, state, sockets and logs in the test's folder, on a
    free port of 127.0.0.1 with authentication off: one monitor, a manager,
    one OSD in memory, one metadata server, and a filesystem of a data and a
    metadata pool, mounted by two ceph-fuse clients of their own names."""

    ROUNDS = 8

    daemons = ()

    @staticmethod
    def needs():
        return tuple((shutil.which(program), package) for program, package in (
            ("ceph-mon", "ceph-mon"), ("ceph-mgr", "ceph-mgr"), ("ceph-osd", "ceph-osd"),
            ("ceph-mds", "ceph-mds"), ("ceph-fuse", "ceph-fuse"), ("ceph", "ceph-common"),
            ("monmaptool", "ceph-common"))) + (("/dev/fuse", "a FUSE device"),)

    def own_processes(self):
        return self.daemons

    @classmethod
    def ceph(cls, *words):
        return subprocess.run(["ceph", "-c", cls.config, *words], capture_output=True, text=True, timeout=120,
                              check=True).stdout

    @classmethod
    def start(cls, *command):
        with open(os.path.join(cls.work, "log", "%s.out" % os.path.basename(command[0])), "a") as log:
            cls.daemons.append(subprocess.Popen([*command, "-c", cls.config, "-f"], stdout=log,
                                                stderr=subprocess.STDOUT, start_new_session=True))

    @classmethod
    def serve_and_mount(cls):
        cls.daemons = []
        for part in ("run", "log", "mon", "osd/0", "mds/a", "mgr/x"):
            os.makedirs(os.path.join(cls.work, part))
        fsid = str(uuid.uuid4())
        port = free_port()
        cls.config = os.path.join(cls.work, "ceph.conf")
        with open(cls.config, "w") as handle:
            handle.write("\n".join([
                "[global]", "fsid = " + fsid, "mon host = v2:127.0.0.1:%d" % port, "mon initial members = a",
                "public addr = 127.0.0.1", "cluster addr = 127.0.0.1", "ms bind ipv6 = false",
                "auth cluster required = none", "auth service required = none", "auth client required = none",
                "auth allow insecure global id reclaim = true",
                "osd pool default size = 1", "osd pool default min size = 1", "osd pool default pg num = 8",
                "osd pool default pgp num = 8", "mon allow pool size one = true",
                "mon warn on pool no redundancy = false", "osd objectstore = memstore",
                "memstore device bytes = 536870912",
                "run dir = %s/run" % cls.work, "admin socket = %s/run/$name.asok" % cls.work,
                "log file = %s/log/$name.log" % cls.work, "pid file = %s/run/$name.pid" % cls.work,
                "mon data = %s/mon/$id" % cls.work, "osd data = %s/osd/$id" % cls.work,
                "mds data = %s/mds/$id" % cls.work, "mgr data = %s/mgr/$id" % cls.work,
                "keyring = %s/keyring" % cls.work, "[client]", *CEPH_OPTIONS, ""]))
        keyring = os.path.join(cls.work, "keyring")
        monmap = os.path.join(cls.work, "monmap")
        subprocess.run(["ceph-authtool", "--create-keyring", keyring, "--gen-key", "-n", "mon.", "--cap", "mon",
                        "allow *"], check=True, capture_output=True)
        subprocess.run(["monmaptool", "--create", "--addv", "a", "[v2:127.0.0.1:%d]" % port, "--fsid", fsid,
                        "--set-min-mon-release", "pacific", monmap], check=True, capture_output=True)
        subprocess.run(["ceph-mon", "--mkfs", "-i", "a", "--monmap", monmap, "-c", cls.config], check=True,
                       capture_output=True, timeout=60)
        cls.start("ceph-mon", "-i", "a")
        cls.start("ceph-mgr", "-i", "x")
        osd = str(uuid.uuid4())
        cls.ceph("osd", "new", osd)
        subprocess.run(["ceph-osd", "-i", "0", "--mkfs", "--osd-uuid", osd, "-c", cls.config], check=True,
                       capture_output=True, timeout=60)
        cls.start("ceph-osd", "-i", "0")
        cls.start("ceph-mds", "-i", "a")
        cls.ceph("osd", "pool", "create", "pairhunt-meta", "8")
        cls.ceph("osd", "pool", "create", "pairhunt-data", "8")
        cls.ceph("fs", "new", "pairhunt", "pairhunt-meta", "pairhunt-data")
        deadline = time.monotonic() + 90
        while "up:active" not in cls.ceph("mds", "stat"):
            if time.monotonic() > deadline or any(daemon.poll() is not None for daemon in cls.daemons):
                raise AssertionError("the Ceph cluster did not come up: " + cls.ceph("-s"))
            time.sleep(0.5)
        for name in ("machine-a", "machine-b"):
            point = os.path.join(cls.work, name)
            os.mkdir(point)
            cls.start("ceph-fuse", "-n", "client." + name, point)
            wait_until_mounted(point, cls.daemons[-1], 60)
            cls.mounts.append(point)
        cls.folder = cls.mounts[0]

    @classmethod
    def tearDownClass(cls):
        for point in cls.mounts:
            subprocess.run(["umount", "-l", point])
        for daemon in reversed(cls.daemons):
            cls.stop(daemon)
        shutil.rmtree(cls.work, ignore_errors=True)


class GlusterVolume(SharedFolder, unittest.TestCase):
    """A cluster's distributed filesystem: a glusterd of the test's own, its
    state in the test's folder and listening on 127.0.0.1, a volume of one
    brick mounted twice with the GlusterFS FUSE client. The volume's client
    caches named in CACHES are off, as the README asks; one case runs with
    the defaults, where results may be lost only where that is told."""

    ROUNDS = 8
    CACHES = GLUSTER_CACHES

    @classmethod
    def gluster(cls, *words, check=True):
        return subprocess.run(["gluster", "--glusterd-sock=" + cls.socket, "--mode=script", *words],
                              capture_output=True, text=True, timeout=120, check=check)

    glusterd = None
    volume = None

    @staticmethod
    def needs():
        return ((shutil.which("glusterd"), "glusterfs-server"), (shutil.which("gluster"), "glusterfs-server"),
                ("/sbin/mount.glusterfs", "glusterfs-client"), ("/dev/fuse", "a FUSE device"))

    @classmethod
    def serve_and_mount(cls):
        # glusterd refuses a brick on "localhost" or "127.0.0.1" as written;
        # the test runs under a name of its own for 127.0.0.1 (see below).
        cls.host = GLUSTER_HOST
        if socket.gethostbyname(cls.host) != "127.0.0.1":
            raise AssertionError("GlusterVolume needs %s to stand for 127.0.0.1" % cls.host)
        cls.socket = os.path.join(cls.work, "glusterd.socket")
        cls.start_glusterd()
        cls.brick = os.path.join(cls.work, "brick")
        os.mkdir(cls.brick)
        cls.volume = "pairhunt%d" % os.getpid()
        cls.gluster("volume", "create", cls.volume, "%s:%s" % (cls.host, cls.brick), "force")
        cls.gluster("volume", "start", cls.volume)
        cls.set_caches(off=True)
        # The games' folders are made through the first mount, so that
        # the volume knows them, and read on the brick.
        for name in ("machine-a", "machine-b"):
            point = os.path.join(cls.work, name)
            os.mkdir(point)
            subprocess.run(["mount", "-t", "glusterfs", "-o", GLUSTER_MOUNT_OPTIONS,
                            "%s:/%s" % (cls.host, cls.volume), point], check=True, timeout=60)
            cls.mounts.append(point)
        cls.folder = cls.mounts[0]

    @classmethod
    def start_glusterd(cls):
        config = os.path.join(cls.work, "glusterd.vol")
        with open(config, "w") as handle:
            handle.write("\n".join([
                "volume management", "    type mgmt/glusterd",
                "    option working-directory " + os.path.join(cls.work, "state"),
                "    option transport-type socket", "    option transport.socket.bind-address 127.0.0.1",
                "    option transport.socket.listen-port 24007", "    option glusterd-sockfile " + cls.socket,
                "    option ping-timeout 0", "    option event-threads 1", "end-volume", ""]))
        os.mkdir(os.path.join(cls.work, "state"))
        cls.glusterd = subprocess.Popen(["glusterd", "--no-daemon", "-f", config, "-l",
                                         os.path.join(cls.work, "glusterd.log")],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        start_new_session=True)
        deadline = time.monotonic() + 30
        while cls.gluster("volume", "list", check=False).returncode != 0:
            if cls.glusterd.poll() is not None or time.monotonic() > deadline:
                raise AssertionError("the glusterd did not start")
            time.sleep(0.2)

    @classmethod
    def set_caches(cls, off):
        for option in cls.CACHES:
            if off:
                cls.gluster("volume", "set", cls.volume, option, "off")
            else:
                cls.gluster("volume", "reset", cls.volume, option)
        time.sleep(3)  # the clients take up a new volume file in their own time

    @classmethod
    def tearDownClass(cls):
        for point in cls.mounts:
            subprocess.run(["umount", "-l", point])
        if cls.volume is not None:
            bricks = cls.gluster("volume", "status", cls.volume, "--xml", check=False).stdout
            cls.gluster("volume", "stop", cls.volume, "force", check=False)
            cls.gluster("volume", "delete", cls.volume, check=False)
            for pid in re.findall(r"<pid>(\d+)</pid>", bricks):
                try:
                    os.kill(int(pid), signal.SIGKILL)
                except (ProcessLookupError, ValueError):
                    pass
        cls.stop(cls.glusterd)
        shutil.rmtree(cls.work, ignore_errors=True)

    def fresh_folder(self):
        super().fresh_folder()
        self.here = os.path.join(self.brick, os.path.basename(self.here))

    def test_with_the_default_caches_no_result_is_lost_unsaid(self):
        """With the caches on, the client keeps handles of files another
        client has replaced: games may fail, but each says so, in true
        words, and no result that was called saved is lost. --scores on the
        other mount right after a save shows the list as saved, or says why
        it cannot, where a plain reader would read the old file."""
        self.set_caches(off=False)
        try:
            lost, told = 0, []
            for round_number in range(self.ROUNDS):
                self.fresh_folder()
                started = [Game(self.places[game % 2], "d%dg%d" % (round_number, game)) for game in range(6)]
                for game in started:
                    game.answer_now()
                results = [game.finish() for game in started]
                saved = {"d%dg%d" % (round_number, number) for number, (status, _, words) in enumerate(results)
                         if (status, words) == (0, "")}
                lost += len(saved - self.names())
                told += [words for status, _, words in results if status != 0]
                self.assertEqual(set(self.listing()) - {"highscores.txt"}, set())
            # A mount that only reads is the one whose client keeps the old
            # file: games save on the first, and the second shows the list.
            self.fresh_folder()
            for number in range(10):
                game = Game(self.places[0], "s%d" % number)
                game.answer_now()
                status, _, words = game.finish()
                if status != 0:
                    told.append(words)
                shown = subprocess.run([PAIRHUNT, "--scores"], cwd=self.places[1], capture_output=True, text=True,
                                       timeout=60)
                if shown.returncode == 0:
                    self.assertEqual(set(re.findall(r"^\| (\S+) +\|", shown.stdout, re.M)), self.names(),
                                     "--scores showed a list other than the saved one")
                else:
                    told.append(shown.stderr)
                lost += (status, words) == (0, "") and "s%d" % number not in self.names()
            self.assertEqual(lost, 0)
            for words in told:
                self.assertRegex(words, r"^\S+: highscores\.txt: (cannot be read|cannot be locked|not saved): "
                                        r"Stale file handle(; it is left as it is, and nothing is saved)?\n$")
        finally:
            self.set_caches(off=True)


class InMachine:
    """A kind that runs only in the test machine that in_machine.py boots,
    whose kernel has the NFS and SMB servers and clients: the servers on
    the machine's loopback, the folder mounted twice with the kernel's own
    client."""

    ROUNDS = 10

    @staticmethod
    def needs():
        return ("/sbin/pairhunt-init", "the test machine (in_machine.py runs this kind)"),

    @classmethod
    def export_folder(cls):
        """cls.folder: an ext4 filesystem of its own, with access lists,
        that every player may write in."""
        image = os.path.join(cls.work, "export.img")
        subprocess.run(["mkfs.ext4", "-q", "-F", image, "256M"], check=True)
        subprocess.run(["modprobe", "loop"], check=True)
        cls.folder = "/srv/export"
        os.makedirs(cls.folder, exist_ok=True)
        subprocess.run(["mount", "-o", "loop,acl", image, cls.folder], check=True)
        os.chmod(cls.folder, 0o777)

    @classmethod
    def mount_kernel(cls, kind, source, name, options, wrapper=()):
        point = os.path.join(cls.work, name)
        os.mkdir(point)
        subprocess.run([*wrapper, "mount", "-t", kind, "-o", options, source, point], check=True, timeout=120)
        return point

    @classmethod
    def unmount(cls):
        for point in cls.mounts:
            subprocess.run(["umount", "-l", point])

    @classmethod
    def tearDownClass(cls):
        cls.unmount()


class NfsExport(InMachine):
    """knfsd serving cls.folder on 127.0.0.1, with its lease, its grace
    period and its lock manager's grace period GRACE seconds."""

    GRACE = 10
    # NFSv3's lock manager holds its grace period whole; an NFSv4 server
    # may end its own early, once no client has state left to reclaim.
    GRACE_HELD = True
    ADDRESSES = ("127.0.0.1",)

    @classmethod
    def serve(cls):
        cls.export_folder()
        subprocess.run(["modprobe", "nfsd"], check=True)
        subprocess.run(["mount", "-t", "nfsd", "nfsd", "/proc/fs/nfsd"], check=True)
        with open("/proc/sys/fs/nfs/nlm_grace_period", "w") as handle:
            handle.write("%d\n" % cls.GRACE)
        os.makedirs("/run/rpcbind", exist_ok=True)
        # The machine has no network device; Debian 12's rpcbind aborts on
        # -h, so it binds its loopback (and the veth pair, for Nfs4) alone.
        subprocess.run(["rpcbind"], check=True)
        subprocess.run(["rpc.statd", "--no-notify"], check=True)
        subprocess.run(["exportfs", "-o", "rw,sync,no_subtree_check,no_root_squash,insecure",
                        "*:" + cls.folder], check=True)
        subprocess.run(["rpc.mountd"], check=True)
        hosts = [word for address in cls.ADDRESSES for word in ("-H", address)]
        subprocess.run(["rpc.nfsd", "--lease-time", str(cls.GRACE), "--grace-time", str(cls.GRACE),
                        *hosts, "4"], check=True)
        cls.served_at = time.monotonic()

    @classmethod
    def mounted(cls):
        """Called once both mounts are made, before the first game."""

    def test_the_first_save_after_the_server_started_waits_out_its_grace_and_saves(self):
        """The NFS lock manager answers no lock in its grace period: the
        first game waits for it, says nothing, and saves."""
        self.assertEqual(self.first_game[::2], (0, ""))
        self.assertLess(self.first_game_ended - self.served_at, 3 * self.GRACE + 60)
        if self.GRACE_HELD:
            self.assertGreaterEqual(self.first_game_ended - self.served_at, self.GRACE - 1)

    def test_a_flock_that_another_holds_is_no_wait_for_the_server(self):
        """The flock is tried in a child, and only a call that the client
        holds up for a second is the server's grace: a flock that another
        process holds through the other mount, answered at once at each
        try, is waited for without a word, and the game saves once it is
        released."""
        with open(os.path.join(self.here, "highscores.txt"), "wb") as handle:
            handle.write(b"anna;5\n")
        with open(os.path.join(self.places[1], "highscores.txt"), "r+b") as holder:
            fcntl.flock(holder, fcntl.LOCK_EX)
            game = Game(self.places[0], "after", told_on_terminal=True)
            game.answer_now()
            time.sleep(3)
            fcntl.flock(holder, fcntl.LOCK_UN)
        self.assertEqual(game.finish()[::2], (0, ""))
        self.assertEqual(self.names(), {"anna", "after"})

    def test_a_look_at_the_name_racing_a_rename_leaves_no_hidden_name(self):
        """A look at the file's name in flight on a mount while a game there
        renames its new file over it makes the client keep the old file
        under a hidden name (".nfs..."), until the look returns. Games on
        one mount save while a process looks at the name on each mount
        without a pause: every game saves, and once the looks have stopped
        no hidden name is left."""
        stop = threading.Event()
        hidden = set()

        def look(place):
            name = os.path.join(place, "highscores.txt")
            while not stop.is_set():
                try:
                    os.lstat(name)
                except FileNotFoundError:
                    pass

        def watch():
            while not stop.is_set():
                hidden.update(entry for entry in os.listdir(self.here) if entry.startswith(".nfs"))
                time.sleep(0.01)
        threads = [threading.Thread(target=look, args=(place,)) for place in self.places] + \
            [threading.Thread(target=watch)]
        for thread in threads:
            thread.start()
        results = []
        try:
            for number in range(40):
                game = Game(self.places[0], "look%d" % number)
                game.answer_now()
                results.append(game.finish()[::2])
        finally:
            stop.set()
            for thread in threads:
                thread.join()
        self.assertEqual(results, [(0, "")] * 40)
        self.assertEqual(len(self.scores().splitlines()), 10)
        deadline = time.monotonic() + 10
        while self.listing() != ["highscores.txt"] and time.monotonic() < deadline:
            time.sleep(0.2)
        self.assertEqual(self.listing(), ["highscores.txt"], "hidden names seen meanwhile: %d" % len(hidden))

    @classmethod
    def play_first_game(cls, meanwhile=None):
        folder = tempfile.mkdtemp(dir=cls.mounts[0], prefix="first-")
        game = Game(folder, "first")
        game.answer_now()
        if meanwhile is not None:
            meanwhile()
        cls.first_game = game.finish(timeout=3 * cls.GRACE + 60)
        cls.first_game_ended = time.monotonic()


class Nfs3(NfsExport, SharedFolder, unittest.TestCase):
    """NFSv3: the one export mounted twice with nosharecache, so that each
    mount keeps caches of its own, as two machines do."""

    VERSION = "3"

    @classmethod
    def serve_and_mount(cls):
        cls.serve()
        for name in ("machine-a", "machine-b"):
            cls.mounts.append(cls.mount_kernel("nfs", "127.0.0.1:" + cls.folder, name,
                                               "vers=%s,nosharecache" % cls.VERSION))
        cls.mounted()
        stopped = Game(tempfile.mkdtemp(dir=cls.mounts[1], prefix="stopped-"), "stopped", told_on_terminal=True)
        stopped.answer_now()
        cls.play_first_game(meanwhile=lambda: cls.interrupt_in_grace(stopped))

    @classmethod
    def interrupt_in_grace(cls, game):
        time.sleep(3)
        game.process.send_signal(signal.SIGINT)
        sent = time.monotonic()
        cls.stopped = game.finish(timeout=30)
        cls.stopped_after = time.monotonic() - sent

    def test_a_player_hears_of_the_servers_grace_and_ctrl_c_ends_the_wait(self):
        """A game on a terminal that waits for the lock manager's grace says
        so after a second, and ends at once on Ctrl-C, as every wait does."""
        status, _, told = self.stopped
        self.assertEqual((status, told), (-signal.SIGINT, (
            "%s: highscores.txt: waiting for the file server, which grants no locks yet after its start (Ctrl-C "
            "ends the wait)\n%s: highscores.txt: the wait for another game to release it was interrupted; it is "
            "left as it is, and nothing is saved\n" % (PAIRHUNT, PAIRHUNT))))
        self.assertLess(self.stopped_after, 1)


class Nfs4(NfsExport, SharedFolder, unittest.TestCase):
    """NFSv4.2 from two clients: the second mount is made from a network and
    UTS namespace of its own, joined to the machine's by a veth pair, so
    that the server knows it as another client, as it would another
    machine. PAIRHUNT_NFS4_ONE_CLIENT=1 mounts both from one client, with
    nosharecache, to measure that."""

    ADDRESSES = ("127.0.0.1", "127.0.2.1")
    GRACE_HELD = False
    VERSION = "4.2"
    ONE_CLIENT = os.environ.get("PAIRHUNT_NFS4_ONE_CLIENT") == "1"

    @classmethod
    def second_client(cls):
        """Makes the namespace "second" and returns a prefix that runs a
        command in it, under a host name of its own."""
        for setting in ("all", "default"):
            with open("/proc/sys/net/ipv4/conf/%s/route_localnet" % setting, "w") as handle:
                handle.write("1\n")
        commands = [["ip", "netns", "add", "second"],
                    ["ip", "link", "add", "to-second", "type", "veth", "peer", "name", "eth0", "netns", "second"],
                    ["ip", "addr", "add", "127.0.2.1/24", "dev", "to-second"],
                    ["ip", "link", "set", "to-second", "up"],
                    ["ip", "-n", "second", "addr", "add", "127.0.2.2/24", "dev", "eth0"],
                    ["ip", "-n", "second", "link", "set", "eth0", "up"],
                    ["ip", "-n", "second", "link", "set", "lo", "up"]]
        for command in commands:
            subprocess.run(command, check=True)
        return "nsenter", "--net=/run/netns/second", "unshare", "--uts", "sh", "-c", 'hostname second && "$@"', "-"

    @classmethod
    def serve_and_mount(cls):
        wrapper = cls.second_client()
        cls.serve()
        options = "vers=%s,nosharecache" % cls.VERSION
        cls.mounts.append(cls.mount_kernel("nfs", "127.0.0.1:" + cls.folder, "machine-a", options))
        if cls.ONE_CLIENT:
            cls.mounts.append(cls.mount_kernel("nfs", "127.0.0.1:" + cls.folder, "machine-b", options))
        else:
            cls.mounts.append(cls.mount_kernel("nfs", "127.0.2.1:" + cls.folder, "machine-b",
                                               "vers=" + cls.VERSION, wrapper))
        cls.mounted()
        cls.play_first_game()

    def test_a_save_renames_a_new_file_into_place_that_keeps_the_access_list(self):
        """A player an NFSv4 access list names keeps the access it gives
        after another player's save, which takes the rename route. The file
        is looked at on the server's side: a mount's cache may still show
        the old file."""
        os.chmod(self.here, 0o777)
        game = Game(self.places[0], "owner")
        game.answer_now()
        self.assertEqual(game.finish()[::2], (0, ""))
        subprocess.run(["nfs4_setfacl", "-a", "A::%d:rwa" % players.OTHER_PLAYER,
                        os.path.join(self.places[0], "highscores.txt")], check=True)
        path = os.path.join(self.here, "highscores.txt")
        listed = subprocess.run(["getfacl", "-n", path], check=True, stdout=subprocess.PIPE, text=True).stdout
        self.assertIn("user:%d:rw-" % players.OTHER_PLAYER, listed)
        before = os.stat(path)
        game = Game(self.places[1], "second")
        game.answer_now()
        self.assertEqual(game.finish()[::2], (0, ""))
        after = os.stat(path)
        self.assertNotEqual(after.st_ino, before.st_ino, "rewritten in place, not renamed")
        self.assertEqual(subprocess.run(["getfacl", "-n", path], check=True, stdout=subprocess.PIPE,
                                        text=True).stdout, listed)
        self.assertEqual((after.st_uid, after.st_gid, after.st_mode), (before.st_uid, before.st_gid, before.st_mode))
        game = Game(self.places[0], "named", players.as_user(players.OTHER_PLAYER))
        game.answer_now()
        self.assertEqual(game.finish()[::2], (0, ""))
        self.assertEqual(self.names(), {"owner", "second", "named"})


class Ganesha:
    """nfs-ganesha with its VFS backend serving cls.folder in place of
    knfsd, with its lease and grace period GRACE seconds."""

    CONFIGURATION = """
NFS_CORE_PARAM { Protocols = 3, 4; Enable_NLM = true; Enable_RQUOTA = false; }
NFSV4 { Grace_Period = %(grace)d; Lease_Lifetime = %(grace)d; }
EXPORT {
    Export_Id = 1; Path = %(folder)s; Pseudo = %(folder)s; Protocols = 3, 4; Transports = TCP;
    Access_Type = RW; Squash = No_Root_Squash; SecType = sys; FSAL { Name = VFS; }
}
"""

    @classmethod
    def serve(cls):
        cls.export_folder()
        os.makedirs("/run/rpcbind", exist_ok=True)
        os.makedirs("/var/lib/nfs/ganesha", exist_ok=True)
        # The server finds the exported filesystem in /etc/mtab, which the
        # machine's minimal root lacks.
        if not os.path.lexists("/etc/mtab"):
            os.symlink("/proc/self/mounts", "/etc/mtab")
        subprocess.run(["rpcbind"], check=True)
        subprocess.run(["rpc.statd", "--no-notify"], check=True)
        cls.configuration = os.path.join(cls.work, "ganesha.conf")
        with open(cls.configuration, "w") as handle:
            handle.write(cls.CONFIGURATION % {"grace": cls.GRACE, "folder": cls.folder})
        cls.start_ganesha()

    @classmethod
    def start_ganesha(cls):
        log = os.path.join(cls.work, "ganesha.log")
        cls.ganesha = subprocess.Popen(["ganesha.nfsd", "-F", "-f", cls.configuration, "-L", log, "-N", "NIV_WARN",
                                        "-p", os.path.join(cls.work, "ganesha.pid")],
                                       stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 30

        def answers(program, version):
            return subprocess.run(["rpcinfo", "-T", "tcp", "127.0.0.1", program, version], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL).returncode == 0
        while not (answers("nfs", "3") and answers("nlockmgr", "4")):
            if time.monotonic() > deadline or cls.ganesha.poll() is not None:
                told = "".join(open(log).readlines()[-5:]) if os.path.exists(log) else "no log"
                raise AssertionError("nfs-ganesha did not come up: " + told)
            time.sleep(0.2)
        cls.served_at = time.monotonic()

    @classmethod
    def mounted(cls):
        """The kernel's lock manager, started by the first NFSv3 mount, takes
        NLM's entry in rpcbind from the server on the same machine: the
        client's locks then go to itself, and the first game waits for
        them until it gives up. Its entry is cleared and the server
        started again, which registers NLM anew."""
        if cls.VERSION != "3":
            return
        for version in ("1", "3", "4"):
            subprocess.run(["rpcinfo", "-d", "nlockmgr", version], stderr=subprocess.DEVNULL)
        cls.stop(cls.ganesha)
        cls.start_ganesha()

    @classmethod
    def tearDownClass(cls):
        super().tearDownClass()
        cls.stop(getattr(cls, "ganesha", None))


class GaneshaNfs3(Ganesha, Nfs3):
    """Nfs3's checks, against nfs-ganesha."""


class GaneshaNfs41(Ganesha, Nfs4):
    """Nfs4's checks over NFSv4.1, against nfs-ganesha."""

    VERSION = "4.1"

    def test_a_save_renames_a_new_file_into_place_that_keeps_the_access_list(self):
        self.skipTest("nfs-ganesha's VFS backend keeps no NFSv4 access lists (nfs4_setfacl: not supported)")


class Cifs(InMachine, SmbShares):
    """The kernel's SMB3 client, mounting an smbd of the test's own on
    127.0.0.1 twice, each mount with a connection of its own, with the
    options OPTIONS gives each."""

    OPTIONS = ("", "")

    @staticmethod
    def needs():
        return InMachine.needs()

    @classmethod
    def serve_and_mount(cls):
        cls.export_folder()
        cls.start_smbd()
        for name, options in zip(("machine-a", "machine-b"), cls.OPTIONS):
            cls.mounts.append(cls.mount_kernel("cifs", "//127.0.0.1/share", name,
                                               ",".join(filter(None, ("guest,vers=3.1.1,nosharesock", options)))))

    @classmethod
    def tearDownClass(cls):
        cls.unmount()
        cls.stop(cls.smbd)

    def test_a_save_under_the_flock_alone_is_kept(self):
        """A game that could not make the lock beside the file (strace
        refuses its mkdir) saves under the flock alone, holding the old file
        open: SMB refuses to rename over it, and the kernel's client then
        removes the old file, which goes once the game lets go of it. The
        game lets go, and its new file takes the freed place."""
        first = Game(self.places[0], "first")
        first.answer_now()
        self.assertEqual(first.finish()[::2], (0, ""))
        second = Game(self.places[1], "second", ("strace", "-f", "-qq", "-o", "/dev/null", "-e", "trace=mkdirat",
                                                 "-e", "inject=mkdirat:error=EACCES"))
        second.answer_now()
        self.assertEqual(second.finish()[::2], (0, ""))
        self.assertEqual(self.listing(), ["highscores.txt"])
        self.assertEqual(self.names(), {"first", "second"})

    def test_a_file_held_open_elsewhere_keeps_a_whole_list(self):
        """A save while another program holds the file open on the other
        mount. SMB refuses to replace a file that is open, and the kernel's
        client then removes it: the file stays, with the old list or the
        new one, and the player is told where it is the old one."""
        first = Game(self.places[0], "first")
        first.answer_now()
        self.assertEqual(first.finish()[::2], (0, ""))
        with open(os.path.join(self.places[1], "highscores.txt")) as held:
            held.read()
            second = Game(self.places[0], "second")
            second.answer_now()
            status, _, told = second.finish()
        self.assertEqual(self.listing(), ["highscores.txt"])
        if (status, told) == (0, ""):
            self.assertEqual(self.names(), {"first", "second"})
        else:
            self.assertEqual(self.names(), {"first"}, told)
            self.assertRegex(told, r"^\S+: highscores\.txt: not saved: ")


class CifsNoAttributeCache(Cifs):
    OPTIONS = ("actimeo=0", "actimeo=0")


class CifsSymlinks(Cifs):
    OPTIONS = ("mfsymlinks", "mfsymlinks")


class CifsMixed(Cifs):
    """One mount with symbolic links, one without: both see one lock."""
    OPTIONS = ("mfsymlinks", "")


class HostFolder(InMachine):
    """A folder of the machine's host, which in_machine.py offers through a
    device per tag, each a client of its own: CACHED's tag is mounted with
    CACHED_OPTIONS, as a guest that may keep what it saw; PLAIN's with no
    cache, which asks the host's folder at each call, as a game on the host
    does."""

    FILESYSTEM, CACHED, CACHED_OPTIONS, PLAIN, PLAIN_OPTIONS = "9p", "ninep-a", "cache=none", "ninep-b", "cache=none"
    NINE_P_OPTIONS = "trans=virtio,version=9p2000.L,msize=262144"

    @classmethod
    def serve_and_mount(cls):
        subprocess.run(["modprobe", "virtiofs" if cls.FILESYSTEM == "virtiofs" else "9pnet_virtio"], check=True)
        for name, tag, options in (("guest", cls.CACHED, cls.CACHED_OPTIONS), ("host", cls.PLAIN, cls.PLAIN_OPTIONS)):
            if cls.FILESYSTEM == "9p":
                options = ",".join((cls.NINE_P_OPTIONS, options))
            cls.mounts.append(cls.mount_kernel(cls.FILESYSTEM, tag, name, options))
        cls.folder = cls.mounts[1]


class NinePMmap(HostFolder, SharedFolder, unittest.TestCase):
    CACHED_OPTIONS = "cache=mmap"


class NinePMapped(HostFolder, SharedFolder, unittest.TestCase):
    """security_model=mapped-xattr on the guest's side: the host's lock, a
    symbolic link there, reads as none in the guest (ELOOP), and the
    guest's is a file on the host."""
    CACHED = "ninep-mapped"


class NinePLoose(HostFolder, MountedTwice, unittest.TestCase):
    CACHED_OPTIONS = "cache=loose"

    def test_a_game_on_the_cached_mount_is_refused_at_once_and_the_hosts_list_stays(self):
        host = Game(self.places[1], "host")
        host.answer_now()
        self.assertEqual(host.finish()[::2], (0, ""))
        guest = Game(self.places[0], "guest")
        started = time.monotonic()
        guest.answer_now()
        status, _, told = guest.finish()
        self.assertEqual((status, told), (3, (
            "%s: highscores.txt: is on a 9p mount whose cache hides other machines' changes (cache=loose or "
            "fscache); it is left as it is, and nothing is saved\n" % PAIRHUNT)))
        self.assertLess(time.monotonic() - started, 5)
        self.assertEqual(self.names(), {"host"})
        self.assertEqual(self.listing(), ["highscores.txt"])


class NinePFscache(NinePLoose):
    CACHED_OPTIONS = "cache=fscache"


class VirtiofsAuto(HostFolder, SharedFolder, unittest.TestCase):
    FILESYSTEM, CACHED, CACHED_OPTIONS, PLAIN, PLAIN_OPTIONS = "virtiofs", "virtiofs-auto", "rw", "virtiofs-none", "rw"


class VirtiofsAlways(VirtiofsAuto):
    """cache=always keeps a name for a day: a guest that saw the file before
    the host replaced it reaches only the old one, and is told."""
    CACHED = "virtiofs-always"
    MAY_TELL = re.compile(r"\S+: highscores\.txt: cannot be read: Stale file handle; it is left as it is, and nothing "
                          r"is saved\n")


def with_own_host_name():
    """Runs this script again in a mount namespace of its own whose
    /etc/hosts also names 127.0.0.1 GLUSTER_HOST, so that the brick has a
    name for it whatever this machine's /etc/hosts says; the glusterd, its
    brick, the mounts and the games all live in that namespace."""
    hosts = tempfile.NamedTemporaryFile("w", prefix="pairhunt-hosts-", delete=False)
    with open("/etc/hosts") as handle:
        hosts.write(handle.read())
    hosts.write("\n127.0.0.1 %s\n" % GLUSTER_HOST)
    hosts.close()
    os.chmod(hosts.name, 0o644)
    script = 'mount --bind "$0" /etc/hosts && exec "$@"'
    status = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, hosts.name,
                             sys.executable, *sys.argv], env=dict(os.environ, PAIRHUNT_OWN_HOSTS="1")).returncode
    os.remove(hosts.name)
    sys.exit(status)


def in_own_network():
    """Runs this script again in a network namespace of its own, with its
    loopback up and nothing else: Syncthing finds no other device there."""
    script = 'ip link set lo up && exec "$@"'
    sys.exit(subprocess.run(["unshare", "-n", "sh", "-c", script, "sh", sys.executable, *sys.argv],
                            env=dict(os.environ, PAIRHUNT_OWN_NETWORK="1")).returncode)


if __name__ == "__main__":
    if "GlusterVolume" in " ".join(sys.argv[2:]) and not os.environ.get("PAIRHUNT_OWN_HOSTS"):
        with_own_host_name()
    if "Syncthing" in " ".join(sys.argv[2:]) and not os.environ.get("PAIRHUNT_OWN_NETWORK"):
        in_own_network()
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[2:])
