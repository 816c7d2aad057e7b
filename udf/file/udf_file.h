// File data: byte ranges of a node's contents (directory data included)
// moved between callers and the medium through the buffer cache
// (udf_bufcache.h), one logical block per buffer.
//
// Reading looks each block up in the cache and, on a miss, fills a new
// buffer: from the node's embedded data, as zeros for extents that are
// not recorded, or from the medium with read_logvol_sector, passing the
// number of blocks left in the extent as a read-ahead hint.  A buffer
// holds `valid` bytes of file data; a buffer shorter than a block is the
// end of the file's data.  File contents asked for in whole blocks skip
// the buffers where nothing newer than the medium can be cached: see
// udf_read_file_part.  All byte positions are 64-bit.
//
// Transfers are described by a udf_uio (a scatter/gather list with a
// file position and a residual count), as the shell and directory
// reading use them.
//
// Locks, always in this order: bufcache_lock, the node's alloc_mutex, its
// buf_mutex.  Results are 0 or an errno value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "udf/file/udf_node.h"

// Directions of a udf_uio.
enum : int {
  UDF_UIO_WRITE = 0,  // from the segments into the file
  UDF_UIO_READ = 1,   // from the file into the segments
};

// One segment of a transfer.
struct udf_iovec {
  void* iov_base = nullptr;
  size_t iov_len = 0;
};

// A scatter/gather transfer: `uio_iov` points at `uio_iovcnt` segments
// still to be used (the first is the current one), `uio_offset` is the
// position in the file and `uio_resid` the bytes still to move.  The
// segments' memory belongs to the caller and must stay alive during the
// transfer.
struct udf_uio {
  udf_iovec* uio_iov = nullptr;
  int uio_iovcnt = 0;
  uint64_t uio_offset = 0;
  uint64_t uio_resid = 0;
  int uio_rw = UDF_UIO_READ;
};

// Moves up to `n` bytes between `mem` and the uio's current segments in
// the uio's direction (read: from mem into the segments), never more than
// the residual.  Used-up segments are stepped over (the segment count
// drops); the move stops when no segment is left.  Each step advances the
// segment, lowers its count and the residual, and raises the position.
// Always 0.
int udf_uiomove(void* mem, size_t n, udf_uio* uio);

// Steps the uio's current segment over `n` bytes that were moved into or
// out of it directly (not through udf_uiomove): the segment, the
// residual and the position advance as one udf_uiomove step would.
// REQUIRES: the current segment holds at least n bytes; n <= uio_resid.
void udf_uio_skip(udf_uio* uio, uint64_t n);

// Reads file block `file_block` of node into a new buffer, attached to
// the node, in *out.  An embedded node has only block 0, which gets the
// embedded data; a block beyond the node's data is EIO.  Blocks of
// extents that are not recorded read as zeros; recorded ones are read
// with read_logvol_sector (purpose text `what`, data class `data_class`),
// whose failure is reported ("\tgot error from read_logvol_sector : %s"
// on stderr) and returned.  valid is the bytes of the block that hold
// file data.  Returns 0, EIO, ENOMEM, or the read error; on error no
// buffer is kept.
// REQUIRES: bufcache_lock held (it may be released and retaken while a
// buffer is waited for); the node has no buffer for the block; no node
// lock held.
int udf_read_file_block(udf_node* node, const char* what, uint32_t file_block,
                        int data_class, udf_buf** out)
    REQUIRES(udf_bufcache_mutex());

// Reads uio->uio_resid bytes at uio->uio_offset of node into the uio (a
// UDF_UIO_READ transfer), through the buffer cache, and sets the node's
// access time.  For data class UDF_C_USERDATA, whole blocks that the current
// segment holds (on a 4-byte boundary) and that the node has no buffer for
// are moved straight into the segment without one, up to 1 MiB of one extent
// at a time: a recorded extent with read_logvol_run (newer sectors of the
// session's write line included), another as zeros.  Such blocks leave
// nothing in the cache; every other block goes through a buffer, which stays
// cached.  Returns 0 when all bytes were moved; EINVAL without a node or
// buffer cache (udf_bufcache_of its volume), for a position beyond 2^32 blocks, and
// when the segments hold fewer bytes than the residual; EIO for bytes asked
// of an empty node, for a position beyond the data, and when the data ends
// before the request ("UDF: WARNING file is truncated; missing %d bytes
// while reading %s" on stderr); or the read error of a block.  The bytes
// moved before an error stay moved; segment bytes past them may have been
// overwritten.
// REQUIRES: no lock held.
int udf_read_file_part(udf_node* node, const char* what, int data_class,
                       udf_uio* uio);

// udf_read_file_part into the one buffer `out`, from position `pos` of
// node's data.  *moved (when given) gets the bytes moved, short of
// out.size() at the end of the data or before an error.
// REQUIRES: no lock held.
int udf_read_file_bytes(udf_node* node, const char* what, int data_class,
                        uint64_t pos, std::span<uint8_t> out,
                        uint64_t* moved = nullptr);

// Bytes of a file's data as they lie in the image file its volume is
// recorded in: `length` bytes from byte `offset` of the open image `fd`.
struct udf_image_range {
  int fd = -1;
  uint64_t offset = 0;
  uint64_t length = 0;
};

// Where node's data from position `pos` on (at most `length` bytes) can be
// read straight from the image file, for a caller that moves it without
// reading it through the library (the FUSE daemon splices it from the
// image into its reply).  *range gets the longest first part whose every
// byte reads from the image as udf_read_file_part gives it: plain data
// of one recorded extent, within the node's size, with no buffer in the
// cache over any of its blocks (a buffer may hold bytes newer than the
// medium), no sector of it held in the session's write line, lying
// together in a regular image file (not a device or drive; no
// fault-injection hook set) that is long enough to hold it.  Returns 0
// with range->length > 0; ENOENT when the byte at `pos` is not such a
// byte (embedded data, an extent that is not recorded, a cached block, a
// sector in the write line, any other medium, or a position at or beyond
// the data): read it through udf_read_file_part; EINVAL without a node,
// volume or output.  Nothing is read, and the access time is left alone.
// The range stays true while nothing changes the node's data or its
// volume: only the calling thread makes buffers of the node and changes
// files, so it holds until that thread's next library call.
// REQUIRES: no lock held.
int udf_file_image_range(udf_node* node, uint64_t pos, uint64_t length,
                         udf_image_range* range);

// Copies up to `len` bytes of node's data from byte `offset` (a block
// boundary) on straight from the medium into the local file `out_fd` at
// the same position, inside the system (copy_logvol_run_to_fd), without
// passing through the caller's memory: the copy of a file to a local
// file.  It goes as far as runs of recorded blocks last that the node has
// no buffer for and the session's write line holds no newer sectors of,
// up to 1 MiB of one extent per medium copy, the last block in part where
// the file ends in it; *moved gets the bytes copied, and the node's access
// time is set.  Returns 0 with *moved short of len (0 too) where the rest
// must be read with udf_read_file_part: a block with a buffer, sectors in
// the write line, an extent that is not recorded, a block beyond the
// extents, embedded data.  Returns an error, with the *moved bytes before
// it copied, when the medium cannot be copied from that way (ENOTSUP: not
// a regular image file, or a sequential one after a write), the two files
// cannot be copied between that way (the system's EXDEV, EINVAL, ...), a
// block cannot be translated (EFAULT), or the copy failed (a medium or an
// output error): nothing is reported, and the rest of the file is read
// with udf_read_file_part, which reports what fails.  EINVAL without a
// node, a buffer cache or a block size, or for an offset inside a block.
// REQUIRES: no lock held; the node is not a directory.
int udf_copy_file_part_to_fd(udf_node* node, uint64_t offset, uint64_t len,
                             int out_fd, uint64_t* moved);

// A byte range of a file: `length` bytes from position `start`.
struct udf_byte_range {
  uint64_t start = 0;
  uint64_t length = 0;
};

// The byte ranges of node's data that are not on the medium and read as
// zeros: its extents that are not recorded (allocated only, or not
// allocated), less every block that has a buffer in the cache (a buffer
// holds what was written to the block, which may not be zeros), clipped
// to the node's size, merged where they touch and in file order into
// *out.  An embedded node has none.  A copy can leave these ranges as
// holes.  Returns 0, or EINVAL without a node or output.
// REQUIRES: no lock held (takes bufcache_lock, the node's alloc_mutex and
// its buf_mutex).
int udf_unrecorded_ranges(udf_node* node, std::vector<udf_byte_range>* out);
