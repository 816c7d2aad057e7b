// Rebuilding the free space of a logical volume that is recorded open.
//
// A volume left open by a writer that died was changed after its last
// sync: entries, directories and data it wrote since then are on the
// medium, but the space bitmap (or table) and the integrity descriptor
// still say what the last sync saw, so blocks in use now may be recorded
// free.  Handing such a block out would put a new entry or new data over
// a file that is there.  So before anything is written to a volume
// mounted open (with UDF_MNT_FORCE), its whole tree is walked
// (udf_tree_walk.h) and every block in use is taken out of the free
// space; the counts the integrity descriptor carries (free blocks, files,
// directories) are recomputed from the tree, and the next unique ID is
// moved past every one in use.  Blocks recorded in use that nothing uses
// stay in use: they are lost space, not lost data, and a checker can give
// them back.
//
// A tree that cannot be walked whole (an unreadable entry or allocation
// extent descriptor, a loop, blocks claimed twice, ...) leaves blocks in
// use that the walk cannot see; rather than guess, the volume is then
// made read-only with a message that points at the checker.
#pragma once

#include <cstdint>

#include "udf/volume/udf_volume.h"

// What a rebuild changed.
struct udf_rebuild_report {
  uint64_t blocks_taken = 0;  // blocks in use that were recorded free
  uint64_t problems = 0;      // problems the walk met (UDF_WALK_NO_ENTRY
                              // only, unless the rebuild was refused)
};

// Reads log_vol's free space when it was not yet (udf_logvol_load_space;
// its error is returned, nothing changed), walks log_vol's tree and
// takes every block in use out of the free lists
// of its physical and sparable partitions (the unallocated list, from its
// bitmap or table) and of its metadata partitions (from their bitmap
// files); recomputes each partition's unalloc_space and the
// volume's free_space from the lists, num_files and num_directories from
// the tree, and moves next_unique_id past the highest unique id in use.
// When the walk cannot account for every block (udf_tree_usage::
// accounted) nothing is changed: the first problems are printed on stderr
// and EIO returned.  FIDs whose entries were never written are no
// obstacle: the blocks they name stay in use.  Returns 0, EIO, EINVAL without a
// volume, or ENOMEM.  *report (when not null) says what was done.
// REQUIRES: no change of log_vol under way (what is on the medium is all
// there is: nothing dirty, nothing allocated since the mount); no lock
// held.
int udf_rebuild_free_space(udf_log_vol* log_vol, udf_rebuild_report* report);

// The mount's step for a logical volume that is writable although its
// integrity is open (a forced mount): rebuilds its free space
// (udf_rebuild_free_space) and, when that fails, makes it and its
// mountpoints read-only ("WARNING: mounting logical volume READ-ONLY: its
// free space cannot be rebuilt from its tree; check it with udfck" on
// stderr).  Blocks taken out are reported on stdout ("UDF: %llu blocks in
// use were recorded free; taken out of the free space"), and so are names
// whose entries were never written ("UDF: %llu names have no entry; check
// the volume with udfck").  Its free space is read first; when that fails
// (and so makes the volume read-only) nothing is rebuilt and the read's
// error returned.  Nothing for any other volume.  Returns the rebuild's
// result (0 when nothing was to do).
// REQUIRES: as udf_rebuild_free_space; called by the mount once the
// volume's space_loader is set.
int udf_recover_open_logvol(udf_log_vol* log_vol);
