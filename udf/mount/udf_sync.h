// Logical volume sync: writing out a changed logical volume's file data,
// directory data and nodes, its free-space bitmaps, and finally a closed
// integrity descriptor; and the walk that syncs every logical volume of a
// disc (the shell's sync command and the dismount use it).
//
// Order of a sync, each step complete before the next starts:
//   1. every dirty buffer of the buffer cache is written (the writeback
//      thread answers a sync request and a whole pass is waited for), so
//      every data block has its place on the medium;
//   2. every dirty node is written (its FE/EFE and AEDs, sync_udf_node);
//   3. the buffers dirtied meanwhile (a node written may have placed or
//      embedded a directory block) are written; steps 1 to 3 repeat while
//      nodes or buffers of the volume are dirty, at most
//      UDF_SYNC_MAX_ROUNDS times;
//   3a. when all of that reached the medium, the session caches are
//      written out and the blocks released since the last sync become
//      free for reuse (udf_release_held_lbs): nothing on the medium
//      records them any more, so new data over them cannot show up in a
//      removed or shortened file that a crash brings back;
//   4. the space tables and bitmaps of its partitions are rebuilt from the
//      free lists and written;
//   5. the session caches are written out and the disc flushed
//      (udf_close_logvol), and only when every write of the volume
//      reached the medium (no write-callback record reported a failure:
//      file data, directory data, entries, AEDs, bitmaps, LVIDs; no flush
//      failed) and nothing is left dirty, a closed LVID is written and
//      flushed.
// So a closed LVID never precedes the data it vouches for, and a volume
// whose writes failed stays recorded open: the damage is seen at the next
// mount.  Such a sync reports why on stderr and returns EIO.
//
// Concurrency: runs in the program's thread with no lock of the library
// held, while the writeback thread writes buffers.  The dirty-node list is
// read under dirty_nodes_mutex; bitmaps are rebuilt under each partition's
// partition_space_mutex.
#pragma once

#include <cstdint>

#include "udf/disc/udf_wrcallback.h"
#include "udf/volume/udf_volume.h"

// Rounds of writing buffers and nodes a sync makes before it gives up on
// a volume that stays dirty.
inline constexpr int UDF_SYNC_MAX_ROUNDS = 8;

// Syncs log_vol as the unit comment says.  A volume that is not writable,
// broken, or closed (nothing changed since it was closed) is left alone.
// Progress on stdout when udf_verbose: "\tsyncing " and the name,
// "\t\tsyncing data", "\t\tsyncing nodes" with a count-down, "\t\tused/
// freed space tables".  Returns 0; EIO when data or nodes stayed dirty
// ("Warning: after syncing logvol dirty counts != 0 (%d, %d); please
// contact author.") or a write of the volume failed (the volume then
// stays open); the error of a node or bitmap write; or that of
// udf_close_logvol.
// REQUIRES: no lock held; called from the program's thread.
int udf_sync_logvol(udf_log_vol* log_vol);

// Syncs every logical volume recorded on disc: of every volume set of
// the disc's lists' volumesets that is not obsolete, every primary volume read
// from a session of this disc.  Returns 0, or the first error of
// udf_sync_logvol (every volume is synced all the same). REQUIRES: no lock
// held; called from the program's thread.
int udf_sync_disc(udf_discinfo* disc);
