// File data: the write side of the buffer-cache path.  Writing a byte
// range of a node (udf_file_write.cc, with the runs written straight to
// the medium in udf_file_direct.cc), changing its length
// (udf_file_truncate.cc), and writing one dirty buffer back when the
// writeback thread (udf_writeback.h) asks for it (udf_file_writeout.cc).
//
// Writes fill buffers and mark them dirty.  A block gets its place on the
// medium when its buffer is written back: the writeback allocates one
// block for a buffer that awaits allocation, marks the block's extent
// recorded there and writes it.  Consecutive blocks of a file written in
// one stream are thus placed together and merge into as few extents as
// the extent length limit (UDF_EXT_LEN_MASK) allows.
//
// Streams of a regular file bypass the buffers: a run of at least 64 KiB
// of whole blocks that have neither a buffer nor a place on the medium,
// held in one 4-byte aligned piece of the writer's memory, gets
// contiguous blocks at once and is written from there straight to the
// medium before the write returns (at most 1 MiB per medium write), with
// the block the file ends in when the write ends the file there (padded
// with zeros); its extent is recorded only once the run is on the
// medium, and extents fill up to the limit as those of buffered blocks
// do.  Not on
// strict-overwrite media, whose packets the session's write line
// assembles, nor on sequential ones.
//
// Small files live inside their entry: a node
// whose size fits the room of its entry at writeback time is embedded
// again (its blocks given back), and growing an embedded node turns it
// into an extent node in memory.
//
// Invariants kept here: a node's extents cover exactly [0, size); a node
// holds at most one buffer per file block; a buffer's `valid` count is the
// file's bytes in that block (min(block size, size - block start)), so a
// short buffer is always the end of the file; bytes of a block beyond the
// file's end are zero in its buffer.
//
// Write errors.  A medium write failure is reported to the write-callback
// record of the failed sector, long after the writer handed it over.  File
// data goes out with the logical volume's record (udf_logvol_wrcallback,
// udf_integrity.h), which reports such failures on stderr and counts them
// in the volume's `write_failures`, so that the volume is never recorded
// closed over data that is not on the medium.  A run written straight
// to the medium reports its failure to that record too, and also to the
// writer, at once.
//
// Locks, always in this order: bufcache_lock, the node's alloc_mutex, its
// buf_mutex (then partition_space_mutex inside the allocator and
// dirty_nodes_mutex inside the dirty-node list).  Results are 0 or an
// errno value.
#pragma once

#include <cstdint>
#include <span>

#include "udf/file/udf_file.h"
#include "udf/file/udf_node.h"

// Writes the uio's bytes (a UDF_UIO_WRITE transfer) at uio->uio_offset of
// node, growing the node first when the write reaches its end.  Sets the
// modification and change times and marks the node dirty.  `what` names
// the data; `data_class` is UDF_C_USERDATA (file contents: a block that
// needs a new place is refused with ENOSPC unless the volume can take it,
// udf_space_available; recorded blocks are rewritten in place and a file
// that fits its entry needs no block) or UDF_C_FIDS (directory data, not
// checked).
// A partial write of a block that holds file data reads the block first.
// Returns 0 when the whole residual was taken; EINVAL without a node or
// uio, or for a position beyond 2^32 blocks; the error of udf_open_logvol
// (EROFS on a volume that is not writable) before anything changes;
// ENOSPC, with the blocks before the refused one written and the node's
// size set to what was written (never below its size before the call);
// the read error of a block that had to be read first; the error of a
// run written straight to the medium (EIO, EFAULT), with the run's blocks
// given back and the node's size set as for ENOSPC; ENOMEM.
// REQUIRES: no lock held.
int udf_write_file_part(udf_node* node, const char* what, int data_class,
                        udf_uio* uio);

// udf_write_file_part of the one buffer `in` at position `pos` of node's
// data.  *moved (when given) gets the bytes moved, short of in.size()
// before an error.
// REQUIRES: no lock held.
int udf_write_file_bytes(udf_node* node, const char* what, int data_class,
                         uint64_t pos, std::span<const uint8_t> in,
                         uint64_t* moved = nullptr);

// Sets node's size to `length`.  Growing adds extents that are neither
// recorded nor allocated (they read as zeros), turns an embedded node into
// an extent node (its data goes into the buffer of block 0) and makes the
// bytes after the old end within its last block read as zeros.  Shrinking
// drops the buffers beyond the new end, shortens the last one, gives back
// the recorded blocks past the new end (rounded up to a block) and keeps
// the extents covering exactly [0, length); an embedded node keeps its
// capacity.  Marks the node dirty.  Returns 0; EINVAL without a node or
// for a length beyond 2^32 blocks; the error of udf_open_logvol (EROFS)
// before anything changes; ENOMEM or the read error of the last block
// with the node unchanged.
// REQUIRES: no lock held.
int udf_truncate_node(udf_node* node, uint64_t length);

// Writes one dirty buffer of node back to the medium; the writeback
// thread's writeout (udf_file_writeout).  A node whose size fits its entry
// takes the data embedded (its blocks are given back; nothing is written
// here, the entry carries it).  Otherwise a buffer awaiting allocation
// gets one block (udf_allocate_buf_lbs), in one run with the following
// blocks of the node whose dirty buffers await allocation too (up to 256
// blocks, fewer when the free space holds no longer run; those buffers
// stay dirty, to be written where they are placed), the run's extent is
// marked recorded there, and the block is written with
// write_logvol_sector with bufcache_lock and the node's locks released
// meanwhile.  The buffer is
// marked clean only when its contents did not change during that write.
// On a failed write ("YIKES error during writing of logvol_sector") the
// block is given back, the buffer stays dirty, awaits allocation again
// and carries its write-error flag.  A logical volume that is not
// writable refuses the writeback ("write request from non writable file
// buffer?" on stderr, EROFS; the buffer stays dirty).  Returns 0, EROFS,
// the allocation's error (ENOSPC; the buffer stays dirty and awaiting
// allocation, the extents unchanged), or the write's error.  A buffer
// that stays dirty is counted as a failure by the node writeout that
// waits for it (udf_node_writeout.h).
// REQUIRES: no lock held; buf was handed out by the buffer cache for
// node (the writeback thread pins it while this runs).
int udf_writeout_file_buffer(udf_node* node, const char* what, int data_class,
                             udf_buf* buf);

// udf_writeout_file_buffer as the writeout of a buffer cache
// (udf_writeout_fn): the one every cache of the library's volumes is made
// with (udf_bufcache_create), so that the writeback thread writes file
// and directory blocks through the file layer.
udf_writeout_fn udf_file_writeout();
