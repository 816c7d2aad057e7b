// The metadata partition of a metadata partition mapping (the type 2 map
// "*UDF Metadata Partition" of UDF 2.50 and later), brought into use when
// its logical volume is mounted.
//
// A metadata partition holds the file set descriptor, every file entry,
// allocation extent descriptor and directory of its logical volume; file
// data stays in the partition beneath it.  Its blocks are the data of the
// metadata file, a file recorded in the partition beneath (the mapping of
// the same partition number that is not a metadata one), with a mirror
// file that can hold a copy, and a bitmap file whose data is the space
// bitmap descriptor of the metadata partition.  Loading builds the nodes
// of the three files, checks the extents of the metadata file and keeps
// them in the mapping (udf_part_mapping::meta_extents), through which
// every block of the metadata partition is then translated
// (udf_translate.h).
//
// Nothing read is trusted.  The map's fields are read with bounded
// accessors; a metadata file is used only when its entry is an FE or EFE
// of the right file type, every one of its extents lies in the partition
// beneath and is recorded there in whole blocks, no two overlap, none
// covers the file's own descriptors, and the walk of its allocation
// descriptors stays within the node builder's bounds.  A damaged main
// file with a sound mirror is read through the mirror (with a warning);
// both damaged refuse the logical volume.
#pragma once

#include <cstdint>

#include "udf/volume/udf_volume.h"

// Loads the metadata partition of the metadata `mapping` of log_vol: the
// map's fields into mapping->meta, the metadata file (or its mirror) into
// meta_extents, meta_blocks and meta_node, the mirror into
// meta_mirror_extents when the map asks for duplicated metadata and both
// copies are sound, and the bitmap file into meta_space_bitmap and
// meta_space_list.  Messages on stderr for damage; at udf_verbose above 1
// the locations and extents on stdout.
//
// Over a virtual partition the metadata files are looked for through its
// VAT first; when neither copy of the metadata file is found there, at
// the same blocks of the partition itself (mapping->meta_under then names
// that mapping).
//
// Returns 0 when the metadata partition can be read; then
// *writable_ok tells whether it can also be written (both copies sound
// when duplicated, a sound bitmap file, sound allocation and alignment
// units).  Returns EIO when neither copy of the metadata file can be used
// or no partition lies beneath; the mapping is then UDF_PART_MAP_BROKEN.
// REQUIRES: the mapping beneath has its tables loaded (a VAT is read
// first); log_vol->primary and its session set.
int udf_load_metadata_partition(udf_log_vol* log_vol,
                                udf_part_mapping* mapping, bool* writable_ok);

// The mapping beneath metadata `mapping` in log_vol: the first mapping of
// the same partition number that is virtual, else the first physical or
// sparable one; null when there is none.
udf_part_mapping* udf_metadata_under(udf_log_vol* log_vol,
                                     const udf_part_mapping* mapping);

// The first physical or sparable mapping of the same partition number as
// metadata `mapping` (the partition its blocks are recorded in); null
// when there is none.
udf_part_mapping* udf_metadata_recorded_under(udf_log_vol* log_vol,
                                              const udf_part_mapping* mapping);
