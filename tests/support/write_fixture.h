// A fixture for the write side of the file layer: an mkudffs image
// mounted writable with udf_mount_disc, files created in its root
// directory the way directory creation does it (a node with one entry
// block, a FID appended to the root's data), the node syncs, and two
// readers that are independent of the library's own read path over the
// image file: a small walker of entries, allocation descriptors and AEDs
// over the image's bytes, and 7-Zip's extraction.
//
//   WriteVolume v;
//   ASSERT_TRUE(v.make("--media-type=hd --udfrev=2.01", 2048, 8000, &why));
//   ASSERT_TRUE(v.mount(&why));
//   udf_node* f = v.create("a.bin");
//   ASSERT_EQ(v.write(f, 0, data), 0);
//   v.sync();
//   std::vector<uint8_t> back; ASSERT_TRUE(v.walk(f, &back, &why));
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/image_tools.h"
#include "udf/file/udf_node.h"

// What the walker found of one file.
struct walked_file {
  uint16_t tag_id = 0;  // TAGID_FE or TAGID_EFE
  int alloc_type = 0;
  uint64_t info_len = 0;
  uint64_t lbs_recorded = 0;
  uint32_t l_ad = 0;
  uint32_t aeds = 0;           // AEDs followed
  std::vector<udf_ad> extents;  // data extents, in file order
  std::vector<uint8_t> data;    // info_len bytes
};

class WriteVolume {
 public:
  WriteVolume();
  ~WriteVolume();
  WriteVolume(const WriteVolume&) = delete;
  WriteVolume& operator=(const WriteVolume&) = delete;

  // Makes the image (mkudffs --new-file <args> --blocksize=<bs>).
  bool make(const std::string& args, uint32_t bs, uint64_t blocks,
            std::string* why);
  // Mounts it (capturing the messages); the logical volume must be
  // writable.  Dismounts an earlier mount first.
  bool mount(std::string* why, int flags = 0);
  // Dismounts (the writeback thread stops).
  void unmount();

  // A new regular file `name` in the root directory: a node with an entry
  // block, hashed, and its FID appended to the root.  Null on failure.
  udf_node* create(const std::string& name);
  // The node of `name` in the root directory (after a remount), or null.
  udf_node* lookup(const std::string& name);

  int write(udf_node* node, uint64_t offset, const std::vector<uint8_t>& data,
            int data_class = 1);
  int read(udf_node* node, uint64_t offset, uint64_t length,
           std::vector<uint8_t>* data);
  // Writes back every dirty node (buffers first) and flushes the session
  // caches.  Returns the first error.
  int sync();

  // Reads the image file and walks the entry at partition block `lb`.
  bool walk(uint32_t lb, walked_file* out, std::string* why);
  bool walk(udf_node* node, walked_file* out, std::string* why);
  // Extracts the image with 7zz into a fresh folder and reads `name` from
  // it.  False when 7zz is missing (*why says so) or fails.
  bool extract(const std::string& name, std::vector<uint8_t>* data,
               std::string* why);

  std::string path;
  uint32_t B = 2048;
  udf_discinfo* disc = nullptr;
  udf_log_vol* lv = nullptr;
  udf_node* root = nullptr;
  std::string out, err;  // messages of the last mount
  image_temp_dir dir;

 private:
  int saved_verbose_;
  int extracts_ = 0;
};

// `n` bytes of a pattern that differs per position and per seed.
std::vector<uint8_t> pattern(uint64_t n, uint32_t seed);
