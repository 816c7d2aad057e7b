#include "udf/disc/udf_session_cache.h"
#include "platform/output.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <new>

#include "udf/disc/udf_disc.h"
#include "udf/ondisc/udf_endian.h"
#include "udf/ondisc/udf_tag.h"

namespace {

constexpr uint32_t LINE = UDF_SESSION_LINE_SECTORS;

// The lock description texts of session_cache_lock.
constexpr const char SESSION_LOCK_INIT[] =
    "initialised as &udf_session->session_cache_lock";
constexpr udf_lock_texts SESSION_LOCK_TEXTS = {
    "locked as &udf_session->session_cache_lock",
    "unlocked as &udf_session->session_cache_lock"};
constexpr const char MODULE[] = "udf_session_cache";

// Holds a session's session_cache_lock and keeps its description (with
// this module's name and the line of the guard's creation).
class SCOPED_CAPABILITY session_cache_guard {
 public:
  explicit session_cache_guard(udf_session* s, int line = __builtin_LINE())
      ACQUIRE(s->session_cache_lock)
      : g_(s->session_cache_lock, &s->session_cache_lock_desc,
           &SESSION_LOCK_TEXTS, MODULE, line) {}
  ~session_cache_guard() RELEASE() {}

 private:
  udf_mutex_guard g_;
};

// The sector size the cache lines were built for, or 0 when they are
// missing or no longer match the disc (a line is 32 sectors of the size
// the disc had at udf_init_session_cache; a disc whose sector size
// changed since must not be served from it).
// REQUIRES: session_cache_lock held.
uint32_t cache_sector_size(const udf_session* s)
    REQUIRES(s->session_cache_lock) {
  if (!s->disc || s->disc->sector_size <= 0) return 0;
  size_t ss = static_cast<size_t>(s->disc->sector_size);
  if (s->read_line_buf.size() != ss * LINE ||
      s->line_w_buf.size() != ss * LINE)
    return 0;
  return static_cast<uint32_t>(ss);
}

// True when `sector` lies in the line starting at `start`; *slot is then
// its slot.  The line never wraps past the last 32-bit sector.
bool in_line(uint32_t start, uint64_t sector, uint32_t* slot) {
  if (sector < start || sector - start >= LINE) return false;
  *slot = static_cast<uint32_t>(sector - start);
  return true;
}

// The mask of slots 0 .. n-1.
uint32_t low_bits(uint32_t n) {
  return n >= LINE ? UDF_SESSION_LINE_FULL : (1u << n) - 1;
}

std::span<uint8_t> slot_of(std::vector<uint8_t>& line, uint32_t slot,
                           uint32_t ss) {
  return std::span<uint8_t>(line).subspan(static_cast<size_t>(slot) * ss, ss);
}

// Writes the write line out: completes it from the medium on strict-
// overwrite discs, writes it as one run when full, else slot by slot,
// and reports every dirty slot that could not be written to its
// write-callback record.  Afterwards no slot is dirty: a written slot is
// clean, a failed one has left the line (its owner has been told), so a
// failing sector can never keep the line from being reused.  Returns 0
// when everything dirty was written, else the error of the last failed
// write.
// REQUIRES: session_cache_lock held; cache_sector_size(s) == ss != 0.
int write_out_line(udf_session* s, uint32_t ss)
    REQUIRES(s->session_cache_lock) {
  if (s->line_w_dirty == 0) return 0;
  udf_discinfo* disc = s->disc;

  // A strict-overwrite medium takes only whole packets: fill the slots
  // nobody wrote from the medium.  When the packet cannot be read in one
  // run, every slot still needed is read on its own, so that one bad
  // sector does not turn its readable neighbours into zeros on the
  // medium; only sectors that cannot be read at all (an unrecorded end of
  // the packet) go out as zeros.
  if (disc->strict_overwrite && s->line_w_bits != UDF_SESSION_LINE_FULL) {
    s->read_line_bits = 0;
    int err = udf_read_physical_sectors(disc, s->line_w_start, LINE,
                                        "cache line", s->read_line_buf);
    if (err) {
      udf_output(0, UDF_ERR,
                 "Error reading physical sectors for cache for line_w_start %d "
                 "? : %s\n",
                 static_cast<int>(s->line_w_start), strerror(err));
      int last = 0;
      for (uint32_t i = 0; i < LINE; i++) {
        if (s->line_w_bits & (1u << i)) continue;
        int one = udf_read_physical_sectors(
            disc, static_cast<uint64_t>(s->line_w_start) + i, 1,
            "cache line", slot_of(s->read_line_buf, i, ss));
        if (one) last = one;
      }
      err = last;
    }
    uint32_t copied = ~s->line_w_bits;
    for (uint32_t i = 0; i < LINE; i++) {
      if (!(copied & (1u << i))) continue;
      auto from = slot_of(s->read_line_buf, i, ss);
      std::copy(from.begin(), from.end(),
                slot_of(s->line_w_buf, i, ss).begin());
    }
    s->line_w_bits = UDF_SESSION_LINE_FULL;
    // The read line now holds the packet as read; after a failed read it
    // holds zeros that are not the medium's contents, so it claims
    // nothing then.
    s->read_line_start = s->line_w_start;
    s->read_line_bits = err ? 0 : copied;
  }

  uint32_t failed = 0;
  int slot_error[LINE] = {};
  int result = 0;
  if (s->line_w_bits == UDF_SESSION_LINE_FULL) {
    int err = udf_write_physical_sectors(disc, s->line_w_start, LINE,
                                         "cache line", s->line_w_buf);
    if (err) {
      failed = UDF_SESSION_LINE_FULL;
      for (int& e : slot_error) e = err;
      result = err;
    } else {
      s->line_w_dirty = 0;
    }
  } else {
    for (uint32_t i = 0; i < LINE; i++) {
      if (!(s->line_w_bits & (1u << i))) continue;
      int err = udf_write_physical_sectors(
          disc, static_cast<uint64_t>(s->line_w_start) + i, 1,
          "cache line (bits)", slot_of(s->line_w_buf, i, ss));
      if (err) {
        failed |= 1u << i;
        slot_error[i] = err;
        result = err;
      } else {
        s->line_w_dirty &= ~(1u << i);
      }
    }
  }

  // Failed slots leave the line.  Only dirty ones belong to a writer and
  // are reported; slots filled in from the medium for a packet have no
  // owner to tell.
  for (uint32_t i = 0; i < LINE; i++) {
    uint32_t bit = 1u << i;
    if (!(failed & bit)) continue;
    bool owned = s->line_w_dirty & bit;
    s->line_w_bits &= ~bit;
    s->line_w_dirty &= ~bit;
    if (!owned) continue;
    udf_wrcallback* record = &s->line_w_callbacks[i];
    if (record->function)
      record->function(UDF_WRCALLBACK_EVENT_WRITE_FAILED, record,
                       slot_error[i], slot_of(s->line_w_buf, i, ss).data());
    else
      udf_output(0, UDF_ERR,
                 "WARNING: error encountered with NULL callback function\n");
  }
  return result;
}

// Allocates a zero-filled buffer of `bytes`; ENOMEM (with the reader's
// message) when it cannot be had.
int claim_buffer(std::vector<uint8_t>* buf, size_t bytes, const char* what) {
  try {
    buf->assign(bytes, 0);
  } catch (const std::bad_alloc&) {
    udf_output(0, UDF_ERR, "\t\t\tOut of memory claiming memory for %s\n",
               what ? what : "descriptor");
    return ENOMEM;
  }
  return 0;
}

}  // namespace

// Not checked by the thread-safety analysis: the fields are set before
// anybody else can use the session (REQUIRES in the header).
int udf_init_session_cache(udf_session* session) NO_THREAD_SAFETY_ANALYSIS {
  if (!session || !session->disc || session->disc->sector_size <= 0)
    return EINVAL;
  udf_mutex_init(&session->session_cache_lock);
  udf_lock_note(&session->session_cache_lock_desc, 0, SESSION_LOCK_INIT,
                MODULE, __LINE__);
  size_t bytes = static_cast<size_t>(session->disc->sector_size) * LINE;
  try {
    session->read_line_buf.assign(bytes, 0);
    session->line_w_buf.assign(bytes, 0);
  } catch (const std::bad_alloc&) {
    session->read_line_buf.clear();
    session->line_w_buf.clear();
    return ENOMEM;
  }
  for (udf_wrcallback& c : session->line_w_callbacks) c = udf_wrcallback{};
  session->read_line_start = 0;
  session->read_line_bits = 0;
  session->line_w_start = 0;
  session->line_w_bits = 0;
  session->line_w_dirty = 0;
  return 0;
}

int udf_read_session_sector(udf_session* session, uint64_t sector,
                            const char* what, std::span<uint8_t> destination,
                            uint32_t readahead) {
  session_cache_guard guard(session);
  uint32_t ss = cache_sector_size(session);
  if (ss == 0 || sector > UINT32_MAX) return EIO;
  if (destination.size() < ss) return EINVAL;
  auto out = destination.first(ss);

  uint32_t slot;
  if (in_line(session->line_w_start, sector, &slot) &&
      (session->line_w_bits & (1u << slot))) {
    auto from = slot_of(session->line_w_buf, slot, ss);
    std::copy(from.begin(), from.end(), out.begin());
    return 0;
  }
  if (in_line(session->read_line_start, sector, &slot) &&
      (session->read_line_bits & (1u << slot))) {
    auto from = slot_of(session->read_line_buf, slot, ss);
    std::copy(from.begin(), from.end(), out.begin());
    return 0;
  }

  // A miss: read ahead, never past the last sector a line can address.
  readahead = std::clamp<uint32_t>(readahead, 1, LINE);
  uint64_t room = static_cast<uint64_t>(UINT32_MAX) - sector + 1;
  if (readahead > room) readahead = static_cast<uint32_t>(room);
  uint32_t start = static_cast<uint32_t>(sector);
  int err = udf_read_physical_sectors(
      session->disc, start, readahead, what,
      std::span<uint8_t>(session->read_line_buf)
          .first(static_cast<size_t>(readahead) * ss));
  if (err == 0) {
    session->read_line_start = start;
    session->read_line_bits = low_bits(readahead);
    // Sectors the write line holds are newer there; the read line must
    // not keep the medium's older copies for when the write line moves on.
    for (uint32_t i = 0; i < readahead; i++) {
      uint32_t w;
      if (in_line(session->line_w_start, static_cast<uint64_t>(start) + i,
                  &w) &&
          (session->line_w_bits & (1u << w)))
        session->read_line_bits &= ~(1u << i);
    }
  } else {
    // The run failed somewhere; the sector alone may still be readable.
    session->read_line_bits = 0;
    err = udf_read_physical_sectors(session->disc, start, 1, what,
                                    slot_of(session->read_line_buf, 0, ss));
    if (err == 0) {
      session->read_line_start = start;
      session->read_line_bits = 1;
    }
  }
  auto from = slot_of(session->read_line_buf, 0, ss);
  std::copy(from.begin(), from.end(), out.begin());
  return err;
}

int udf_read_session_sectors(udf_session* session, uint64_t sector,
                             uint32_t count, const char* what,
                             std::span<uint8_t> destination) {
  session_cache_guard guard(session);
  uint32_t ss = cache_sector_size(session);
  if (ss == 0 || sector > UINT32_MAX ||
      count > static_cast<uint64_t>(UINT32_MAX) - sector + 1)
    return EIO;
  if (count == 0) return 0;
  const size_t bytes = static_cast<size_t>(count) * ss;
  if (destination.size() < bytes) return EINVAL;
  auto run = destination.first(bytes);
  int err = udf_read_physical_sectors(session->disc, sector, count, what, run);
  if (err) return err;
  // The write line is newer than the medium for every sector it holds.
  for (uint32_t i = 0; i < LINE; i++) {
    if (!(session->line_w_bits & (1u << i))) continue;
    uint64_t held = static_cast<uint64_t>(session->line_w_start) + i;
    if (held < sector || held - sector >= count) continue;
    auto from = slot_of(session->line_w_buf, i, ss);
    std::copy(from.begin(), from.end(),
              run.begin() + static_cast<size_t>(held - sector) * ss);
  }
  return 0;
}

uint32_t udf_session_sectors_before_line(udf_session* session, uint64_t sector,
                                         uint32_t count) {
  session_cache_guard guard(session);
  if (cache_sector_size(session) == 0) return 0;
  uint32_t before = count;
  for (uint32_t i = 0; i < LINE; i++) {
    if (!(session->line_w_bits & (1u << i))) continue;
    uint64_t held = static_cast<uint64_t>(session->line_w_start) + i;
    if (held < sector || held - sector >= before) continue;
    before = static_cast<uint32_t>(held - sector);
  }
  return before;
}

int udf_write_session_sector(udf_session* session, uint64_t sector,
                             const char* /*what*/,
                             std::span<const uint8_t> data,
                             int /*data_class*/,
                             const udf_wrcallback* callback) {
  session_cache_guard guard(session);
  uint32_t ss = cache_sector_size(session);
  if (ss == 0 || sector > UINT32_MAX) return EIO;
  if (data.size() < ss) return EINVAL;

  uint32_t slot = 0;
  bool fits = in_line(session->line_w_start, sector, &slot);
  if (session->line_w_dirty != 0 && !fits) {
    // A sector outside the line writes the line out first.  Failures of
    // that write-out go to the owners of those sectors, and the write-out
    // leaves no slot dirty, so a new line can start.  Should a line ever
    // stay dirty, this sector cannot be placed, and its writer is told.
    write_out_line(session, ss);
    if (session->line_w_dirty != 0) return EIO;
  }
  if (session->line_w_dirty == 0) {
    uint32_t start = static_cast<uint32_t>(sector);
    if (session->disc->strict_overwrite) start -= start % LINE;
    session->line_w_start = start;
    session->line_w_bits = 0;
    // Slots of the new line start without an owner.
    for (udf_wrcallback& c : session->line_w_callbacks) c = udf_wrcallback{};
    slot = static_cast<uint32_t>(sector) - start;
  }

  uint32_t bit = 1u << slot;
  session->line_w_dirty |= bit;
  session->line_w_bits |= bit;
  auto to = slot_of(session->line_w_buf, slot, ss);
  std::copy(data.begin(), data.begin() + ss, to.begin());
  session->line_w_callbacks[slot] = callback ? *callback : udf_wrcallback{};
  uint32_t r;
  if (in_line(session->read_line_start, sector, &r))
    session->read_line_bits &= ~(1u << r);
  return 0;
}

int udf_sync_session_cache(udf_session* session) {
  session_cache_guard guard(session);
  uint32_t ss = cache_sector_size(session);
  if (ss == 0) return session->line_w_dirty ? EIO : 0;
  return write_out_line(session, ss);
}

int udf_read_descriptor_blocks(
    uint32_t block_size, uint64_t max_bytes, uint64_t location,
    const char* what,
    const std::function<int(uint32_t index, uint32_t readahead,
                            std::span<uint8_t> destination)>& read_block,
    std::vector<uint8_t>* descriptor) {
  descriptor->clear();
  if (block_size == 0) return EINVAL;
  std::vector<uint8_t> buf;
  int err = claim_buffer(&buf, block_size, what);
  if (err) return err;
  err = read_block(0, 1, buf);
  if (err) return err;
  err = udf_check_tag_checksum(buf);
  if (err) return err;

  uint64_t size = udf_descriptor_size(buf, block_size);
  if (size > block_size) {
    // The size comes from count fields on the medium: refuse what no
    // descriptor of this kind can need before allocating for it.
    if (size > max_bytes) {
      udf_output(0, UDF_ERR,
                 "UDF: %s at %" PRIu64 " claims %" PRIu64
                 " bytes, more than the %" PRIu64 " allowed; not read\n",
                 what ? what : "descriptor", location, size, max_bytes);
      return EINVAL;
    }
    uint64_t n = (size + block_size - 1) / block_size;
    std::vector<uint8_t> whole;
    err = claim_buffer(&whole, static_cast<size_t>(n * block_size), what);
    if (err) return err;
    std::copy(buf.begin(), buf.end(), whole.begin());
    buf = std::move(whole);
    for (uint32_t i = 1; i < n; i++) {
      err = read_block(i, static_cast<uint32_t>(n - i),
                       std::span<uint8_t>(buf).subspan(
                           static_cast<size_t>(i) * block_size, block_size));
      if (err) return err;
    }
  }
  *descriptor = std::move(buf);
  err = udf_check_tag_checksum(*descriptor);
  if (err) return err;
  return udf_check_tag_crc(*descriptor);
}

int udf_read_session_descriptor(udf_session* session, uint32_t sector,
                                const char* what,
                                std::vector<uint8_t>* descriptor) {
  descriptor->clear();
  if (!session->disc || session->disc->sector_size <= 0) return EIO;
  uint32_t ss = static_cast<uint32_t>(session->disc->sector_size);
  return udf_read_descriptor_blocks(
      ss, UDF_MAX_SESSION_DESCRIPTOR_SIZE, sector, what,
      [&](uint32_t index, uint32_t readahead, std::span<uint8_t> dest) {
        return udf_read_session_sector(
            session, static_cast<uint64_t>(sector) + index, what, dest,
            readahead);
      },
      descriptor);
}

int udf_write_session_descriptor(udf_session* session, uint32_t sector,
                                 const char* what,
                                 std::span<uint8_t> descriptor,
                                 const udf_wrcallback* callback) {
  if (!session->disc || session->disc->sector_size <= 0) return EIO;
  uint32_t ss = static_cast<uint32_t>(session->disc->sector_size);
  if (descriptor.size() < UDF_TAG_SIZE) return EINVAL;
  uint64_t n = (udf_descriptor_size(descriptor, ss) + ss - 1) / ss;
  // Every sector written must start inside the caller's buffer.
  if (n > 0 && (n - 1) * ss >= descriptor.size()) return EINVAL;

  udf_wrcallback record = callback ? *callback : udf_wrcallback{};
  record.flags |= UDF_WRCALLBACK_FLAG_DESCRIPTOR;
  uint16_t id = udf_tag_id(descriptor);
  int data_class = (id == TAGID_FE || id == TAGID_EFE) ? UDF_C_NODE
                                                        : UDF_C_DSCR;
  // The CRC must lie inside the buffer; checked before anything changes.
  if (UDF_TAG_SIZE + udf_tag_crc_len(descriptor) > descriptor.size())
    return EINVAL;
  udf_set_tag_loc(descriptor, sector);
  int err = udf_set_tag_crc(descriptor);
  if (err) return err;

  std::vector<uint8_t> padded;
  for (uint64_t i = 0; i < n; i++) {
    auto part = udf_subspan(std::span<const uint8_t>(descriptor),
                            static_cast<size_t>(i * ss), ss);
    if (part.size() < ss) {
      // The buffer ends inside the last sector: pad it with zeros.
      padded.assign(ss, 0);
      std::copy(part.begin(), part.end(), padded.begin());
      part = padded;
    }
    err = udf_write_session_sector(session, sector + i, what, part,
                                   data_class, &record);
    if (err) return err;
  }
  return 0;
}

int udf_write_session_sectors(udf_session* session, uint64_t sector,
                              uint32_t count, const char* what,
                              std::span<const uint8_t> data, int data_class,
                              const udf_wrcallback* callback) {
  if (count == 0) return 0;
  if (session->disc && session->disc->strict_overwrite) {
    // Packets are written whole only by the write line.
    if (!session->disc->sector_size) return EIO;
    const size_t ss = static_cast<size_t>(session->disc->sector_size);
    if (data.size() / ss < count) return EINVAL;
    for (uint32_t i = 0; i < count; i++) {
      int err = udf_write_session_sector(session, sector + i, what,
                                         data.subspan(i * ss, ss), data_class,
                                         callback);
      if (err) return err;
    }
    return 0;
  }

  session_cache_guard guard(session);
  uint32_t ss = cache_sector_size(session);
  if (ss == 0 || sector > UINT32_MAX ||
      count > static_cast<uint64_t>(UINT32_MAX) - sector + 1)
    return EIO;
  const size_t bytes = static_cast<size_t>(count) * ss;
  if (data.size() < bytes) return EINVAL;

  if (session->line_w_dirty != 0) {
    write_out_line(session, ss);
    if (session->line_w_dirty != 0) return EIO;
  }
  // Neither line may serve a sector of the run from an older copy.
  for (uint32_t i = 0; i < LINE; i++) {
    uint64_t w = static_cast<uint64_t>(session->line_w_start) + i;
    if (w >= sector && w - sector < count) session->line_w_bits &= ~(1u << i);
    uint64_t r = static_cast<uint64_t>(session->read_line_start) + i;
    if (r >= sector && r - sector < count)
      session->read_line_bits &= ~(1u << i);
  }

  int err = udf_write_physical_sectors(session->disc, sector, count, what,
                                       data.first(bytes));
  if (err) {
    // Reported as a failed line slot is; the first sector stands for the
    // run (the record's function may look at the data).
    udf_wrcallback record = callback ? *callback : udf_wrcallback{};
    std::vector<uint8_t> first(data.begin(), data.begin() + ss);
    if (record.function)
      record.function(UDF_WRCALLBACK_EVENT_WRITE_FAILED, &record, err,
                      first.data());
    else
      udf_output(0, UDF_ERR,
                 "WARNING: error encountered with NULL callback function\n");
  }
  return err;
}
