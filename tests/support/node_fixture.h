// A test fixture for the node, file-data and directory layers: an image
// made by mkudffs (or another tool) held in memory, into whose free
// partition blocks tests write synthetic file entries, AEDs, indirect
// entries, FIDs and data before the image is opened through the library
// (open, anchors, volume descriptor sequences) and its logical volume is
// handed to the test.  Nodes the test builds are disposed at the end.
//
//   NodeFixture f;                       // in a testing::Test
//   f.make_mkudffs();
//   f.put_block(f.free_lb(0), node_fe(f.B, f.free_lb(0), layout));
//   f.mount();
//   udf_node* n = f.build(f.free_lb(0));
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/image_tools.h"
#include "udf/ondisc/ecma167.h"
#include "udf/file/udf_node.h"

// What a synthetic FE or EFE holds.
struct fe_layout {
  uint16_t tag = TAGID_FE;
  uint8_t file_type = UDF_ICB_FILETYPE_RANDOMACCESS;
  int alloc_type = UDF_ICB_SHORT_ALLOC;
  uint16_t max_entries = 1;
  uint64_t info_len = 0;
  uint32_t l_ea = 0;
  uint64_t unique_id = 0x1234;
  uint32_t perm = 0x1CA5;  // u rwx, g r-x, o r-x
  uint16_t link_count = 1;
  std::vector<udf_ad> ads;        // written with their types
  std::vector<uint8_t> embedded;  // for UDF_ICB_INTERN_ALLOC
  int32_t l_ad = -1;              // L_AD as recorded; -1: the real length
};

// One block holding the FE or EFE at `lb`, with a good tag and CRC.
std::vector<uint8_t> node_fe(uint32_t B, uint32_t lb, const fe_layout& layout);
// An AED at `lb` holding `ads` (short or long by alloc_type).
std::vector<uint8_t> node_aed(uint32_t B, uint32_t lb, int alloc_type,
                              const std::vector<udf_ad>& ads);
// An indirect entry at `lb` naming `target`.
std::vector<uint8_t> node_ie(uint32_t B, uint32_t lb, const udf_ad& target);
// A FID with a good tag and CRC (tag_loc `lb`): `name` empty gives L_FI 0.
std::vector<uint8_t> node_fid(uint8_t characteristics, const udf_ad& icb,
                              const std::string& name, uint16_t l_iu = 0,
                              uint32_t lb = 0);
// A recorded extent of `len` bytes at `lb` of partition reference 0.
udf_ad node_extent(uint32_t len, uint32_t lb, uint8_t type = UDF_EXT_RECORDED);
// The long_ad naming the node whose entry is at `lb`.
udf_ad node_icb(uint32_t B, uint32_t lb);

class NodeFixture {
 public:
  NodeFixture();
  ~NodeFixture();
  NodeFixture(const NodeFixture&) = delete;
  NodeFixture& operator=(const NodeFixture&) = delete;

  // Makes an hd image with mkudffs (4096 blocks of 2048 bytes).  False,
  // with the reason in *why, when mkudffs is missing or fails.
  bool make_mkudffs(std::string* why);
  // Takes an image file made elsewhere.
  bool load(const std::string& path, std::string* why);

  // Partition block `i` counted back from near the partition's end, free
  // in a fresh mkudffs image.
  uint32_t free_lb(uint32_t i) const { return part_blocks - 600 + i; }
  // Writes `data` (at most whole blocks) at partition block `lb`.
  void put_block(uint32_t lb, const std::vector<uint8_t>& data);
  // The image's bytes of partition block `lb`.
  std::vector<uint8_t> get_block(uint32_t lb) const;

  // Writes the image back, opens it and finds its logical volume in
  // `lv`; initialises the buffer cache once.  False with *why on failure.
  bool mount(std::string* why);

  // create_anon_udf_node for the entry at `lb`; the node is disposed at
  // the end.  *error gets the result.
  udf_node* build(uint32_t lb, int* error = nullptr);
  // A node the fixture disposes at the end (hashed nodes included).
  void keep(udf_node* node);
  // Drops a node from the fixture's list (the test disposes it).
  void forget(udf_node* node);
  // The root directory's node, through the FSD, hashed, with the
  // mountpoint-less directory set up as the mount would.
  udf_node* root(int* error = nullptr);

  uint32_t B = 2048;
  uint32_t part_start = 0;
  uint32_t part_blocks = 0;
  udf_log_vol* lv = nullptr;
  udf_discinfo* disc = nullptr;
  image_temp_dir dir;
  std::string path;
  std::vector<uint8_t> bytes;

 private:
  std::vector<udf_node*> nodes_;
  int saved_verbose_;
};
