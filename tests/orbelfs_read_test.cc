// Reads through orbelfs, whose plain recorded data the daemon splices from
// the image file into the kernel's answer: for files with holes, a partial
// last block, several extents and embedded data, every read pattern gives
// the bytes the library reads; the daemon itself then reads (read and
// pread calls) far fewer bytes than it hands out; and a file changed
// while open reads back with its changes at once, before and after they
// reach the medium.
//
// The tests mount through FUSE and need /dev/fuse and fusermount3: without
// them they say so and are skipped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "support/fuse_mount.h"
#include "support/image_tools.h"
#include "support/volume_fixture.h"
#include "udf/file/udf_dir_modify.h"
#include "udf/file/udf_file.h"
#include "udf/file/udf_file_write.h"
#include "udf/mount/udf_mountdisc.h"

namespace {

constexpr uint64_t MiB = 1 << 20;

// Bytes the process `pid` has read with read(2)-like calls
// (/proc/PID/io's rchar); splicing counts nothing there.
uint64_t read_chars(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  std::string key;
  uint64_t value = 0;
  while (io >> key >> value)
    if (key == "rchar:") return value;
  return 0;
}

// Reads `path` through pread calls of `piece` bytes from `start` on,
// stepping `stride` bytes (at least piece: the bytes between are left
// out), and returns what it got in place: bytes not read stay as in
// `expected`, so the result equals it only when every read did.
std::vector<uint8_t> read_pattern(const std::string& path, size_t piece,
                                  uint64_t start, uint64_t stride,
                                  const std::vector<uint8_t>& expected) {
  std::vector<uint8_t> got = expected;
  int fd = open(path.c_str(), O_RDONLY);
  EXPECT_GE(fd, 0) << path << ": " << strerror(errno);
  if (fd < 0) return {};
  std::vector<uint8_t> buf(piece);
  for (uint64_t at = start; at < expected.size(); at += stride) {
    ssize_t n = pread(fd, buf.data(), piece, static_cast<off_t>(at));
    const size_t want = std::min<uint64_t>(piece, expected.size() - at);
    EXPECT_EQ(n, static_cast<ssize_t>(want)) << path << " at " << at;
    if (n <= 0) break;
    std::copy(buf.begin(), buf.begin() + n, got.begin() + at);
  }
  char past;
  EXPECT_EQ(pread(fd, &past, 1, static_cast<off_t>(expected.size())), 0);
  close(fd);
  return got;
}

class OrbelfsRead : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!fuse_mount::available(&why)) GTEST_SKIP() << why;
    if (image_find_tool("mkudffs").empty()) GTEST_SKIP() << "no mkudffs";
    image_ = dir_.path() + "/read.img";
    std::string log;
    ASSERT_EQ(image_make_mkudffs(image_, "--media-type=hd --blocksize=2048",
                                 20000, &log),
              0)
        << log;
  }
  image_temp_dir dir_;
  std::string image_;
};

TEST_F(OrbelfsRead, SplicedReadsGiveTheLibrarysBytes) {
  // The files, written with the library.
  {
    test_volume v;
    ASSERT_EQ(v.mount(image_), 0) << v.log;
    auto make = [&](const char* name) {
      udf_node* f = nullptr;
      EXPECT_EQ(udf_create_file(v.root, name, nullptr, &f), 0) << name;
      return f;
    };
    // Whole blocks and a partial last one.
    udf_node* plain = make("plain");
    ASSERT_EQ(volume_write(plain, 0, volume_pattern(3 * MiB + 123, 1)), 0);
    // Data, a hole, data, and a hole to the end.
    udf_node* holes = make("holes");
    ASSERT_EQ(volume_write(holes, 0, volume_pattern(100000, 2)), 0);
    ASSERT_EQ(volume_write(holes, 2 * MiB + 1000, volume_pattern(50000, 3)),
              0);
    ASSERT_EQ(udf_truncate_node(holes, 3 * MiB), 0);
    // Two files written in turn, so that each lies in several extents.
    udf_node* a = make("extents");
    udf_node* b = make("other");
    for (uint64_t i = 0; i < 7; i++) {
      ASSERT_EQ(volume_write(a, i * 300007, volume_pattern(300007, 10 + i)),
                0);
      ASSERT_EQ(volume_write(b, i * 300007, volume_pattern(300007, 20 + i)),
                0);
    }
    udf_node* small = make("embedded");
    ASSERT_EQ(volume_write(small, 0, volume_pattern(100, 4)), 0);
    v.dismount();
  }

  // What the library reads, and that the files are the cases meant.
  const std::vector<std::string> names = {"plain", "holes", "extents",
                                          "other", "embedded"};
  std::map<std::string, std::vector<uint8_t>> library;
  {
    test_volume v;
    ASSERT_EQ(v.mount(image_, UDF_MNT_RDONLY), 0) << v.log;
    for (const std::string& name : names) {
      udf_node* f = nullptr;
      ASSERT_EQ(volume_lookup(v.root, name, &f), 0) << name;
      ASSERT_EQ(volume_read(f, &library[name]), 0) << name;
      std::vector<udf_byte_range> holes;
      ASSERT_EQ(udf_unrecorded_ranges(f, &holes), 0);
      if (name == "holes") {
        EXPECT_EQ(holes.size(), 2u);
      }
      udf_node_alloc_guard alloc(f);
      if (name == "extents") {
        EXPECT_GT(f->extents.size(), 3u);
      }
      if (name == "embedded") {
        EXPECT_EQ(f->alloc_type, UDF_ICB_INTERN_ALLOC);
      }
    }
    v.dismount();
  }
  ASSERT_EQ(library["plain"], volume_pattern(3 * MiB + 123, 1));

  // Every read pattern through each kind of mount gives those bytes.
  const struct {
    const char* what;
    size_t piece;
    uint64_t start;
    uint64_t stride;
  } patterns[] = {
      {"1 MiB pieces", 1 << 20, 0, 1 << 20},
      {"64 KiB pieces", 65536, 0, 65536},
      {"pieces across blocks and extents", 300001, 2047, 300001},
      {"a byte here and there", 1, 4095, 131071},
      {"small pieces off block boundaries", 4097, 1, 65537},
  };
  for (const char* options : {"", "-o direct_io"}) {
    SCOPED_TRACE(options);
    fuse_mount m;
    std::string why;
    ASSERT_TRUE(m.start(image_, options, &why)) << why;
    for (const std::string& name : names) {
      for (const auto& p : patterns) {
        SCOPED_TRACE(name + ", " + p.what);
        EXPECT_EQ(read_pattern(m.dir() + "/" + name, p.piece, p.start,
                               p.stride, library[name]),
                  library[name]);
      }
    }
    // The plain file once more, fresh: the daemon hands its bytes over
    // without reading them itself.
    const uint64_t before = read_chars(m.pid());
    std::vector<uint8_t> again;
    ASSERT_EQ(image_read_file(m.dir() + "/plain", &again), 0);
    EXPECT_EQ(again, library["plain"]);
    EXPECT_LT(read_chars(m.pid()) - before, library["plain"].size() / 8);
    EXPECT_EQ(m.stop(), 0) << m.err();
  }
}

TEST_F(OrbelfsRead, AFileChangedWhileOpenReadsWithItsChanges) {
  const std::vector<uint8_t> first = volume_pattern(2 * MiB + 5000, 30);
  {
    fuse_mount m;
    std::string why;
    ASSERT_TRUE(m.start(image_, "-W", &why)) << why;
    ASSERT_EQ(image_write_file(m.dir() + "/f", first), 0);
    ASSERT_EQ(m.stop(), 0) << m.err();
  }
  // Each change, made through a second descriptor while the file is open
  // for reading, is seen by the next read of the first; then again after
  // an fsync, and after the unmount.
  for (const char* options : {"-W -o direct_io", "-W"}) {
    SCOPED_TRACE(options);
    fuse_mount m;
    std::string why;
    ASSERT_TRUE(m.start(image_, options, &why)) << why;
    const std::string path = m.dir() + "/f";
    std::vector<uint8_t> model;
    ASSERT_EQ(image_read_file(path, &model), 0);
    int reader = open(path.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0) << strerror(errno);
    int writer = open(path.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0) << strerror(errno);
    auto read_all = [&] {
      std::vector<uint8_t> got(model.size() + 10);
      size_t done = 0;
      while (done < got.size()) {
        ssize_t n = pread(reader, got.data() + done, got.size() - done,
                          static_cast<off_t>(done));
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      got.resize(done);
      return got;
    };
    EXPECT_EQ(read_all(), model);
    const struct {
      const char* what;
      uint64_t at;
      size_t length;  // 0: truncate to `at`
    } changes[] = {
        {"a few bytes inside a block", MiB + 5, 100},
        {"whole blocks", 512 * 1024, 256 * 1024},
        {"across the end", model.size() - 1000, 300000},
        {"shorter, inside a block", 2 * MiB + 1001, 0},
        {"longer, a hole at the end", 3 * MiB, 0},
        {"into the hole", 2 * MiB + 70000, 3000},
    };
    uint32_t seed = 40;
    for (const auto& c : changes) {
      SCOPED_TRACE(c.what);
      if (c.length == 0) {
        ASSERT_EQ(ftruncate(writer, static_cast<off_t>(c.at)), 0);
        model.resize(c.at, 0);
      } else {
        std::vector<uint8_t> bytes = volume_pattern(c.length, seed++);
        ASSERT_EQ(pwrite(writer, bytes.data(), bytes.size(),
                         static_cast<off_t>(c.at)),
                  static_cast<ssize_t>(bytes.size()));
        if (model.size() < c.at + c.length) model.resize(c.at + c.length, 0);
        std::copy(bytes.begin(), bytes.end(), model.begin() + c.at);
      }
      EXPECT_EQ(read_all(), model);
      ASSERT_EQ(fsync(writer), 0);
      EXPECT_EQ(read_all(), model);
    }
    close(writer);
    close(reader);
    ASSERT_EQ(m.stop(), 0) << m.err();
    ASSERT_TRUE(m.start(image_, "-o direct_io", &why)) << why;
    std::vector<uint8_t> back;
    ASSERT_EQ(image_read_file(path, &back), 0);
    EXPECT_EQ(back, model);
    ASSERT_EQ(m.stop(), 0) << m.err();
  }
}

}  // namespace
