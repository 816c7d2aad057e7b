// Mounting and dismounting a disc: the two entry points through which a
// program brings a device or image file into use and gives it back.
//
// udf_mount_disc runs the steps of the library in their fixed order: the
// buffer cache and its writeback thread, opening and classifying the
// device, an imposed block size, the anchors of every session, the user's
// session range, the volume descriptor sequences, the elimination of
// volume sets that a newer one supersedes, every logical volume brought
// into use (udf_mount.h), and the disc linked into its context's discs.  Errors
// of the medium after opening rarely stop a mount: they are reported and leave
// logical volumes read-only or broken.
//
// Progress goes to stdout by udf_verbose; the volume tree built lives
// until its context is torn down (nothing is freed at dismount).
//
// Concurrency: call from the program's thread, with no lock of the
// library held.  The writeback thread runs from the first mount until a
// dismount stops it.
#pragma once

#include "udf/disc/udf_disc.h"
#include "udf/mount/udf_context.h"

// The most times the dismount polls a drive for readiness, once a second,
// before it goes on without it.
inline constexpr int UDF_DISMOUNT_READY_POLLS = 60;

// Mounts `name` (a device or image file).  `range` (may be nullptr)
// restricts the mount to some session rows (udf_select_sessions; a text
// that does not parse is reported and selects all); without it, only the
// last complete session is used (udf_select_last_session); `block_size`
// nonzero imposes that sector size on an image file or plain disc, which
// otherwise is read in the sector size its anchor is found in
// (udf_find_sector_size); `mnt_flags` are UDF_MNT_RDONLY, UDF_MNT_FORCE and
// UDF_MNT_SPACE (udf_volume.h).  A mount without UDF_MNT_RDONLY of a disc
// that can be written takes the writer's lock (udf_lock_disc), any other
// only looks for a writer at work.  *disc is set as soon as the device is
// open, also when a later step fails; the caller gives it back with
// udf_dismount_disc or udf_close_disc.  Returns 0, the error of
// udf_open_disc, EINVAL for a block size the image does not take, EBUSY
// when another writer holds the disc, ENOMEM from the anchor search, or
// EINVAL without `disc`.  A disc without any anchor (num_udf_sessions 0: no
// UDF file system on it) returns 0 but is not linked into the discs of its
// lists; every other mounted disc is linked at their head.  The disc and
// the volumes read from it belong to `ctx` (udf_context.h): its lists hold
// them until udf_context_destroy.
int udf_mount_disc(udf_context* ctx, const char* name, const char* range,
                   int block_size, int mnt_flags, udf_discinfo** disc);

// The same without a context: the disc and its volumes go to the default
// lists (udf_default_lists), which live until the process ends.
int udf_mount_disc(const char* name, const char* range, int block_size,
                   int mnt_flags, udf_discinfo** disc);

// Marks obsolete every volume set that a newer one on `disc` supersedes:
// of two volume sets, the later one in the disc's lists is a predecessor of
// the earlier one when one of its partitions on this disc, read from an
// earlier session row, ends after a partition of the other starts.
void udf_eliminate_predecessors(udf_discinfo* disc);

// Gives a mounted disc back: syncs a recordable disc (udf_sync_disc,
// udf_sync.h), stops the writeback thread, lets a drive finish and
// synchronise its cache, and closes the device with its access
// statistics (udf_close_disc).  Returns 0, or the first error of the
// sync (reported by the sync itself; its volumes stay recorded open) or
// of the drive's cache synchronisation; the disc is closed either way.
// The caller must not use `disc` afterwards.
int udf_dismount_disc(udf_discinfo* disc);
