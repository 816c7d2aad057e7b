// Pass 0 for a logical volume: its integrity sequence, file set
// descriptor, sparing tables and VAT; and the round loop that runs the
// other passes (udfck_checker::run).
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "udf/disc/udf_disc.h"
#include "udf/disc/udf_session_cache.h"
#include "udf/mount/udf_mount.h"
#include "udf/ondisc/ecma167.h"
#include "udf/ondisc/udf_endian.h"
#include "udf/ondisc/udf_tag.h"
#include "udf/ondisc/udf_unicode.h"
#include "udf/ondisc/udf_vol_desc.h"
#include "udf/volume/udf_logvol_io.h"
#include "udf/volume/udf_translate.h"
#include "udfck/checker.h"

namespace {

// A partition's free-space counters, read under the lock they are kept
// under (the writeback thread may run while the checker looks).
uint64_t free_bytes(udf_partition* p) {
  udf_partition_space_guard space(p);
  return p->unalloc_space;
}

bool free_list_empty(udf_partition* p) {
  udf_partition_space_guard space(p);
  return p->unalloc_space_list.empty();
}

constexpr const char WHAT[] = "udfck volume";

// The logical volume's identifier, quoted.
std::string volume_name(const udf_log_vol* lv) {
  std::span<const uint8_t> lvd(lv->lvd);
  return "\"" +
         udf_decode_dstring(udf_subspan(lvd, LVD_OFF_LV_ID, LVD_LV_ID_SIZE),
                            udf_subspan(lvd, LVD_OFF_DESC_CHARSET,
                                        UDF_CHARSPEC_SIZE)) +
         "\"";
}

bool zero_tag(std::span<const uint8_t> d) {
  for (size_t i = 0; i < UDF_TAG_SIZE && i < d.size(); i++)
    if (d[i]) return false;
  return true;
}

}  // namespace

udfck_checker::udfck_checker(udfck_device* device, udf_log_vol* lv)
    : lv_(lv), dev_(device), rep_(&device->report), B_(lv->lb_size) {}

bool udfck_checker::may_be_written() {
  // As the mount decides it for a forced writer; the volume itself stays
  // as mounted (read-only) until a repair is made.
  bool was = lv_->writable;
  std::vector<bool> mps;
  for (udf_mountpoint* mp = lv_->mountpoints.get(); mp;
       mp = mp->logvol_next.get())
    mps.push_back(mp->writable);
  udf_check_writable_filesets(lv_, UDF_MNT_FORCE);
  bool yes = lv_->writable;
  lv_->writable = was;
  size_t i = 0;
  for (udf_mountpoint* mp = lv_->mountpoints.get(); mp;
       mp = mp->logvol_next.get())
    mp->writable = mps[i++];
  return yes;
}

void udfck_checker::check_integrity_sequence() {
  udf_extent_ad ext = udf_lvd_integrity_seq(lv_->lvd);
  udf_session* s = lv_->primary->session;
  const uint32_t ss = static_cast<uint32_t>(s->disc->sector_size);
  udfck_pctx c;
  c.sector = ext.loc;
  c.end = ext.loc + std::max<uint64_t>(1, ext.len / ss) - 1;
  auto damaged = [&](const std::string& why) {
    integrity_damaged_ = true;
    c.text = why;
    lvid_fix_ = problem(PR_0_INTEGRITY_DAMAGED, c);
    if (lvid_fix_) final_fixes_++;
  };
  if (ext.len == 0) {
    damaged("the logical volume descriptor names none");
    return;
  }
  uint32_t p = ext.loc;
  uint64_t left = ext.len;
  std::set<uint32_t> seen;
  std::vector<uint8_t> last;
  for (int n = 0;; n++) {
    if (n >= UDF_MAX_INTEGRITY_DESCRIPTORS || !seen.insert(p).second) {
      damaged("it loops or holds more descriptors than a sequence does");
      return;
    }
    std::vector<uint8_t> raw(ss);
    if (udf_read_session_sector(s, p, WHAT, raw, 1)) {
      damaged("sector " + std::to_string(p) + " cannot be read");
      return;
    }
    if (zero_tag(raw)) break;
    std::vector<uint8_t> d;
    int error = udf_read_session_descriptor(s, p, WHAT, &d);
    uint16_t id = udf_tag_id(raw);
    if (error || d.empty()) {
      damaged("the descriptor at sector " + std::to_string(p) + " fails its " +
              (d.empty() ? "tag checksum" : "CRC"));
      return;
    }
    if (id == TAGID_TD) break;
    if (id != TAGID_LVID) {
      damaged("sector " + std::to_string(p) + " holds a descriptor of tag " +
              std::to_string(id));
      return;
    }
    last = d;
    udf_extent_ad next = udf_lvid_next_extent(d);
    if (next.len) {
      p = next.loc;
      left = next.len;
      continue;
    }
    uint64_t blocks = std::max<uint64_t>(
        1, (udf_descriptor_size(d, B_) + B_ - 1) / B_);
    p += static_cast<uint32_t>(blocks);
    left = left > blocks * B_ ? left - blocks * B_ : 0;
    if (left == 0) break;
  }
  if (last.empty()) {
    damaged("it holds no integrity descriptor");
    return;
  }
  lvid_ = std::move(last);
}

void udfck_checker::check_fileset() {
  // Without a file set and its root the tree cannot be walked: every block
  // would look unused.
  bool rooted = lv_->mountpoints != nullptr;
  for (udf_mountpoint* mp = lv_->mountpoints.get(); mp;
       mp = mp->logvol_next.get())
    rooted = rooted && udf_fsd_root_icb(mp->fsd).len != 0;
  if (!rooted) rootless_ = true;
  if (lv_->mountpoints) return;
  udf_ad loc = udf_lvd_fsd_loc(lv_->lvd);
  std::vector<uint8_t> fsd;
  int error = udf_read_logvol_descriptor(lv_, loc.part, loc.lb_num, WHAT, &fsd);
  udfck_pctx c;
  c.block = loc.lb_num;
  if (loc.len == 0)
    c.text = "the logical volume descriptor names none";
  else if (fsd.empty())
    c.text = "it cannot be read";
  else if (error)
    c.text = "it fails its CRC";
  else if (udf_tag_id(fsd) != TAGID_FSD)
    c.text = "the block holds a descriptor of tag " +
             std::to_string(udf_tag_id(fsd));
  else
    c.text = "it cannot be used";
  problem(PR_0_FSD_DAMAGED, c);
}

void udfck_checker::check_sparing_tables() {
  udf_session* s = lv_->primary->session;
  for (const udf_pmap& map : udf_lvd_partition_maps(lv_->lvd)) {
    if (map.kind != UDF_PART_MAP_SPARABLE) continue;
    struct copy {
      uint32_t loc;
      std::vector<uint8_t> bytes;
      std::string fault;
    };
    std::vector<copy> copies;
    for (uint32_t loc : udf_spmap_table_locs(map)) {
      copy c{loc, {}, ""};
      int error = udf_read_session_descriptor(s, loc, WHAT, &c.bytes);
      if (c.bytes.empty() || error)
        c.fault = "its tag or CRC fails";
      else if (udf_tag_id(c.bytes) != TAGID_SPARING_TABLE ||
               !udf_regid_is(c.bytes, SPT_OFF_SPARING_ID, UDF_ID_SPARING_TABLE))
        c.fault = "it holds no sparing table";
      copies.push_back(std::move(c));
    }
    size_t first = copies.size();
    for (size_t i = 0; i < copies.size() && first == copies.size(); i++)
      if (copies[i].fault.empty()) first = i;
    const std::vector<uint8_t>* sound =
        first < copies.size() ? &copies[first].bytes : nullptr;
    udfck_pctx c;
    c.part = static_cast<int>(map.index);
    if (!sound) {
      problem(PR_0_SPARING_LOST, c);
      continue;
    }
    for (size_t i = 0; i < copies.size(); i++) {
      copy& k = copies[i];
      if (i == first) continue;
      if (k.fault.empty()) {
        size_t len = UDF_TAG_SIZE + udf_tag_crc_len(*sound);
        if (udf_tag_crc_len(k.bytes) == udf_tag_crc_len(*sound) &&
            len <= k.bytes.size() && len <= sound->size() &&
            std::equal(sound->begin() + UDF_TAG_SIZE, sound->begin() + len,
                       k.bytes.begin() + UDF_TAG_SIZE))
          continue;
        k.fault = "it differs from the sound copy";
      }
      c.count = i + 1;
      c.sector = k.loc;
      c.text = k.fault;
      if (!problem(PR_0_SPARING_DAMAGED, c)) continue;
      std::vector<uint8_t> bytes = *sound;
      uint32_t loc = k.loc;
      queue(UDFCK_PHASE_VOLUME, [this, s, bytes, loc](std::string* why) mutable {
        std::string reason;
        if (!dev_->lock_for_writing(&reason)) {
          *why = "cannot write the sparing table: " + reason;
          return EROFS;
        }
        dev_->wrote = true;
        int error = udf_write_session_descriptor(s, loc, WHAT, bytes, nullptr);
        if (!error) error = udf_sync_session_cache(s);
        if (!error) error = udf_flush_disc(s->disc);
        if (error) *why = std::string("writing the sparing table: ") +
                          std::strerror(error);
        return error;
      });
    }
  }
}

void udfck_checker::check_vat() {
  for (udf_part_mapping* m = lv_->part_mappings.get(); m; m = m->next.get()) {
    if (m->type != UDF_PART_MAP_VIRTUAL || m->vat.empty()) continue;
    udf_partition* p = nullptr;
    if (udf_logvol_vpart_to_partition(lv_, m->vpart_num, nullptr, &p) || !p)
      continue;
    const uint64_t blocks = p->part_length / B_;
    uint64_t bad = 0, first = 0, first_to = 0;
    for (uint32_t i = 0; i < m->vat_entries && uint64_t{i} * 4 + 4 <= m->vat.size();
         i++) {
      uint32_t to = get_le32(m->vat, uint64_t{i} * 4);
      if (to == UDF_VAT_ENTRY_UNUSED || to < blocks) continue;
      if (bad++ == 0) first = i, first_to = to;
    }
    if (!bad) continue;
    udfck_pctx c;
    c.block = first;
    c.have = first_to;
    if (bad > 1) c.block = first, c.count = bad;
    problem(PR_0_VAT_ENTRY, c);
  }
}

void udfck_checker::check_space_records() {
  for (udf_part_mapping* m = lv_->part_mappings.get(); m; m = m->next.get()) {
    if (m->type != UDF_PART_MAP_PHYS && m->type != UDF_PART_MAP_SPARABLE)
      continue;
    udf_partition* p = nullptr;
    if (udf_logvol_vpart_to_partition(lv_, m->vpart_num, nullptr, &p) || !p)
      continue;
    // The record the free list comes from: the unallocated one, or the
    // freed one of a partition that keeps its free space there.
    std::span<const uint8_t> pd(p->pd);
    const bool freed = p->free_space_is_freed ||
                       (udf_pd_space(pd, PD_OFF_UNALLOC_BITMAP).len == 0 &&
                        udf_pd_space(pd, PD_OFF_UNALLOC_TABLE).len == 0);
    udf_ad bitmap = udf_pd_space(pd, freed ? PD_OFF_FREED_BITMAP
                                           : PD_OFF_UNALLOC_BITMAP);
    udf_ad table = udf_pd_space(pd, freed ? PD_OFF_FREED_TABLE
                                          : PD_OFF_UNALLOC_TABLE);
    const std::vector<uint8_t>& read_bitmap =
        freed ? p->freed_space_bitmap : p->unalloc_space_bitmap;
    const std::vector<uint8_t>& read_table =
        freed ? p->freed_space_table : p->unalloc_space_table;
    udfck_pctx c;
    c.part = m->vpart_num;
    if (bitmap.len && read_bitmap.empty() && !freed) {
      c.text = "bitmap";
      c.block = bitmap.lb_num;
    } else if (table.len && read_table.empty() && !freed) {
      c.text = "table";
      c.block = table.lb_num;
    } else if (!free_list_empty(p) || (!bitmap.len && !table.len)) {
      continue;
    } else {
      c.text = bitmap.len ? "bitmap" : "table";
      c.block = bitmap.len ? bitmap.lb_num : table.lb_num;
    }
    space_lost_.insert(static_cast<uint16_t>(m->vpart_num));
    if (problem(PR_0_SPACE_LOST, c)) {
      space_remake_ = true;
      final_fixes_++;
    }
  }
}

bool udfck_checker::write_once() const {
  if (lv_->primary->session->disc->sequential) return true;
  for (udf_part_mapping* m = lv_->part_mappings.get(); m; m = m->next.get())
    if (m->type == UDF_PART_MAP_VIRTUAL) return true;
  return false;
}

bool udfck_checker::settle_mode(udfck_mode asked) {
  if (settled_) return checked_only_;
  settled_ = true;
  asked_mode_ = asked;
  write_once_ = write_once();
  FILE* out = rep_->out;
  if (write_once_) {
    if (asked != UDFCK_MODE_NO)
      std::fprintf(out, "%s: write-once volume %s: checked, never written\n",
                   dev_->name.c_str(), volume_name(lv_).c_str());
    checked_only_ = true;
  } else if (asked != UDFCK_MODE_NO && !may_be_written()) {
    std::fprintf(out, "%s: volume %s may not be written (its partition, a "
                      "write-protect flag or its size forbids it): checked "
                      "only\n",
                 dev_->name.c_str(), volume_name(lv_).c_str());
    read_only_ = true;
    checked_only_ = true;
  }
  return checked_only_;
}

void udfck_checker::run() {
  settle_mode(rep_->mode);
  closed_at_start_ = lv_->integrity == UDF_INTEGRITY_CLOSED;
  const udfck_mode mode = asked_mode_;
  const bool preen = mode == UDFCK_MODE_PREEN;
  FILE* out = rep_->out;
  rep_->mode = checked_only_ ? UDFCK_MODE_NO : mode;
  const uint64_t left_before = rep_->left;
  left_before_ = left_before;
  // The faults of the volume structures count against a clean volume too.
  const uint64_t found_before = dev_->found_at_start;

  if (!write_once_) check_integrity_sequence();
  check_fileset();
  check_sparing_tables();
  check_vat();
  if (!write_once_) check_space_records();
  if (!write_once_ && !integrity_damaged_ &&
      lv_->integrity == UDF_INTEGRITY_OPEN) {
    udfck_pctx c;
    c.name = volume_name(lv_);
    close_fix_ = problem(PR_0_LVID_OPEN, c);
    if (close_fix_) final_fixes_++;
  }

  // A closed volume whose free space agrees with its integrity
  // descriptor and whose structures are sound is taken as clean without
  // -f.
  bool agree = closed_at_start_ && rep_->found == found_before;
  uint64_t free_blocks = 0, total_blocks = 0;
  for (udf_part_mapping* m = lv_->part_mappings.get(); m; m = m->next.get()) {
    udf_partition* p = nullptr;
    if (udf_logvol_vpart_to_partition(lv_, m->vpart_num, nullptr, &p) || !p)
      continue;
    if (m->type != UDF_PART_MAP_PHYS && m->type != UDF_PART_MAP_SPARABLE)
      continue;
    const uint64_t part_free = free_bytes(p) / B_;
    free_blocks += part_free;
    total_blocks += p->part_length / B_;
    if (!lvid_.empty() &&
        udf_lvid_free_space(lvid_, static_cast<uint32_t>(m->vpart_num)) !=
            part_free)
      agree = false;
  }
  if (write_once_) agree = false;
  if (agree && !dev_->options->force) {
    char line[256];
    std::snprintf(line, sizeof line, "%s: clean, %u files, %u directories, "
                                     "%llu/%llu blocks free\n",
                  dev_->name.c_str(), lv_->num_files, lv_->num_directories,
                  static_cast<unsigned long long>(free_blocks),
                  static_cast<unsigned long long>(total_blocks));
    dev_->summaries.push_back(line);
    usage_.files = lv_->num_files;
    usage_.directories = lv_->num_directories;
    rep_->mode = mode;
    return;
  }

  for (round_ = 1; round_ <= UDFCK_MAX_ROUNDS; round_++) {
    const bool headers = round_ == 1 && !preen;
    walk();
    if (headers) std::fprintf(out, "Pass 1: Checking entries and extents\n");
    pass1_walk_problems();
    pass1_entries();
    pass1_cross_links();
    if (headers) std::fprintf(out, "Pass 2: Checking directory entries\n");
    pass2_directories();
    if (headers) std::fprintf(out, "Pass 3: Checking connectivity\n");
    pass3_linked_directories();
    pass3_orphans();
    if (headers) std::fprintf(out, "Pass 4: Checking link counts\n");
    pass4_link_counts();
    if (headers) std::fprintf(out, "Pass 5: Checking space and counts\n");
    pass5_space();
    // The counts of a tree that repairs are about to change are looked
    // at once they are made.
    bool tree_repairs = false;
    for (const udfck_repair& r : repairs_)
      tree_repairs = tree_repairs || r.phase != UDFCK_PHASE_VOLUME;
    if (!tree_repairs) pass5_counts();
    if (!make_repairs()) break;
  }
  finish();

  // The summary.
  free_blocks = 0;
  for (udf_part_mapping* m = lv_->part_mappings.get(); m; m = m->next.get()) {
    udf_partition* p = nullptr;
    if (m->type != UDF_PART_MAP_PHYS && m->type != UDF_PART_MAP_SPARABLE)
      continue;
    if (udf_logvol_vpart_to_partition(lv_, m->vpart_num, nullptr, &p) || !p)
      continue;
    free_blocks += free_bytes(p) / B_;
  }
  char line[256];
  std::snprintf(line, sizeof line, "%s: %u files, %u directories, %llu/%llu "
                                   "blocks free\n",
                dev_->name.c_str(), usage_.files, usage_.directories,
                static_cast<unsigned long long>(free_blocks),
                static_cast<unsigned long long>(total_blocks));
  dev_->summaries.push_back(line);
  rep_->mode = mode;
}
