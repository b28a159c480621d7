"""What the tests know of a game run under strace: when a delay that strace
injected holds it in a call."""
import time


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
            with open("/proc/%d/task/%d/children" % (tracer.pid, tracer.pid)) as handle:
                game = int(handle.read().split()[0])
            with open("/proc/%d/stat" % game) as handle:
                state = handle.read().rsplit(")", 1)[1].split()[0]
        except (OSError, IndexError, ValueError):
            state = None
        steady = steady + 1 if state == "t" else 0
    return True
