// Logical volume integrity: reading the sequence at mount, open, close and
// the writing of LVIDs.
#include "udf/volume/udf_integrity.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <set>
#include <vector>

#include "udf/ondisc/ecma167.h"
#include "udf/ondisc/udf_create.h"
#include "udf/disc/udf_disc.h"
#include "udf/ondisc/udf_dump.h"
#include "udf/ondisc/udf_endian.h"
#include "udf/disc/udf_session_cache.h"
#include "udf/ondisc/udf_tag.h"
#include "udf/ondisc/udf_time.h"
#include "platform/output.h"
#include "udf/ondisc/udf_vol_desc.h"
#include "udf/volume/udf_dump_volume.h"
#include "udf/volume/udf_volume.h"

using bytes = std::span<const uint8_t>;

namespace {

constexpr const char LVID_READ_WHAT[] =
    "Logical volume integrity descriptor (LVID)";
constexpr const char LVID_WRITE_WHAT[] = "Logvol integrity descriptor (LVID)";
constexpr const char TD_WRITE_WHAT[] =
    "Logvol integrity sequence descriptor sequence terminator";

// Bytes of the UDF implementation-use area this system writes.
constexpr uint32_t LVID_IU_LENGTH = LVIU_SIZE;

udf_session* logvol_session(const udf_log_vol* log_vol) {
  return log_vol->primary ? log_vol->primary->session : nullptr;
}

// One past the last sector of the disc: the end of its last session row.
uint64_t disc_end_sector(const udf_discinfo* disc) {
  int64_t end = 0;
  int rows = std::clamp(disc->num_sessions, 0,
                        static_cast<int>(UDF_MAX_SESSIONS));
  for (int row = 0; row < rows; row++)
    end = std::max(end, disc->session_end[row]);
  return end > 0 ? static_cast<uint64_t>(end) : 0;
}

// True when the `blocks` blocks of `sectors_per_block` sectors from
// sector `loc` on lie on the disc.
bool blocks_on_disc(const udf_discinfo* disc, uint32_t loc, uint64_t blocks,
                    uint32_t sectors_per_block) {
  uint64_t end = static_cast<uint64_t>(loc) + blocks * sectors_per_block;
  return end <= disc_end_sector(disc) && end <= uint64_t{UINT32_MAX} + 1;
}

// Where the next LVID goes: its first sector, and the sector of the TD
// after it (when there is room for one in the same extent).
struct lvid_place {
  uint32_t slot = 0;
  bool terminator = false;
  uint32_t terminator_sector = 0;
  bool wrapped = false;  // the sequence was full: back at its first block
};

// Walks the integrity sequence from `first` (an extent whose blocks lie
// on the disc) to the sector the next LVID of `need` blocks replaces: the
// first sector that cannot be read as a good descriptor, is empty, holds
// a TD or anything but an LVID (a reader ends the sequence there), or an
// LVID that claims to run past its extent.  LVIDs are stepped over by
// their size; one with a next integrity extent continues there.  A walk
// that reaches the end of an extent without a place, meets a next extent
// that is off the disc, or exceeds UDF_MAX_INTEGRITY_DESCRIPTORS (a loop)
// finds the sequence full: the LVID then goes to the first block of
// `first` again.  Returns 0, or ENOSPC when even `first` is too small.
int find_lvid_place(udf_log_vol* log_vol, udf_session* session,
                    udf_extent_ad first, uint64_t need, uint32_t k,
                    lvid_place* place) {
  const uint64_t b = log_vol->lb_size;
  uint32_t loc = first.loc;
  uint64_t blocks = first.len / b;  // whole blocks left in this extent

  auto at = [&](uint32_t sector, uint64_t left) {
    place->slot = sector;
    place->terminator = left > need;
    place->terminator_sector =
        static_cast<uint32_t>(sector + need * k);
    return 0;
  };

  for (int n = 0; n < UDF_MAX_INTEGRITY_DESCRIPTORS && blocks >= need; n++) {
    std::vector<uint8_t> desc;
    int error = udf_read_session_descriptor(session, loc, LVID_READ_WHAT,
                                            &desc);
    if (error || udf_tag_id(desc) != TAGID_LVID) return at(loc, blocks);

    udf_extent_ad next = udf_lvid_next_extent(desc);
    if (next.len != 0) {
      uint64_t next_blocks = next.len / b;
      if (!blocks_on_disc(session->disc, next.loc, next_blocks, k)) break;
      loc = next.loc;
      blocks = next_blocks;
      continue;
    }
    uint64_t size = udf_descriptor_size(desc, log_vol->lb_size);
    uint64_t step = std::max<uint64_t>(1, (size + b - 1) / b);
    if (step > blocks) return at(loc, blocks);
    loc += static_cast<uint32_t>(step * k);
    blocks -= step;
  }

  // Full (or looping): start again at the first block.
  uint64_t first_blocks = first.len / b;
  if (first_blocks < need) {
    udf_output(
        0, UDF_ERR,
        "UDF: the logical volume integrity descriptor (%llu blocks) does "
        "not fit its integrity sequence extent of %llu blocks\n",
        static_cast<unsigned long long>(need),
        static_cast<unsigned long long>(first_blocks));
    return ENOSPC;
  }
  place->wrapped = true;
  return at(first.loc, first_blocks);
}

// Free and total blocks of the partition behind partition map `vpart`:
// UDF_LVID_FREE_UNKNOWN and 0 when the map names no known partition.
void partition_counts(udf_log_vol* log_vol, int vpart, uint32_t* free_blocks,
                      uint32_t* size_blocks) {
  *free_blocks = UDF_LVID_FREE_UNKNOWN;
  *size_blocks = 0;
  udf_volumeset* set =
      log_vol->primary ? log_vol->primary->volumeset : nullptr;
  if (!set) return;
  const udf_part_mapping* mapping = nullptr;
  for (udf_part_mapping* m = log_vol->part_mappings.get(); m;
       m = m->next.get())
    if (m->vpart_num == vpart) mapping = m;
  if (!mapping) return;
  const bool meta = mapping->type == UDF_PART_MAP_META;
  for (udf_partition* p = set->partitions.get(); p; p = p->next.get()) {
    if (get_le16(p->pd, PD_OFF_PART_NUM) != mapping->part_num) continue;
    const uint64_t b = log_vol->lb_size;
    uint64_t unalloc;
    {
      udf_partition_space_guard space(p);
      // A metadata partition counts its own blocks: those of its metadata
      // file, free as its bitmap file says.
      unalloc = meta ? mapping->meta_unalloc_space : p->unalloc_space;
    }
    // Both in logical blocks (ECMA-167 3/10.10): the partition's length
    // is counted in blocks too, whatever the sector size.  Counts that do
    // not fit the 32-bit fields are capped below "unknown".
    *free_blocks = static_cast<uint32_t>(
        std::min<uint64_t>(unalloc / b, UDF_LVID_FREE_UNKNOWN - 1));
    *size_blocks = meta ? mapping->meta_blocks.load()
                        : static_cast<uint32_t>(
                              std::min<uint64_t>(p->part_length / b, UINT32_MAX));
    return;
  }
}

// Writes out the caches of every session log_vol writes to: that of its
// primary volume (its integrity sequence) and those of the partitions of
// its partition maps.  Returns 0, or the first error of a write-out (the
// owners of the failed sectors have been told).
int flush_logvol_sessions(udf_log_vol* log_vol) {
  int result = 0;
  auto sync = [&](udf_session* session) {
    if (!session) return;
    int error = udf_sync_session_cache(session);
    if (error && !result) result = error;
  };
  sync(logvol_session(log_vol));
  udf_volumeset* set =
      log_vol->primary ? log_vol->primary->volumeset : nullptr;
  if (!set) return result;
  for (udf_part_mapping* m = log_vol->part_mappings.get(); m;
       m = m->next.get())
    for (udf_partition* p = set->partitions.get(); p; p = p->next.get())
      if (get_le16(p->pd, PD_OFF_PART_NUM) == m->part_num)
        sync(p->session);
  return result;
}

// Flushes `disc` to the medium for log_vol.  A failed flush is a failed
// write of everything since the last one: it counts in write_failures, so
// the volume is never recorded closed over what may not be there.
int flush_disc(udf_log_vol* log_vol, udf_discinfo* disc) {
  int error = udf_flush_disc(disc);
  if (error) log_vol->write_failures.fetch_add(1);
  return error;
}

// Flushes every disc that log_vol writes to (those of the sessions
// flush_logvol_sessions writes out), each once.  Returns 0 or the first
// error.
int flush_logvol_discs(udf_log_vol* log_vol) {
  std::vector<udf_discinfo*> discs;
  auto add = [&](udf_session* session) {
    if (session && session->disc &&
        std::find(discs.begin(), discs.end(), session->disc) == discs.end())
      discs.push_back(session->disc);
  };
  add(logvol_session(log_vol));
  udf_volumeset* set =
      log_vol->primary ? log_vol->primary->volumeset : nullptr;
  if (set) {
    for (udf_part_mapping* m = log_vol->part_mappings.get(); m;
         m = m->next.get())
      for (udf_partition* p = set->partitions.get(); p; p = p->next.get())
        if (get_le16(p->pd, PD_OFF_PART_NUM) == m->part_num) add(p->session);
  }
  int result = 0;
  for (udf_discinfo* disc : discs) {
    int error = flush_disc(log_vol, disc);
    if (error && !result) result = error;
  }
  return result;
}

}  // namespace

udf_wrcallback udf_logvol_wrcallback(udf_log_vol* log_vol) {
  udf_wrcallback record;
  record.function = udf_logvol_write_failed;
  uint64_t address = reinterpret_cast<uintptr_t>(log_vol);
  record.arg[0] = static_cast<uint32_t>(address);
  record.arg[1] = static_cast<uint32_t>(address >> 32);
  return record;
}

void udf_logvol_write_failed(int event, udf_wrcallback* record, int error,
                             uint8_t* /*sector_data*/) {
  if (event != UDF_WRCALLBACK_EVENT_WRITE_FAILED || !record) return;
  uint64_t address =
      (static_cast<uint64_t>(record->arg[1]) << 32) | record->arg[0];
  auto* log_vol =
      reinterpret_cast<udf_log_vol*>(static_cast<uintptr_t>(address));
  udf_output(0, UDF_ERR, "UDF: write error on the logical volume : %s\n",
             strerror(error ? error : EIO));
  if (log_vol) log_vol->write_failures.fetch_add(1);
}

int udf_write_lvid(udf_log_vol* log_vol, int integrity_type) {
  udf_session* session = logvol_session(log_vol);
  if (!session || !session->disc || session->disc->sector_size <= 0 ||
      log_vol->lb_size == 0 ||
      log_vol->lb_size % static_cast<uint32_t>(session->disc->sector_size)) {
    udf_output(0, UDF_ERR,
               "UDF: can't write the logical volume integrity "
               "descriptor: no session or block size known\n");
    return EINVAL;
  }
  udf_discinfo* disc = session->disc;
  const uint32_t b = log_vol->lb_size;
  const uint32_t ss = static_cast<uint32_t>(disc->sector_size);
  const uint32_t k = b / ss;

  // The LVID: fixed part, the two tables, the implementation use
  // (ECMA-167 3/10.10, UDF 2.01 2.2.6.4).  Its CRC covers all after the
  // tag and must fit the tag's 16-bit CRC length.
  uint32_t n = static_cast<uint32_t>(std::max(log_vol->num_part_mappings, 0));
  uint64_t length = udf_lvid_length(n, LVID_IU_LENGTH);
  if (length - UDF_TAG_SIZE > UINT16_MAX) {
    udf_output(0, UDF_ERR,
               "UDF: can't write a logical volume integrity descriptor "
               "for %u partition maps\n",
               n);
    return EINVAL;
  }
  uint64_t need = (length + b - 1) / b;
  std::vector<uint8_t> lvid;
  try {
    lvid.assign(need * b, 0);
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }

  udf_extent_ad extent = udf_lvd_integrity_seq(log_vol->lvd);
  if (extent.len == 0) {
    udf_output(0, UDF_ERR,
               "UDF: no logical volume integrity sequence to record "
               "the integrity in\n");
    return ENOENT;
  }
  if (!blocks_on_disc(disc, extent.loc, extent.len / b, k)) {
    udf_output(0, UDF_ERR,
               "UDF: logical volume integrity sequence at sector %u "
               "does not lie on the disc\n",
               extent.loc);
    return EIO;
  }
  lvid_place place;
  int error = find_lvid_place(log_vol, session, extent, need, k, &place);
  if (error) return error;

  std::span<uint8_t> d(lvid);
  udf_init_tag(d, TAGID_LVID, udf_tag_version(log_vol->lvd),
               log_vol->lvid_serial);
  udf_ts_now(d.subspan(LVID_OFF_REC_TIME, UDF_TIMESTAMP_SIZE));
  put_le32(d, LVID_OFF_INTEGRITY_TYPE, static_cast<uint32_t>(integrity_type));
  put_le64(d, LVID_OFF_NEXT_UNIQUE_ID, log_vol->next_unique_id);
  put_le32(d, LVID_OFF_NUM_PARTS, n);
  put_le32(d, LVID_OFF_L_IU, LVID_IU_LENGTH);
  for (uint32_t i = 0; i < n; i++) {
    uint32_t free_blocks, size_blocks;
    partition_counts(log_vol, static_cast<int>(i), &free_blocks,
                     &size_blocks);
    udf_lvid_set_free_space(d, i, free_blocks);
    udf_lvid_set_size(d, i, size_blocks);
  }
  udf_lvid_iu iu;
  iu.num_files = log_vol->num_files;
  iu.num_dirs = log_vol->num_directories;
  iu.min_udf_read = log_vol->min_udf_read;
  iu.min_udf_write = log_vol->min_udf_write;
  iu.max_udf_write = log_vol->max_udf_write;
  udf_lvid_put_iu(d, iu);
  udf_set_tag_crc_len(d, static_cast<uint16_t>(length - UDF_TAG_SIZE));

  // Both writes carry the logical volume's record, and each is written
  // out and flushed to the medium before the next write: a failure is then
  // known before the caller goes on, whether the cache returns it or
  // reports it to the record (as it does when another writer's sector
  // pushes the line out first), and the order below holds on the medium,
  // not only in the order of the writes.
  udf_wrcallback record = udf_logvol_wrcallback(log_vol);
  uint32_t failures_before = log_vol->write_failures.load();
  auto write_lvid = [&] {
    return udf_write_session_descriptor(session, place.slot, LVID_WRITE_WHAT,
                                        d, &record);
  };
  auto write_td = [&] {
    std::vector<uint8_t> td;
    int e = udf_create_empty_terminator(ss, udf_tag_version(log_vol->lvd), &td);
    if (e) return e;
    return udf_write_session_descriptor(session, place.terminator_sector,
                                        TD_WRITE_WHAT, td, &record);
  };
  auto reach_medium = [&] {
    int e = udf_sync_session_cache(session);
    if (!e) e = flush_disc(log_vol, disc);
    if (!e && log_vol->write_failures.load() != failures_before) e = EIO;
    return e;
  };
  // Only rewritable media take a TD that a later LVID overwrites.  The new
  // TD reaches the medium before the LVID: until the LVID lands on the
  // old TD, a reader still stops there and finds the previous LVID, while
  // a TD written after would leave, if the process died in between, a
  // sequence that reads on past the new LVID into what an earlier round
  // left and ends on a stale one (older counts and unique ids, perhaps
  // "closed").  After a wrap no TD precedes the slot; there the LVID goes
  // first, and the stale LVIDs behind it end with the previous newest.
  // Media written in whole packets take both in one write when they share
  // a packet (the session's write line then holds both).
  const uint32_t line = UDF_SESSION_LINE_SECTORS;
  bool with_td = disc->rewritable && place.terminator;
  bool one_packet = with_td && disc->strict_overwrite &&
                    place.slot / line == place.terminator_sector / line;
  bool td_first = with_td && !place.wrapped && !one_packet;
  if (td_first) {
    error = write_td();
    if (!error) error = reach_medium();
  }
  if (!error) error = write_lvid();
  if (!error && with_td && !td_first) {
    if (!one_packet) error = reach_medium();
    if (!error) error = write_td();
  }
  if (!error) error = reach_medium();
  if (error) {
    udf_output(0, UDF_ERR,
               "UDF: error writing the logical volume integrity "
               "descriptor at sector %u : %s\n",
               place.slot, strerror(error));
    return error;
  }
  return 0;
}

int udf_open_logvol(udf_log_vol* log_vol) {
  // The free space is read before the first change.  When it cannot be,
  // the loader has said so and made the volume read-only, and the change
  // is refused with its error.
  if (log_vol->writable) {
    int error = udf_logvol_load_space(log_vol);
    if (error) return error;
  }
  if (!log_vol->writable) {
    udf_dump_logvol_name("\nLogical volume marked read only: ", log_vol);
    return EROFS;
  }
  if (log_vol->integrity != UDF_INTEGRITY_CLOSED) return 0;

  udf_dump_logvol_name("Opening logical volume", log_vol);
  udf_session* session = logvol_session(log_vol);
  bool sequential = session && session->disc && session->disc->sequential;
  if (!sequential) {
    // The open LVID must be on the medium before any change is: a change
    // whose open mark could not be recorded is refused.
    int error = udf_write_lvid(log_vol, UDF_INTEGRITY_OPEN);
    if (error) return error;
  }
  log_vol->integrity = UDF_INTEGRITY_OPEN;
  return 0;
}

int udf_close_logvol(udf_log_vol* log_vol) {
  if (log_vol->integrity == UDF_INTEGRITY_CLOSED) return 0;

  udf_dump_logvol_name("Closing logical volume", log_vol);
  udf_session* session = logvol_session(log_vol);
  if (session && session->disc && session->disc->sequential) {
    udf_output(0, UDF_ERR,
               "write out virtual sectors, compile VAT and write out "
               "VAT : not implemented\n");
    return EIO;
  }

  // Everything written before must be on the medium before the volume is
  // recorded closed; a volume with any failed write stays open there.
  int error = flush_logvol_sessions(log_vol);
  if (!error) error = flush_logvol_discs(log_vol);
  if (error || log_vol->write_failures.load() != 0) {
    udf_output(0, UDF_ERR,
               "UDF: writes to the logical volume failed; not "
               "marking it closed\n");
    return EIO;
  }
  error = udf_write_lvid(log_vol, UDF_INTEGRITY_CLOSED);
  if (error) return error;
  log_vol->integrity = UDF_INTEGRITY_CLOSED;
  return 0;
}

// ---------------------------------------------------------------------------
// Reading the sequence at mount

namespace {

// Takes an LVID into the logical volume.  The free-space and size tables
// are read through the LVID's own partition count, so a count that
// disagrees with the LVD's maps never reads beyond the tables.
void take_lvid(udf_log_vol* lv, bytes lvid) {
  lv->integrity = static_cast<int>(get_le32(lvid, LVID_OFF_INTEGRITY_TYPE));
  lv->lvid_serial = udf_tag_serial(lvid);
  lv->next_unique_id = get_le64(lvid, LVID_OFF_NEXT_UNIQUE_ID);
  bytes iu = udf_lvid_impl_use(lvid);
  lv->num_files = get_le32(iu, LVIU_OFF_NUM_FILES);
  lv->num_directories = get_le32(iu, LVIU_OFF_NUM_DIRS);
  lv->min_udf_read = get_le16(iu, LVIU_OFF_MIN_UDF_READ);
  lv->min_udf_write = get_le16(iu, LVIU_OFF_MIN_UDF_WRITE);
  lv->max_udf_write = get_le16(iu, LVIU_OFF_MAX_UDF_WRITE);

  lv->total_space = 0;
  lv->free_space = 0;
  lv->await_alloc_space = 0;
  lv->await_meta_space = 0;
  uint32_t parts = udf_lvid_parts_present(lvid);
  uint64_t b = lv->lb_size;
  for (int i = 0; i < lv->num_part_mappings; i++) {
    if (static_cast<uint32_t>(i) >= parts) break;
    uint32_t free_blocks = udf_lvid_free_space(lvid, i);
    uint32_t size = udf_lvid_size(lvid, i);
    if (free_blocks == UDF_LVID_FREE_UNKNOWN) continue;
    // Room in a metadata partition holds no file data: the figures are
    // those of the partitions beneath.
    bool meta = false;
    for (const udf_part_mapping* m = lv->part_mappings.get(); m;
         m = m->next.get())
      if (m->vpart_num == i && m->type == UDF_PART_MAP_META) meta = true;
    if (meta) continue;
    lv->total_space += b * size;
    lv->free_space += b * free_blocks;
  }
  if (udf_verbose) {
    udf_dump_timestamp(lv->integrity ? "\t\t\t\tmarked closed at"
                                     : "\t\t\t\tmarked open   at",
                       udf_subspan(lvid, LVID_OFF_REC_TIME,
                                   UDF_TIMESTAMP_SIZE));
  }
}

}  // namespace

int udf_retrieve_logvol_integrity(udf_log_vol* lv) {
  udf_logvol_integrity_defaults(lv);
  udf_extent_ad ext = udf_lvd_integrity_seq(lv->lvd);
  if (ext.len == 0) {
    udf_output(0, UDF_ERR,
               "UDF: no volume integrity descriptor sequence space "
               "defined... OK for Ecma-167, not for UDF; rejecting\n");
    return EBADF;
  }
  udf_session* session = lv->primary->session;
  uint64_t b = lv->lb_size ? lv->lb_size : 1;
  uint32_t p = ext.loc;
  uint64_t l = ext.len;
  std::set<uint32_t> seen;
  int error = 0;
  for (int n = 0;; n++) {
    if (n >= UDF_MAX_INTEGRITY_DESCRIPTORS || !seen.insert(p).second) {
      udf_output(0, UDF_ERR,
                 "UDF: logical volume integrity sequence loops or holds "
                 "more than %d descriptors; ending it\n",
                 UDF_MAX_INTEGRITY_DESCRIPTORS);
      error = EIO;
      break;
    }
    std::vector<uint8_t> desc;
    error = udf_read_session_descriptor(
        session, p, "Logical volume integrity descriptor (LVID)", &desc);
    if (error) break;
    if (udf_verbose > 2) udf_dump_descriptor(desc);
    uint16_t id = udf_tag_id(desc);
    if (id == TAGID_LVID) {
      error = udf_check_tag_crc(desc);
      if (error) break;
      take_lvid(lv, desc);
    } else if (id != 0 && id != TAGID_TD) {
      udf_output(0, UDF_ERR,
                 "IEE! got a %d tag while searching for a logical volume "
                 "integrity descriptor\n",
                 id);
      error = EBADF;
      break;
    }
    // A terminator ends the sequence, and so does an unrecorded sector
    // (ECMA-167 3/8.4.2): walking on over the rest of a long extent of
    // empty sectors would read it all for nothing.
    if (id == TAGID_TD || id == 0) break;
    udf_extent_ad next = udf_lvid_next_extent(desc);
    if (next.len) {
      p = next.loc;
      l = next.len;
      continue;
    }
    uint64_t blocks = (udf_descriptor_size(desc, lv->lb_size) + b - 1) / b;
    if (blocks == 0) blocks = 1;
    p += static_cast<uint32_t>(blocks);
    l = l > blocks * b ? l - blocks * b : 0;
    if (l == 0) break;
  }
  if (error) {
    udf_output(0, UDF_ERR,
               "WARNING: integrity sequence ended with a bad "
               "descriptor; creating new\n");
    udf_logvol_integrity_defaults(lv);
    return ENOENT;
  }
  return 0;
}
