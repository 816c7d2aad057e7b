// A logical volume's free space on the medium: the space bitmaps and space
// tables of its partitions, turned into the partitions' free-extent lists
// when something first needs them (the mount makes
// udf_retrieve_space_tables the volume's space_loader, udf_volume.h) and
// written back from them when it is synced.  The conversions are those of
// udf_space_bitmap.h and udf_space_table.h; this unit finds the descriptors
// through each partition's header, reads and writes them through the
// partition's mapping, and decides what a descriptor that cannot be read
// means.
//
// Only physical and sparable mappings are served: the tables lie in the
// partition's own blocks, which a virtual mapping would look up through
// the VAT and read something else.
//
// Concurrency: loading runs once per logical volume through
// udf_logvol_load_space, under its space_load_mutex, in whichever thread
// first needs the lists (in practice the program's, as a change opens the
// volume), each bitmap read and converted under its partition's
// partition_space_mutex; writing runs in the sync, converting each list
// under that mutex.  REQUIRES for every function: no partition_space_mutex
// and no session_cache_lock held.
#pragma once

#include <cstdint>

#include "udf/disc/udf_wrcallback.h"
#include "udf/volume/udf_volume.h"

// Reads the space tables named by the partition header of each partition
// reached through a physical or sparable mapping, and turns the space
// tables (udf_space_table.h) and bitmaps into the partitions' free-extent
// lists; a partition that records only freed space is allocated from it
// (udf_adopt_freed_space).  A bitmap that cannot
// be read (or holds no SBD) is reported and left out, and the logical
// volume and its mountpoints are made read-only ("\t\t\t*** marked
// read-only due to unreadable space bitmap ***" on stdout when it was
// writable): a sync would otherwise record the missing bitmap as a new,
// empty one.  A table that cannot be read is handled in the same way
// (udf_load_space_table).  Returns 0, or the first error of a table or
// bitmap that could not be read (the others are read all the same).
int udf_retrieve_space_tables(udf_log_vol* log_vol);

// Writes the space tables and bitmaps of log_vol's partitions (read first
// when they were not yet: udf_logvol_load_space, whose error is returned
// with nothing written), mapping by
// mapping from the last map to the first (physical and sparable mappings
// only; "\tFor partition mapping %d->%d" at udf_verbose > 1): the free
// list goes into the unallocated space table (udf_write_space_table,
// udf_space_table.h) or bitmap the PD names, and the freed table or
// bitmap gets the freed list, or the free list when the partition keeps
// its free space there.  A bitmap the PD names but that is not in memory
// is made anew ("Warning: creating empty unallocated space bitmap for
// partition's is gone", or "freed"), then the list is written into it and
// it is written at its block through the mapping, with the record of
// udf_space_table_written.  A free list that does not fit its bitmap is
// reported and its stale bitmap not written.  Returns 0, or the first
// error: EBADF for such a list, ENOSPC for a table that needs an AED and
// finds no free block, or the error of handing a table or bitmap to the
// session cache (failures of the medium reach the callback later).
// REQUIRES: no lock held.
int udf_write_space_tables(udf_log_vol* log_vol);

// The write-callback function of the bitmap writes (udf_wrcallback_fn):
// a failed sector prints "UDF error: sync tables write errors in syncnode
// not fixed!" and is counted as udf_logvol_write_failed does (message and
// the logical volume's write_failures).  Runs with session_cache_lock held
// and takes no lock.
void udf_space_table_written(int event, udf_wrcallback* record, int error,
                             uint8_t* sector_data);

