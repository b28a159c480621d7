// The flock on the highscore file, internal to the highscores unit: polled
// until the deadline, and on NFS made in a child process, since the kernel
// holds the call up while a server's lock manager grants none after its
// start. Every wait ends at once when a held signal is pending.
#pragma once

#include "highscores/lock.h"

#include <cstdint>

namespace highscore_filelock {

using highscore_lock::Listener;
using highscore_lock::Outcome;
using highscore_path::Place;

// Polls for an exclusive flock on fd, the file of place, until the deadline.
// unavailable where the filesystem has no locks. Where its profile says a
// server may hold a flock up (NFS, whose lock manager grants none yet after
// its start), that is waited for past the deadline, for two minutes at
// most, and the listener hears of it; a held signal ends that wait too.
Outcome waitForFileLock(const Place &place, const Listener &listener, int fd, std::int64_t deadline);

} // namespace highscore_filelock
