"""What the tests know of a game run under strace: when a delay that strace
injected holds it in a call."""
import time


def children_of(pid):
    """The processes that the process pid started, as far as they still
    run; none where it has ended."""
    try:
        with open("/proc/%d/task/%d/children" % (pid, pid)) as handle:
            return [int(child) for child in handle.read().split()]
    except (OSError, ValueError):
        return []


def game_of(tracer):
    """The process of the game that the strace process tracer runs, or
    None while it has none."""
    children = children_of(tracer.pid)
    return children[0] if children else None


def wait_until_pausing(tracer, timeout=30):
    """Waits until the game that the strace process tracer runs is seen in
    a pause of its own (nanosleep or clock_nanosleep), which only a wait of
    the save makes. Returns the game's process, or None if that has not
    happened within timeout seconds."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        game = game_of(tracer)
        try:
            with open("/proc/%d/syscall" % game) as handle:
                if handle.read().split()[0] in ("35", "230"):
                    return game
        except (OSError, IndexError, TypeError):
            pass
        time.sleep(0.001)
    return None


def wait_until_held(tracer, timeout=30):
    """Waits until the game that the strace process tracer runs is held by a
    delay in a traced call: stopped for a tenth of a second on end. False if
    that has not happened within timeout seconds."""
    deadline = time.monotonic() + timeout
    steady = 0
    while steady < 10:
        if time.monotonic() > deadline:
            return False
        time.sleep(0.01)
        try:
            with open("/proc/%d/stat" % game_of(tracer)) as handle:
                state = handle.read().rsplit(")", 1)[1].split()[0]
        except (OSError, IndexError, TypeError):
            state = None
        steady = steady + 1 if state == "t" else 0
    return True
