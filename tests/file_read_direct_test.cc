// Whole blocks of file contents read straight into the caller's memory,
// and copied straight from the image into a local file inside the system
// (udf_copy_file_part_to_fd, as get does, the rest through the buffer
// path): the bytes must be those the buffer path gives, whatever the
// shape of the transfer, with every write made through the library seen
// (dirty buffers, sectors still in the session's write line, blocks the
// writeback thread places while the file is read), through virtual and
// sparable mappings whose blocks do not follow one another, and with a
// bad sector costing only its own block.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "support/fault_injection.h"
#include "support/image_tools.h"
#include "support/node_fixture.h"
#include "support/write_fixture.h"
#include "udf/disc/udf_data_class.h"
#include "udf/disc/udf_disc.h"
#include "udf/ondisc/ecma167.h"
#include "udf/ondisc/udf_endian.h"
#include "udf/file/udf_file.h"
#include "udf/cache/udf_bufcache_evict.h"
#include "udf/file/udf_file_write.h"
#include "udf/file/udf_node.h"
#include "udf/volume/udf_translate.h"
#include "udf/cache/udf_bufcache.h"
#include "udf/cache/udf_writeback.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

constexpr uint32_t kB = 2048;

// Reads `lens` bytes per segment at `pos` of node into segments that
// start `misalign` bytes into one buffer; *out gets the bytes moved.
int read_shaped(udf_node* n, uint64_t pos, const std::vector<size_t>& lens,
                size_t misalign, std::vector<uint8_t>* out) {
  size_t total = 0;
  for (size_t l : lens) total += l;
  std::vector<uint8_t> mem(total + misalign, 0xEE);
  std::vector<udf_iovec> iov(lens.size());
  size_t at = misalign;
  for (size_t i = 0; i < lens.size(); i++) {
    iov[i].iov_base = mem.data() + at;
    iov[i].iov_len = lens[i];
    at += lens[i];
  }
  udf_uio uio;
  uio.uio_iov = iov.data();
  uio.uio_iovcnt = static_cast<int>(iov.size());
  uio.uio_offset = pos;
  uio.uio_resid = total;
  int e = udf_read_file_part(n, "test data", UDF_C_USERDATA, &uio);
  out->assign(mem.begin() + misalign,
              mem.begin() + misalign + (total - uio.uio_resid));
  return e;
}

int read_all(udf_node* n, uint64_t pos, size_t len, std::vector<uint8_t>* out) {
  return read_shaped(n, pos, {len}, 0, out);
}

std::vector<uint8_t> slice(const std::vector<uint8_t>& v, uint64_t pos,
                           size_t len) {
  return std::vector<uint8_t>(v.begin() + pos, v.begin() + pos + len);
}

std::vector<uint8_t> blocks(const std::vector<uint8_t>& v, uint32_t first,
                            uint32_t n) {
  return slice(v, uint64_t{first} * kB, size_t{n} * kB);
}

// A new unnamed file in `dir` (gone once closed), or -1.
int new_local_file(const std::string& dir) {
  return open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
}

// `len` bytes of local file fd at `pos` (fewer where it ends).
std::vector<uint8_t> local_bytes(int fd, uint64_t pos, size_t len) {
  std::vector<uint8_t> v(len);
  ssize_t got = pread(fd, v.data(), len, static_cast<off_t>(pos));
  v.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return v;
}

// Copies the `size` bytes of node into a new local file in `dir` as get
// does: each piece of 64 KiB as far as udf_copy_file_part_to_fd moves it
// (until that fails once), the rest of the piece through the buffer
// path.  Returns the file's bytes; *kernel gets the bytes the system
// copied.  A failure of the buffer path fails the test.
std::vector<uint8_t> copy_as_get(udf_node* n, uint64_t size,
                                 const std::string& dir, uint64_t* kernel) {
  *kernel = 0;
  int fd = new_local_file(dir);
  EXPECT_GE(fd, 0);
  bool kernel_copy = true;
  for (uint64_t pos = 0; pos < size;) {
    uint64_t piece = std::min<uint64_t>(size - pos, 65536), moved = 0;
    if (kernel_copy &&
        udf_copy_file_part_to_fd(n, pos, piece, fd, &moved) != 0)
      kernel_copy = false;
    *kernel += moved;
    if (moved == 0) {
      std::vector<uint8_t> got;
      EXPECT_EQ(read_all(n, pos, piece, &got), 0) << "at " << pos;
      EXPECT_EQ(pwrite(fd, got.data(), got.size(), static_cast<off_t>(pos)),
                static_cast<ssize_t>(got.size()));
      moved = piece;
    }
    pos += moved;
  }
  std::vector<uint8_t> out = local_bytes(fd, 0, size);
  close(fd);
  return out;
}

std::vector<uint32_t> cached_blocks(udf_node* n) {
  udf_bufcache_guard bufcache_lock(n);
  std::vector<uint32_t> c;
  for (udf_buf* b = n->bufs; b; b = b->node_link.next)
    c.push_back(b->file_block);
  bufcache_lock.unlock();
  return c;
}

// Synthetic entries over an mkudffs image opened without a mount.
class FileReadDirectTest : public testing::Test {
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
  // The mapping of partition reference 0, to be turned into another kind
  // once the node is built.
  udf_part_mapping* mapping0() {
    udf_part_mapping* m = nullptr;
    EXPECT_EQ(udf_logvol_vpart_to_partition(f_.lv, 0, &m, nullptr), 0);
    return m;
  }
  NodeFixture f_;
};

TEST_F(FileReadDirectTest, EveryShapeOfTransferReadsTheSameBytes) {
  // 6 recorded blocks, a 2-block hole, 5 recorded blocks and 700 bytes;
  // block 3 has a buffer that holds newer bytes than the medium, as a
  // dirty one does.
  std::vector<uint8_t> a = pattern(6 * kB, 1), b = pattern(5 * kB + 700, 2);
  f_.put_block(lb(10), a);
  b.resize(6 * kB, 0);
  f_.put_block(lb(20), b);
  b.resize(5 * kB + 700);
  fe_layout s;
  s.info_len = 13 * kB + 700;
  s.ads = {node_extent(6 * kB, lb(10)),
           node_extent(2 * kB, 0, UDF_EXT_FREE),
           node_extent(5 * kB + 700, lb(20))};
  f_.put_block(lb(0), node_fe(kB, lb(0), s));
  mount();
  udf_node* n = f_.build(lb(0));
  ASSERT_NE(n, nullptr);

  std::vector<uint8_t> want = a;
  want.resize(8 * kB, 0);
  want.insert(want.end(), b.begin(), b.end());
  std::vector<uint8_t> got;
  ASSERT_EQ(read_all(n, 3 * kB, 1, &got), 0);
  std::vector<uint8_t> newer = pattern(kB, 3);
  udf_bufcache_guard bufcache_lock(n);
  udf_buf* buf = nullptr;
  udf_bufcache_lookup_buf(n, 3, &buf);
  ASSERT_NE(buf, nullptr);
  std::copy(newer.begin(), newer.end(), buf->data.begin());
  bufcache_lock.unlock();
  std::copy(newer.begin(), newer.end(), want.begin() + 3 * kB);

  // Nothing to report on the way, such as a refused unaligned read.
  CaptureStdout();
  const size_t all = want.size();
  struct shape {
    uint64_t pos;
    std::vector<size_t> lens;
    size_t misalign;
  } shapes[] = {
      {0, {all}, 0},                        // the whole file
      {0, {all}, 1},                        // into memory off a word boundary
      {0, {all}, 2},
      {kB, {5 * kB}, 0},                    // whole blocks, one cached inside
      {3 * kB, {kB}, 0},                    // the cached block alone
      {100, {9000}, 0},                     // starting inside a block
      {5 * kB, {4 * kB}, 0},                // across recorded, hole, recorded
      {0, {2 * kB + 100, 5 * kB - 100, all - 7 * kB}, 0},  // three segments
      {0, {0, kB, 0, 3 * kB + 1, all - 4 * kB - 1}, 0},    // empty ones too
      {8 * kB, {all - 8 * kB}, 3},          // to the end, off a boundary
  };
  for (const shape& sh : shapes) {
    size_t len = 0;
    for (size_t l : sh.lens) len += l;
    SCOPED_TRACE("at " + std::to_string(sh.pos) + ", " + std::to_string(len) +
                 " bytes in " + std::to_string(sh.lens.size()) +
                 " segments, misaligned by " + std::to_string(sh.misalign));
    EXPECT_EQ(read_shaped(n, sh.pos, sh.lens, sh.misalign, &got), 0);
    EXPECT_EQ(got, slice(want, sh.pos, len));
  }
  EXPECT_EQ(GetCapturedStdout(), "");
}

TEST_F(FileReadDirectTest, ACopyToALocalFileStopsWhereTheMediumCannotServe) {
  // The layout above: 6 recorded blocks, a 2-block hole, 5 recorded
  // blocks and 700 bytes; block 3 cached with newer bytes.
  std::vector<uint8_t> a = pattern(6 * kB, 1), b = pattern(6 * kB, 2);
  f_.put_block(lb(10), a);
  f_.put_block(lb(20), b);
  b.resize(5 * kB + 700);
  fe_layout s;
  s.info_len = 13 * kB + 700;
  s.ads = {node_extent(6 * kB, lb(10)),
           node_extent(2 * kB, 0, UDF_EXT_FREE),
           node_extent(5 * kB + 700, lb(20))};
  f_.put_block(lb(0), node_fe(kB, lb(0), s));
  mount();
  udf_node* n = f_.build(lb(0));
  ASSERT_NE(n, nullptr);
  std::vector<uint8_t> want = a;
  want.resize(8 * kB, 0);
  want.insert(want.end(), b.begin(), b.end());
  std::vector<uint8_t> got;
  ASSERT_EQ(read_all(n, 3 * kB, 1, &got), 0);
  std::vector<uint8_t> newer = pattern(kB, 3);
  {
    udf_bufcache_guard bufcache_lock(n);
    udf_buf* buf = nullptr;
    udf_bufcache_lookup_buf(n, 3, &buf);
    ASSERT_NE(buf, nullptr);
    std::copy(newer.begin(), newer.end(), buf->data.begin());
  }
  std::copy(newer.begin(), newer.end(), want.begin() + 3 * kB);

  CaptureStdout();
  CaptureStderr();
  const uint64_t all = want.size();
  struct row {
    uint64_t pos, len;
    uint64_t moved;  // bytes the system copies
    int error;
  } rows[] = {
      {0, all, 3 * kB, 0},                // up to the cached block
      {3 * kB, kB, 0, 0},                 // the cached block
      {4 * kB, all, 2 * kB, 0},           // up to the hole
      {6 * kB, 2 * kB, 0, 0},             // the hole
      {8 * kB, all, 5 * kB + 700, 0},     // to the end, in its last block
      {9 * kB, 2 * kB + 5, 2 * kB, 0},    // whole blocks short of the end
      {12 * kB, 100, 0, 0},               // part of a block, not the end
      {all, kB, 0, 0},                    // nothing left
      {100, kB, 0, EINVAL},               // inside a block
  };
  for (const row& r : rows) {
    SCOPED_TRACE("at " + std::to_string(r.pos) + ", " +
                 std::to_string(r.len) + " bytes");
    int fd = new_local_file(f_.dir.path());
    ASSERT_GE(fd, 0);
    uint64_t moved = 99;
    EXPECT_EQ(udf_copy_file_part_to_fd(n, r.pos, r.len, fd, &moved), r.error);
    EXPECT_EQ(moved, r.moved);
    if (moved == r.moved) {
      EXPECT_EQ(local_bytes(fd, r.pos, moved), slice(want, r.pos, moved));
    }
    close(fd);
  }
  uint64_t kernel = 0;
  EXPECT_EQ(copy_as_get(n, all, f_.dir.path(), &kernel), want);
  // The piece goes on through the buffer path from the cached block.
  EXPECT_EQ(kernel, 3 * kB);
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(GetCapturedStderr(), "");
}

TEST_F(FileReadDirectTest, ACopyThatCannotGoThroughTheSystemFallsBack) {
  std::vector<uint8_t> want = pattern(20 * kB, 13);
  f_.put_block(lb(10), want);
  fe_layout s;
  s.info_len = want.size();
  s.ads = {node_extent(20 * kB, lb(10))};
  f_.put_block(lb(0), node_fe(kB, lb(0), s));
  mount();
  udf_node* n = f_.build(lb(0));
  ASSERT_NE(n, nullptr);

  // Into a pipe, which the system does not copy into: refused at once.
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  uint64_t moved = 99;
  EXPECT_NE(udf_copy_file_part_to_fd(n, 0, want.size(), p[1], &moved), 0);
  EXPECT_EQ(moved, 0u);
  close(p[0]);
  close(p[1]);

  // A sequential disc after a write: its reads go through the drive's
  // path (which empties its write cache first).
  f_.disc->sequential = 1;
  f_.disc->last_was_write = 1;
  int fd = new_local_file(f_.dir.path());
  ASSERT_GE(fd, 0);
  EXPECT_EQ(udf_copy_file_part_to_fd(n, 0, want.size(), fd, &moved), ENOTSUP);
  EXPECT_EQ(moved, 0u);
  close(fd);
  f_.disc->sequential = 0;
  f_.disc->last_was_write = 0;

  // A bad sector ends the system's copy at its block, without a message;
  // the buffer path then meets it and reports it.
  {
    udf_fault_injector faults;
    faults.fail_sector(UDF_FAULT_READ, f_.part_start + lb(10) + 7,
                       UDF_FAULT_PERSISTENT);
    fd = new_local_file(f_.dir.path());
    ASSERT_GE(fd, 0);
    CaptureStderr();
    EXPECT_NE(udf_copy_file_part_to_fd(n, 0, want.size(), fd, &moved), 0);
    EXPECT_EQ(GetCapturedStderr(), "");
    EXPECT_EQ(moved, 7 * kB);
    EXPECT_EQ(local_bytes(fd, 0, 8 * kB), slice(want, 0, 7 * kB));
    close(fd);
    EXPECT_GE(faults.faults_fired(UDF_FAULT_READ), 1u);
  }

  // Every way round, the bytes are those of the file.
  uint64_t kernel = 0;
  EXPECT_EQ(copy_as_get(n, want.size(), f_.dir.path(), &kernel), want);
  EXPECT_EQ(kernel, want.size());
}

TEST_F(FileReadDirectTest, VirtualBlocksFollowTheirTableEntries) {
  // Virtual blocks 0..7 lie at physical blocks in another order: each is
  // read from where its VAT entry says.
  const uint32_t order[8] = {3, 4, 5, 0, 1, 2, 7, 6};
  std::vector<uint8_t> want = pattern(8 * kB, 4);
  for (uint32_t v = 0; v < 8; v++)
    f_.put_block(lb(10 + order[v]), blocks(want, v, 1));
  fe_layout s;
  s.info_len = want.size();
  s.ads = {node_extent(8 * kB, 0)};
  f_.put_block(lb(0), node_fe(kB, lb(0), s));
  mount();
  udf_node* n = f_.build(lb(0));
  ASSERT_NE(n, nullptr);

  udf_part_mapping* m = mapping0();
  ASSERT_NE(m, nullptr);
  m->type = UDF_PART_MAP_VIRTUAL;
  m->vat_buf.assign(8 * 4, 0);
  for (uint32_t v = 0; v < 8; v++)
    put_le32(std::span<uint8_t>(m->vat_buf), v * 4, lb(10 + order[v]));
  m->vat = m->vat_buf;
  m->vat_entries = 8;

  std::vector<uint8_t> got;
  EXPECT_EQ(read_all(n, 0, want.size(), &got), 0);
  EXPECT_EQ(got, want);
  EXPECT_TRUE(cached_blocks(n).empty());
  uint64_t kernel = 0;
  EXPECT_EQ(copy_as_get(n, want.size(), f_.dir.path(), &kernel), want);
  EXPECT_EQ(kernel, want.size());
  m->type = UDF_PART_MAP_PHYS;
}

TEST_F(FileReadDirectTest, ARelocatedPacketIsReadFromItsSpareSectors) {
  // A run of 40 blocks from 4 before a 32-block packet boundary: the
  // packet has been relocated, so its blocks come from the spare area and
  // the stale copies at the original place are never seen.
  const uint32_t K = 32;
  const uint32_t packet = (lb(40) + K - 1) / K * K;
  const uint32_t first = packet - 4;
  const uint32_t spare = lb(300);
  std::vector<uint8_t> want = pattern(40 * kB, 5);
  f_.put_block(first, want);
  f_.put_block(packet, pattern(K * kB, 6));  // stale
  f_.put_block(spare, blocks(want, 4, K));
  fe_layout s;
  s.info_len = want.size();
  s.ads = {node_extent(40 * kB, first)};
  f_.put_block(lb(0), node_fe(kB, lb(0), s));
  mount();
  udf_node* n = f_.build(lb(0));
  ASSERT_NE(n, nullptr);

  udf_part_mapping* m = mapping0();
  ASSERT_NE(m, nullptr);
  const std::span<const uint8_t> physical_map = m->map;
  std::vector<uint8_t> map(64, 0), table(SPT_OFF_ENTRIES + SPT_ENTRY_SIZE, 0);
  put_le16(std::span<uint8_t>(map), SPMAP_OFF_PACKET_LEN, K);
  std::span<uint8_t> t(table);
  put_le16(t, SPT_OFF_RT_LEN, 1);
  put_le32(t, SPT_OFF_ENTRIES + SPT_ENTRY_OFF_ORIG, packet);
  // The replacement is named as a sector of the disc.
  put_le32(t, SPT_OFF_ENTRIES + SPT_ENTRY_OFF_MAPPED, f_.part_start + spare);
  m->type = UDF_PART_MAP_SPARABLE;
  m->map = map;
  m->sparing_table = table;

  std::vector<uint8_t> got;
  EXPECT_EQ(read_all(n, 0, want.size(), &got), 0);
  EXPECT_EQ(got, want);
  uint64_t kernel = 0;
  EXPECT_EQ(copy_as_get(n, want.size(), f_.dir.path(), &kernel), want);
  EXPECT_EQ(kernel, want.size());
  // Across the packet's far end, starting inside a block.
  EXPECT_EQ(read_all(n, 30 * kB + 5, 6 * kB, &got), 0);
  EXPECT_EQ(got, slice(want, 30 * kB + 5, 6 * kB));
  // The map's bytes must outlive the mapping's use.
  m->type = UDF_PART_MAP_PHYS;
  m->map = physical_map;
}

TEST_F(FileReadDirectTest, ABadSectorCostsOnlyItsOwnBlock) {
  std::vector<uint8_t> want = pattern(20 * kB, 7);
  f_.put_block(lb(10), want);
  fe_layout s;
  s.info_len = want.size();
  s.ads = {node_extent(20 * kB, lb(10))};
  f_.put_block(lb(0), node_fe(kB, lb(0), s));
  mount();
  udf_node* n = f_.build(lb(0));
  ASSERT_NE(n, nullptr);

  struct row {
    udf_fault_mode mode;
    int error;
    size_t moved;  // bytes delivered
  } rows[] = {
      // A sector that stays bad ends the read at its block, the blocks
      // before it delivered.  (First: the read line then holds nothing
      // that the next row could be served from.)
      {UDF_FAULT_PERSISTENT, EFAULT, 7 * kB},
      // One that fails once is read again: nothing lost.
      {UDF_FAULT_ONCE, 0, 20 * kB},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.mode == UDF_FAULT_ONCE ? "once" : "for good");
    udf_release_file_buffers(n);
    std::vector<uint8_t> got;
    int e;
    std::string err;
    {
      udf_fault_injector faults;
      faults.fail_sector(UDF_FAULT_READ, f_.part_start + lb(10) + 7, r.mode);
      CaptureStderr();
      e = read_all(n, 0, want.size(), &got);
      err = GetCapturedStderr();
      EXPECT_GE(faults.faults_fired(UDF_FAULT_READ), 1u);
    }
    EXPECT_EQ(e, r.error);
    EXPECT_EQ(got, slice(want, 0, r.moved));
    EXPECT_EQ(err, r.error ? "\tgot error from read_logvol_sector : " +
                                 std::string(strerror(r.error)) + "\n"
                           : "");
  }
}

// Files written through the library on a mounted mkudffs volume, with the
// writeback thread running.
class FileReadDirectWriteTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!v_.make("--media-type=hd --udfrev=2.01", kB, 8000, &why))
      GTEST_SKIP() << why;
    ASSERT_TRUE(v_.mount(&why)) << why;
  }

  // The image file's bytes of partition block `lb` of partition
  // reference 0.
  std::vector<uint8_t> medium_block(uint32_t lb) {
    udf_partition* p = nullptr;
    EXPECT_EQ(udf_logvol_vpart_to_partition(v_.lv, 0, nullptr, &p), 0);
    std::vector<uint8_t> image;
    EXPECT_EQ(image_read_file(v_.path, &image), 0);
    uint64_t at = (uint64_t{get_le32(p->pd, PD_OFF_START)} + lb) * kB;
    if (at + kB > image.size()) return {};
    return std::vector<uint8_t>(image.begin() + at, image.begin() + at + kB);
  }

  // Writes `data` from position 0 in pieces of 3000 bytes.
  int write_in_pieces(udf_node* f, const std::vector<uint8_t>& data) {
    for (size_t pos = 0; pos < data.size(); pos += 3000) {
      size_t n = std::min<size_t>(3000, data.size() - pos);
      int e = v_.write(f, pos, slice(data, pos, n));
      if (e) return e;
    }
    return 0;
  }

  WriteVolume v_;
};

TEST_F(FileReadDirectWriteTest, DirtyBlocksAreReadFromTheirBuffers) {
  udf_node* f = v_.create("dirty.bin");
  ASSERT_NE(f, nullptr);
  // Written in small pieces, which gather in buffers (a large write may
  // go to the medium at once); fewer blocks than make the writeback start.
  std::vector<uint8_t> want = pattern(40 * kB + 100, 8);
  ASSERT_EQ(write_in_pieces(f, want), 0);
  ASSERT_EQ(cached_blocks(f).size(), 41u);
  std::vector<uint8_t> got;
  ASSERT_EQ(v_.read(f, 0, want.size(), &got), 0);
  EXPECT_EQ(got, want) << "nothing written back yet";

  ASSERT_EQ(v_.sync(), 0);
  udf_release_file_buffers(f);
  ASSERT_TRUE(cached_blocks(f).empty());
  // A whole block and part of another rewritten, not written back: the
  // runs around them come from the medium, they from their buffers.
  std::vector<uint8_t> b17 = pattern(kB, 9), b30 = pattern(200, 10);
  ASSERT_EQ(v_.write(f, 17 * kB, b17), 0);
  ASSERT_EQ(v_.write(f, 30 * kB + 100, b30), 0);
  std::copy(b17.begin(), b17.end(), want.begin() + 17 * kB);
  std::copy(b30.begin(), b30.end(), want.begin() + 30 * kB + 100);
  ASSERT_EQ(v_.read(f, 0, want.size(), &got), 0);
  EXPECT_EQ(got, want);
  EXPECT_EQ(cached_blocks(f), (std::vector<uint32_t>{17, 30, 40}));
  uint64_t kernel = 0;
  EXPECT_EQ(copy_as_get(f, want.size(), v_.dir.path(), &kernel), want);
  EXPECT_GT(kernel, 0u);

  ASSERT_EQ(v_.sync(), 0);
  udf_release_file_buffers(f);
  ASSERT_EQ(v_.read(f, 0, want.size(), &got), 0);
  EXPECT_EQ(got, want);
}

TEST_F(FileReadDirectWriteTest, SectorsStillInTheWriteLineAreSeen) {
  udf_node* f = v_.create("line.bin");
  ASSERT_NE(f, nullptr);
  std::vector<uint8_t> want = pattern(12 * kB, 11);
  ASSERT_EQ(write_in_pieces(f, want), 0);
  // The blocks are placed and handed to the session's write line, which
  // is not written out; their clean buffers are dropped.
  for (uint32_t i = 0; i < 12; i++) {
    udf_bufcache_guard bufcache_lock(f);
    udf_buf* b = nullptr;
    udf_bufcache_lookup_buf(f, i, &b);
    bufcache_lock.unlock();
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(udf_writeout_file_buffer(f, "dirty data buf", UDF_C_USERDATA, b),
              0);
  }
  udf_release_file_buffers(f);
  ASSERT_TRUE(cached_blocks(f).empty());
  std::vector<uint32_t> lbs;
  udf_node_alloc_guard alloc_lock(f);
  for (const udf_allocentry& e : f->extents)
    for (uint32_t i = 0; i < (e.len + kB - 1) / kB; i++)
      lbs.push_back(e.lb_num + i);
  alloc_lock.unlock();
  ASSERT_EQ(lbs.size(), 12u);
  int unwritten = 0;
  for (uint32_t i = 0; i < 12; i++)
    unwritten += medium_block(lbs[i]) != blocks(want, i, 1);
  ASSERT_GT(unwritten, 0) << "the write line went out: nothing to show";

  std::vector<uint8_t> got;
  ASSERT_EQ(v_.read(f, 0, want.size(), &got), 0);
  EXPECT_EQ(got, want);
  EXPECT_TRUE(cached_blocks(f).empty());
  uint64_t kernel = 0;
  EXPECT_EQ(copy_as_get(f, want.size(), v_.dir.path(), &kernel), want);
  ASSERT_EQ(v_.sync(), 0);
  for (uint32_t i = 0; i < 12; i++)
    EXPECT_EQ(medium_block(lbs[i]), blocks(want, i, 1)) << "block " << i;
}

TEST_F(FileReadDirectWriteTest, BlocksPlacedByTheThreadMeanwhileReadAsWritten) {
  // Written piece by piece without a sync, everything so far read back
  // after each piece and its clean blocks dropped, as a get after a put
  // does, while the writeback thread places and writes the dirty blocks
  // (it starts once more than UDF_BUFCACHE_DIRTY_THRESHOLD are dirty).
  udf_node* f = v_.create("meanwhile.bin");
  ASSERT_NE(f, nullptr);
  // Small writes off block boundaries, which gather in buffers.
  const uint64_t piece = 10 * 3000;
  std::vector<uint8_t> want = pattern(44 * piece + 300, 12);
  std::vector<uint8_t> got;
  for (uint64_t end = 0; end < want.size();) {
    uint64_t pos = end;
    end = std::min<uint64_t>(end + piece, want.size());
    for (uint64_t at = pos; at < end; at += 3000) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(3000, end - at));
      ASSERT_EQ(v_.write(f, at, slice(want, at, n)), 0);
    }
    ASSERT_EQ(v_.read(f, 0, end, &got), 0);
    ASSERT_EQ(got, slice(want, 0, end)) << "after writing up to " << end;
    udf_release_file_buffers(f);
    uint64_t kernel = 0;
    ASSERT_EQ(copy_as_get(f, end, v_.dir.path(), &kernel), slice(want, 0, end))
        << "copied after writing up to " << end;
  }
  ASSERT_EQ(v_.sync(), 0);
  udf_release_file_buffers(f);
  ASSERT_EQ(v_.read(f, 0, want.size(), &got), 0);
  EXPECT_EQ(got, want);
}

}  // namespace

// Where a file's bytes lie in the image, for a reader that takes them
// from the image file itself (the FUSE daemon splices them): a range holds
// the bytes the library reads, and ends before every block whose newest
// copy is elsewhere (a buffer, a sector in the session's write line),
// from where there is none.
TEST_F(FileReadDirectWriteTest, ImageRangesHoldOnlyWhatTheMediumHoldsNewest) {
  auto image_bytes = [](const udf_image_range& r) {
    std::vector<uint8_t> got(r.length);
    EXPECT_EQ(pread(r.fd, got.data(), got.size(), static_cast<off_t>(r.offset)),
              static_cast<ssize_t>(r.length));
    return got;
  };
  udf_node* f = v_.create("range.bin");
  ASSERT_NE(f, nullptr);
  std::vector<uint8_t> want = pattern(40 * kB + 100, 12);
  ASSERT_EQ(write_in_pieces(f, want), 0);
  udf_image_range r;
  EXPECT_EQ(udf_file_image_range(f, 0, want.size(), &r), ENOENT)
      << "every block is still a buffer";

  ASSERT_EQ(v_.sync(), 0);
  udf_release_file_buffers(f);
  for (uint64_t pos : {uint64_t{0}, uint64_t{1}, uint64_t{7 * kB + 5},
                       uint64_t{want.size() - 1}}) {
    SCOPED_TRACE(pos);
    ASSERT_EQ(udf_file_image_range(f, pos, want.size(), &r), 0);
    EXPECT_EQ(r.length, want.size() - pos) << "to the end of the data";
    EXPECT_EQ(image_bytes(r), slice(want, pos, r.length));
  }
  ASSERT_EQ(udf_file_image_range(f, 10, 5000, &r), 0);
  EXPECT_EQ(r.length, 5000u);
  EXPECT_EQ(udf_file_image_range(f, want.size(), 10, &r), ENOENT);
  EXPECT_EQ(udf_file_image_range(f, 0, 0, &r), ENOENT);

  // A whole block and part of another rewritten, not written back.
  std::vector<uint8_t> b17 = pattern(kB, 13), b30 = pattern(200, 14);
  ASSERT_EQ(v_.write(f, 17 * kB, b17), 0);
  ASSERT_EQ(v_.write(f, 30 * kB + 100, b30), 0);
  std::copy(b17.begin(), b17.end(), want.begin() + 17 * kB);
  std::copy(b30.begin(), b30.end(), want.begin() + 30 * kB + 100);
  ASSERT_EQ(udf_file_image_range(f, 0, want.size(), &r), 0);
  EXPECT_EQ(r.length, 17 * kB);
  EXPECT_EQ(udf_file_image_range(f, 17 * kB + 3, 10, &r), ENOENT);
  ASSERT_EQ(udf_file_image_range(f, 18 * kB, want.size(), &r), 0);
  EXPECT_EQ(r.length, 12 * kB);
  EXPECT_EQ(image_bytes(r), slice(want, 18 * kB, r.length));

  // The two handed to the write line, which is not written out, and
  // their buffers dropped: the medium is older there.
  for (uint32_t i : {17u, 30u}) {
    udf_bufcache_guard bufcache_lock(f);
    udf_buf* b = nullptr;
    udf_bufcache_lookup_buf(f, i, &b);
    bufcache_lock.unlock();
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(udf_writeout_file_buffer(f, "dirty data buf", UDF_C_USERDATA, b),
              0);
  }
  udf_release_file_buffers(f);
  ASSERT_TRUE(cached_blocks(f).empty());
  uint32_t lb17 = 0;
  {
    udf_node_alloc_guard alloc_lock(f);
    uint64_t pos = 0;
    for (const udf_allocentry& e : f->extents) {
      if (pos + e.len > 17 * kB) {
        lb17 = e.lb_num + static_cast<uint32_t>((17 * kB - pos) / kB);
        break;
      }
      pos += e.len;
    }
  }
  ASSERT_NE(medium_block(lb17), blocks(want, 17, 1))
      << "the write line went out: nothing to show";
  ASSERT_EQ(udf_file_image_range(f, 0, want.size(), &r), 0);
  EXPECT_EQ(r.length, 17 * kB);
  EXPECT_EQ(image_bytes(r), slice(want, 0, r.length));
  EXPECT_EQ(udf_file_image_range(f, 17 * kB, 10, &r), ENOENT);
  std::vector<uint8_t> got;
  ASSERT_EQ(read_all(f, 0, want.size(), &got), 0);
  EXPECT_EQ(got, want);

  // Embedded data and a hole have no place in the image.
  udf_node* small = v_.create("small.bin");
  ASSERT_NE(small, nullptr);
  ASSERT_EQ(v_.write(small, 0, pattern(100, 15)), 0);
  ASSERT_EQ(udf_truncate_node(f, 60 * kB), 0);
  ASSERT_EQ(v_.sync(), 0);
  udf_release_file_buffers(f);
  udf_release_file_buffers(small);
  EXPECT_EQ(udf_file_image_range(small, 0, 100, &r), ENOENT);
  EXPECT_EQ(udf_file_image_range(f, 50 * kB, kB, &r), ENOENT);
  ASSERT_EQ(udf_file_image_range(f, 0, 60 * kB, &r), 0);
  ASSERT_EQ(read_all(f, 0, r.length, &got), 0);
  EXPECT_EQ(image_bytes(r), got);
  want.resize(60 * kB, 0);
  EXPECT_EQ(got, slice(want, 0, r.length));
}
