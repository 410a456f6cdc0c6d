// A SQLite file layer over the default one whose sync of a main database
// file first sends the file's dirty pages to the disk a slice at a time.
//
// The WAL checkpointer copies the log into local.db and SQLite syncs the file
// at the end of a pass that reached the end of the log: at a busy door,
// whatever several passes copied (megabytes of scattered pages) in one
// fdatasync, and every commit's fsync of the log on the same disk waited
// behind it (stalls of 50-150 ms). Sent in slices first, the sync that
// follows has little left to do and a commit waits for one slice at most.
// Nothing else changes: the sync still happens, and before SQLite counts the
// copied frames as safe in the file.
//
// The slices go through a descriptor of the layer's own, closed with the
// file. Closing any descriptor of a file drops every POSIX lock the process
// holds on it, SQLite's own included; that is harmless only because the
// checkpointer's connection, the one user, is closed just before the door's
// own connection to the same file. A connection that lives on after another
// one closes must not use this layer.
#pragma once

namespace wm {

// The layer's name for sqlite3_open_v2, registered on first use (not as the
// default). Null when it could not be registered; the default layer is then used.
const char* slicedSyncVFS();

}  // namespace wm
