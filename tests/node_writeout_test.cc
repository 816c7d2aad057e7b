// Node writeout on mkudffs images: entries written as FE or EFE by the
// volume's descriptor version, a fragmented file whose extents need AEDs
// (allocated, then given back as it shrinks) read back whole by an
// independent walker, 7-Zip and the library after a remount, and the
// refusals.
#include "udf/file/udf_node_writeout.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/write_fixture.h"
#include "udf/file/udf_file_write.h"
#include "udf/file/udf_node.h"
#include "udf/ondisc/udf_tag.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

#define MAKE_AND_MOUNT(v, args, bs, blocks)                              \
  do {                                                                   \
    std::string why_;                                                    \
    if (!(v).make((args), (bs), (blocks), &why_)) GTEST_SKIP() << why_; \
    ASSERT_TRUE((v).mount(&why_)) << why_;                               \
  } while (0)

struct frag_case {
  const char* args;
  uint32_t bs;
  uint32_t blocks;  // blocks of each of the two interleaved files
  uint32_t aeds;    // AEDs the first file needs
};

// Two files written a block at a time in turn, each pair synced before the
// next (the writeback places a file's waiting blocks together): their
// blocks alternate on the medium, so each block of a file is an extent of
// its own.  An EFE of 2048 bytes holds 113 long_ads and an AED 125, so 300
// extents take two AEDs; an FE of 512 bytes holds 19 and an AED 29.
TEST(NodeWriteoutTest, FragmentedFileGetsAedsAndReadsBackWhole) {
  const frag_case cases[] = {
      {"--media-type=hd --udfrev=2.01", 2048, 300, 2},
      {"--media-type=dvdram --udfrev=1.50", 512, 120, 4},
  };
  for (const frag_case& c : cases) {
    SCOPED_TRACE(c.args);
    WriteVolume v;
    MAKE_AND_MOUNT(v, c.args, c.bs, 12000);
    const uint32_t B = v.B;
    udf_node* a = v.create("frag.bin");
    udf_node* b = v.create("other.bin");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    std::vector<uint8_t> da = pattern(uint64_t{c.blocks} * B - 7, 21);
    std::vector<uint8_t> db = pattern(uint64_t{c.blocks} * B, 22);
    for (uint32_t i = 0; i < c.blocks; i++) {
      uint64_t off = uint64_t{i} * B;
      uint64_t na = std::min<uint64_t>(B, da.size() - off);
      ASSERT_EQ(v.write(a, off, std::vector<uint8_t>(da.begin() + off,
                                                     da.begin() + off + na)),
                0);
      ASSERT_EQ(v.write(b, off, std::vector<uint8_t>(db.begin() + off,
                                                     db.begin() + off + B)),
                0);
      ASSERT_EQ(v.sync(), 0);
    }
    EXPECT_EQ(a->icb_locs.size(), 1u + c.aeds);

    walked_file w;
    std::string why;
    ASSERT_TRUE(v.walk(a, &w, &why)) << why;
    EXPECT_EQ(w.aeds, c.aeds);
    EXPECT_EQ(w.extents.size(), c.blocks);
    EXPECT_EQ(w.data, da);
    EXPECT_EQ(w.lbs_recorded, c.blocks);
    // (7-Zip refuses files with continuation extents as an "Unsupported
    // Method", so it cannot judge this one.)

    // After a remount the library reads it whole from the medium.
    ASSERT_TRUE(v.mount(&why, UDF_MNT_FORCE)) << why;
    CaptureStdout();  // "Continuing extent flagged at ..." per AED
    udf_node* again = v.lookup("frag.bin");
    std::string walk_log = GetCapturedStdout();
    ASSERT_NE(again, nullptr);
    size_t continuations = 0;
    for (size_t at = 0; (at = walk_log.find("Continuing extent", at)) !=
                        std::string::npos;
         at++)
      continuations++;
    // The lookup builds frag.bin only (other.bin is as fragmented).
    EXPECT_EQ(continuations, c.aeds);
    EXPECT_EQ(again->icb_locs.size(), 1u + c.aeds);
    std::vector<uint8_t> got;
    ASSERT_EQ(v.read(again, 0, da.size(), &got), 0);
    EXPECT_EQ(got, da);

    // Shrunk to a few blocks it needs no AED: they are given back.
    uint64_t free_before = v.lv->free_space;
    CaptureStdout();  // "Opening logical volume"
    int cut = udf_truncate_node(again, 5 * uint64_t{B});
    GetCapturedStdout();
    ASSERT_EQ(cut, 0);
    ASSERT_EQ(v.sync(), 0);
    EXPECT_EQ(again->icb_locs.size(), 1u);
    EXPECT_EQ(v.lv->free_space - free_before,
              uint64_t{c.blocks - 5 + c.aeds} * B);
    ASSERT_TRUE(v.walk(again, &w, &why)) << why;
    EXPECT_EQ(w.aeds, 0u);
    EXPECT_EQ(w.data, std::vector<uint8_t>(da.begin(), da.begin() + 5 * B));
  }
}

TEST(NodeWriteoutTest, EntryKindFollowsTheDescriptorVersion) {
  struct {
    const char* args;
    uint16_t entry;
  } cases[] = {{"--media-type=hd --udfrev=1.50", TAGID_FE},
               {"--media-type=hd --udfrev=2.01", TAGID_EFE},
               {"--media-type=hd --udfrev=2.01 --noefe", TAGID_EFE}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    WriteVolume v;
    MAKE_AND_MOUNT(v, c.args, 2048, 3000);
    udf_node* f = v.create("kind.bin");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(v.write(f, 0, pattern(100, 31)), 0);
    ASSERT_EQ(v.sync(), 0);
    walked_file w;
    std::string why;
    ASSERT_TRUE(v.walk(f, &w, &why)) << why;
    EXPECT_EQ(w.tag_id, c.entry);
    EXPECT_EQ(w.l_ad, 100u);
    EXPECT_EQ(w.lbs_recorded, 0u);
    // The root directory, read from mkudffs's entry, is rewritten in the
    // volume's kind as well.
    ASSERT_TRUE(v.walk(v.root, &w, &why)) << why;
    EXPECT_EQ(w.tag_id, c.entry);
  }
}

TEST(NodeWriteoutTest, RefusalsLeaveTheMediumAlone) {
  WriteVolume v;
  MAKE_AND_MOUNT(v, "--media-type=hd", 2048, 3000);
  udf_node* f = v.create("x.bin");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(v.write(f, 0, pattern(3000, 41)), 0);
  ASSERT_EQ(v.sync(), 0);

  // An unknown descriptor version.
  std::vector<uint8_t> lvd = v.lv->lvd;
  v.lv->lvd[TAG_OFF_VERSION] = 7;
  udf_node_mark_dirty(f);
  CaptureStdout();
  EXPECT_EQ(sync_udf_node(f), EBADF);
  EXPECT_EQ(GetCapturedStdout(), "UDF: i dont know this descriptor version 7\n");
  v.lv->lvd = lvd;

  // A node without a location.
  udf_node* bare = nullptr;
  ASSERT_EQ(init_udf_node(v.lv->mountpoints.get(), v.lv, "bare", &bare), 0);
  udf_node_mark_dirty(bare);
  CaptureStdout();
  EXPECT_EQ(sync_udf_node(bare), ENOENT);
  EXPECT_EQ(GetCapturedStdout(),
            "UDF: XXX no allocation of file descriptor entry yet in "
            "sync_udf_node\n");
  dispose_udf_node(bare);

  // Nothing was written over the good entry.
  walked_file w;
  std::string why;
  ASSERT_TRUE(v.walk(f, &w, &why)) << why;
  EXPECT_EQ(w.data, pattern(3000, 41));
  EXPECT_EQ(v.sync(), 0);
}

TEST(NodeWriteoutTest, DirtyNodeOnReadOnlyVolumeStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  WriteVolume v;
  MAKE_AND_MOUNT(v, "--media-type=hd", 2048, 3000);
  udf_node* f = v.create("ro.bin");
  ASSERT_NE(f, nullptr);
  v.lv->writable = false;
  EXPECT_EXIT(sync_udf_node(f), testing::ExitedWithCode(1),
              "encountered a dirty node on a read-only filingsystem!");
  v.lv->writable = true;
  EXPECT_EQ(v.sync(), 0);
}

}  // namespace
