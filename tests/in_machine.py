#!/usr/bin/env python3
"""A test of shared_folders.py run in a virtual machine of its own, on a
kernel that has the NFS and SMB clients and servers this machine's kernel
may lack: Debian 12's, booted under qemu from the image tests/vm/image.sh
builds (and keeps in PAIRHUNT_MACHINE_CACHE, by default
~/.cache/pairhunt/machines).

The game and the test scripts reach the machine through a virtio-9p share,
with the PAIRHUNT_ settings of the environment that measure a kind's
options, which also brings back the test's status and the kernel's log.
One more host folder, the machine's /share/common, is offered to the 9p
and virtiofs kinds through a device per tag: 9p as ninep-a and ninep-b,
and with security_model=mapped-xattr as ninep-mapped; virtiofs, where
virtiofsd is installed, as virtiofs-auto, virtiofs-always and
virtiofs-none, a virtiofsd each with that cache mode. The machine has no
network device and at most two processors, and is stopped by its pid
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
NINE_P = {"ninep-a": "none", "ninep-b": "none", "ninep-mapped": "mapped-xattr"}
VIRTIOFSD = "/usr/lib/qemu/virtiofsd"
VIRTIOFS_CACHES = ("auto", "always", "none")


def image():
    """The folder that holds the machine: vmlinuz, initrd.img, root.img."""
    return subprocess.run([os.path.join(HERE, "vm", "image.sh"), CACHE], check=True, stdout=subprocess.PIPE,
                          text=True).stdout.strip()


def boot(machine, share, log, sockets):
    """Starts the machine on share; its console goes to log. sockets maps
    a virtiofs tag to its virtiofsd's socket."""
    common = os.path.join(share, "common")
    command = ["qemu-system-x86_64", "-machine", "q35", "-accel", "tcg,thread=multi", "-cpu", "max",
               "-smp", "2", "-m", MEMORY, "-display", "none", "-monitor", "none", "-no-reboot",
               "-serial", "file:" + log, "-nic", "none",
               "-kernel", os.path.join(machine, "vmlinuz"), "-initrd", os.path.join(machine, "initrd.img"),
               "-append", "console=ttyS0 root=/dev/vda rw init=/sbin/pairhunt-init panic=-1 loglevel=4",
               "-drive", "file=%s,format=raw,if=virtio,snapshot=on" % os.path.join(machine, "root.img"),
               "-virtfs", "local,path=%s,mount_tag=share,security_model=none,id=share" % share]
    for tag, model in NINE_P.items():
        command += ["-virtfs", "local,path=%s,mount_tag=%s,security_model=%s,id=%s" % (common, tag, model, tag)]
    if sockets:
        # vhost-user devices reach the guest's memory only where it is shared.
        command += ["-object", "memory-backend-memfd,id=memory,size=%sM,share=on" % MEMORY,
                    "-numa", "node,memdev=memory"]
    for tag, socket in sockets.items():
        command += ["-chardev", "socket,id=%s,path=%s" % (tag, socket),
                    "-device", "vhost-user-fs-pci,chardev=%s,tag=%s" % (tag, tag)]
    return subprocess.Popen(command, stdin=subprocess.DEVNULL, start_new_session=True)


def serve_virtiofs(common, sockets_folder):
    """Starts a virtiofsd on common for each cache mode, where it is
    installed; returns the daemons and each tag's socket."""
    daemons, sockets = [], {}
    if not os.path.exists(VIRTIOFSD):
        return daemons, sockets
    for cache in VIRTIOFS_CACHES:
        socket = os.path.join(sockets_folder, cache + ".sock")
        daemons.append(subprocess.Popen([VIRTIOFSD, "--socket-path=" + socket, "-o", "source=" + common,
                                         "-o", "cache=" + cache, "-o", "sandbox=chroot", "-o", "log_level=err"],
                                        stdin=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                        start_new_session=True))
        sockets["virtiofs-" + cache] = socket
    deadline = time.monotonic() + 20
    while not all(map(os.path.exists, sockets.values())) and time.monotonic() < deadline:
        time.sleep(0.1)
    for tag, socket in list(sockets.items()):
        if not os.path.exists(socket):
            print("in_machine: virtiofsd made no socket for %s" % tag)
            del sockets[tag]
    return daemons, sockets


def run(pairhunt, command):
    machine = image()
    share = tempfile.mkdtemp(prefix="pairhunt-machine-")
    sockets_folder = tempfile.mkdtemp(prefix="pairhunt-virtiofs-")
    qemu, daemons = None, []
    try:
        shutil.copy(pairhunt, os.path.join(share, "pairhunt"))
        common = os.path.join(share, "common")
        os.mkdir(common)
        os.chmod(common, 0o777)
        daemons, sockets = serve_virtiofs(common, sockets_folder)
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
        qemu = boot(machine, share, console, sockets)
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
        for daemon in daemons:
            if daemon.poll() is None:
                os.killpg(daemon.pid, signal.SIGKILL)
            daemon.wait()
        shutil.rmtree(share, ignore_errors=True)
        shutil.rmtree(sockets_folder, ignore_errors=True)


if __name__ == "__main__":
    if sys.argv[1:] == ["--image"]:
        print(image())
        sys.exit(0)
    if sys.argv[2] == "--command":
        sys.exit(run(os.path.abspath(sys.argv[1]), sys.argv[3]))
    sys.exit(run(os.path.abspath(sys.argv[1]),
                 "exec python3 tests/shared_folders.py ./pairhunt " + " ".join(map(shlex.quote, sys.argv[2:]))))
