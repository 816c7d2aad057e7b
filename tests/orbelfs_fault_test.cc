// Faults around a volume mounted through orbelfs: a full volume refuses
// with ENOSPC and leaves a consistent volume behind; a damaged image
// gives EIO on the file concerned while the daemon serves the rest; and
// the daemon killed (SIGKILL) before each of its writes in turn during a
// copy leaves an image that mounts again, read-only and open, with every
// file whose fsync had returned intact.  The kill sweep prints one line
// ("orbelfs kill sweep: K kill points, M mounted, O open, F fsynced files
// checked, L lost").
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/crash_sweep.h"
#include "support/fuse_mount.h"
#include "support/image_tools.h"
#include "support/program_run.h"
#include "support/volume_fixture.h"
#include "udf/ondisc/ecma167.h"
#include "platform/output.h"

namespace {

std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  return volume_pattern(n, seed);
}

// Writes `bytes` to `path` through one descriptor (fsync'd when `sync`).
// Returns 0 or the errno of the first call that failed; *written gets
// the bytes write accepted.
int store(const std::string& path, const std::vector<uint8_t>& bytes,
          bool sync, size_t* written = nullptr) {
  if (written) *written = 0;
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return errno;
  size_t at = 0;
  int error = 0;
  while (at < bytes.size()) {
    size_t n = std::min<size_t>(bytes.size() - at, 1 << 20);
    ssize_t w = write(fd, bytes.data() + at, n);
    if (w < 0) {
      error = errno;
      break;
    }
    at += static_cast<size_t>(w);
  }
  if (written) *written = at;
  if (!error && sync && fsync(fd) != 0) error = errno;
  if (close(fd) != 0 && !error) error = errno;
  return error;
}

std::vector<uint8_t> read_all(const std::string& path, int* error) {
  std::vector<uint8_t> bytes;
  *error = image_read_file(path, &bytes);
  return bytes;
}

class OrbelfsFault : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!fuse_mount::available(&why)) GTEST_SKIP() << why;
    if (image_find_tool("mkudffs").empty() ||
        image_find_tool("udfinfo").empty())
      GTEST_SKIP() << "no mkudffs or udfinfo";
  }
  std::string make(uint64_t blocks) {
    std::string image = dir_.path() + "/vol" + std::to_string(count_++) + ".img";
    std::string log;
    EXPECT_EQ(image_make_mkudffs(image, "--media-type=hd --blocksize=2048",
                                 blocks, &log),
              0)
        << log;
    return image;
  }
  image_temp_dir dir_;
  int count_ = 0;
};

TEST_F(OrbelfsFault, AFullVolumeRefusesWithEnospcAndStaysWhole) {
  const std::string image = make(4000);  // 8 MB
  fuse_mount m;
  std::string why;
  ASSERT_TRUE(m.start(image, "-W", &why)) << why;
  std::map<std::string, std::vector<uint8_t>> stored;
  int error = 0;
  std::string partial;
  for (int i = 0; i < 40 && !error; i++) {
    std::string name = "f" + std::to_string(i);
    std::vector<uint8_t> bytes = pattern(700000, i);
    size_t written = 0;
    error = store(m.dir() + "/" + name, bytes, false, &written);
    if (!error) {
      stored[name] = bytes;
    } else {
      EXPECT_EQ(error, ENOSPC) << strerror(error);
      partial = name;
      // What write accepted is there, and nothing beyond it.
      int e = 0;
      std::vector<uint8_t> got = read_all(m.dir() + "/" + name, &e);
      EXPECT_EQ(e, 0);
      EXPECT_EQ(got.size(), written);
      EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin()));
    }
  }
  ASSERT_EQ(error, ENOSPC);
  ASSERT_GT(stored.size(), 5u);
  // Small things still find room once the partial file goes; before,
  // new entries may be refused as well, never half made.
  EXPECT_EQ(unlink((m.dir() + "/" + partial).c_str()), 0);
  usleep(200000);  // the kernel lets go of the removed inode
  EXPECT_EQ(mkdir((m.dir() + "/d").c_str(), 0755), 0) << strerror(errno);
  EXPECT_EQ(store(m.dir() + "/d/small", pattern(3000, 99), true), 0);
  stored["d/small"] = pattern(3000, 99);
  struct statvfs before;
  ASSERT_EQ(statvfs(m.dir().c_str(), &before), 0);
  EXPECT_EQ(m.stop(), 0) << m.err();
  EXPECT_EQ(image_udfinfo(image)["integrity"], "closed");
  EXPECT_EQ(image_udfinfo(image)["numfiles"], std::to_string(stored.size()));

  // Mounted again, every file is whole and the free space is what it was.
  ASSERT_TRUE(m.start(image, "", &why)) << why;
  for (const auto& [name, bytes] : stored) {
    int e = 0;
    EXPECT_TRUE(read_all(m.dir() + "/" + name, &e) == bytes) << name;
  }
  struct statvfs after;
  ASSERT_EQ(statvfs(m.dir().c_str(), &after), 0);
  EXPECT_EQ(after.f_bfree, before.f_bfree);
  EXPECT_EQ(m.stop(), 0) << m.err();
  std::string out;
  if (!image_find_tool("7zz").empty()) {
    EXPECT_EQ(image_run_command("7zz t " + image_shell_quote(image), &out), 0)
        << out;
  }
}

// Damage read from the medium is the error of the file it belongs to:
// a file entry that is no longer one, and a file whose blocks lie beyond
// the end of an image cut short, give EIO; the daemon goes on serving the
// other files and ends normally.
TEST_F(OrbelfsFault, ADamagedImageGivesEioOnTheFileConcerned) {
  const std::string image = make(8000);
  fuse_mount m;
  std::string why;
  ASSERT_TRUE(m.start(image, "-W", &why)) << why;
  ASSERT_EQ(store(m.dir() + "/good", pattern(5000, 1), false), 0);
  ASSERT_EQ(store(m.dir() + "/entry", pattern(5000, 2), false), 0);
  ASSERT_EQ(m.stop(), 0) << m.err();
  // tail's blocks come after the others' (placed by the first sync).
  ASSERT_TRUE(m.start(image, "-W", &why)) << why;
  ASSERT_EQ(store(m.dir() + "/tail", pattern(6 << 20, 3), false), 0);
  ASSERT_EQ(m.stop(), 0) << m.err();

  // Where the library put entry's file entry and tail's last block.
  uint64_t entry_block = 0, tail_end = 0, part_start = 0;
  {
    const int saved = udf_verbose;
    udf_verbose = 0;
    test_volume v;
    ASSERT_EQ(v.mount(image, UDF_MNT_RDONLY), 0) << v.log;
    udf_node* n = nullptr;
    ASSERT_EQ(volume_lookup(v.root, "entry", &n), 0);
    entry_block = n->icb_locs.front().lb_num;
    uint64_t good_end = 0;
    ASSERT_EQ(volume_lookup(v.root, "good", &n), 0);
    for (const udf_allocentry& e : n->extents)
      good_end = std::max<uint64_t>(good_end, e.lb_num + (e.len + 2047) / 2048);
    ASSERT_EQ(volume_lookup(v.root, "tail", &n), 0);
    for (const udf_allocentry& e : n->extents)
      tail_end = std::max<uint64_t>(tail_end, e.lb_num + (e.len + 2047) / 2048);
    ASSERT_LT(good_end + 512, tail_end);
    udf_partition* part = nullptr;
    udf_log_vol* lv = nullptr;
    volume_of_disc(v.disc, &lv, &part);
    ASSERT_NE(part, nullptr);
    part_start = part->part_offset / 2048;
    v.dismount();
    udf_verbose = saved;
  }
  // The file entry becomes zeros; the image ends 1 MiB before tail does.
  std::vector<uint8_t> img;
  ASSERT_EQ(image_read_file(image, &img), 0);
  std::fill_n(img.begin() + (part_start + entry_block) * 2048, 2048, 0);
  img.resize((part_start + tail_end - 512) * 2048);
  // The anchor at block 256 still leads to the volume.
  ASSERT_EQ(image_write_file(image, img), 0);

  ASSERT_TRUE(m.start(image, "", &why)) << why;
  int e = 0;
  EXPECT_TRUE(read_all(m.dir() + "/good", &e) == pattern(5000, 1));
  struct stat st;
  EXPECT_EQ(stat((m.dir() + "/entry").c_str(), &st), -1);
  EXPECT_EQ(errno, EIO);
  std::vector<uint8_t> got = read_all(m.dir() + "/tail", &e);
  EXPECT_EQ(e, EIO);
  // The daemon is still there and lists what it can.
  EXPECT_TRUE(m.mounted());
  std::string out;
  EXPECT_EQ(image_run_command("ls " + image_shell_quote(m.dir()), &out), 0);
  EXPECT_NE(out.find("good"), std::string::npos) << out;
  EXPECT_EQ(m.stop(), 0) << m.err();
}

// The daemon killed before each of its writes in turn while a program
// copies files into the mount, fsyncing each: the image mounts again,
// read-only because it is open, and every file whose fsync returned reads
// back whole.
TEST_F(OrbelfsFault, KilledWhileCopyingKeepsEveryFsyncedFile) {
  const std::string base = make(20000);
  // The copy: files of several sizes, one in a new directory, one
  // renamed over another after both were synced.
  struct step {
    std::string path;
    size_t size;
  };
  const std::vector<step> steps = {
      {"a", 3000},      {"b", 200000}, {"c", 1500000}, {"d", 40},
      {"sub/e", 90000}, {"f", 700000}, {"g", 5000},    {"h", 2100000},
  };
  char real[PATH_MAX];
  ASSERT_NE(realpath(dir_.path().c_str(), real), nullptr);

  // Runs the copy on a copy of the base image with the daemon killed
  // before write `kill_at` (0: never).  Returns the files whose fsync
  // returned, and the writes the daemon made (from the preload's log).
  auto run = [&](uint64_t kill_at, const std::string& image,
                 std::vector<std::string>* synced, uint64_t* writes,
                 bool* killed) {
    std::string copy_log;
    image_run_command("cp --sparse=always " + image_shell_quote(base) + " " +
                          image_shell_quote(image),
                      &copy_log);
    const std::string log = image + ".log";
    unlink(log.c_str());
    fuse_mount m;
    std::string why;
    std::string env = "LD_PRELOAD=" + image_shell_quote(program_preload(KILL_PRELOAD_PATH)) +
                      " UDF_KILL_IMAGE=" + image_shell_quote(image) +
                      " UDF_KILL_AT=" + std::to_string(kill_at) +
                      " UDF_KILL_LOG=" + image_shell_quote(log);
    if (!m.start(image, "-W", &why, env)) {
      // Killed before the mount stood (its first writes open the volume
      // only at the first change, so this is rare).
      *writes = 0;
      *killed = true;
      m.wait();
      return;
    }
    for (const step& s : steps) {
      if (s.path == "sub/e" && mkdir((m.dir() + "/sub").c_str(), 0755) != 0)
        break;
      if (store(m.dir() + "/" + s.path, pattern(s.size, s.size), true) != 0)
        break;
      synced->push_back(s.path);
    }
    if (synced->size() == steps.size()) {
      // Both synced: g replaces a, and the rename itself is written out.
      synced->push_back("renaming");
      if (rename((m.dir() + "/g").c_str(), (m.dir() + "/a").c_str()) == 0) {
        int fd = open(m.dir().c_str(), O_RDONLY | O_DIRECTORY);
        if (fd >= 0 && fsync(fd) == 0) synced->push_back("renamed");
        if (fd >= 0) close(fd);
      }
    }
    // Unmounted as a user would: a daemon that is still there syncs (and
    // may die in that sync), one that was killed leaves a dead mount.
    int status = m.stop();
    std::vector<uint8_t> bytes;
    image_read_file(log, &bytes);
    std::istringstream lines(std::string(bytes.begin(), bytes.end()));
    *killed = false;
    *writes = 0;
    for (std::string line; std::getline(lines, line);) {
      std::istringstream words(line);
      std::string what;
      uint64_t n = 0;
      words >> what >> n;
      if (what == "kill") *killed = true, *writes = n - 1;
      if (what == "exit") *writes = n;
    }
    if (!kill_at) {
      EXPECT_EQ(status, 0) << m.err();
    }
  };

  std::vector<std::string> synced;
  uint64_t total = 0;
  bool killed = false;
  run(0, std::string(real) + "/dry.img", &synced, &total, &killed);
  ASSERT_EQ(synced.size(), steps.size() + 2);  // and "renaming", "renamed"
  ASSERT_GT(total, 10u);
  EXPECT_EQ(image_udfinfo(std::string(real) + "/dry.img")["integrity"],
            "closed");

  const uint64_t stride = std::max<uint64_t>(1, total / 24);
  int points = 0, mounted = 0, open_images = 0, checked = 0, lost = 0;
  const int saved = udf_verbose;
  udf_verbose = 0;
  for (uint64_t at = 1; at <= total; at += stride) {
    SCOPED_TRACE("killed before write " + std::to_string(at) + " of " +
                 std::to_string(total));
    const std::string image =
        std::string(real) + "/kill" + std::to_string(at) + ".img";
    synced.clear();
    uint64_t writes = 0;
    run(at, image, &synced, &writes, &killed);
    points++;
    test_volume v;
    int error = v.mount(image, 0);
    if (error) {
      ADD_FAILURE() << "the image does not mount: " << v.log;
      unlink(image.c_str());
      continue;
    }
    mounted++;
    const bool open = v.lv->integrity == UDF_INTEGRITY_OPEN;
    open_images += open;
    auto did = [&](const std::string& what) {
      return std::find(synced.begin(), synced.end(), what) != synced.end();
    };
    if (!killed) {
      // The run's writes fell otherwise this time and it ended first.
      EXPECT_FALSE(open);
      EXPECT_TRUE(did("renamed"));
    } else if (!synced.empty()) {
      // Changed and never closed: open, and so not written to again.
      EXPECT_TRUE(open);
      EXPECT_FALSE(v.lv->writable);
    }
    // Once g was being renamed over a, the name a holds either file.
    const bool renaming = did("renaming");
    for (const step& st : steps) {
      if (!did(st.path)) continue;
      const std::vector<uint8_t> want = pattern(st.size, st.size);
      checked++;
      std::vector<uint8_t> data;
      auto read = [&](const std::string& path) {
        udf_node* n = nullptr;
        int e = volume_lookup(v.root, path, &n);
        if (!e) e = volume_read(n, &data);
        return e;
      };
      bool whole;
      if (renaming && st.path == "a") {
        error = read("a");
        whole = !error && (data == want || data == pattern(5000, 5000));
      } else if (renaming && st.path == "g") {
        error = read("g");
        if (error == ENOENT) error = read("a");
        whole = !error && data == want;
      } else {
        error = read(st.path);
        whole = !error && data == want;
      }
      if (!whole) {
        lost++;
        ADD_FAILURE() << "fsynced file " << st.path << " is not whole ("
                      << strerror(error) << ")";
      }
    }
    v.dismount();
    unlink(image.c_str());
  }
  udf_verbose = saved;
  printf("orbelfs kill sweep: %d kill points, %d mounted, %d open, %d "
         "fsynced files checked, %d lost\n",
         points, mounted, open_images, checked, lost);
  EXPECT_GT(checked, 0);
}

}  // namespace
