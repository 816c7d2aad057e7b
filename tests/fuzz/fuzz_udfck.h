// What the checker's fuzz target does with one input, shared with the
// replay of its inputs in the normal build.
//
// fuzz_one_udfck writes the bytes to an image file and:
//   1. reads every file it can reach on it (mounted read-only, the tree
//      walked through udf_walk_dir_entries within bounds), keyed by the
//      block of its entry;
//   2. runs the checker with -n and -f (udfck_check): the image's bytes
//      must not change;
//   3. runs it with -y and -f: it must not end with an operational error
//      where -n did not (a repair it could not write), and every file
//      read in step 1 must read back the same, under whatever name (a
//      repair may move it to /lost+found);
//   4. runs it with -y and -f again: the image's bytes must not change
//      (the first repair converged) unless the first left faults.
// When the input holds tags whose checksum or CRC does not match, all of
// that runs a second time with them recomputed (fuzz_mount_fix_tags), so
// that changed fields get past the tag checks.  The library's lists are
// set aside during the call and what it kept is freed afterwards, as the
// mount target does.  Returns an empty text, or the first contract
// broken.  Not thread-safe; call from one thread.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "fuzz/fuzz_mount.h"
#include "udf/file/udf_dir.h"
#include "udf/file/udf_node.h"
#include "udf/mount/udf_mountdisc.h"
#include "udf/volume/udf_volume.h"
#include "udfck/udfck.h"

inline constexpr size_t FUZZ_UDFCK_MAX_FILES = 2048;
inline constexpr uint64_t FUZZ_UDFCK_MAX_FILE_BYTES = 1 << 20;

// Every file reachable on `image` that reads whole, by its entry's block.
inline std::map<uint64_t, std::vector<uint8_t>> fuzz_udfck_files(
    const char* image, int block_size) {
  std::map<uint64_t, std::vector<uint8_t>> files;
  udf_discinfo* disc = nullptr;
  udf_mount_disc(image, nullptr, block_size, UDF_MNT_RDONLY, &disc);
  std::set<udf_node*> seen;
  std::vector<udf_node*> todo;
  for (udf_mountpoint* mp = udf_default_lists()->mountpoints; mp; mp = mp->next)
    if (mp->rootdir_node) todo.push_back(mp->rootdir_node);
  while (!todo.empty() && seen.size() < FUZZ_UDFCK_MAX_FILES) {
    udf_node* node = todo.back();
    todo.pop_back();
    if (!node || !seen.insert(node).second) continue;
    if (udf_file_type_is_dir(node->file_type)) {
      udf_walk_dir_entries(node, [&](const udf_dir_entry& e) {
        if (e.node && std::string(e.dirent.d_name) != "..")
          todo.push_back(e.node);
        return seen.size() + todo.size() < FUZZ_UDFCK_MAX_FILES;
      });
      continue;
    }
    if (node->icb_locs.empty() || node->attr.size > FUZZ_UDFCK_MAX_FILE_BYTES)
      continue;
    std::vector<uint8_t> data(node->attr.size);
    udf_iovec iov{data.data(), data.size()};
    udf_uio uio;
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_offset = 0;
    uio.uio_resid = data.size();
    uio.uio_rw = UDF_UIO_READ;
    if (udf_read_file_part(node, "fuzz udfck", UDF_C_USERDATA, &uio) ||
        uio.uio_resid)
      continue;
    const udf_allocentry& at = node->icb_locs.front();
    files[(uint64_t{at.vpart_num} << 32) | at.lb_num] = std::move(data);
  }
  if (disc) udf_dismount_disc(disc);
  fuzz_mount_free_all(nullptr);
  return files;
}

// The bytes of the file `path` in *out; false when it cannot be read.
inline bool fuzz_udfck_read_image(const char* path, std::vector<uint8_t>* out) {
  FILE* f = std::fopen(path, "rb");
  if (!f) return false;
  out->clear();
  uint8_t buf[65536];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
    out->insert(out->end(), buf, buf + n);
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok;
}

// Runs the checker on `image` in `mode`, with -f, reporting to `sink`.
inline int fuzz_udfck_run(const char* image, udfck_mode mode, int block_size,
                          FILE* sink, udfck_result* result) {
  udfck_options o;
  o.mode = mode;
  o.mode_given = true;
  o.force = true;
  o.block_size = block_size;
  o.out = sink;
  o.err = sink;
  o.in = nullptr;
  int status = udfck_check(image, o, result);
  fuzz_mount_free_all(nullptr);
  return status;
}

inline void fuzz_udfck_pass(std::span<const uint8_t> data, const char* image,
                            FILE* sink, std::string* error) {
  if (!fuzz_mount_write_image(image, data)) {
    *error = std::string("cannot write ") + image;
    return;
  }
  // The sector size the mount finds, or 512 when 2048 shows no anchor.
  int block_size = 0;
  {
    udf_discinfo* disc = nullptr;
    udf_mount_disc(image, nullptr, 0, UDF_MNT_RDONLY, &disc);
    bool anchored = disc && disc->num_udf_sessions > 0;
    if (disc) udf_dismount_disc(disc);
    fuzz_mount_free_all(nullptr);
    if (!anchored) block_size = 512;
  }
  std::map<uint64_t, std::vector<uint8_t>> before =
      fuzz_udfck_files(image, block_size);

  std::vector<uint8_t> bytes(data.begin(), data.end()), now;
  udfck_result r;
  const int checked = fuzz_udfck_run(image, UDFCK_MODE_NO, block_size, sink, &r);
  if (fuzz_udfck_read_image(image, &now) && now != bytes) {
    *error = "udfck -n changed the image";
    return;
  }
  if (r.wrote) {
    *error = "udfck -n says it wrote";
    return;
  }
  const int repaired_status =
      fuzz_udfck_run(image, UDFCK_MODE_YES, block_size, sink, &r);
  if ((repaired_status & UDFCK_EXIT_ERROR) && !(checked & UDFCK_EXIT_ERROR)) {
    *error = "udfck -y ended with an operational error";
    return;
  }
  const bool left = r.left > 0;
  std::map<uint64_t, std::vector<uint8_t>> after =
      fuzz_udfck_files(image, block_size);
  for (const auto& [at, contents] : before) {
    auto it = after.find(at);
    if (it == after.end()) {
      *error = "a file readable before udfck -y is gone (entry block " +
               std::to_string(at & 0xFFFFFFFF) + ")";
      return;
    }
    if (it->second != contents) {
      *error = "a file reads other bytes after udfck -y (entry block " +
               std::to_string(at & 0xFFFFFFFF) + ")";
      return;
    }
  }
  std::vector<uint8_t> repaired;
  if (!fuzz_udfck_read_image(image, &repaired)) return;
  fuzz_udfck_run(image, UDFCK_MODE_YES, block_size, sink, &r);
  if (!left && fuzz_udfck_read_image(image, &now) && now != repaired)
    *error = "a second udfck -y changed the image (" +
             std::to_string(r.found) + " faults found)";
}

inline std::string fuzz_one_udfck(std::span<const uint8_t> data,
                                  const char* image, FILE* sink) {
  udf_volumeset* kept_sets = udf_default_lists()->volumesets;
  udf_mountpoint* kept_mountpoints = udf_default_lists()->mountpoints;
  udf_discinfo* kept_discs = udf_default_lists()->discs;
  udf_default_lists()->volumesets = nullptr;
  udf_default_lists()->mountpoints = nullptr;
  udf_default_lists()->discs = nullptr;

  std::string error;
  fuzz_udfck_pass(data, image, sink, &error);
  std::vector<uint8_t> fixed(data.begin(), data.end());
  if (error.empty() && fuzz_mount_fix_tags(fixed))
    fuzz_udfck_pass(fixed, image, sink, &error);

  udf_default_lists()->volumesets = kept_sets;
  udf_default_lists()->mountpoints = kept_mountpoints;
  udf_default_lists()->discs = kept_discs;
  return error;
}
