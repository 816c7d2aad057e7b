// Passes 3 and 5 over the space: the blocks the tree uses against the
// free lists (loaded from the space bitmaps or tables), the entries found
// in blocks recorded in use that nothing names (moved to /lost+found),
// and the counts of the integrity descriptor; and the end of a check,
// which writes the space, the counts and the integrity once.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "udf/disc/udf_disc.h"
#include "udf/disc/udf_session_cache.h"
#include "udf/file/udf_free_space.h"
#include "udf/file/udf_node.h"
#include "udf/file/udf_space_alloc.h"
#include "udf/mount/udf_sync.h"
#include "udf/ondisc/ecma167.h"
#include "udf/ondisc/udf_endian.h"
#include "udf/ondisc/udf_file_desc.h"
#include "udf/ondisc/udf_tag.h"
#include "udf/ondisc/udf_vol_desc.h"
#include "udf/volume/udf_integrity.h"
#include "udf/volume/udf_logvol_io.h"
#include "udf/volume/udf_translate.h"
#include "udfck/checker.h"

namespace {

constexpr const char WHAT[] = "udfck space";

// Blocks read at a time when leaked space is searched for entries.
constexpr uint32_t SCAN_BLOCKS = 32;
// Bytes of an orphaned directory read for the names it holds.
constexpr uint64_t ORPHAN_DIR_BYTES = 1 << 20;

bool served(const udf_part_mapping* m) {
  return m->type == UDF_PART_MAP_PHYS || m->type == UDF_PART_MAP_SPARABLE;
}

// [from, to) block ranges, sorted and disjoint.
using ranges = std::vector<std::pair<uint64_t, uint64_t>>;

// The parts of `a` that `b` does not cover.
ranges subtract(const ranges& a, const ranges& b) {
  ranges out;
  size_t j = 0;
  for (auto [from, to] : a) {
    while (j < b.size() && b[j].second <= from) j++;
    size_t k = j;
    while (from < to) {
      if (k >= b.size() || b[k].first >= to) {
        out.emplace_back(from, to);
        break;
      }
      if (b[k].first > from) out.emplace_back(from, b[k].first);
      from = std::max(from, b[k].second);
      k++;
    }
  }
  return out;
}

ranges of_map(const std::map<uint32_t, uint64_t>& m) {
  ranges r;
  for (auto [from, to] : m) r.emplace_back(from, to);
  return r;
}

bool inside(const ranges& r, uint64_t from, uint64_t to) {
  auto it = std::upper_bound(r.begin(), r.end(), std::make_pair(from, UINT64_MAX));
  if (it == r.begin()) return false;
  --it;
  return it->first <= from && to <= it->second;
}

// An entry found in leaked space.
struct orphan {
  uint16_t vpart = 0;
  uint32_t lb = 0;
  uint8_t file_type = 0;
  uint64_t unique_id = 0;
  uint64_t size = 0;
  ranges blocks;  // the entry's block and its extents' (and AEDs')
  std::vector<uint8_t> desc;
};

}  // namespace

uint64_t udfck_checker::partition_blocks(uint16_t vpart) const {
  udf_part_mapping* m = nullptr;
  udf_partition* p = nullptr;
  if (udf_logvol_vpart_to_partition(lv_, vpart, &m, &p) || !m || !p) return 0;
  if (m->type == UDF_PART_MAP_VIRTUAL) return m->vat_entries;
  return p->part_length / B_;
}

std::map<uint16_t, std::map<uint32_t, uint64_t>> udfck_checker::in_use() const {
  std::map<uint16_t, std::map<uint32_t, uint64_t>> all = usage_.used;
  for (const auto& [vpart, blocks] : kept_) {
    std::map<uint32_t, uint64_t>& m = all[vpart];
    for (auto [from, to] : blocks) {
      // Merged into the disjoint, non-touching ranges of m.
      uint64_t a = from, b = to;
      auto it = m.upper_bound(static_cast<uint32_t>(a));
      if (it != m.begin() && std::prev(it)->second >= a) --it;
      while (it != m.end() && it->first <= b) {
        a = std::min<uint64_t>(a, it->first);
        b = std::max(b, it->second);
        it = m.erase(it);
      }
      m.emplace(static_cast<uint32_t>(a), b);
    }
  }
  return all;
}

void udfck_checker::pass3_orphans() {
  accounted_ = usage_.accounted() && !rootless_;
  used_free_.clear();
  leaked_.clear();
  kept_.clear();
  std::set<uint32_t> unwritten;
  for (const udf_walk_problem& p : usage_.problems)
    if (p.code == UDF_WALK_NO_ENTRY) unwritten.insert(p.owner);

  // The claims by partition reference, in block order.
  std::map<uint16_t, std::vector<const udf_block_claim*>> claims;
  for (const udf_block_claim& c : usage_.claims)
    if (!unwritten.count(c.owner)) claims[c.vpart_num].push_back(&c);
  for (auto& [v, list] : claims)
    std::sort(list.begin(), list.end(),
              [](const udf_block_claim* a, const udf_block_claim* b) {
                return a->lb_num < b->lb_num;
              });

  std::map<uint16_t, ranges> leaked;
  for (udf_part_mapping* m = lv_->part_mappings.get(); m; m = m->next.get()) {
    if (!served(m)) continue;
    udf_partition* p = nullptr;
    if (udf_logvol_vpart_to_partition(lv_, m->vpart_num, nullptr, &p) || !p)
      continue;
    const uint16_t vpart = static_cast<uint16_t>(m->vpart_num);
    // Its free list was never read: it is made again from the tree.
    if (space_lost_.count(vpart)) continue;
    ranges free_r, inuse_r;
    udf_mutex_lock(&p->partition_space_mutex);
    uint64_t at = 0;
    for (const udf_allocentry& e : p->unalloc_space_list) {
      uint64_t n = e.len / B_;
      if (n) (e.type == UDF_EXT_FREE ? free_r : inuse_r).emplace_back(at, at + n);
      at += n;
    }
    udf_mutex_unlock(&p->partition_space_mutex);
    auto merge = [](ranges& r) {
      ranges out;
      for (auto x : r)
        if (!out.empty() && out.back().second == x.first)
          out.back().second = x.second;
        else
          out.push_back(x);
      r = out;
    };
    merge(free_r);
    merge(inuse_r);

    // Used by the tree, recorded free.
    for (const udf_block_claim* c : claims[vpart]) {
      uint64_t from = c->lb_num, to = uint64_t{c->lb_num} + c->num_lb;
      auto it = std::upper_bound(free_r.begin(), free_r.end(),
                                 std::make_pair(from, UINT64_MAX));
      if (it != free_r.begin()) --it;
      for (; it != free_r.end() && it->first < to; ++it) {
        uint64_t a = std::max(from, it->first), b = std::min(to, it->second);
        if (a >= b) continue;
        if (!used_free_.empty() && used_free_.back().vpart == vpart &&
            used_free_.back().owner == c->owner && used_free_.back().to >= a) {
          used_free_.back().to =
              std::max<uint32_t>(used_free_.back().to, static_cast<uint32_t>(b));
          continue;
        }
        used_free_.push_back({vpart, static_cast<uint32_t>(a),
                              static_cast<uint32_t>(b), c->owner});
      }
    }
    // Recorded in use, used by nothing.
    if (accounted_) {
      auto used = usage_.used.find(vpart);
      leaked[vpart] = subtract(
          inuse_r, used == usage_.used.end() ? ranges() : of_map(used->second));
    }
  }
  if (!accounted_) return;

  // Entries in the leaked space: a closed volume should have none, and a
  // repair that cut a directory or took a name away leaves its entries
  // there.  (A volume left open by its writer holds the blocks it gave
  // back since its last sync as leaked: their entries are files removed
  // since, and are not brought back.)
  std::map<uint16_t, ranges> kept;
  if (closed_at_start_ || disconnected_) {
    std::vector<orphan> found;
    std::vector<uint8_t> buf;
    for (auto& [vpart, list] : leaked) {
      for (auto [from, to] : list) {
        for (uint64_t b = from; b < to; b += SCAN_BLOCKS) {
          uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(SCAN_BLOCKS, to - b));
          buf.assign(size_t{n} * B_, 0);
          uint32_t got = 0;
          read_logvol_run(lv_, vpart, static_cast<uint32_t>(b), n, WHAT, buf, &got);
          for (uint32_t i = 0; i < got; i++) {
            std::span<const uint8_t> d(buf.data() + size_t{i} * B_, B_);
            uint16_t id = udf_tag_id(d);
            if ((id != TAGID_FE && id != TAGID_EFE) ||
                udf_check_tag_checksum(d) || udf_tag_loc(d) != b + i ||
                udf_check_tag_crc(d) || !udf_fentry_fits(d))
              continue;
            orphan o;
            o.vpart = vpart;
            o.lb = static_cast<uint32_t>(b + i);
            o.file_type = udf_get_icb_tag(d).file_type;
            const udf_fentry_layout* l = udf_fentry_layout_of(d);
            o.unique_id = get_le64(d, l->unique_id);
            o.size = get_le64(d, l->info_len);
            o.desc.assign(d.begin(), d.end());
            o.blocks.emplace_back(o.lb, o.lb + 1);
            found.push_back(std::move(o));
          }
        }
      }
    }
    // Their extents must lie in leaked space too (and only extents
    // recorded in their entry are followed: an orphan with AEDs keeps
    // them, as used blocks, until it is named again).
    std::set<uint64_t> named;  // locations the orphans name
    std::vector<orphan> sound;
    for (orphan& o : found) {
      int type = udf_icb_alloc_type(udf_get_icb_tag(o.desc).flags);
      bool good = true;
      uint64_t covered = 0;
      if (type == UDF_ICB_SHORT_ALLOC || type == UDF_ICB_LONG_ALLOC) {
        udf_ad_cursor cur;
        udf_ad_cursor_init(&cur, udf_fentry_ads(o.desc), type, o.vpart);
        udf_ad ad;
        while (good && udf_ad_next(&cur, &ad) == 0) {
          if (ad.len == 0) continue;
          if (ad.type == UDF_EXT_REDIRECT) {
            good = false;  // AEDs: not followed (see above)
            break;
          }
          covered += ad.len;
          if (ad.type == UDF_EXT_FREE) continue;
          uint64_t end = uint64_t{ad.lb_num} + (uint64_t{ad.len} + B_ - 1) / B_;
          auto l = leaked.find(ad.part);
          good = l != leaked.end() && inside(l->second, ad.lb_num, end);
          if (good) o.blocks.emplace_back(ad.lb_num, end);
        }
      } else if (type != UDF_ICB_INTERN_ALLOC) {
        good = false;
      }
      (void)covered;
      if (!good) continue;
      // What it names: its attribute file and stream directory, and in a
      // directory the entries of its FIDs.
      const udf_fentry_layout* l = udf_fentry_layout_of(o.desc);
      udf_ad ea = udf_get_long_ad(o.desc, l->ea_icb);
      if (ea.len) named.insert(udfck_key(ea.part, ea.lb_num));
      if (l->streamdir_icb) {
        udf_ad sd = udf_get_long_ad(o.desc, l->streamdir_icb);
        if (sd.len) named.insert(udfck_key(sd.part, sd.lb_num));
      }
      if (udf_file_type_is_dir(o.file_type)) {
        std::vector<uint8_t> data;
        if (type == UDF_ICB_INTERN_ALLOC) {
          std::span<const uint8_t> e = udf_fentry_ads(o.desc);
          data.assign(e.begin(), e.begin() + std::min<uint64_t>(e.size(), o.size));
        } else {
          udf_ad_cursor cur;
          udf_ad_cursor_init(&cur, udf_fentry_ads(o.desc), type, o.vpart);
          udf_ad ad;
          while (udf_ad_next(&cur, &ad) == 0 && data.size() < ORPHAN_DIR_BYTES &&
                 data.size() < o.size) {
            if (ad.len == 0 || ad.type != UDF_EXT_RECORDED) continue;
            uint32_t n = static_cast<uint32_t>((uint64_t{ad.len} + B_ - 1) / B_);
            std::vector<uint8_t> chunk(size_t{n} * B_);
            uint32_t got = 0;
            read_logvol_run(lv_, ad.part, ad.lb_num, n, WHAT, chunk, &got);
            data.insert(data.end(), chunk.begin(),
                        chunk.begin() + std::min<uint64_t>(ad.len, size_t{got} * B_));
          }
          if (data.size() > o.size) data.resize(o.size);
        }
        for (size_t at = 0; at + FID_FIXED_SIZE <= data.size();) {
          std::span<const uint8_t> f(data.data() + at, data.size() - at);
          if (udf_tag_id(f) != TAGID_FID || udf_check_tag_checksum(f)) break;
          uint32_t len = udf_fid_length(udf_fid_l_iu(f), udf_fid_l_fi(f));
          if (len > f.size()) break;
          uint8_t ch = udf_fid_characteristics(f);
          udf_ad icb = udf_fid_icb(f);
          if (!(ch & (UDF_FID_DELETED | UDF_FID_PARENT)) && icb.len)
            named.insert(udfck_key(icb.part, icb.lb_num));
          at += len;
        }
      }
      sound.push_back(std::move(o));
    }
    for (const orphan& o : sound) {
      for (auto r : o.blocks) kept[o.vpart].push_back(r);
      if (named.count(udfck_key(o.vpart, o.lb))) continue;  // comes along
      switch (o.file_type) {
        case UDF_ICB_FILETYPE_DIRECTORY:
        case UDF_ICB_FILETYPE_RANDOMACCESS:
        case UDF_ICB_FILETYPE_BLOCKDEVICE:
        case UDF_ICB_FILETYPE_CHARDEVICE:
        case UDF_ICB_FILETYPE_FIFO:
        case UDF_ICB_FILETYPE_SOCKET:
        case UDF_ICB_FILETYPE_SYMLINK:
          break;
        default:
          continue;  // not a file of a directory: stays as it is
      }
      udfck_pctx c;
      c.block = o.lb;
      c.part = o.vpart;
      c.text = udf_file_type_is_dir(o.file_type)
                   ? "a directory"
                   : "a file of " + std::to_string(o.size) +
                         (o.size == 1 ? " byte" : " bytes");
      c.name = "#" + std::to_string(o.unique_id);
      if (!problem(PR_3_ORPHAN, c)) continue;
      const uint16_t vpart = o.vpart;
      const uint32_t lb = o.lb;
      const uint8_t ftype = o.file_type;
      const std::string name = c.name;
      queue(UDFCK_PHASE_NODES, [this, vpart, lb, ftype, name](std::string* why) {
        return link_orphan(vpart, lb, ftype, name, why);
      });
    }
    for (auto& [v, r] : kept) {
      std::sort(r.begin(), r.end());
      for (auto [from, to] : r) {
        auto& m = kept_[v];
        uint64_t& end = m[static_cast<uint32_t>(from)];
        end = std::max(end, to);
      }
    }
  }
  for (auto& [vpart, list] : leaked) {
    auto k = kept.find(vpart);
    ranges left = k == kept.end() ? list : subtract(list, k->second);
    for (auto [from, to] : left)
      leaked_.push_back({vpart, static_cast<uint32_t>(from),
                         static_cast<uint32_t>(to), 0});
  }
}

void udfck_checker::pass5_space() {
  for (const span_of& s : used_free_) {
    udfck_pctx c;
    c.block = s.from;
    c.end = s.to - 1;
    c.part = s.vpart;
    c.path = path(s.owner);
    bool again = false;
    bool yes = problem(PR_5_USED_FREE, c, &again);
    if (!yes) used_free_refused_ = true;
    if (yes && !again) {
      space_fix_ = true;
      final_fixes_++;
    }
  }
  for (const span_of& s : leaked_) {
    udfck_pctx c;
    c.block = s.from;
    c.end = s.to - 1;
    c.part = s.vpart;
    bool again = false;
    bool yes = problem(PR_5_LEAKED, c, &again);
    if (!yes) leaks_refused_ = true;
    if (yes && !again) {
      space_fix_ = true;
      final_fixes_++;
    }
  }
}

void udfck_checker::pass5_counts() {
  if (write_once_) {
    for (udf_part_mapping* m = lv_->part_mappings.get(); m; m = m->next.get()) {
      if (m->type != UDF_PART_MAP_VIRTUAL || m->vat_buf.empty() || !m->vat_node)
        continue;
      udf_vat vat;
      if (udf_parse_vat(m->vat_buf, m->vat_node->file_type, &vat) ||
          !vat.has_header)
        continue;
      udfck_pctx c;
      if (vat.num_files != usage_.files) {
        c.have = vat.num_files;
        c.want = usage_.files;
        c.text = "files";
        problem(PR_0_VAT_COUNTS, c);
      }
      if (vat.num_dirs != usage_.directories) {
        c.have = vat.num_dirs;
        c.want = usage_.directories;
        c.text = "directories";
        problem(PR_0_VAT_COUNTS, c);
      }
    }
    return;
  }
  auto ask = [&](udfck_code code, udfck_pctx& c, bool* fix) {
    bool again = false;
    bool yes = problem(code, c, &again);
    if (yes && !again) count_fixes_++;
    if (yes) *fix = true;
  };
  if (!integrity_damaged_ && !rootless_) {
    udfck_pctx c;
    c.key = "files";
    if (lv_->num_files != usage_.files) {
      c.have = lv_->num_files;
      c.want = usage_.files;
      ask(PR_5_FILE_COUNT, c, &counts_fix_);
    }
    c.key = "directories";
    if (lv_->num_directories != usage_.directories) {
      c.have = lv_->num_directories;
      c.want = usage_.directories;
      ask(PR_5_DIR_COUNT, c, &counts_fix_);
    }
    // The free blocks each partition will have: all but those the tree
    // uses, when the walk saw them all; else what the list says now,
    // less what is found used.
    for (udf_part_mapping* m = lv_->part_mappings.get(); m && !lvid_.empty();
         m = m->next.get()) {
      if (!served(m)) continue;
      udf_partition* p = nullptr;
      if (udf_logvol_vpart_to_partition(lv_, m->vpart_num, nullptr, &p) || !p)
        continue;
      uint32_t recorded =
          udf_lvid_free_space(lvid_, static_cast<uint32_t>(m->vpart_num));
      const uint16_t vpart = static_cast<uint16_t>(m->vpart_num);
      if (recorded == UDF_LVID_FREE_UNKNOWN ||
          static_cast<uint32_t>(m->vpart_num) >= udf_lvid_parts_present(lvid_) ||
          space_lost_.count(vpart))
        continue;
      udf_mutex_lock(&p->partition_space_mutex);
      uint64_t list_blocks = udf_extent_list_length(p->unalloc_space_list) / B_;
      uint64_t free_now = p->unalloc_space / B_;
      udf_mutex_unlock(&p->partition_space_mutex);
      uint64_t want = free_now;
      if (accounted_ && !leaks_refused_) {
        uint64_t used = 0;
        const auto all = in_use();
        auto u = all.find(vpart);
        if (u != all.end())
          for (auto [from, to] : u->second)
            if (from < list_blocks) used += std::min<uint64_t>(to, list_blocks) - from;
        want = list_blocks - used;
      } else {
        for (const span_of& s : used_free_)
          if (s.vpart == vpart) want -= std::min<uint64_t>(want, s.to - s.from);
      }
      if (want == recorded) continue;
      c.key = "free " + std::to_string(vpart);
      c.part = vpart;
      c.have = recorded;
      c.want = want;
      ask(PR_5_FREE_COUNT, c, &counts_fix_);
    }
  }
  if (usage_.max_unique_id >= lv_->next_unique_id) {
    udfck_pctx c;
    c.key = "unique";
    c.have = lv_->next_unique_id;
    c.want = usage_.max_unique_id;
    ask(PR_5_UNIQUE_ID, c, &unique_fix_);
  }
}

udf_mountpoint* udfck_checker::mountpoint_of(uint32_t owner) const {
  uint32_t o = owner;
  for (int steps = 0; o && steps < 100000; steps++) {
    const udf_walk_reach& r = usage_.reached[o];
    if (r.parent == 0) break;
    o = r.parent;
  }
  if (o && o < usage_.reached.size()) {
    const udf_ad& icb = usage_.reached[o].icb;
    for (udf_mountpoint* mp = lv_->mountpoints.get(); mp;
         mp = mp->logvol_next.get()) {
      udf_ad root = udf_fsd_root_icb(mp->fsd);
      udf_ad sd = udf_fsd_streamdir_icb(mp->fsd);
      if ((root.part == icb.part && root.lb_num == icb.lb_num) ||
          (sd.len && sd.part == icb.part && sd.lb_num == icb.lb_num))
        return mp;
    }
  }
  return lv_->mountpoints.get();
}

void udfck_checker::finish() {
  if (!dev_->may_write || write_once_ || read_only_) return;
  // Preen mode that leaves faults for -y changes no count: they are
  // counted again once those are mended.
  if (rep_->mode == UDFCK_MODE_PREEN && rep_->needs_yes) {
    for (uint64_t i = 0; i < count_fixes_; i++) udfck_repair_failed(rep_, "");
    count_fixes_ = 0;
    counts_fix_ = unique_fix_ = false;
  }
  final_fixes_ += count_fixes_;
  count_fixes_ = 0;
  const bool asked = final_fixes_ > 0;
  if (!changed_ && !asked && !space_fix_) return;

  // A repair in the last round leaves a tree the walk has not seen.
  if (round_ > UDFCK_MAX_ROUNDS) walk();

  std::string why;
  auto fail_all = [&](const std::string& reason) {
    for (uint64_t i = 0; i < final_fixes_; i++)
      udfck_repair_failed(rep_, i == 0 ? reason : std::string());
    final_fixes_ = 0;
  };
  if (!prepare_writing(&why)) {
    fail_all("cannot write the volume: " + why);
    return;
  }
  int error = 0;
  const bool exact = usage_.accounted() && !rootless_ && !leaks_refused_ &&
                     !used_free_refused_;
  const auto used = in_use();
  for (uint16_t vpart : space_lost_) {
    if (!error) error = udf_repair_new_free_list(lv_, vpart);
    // Made again only from the whole tree (prepare_writing saw to it).
    if (!error)
      error = udf_repair_set_free_space(lv_, used, nullptr);
  }
  if (error) {
    fail_all(std::string("making the free space again: ") +
             std::strerror(error));
    return;
  }
  if (exact)
    error = udf_repair_set_free_space(lv_, used, nullptr);
  else if (!used_free_refused_)
    error = udf_repair_mark_used(lv_, used, nullptr);
  if (error) {
    fail_all(std::string("setting the free space: ") + std::strerror(error));
    return;
  }
  // A new integrity descriptor in place of a damaged sequence counts the
  // tree, as one after repairs does.
  const bool recount = counts_fix_ || changed_ || lvid_fix_;
  if (recount && !rootless_) {
    lv_->num_files = usage_.files;
    lv_->num_directories = usage_.directories;
  }
  if (unique_fix_ ||
      (recount && usage_.max_unique_id >= lv_->next_unique_id)) {
    lv_->next_unique_id = usage_.max_unique_id;
    udf_next_unique_id(lv_);
  }
  // Recorded closed only when nothing is left that this volume had (a
  // volume closed before is closed again: its faults were there then).
  const bool close = rep_->left == left_before_ || closed_at_start_;
  if (close) {
    error = udf_sync_logvol(lv_);
  } else {
    error = udf_write_space_tables(lv_);
    udf_sync_logvol_caches(lv_);
    int flushed = udf_flush_disc(lv_->primary->session->disc);
    if (!error) error = flushed;
    if (!error && lv_->write_failures) error = EIO;
    // The dismount would sync and close it.
    lv_->writable = false;
    for (udf_mountpoint* mp = lv_->mountpoints.get(); mp;
         mp = mp->logvol_next.get())
      mp->writable = false;
  }
  if (error) {
    dev_->errors |= UDFCK_EXIT_ERROR;
    fail_all(std::string("writing the space and the integrity: ") +
             std::strerror(error));
    return;
  }
  for (uint64_t i = 0; i < final_fixes_; i++) udfck_repaired(rep_);
  final_fixes_ = 0;
  changed_ = true;
}
