// Directory modification: create, link, remove and rename entries, and the
// FID insertion they share.
#include "udf/file/udf_dir_modify.h"
#include "platform/output.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "udf/disc/udf_data_class.h"
#include "udf/ondisc/ecma167.h"
#include "udf/file/udf_space_alloc.h"
#include "udf/file/udf_dir.h"
#include "udf/ondisc/udf_endian.h"
#include "udf/file/udf_file.h"
#include "udf/ondisc/udf_file_desc.h"
#include "udf/file/udf_file_write.h"
#include "udf/volume/udf_integrity.h"
#include "udf/volume/udf_logvol_io.h"
#include "udf/file/udf_node.h"
#include "udf/file/udf_node_writeout.h"
#include "udf/ondisc/udf_pathcomp.h"
#include "udf/ondisc/udf_tag.h"
#include "udf/ondisc/udf_time.h"
#include "udf/ondisc/udf_unicode.h"
#include "udf/cache/udf_bufcache.h"

namespace {

bool is_directory(const udf_node* node) {
  return (node->attr.mode & UDF_MODE_TYPE_MASK) == UDF_MODE_DIR;
}

void set_now(udf_timespec* t) { udf_clock_now(t); }

// True when node is the root or the stream directory of a file set of its
// logical volume: its mountpoint holds it for as long as the volume is in
// use, so no entry may take it away.  Only a damaged directory names one.
bool held_by_file_set(const udf_node* node) {
  if (!node->log_vol) return false;
  for (const udf_mountpoint* mp = node->log_vol->mountpoints.get(); mp;
       mp = mp->logvol_next.get())
    if (mp->rootdir_node == node || mp->streamdir_node == node) return true;
  return false;
}

// Refuses the removal of an entry naming a node held by its file set,
// with a message.  Returns 0 or EBUSY.
int refuse_file_set_node(const udf_node* node, const char* name) {
  if (!held_by_file_set(node)) return 0;
  udf_output(0, UDF_ERR,
             "UDF: entry \"%s\" names the root or stream directory of a file "
             "set; not removed\n",
             name ? name : "");
  return EBUSY;
}

// Waits until the writeback thread is not writing any buffer of `node`
// and marks every buffer of the node clean, so that the thread never
// picks one again: the node is about to lose its data and to be freed,
// and a writeout must not be running on it meanwhile.
// REQUIRES: no lock held.
void quiesce_node_buffers(udf_node* node) {
  udf_bufcache* bc = node->buf_cache();
  if (!bc) return;
  for (;;) {
    {
      udf_bufcache_guard lock(bc);
      udf_node_buf_guard buf_lock(node);
      bool busy = false;
      for (udf_buf* b = node->bufs; b; b = b->node_link.next)
        busy = busy || b->in_writeout;
      if (!busy) {
        for (udf_buf* b = node->bufs; b; b = b->node_link.next)
          udf_bufcache_mark_clean(node, b);
        return;
      }
    }
    udf_sleep_us(100);
  }
}

// Gives back the descriptor blocks of `node` (its FE/EFE and AEDs).
void release_descriptor_blocks(udf_node* node) {
  for (const udf_allocentry& loc : node->icb_locs)
    udf_release_lbs(node->log_vol, loc.vpart_num, loc.lb_num,
                    node->log_vol->lb_size);
}

// Makes dir->dir_index hold for dir's present FIDs, walking them once when
// it is missing or was made at another size.  `name` is the name about to
// be created, or null when a FID is inserted without that check: a read
// error after an entry of that name was seen gives EEXIST, as the lookup
// stops reading at a match, and other read errors are printed as the
// lookup prints them ("Error while looking up node by name \"%s\" : %s"),
// or without a name as the insertion does ("Error while finding space to
// insert fid into : %s").  Returns 0 or that error, dir->dir_index then
// empty.
// REQUIRES: dir is a directory; no lock held.
int ensure_dir_index(udf_node* dir, const char* name) {
  std::unique_ptr<udf_dir_index> partial;
  int error = udf_build_dir_index(dir, &partial);
  if (!error) return 0;
  if (name && partial && partial->names.count(name)) return EEXIST;
  if (name)
    udf_output(0, UDF_ERR, "Error while looking up node by name \"%s\" : %s\n",
               name, strerror(error));
  else
    udf_output(0, UDF_ERR,
               "Error while finding space to insert fid into : %s\n",
               strerror(error));
  return error;
}

}  // namespace

// ---------------------------------------------------------------------------
// FID insertion

int udf_write_fid(udf_node* dir, std::span<const uint8_t> fid, uint64_t pos,
                  uint32_t length) {
  if (!dir || fid.size() < length) return EINVAL;
  // The entry index no longer holds once FIDs change under it; the
  // insertion that keeps it up to date takes it aside meanwhile.
  dir->dir_index.reset();
  return udf_write_file_bytes(dir, "file id.", UDF_C_FIDS, pos,
                              fid.first(length));
}

int udf_insert_fid(udf_node* dir, udf_node* node, std::span<uint8_t> fid,
                   uint32_t length, uint64_t* at_out) {
  (void)node;  // the FID names it already
  if (!dir || !dir->log_vol) return EINVAL;
  if (!is_directory(dir)) return ENOTDIR;
  const uint32_t B = dir->log_vol->lb_size;
  if (length < FID_FIXED_SIZE || length > fid.size() ||
      udf_descriptor_size(fid.first(length), B) != length)
    return EINVAL;

  // The tightest deleted slot that takes the FID, from the first in the
  // directory on.
  int error = ensure_dir_index(dir, nullptr);
  if (error) return error;
  uint64_t best_pos = 0, best_len = 0;
  bool found = false;
  for (const auto& [start, slot] : dir->dir_index->deleted) {
    if (slot < length) continue;
    uint64_t slack = slot - length;
    if (slack != 0 && slack < UDF_FID_SLACK_MIN) continue;
    if (B - start % B < UDF_FID_TAIL_MIN) continue;
    if (!found || slack < best_len - length) {
      found = true;
      best_pos = start;
      best_len = slot;
    }
  }

  uint64_t at = dir->attr.size;
  uint64_t chosen = length;
  if (found) {
    at = best_pos;
    chosen = best_len;
  } else if (B - (at + length) % B < UDF_FID_TAIL_MIN) {
    chosen = length + UDF_FID_SLACK_MIN;
  }
  if (chosen > fid.size()) return EINVAL;

  if (chosen > length) {
    // Rebuild the FID with the slack as implementation use: the builder
    // puts the implementation regid first and pads with zeros.
    std::vector<uint8_t> name(udf_fid_name(fid).begin(),
                              udf_fid_name(fid).end());
    uint16_t l_iu = static_cast<uint16_t>(udf_fid_l_iu(fid) + (chosen - length));
    uint8_t characteristics = udf_fid_characteristics(fid);
    udf_ad icb = udf_fid_icb(fid);
    uint16_t version = udf_tag_version(fid);
    std::fill(fid.begin(), fid.end(), 0);
    uint32_t built = 0;
    error = udf_put_fid(fid, version, characteristics, icb, name, l_iu,
                        &built);
    if (error) return error;
    if (built != chosen) return EINVAL;
  }
  udf_set_tag_crc_len(fid, static_cast<uint16_t>(chosen - UDF_TAG_SIZE));
  error = udf_set_tag_crc(fid.first(chosen));
  if (error) return error;
  // A failed write leaves the FIDs unknown: the index goes with it.
  std::unique_ptr<udf_dir_index> index = std::move(dir->dir_index);
  error = udf_write_fid(dir, fid, at, static_cast<uint32_t>(chosen));
  if (error) return error;
  if (at_out) *at_out = at;
  std::span<const uint8_t> written = fid.first(chosen);
  if (found) index->deleted.erase(at);
  if (udf_fid_characteristics(written) & UDF_FID_DELETED)
    index->deleted[at] = chosen;
  else if (!index->names.emplace(udf_listed_name(dir, written), at).second)
    index->duplicates = true;
  index->size = dir->attr.size;
  dir->dir_index = std::move(index);
  return 0;
}

// ---------------------------------------------------------------------------
// Creation

namespace {

// A new node of dir's volume for an entry of `file_type` (FID
// characteristics `characteristics`): the next unique id, one descriptor
// block, the attributes of `attr` (may be null; implausible times become
// now), one link.  Not hashed.  Returns 0 with *out, the error of
// init_udf_node or of the allocation (nothing is left allocated then).
int make_node(udf_node* dir, uint8_t file_type, uint8_t characteristics,
              const udf_node_attr* attr, udf_node** out) {
  udf_log_vol* lv = dir->log_vol;
  udf_node* node = nullptr;
  int error = init_udf_node(dir->mountpoint, lv, "New direntry", &node);
  if (error) return error;
  node->mountpoint = dir->mountpoint;
  node->file_type = file_type;
  node->fid_characteristics = characteristics;
  node->unique_id = udf_next_unique_id(lv);
  error = allocate_udf_node_descriptor(node);
  if (error) {
    dispose_udf_node(node);
    return error;
  }
  if (attr) node->attr = *attr;
  node->attr.ino = node->unique_id;
  node->attr.blksize = lv->lb_size;
  udf_timespec* times[] = {&node->attr.birthtime, &node->attr.ctime,
                           &node->attr.atime, &node->attr.mtime};
  for (udf_timespec* t : times)
    if (udf_timespec_implausible(*t)) set_now(t);
  *out = node;
  return 0;
}

// The ICB long_ad a FID naming `node` carries: its first descriptor
// location, one block long, recorded, with the node's unique id in its
// implementation use.
udf_ad icb_of(const udf_node* node) {
  udf_ad icb;
  if (!node->icb_locs.empty()) {
    icb.lb_num = node->icb_locs.front().lb_num;
    icb.part = node->icb_locs.front().vpart_num;
  }
  icb.len = node->log_vol->lb_size;
  icb.type = UDF_EXT_RECORDED;
  icb.imp_unique = static_cast<uint32_t>(node->unique_id);
  return icb;
}

// True when the FID `fid` names `node` (its ICB is the node's first
// descriptor location).
bool fid_names(std::span<const uint8_t> fid, const udf_node* node) {
  if (node->icb_locs.empty()) return false;
  udf_ad icb = udf_fid_icb(fid);
  return icb.lb_num == node->icb_locs.front().lb_num &&
         icb.part == node->icb_locs.front().vpart_num;
}

// Builds the FID naming `node` as `encoded` (empty for a parent FID) with
// `characteristics` and inserts it into dir (udf_insert_fid), its
// position into *at when not null.  Returns the insertion's error.
int enter_fid(udf_node* dir, udf_node* node, uint8_t characteristics,
              std::span<const uint8_t> encoded, uint64_t* at) {
  // A block of room per thread, kept from entry to entry: a tree of
  // small files makes one entry per file.
  thread_local std::vector<uint8_t> fid;
  fid.assign(dir->log_vol->lb_size, 0);
  uint32_t length = 0;
  int error = udf_put_fid(fid, udf_tag_version(dir->log_vol->lvd),
                          characteristics, icb_of(node), encoded, 0, &length);
  if (!error) error = udf_insert_fid(dir, node, fid, length, at);
  return error;
}

}  // namespace

int udf_create_direntry(udf_node* dir, const char* name, uint8_t file_type,
                        uint8_t characteristics, udf_node* existing,
                        const udf_node_attr* attr, udf_node** out) {
  if (out) *out = nullptr;
  if (!dir || !dir->log_vol || !name || !out) return EINVAL;

  // The name must be free, as udf_lookup_name_in_dir would find it; the
  // directory's entry index answers without a walk of its own.
  if (!is_directory(dir)) return ENOTDIR;
  if (strcmp(name, ".") == 0) return EEXIST;
  int error = ensure_dir_index(dir, name);
  if (error) return error;
  if (dir->dir_index->names.count(name)) return EEXIST;

  // The encoded name first: a name that cannot be recorded changes
  // nothing.
  const bool parent = characteristics & UDF_FID_PARENT;
  std::array<uint8_t, UDF_NAME_MAX + 1> encoded{};
  uint8_t l_fi = 0;
  if (!parent) {
    error = udf_encode_name(encoded, name, &l_fi);
    if (error) return error;
  }

  // The link count is 16 bits wide on the medium.
  if (existing && existing->link_count >= UDF_LINK_MAX) return EMLINK;

  udf_node* node = existing;
  if (!node) {
    error = make_node(dir, file_type, characteristics, attr, &node);
    if (error) return error;
  } else {
    set_now(&node->attr.ctime);
  }

  error = enter_fid(dir, node, characteristics,
                    std::span<const uint8_t>(encoded.data(), l_fi), nullptr);
  if (error) {
    udf_output(0, UDF_ERR, "UDF: fid insertion failed : %s\n", strerror(error));
    if (!existing) {
      // Nothing names the new node: its descriptor block goes back too.
      release_descriptor_blocks(node);
      dispose_udf_node(node);
    }
    return error;
  }

  if (existing) {
    node->link_count++;
  } else {
    hash_udf_node(node);
  }
  udf_node_mark_dirty(node);
  *out = node;
  return 0;
}

// Shared checks of the creators: arguments, room for `blocks` blocks, and
// the integrity opened for the change.
static int creation_checks(udf_node* dir, uint32_t blocks) {
  if (!dir || !dir->log_vol) return EINVAL;
  udf_log_vol* lv = dir->log_vol;
  if (!udf_space_available(lv, UDF_ALLOC_KIND_NODE,
                           static_cast<uint64_t>(blocks) * lv->lb_size))
    return ENOSPC;
  if (!is_directory(dir)) return ENOTDIR;
  return udf_open_logvol(lv);
}

int udf_create_file(udf_node* dir, const char* name,
                    const udf_node_attr* attr, udf_node** out) {
  if (out) *out = nullptr;
  int error = creation_checks(dir, 1);
  if (error) return error;
  udf_node_attr a = attr ? *attr : udf_node_attr();
  a.mode = (a.mode & ~UDF_MODE_TYPE_MASK) | UDF_MODE_REG;
  a.size = 0;
  a.blocks = 0;
  udf_node* node = nullptr;
  error = udf_create_direntry(dir, name, UDF_ICB_FILETYPE_RANDOMACCESS, 0,
                              nullptr, &a, &node);
  if (error) return error;
  node->attr.blksize = dir->log_vol->lb_size;
  dir->log_vol->num_files++;
  udf_node_mark_dirty(node);
  *out = node;
  return 0;
}

int udf_create_directory(udf_node* dir, const char* name,
                         const udf_node_attr* attr, udf_node** out) {
  if (out) *out = nullptr;
  int error = creation_checks(dir, 2);
  if (error) return error;
  udf_node_attr a = attr ? *attr : udf_node_attr();
  a.mode = (a.mode & ~UDF_MODE_TYPE_MASK) | UDF_MODE_DIR;
  a.size = 0;
  a.blocks = 0;
  udf_node* node = nullptr;
  error = udf_create_direntry(dir, name, UDF_ICB_FILETYPE_DIRECTORY,
                              UDF_FID_DIRECTORY, nullptr, &a, &node);
  if (error) return error;
  node->attr.blksize = dir->log_vol->lb_size;
  dir->log_vol->num_directories++;
  udf_node_mark_dirty(node);

  udf_node* parent = nullptr;
  error = udf_create_direntry(node, "..", UDF_ICB_FILETYPE_DIRECTORY,
                              UDF_FID_DIRECTORY | UDF_FID_PARENT, dir, &a,
                              &parent);
  if (error) {
    int undo = udf_remove_dir_entry(dir, node, name);
    // The removal takes the link of a parent FID that was never made.
    if (!undo) dir->link_count++;
    return undo ? undo : error;
  }
  *out = node;
  return 0;
}

int udf_create_unnamed_file(udf_node* dir, const udf_node_attr* attr,
                            udf_node** out) {
  if (out) *out = nullptr;
  if (!out) return EINVAL;
  int error = creation_checks(dir, 1);
  if (error) return error;
  udf_node_attr a = attr ? *attr : udf_node_attr();
  a.mode = (a.mode & ~UDF_MODE_TYPE_MASK) | UDF_MODE_REG;
  a.size = 0;
  a.blocks = 0;
  udf_node* node = nullptr;
  error = make_node(dir, UDF_ICB_FILETYPE_RANDOMACCESS, 0, &a, &node);
  if (error) return error;
  node->link_count = 0;  // no FID names it yet
  hash_udf_node(node);
  udf_node_mark_dirty(node);
  *out = node;
  return 0;
}

// ---------------------------------------------------------------------------
// Removal

namespace {

// The FID that names an entry, as find_entry found it.
struct entry_fid {
  uint64_t pos = 0;
  uint32_t length = 0;
  std::vector<uint8_t> bytes;  // one block; the FID is the first `length`
  bool index_holds = false;    // dir->dir_index holds for the directory
};

// Finds the entry `name` of dir as a lookup finds it: the first FID of
// the name that is not deleted, through the directory's entry index (a
// walk that fails after the name was seen still finds it).  Returns 0
// with *e; ENOENT; or the error of reading the directory, printed as
// "<what> \"<name>\" : <error>" on stderr.
// REQUIRES: dir is a directory; no lock held.
int find_entry(udf_node* dir, const char* name, const char* what,
               entry_fid* e) {
  std::unique_ptr<udf_dir_index> partial;
  int error = udf_build_dir_index(dir, &partial);
  const udf_dir_index* index = error ? partial.get() : dir->dir_index.get();
  bool known = false;
  if (index) {
    auto it = index->names.find(name);
    known = it != index->names.end();
    if (known) e->pos = it->second;
  }
  if (!known) {
    if (!error) return ENOENT;
    udf_output(0, UDF_ERR, "%s \"%s\" : %s\n", what, name, strerror(error));
    return error;
  }
  e->index_holds = !error;
  udf_dirent dirent;
  uint64_t pos = e->pos;
  error = udf_read_fid(dir, &pos, &e->bytes, &dirent, nullptr);
  if (!error && (udf_fid_characteristics(e->bytes) &
                 (UDF_FID_DELETED | UDF_FID_PARENT)))
    error = EIO;  // not the entry the index was made from
  if (error) {
    udf_output(0, UDF_ERR, "%s \"%s\" : %s\n", what, name, strerror(error));
    return error;
  }
  e->length = static_cast<uint32_t>(pos - e->pos);
  return 0;
}

// Marks the FID of entry `e` (named `name`) of dir deleted, in the
// directory's cached data; the entry index is kept when it held and no
// other FID carries the name.  Returns 0 or the error of the write.
// REQUIRES: no lock held.
int delete_entry_fid(udf_node* dir, const char* name, entry_fid* e) {
  std::span<uint8_t> fid(e->bytes.data(), e->length);
  udf_fid_mark_deleted(fid);
  int error = udf_set_tag_crc(fid);
  if (error) return error;
  std::unique_ptr<udf_dir_index> kept =
      e->index_holds ? std::move(dir->dir_index) : nullptr;
  error = udf_write_fid(dir, fid, e->pos, e->length);
  if (error) return error;
  if (kept && !kept->duplicates) {
    // Another FID of the name would be the entry now: only a directory
    // without such names keeps its index.
    kept->names.erase(name);
    kept->deleted[e->pos] = e->length;
    kept->size = dir->attr.size;
    dir->dir_index = std::move(kept);
  }
  return 0;
}

// Writes node out and makes sure it reached the medium: its buffers and
// its entry (sync_udf_node), then the session caches.  Returns 0; the
// writeout's error; or EIO when a write of the volume was reported failed
// meanwhile (a failure elsewhere on the volume counts too: the caller
// then holds back what depended on it, which is never wrong).
// REQUIRES: no lock held; the program's thread.
int write_through(udf_node* node, const char* what) {
  udf_log_vol* lv = node->log_vol;
  const uint32_t failures = lv->write_failures.load();
  int error = sync_udf_node(node, what);
  udf_sync_logvol_caches(lv);
  if (!error && lv->write_failures.load() != failures) error = EIO;
  return error;
}

// Puts the `length` bytes `fid` back at `pos` of dir's data, where a FID
// was changed in memory that did not reach the medium, and drops the
// entry index.  Its own failure is left to the volume's write-failure
// count (the medium holds the old bytes, which is what is wanted).
void restore_fid(udf_node* dir, std::span<const uint8_t> fid, uint64_t pos,
                 uint32_t length) {
  (void)udf_write_fid(dir, fid, pos, length);
  dir->dir_index.reset();
}

}  // namespace

int udf_remove_fid(udf_node* dir, udf_node* node, const char* name) {
  if (!dir || !dir->log_vol || !name) return EINVAL;
  if (strcmp(name, "..") == 0) {
    udf_output(
        0, UDF_OUT,
        "Asked to remove `..' parent directory identifier; not allowed!\n");
    return ENOENT;
  }
  if (strcmp(name, ".") == 0) {
    udf_output(
        0, UDF_OUT,
        "Asked to remove `.' current directory identifier; not allowed!\n");
    return ENOENT;
  }
  if (!is_directory(dir)) return ENOTDIR;
  entry_fid e;
  int error = find_entry(dir, name, "Error while looking up node to be deleted",
                         &e);
  if (!error) error = delete_entry_fid(dir, name, &e);
  if (error) return error;
  return udf_unlink_node(node);
}

namespace {

// Frees node, which has no link and no hold left: its data is truncated
// to nothing, its descriptor blocks are given back and it is disposed.
// Returns 0 or the truncation's error (the node is then kept).
int free_unlinked_node(udf_node* node) {
  quiesce_node_buffers(node);
  int error = udf_truncate_node(node, 0);
  if (error) return error;
  release_descriptor_blocks(node);
  dispose_udf_node(node);
  return 0;
}

}  // namespace

int udf_unlink_node(udf_node* node) {
  if (!node || !node->log_vol) return EINVAL;
  int error = udf_open_logvol(node->log_vol);
  if (error) return error;
  set_now(&node->attr.ctime);
  if (node->link_count) node->link_count--;
  udf_node_mark_dirty(node);
  // A held node stays, named by nothing, until its last hold goes.
  if (node->link_count > 0 || node->holds > 0) return 0;
  return free_unlinked_node(node);
}

void udf_hold_node(udf_node* node) {
  if (node) node->holds++;
}

int udf_release_node(udf_node* node) {
  if (!node || node->holds == 0) return EINVAL;
  if (--node->holds > 0 || node->link_count > 0) return 0;
  // Unlinked while held: its removal was deferred to now.
  return free_unlinked_node(node);
}

int udf_remove_file(udf_node* dir, udf_node* node, const char* name) {
  if (!dir || !dir->log_vol || !node) return EINVAL;
  int error = udf_open_logvol(dir->log_vol);
  if (error) return error;
  if (is_directory(node)) return EISDIR;
  error = refuse_file_set_node(node, name);
  if (error) return error;
  udf_log_vol* lv = dir->log_vol;
  error = udf_remove_fid(dir, node, name);
  if (error) return error;
  if (lv->num_files) lv->num_files--;
  return 0;
}

int udf_remove_dir_entry(udf_node* dir, udf_node* node, const char* name) {
  if (!dir || !dir->log_vol || !node) return EINVAL;
  int error = udf_open_logvol(dir->log_vol);
  if (error) return error;
  error = refuse_file_set_node(node, name);
  if (error) return error;
  udf_log_vol* lv = dir->log_vol;
  error = udf_remove_fid(dir, node, name);
  if (error) {
    udf_output(0, UDF_ERR,
               "UDF warning: filesystem might by in compromised state\n");
    node->link_count++;
    return error;
  }
  // The removed directory's parent FID named dir.
  if (dir->link_count) dir->link_count--;
  set_now(&dir->attr.ctime);
  udf_node_mark_dirty(dir);
  if (lv->num_directories) lv->num_directories--;
  return 0;
}

int udf_remove_directory(udf_node* dir, udf_node* node, const char* name) {
  if (!dir || !node) return EINVAL;
  if (!is_directory(node)) return ENOTDIR;
  uint32_t count = 0;
  int error = udf_count_dir_entries(node, 0, &count);
  if (error) return error;
  if (count) return ENOTEMPTY;
  return udf_remove_dir_entry(dir, node, name);
}

// ---------------------------------------------------------------------------
// Replacement

uint64_t udf_unlink_frees(udf_node* node) {
  if (!node || !node->log_vol || node->link_count > 1) return 0;
  udf_log_vol* lv = node->log_vol;
  uint64_t bytes = 0;
  udf_node_alloc_guard alloc(node);
  if (node->alloc_type != UDF_ICB_INTERN_ALLOC)
    for (const udf_allocentry& e : node->extents)
      if (e.type == UDF_EXT_RECORDED)
        bytes += udf_releasable_bytes(lv, e.vpart_num, e.lb_num, e.len);
  for (const udf_allocentry& loc : node->icb_locs)
    bytes += udf_releasable_bytes(lv, loc.vpart_num, loc.lb_num, lv->lb_size);
  return bytes;
}

int udf_remove_file_durably(udf_node* dir, udf_node* node, const char* name) {
  if (!dir || !dir->log_vol || !node || !name) return EINVAL;
  int error = udf_open_logvol(dir->log_vol);
  if (error) return error;
  if (!is_directory(dir)) return ENOTDIR;
  if (is_directory(node)) return EISDIR;
  error = refuse_file_set_node(node, name);
  if (error) return error;
  entry_fid e;
  error = find_entry(dir, name, "Error while looking up node to be deleted",
                     &e);
  if (error) return error;
  if (!fid_names(e.bytes, node)) return ENOENT;
  const std::vector<uint8_t> before(e.bytes.begin(),
                                    e.bytes.begin() + e.length);
  error = delete_entry_fid(dir, name, &e);
  if (!error) error = write_through(dir, "Remove");
  if (error) {
    // The medium may still name the file; so does the directory again,
    // and the node keeps its blocks.
    restore_fid(dir, before, e.pos, e.length);
    return error;
  }
  if (dir->log_vol->num_files) dir->log_vol->num_files--;
  return udf_unlink_node(node);
}

int udf_replace_entry(udf_node* dir, const char* name, udf_node* old_node,
                      udf_node* node) {
  if (!dir || !dir->log_vol || !name || !node ||
      node->log_vol != dir->log_vol || old_node == node)
    return EINVAL;
  int error = udf_open_logvol(dir->log_vol);
  if (error) return error;
  if (!is_directory(dir)) return ENOTDIR;
  // A directory's entry is not taken over (the tree under it would be
  // named by nothing), and a directory is entered only with its parent
  // FID (udf_create_directory).
  if (old_node && is_directory(old_node)) return EISDIR;
  if (!old_node && is_directory(node)) return EISDIR;
  if (old_node) {
    error = refuse_file_set_node(old_node, name);
    if (error) return error;
  }
  udf_log_vol* lv = dir->log_vol;
  const uint32_t B = lv->lb_size;

  entry_fid e;
  std::array<uint8_t, UDF_NAME_MAX + 1> encoded{};
  uint8_t l_fi = 0;
  if (old_node) {
    error = find_entry(dir, name, "Error while looking up node to be replaced",
                       &e);
    if (error) return error;
    if (!fid_names(e.bytes, old_node)) return ENOENT;
  } else {
    if (strcmp(name, ".") == 0) return EEXIST;
    error = ensure_dir_index(dir, name);
    if (error) return error;
    if (dir->dir_index->names.count(name)) return EEXIST;
    error = udf_encode_name(encoded, name, &l_fi);
    if (error) return error;
  }

  // The node first, with the link the entry gives it: its data and its
  // entry are on the medium before any FID names it.
  node->link_count++;
  set_now(&node->attr.ctime);
  udf_node_mark_dirty(node);
  error = write_through(node, "Replace");
  if (error) {
    node->link_count--;
    return error;
  }

  if (!old_node) {
    uint64_t at = 0;
    error = enter_fid(dir, node, node->fid_characteristics,
                      std::span<const uint8_t>(encoded.data(), l_fi), &at);
    if (!error) {
      error = write_through(dir, "Replace");
      if (error) {
        // Not known to be on the medium: the name goes again.
        entry_fid made;
        if (find_entry(dir, name, "Error while looking up node to be deleted",
                       &made) == 0)
          (void)delete_entry_fid(dir, name, &made);
      }
    }
    if (error) {
      node->link_count--;
      return error;
    }
    lv->num_files++;
    return 0;
  }

  // The same FID naming node: only its tag and ICB change.
  const std::vector<uint8_t> before(e.bytes.begin(),
                                    e.bytes.begin() + e.length);
  std::span<uint8_t> fid(e.bytes.data(), e.length);
  udf_put_long_ad(fid, FID_OFF_ICB, icb_of(node));
  uint8_t characteristics =
      udf_fid_characteristics(fid) & ~UDF_FID_DIRECTORY;
  if (is_directory(node)) characteristics |= UDF_FID_DIRECTORY;
  put_u8(fid, FID_OFF_CHARACTERISTICS, characteristics);
  error = udf_set_tag_crc(fid);
  if (error) {
    node->link_count--;
    return error;
  }
  if (e.pos / B == (e.pos + FID_OFF_L_IU - 1) / B) {
    // The bytes that change lie in one block: one write of it switches
    // the name from the old node to the new one.
    std::unique_ptr<udf_dir_index> kept =
        e.index_holds ? std::move(dir->dir_index) : nullptr;
    error = udf_write_fid(dir, fid, e.pos, e.length);
    if (!error && kept) {
      kept->size = dir->attr.size;
      dir->dir_index = std::move(kept);
    }
    if (!error) error = write_through(dir, "Replace");
    if (error) {
      restore_fid(dir, before, e.pos, e.length);
      node->link_count--;
      return error;
    }
  } else {
    // They straddle a block boundary, and two block writes could leave a
    // FID that is neither.  A second FID of the name goes in first (a
    // crash then finds one of two whole files under it), then the old one
    // is deleted.
    std::vector<uint8_t> copy(B, 0);
    std::copy(fid.begin(), fid.end(), copy.begin());
    uint64_t at = 0;
    error = udf_insert_fid(dir, node, copy, e.length, &at);
    if (!error) {
      error = write_through(dir, "Replace");
      if (error) {
        std::vector<uint8_t> gone(copy);
        uint64_t pos = at;
        udf_dirent dirent;
        if (udf_read_fid(dir, &pos, &gone, &dirent, nullptr) == 0) {
          std::span<uint8_t> made(gone.data(), static_cast<size_t>(pos - at));
          udf_fid_mark_deleted(made);
          if (udf_set_tag_crc(made) == 0)
            restore_fid(dir, made, at, static_cast<uint32_t>(made.size()));
        }
      }
    }
    dir->dir_index.reset();
    if (error) {
      node->link_count--;
      return error;
    }
    std::vector<uint8_t> old_fid(before);
    udf_fid_mark_deleted(old_fid);
    error = udf_set_tag_crc(old_fid);
    if (!error) error = udf_write_fid(dir, old_fid, e.pos, e.length);
    dir->dir_index.reset();
    if (!error) error = write_through(dir, "Replace");
    if (error) {
      // The name names node, but the old FID may still be on the medium
      // before the new one: the old node keeps its blocks and its link.
      return error;
    }
  }
  return udf_unlink_node(old_node);
}

// ---------------------------------------------------------------------------
// Rename

namespace {

// The parent of directory `dir` as its parent FID names it (a file set's
// root names itself).  Returns 0 with *parent or the lookup's error.
int parent_of(udf_node* dir, udf_node** parent) {
  return udf_lookup_name_in_dir(dir, parent, "..");
}

// Refuses to move directory `node` into `target`: EINVAL when target is
// node or lies below it.  The walk goes up through the parent FIDs from
// target to the root of its file set (a directory that names itself as
// its parent), at most UDF_RENAME_MAX_DEPTH steps (ELOOP beyond: a
// damaged directory tree whose parents run in a circle).  Returns 0 or
// that error, or the error of a lookup on the way.
int refuse_own_subtree(udf_node* node, udf_node* target) {
  udf_node* at = target;
  for (int depth = 0; depth < UDF_RENAME_MAX_DEPTH; depth++) {
    if (at == node) return EINVAL;
    if (at->mountpoint && at == at->mountpoint->rootdir_node) return 0;
    udf_node* up = nullptr;
    int error = parent_of(at, &up);
    if (error) return error;
    if (up == at) return 0;
    at = up;
  }
  return ELOOP;
}

// Rewrites the parent FID of directory `dir` to name `parent`, in dir's
// cached data: its ICB (with parent's unique id) changes, nothing else.
// The entry index holds on.  Returns 0; EIO when dir has no parent FID;
// or the error of reading or writing it.
// REQUIRES: no lock held.
int set_parent_fid(udf_node* dir, udf_node* parent) {
  int error = udf_build_dir_index(dir, nullptr);
  if (error) return error;
  auto it = dir->dir_index->names.find("..");
  if (it == dir->dir_index->names.end()) return EIO;
  uint64_t pos = it->second;
  const uint64_t at = pos;
  std::vector<uint8_t> bytes;
  udf_dirent dirent;
  error = udf_read_fid(dir, &pos, &bytes, &dirent, nullptr);
  if (error) return error;
  if (!(udf_fid_characteristics(bytes) & UDF_FID_PARENT)) return EIO;
  std::span<uint8_t> fid(bytes.data(), static_cast<size_t>(pos - at));
  udf_put_long_ad(fid, FID_OFF_ICB, icb_of(parent));
  error = udf_set_tag_crc(fid);
  if (error) return error;
  std::unique_ptr<udf_dir_index> kept = std::move(dir->dir_index);
  error = udf_write_fid(dir, fid, at, static_cast<uint32_t>(fid.size()));
  if (error) return error;
  kept->size = dir->attr.size;
  dir->dir_index = std::move(kept);
  return 0;
}

void touch_dirs(udf_node* a, udf_node* b) {
  udf_timespec now;
  set_now(&now);
  for (udf_node* dir : {a, b}) {
    dir->attr.mtime = dir->attr.ctime = now;
    udf_node_mark_dirty(dir);
  }
}

}  // namespace

int udf_rename(udf_node* old_dir, udf_node* node, const char* old_name,
               udf_node* new_dir, udf_node* new_node, const char* new_name) {
  if (!old_dir || !new_dir || !node || !old_name || !new_name) return ENOENT;
  if (!is_directory(old_dir) || !is_directory(new_dir)) return ENOTDIR;
  int error = udf_open_logvol(old_dir->log_vol);
  if (!error) error = udf_open_logvol(new_dir->log_vol);
  if (error) return error;
  if (old_dir->log_vol != new_dir->log_vol || node->log_vol != old_dir->log_vol)
    return EXDEV;
  if (strcmp(old_name, ".") == 0 || strcmp(old_name, "..") == 0)
    return EINVAL;
  // Both names already name this node (the same name, or two links of
  // one file): nothing to do.  Removing the "replaced" file first would
  // drop the node's last link and free it under the caller.
  if (new_node == node) return 0;
  const bool moving_dir = is_directory(node);
  if (new_node && moving_dir && !is_directory(new_node)) return ENOTDIR;
  if (new_node && !moving_dir && is_directory(new_node)) return EISDIR;
  // A file set's root stays where its file set has it.
  error = refuse_file_set_node(node, old_name);
  if (error) return error;
  const bool across = old_dir != new_dir;
  if (moving_dir && across) {
    error = refuse_own_subtree(node, new_dir);
    if (error) return error;
    if (new_dir->link_count >= UDF_LINK_MAX) return EMLINK;
  }
  // A name that cannot be recorded is refused before the target goes.
  std::array<uint8_t, UDF_NAME_MAX + 1> encoded{};
  uint8_t l_fi = 0;
  error = udf_encode_name(encoded, new_name, &l_fi);
  if (error) return error;

  if (new_node && moving_dir) {
    // Onto an empty directory: it goes first, then the name is free.  A
    // crash in between finds the moved directory under its old name.
    error = udf_remove_directory(new_dir, new_node, new_name);
    if (error) return error;
    new_node = nullptr;
  }

  if (new_node) {
    // The name that is taken over names the node before the old name
    // goes, in one step on the medium: a crash finds the file under both
    // names or under the old one with the replaced file in its place.
    error = udf_replace_entry(new_dir, new_name, new_node, node);
    if (error) return error;
    if (new_dir->log_vol->num_files) new_dir->log_vol->num_files--;
    error = udf_remove_fid(old_dir, node, old_name);
    touch_dirs(old_dir, new_dir);
    return error;
  }
  udf_node* linked = nullptr;
  uint8_t characteristics =
      node->fid_characteristics & ~(UDF_FID_PARENT | UDF_FID_DELETED);
  error = udf_create_direntry(new_dir, new_name, node->file_type,
                              characteristics, node, nullptr, &linked);
  if (error) return error;
  if (!linked) return ENOENT;
  // A directory that moves names its new parent in its parent FID, and
  // that parent counts the link: raised now, so that the medium never
  // holds fewer links than FIDs name a node.
  if (moving_dir && across) {
    new_dir->link_count++;
    udf_node_mark_dirty(new_dir);
  }
  // The new entry reaches the medium before the old one is deleted there,
  // so that a crash in between finds the file under both names, not under
  // neither: the two FIDs may lie in different blocks of the directory,
  // which are otherwise written in any order.  The node goes too, with
  // the link count that the two entries make.
  int written = write_through(new_dir, "Rename");
  int node_written = write_through(node, "Rename");
  if (!written) written = node_written;
  if (moving_dir && across) {
    error = set_parent_fid(node, new_dir);
    if (error) {
      // The directory stays where it was: its new name goes again.
      new_dir->link_count--;
      if (udf_remove_fid(new_dir, node, new_name) != 0)
        udf_output(0, UDF_ERR,
                   "UDF warning: filesystem might by in compromised state\n");
      return error;
    }
    int moved = write_through(node, "Rename");
    if (!written) written = moved;
    // The old parent loses the link of the parent FID that named it.
    if (old_dir->link_count) old_dir->link_count--;
  }
  error = udf_remove_fid(old_dir, node, old_name);
  if (!error) error = written;
  touch_dirs(old_dir, new_dir);
  return error;
}

// ---------------------------------------------------------------------------
// Hard and symbolic links

int udf_link(udf_node* dir, udf_node* node, const char* name) {
  if (!dir || !dir->log_vol || !node || !name) return EINVAL;
  int error = udf_open_logvol(dir->log_vol);
  if (error) return error;
  if (!is_directory(dir)) return ENOTDIR;
  if (is_directory(node)) return EPERM;
  if (node->log_vol != dir->log_vol) return EXDEV;
  // An entry whose names are all gone (held open) stays gone.
  if (node->link_count == 0) return ENOENT;
  udf_node* linked = nullptr;
  uint8_t characteristics = node->fid_characteristics &
                            ~(UDF_FID_PARENT | UDF_FID_DELETED |
                              UDF_FID_DIRECTORY);
  error = udf_create_direntry(dir, name, node->file_type, characteristics,
                              node, nullptr, &linked);
  if (error) return error;
  dir->log_vol->num_files++;
  return 0;
}

int udf_create_symlink(udf_node* dir, const char* name, const char* target,
                       const udf_node_attr* attr, udf_node** out) {
  if (out) *out = nullptr;
  if (!target || !out) return EINVAL;
  std::vector<uint8_t> data;
  int error = udf_encode_path_components(target, &data);
  if (error) return error;
  // Its entry, and a block for components that do not fit in it.
  error = creation_checks(dir, 2);
  if (error) return error;
  udf_node_attr a = attr ? *attr : udf_node_attr();
  a.mode = (a.mode & ~UDF_MODE_TYPE_MASK) | UDF_MODE_LNK;
  a.size = 0;
  a.blocks = 0;
  udf_node* node = nullptr;
  error = udf_create_direntry(dir, name, UDF_ICB_FILETYPE_SYMLINK, 0, nullptr,
                              &a, &node);
  if (error) return error;
  dir->log_vol->num_files++;
  error = udf_write_file_bytes(node, "symbolic link", UDF_C_USERDATA, 0,
                               data);
  if (error) {
    // No link is left pointing at part of its target.
    int undo = udf_remove_file(dir, node, name);
    return undo ? undo : error;
  }
  // Its times are those of the moment it was made, as given.
  if (attr) {
    node->attr.mtime = a.mtime;
    node->attr.ctime = a.ctime;
  }
  *out = node;
  return 0;
}

int udf_read_symlink(udf_node* node, std::string* target) {
  if (!node || !node->log_vol || !target) return EINVAL;
  target->clear();
  if (node->file_type != UDF_ICB_FILETYPE_SYMLINK) return EINVAL;
  const uint64_t size = node->attr.size;
  if (size == 0) return EIO;
  if (size > UDF_SYMLINK_DATA_MAX) return ENAMETOOLONG;
  std::vector<uint8_t> data(static_cast<size_t>(size));
  int error =
      udf_read_file_bytes(node, "symbolic link", UDF_C_USERDATA, 0, data);
  if (error) return error;
  return udf_decode_path_components(
      data,
      udf_subspan(std::span<const uint8_t>(node->log_vol->lvd),
                  LVD_OFF_DESC_CHARSET, UDF_CHARSPEC_SIZE),
      target);
}
