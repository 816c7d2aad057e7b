// File data read through the buffer cache: recorded, sparse and
// allocated-only extents, embedded data, transfers over several segments,
// data that ends early, positions beyond the data, and the read-ahead
// hint passed to the sector reader.
#include "udf/file/udf_file.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/node_fixture.h"
#include "udf/disc/udf_data_class.h"
#include "udf/file/udf_node.h"
#include "udf/cache/udf_bufcache.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// A pattern that differs per block and per byte.
std::vector<uint8_t> pattern(uint32_t seed, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++)
    v[i] = static_cast<uint8_t>((i * 31 + seed * 7 + i / 2048) & 0xFF);
  return v;
}

// Reads `len` bytes at `pos` of node into one buffer.
int read_all(udf_node* n, uint64_t pos, size_t len, std::vector<uint8_t>* out) {
  out->assign(len, 0xEE);
  udf_iovec iov;
  iov.iov_base = out->data();
  iov.iov_len = len;
  udf_uio uio;
  uio.uio_iov = &iov;
  uio.uio_iovcnt = 1;
  uio.uio_offset = pos;
  uio.uio_resid = len;
  int e = udf_read_file_part(n, "test data", UDF_C_USERDATA, &uio);
  out->resize(len - uio.uio_resid);
  return e;
}

class FileReadTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!f_.make_mkudffs(&why)) GTEST_SKIP() << why;
  }
  void mount() {
    std::string why;
    ASSERT_TRUE(f_.mount(&why)) << why;
  }
  uint32_t lb(uint32_t i) const { return f_.free_lb(i); }
  NodeFixture f_;
};

TEST_F(FileReadTest, ExtentsReadByteForByteWithHolesAsZeros) {
  // Data: 3 recorded blocks at lb(10), a 2-block hole, one allocated-only
  // block, and 1000 bytes recorded at lb(20).
  std::vector<uint8_t> a = pattern(1, 3 * 2048), b = pattern(2, 2048);
  for (uint32_t i = 0; i < 3; i++)
    f_.put_block(lb(10 + i), std::vector<uint8_t>(a.begin() + i * 2048,
                                                  a.begin() + (i + 1) * 2048));
  f_.put_block(lb(20), b);
  f_.put_block(lb(30), pattern(3, 2048));  // the allocated-only block
  fe_layout s;
  s.info_len = 3 * 2048 + 2 * 2048 + 2048 + 1000;
  s.ads = {node_extent(3 * 2048, lb(10)), node_extent(2 * 2048, 0, UDF_EXT_FREE),
           node_extent(2048, lb(30), UDF_EXT_ALLOCATED),
           node_extent(1000, lb(20))};
  f_.put_block(lb(0), node_fe(f_.B, lb(0), s));
  mount();
  udf_node* n = f_.build(lb(0));
  ASSERT_NE(n, nullptr);

  std::vector<uint8_t> want = a;
  want.resize(6 * 2048, 0);
  want.insert(want.end(), b.begin(), b.begin() + 1000);
  std::vector<uint8_t> got;
  ASSERT_EQ(read_all(n, 0, want.size(), &got), 0);
  EXPECT_EQ(got, want);
  EXPECT_GT(n->attr.atime.tv_sec, 0);

  // A piece across the end of the recorded run and into the hole, and one
  // ending exactly at the end of the file.
  ASSERT_EQ(read_all(n, 3 * 2048 - 10, 30, &got), 0);
  EXPECT_EQ(got, std::vector<uint8_t>(want.begin() + 3 * 2048 - 10,
                                      want.begin() + 3 * 2048 + 20));
  ASSERT_EQ(read_all(n, want.size() - 7, 7, &got), 0);
  EXPECT_EQ(got, std::vector<uint8_t>(want.end() - 7, want.end()));

  // Whole blocks went straight into the caller's memory; only blocks
  // read in part are cached (the 1000-byte tail, read twice, once), and
  // the two on either side of the hole's start.
  udf_bufcache_guard bufcache_lock(n);
  std::vector<uint32_t> cached;
  for (udf_buf* x = n->bufs; x; x = x->node_link.next)
    cached.push_back(x->file_block);
  bufcache_lock.unlock();
  EXPECT_EQ(cached, (std::vector<uint32_t>{6, 2, 3}));
}

TEST_F(FileReadTest, ScatterTransfersAndUiomove) {
  std::vector<uint8_t> a = pattern(4, 2 * 2048);
  f_.put_block(lb(10), std::vector<uint8_t>(a.begin(), a.begin() + 2048));
  f_.put_block(lb(11), std::vector<uint8_t>(a.begin() + 2048, a.end()));
  fe_layout s;
  s.info_len = a.size();
  s.ads = {node_extent(static_cast<uint32_t>(a.size()), lb(10))};
  f_.put_block(lb(0), node_fe(f_.B, lb(0), s));
  mount();
  udf_node* n = f_.build(lb(0));
  ASSERT_NE(n, nullptr);

  // Segments of 0, 100, 0, 3000 and 2000 bytes; 4000 bytes asked from
  // position 50.
  std::vector<uint8_t> s1(100), s2(3000), s3(2000, 0xEE);
  udf_iovec iov[5];
  iov[1].iov_base = s1.data();
  iov[1].iov_len = s1.size();
  iov[3].iov_base = s2.data();
  iov[3].iov_len = s2.size();
  iov[4].iov_base = s3.data();
  iov[4].iov_len = s3.size();
  udf_uio uio;
  uio.uio_iov = iov;
  uio.uio_iovcnt = 5;
  uio.uio_offset = 50;
  uio.uio_resid = 4000;
  ASSERT_EQ(udf_read_file_part(n, "test", UDF_C_USERDATA, &uio), 0);
  EXPECT_EQ(uio.uio_resid, 0u);
  EXPECT_EQ(uio.uio_offset, 4050u);
  EXPECT_TRUE(std::equal(s1.begin(), s1.end(), a.begin() + 50));
  EXPECT_TRUE(std::equal(s2.begin(), s2.end(), a.begin() + 150));
  EXPECT_TRUE(std::equal(s3.begin(), s3.begin() + 900, a.begin() + 3150));
  EXPECT_EQ(s3[900], 0xEE);  // nothing beyond the residual
  EXPECT_EQ(uio.uio_iov, &iov[4]);
  EXPECT_EQ(iov[4].iov_len, 1100u);

  // Fewer segments than the residual: the read stops instead of spinning.
  std::vector<uint8_t> small(10);
  udf_iovec one;
  one.iov_base = small.data();
  one.iov_len = small.size();
  udf_uio u2;
  u2.uio_iov = &one;
  u2.uio_iovcnt = 1;
  u2.uio_resid = 3000;
  EXPECT_EQ(udf_read_file_part(n, "test", UDF_C_USERDATA, &u2), EINVAL);
  EXPECT_TRUE(std::equal(small.begin(), small.end(), a.begin()));

  // udf_uiomove writes from the segments into memory the other way.
  std::vector<uint8_t> src = {1, 2, 3, 4, 5}, dst(5, 0);
  udf_iovec w;
  w.iov_base = src.data();
  w.iov_len = src.size();
  udf_uio wu;
  wu.uio_iov = &w;
  wu.uio_iovcnt = 1;
  wu.uio_resid = 5;
  wu.uio_rw = UDF_UIO_WRITE;
  EXPECT_EQ(udf_uiomove(dst.data(), 3, &wu), 0);
  EXPECT_EQ(dst, (std::vector<uint8_t>{1, 2, 3, 0, 0}));
  EXPECT_EQ(wu.uio_resid, 2u);
  EXPECT_EQ(wu.uio_offset, 3u);
}

TEST_F(FileReadTest, EmbeddedDataAndItsOnlyBlock) {
  std::vector<uint8_t> data = pattern(5, 300);
  fe_layout s;
  s.alloc_type = UDF_ICB_INTERN_ALLOC;
  s.info_len = data.size();
  s.embedded = data;
  f_.put_block(lb(0), node_fe(f_.B, lb(0), s));
  mount();
  udf_node* n = f_.build(lb(0));
  ASSERT_NE(n, nullptr);
  std::vector<uint8_t> got;
  ASSERT_EQ(read_all(n, 0, data.size(), &got), 0);
  EXPECT_EQ(got, data);
  ASSERT_EQ(read_all(n, 290, 10, &got), 0);
  EXPECT_EQ(got, std::vector<uint8_t>(data.end() - 10, data.end()));
  // Past the data: a short read, and a block beyond block 0 is no second
  // copy of block 0.
  CaptureStderr();
  EXPECT_EQ(read_all(n, 250, 100, &got), EIO);
  std::string err = GetCapturedStderr();
  EXPECT_NE(err.find("UDF: WARNING file is truncated; missing 50 bytes while "
                     "reading test data"),
            std::string::npos)
      << err;
  EXPECT_EQ(got.size(), 50u);
  EXPECT_EQ(read_all(n, 2048, 10, &got), EIO);
  udf_bufcache_guard bufcache_lock(n);
  int bufs = 0;
  for (udf_buf* x = n->bufs; x; x = x->node_link.next) bufs++;
  bufcache_lock.unlock();
  EXPECT_EQ(bufs, 1);
}

TEST_F(FileReadTest, EmptyFilesShortDataAndMediumErrors) {
  fe_layout empty;
  f_.put_block(lb(0), node_fe(f_.B, lb(0), empty));
  // An extent that lies outside the partition.
  fe_layout outside;
  outside.info_len = 4096;
  outside.ads = {node_extent(4096, f_.part_blocks + 5)};
  f_.put_block(lb(1), node_fe(f_.B, lb(1), outside));
  // A middle extent that is not a whole number of blocks: its last block
  // is short, which ends the data there.
  fe_layout ragged;
  ragged.info_len = 3000 + 2048;
  ragged.ads = {node_extent(3000, lb(10)), node_extent(2048, lb(12))};
  f_.put_block(lb(2), node_fe(f_.B, lb(2), ragged));
  mount();

  udf_node* e = f_.build(lb(0));
  ASSERT_NE(e, nullptr);
  std::vector<uint8_t> got;
  EXPECT_EQ(read_all(e, 0, 10, &got), EIO);
  EXPECT_EQ(read_all(e, 0, 0, &got), 0);

  udf_node* o = f_.build(lb(1));
  ASSERT_NE(o, nullptr);
  testing::internal::CaptureStdout();
  CaptureStderr();
  EXPECT_EQ(read_all(o, 0, 100, &got), EFAULT);
  std::string err = GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  EXPECT_NE(err.find("\tgot error from read_logvol_sector : Bad address"),
            std::string::npos)
      << err;
  EXPECT_EQ(o->bufs, nullptr);  // the failed buffer is not kept

  udf_node* r = f_.build(lb(2));
  ASSERT_NE(r, nullptr);
  CaptureStderr();
  EXPECT_EQ(read_all(r, 0, 5048, &got), EIO);
  GetCapturedStderr();
  EXPECT_EQ(got.size(), 3000u);
}

TEST_F(FileReadTest, PositionsBeyondFourGigabytesAddressTheRightBlock) {
  // A sparse file of 5 GiB + 2048 whose last block is recorded.
  std::vector<uint8_t> last = pattern(9, 2048);
  f_.put_block(lb(10), last);
  fe_layout s;
  const uint64_t hole = 5ull << 30;
  s.info_len = hole + 2048;
  for (uint64_t done = 0; done < hole; done += 1u << 29)
    s.ads.push_back(node_extent(1u << 29, 0, UDF_EXT_FREE));
  s.ads.push_back(node_extent(2048, lb(10)));
  f_.put_block(lb(0), node_fe(f_.B, lb(0), s));
  mount();
  udf_node* n = f_.build(lb(0));
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->attr.size, hole + 2048);
  std::vector<uint8_t> got;
  ASSERT_EQ(read_all(n, hole + 100, 200, &got), 0);
  EXPECT_EQ(got, std::vector<uint8_t>(last.begin() + 100, last.begin() + 300));
  ASSERT_EQ(read_all(n, hole - 5, 10, &got), 0);
  EXPECT_EQ(got, (std::vector<uint8_t>{0, 0, 0, 0, 0, last[0], last[1],
                                       last[2], last[3], last[4]}));
}

}  // namespace
