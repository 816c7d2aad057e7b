// Pass 0 for a session: anchors and volume descriptor sequences; see
// sequences.h.
#include "udfck/sequences.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "udf/disc/udf_disc.h"
#include "udf/disc/udf_session_cache.h"
#include "udf/file/udf_repair.h"
#include "udf/ondisc/ecma167.h"
#include "udf/ondisc/udf_endian.h"
#include "udf/ondisc/udf_tag.h"
#include "udf/ondisc/udf_vol_desc.h"
#include "udf/volume/udf_vds.h"
#include "udf/volume/udf_volume.h"

namespace {

// Checks the anchors and the two volume descriptor sequences of one session, and mends one copy
// from another. Both steps start from the session's accepted anchor: the anchor check compares
// every anchor it finds with it, and the sequence check reads the two extents it names. Reading a
// sequence gives either its descriptors or the first fault met, and that result decides whether a
// copy is rewritten, compared or left alone. Writing happens only after the problem report agrees
// and the device lock is held, and each agreed repair ends reported as done or as failed.
constexpr const char WHAT[] = "udfck volume structures";

// One volume descriptor sequence as read.
struct sequence {
  udf_extent_ad extent;
  // Holds until a fault is recorded; a sequence that ends at a pointer keeps it true, so `pointer`
  // must be looked at as well.
  bool sound = true;
  std::string fault;  // why it is not
  bool pointer = false;  // it goes on through a volume descriptor pointer
  std::vector<std::vector<uint8_t>> descs;  // in order, without the TD
};

bool zero_tag(std::span<const uint8_t> sector) {
  for (size_t i = 0; i < UDF_TAG_SIZE && i < sector.size(); i++)
    if (sector[i]) return false;
  return true;
}

// The exclusive end of the last session, in sectors. With no session end above zero it gives 0, so
// every non-empty extent then counts as beyond the disc.
uint64_t disc_sectors(const udf_discinfo* disc) {
  int64_t end = 0;
  // The session count is capped at the size of the table, so a larger count cannot index past
  // `session_end`.
  for (int row = 0; row < std::min(disc->num_sessions, int{UDF_MAX_SESSIONS});
       row++)
    end = std::max(end, disc->session_end[row]);
  return end > 0 ? static_cast<uint64_t>(end) : 0;
}

// Walks the extent descriptor by descriptor and stops at a terminator, a pointer, an unrecorded
// sector, the extent's end or the first fault. On a fault `descs` keeps what was read before it,
// so callers must look at `sound` before using it.
sequence read_sequence(udf_session* s, udf_extent_ad extent) {
  sequence q;
  q.extent = extent;
  const uint32_t ss = static_cast<uint32_t>(s->disc->sector_size);
  const uint64_t first = extent.loc;
  // Exclusive end; a trailing part of a sector is dropped. With 2048-byte sectors, an extent at
  // 257 of 32768 bytes gives 257 + 16 = 273.
  const uint64_t end = first + extent.len / ss;
  auto fail = [&](const std::string& why) {
    q.sound = false;
    q.fault = why;
  };
  if (extent.len < ss) {
    fail("it is empty");
    return q;
  }
  if (end > disc_sectors(s->disc)) {
    fail("it ends beyond the end of the disc");
    return q;
  }
  std::vector<uint8_t> raw(ss);
  bool pvd = false, pd = false, lvd = false;
  for (uint64_t sector = first; sector < end;) {
    std::string at = " at sector " + std::to_string(sector);
    if (q.descs.size() >= UDF_VDS_MAX_DESCRIPTORS) {
      fail("it holds more descriptors than a sequence does");
      return q;
    }
    // The raw sector is read first so that an unrecorded one can end the sequence before anything
    // is judged as a descriptor.
    if (udf_read_session_sector(s, sector, WHAT, raw, 1)) {
      fail("the sector" + at + " cannot be read");
      return q;
    }
    if (zero_tag(raw)) break;  // unrecorded: the sequence ends
    std::vector<uint8_t> d;
    int error = udf_read_session_descriptor(s, static_cast<uint32_t>(sector),
                                            WHAT, &d);
    if (error || d.empty()) {
      fail("the descriptor" + at +
           (d.empty() ? " fails its tag checksum" : " fails its CRC"));
      return q;
    }
    // Good checksums do not show that a descriptor belongs here: one copied from elsewhere passes
    // them but still carries its old sector number.
    if (udf_tag_loc(d) != sector) {
      fail("the descriptor" + at + " is recorded for sector " +
           std::to_string(udf_tag_loc(d)));
      return q;
    }
    uint16_t id = udf_tag_id(d);
    if (id == TAGID_TD) break;
    if (id == TAGID_VDP) {
      q.pointer = true;
      break;
    }
    if (id != TAGID_PVD && id != TAGID_IUVD && id != TAGID_PD &&
        id != TAGID_LVD && id != TAGID_USD) {
      fail("sector " + std::to_string(sector) +
           " holds a descriptor of tag " + std::to_string(id));
      return q;
    }
    pvd = pvd || id == TAGID_PVD;
    pd = pd || id == TAGID_PD;
    lvd = lvd || id == TAGID_LVD;
    // Sectors taken by the descriptor, rounded up: with 2048-byte sectors, 512 bytes take 1 and
    // 3000 bytes take 2. The minimum of 1 keeps the loop moving forward.
    uint64_t n = std::max<uint64_t>(1, (udf_descriptor_size(d, ss) + ss - 1) / ss);
    q.descs.push_back(std::move(d));
    sector += n;
  }
  // The required descriptors may lie beyond the pointer, which is not followed, so their absence
  // here is no fault.
  if (q.pointer) return q;
  if (!pvd) fail("it holds no primary volume descriptor");
  else if (!pd) fail("it holds no partition descriptor");
  else if (!lvd) fail("it holds no logical volume descriptor");
  return q;
}

// Why two sound sequences differ, or empty when they agree: the same
// descriptors in the same order, and the partition and logical volume
// descriptors (what the volume is mounted from) the same byte for byte.
// The texts of the others may differ: genisoimage and pycdlib record a
// volume set identifier of their own in each copy of the primary volume
// descriptor.
std::string difference(const sequence& a, const sequence& b) {
  // Equal counts are settled first; the loop below indexes both lists with the same `i`.
  if (a.descs.size() != b.descs.size())
    return "the main one holds " + std::to_string(a.descs.size()) +
           " descriptors, the reserve " + std::to_string(b.descs.size());
  for (size_t i = 0; i < a.descs.size(); i++) {
    const std::vector<uint8_t>& x = a.descs[i];
    const std::vector<uint8_t>& y = b.descs[i];
    uint16_t id = udf_tag_id(x);
    std::string which = "descriptor " + std::to_string(i + 1) + " (tag " +
                        std::to_string(id) + ")";
    if (id != udf_tag_id(y)) return which + " is of another kind in each";
    if (id != TAGID_PD && id != TAGID_LVD) continue;
    // The comparison covers only the bytes after the tag, as many as the CRC covers. The tags
    // themselves must differ, since each copy records its own sector.
    size_t len = UDF_TAG_SIZE + udf_tag_crc_len(x);
    // The length tests come before `std::equal` so that a CRC length larger than either buffer is
    // a difference and not a read past its end.
    bool same = udf_tag_version(x) == udf_tag_version(y) &&
                udf_tag_crc_len(x) == udf_tag_crc_len(y) && len <= x.size() &&
                len <= y.size() &&
                std::equal(x.begin() + UDF_TAG_SIZE, x.begin() + len,
                           y.begin() + UDF_TAG_SIZE);
    if (!same) return which + " is not the same in both";
  }
  return "";
}

// Writes `from`'s descriptors into `to`'s extent.
void rewrite(udfck_device* dev, udf_session* s, const sequence& from,
             const sequence& to) {
  std::string why;
  // In practice `from` is the one that can have a pointer: a sequence found damaged never has the
  // flag set, because a pointer ends the read before a later fault.
  if (from.pointer || to.pointer) {
    udfck_repair_failed(&dev->report,
                        "a sequence that goes on through a pointer is not "
                        "written");
    return;
  }
  if (!dev->lock_for_writing(&why)) {
    udfck_repair_failed(&dev->report, "cannot rewrite the sequence: " + why);
    return;
  }
  // Needed although the sequence was read before: ending beyond the disc is itself one of the
  // faults that lead here, and such an extent cannot be written.
  uint64_t end = uint64_t{to.extent.loc} +
                 to.extent.len / static_cast<uint32_t>(s->disc->sector_size);
  if (end > disc_sectors(s->disc)) {
    udfck_repair_failed(&dev->report,
                        "the sequence's extent ends beyond the disc");
    return;
  }
  // Set before the write, so that a write failing halfway still counts as having touched the
  // device.
  dev->wrote = true;
  int error = udf_repair_write_sequence(s, to.extent, from.descs);
  if (error) {
    dev->errors |= UDFCK_EXIT_ERROR;
    udfck_repair_failed(&dev->report, std::string("rewriting the sequence: ") +
                                          std::strerror(error));
    return;
  }
  udfck_repaired(&dev->report);
}

// True when sector `sector` lies in a partition, a sequence or an
// integrity extent of the session's volumes: no anchor goes there.
bool sector_in_use(udf_session* s, uint64_t sector) {
  const uint64_t ss = static_cast<uint64_t>(s->disc->sector_size);
  // Byte lengths are rounded up to whole sectors, and a length of zero covers nothing. With
  // 2048-byte sectors, 32768 bytes at 257 cover 257 to 272.
  auto inside = [&](uint64_t loc, uint64_t bytes) {
    return sector >= loc && sector < loc + (bytes + ss - 1) / ss;
  };
  std::span<const uint8_t> anchor(s->anchor);
  udf_extent_ad m = udf_avdp_main_vds(anchor), r = udf_avdp_reserve_vds(anchor);
  if (inside(m.loc, m.len) || inside(r.loc, r.len)) return true;
  for (udf_volumeset* set = udf_lists_of(s->disc)->volumesets; set;
       set = set->next) {
    // The volume sets are listed for the whole disc, so partitions and primaries of other sessions
    // are skipped.
    for (udf_partition* p = set->partitions.get(); p; p = p->next.get())
      if (p->session == s &&
          inside(p->part_offset / ss, p->part_length))
        return true;
    for (udf_pri_vol* pv = set->primaries.get(); pv; pv = pv->next.get()) {
      if (pv->session != s) continue;
      for (udf_log_vol* lv = pv->logvols.get(); lv; lv = lv->next.get()) {
        udf_extent_ad i = udf_lvd_integrity_seq(lv->lvd);
        if (inside(i.loc, i.len)) return true;
      }
    }
  }
  return false;
}

void check_anchors(udfck_device* dev, udf_session* s) {
  udf_discinfo* disc = s->disc;
  const uint32_t ss = static_cast<uint32_t>(disc->sector_size);
  int row = s->session_num;
  if (row < 0 || row >= UDF_MAX_SESSIONS) return;
  const int64_t start = disc->session_start[row];
  const int64_t end = disc->session_end[row];
  // Sector 256 counts from the start of the session, not of the disc.
  std::vector<int64_t> places = {start + UDF_ANCHOR_SECTOR};
  // The end of a write-once session is not written yet.
  if (!disc->sequential) {
    // The tests keep the places distinct and past the first one. For a session from 0 to 513, 512
    // is added, but 513 - 257 = 256 is not, being there already.
    if (end - 1 > start + UDF_ANCHOR_SECTOR) places.push_back(end - 1);
    if (end - 257 > start + UDF_ANCHOR_SECTOR) places.push_back(end - 257);
  }
  std::span<const uint8_t> accepted(s->anchor);
  struct found {
    int64_t sector;
    int state;  // 0 absent, 1 sound, 2 damaged
    std::string fault;
    std::vector<uint8_t> bytes;
  };
  std::vector<found> anchors;
  const std::vector<uint8_t>* sound = nullptr;
  for (int64_t sector : places) {
    found f{sector, 0, "", std::vector<uint8_t>(ss)};
    // A place outside the session or one that cannot be read stays in state 0, as does a sector
    // holding some other tag.
    if (sector < start || sector >= end ||
        udf_read_session_sector(s, static_cast<uint64_t>(sector), WHAT,
                                f.bytes, 1)) {
      anchors.push_back(std::move(f));
      continue;
    }
    std::span<const uint8_t> a(f.bytes);
    if (get_le16(a, TAG_OFF_ID) == TAGID_AVDP) {
      if (udf_check_tag_checksum(a) || udf_check_tag_crc(a))
        f.state = 2, f.fault = "is damaged (its tag or CRC fails)";
      else if (udf_tag_loc(a) != static_cast<uint64_t>(sector))
        f.state = 2, f.fault = "is recorded for sector " +
                               std::to_string(udf_tag_loc(a));
      else if (udf_avdp_main_vds(a).loc != udf_avdp_main_vds(accepted).loc ||
               udf_avdp_main_vds(a).len != udf_avdp_main_vds(accepted).len ||
               udf_avdp_reserve_vds(a).loc !=
                   udf_avdp_reserve_vds(accepted).loc ||
               udf_avdp_reserve_vds(a).len !=
                   udf_avdp_reserve_vds(accepted).len)
        f.state = 2, f.fault = "names other sequences than the anchor in use";
      else
        f.state = 1;
    }
    anchors.push_back(std::move(f));
  }
  // Chosen only once the list is complete: `sound` points into an element, and a growing vector
  // would move it. The last sound anchor wins.
  for (const found& f : anchors)
    if (f.state == 1) sound = &f.bytes;
  if (!sound) return;  // the mount took an anchor these cannot show
  for (found& f : anchors) {
    // Absence is a problem only at the first place; at the end of the session an anchor may be
    // absent without a report.
    bool missing = f.state == 0 && f.sector == start + UDF_ANCHOR_SECTOR;
    if (f.state != 2 && !missing) continue;
    udfck_pctx c;
    c.sector = static_cast<uint64_t>(f.sector);
    c.text = missing ? "is missing" : f.fault;
    if (!udfck_problem(&dev->report, PR_0_ANCHOR_DAMAGED, c)) continue;
    std::string why;
    // Asked only for a missing anchor, where the sector may belong to something else; a damaged
    // one already carries an anchor's tag.
    if (missing && sector_in_use(s, c.sector)) {
      udfck_repair_failed(&dev->report,
                          "sector " + std::to_string(c.sector) +
                              " holds other structures; no anchor written");
      continue;
    }
    if (!dev->lock_for_writing(&why)) {
      udfck_repair_failed(&dev->report, "cannot write the anchor: " + why);
      continue;
    }
    std::vector<uint8_t> copy = *sound;
    dev->wrote = true;
    int error = udf_write_session_descriptor(
        s, static_cast<uint32_t>(f.sector), WHAT, copy, nullptr);
    // The repair counts as done only after the write, the cache sync and the disc flush all
    // succeed; the first error skips the remaining steps.
    if (!error) error = udf_sync_session_cache(s);
    if (!error) error = udf_flush_disc(disc);
    if (error) {
      dev->errors |= UDFCK_EXIT_ERROR;
      udfck_repair_failed(&dev->report, std::string("writing the anchor: ") +
                                            std::strerror(error));
      continue;
    }
    udfck_repaired(&dev->report);
  }
}

}  // namespace

void udfck_check_sequences(udfck_device* dev, udf_session* s) {
  // The sector size is a divisor throughout, so zero or less must stop here.
  if (!s->disc || s->disc->sector_size <= 0) return;
  const uint32_t ss = static_cast<uint32_t>(s->disc->sector_size);
  check_anchors(dev, s);

  std::span<const uint8_t> anchor(s->anchor);
  sequence main = read_sequence(s, udf_avdp_main_vds(anchor));
  udf_extent_ad reserve_ext = udf_avdp_reserve_vds(anchor);
  // Without a reserve there is nothing to rewrite from, so a damaged main sequence is reported and
  // the answer is not used.
  if (reserve_ext.len == 0) {
    if (!main.sound) {
      udfck_pctx c;
      c.text = "the main one " + main.fault + ", and there is no reserve";
      udfck_problem(&dev->report, PR_0_VDS_BOTH_DAMAGED, c);
    }
    return;
  }
  sequence reserve = read_sequence(s, reserve_ext);
  // The reported range is inclusive: 16 sectors at 257 give 257 to 272. An extent shorter than a
  // sector is shown as one sector, so the end never falls before the start.
  auto range = [&](const sequence& q, udfck_pctx* c) {
    c->sector = q.extent.loc;
    c->end = q.extent.loc + std::max<uint64_t>(1, q.extent.len / ss) - 1;
  };
  udfck_pctx c;
  if (!main.sound && !reserve.sound) {
    c.text = "the main one: " + main.fault + "; the reserve: " + reserve.fault;
    udfck_problem(&dev->report, PR_0_VDS_BOTH_DAMAGED, c);
  } else if (!main.sound) {
    range(main, &c);
    c.text = main.fault;
    if (udfck_problem(&dev->report, PR_0_MAIN_VDS_DAMAGED, c))
      rewrite(dev, s, reserve, main);
  } else if (!reserve.sound) {
    range(reserve, &c);
    c.text = reserve.fault;
    if (udfck_problem(&dev->report, PR_0_RESERVE_VDS_DAMAGED, c))
      rewrite(dev, s, main, reserve);
  } else if (!main.pointer && !reserve.pointer) {
    // Reached only when both are sound and read to their end. Neither is known to be wrong, so the
    // main one is taken as the source.
    std::string d = difference(main, reserve);
    if (d.empty()) return;
    c.text = d;
    if (udfck_problem(&dev->report, PR_0_VDS_DIFFER, c))
      rewrite(dev, s, main, reserve);
  }
}
