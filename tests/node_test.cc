// Nodes built from synthetic entries on an mkudffs image: attributes,
// short and long extents, AED and indirect-entry chains and their bounds,
// several entries, embedded data, the size rule, the node hash, the
// dirty-node list and the attribute calls.
#include "udf/file/udf_node.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/node_fixture.h"
#include "udf/ondisc/udf_file_desc.h"
#include "udf/cache/udf_bufcache.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// The image is made in SetUp but mounted later: tests that read entries from the medium first put
// their blocks on it with put_fe or f_.put_block, then call mount(), then build nodes from those
// block numbers.
class NodeTest : public testing::Test {
 protected:
  // A skip in SetUp also keeps the test body from running, so without a usable image the tests are
  // reported as skipped, not failed.
  void SetUp() override {
    std::string why;
    if (!f_.make_mkudffs(&why)) GTEST_SKIP() << why;
  }
  // Kept apart from SetUp so that a test can lay out its blocks before the volume is opened.
  void mount() {
    std::string why;
    ASSERT_TRUE(f_.mount(&why)) << why;
  }
  // Turns a small index into the number of a free block. SeveralEntriesAddTheirExtents counts on
  // neighbouring indexes being neighbouring blocks: there the entry at lb(1) is found after the
  // one at lb(0) with nothing pointing to it.
  uint32_t lb(uint32_t i) const { return f_.free_lb(i); }
  // The block number is passed twice, to the builder of the entry and as the place to write it, so
  // an entry made for one block is not to be put at another.
  void put_fe(uint32_t at, const fe_layout& s) {
    f_.put_block(at, node_fe(f_.B, at, s));
  }
  // The extents of a node as (len, lb_num, type) triples.
  static std::vector<std::vector<uint32_t>> extents(const udf_node* n) {
    std::vector<std::vector<uint32_t>> v;
    for (const udf_allocentry& e : n->extents) v.push_back({e.len, e.lb_num, e.type});
    return v;
  }

  NodeFixture f_;
};

// Three entries are built: a file with short descriptors, a directory as an EFE with long ones,
// and a block device without extents. What the node takes from each is then compared with the
// layout.
TEST_F(NodeTest, AttributesAndExtentsOfShortAndLongAllocations) {
  fe_layout s;
  s.info_len = 5000;
  // The zero-length descriptor stands in the middle on purpose: the 904 bytes after it must still
  // be read, so it is dropped without ending the list. 4096 + 904 is the 5000 of info_len, which
  // leaves no size to correct.
  s.ads = {node_extent(4096, 100), node_extent(0, 777),
           node_extent(904, 300)};
  put_fe(lb(0), s);
  fe_layout d;
  d.tag = TAGID_EFE;
  d.file_type = UDF_ICB_FILETYPE_DIRECTORY;
  d.alloc_type = UDF_ICB_LONG_ALLOC;
  d.info_len = 2048;
  d.unique_id = 0x123456789ULL;
  d.link_count = 3;
  udf_ad e = node_extent(2048, 200);
  e.part = 0;
  d.ads = {e};
  put_fe(lb(1), d);
  // Copied from the regular file; the extents and the length are cleared together so that the size
  // still agrees with them.
  fe_layout dev = s;
  dev.file_type = UDF_ICB_FILETYPE_BLOCKDEVICE;
  dev.ads.clear();
  dev.info_len = 0;
  put_fe(lb(2), dev);
  mount();

  udf_node* n = f_.build(lb(0));
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->attr.size, 5000u);
  // 5000 bytes in units of 512 are 9.77, rounded up to 10; in blocks of the volume it would be 3.
  EXPECT_EQ(n->attr.blocks, 10u);
  // The mode, owner, inode number and tag serial checked here are not set by this test. They come
  // from the defaults of the fixture's layout, and changing those means changing these lines.
  EXPECT_EQ(n->attr.mode, UDF_MODE_REG | 0755);
  EXPECT_EQ(n->attr.uid, 1000u);
  EXPECT_EQ(n->attr.gid, 100u);
  EXPECT_EQ(n->attr.ino, 0x1234u);
  EXPECT_EQ(n->attr.blksize, f_.B);
  EXPECT_EQ(n->alloc_type, UDF_ICB_SHORT_ALLOC);
  // A short allocation descriptor takes 8 bytes and a long one 16, which is what the directory
  // below shows.
  EXPECT_EQ(n->ad_size, 8);
  EXPECT_EQ(n->tag_serial, 7);
  // The zero-length descriptor is dropped.
  EXPECT_EQ(extents(n), (std::vector<std::vector<uint32_t>>{
                            {4096, 100, 0}, {904, 300, 0}}));
  // icb_locs holds the blocks the description of the node was read from. With no continuation and
  // no indirect entry that is the entry's own block alone.
  ASSERT_EQ(n->icb_locs.size(), 1u);
  EXPECT_EQ(n->icb_locs.front().lb_num, lb(0));
  EXPECT_EQ(n->icb_locs.front().len, f_.B);
  EXPECT_EQ(n->mountpoint, nullptr);
  EXPECT_EQ(n->hash_next, nullptr);  // not hashed by the builder

  udf_node* dn = f_.build(lb(1));
  ASSERT_NE(dn, nullptr);
  EXPECT_EQ(dn->attr.mode & UDF_MODE_TYPE_MASK, UDF_MODE_DIR);
  EXPECT_EQ(dn->ad_size, 16);
  EXPECT_EQ(dn->unique_id, 0x123456789ULL);
  udf_node_attr a;
  ASSERT_EQ(udf_getattr(dn, &a), 0);
  EXPECT_EQ(a.nlink, 3u);
  EXPECT_EQ(a.size, 2048u);

  // Block devices, sockets and the like get the regular-file bit.
  udf_node* bn = f_.build(lb(2));
  ASSERT_NE(bn, nullptr);
  EXPECT_EQ(bn->attr.mode & UDF_MODE_TYPE_MASK, UDF_MODE_REG);
}

// The size is the recorded information length whenever the extents, of
// any type, cover it; only a size beyond them is corrected.
TEST_F(NodeTest, SizeIsKeptWhenTheExtentsCoverIt) {
  struct Case {
    const char* what;
    std::vector<udf_ad> ads;
    // The information length recorded in the entry.
    uint64_t info_len;
    // The size the built node must report.
    uint64_t size;
    // The sum of the extent lengths the node keeps. It can be less than the sum of the
    // descriptors, since extents are cut to the size: 2048 + 6144 bytes with a length of 1000
    // leave 1000.
    uint64_t extents_total;
    // Whether the length mismatch is reported on stderr, which goes with a recorded size that the
    // extents do not cover.
    bool message;
  };
  const std::vector<Case> cases = {
      {"sparse: a hole after the data",
       {node_extent(2048, 50), node_extent(4096, 0, UDF_EXT_FREE)},
       6144, 6144, 6144, false},
      {"allocated-only tail",
       {node_extent(2048, 50), node_extent(2048, 51, UDF_EXT_ALLOCATED)},
       4096, 4096, 4096, false},
      {"grown by truncation, nothing recorded",
       {node_extent(8192, 0, UDF_EXT_FREE)}, 8000, 8000, 8000, false},
      {"last extent rounded up to its block",
       {node_extent(4096, 50)}, 3000, 3000, 3000, false},
      {"preallocated extent beyond the size",
       {node_extent(2048, 50), node_extent(6144, 60, UDF_EXT_ALLOCATED)},
       1000, 1000, 1000, false},
      {"size beyond every extent",
       {node_extent(8192, 50)}, 10000, 8192, 8192, true},
      {"no extents at all", {}, 100, 0, 0, true},
  };
  // Case i goes to block lb(i), and the loop after the mount finds it again by the same index.
  for (size_t i = 0; i < cases.size(); i++) {
    fe_layout s;
    s.ads = cases[i].ads;
    s.info_len = cases[i].info_len;
    put_fe(lb(static_cast<uint32_t>(i)), s);
  }
  mount();
  for (size_t i = 0; i < cases.size(); i++) {
    SCOPED_TRACE(cases[i].what);
    CaptureStderr();
    udf_node* n = f_.build(lb(static_cast<uint32_t>(i)));
    std::string err = GetCapturedStderr();
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->attr.size, cases[i].size);
    uint64_t total = 0;
    for (const udf_allocentry& e : n->extents) total += e.len;
    EXPECT_EQ(total, cases[i].extents_total);
    EXPECT_EQ(err.find("UDF: create node length mismatch; stated as") !=
                  std::string::npos,
              cases[i].message)
        << err;
  }
  // Block lb(5) holds the sixth case, 10000 bytes recorded over an extent of 8192, built a second
  // time to check the numbers in the message. Adding or moving rows above it changes which case is
  // read here.
  CaptureStderr();
  udf_node* n = f_.build(lb(5));
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("stated as 10000 but calculated as 8192 bytes. fixing"),
            std::string::npos)
      << err;
  ASSERT_NE(n, nullptr);
}

// The entry at lb(0) continues in the AED at lb(1), and that one in the AED at lb(2). The extents
// must come out as one list in reading order.
TEST_F(NodeTest, ContinuationsLeadThroughAllocationExtentDescriptors) {
  fe_layout s;
  s.alloc_type = UDF_ICB_LONG_ALLOC;
  // Five extents of 2048 bytes: two in the entry, two in the first AED and one in the second.
  // Their blocks, 10 to 18, are two apart, so none adjoins the one before it.
  s.info_len = 5 * 2048;
  s.ads = {node_extent(2048, 10), node_extent(2048, 12),
           node_extent(2048, lb(1), UDF_EXT_REDIRECT),
           node_extent(2048, 99)};  // after the continuation: not read
  put_fe(lb(0), s);
  f_.put_block(lb(1), node_aed(f_.B, lb(1), UDF_ICB_LONG_ALLOC,
                               {node_extent(2048, 14), node_extent(2048, 16),
                                node_extent(2048, lb(2), UDF_EXT_REDIRECT)}));
  f_.put_block(lb(2), node_aed(f_.B, lb(2), UDF_ICB_LONG_ALLOC,
                               {node_extent(2048, 18)}));
  mount();
  CaptureStdout();
  udf_node* n = f_.build(lb(0));
  std::string out = GetCapturedStdout();
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(extents(n), (std::vector<std::vector<uint32_t>>{
                            {2048, 10, 0},
                            {2048, 12, 0},
                            {2048, 14, 0},
                            {2048, 16, 0},
                            {2048, 18, 0}}));
  std::vector<uint32_t> locs;
  for (const udf_allocentry& l : n->icb_locs) locs.push_back(l.lb_num);
  // The entry comes first, then each AED in the order it was reached.
  EXPECT_EQ(locs, (std::vector<uint32_t>{lb(0), lb(1), lb(2)}));
  EXPECT_EQ(n->attr.size, 5u * 2048);
  EXPECT_NE(out.find("Continuing extent flagged at vpart = 0, lb_num = " +
                     std::to_string(lb(1)) + ", len = 2048\n"),
            std::string::npos)
      << out;
}

// Chains on the medium can loop or run on: every walk is bounded and ends
// with EIO and a message.
TEST_F(NodeTest, LoopingAndEndlessChainsAreRefused) {
  // An AED whose continuation names itself.
  fe_layout s;
  // The entry itself is sound; the loop starts one step on, where the AED at lb(1) continues in
  // lb(1).
  s.ads = {node_extent(2048, 10), node_extent(2048, lb(1), UDF_EXT_REDIRECT)};
  put_fe(lb(0), s);
  f_.put_block(lb(1), node_aed(f_.B, lb(1), UDF_ICB_SHORT_ALLOC,
                               {node_extent(2048, 11),
                                node_extent(2048, lb(1), UDF_EXT_REDIRECT)}));
  // Two indirect entries naming each other.
  f_.put_block(lb(2), node_ie(f_.B, lb(2), node_icb(f_.B, lb(3))));
  f_.put_block(lb(3), node_ie(f_.B, lb(3), node_icb(f_.B, lb(2))));
  // 17 AEDs in a row that hold nothing but their continuation; and a chain
  // of 16 such, then one with data, which is fine.
  fe_layout e = s;
  // The run of empty AEDs goes from lb(10) to lb(26), each leading to the next block, and the
  // entry at lb(9) leads into its start.
  e.ads = {node_extent(2048, lb(10), UDF_EXT_REDIRECT)};
  put_fe(lb(9), e);
  for (uint32_t i = 0; i < 17; i++)
    f_.put_block(lb(10 + i),
                 node_aed(f_.B, lb(10 + i), UDF_ICB_SHORT_ALLOC,
                          {node_extent(2048, lb(11 + i), UDF_EXT_REDIRECT)}));
  // The run does end in data. So the entry at lb(9) is refused for the number of empty AEDs in a
  // row, not because an extent is missing at the end.
  f_.put_block(lb(27), node_aed(f_.B, lb(27), UDF_ICB_SHORT_ALLOC,
                                {node_extent(2048, 5)}));
  fe_layout ok = s;
  ok.info_len = 2048;
  // Enters the same run two AEDs later, which makes it short enough to be followed.
  ok.ads = {node_extent(2048, lb(12), UDF_EXT_REDIRECT)};
  put_fe(lb(30), ok);  // 15 empty AEDs (lb(12)..lb(26)) then data
  mount();

  struct Case {
    uint32_t at;
    const char* message;
  };
  for (const Case& c : {Case{lb(0), "leads back to lb_num"},
                        Case{lb(2), "leads back to lb_num"},
                        Case{lb(9), "in a row hold no extent; giving up"}}) {
    CaptureStdout();
    CaptureStderr();
    // Starts as 0, so the EIO expected below must have been set by the build.
    int error = 0;
    udf_node* n = f_.build(c.at, &error);
    std::string err = GetCapturedStderr();
    // The text on stdout is not checked, but its capture has to be ended: gtest allows one capture
    // of a stream at a time, and the next round starts another.
    GetCapturedStdout();
    EXPECT_EQ(n, nullptr);
    EXPECT_EQ(error, EIO);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
  CaptureStdout();
  int error = 0;
  udf_node* n = f_.build(lb(30), &error);
  GetCapturedStdout();
  ASSERT_NE(n, nullptr) << error;
  EXPECT_EQ(n->extents.size(), 1u);
  // The entry, the 15 empty AEDs and the AED with the data: 1 + 15 + 1 = 17.
  EXPECT_EQ(n->icb_locs.size(), 17u);
}

// Two chains: a short one from lb(0) over lb(1) to the entry at lb(2), and a long one that is one
// indirect entry over the limit from its start and exactly at the limit from its second block.
TEST_F(NodeTest, IndirectEntriesLeadToTheEntryAndAreBounded) {
  fe_layout s;
  s.info_len = 2048;
  s.unique_id = 77;
  s.ads = {node_extent(2048, 10)};
  put_fe(lb(2), s);
  f_.put_block(lb(0), node_ie(f_.B, lb(0), node_icb(f_.B, lb(1))));
  f_.put_block(lb(1), node_ie(f_.B, lb(1), node_icb(f_.B, lb(2))));
  // 1025 indirect entries in a row, the last leading to the entry.
  const uint32_t base = 1000;
  // The long chain fills blocks 1000 to 2024 with indirect entries and puts the entry in block
  // 2025, so the partition has to reach that far.
  ASSERT_LT(base + 1026, f_.part_blocks);
  for (uint32_t i = 0; i < 1025; i++)
    f_.put_block(base + i, node_ie(f_.B, base + i, node_icb(f_.B, base + i + 1)));
  put_fe(base + 1025, s);
  mount();

  CaptureStdout();
  udf_node* n = f_.build(lb(0));
  std::string out = GetCapturedStdout();
  ASSERT_NE(n, nullptr);
  // 77 was given to the entry at lb(2) alone of this short chain, so the node was filled from the
  // end of the chain.
  EXPECT_EQ(n->unique_id, 77u);
  EXPECT_EQ(n->extents.size(), 1u);
  std::vector<uint32_t> locs;
  for (const udf_allocentry& l : n->icb_locs) locs.push_back(l.lb_num);
  EXPECT_EQ(locs, (std::vector<uint32_t>{lb(0), lb(1), lb(2)}));
  EXPECT_NE(out.find("create_anon_udf_node called with indirect entry; "
                     "following chain"),
            std::string::npos);

  CaptureStdout();
  CaptureStderr();
  int error = 0;
  // From block 1000 there are 1025 indirect entries before the entry, one more than the 1024 that
  // are followed.
  EXPECT_EQ(f_.build(base, &error), nullptr);
  std::string err = GetCapturedStderr();
  GetCapturedStdout();
  EXPECT_EQ(error, EIO);
  EXPECT_NE(err.find("more than 1024 indirect entries"), std::string::npos)
      << err;
  // One fewer is followed.
  CaptureStdout();
  // Starting at block 1001 leaves 1024 indirect entries, which is still allowed.
  EXPECT_NE(f_.build(base + 1), nullptr);
  GetCapturedStdout();
}

TEST_F(NodeTest, SeveralEntriesAddTheirExtents) {
  fe_layout s;
  // With two entries allowed, the block after this one is read as well and its extents are added
  // to the node.
  s.max_entries = 2;
  // The length counts the extents of both entries, 2048 + 2048. Had the second entry been missed,
  // the size would have been corrected to 2048.
  s.info_len = 4096;
  s.ads = {node_extent(2048, 10)};
  put_fe(lb(0), s);
  fe_layout second = s;
  second.max_entries = 1;
  second.ads = {node_extent(2048, 20)};
  put_fe(lb(1), second);
  // Maximum entries 3 with nothing recorded after the first entry: the
  // walk ends there.
  fe_layout alone = s;
  alone.max_entries = 3;
  // Here the length matches the one extent of this entry, so ending the walk early leaves the size
  // alone.
  alone.info_len = 2048;
  put_fe(lb(5), alone);
  mount();

  udf_node* n = f_.build(lb(0));
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(extents(n), (std::vector<std::vector<uint32_t>>{{2048, 10, 0},
                                                           {2048, 20, 0}}));
  EXPECT_EQ(n->icb_locs.size(), 2u);
  EXPECT_EQ(n->attr.size, 4096u);

  // Starts as -1, so the 0 checked below shows that a successful build sets the error too.
  int error = -1;
  udf_node* a = f_.build(lb(5), &error);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(a->extents.size(), 1u);
  EXPECT_EQ(a->icb_locs.size(), 1u);
}

// Embedded data has two limits, the room left in the block of the entry and the bytes its L_AD
// states. Each of the two refused entries breaks just one of them.
TEST_F(NodeTest, EmbeddedDataIsCopiedOnlyWhenItFitsItsEntry) {
  std::vector<uint8_t> data(100);
  // The bytes differ from their neighbours, so data copied from a wrong offset would not compare
  // equal.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7);
  fe_layout s;
  s.alloc_type = UDF_ICB_INTERN_ALLOC;
  s.info_len = data.size();
  s.embedded = data;
  put_fe(lb(0), s);
  // With 100 bytes of extended attributes the room is 2048 - 177 - 100.
  fe_layout ea = s;
  ea.l_ea = 100;
  put_fe(lb(1), ea);
  // Longer than the room of its entry.
  fe_layout big = s;
  // The room is 2048 - 177 = 1871 bytes, and this is 1872, one too many.
  big.info_len = 2048 - 177 + 1;
  big.embedded.assign(2048 - 177 + 1, 0xAB);
  // L_AD is set to the full length so that it agrees with info_len and only the room in the block
  // is exceeded.
  big.l_ad = static_cast<int32_t>(big.info_len);
  put_fe(lb(2), big);
  // Longer than the bytes its entry holds (L_AD).
  fe_layout longer = s;
  // 500 bytes would fit the room of 1871, but only 100 are embedded, so it is the stated length of
  // the data that fails.
  longer.info_len = 500;
  put_fe(lb(3), longer);
  mount();

  udf_node* n = f_.build(lb(0));
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->alloc_type, UDF_ICB_INTERN_ALLOC);
  EXPECT_TRUE(n->extents.empty());
  EXPECT_EQ(n->embedded_length, 100u);
  EXPECT_EQ(n->embedded_capacity, 2048u - 177);
  // The buffer may be larger than the data; embedded_length tells how much of it counts.
  ASSERT_GE(n->embedded_data.size(), 100u);
  EXPECT_TRUE(std::equal(data.begin(), data.end(), n->embedded_data.begin()));
  EXPECT_EQ(n->attr.size, 100u);

  udf_node* e = f_.build(lb(1));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->embedded_capacity, 2048u - 177 - 100);

  for (uint32_t at : {lb(2), lb(3)}) {
    CaptureStderr();
    int error = 0;
    EXPECT_EQ(f_.build(at, &error), nullptr);
    std::string err = GetCapturedStderr();
    EXPECT_EQ(error, EIO);
    EXPECT_NE(err.find("embedded data of test"), std::string::npos) << err;
  }
}

TEST_F(NodeTest, WrongDescriptorsAreRefused) {
  // An AED where the entry should be.
  f_.put_block(lb(0), node_aed(f_.B, lb(0), UDF_ICB_SHORT_ALLOC,
                               {node_extent(2048, 5)}));
  // A continuation that leads to a terminal entry.
  std::vector<uint8_t> te(f_.B, 0);
  // The terminal entry gets a complete tag, so that it is refused for its kind and not as a
  // damaged block. The CRC is computed last, over the length set just before it.
  udf_init_tag(te, TAGID_TE, 2, 1);
  udf_set_tag_loc(te, lb(2));
  udf_set_tag_crc_len(te, 20);
  udf_set_tag_crc(te);
  f_.put_block(lb(2), te);
  fe_layout s;
  s.ads = {node_extent(2048, 10), node_extent(2048, lb(2), UDF_EXT_REDIRECT)};
  put_fe(lb(1), s);
  mount();

  struct Case {
    uint32_t at;
    const char* message;
  };
  for (const Case& c :
       {Case{lb(0), "UDF: bad udf_node for test; got a 258 tag"},
        Case{lb(1), "read_file_part_extents: i can't be here! (tag = 260) in "
                    "ICB hiargy of test"}}) {
    CaptureStdout();
    CaptureStderr();
    int error = 0;
    EXPECT_EQ(f_.build(c.at, &error), nullptr);
    std::string err = GetCapturedStderr();
    GetCapturedStdout();
    // A descriptor of the wrong kind gives EFAULT, unlike the EIO of looping or overlong chains.
    EXPECT_EQ(error, EFAULT);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
  }
  // An all-zero ICB names no node.
  udf_ad zero;
  udf_node* z = nullptr;
  EXPECT_EQ(create_anon_udf_node(f_.lv, {}, zero, "zero", &z), ENOENT);
  EXPECT_EQ(z, nullptr);
}

// Nodes reached through FIDs are shared: two names with the same ICB give one node, found by
// partition reference and block number.
TEST_F(NodeTest, FidsFindTheirNodesThroughTheHash) {
  fe_layout s;
  s.info_len = 0;
  put_fe(lb(0), s);
  // The subtraction is unsigned, so it needs lb(0) to be at least 1024.
  const uint32_t other = lb(0) - 1024;  // another block
  put_fe(other, s);
  fe_layout d;
  d.file_type = UDF_ICB_FILETYPE_DIRECTORY;
  put_fe(lb(5), d);
  mount();
  udf_node* dir = f_.build(lb(5));
  ASSERT_NE(dir, nullptr);
  udf_mountpoint mp;
  // A node looked up through a FID takes the mount point of its directory. The plain builder
  // leaves it null, so it is set by hand here.
  dir->mountpoint = &mp;

  std::vector<uint8_t> fid = node_fid(0, node_icb(f_.B, lb(0)), "a");
  std::vector<uint8_t> fid2 = node_fid(0, node_icb(f_.B, lb(0)), "b");
  std::vector<uint8_t> fid3 = node_fid(0, node_icb(f_.B, other), "c");
  udf_node *a = nullptr, *b = nullptr, *c = nullptr;
  ASSERT_EQ(udf_node_for_fid(dir, fid, &a), 0);
  // The node is handed to the fixture once. b is not kept as well, since it must be the same node
  // as a.
  f_.keep(a);
  ASSERT_EQ(udf_node_for_fid(dir, fid2, &b), 0);
  ASSERT_EQ(udf_node_for_fid(dir, fid3, &c), 0);
  f_.keep(c);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(a->mountpoint, &mp);
  EXPECT_EQ(a->hash_key, lb(0));
  EXPECT_EQ(udf_lookup_hashed_node(f_.lv, 0, lb(0)), a);
  EXPECT_EQ(udf_lookup_hashed_node(f_.lv, 0, other), c);
  // Same block number, other partition reference: another node.
  EXPECT_EQ(udf_lookup_hashed_node(f_.lv, 1, lb(0)), nullptr);

  // A FID whose ICB is all zero names no node.
  udf_node* z = nullptr;
  EXPECT_EQ(udf_node_for_fid(dir, node_fid(0, udf_ad(), "z"), &z), ENOENT);
  EXPECT_EQ(z, nullptr);

  // The fixture has to let go of the node before the test disposes of it, or it would be disposed
  // of twice.
  f_.forget(c);
  dispose_udf_node(c);
  // Disposal took the node out of the hash, and the other node stayed in it.
  EXPECT_EQ(udf_lookup_hashed_node(f_.lv, 0, other), nullptr);
  EXPECT_EQ(udf_lookup_hashed_node(f_.lv, 0, lb(0)), a);
}

// The dirty list of the volume is sorted by the block of each node's first ICB location. Nodes are
// added at the head, in the middle and at the tail, then taken out again by unmarking and by
// disposal.
TEST_F(NodeTest, DirtyListIsOrderedByEntryBlockAndAttributesNeedWritable) {
  mount();
  udf_node *n500 = nullptr, *n300 = nullptr, *n400 = nullptr,
           *n600 = nullptr, *m600 = nullptr;
  for (auto [n, at] : {std::pair{&n500, 500u}, {&n300, 300u}, {&n400, 400u},
                       {&n600, 600u}, {&m600, 600u}}) {
    ASSERT_EQ(init_udf_node(nullptr, f_.lv, "new", n), 0);
    // A new node has no place on the medium yet. It is given one here, since the order of the
    // dirty list depends on it.
    udf_allocentry loc;
    loc.len = f_.B;
    loc.lb_num = at;
    (*n)->icb_locs.push_back(loc);
  }
  // Walks the list forwards and then backwards from the tail, so that a broken dirty_prev link or
  // a stale tail shows up as a difference.
  auto order = [&] {
    std::vector<uint32_t> v;
    for (udf_node* n = f_.lv->dirty_nodes; n; n = n->dirty_next)
      v.push_back(n->icb_locs.front().lb_num);
    std::vector<uint32_t> back;
    for (udf_node* n = f_.lv->dirty_nodes_tail; n; n = n->dirty_prev)
      back.insert(back.begin(), n->icb_locs.front().lb_num);
    EXPECT_EQ(v, back);
    return v;
  };
  // 500 goes into an empty list, 300 before the head and 400 between the two.
  udf_node_mark_dirty(n500);
  udf_node_mark_dirty(n300);
  udf_node_mark_dirty(n400);
  udf_node_mark_dirty(n300);  // already there
  EXPECT_EQ(order(), (std::vector<uint32_t>{300, 400, 500}));
  // Past the tail, and a node of the tail's own block after it.
  udf_node_mark_dirty(n600);
  // A node of equal block number goes behind the one already there, so m600 becomes the tail and
  // n600 comes before it.
  udf_node_mark_dirty(m600);
  EXPECT_EQ(f_.lv->dirty_nodes_tail, m600);
  EXPECT_EQ(m600->dirty_prev, n600);
  // Both nodes are still dirty; disposal has to take them off, which the next order() confirms by
  // ending at 500.
  dispose_udf_node(n600);
  dispose_udf_node(m600);
  udf_node_unmark_dirty(n400);
  EXPECT_FALSE(n400->dirty);
  EXPECT_EQ(order(), (std::vector<uint32_t>{300, 500}));

  // setattr: refused on a read-only volume, else it dirties the node.
  udf_node_attr a;
  ASSERT_EQ(udf_getattr(n400, &a), 0);
  a.uid = 42;
  f_.lv->writable = false;
  EXPECT_EQ(udf_setattr(n400, &a), EROFS);
  // The volume is still read-only here, so a null node is reported as ENOENT and not as EROFS.
  EXPECT_EQ(udf_setattr(nullptr, &a), ENOENT);
  f_.lv->writable = true;
  EXPECT_EQ(udf_setattr(n400, &a), 0);
  f_.lv->writable = false;
  EXPECT_EQ(n400->attr.uid, 42u);
  EXPECT_TRUE(n400->dirty);
  EXPECT_GT(n400->attr.ctime.tv_sec, 0);
  // The change of attributes put the node back in its sorted place, between 300 and 500.
  EXPECT_EQ(order(), (std::vector<uint32_t>{300, 400, 500}));

  // Disposing takes a node off the list.
  dispose_udf_node(n300);
  dispose_udf_node(n500);
  EXPECT_EQ(order(), (std::vector<uint32_t>{400}));
  dispose_udf_node(n400);
  EXPECT_EQ(f_.lv->dirty_nodes, nullptr);
  EXPECT_EQ(f_.lv->dirty_nodes_tail, nullptr);
}

// The attributes go back into an FE or EFE as they came: what an EFE
// holds beyond an FE (the creation time, the object size) only there.
TEST_F(NodeTest, AttributesGoBackIntoEntries) {
  // Nothing is put on the image: the entries are written to a buffer and read back from it into a
  // second node.
  mount();
  udf_node* n = nullptr;
  ASSERT_EQ(init_udf_node(nullptr, f_.lv, "new", &n), 0);
  n->unique_id = 0x55667788ull;
  n->link_count = 2;
  n->file_type = UDF_ICB_FILETYPE_DIRECTORY;
  n->attr.mode = UDF_MODE_DIR | 0750;
  n->attr.uid = 11;
  n->attr.gid = 22;
  n->attr.size = 12345;
  // The nanoseconds are whole microseconds, the finest step of a UDF timestamp, so they survive
  // the trip unchanged.
  n->attr.atime = {1700000000, 1000};
  n->attr.mtime = {1700000100, 2000};
  n->attr.ctime = {1700000200, 3000};
  n->attr.birthtime = {1600000000, 4000};
  for (uint16_t tag : {TAGID_FE, TAGID_EFE}) {
    SCOPED_TRACE(tag);
    std::vector<uint8_t> d(f_.B, 0);
    // The tag is written first, because udf_node_put_file_info and udf_node_set_file_info go by it
    // to tell an FE from an EFE.
    udf_init_tag(d, tag, 3, 1);
    udf_icb_tag icb;
    icb.file_type = n->file_type;
    // The file type travels in the ICB tag. The mode read back must be that of a directory, so the
    // type has to be in the buffer before it is read.
    udf_put_icb_tag(d, icb);
    ASSERT_EQ(udf_node_put_file_info(n, d), 0);
    udf_node* back = nullptr;
    ASSERT_EQ(init_udf_node(nullptr, f_.lv, "back", &back), 0);
    udf_node_set_file_info(back, d);
    EXPECT_EQ(back->unique_id, n->unique_id);
    EXPECT_EQ(back->link_count, 2);
    EXPECT_EQ(back->attr.mode, n->attr.mode);
    EXPECT_EQ(back->attr.uid, 11u);
    EXPECT_EQ(back->attr.gid, 22u);
    EXPECT_EQ(back->attr.size, 12345u);
    EXPECT_EQ(back->attr.atime.tv_sec, n->attr.atime.tv_sec);
    EXPECT_EQ(back->attr.mtime.tv_nsec, n->attr.mtime.tv_nsec);
    EXPECT_EQ(back->attr.ctime.tv_sec, n->attr.ctime.tv_sec);
    // An FE has no creation time: its modification time stands in.
    EXPECT_EQ(back->attr.birthtime.tv_sec,
              tag == TAGID_EFE ? 1600000000 : 1700000100);
    if (tag == TAGID_EFE) {
      // An EFE also records an object size, which here equals the file size.
      EXPECT_EQ(get_le64(d, EFE_OFF_OBJECT_SIZE), 12345u);
    }
    dispose_udf_node(back);
  }
  std::vector<uint8_t> aed(f_.B, 0);
  udf_init_tag(aed, TAGID_AED, 3, 1);
  // An AED has no fields for attributes: writing them is refused with EINVAL, and reading them
  // prints a message and changes nothing in the node.
  EXPECT_EQ(udf_node_put_file_info(n, aed), EINVAL);
  CaptureStderr();
  CaptureStdout();
  udf_node_set_file_info(n, aed);
  GetCapturedStdout();
  EXPECT_NE(GetCapturedStderr().find("udf_node_set_file_info : help! i can't "
                                     "be here!!! i got a 258 tag"),
            std::string::npos);
  EXPECT_EQ(n->attr.size, 12345u);  // left as it was
  dispose_udf_node(n);
}

TEST_F(NodeTest, UniqueIdsSkipTheReservedValues) {
  mount();
  struct Case {
    // The counter before the call, the id handed out and the counter after it.
    uint64_t counter, returned, next;
  };
  // An id whose low 32 bits are 0 to 15 is skipped. After 0xFFFFFFFF would come 0x100000000, so
  // the counter moves on to 0x100000010. After 0x1FFFFFFFE comes 0x1FFFFFFFF, whose low half is
  // not reserved, and nothing is skipped.
  for (const Case& c : {Case{16, 16, 17}, Case{0xFFFFFFFFull, 0xFFFFFFFFull,
                                                0x100000010ull},
                        Case{0x1FFFFFFFEull, 0x1FFFFFFFEull, 0x1FFFFFFFFull}}) {
    f_.lv->next_unique_id = c.counter;
    EXPECT_EQ(udf_next_unique_id(f_.lv), c.returned);
    EXPECT_EQ(f_.lv->next_unique_id, c.next);
  }
}

// Checks what a new node starts with, then that disposing of a node gives back the buffers
// attached to it.
TEST_F(NodeTest, NewNodesAndDisposalWithBuffers) {
  mount();
  udf_node* n = nullptr;
  ASSERT_EQ(init_udf_node(nullptr, f_.lv, "new", &n), 0);
  EXPECT_EQ(n->tag_serial, 1);
  EXPECT_EQ(n->icb_flags, 3);
  EXPECT_EQ(n->link_count, 1);
  EXPECT_EQ(n->ad_size, 16);
  EXPECT_EQ(n->alloc_type, UDF_ICB_LONG_ALLOC);
  // An mkudffs hd volume has descriptor version 2 or 3.
  EXPECT_EQ(n->embedded_capacity,
            udf_tag_version(f_.lv->lvd) == 2 ? 2048u - 177 : 2048u - 217);

  udf_bufcache* bc = n->buf_cache();
  udf_bufcache_guard bufcache_lock(bc);
  // The count is compared with this starting value and not with zero, as the cache belongs to the
  // volume and may hold other buffers.
  int before = bc->bufs_total;
  for (uint32_t b = 0; b < 3; b++) {
    udf_buf* buf = nullptr;
    ASSERT_EQ(udf_bufcache_get_buf(n, &buf), 0);
    // The buffer is told which block of the file it stands for before it is attached to the node.
    buf->file_block = b;
    // Taken inside the cache lock and released at the end of each round. Code that needs both
    // locks must keep this order, cache first and then node.
    udf_node_buf_guard buf_lock(n);
    udf_bufcache_attach_buf(n, buf);
  }
  EXPECT_EQ(bc->bufs_total, before + 3);
  // The cache lock is given up for the disposal, which takes the buffers out of the cache itself,
  // and is taken again to read the count.
  bufcache_lock.unlock();
  dispose_udf_node(n);
  bufcache_lock.lock();
  EXPECT_EQ(bc->bufs_total, before);
}

}  // namespace
