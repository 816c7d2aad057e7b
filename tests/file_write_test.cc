// Writing, growing and truncating files on mkudffs images (FE and EFE
// volumes, 2048- and 512-byte blocks), judged by readers independent of
// the library's read path: a walker over the image's bytes and 7-Zip, and
// after a remount by the library reading the file afresh from the medium.
#include "udf/file/udf_file_write.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/fault_injection.h"
#include "support/write_fixture.h"
#include "udf/file/udf_space_alloc.h"
#include "udf/disc/udf_disc.h"
#include "udf/volume/udf_logvol_io.h"
#include "udf/volume/udf_translate.h"
#include "udf/file/udf_file.h"
#include "udf/file/udf_node.h"
#include "udf/ondisc/udf_tag.h"
#include "udf/cache/udf_bufcache.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

struct layout {
  const char* args;
  uint32_t bs;
  uint16_t entry;  // TAGID_FE or TAGID_EFE the volume writes
};
const layout kLayouts[] = {
    {"--media-type=hd --udfrev=1.50", 2048, TAGID_FE},
    {"--media-type=hd --udfrev=2.01", 2048, TAGID_EFE},
    {"--media-type=dvdram --udfrev=2.01", 2048, TAGID_EFE},
    {"--media-type=dvdram --udfrev=1.50", 2048, TAGID_FE},
    {"--media-type=hd --udfrev=2.01", 512, TAGID_EFE},
    {"--media-type=hd --udfrev=1.50", 512, TAGID_FE},
};

uint64_t recorded_blocks(const walked_file& w, uint32_t B) {
  uint64_t n = 0;
  for (const udf_ad& a : w.extents)
    if (a.type == UDF_EXT_RECORDED) n += (a.len + B - 1) / B;
  return n;
}

#define MAKE_AND_MOUNT(v, args, bs, blocks)                       \
  do {                                                            \
    std::string why_;                                             \
    if (!(v).make((args), (bs), (blocks), &why_)) GTEST_SKIP() << why_; \
    ASSERT_TRUE((v).mount(&why_)) << why_;                        \
  } while (0)

TEST(FileWriteTest, WriteGrowShrinkReadBackEverywhere) {
  for (const layout& l : kLayouts) {
    SCOPED_TRACE(std::string(l.args) + " bs " + std::to_string(l.bs));
    WriteVolume v;
    MAKE_AND_MOUNT(v, l.args, l.bs, 8000);
    const uint32_t B = v.B;
    udf_node* f = v.create("grow.bin");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> want = pattern(10000, 1);
    ASSERT_EQ(v.write(f, 0, want), 0);
    // Append, then overwrite a range across a block boundary.
    std::vector<uint8_t> more = pattern(5000, 2);
    ASSERT_EQ(v.write(f, 10000, more), 0);
    want.insert(want.end(), more.begin(), more.end());
    std::vector<uint8_t> patch = pattern(3 * B, 3);
    ASSERT_EQ(v.write(f, B / 2, patch), 0);
    std::copy(patch.begin(), patch.end(), want.begin() + B / 2);
    EXPECT_EQ(f->attr.size, 15000u);
    std::vector<uint8_t> got;
    ASSERT_EQ(v.read(f, 0, 15000, &got), 0);
    EXPECT_EQ(got, want) << "through the cache";
    ASSERT_EQ(v.sync(), 0);

    walked_file w;
    std::string why;
    ASSERT_TRUE(v.walk(f, &w, &why)) << why;
    EXPECT_EQ(w.tag_id, l.entry);
    EXPECT_EQ(w.info_len, 15000u);
    EXPECT_EQ(w.data, want);
    EXPECT_EQ(w.lbs_recorded, (15000 + B - 1) / B);
    EXPECT_EQ(recorded_blocks(w, B), w.lbs_recorded);
    std::vector<uint8_t> x;
    if (v.extract("grow.bin", &x, &why))
      EXPECT_EQ(x, want) << "7zz";
    else
      ADD_FAILURE() << why;

    // Shrink into the middle of a block: blocks past it come back.
    uint64_t free_before = v.lv->free_space;
    ASSERT_EQ(udf_truncate_node(f, 7000), 0);
    want.resize(7000);
    ASSERT_EQ(v.sync(), 0);
    EXPECT_EQ(v.lv->free_space - free_before,
              ((15000 + B - 1) / B - (7000 + B - 1) / B) * uint64_t{B});
    ASSERT_TRUE(v.walk(f, &w, &why)) << why;
    EXPECT_EQ(w.data, want);
    EXPECT_EQ(w.lbs_recorded, (7000 + B - 1) / B);

    // A remount reads it from the medium through the library (forced:
    // the integrity is left open, the volume sync is not done here).
    ASSERT_TRUE(v.mount(&why, UDF_MNT_FORCE)) << why;
    udf_node* again = v.lookup("grow.bin");
    ASSERT_NE(again, nullptr);
    ASSERT_EQ(v.read(again, 0, 7000, &got), 0);
    EXPECT_EQ(got, want) << "after the remount";
  }
}

TEST(FileWriteTest, EmbeddedFileBecomesExtentsAndBack) {
  for (const layout& l : kLayouts) {
    SCOPED_TRACE(std::string(l.args) + " bs " + std::to_string(l.bs));
    WriteVolume v;
    MAKE_AND_MOUNT(v, l.args, l.bs, 4000);
    const uint32_t B = v.B;
    udf_node* f = v.create("small.txt");
    ASSERT_NE(f, nullptr);
    uint64_t free0 = v.lv->free_space;
    std::vector<uint8_t> want = pattern(100, 4);
    ASSERT_EQ(v.write(f, 0, want), 0);
    ASSERT_EQ(v.sync(), 0);
    walked_file w;
    std::string why;
    ASSERT_TRUE(v.walk(f, &w, &why)) << why;
    EXPECT_EQ(w.alloc_type, UDF_ICB_INTERN_ALLOC);
    EXPECT_EQ(w.l_ad, 100u);
    EXPECT_EQ(w.lbs_recorded, 0u);
    EXPECT_EQ(w.data, want);
    EXPECT_EQ(v.lv->free_space, free0) << "no block for embedded data";

    // 3000 bytes do not fit the entry: extents, the last block short.
    std::vector<uint8_t> tail = pattern(2900, 5);
    ASSERT_EQ(v.write(f, 100, tail), 0);
    want.insert(want.end(), tail.begin(), tail.end());
    ASSERT_EQ(v.sync(), 0);
    ASSERT_TRUE(v.walk(f, &w, &why)) << why;
    EXPECT_NE(w.alloc_type, UDF_ICB_INTERN_ALLOC);
    EXPECT_EQ(w.data, want);
    EXPECT_EQ(w.lbs_recorded, (3000 + B - 1) / B);
    EXPECT_EQ(free0 - v.lv->free_space, w.lbs_recorded * B);
    std::vector<uint8_t> x;
    if (v.extract("small.txt", &x, &why)) {
      EXPECT_EQ(x, want) << "7zz";
    }

    // Cut to 50 bytes, and written: embedded again at the writeback,
    // every block given back.
    ASSERT_EQ(udf_truncate_node(f, 50), 0);
    std::vector<uint8_t> head = pattern(10, 7);
    ASSERT_EQ(v.write(f, 0, head), 0);
    want.resize(50);
    std::copy(head.begin(), head.end(), want.begin());
    ASSERT_EQ(v.sync(), 0);
    ASSERT_TRUE(v.walk(f, &w, &why)) << why;
    EXPECT_EQ(w.alloc_type, UDF_ICB_INTERN_ALLOC);
    EXPECT_EQ(w.data, want);
    EXPECT_EQ(v.lv->free_space, free0);

    // Grown again, the bytes after the old end read as zeros, and the
    // node keeps one buffer per block throughout.
    ASSERT_EQ(udf_truncate_node(f, 2 * B + 10), 0);
    ASSERT_EQ(v.write(f, 2 * B, pattern(10, 6)), 0);
    want.resize(2 * B + 10, 0);
    std::vector<uint8_t> p6 = pattern(10, 6);
    std::copy(p6.begin(), p6.end(), want.begin() + 2 * B);
    int count0 = 0;
    for (udf_buf* b = f->bufs; b; b = b->node_link.next)
      if (b->file_block == 0) count0++;
    EXPECT_EQ(count0, 1);
    std::vector<uint8_t> got;
    ASSERT_EQ(v.read(f, 0, want.size(), &got), 0);
    EXPECT_EQ(got, want);
    ASSERT_EQ(v.sync(), 0);
    ASSERT_TRUE(v.walk(f, &w, &why)) << why;
    EXPECT_EQ(w.data, want);
  }
}

TEST(FileWriteTest, TruncationEdges) {
  WriteVolume v;
  MAKE_AND_MOUNT(v, "--media-type=hd --udfrev=2.01", 2048, 4000);
  udf_node* f = v.create("cut.bin");
  ASSERT_NE(f, nullptr);
  std::vector<uint8_t> data = pattern(5000, 7);
  ASSERT_EQ(v.write(f, 0, data), 0);
  ASSERT_EQ(v.sync(), 0);
  uint64_t free1 = v.lv->free_space;

  // 5000 -> 4096: block 2 and its buffer go, the extents end at 4096.
  ASSERT_EQ(udf_truncate_node(f, 4096), 0);
  udf_buf* b2 = nullptr;
  udf_bufcache_guard bufcache_lock(f);
  udf_bufcache_lookup_buf(f, 2, &b2);
  bufcache_lock.unlock();
  EXPECT_EQ(b2, nullptr);
  EXPECT_EQ(udf_extent_list_length(f->extents), 4096u);
  EXPECT_EQ(v.lv->free_space - free1, 2048u);
  ASSERT_EQ(v.sync(), 0);
  walked_file w;
  std::string why;
  ASSERT_TRUE(v.walk(f, &w, &why)) << why;
  EXPECT_EQ(w.data, std::vector<uint8_t>(data.begin(), data.begin() + 4096));

  // To 0: no extents, every recorded block back.
  ASSERT_EQ(udf_truncate_node(f, 0), 0);
  EXPECT_TRUE(f->extents.empty());
  EXPECT_EQ(v.lv->free_space - free1, 3 * 2048u);
  ASSERT_EQ(v.sync(), 0);
  ASSERT_TRUE(v.walk(f, &w, &why)) << why;
  EXPECT_EQ(w.info_len, 0u);
  EXPECT_EQ(w.lbs_recorded, 0u);

  // Sparse: grown to 1 MiB, ten bytes at its end; the hole reads as zeros
  // and takes no block.
  ASSERT_EQ(udf_truncate_node(f, 1 << 20), 0);
  ASSERT_EQ(v.write(f, (1 << 20) - 10, pattern(10, 8)), 0);
  ASSERT_EQ(v.sync(), 0);
  ASSERT_TRUE(v.walk(f, &w, &why)) << why;
  std::vector<uint8_t> sparse(1 << 20, 0);
  std::vector<uint8_t> p8 = pattern(10, 8);
  std::copy(p8.begin(), p8.end(), sparse.end() - 10);
  EXPECT_EQ(w.data, sparse);
  EXPECT_EQ(w.lbs_recorded, 1u);
  EXPECT_EQ(v.lv->free_space - free1, 2 * 2048u);

  // A shrink and a grow in the cache: the old tail does not come back.
  std::vector<uint8_t> cur;
  ASSERT_EQ(udf_truncate_node(f, 0), 0);
  ASSERT_EQ(v.write(f, 0, data), 0);
  ASSERT_EQ(udf_truncate_node(f, 1000), 0);
  ASSERT_EQ(udf_truncate_node(f, 5000), 0);
  std::vector<uint8_t> want(data.begin(), data.begin() + 1000);
  want.resize(5000, 0);
  ASSERT_EQ(v.read(f, 0, 5000, &cur), 0);
  EXPECT_EQ(cur, want);
  ASSERT_EQ(v.sync(), 0);
  ASSERT_TRUE(v.walk(f, &w, &why)) << why;
  EXPECT_EQ(w.data, want);
}

TEST(FileWriteTest, NearlyFullVolumeRefusesWithEnospcAndStaysWhole) {
  WriteVolume v;
  MAKE_AND_MOUNT(v, "--media-type=hd --udfrev=2.01", 2048, 1500);
  udf_node* keep = v.create("keep.bin");
  udf_node* big = v.create("big.bin");
  ASSERT_NE(keep, nullptr);
  ASSERT_NE(big, nullptr);
  std::vector<uint8_t> kept = pattern(20000, 9);
  ASSERT_EQ(v.write(keep, 0, kept), 0);
  ASSERT_EQ(v.sync(), 0);
  std::vector<uint8_t> huge = pattern(4u << 20, 10);
  EXPECT_EQ(v.write(big, 0, huge), ENOSPC);
  // The file holds the whole blocks that were taken, no more.
  uint64_t size = big->attr.size;
  EXPECT_GT(size, 0u);
  EXPECT_LT(size, huge.size());
  EXPECT_EQ(size % 2048, 0u);
  ASSERT_EQ(v.sync(), 0);
  walked_file w;
  std::string why;
  ASSERT_TRUE(v.walk(big, &w, &why)) << why;
  EXPECT_EQ(w.data, std::vector<uint8_t>(huge.begin(), huge.begin() + size));
  ASSERT_TRUE(v.walk(keep, &w, &why)) << why;
  EXPECT_EQ(w.data, kept);
  // Room is kept in reserve, never overdrawn.
  EXPECT_GE(v.lv->free_space, UDF_SPACE_RESERVE);
  // The room held for the descriptors of blocks that waited for a place
  // is free again once they have one: fill it too.
  EXPECT_EQ(v.write(big, big->attr.size, pattern(1u << 20, 14)), ENOSPC);
  ASSERT_EQ(v.sync(), 0);
  EXPECT_GE(v.lv->free_space, UDF_SPACE_RESERVE);
  std::vector<uint8_t> x;
  if (v.extract("keep.bin", &x, &why)) {
    EXPECT_EQ(x, kept) << "7zz";
  }
  // Rewriting data in place needs no room, nor does a file small enough
  // to live in its entry.
  udf_node* tiny = v.create("tiny.txt");
  ASSERT_NE(tiny, nullptr);
  EXPECT_EQ(v.write(big, 0, pattern(4096, 11)), 0);
  EXPECT_EQ(v.write(tiny, 0, pattern(100, 12)), 0);
  EXPECT_EQ(v.write(tiny, 100, pattern(4096, 13)), ENOSPC);
  EXPECT_EQ(tiny->attr.size, 100u);
  EXPECT_EQ(v.sync(), 0);
  ASSERT_TRUE(v.walk(tiny, &w, &why)) << why;
  EXPECT_EQ(w.data, pattern(100, 12));
}

// Blocks that pass the room check but find no place at writeback stay
// dirty: the sync says so and the volume is not taken for whole.
TEST(FileWriteTest, BlocksWithoutAPlaceAreAFailedSync) {
  WriteVolume v;
  MAKE_AND_MOUNT(v, "--media-type=hd --udfrev=2.01", 2048, 1500);
  udf_node* f = v.create("lost.bin");
  ASSERT_NE(f, nullptr);
  const uint64_t real_free = v.lv->free_space;
  v.lv->free_space = 1ull << 40;  // the room check believes anything
  ASSERT_EQ(v.write(f, 0, pattern(real_free + 16 * 2048, 14)), 0);
  CaptureStderr();
  EXPECT_EQ(v.sync(), EIO);
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("could not be written out"), std::string::npos) << err;
  EXPECT_GT(v.lv->write_failures.load(), 0u);
  // What was placed is recorded where it lies, the rest as unallocated.
  walked_file w;
  std::string why;
  ASSERT_TRUE(v.walk(f, &w, &why)) << why;
  EXPECT_EQ(w.info_len, f->attr.size);
  EXPECT_LT(w.lbs_recorded * 2048, w.info_len);
  CaptureStderr();  // the dismount's writeback meets them again
  v.unmount();
  GetCapturedStderr();
}

// The buffer a writeout is writing, changed "by another thread" while the
// writeout has its locks released: the physical write of the session's
// previous line happens inside that window.
udf_buf* g_changed_during_write = nullptr;
uint32_t change_buffer_hook(const udf_discinfo*, bool is_write, uint64_t,
                            uint32_t count) {
  if (is_write && g_changed_during_write) {
    g_changed_during_write->data[0] ^= 0xFF;
    g_changed_during_write = nullptr;
  }
  return count;
}

TEST(FileWriteTest, BufferChangedDuringItsWriteStaysDirty) {
  WriteVolume v;
  MAKE_AND_MOUNT(v, "--media-type=hd --udfrev=2.01", 2048, 3000);
  udf_node* f = v.create("busy.bin");
  ASSERT_NE(f, nullptr);
  std::vector<uint8_t> data = pattern(3 * 2048, 15);
  ASSERT_EQ(v.write(f, 0, data), 0);
  ASSERT_EQ(v.sync(), 0);
  data[5] ^= 1;
  ASSERT_EQ(v.write(f, 5, {data[5]}), 0);
  udf_buf* b = nullptr;
  udf_bufcache_guard bufcache_lock(f);
  udf_bufcache_lookup_buf(f, 0, &b);
  bufcache_lock.unlock();
  ASSERT_NE(b, nullptr);
  ASSERT_TRUE(b->dirty);
  // Something far away in the write line, so that the writeout's sector
  // pushes it out.
  std::vector<uint8_t> zeros(2048, 0);
  udf_partition* part = nullptr;
  ASSERT_EQ(udf_logvol_vpart_to_partition(v.lv, 0, nullptr, &part), 0);
  uint32_t far = static_cast<uint32_t>(part->part_length / 2048 - 10);
  ASSERT_EQ(write_logvol_sector(v.lv, 0, far, "test", zeros, 1, nullptr), 0);
  g_changed_during_write = b;
  udf_disc_default_env()->io_hook = change_buffer_hook;
  EXPECT_EQ(udf_writeout_file_buffer(f, "dirty data buf", 1, b), 0);
  udf_disc_default_env()->io_hook = nullptr;
  EXPECT_EQ(g_changed_during_write, nullptr) << "the window was not met";
  EXPECT_TRUE(b->dirty) << "a change made during the write is not lost";
  data[0] ^= 0xFF;
  ASSERT_EQ(v.sync(), 0);
  EXPECT_FALSE(b->dirty);
  walked_file w;
  std::string why;
  ASSERT_TRUE(v.walk(f, &w, &why)) << why;
  EXPECT_EQ(w.data, data);
}

TEST(FileWriteTest, ReadOnlyVolumesRefuseWritesAndWritebacks) {
  WriteVolume v;
  MAKE_AND_MOUNT(v, "--media-type=hd", 2048, 3000);
  udf_node* f = v.create("ro.bin");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(v.write(f, 0, pattern(5000, 12)), 0);
  // A dirty buffer met on a volume that may not change is not written.
  udf_buf* b = nullptr;
  udf_bufcache_guard bufcache_lock(f);
  udf_bufcache_lookup_buf(f, 0, &b);
  bufcache_lock.unlock();
  ASSERT_NE(b, nullptr);
  v.lv->writable = false;
  CaptureStderr();
  EXPECT_EQ(udf_writeout_file_buffer(f, "dirty data buf", 1, b), EROFS);
  EXPECT_EQ(GetCapturedStderr(),
            "write request from non writable file buffer?\n");
  EXPECT_TRUE(b->dirty);
  CaptureStdout();  // "Logical volume marked read only: ..."
  int write_error = v.write(f, 0, pattern(10, 1));
  int cut_error = udf_truncate_node(f, 0);
  GetCapturedStdout();
  EXPECT_EQ(write_error, EROFS);
  EXPECT_EQ(cut_error, EROFS);
  EXPECT_EQ(f->attr.size, 5000u);
  v.lv->writable = true;
  EXPECT_EQ(v.sync(), 0);
}

TEST(FileWriteTest, FailedDataWritesAreReportedAndRemembered) {
  WriteVolume v;
  MAKE_AND_MOUNT(v, "--media-type=hd", 2048, 3000);
  udf_node* f = v.create("bad.bin");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(v.write(f, 0, pattern(8192, 13)), 0);
  ASSERT_EQ(v.lv->write_failures.load(), 0u);
  udf_fault_injector faults;
  faults.fail_nth(UDF_FAULT_WRITE, 1, UDF_FAULT_PERSISTENT);
  CaptureStderr();
  v.sync();
  std::string err = GetCapturedStderr();
  faults.reset();
  EXPECT_NE(err.find("write error"), std::string::npos) << err;
  EXPECT_GT(v.lv->write_failures.load(), 0u);
  CaptureStderr();  // the dismount refuses to close it
  v.unmount();
  GetCapturedStderr();
}

// Blocks written a piece at a time get their places at writeback, where
// the blocks after them that wait too are placed with them: two files
// written a block at a time in turn each lie in one extent, blocks with a
// place already are rewritten where they are and end a run, and free
// space in holes of a block gives a run only what each hole holds.
TEST(FileWriteTest, BlocksWaitingTogetherArePlacedInOneRun) {
  const layout cases[] = {kLayouts[1], kLayouts[5]};
  for (const layout& c : cases) {
    SCOPED_TRACE(std::string(c.args) + " " + std::to_string(c.bs));
    WriteVolume v;
    MAKE_AND_MOUNT(v, c.args, c.bs, 12000);
    const uint32_t B = v.B;
    const uint32_t n = 40;
    udf_node* a = v.create("a.bin");
    udf_node* b = v.create("b.bin");
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    std::vector<uint8_t> da = pattern(uint64_t{n} * B - 7, 41);
    std::vector<uint8_t> db = pattern(uint64_t{n} * B, 42);
    for (uint32_t i = 0; i < n; i++) {
      uint64_t off = uint64_t{i} * B;
      uint64_t na = std::min<uint64_t>(B, da.size() - off);
      ASSERT_EQ(v.write(a, off, std::vector<uint8_t>(da.begin() + off,
                                                     da.begin() + off + na)),
                0);
      ASSERT_EQ(v.write(b, off, std::vector<uint8_t>(db.begin() + off,
                                                     db.begin() + off + B)),
                0);
    }
    ASSERT_EQ(v.sync(), 0);
    walked_file w;
    std::string why;
    ASSERT_TRUE(v.walk(a, &w, &why)) << why;
    EXPECT_EQ(w.extents.size(), 1u);
    EXPECT_EQ(w.data, da);
    const uint32_t a_first = w.extents.empty() ? 0 : w.extents[0].lb_num;
    ASSERT_TRUE(v.walk(b, &w, &why)) << why;
    EXPECT_EQ(w.extents.size(), 1u);
    EXPECT_EQ(w.data, db);

    // Grown by blocks written one at a time while a placed block is
    // rewritten: that block stays where it is, the new ones go in a run.
    std::vector<uint8_t> more = pattern(uint64_t{n} * B, 43);
    std::vector<uint8_t> again = pattern(B, 44);
    da.resize(uint64_t{n} * B);  // the old tail block is filled up
    std::copy(more.begin(), more.begin() + 7, da.end() - 7);
    ASSERT_EQ(v.write(a, da.size() - 7, std::vector<uint8_t>(more.begin(),
                                                            more.begin() + 7)),
              0);
    for (uint32_t i = 0; i < n; i++) {
      std::vector<uint8_t> piece(more.begin() + uint64_t{i} * B,
                                 more.begin() + uint64_t{i + 1} * B);
      ASSERT_EQ(v.write(a, da.size(), piece), 0);
      da.insert(da.end(), piece.begin(), piece.end());
      if (i == n / 2) {
        ASSERT_EQ(v.write(a, 3 * uint64_t{B}, again), 0);
        std::copy(again.begin(), again.end(), da.begin() + 3 * B);
      }
    }
    ASSERT_EQ(v.sync(), 0);
    ASSERT_TRUE(v.walk(a, &w, &why)) << why;
    EXPECT_LE(w.extents.size(), 2u);
    ASSERT_FALSE(w.extents.empty());
    EXPECT_EQ(w.extents[0].lb_num, a_first) << "rewritten in place";
    EXPECT_EQ(recorded_blocks(w, B), 2u * n);
    EXPECT_EQ(w.data, da);

    // Free space in holes of one block: p (whose blocks alternated with
    // q's) is cut to nothing and its blocks are freed; h, written a block
    // at a time, takes a hole per block.
    udf_node* p = v.create("p.bin");
    udf_node* q = v.create("q.bin");
    ASSERT_NE(p, nullptr);
    ASSERT_NE(q, nullptr);
    for (uint32_t i = 0; i < 8; i++) {
      ASSERT_EQ(v.write(p, uint64_t{i} * B, pattern(B, 50 + i)), 0);
      ASSERT_EQ(v.write(q, uint64_t{i} * B, pattern(B, 60 + i)), 0);
      ASSERT_EQ(v.sync(), 0);
    }
    CaptureStdout();  // "Opening logical volume"
    ASSERT_EQ(udf_truncate_node(p, 0), 0);
    GetCapturedStdout();
    ASSERT_EQ(v.sync(), 0);
    // As the volume's sync does once nothing records them any more.
    EXPECT_EQ(udf_release_held_lbs(v.lv), 8u * B);
    ASSERT_TRUE(v.walk(q, &w, &why)) << why;
    ASSERT_EQ(w.extents.size(), 8u);
    udf_node* h = v.create("h.bin");
    ASSERT_NE(h, nullptr);
    std::vector<uint8_t> dh;
    for (uint32_t i = 0; i < 8; i++) {
      std::vector<uint8_t> piece = pattern(B, 70 + i);
      ASSERT_EQ(v.write(h, dh.size(), piece), 0);
      dh.insert(dh.end(), piece.begin(), piece.end());
    }
    ASSERT_EQ(v.sync(), 0);
    ASSERT_TRUE(v.walk(h, &w, &why)) << why;
    EXPECT_EQ(w.data, dh);
    EXPECT_EQ(recorded_blocks(w, B), 8u);
    EXPECT_GE(w.extents.size(), 7u) << "a hole per block";

    ASSERT_TRUE(v.mount(&why, UDF_MNT_FORCE)) << why;
    std::vector<uint8_t> got;
    udf_node* back = v.lookup("a.bin");
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(v.read(back, 0, da.size(), &got), 0);
    EXPECT_EQ(got, da);
    back = v.lookup("h.bin");
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(v.read(back, 0, dh.size(), &got), 0);
    EXPECT_EQ(got, dh);
  }
}

TEST(FileWriteTest, OneGigabyteStreamTakesTheFewestExtents) {
  WriteVolume v;
  // 600000 blocks of 2048 bytes: a sparse image of 1.2 GB.
  MAKE_AND_MOUNT(v, "--media-type=hd --udfrev=2.01", 2048, 600000);
  udf_node* f = v.create("gig.bin");
  ASSERT_NE(f, nullptr);
  const uint64_t total = 1ull << 30;
  std::vector<uint8_t> chunk(1 << 20);
  for (uint64_t off = 0; off < total; off += chunk.size()) {
    for (size_t i = 0; i < chunk.size(); i += 2048)
      memcpy(&chunk[i], &off, sizeof off);  // tells the megabytes apart
    ASSERT_EQ(v.write(f, off, chunk), 0) << off;
  }
  ASSERT_EQ(v.sync(), 0);
  walked_file w;
  std::string why;
  ASSERT_TRUE(v.walk(f, &w, &why)) << why;
  ASSERT_EQ(w.info_len, total);
  // The longest extent holds the most whole blocks below 2^30 bytes.
  const uint32_t max_len = UDF_EXT_LEN_MASK / 2048 * 2048;
  ASSERT_EQ(w.extents.size(), 2u);
  EXPECT_EQ(w.extents[0].len, max_len);
  EXPECT_EQ(w.extents[1].len, total - max_len);
  EXPECT_EQ(w.extents[1].lb_num, w.extents[0].lb_num + max_len / 2048)
      << "one run on the medium";
  for (uint64_t off = 0; off < total; off += chunk.size()) {
    uint64_t mark = 0;
    memcpy(&mark, &w.data[off], sizeof mark);
    ASSERT_EQ(mark, off);
  }
}

}  // namespace
