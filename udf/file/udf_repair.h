// Repairs of a mounted logical volume's recorded structures, for the
// checker (udfck): small changes made in place on the medium, where a
// node of the node layer would compose its entry afresh and lose what it
// does not model (extended attributes, a stream directory, the
// implementation's identifier and times), and the few changes that need
// the node layer's allocation (a file's own copy of blocks it shares).
//
// Every change is read from the medium, checked, changed in a copy and
// written back through the logical-volume descriptor writer (tag location,
// CRC and checksum set again), with the logical volume's write-callback
// record (udf_integrity.h): a sector that fails to reach the medium
// raises write_failures, so the volume is never recorded closed over it.
// The writes go to the session caches; udf_sync_logvol (or
// udf_sync_logvol_caches and udf_flush_disc) takes them to the medium.
// Nothing here opens the integrity: the caller has done so
// (udf_open_logvol) before the first change.
//
// Medium bytes are untrusted as everywhere: chains are bounded as the
// tree walk bounds them (UDF_NODE_MAX_DESCRIPTORS, never a block twice),
// and a descriptor that does not read whole and sound is not changed
// (EINVAL).  Results are 0 or an errno value; nothing prints.
//
// Concurrency: the program's thread, with no lock held; the free-space
// functions take each partition's partition_space_mutex, the node
// functions the node's alloc_mutex.  REQUIRES for all: the logical volume
// is mounted (its tree stays alive) and writable.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <vector>

#include "udf/file/udf_tree_walk.h"
#include "udf/volume/udf_volume.h"

// A directory as the tree walk saw it: where its entry lies and the
// extents of its data, or none when its FIDs are embedded in the entry.
struct udf_repair_dir {
  uint16_t vpart_num = 0;
  uint32_t lb_num = 0;  // its FE or EFE
  std::vector<udf_walk_extent> extents;
};

// Reads the FE or EFE at block lb_num of partition reference vpart_num,
// lets `patch` change it (it may not change its size: the buffer is the
// whole descriptor as read), and writes it back.  Returns 0; EINVAL when
// the block holds no sound FE or EFE (nothing written); the read or write
// error.
int udf_repair_patch_entry(udf_log_vol* log_vol, uint16_t vpart_num,
                           uint32_t lb_num,
                           const std::function<void(std::span<uint8_t>)>& patch);

// Lets `patch` change the FID at byte `pos` of directory `dir`'s data and
// writes it back: the FID's CRC and checksum are set again over its
// length (which `patch` may not change), in the one or two blocks it lies
// in, or in the entry that embeds it (whose CRC is then set again too).
// Returns 0; EINVAL when no sound FID starts at `pos`, or it does not lie
// inside the data; the read or write error.
int udf_repair_patch_fid(udf_log_vol* log_vol, const udf_repair_dir& dir,
                         uint64_t pos,
                         const std::function<void(std::span<uint8_t>)>& patch);

// What udf_repair_fix_extents changed.
struct udf_repair_extents {
  uint32_t dropped = 0;     // extents outside their partition made holes
  bool cut = false;         // the chain was ended before `cut_lb`
  uint64_t covered = 0;     // bytes the entry's extents cover afterwards
  bool length_cut = false;  // the information length was lowered to it
};

// Walks the allocation descriptors of the entry at (vpart_num, lb_num)
// and its AEDs, and changes what cannot stand: every extent that lies
// outside its partition (or names a partition reference the volume does
// not have) becomes an extent neither recorded nor allocated of the same
// length, a hole that reads as zeros, so the extents after it keep their
// place in the file; with `cut` set, the continuation that leads to the
// AED at (cut_vpart, cut_lb) is cleared, so the file's extents end there;
// and an information length beyond what the extents then cover is
// lowered to it (an EFE's object size with it, when the two were equal).
// The AEDs changed are written first, then the entry.  *out (may be
// null) says what was done.  Returns 0; EINVAL when the entry is no sound
// FE or EFE, its descriptors are not short_ads or long_ads, or an AED on
// the way cannot be read (nothing written); the write error.
int udf_repair_fix_extents(udf_log_vol* log_vol, uint16_t vpart_num,
                           uint32_t lb_num, bool cut, uint16_t cut_vpart,
                           uint32_t cut_lb, udf_repair_extents* out);

// Gives `node` its own copy of the blocks [lb_num, lb_num + num_lb) of
// partition reference vpart_num that its extents use: the extents over
// them are split out, new blocks are allocated for file data
// (udf_allocate_lbs), the recorded blocks copied over, and the node's
// extents made to name the new blocks; the node is marked dirty (its
// writeout records the new extents).  The old blocks stay as they are,
// in use by whoever else uses them.  Returns 0 (also when the node uses
// none of the blocks); ENOSPC when the copy does not fit (the node
// unchanged: blocks already taken are given back); EINVAL for an
// embedded node; the read, write or split error.
// REQUIRES: the node was built from the medium (create_anon_udf_node) and
// has no buffers yet; no lock held.
int udf_repair_unshare(udf_node* node, uint16_t vpart_num, uint32_t lb_num,
                       uint32_t num_lb);

// Marks every block of `used` (per partition reference, first block ->
// one past the last, as udf_tree_usage::used) in use in the unallocated
// lists of log_vol's physical and sparable partitions, and sets each
// partition's unalloc_space and the volume's free_space again.  Blocks
// recorded in use stay in use.  *taken (may be null) gets the blocks that
// were free.  Returns 0 or the split error.
int udf_repair_mark_used(
    udf_log_vol* log_vol,
    const std::map<uint16_t, std::map<uint32_t, uint64_t>>& used,
    uint64_t* taken);

// Makes the unallocated lists of log_vol's physical and sparable
// partitions say exactly what `used` says: every block of a list that is
// not in `used` free, every one in `used` in use; unalloc_space and
// free_space follow.  *freed (may be null) gets the blocks recorded in
// use that became free.  Returns 0 or the split error.
// REQUIRES: `used` holds every block in use (udf_tree_usage::accounted).
int udf_repair_set_free_space(
    udf_log_vol* log_vol,
    const std::map<uint16_t, std::map<uint32_t, uint64_t>>& used,
    uint64_t* freed);

// Makes the unallocated list of the partition behind physical or
// sparable mapping `vpart_num` cover the whole partition, every block
// free, for a partition whose space bitmap or table could not be read
// (its list is then empty): udf_repair_set_free_space with every block
// in use then makes it what the tree says, and the sync writes the
// bitmap or table anew.  Returns 0, EINVAL for another mapping, or
// ENOMEM.
int udf_repair_new_free_list(udf_log_vol* log_vol, uint16_t vpart_num);

// Writes the descriptors `descs` one after another from sector
// extent.loc of `session` (each its udf_descriptor_size() in whole
// sectors, tag location set to its sector), then a terminating
// descriptor when the extent has room for one, and takes them to the
// medium (the session cache written out, the disc flushed).  For making
// one volume descriptor sequence again from the other.  Returns 0; ENOSPC
// when they do not fit the extent (nothing written); EINVAL for a
// descriptor that cannot be written; the write or flush error.
int udf_repair_write_sequence(udf_session* session, udf_extent_ad extent,
                              std::vector<std::vector<uint8_t>> descs);
