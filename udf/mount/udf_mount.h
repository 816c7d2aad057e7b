// Bringing the logical volumes of a disc into use, once its volume
// descriptor sequences have been merged into the volume tree and older
// volume sets marked obsolete (udf_mountdisc.h): each logical volume's
// integrity sequence is read, the tables its partition mappings need are
// loaded (the VAT of a virtual partition, the sparing table of a sparable
// one), its file sets are found with their root and stream directories,
// it is made writable or read-only, and the space bitmaps of its
// partitions are loaded.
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
// Concurrency: runs in the mounting thread before any file operation
// starts on the disc.  The lists it fills (udf_mountpoints, the
// logical volumes' mountpoints) are not locked.
#pragma once

#include <cstdint>
#include <vector>

#include "udf/volume/udf_volume.h"

// The most descriptors an integrity sequence or a file set descriptor
// sequence may hold, next extents followed included.  Real sequences hold
// a handful; a longer chain is taken to be a loop.
inline constexpr int UDF_MAX_INTEGRITY_DESCRIPTORS = 1000;
inline constexpr int UDF_MAX_FILESET_DESCRIPTORS = 1000;

// The longest VAT file accepted, whatever the partition: 1 GiB holds the
// entries of a partition of 2^28 blocks, more than any recordable disc.
inline constexpr uint64_t UDF_VAT_MAX_LENGTH = 1ull << 30;

// Brings every logical volume of `disc` into use: for every volume set of
// udf_volumesets that is not obsolete, every primary volume read from a
// session of this disc and every logical volume of it, in list order, the
// steps below.  `mnt_flags` (UDF_MNT_RDONLY, UDF_MNT_FORCE) is one variable
// for the whole walk: a logical volume whose integrity is bad or open sets
// UDF_MNT_RDONLY for itself and every one handled after it.  A logical volume
// that is broken already (its LVD was refused) is passed over.  An open volume
// that the caller asked to write (neither UDF_MNT_RDONLY nor UDF_MNT_FORCE) is
// reported on stderr with the hint that -F mounts it writable.  Always 0; the
// outcome is in each logical volume's `broken`, `writable` and `integrity`.
int udf_retrieve_logvol_dependencies(udf_discinfo* disc, int mnt_flags);

// The steps, each on one logical volume of the tree.
// REQUIRES for each: log_vol->primary and its session are set, and the
// logical volume is linked in the tree (its volume set in udf_volumesets).

// Reads the integrity sequence named by the LVD and takes the integrity,
// the counts, the next unique ID and the space figures from the last LVID
// in it.  Returns 0; EBADF when the LVD names no sequence; ENOENT (with
// the integrity defaults applied again) when the sequence holds a bad or
// unexpected descriptor, loops, or is longer than
// UDF_MAX_INTEGRITY_DESCRIPTORS.
int udf_retrieve_logvol_integrity(udf_log_vol* log_vol);

// Loads what each partition mapping needs: the VAT of a virtual mapping
// (searched backwards from the end of the session, within the session's
// sectors; a file entry whose tag location is not its block in the mapping's
// partition belongs to another session and is passed over, with a message on
// stderr), the sparing table of a sparable one.  A mapping whose table cannot
// be found becomes UDF_PART_MAP_BROKEN; a virtual mapping without a VAT also
// marks the logical volume broken and open.  Returns EIO when the logical
// volume is broken afterwards, else 0.
int udf_retrieve_supporting_tables(udf_log_vol* log_vol);

// Reads the file set descriptor sequence named by the LVD, registers each
// file set as a mountpoint (in log_vol->mountpoints and udf_mountpoints)
// and builds the root and stream directory nodes of each.  Returns 0, or
// EIO when the sequence loops or is longer than
// UDF_MAX_FILESET_DESCRIPTORS (the file sets found before are kept).
int udf_retrieve_fileset_descriptors(udf_log_vol* log_vol);

// Registers a file set descriptor of log_vol (taken over): a descriptor
// that is not an FSD is reported and dropped; one whose file set number a
// mountpoint of log_vol has already replaces that mountpoint's FSD only
// when its file set descriptor number is higher; otherwise a new
// udf_mountpoint with it is pushed at the head of log_vol's mountpoints
// and of udf_mountpoints, named by udf_volume_name.  No nodes are built.
// REQUIRES: log_vol->primary set (its PVD names the mountpoint).
void udf_register_fsd(udf_log_vol* log_vol, std::vector<uint8_t>&& fsd);

// Decides whether the logical volume may be changed: not with
// UDF_MNT_RDONLY in `mnt_flags`, nor with an open integrity unless
// UDF_MNT_FORCE is given, and always with UDF_MNT_FORCE otherwise.  A
// volume the flags let be written stays read-only all the same, with one
// message on stderr ("UDF: <reason>; mounted read-only...: " and its
// name), when its medium forbids writing: it is write-once (a virtual
// mapping, or a sequential disc: its VAT cannot be written), its LVD or a
// file set descriptor sets the hard write-protect flag of its domain
// identifier, or the soft one without UDF_MNT_FORCE (with it, a warning),
// or its partition, its integrity sequence or a volume descriptor
// sequence its anchor names ends beyond the end of the disc.  Sets
// `writable` of the logical volume and of each of its mountpoints.
// Always 0.
// REQUIRES: the file sets were read (their descriptors carry flags).
int udf_check_writable_filesets(udf_log_vol* log_vol, int mnt_flags);

// Reads the space tables named by the partition header of each partition
// reached through a physical or sparable mapping, and turns the space
// tables (udf_space_table.h) and bitmaps into the partitions' free-extent
// lists; a partition that records only freed space is allocated from it
// (udf_adopt_freed_space).  A bitmap that cannot
// be read (or holds no SBD) is reported and left out, and the logical
// volume and its mountpoints are made read-only ("\t\t\t*** marked
// read-only due to unreadable space bitmap ***" on stdout when it was
// writable): a sync would otherwise record the missing bitmap as a new,
// empty one.  Always 0.
int udf_retrieve_space_tables(udf_log_vol* log_vol);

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
