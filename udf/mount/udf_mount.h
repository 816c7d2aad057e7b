// Bringing the logical volumes of a disc into use, once its volume
// descriptor sequences have been merged into the volume tree and older
// volume sets marked obsolete (udf_mountdisc.h): each logical volume's
// integrity sequence is read, the tables its partition mappings need are
// loaded (the VAT of a virtual partition, the sparing table of a sparable
// one, the metadata file, mirror and bitmap of a metadata partition:
// udf_metadata.h), its file sets are found with their root and stream directories,
// it is made writable or read-only, and the reader of its partitions'
// space tables and bitmaps is set for their first need
// (udf_logvol_load_space): at mount they are read only with UDF_MNT_SPACE,
// at udf_verbose above 1 (whose progress shows them), or for the rebuild
// of a forced writer's open volume.
//
// Nothing read here is trusted: every chain on the medium (the integrity
// sequence and the file set descriptor sequence, both through their next
// extents) is walked at most a bounded number of steps and never back to
// a place it has been, a VAT whose length cannot belong to its partition
// is refused before anything is allocated, and a sparing table must carry
// its identifier.  Damage is reported and rarely stops a mount: a logical
// volume whose integrity cannot be read becomes read-only, one whose
// tables cannot be read is marked `broken` and stays in the tree.
//
// Progress goes to stdout by udf_verbose (1: the steps, 2: mappings, VAT
// location, file set extents and free space, 3: a dump of every descriptor
// read); warnings and errors go to stderr whatever the level.
//
// The steps live in the units of their concerns, included here: reading
// the integrity sequence (udf_integrity.h), the sparing table
// (udf_sparing.h), the file set descriptor sequence (udf_fileset.h) and
// the read-only decision (udf_writable.h) in the volume layer; the space
// tables and bitmaps (udf_free_space.h) and the rebuild of an open
// volume's free space (udf_space_rebuild.h) with files and directories;
// the VAT (udf_vat.h) here.  This unit holds the walk and the steps that
// build nodes.
//
// Concurrency: runs in the mounting thread before any file operation
// starts on the disc.  The lists it fills (the lists' mountpoints, the
// logical volumes' mountpoints) are not locked.
#pragma once

#include "udf/disc/udf_disc.h"
#include "udf/file/udf_free_space.h"
#include "udf/file/udf_space_rebuild.h"
#include "udf/mount/udf_vat.h"
#include "udf/volume/udf_fileset.h"
#include "udf/volume/udf_integrity.h"
#include "udf/volume/udf_sparing.h"
#include "udf/volume/udf_volume.h"
#include "udf/volume/udf_writable.h"

// Brings every logical volume of `disc` into use: for every volume set of
// the disc's lists' volumesets that is not obsolete, every primary volume read
// from a session of this disc and every logical volume of it, in list order,
// the steps below.  `mnt_flags` (UDF_MNT_RDONLY, UDF_MNT_FORCE,
// UDF_MNT_SPACE) is one variable for the whole walk: a logical volume
// whose integrity is bad or open sets UDF_MNT_RDONLY for itself and every
// one handled after it.  A logical volume
// that is broken already (its LVD was refused) is passed over.  An open volume
// that the caller asked to write (neither UDF_MNT_RDONLY nor UDF_MNT_FORCE) is
// reported on stderr with the hint that -F mounts it writable.  Always 0; the
// outcome is in each logical volume's `broken`, `writable` and `integrity`.
int udf_retrieve_logvol_dependencies(udf_discinfo* disc, int mnt_flags);

// The steps, each on one logical volume of the tree.
// REQUIRES for each: log_vol->primary and its session are set, and the
// logical volume is linked in the tree (its volume set in the disc's lists'
// volumesets).

// Loads what each partition mapping needs: the VAT of a virtual mapping
// (udf_search_vat: searched backwards from the end of the session, within
// the session's sectors; a file entry whose tag location is not its block
// in the mapping's partition belongs to another session and is passed
// over, with a message on stderr), the sparing table of a sparable one
// (udf_load_sparing_table); then, the mappings beneath being loaded, the
// metadata partition of each metadata mapping (udf_load_metadata_partition,
// which sets the mapping's meta_writable; neither copy of the metadata
// file usable breaks the mapping and the logical volume).  A mapping whose table cannot
// be found becomes UDF_PART_MAP_BROKEN; a virtual mapping without a VAT also
// marks the logical volume broken and open.  Returns EIO when the logical
// volume is broken afterwards, else 0.
int udf_retrieve_supporting_tables(udf_log_vol* log_vol);

// Reads the file set descriptor sequence named by the LVD, registers each
// file set as a mountpoint (in log_vol->mountpoints and the lists' mountpoints;
// udf_read_fileset_sequence) and builds the root and stream directory
// nodes of each.  Returns 0, or
// EIO when the sequence loops or is longer than
// UDF_MAX_FILESET_DESCRIPTORS (the file sets found before are kept).
int udf_retrieve_fileset_descriptors(udf_log_vol* log_vol);

