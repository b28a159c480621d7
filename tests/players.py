"""Who the tests play as, and what the game asks them: the users and group
that stand for players who share a folder (support.h has them for the unit
tests), setpriv prefixes that run a game as one of them, and the game's two
prompts."""

NOBODY = 65534
OTHER_PLAYER = 4321
SHARED_GROUP = 4242

COUNT_PROMPT = "Wie viele Zahlen sollen gezeigt werden: "
GUESS_PROMPT = "Welche Zahl kommt doppelt vor: "


def as_user(uid, *groups):
    """A setpriv prefix that runs a command as uid, with uid as its group
    and no other groups than those given."""
    supplementary = ("--groups=" + ",".join("%d" % group for group in groups),) if groups else ("--clear-groups",)
    return ("setpriv", "--reuid=%d" % uid, "--regid=%d" % uid, *supplementary)


AS_NOBODY = as_user(NOBODY)
AS_NOBODY_IN_SHARED_GROUP = as_user(NOBODY, SHARED_GROUP)
