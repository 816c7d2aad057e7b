// What the writable-mount fuzz target does with one input, shared with the
// replay of its regression inputs in the normal build.
//
// fuzz_one_mount_write writes the bytes to an image file and mounts it
// writable through udf_mount_disc (UDF_MNT_FORCE, so that a volume
// recorded open is written too; 2048-byte sectors, and 512-byte ones when
// no anchor was found).  On the first file set of a writable logical
// volume it changes the tree as the shell's put, mkdir, trunc, rm and mv
// do:
//   - creates "fz-empty", "fz-small" (100 bytes) and "fz-big" (three
//     blocks and a bit, written in two pieces), a directory "fz-dir"
//     holding "inner", and a directory "fz-gone" that it removes again;
//   - of the entries the root directory had before: rewrites a few bytes
//     of the first file and truncates it to half, removes the second file,
//     tries to remove the first directory (ENOTEMPTY is fine) and renames
//     the third entry, or the first directory, to "fz-old";
//   - removes "fz-empty", renames "fz-small" to "fz-renamed";
//   - syncs the disc and reads every file it wrote back (bytes that
//     differ from what was written break the contract: a read either
//     gives what was written or fails);
//   - rewrites ten bytes of "fz-big" in its second block and cuts it
//     inside its third, syncs and reads back again, and dismounts.
// Then it mounts the result read-only and dumps, walks and reads it as the
// mount target does (fuzz_mount.h).  When the input holds tags whose
// checksum or CRC does not match it does all that a second time with
// those recomputed.
//
// Every node is looked up by name right before it is used: on a damaged
// disc two names may share a node that removing the other disposed of.
// Where the first mount is refused or finds no writable file set, the
// pass ends there; where an operation fails, the run goes on with the
// next one.  Errors must be errno values the library documents.  Everything the library kept is freed at
// the end (fuzz_mount_free_all), the library's lists are set aside during
// the call as fuzz_one_mount does.  Returns an empty text, or the first
// contract broken.  Not thread-safe; call from one thread.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_mount.h"
#include "udf/file/udf_dir.h"
#include "udf/file/udf_file.h"
#include "udf/ondisc/udf_file_desc.h"
#include "udf/file/udf_file_write.h"
#include "udf/mount/udf_mountdisc.h"
#include "udf/file/udf_dir_modify.h"
#include "udf/file/udf_node.h"
#include "udf/mount/udf_sync.h"
#include "udf/volume/udf_volume.h"

// Entries of the root directory looked at before the changes.
inline constexpr size_t FUZZ_WRITE_MAX_LISTED = 64;

// One file the run wrote, to be read back after the sync: its directory
// (empty: the root) and name, its node (its address, compared and never
// followed: the node may be gone) and unique id, and its contents.
struct fuzz_write_file {
  std::string dir;
  std::string name;
  uintptr_t node = 0;
  uint64_t unique_id = 0;
  std::vector<uint8_t> data;
};

struct fuzz_write_run {
  udf_mountpoint* mp = nullptr;  // the file set changed, while mounted
  bool changed = false;          // a writable file set was found
  std::vector<fuzz_write_file> written;
  std::string error;  // the first contract broken
};

// True for the errno values the library's writing operations document.
inline bool fuzz_write_known_error(int error) {
  switch (error) {
    case EEXIST: case EISDIR: case ENOTEMPTY: case EOPNOTSUPP: case EBADF:
    case ETIMEDOUT: case EBUSY:
      return true;
    default:
      return fuzz_mount_known_error(error);
  }
}

inline void fuzz_write_check(fuzz_write_run* run, const char* what,
                             int error) {
  if (!fuzz_write_known_error(error) && run->error.empty())
    run->error = std::string(what) + " gave error " + std::to_string(error);
}

// The node of `name` in the root directory, or in its directory `dir`
// when that is not empty; null when either is not found.
inline udf_node* fuzz_write_lookup(fuzz_write_run* run,
                                   const std::string& dir,
                                   const std::string& name) {
  udf_node* parent = run->mp->rootdir_node;
  if (!dir.empty()) {
    udf_node* found = nullptr;
    int error = udf_lookup_name_in_dir(parent, &found, dir.c_str());
    fuzz_write_check(run, "udf_lookup_name_in_dir", error);
    if (error || !found) return nullptr;
    parent = found;
  }
  udf_node* found = nullptr;
  int error = udf_lookup_name_in_dir(parent, &found, name.c_str());
  fuzz_write_check(run, "udf_lookup_name_in_dir", error);
  return error ? nullptr : found;
}

// Transfers `bytes` at `pos` of node in the direction `rw`.
inline int fuzz_write_transfer(fuzz_write_run* run, udf_node* node,
                               uint64_t pos, std::span<uint8_t> bytes,
                               int rw) {
  udf_iovec iov{bytes.data(), bytes.size()};
  udf_uio uio;
  uio.uio_iov = &iov;
  uio.uio_iovcnt = 1;
  uio.uio_offset = pos;
  uio.uio_resid = bytes.size();
  uio.uio_rw = rw;
  int error =
      rw == UDF_UIO_WRITE
          ? udf_write_file_part(node, "fuzz data", UDF_C_USERDATA, &uio)
          : udf_read_file_part(node, "fuzz data", UDF_C_USERDATA, &uio);
  const char* what =
      rw == UDF_UIO_WRITE ? "udf_write_file_part" : "udf_read_file_part";
  fuzz_write_check(run, what, error);
  if (run->error.empty() && uio.uio_resid > bytes.size())
    run->error = std::string(what) + " raised the residual";
  if (run->error.empty() && error == 0 && uio.uio_resid != 0)
    run->error = std::string(what) + " returned 0 with bytes left";
  return error;
}

// Creates the file `name` in the root directory, or in `dir`, and writes
// `data` into it in two pieces; a file whose writes all succeeded is kept
// in run->written.
inline void fuzz_write_new_file(fuzz_write_run* run, const std::string& dir,
                                const std::string& name,
                                std::vector<uint8_t> data) {
  udf_node* parent = dir.empty() ? run->mp->rootdir_node
                                 : fuzz_write_lookup(run, "", dir);
  if (!parent) return;
  udf_node* node = nullptr;
  int error = udf_create_file(parent, name.c_str(), nullptr, &node);
  fuzz_write_check(run, "udf_create_file", error);
  if (error) return;
  if (!node) {
    if (run->error.empty()) run->error = "udf_create_file gave no node";
    return;
  }
  size_t half = data.size() / 2;
  std::span<uint8_t> bytes(data);
  if (half) error = fuzz_write_transfer(run, node, 0, bytes.first(half),
                                        UDF_UIO_WRITE);
  if (!error && half < data.size())
    error = fuzz_write_transfer(run, node, half, bytes.subspan(half),
                                UDF_UIO_WRITE);
  if (!error)
    run->written.push_back({dir, name, reinterpret_cast<uintptr_t>(node),
                            node->unique_id, std::move(data)});
}

// An entry of the root directory as listed before the changes.
struct fuzz_write_entry {
  std::string name;
  bool dir = false;
};

// Lists up to FUZZ_WRITE_MAX_LISTED entries of the root directory (not
// "." and "..") with whether each is a directory.
inline std::vector<fuzz_write_entry> fuzz_write_list_root(
    fuzz_write_run* run) {
  udf_node* root = run->mp->rootdir_node;
  std::vector<std::string> names;
  std::vector<uint8_t> buf(16 * UDF_DIRENT_SIZE);
  udf_uio uio;
  uio.uio_offset = 0;
  uio.uio_rw = UDF_UIO_READ;
  while (names.size() < FUZZ_WRITE_MAX_LISTED) {
    udf_iovec seg{buf.data(), buf.size()};
    uio.uio_iov = &seg;
    uio.uio_iovcnt = 1;
    uio.uio_resid = buf.size();
    uint64_t cookie = uio.uio_offset;
    int eof = 0;
    int error = udf_readdir(root, &uio, &eof);
    fuzz_write_check(run, "udf_readdir", error);
    if (error || uio.uio_resid > buf.size()) break;
    size_t records = (buf.size() - uio.uio_resid) / UDF_DIRENT_SIZE;
    for (size_t i = 0; i < records; i++) {
      udf_dirent dirent;
      std::memcpy(&dirent, buf.data() + i * UDF_DIRENT_SIZE, UDF_DIRENT_SIZE);
      dirent.d_name[sizeof(dirent.d_name) - 1] = 0;
      if (strcmp(dirent.d_name, ".") && strcmp(dirent.d_name, ".."))
        names.emplace_back(dirent.d_name);
    }
    if (eof || (records == 0 && uio.uio_offset == cookie)) break;
  }
  std::vector<fuzz_write_entry> entries;
  for (const std::string& name : names) {
    udf_node* node = fuzz_write_lookup(run, "", name);
    if (node) entries.push_back({name, udf_file_type_is_dir(node->file_type)});
  }
  return entries;
}

// Changes the entries the root directory had (see the header comment).
inline void fuzz_write_change_existing(
    fuzz_write_run* run, const std::vector<fuzz_write_entry>& entries) {
  udf_node* root = run->mp->rootdir_node;
  std::vector<const fuzz_write_entry*> files, dirs;
  for (const fuzz_write_entry& e : entries)
    (e.dir ? dirs : files).push_back(&e);
  if (files.size() > 0) {
    if (udf_node* node = fuzz_write_lookup(run, "", files[0]->name)) {
      uint64_t size = node->attr.size;
      std::vector<uint8_t> bytes(16, 0xA5);
      fuzz_write_transfer(run, node, size / 3, bytes, UDF_UIO_WRITE);
    }
    // The write may have grown it, or failed part way.
    if (udf_node* node = fuzz_write_lookup(run, "", files[0]->name))
      fuzz_write_check(run, "udf_truncate_node",
                       udf_truncate_node(node, node->attr.size / 2));
  }
  if (files.size() > 1)
    if (udf_node* node = fuzz_write_lookup(run, "", files[1]->name))
      fuzz_write_check(run, "udf_remove_file",
                       udf_remove_file(root, node, files[1]->name.c_str()));
  if (dirs.size() > 0)
    if (udf_node* node = fuzz_write_lookup(run, "", dirs[0]->name))
      fuzz_write_check(
          run, "udf_remove_directory",
          udf_remove_directory(root, node, dirs[0]->name.c_str()));
  const fuzz_write_entry* moved = files.size() > 2 ? files[2]
                                  : dirs.empty()   ? nullptr
                                                   : dirs[0];
  if (moved)
    if (udf_node* node = fuzz_write_lookup(run, "", moved->name))
      fuzz_write_check(run, "udf_rename",
                       udf_rename(root, node, moved->name.c_str(), root,
                                  fuzz_write_lookup(run, "", "fz-old"),
                                  "fz-old"));
}

// The node of the file `f` wrote, or null when its name does not lead to
// it.  A damaged free-space bitmap may offer a block in use: a new entry
// placed on the entry block of a node already in memory makes its name
// lead to that node, which then holds other bytes by no fault of the
// writing.
inline udf_node* fuzz_write_own_node(fuzz_write_run* run,
                                     const fuzz_write_file& f) {
  udf_node* node = fuzz_write_lookup(run, f.dir, f.name);
  return node && reinterpret_cast<uintptr_t>(node) == f.node &&
                 node->unique_id == f.unique_id
             ? node
             : nullptr;
}

// Reads every file of run->written back: it must read as written, or
// fail.
inline void fuzz_write_read_back(fuzz_write_run* run) {
  for (const fuzz_write_file& f : run->written) {
    udf_node* node = fuzz_write_own_node(run, f);
    if (!node) continue;
    std::vector<uint8_t> back(f.data.size());
    if (fuzz_write_transfer(run, node, 0, back, UDF_UIO_READ) == 0 &&
        back != f.data && run->error.empty())
      run->error = "file " + f.dir + "/" + f.name +
                   " reads other bytes than were written";
  }
}

// The changes, the syncs and the read-backs on run->mp.
inline void fuzz_write_changes(fuzz_write_run* run, udf_discinfo* disc) {
  udf_node* root = run->mp->rootdir_node;
  uint32_t lb_size = run->mp->log_vol->lb_size;
  std::vector<fuzz_write_entry> entries = fuzz_write_list_root(run);

  fuzz_write_new_file(run, "", "fz-empty", {});
  std::vector<uint8_t> small(100);
  for (size_t i = 0; i < small.size(); i++) small[i] = 'a' + i % 26;
  fuzz_write_new_file(run, "", "fz-small", small);
  std::vector<uint8_t> big(3 * uint64_t{lb_size} + 123);
  for (size_t i = 0; i < big.size(); i++)
    big[i] = static_cast<uint8_t>(i * 7 + i / 251);
  fuzz_write_new_file(run, "", "fz-big", big);
  udf_node* made = nullptr;
  int error = udf_create_directory(root, "fz-dir", nullptr, &made);
  fuzz_write_check(run, "udf_create_directory", error);
  if (!error) fuzz_write_new_file(run, "fz-dir", "inner", small);
  error = udf_create_directory(root, "fz-gone", nullptr, &made);
  fuzz_write_check(run, "udf_create_directory", error);
  if (!error)
    if (udf_node* node = fuzz_write_lookup(run, "", "fz-gone"))
      fuzz_write_check(run, "udf_remove_directory",
                       udf_remove_directory(root, node, "fz-gone"));

  fuzz_write_change_existing(run, entries);

  if (udf_node* node = fuzz_write_lookup(run, "", "fz-empty")) {
    error = udf_remove_file(root, node, "fz-empty");
    fuzz_write_check(run, "udf_remove_file", error);
    if (!error) std::erase_if(run->written, [](const fuzz_write_file& f) {
      return f.dir.empty() && f.name == "fz-empty";
    });
  }
  if (udf_node* node = fuzz_write_lookup(run, "", "fz-small")) {
    error = udf_rename(root, node, "fz-small", root,
                       fuzz_write_lookup(run, "", "fz-renamed"),
                       "fz-renamed");
    fuzz_write_check(run, "udf_rename", error);
    if (!error)
      for (fuzz_write_file& f : run->written)
        if (f.dir.empty() && f.name == "fz-small") f.name = "fz-renamed";
  }

  fuzz_write_check(run, "udf_sync_disc", udf_sync_disc(disc));
  fuzz_write_read_back(run);

  // Once more on blocks that have their place now: a few bytes of fz-big
  // rewritten in place and the file cut inside its third block, which
  // gives recorded blocks back; then another sync.
  auto big_file = std::find_if(
      run->written.begin(), run->written.end(), [](const fuzz_write_file& f) {
        return f.dir.empty() && f.name == "fz-big";
      });
  if (big_file != run->written.end()) {
    std::vector<uint8_t> patch(10, 0x5A);
    uint64_t at = lb_size + 7;
    udf_node* node = fuzz_write_own_node(run, *big_file);
    bool known = node && fuzz_write_transfer(run, node, at, patch,
                                             UDF_UIO_WRITE) == 0;
    if (known) {
      std::copy(patch.begin(), patch.end(), big_file->data.begin() + at);
      node = fuzz_write_own_node(run, *big_file);
      uint64_t cut = 2 * uint64_t{lb_size} + lb_size / 2;
      int error = node ? udf_truncate_node(node, cut) : ENOENT;
      fuzz_write_check(run, "udf_truncate_node", error);
      known = error == 0;
      big_file->data.resize(cut);
    }
    // What a failed change left is not known.
    if (!known) run->written.erase(big_file);
  }
  fuzz_write_check(run, "udf_sync_disc", udf_sync_disc(disc));
  fuzz_write_read_back(run);
}

// Mounts `image` writable with sectors of `block_size` (0: the default),
// changes it and dismounts it; *had_sessions tells whether an anchor was
// found.
inline void fuzz_write_image(const char* image, int block_size,
                             fuzz_write_run* run, bool* had_sessions) {
  udf_discinfo* disc = nullptr;
  int error = udf_mount_disc(image, nullptr, block_size, UDF_MNT_FORCE,
                             &disc);
  fuzz_write_check(run, "udf_mount_disc", error);
  *had_sessions = false;
  if (!disc) {
    fuzz_mount_free_all(nullptr);
    return;
  }
  *had_sessions = disc->num_udf_sessions > 0 || disc->sessions;
  if (error == 0)
    for (udf_mountpoint* mp = udf_default_lists()->mountpoints; mp;
         mp = mp->next)
      if (mp->writable && mp->log_vol && mp->log_vol->writable &&
          !mp->log_vol->broken && mp->rootdir_node &&
          udf_file_type_is_dir(mp->rootdir_node->file_type)) {
        run->mp = mp;
        run->changed = true;
        fuzz_write_changes(run, disc);
        break;
      }
  udf_dismount_disc(disc);
  fuzz_mount_free_all(*had_sessions ? disc : nullptr);
  run->mp = nullptr;
}

// Writes `data` to `image`, changes it through a writable mount and, when
// that happened, mounts and walks the result read-only.
inline void fuzz_write_pass(std::span<const uint8_t> data, const char* image,
                            const udf_output_sink* sink, std::string* error,
                            bool* changed) {
  if (!fuzz_mount_write_image(image, data)) {
    *error = std::string("cannot write ") + image;
    return;
  }
  fuzz_write_run run;
  bool had_sessions = false;
  int block_size = 0;
  fuzz_write_image(image, block_size, &run, &had_sessions);
  if (!had_sessions) {
    block_size = 512;
    fuzz_write_image(image, block_size, &run, &had_sessions);
  }
  if (error->empty()) *error = run.error;
  *changed |= run.changed;
  if (!run.changed || !error->empty()) return;
  fuzz_mount_walk walk;
  fuzz_mount_image(image, block_size, &walk, sink, &had_sessions);
  if (error->empty()) *error = walk.error;
}

// Writes `data` to `image` (a scratch file of the caller's), changes it
// through a writable mount and walks the result, then the same with its
// tags fixed; dumps go to `sink`.  *changed (may be null) tells whether a
// writable file set was found and changed in either pass.
inline std::string fuzz_one_mount_write(std::span<const uint8_t> data,
                                        const char* image,
                                        const udf_output_sink* sink,
                                        bool* changed = nullptr) {
  udf_volumeset* kept_sets = udf_default_lists()->volumesets;
  udf_mountpoint* kept_mountpoints = udf_default_lists()->mountpoints;
  udf_discinfo* kept_discs = udf_default_lists()->discs;
  udf_default_lists()->volumesets = nullptr;
  udf_default_lists()->mountpoints = nullptr;
  udf_default_lists()->discs = nullptr;

  std::string error;
  bool wrote = false;
  fuzz_write_pass(data, image, sink, &error, &wrote);
  std::vector<uint8_t> fixed(data.begin(), data.end());
  if (error.empty() && fuzz_mount_fix_tags(fixed))
    fuzz_write_pass(fixed, image, sink, &error, &wrote);
  if (changed) *changed = wrote;

  udf_default_lists()->volumesets = kept_sets;
  udf_default_lists()->mountpoints = kept_mountpoints;
  udf_default_lists()->discs = kept_discs;
  return error;
}
