// Session cache: the sector cache of each UDF session, and the reading
// and writing of whole descriptors addressed by session sector.
//
// Every sector the library reads or writes after mounting passes through
// the cache of its udf_session.  The cache keeps two lines of
// UDF_SESSION_LINE_SECTORS (32) consecutive sectors:
//
//  - the read line, filled by read-ahead: a miss reads up to 32 sectors
//    from the missed one on;
//  - the write line, which gathers written sectors until a write falls
//    outside it or the cache is synced, and then goes out as one 32-sector
//    transfer when full, else one sector at a time.  On strict-overwrite
//    media a line starts on a multiple of 32 and is completed from the
//    medium before it goes out (read-modify-write of the whole packet).
//
// Reads look at the write line first, then the read line, so a sector is
// always served in its newest form.  A run of sectors wanted in the
// caller's own memory (whole file blocks) is read from the medium past
// the read line, with the write line's sectors laid over it
// (udf_read_session_sectors): the read line never holds anything newer
// than the medium.  A write is never reported failed to its writer at
// the time it is handed over: when its slot cannot be written, the slot's
// write-callback record is called (or, without a function, a warning is
// printed) and the slot leaves the line, so a failed sector never keeps
// the line from emptying.  The one exception is a run of sectors written
// from the caller's memory (udf_write_session_sectors): it goes to the
// medium at once, after a dirty write line and past both lines, and its
// failure is told to its record and to its writer.
//
// Sector numbers are physical sectors of the session's disc.  Results are
// 0 or an errno value.
//
// Locking: session_cache_lock of the session is taken by every function
// here and held across the physical transfer; it is the innermost lock of
// the library.  REQUIRES for every function: the caller does not hold the
// session's session_cache_lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "platform/threads.h"
#include "udf/disc/udf_data_class.h"  // the classes the cache carries; it
                                       // treats every class alike
#include "udf/disc/udf_wrcallback.h"

struct udf_discinfo;

// Sectors per line of the session cache (the read line and the write
// line), and the mask of a full line.
enum : uint32_t {
  UDF_SESSION_LINE_SECTORS = 32,
  UDF_SESSION_LINE_FULL = 0xFFFFFFFFu,
};

// Bytes of the accepted anchor a session keeps: the tag and the main and
// reserve volume descriptor sequence extents (ECMA-167 3/10.2).
enum : size_t { UDF_SESSION_ANCHOR_SIZE = 32 };

// One UDF session of a disc.  Created by the anchor search (which calls
// udf_init_session_cache), linked into its disc's `sessions` list and
// owned by it.  Sector numbers in the cache are physical sectors of the
// disc; slot i of a line holds the line's start sector + i.
struct udf_session {
  udf_discinfo* disc = nullptr;  // the disc this session lies on
  int session_num = 0;           // row of the disc's session table
  std::array<uint8_t, UDF_SESSION_ANCHOR_SIZE> anchor{};  // accepted AVDP
  uint32_t session_length = 0;   // session_end - session_start of its row
  udf_session* next_session = nullptr;

  // The sector cache.  Every member below is guarded by
  // session_cache_lock, the innermost lock of the library.
  udf_mutex session_cache_lock;
  udf_lock_desc session_cache_lock_desc;

  // Sector in slot 0 of the read line; bit i: slot i holds its sector.
  uint32_t read_line_start GUARDED_BY(session_cache_lock) = 0;
  uint32_t read_line_bits GUARDED_BY(session_cache_lock) = 0;
  // 32 sectors.
  std::vector<uint8_t> read_line_buf GUARDED_BY(session_cache_lock);

  // Sector of slot 0 of the write line; bit i: slot i holds its sector;
  // bit i: slot i must still be written.
  uint32_t line_w_start GUARDED_BY(session_cache_lock) = 0;
  uint32_t line_w_bits GUARDED_BY(session_cache_lock) = 0;
  uint32_t line_w_dirty GUARDED_BY(session_cache_lock) = 0;
  // 32 sectors.
  std::vector<uint8_t> line_w_buf GUARDED_BY(session_cache_lock);
  udf_wrcallback line_w_callbacks[UDF_SESSION_LINE_SECTORS]
      GUARDED_BY(session_cache_lock) = {};
};

// The largest descriptor the session descriptor reader accepts, in bytes.
// The biggest descriptors read by session sector are sparing tables
// (56 + 8 * 65535 bytes at most); a size above this comes from a damaged
// count field and is refused before anything is allocated.
inline constexpr uint64_t UDF_MAX_SESSION_DESCRIPTOR_SIZE = 1u << 20;

// Sets up the cache of `session`: the lock and the two lines, sized for
// the sector size of session->disc.  Returns 0, EINVAL when the session
// has no disc or the disc no sector size, ENOMEM when a line cannot be
// allocated.
// REQUIRES: session->disc is set; nobody uses the cache yet.
int udf_init_session_cache(udf_session* session);

// Reads `sector` into the first sector_size bytes of `destination`,
// from the write line, the read line, or the medium.  A miss reads
// `readahead` sectors (capped at 32; 0 counts as 1) into the read line;
// when that fails, the sector alone is read and its result returned.
// `what` names the data in the read-failure message (may be null).
// Returns 0, EINVAL for a destination shorter than a sector, EIO when the
// cache is not set up for the disc's sector size or the sector lies
// beyond what the cache can address, or the error of the physical read.
int udf_read_session_sector(udf_session* session, uint64_t sector,
                            const char* what, std::span<uint8_t> destination,
                            uint32_t readahead);

// Reads `count` consecutive sectors from `sector` on straight into the
// first count * sector_size bytes of `destination`, with one
// udf_read_physical_sectors call and without going through the read line
// (which is left as it is: what it holds is the medium's content too);
// then every sector of the run that the write line holds is copied over
// from there, being newer than the medium's.  For runs of whole file
// blocks that the caller wants in its own memory.  `what` names the data
// in the read-failure message (may be null).  A count of 0 reads nothing.
// Returns 0; EINVAL for a destination shorter than the run; EIO when the
// cache is not set up for the disc's sector size or the run reaches past
// what the cache can address; or the error of the physical read (the
// destination then holds what was read and zeros after it, and nothing
// of the write line).
int udf_read_session_sectors(udf_session* session, uint64_t sector,
                             uint32_t count, const char* what,
                             std::span<uint8_t> destination);

// The number of the `count` sectors from `sector` on that come before
// the first one the write line holds (a held slot, dirty or written out,
// is what reads of the sector return): for those sectors the medium
// holds the newest copy, and a caller may read them from the device
// itself.  `count` when the line holds none of them; 0 when the cache is
// not set up for the disc's sector size.
uint32_t udf_session_sectors_before_line(udf_session* session, uint64_t sector,
                                         uint32_t count);

// Places the first sector_size bytes of `data` in the write line for
// `sector`, with a copy of `callback` (all zero when null).  A sector
// outside the current line first writes the line out; failures of that
// write-out reach the owners of the sectors concerned through their
// records, not this caller.  `what` and `data_class` are carried for the
// caller and not used by the cache.
// Returns 0, EINVAL for data shorter than a sector, EIO when the sector
// cannot be placed (the cache is not set up for the disc's sector size,
// the sector lies beyond what the cache can address, or the line could
// not be emptied).  A sector that is not placed is not written.
int udf_write_session_sector(udf_session* session, uint64_t sector,
                             const char* what, std::span<const uint8_t> data,
                             int data_class, const udf_wrcallback* callback);

// Writes the write line out.  Every dirty sector either reaches the medium
// or is reported to its write-callback record; the line is empty after
// this call in both cases.  Returns 0 when every sector was written, else
// the error of the last failed physical write (the failed sectors have
// been reported to their owners already).
int udf_sync_session_cache(udf_session* session);

// Reads the whole descriptor at `sector` into *descriptor (a new,
// zero-filled buffer of whole sectors; its size is the allocation's size):
// the first sector, the tag checksum, then the remaining sectors the
// descriptor's size asks for, read with read-ahead hints of the sectors
// still to come.  Returns the result of the tag checksum and CRC checks
// (0, or EINVAL with the descriptor still delivered), or, with nothing
// delivered, the error of a read, EINVAL for a bad tag checksum or for a
// size above UDF_MAX_SESSION_DESCRIPTOR_SIZE (reported on the error
// stream), ENOMEM when no buffer can be had.  *descriptor is cleared
// first.
// REQUIRES: descriptor is not null.
int udf_read_session_descriptor(udf_session* session, uint32_t sector,
                                const char* what,
                                std::vector<uint8_t>* descriptor);

// Writes the descriptor in `descriptor` at `sector`: sets its tag_loc to
// `sector`, its CRC and checksum (in the caller's buffer), then hands its
// udf_descriptor_size() bytes to the write line sector by sector, the
// last sector padded with zeros when the buffer ends inside it.  The
// sectors carry a copy of `callback` (null: an all-zero record) with
// UDF_WRCALLBACK_FLAG_DESCRIPTOR set, and class UDF_C_NODE for an FE or
// EFE, else UDF_C_DSCR.  Returns 0, EINVAL when the buffer holds no tag,
// does not reach into every sector of the descriptor, or its CRC length
// runs past it (nothing is written then), or the first error of
// udf_write_session_sector.
int udf_write_session_descriptor(udf_session* session, uint32_t sector,
                                 const char* what,
                                 std::span<uint8_t> descriptor,
                                 const udf_wrcallback* callback);

// The descriptor reader shared by the session and logical-volume forms:
// reads block 0 of a descriptor with read_block(0, 1, ...), checks its
// tag checksum, and when udf_descriptor_size() with block size
// `block_size` asks for n > 1 blocks reads block i with
// read_block(i, n - i, ...), then delivers the n blocks in *descriptor
// and returns the tag checksum and CRC result.  A size above `max_bytes`
// is refused with EINVAL and a message naming `what` and `location`
// before anything is allocated.  Results as udf_read_session_descriptor.
// read_block(index, readahead, destination) fills one block.
int udf_read_descriptor_blocks(
    uint32_t block_size, uint64_t max_bytes, uint64_t location,
    const char* what,
    const std::function<int(uint32_t index, uint32_t readahead,
                            std::span<uint8_t> destination)>& read_block,
    std::vector<uint8_t>* descriptor);

// Writes `count` consecutive sectors from `sector` on, the first
// count * sector_size bytes of `data`, for runs of whole file blocks
// handed over from the writer's own memory.  A write line holding dirty
// sectors goes out first, so that the medium sees writes in the order
// they were handed over and no older copy in the line can later land on
// the run; then the run goes to the medium with one
// udf_write_physical_sectors call, and neither line keeps a copy of a
// sector of the run any longer.  On strict-overwrite media the run goes
// through the write line sector by sector instead (udf_write_session_
// sector), which writes whole packets.  A failed physical write of the
// run is reported once to a copy of `callback` (when it has a function;
// else the cache's warning is printed) and returned: the caller knows
// the run is not on the medium.  `what` and `data_class` are carried as
// by udf_write_session_sector.  A count of 0 writes nothing.
// Returns 0; EINVAL for data shorter than the run; EIO when the cache is
// not set up for the disc's sector size, the run reaches past what the
// cache can address, or the line could not be emptied; or the error of
// the physical write.
int udf_write_session_sectors(udf_session* session, uint64_t sector,
                              uint32_t count, const char* what,
                              std::span<const uint8_t> data, int data_class,
                              const udf_wrcallback* callback);
