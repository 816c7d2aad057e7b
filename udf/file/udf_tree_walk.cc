// The blocks a logical volume uses: see udf_tree_walk.h.
#include "udf/file/udf_tree_walk.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iterator>
#include <new>
#include <set>
#include <unordered_map>
#include <utility>

#include "udf/ondisc/udf_endian.h"
#include "udf/ondisc/udf_file_desc.h"
#include "udf/volume/udf_logvol_io.h"
#include "udf/volume/udf_fileset.h"
#include "udf/file/udf_node.h"
#include "udf/ondisc/udf_tag.h"
#include "udf/volume/udf_translate.h"
#include "udf/ondisc/udf_unicode.h"
#include "udf/ondisc/udf_vol_desc.h"

namespace {

constexpr const char WHAT[] = "Tree walk";

// Blocks read at a time from a directory's data.
constexpr uint32_t DIR_READ_BLOCKS = 32;

uint64_t location_key(uint16_t vpart, uint32_t lb) {
  return (uint64_t{vpart} << 32) | lb;
}

// How an entry was reached: what its data is and whether it is counted.
enum role : uint8_t {
  ROLE_ROOT = UDF_WALK_ROOT,
  ROLE_NAMED = UDF_WALK_NAMED,
  ROLE_STREAMDIR = UDF_WALK_STREAMDIR,
  ROLE_STREAM = UDF_WALK_STREAM,
  ROLE_ATTRIBUTES = UDF_WALK_ATTRIBUTES,
};

struct pending {
  udf_ad icb;
  uint32_t parent = 0;  // owner index of whoever named it
  std::string path;
  role how = ROLE_NAMED;
};

// A claimed range of one partition reference; ranges are disjoint.
struct piece {
  uint64_t end = 0;
  uint32_t claim = 0;
};

const char* use_name(uint8_t use) {
  switch (use) {
    case UDF_USE_FILESET: return "file set descriptor";
    case UDF_USE_SPACE_BITMAP: return "space bitmap";
    case UDF_USE_SPACE_TABLE: return "space table";
    case UDF_USE_ENTRY: return "entry";
    case UDF_USE_INDIRECT: return "indirect entry";
    case UDF_USE_AED: return "allocation extent descriptor";
    case UDF_USE_DATA: return "data";
    case UDF_USE_DIRECTORY: return "directory data";
  }
  return "use";
}

std::string shown(const std::string& owner) {
  return owner.empty() ? std::string("/") : owner;
}

class walker {
 public:
  walker(udf_log_vol* lv, udf_tree_usage* u, const udf_walk_hooks* hooks)
      : lv_(lv), u_(u), hooks_(hooks), B_(lv->lb_size) {}

  void run();

 private:
  uint32_t add_owner(std::string path, const udf_walk_reach& reach) {
    u_->owners.push_back(std::move(path));
    u_->reached.push_back(reach);
    return static_cast<uint32_t>(u_->owners.size() - 1);
  }
  void problem(int code, uint32_t owner, uint16_t vpart, uint32_t lb,
               const std::string& what);
  uint64_t partition_blocks(uint16_t vpart, bool* known);
  void walk_metadata_files(const udf_part_mapping* m);
  bool claim(uint16_t vpart, uint32_t lb, uint64_t n, uint8_t use,
             uint8_t ext_type, uint32_t owner);
  bool read_desc(uint16_t vpart, uint32_t lb, uint32_t owner,
                 const char* what, std::vector<uint8_t>* desc,
                 bool named = false);
  bool walk_ads(std::span<const uint8_t> area, int alloc_type, uint16_t part,
                uint32_t owner, uint8_t use, bool free_list,
                std::vector<udf_walk_extent>* data);
  void walk_space(udf_part_mapping* m, udf_partition* p);
  void walk_fileset_sequence();
  void walk_entry(const pending& p);
  void walk_directory(const pending& p, uint32_t owner,
                      std::span<const uint8_t> embedded,
                      const std::vector<udf_walk_extent>& data, uint64_t length,
                      bool streams);
  bool take_fids(std::vector<uint8_t>* buf, size_t* head, bool final,
                 const pending& dir, uint32_t owner, bool streams);
  void name(const pending& dir, uint32_t owner, std::span<const uint8_t> fid,
            bool streams);
  void queue(pending p, bool is_dir_fid);

  udf_log_vol* lv_;
  udf_tree_usage* u_;
  const udf_walk_hooks* hooks_;
  const uint32_t B_;
  std::map<uint16_t, std::map<uint32_t, piece>> pieces_;
  // Entries queued or walked, by first location: true for directories.
  std::unordered_map<uint64_t, bool> seen_;
  std::deque<pending> queue_;
  bool several_filesets_ = false;
  // Blocks the walk may still read: a few times what the volume holds.
  // Only an image whose entries share their AEDs or directory data over
  // and over needs more, and it is damaged already.
  uint64_t budget_ = 0;
  bool exhausted_ = false;
  bool spend(uint64_t blocks);
};

bool walker::spend(uint64_t blocks) {
  if (exhausted_) return false;
  if (blocks <= budget_) {
    budget_ -= blocks;
    return true;
  }
  exhausted_ = true;
  problem(UDF_WALK_CHAIN, 0, 0, 0,
          "the tree reads more blocks than the volume holds (shared "
          "descriptors or directory data); walk stopped");
  return false;
}

void walker::problem(int code, uint32_t owner, uint16_t vpart, uint32_t lb,
                     const std::string& what) {
  u_->problems_total++;
  bool hides = code != UDF_WALK_NO_ENTRY;
  if (hides) u_->problems_hiding_use++;
  if (u_->problems.size() >= UDF_WALK_MAX_PROBLEMS) return;
  udf_walk_problem p;
  p.code = code;
  p.hides_use = hides;
  p.owner = owner;
  p.vpart_num = vpart;
  p.lb_num = lb;
  p.message = (owner ? shown(u_->owners[owner]) : u_->owners[0]) + ": " + what;
  u_->problems.push_back(std::move(p));
}

// The blocks partition reference `vpart` addresses: its partition's for
// physical and sparable mappings, the VAT's entries for a virtual one;
// *known false for anything else.
uint64_t walker::partition_blocks(uint16_t vpart, bool* known) {
  *known = false;
  udf_part_mapping* m = nullptr;
  udf_partition* p = nullptr;
  if (udf_logvol_vpart_to_partition(lv_, vpart, &m, &p) || !m || !p) return 0;
  switch (m->type) {
    case UDF_PART_MAP_PHYS:
    case UDF_PART_MAP_SPARABLE:
      *known = true;
      return p->part_length / B_;
    case UDF_PART_MAP_VIRTUAL:
      *known = true;
      return m->vat_entries;
    case UDF_PART_MAP_META:
      *known = true;
      return m->meta_blocks.load();
  }
  return 0;
}

bool walker::claim(uint16_t vpart, uint32_t lb, uint64_t n, uint8_t use,
                   uint8_t ext_type, uint32_t owner) {
  if (n == 0) return true;
  bool known;
  uint64_t blocks = partition_blocks(vpart, &known);
  const uint64_t end = uint64_t{lb} + n;
  if (!known || end > blocks) {
    problem(UDF_WALK_OUTSIDE, owner, vpart, lb,
            std::string(use_name(use)) + " at blocks " + std::to_string(lb) +
                "+" + std::to_string(n) + " of partition reference " +
                std::to_string(vpart) +
                (known ? " lies outside its partition"
                       : " has no partition that can be walked"));
    return false;
  }
  udf_block_claim c;
  c.vpart_num = vpart;
  c.lb_num = lb;
  c.num_lb = static_cast<uint32_t>(n);
  c.use = use;
  c.ext_type = ext_type;
  c.owner = owner;
  u_->claims.push_back(c);
  const uint32_t index = static_cast<uint32_t>(u_->claims.size() - 1);

  // Overlapping pieces are merged into one of this claim: each piece is
  // erased at most once, so a hostile image of many overlaps costs no
  // more than one of few.
  std::map<uint32_t, piece>& m = pieces_[vpart];
  auto it = m.upper_bound(lb);
  if (it != m.begin() && std::prev(it)->second.end > lb) --it;
  if (it == m.end() || it->first >= end) {
    m.emplace(lb, piece{end, index});
    return true;
  }
  const udf_block_claim& other = u_->claims[it->second.claim];
  uint64_t from = std::max<uint64_t>(lb, it->first);
  uint64_t to = std::min(end, it->second.end);
  problem(UDF_WALK_CLAIMED_TWICE, owner, vpart, static_cast<uint32_t>(from),
          "blocks " + std::to_string(from) + "-" + std::to_string(to - 1) +
              " of partition reference " + std::to_string(vpart) + " (" +
              use_name(use) + ") are also the " + use_name(other.use) +
              " of " + shown(u_->owners[other.owner]));
  uint32_t first = std::min(lb, it->first);
  uint64_t last = end;
  while (it != m.end() && it->first < end) {
    last = std::max(last, it->second.end);
    it = m.erase(it);
  }
  m.emplace(first, piece{last, index});
  return true;
}

// Reads the descriptor at `lb` of `vpart` for `owner`; a failure, or a
// descriptor recorded for another location, is a problem.  With `named`
// (the block a FID or an FSD names as an entry) a block never written is
// the lesser problem UDF_WALK_NO_ENTRY, and the block is claimed.
bool walker::read_desc(uint16_t vpart, uint32_t lb, uint32_t owner,
                       const char* what, std::vector<uint8_t>* desc,
                       bool named) {
  desc->clear();
  if (!spend(1)) return false;
  int error = udf_read_logvol_descriptor(lv_, vpart, lb, WHAT, desc);
  if (named && !error && desc->size() >= UDF_TAG_SIZE &&
      std::all_of(desc->begin(), desc->begin() + UDF_TAG_SIZE,
                  [](uint8_t b) { return b == 0; })) {
    // Named, never written: keep the block from being handed out, or a
    // new entry there would answer to this name too.
    problem(UDF_WALK_NO_ENTRY, owner, vpart, lb,
            "its entry at block " + std::to_string(lb) + " was never written");
    claim(vpart, lb, 1, UDF_USE_ENTRY, UDF_EXT_RECORDED, owner);
    return false;
  }
  if (error || desc->empty()) {
    problem(UDF_WALK_UNREADABLE, owner, vpart, lb,
            std::string(what) + " at block " + std::to_string(lb) +
                " of partition reference " + std::to_string(vpart) +
                " cannot be read (" + strerror(error ? error : EIO) + ")");
    return false;
  }
  if (udf_tag_loc(*desc) != lb) {
    problem(UDF_WALK_WRONG_DESCRIPTOR, owner, vpart, lb,
            std::string(what) + " at block " + std::to_string(lb) +
                " is recorded for block " +
                std::to_string(udf_tag_loc(*desc)));
    return false;
  }
  return true;
}

// Walks a run of allocation descriptors and the AEDs it continues in,
// claiming the AEDs and, unless `free_list` (a space table's extents are
// free space), every recorded or allocated extent as `use`; appends every
// extent with a length to *data.  False when the chain could not be
// walked to its end (reported).
bool walker::walk_ads(std::span<const uint8_t> area, int alloc_type,
                      uint16_t part, uint32_t owner, uint8_t use,
                      bool free_list, std::vector<udf_walk_extent>* data) {
  std::vector<uint8_t> aed;
  std::set<uint64_t> chain;
  int descriptors = 0;
  int empty = 0;
  for (;;) {
    udf_ad_cursor cur;
    udf_ad_cursor_init(&cur, area, alloc_type, part);
    udf_ad ad;
    udf_ad next;
    bool more = false, any = false;
    while (udf_ad_next(&cur, &ad) == 0) {
      if (ad.type == UDF_EXT_REDIRECT) {
        next = ad;
        more = true;
        break;
      }
      if (ad.len == 0) continue;
      any = true;
      if (data) data->push_back({ad.part, ad.lb_num, ad.len, ad.type});
      if (free_list || ad.type == UDF_EXT_FREE) continue;
      claim(ad.part, ad.lb_num, (uint64_t{ad.len} + B_ - 1) / B_, use,
            ad.type, owner);
    }
    if (!more) return true;
    empty = any ? 0 : empty + 1;
    if (++descriptors > UDF_NODE_MAX_DESCRIPTORS ||
        empty > UDF_NODE_MAX_EMPTY_CONTINUATIONS ||
        !chain.insert(location_key(next.part, next.lb_num)).second) {
      problem(UDF_WALK_CHAIN, owner, next.part, next.lb_num,
              "its allocation extent descriptors loop or run beyond " +
                  std::to_string(UDF_NODE_MAX_DESCRIPTORS));
      return false;
    }
    if (!read_desc(next.part, next.lb_num, owner,
                   "an allocation extent descriptor", &aed))
      return false;
    if (udf_tag_id(aed) != TAGID_AED) {
      problem(UDF_WALK_WRONG_DESCRIPTOR, owner, next.part, next.lb_num,
              "block " + std::to_string(next.lb_num) +
                  " holds no allocation extent descriptor (tag " +
                  std::to_string(udf_tag_id(aed)) + ")");
      return false;
    }
    uint64_t n = std::max<uint64_t>(1, (uint64_t{next.len} + B_ - 1) / B_);
    claim(next.part, next.lb_num, n, free_list ? UDF_USE_SPACE_TABLE
                                               : UDF_USE_AED,
          UDF_EXT_RECORDED, owner);
    area = udf_aed_ads(aed);
    part = next.part;
  }
}

// The space bitmaps and tables of partition `p` through mapping `m`.
void walker::walk_space(udf_part_mapping* m, udf_partition* p) {
  const uint16_t vpart = static_cast<uint16_t>(m->vpart_num);
  for (size_t off : {PD_OFF_UNALLOC_TABLE, PD_OFF_UNALLOC_BITMAP,
                     PD_OFF_FREED_TABLE, PD_OFF_FREED_BITMAP}) {
    udf_ad ad = udf_pd_space(p->pd, off);
    if (ad.len == 0) continue;
    uint64_t n = (uint64_t{ad.len} + B_ - 1) / B_;
    if (off == PD_OFF_UNALLOC_BITMAP || off == PD_OFF_FREED_BITMAP) {
      claim(vpart, ad.lb_num, n, UDF_USE_SPACE_BITMAP, UDF_EXT_RECORDED, 0);
      continue;
    }
    std::vector<uint8_t> use;
    if (!read_desc(vpart, ad.lb_num, 0, "a space table", &use)) continue;
    if (udf_tag_id(use) != TAGID_USE) {
      problem(UDF_WALK_WRONG_DESCRIPTOR, 0, vpart, ad.lb_num,
              "block " + std::to_string(ad.lb_num) +
                  " holds no unallocated space entry (tag " +
                  std::to_string(udf_tag_id(use)) + ")");
      continue;
    }
    claim(vpart, ad.lb_num, std::max<uint64_t>(n, use.size() / B_),
          UDF_USE_SPACE_TABLE, UDF_EXT_RECORDED, 0);
    int type = udf_icb_alloc_type(udf_get_icb_tag(use).flags);
    if (type != UDF_ICB_SHORT_ALLOC && type != UDF_ICB_LONG_ALLOC) {
      problem(UDF_WALK_BAD_LAYOUT, 0, vpart, ad.lb_num,
              "space table with allocation type " + std::to_string(type));
      continue;
    }
    walk_ads(udf_use_ads(use), type, vpart, 0, UDF_USE_SPACE_TABLE, true,
             nullptr);
  }
}

// The files that make a metadata partition, as the mount read them:
// their entries and data lie in the partition beneath.
void walker::walk_metadata_files(const udf_part_mapping* m) {
  for (udf_node* n : {m->meta_node, m->meta_mirror_node,
                      m->meta_bitmap_node}) {
    if (!n) continue;
    for (const udf_allocentry& loc : n->icb_locs)
      claim(loc.vpart_num, loc.lb_num, 1, UDF_USE_ENTRY, UDF_EXT_RECORDED, 0);
    std::vector<udf_allocentry> extents;
    {
      udf_node_alloc_guard alloc(n);
      extents.assign(n->extents.begin(), n->extents.end());
    }
    for (const udf_allocentry& e : extents)
      if (e.type != UDF_EXT_FREE)
        claim(e.vpart_num, e.lb_num, (uint64_t{e.len} + B_ - 1) / B_,
              UDF_USE_DATA, e.type, 0);
  }
}

// The file set descriptor sequence: every extent, whole; the sequence
// goes on from an FSD's next extent, as the mount reads it.
void walker::walk_fileset_sequence() {
  udf_ad ext = udf_lvd_fsd_loc(lv_->lvd);
  std::set<uint64_t> extents;
  int reads = 0;
  while (ext.len != 0) {
    if (!extents.insert(location_key(ext.part, ext.lb_num)).second) {
      problem(UDF_WALK_CHAIN, 0, ext.part, ext.lb_num,
              "the file set descriptor sequence loops");
      return;
    }
    uint64_t n = (uint64_t{ext.len} + B_ - 1) / B_;
    if (!claim(ext.part, ext.lb_num, n, UDF_USE_FILESET, UDF_EXT_RECORDED, 0))
      return;
    udf_ad next;
    for (uint64_t b = 0; b < n; b++) {
      if (++reads > UDF_MAX_FILESET_DESCRIPTORS) {
        problem(UDF_WALK_CHAIN, 0, ext.part, ext.lb_num,
                "the file set descriptor sequence runs beyond " +
                    std::to_string(UDF_MAX_FILESET_DESCRIPTORS) +
                    " descriptors");
        return;
      }
      std::vector<uint8_t> d;
      uint32_t lb = static_cast<uint32_t>(ext.lb_num + b);
      if (!spend(1)) return;
      // The sequence ends at its terminator or at a block not recorded.
      if (udf_read_logvol_descriptor(lv_, ext.part, lb, WHAT, &d) ||
          udf_tag_id(d) != TAGID_FSD)
        break;
      next = udf_get_long_ad(d, FSD_OFF_NEXT_EXTENT);
      if (next.len != 0) break;
    }
    ext = next;
  }
}

void walker::queue(pending p, bool is_dir_fid) {
  uint64_t key = location_key(p.icb.part, p.icb.lb_num);
  auto [it, fresh] = seen_.emplace(key, is_dir_fid);
  if (!fresh) {
    // A second name of an entry: a hard link, which a directory may not
    // have.
    if (is_dir_fid || it->second)
      problem(UDF_WALK_LINKED_DIRECTORY, p.parent, p.icb.part, p.icb.lb_num,
              "names " + p.path + ", a directory named elsewhere too");
    return;
  }
  queue_.push_back(std::move(p));
}

// Takes one FID of directory `dir` (its owner index `owner`).
void walker::name(const pending& dir, uint32_t owner,
                  std::span<const uint8_t> fid, bool streams) {
  if (hooks_ && hooks_->fid) hooks_->fid(hooks_->arg, owner, fid);
  uint8_t c = udf_fid_characteristics(fid);
  if (c & (UDF_FID_DELETED | UDF_FID_PARENT)) return;
  std::string leaf = udf_decode_name(
      udf_fid_name(fid),
      udf_subspan(std::span<const uint8_t>(lv_->lvd), LVD_OFF_DESC_CHARSET,
                  UDF_CHARSPEC_SIZE));
  pending child;
  child.icb = udf_fid_icb(fid);
  child.parent = owner;
  child.path = streams ? dir.path + leaf : dir.path + "/" + leaf;
  child.how = streams ? ROLE_STREAM : ROLE_NAMED;
  if (child.icb.len == 0 && child.icb.lb_num == 0) {
    problem(UDF_WALK_NO_ENTRY, owner, 0, 0,
            "its entry " + child.path + " names no file entry");
    return;
  }
  bool is_dir = (c & UDF_FID_DIRECTORY) != 0;
  if (!streams) {
    uint64_t key = location_key(child.icb.part, child.icb.lb_num);
    bool linked_dir = seen_.count(key) && (is_dir || seen_[key]);
    if (!linked_dir) (is_dir ? u_->directories : u_->files)++;
  }
  queue(std::move(child), is_dir);
}

// Takes the whole FIDs at the front of buf[*head, end); with `final` the
// data ends there, and bytes left over are damage.  False when the data
// cannot be read as FIDs (reported).
bool walker::take_fids(std::vector<uint8_t>* buf, size_t* head, bool final,
                       const pending& dir, uint32_t owner, bool streams) {
  for (;;) {
    std::span<const uint8_t> rest(buf->data() + *head, buf->size() - *head);
    if (rest.empty()) break;
    if (rest.size() < FID_FIXED_SIZE && !final) break;
    uint64_t length = 0;
    bool good = rest.size() >= FID_FIXED_SIZE &&
                udf_check_tag_checksum(rest) == 0 &&
                udf_tag_id(rest) == TAGID_FID;
    if (good) {
      length = udf_descriptor_size(rest, B_);
      good = length >= FID_FIXED_SIZE && length <= B_;
    }
    if (good && length > rest.size()) {
      if (!final) break;
      good = false;
    }
    if (good) good = udf_check_tag_crc(rest.first(length)) == 0;
    if (!good) {
      problem(UDF_WALK_BAD_LAYOUT, owner, 0, 0,
              "its data does not read as directory entries from byte " +
                  std::to_string(*head));
      return false;
    }
    name(dir, owner, rest.first(length), streams);
    *head += length;
  }
  // Keep only what is left (less than a block: FIDs are no longer).
  buf->erase(buf->begin(), buf->begin() + static_cast<std::ptrdiff_t>(*head));
  *head = 0;
  return true;
}

void walker::walk_directory(const pending& p, uint32_t owner,
                            std::span<const uint8_t> embedded,
                            const std::vector<udf_walk_extent>& data,
                            uint64_t length, bool streams) {
  std::vector<uint8_t> buf;
  size_t head = 0;
  if (data.empty()) {
    buf.assign(embedded.begin(), embedded.end());
    take_fids(&buf, &head, true, p, owner, streams);
    return;
  }
  // The data of its extents, in order, up to its length; extents that
  // are not recorded read as zeros, which no FID is.
  uint64_t done = 0;
  std::vector<uint8_t> chunk;
  for (const udf_walk_extent& e : data) {
    if (done >= length) break;
    uint64_t blocks = (uint64_t{e.len} + B_ - 1) / B_;
    for (uint64_t b = 0; b < blocks && done < length;) {
      uint32_t count = static_cast<uint32_t>(
          std::min<uint64_t>(DIR_READ_BLOCKS, blocks - b));
      if (!spend(count)) return;
      chunk.assign(uint64_t{count} * B_, 0);
      uint32_t lb = static_cast<uint32_t>(e.lb_num + b);
      if (e.type == UDF_EXT_RECORDED) {
        uint32_t got = 0;
        int error = read_logvol_run(lv_, e.vpart_num, lb, count, WHAT, chunk, &got);
        if (error) {
          problem(UDF_WALK_UNREADABLE, owner, e.vpart_num, lb + got,
                  "its data at block " + std::to_string(lb + got) +
                      " cannot be read (" + strerror(error) + ")");
          return;
        }
      }
      uint64_t in_extent = std::min<uint64_t>(uint64_t{count} * B_,
                                              e.len - b * B_);
      uint64_t take = std::min(in_extent, length - done);
      buf.insert(buf.end(), chunk.begin(),
                 chunk.begin() + static_cast<std::ptrdiff_t>(take));
      done += take;
      b += count;
      if (!take_fids(&buf, &head, done == length, p, owner, streams)) return;
    }
  }
  if (done < length)
    take_fids(&buf, &head, true, p, owner, streams);
}

void walker::walk_entry(const pending& p) {
  udf_walk_reach reach;
  reach.icb = p.icb;
  reach.parent = p.parent;
  reach.how = p.how;
  const uint32_t owner = add_owner(p.path, reach);
  std::set<uint64_t> chain;
  std::vector<uint8_t> desc, first;
  std::vector<udf_walk_extent> data;
  udf_ad loc = p.icb;
  udf_ad entry_loc = p.icb;
  int entries_left = 1;
  int steps = 0;
  bool ok = true;
  // An ICB of strategy 4096 is two blocks: its entry and the slot kept for
  // the entry's successor (an indirect entry written there once the first
  // entry is replaced, on write-once media).  The slot is the entry's
  // while nothing is written in it: the space keeps it in use, as the
  // formatter marked it.
  auto keep_slot = [&] {
    bool known;
    if (udf_get_icb_tag(first).strategy_type == 4096 &&
        loc.lb_num < partition_blocks(loc.part, &known) && known)
      claim(loc.part, loc.lb_num, 1, UDF_USE_INDIRECT, UDF_EXT_RECORDED,
            owner);
  };
  while (entries_left > 0) {
    if (++steps > UDF_NODE_MAX_INDIRECT ||
        !chain.insert(location_key(loc.part, loc.lb_num)).second) {
      problem(UDF_WALK_CHAIN, owner, loc.part, loc.lb_num,
              "its indirect entries loop or run beyond " +
                  std::to_string(UDF_NODE_MAX_INDIRECT));
      return;
    }
    if (first.empty()) {
      if (!read_desc(loc.part, loc.lb_num, owner, "its entry", &desc,
                     steps == 1))
        return;
    } else {
      // Further entries of an ICB that holds several: a block that holds
      // none ends the ICB, as the node builder reads it.
      if (!spend(1) ||
          udf_read_logvol_descriptor(lv_, loc.part, loc.lb_num, WHAT, &desc) ||
          udf_tag_loc(desc) != loc.lb_num) {
        keep_slot();
        break;
      }
    }
    uint16_t id = udf_tag_id(desc);
    uint64_t blocks = std::max<uint64_t>(1, desc.size() / B_);
    if (id == TAGID_IE) {
      claim(loc.part, loc.lb_num, blocks, UDF_USE_INDIRECT, UDF_EXT_RECORDED,
            owner);
      loc = udf_ie_indirect_icb(desc);
      entries_left = 1;
      continue;
    }
    if (id == TAGID_TE) {
      claim(loc.part, loc.lb_num, blocks, UDF_USE_INDIRECT, UDF_EXT_RECORDED,
            owner);
      break;
    }
    if (id != TAGID_FE && id != TAGID_EFE) {
      if (!first.empty()) {
        keep_slot();
        break;
      }
      problem(UDF_WALK_WRONG_DESCRIPTOR, owner, loc.part, loc.lb_num,
              "block " + std::to_string(loc.lb_num) +
                  " holds no file entry (tag " + std::to_string(id) + ")");
      return;
    }
    claim(loc.part, loc.lb_num, blocks, UDF_USE_ENTRY, UDF_EXT_RECORDED,
          owner);
    udf_icb_tag icb = udf_get_icb_tag(desc);
    bool dir = udf_file_type_is_dir(icb.file_type);
    int type = udf_icb_alloc_type(icb.flags);
    if (!udf_fentry_fits(desc)) {
      problem(UDF_WALK_BAD_LAYOUT, owner, loc.part, loc.lb_num,
              "its entry's attribute and descriptor lengths run past it");
      ok = false;
    } else if (type == UDF_ICB_SHORT_ALLOC || type == UDF_ICB_LONG_ALLOC) {
      ok = walk_ads(udf_fentry_ads(desc), type, loc.part, owner,
                    dir ? uint8_t{UDF_USE_DIRECTORY} : uint8_t{UDF_USE_DATA}, false, &data) && ok;
    } else if (type != UDF_ICB_INTERN_ALLOC) {
      problem(UDF_WALK_BAD_LAYOUT, owner, loc.part, loc.lb_num,
              "its entry has allocation type " + std::to_string(type));
      ok = false;
    }
    if (first.empty()) {
      first = desc;
      entry_loc = loc;
    }
    entries_left = std::min<int>(icb.max_entries, UDF_NODE_MAX_INDIRECT);
    entries_left--;
    loc.lb_num++;
  }
  if (first.empty()) return;

  u_->entries++;
  const udf_fentry_layout* layout = udf_fentry_layout_of(first);
  udf_icb_tag icb = udf_get_icb_tag(first);
  uint64_t info_len = get_le64(first, layout->info_len);
  uint64_t unique_id = get_le64(first, layout->unique_id);
  u_->max_unique_id = std::max(u_->max_unique_id, unique_id);
  if (hooks_ && hooks_->entry) {
    udf_walk_entry e;
    e.owner = owner;
    e.icb = p.icb;
    e.desc = first;
    e.file_type = icb.file_type;
    e.link_count = get_le16(first, FE_OFF_LINK_COUNT);
    e.unique_id = unique_id;
    e.info_len = info_len;
    e.entry_vpart = entry_loc.part;
    e.entry_lb = entry_loc.lb_num;
    e.extents = data;
    e.extents_whole = ok;
    hooks_->entry(hooks_->arg, e);
  }

  // Its attribute file and stream directory.
  udf_ad ea = udf_get_long_ad(first, layout->ea_icb);
  if (ea.len != 0)
    queue({ea, owner, p.path + " (attributes)", ROLE_ATTRIBUTES}, false);
  if (layout->streamdir_icb) {
    udf_ad sd = udf_get_long_ad(first, layout->streamdir_icb);
    if (sd.len != 0) queue({sd, owner, p.path + ":", ROLE_STREAMDIR}, true);
  }

  if (!ok || !udf_file_type_is_dir(icb.file_type)) return;
  std::span<const uint8_t> embedded;
  uint64_t length = info_len;
  if (udf_icb_alloc_type(icb.flags) == UDF_ICB_INTERN_ALLOC) {
    embedded = udf_fentry_ads(first);
    if (info_len > embedded.size()) {
      problem(UDF_WALK_BAD_LAYOUT, owner, p.icb.part, p.icb.lb_num,
              "its embedded data is longer than its entry holds");
      return;
    }
    embedded = embedded.first(info_len);
  } else {
    uint64_t covered = 0;
    for (const udf_walk_extent& e : data) covered += e.len;
    length = std::min(length, covered);
  }
  bool streams = p.how == ROLE_STREAMDIR;
  walk_directory(p, owner, embedded, data, length, streams);
}

void walker::run() {
  u_->owners.push_back("(volume)");
  u_->reached.emplace_back();
  budget_ = 4096;
  for (udf_part_mapping* m = lv_->part_mappings.get(); m; m = m->next.get()) {
    bool known;
    budget_ += 4 * partition_blocks(static_cast<uint16_t>(m->vpart_num), &known);
  }
  for (udf_part_mapping* m = lv_->part_mappings.get(); m; m = m->next.get()) {
    if (m->type == UDF_PART_MAP_META) {
      walk_metadata_files(m);
      continue;
    }
    if (m->type != UDF_PART_MAP_PHYS && m->type != UDF_PART_MAP_SPARABLE)
      continue;
    udf_partition* p = nullptr;
    if (udf_logvol_vpart_to_partition(lv_, m->vpart_num, nullptr, &p) || !p)
      continue;
    walk_space(m, p);
  }
  walk_fileset_sequence();

  int filesets = 0;
  for (udf_mountpoint* mp = lv_->mountpoints.get(); mp;
       mp = mp->logvol_next.get())
    filesets++;
  several_filesets_ = filesets > 1;
  int n = 0;
  for (udf_mountpoint* mp = lv_->mountpoints.get(); mp;
       mp = mp->logvol_next.get(), n++) {
    std::string prefix =
        several_filesets_ ? "fileset " + std::to_string(n) + ":" : "";
    udf_ad root = udf_get_long_ad(mp->fsd, FSD_OFF_ROOT_ICB);
    if (root.len != 0) {
      u_->directories++;
      queue({root, 0, prefix, ROLE_ROOT}, true);
    }
    udf_ad sd = udf_get_long_ad(mp->fsd, FSD_OFF_STREAMDIR_ICB);
    if (sd.len != 0) queue({sd, 0, prefix + ":", ROLE_STREAMDIR}, true);
  }
  // Breadth first: a deep tree needs no deep recursion, and every entry
  // is queued once.
  while (!queue_.empty() && !exhausted_) {
    pending p = std::move(queue_.front());
    queue_.pop_front();
    walk_entry(p);
  }

  for (auto& [vpart, m] : pieces_) {
    std::map<uint32_t, uint64_t>& used = u_->used[vpart];
    for (auto& [start, pc] : m) {
      if (!used.empty() && std::prev(used.end())->second >= start)
        std::prev(used.end())->second = pc.end;
      else
        used.emplace(start, pc.end);
    }
  }
}

}  // namespace

int udf_walk_tree_usage(udf_log_vol* log_vol, udf_tree_usage* usage,
                        const udf_walk_hooks* hooks) {
  *usage = udf_tree_usage();
  if (!log_vol || log_vol->lb_size == 0) return EINVAL;
  try {
    walker w(log_vol, usage, hooks);
    w.run();
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  return 0;
}

bool udf_usage_overlaps(const udf_tree_usage& usage, uint16_t vpart_num,
                        uint32_t lb_num, uint64_t num_lb) {
  auto part = usage.used.find(vpart_num);
  if (part == usage.used.end() || num_lb == 0) return false;
  const std::map<uint32_t, uint64_t>& used = part->second;
  auto it = used.upper_bound(lb_num);
  if (it != used.begin() && std::prev(it)->second > lb_num) return true;
  return it != used.end() && it->first < uint64_t{lb_num} + num_lb;
}
