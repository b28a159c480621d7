// The chart of the highscore file's states, internal to the highscores unit:
// the states, the moves between them, and which call of highscore_file each
// state allows. It depends on no other room; what the file holds in each
// state is the record's (highscore_record). Nothing here allocates.
#pragma once

namespace highscore_state {

// The states. In every state but closed, the place is resolved (its folder
// open) and the lock beside the file is held or not (none where the folder
// takes none).
//
// - closed: nothing is held. The state at start and after close.
// - forSave: the file is open, under its flock where the filesystem has
//   locks, to be read and replaced; the copies that a sync kept apart
//   beside it may be looked for.
// - letGo: as forSave, but the stream is closed: the rename route let go
//   of the file before its rename. Only the save in progress follows.
// - unwritable: the file is open, and may be read but not written (why).
// - forReading: the file is open to be read only: it is never written, and
//   nothing beside it is swept.
// - notCreated: there was no file to save to, and none could be made (why).
// - nothingToRead: there was no file to be read.
// - refused: the file was not read (told), and so is never written.
// - finished: the save has run and told its outcome; only close follows.
//
// The moves (any state may also move to closed):
//
//   closed ──open──► forSave | unwritable | notCreated | refused
//   closed ──openToRead──► forReading | nothingToRead | refused
//   forSave ──replace──► letGo | finished
//   forSave, unwritable, letGo ──open again, or refuse──►
//       forSave | unwritable | notCreated | refused
//   forReading ──open again, or refuse──► forReading | nothingToRead | refused
//   unwritable, notCreated, letGo ──replace──► finished
//
// Opening again keeps the mode: a file opened to be read is never written.
enum class State {
    closed,
    forSave,
    letGo,
    unwritable,
    forReading,
    notCreated,
    nothingToRead,
    refused,
    finished
};

// The calls of highscore_file that depend on the state.
enum class Call {
    reopenAfter,
    refuse,
    mayReadShort,
    readAgainLater,
    refuseUnsteady,
    noteNulFill,
    syncCopies,
    openSyncCopy,
    readSyncCopy,
    replace,
};

// Whether the chart allows the move from one state to another.
bool allowed(State from, State to);

// Whether a file in state may take call: the calls that read the file, in
// the states that hold it open to be read; those of the copies, in forSave;
// replace, in forSave and in the states whose replace tells why nothing is
// written (unwritable, notCreated, refused).
bool allows(State state, Call call);

} // namespace highscore_state
