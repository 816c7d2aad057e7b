// Node writeout: writing a dirty node back to the medium.
//
// A node's entry is never patched: it is composed afresh from the node
// (attributes, extents or embedded data) and written at the node's first
// descriptor location as an FE or an EFE, by the descriptor version of the
// logical volume (2: FE, 3: EFE), followed by as many allocation extent
// descriptors (AEDs) as its extents need, at its further descriptor
// locations.  Each descriptor holds allocation descriptors while more
// than two of them still fit its room; the last one it holds is then a
// continuation naming the next location.  A node whose extents need more
// locations than it has gets new AED blocks (placed as metadata), and
// locations it no longer needs are given back, so a heavily fragmented
// file is never lost for want of room in its entry.
//
// Data first: before the entry is composed, every dirty buffer of the node
// is written back by the writeback thread (udf_writeback.h), which places
// the blocks that have no place yet (udf_file_write.h).
//
// Failures are never taken for success: a buffer that could not be
// written back, a block that could not be placed and a descriptor that
// could not be written are reported on stderr, counted in the logical
// volume's write_failures (so that it is not recorded closed) and
// returned.  Descriptor writes that fail later, on the medium, reach the
// logical volume's write-callback record (udf_logvol_wrcallback).
//
// Locks: the functions take the node's alloc_mutex themselves (and the
// allocator's partition_space_mutex, the dirty-node list's mutex inside
// it); they wait for the writeback thread with no lock held.  Results are
// 0 or an errno value.
#pragma once

#include "udf/file/udf_node.h"

// Sync rounds udf_wait_node_writeout asks of the writeback thread before
// it takes the buffers that stay dirty for failures.
enum : int { UDF_NODE_WRITEOUT_ROUNDS = 3 };

// Flushes node's dirty buffers.  A node that is not dirty needs nothing
// (it is made sure to be off the dirty-node list).  A dirty node of a
// logical volume that is not writable is an inconsistency that stops the
// program: "encountered a dirty node on a read-only filingsystem!" on
// stderr, exit status 1.  Otherwise, while the node has dirty buffers, up
// to UDF_NODE_WRITEOUT_ROUNDS times: asks the writeback thread for a sync
// ("Sync node") and waits for the pass that answers it ("(wait on node)"
// on stdout, when udf_verbose is nonzero, from the second round on).
// Buffers still dirty then could not be written or placed: "UDF: %d
// blocks of a file could not be written out" on stderr, the volume's
// write_failures is raised and EIO returned.  `what` names the requester
// and is not interpreted.  Returns 0 or EIO; EINVAL without a node.
// REQUIRES: no lock held; called from the program's thread.
int udf_wait_node_writeout(udf_node* node, const char* what = nullptr);

// Gives node the AED locations that its extents as they are now need
// beyond those it has, as sync_udf_node would.  The writeback calls it
// when it places a block, so that a file whose blocks found room also
// finds room for the descriptors that record them (udf_space_available
// kept that room); sync_udf_node gives back what turns out not to be
// needed.  An embedded node needs none.  Returns 0, EBADF for a
// descriptor version other than 2 and 3, EINVAL for blocks too small for
// the descriptors, or the allocation's error (ENOSPC; the locations
// claimed stay, and the node writeout tries again).
// REQUIRES: node->alloc_mutex held (partition_space_mutex is taken
// inside).
int udf_node_claim_aed_locations(udf_node* node) REQUIRES(node->alloc_mutex);

// Writes node: flushes its buffers (udf_wait_node_writeout), merges its
// extents, composes its FE or EFE (ICB tag: strategy 4, one entry, the
// node's file type and flags with its allocation type; checkpoint 1; the
// implementation identifier; logical blocks recorded; the attributes of
// udf_node_put_file_info; no extended attributes) and the AEDs its
// extents need, allocating AED locations it lacks and releasing those it
// no longer needs, and writes them with the logical-volume descriptor
// writer, each with the logical volume's write-callback record.  Embedded
// data too large for the volume's EFE goes into an FE; short_ads are
// turned into long_ads when a block lies on another partition than the
// entry.  Ends by taking the node off the dirty-node list, also after a
// failed wait or write (the failure is counted in write_failures).
// A dirty node of a volume that is not writable stops the program as
// above.  Returns 0; EINVAL without a node; EBADF for a descriptor
// version other than 2 and 3 ("UDF: i dont know this descriptor version
// %d"); ENOENT for a node without a location ("UDF: XXX no allocation of
// file descriptor entry yet in sync_udf_node"); the allocation's error
// (ENOSPC) when AED blocks cannot be had, with nothing written and the
// node left dirty; EIO for embedded data that fits no entry, or after a
// failed wait; the first error of a descriptor write.
// REQUIRES: no lock held; called from the program's thread.
int sync_udf_node(udf_node* node, const char* what = nullptr);

// Writes node out ahead of a sync and frees it, for a caller that is done
// with it (the store of a tree, once a file is stored in full or a
// directory filled), so that the nodes of a large tree leave memory as
// the store goes instead of at its closing sync.  In this order: node's
// dirty buffers, written from the calling thread
// (udf_bufcache_write_owner: its data reaches the medium, or its entry's
// embedded data, before the entry that records it); its entry and AEDs,
// when it is dirty (sync_udf_node); then the node is freed when nothing
// of it is left unwritten and no program holds it (holds 0,
// udf_release_clean_node).  Nothing else is written: the FIDs that name
// the node go out with their directory, after its entry.  *released (when
// not null) tells whether the node was freed.  Returns 0; EINVAL without
// a node; or the error of sync_udf_node, with the node kept (its entry
// may not be on the medium; the failure is counted in write_failures).
// REQUIRES: node of a writable logical volume; no lock held; called from
// the program's thread; nothing but the caller refers to the node (it is
// no file set's root or stream directory).
int udf_write_out_node(udf_node* node, bool* released = nullptr);
