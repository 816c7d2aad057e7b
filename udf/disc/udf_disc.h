// Disc access: opening a device or image file, classifying it, its session
// table, and physical sector I/O with traffic statistics; and the record
// of an opened device (udf_discinfo).
//
// This is the lowest layer of the library that touches a medium.  A regular
// file is an image of the medium from sector 0 with one session covering the
// whole file; a block device that is not driven through MMC commands (a
// plain disc, a loop device, a disc that answers SCSI commands as
// direct-access device) is a plain disc with one session covering the whole
// device, writable like an image when it could be opened for writing and the
// system does not hold it read-only; a plain disc whose size cannot be had
// (a device that is no block device) is read only with one empty session.  A
// drive that answers SCSI commands is classified and queried by the MMC unit
// (udf_mmc.h), to which the calls below hand over for the MMC classes.
//
// Every function returns 0 or an errno code and prints its messages as
// the library's fixed texts (notices on stdout, warnings and errors on
// stderr).  Nothing here is thread-safe by itself: physical transfers run
// under the session_cache_lock of the session concerned, and the counters
// are then only approximate when two sessions of one disc overlap.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "platform/device.h"
#include "udf/disc/udf_mmc.h"  // the drive controls: udf_disc_unit_ready,
                                // udf_sync_disc_cache,
                                // udf_set_write_parameters

struct udf_session;

// Disc classes (udf_discinfo::disc_class).  A disc is MMC-controlled when
// its class is neither DISC_CLASS_FILE nor DISC_CLASS_DISC.
enum : int {
  DISC_CLASS_FILE = 0,  // a regular image file
  DISC_CLASS_DISC = 1,  // a block device not driven through MMC
  DISC_CLASS_CD = 2,    // MMC drive with a CD (or unrecognised) profile
  DISC_CLASS_DVD = 4,   // MMC drive with a DVD profile
  DISC_CLASS_MO = 8,    // MMC drive with a magneto-optical profile
  DISC_CLASS_BD = 16,   // MMC drive with a BD profile
};

// Rows of the session table; row i describes the disc's session i + 1.
enum : int { UDF_MAX_SESSIONS = 100 };

struct udf_discinfo;

// Test seam: when set, consulted before every flush that udf_flush_disc
// would make; a nonzero result fails the flush with that error instead of
// making it.  tests/support/fault_injection.h wraps it.
using udf_disc_flush_hook_fn = int (*)(const udf_discinfo* disc);

// Test seam: fault injection under the real I/O.
//
// When set, io_hook is consulted before every physical transfer of
// udf_read_physical_sectors and udf_write_physical_sectors with the run
// about to be transferred (the whole run of a call, for every class).  It
// returns how many of its `count` sectors the device transfers before it
// fails: `count` (or more) lets the run through; less transfers that many
// sectors and then fails the call as a failing device would (a read with
// ENOENT, a write with EIO), the statistics counting what was
// transferred.  nullptr (the default) means no faults.  Unsynchronised:
// set it only while no other thread does disc I/O of the context.
// tests/support/fault_injection.h wraps it.
using udf_disc_io_hook_fn = uint32_t (*)(const udf_discinfo* disc,
                                         bool is_write, uint64_t start,
                                         uint32_t count);

// The disc layer's part of a library context (udf/mount/udf_context.h):
// the test seams every disc of the context consults.  A disc refers to
// the record of its context (udf_discinfo::env); one opened or mounted
// without a context refers to the default one (udf_disc_default_env).
struct udf_disc_env {
  udf_disc_io_hook_fn io_hook = nullptr;
  udf_disc_flush_hook_fn flush_hook = nullptr;
  // The volume layer's part of the same context (its udf_volume_lists),
  // opaque here; nullptr in the default record (the default lists).
  void* volume_env = nullptr;
};

// The record of the discs opened or mounted without a context.
udf_disc_env* udf_disc_default_env();

// One opened device or image file: what it is, what it can do, its table
// of sessions and the traffic counters.  Created by udf_open_disc, given
// back with udf_close_disc.  All flags are 0/1 integers.
struct udf_discinfo {
  disc_device device;

  int scsi_device_type = 0;  // peripheral device type from INQUIRY, else 0
  int mmc_profile = 0;       // current MMC profile; 0 when none
  int disc_class = DISC_CLASS_FILE;

  // Capability flags.
  int sequential = 0;        // written sequentially (incremental / TAO)
  int recordable = 0;        // can be written at all
  int erasable = 0;          // has erasable sectors
  int blankable = 0;         // can be blanked
  int formattable = 0;       // can be formatted
  int rewritable = 0;        // sectors can be rewritten in place
  int mount_rainier = 0;     // Mount Rainier (MRW) capable
  int packet = 0;            // packet writing in use (blockingnr > 1)
  int strict_overwrite = 0;  // only restricted, block-aligned overwrite

  int blockingnr = 0;           // sectors per writable packet/block
  int sector_size = 0;          // bytes per physical sector
  int imposed_sector_size = 0;  // imposed on an image file; 0 = none
  int link_blocks = 0;          // link sectors between packets
  int disc_state = 0;           // 0 empty, 1 appendable, 2 full, 3 random rw
  int last_session_state = 0;   // 0 empty, 1 incomplete, 2 damaged, 3 closed

  // Statistics of the physical sector I/O.
  int last_was_write = 0;  // the last physical access was a write
  int sectors_read = 0;
  int sectors_written = 0;
  int switches = 0;  // changes of direction between reading and writing

  // Session table: num_sessions valid rows out of UDF_MAX_SESSIONS.
  int num_sessions = 0;
  int num_udf_sessions = 0;  // records in `sessions`
  int session_is_udf[UDF_MAX_SESSIONS] = {};
  int64_t session_start[UDF_MAX_SESSIONS] = {};  // first physical sector
  int64_t session_end[UDF_MAX_SESSIONS] = {};    // one past the last sector
  uint32_t next_writable[UDF_MAX_SESSIONS] = {};
  uint32_t free_blocks[UDF_MAX_SESSIONS] = {};
  uint32_t packet_size[UDF_MAX_SESSIONS] = {};  // in sectors

  // The UDF sessions found on this disc, in creation order (appended at
  // the tail).  They are referred to by the volume tree, which lives until
  // its context is torn down; see udf_close_disc.
  udf_session* sessions = nullptr;
  udf_session* sessions_tail = nullptr;

  // Next disc in its context's list of mounted discs.
  udf_discinfo* next_disc = nullptr;

  // The disc layer's part of the context the disc belongs to.
  udf_disc_env* env = udf_disc_default_env();
};

// Opens and classifies `name` and reads its session table.  On success
// *out holds a new record owned by the caller (give it back with
// udf_close_disc); on failure *out is nullptr and the result is the
// system's cause when the name cannot be opened (ENOENT, EACCES, ...),
// ENODEV when it opens but is no disc the library can use
// (classification or disc information failed), EINVAL when `out` or
// `name` is nullptr, ENOMEM when out of memory.  The sector size is 2048
// for an image or a plain disc (udf_find_sector_size finds the one its
// volume is recorded in), the drive's own for the MMC classes.
int udf_open_disc(const char* name, udf_discinfo** out);

// Closes the device and prints the access statistics (when udf_verbose
// is nonzero).  nullptr: returns 0 and prints nothing.  The record is freed
// unless UDF sessions were made for it (num_udf_sessions or `sessions` set):
// those, and through them the volume tree and the list of mounted discs, refer
// to the record and live until their context is torn down (udf_context_destroy
// frees the record then), so such a record stays allocated with its descriptor
// closed.  Either way the caller must not use it again.
int udf_close_disc(udf_discinfo* disc);

// Reads `count` sectors from sector `start` into `buf`, which must hold
// count * sector_size bytes (EINVAL otherwise, nothing read) and be 4-byte
// aligned (EIO otherwise, nothing read).  The buffer is zero-filled first,
// so whatever could not be read reads as zeros.  ENOENT when the device
// delivers fewer sectors than asked for; `what` (may be nullptr) names the
// data in the failure message printed at udf_verbose > 2.  After a write
// on a sequential drive the drive's write cache is emptied first and the
// session table reread.
// REQUIRES: disc open (not yet closed); once the disc has UDF sessions,
// the caller holds the session_cache_lock of the session concerned.
int udf_read_physical_sectors(udf_discinfo* disc, uint64_t start,
                              uint32_t count, const char* what,
                              std::span<uint8_t> buf);

// Copies `bytes` bytes from the start of sector `start` of a regular
// image file into the file `out_fd` at byte `out_offset`, inside the
// system (copy_file_range(2)): the data never passes through this
// process's memory.  *copied gets the bytes copied, which may be fewer
// than asked for on failure.  Returns 0 when all were copied; ENOTSUP,
// with nothing copied, for a disc that is not a regular image file (a
// drive, a block device) and for a sequential one after a write (its
// reads must go through udf_read_physical_sectors); ENOENT when the
// device lets fewer sectors through than asked for (the test seam, as a
// read) or the image ends first; or the system's error of the copy (for
// example EXDEV or EINVAL where the two files cannot be copied between
// that way, or an error of the output file).  Nothing is reported: the
// caller reads what is left with udf_read_physical_sectors, which does.
// REQUIRES: as udf_read_physical_sectors.
int udf_copy_physical_to_fd(udf_discinfo* disc, uint64_t start,
                            uint64_t bytes, int out_fd, uint64_t out_offset,
                            uint64_t* copied);

// Writes `count` sectors from `buf` (count * sector_size bytes, 4-byte
// aligned, as for reading) to sector `start`.  When the device takes
// fewer sectors than given, the host's cause of the failed write
// (ENOSPC, EDQUOT, EFBIG, EIO, ...), or EIO when there is none (a drive's
// failed command, a write that moved nothing).  `what` is not used.
// REQUIRES: as udf_read_physical_sectors.
int udf_write_physical_sectors(udf_discinfo* disc, uint64_t start,
                               uint32_t count, const char* what,
                               std::span<const uint8_t> buf);

// Imposes a sector size and/or a size in sectors on an image file or a
// plain disc of known size (0 keeps the current sector size, or takes the
// file or device size for the count) and rebuilds its one-row session
// table.  The disc stays read-only when it could only be opened for
// reading or the system holds the device read-only.  EINVAL, with a
// message, for a sector size that is not a positive multiple of 512,
// fewer than 300 sectors, or a size that does not match the file or
// device; EINVAL silently for an MMC drive or a plain disc whose size
// cannot be had.
int udf_set_image_geometry(udf_discinfo* disc, int sector_size,
                           uint32_t num_sectors);

// (Re)reads the session table and the disc state: one row over the whole
// file or device for an image or a plain disc (in the imposed sector
// size, if any, else the current one; a plain disc whose size cannot be
// had gets one empty row and is made read-only), the drive's table for
// the MMC classes.
// REQUIRES: disc open and classified.
int udf_get_disc_info(udf_discinfo* disc);

// The sector sizes udf_find_sector_size tries, in this order.
inline constexpr int UDF_PROBE_SECTOR_SIZES[] = {2048, 512, 4096, 1024};

// Finds the sector size the UDF volume of an image file or a plain disc
// is recorded in: for each size of UDF_PROBE_SECTOR_SIZES in turn, the
// session over the whole file or device is searched for an anchor volume
// descriptor pointer at sector 256, at the last sector and at the last
// sector - 256; the first size at which one carries a good tag checksum
// and CRC and records the sector it was read from as its location is
// taken (printed at udf_verbose > 1), with the session table in that
// size.  Returns 0 when a size was taken or the disc is an MMC drive
// (which keeps the drive's own sector size, nothing read) or one whose
// size was imposed (udf_set_image_geometry: that size decides); ENOENT
// when no size shows an anchor, ENODEV when a plain disc's size cannot be
// had (nothing searched); either way the disc keeps the sector size and
// table it had.  The access statistics are left as they were.
// REQUIRES: disc open and classified, no UDF session made for it yet.
int udf_find_sector_size(udf_discinfo* disc);

// Keeps two writers off one image or device.  `writer`: takes an
// exclusive lock on the open file or device (an open-file-description
// lock over all of it), and on a block device also claims the device
// exclusively (O_EXCL: refused while the system has it mounted); both
// last until udf_close_disc.  EBUSY, with "UDF: %s is in use by another
// writer; not opened for writing\n" on stderr, when another program
// holds either.  Not `writer`: only looks; when another program holds the
// writer's lock, warns "UDF: warning: %s is being written by another
// program; what is read may change\n" on stderr.  Returns 0 then, and
// also when the host offers no such locks (nothing is held).
// REQUIRES: disc open; a writer has not locked it already.
int udf_lock_disc(udf_discinfo* disc, bool writer);

// Finds out what the open device is and sets its class and capabilities:
// a regular file is an image, a device that takes SCSI commands goes to
// udf_mmc_classify_disc, anything else is a plain disc.
// REQUIRES: disc->device open.
int udf_classify_disc(udf_discinfo* disc);

// True for the classes driven through MMC commands.
inline bool udf_disc_is_mmc(const udf_discinfo* disc) {
  return disc->disc_class != DISC_CLASS_FILE &&
         disc->disc_class != DISC_CLASS_DISC;
}

// Makes what was written to disc reach the medium before anything later
// is written: fdatasync for an image file, fsync for any other device
// written through its descriptor.  A drive driven by MMC commands returns
// 0 at once: its write cache is emptied by SYNCHRONIZE CACHE
// (udf_sync_disc_cache) as before.  Returns 0, or the errno of the failed
// flush (EBADF for a closed disc), reported on stderr; a failed flush is
// a failed write of everything since the last one.
// REQUIRES: no session_cache_lock held (a flush may take long).
int udf_flush_disc(udf_discinfo* disc);
