// What the mount fuzz target does with one input, shared with the replay
// of its regression inputs in the normal build.
//
// fuzz_one_mount writes the bytes to an image file, mounts it read-only
// through udf_mount_disc (with 2048-byte sectors, and again with 512-byte
// sectors when no anchor was found), dumps the volume sets and every file
// set's trees as the dumper does, walks every directory of every file set through
// udf_readdir and udf_lookup_name_in_dir, reads every file, and
// dismounts.  When the input holds tags whose checksum or CRC does not
// match, it does all that a second time with those recomputed, so that
// changed descriptor fields get past the tag checks.  It then frees what the library keeps for the rest of the
// process (the disc's volume sets, their nodes, its sessions and the disc
// record), so that one process can mount input after input without
// growing.  The library's lists are set aside during the call and put
// back afterwards, so that volumes another caller keeps mounted are
// neither seen nor touched.
//
// It returns an empty text, or what went wrong when a result breaks the
// library's contract (crashes, hangs and out-of-bounds reads are for the
// sanitizers and the fuzzer's timeout to catch).  The walk is bounded by
// the limits below, so that a valid but huge tree does not pass for a
// hang.  Not thread-safe; call from one thread.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "udf/file/udf_dir.h"
#include "udf/disc/udf_disc.h"
#include "udf/ondisc/udf_endian.h"
#include "udf/file/udf_dump_tree.h"
#include "udf/file/udf_file.h"
#include "udf/ondisc/udf_file_desc.h"
#include "udf/mount/udf_mountdisc.h"
#include "udf/file/udf_node.h"
#include "udf/disc/udf_session_cache.h"
#include "udf/ondisc/udf_tag.h"
#include "udf/volume/udf_dump_volume.h"
#include "udf/volume/udf_volume.h"

// Bounds of one walk.
inline constexpr int FUZZ_MOUNT_MAX_DEPTH = 64;
inline constexpr size_t FUZZ_MOUNT_MAX_NODES = 4096;
inline constexpr size_t FUZZ_MOUNT_MAX_ENTRIES = 512;  // looked up per dir
inline constexpr uint64_t FUZZ_MOUNT_MAX_FILE_BYTES = 1 << 20;
inline constexpr uint64_t FUZZ_MOUNT_MAX_READ_BYTES = 8 << 20;

struct fuzz_mount_walk {
  std::set<udf_node*> seen;  // nodes walked or read already
  uint64_t bytes_read = 0;
  std::string error;  // the first contract broken
};

inline bool fuzz_mount_known_error(int error) {
  switch (error) {
    case 0: case EIO: case EINVAL: case ENOENT: case ENOMEM: case ENOTDIR:
    case EFBIG: case ENOSPC: case EROFS: case ENODEV: case ENXIO:
    case ENAMETOOLONG: case EFAULT: case E2BIG: case ERANGE:
      return true;
    default:
      return false;
  }
}

// Reads node's data from its start in pieces, up to the walk's limits.
inline void fuzz_mount_read_file(fuzz_mount_walk* walk, udf_node* node) {
  uint64_t size = node->attr.size;
  uint64_t want = std::min<uint64_t>(size, FUZZ_MOUNT_MAX_FILE_BYTES);
  std::vector<uint8_t> piece(64 * 1024);
  for (uint64_t pos = 0; pos < want;) {
    if (walk->bytes_read >= FUZZ_MOUNT_MAX_READ_BYTES) return;
    uint64_t n = std::min<uint64_t>(piece.size(), want - pos);
    udf_iovec iov{piece.data(), static_cast<size_t>(n)};
    udf_uio uio;
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_offset = pos;
    uio.uio_resid = n;
    uio.uio_rw = UDF_UIO_READ;
    int error = udf_read_file_part(node, "fuzz data", UDF_C_USERDATA, &uio);
    if (!fuzz_mount_known_error(error) && walk->error.empty())
      walk->error = "udf_read_file_part gave error " + std::to_string(error);
    if (uio.uio_resid > n && walk->error.empty())
      walk->error = "udf_read_file_part raised the residual";
    walk->bytes_read += n;
    if (error) return;
    if (uio.uio_resid != 0 && walk->error.empty())
      walk->error = "udf_read_file_part returned 0 with bytes left";
    pos += n;
  }
}

inline void fuzz_mount_walk_node(fuzz_mount_walk* walk, udf_node* node,
                                 int depth) {
  if (!node || depth > FUZZ_MOUNT_MAX_DEPTH) return;
  if (walk->seen.size() >= FUZZ_MOUNT_MAX_NODES) return;
  if (!walk->seen.insert(node).second) return;
  if (!udf_file_type_is_dir(node->file_type)) {
    fuzz_mount_read_file(walk, node);
    return;
  }
  std::vector<uint8_t> buf(16 * UDF_DIRENT_SIZE);
  std::vector<std::string> names;
  udf_uio uio;
  uio.uio_offset = 0;
  uio.uio_rw = UDF_UIO_READ;
  while (names.size() < FUZZ_MOUNT_MAX_ENTRIES) {
    udf_iovec seg{buf.data(), buf.size()};
    uio.uio_iov = &seg;
    uio.uio_iovcnt = 1;
    uio.uio_resid = buf.size();
    uint64_t cookie = uio.uio_offset;
    int eof = 0;
    int error = udf_readdir(node, &uio, &eof);
    if (!fuzz_mount_known_error(error) && walk->error.empty())
      walk->error = "udf_readdir gave error " + std::to_string(error);
    if (error) break;
    if (uio.uio_resid > buf.size() && walk->error.empty())
      walk->error = "udf_readdir raised the residual";
    size_t records = (buf.size() - uio.uio_resid) / UDF_DIRENT_SIZE;
    for (size_t i = 0; i < records; i++) {
      udf_dirent dirent;
      std::memcpy(&dirent, buf.data() + i * UDF_DIRENT_SIZE, UDF_DIRENT_SIZE);
      const char* end = static_cast<const char*>(
          std::memchr(dirent.d_name, 0, sizeof(dirent.d_name)));
      if (!end) {
        if (walk->error.empty())
          walk->error = "udf_readdir gave a name without its end";
        return;
      }
      names.emplace_back(dirent.d_name);
    }
    if (eof || (records == 0 && uio.uio_offset == cookie)) break;
  }
  for (const std::string& name : names) {
    udf_node* child = nullptr;
    int error = udf_lookup_name_in_dir(node, &child, name.c_str());
    if (!fuzz_mount_known_error(error) && walk->error.empty())
      walk->error = "udf_lookup_name_in_dir gave error " +
                    std::to_string(error);
    if (error || name == "." || name == "..") continue;
    fuzz_mount_walk_node(walk, child, depth + 1);
  }
}

// Frees every volume set in udf_volumesets, with their nodes, and every
// disc in udf_discs and `disc`, with their sessions: the call owns the
// lists when this runs.
inline void fuzz_mount_free_all(udf_discinfo* disc) {
  std::set<udf_node*> nodes;
  for (udf_volumeset* set = udf_volumesets; set; set = set->next)
    for (udf_pri_vol* p = set->primaries.get(); p; p = p->next.get())
      for (udf_log_vol* lv = p->logvols.get(); lv; lv = lv->next.get()) {
        for (udf_node* n : lv->node_hash)
          for (; n; n = n->hash_next) nodes.insert(n);
        for (udf_mountpoint* mp = lv->mountpoints.get(); mp;
             mp = mp->logvol_next.get()) {
          if (mp->rootdir_node) nodes.insert(mp->rootdir_node);
          if (mp->streamdir_node) nodes.insert(mp->streamdir_node);
        }
        for (udf_part_mapping* m = lv->part_mappings.get(); m;
             m = m->next.get())
          for (udf_node* n : {m->vat_node, m->meta_node, m->meta_mirror_node,
                              m->meta_bitmap_node})
            if (n) nodes.insert(n);
      }
  for (udf_node* n : nodes) dispose_udf_node(n);
  udf_mountpoints = nullptr;
  while (udf_volumeset* set = udf_volumesets) {
    udf_volumesets = set->next;
    delete set;
  }
  std::set<udf_discinfo*> discs;
  if (disc) discs.insert(disc);
  for (udf_discinfo* d = udf_discs; d; d = d->next_disc) discs.insert(d);
  udf_discs = nullptr;
  for (udf_discinfo* d : discs) {
    while (udf_session* s = d->sessions) {
      d->sessions = s->next_session;
      delete s;
    }
    delete d;
  }
}

// Mounts `image` with sectors of `block_size` (0: the default) and walks
// it; *had_sessions tells whether an anchor was found.
inline void fuzz_mount_image(const char* image, int block_size,
                             fuzz_mount_walk* walk, FILE* sink,
                             bool* had_sessions) {
  udf_discinfo* disc = nullptr;
  int error = udf_mount_disc(image, nullptr, block_size, UDF_MNT_RDONLY,
                             &disc);
  if (!fuzz_mount_known_error(error) && walk->error.empty())
    walk->error = "udf_mount_disc gave error " + std::to_string(error);
  // Not even opened (an empty file has no sector).
  *had_sessions = false;
  if (!disc) {
    fuzz_mount_free_all(nullptr);
    return;
  }
  *had_sessions = disc->num_udf_sessions > 0 || disc->sessions;
  if (error == 0) {
    udf_dump_volumesets(sink);
    for (udf_mountpoint* mp = udf_mountpoints; mp; mp = mp->next)
      udf_dump_mountpoint(mp, sink);
    for (udf_mountpoint* mp = udf_mountpoints; mp; mp = mp->next) {
      fuzz_mount_walk_node(walk, mp->rootdir_node, 0);
      fuzz_mount_walk_node(walk, mp->streamdir_node, 0);
    }
  }
  // Dismounted also when the mount failed: that stops the writeback
  // thread the mount started.  A disc without sessions is freed by it.
  udf_dismount_disc(disc);
  fuzz_mount_free_all(*had_sessions ? disc : nullptr);
}

// Recomputes the checksum and CRC of everything in `bytes` that looks like
// a descriptor tag (at a 4-byte boundary: a known identifier, version 2
// or 3, the reserved byte 0), later ones first, so that a tag whose CRC
// covers another (an entry with embedded FIDs) sees it fixed.  A CRC
// length past the end is left as it is.  Returns whether anything changed.
inline bool fuzz_mount_fix_tags(std::span<uint8_t> bytes) {
  bool changed = false;
  if (bytes.size() < UDF_TAG_SIZE) return false;
  for (size_t off = (bytes.size() - UDF_TAG_SIZE) & ~size_t{3};; off -= 4) {
    std::span<uint8_t> desc = bytes.subspan(off);
    uint16_t id = get_le16(desc, TAG_OFF_ID);
    uint16_t version = get_le16(desc, TAG_OFF_VERSION);
    if (((id >= 1 && id <= 9) || (id >= 256 && id <= 266)) &&
        (version == 2 || version == 3) && desc[5] == 0 &&
        (udf_check_tag_checksum(desc) != 0 || udf_check_tag_crc(desc) != 0)) {
      if (udf_set_tag_crc(desc) != 0) udf_set_tag_checksum(desc);
      changed = true;
    }
    if (off == 0) break;
  }
  return changed;
}

inline bool fuzz_mount_write_image(const char* image,
                                   std::span<const uint8_t> data) {
  int fd = open(image, O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(fd);
  return done == data.size();
}

// Mounts, walks and dismounts the image file `image` holding `data`, as
// 2048-byte sectors and, when they show no anchor, as 512-byte ones.
inline void fuzz_mount_pass(std::span<const uint8_t> data, const char* image,
                            FILE* sink, fuzz_mount_walk* walk) {
  if (!fuzz_mount_write_image(image, data)) {
    walk->error = std::string("cannot write ") + image;
    return;
  }
  bool had_sessions = false;
  walk->seen.clear();
  fuzz_mount_image(image, 0, walk, sink, &had_sessions);
  if (!had_sessions) {
    walk->seen.clear();
    fuzz_mount_image(image, 512, walk, sink, &had_sessions);
  }
}

// Writes `data` to `image` (a scratch file of the caller's) and mounts,
// walks and dismounts it, then the same with its tags fixed; dumps go to
// `sink`.
inline std::string fuzz_one_mount(std::span<const uint8_t> data,
                                  const char* image, FILE* sink) {
  udf_volumeset* kept_sets = udf_volumesets;
  udf_mountpoint* kept_mountpoints = udf_mountpoints;
  udf_discinfo* kept_discs = udf_discs;
  udf_volumesets = nullptr;
  udf_mountpoints = nullptr;
  udf_discs = nullptr;

  fuzz_mount_walk walk;
  fuzz_mount_pass(data, image, sink, &walk);
  std::vector<uint8_t> fixed(data.begin(), data.end());
  if (walk.error.empty() && fuzz_mount_fix_tags(fixed))
    fuzz_mount_pass(fixed, image, sink, &walk);

  udf_volumesets = kept_sets;
  udf_mountpoints = kept_mountpoints;
  udf_discs = kept_discs;
  return walk.error;
}
