// Whether a logical volume may be changed; see udf_writable.h.
#include "udf/volume/udf_writable.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include "udf/disc/udf_disc.h"
#include "udf/disc/udf_session_cache.h"
#include "udf/ondisc/ecma167.h"
#include "udf/ondisc/udf_endian.h"
#include "udf/ondisc/udf_tag.h"
#include "platform/output.h"
#include "udf/ondisc/udf_vol_desc.h"
#include "udf/volume/udf_dump_volume.h"

using bytes = std::span<const uint8_t>;

namespace {

void set_writable(udf_log_vol* lv, bool writable) {
  for (udf_mountpoint* mp = lv->mountpoints.get(); mp;
       mp = mp->logvol_next.get())
    mp->writable = writable;
  lv->writable = writable;
}

// "UDF: <why>; mounted read-only<how>: " and the volume's name on stderr,
// and the volume made read-only.
void refuse_writing(udf_log_vol* lv, const std::string& why,
                    const char* how = "") {
  std::string text = "UDF: " + why + "; mounted read-only" + how + ": ";
  udf_dump_logvol_name(text.c_str(), lv, udf_output_err());
  set_writable(lv, false);
}

// The domain flags in the suffix of a domain identifier (UDF 2.01
// 2.1.5.3): after the two bytes of the UDF revision.
constexpr size_t DOMAIN_OFF_FLAGS = REGID_OFF_SUFFIX + 2;
constexpr uint8_t DOMAIN_HARD_WRITE_PROTECT = 1;
constexpr uint8_t DOMAIN_SOFT_WRITE_PROTECT = 2;

// The domain flags of the domain identifier at `off` of `desc`; none when
// the identifier is not the OSTA domain, whose suffix carries them.
uint8_t domain_flags(bytes desc, size_t off) {
  if (!udf_regid_is(desc, off, UDF_ID_DOMAIN)) return 0;
  return get_u8(desc, off + DOMAIN_OFF_FLAGS);
}

// The descriptor of log_vol that sets write-protect `flag`: its LVD
// first, then its file set descriptors; nullptr when none does.  A file
// set that is protected keeps the whole logical volume from being
// written: the integrity, the counts and the space are the volume's.
const char* protecting_descriptor(const udf_log_vol* lv, uint8_t flag) {
  if (domain_flags(lv->lvd, LVD_OFF_DOMAIN_ID) & flag)
    return "the logical volume descriptor";
  for (const udf_mountpoint* mp = lv->mountpoints.get(); mp;
       mp = mp->logvol_next.get())
    if (domain_flags(mp->fsd, FSD_OFF_DOMAIN_ID) & flag)
      return "the file set descriptor";
  return nullptr;
}

// One past the last sector of the disc (the end of its last session
// row); 0 when it is not known.
uint64_t disc_end(const udf_discinfo* disc) {
  int64_t end = 0;
  int rows = std::clamp(disc->num_sessions, 0,
                        static_cast<int>(UDF_MAX_SESSIONS));
  for (int row = 0; row < rows; row++)
    end = std::max(end, disc->session_end[row]);
  return end > 0 ? static_cast<uint64_t>(end) : 0;
}

// What of log_vol lies (in part) beyond the end of its disc, named for the
// message, with the sector where it ends; empty when everything is on the
// disc or the disc's size is not known.  A writer would otherwise grow an
// image file to hold what the volume claims, or write past a device.
std::string beyond_the_end(const udf_log_vol* lv) {
  udf_session* session = lv->primary->session;
  udf_discinfo* disc = session->disc;
  uint64_t end = disc_end(disc);
  if (end == 0 || disc->sector_size <= 0) return "";
  uint64_t ss = static_cast<uint64_t>(disc->sector_size);
  auto past = [&](const std::string& what, uint64_t last) {
    return what + " ends at sector " + std::to_string(last) +
           ", beyond the end of the disc at " + std::to_string(end);
  };
  udf_volumeset* set = lv->primary->volumeset;
  for (udf_part_mapping* m = lv->part_mappings.get(); m; m = m->next.get()) {
    if (!set) break;
    for (udf_partition* p = set->partitions.get(); p; p = p->next.get()) {
      if (get_le16(p->pd, PD_OFF_PART_NUM) != m->part_num) continue;
      uint64_t last = (p->part_offset + p->part_length) / ss;
      if (last > end)
        return past("partition " + std::to_string(m->part_num), last);
    }
  }
  auto extent_end = [&](udf_extent_ad e) {
    return e.len ? e.loc + (static_cast<uint64_t>(e.len) + ss - 1) / ss : 0;
  };
  uint64_t last = extent_end(udf_lvd_integrity_seq(lv->lvd));
  if (last > end) return past("the integrity sequence", last);
  bytes anchor(session->anchor);
  last = extent_end(udf_avdp_main_vds(anchor));
  if (last > end) return past("the main volume descriptor sequence", last);
  last = extent_end(udf_avdp_reserve_vds(anchor));
  if (last > end) return past("the reserve volume descriptor sequence", last);
  return "";
}

// The first space record (table or bitmap) of log_vol's physical and
// sparable partitions that lies (in part) outside its partition, named
// for the message; empty when every record lies inside.  Such a record
// cannot be read, nor written back at a sync, so every sync would fail.
std::string space_record_outside(const udf_log_vol* lv) {
  static constexpr struct {
    size_t off;
    const char* name;
  } kRecords[] = {
      {PD_OFF_UNALLOC_TABLE, "unallocated space table"},
      {PD_OFF_UNALLOC_BITMAP, "unallocated space bitmap"},
      {PD_OFF_FREED_TABLE, "freed space table"},
      {PD_OFF_FREED_BITMAP, "freed space bitmap"},
  };
  udf_volumeset* set = lv->primary->volumeset;
  if (!set || lv->lb_size == 0) return "";
  for (udf_part_mapping* m = lv->part_mappings.get(); m; m = m->next.get()) {
    if (m->type != UDF_PART_MAP_PHYS && m->type != UDF_PART_MAP_SPARABLE)
      continue;
    for (udf_partition* p = set->partitions.get(); p; p = p->next.get()) {
      if (get_le16(p->pd, PD_OFF_PART_NUM) != m->part_num) continue;
      for (const auto& r : kRecords) {
        udf_ad ad = udf_pd_space(p->pd, r.off);
        if (ad.len == 0) continue;
        uint64_t end = uint64_t{ad.lb_num} * lv->lb_size + ad.len;
        if (end > p->part_length)
          return std::string("the ") + r.name + " of partition " +
                 std::to_string(m->part_num) + " lies outside the partition";
      }
    }
  }
  return "";
}

// Keeps a logical volume that the mount flags let be written from being
// written when its medium forbids it: write-once media (its VAT cannot be
// written yet), a write-protect flag (the soft one yields to
// UDF_MNT_FORCE), a structure beyond the end of the disc, or a space
// record outside its partition.
void check_medium_writable(udf_log_vol* lv, int mnt_flags) {
  if (!lv->writable) return;
  bool write_once = lv->primary->session->disc->sequential;
  for (udf_part_mapping* m = lv->part_mappings.get(); m; m = m->next.get())
    write_once = write_once || m->type == UDF_PART_MAP_VIRTUAL;
  if (write_once) {
    refuse_writing(lv, "write-once volume (virtual allocation table): "
                       "writing it is not supported");
    return;
  }
  for (udf_part_mapping* m = lv->part_mappings.get(); m; m = m->next.get()) {
    if (m->type == UDF_PART_MAP_META && !m->meta_writable) {
      refuse_writing(lv, "its metadata partition cannot be written (see the "
                         "messages above)");
      return;
    }
  }
  if (const char* d = protecting_descriptor(lv, DOMAIN_HARD_WRITE_PROTECT)) {
    refuse_writing(lv, std::string(d) + " sets the hard write-protect flag");
    return;
  }
  if (const char* d = protecting_descriptor(lv, DOMAIN_SOFT_WRITE_PROTECT)) {
    if (!(mnt_flags & UDF_MNT_FORCE)) {
      refuse_writing(lv, std::string(d) + " sets the soft write-protect flag",
                     " (-F writes anyway)");
      return;
    }
    std::string text =
        std::string("WARNING: ignoring the soft write-protect flag of ") + d +
        ": ";
    udf_dump_logvol_name(text.c_str(), lv, udf_output_err());
  }
  std::string past = beyond_the_end(lv);
  if (!past.empty()) {
    refuse_writing(lv, past);
    return;
  }
  std::string outside = space_record_outside(lv);
  if (!outside.empty()) refuse_writing(lv, outside);
}

}  // namespace

int udf_check_writable_filesets(udf_log_vol* lv, int mnt_flags) {
  bool writable = !(mnt_flags & UDF_MNT_RDONLY);
  if (mnt_flags & UDF_MNT_FORCE) writable = true;
  if (lv->integrity == 0) {
    if (!(mnt_flags & UDF_MNT_FORCE)) {
      if (udf_verbose)
        udf_output(1, UDF_OUT,
                   "\t\t\t\tmounting READ-ONLY due to open integrity\n");
      else
        udf_output(0, UDF_ERR,
                   "WARNING: mounting logical volume READ-ONLY due "
                   "to open integrity\n");
      writable = false;
    } else {
      udf_output(0, UDF_ERR, "WARNING: ignoring open integrity\n");
    }
  }
  set_writable(lv, writable);
  check_medium_writable(lv, mnt_flags);
  return 0;
}
