// Test helpers for changing a mounted volume and checking it afterwards:
// mount an image writable through udf_mount_disc, resolve paths, create,
// write and read files through the library, dismount (which syncs), and
// let 7-Zip judge the bytes of every file (udfinfo's report of the
// integrity and the counts: image_udfinfo, support/image_tools.h).
//
//   test_volume v;
//   ASSERT_EQ(v.mount(path), 0) << v.log;
//   udf_node* f = nullptr;
//   ASSERT_EQ(udf_create_file(v.root, "a", nullptr, &f), 0);
//   ASSERT_EQ(volume_write(f, 0, bytes), 0);
//   v.dismount();
//
// A dismounted disc's volume tree stays allocated (the library never
// frees it), but it is taken out of the library's lists, so that mounting
// the same image again finds its volume set anew instead of the old one.
// Not thread-safe; call from the test's thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "udf/file/udf_node.h"

struct test_volume {
  udf_discinfo* disc = nullptr;
  udf_log_vol* lv = nullptr;
  udf_node* root = nullptr;
  std::string log;  // stdout and stderr of the last mount or dismount

  test_volume() = default;
  test_volume(const test_volume&) = delete;
  test_volume& operator=(const test_volume&) = delete;
  ~test_volume() { dismount(); }

  // Mounts `path` (flags UDF_MNT_*), capturing its output in `log`.
  // Returns the mount's error, or ENOENT when it found no logical volume
  // with a root directory.
  int mount(const std::string& path, int flags = 0, int block_size = 0);
  // Syncs and dismounts (udf_dismount_disc), capturing the output in
  // `log`, and forgets the disc's volume tree.  Nothing when not mounted.
  void dismount();
};

// The first logical volume and partition of the first live volume set
// recorded on `disc` (each left nullptr when there is none).  Earlier
// tests of the same process leave their sets in the lists, so the disc
// is what picks them.
void volume_of_disc(udf_discinfo* disc, udf_log_vol** lv,
                    udf_partition** part);

// Resolves `path` (names joined by '/', empty: the root) from `root`.
int volume_lookup(udf_node* root, const std::string& path, udf_node** node);
// Writes `data` at `offset` of node.
int volume_write(udf_node* node, uint64_t offset,
                 const std::vector<uint8_t>& data);
// Reads the whole of node into *data.
int volume_read(udf_node* node, std::vector<uint8_t>* data);
// Deterministic bytes for file contents.
std::vector<uint8_t> volume_pattern(size_t n, uint32_t seed);

// Extracts `image` with 7-Zip into a new folder under `dir` and reads
// every regular file of it into *files (relative paths joined by '/');
// directories go to *dirs.  Returns 7-Zip's exit status (0 is success;
// -1 when 7zz is missing); *log gets its output.
int sevenzip_extract(const std::string& image, const std::string& dir,
                     std::map<std::string, std::vector<uint8_t>>* files,
                     std::vector<std::string>* dirs, std::string* log);
