// The virtual allocation table of a virtual partition mapping (UDF 2.01
// 2.2.10), found and read when its logical volume is mounted.  The VAT is
// a file: reading it builds its node and reads it through the file layer,
// which is why this step of the mount sits above files and directories.
//
// Nothing read is trusted: the search stays within the sectors of the
// logical volume's session, a file entry recorded for another partition
// is passed over, and a VAT whose length cannot belong to its partition is
// refused before anything is allocated.
#pragma once

#include <cstdint>
#include <vector>

#include "udf/volume/udf_volume.h"

// The longest VAT file accepted, whatever the partition: 1 GiB holds the
// entries of a partition of 2^28 blocks, more than any recordable disc.
inline constexpr uint64_t UDF_VAT_MAX_LENGTH = 1ull << 30;


// Finds the VAT of the virtual `mapping` (of the partition `partition`,
// which may be null when it is not known) at the end of the session of
// log_vol's primary volume: from the last readable sector of the last 64
// before the session's next writable (or end) sector, backwards, the
// first file entry that belongs to the mapping's partition and reads as
// a VAT (udf_read_vat).  A VAT found closes the logical volume's
// integrity, sets its free space from the partition's end and makes the
// disc sequential; none found (or a session of unknown size) makes the
// mapping UDF_PART_MAP_BROKEN, and without a VAT also the logical volume
// broken and open.  Messages as the mount prints them (udf_verbose).
// REQUIRES: log_vol->primary and its session set.
void udf_search_vat(udf_log_vol* log_vol, udf_part_mapping* mapping,
                    udf_partition* partition);

// Reads the VAT whose file entry `fe` (an FE or EFE read from session
// sector `sector`) belongs to the virtual `mapping` of log_vol: builds its
// node, reads the whole file and sets the mapping's VAT members and the
// logical volume's counts.  Returns 0; ENOENT when `fe` is no file entry
// or an old-form VAT lacks its trailer identifier; EFAULT for a length of
// 0, or one too long for the partition (with a message); EINVAL for a
// VAT header that cannot hold what it claims; ENOMEM; or a node error.
// On failure the mapping holds no VAT.
int udf_read_vat(udf_log_vol* log_vol, udf_part_mapping* mapping,
                 std::vector<uint8_t>& fe, uint32_t sector);
