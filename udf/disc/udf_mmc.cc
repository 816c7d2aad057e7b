// MMC disc classification and control: see udf_mmc.h.
//
// Command blocks are built big-endian as MMC prescribes; replies are read
// through the bounded accessors below, never past what the command was
// given to fill.
#include "udf/disc/udf_mmc.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/clock.h"
#include "platform/uscsi.h"
#include "udf/disc/udf_disc.h"
#include "udf/ondisc/udf_endian.h"
#include "platform/output.h"

// Read by transfer() before each repeat, so a change takes effect without reopening the disc. With
// 0 a command is sent once and not repeated.
int udf_mmc_busy_retries = UDF_MMC_BUSY_RETRIES;

namespace {

// SCSI/MMC opcodes (SPC-3, MMC-5).
constexpr uint8_t MMC_TEST_UNIT_READY = 0x00;
constexpr uint8_t MMC_INQUIRY = 0x12;
constexpr uint8_t MMC_READ_CAPACITY = 0x25;
constexpr uint8_t MMC_READ_10 = 0x28;
constexpr uint8_t MMC_SYNCHRONIZE_CACHE = 0x35;
constexpr uint8_t MMC_READ_TOC = 0x43;
constexpr uint8_t MMC_GET_CONFIGURATION = 0x46;
constexpr uint8_t MMC_READ_DISC_INFORMATION = 0x51;
constexpr uint8_t MMC_READ_TRACK_INFORMATION = 0x52;
constexpr uint8_t MMC_MODE_SELECT_10 = 0x55;
constexpr uint8_t MMC_WRITE_12 = 0xAA;

constexpr int MMC_TIMEOUT = 30000;
// Used for the write parameters page alone; the other commands here run with MMC_TIMEOUT.
constexpr int MMC_TIMEOUT_WRITE_PARAMETERS = 3000;

// Peripheral device types of the INQUIRY reply (SPC-3 6.4.2).
constexpr int SCSI_TYPE_DIRECT_ACCESS = 0;
constexpr int SCSI_TYPE_WRITE_ONCE = 4;
constexpr int SCSI_TYPE_MMC = 5;
constexpr int SCSI_TYPE_OPTICAL_MEMORY = 7;
constexpr int SCSI_TYPE_SIMPLIFIED_DIRECT = 14;

// Feature codes of GET CONFIGURATION (MMC-5 5.3).
constexpr int FEATURE_RANDOM_READABLE = 0x0010;
constexpr int FEATURE_RANDOM_WRITABLE = 0x0020;
constexpr int FEATURE_INCREMENTAL_STREAMING = 0x0021;
constexpr int FEATURE_SECTOR_ERASABLE = 0x0022;
constexpr int FEATURE_FORMATTABLE = 0x0023;
constexpr int FEATURE_WRITE_ONCE = 0x0025;
constexpr int FEATURE_RESTRICTED_OVERWRITE = 0x0026;
constexpr int FEATURE_MRW = 0x0028;
constexpr int FEATURE_RIGID_RESTRICTED_OVERWRITE = 0x002C;
constexpr int FEATURE_TRACK_AT_ONCE = 0x002D;
constexpr int FEATURE_DVD_R_RW_WRITE = 0x002F;

// Reply sizes.
constexpr size_t INQUIRY_LENGTH = 96;
// The probe needs just the 8-byte header, whose bytes 6 and 7 hold the current profile.
constexpr size_t PROFILE_PROBE_LENGTH = 32;
// A feature descriptor takes at most 4 + 255 = 259 bytes, so the 1016 bytes after the header hold
// several whole ones and a cut-off descriptor fits entirely in the next reply.
constexpr size_t FEATURE_REPLY_LENGTH = 1024;
constexpr size_t CAPACITY_LENGTH = 8;
// Must reach byte 11, the high byte of the last track number, which udf_mmc_get_disc_info reads
// without a bounds check.
constexpr size_t DISC_INFO_LENGTH = 12;
// Must reach byte 33, the high byte of the session number, which walk_tracks reads directly.
constexpr size_t TRACK_INFO_LENGTH = 36;
constexpr size_t TOC_BUFFER_LENGTH = 10000;
constexpr size_t TOC_DESCRIPTOR_LENGTH = 11;

// GET CONFIGURATION calls of one feature walk: far more than any drive's
// list needs, and a drive that keeps saying "more" cannot hold us.
constexpr int FEATURE_WALK_MAX_CALLS = 256;

// Starting value for the std::min over track starts, so the first smaller address replaces it. A
// row still holding it had no such track.
constexpr int64_t SESSION_NO_START = 0x7FFFFFFF;

// Sector sizes taken from a drive: anything else is a broken reply, and
// a size above 64 KiB would leave no sector to a transfer chunk.
constexpr uint32_t MIN_SECTOR_SIZE = 256;
// Tied to the transfer limit so that transfer_sectors fits at least one sector into a chunk.
constexpr uint32_t MAX_SECTOR_SIZE = UDF_MMC_MAX_TRANSFER;
constexpr int DEFAULT_SECTOR_SIZE = 2048;

// Keeps the low 16 bits and drops the rest without notice, so callers must pass lengths and counts
// below 65536.
void put_be16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void put_be32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
// A field that does not lie wholly inside the bytes reads as 0, which the caller cannot tell from
// a real 0.
uint16_t get_be16(std::span<const uint8_t> b, size_t off) {
  return udf_fits(b.size(), off, 2)
             ? static_cast<uint16_t>((b[off] << 8) | b[off + 1])
             : 0;
}
uint32_t get_be32(std::span<const uint8_t> b, size_t off) {
  if (!udf_fits(b.size(), off, 4)) return 0;
  // Each byte is widened to unsigned before the shift, because a first byte of 0x80 or more
  // shifted by 24 would not fit a signed int.
  return (static_cast<uint32_t>(b[off]) << 24) |
         (static_cast<uint32_t>(b[off + 1]) << 16) |
         (static_cast<uint32_t>(b[off + 2]) << 8) | b[off + 3];
}

// The system error report: the text, a colon and the error's text.
void report_error(const char* text, int error) {
  udf_output(0, UDF_ERR, "%s: %s\n", text, strerror(error));
}

// Sends one command; a reply buffer is cleared first.
int command(udf_discinfo* disc, const uint8_t* cdb, int cdb_length,
            std::span<uint8_t> data, int timeout = MMC_TIMEOUT,
            uscsi_status* status = nullptr) {
  // Clearing makes whatever a short reply leaves out read as zeros. Data going to the drive, such
  // as a MODE SELECT list, must not be cleared, hence the test of the direction.
  if (uscsi_direction_of(cdb[0]) == USCSI_DIR_IN)
    std::fill(data.begin(), data.end(), 0);
  return uscsi_command(0, &disc->device, cdb, cdb_length,
                       data.empty() ? nullptr : data.data(), data.size(),
                       timeout, status);
}

// The command asks for INQUIRY_LENGTH bytes whatever the span holds, so `reply` must have that
// size.
int inquiry(udf_discinfo* disc, std::span<uint8_t> reply) {
  uint8_t cdb[6] = {MMC_INQUIRY, 0, 0, 0, INQUIRY_LENGTH, 0};
  return command(disc, cdb, sizeof(cdb), reply);
}

// Byte 1 stays 0, which asks for all features from start_feature upward, current or not;
// walk_features therefore has to test the current bit of each descriptor.
int get_configuration(udf_discinfo* disc, uint32_t start_feature,
                      std::span<uint8_t> reply) {
  uint8_t cdb[10] = {MMC_GET_CONFIGURATION};
  put_be16(cdb + 2, start_feature);
  put_be16(cdb + 7, static_cast<uint32_t>(reply.size()));
  return command(disc, cdb, sizeof(cdb), reply);
}

// The reply is two big-endian 32-bit numbers: the last block address at byte 0 and the block
// length at byte 4.
int read_capacity(udf_discinfo* disc, std::span<uint8_t> reply) {
  uint8_t cdb[10] = {MMC_READ_CAPACITY};
  return command(disc, cdb, sizeof(cdb), reply);
}

// The 0x10 in byte 1 says that the list follows the standard page format. The list must start with
// the 8-byte mode parameter header.
int mode_select(udf_discinfo* disc, std::span<uint8_t> list, int timeout) {
  uint8_t cdb[10] = {MMC_MODE_SELECT_10, 0x10};
  put_be16(cdb + 7, static_cast<uint32_t>(list.size()));
  return command(disc, cdb, sizeof(cdb), list, timeout);
}

bool is_mmc(const udf_discinfo* disc) {
  return disc->disc_class != DISC_CLASS_FILE &&
         disc->disc_class != DISC_CLASS_DISC;
}

// Describes a plain disc with 2048-byte sectors and no packets. `writable` sets both recordable
// and rewritable: 1 for direct-access types, 0 for write-once and optical-memory types.
void set_defaults(udf_discinfo* disc, int writable) {
  disc->sequential = 0;
  disc->recordable = writable;
  disc->blankable = 0;
  disc->rewritable = writable;
  disc->packet = 0;
  disc->blockingnr = 1;
  disc->strict_overwrite = 0;
  disc->sector_size = DEFAULT_SECTOR_SIZE;
}

// A sector size from the drive, or 2048 with a warning when it is not
// one the transfers can work with.
int plausible_sector_size(uint32_t size) {
  // Both bounds are allowed. A reported 0 falls back to 2048, while 65536 is accepted and leaves
  // one sector to each transfer.
  if (size >= MIN_SECTOR_SIZE && size <= MAX_SECTOR_SIZE) return size;
  udf_output(0, UDF_ERR,
             "Drive reports sector size %u; assuming sector size %d\n", size,
             DEFAULT_SECTOR_SIZE);
  return DEFAULT_SECTOR_SIZE;
}

// Returns -1 for a number not listed, among them 0x20 to 0x22, which have names in the report;
// udf_mmc_classify_disc then treats the disc as a read-only CD.
int disc_class_of_profile(int profile) {
  switch (profile) {
    case 0x00: case 0x08: case 0x09: case 0x0A:
      return DISC_CLASS_CD;
    case 0x01: case 0x02:
      return DISC_CLASS_DISC;
    case 0x03: case 0x04: case 0x05:
      return DISC_CLASS_MO;
    case 0x10: case 0x11: case 0x12: case 0x13: case 0x14:
    case 0x1A: case 0x1B: case 0x2B:
      return DISC_CLASS_DVD;
    case 0x40: case 0x41: case 0x42: case 0x43:
      return DISC_CLASS_BD;
    default:
      return -1;
  }
}

// Applies one current feature; `data` is what of its own bytes (after the
// 4-byte header) arrived.
void apply_feature(udf_discinfo* disc, int feature,
                   std::span<const uint8_t> data) {
  // The cases set capability flags and do not clear them, so the order of the features does not
  // matter and applying one twice is harmless. The caller must have zeroed the flags before the
  // walk.
  switch (feature) {
    case FEATURE_RANDOM_READABLE:
      // Logical block size and blocking; a descriptor cut short tells
      // nothing.
      if (data.size() >= 6) {
        // Replaces the size that READ CAPACITY gave earlier in the classification.
        disc->sector_size = plausible_sector_size(get_be32(data, 0));
        uint16_t blocking = get_be16(data, 4);
        // A blocking of 0 is stored as 1, meaning no packets. A value such as 32 later makes
        // udf_mmc_classify_disc set the packet flag.
        disc->blockingnr = blocking ? blocking : 1;
      }
      break;
    case FEATURE_RANDOM_WRITABLE:
      disc->recordable = disc->rewritable = 1;
      break;
    case FEATURE_INCREMENTAL_STREAMING:
      disc->recordable = disc->sequential = 1;
      break;
    case FEATURE_SECTOR_ERASABLE:
      disc->recordable = disc->erasable = 1;
      break;
    case FEATURE_FORMATTABLE:
      disc->recordable = disc->formattable = 1;
      break;
    case FEATURE_WRITE_ONCE:
      disc->recordable = 1;
      break;
    case FEATURE_RESTRICTED_OVERWRITE:
      disc->recordable = disc->rewritable = disc->strict_overwrite = 1;
      break;
    case FEATURE_MRW:
      disc->mount_rainier = 1;
      break;
    case FEATURE_RIGID_RESTRICTED_OVERWRITE:
      disc->recordable = disc->rewritable = disc->strict_overwrite = 1;
      // Bit 0 of the first data byte is the Blank bit of this feature.
      if (get_u8(data, 0) & 0x01) disc->blankable = 1;
      break;
    case FEATURE_TRACK_AT_ONCE:
      disc->recordable = disc->sequential = 1;
      break;
    case FEATURE_DVD_R_RW_WRITE:
      disc->recordable = 1;
      // Bit 1 says that DVD-RW can be written, a medium that can be blanked.
      if (get_u8(data, 0) & 0x02) disc->blankable = 1;
      break;
    default:
      break;
  }
}

// Reads the whole feature list and sets the capability flags from its
// current features.  A list longer than one reply is read in several
// calls, each from the largest feature number seen so far; every call
// must get further than the one before.  Returns 0 or EIO.
int walk_features(udf_discinfo* disc) {
  std::vector<uint8_t> reply(FEATURE_REPLY_LENGTH);
  uint32_t start = 0;
  for (int call = 0; call < FEATURE_WALK_MAX_CALLS; call++) {
    int error = get_configuration(disc, start, reply);
    if (error) {
      udf_output(0, UDF_ERR, "While reading feature table : %s\n",
                 strerror(error));
      return EIO;
    }
    std::span<const uint8_t> r(reply);
    // The length field does not count its own four bytes, hence the 4. The sum is made in 64 bits
    // because a reported 0xFFFFFFFF would wrap in 32.
    uint64_t list_length = static_cast<uint64_t>(get_be32(r, 0)) + 4;
    disc->mmc_profile = get_be16(r, 6);
    std::span<const uint8_t> list = udf_subspan(r, 0, list_length);

    uint32_t largest = start;
    // The descriptors start after the 8-byte header, each with a 2-byte code, a flag byte and the
    // length of its data.
    size_t pos = 8;
    while (udf_fits(list.size(), pos, 4)) {
      int feature = get_be16(list, pos);
      int current = list[pos + 2] & 0x01;
      size_t additional = list[pos + 3];
      // A descriptor cut off by the end of the reply is read again, whole,
      // by the next call.
      if (!udf_fits(list.size(), pos + 4, additional)) break;
      if (current)
        apply_feature(disc, feature, list.subspan(pos + 4, additional));
      largest = std::max<uint32_t>(largest, feature);
      pos += additional + 4;
    }
    // A reported length of 1500 against a reply of 1024 bytes means another call. It starts at the
    // largest feature seen, so that one is applied again with the same effect.
    bool more = list_length > reply.size();
    if (!more) return 0;
    if (largest <= start) {
      // The drive's next reply would begin where this one did.
      udf_output(0, UDF_ERR,
                 "Feature list of the drive does not advance after "
                 "feature 0x%04x; using what was read\n",
                 start);
      return 0;
    }
    start = largest;
  }
  udf_output(0, UDF_ERR,
             "Feature list of the drive too long; using what was read\n");
  return 0;
}

// Repeats a transfer command while the drive asks for that, at most
// udf_mmc_busy_retries times.
int transfer(udf_discinfo* disc, const uint8_t* cdb, int cdb_length,
             std::span<uint8_t> data) {
  uscsi_status status;
  // Goes to uscsi_command directly and does not clear the buffer as command() does, so a caller
  // that wants zeros for unread sectors must clear it beforehand.
  int error = uscsi_command(0, &disc->device, cdb, cdb_length, data.data(),
                            data.size(), MMC_TIMEOUT, &status);
  // The first attempt is not counted: with a limit of 3 the command is sent at most four times,
  // with 5 ms between attempts. An error without the retry status ends the loop at once.
  for (int retry = 0; error && status.word == USCSI_STATUS_RETRY &&
                      retry < udf_mmc_busy_retries;
       retry++) {
    udf_sleep_us(5000);
    error = uscsi_command(0, &disc->device, cdb, cdb_length, data.data(),
                          data.size(), MMC_TIMEOUT, &status);
  }
  return error;
}

// Chunked READ(10) or WRITE(12).  Returns 0 or 1 (a command failed, or
// the run does not fit the commands' 32-bit addresses).
int transfer_sectors(udf_discinfo* disc, bool write, uint64_t start,
                     uint32_t count, uint8_t* buf, uint32_t* transferred) {
  uint32_t done = 0;
  if (transferred) *transferred = 0;
  // Must come before the division below: a size of 0 would divide by zero, and one above the limit
  // would give chunks of 0 sectors and a loop that never ends.
  if (disc->sector_size <= 0 ||
      static_cast<uint32_t>(disc->sector_size) > MAX_SECTOR_SIZE)
    return 1;
  const uint32_t sector_size = static_cast<uint32_t>(disc->sector_size);
  // READ(10) and WRITE(12) carry 32-bit addresses; a run beyond them would
  // reach other sectors.
  if (start > 0xFFFFFFFFull || count > 0xFFFFFFFFull - start + 1) return 1;
  // With 64 KiB per transfer and 2048-byte sectors a chunk is 32 sectors, so a run of 100 goes out
  // as 32, 32, 32 and 4.
  const uint32_t max_chunk = UDF_MMC_MAX_TRANSFER / sector_size;
  while (done < count) {
    uint32_t chunk = std::min(count - done, max_chunk);
    // The cast loses nothing, since the check above keeps the last address of the run within 32
    // bits.
    uint32_t lba = static_cast<uint32_t>(start + done);
    uint8_t cdb[12] = {};
    int cdb_length;
    if (write) {
      cdb[0] = MMC_WRITE_12;
      put_be32(cdb + 2, lba);
      put_be32(cdb + 6, chunk);
      cdb_length = 12;
    } else {
      cdb[0] = MMC_READ_10;
      put_be32(cdb + 2, lba);
      // READ(10) has a 16-bit sector count. At the smallest accepted sector size, 256 bytes, a
      // chunk is 256 sectors and fits.
      put_be16(cdb + 7, chunk);
      cdb_length = 10;
    }
    std::span<uint8_t> data(buf + static_cast<size_t>(done) * sector_size,
                            static_cast<size_t>(chunk) * sector_size);
    // A failure leaves *transferred at the whole chunks finished before it: if the third chunk of
    // 32 fails, it says 64, whatever the drive moved of the third.
    if (transfer(disc, cdb, cdb_length, data)) return 1;
    done += chunk;
    if (transferred) *transferred = done;
  }
  return 0;
}

// Session table from READ DISC INFORMATION and READ TRACK INFORMATION.
void walk_tracks(udf_discinfo* disc, int first_track, int last_track) {
  std::vector<uint8_t> reply(TRACK_INFO_LENGTH);
  // Rows are built up with min and max over the tracks, so set_num_sessions must have reset the
  // table before this loop.
  for (int track = first_track; track <= last_track; track++) {
    // The 0x01 in byte 1 says that the address field holds a track number and not a sector
    // address.
    uint8_t cdb[10] = {MMC_READ_TRACK_INFORMATION, 0x01};
    put_be16(cdb + 4, static_cast<uint32_t>(track));
    put_be16(cdb + 7, TRACK_INFO_LENGTH);
    int error = command(disc, cdb, sizeof(cdb), reply);
    // A failed query ends the walk with a message and no result code; the rows filled from earlier
    // tracks stay.
    if (error) {
      report_error("While reading track info", error);
      return;
    }
    std::span<const uint8_t> r(reply);
    uint16_t length = get_be16(r, 0);
    int session = r[3];
    // The high byte of the session number counts only when the reply's own length says that it
    // extends past 30; otherwise the low byte stands alone.
    if (length > 30) session |= r[33] << 8;
    int64_t track_start = get_be32(r, 8);
    uint32_t next_writable = get_be32(r, 12);
    bool next_writable_valid = r[7] & 0x01;
    uint32_t free_blocks = get_be32(r, 16);
    uint32_t packet_size = get_be32(r, 20);
    int64_t track_size = get_be32(r, 24);

    // A session number of 0 gives row -1 and is refused along with numbers past the table, as
    // either would write outside the arrays.
    int row = session - 1;
    if (row < 0 || row >= UDF_MAX_SESSIONS) {
      udf_output(0, UDF_ERR, "Track %d claims session %d; track ignored\n",
                 track, session);
      continue;
    }
    // A session spans its tracks: one at 0 with 1000 sectors and one at 1000 with 500 give start 0
    // and end 1500. Free blocks and packet size are not combined, so the last track read decides
    // them.
    disc->session_start[row] = std::min(disc->session_start[row], track_start);
    disc->session_end[row] =
        std::max(disc->session_end[row], track_start + track_size);
    disc->free_blocks[row] = free_blocks;
    disc->packet_size[row] = packet_size;
    // A track without a valid next writable address leaves the row's value alone, so it cannot
    // overwrite that of an earlier track.
    if (next_writable_valid) disc->next_writable[row] = next_writable;
  }
}

// Stores a session count from the drive, clipped to the table.
void set_num_sessions(udf_discinfo* disc, int num_sessions) {
  if (num_sessions > UDF_MAX_SESSIONS) {
    udf_output(0, UDF_ERR, "Drive reports %d sessions; using the first %d\n",
               num_sessions, UDF_MAX_SESSIONS);
    num_sessions = UDF_MAX_SESSIONS;
  }
  disc->num_sessions = num_sessions;
  // Resets the whole table and not just the counted rows, because a track may name any session
  // that fits. The values are chosen so that the first min and max take over the track's numbers.
  for (int i = 0; i < UDF_MAX_SESSIONS; i++) {
    disc->session_start[i] = SESSION_NO_START;
    disc->session_end[i] = 0;
  }
}

// The TOC of a drive older than MMC.
int read_toc_sessions(udf_discinfo* disc) {
  // Without READ DISC INFORMATION the disc is taken as full, closed and not writable, overriding
  // flags that the feature walk may have set.
  disc->sequential = disc->recordable = disc->blankable = 0;
  disc->packet = disc->strict_overwrite = 0;
  disc->blockingnr = 32;
  disc->disc_state = 2;
  disc->last_session_state = 3;
  disc->link_blocks = 7;

  std::vector<uint8_t> toc(TOC_BUFFER_LENGTH);
  // Asks for the full TOC (format 2) with addresses as minute, second and frame. This first call
  // fetches the 4-byte header alone, to learn the session range and the length.
  uint8_t cdb[10] = {MMC_READ_TOC, 0x02, 0x02};
  put_be16(cdb + 7, 4);
  int error = command(disc, cdb, sizeof(cdb), std::span(toc).first(4));
  if (error) {
    report_error("TOC reading of sessions failed", error);
    return error;
  }
  int first = toc[2];
  int last = toc[3];
  if (last < first) {
    udf_output(0, UDF_ERR, "TOC names sessions %d to %d; no sessions used\n",
               first, last);
    set_num_sessions(disc, 0);
  } else {
    set_num_sessions(disc, last - first + 1);
  }
  uint32_t data_length = get_be16(std::span<const uint8_t>(toc), 0);

  // The length does not count its own two bytes: five descriptors of 11 bytes report 2 + 55 = 57,
  // so 59 bytes are requested. A longer TOC is clipped to the buffer.
  size_t allocation = std::min<size_t>(data_length + 2, toc.size());
  cdb[6] = static_cast<uint8_t>(first);
  put_be16(cdb + 7, static_cast<uint32_t>(allocation));
  error = command(disc, cdb, sizeof(cdb), std::span(toc).first(allocation));
  if (error) {
    report_error("TOC reading of full TOC failed", error);
    return error;
  }
  std::span<const uint8_t> reply(toc.data(), allocation);
  uint32_t returned = get_be16(reply, 0);
  if (returned != data_length) {
    udf_output(0, UDF_ERR,
               "Warning: device didn't return all data requested when "
               "reading full TOC\nn");
    udf_output(0, UDF_ERR, "\treturned %d bytes instead of %d\n",
               static_cast<int>(returned), static_cast<int>(data_length));
  }
  std::span<const uint8_t> descriptors =
      udf_subspan(reply, 0, static_cast<size_t>(returned) + 2);
  for (size_t pos = 4; udf_fits(descriptors.size(), pos, TOC_DESCRIPTOR_LENGTH);
       pos += TOC_DESCRIPTOR_LENGTH) {
    std::span<const uint8_t> d = descriptors.subspan(pos, TOC_DESCRIPTOR_LENGTH);
    int session = d[0], adr = d[1] >> 4, tno = d[2], point = d[3];
    // Entries with a nonzero track number are skipped, and session 0 has no row in the table.
    if (tno != 0 || session == 0) continue;
    // A minute has 60 * 75 = 4500 frames, and sector 0 lies at 00:02:00, hence the 150. That
    // position gives 2 * 75 - 150 = 0, and 01:00:00 gives 4350.
    int64_t lba = static_cast<int64_t>(d[8]) * 4500 + d[9] * 75 + d[10] - 150;
    int row = session - 1;
    if (adr == 1) {
      // Points A0 and A1 carry the first and last track numbers, not addresses. A2 is the start of
      // the lead-out and so bounds the session's end; the other points are taken as track starts.
      if (point == 0xA0 || point == 0xA1) continue;
      if (row >= UDF_MAX_SESSIONS) continue;
      if (point == 0xA2)
        disc->session_end[row] = std::max(disc->session_end[row], lba);
      else
        disc->session_start[row] = std::min(disc->session_start[row], lba);
    } else if (adr == 5 && point == 0xB0) {
      udf_output(
          0, UDF_OUT,
          "UDF: ignoring B0 Q channel : next writeable address; pre MMC3 "
          "device; fix me\n");
    }
  }

  std::vector<uint8_t> capacity(CAPACITY_LENGTH);
  error = read_capacity(disc, capacity);
  // A failure here is just a warning, and the lead-out address from the TOC then stands as the
  // end. Otherwise the capacity replaces it for the last session; the count test keeps the index
  // from becoming -1.
  if (error) {
    udf_output(0, UDF_ERR,
               "Can't read CD recorded capacity, last session end might "
               "not be OK : %s\n",
               strerror(error));
  } else if (disc->num_sessions > 0) {
    disc->session_end[disc->num_sessions - 1] =
        get_be32(std::span<const uint8_t>(capacity), 0);
  }
  return 0;
}

}  // namespace

// Decides in stages: the INQUIRY type settles plain discs and unsuitable devices, and an MMC drive
// goes on to its profile, sector size and feature list, from which the flags and the class follow.
// Returns 0, an errno code, or UDF_MMC_NOT_SCSI when the first INQUIRY fails, which tells the
// caller that the device takes no SCSI commands.
int udf_mmc_classify_disc(udf_discinfo* disc) {
  std::vector<uint8_t> reply(INQUIRY_LENGTH);
  if (inquiry(disc, reply) != 0) return UDF_MMC_NOT_SCSI;

  if (inquiry(disc, reply) != 0) {
    udf_output(0, UDF_ERR,
               "Device claims to be SCSI but does NOT respond to inquiry!\n");
    return ENOENT;
  }
  // The low five bits hold the device type; the upper three are a qualifier and must be masked
  // off.
  int type = reply[0] & 0x1F;
  disc->scsi_device_type = type;
  switch (type) {
    case SCSI_TYPE_DIRECT_ACCESS:
    case SCSI_TYPE_SIMPLIFIED_DIRECT:
      disc->disc_class = DISC_CLASS_DISC;
      set_defaults(disc, 1);
      return 0;
    case SCSI_TYPE_WRITE_ONCE:
    case SCSI_TYPE_OPTICAL_MEMORY:
      disc->disc_class = DISC_CLASS_DISC;
      set_defaults(disc, 0);
      return 0;
    case SCSI_TYPE_MMC:
      break;
    default:
      udf_output(0, UDF_ERR,
                 "Device type 0x%02x not suitable for mass storage\n", type);
      return ENOENT;
  }

  std::vector<uint8_t> probe(PROFILE_PROBE_LENGTH);
  // A failed probe counts as profile 0. The feature walk below stores the profile again from its
  // own replies, and that value picks the class.
  disc->mmc_profile = get_configuration(disc, 0, probe) == 0
                          ? get_be16(std::span<const uint8_t>(probe), 6)
                          : 0;
  udf_output(3, UDF_OUT, "Device has MMC profile 0x%02x\n", disc->mmc_profile);

  std::vector<uint8_t> capacity(CAPACITY_LENGTH);
  int error = read_capacity(disc, capacity);
  if (error == 0) {
    disc->sector_size =
        plausible_sector_size(get_be32(std::span<const uint8_t>(capacity), 4));
  } else {
    udf_output(0, UDF_ERR,
               "Can't read CD recorded capacity; assuming sector size %d : %s",
               DEFAULT_SECTOR_SIZE, strerror(error));
    disc->sector_size = DEFAULT_SECTOR_SIZE;
  }

  // Has to precede walk_features, which only turns these flags on; leftovers of an earlier
  // classification would otherwise survive.
  disc->sequential = disc->recordable = disc->erasable = 0;
  disc->blankable = disc->formattable = disc->rewritable = 0;
  disc->mount_rainier = disc->packet = disc->strict_overwrite = 0;
  disc->blockingnr = 1;

  error = walk_features(disc);
  if (error) return error;
  if (disc->blockingnr > 1) disc->packet = 1;

  int disc_class = disc_class_of_profile(disc->mmc_profile);
  if (disc_class == DISC_CLASS_DISC) {
    disc->disc_class = DISC_CLASS_DISC;
    udf_output(1, UDF_OUT,
               "SCSI disc detected; treating like normal disc device\n");
    return 0;
  }
  if (disc_class < 0) {
    udf_output(0, UDF_ERR,
               "Not recognized MMC profile %d encountered, marking readonly\n",
               disc->mmc_profile);
    // Comes after the feature walk so that clearing the two flags wins over what the features set.
    // Profile 0x20, for example, ends up here.
    disc_class = DISC_CLASS_CD;
    disc->recordable = disc->rewritable = 0;
  }
  disc->disc_class = disc_class;

  if (disc->mount_rainier) {
    // Mode parameter header, then the MRW page addressing LBA space 0
    // (the defect-managed area).  MMC-5 7.4.
    uint8_t list[16] = {};
    // The header fills bytes 0 to 7, so the page starts at 8. Its length of 6 does not count the
    // code and length bytes: 8 + 2 + 6 = 16, the size of the list.
    list[8] = 0x03;
    list[9] = 6;
    list[11] = 0;
    error = mode_select(disc, list, MMC_TIMEOUT);
    if (error) {
      report_error("While WRTITING parameter page 3", error);
      return error;
    }
  }
  return 0;
}

// Fills the disc state and the session table from the drive. When the drive refuses READ DISC
// INFORMATION, the result is that of the TOC fallback; otherwise it is 0, even if walk_tracks
// stopped early.
int udf_mmc_get_disc_info(udf_discinfo* disc) {
  std::vector<uint8_t> reply(DISC_INFO_LENGTH);
  uint8_t cdb[10] = {MMC_READ_DISC_INFORMATION};
  put_be16(cdb + 7, DISC_INFO_LENGTH);
  if (command(disc, cdb, sizeof(cdb), reply) != 0)
    return read_toc_sessions(disc);

  // Three fields share this byte: 0x1E gives disc state 2 (full), last session state 3 (closed)
  // and blankable 1.
  disc->disc_state = reply[2] & 3;
  disc->last_session_state = (reply[2] >> 2) & 3;
  disc->blankable = (reply[2] >> 4) & 1;
  int first_track = reply[3];
  // The high bytes of the track and session numbers lie apart from the low ones, at bytes 11 and
  // 9.
  int last_track = reply[6] | (reply[11] << 8);
  set_num_sessions(disc, reply[4] | (reply[9] << 8));

  walk_tracks(disc, first_track, last_track);

  int last = disc->num_sessions - 1;
  // On a full, closed disc a last session that received no track start is dropped: a count of 2
  // with row 1 still at SESSION_NO_START becomes 1.
  if (last >= 0 && disc->session_start[last] == SESSION_NO_START &&
      disc->disc_state == 2 && disc->last_session_state == 3)
    disc->num_sessions--;

  // Profile 0x09 is CD-R, the one profile given link sectors here.
  disc->link_blocks = disc->mmc_profile == 0x09 ? 7 : 0;
  return 0;
}

// Any failure becomes ENOENT, including a run that does not fit 32-bit addresses; `transferred`,
// which may be null, tells how many sectors arrived in finished chunks.
int udf_mmc_read_sectors(udf_discinfo* disc, uint64_t start, uint32_t count,
                         uint8_t* buf, uint32_t* transferred) {
  return transfer_sectors(disc, false, start, count, buf, transferred)
             ? ENOENT
             : 0;
}

int udf_mmc_write_sectors(udf_discinfo* disc, uint64_t start,
                          uint32_t count, const uint8_t* buf,
                          uint32_t* transferred) {
  // WRITE(12) only reads the buffer.
  return transfer_sectors(disc, true, start, count, const_cast<uint8_t*>(buf),
                          transferred)
             ? EIO
             : 0;
}

// Returns 1 for ready and 0 for not ready, not an errno code. A disc outside the MMC classes
// counts as ready without being asked.
int udf_disc_unit_ready(udf_discinfo* disc) {
  if (!is_mmc(disc)) return 1;
  uint8_t cdb[6] = {MMC_TEST_UNIT_READY};
  return command(disc, cdb, sizeof(cdb), {}) == 0 ? 1 : 0;
}

// Sends nothing to a disc outside the MMC classes and returns 0. A failure is both printed and
// returned.
int udf_sync_disc_cache(udf_discinfo* disc) {
  if (!is_mmc(disc)) return 0;
  uint8_t cdb[10] = {MMC_SYNCHRONIZE_CACHE};
  int error = command(disc, cdb, sizeof(cdb), {});
  if (error) report_error("While synchronising write cache", error);
  return error;
}

// Relies on the recordable, packet and blockingnr values of the classification, so it must run
// after it. A disc that is not MMC or not recordable gets no command, and the result is 0.
int udf_set_write_parameters(udf_discinfo* disc, int test_write) {
  if (!is_mmc(disc) || !disc->recordable) return 0;
  // Mode parameter header, then the write parameters page.  MMC-5 7.5.
  uint8_t list[60] = {};
  uint8_t* page = list + 8;
  page[0] = 0x05;
  // Length of the page without its first two bytes: 0x32 is 50, and 8 + 2 + 50 = 60 is the size of
  // the list.
  page[1] = 0x32;
  if (disc->packet) {
    page[2] = test_write ? 0x10 : 0x00;  // write type 0, packet
    page[3] = 0xE5;  // multi-session, fixed packets, track mode 5
    page[4] = 10;    // mode 2 form 1
    page[8] = 0x20;  // CD-ROM XA
    // Fixed packets need their size in sectors, which is the blocking number the drive reported.
    put_be32(page + 10, static_cast<uint32_t>(disc->blockingnr));
  } else {
    // Bit 0x40 turns the protection on and 0x10 is the test-write bit, so a test write gives 0x50.
    page[2] = test_write ? 0x50 : 0x40;  // buffer-underrun protection
    page[3] = 0xC5;  // multi-session, variable packets, track mode 5
    page[4] = 8;     // mode 1
  }
  int error = mode_select(disc, list, MMC_TIMEOUT_WRITE_PARAMETERS);
  if (error) report_error("While WRTITING parameter page 5", error);
  return error;
}
