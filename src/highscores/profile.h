// What the folder's filesystem asks of the save, internal to the highscores
// unit: one value, asked once when the place is resolved (fstatfs, and the
// mount table where the type does not tell), and read by the rooms as
// fields. Every filesystem that the save treats apart is named, with its
// magic number, in the one table in profile.cpp. Quirks known only by how a
// call answers are read where the answer is (highscore_errors). Nothing
// here allocates.
#pragma once

#include <cstdint>

namespace highscore_profile {

struct Profile {
    // A client of files that are kept elsewhere (FUSE, NFS, SMB, 9p,
    // CephFS, AFS): a read may end at a length that its cache holds from
    // before another machine changed the file.
    bool keepsFilesElsewhere = false;
    // The kernel's SMB client, whose mounts see symbolic links alike only
    // where all have the same options: the lock beside the file is a
    // folder.
    bool linksAreNoLocks = false;
    // F2FS: a rewrite in place lasts through a power cut only with a
    // checkpoint (syncfs) after it, and is lengthened by a checkpoint alone.
    bool checkpointsRewrites = false;
    // The kernel's NFS client: a server whose lock manager grants no locks
    // yet after its start holds a flock call up.
    bool flockMayBeHeldUp = false;
    // A 9p mount whose cache keeps names and data without asking the server
    // (cache=loose, or fscache): another machine's change shows late or
    // never, so no lock holds there.
    bool hidesOtherMachinesChanges = false;
    // FAT (vfat): an fsync of the folder leaves a rename's changed entries
    // in memory until the filesystem is unmounted; a sync of the whole
    // filesystem (syncfs) writes them, and sends the device no flush.
    bool folderSyncMissesRenames = false;
};

// The profile of the filesystem that holds the folder open on fd.
Profile profileOf(int fd);

// The profile of fstatfs's type, as the table gives it, before the mount
// table is asked.
Profile profileOfType(std::uint32_t type);

// Whether a line of /proc/self/mountinfo is a 9p mount of the device
// major:minor whose cache keeps names and data without asking the server.
bool isCachingNinePMount(const char *line, unsigned major, unsigned minor);

} // namespace highscore_profile
