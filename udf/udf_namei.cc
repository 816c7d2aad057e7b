// Directory modification: create, link, remove and rename entries, and the
// FID insertion they share.
#include "udf/udf_namei.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "udf/ecma167.h"
#include "udf/udf_bmap.h"
#include "udf/udf_dir.h"
#include "udf/udf_endian.h"
#include "udf/udf_file.h"
#include "udf/udf_file_desc.h"
#include "udf/udf_file_write.h"
#include "udf/udf_integrity.h"
#include "udf/udf_logvol_io.h"
#include "udf/udf_node.h"
#include "udf/udf_node_writeout.h"
#include "udf/udf_readwrite.h"
#include "udf/udf_tag.h"
#include "udf/udf_time.h"
#include "udf/udf_unicode.h"
#include "udf/udf_unix.h"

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
  fprintf(stderr,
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
  if (!udf_bufcache) return;
  for (;;) {
    UDF_BUFCACHE_LOCK();
    bool busy = false;
    for (udf_buf* b = node->bufs; b; b = b->node_link.next)
      busy = busy || b->in_writeout;
    if (!busy) {
      UDF_NODE_BUF_LOCK(node);
      for (udf_buf* b = node->bufs; b; b = b->node_link.next)
        udf_bufcache_mark_clean(node, b);
      UDF_NODE_BUF_UNLOCK(node);
      UDF_BUFCACHE_UNLOCK();
      return;
    }
    UDF_BUFCACHE_UNLOCK();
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
    fprintf(stderr, "Error while looking up node by name \"%s\" : %s\n",
            name, strerror(error));
  else
    fprintf(stderr, "Error while finding space to insert fid into : %s\n",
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
  udf_iovec iov;
  iov.iov_base = const_cast<uint8_t*>(fid.data());
  iov.iov_len = length;
  udf_uio uio;
  uio.uio_iov = &iov;
  uio.uio_iovcnt = 1;
  uio.uio_offset = pos;
  uio.uio_resid = length;
  uio.uio_rw = UDF_UIO_WRITE;
  return udf_write_file_part(dir, "file id.", UDF_C_FIDS, &uio);
}

int udf_insert_fid(udf_node* dir, udf_node* node, std::span<uint8_t> fid,
                   uint32_t length) {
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

int udf_create_direntry(udf_node* dir, const char* name, uint8_t file_type,
                        uint8_t characteristics, udf_node* existing,
                        const udf_node_attr* attr, udf_node** out) {
  if (out) *out = nullptr;
  if (!dir || !dir->log_vol || !name || !out) return EINVAL;
  udf_log_vol* lv = dir->log_vol;
  const uint32_t B = lv->lb_size;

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

  udf_node* node = existing;
  if (!node) {
    error = init_udf_node(dir->mountpoint, lv, "New direntry", &node);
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
    node->attr.blksize = B;
    udf_timespec* times[] = {&node->attr.birthtime, &node->attr.ctime,
                             &node->attr.atime, &node->attr.mtime};
    for (udf_timespec* t : times)
      if (udf_timespec_implausible(*t)) set_now(t);
  } else {
    set_now(&node->attr.ctime);
  }

  std::vector<uint8_t> fid(B, 0);
  udf_ad icb;
  if (!node->icb_locs.empty()) {
    icb.lb_num = node->icb_locs.front().lb_num;
    icb.part = node->icb_locs.front().vpart_num;
  }
  icb.len = B;
  icb.type = UDF_EXT_RECORDED;
  icb.imp_unique = static_cast<uint32_t>(node->unique_id);
  uint32_t length = 0;
  error = udf_put_fid(fid, udf_tag_version(lv->lvd), characteristics, icb,
                      std::span<const uint8_t>(encoded.data(), l_fi), 0,
                      &length);
  if (!error) error = udf_insert_fid(dir, node, fid, length);
  if (error) {
    fprintf(stderr, "UDF: fid insertion failed : %s\n", strerror(error));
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

// ---------------------------------------------------------------------------
// Removal

int udf_remove_fid(udf_node* dir, udf_node* node, const char* name) {
  if (!dir || !dir->log_vol || !name) return EINVAL;
  if (strcmp(name, "..") == 0) {
    printf("Asked to remove `..' parent directory identifier; not allowed!\n");
    return ENOENT;
  }
  if (strcmp(name, ".") == 0) {
    printf("Asked to remove `.' current directory identifier; not allowed!\n");
    return ENOENT;
  }
  if (!is_directory(dir)) return ENOTDIR;

  // The entry is the first FID of the name, found through the
  // directory's entry index, which the removal keeps up to date.
  std::unique_ptr<udf_dir_index> partial;
  int error = udf_build_dir_index(dir, &partial);
  const udf_dir_index* index = error ? partial.get() : dir->dir_index.get();
  uint64_t start = 0;
  bool known = false;
  if (index) {
    auto it = index->names.find(name);
    known = it != index->names.end();
    if (known) start = it->second;
  }
  if (!known) {
    if (!error) return ENOENT;
    fprintf(stderr, "Error while looking up node to be deleted \"%s\" : %s\n",
            name, strerror(error));
    return error;
  }
  const bool keep_index = !error;

  std::vector<uint8_t> buf;
  udf_dirent dirent;
  uint64_t pos = start;
  error = udf_read_fid(dir, &pos, &buf, &dirent, nullptr);
  if (!error && (udf_fid_characteristics(buf) &
                 (UDF_FID_DELETED | UDF_FID_PARENT)))
    error = EIO;  // not the entry the index was made from
  if (error) {
    fprintf(stderr, "Error while looking up node to be deleted \"%s\" : %s\n",
            name, strerror(error));
    return error;
  }
  uint32_t length = static_cast<uint32_t>(pos - start);
  std::span<uint8_t> fid(buf.data(), length);
  udf_fid_mark_deleted(fid);
  error = udf_set_tag_crc(fid);
  if (error) return error;
  std::unique_ptr<udf_dir_index> kept =
      keep_index ? std::move(dir->dir_index) : nullptr;
  error = udf_write_fid(dir, fid, start, length);
  if (error) return error;
  if (kept && !kept->duplicates) {
    // Another FID of the name would be the entry now: only a directory
    // without such names keeps its index.
    kept->names.erase(name);
    kept->deleted[start] = length;
    kept->size = dir->attr.size;
    dir->dir_index = std::move(kept);
  }
  return udf_unlink_node(node);
}

int udf_unlink_node(udf_node* node) {
  if (!node || !node->log_vol) return EINVAL;
  int error = udf_open_logvol(node->log_vol);
  if (error) return error;
  set_now(&node->attr.ctime);
  if (node->link_count) node->link_count--;
  udf_node_mark_dirty(node);
  if (node->link_count > 0) return 0;

  quiesce_node_buffers(node);
  error = udf_truncate_node(node, 0);
  if (error) return error;
  release_descriptor_blocks(node);
  dispose_udf_node(node);
  return 0;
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
    fprintf(stderr, "UDF warning: filesystem might by in compromised state\n");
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
// Rename

int udf_rename(udf_node* old_dir, udf_node* node, const char* old_name,
               udf_node* new_dir, udf_node* new_node, const char* new_name) {
  if (!old_dir || !new_dir || !node || !old_name || !new_name) return ENOENT;
  if (!is_directory(old_dir) || !is_directory(new_dir)) return ENOTDIR;
  int error = udf_open_logvol(old_dir->log_vol);
  if (!error) error = udf_open_logvol(new_dir->log_vol);
  if (error) return error;
  if ((new_node && is_directory(new_node)) || old_dir != new_dir) {
    fprintf(stderr, "Cross directory renaming is not implemented yet.\n");
    return EOPNOTSUPP;
  }
  // Both names already name this node (the same name, or two links of
  // one file): nothing to do.  Removing the "replaced" file first would
  // drop the node's last link and free it under the caller.
  if (new_node == node) return 0;
  // A name that cannot be recorded is refused before the target goes.
  std::array<uint8_t, UDF_NAME_MAX + 1> encoded{};
  uint8_t l_fi = 0;
  error = udf_encode_name(encoded, new_name, &l_fi);
  if (error) return error;

  if (new_node) {
    error = udf_remove_file(new_dir, new_node, new_name);
    if (error) return error;
  }
  udf_node* linked = nullptr;
  error = udf_create_direntry(new_dir, new_name, node->file_type,
                              node->fid_characteristics, node, nullptr,
                              &linked);
  if (error) return error;
  if (!linked) return ENOENT;
  // The new entry reaches the medium before the old one is deleted there,
  // so that a crash in between finds the file under both names, not under
  // neither: the two FIDs may lie in different blocks of the directory,
  // which are otherwise written in any order.  The node goes too, with
  // the link count that the two entries make.
  int written = sync_udf_node(new_dir, "Rename");
  int node_written = sync_udf_node(node, "Rename");
  if (!written) written = node_written;
  udf_sync_logvol_caches(new_dir->log_vol);
  error = udf_remove_fid(old_dir, node, old_name);
  if (!error) error = written;
  udf_timespec now;
  set_now(&now);
  old_dir->attr.mtime = old_dir->attr.ctime = now;
  udf_node_mark_dirty(old_dir);
  new_dir->attr.mtime = new_dir->attr.ctime = now;
  udf_node_mark_dirty(new_dir);
  return error;
}
