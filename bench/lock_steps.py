#!/usr/bin/env python3
"""What a shared folder answers to each step of a folder lock, and what a
waiting game can see of it meanwhile. The lock is made and removed COUNT
times in FOLDER_A, as the game makes one where links cannot be used: the
folder, its opening, the text's folder inside it, then the look back at
the text by its name, and after 0.3 s the text's removal and the folder's
(retried while the share calls it busy). A thread looks at the lock in
FOLDER_B without a pause, as a waiting game does: its status, then its
listing through the opened folder, read by getdents64 into 8 KiB as the
game reads it (davfs2 answers EINVAL to the 32 KiB that glibc's readdir
asks for).

FOLDER_B is the same folder through another mount, or FOLDER_A itself
where one mount is all the share supports. Prints the errors of each step,
how often the look back missed the text, and what the looks saw: a folder
without its text (how often, and for how long at most), a folder older
than ten seconds at first sight, each call's errors, and how long at most
a standing folder's listing kept failing.

usage: lock_steps.py FOLDER_A FOLDER_B [COUNT]   (COUNT 150)
"""
import collections
import ctypes
import errno
import os
import struct
import sys
import threading
import time

NAME = ".highscores.txt.lock"
TEXT = "probe:1:boot"
HELD = 0.3
GETDENTS64 = 217  # x86-64
LISTING_BUFFER = 8192
libc = ctypes.CDLL(None, use_errno=True)


def error_name(error):
    return errno.errorcode.get(error.errno, str(error.errno))


def names_in(folder):
    """The names in an opened folder, read as the game reads them."""
    names, buffer = [], ctypes.create_string_buffer(LISTING_BUFFER)
    while True:
        got = libc.syscall(GETDENTS64, folder, buffer, LISTING_BUFFER)
        if got < 0:
            number = ctypes.get_errno()
            raise OSError(number, os.strerror(number))
        if got == 0:
            return names
        at = 0
        while at < got:
            length = struct.unpack_from("H", buffer.raw, at + 16)[0]
            name = buffer.raw[at + 19:at + length].split(b"\0", 1)[0].decode()
            if name not in (".", ".."):
                names.append(name)
            at += length


class Watch:
    """The looks at the lock in one folder, and what they saw."""

    def __init__(self, folder):
        self.path = os.path.join(folder, NAME)
        self.lock = 0
        self.stop = threading.Event()
        self.errors = collections.Counter()
        self.textless, self.failing = [], []
        self.old_at_first_sight, self.oldest = 0, 0.0

    def run(self):
        textless_since = failing_since = None
        looked_at = -1

        def ended(since, into):
            if since is not None:
                into.append(time.monotonic() - since)
            return None
        while not self.stop.is_set():
            try:
                info = os.stat(self.path)
            except OSError as error:
                self.errors["stat " + error_name(error)] += 1
                textless_since = ended(textless_since, self.textless)
                failing_since = ended(failing_since, self.failing)
                continue
            if self.lock != looked_at:
                looked_at = self.lock
                failing_since = ended(failing_since, self.failing)
                age = time.time() - info.st_mtime
                self.oldest = max(self.oldest, age)
                self.old_at_first_sight += age > 10
            try:
                inside = os.open(self.path, os.O_RDONLY | os.O_DIRECTORY)
            except OSError as error:
                self.errors["open " + error_name(error)] += 1
                continue
            try:
                names = names_in(inside)
            except OSError as error:
                self.errors["getdents " + error_name(error)] += 1
                if failing_since is None:
                    failing_since = time.monotonic()
                continue
            finally:
                os.close(inside)
            failing_since = ended(failing_since, self.failing)
            if TEXT in names:
                textless_since = ended(textless_since, self.textless)
            elif textless_since is None:
                textless_since = time.monotonic()


def make_and_remove(folder, count, watch):
    """Returns each step's errors and how often the look back missed."""
    errors, missed = collections.Counter(), 0
    failed = object()

    def step(label, call, *arguments, **keywords):
        try:
            return call(*arguments, **keywords)
        except OSError as error:
            errors[label + " " + error_name(error)] += 1
            return failed
    for number in range(count):
        watch.lock = number
        if step("mkdir", os.mkdir, NAME, 0o777, dir_fd=folder) is failed:
            time.sleep(0.2)
            continue
        inside = step("open", os.open, NAME, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=folder)
        if inside is not failed:
            step("mkdir inside", os.mkdir, TEXT, 0o700, dir_fd=inside)
            os.close(inside)
        try:
            os.stat(os.path.join(NAME, TEXT), dir_fd=folder, follow_symlinks=False)
        except OSError:
            missed += 1
        time.sleep(HELD)
        step("rmdir inside", os.rmdir, os.path.join(NAME, TEXT), dir_fd=folder)
        for _ in range(50):
            if step("rmdir", os.rmdir, NAME, dir_fd=folder) is not failed:
                break
            time.sleep(0.1)
        time.sleep(0.1)
    return errors, missed


def main():
    if len(sys.argv) not in (3, 4):
        sys.exit(__doc__)
    count = int(sys.argv[3]) if len(sys.argv) == 4 else 150
    watch = Watch(sys.argv[2])
    looking = threading.Thread(target=watch.run)
    looking.start()
    folder = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)
    try:
        errors, missed = make_and_remove(folder, count, watch)
    finally:
        watch.stop.set()
        looking.join()
        os.close(folder)
    print("%d locks made and removed; step errors: %s; look back missed the text: %d"
          % (count, dict(errors) or "none", missed))
    print("looks: a folder without its text %d times, for %.3f s at most; older than 10 s at first sight %d "
          "times (oldest %.1f s); a standing folder's listing failing for %.3f s at most; errors: %s"
          % (len(watch.textless), max(watch.textless, default=0), watch.old_at_first_sight, watch.oldest,
             max(watch.failing, default=0), dict(watch.errors) or "none"))


if __name__ == "__main__":
    main()
