// The walk of a round and passes 1 to 4: entries and extents, directory
// entries, directories reached twice, link counts.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "udf/file/udf_node.h"
#include "udf/ondisc/ecma167.h"
#include "udf/ondisc/udf_endian.h"
#include "udf/ondisc/udf_file_desc.h"
#include "udf/ondisc/udf_tag.h"
#include "udf/ondisc/udf_unicode.h"
#include "udf/ondisc/udf_vol_desc.h"
#include "udf/volume/udf_logvol_io.h"
#include "udfck/checker.h"

namespace {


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
  return "blocks";
}

// Only blocks holding a node's own contents count here. pass1_cross_links uses this to pick the
// claim that can be given a copy of shared blocks; a clash over other structures is reported
// without a repair.
bool node_data(uint8_t use) {
  return use == UDF_USE_DATA || use == UDF_USE_DIRECTORY;
}

// The words of a walk problem's message after its owner's path.
std::string clause(const udf_walk_problem& p) {
  // Cuts after the first colon and space, so "/a/b: is too long" gives "is too long". A message
  // without that mark is returned whole.
  size_t at = p.message.find(": ");
  return at == std::string::npos ? p.message : p.message.substr(at + 2);
}

// The reason in parentheses at the end of a walk problem's message.
std::string reason(const udf_walk_problem& p) {
  // The last parentheses are searched for, so earlier ones in the path or text do no harm. Missing
  // or reversed ones give a general phrase instead.
  size_t open = p.message.rfind('(');
  size_t close = p.message.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open)
    return "it cannot be read";
  std::string why = p.message.substr(open + 1, close - open - 1);
  // The text is compared with strerror's own wording for EINVAL, so the test holds whatever that
  // wording is in the current locale.
  if (why == std::strerror(EINVAL)) return "its tag or CRC fails";
  return why;
}

}  // namespace

// Owner 0 and numbers past the table stand for the volume itself. An owner whose stored path is
// empty is shown as "/".
std::string udfck_checker::path(uint32_t owner) const {
  if (owner == 0 || owner >= usage_.owners.size()) return "(volume)";
  const std::string& p = usage_.owners[owner];
  return p.empty() ? "/" : p;
}

void udfck_checker::on_entry(const udf_walk_entry& e) {
  // Owner numbers index entries_ directly, and on_fid may have grown the vector already. Growing
  // it here keeps slots for owners that have not been met yet.
  if (entries_.size() <= e.owner) entries_.resize(e.owner + 1);
  udfck_entry& r = entries_[e.owner];
  r.valid = true;
  r.vpart = e.entry_vpart;
  r.lb = e.entry_lb;
  r.file_type = e.file_type;
  r.link_count = e.link_count;
  r.unique_id = e.unique_id;
  r.info_len = e.info_len;
  r.extents_whole = e.extents_whole;
  int type = udf_icb_alloc_type(udf_get_icb_tag(e.desc).flags);
  r.embedded = type == UDF_ICB_INTERN_ALLOC;
  r.room = r.embedded ? udf_fentry_l_ad(e.desc) : 0;
  // This sums bytes, not blocks. pass1_entries compares the sum with the information length, but
  // only when extents_whole says that the whole list was read.
  for (const udf_walk_extent& x : e.extents) r.covered += x.len;
  // Extents are kept for directories only. Later tests that look for a block among an entry's
  // extents can therefore match only directory data, and dir_of has no extents to give for a plain
  // file.
  if (udf_file_type_is_dir(e.file_type))
    r.extents.assign(e.extents.begin(), e.extents.end());
  const udf_fentry_layout* l = udf_fentry_layout_of(e.desc);
  // A zero length in the stored address means that there is no such ICB. An offset of 0 for
  // streamdir_icb means that this entry layout has no stream directory field, so nothing is read
  // for it.
  if (l) {
    r.has_attributes = udf_get_long_ad(e.desc, l->ea_icb).len != 0;
    r.has_streamdir =
        l->streamdir_icb && udf_get_long_ad(e.desc, l->streamdir_icb).len != 0;
  }
}

void udfck_checker::on_fid(uint32_t dir, std::span<const uint8_t> fid) {
  udfck_fid f;
  f.dir = dir;
  // The position of a FID is the sum of the sizes of those reported before it in the same
  // directory: if the first has 40 bytes, the second gets position 40. Deleted and parent FIDs
  // advance it too. patch_fid is later given this position, so leaving any reported FID out of the
  // sum would aim patches at the wrong bytes.
  uint64_t& next = fid_pos_[dir];
  f.pos = next;
  f.length = static_cast<uint32_t>(fid.size());
  next += fid.size();
  f.characteristics = udf_fid_characteristics(fid);
  udf_ad icb = udf_fid_icb(fid);
  f.icb_vpart = icb.part;
  f.icb_lb = icb.lb_num;
  f.icb_len = icb.len;
  f.l_fi = udf_fid_l_fi(fid);
  // Names are decoded for live FIDs that are not parent entries. A name that decodes to nothing
  // counts as bad and is renamed by pass2_directories.
  if (!(f.characteristics & (UDF_FID_DELETED | UDF_FID_PARENT))) {
    std::span<const uint8_t> lvd(lv_->lvd);
    f.name_ok = !udf_decode_name(udf_fid_name(fid),
                                 udf_subspan(lvd, LVD_OFF_DESC_CHARSET,
                                             UDF_CHARSPEC_SIZE))
                     .empty();
  }
  if (entries_.size() <= dir) entries_.resize(dir + 1);
  entries_[dir].fids_seen++;
  // This ends up as the end of the last FID that was read, which is the length pass2_directories
  // cuts a damaged directory back to.
  entries_[dir].fids_end = next;
  fids_.push_back(f);
}

void udfck_checker::walk() {
  // Everything gathered about the tree is dropped together. removed_fids_ holds indexes into
  // fids_, and repaired_entries_ holds owner numbers of this walk, so keeping any of them across a
  // new walk would attach old decisions to other files.
  usage_ = udf_tree_usage();
  entries_.clear();
  fids_.clear();
  fid_pos_.clear();
  owner_at_.clear();
  named_by_.clear();
  removed_fids_.clear();
  repaired_entries_.clear();
  link_delta_.clear();
  udf_walk_hooks hooks;
  // The hooks capture nothing and get the checker back through the arg pointer, which is set below
  // before the walk starts.
  hooks.entry = [](void* arg, const udf_walk_entry& e) {
    static_cast<udfck_checker*>(arg)->on_entry(e);
  };
  hooks.fid = [](void* arg, uint32_t dir, std::span<const uint8_t> fid) {
    static_cast<udfck_checker*>(arg)->on_fid(dir, fid);
  };
  hooks.arg = this;
  int error = udf_walk_tree_usage(lv_, &usage_, &hooks);
  // A failed walk is reported, and the tables below are still built from whatever was collected
  // before it stopped.
  if (error) {
    udfck_pctx c;
    c.text = std::string("the tree cannot be walked: ") + std::strerror(error);
    problem(PR_1_VOLUME_DAMAGED, c);
  }
  // From here on entries_ has one slot for each owner number, so the passes can index it with any
  // owner below usage_.owners.size(). Owners whose entry was not reported keep a default slot,
  // which is why the passes test valid first.
  entries_.resize(usage_.owners.size());
  for (uint32_t i = 1; i < usage_.reached.size(); i++) {
    const udf_ad& icb = usage_.reached[i].icb;
    // emplace keeps the first owner found at a location, so a location reached again still maps to
    // the lowest owner number.
    owner_at_.emplace(udfck_key(icb.part, icb.lb_num), i);
  }
  // Every live name of a location is listed, not just the one the walk followed, so that detach
  // can take all of them away. FIDs with a null ICB name no location and are left to pass 2.
  for (uint32_t k = 0; k < fids_.size(); k++) {
    const udfck_fid& f = fids_[k];
    if (f.characteristics & (UDF_FID_DELETED | UDF_FID_PARENT)) continue;
    if (f.icb_len == 0 && f.icb_lb == 0) continue;
    named_by_[udfck_key(f.icb_vpart, f.icb_lb)].push_back(k);
  }
}

void udfck_checker::remove_fid(uint32_t k, const char*) {
  // Several passes may ask for the same FID to go; only the first request queues a patch. The set
  // is also read by passes 3 and 4, which treat the FID as gone although the patch is only queued.
  if (!removed_fids_.insert(k).second) return;
  const udfck_fid f = fids_[k];
  queue(UDFCK_PHASE_PATCH, [this, f](std::string* why) {
    // The FID is marked deleted in place and keeps its size, so the positions recorded for the
    // other FIDs of the directory still fit the patches queued for them. The lambda holds a copy
    // of the FID rather than a reference into fids_, which walk() clears.
    int error = patch_fid(f.dir, f.pos, [](std::span<uint8_t> fid) {
      udf_fid_mark_deleted(fid);
    });
    if (error)
      *why = "removing a name of " + path(f.dir) + ": " + std::strerror(error);
    return error;
  });
}

// Queues what is needed so that nothing leads to the owner any more, choosing by how the walk
// reached it. It returns false when there is nothing to take away, as for a root, and the callers
// then record a failed repair. The disconnects flag says whether disconnected_ is to be set;
// callers pass false where a name leads to an entry that was never properly written.
bool udfck_checker::detach(uint32_t owner, bool disconnects) {
  const udf_walk_reach& r = usage_.reached[owner];
  switch (r.how) {
    case UDF_WALK_NAMED:
    case UDF_WALK_STREAM: {
      auto it = named_by_.find(udfck_key(r.icb.part, r.icb.lb_num));
      if (it == named_by_.end()) return false;
      for (uint32_t k : it->second) remove_fid(k, "detach");
      disconnected_ = disconnected_ || disconnects;
      return true;
    }
    case UDF_WALK_STREAMDIR:
    case UDF_WALK_ATTRIBUTES: {
      // Parent 0 is the file set, which has no file entry to patch, and a parent whose entry was
      // not read cannot be patched either.
      if (r.parent == 0 || r.parent >= entries_.size() ||
          !entries_[r.parent].valid)
        return false;
      const udfck_entry parent = entries_[r.parent];
      const bool streams = r.how == UDF_WALK_STREAMDIR;
      const uint32_t p = r.parent;
      queue(UDFCK_PHASE_PATCH, [this, parent, streams, p](std::string* why) {
        int error = patch_entry(p, [streams](std::span<uint8_t> desc) {
          const udf_fentry_layout* l = udf_fentry_layout_of(desc);
          size_t off = streams ? l->streamdir_icb : l->ea_icb;
          // A zeroed address has length 0, which on_entry reads as no stream directory or no
          // attributes. Only the reference in the parent is cleared; the blocks it led to are not
          // touched here.
          if (off) udf_put_long_ad(desc, off, udf_ad{});
        });
        if (error)
          *why = "detaching from " + path(p) + ": " + std::strerror(error);
        return error;
      });
      disconnected_ = disconnected_ || disconnects;
      return true;
    }
  }
  return false;
}

udf_repair_dir udfck_checker::dir_of(uint32_t dir) const {
  udf_repair_dir d;
  if (dir < entries_.size()) {
    d.vpart_num = entries_[dir].vpart;
    d.lb_num = entries_[dir].lb;
    d.extents = entries_[dir].extents;
  }
  return d;
}

void udfck_checker::pass1_walk_problems() {
  // The walk counts every problem but keeps a limited list. The difference is reported so that an
  // incomplete list is not taken for the full extent of the damage.
  if (usage_.problems_total > usage_.problems.size()) {
    udfck_pctx c;
    c.text = std::to_string(usage_.problems_total - usage_.problems.size()) +
             " more faults of the tree were not kept; they are looked at "
             "once these are mended";
    c.key = "more";
    problem(PR_1_VOLUME_DAMAGED, c);
  }
  for (const udf_walk_problem& p : usage_.problems) {
    // An owner outside the table is folded to 0, so its problem is reported against the volume and
    // never indexes entries_.
    const uint32_t owner = p.owner < usage_.owners.size() ? p.owner : 0;
    udfck_pctx c;
    c.path = path(owner);
    c.block = p.lb_num;
    c.part = p.vpart_num;
    switch (p.code) {
      case UDF_WALK_CLAIMED_TWICE:    // pass1_cross_links
      case UDF_WALK_LINKED_DIRECTORY: // pass 3, from the FIDs
        continue;
      default:
        break;
    }
    if (owner == 0) {
      c.text = p.message;
      problem(PR_1_VOLUME_DAMAGED, c);
      continue;
    }
    const udfck_entry& e = entries_[owner];
    const udf_walk_reach& reach = usage_.reached[owner];
    // Reports a fault that makes the entry itself unusable and detaches the owner if problem()
    // allows the repair. It works on the c of the current problem by reference, so callers set
    // c.text first. The root and the file set's stream directory have no parent entry to detach
    // them from and are only reported.
    auto entry_fault = [&](udfck_code code) {
      if (reach.how == UDF_WALK_ROOT ||
          (reach.how == UDF_WALK_STREAMDIR && reach.parent == 0)) {
        c.text = p.message + " (the file set's own directory: it cannot be "
                             "detached)";
        problem(PR_1_VOLUME_DAMAGED, c);
        return;
      }
      if (problem(code, c) && !detach(owner, true))
        udfck_repair_failed(rep_, "nothing names " + c.path +
                                      " that can be taken away");
    };
    switch (p.code) {
      case UDF_WALK_NO_ENTRY:
        // A null ICB shows up here as block 0 of partition 0. pass2_directories finds the same
        // FID, knows its byte position and can remove exactly that one, so reporting it here as
        // well would count it twice.
        if (p.lb_num == 0 && p.vpart_num == 0 &&
            p.message.find("names no file entry") != std::string::npos)
          continue;  // pass 2, from the FIDs
        if (reach.how == UDF_WALK_ROOT ||
            (reach.how == UDF_WALK_STREAMDIR && reach.parent == 0)) {
          c.text = p.message;
          problem(PR_1_VOLUME_DAMAGED, c);
          continue;
        }
        // A name whose entry was never written names nothing: taking it
        // away leaves nothing without a name.
        if (problem(PR_1_NEVER_WRITTEN, c) && !detach(owner, false))
          udfck_repair_failed(rep_, "nothing names " + c.path);
        continue;
      case UDF_WALK_OUTSIDE: {
        // "<use> at blocks X+N of partition reference P ..."
        size_t at = p.message.find(" at blocks ");
        unsigned long long from = p.lb_num, n = 1;
        // The extent is read back out of the message: " at blocks 100+8" gives a first block of
        // 100 and a last block of 107. If the text does not match, the range is the single block
        // of the problem.
        if (at != std::string::npos)
          std::sscanf(p.message.c_str() + at, " at blocks %llu+%llu", &from, &n);
        c.block = from;
        c.end = from + (n ? n - 1 : 0);
        // Without a valid entry there are no extents to trim; the entry itself cannot be used, so
        // the owner is detached instead.
        if (!e.valid) {
          c.text = clause(p);
          entry_fault(PR_1_ENTRY_LAYOUT);
          continue;
        }
        // repaired_entries_ is shared with the descriptor repair below and the length check in
        // pass1_entries, so an entry gets at most one of these repairs in a round. The order of
        // the test matters: the owner is marked only after problem() has agreed to a repair.
        if (problem(PR_1_EXTENT_OUTSIDE, c) &&
            repaired_entries_.insert(owner).second) {
          const udfck_entry entry = e;
          queue(UDFCK_PHASE_PATCH, [this, entry, owner](std::string* why) {
            int error = udf_repair_fix_extents(lv_, entry.vpart, entry.lb,
                                               false, 0, 0, nullptr);
            if (error)
              *why = "dropping the extents of " + path(owner) + ": " +
                     std::strerror(error);
            return error;
          });
        }
        continue;
      }
      default:
        break;
    }
    // Unreadable, of the wrong kind, a chain, a layout.
    if (p.code == UDF_WALK_BAD_LAYOUT) {
      // One problem code covers several layouts, so the wording tells them apart. These strings
      // have to match the messages of the walk, or the same fault would be handled here and again
      // in a later check.
      const std::string& m = p.message;
      if (m.find("does not read as directory entries") != std::string::npos ||
          m.find("embedded data is longer") != std::string::npos)
        continue;  // pass 2 and the length check
      c.text = clause(p);
      entry_fault(PR_1_ENTRY_LAYOUT);
      continue;
    }
    if (!e.valid) {
      c.text = p.code == UDF_WALK_UNREADABLE ? reason(p) : clause(p);
      // On a volume its writer left open, a name whose block holds no
      // entry is what dying between writing a directory and writing the
      // new entry leaves where the block held something before (the
      // allocator hands out blocks given back at the last sync): no sync
      // vouched for anything under it.  Elsewhere it is damage.
      if (!closed_at_start_ && p.code != UDF_WALK_CHAIN &&
          p.lb_num == reach.icb.lb_num && p.vpart_num == reach.icb.part &&
          (reach.how == UDF_WALK_NAMED || reach.how == UDF_WALK_STREAM)) {
        // The block does hold a readable descriptor, just not a file entry, so this case gets its
        // own words instead of the clause of the walk.
        if (p.code == UDF_WALK_WRONG_DESCRIPTOR) c.text = "it holds other data";
        if (problem(PR_1_NOT_WRITTEN_SINCE, c) && !detach(owner, false))
          udfck_repair_failed(rep_, "nothing names " + c.path);
        continue;
      }
      entry_fault(p.code == UDF_WALK_UNREADABLE ? PR_1_ENTRY_UNREADABLE
                  : p.code == UDF_WALK_CHAIN    ? PR_1_ENTRY_CHAIN
                                                : PR_1_ENTRY_WRONG);
      continue;
    }
    // The entry was read: the fault lies in its directory data or in its
    // allocation extent descriptors.
    bool in_data = false;
    // An extent's byte length is rounded up to whole blocks. With 2048-byte blocks, 5000 bytes
    // starting at block 10 cover blocks 10 to 12. The sum is done in 64 bits so that a large
    // length cannot wrap.
    for (const udf_walk_extent& x : e.extents)
      if (x.vpart_num == p.vpart_num && p.lb_num >= x.lb_num &&
          p.lb_num < x.lb_num + (uint64_t{x.len} + B_ - 1) / B_)
        in_data = true;
    if (in_data && udf_file_type_is_dir(e.file_type)) continue;  // pass 2
    c.text = p.code == UDF_WALK_UNREADABLE
                 ? "its allocation extent descriptor at block " +
                       std::to_string(p.lb_num) + " cannot be read"
             : p.code == UDF_WALK_CHAIN
                 ? "its allocation extent descriptors loop at block " +
                       std::to_string(p.lb_num)
                 : "block " + std::to_string(p.lb_num) +
                       " holds no allocation extent descriptor";
    if (problem(PR_1_AED_DAMAGED, c) &&
        repaired_entries_.insert(owner).second) {
      // The entry is copied because the repair outlives this loop, while e refers into entries_,
      // which walk() rebuilds.
      const udfck_entry entry = e;
      const uint16_t vpart = p.vpart_num;
      const uint32_t lb = p.lb_num;
      queue(UDFCK_PHASE_PATCH, [this, entry, owner, vpart, lb](std::string* why) {
        int error = udf_repair_fix_extents(lv_, entry.vpart, entry.lb, true,
                                           vpart, lb, nullptr);
        if (error)
          *why = "cutting " + path(owner) + ": " + std::strerror(error);
        return error;
      });
    }
  }
}

void udfck_checker::pass1_entries() {
  std::unordered_map<uint64_t, uint32_t> ids;
  for (uint32_t owner = 1; owner < entries_.size(); owner++) {
    const udfck_entry& e = entries_[owner];
    if (!e.valid) continue;
    udfck_pctx c;
    c.path = path(owner);
    c.have = e.info_len;
    // Embedded data must fit the room inside the entry, other data the bytes its extents cover.
    // With 8192 bytes covered, a length of 9000 is reported and 8192 is wanted. If the extent list
    // was not read to its end the sum is too small to judge by, so no length fault is raised.
    if (e.embedded ? e.info_len > e.room
                   : e.extents_whole && e.info_len > e.covered) {
      c.want = e.embedded ? e.room : e.covered;
      if (problem(PR_1_INFO_LEN, c) &&
          repaired_entries_.insert(owner).second) {
        const udfck_entry entry = e;
        queue(UDFCK_PHASE_PATCH, [this, entry, owner](std::string* why) {
          int error;
          if (entry.embedded) {
            const uint64_t room = entry.room;
            error = patch_entry(owner, [room](std::span<uint8_t> desc) {
              const udf_fentry_layout* l = udf_fentry_layout_of(desc);
              uint64_t old = get_le64(desc, l->info_len);
              put_le64(desc, l->info_len, room);
              // The object size follows only where it equalled the old length. A different value
              // also counts the bytes of named streams and cannot be derived from this one length.
              if (l->object_size && get_le64(desc, l->object_size) == old)
                put_le64(desc, l->object_size, room);
            });
          } else {
            error = udf_repair_fix_extents(lv_, entry.vpart, entry.lb, false,
                                           0, 0, nullptr);
          }
          if (error)
            *why = "cutting " + path(owner) + ": " + std::strerror(error);
          return error;
        });
      }
    }
    const uint8_t how = usage_.reached[owner].how;
    // Unique ids are compared among named files and streams only; roots, stream directories and
    // attribute files are left out. The first owner with an id stays unreported, each later one is
    // reported against it, and no repair is queued.
    if (how != UDF_WALK_NAMED && how != UDF_WALK_STREAM) continue;
    auto [it, fresh] = ids.emplace(e.unique_id, owner);
    if (fresh) continue;
    c.have = e.unique_id;
    c.text = path(it->second);
    problem(PR_1_DUP_UNIQUE_ID, c);
  }
}

void udfck_checker::pass1_cross_links() {
  if (usage_.problems_total == 0) return;
  bool any = false;
  for (const udf_walk_problem& p : usage_.problems)
    any = any || p.code == UDF_WALK_CLAIMED_TWICE;
  // If the problem list is incomplete, a double claim may be among those dropped, so the sweep
  // runs even when none is listed.
  if (!any && usage_.problems_total == usage_.problems.size()) return;
  // Names never written claim their block only to keep it from being
  // handed out; they go away.
  std::set<uint32_t> unwritten;
  for (const udf_walk_problem& p : usage_.problems)
    if (p.code == UDF_WALK_NO_ENTRY) unwritten.insert(p.owner);
  // Indexes are sorted instead of the claims themselves because an index also tells which claim
  // was found first, and the choice of which side gets a copy depends on that.
  std::vector<uint32_t> order;
  for (uint32_t i = 0; i < usage_.claims.size(); i++)
    if (!unwritten.count(usage_.claims[i].owner)) order.push_back(i);
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    const udf_block_claim& x = usage_.claims[a];
    const udf_block_claim& y = usage_.claims[b];
    if (x.vpart_num != y.vpart_num) return x.vpart_num < y.vpart_num;
    if (x.lb_num != y.lb_num) return x.lb_num < y.lb_num;
    return a < b;
  });
  // Sweep: the claim reaching furthest so far overlaps each that starts
  // before its end.
  uint32_t reach = UINT32_MAX;
  std::set<std::pair<uint32_t, uint32_t>> copied;  // (owner, first block)
  for (uint32_t idx : order) {
    const udf_block_claim& c = usage_.claims[idx];
    if (reach != UINT32_MAX) {
      const udf_block_claim& r = usage_.claims[reach];
      uint64_t r_end = uint64_t{r.lb_num} + r.num_lb;
      if (r.vpart_num == c.vpart_num && c.lb_num < r_end) {
        // Suppose claim 3 covers blocks 10 to 19 and claim 7 covers 15 and 16. Then r_end is 20
        // and to is 17, so blocks 15 to 16 are shared, and claim 7 as the later one is chosen for
        // the copy if it is node data.
        uint64_t to = std::min<uint64_t>(r_end, uint64_t{c.lb_num} + c.num_lb);
        // The one found later gets the copy, if its blocks are node data;
        // else the other one, if its are.
        uint32_t loser = std::max(idx, reach), keeper = std::min(idx, reach);
        if (!node_data(usage_.claims[loser].use) &&
            node_data(usage_.claims[keeper].use))
          std::swap(loser, keeper);
        const udf_block_claim& l = usage_.claims[loser];
        const udf_block_claim& k = usage_.claims[keeper];
        udfck_pctx p;
        p.path = path(l.owner);
        p.block = c.lb_num;
        p.end = to - 1;
        p.part = c.vpart_num;
        p.text = std::string(use_name(k.use)) + " of " +
                 (k.owner == l.owner ? "the same file" : path(k.owner));
        // When neither side is node data, or the chosen side belongs to the volume, there is no
        // node whose blocks could be copied, so the clash is only reported.
        if (!node_data(l.use) || l.owner == 0) {
          p.text = std::string(use_name(k.use)) + " of " + path(k.owner) +
                   " (both are " + use_name(l.use) + " and " +
                   use_name(k.use) + ")";
          problem(PR_1_CROSS_LINKED_META, p);
        } else if (problem(PR_1_CROSS_LINKED, p) &&
                   copied.insert({l.owner, c.lb_num}).second) {
          const uint32_t owner = l.owner;
          const uint16_t vpart = c.vpart_num;
          const uint32_t from = c.lb_num;
          const uint32_t n = static_cast<uint32_t>(to - c.lb_num);
          queue(UDFCK_PHASE_NODES, [this, owner, vpart, from, n](std::string* why) {
            // A copy needs new blocks. While blocks in use are marked free, the allocator could
            // hand out one that belongs to another file, so the repair gives up with EAGAIN.
            if (used_free_refused_) {
              *why = "blocks in use are marked free; no copy is made";
              return EAGAIN;
            }
            int error = 0;
            udf_node* node = node_of(owner, &error);
            if (!node) {
              *why = "copying the blocks of " + path(owner) + ": " +
                     std::strerror(error);
              return error;
            }
            error = udf_repair_unshare(node, vpart, from, n);
            if (error)
              *why = "copying the blocks of " + path(owner) + ": " +
                     std::strerror(error);
            return error;
          });
        }
      }
      // The furthest claim changes on a new partition or when this one ends later. In the example
      // above claim 7 ends at 17, before 20, so claim 3 stays and is still compared with a claim
      // starting at 18.
      if (r.vpart_num != c.vpart_num ||
          uint64_t{c.lb_num} + c.num_lb > r_end)
        reach = idx;
    } else {
      reach = idx;
    }
  }
}

void udfck_checker::pass2_directories() {
  // Per directory: its parent FID, if any.
  std::unordered_map<uint32_t, uint32_t> parent_fid;
  for (uint32_t k = 0; k < fids_.size(); k++) {
    const udfck_fid& f = fids_[k];
    if (f.characteristics & UDF_FID_DELETED) continue;
    if (f.characteristics & UDF_FID_PARENT) {
      // If a directory has several parent entries, the first one met is the one checked below.
      parent_fid.emplace(f.dir, k);
      continue;
    }
    udfck_pctx c;
    c.path = path(f.dir);
    // Such a FID names no entry, so no target path exists; the message gives its place instead,
    // such as "/docs/(byte 120)".
    if (f.icb_len == 0 && f.icb_lb == 0) {
      c.path = path(f.dir) + (path(f.dir) == "/" ? "" : "/") + "(byte " +
               std::to_string(f.pos) + ")";
      if (problem(PR_1_NO_ENTRY, c)) remove_fid(k, "no entry");
      continue;
    }
    auto target = owner_at_.find(udfck_key(f.icb_vpart, f.icb_lb));
    uint32_t t = target == owner_at_.end() ? 0 : target->second;
    if (t) c.path = path(t);
    if (!f.name_ok) {
      c.have = f.pos;
      c.path = path(f.dir);
      c.name = "#" + std::to_string(f.pos);
      if (problem(PR_2_BAD_NAME, c)) {
        const uint8_t l_fi = f.l_fi;
        const udfck_fid fid = f;
        std::string name = c.name;
        queue(UDFCK_PHASE_PATCH, [this, fid, l_fi, name](std::string* why) {
          // One byte of the field is the compression id, so at least one more is needed for a
          // character.
          if (l_fi < 2) {
            *why = "the name at byte " + std::to_string(fid.pos) + " of " +
                   path(fid.dir) + " has no room for another";
            return ENOSPC;
          }
          int error = patch_fid(fid.dir, fid.pos, [&](std::span<uint8_t> b) {
            std::span<uint8_t> field = udf_subspan(
                b, FID_FIXED_SIZE + udf_fid_l_iu(b), udf_fid_l_fi(b));
            std::string text = name;
            // The new name fills exactly the old field, since the FID cannot change size in place.
            // At byte 120, a field of 8 bytes becomes "#120___" after the id, and one of 3 bytes
            // becomes "#1". The id 8 set below means one byte per character.
            text.resize(field.size() - 1, '_');
            field[0] = 8;
            std::copy(text.begin(), text.end(), field.begin() + 1);
          });
          if (error)
            *why = "renaming in " + path(fid.dir) + ": " + std::strerror(error);
          return error;
        });
      }
      continue;
    }
    if (t && t < entries_.size() && entries_[t].valid) {
      bool is_dir = udf_file_type_is_dir(entries_[t].file_type);
      bool marked = (f.characteristics & UDF_FID_DIRECTORY) != 0;
      // The file type in the entry is believed over the flag in the FID. The patch changes that
      // one bit and keeps the other characteristics. FIDs whose target entry was not read are not
      // judged.
      if (is_dir != marked) {
        c.text = is_dir ? "a directory as a file" : "a file as a directory";
        if (problem(PR_2_FID_TYPE, c)) {
          const udfck_fid fid = f;
          queue(UDFCK_PHASE_PATCH, [this, fid, is_dir](std::string* why) {
            int error = patch_fid(fid.dir, fid.pos, [is_dir](std::span<uint8_t> b) {
              uint8_t ch = udf_fid_characteristics(b);
              ch = is_dir ? (ch | UDF_FID_DIRECTORY)
                          : (ch & ~UDF_FID_DIRECTORY);
              put_u8(b, FID_OFF_CHARACTERISTICS, ch);
            });
            if (error)
              *why = "marking a name of " + path(fid.dir) + ": " +
                     std::strerror(error);
            return error;
          });
        }
      }
    }
  }

  // Every directory of the tree: its parent entry, and its data as FIDs.
  std::set<uint32_t> damaged;  // owners whose data the walk could not read
  std::map<uint32_t, uint32_t> unreadable;  // owner -> block
  for (const udf_walk_problem& p : usage_.problems) {
    if (p.owner == 0 || p.owner >= entries_.size()) continue;
    if (p.code == UDF_WALK_BAD_LAYOUT &&
        p.message.find("does not read as directory entries") !=
            std::string::npos)
      damaged.insert(p.owner);
    if (p.code == UDF_WALK_UNREADABLE && entries_[p.owner].valid &&
        udf_file_type_is_dir(entries_[p.owner].file_type)) {
      for (const udf_walk_extent& x : entries_[p.owner].extents)
        if (x.vpart_num == p.vpart_num && p.lb_num >= x.lb_num &&
            p.lb_num < x.lb_num + (uint64_t{x.len} + B_ - 1) / B_)
          unreadable.emplace(p.owner, p.lb_num);
    }
  }
  for (uint32_t d = 1; d < entries_.size(); d++) {
    const udfck_entry& e = entries_[d];
    if (!e.valid || !udf_file_type_is_dir(e.file_type)) continue;
    const udf_walk_reach& r = usage_.reached[d];
    udfck_pctx c;
    c.path = path(d);
    c.have = e.fids_end;
    if (damaged.count(d) || unreadable.count(d)) {
      udfck_code code = PR_2_DIR_DAMAGED;
      if (unreadable.count(d)) {
        // An unreadable block outranks the other two codes. A directory whose rest is all zero is
        // told apart because that rest holds no names, so cutting it off does not set
        // disconnected_.
        code = PR_2_DIR_UNREADABLE;
        c.block = unreadable[d];
      } else if (directory_rest_is_zero(d)) {
        code = PR_2_DIR_UNWRITTEN;
      }
      if (problem(code, c)) {
        if (code != PR_2_DIR_UNWRITTEN) disconnected_ = true;
        const uint64_t length = e.fids_end;
        queue(UDFCK_PHASE_PATCH, [this, d, length](std::string* why) {
          int error = cut_directory(d, length);
          if (error)
            *why = "cutting " + path(d) + ": " + std::strerror(error);
          return error;
        });
      }
    }
    // The file set's tree: a parent entry naming the parent directory.
    if (r.how != UDF_WALK_ROOT && r.how != UDF_WALK_NAMED) continue;
    // A root is its own parent, so its parent entry has to name the root itself.
    const uint32_t up = r.how == UDF_WALK_ROOT ? d : r.parent;
    if (up == 0 || up >= usage_.reached.size()) continue;
    const udf_ad want = usage_.reached[up].icb;
    auto pf = parent_fid.find(d);
    if (pf == parent_fid.end()) {
      // The parent entry may lie in the part that could not be read, so its absence proves nothing
      // yet.
      if (damaged.count(d) || unreadable.count(d)) continue;
      if (problem(PR_2_NO_PARENT, c)) {
        // The parent entry the node layer adds names the parent, which
        // gains the link with it.
        link_delta_[udfck_key(want.part, want.lb_num)]++;
        queue(UDFCK_PHASE_NODES, [this, d, up](std::string* why) {
          int error = add_parent(d, up);
          if (error)
            *why = "adding the parent entry of " + path(d) + ": " +
                   std::strerror(error);
          return error;
        });
      }
      continue;
    }
    const udfck_fid& f = fids_[pf->second];
    if (f.icb_vpart == want.part && f.icb_lb == want.lb_num) continue;
    c.have = f.icb_lb;
    c.want = want.lb_num;
    if (!problem(PR_2_BAD_PARENT, c)) continue;
    // The patched parent entry moves one link from the old target to the right one.
    // pass4_link_counts counts FIDs as they were read, so without both adjustments it would ask
    // for the counts from before the patch.
    link_delta_[udfck_key(f.icb_vpart, f.icb_lb)]--;
    link_delta_[udfck_key(want.part, want.lb_num)]++;
    const udfck_fid fid = f;
    queue(UDFCK_PHASE_PATCH, [this, fid, want](std::string* why) {
      int error = patch_fid(fid.dir, fid.pos, [want](std::span<uint8_t> b) {
        udf_ad icb = udf_fid_icb(b);
        icb.lb_num = want.lb_num;
        icb.part = want.part;
        icb.len = want.len;
        icb.type = 0;
        udf_put_long_ad(b, FID_OFF_ICB, icb);
      });
      if (error)
        *why = "fixing the parent entry of " + path(fid.dir) + ": " +
               std::strerror(error);
      return error;
    });
  }
}

void udfck_checker::pass3_linked_directories() {
  // As the walk queues entries: the roots and system stream directories
  // first, then each FID in the order met; a location met again through
  // a FID is a second name, which a directory may not have.
  std::unordered_map<uint64_t, bool> seen;  // location -> a directory
  // Roots and system stream directories are reached without a FID. Seeding them makes even the
  // first FID that names one of them count as a second name.
  for (uint32_t i = 1; i < usage_.reached.size(); i++) {
    const udf_walk_reach& r = usage_.reached[i];
    if (r.how == UDF_WALK_ROOT ||
        (r.how == UDF_WALK_STREAMDIR && r.parent == 0))
      seen.emplace(udfck_key(r.icb.part, r.icb.lb_num), true);
  }
  for (uint32_t k = 0; k < fids_.size(); k++) {
    const udfck_fid& f = fids_[k];
    if (f.characteristics & (UDF_FID_DELETED | UDF_FID_PARENT)) continue;
    if (f.icb_len == 0 && f.icb_lb == 0) continue;
    bool dir = (f.characteristics & UDF_FID_DIRECTORY) != 0;
    auto [it, fresh] = seen.emplace(udfck_key(f.icb_vpart, f.icb_lb), dir);
    // The first FID at a location is kept and the later ones are removed if either FID is marked
    // as a directory. Two names that are both marked as files are ordinary hard links and pass.
    if (fresh || !(dir || it->second)) continue;
    if (removed_fids_.count(k)) continue;
    auto target = owner_at_.find(udfck_key(f.icb_vpart, f.icb_lb));
    udfck_pctx c;
    c.path = path(f.dir);
    c.text = "block " + std::to_string(f.icb_lb) + ", " +
             (target == owner_at_.end() ? std::string("an entry")
                                        : path(target->second));
    // The position is part of the key so that two such names in the same directory stay distinct.
    c.key = path(f.dir) + "\n" + std::to_string(f.pos);
    if (problem(PR_2_LINKED_DIR, c)) remove_fid(k, "linked");
  }
}

void udfck_checker::pass4_link_counts() {
  // Every FID of the file set's directories names an entry once: a file
  // by its names, a directory by its name and its subdirectories'
  // parent entries (a root by its own parent entry).
  std::unordered_map<uint64_t, uint32_t> count;
  // This relies on passes 1 to 3 having run: it leaves out the FIDs in removed_fids_ and adds
  // link_delta_, so the wanted count describes the tree as it will be once the queued patches are
  // applied. Parent entries are counted on purpose.
  for (uint32_t k = 0; k < fids_.size(); k++) {
    const udfck_fid& f = fids_[k];
    if (f.characteristics & UDF_FID_DELETED) continue;
    if (removed_fids_.count(k)) continue;
    // Names in stream directories have another file type in their directory's entry and add no
    // link here.
    if (f.dir >= entries_.size() ||
        entries_[f.dir].file_type != UDF_ICB_FILETYPE_DIRECTORY)
      continue;
    if (f.icb_len == 0 && f.icb_lb == 0) continue;
    count[udfck_key(f.icb_vpart, f.icb_lb)]++;
  }
  for (uint32_t owner = 1; owner < entries_.size(); owner++) {
    const udfck_entry& e = entries_[owner];
    const udf_walk_reach& r = usage_.reached[owner];
    if (!e.valid || (r.how != UDF_WALK_ROOT && r.how != UDF_WALK_NAMED))
      continue;
    const uint64_t key = udfck_key(r.icb.part, r.icb.lb_num);
    auto it = count.find(key);
    // A directory with one name and two subdirectories is counted 3 times; if one subdirectory's
    // parent entry is also being moved elsewhere, the delta of -1 makes the wanted count 2. The
    // sum is signed because deltas can be negative.
    int64_t n = it == count.end() ? 0 : it->second;
    auto delta = link_delta_.find(key);
    if (delta != link_delta_.end()) n += delta->second;
    uint32_t want = n > 0 ? static_cast<uint32_t>(n) : 0;
    // An entry that nothing would name is left alone here instead of being given a count of 0.
    if (want == 0 || want == e.link_count) continue;
    udfck_pctx c;
    c.path = path(owner);
    c.have = e.link_count;
    c.want = want;
    c.key = c.path;
    if (!problem(PR_4_LINK_COUNT, c)) continue;
    queue(UDFCK_PHASE_PATCH, [this, owner, want](std::string* why) {
      // The count is passed on as a 16-bit number, so larger values are held at 65535 instead of
      // wrapping.
      int error = set_link_count(owner, static_cast<uint16_t>(
                                            std::min<uint32_t>(want, 0xFFFF)));
      if (error)
        *why = "setting the link count of " + path(owner) + ": " +
               std::strerror(error);
      return error;
    });
  }
}
