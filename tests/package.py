#!/usr/bin/env python3
"""Package and installation test: builds the Debian package with CPack,
unpacks it into a staging root, checks its fields and its file list, runs the
installed game, and renders its manual page with warnings as failures. Also
checks that `cmake --install` honours DESTDIR with the same layout.

usage: package.py BUILD_DIR CMAKE CPACK VERSION [TEST ...]
"""
import glob
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

import players

BUILD, CMAKE, CPACK, VERSION = sys.argv[1:5]
FILES = {"games/pairhunt", "share/man/man6/pairhunt.6.gz", "share/doc/pairhunt/README.md",
         "share/doc/pairhunt/copyright", "share/doc/pairhunt/changelog.gz"}


def under(prefix):
    return {os.path.join(prefix, path) for path in FILES}


def files_below(root):
    found = set()
    for folder, _, names in os.walk(root):
        for name in names:
            found.add(os.path.relpath(os.path.join(folder, name), root))
    return found


class Package(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="pairhunt-package-")
        subprocess.run([CPACK, "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"),
                        "-B", cls.work], check=True, stdout=subprocess.DEVNULL)
        cls.deb, = glob.glob(os.path.join(cls.work, "*.deb"))
        cls.root = os.path.join(cls.work, "root")
        subprocess.run(["dpkg-deb", "-x", cls.deb, cls.root], check=True)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def field(self, name):
        return subprocess.run(["dpkg-deb", "-f", self.deb, name], capture_output=True,
                              text=True, check=True).stdout.strip()

    def test_control_fields(self):
        self.assertEqual(self.field("Package"), "pairhunt")
        self.assertEqual(self.field("Section"), "games")
        self.assertEqual(self.field("Version"), VERSION)
        self.assertRegex(self.field("Depends"), r"^libc6 \(>= [0-9.]+\)$")
        self.assertRegex(self.field("Maintainer"), r"^.+ <.+@.+>$")

    def test_file_list(self):
        self.assertEqual(files_below(self.root), under("usr"))
        listing = subprocess.run(["dpkg-deb", "-c", self.deb], capture_output=True, text=True,
                                 check=True).stdout
        self.assertIn("-rwxr-xr-x root/root", [line[:20] for line in listing.splitlines()
                                               if line.endswith("./usr/games/pairhunt")][0])

    def test_installed_game_runs(self):
        game = os.path.join(self.root, "usr/games/pairhunt")
        usage = subprocess.run([game], capture_output=True)
        self.assertEqual(usage.returncode, 1)
        self.assertEqual(usage.stderr, b"Usage: %s <player name>\nTry '%s --help' for more information.\n"
                         % (game.encode(), game.encode()))
        with tempfile.TemporaryDirectory() as folder:
            played = subprocess.run([game, "anna"], input=players.WRONG_GAME.encode(), capture_output=True,
                                    cwd=folder)
            self.assertEqual(played.returncode, 0)
            self.assertIn(b"Leider ist 0 nicht korrekt.", played.stdout)
            self.assertTrue(played.stdout.endswith(b"|             H I G H S C O R E S"
                                                   b"             |\n"
                                                   b"+---------------------------------------------+\n"))
            self.assertEqual(os.path.getsize(os.path.join(folder, "highscores.txt")), 0)

    def test_installed_binary_is_hardened_and_stripped(self):
        game = os.path.join(self.root, "usr/games/pairhunt")

        def readelf(*flags):
            return subprocess.run(["readelf", "--wide", *flags, game], capture_output=True, text=True,
                                  check=True).stdout
        self.assertRegex(readelf("--file-header"), r"Type:\s+DYN \(Position-Independent Executable")
        self.assertIn("GNU_RELRO", readelf("--program-headers"))
        self.assertRegex(readelf("--dynamic"), r"\(FLAGS\)\s+BIND_NOW|\(FLAGS_1\)\s+Flags: NOW")
        symbols = readelf("--dyn-syms")
        self.assertRegex(symbols, r"\b__\w+_chk@", "no fortified call")
        self.assertIn("__stack_chk_fail@", symbols)
        sections = re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", readelf("--section-headers"), re.MULTILINE)
        self.assertNotIn(".comment", sections)
        self.assertNotIn(".note", sections)
        self.assertNotIn(".symtab", sections)

    def test_manual_page_renders_without_warnings(self):
        page = os.path.join(self.root, "usr/share/man/man6/pairhunt.6.gz")
        with gzip.open(page) as compressed:
            source = compressed.read()
        with open(page, "rb") as raw:
            header = raw.read(10)
        self.assertEqual(header[4:8], b"\0\0\0\0", "gzip -n leaves no time stamp")
        groff = subprocess.run(["groff", "-man", "-ww", "-z"], input=source, capture_output=True)
        self.assertEqual((groff.returncode, groff.stderr), (0, b""))
        man = subprocess.run(["man", "--warnings", "-l", page], capture_output=True,
                             env=dict(os.environ, MANWIDTH="80", MANPAGER="cat", PAGER="cat"))
        self.assertEqual((man.returncode, man.stderr), (0, b""))
        for section in (b"NAME", b"SYNOPSIS", b"DESCRIPTION", b"FILES", b"EXIT STATUS",
                        b"EXAMPLES", b"NOTES"):
            self.assertIn(b"\n" + section + b"\n", man.stdout)


class Install(unittest.TestCase):
    def test_destdir_gets_the_same_layout_under_the_prefix(self):
        """The default prefix is /usr/local, which dpkg leaves alone; any
        other prefix gets the same layout, and DESTDIR is honoured."""
        for prefix in (None, "/opt/pairhunt"):
            with tempfile.TemporaryDirectory() as stage:
                command = [CMAKE, "--install", BUILD] + (["--prefix", prefix] if prefix else [])
                subprocess.run(command, check=True, stdout=subprocess.DEVNULL,
                               env=dict(os.environ, DESTDIR=stage))
                self.assertEqual(files_below(stage), under((prefix or "/usr/local").lstrip("/")))


class Lintian(unittest.TestCase):
    def test_lintian_finds_nothing_at_all(self):
        work = tempfile.mkdtemp(prefix="pairhunt-lintian-")
        try:
            subprocess.run([CPACK, "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"),
                            "-B", work], check=True, stdout=subprocess.DEVNULL)
            deb, = glob.glob(os.path.join(work, "*.deb"))
            result = subprocess.run(["lintian", "--pedantic", "--display-info", "--fail-on",
                                     "error,warning,info,pedantic", deb], capture_output=True, text=True)
            self.assertEqual((result.returncode, result.stdout), (0, ""), result.stdout + result.stderr)
        finally:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[5:])
