"""What the tests know of the lock beside the highscore file: its name, the
text a game writes into it, and the words a player reads when one is
broken."""
import os
import re
import socket
import struct
import time

LOCK = ".highscores.txt.lock"


def this_machine():
    """The boot id and PID namespace that a game run here names."""
    with open("/proc/sys/kernel/random/boot_id") as handle:
        boot = handle.read().strip()
    return boot, os.stat("/proc/self/ns/pid").st_ino


def token(process, host=None, boot=None, namespace=None):
    """The text of a lock of a game with this process on this machine, in
    this PID namespace, unless told otherwise."""
    here_boot, here_namespace = this_machine()
    return "%s %d 1-1 %s %d" % (host or socket.gethostname(), process, boot or here_boot,
                                namespace if namespace is not None else here_namespace)


def mark():
    """The mark of this machine and PID namespace that a game puts in the
    scratch names it makes: FNV-1a over the host name, the boot id (each
    ended by a zero byte) and the namespace's inode number."""
    boot, namespace = this_machine()
    value = 14695981039346656037
    for byte in (socket.gethostname().encode() + b"\0" + boot.encode() + b"\0"
                 + struct.pack("=Q", namespace)):
        value = ((value ^ byte) * 1099511628211) % (1 << 64)
    return "%016x" % value


def broke(program, ended):
    """The line told when a lock is broken: of a game known to have ended, or
    of one that held it beyond the patience."""
    why = "ended without releasing it" if ended else "has held it for more than ten seconds"
    return re.compile(r"^%s: highscores\.txt: broke the lock of a game that %s \(\S+, process \d+\)\n$"
                      % (re.escape(program), re.escape(why)))


def broke_unowned(program):
    """The line told when a folder lock that showed no game's text is
    broken."""
    return re.compile(r"^%s: highscores\.txt: broke a lock that showed no owner for more than ten seconds\n$"
                      % re.escape(program))


def plant(folder, text, age=0, as_folder=False, as_file=False):
    """Plants a lock in folder as a game would leave it, made age seconds
    ago: a symbolic link to its text, or, as made where links cannot be, a
    folder that holds its text as the name of a folder inside (none where
    text is empty); or a regular file, which no game makes."""
    path = os.path.join(folder, LOCK)
    if as_file:
        with open(path, "w") as handle:
            handle.write(text)
    elif as_folder:
        os.mkdir(path)
        if text:
            os.mkdir(os.path.join(path, text))
    else:
        os.symlink(text, path)
    stamp = time.time() - age
    os.utime(path, (stamp, stamp), follow_symlinks=False)
