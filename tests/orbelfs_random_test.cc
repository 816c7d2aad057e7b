// A long run of random operations on files of a volume mounted through
// orbelfs, checked against a model in memory: writes at any offset (into
// holes and beyond the end), truncates both ways, reads at random
// offsets and sizes (half of them past the kernel's page cache), fsync,
// close and reopen, rename over another file, unlink and create again.
// Every read and every size must match the model; after the unmount the
// volume is closed and a fresh read-only mount holds the model's files.
//
// ORBELFS_RANDOM_OPS in the environment sets the number of operations
// (100,000 by default); ORBELFS_RANDOM_SEED the seed (printed).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "support/fuse_mount.h"
#include "support/image_tools.h"
#include "support/volume_fixture.h"

namespace {

constexpr int kFiles = 8;
constexpr uint64_t kMaxSize = 6u << 20;

uint64_t env_number(const char* name, uint64_t fallback) {
  const char* v = getenv(name);
  return v && *v ? strtoull(v, nullptr, 10) : fallback;
}

struct model_file {
  std::string path;
  std::string bytes;
  int fd = -1;
};

TEST(OrbelfsRandom, OperationsMatchAModel) {
  std::string why;
  if (!fuse_mount::available(&why)) GTEST_SKIP() << why;
  if (image_find_tool("mkudffs").empty()) GTEST_SKIP() << "no mkudffs";
  const uint64_t ops = env_number("ORBELFS_RANDOM_OPS", 100000);
  const uint64_t seed = env_number("ORBELFS_RANDOM_SEED", 20261225);
  printf("random operations: %llu, seed %llu\n",
         static_cast<unsigned long long>(ops),
         static_cast<unsigned long long>(seed));
  image_temp_dir dir;
  const std::string image = dir.path() + "/vol.img";
  std::string log;
  ASSERT_EQ(image_make_mkudffs(image, "--media-type=hd --blocksize=2048",
                               60000, &log),
            0)
      << log;
  fuse_mount m;
  ASSERT_TRUE(m.start(image, "-W", &why)) << why;

  std::mt19937_64 rng(seed);
  auto pick = [&](uint64_t n) {
    return std::uniform_int_distribution<uint64_t>(0, n - 1)(rng);
  };
  // Mostly small pieces, now and then a large one.
  auto piece = [&]() -> uint64_t {
    uint64_t r = pick(100);
    if (r < 70) return 1 + pick(4096);
    if (r < 95) return 1 + pick(65536);
    return 1 + pick(1u << 20);
  };
  std::vector<model_file> files(kFiles);
  for (int i = 0; i < kFiles; i++) {
    files[i].path = m.dir() + "/f" + std::to_string(i);
    files[i].fd = open(files[i].path.c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(files[i].fd, 0) << strerror(errno);
  }
  std::vector<char> buf;
  uint64_t counts[8] = {};
  const char* kinds[8] = {"write", "read", "truncate", "fsync",
                          "reopen", "rename", "recreate", "stat"};
  for (uint64_t op = 0; op < ops; op++) {
    model_file& f = files[pick(kFiles)];
    const uint64_t r = pick(100);
    const int kind = r < 40 ? 0 : r < 80 ? 1 : r < 88 ? 2 : r < 90 ? 3
                     : r < 94 ? 4 : r < 96 ? 5 : r < 97 ? 6 : 7;
    counts[kind]++;
    const std::string where = std::string(kinds[kind]) + " at op " +
                              std::to_string(op) + " on " + f.path;
    switch (kind) {
      case 0: {  // write anywhere, holes before it left as zeros
        uint64_t size = f.bytes.size();
        uint64_t at = pick(std::min(kMaxSize, size + (1u << 20)) + 1);
        uint64_t n = std::min(piece(), kMaxSize - std::min(at, kMaxSize));
        if (n == 0) break;
        buf.resize(n);
        for (uint64_t i = 0; i < n; i++)
          buf[i] = static_cast<char>((op * 131 + i * 7 + (i >> 11)) & 0xFF);
        ASSERT_EQ(pwrite(f.fd, buf.data(), n, static_cast<off_t>(at)),
                  static_cast<ssize_t>(n))
            << where << ": " << strerror(errno);
        if (at + n > f.bytes.size()) f.bytes.resize(at + n, '\0');
        memcpy(&f.bytes[at], buf.data(), n);
        break;
      }
      case 1: {  // read a random range, perhaps past the page cache
        if (pick(2)) posix_fadvise(f.fd, 0, 0, POSIX_FADV_DONTNEED);
        uint64_t size = f.bytes.size();
        uint64_t at = pick(size + 4096);
        uint64_t n = piece();
        buf.assign(n, '\x55');
        ssize_t got = pread(f.fd, buf.data(), n, static_cast<off_t>(at));
        uint64_t want = at >= size ? 0 : std::min(n, size - at);
        ASSERT_EQ(got, static_cast<ssize_t>(want)) << where;
        ASSERT_EQ(memcmp(buf.data(), f.bytes.data() + std::min(at, size), want),
                  0)
            << where << ": " << want << " bytes at " << at;
        break;
      }
      case 2: {  // truncate, shorter or longer
        uint64_t length = pick(std::min(kMaxSize, f.bytes.size() * 2 + 8192));
        ASSERT_EQ(ftruncate(f.fd, static_cast<off_t>(length)), 0)
            << where << ": " << strerror(errno);
        f.bytes.resize(length, '\0');
        break;
      }
      case 3:
        ASSERT_EQ(fsync(f.fd), 0) << where << ": " << strerror(errno);
        break;
      case 4:
        ASSERT_EQ(close(f.fd), 0) << where;
        f.fd = open(f.path.c_str(), O_RDWR);
        ASSERT_GE(f.fd, 0) << where << ": " << strerror(errno);
        break;
      case 5: {  // rename over another file: it takes this one's bytes
        model_file& g = files[pick(kFiles)];
        if (&g == &f) break;
        ASSERT_EQ(rename(f.path.c_str(), g.path.c_str()), 0)
            << where << ": " << strerror(errno);
        // g's descriptor still reads its old, now nameless, file; the
        // model follows the names: g holds f's file, f a new empty one.
        ASSERT_EQ(close(g.fd), 0);
        g.fd = f.fd;
        g.bytes = std::move(f.bytes);
        f.bytes.clear();
        f.fd = open(f.path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(f.fd, 0) << where << ": " << strerror(errno);
        break;
      }
      case 6: {  // unlink and create again, the old descriptor still live
        ASSERT_EQ(unlink(f.path.c_str()), 0) << where;
        struct stat st;
        ASSERT_EQ(fstat(f.fd, &st), 0);
        ASSERT_EQ(st.st_size, static_cast<off_t>(f.bytes.size())) << where;
        ASSERT_EQ(close(f.fd), 0);
        f.fd = open(f.path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
        ASSERT_GE(f.fd, 0) << where << ": " << strerror(errno);
        f.bytes.clear();
        break;
      }
      case 7: {
        struct stat st;
        ASSERT_EQ(stat(f.path.c_str(), &st), 0) << where;
        ASSERT_EQ(st.st_size, static_cast<off_t>(f.bytes.size())) << where;
        break;
      }
    }
  }
  for (int k = 0; k < 8; k++)
    printf("  %s: %llu\n", kinds[k], static_cast<unsigned long long>(counts[k]));
  for (model_file& f : files) ASSERT_EQ(close(f.fd), 0);
  EXPECT_EQ(m.stop(), 0) << m.err();
  EXPECT_EQ(image_udfinfo(image)["integrity"], "closed");
  EXPECT_EQ(image_udfinfo(image)["numfiles"], std::to_string(kFiles));

  ASSERT_TRUE(m.start(image, "", &why)) << why;
  for (const model_file& f : files) {
    std::vector<uint8_t> bytes;
    ASSERT_EQ(image_read_file(f.path, &bytes), 0) << f.path;
    EXPECT_TRUE(std::string(bytes.begin(), bytes.end()) == f.bytes) << f.path;
  }
  EXPECT_EQ(m.stop(), 0) << m.err();
}

}  // namespace
