// The sparing table of a sparable partition mapping (UDF 2.01 2.2.12),
// read when its logical volume is mounted; address translation
// (udf_translate.h) looks relocated packets up in it.
#pragma once

#include "udf/volume/udf_volume.h"

// Reads the sparing table of the sparable `mapping` of log_vol: the first
// of the copies its map names (session sectors of the logical volume's
// primary volume) that reads whole, carries the sparing table tag and
// names itself "*UDF Sparing Table", into mapping->sparing_table (dumped
// at udf_verbose > 1).  A mapping none of whose copies qualifies becomes
// UDF_PART_MAP_BROKEN.
// REQUIRES: log_vol->primary and its session set; mapping is sparable.
void udf_load_sparing_table(udf_log_vol* log_vol, udf_part_mapping* mapping);
