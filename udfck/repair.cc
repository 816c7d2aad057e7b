// Making the repairs the passes queued: the writer's preparation, changes
// of entries and FIDs in place or through the nodes the library holds,
// the node layer's work (copies, parent entries, /lost+found), and the
// write-out of what the node layer holds at the end of a round.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "udf/cache/udf_bufcache.h"
#include "udf/cache/udf_writeback.h"
#include "udf/disc/udf_disc.h"
#include "udf/disc/udf_session_cache.h"
#include "udf/file/udf_dir.h"
#include "udf/file/udf_dir_modify.h"
#include "udf/file/udf_file.h"
#include "udf/file/udf_file_write.h"
#include "udf/file/udf_node.h"
#include "udf/file/udf_node_writeout.h"
#include "udf/file/udf_space_alloc.h"
#include "udf/mount/udf_mount.h"
#include "udf/mount/udf_sync.h"
#include "udf/ondisc/ecma167.h"
#include "udf/ondisc/udf_endian.h"
#include "udf/ondisc/udf_file_desc.h"
#include "udf/ondisc/udf_tag.h"
#include "udf/volume/udf_integrity.h"
#include "udf/volume/udf_logvol_io.h"
#include "udfck/checker.h"

namespace {

// Carries out the repairs that were answered with a yes, one round at a time. problem notes
// whether the fault was met before, queue stores the repair with that note, and make_repairs
// readies the volume, runs the queue in phase order, reports each outcome and has flush_nodes
// write everything out. Entries and directories are changed on the medium and, where the library
// holds a node for them, in or through that node, so that a later write-out does not bring the old
// state back. Clean nodes are dropped at the end of a round, so node pointers must not be kept
// across rounds.
constexpr const char WHAT[] = "udfck repair";

// Bytes of a directory's data after its last FID that are read to see
// whether they were ever written.
constexpr uint64_t REST_BYTES = 1 << 20;

// The order of the tests matters: the size comes before any field is read, and the length, which
// the record itself states, must fit in the span before first() may cut there for the CRC.
bool sound_fid(std::span<const uint8_t> fid, uint32_t* length) {
  if (fid.size() < FID_FIXED_SIZE || udf_tag_id(fid) != TAGID_FID ||
      udf_check_tag_checksum(fid))
    return false;
  *length = udf_fid_length(udf_fid_l_iu(fid), udf_fid_l_fi(fid));
  return *length <= fid.size() && udf_check_tag_crc(fid.first(*length)) == 0;
}

int read_node(udf_node* node, uint64_t pos, std::span<uint8_t> out,
              int data_class) {
  return udf_read_file_bytes(node, WHAT, data_class, pos, out);
}

}  // namespace

bool udfck_checker::problem(udfck_code code, const udfck_pctx& ctx,
                            bool* again) {
  bool met = false;
  bool yes = udfck_problem(rep_, code, ctx, &met);
  // queue reads this note, so a repair has to be queued before the next call of problem.
  last_again_ = met;
  if (again) *again = met;
  return yes;
}

void udfck_checker::queue(int phase, std::function<int(std::string*)> run) {
  // A repeated fault was tallied in its first round. Counting its repair again would take one off
  // to_fix that belongs to another fault.
  repairs_.push_back({phase, std::move(run), !last_again_});
}

// Does its work once. prepared_ is set only at the very end, so after a failure the next call goes
// through every step again.
bool udfck_checker::prepare_writing(std::string* why) {
  if (prepared_) return true;
  if (write_once_) {
    *why = "a write-once volume is never written";
    return false;
  }
  // With a partition's free space unknown, an allocation could land on blocks in use. Writing goes
  // on only if that space is to be remade and the usage it is remade from is accounted for.
  if (!space_lost_.empty() && !(space_remake_ && usage_.accounted() &&
                                 !rootless_)) {
    *why = "the free space of a partition whose space bitmap or table "
           "cannot be read is not known";
    return false;
  }
  if (!dev_->lock_for_writing(why)) return false;
  if (lv_->broken) {
    *why = "the logical volume cannot be used";
    return false;
  }
  udf_check_writable_filesets(lv_, UDF_MNT_FORCE);
  if (!lv_->writable) {
    *why = "the volume may not be written (its medium, a write-protect flag "
           "or its size forbids it)";
    return false;
  }
  // Nothing is allocated before every block the tree uses is in use.
  if (!used_free_refused_) udf_repair_mark_used(lv_, usage_.used, nullptr);
  int error = udf_open_logvol(lv_);
  if (error) {
    lv_->writable = false;
    *why = std::string("opening its integrity: ") + std::strerror(error);
    return false;
  }
  dev_->wrote = true;
  prepared_ = true;
  return true;
}

// Returns true if a repair outside UDFCK_PHASE_VOLUME succeeded. One failed repair does not stop
// the others, and a failed write-out sets the error exit bit without changing the return value.
bool udfck_checker::make_repairs() {
  if (repairs_.empty()) return false;
  // The list is emptied before anything runs, so a repair queued meanwhile goes into the next
  // batch and does not disturb the loop.
  std::vector<udfck_repair> todo = std::move(repairs_);
  repairs_.clear();
  std::string why;
  if (!prepare_writing(&why)) {
    bool told = false;
    for (const udfck_repair& r : todo) {
      if (!r.counted) continue;
      // Every counted repair moves to left but the reason is printed once: with three queued, left
      // rises by 3 and the last two pass an empty reason.
      udfck_repair_failed(rep_, told ? "" : "cannot repair: " + why);
      told = true;
    }
    return false;
  }
  // This round's view of the blocks in use, before anything allocates.
  if (!used_free_refused_) udf_repair_mark_used(lv_, usage_.used, nullptr);
  // The sort is stable, so repairs of one phase keep the order in which they were queued; phases
  // 2, 1, 2 run as the 1, the first 2, then the second.
  std::stable_sort(todo.begin(), todo.end(),
                   [](const udfck_repair& a, const udfck_repair& b) {
                     return a.phase < b.phase;
                   });
  bool tree = false;
  const uint32_t failures = lv_->write_failures;
  for (udfck_repair& r : todo) {
    std::string reason;
    int error = r.run(&reason);
    if (error) {
      if (r.counted)
        udfck_repair_failed(rep_, reason);
      else
        std::fprintf(rep_->err, "udfck: %s: %s\n", dev_->name.c_str(),
                     reason.c_str());
      continue;
    }
    if (r.counted) udfck_repaired(rep_);
    changed_ = true;
    if (r.phase != UDFCK_PHASE_VOLUME) tree = true;
  }
  int error = flush_nodes();
  if (!error && lv_->write_failures != failures) error = EIO;
  if (error) {
    dev_->errors |= UDFCK_EXIT_ERROR;
    std::fprintf(rep_->err, "udfck: %s: writing the repairs: %s\n",
                 dev_->name.c_str(), std::strerror(error));
  }
  return tree;
}

int udfck_checker::flush_nodes() {
  int result = 0;
  // Writing a node may make others dirty, so the list is taken afresh until it is empty. Eight
  // rounds bound the loop; a node still dirty after them is not disposed of below.
  for (int round = 0; round < 8; round++) {
    udf_bufcache_sync(udf_bufcache_of(lv_), "udfck");
    std::vector<udf_node*> dirty;
    // The pointers are copied under the lock and the nodes written after its release, so that
    // writing them may change the list without upsetting the walk.
    udf_mutex_lock(&lv_->dirty_nodes_mutex);
    for (udf_node* n = lv_->dirty_nodes; n; n = n->dirty_next)
      dirty.push_back(n);
    udf_mutex_unlock(&lv_->dirty_nodes_mutex);
    if (dirty.empty()) break;
    for (udf_node* n : dirty) {
      // The first error is kept for the caller, but the remaining nodes are still written.
      int error = sync_udf_node(n, "udfck");
      if (error && !result) result = error;
    }
  }
  udf_bufcache_sync(udf_bufcache_of(lv_), "udfck");
  udf_sync_logvol_caches(lv_);
  int error = udf_flush_disc(lv_->primary->session->disc);
  if (!result) result = error;
  if (!result && lv_->write_failures) result = EIO;

  // Nodes are built afresh for each round's repairs: the medium is what
  // the next walk sees, and an old node would write its old view back.
  std::set<udf_node*> keep;
  for (udf_mountpoint* mp = lv_->mountpoints.get(); mp;
       mp = mp->logvol_next.get()) {
    // Mountpoints and partition mappings go on pointing to these nodes, so disposing of them would
    // leave dangling pointers. A null in the set does no harm.
    keep.insert(mp->rootdir_node);
    keep.insert(mp->streamdir_node);
  }
  for (udf_part_mapping* m = lv_->part_mappings.get(); m; m = m->next.get())
    keep.insert(m->vat_node);
  // Nodes are gathered first and disposed of afterwards, since the walk still needs hash_next of
  // the node it stands on.
  std::set<udf_node*> drop;
  for (udf_node* n : lv_->node_hash)
    for (; n; n = n->hash_next)
      if (!keep.count(n) && !n->dirty) drop.insert(n);
  for (udf_node* n : drop) dispose_udf_node(n);
  built_.clear();
  // The roots stay: their cached directory blocks are what was written.
  return result;
}

// Null means either that owner is 0 or out of range, or that the library holds no node for the
// entry; patch_fid and cut_directory then work on the medium.
udf_node* udfck_checker::hashed(uint32_t owner) const {
  if (owner == 0 || owner >= usage_.reached.size()) return nullptr;
  const udf_ad& icb = usage_.reached[owner].icb;
  return udf_lookup_hashed_node(lv_, icb.part, icb.lb_num);
}

udf_node* udfck_checker::node_of(uint32_t owner, int* error) {
  *error = 0;
  if (udf_node* n = hashed(owner)) return n;
  if (owner == 0 || owner >= usage_.reached.size()) {
    *error = EINVAL;
    return nullptr;
  }
  const udf_ad& icb = usage_.reached[owner].icb;
  udf_node* node = nullptr;
  std::string name = path(owner);
  *error = create_anon_udf_node(lv_, {}, icb, name.c_str(), &node);
  if (*error || !node) {
    // Success without a node becomes EIO, so a null result comes with a nonzero error.
    if (!*error) *error = EIO;
    return nullptr;
  }
  node->mountpoint = mountpoint_of(owner);
  // Once hashed, the node is found by the next repair of the same entry, which then shares it
  // instead of building a second one with its own view.
  hash_udf_node(node);
  built_.push_back(node);
  return node;
}

// Changes only the descriptor at the place recorded in entries_. A caller that changes a field a
// held node also keeps must update the node too, as set_link_count does.
int udfck_checker::patch_entry(
    uint32_t owner, const std::function<void(std::span<uint8_t>)>& patch) {
  if (owner >= entries_.size() || !entries_[owner].valid) return EINVAL;
  return udf_repair_patch_entry(lv_, entries_[owner].vpart, entries_[owner].lb,
                                patch);
}

int udfck_checker::set_link_count(uint32_t owner, uint16_t count) {
  int error = patch_entry(owner, [count](std::span<uint8_t> desc) {
    put_le16(desc, FE_OFF_LINK_COUNT, count);
  });
  if (error) return error;
  if (udf_node* n = hashed(owner)) {
    n->link_count = count;
    n->attr.nlink = count;
  }
  return 0;
}

int udfck_checker::patch_fid(
    uint32_t dir, uint64_t pos,
    const std::function<void(std::span<uint8_t>)>& patch) {
  udf_node* node = hashed(dir);
  if (!node) return udf_repair_patch_fid(lv_, dir_of(dir), pos, patch);
  // Through the node the library holds, so that its cached blocks and its
  // index of names stay true.
  if (pos >= node->attr.size) return EINVAL;
  // Reads one block at most and less near the end: with 2048-byte blocks, a size of 5000 and pos
  // 4000, it is 1000 bytes. The test above keeps the subtraction from wrapping.
  std::vector<uint8_t> buf(
      static_cast<size_t>(std::min<uint64_t>(B_, node->attr.size - pos)));
  int error = read_node(node, pos, buf, UDF_C_FIDS);
  if (error) return error;
  uint32_t length = 0;
  if (!sound_fid(buf, &length)) return EINVAL;
  std::span<uint8_t> fid = std::span<uint8_t>(buf).first(length);
  // The patch must not change the record's length, because the length found before it is used for
  // the new CRC and for the write.
  patch(fid);
  if (udf_set_tag_crc(fid)) return EINVAL;
  return udf_write_fid(node, fid, pos, length);
}

// Doubt gives false: a block that cannot be read, or more than REST_BYTES to look at. An empty
// rest gives true. dir must be a valid index of entries_.
bool udfck_checker::directory_rest_is_zero(uint32_t dir) {
  const udfck_entry& e = entries_[dir];
  uint64_t end = e.embedded ? std::min(e.info_len, e.room)
                            : std::min(e.info_len, e.covered);
  if (e.fids_end >= end) return true;
  if (end - e.fids_end > REST_BYTES) return false;
  if (e.embedded) {
    std::vector<uint8_t> desc;
    if (udf_read_logvol_descriptor(lv_, e.vpart, e.lb, WHAT, &desc))
      return false;
    std::span<const uint8_t> data = udf_fentry_ads(desc);
    for (uint64_t i = e.fids_end; i < end && i < data.size(); i++)
      if (data[i]) return false;
    return true;
  }
  uint64_t at = 0;
  std::vector<uint8_t> block(B_);
  for (const udf_walk_extent& x : e.extents) {
    uint64_t x_end = at + x.len;
    if (x_end > e.fids_end && x.type == UDF_EXT_RECORDED) {
      // Starts at the block that holds fids_end. For an extent at byte 4096, fids_end 6500 and
      // 2048-byte blocks, 2404 / 2048 gives block 1, which begins at byte 6144; the byte test
      // below passes over 6144 to 6499, which lie before the rest.
      uint64_t first = e.fids_end > at ? (e.fids_end - at) / B_ : 0;
      uint64_t blocks = (uint64_t{x.len} + B_ - 1) / B_;
      for (uint64_t b = first; b < blocks && at + b * B_ < end; b++) {
        if (read_logvol_sector(lv_, x.vpart_num,
                               static_cast<uint32_t>(x.lb_num + b), WHAT, block,
                               1, UDF_C_FIDS))
          return false;
        for (uint32_t i = 0; i < B_; i++) {
          uint64_t byte = at + b * B_ + i;
          if (byte >= e.fids_end && byte < end && block[i]) return false;
        }
      }
    }
    at = x_end;
    if (at >= end) break;
  }
  return true;
}

int udfck_checker::cut_directory(uint32_t dir, uint64_t length) {
  if (udf_node* node = hashed(dir)) return udf_truncate_node(node, length);
  return patch_entry(dir, [length](std::span<uint8_t> desc) {
    const udf_fentry_layout* l = udf_fentry_layout_of(desc);
    uint64_t old = get_le64(desc, l->info_len);
    put_le64(desc, l->info_len, length);
    // The object size follows only if it equalled the old length: with both at 5000, a cut to 4096
    // sets both, while an object size of 9000 stays. An offset of 0 means the layout has no such
    // field.
    if (l->object_size && get_le64(desc, l->object_size) == old)
      put_le64(desc, l->object_size, length);
  });
}

int udfck_checker::add_parent(uint32_t dir, uint32_t up) {
  int error = 0;
  udf_node* d = node_of(dir, &error);
  if (!d) return error;
  // A directory that is its own parent, as the root is, uses one node for both roles.
  udf_node* u = up == dir ? d : node_of(up, &error);
  if (!u) return error;
  // Pass 4 already counted this entry for the parent (and set its link
  // count if that was wrong): the node layer's count of one more name is
  // not taken again.
  const uint16_t links = u->link_count;
  udf_node* out = nullptr;
  error = udf_create_direntry(d, "..", UDF_ICB_FILETYPE_DIRECTORY,
                              UDF_FID_DIRECTORY | UDF_FID_PARENT, u, nullptr,
                              &out);
  if (error) return error;
  u->link_count = links;
  u->attr.nlink = links;
  return 0;
}

udf_node* udfck_checker::lost_and_found(std::string* why) {
  udf_mountpoint* mp = lv_->mountpoints.get();
  while (mp && !mp->rootdir_node) mp = mp->logvol_next.get();
  if (!mp) {
    *why = "the volume has no root directory";
    return nullptr;
  }
  udf_node* lf = nullptr;
  int error = udf_lookup_name_in_dir(mp->rootdir_node, &lf, "lost+found");
  if (!error && lf) {
    if (udf_file_type_is_dir(lf->file_type)) return lf;
    *why = "/lost+found is not a directory";
    return nullptr;
  }
  // Only ENOENT leads to making the directory; after another error the name may well exist, and
  // creating it could add a second one.
  if (error != ENOENT) {
    *why = std::string("looking /lost+found up: ") + std::strerror(error);
    return nullptr;
  }
  udf_node_attr attr;
  attr.mode = UDF_MODE_DIR | 0700;
  error = udf_create_directory(mp->rootdir_node, "lost+found", &attr, &lf);
  if (error) {
    *why = std::string("making /lost+found: ") + std::strerror(error);
    return nullptr;
  }
  return lf;
}

int udfck_checker::link_orphan(uint16_t vpart, uint32_t lb, uint8_t ftype,
                               const std::string& name, std::string* why) {
  // While blocks in use are marked free, room for a new name or for /lost+found itself could be
  // taken from live data.
  if (used_free_refused_) {
    *why = "blocks in use are marked free; nothing is allocated";
    return EAGAIN;
  }
  udf_node* lf = lost_and_found(why);
  if (!lf) return ENOENT;
  udf_node* node = udf_lookup_hashed_node(lv_, vpart, lb);
  if (!node) {
    udf_ad icb;
    icb.len = B_;
    icb.lb_num = lb;
    icb.part = vpart;
    int error = create_anon_udf_node(lv_, {}, icb, name.c_str(), &node);
    if (error || !node) {
      *why = "reading the entry at block " + std::to_string(lb) + ": " +
             std::strerror(error ? error : EIO);
      return error ? error : EIO;
    }
    node->mountpoint = lf->mountpoint;
    hash_udf_node(node);
    built_.push_back(node);
  }
  const uint8_t chars = udf_file_type_is_dir(ftype) ? UDF_FID_DIRECTORY : 0;
  // Its new name is a file's only one (the entry gains the link below); a
  // directory also counts its subdirectories' parent entries, which the
  // next round counts.
  if (!chars) node->link_count = 0;
  std::string tried = name;
  for (int n = 2;; n++) {
    udf_node* out = nullptr;
    int error = udf_create_direntry(lf, tried.c_str(), ftype, chars, node,
                                    nullptr, &out);
    // The tries are the plain name, then name.2, name.3 and so on up to name.100, a hundred in
    // all. At n = 101 even EEXIST is returned; success or another error ends the loop at once.
    if (error != EEXIST || n > 100) {
      if (error)
        *why = "naming the entry at block " + std::to_string(lb) +
               " in /lost+found: " + std::strerror(error);
      return error;
    }
    tried = name + "." + std::to_string(n);
  }
}
