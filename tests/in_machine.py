#!/usr/bin/env python3
"""A test of shared_folders.py run in a virtual machine of its own, on a
kernel that has the NFS and SMB clients and servers this machine's kernel
may lack: Debian 12's, booted under qemu from the image tests/vm/image.sh
builds (and keeps in PAIRHUNT_MACHINE_CACHE, by default
~/.cache/pairhunt/machines).

The game and the test scripts reach the machine through a virtio-9p share,
with the PAIRHUNT_ settings of the environment that measure a kind's
options,
which also brings back the test's status and the kernel's log. The machine
has no network device and at most two processors, and is stopped by its pid
whatever happens. The test fails where the kind's test fails, where the
machine does not report back in time, or where the kernel logged a stale
handle or a bogus value.

usage: in_machine.py PAIRHUNT KIND [TEST ...]
       in_machine.py PAIRHUNT --command COMMAND   (runs a shell command in
                                 the machine instead, in the share, with the
                                 game as ./pairhunt and the tests in tests/)
       in_machine.py --image     (builds the image, if it is not built yet)
"""
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
CACHE = os.environ.get("PAIRHUNT_MACHINE_CACHE",
                       os.path.join(os.path.expanduser("~"), ".cache", "pairhunt", "machines"))
# Software emulation boots the kernel in 14 to 40 seconds; a kind's test
# takes minutes on top.
TIMEOUT = int(os.environ.get("PAIRHUNT_MACHINE_TIMEOUT", "1500"))
# Memory in MiB; the power-cut replay keeps its devices in memory.
MEMORY = os.environ.get("PAIRHUNT_MACHINE_MEMORY", "2048")
KERNEL_FAULTS = re.compile(r"(?i)\bstale\b|\bbogus\b")


def image():
    """The folder that holds the machine: vmlinuz, initrd.img, root.img."""
    return subprocess.run([os.path.join(HERE, "vm", "image.sh"), CACHE], check=True, stdout=subprocess.PIPE,
                          text=True).stdout.strip()


def boot(machine, share, log):
    """Starts the machine on share; its console goes to log."""
    command = ["qemu-system-x86_64", "-machine", "q35", "-accel", "tcg,thread=multi", "-cpu", "max",
               "-smp", "2", "-m", MEMORY, "-display", "none", "-monitor", "none", "-no-reboot",
               "-serial", "file:" + log, "-nic", "none",
               "-kernel", os.path.join(machine, "vmlinuz"), "-initrd", os.path.join(machine, "initrd.img"),
               "-append", "console=ttyS0 root=/dev/vda rw init=/sbin/pairhunt-init panic=-1 loglevel=4",
               "-drive", "file=%s,format=raw,if=virtio,snapshot=on" % os.path.join(machine, "root.img"),
               "-virtfs", "local,path=%s,mount_tag=share,security_model=none,id=share" % share]
    return subprocess.Popen(command, stdin=subprocess.DEVNULL, start_new_session=True)


def run(pairhunt, command):
    machine = image()
    share = tempfile.mkdtemp(prefix="pairhunt-machine-")
    qemu = None
    try:
        shutil.copy(pairhunt, os.path.join(share, "pairhunt"))
        os.mkdir(os.path.join(share, "tests"))
        for name in os.listdir(HERE):
            if name.endswith(".py"):
                shutil.copy(os.path.join(HERE, name), os.path.join(share, "tests", name))
        script = os.path.join(share, "run")
        with open(script, "w") as handle:
            # The settings that measure a kind's options go in with it.
            settings = "".join("export %s=%s\n" % (name, shlex.quote(value)) for name, value in os.environ.items()
                               if name.startswith("PAIRHUNT_") and not name.startswith("PAIRHUNT_MACHINE_"))
            handle.write("#!/bin/sh\n%s%s\n" % (settings, command))
        os.chmod(script, 0o755)
        console = os.path.join(share, "console.log")
        started = time.monotonic()
        qemu = boot(machine, share, console)
        try:
            qemu.wait(timeout=TIMEOUT)
        except subprocess.TimeoutExpired:
            print("in_machine: the machine did not stop within %d s" % TIMEOUT)
        print("in_machine: the machine ran for %.0f s" % (time.monotonic() - started))
        with open(console, errors="replace") as handle:
            sys.stdout.write(handle.read())
        status_file = os.path.join(share, "status")
        if not os.path.exists(status_file):
            print("in_machine: the machine did not report a status")
            return 1
        with open(status_file) as handle:
            status = int(handle.read())
        with open(os.path.join(share, "kernel.log"), errors="replace") as handle:
            faults = [line for line in handle.read().splitlines() if KERNEL_FAULTS.search(line)]
        for line in faults:
            print("in_machine: the kernel logged: " + line)
        return status if status != 0 else 1 if faults else 0
    finally:
        if qemu is not None and qemu.poll() is None:
            os.killpg(qemu.pid, signal.SIGKILL)
            qemu.wait()
        shutil.rmtree(share, ignore_errors=True)


if __name__ == "__main__":
    if sys.argv[1:] == ["--image"]:
        print(image())
        sys.exit(0)
    if sys.argv[2] == "--command":
        sys.exit(run(os.path.abspath(sys.argv[1]), sys.argv[3]))
    sys.exit(run(os.path.abspath(sys.argv[1]),
                 "exec python3 tests/shared_folders.py ./pairhunt " + " ".join(map(shlex.quote, sys.argv[2:]))))
