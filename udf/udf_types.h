// The library's shared types: the one header that holds the records
// every layer passes around.
//
// Sections, from the bottom of the stack up:
//   - the opened device and its disc model (disc_device, udf_discinfo);
//   - the UDF session with its sector cache and the write-callback record;
//   - the volume tree and the nodes (added as those layers arrive).
//
// The records are plain structures linked into singly linked lists; the
// functions that work on them live in the unit that owns each section
// (udf_disc.h for the disc model).  Fields start zeroed: a value-initialised
// record (`new udf_discinfo()`) is the "zero-filled" record the units expect.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/threads.h"

struct udf_session;

// ---------------------------------------------------------------------------
// Device and disc model (udf_disc.h)
// ---------------------------------------------------------------------------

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

// The open device.  Owned by its udf_discinfo.
struct disc_device {
  std::string name;  // device or file name as given to udf_open_disc
  int fd = -1;       // open file descriptor; -1 when closed
};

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
  // the process ends; see udf_close_disc.
  udf_session* sessions = nullptr;
  udf_session* sessions_tail = nullptr;

  // Next disc in the library's list of mounted discs (udf_discs).
  udf_discinfo* next_disc = nullptr;
};

// ---------------------------------------------------------------------------
// UDF session and its sector cache (udf_readwrite.h)
// ---------------------------------------------------------------------------

struct udf_wrcallback;

// Called when a sector handed to the session cache could not be written:
// function(UDF_WRCALLBACK_EVENT_WRITE_FAILED, the slot's record, the error
// number, the slot's sector data).  It runs with the session's
// session_cache_lock held and must not enter that session's cache again.
typedef void (*udf_wrcallback_fn)(int event, udf_wrcallback* record,
                                  int error, uint8_t* sector_data);

// Event passed to a write-callback function for a failed sector write.
enum : int { UDF_WRCALLBACK_EVENT_WRITE_FAILED = 1 };

// Bit of udf_wrcallback::flags set by the descriptor writers.
enum : uint32_t { UDF_WRCALLBACK_FLAG_DESCRIPTOR = 1 };

// The write-callback record that travels with every written sector: four
// words, the first the function to call (or none), the second and third
// the caller's own, the fourth flags (bit 0 set by the descriptor
// writers).  The session cache keeps a copy per slot of its write line.
struct udf_wrcallback {
  udf_wrcallback_fn function = nullptr;
  uint32_t arg[2] = {};
  uint32_t flags = 0;
};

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

  uint32_t read_line_start = 0;       // sector in slot 0 of the read line
  uint32_t read_line_bits = 0;        // bit i: slot i holds its sector
  std::vector<uint8_t> read_line_buf; // 32 sectors

  uint32_t line_w_start = 0;          // sector of slot 0 of the write line
  uint32_t line_w_bits = 0;           // bit i: slot i holds its sector
  uint32_t line_w_dirty = 0;          // bit i: slot i must still be written
  std::vector<uint8_t> line_w_buf;    // 32 sectors
  udf_wrcallback line_w_callbacks[UDF_SESSION_LINE_SECTORS] = {};
};
