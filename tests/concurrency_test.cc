// The program's thread and the writeback thread at work together: enough
// file data to cross the cache's pass threshold and its surplus limit, so
// that the thread writes and drops buffers while files are written, read
// back, truncated, removed and synced; then a remount that must read
// every file back exactly.  Run under ThreadSanitizer by tools/tsan.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "support/image_tools.h"
#include "support/volume_fixture.h"
#include "udf/file/udf_file_write.h"
#include "udf/volume/udf_integrity.h"
#include "udf/file/udf_dir_modify.h"
#include "udf/file/udf_node.h"
#include "udf/mount/udf_sync.h"
#include "udf/cache/udf_bufcache.h"
#include "platform/output.h"

namespace {

constexpr uint32_t kBlock = 512;
// 40 files of 256 KiB are 20480 data buffers of 512 bytes: above the
// surplus limit (9599), so writers wait for the thread as well.
constexpr int kFiles = 40;
constexpr size_t kFileBytes = 256 * 1024;

class Concurrency : public testing::Test {
 protected:
  void SetUp() override {
    saved_verbose_ = udf_verbose;
    udf_verbose = 0;
    if (image_find_tool("mkudffs").empty()) GTEST_SKIP() << "no mkudffs";
    path_ = dir_.path() + "/vol.img";
    std::string log;
    ASSERT_EQ(image_make_mkudffs(path_,
                                 "--media-type=hd --udfrev=2.01 --blocksize=" +
                                     std::to_string(kBlock),
                                 60000, &log),
              0)
        << log;
    mount();
  }
  void TearDown() override { udf_verbose = saved_verbose_; }

  void mount() {
    ASSERT_EQ(v_.mount(path_, 0, kBlock), 0) << v_.log;
    ASSERT_TRUE(v_.lv->writable) << v_.log;
    testing::internal::CaptureStdout();
    int error = udf_open_logvol(v_.lv);
    testing::internal::GetCapturedStdout();
    ASSERT_EQ(error, 0);
  }

  // The cache of the mounted volume.
  udf_bufcache* bc() { return udf_bufcache_of(v_.lv); }

  uint64_t passes() {
    udf_bufcache_guard bufcache_lock(bc());
    uint64_t n = bc()->passes_done;
    bufcache_lock.unlock();
    return n;
  }
  int data_bufs() {
    udf_bufcache_guard bufcache_lock(bc());
    int n = udf_bufcache_count(bc(), UDF_BUF_DATA);
    bufcache_lock.unlock();
    return n;
  }

  udf_node* node(const std::string& name) {
    udf_node* n = nullptr;
    EXPECT_EQ(volume_lookup(v_.root, name, &n), 0) << name;
    return n;
  }
  // Most files are written in pieces smaller than a run that goes
  // straight to the medium, so that their blocks pass through buffers;
  // every fourth in one piece, written straight while the thread works
  // on the buffers of the others.
  void put(const std::string& name, std::vector<uint8_t> data) {
    udf_node* f = nullptr;
    ASSERT_EQ(udf_create_file(v_.root, name.c_str(), nullptr, &f), 0) << name;
    const size_t piece = ++puts_ % 4 == 0 ? data.size() : 16 * 1024;
    for (size_t at = 0; at < data.size(); at += piece) {
      std::vector<uint8_t> part(
          data.begin() + at,
          data.begin() + std::min(data.size(), at + piece));
      ASSERT_EQ(volume_write(f, at, part), 0) << name;
    }
    files_[name] = std::move(data);
  }
  void rm(const std::string& name) {
    ASSERT_EQ(udf_remove_file(v_.root, node(name), name.c_str()), 0) << name;
    files_.erase(name);
  }
  void expect_files(const char* when) {
    SCOPED_TRACE(when);
    for (const auto& [name, bytes] : files_) {
      udf_node* n = node(name);
      ASSERT_NE(n, nullptr) << name;
      std::vector<uint8_t> back;
      ASSERT_EQ(volume_read(n, &back), 0) << name;
      EXPECT_TRUE(back == bytes) << name << " differs";
    }
  }

  image_temp_dir dir_;
  std::string path_;
  test_volume v_;
  std::map<std::string, std::vector<uint8_t>> files_;
  int puts_ = 0;
  int saved_verbose_ = 1;
};

std::string file_name(int i) { return "f" + std::to_string(i); }

TEST_F(Concurrency, FilesWrittenReadRemovedAndSyncedUnderPressure) {
  const uint64_t passes_before = passes();
  int peak = 0;
  for (int i = 0; i < kFiles; i++) {
    put(file_name(i), volume_pattern(kFileBytes, i + 1));
    peak = std::max(peak, data_bufs());
    // As the shell's put does after each file: its attributes restored,
    // while the thread places blocks of the files written before.
    for (int j = 0; j <= i; j++) {
      udf_node* n = node(file_name(j));
      udf_node_attr attr;
      ASSERT_EQ(udf_getattr(n, &attr), 0);
      attr.mode = (attr.mode & ~07777u) | 0640;
      ASSERT_EQ(udf_setattr(n, &attr), 0);
    }
  }
  // The thread was woken while the files were written (one long pass may
  // still be under way), and kept the cache near its surplus limit.
  EXPECT_GT(peak, UDF_BUFCACHE_PASS_THRESHOLD);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (passes() == passes_before && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GT(passes(), passes_before);
  EXPECT_LE(peak, UDF_BUFCACHE_DATA_SURPLUS + 1);

  // Reading every file back brings most blocks in from the medium again,
  // while the thread drops the oldest clean ones.
  expect_files("written");

  // Removing files whose buffers the thread may be writing at that
  // moment; rewriting, truncating and growing others meanwhile.
  for (int i = 0; i < kFiles; i += 3) rm(file_name(i));
  for (int i = 1; i < kFiles; i += 3) {
    std::vector<uint8_t> part = volume_pattern(kFileBytes / 4, 100 + i);
    ASSERT_EQ(volume_write(node(file_name(i)), kFileBytes / 3, part), 0);
    std::copy(part.begin(), part.end(),
              files_[file_name(i)].begin() + kFileBytes / 3);
  }
  for (int i = 2; i < kFiles; i += 6) {
    ASSERT_EQ(udf_truncate_node(node(file_name(i)), kFileBytes / 5), 0);
    files_[file_name(i)].resize(kFileBytes / 5);
  }
  // Small files that live in their entries and grow out of them by
  // truncation, while the data cache is over its pass threshold.
  for (int i = 0; i < 8; i++) {
    std::string name = "small" + std::to_string(i);
    put(name, volume_pattern(100, 200 + i));
    ASSERT_EQ(udf_truncate_node(node(name), 3 * kBlock + 7), 0);
    files_[name].resize(3 * kBlock + 7, 0);
    put(name + "b", volume_pattern(kFileBytes / 2, 300 + i));
  }
  expect_files("changed");

  ASSERT_EQ(udf_sync_logvol(v_.lv), 0);
  EXPECT_EQ([&] {
    udf_bufcache_guard bufcache_lock(bc());
    int n = udf_bufcache_dirty_count(bc(), UDF_BUF_DATA);
    bufcache_lock.unlock();
    return n;
  }(), 0);
  // Changes after the sync, removals among them, go out with the dismount.
  for (int i = 4; i < kFiles; i += 9) rm(file_name(i));
  put("late", volume_pattern(kFileBytes, 999));
  expect_files("synced");

  v_.dismount();
  EXPECT_EQ(v_.log.find("rror"), std::string::npos) << v_.log;
  mount();
  expect_files("remounted");
  EXPECT_EQ(v_.lv->num_files, files_.size());
}

// The writeback thread pins a buffer and calls the writeout with no lock
// held; the program's thread may dispose of the buffer's node before the
// writeout takes bufcache_lock.  The writeout must then leave the freed
// node alone (under -DUDF_SANITIZE=ON a read of it is an error) and the
// buffer to the thread, which frees it.
TEST_F(Concurrency, WriteoutOfABufferWhoseNodeWasDisposedTouchesNothing) {
  udf_node* f = nullptr;
  ASSERT_EQ(udf_create_file(v_.root, "gone", nullptr, &f), 0);
  ASSERT_EQ(volume_write(f, 0, volume_pattern(3 * kBlock, 7)), 0);
  udf_buf* buf = nullptr;
  udf_bufcache_guard bufcache_lock(bc());
  udf_bufcache_lookup_buf(f, 1, &buf);
  ASSERT_NE(buf, nullptr);
  ASSERT_TRUE(buf->dirty);
  buf->in_writeout = true;  // as the thread does before it unlocks
  const int total = bc()->bufs_total;
  bufcache_lock.unlock();

  dispose_udf_node(f);  // f is freed memory from here on
  EXPECT_EQ(udf_writeout_file_buffer(f, "dirty data buf", 1, buf), 0);

  bufcache_lock.lock();
  EXPECT_TRUE(buf->free_deferred);
  EXPECT_EQ(buf->owner, nullptr);
  EXPECT_EQ(bc()->bufs_total, total - 3);
  buf->in_writeout = false;
  delete buf;  // what the thread does with a buffer freed meanwhile
}

}  // namespace
