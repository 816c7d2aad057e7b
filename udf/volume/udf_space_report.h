// The space of a logical volume as a whole and per partition, as the
// shell's free command reports it: a copy of the counters of the volume
// tree, taken with the locks they are kept under, so that a reader needs
// no record of the tree.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "udf/volume/udf_volume.h"

// One partition mapping of a logical volume and the space of the
// partition it refers to.
struct udf_partition_space {
  int vpart_num = 0;                // partition reference of the mapping
  int type = UDF_PART_MAP_BROKEN;   // the mapping's UDF_PART_MAP_*
  uint64_t size = 0;                // the partition's length, bytes
  uint64_t unallocated = 0;         // its unallocated space, bytes
  uint64_t freed = 0;               // its freed space, bytes
};

// A logical volume's space.
struct udf_logvol_space {
  // The logical volume identifier of its LVD and the LVD's descriptor
  // character set (as recorded, for udf_dump_dstring); they point into
  // the volume tree, which lives until the process ends.
  std::span<const uint8_t> lv_id;
  std::span<const uint8_t> lv_charset;
  uint32_t lb_size = 0;
  uint64_t total = 0;     // bytes of the volume's partitions
  uint64_t free = 0;      // free bytes, as confirmed by the free lists
  uint64_t awaiting = 0;  // bytes of dirty blocks without a place yet
  // Every partition mapping that refers to a known partition, in the
  // order of the logical volume's list (the last map of the LVD first).
  std::vector<udf_partition_space> partitions;
};

// Fills *space from log_vol, reading its partitions' free space first when
// that was not done yet (udf_logvol_load_space).  A partition's unallocated
// and freed space is read under its partition_space_mutex; the volume's
// free and awaiting bytes are read without a lock (each is one atomic
// word).  Returns 0, EINVAL without a logical volume or output, or ENOMEM.
// REQUIRES: no partition_space_mutex and no session_cache_lock held.
int udf_logvol_space_report(udf_log_vol* log_vol, udf_logvol_space* space);
