// Space allocation: the placement of new blocks in the free space of a
// logical volume's partitions, and their release.
//
// A partition's free space is an extent list (udf_extent_list.h) over the
// partition from block 0: free blocks of type UDF_EXT_FREE, blocks in use
// of type UDF_EXT_RECORDED, and blocks released since the last sync, held
// back, of type UDF_EXT_ALLOCATED.  It comes from the space bitmaps and
// tables of the medium when first needed and goes back into them when the
// volume is synced (udf_free_space.h): the allocation and release functions
// below read them first (udf_logvol_load_space, udf_volume.h) when nothing
// did before, and fail with its error when they cannot be read
// (udf_releasable_bytes and udf_release_held_lbs then give 0).  Blocks are
// placed so that metadata (directories, node descriptors, the file set
// descriptor) stays low in a partition, below block 32768, and file data
// above it.  Physical and sparable mappings are served; virtual and
// metadata mappings are refused.
//
// Locks: a partition's lists and counters, and the logical volume's
// free_space, are guarded by the partition's partition_space_mutex, which
// the allocation and release functions take themselves (after the logical
// volume's space_load_mutex, when they read the lists first).  It comes after
// bufcache_lock, a node's alloc_mutex and its buf_mutex in the lock order,
// so callers may hold those.  The allocation cursors are not locked.
#pragma once

#include <cstdint>

#include "udf/file/udf_node.h"
#include "udf/volume/udf_extent_list.h"

// What blocks are allocated for.  Kinds 2 and 3 are metadata: they take
// the logical volume's metadata cursor and mappings flagged metadata_part;
// kinds 0 and 1 take the data cursor and mappings flagged data_part.  Only
// file data is placed high in a partition; the file set descriptor of the
// formatter goes low, like metadata.
enum : int {
  UDF_ALLOC_KIND_FSD = 0,   // the formatter's file set descriptor
  UDF_ALLOC_KIND_DATA = 1,  // file content
  UDF_ALLOC_KIND_FIDS = 2,  // directory data (the FID stream)
  UDF_ALLOC_KIND_NODE = 3,  // a node's FE or EFE
};

// Placement: file data goes from block UDF_ALLOC_BOUNDARY_BLOCKS up and
// metadata must end at or below it.  When that finds nothing, the search
// is repeated UDF_ALLOC_ATTEMPTS - 1 more times, each with the boundary
// UDF_ALLOC_STEP_BLOCKS blocks lower (down to 0 for data).
enum : uint32_t {
  UDF_ALLOC_BOUNDARY_BLOCKS = 32768,
  UDF_ALLOC_STEP_BLOCKS = 4096,
  UDF_ALLOC_ATTEMPTS = 9,
};

// Bytes udf_space_available keeps in reserve beyond a request.
enum : uint64_t { UDF_SPACE_RESERVE = 4096 };

// ---------------------------------------------------------------------------
// Allocation and release
// ---------------------------------------------------------------------------

// One placement attempt in partition's unallocated list with search offset
// `search_offset` (bytes) for `bytes` bytes of the given kind: the first
// free extent that can serve wins.  Data starts at the boundary minus the
// search offset (or at the extent's start when that lies past it) and must
// fit in the extent; metadata starts at an extent's start and must end,
// search offset added, at or below the boundary.  As much of the request
// as the extent holds is taken, in whole blocks, and marked in use.
// Returns 0 with *lb_num and *num_lb (at least 1), ENOSPC when nothing was
// found, or ENOMEM; the outputs are 0 unless it succeeds.  The counters
// are not changed.
// REQUIRES: partition->partition_space_mutex held; lb_size valid.
int udf_allocate_from_freelist(udf_partition* partition,
                               uint64_t search_offset, uint32_t lb_size,
                               uint64_t bytes, int kind, uint32_t* lb_num,
                               uint32_t* num_lb)
    REQUIRES(partition->partition_space_mutex);

// Allocates up to `num_lb` blocks of the given kind through the mapping
// with partition reference `vpart_num`, under the partition's
// partition_space_mutex: the unallocated list is merged and searched with
// UDF_ALLOC_ATTEMPTS search offsets, and the bytes taken are subtracted
// from the partition's unalloc_space and from log_vol->free_space.
// Returns 0 with *lb_num and *num_lb; the translation's error; ENOSPC
// when nothing was found; EBADF for virtual mappings ("UDF: get lbs from
// virtual partition mapping not implemented yet" on stderr), for file
// data on a metadata mapping, and for broken ones; EINVAL for a bad block
// size or kind.  Metadata mappings allocate with udf_meta_allocate
// (udf_meta_alloc.h), which grows the metadata file when it is full.  On failure *lb_num and *num_lb are 0.
// REQUIRES: log_vol not null; partition_space_mutex not held by the caller.
int udf_allocate_lbs_on_partition(udf_log_vol* log_vol, int vpart_num,
                                  uint32_t num_lb, int kind, uint32_t* lb_num,
                                  uint32_t* num_lb_out);

// Allocates up to `num_lb` blocks of the given kind on the logical volume,
// starting with the kind's cursor (metadata_vpart for kinds 2 and 3,
// data_vpart otherwise) and moving it on to the next mapping while the one
// it names cannot serve (no mapping or partition, not flagged for the
// kind's class, or a failed allocation).  Metadata that no mapping can
// place low down then takes the first free run of the first mapping
// flagged for metadata that has one, and the metadata cursor moves there:
// free space above the boundary is still free space.  When nothing can
// serve, the blocks held since the last sync (udf_release_lbs) are taken
// back and the search is made once more: room the counters promised must
// be found, even if a crash before the sync may then find a removed file
// holding new bytes.  When that finds nothing either, both cursors go
// back to 0, "UDF: logvol discs full ?" is printed on stderr and the
// result is ENOSPC.  `purpose` says what the blocks are
// for; it is not interpreted.  On success returns 0 with the partition
// reference, the first block and, when num_lb_out is not nullptr, the
// count; the cursor stays on the mapping that served.
// REQUIRES: as udf_allocate_lbs_on_partition; the cursors are not locked
// (one thread allocates at a time for a logical volume).
int udf_allocate_lbs(udf_log_vol* log_vol, int kind, uint32_t num_lb,
                     const char* purpose, uint16_t* vpart_num,
                     uint32_t* lb_num, uint32_t* num_lb_out);

// Allocates blocks for the buffers of `node`: directory data (file types
// 4 and 13) as UDF_ALLOC_KIND_FIDS ("FID stream"), everything else as
// UDF_ALLOC_KIND_DATA ("file content"), on node->log_vol.  Returns as
// udf_allocate_lbs; EINVAL without a logical volume.
int udf_allocate_buf_lbs(udf_node* node, uint32_t num_lb, uint16_t* vpart_num,
                         uint32_t* lb_num, uint32_t* num_lb_out);

// Allocates one block for a new node's FE or EFE on node->log_vol
// (UDF_ALLOC_KIND_NODE, "New FID") and appends its location (length
// lb_size, the block, the partition reference, type UDF_EXT_RECORDED) to
// node->icb_locs.  Returns 0, the allocation's error, ENOMEM (the block is
// given back), or EINVAL without a logical volume.
// REQUIRES: the node's alloc_mutex held when the node is reachable by
// another thread.
int allocate_udf_node_descriptor(udf_node* node);

// Blocks of allocation extent descriptors that `blocks` blocks placed
// one by one may need at most: each block an extent of its own, recorded
// in a long_ad, in descriptors that hold no more than an EFE does (the
// smallest room: an AED holds more).  0 for a block size that holds no
// descriptors.
uint64_t udf_aed_reserve_blocks(uint32_t lb_size, uint64_t blocks);

// 1 when log_vol's free_space is at least bytes plus the bytes awaiting
// allocation plus the allocation extent descriptors the awaiting bytes
// may need (udf_aed_reserve_blocks of their blocks) plus
// UDF_SPACE_RESERVE, else 0: data taken as written must find its blocks
// and the descriptors that record them at writeback and sync.  (Writers
// check each block they add, so a request's own descriptors are counted
// once its bytes await allocation.)  On a volume with a writable
// metadata partition the count is split by where the blocks will go:
// file data (a request of kind 0 or 1, and the awaiting blocks that are
// not directory blocks) against free_space, and nodes and directories (a
// request of kind 2 or 3, the awaiting directory blocks, the
// descriptors) against the metadata partition's free blocks, each with
// UDF_SPACE_RESERVE; when the metadata partition lacks room the metadata
// file grows now (udf_meta_make_room), from free space not promised to
// file data, and the answer is 0 when it cannot.  Reads the counters
// without the lock.
// REQUIRES: no partition_space_mutex held (a growth takes them).
int udf_space_available(udf_log_vol* log_vol, int kind, uint64_t bytes);

// As udf_space_available, with `freed` bytes more free space than
// log_vol has now: whether a request fits once blocks that are still in
// use are given back (a store that replaces a file counts the blocks of
// the file it replaces, udf_unlink_frees).
int udf_space_available_after(udf_log_vol* log_vol, int kind,
                              uint64_t bytes, uint64_t freed);

// The bytes that udf_release_lbs of the same range would add to the free
// space: the blocks in use (UDF_EXT_RECORDED) of the range inside the
// partition's list, on physical and sparable mappings; 0 on others, on a
// mapping that cannot be translated, and for a range that does not lie
// wholly inside the list (which udf_release_lbs refuses).  Changes
// nothing.
// REQUIRES: partition_space_mutex not held by the caller.
uint64_t udf_releasable_bytes(udf_log_vol* log_vol, int vpart_num,
                              uint32_t lb_num, uint64_t bytes);

// Gives `bytes` (rounded up to whole blocks) from block `lb_num` of the
// mapping `vpart_num` back.  On physical and sparable mappings, under the
// partition's partition_space_mutex, the blocks in use are held in the
// unallocated list (UDF_EXT_ALLOCATED) and their bytes are added to the
// partition's unalloc_space and log_vol->free_space at once; blocks free
// or held already are not counted again.  A held block is handed out
// again only after udf_release_held_lbs: until the next sync has written
// the entries and directories that stop using it, the medium still
// records it as part of a file, which a crash would find holding some
// other file's bytes.  A range that does not lie wholly inside the list
// (the partition as loaded) is refused with EINVAL and a message on
// stderr, and nothing is freed.  On metadata mappings the blocks are held
// in the metadata partition's list in the same way (udf_meta_release);
// virtual mappings keep no free space.  Returns 0, the
// translation's error, EINVAL or ENOMEM; 0 without a logical volume.
// REQUIRES: partition_space_mutex not held by the caller.
int udf_release_lbs(udf_log_vol* log_vol, int vpart_num, uint32_t lb_num,
                    uint64_t bytes);

// Makes the blocks held by udf_release_lbs on log_vol's physical,
// sparable and metadata mappings free for allocation (UDF_EXT_FREE), each partition
// under its partition_space_mutex; the counters already count them.
// Called by the sync once everything that stopped using them is on the
// medium, and by udf_allocate_lbs when nothing else is free.  Returns the
// bytes made free; 0 without a logical volume.
// REQUIRES: partition_space_mutex not held by the caller.
uint64_t udf_release_held_lbs(udf_log_vol* log_vol);

// Releases the blocks of node->extents over [start, end): the list is
// split around the range (clipped to the list: nothing lies beyond it to
// free), every recorded extent in it is given back with udf_release_lbs
// on node->log_vol and becomes UDF_EXT_FREE; allocated but unrecorded
// extents are left as they are.  Returns 0, EINVAL without a logical
// volume, or the split's error ("udf_filepart_free_extent: splitup
// failed" on stderr; nothing is released).
// REQUIRES: the node's alloc_mutex held; partition_space_mutex not held.
int udf_filepart_free_extent(udf_node* node, uint64_t start, uint64_t end)
    REQUIRES(node->alloc_mutex);
