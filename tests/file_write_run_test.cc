// Streams of file data written straight from the writer's memory: runs of
// whole blocks around a block that has a buffer, runs that get their
// blocks in several pieces of fragmented free space, a run whose medium
// write fails, strict-overwrite media (which keep the buffered path), and
// the session cache's run writer against the copies its lines hold.
// Judged by the image's bytes (the walker of the write fixture, 7-Zip)
// and by the free-space counts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/fault_injection.h"
#include "support/write_fixture.h"
#include "udf/file/udf_space_alloc.h"
#include "udf/disc/udf_disc.h"
#include "udf/file/udf_file_write.h"
#include "udf/file/udf_node.h"
#include "udf/disc/udf_session_cache.h"
#include "udf/mount/udf_sync.h"
#include "udf/cache/udf_bufcache.h"
#include "platform/output.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

#define MAKE_AND_MOUNT(v, args, bs, blocks)                             \
  do {                                                                  \
    std::string why_;                                                   \
    if (!(v).make((args), (bs), (blocks), &why_)) GTEST_SKIP() << why_; \
    ASSERT_TRUE((v).mount(&why_)) << why_;                              \
  } while (0)

// Buffers the node holds.
int buffers_of(udf_node* node) {
  udf_bufcache_guard bufcache_lock(node);
  int n = 0;
  for (udf_buf* b = node->bufs; b; b = b->node_link.next) n++;
  bufcache_lock.unlock();
  return n;
}

// The file as the image holds it, after a sync.
void expect_on_image(WriteVolume& v, udf_node* f,
                     const std::vector<uint8_t>& want, walked_file* w) {
  std::string why;
  ASSERT_TRUE(v.walk(f, w, &why)) << why;
  EXPECT_EQ(w->info_len, want.size());
  EXPECT_TRUE(w->data == want) << "the image holds other bytes";
}

// A block written before with a small write keeps its buffer; the stream
// written over it later goes straight to the medium on both sides of it,
// and the buffer takes the stream's bytes for its block.
TEST(FileWriteRunTest, RunsGoAroundABlockThatHasABuffer) {
  for (uint32_t bs : {2048u, 512u}) {
    SCOPED_TRACE(bs);
    WriteVolume v;
    MAKE_AND_MOUNT(v, "--media-type=hd --udfrev=2.01", bs, 8000);
    udf_node* f = v.create("around.bin");
    ASSERT_NE(f, nullptr);
    const uint32_t cached = 80 * 1024 / bs;  // 80 KiB on each side
    ASSERT_EQ(v.write(f, uint64_t{cached} * bs + 100, pattern(300, 1)), 0);
    ASSERT_EQ(buffers_of(f), 1);
    const std::vector<uint8_t> data = pattern(256 * 1024, 2);
    ASSERT_EQ(v.write(f, 0, data), 0);
    EXPECT_EQ(buffers_of(f), 1) << "only the cached block went to a buffer";
    std::vector<uint8_t> back;
    ASSERT_EQ(v.read(f, 0, data.size(), &back), 0);
    EXPECT_TRUE(back == data) << "read back before the sync";
    ASSERT_EQ(v.sync(), 0);
    walked_file w;
    expect_on_image(v, f, data, &w);
    EXPECT_EQ(w.lbs_recorded * bs, data.size());
    std::vector<uint8_t> x;
    std::string why;
    if (v.extract("around.bin", &x, &why)) {
      EXPECT_TRUE(x == data) << "7zz";
    }
  }
}

// A stream that ends inside a block takes that block with its last run,
// so files written one after another before a sync each lie in one
// extent; growing a file later still finds zeros after its old end.
TEST(FileWriteRunTest, FileEndsJoinTheirRuns) {
  WriteVolume v;
  MAKE_AND_MOUNT(v, "--media-type=hd --udfrev=2.01", 2048, 8000);
  const std::vector<uint8_t> a = pattern(200 * 1024 + 700, 20),
                             b = pattern(100 * 1024 + 1, 21);
  udf_node* fa = v.create("a.bin");
  udf_node* fb = v.create("b.bin");
  ASSERT_NE(fa, nullptr);
  ASSERT_NE(fb, nullptr);
  ASSERT_EQ(v.write(fa, 0, a), 0);
  ASSERT_EQ(v.write(fb, 0, b), 0);
  EXPECT_EQ(buffers_of(fa), 0);
  EXPECT_EQ(buffers_of(fb), 0);
  ASSERT_EQ(v.sync(), 0);
  walked_file w;
  expect_on_image(v, fa, a, &w);
  EXPECT_EQ(w.extents.size(), 1u);
  expect_on_image(v, fb, b, &w);
  EXPECT_EQ(w.extents.size(), 1u);

  ASSERT_EQ(udf_truncate_node(fa, a.size() + 3000), 0);
  std::vector<uint8_t> grown = a;
  grown.resize(a.size() + 3000, 0);
  std::vector<uint8_t> back;
  ASSERT_EQ(v.read(fa, 0, grown.size(), &back), 0);
  EXPECT_TRUE(back == grown);
  ASSERT_EQ(v.sync(), 0);
  expect_on_image(v, fa, grown, &w);
}

// Free space in holes smaller than a run, the rest of the partition
// taken by a file that reaches its end: a run takes its blocks from
// several holes in turn, the file reads back whole, and removing it
// gives back exactly what it took.
TEST(FileWriteRunTest, FragmentedFreeSpaceGivesARunSeveralPieces) {
  WriteVolume v;
  MAKE_AND_MOUNT(v, "--media-type=hd --udfrev=2.01", 2048, 4000);
  const size_t small_bytes = 48 * 1024;  // written through buffers
  std::vector<udf_node*> small;
  for (int i = 0; i < 40; i++) {
    udf_node* s = v.create("s" + std::to_string(i));
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(v.write(s, 0, pattern(small_bytes, 10 + i)), 0);
    small.push_back(s);
  }
  udf_node* filler = v.create("filler");
  udf_node* f = v.create("spread.bin");
  ASSERT_NE(filler, nullptr);
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(v.sync(), 0);
  const uint64_t filler_bytes =
      (v.lv->free_space.load() - 256 * 1024) / 2048 * 2048;
  const std::vector<uint8_t> filling = pattern(filler_bytes, 8);
  ASSERT_EQ(v.write(filler, 0, filling), 0);
  for (int i = 0; i < 40; i += 2)
    ASSERT_EQ(udf_truncate_node(small[i], 0), 0);
  ASSERT_EQ(v.sync(), 0);

  const uint64_t free_before = v.lv->free_space.load();
  const std::vector<uint8_t> data = pattern(768 * 1024, 3);
  ASSERT_EQ(v.write(f, 0, data), 0);
  ASSERT_EQ(v.sync(), 0);
  EXPECT_EQ(v.lv->free_space.load(), free_before - data.size());
  walked_file w;
  expect_on_image(v, f, data, &w);
  EXPECT_GT(w.extents.size(), 2u) << "the holes were not used";
  expect_on_image(v, filler, filling, &w);
  for (int i = 1; i < 40; i += 2)
    expect_on_image(v, small[i], pattern(small_bytes, 10 + i), &w);
  ASSERT_EQ(udf_truncate_node(f, 0), 0);
  ASSERT_EQ(v.sync(), 0);
  EXPECT_EQ(v.lv->free_space.load(), free_before);
}

// A run whose medium write fails: the writer hears of it at once, the
// file keeps what was written before it, its blocks are free again, and
// the volume is not recorded closed.
TEST(FileWriteRunTest, FailedRunIsReportedAndLeavesTheVolumeOpen) {
  WriteVolume v;
  MAKE_AND_MOUNT(v, "--media-type=hd --udfrev=2.01", 2048, 4000);
  udf_node* f = v.create("broken.bin");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(v.sync(), 0);
  const std::vector<uint8_t> first = pattern(256 * 1024, 4);
  ASSERT_EQ(v.write(f, 0, first), 0);
  const uint64_t free_before = v.lv->free_space.load();

  udf_fault_injector faults;
  faults.fail_nth(UDF_FAULT_WRITE, 20, UDF_FAULT_ONCE);
  CaptureStderr();
  int error = v.write(f, first.size(), pattern(256 * 1024, 5));
  std::string err = GetCapturedStderr();
  EXPECT_EQ(faults.faults_fired(UDF_FAULT_WRITE), 1u);
  faults.reset();
  EXPECT_EQ(error, EIO);
  EXPECT_NE(err.find("UDF: write error on the logical volume : "
                     "Input/output error\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(f->attr.size, first.size());
  EXPECT_EQ(v.lv->free_space.load(), free_before) << "the run's blocks";
  EXPECT_GT(v.lv->write_failures.load(), 0u);

  ASSERT_EQ(v.sync(), 0);
  walked_file w;
  expect_on_image(v, f, first, &w);
  CaptureStdout();
  CaptureStderr();
  EXPECT_EQ(udf_sync_logvol(v.lv), EIO);
  GetCapturedStdout();
  err = GetCapturedStderr();
  EXPECT_NE(err.find("left open"), std::string::npos) << err;
  EXPECT_EQ(v.lv->integrity, UDF_INTEGRITY_OPEN);
  CaptureStderr();  // the dismount refuses to close it again
  v.unmount();
  GetCapturedStderr();
}

// Strict-overwrite media take whole packets only: a stream goes through
// buffers and the write line there, and every write the sync makes is a
// whole aligned packet.
std::vector<std::pair<uint64_t, uint32_t>>* g_writes = nullptr;
uint32_t note_writes(const udf_discinfo*, bool is_write, uint64_t start,
                     uint32_t count) {
  if (is_write && g_writes) g_writes->push_back({start, count});
  return count;
}

TEST(FileWriteRunTest, StrictOverwriteMediaWriteWholePackets) {
  WriteVolume v;
  MAKE_AND_MOUNT(v, "--media-type=hd --udfrev=2.01", 2048, 4000);
  udf_node* f = v.create("packets.bin");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(v.sync(), 0);
  v.disc->strict_overwrite = 1;
  const std::vector<uint8_t> data = pattern(512 * 1024 + 700, 6);
  std::vector<std::pair<uint64_t, uint32_t>> writes;
  g_writes = &writes;
  udf_disc_default_env()->io_hook = note_writes;
  int error = v.write(f, 0, data);
  int buffered = buffers_of(f);
  int synced = v.sync();
  udf_disc_default_env()->io_hook = nullptr;
  g_writes = nullptr;
  v.disc->strict_overwrite = 0;
  ASSERT_EQ(error, 0);
  EXPECT_GT(buffered, 0);
  ASSERT_EQ(synced, 0);
  ASSERT_FALSE(writes.empty());
  for (const auto& [start, count] : writes) {
    EXPECT_EQ(start % UDF_SESSION_LINE_SECTORS, 0u) << start;
    EXPECT_EQ(count, UDF_SESSION_LINE_SECTORS) << start;
  }
  walked_file w;
  expect_on_image(v, f, data, &w);
}

// The session cache's run writer against the copies its lines hold: a
// dirty line goes out before the run (an older copy of a sector of the
// run must not land on it afterwards), and neither line serves a sector
// of the run from its old copy afterwards.
class SessionRunWriter : public testing::Test {
 protected:
  static constexpr uint32_t SS = 2048;
  void SetUp() override {
    saved_verbose_ = udf_verbose;
    udf_verbose = 0;
    path_ = dir_.path() + "/image";
    std::vector<uint8_t> zeros(SS * 200, 0);
    ASSERT_EQ(image_write_file(path_, zeros), 0);
    ASSERT_EQ(udf_open_disc(path_.c_str(), &disc_), 0);
    session_ = std::make_unique<udf_session>();
    session_->disc = disc_;
    ASSERT_EQ(udf_init_session_cache(session_.get()), 0);
  }
  void TearDown() override {
    session_.reset();
    CaptureStdout();  // the access statistics
    udf_close_disc(disc_);
    GetCapturedStdout();
    udf_verbose = saved_verbose_;
  }
  std::vector<uint8_t> read(uint64_t sector) {
    std::vector<uint8_t> v(SS);
    EXPECT_EQ(udf_read_session_sector(session_.get(), sector, "t", v, 32), 0);
    return v;
  }
  std::vector<uint8_t> on_file(uint64_t sector) {
    std::vector<uint8_t> all;
    EXPECT_EQ(image_read_file(path_, &all), 0);
    return std::vector<uint8_t>(all.begin() + sector * SS,
                                all.begin() + (sector + 1) * SS);
  }
  image_temp_dir dir_;
  std::string path_;
  udf_discinfo* disc_ = nullptr;
  std::unique_ptr<udf_session> session_;
  int saved_verbose_ = 1;
};

TEST_F(SessionRunWriter, LinesNeverOutliveTheRun) {
  const std::vector<uint8_t> old_copy(SS, 0x0D), run_bytes = pattern(8 * SS, 7);
  // Sector 12 dirty in the write line, sectors 40.. in the read line.
  ASSERT_EQ(udf_write_session_sector(session_.get(), 12, "t", old_copy,
                                     UDF_C_USERDATA, nullptr),
            0);
  EXPECT_EQ(read(40), std::vector<uint8_t>(SS, 0));
  ASSERT_EQ(udf_write_session_sectors(session_.get(), 10, 8, "t", run_bytes,
                                      UDF_C_USERDATA, nullptr),
            0);
  ASSERT_EQ(udf_write_session_sectors(session_.get(), 40, 8, "t", run_bytes,
                                      UDF_C_USERDATA, nullptr),
            0);
  ASSERT_EQ(udf_sync_session_cache(session_.get()), 0);
  for (uint64_t s : {10u, 12u, 17u, 40u, 41u, 47u}) {
    uint64_t at = (s < 40 ? s - 10 : s - 40) * SS;
    std::vector<uint8_t> want(run_bytes.begin() + at,
                              run_bytes.begin() + at + SS);
    EXPECT_EQ(on_file(s), want) << s;
    EXPECT_EQ(read(s), want) << s;
  }
  EXPECT_EQ(read(48), std::vector<uint8_t>(SS, 0));
}

}  // namespace
