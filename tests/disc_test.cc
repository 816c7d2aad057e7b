// Opening, classifying, geometry and physical sector I/O of image files,
// of a device that does not answer SCSI commands and of an emulated
// drive; the disc information report.
#include "udf/disc/udf_disc.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/uscsi.h"
#include "support/fault_injection.h"
#include "support/image_tools.h"
#include "udf/ondisc/ecma167.h"
#include "udf/disc/udf_dump_disc.h"
#include "udf/disc/udf_session_cache.h"
#include "udf/ondisc/udf_tag.h"
#include "udf/ondisc/udf_vol_desc.h"
#include "platform/output.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

constexpr int kSector = 2048;

// A temporary directory with image files in it; udf_verbose is restored.
class DiscTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = temp_.path();
    ASSERT_FALSE(dir_.empty());
    saved_verbose_ = udf_verbose;
  }
  void TearDown() override {
    udf_verbose = saved_verbose_;
  }

  // A zero-filled image of `bytes` bytes; returns its path.
  std::string make_image(off_t bytes, const char* name = "disc.img") {
    std::string path = dir_ + "/" + name;
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, bytes), 0);
    close(fd);
    return path;
  }

  // Opens an image quietly; the test owns the record.
  udf_discinfo* open_quiet(const std::string& path) {
    udf_verbose = 0;
    udf_discinfo* disc = nullptr;
    EXPECT_EQ(udf_open_disc(path.c_str(), &disc), 0);
    udf_verbose = saved_verbose_;
    return disc;
  }

  // Closes without showing the statistics; returns them.
  static std::string close_captured(udf_discinfo* disc) {
    CaptureStdout();
    EXPECT_EQ(udf_close_disc(disc), 0);
    return GetCapturedStdout();
  }

  static uint32_t blocks_per_io(const std::string& path) {
    struct stat st;
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    return static_cast<uint32_t>(st.st_blksize / kSector);
  }

  // Sector contents: every byte is the low byte of (sector + seed).
  static std::vector<uint8_t> pattern(uint32_t first, uint32_t count,
                                      int seed) {
    std::vector<uint8_t> b(static_cast<size_t>(count) * kSector);
    for (uint32_t i = 0; i < count; i++)
      std::fill_n(b.begin() + static_cast<size_t>(i) * kSector, kSector,
                  static_cast<uint8_t>(first + i + seed));
    return b;
  }

  image_temp_dir temp_;
  std::string dir_;
  int saved_verbose_ = 1;
};

TEST_F(DiscTest, ImageFileIsWritableWithOneSessionOverTheWholeFile) {
  for (int verbose : {0, 1}) {
    std::string path = make_image(600 * kSector);
    udf_verbose = verbose;
    udf_discinfo* disc = nullptr;
    CaptureStdout();
    ASSERT_EQ(udf_open_disc(path.c_str(), &disc), 0);
    std::string out = GetCapturedStdout();
    EXPECT_EQ(out, verbose ? "UDF device " + path + " is a regular file\n"
                           : "");
    ASSERT_NE(disc, nullptr);
    EXPECT_EQ(disc->device.name, path);
    EXPECT_GE(disc->device.fd, 0);
    EXPECT_EQ(disc->disc_class, DISC_CLASS_FILE);
    EXPECT_EQ(disc->mmc_profile, 0);
    EXPECT_EQ(disc->sector_size, kSector);
    EXPECT_EQ(disc->blockingnr, 1);
    EXPECT_EQ(disc->recordable, 1);
    EXPECT_EQ(disc->rewritable, 1);
    EXPECT_EQ(disc->sequential + disc->blankable + disc->packet +
                  disc->strict_overwrite,
              0);
    EXPECT_EQ(disc->disc_state, 3);
    EXPECT_EQ(disc->last_session_state, 1);
    EXPECT_EQ(disc->num_sessions, 1);
    EXPECT_EQ(disc->session_start[0], 0);
    EXPECT_EQ(disc->session_end[0], 600);
    EXPECT_EQ(disc->next_writable[0], 601u);
    EXPECT_EQ(disc->packet_size[0], blocks_per_io(path));
    // Level 0 is quiet: no statistics either.
    EXPECT_EQ(close_captured(disc),
              verbose ? "Disc access statistics\n"
                        "\tsector reads          0  (0 Kbyte)\n"
                        "\tsector written        0  (0 Kbyte)\n"
                        "\tswitches              0\n"
                      : "");
  }
}

// Runs `body` in a child process, with `setup` run there first (a limit,
// a user to change to); returns body's result (at most 255), 100 when
// setup fails, or -1.  A gtest failure in the child is returned as 99.
int run_in_child(const std::function<bool()>& setup,
                 const std::function<int()>& body) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (!setup()) _exit(100);
    int code = body();
    fflush(nullptr);
    _exit(testing::Test::HasFailure() ? 99 : code);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Runs `body` as an unprivileged user (root may open any file).
int run_unprivileged(const std::function<int()>& body) {
  return run_in_child(
      [] {
        return geteuid() != 0 || (setgid(65534) == 0 && setuid(65534) == 0);
      },
      body);
}

// A name that cannot be opened gives the system's own cause, reported
// once, and no record.
TEST_F(DiscTest, FailedOpenReportsOnceAndReturnsTheCause) {
  std::string file = make_image(600 * kSector);
  std::string locked = make_image(600 * kSector, "locked.img");
  ASSERT_EQ(chmod(dir_.c_str(), 0755), 0);
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);
  const struct {
    std::string path;
    bool unprivileged;
    int error;
  } cases[] = {
      {dir_ + "/missing.img", false, ENOENT},
      {file + "/inside", false, ENOTDIR},
      {locked, true, EACCES},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    std::string report = std::string("Failure to open device or file: ") +
                         strerror(c.error) + "\n";
    auto attempt = [&] {
      udf_discinfo* disc = reinterpret_cast<udf_discinfo*>(&disc);  // garbage
      CaptureStderr();
      CaptureStdout();
      int error = udf_open_disc(c.path.c_str(), &disc);
      std::string out = GetCapturedStdout(), err = GetCapturedStderr();
      EXPECT_EQ(out, "");
      EXPECT_EQ(err, report);
      EXPECT_EQ(disc, nullptr);
      return error;
    };
    if (c.unprivileged)
      EXPECT_EQ(run_unprivileged(attempt), c.error);
    else
      EXPECT_EQ(attempt(), c.error);
  }

  std::string path = dir_ + "/missing.img";
  udf_discinfo* disc = nullptr;
  EXPECT_EQ(udf_open_disc(path.c_str(), nullptr), EINVAL);
  EXPECT_EQ(udf_open_disc(nullptr, &disc), EINVAL);

  CaptureStdout();
  EXPECT_EQ(udf_close_disc(nullptr), 0);
  EXPECT_EQ(GetCapturedStdout(), "");
}

// A device node that is not a regular file and takes no SCSI commands
// (here /dev/null) is handled as a plain disc: read-only, one empty session.
TEST_F(DiscTest, NonScsiDeviceBecomesReadOnlyPlainDisc) {
  if (access("/dev/null", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/null";
  udf_verbose = 1;
  udf_discinfo* disc = nullptr;
  CaptureStderr();
  CaptureStdout();
  ASSERT_EQ(udf_open_disc("/dev/null", &disc), 0);
  std::string out = GetCapturedStdout();
  std::string err = GetCapturedStderr();
  EXPECT_EQ(out, "Got error executing SCSI command, assuming IDE disc\n");
  EXPECT_EQ(err.rfind(" UDF: no explicit support for disc devices yet for "
                      "this operating system.\n: ",
                      0),
            0u)
      << err;
  EXPECT_NE(err.find("\nTrying readonly access...\n: "), std::string::npos);
  EXPECT_NE(err.find("\nUDF: warning... reading/writing on 'disc' device\n"),
            std::string::npos);
  EXPECT_EQ(disc->disc_class, DISC_CLASS_DISC);
  EXPECT_EQ(disc->recordable, 0);
  EXPECT_EQ(disc->rewritable, 0);
  EXPECT_EQ(disc->disc_state, 3);
  EXPECT_EQ(disc->last_session_state, 3);
  EXPECT_EQ(disc->num_sessions, 1);
  EXPECT_EQ(disc->session_end[0], 0);
  // Geometry is only for image files: refused without a word.
  CaptureStderr();
  EXPECT_EQ(udf_set_image_geometry(disc, 2048, 600), EINVAL);
  EXPECT_EQ(GetCapturedStderr(), "");
  close_captured(disc);
}

TEST_F(DiscTest, WrittenSectorsReadBackAndAreCounted) {
  std::string path = make_image(600 * kSector);
  udf_discinfo* disc = open_quiet(path);
  ASSERT_NE(disc, nullptr);

  std::vector<uint8_t> data = pattern(5, 3, 0);
  EXPECT_EQ(udf_write_physical_sectors(disc, 5, 3, "test", data), 0);
  std::vector<uint8_t> back(4 * kSector, 0xAA);
  EXPECT_EQ(udf_read_physical_sectors(disc, 4, 4, "test", back), 0);
  EXPECT_TRUE(std::all_of(back.begin(), back.begin() + kSector,
                          [](uint8_t b) { return b == 0; }));
  EXPECT_TRUE(std::equal(data.begin(), data.end(), back.begin() + kSector));

  // One write, one read: two switches (the first write counts as one).
  EXPECT_EQ(close_captured(disc),
            "Disc access statistics\n"
            "\tsector reads          4  (8 Kbyte)\n"
            "\tsector written        3  (6 Kbyte)\n"
            "\tswitches              2\n");
}

// What a write callback of the session cache was told.
int callback_error = 0;
void note_callback_error(int, udf_wrcallback*, int error, uint8_t*) {
  callback_error = error;
}

// A write the host refuses (a full file system, the file-size limit)
// keeps the host's own cause: from the sector write itself, from the
// session cache's write-out, and in the write-callback record, which is
// where the user is told.
TEST_F(DiscTest, HostWriteFailuresKeepTheirCause) {
  std::string image = make_image(600 * kSector);
  const struct {
    const char* what;
    std::string path;
    std::function<bool()> setup;
    int error;
  } cases[] = {
      // Every write to /dev/full finds the device full.
      {"full device", "/dev/full", [] { return true; }, ENOSPC},
      // No byte at or past 100 sectors may be written; the limit's signal
      // is ignored, as a shell does for its jobs.
      {"file-size limit", image,
       [] {
         struct rlimit limit;
         if (getrlimit(RLIMIT_FSIZE, &limit) != 0) return false;
         limit.rlim_cur = 100 * kSector;
         return signal(SIGXFSZ, SIG_IGN) != SIG_ERR &&
                setrlimit(RLIMIT_FSIZE, &limit) == 0;
       },
       EFBIG},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (access(c.path.c_str(), W_OK) != 0) continue;  // no /dev/full
    int result = run_in_child(c.setup, [&] {
      udf_verbose = 0;
      udf_discinfo* disc = nullptr;
      CaptureStderr();  // a plain disc's read-only notices
      int error = udf_open_disc(c.path.c_str(), &disc);
      GetCapturedStderr();
      if (error) return 98;
      std::vector<uint8_t> data = pattern(200, 2, 0);
      int direct = udf_write_physical_sectors(disc, 200, 2, nullptr, data);

      udf_session session;
      session.disc = disc;
      EXPECT_EQ(udf_init_session_cache(&session), 0);
      udf_wrcallback record;
      record.function = note_callback_error;
      EXPECT_EQ(udf_write_session_sector(&session, 201, "test",
                                         std::span(data).first(kSector),
                                         UDF_C_USERDATA, &record),
                0);
      CaptureStderr();
      int synced = udf_sync_session_cache(&session);
      GetCapturedStderr();
      EXPECT_EQ(synced, direct);
      EXPECT_EQ(callback_error, direct);
      return direct;
    });
    EXPECT_EQ(result, c.error) << strerror(result);
  }
}

TEST_F(DiscTest, SwitchesCountChangesOfDirection) {
  struct Case {
    const char* ops;  // r = read one sector, w = write one sector
    int switches;
  } cases[] = {
      {"rr", 0}, {"w", 1}, {"wr", 2}, {"ww", 1}, {"rwrw", 3}, {"wwrr", 2},
  };
  std::string path = make_image(600 * kSector);
  std::vector<uint8_t> buf(kSector);
  for (const Case& c : cases) {
    udf_discinfo* disc = open_quiet(path);
    ASSERT_NE(disc, nullptr);
    for (const char* op = c.ops; *op; op++) {
      if (*op == 'r')
        EXPECT_EQ(udf_read_physical_sectors(disc, 1, 1, nullptr, buf), 0);
      else
        EXPECT_EQ(udf_write_physical_sectors(disc, 1, 1, nullptr, buf), 0);
    }
    EXPECT_EQ(disc->switches, c.switches) << c.ops;
    close_captured(disc);
  }
}

TEST_F(DiscTest, ReadPastTheEndFailsWithZerosAndNamesWhatWasRead) {
  std::string path = make_image(600 * kSector);
  udf_discinfo* disc = open_quiet(path);
  ASSERT_NE(disc, nullptr);
  std::vector<uint8_t> last = pattern(599, 1, 7);
  ASSERT_EQ(udf_write_physical_sectors(disc, 599, 1, nullptr, last), 0);

  for (int verbose : {2, 3}) {
    udf_verbose = verbose;
    std::vector<uint8_t> buf(3 * kSector, 0xAA);
    CaptureStdout();
    EXPECT_EQ(udf_read_physical_sectors(disc, 599, 3, "anchor", buf), ENOENT);
    EXPECT_EQ(GetCapturedStdout(),
              verbose > 2 ? "Can't read sectors 600+2 for anchor\n" : "");
    EXPECT_TRUE(std::equal(last.begin(), last.end(), buf.begin()));
    EXPECT_TRUE(std::all_of(buf.begin() + kSector, buf.end(),
                            [](uint8_t b) { return b == 0; }));
  }
  // The sector that was there is counted; nothing else.
  EXPECT_EQ(disc->sectors_read, 2);

  // A start whose byte offset cannot exist reads nothing.
  std::vector<uint8_t> buf(kSector);
  EXPECT_EQ(udf_read_physical_sectors(disc, UINT64_C(1) << 63, 1, nullptr,
                                      buf),
            ENOENT);
  EXPECT_EQ(udf_write_physical_sectors(disc, UINT64_C(1) << 62, 1, nullptr,
                                       buf),
            EIO);
  close_captured(disc);
}

TEST_F(DiscTest, BadBuffersAreRefusedBeforeAnyTransfer) {
  std::string path = make_image(600 * kSector);
  udf_discinfo* disc = open_quiet(path);
  ASSERT_NE(disc, nullptr);
  std::vector<uint8_t> buf(2 * kSector + 4, 0xAA);
  std::span<uint8_t> odd(buf.data() + 1, kSector);

  CaptureStdout();
  EXPECT_EQ(udf_read_physical_sectors(disc, 0, 1, nullptr, odd), EIO);
  EXPECT_EQ(udf_write_physical_sectors(disc, 0, 1, nullptr, odd), EIO);
  EXPECT_EQ(GetCapturedStdout(),
            "Unaligned read of sector : possible panic() on some systems "
            "avoided\n"
            "Unaligned write of sector : possible panic() on some systems "
            "avoided\n");
  EXPECT_EQ(buf[1], 0xAA);  // not even zeroed

  // A buffer shorter than the run it should hold.
  std::span<uint8_t> shorter(buf.data(), kSector);
  EXPECT_EQ(udf_read_physical_sectors(disc, 0, 2, nullptr, shorter), EINVAL);
  EXPECT_EQ(udf_write_physical_sectors(disc, 0, 2, nullptr, shorter), EINVAL);
  EXPECT_EQ(disc->sectors_read + disc->sectors_written + disc->switches, 0);
  close_captured(disc);
}

TEST_F(DiscTest, ImageGeometryChecksSizesAgainstTheFile) {
  struct Case {
    off_t file_bytes;
    int sector_size;
    uint32_t num_sectors;
    int result;
    const char* message;
    int64_t end;  // on success
  } cases[] = {
      {600 * 2048, 0, 0, 0, "", 600},
      {600 * 2048, 4096, 0, 0, "", 300},
      {600 * 2048, 512, 2400, 0, "", 2400},
      {300 * 2048, 2048, 300, 0, "", 300},
      {299 * 2048, 2048, 299, EINVAL,
       "Disc size too small to put an UDF filingsystem on\n", 0},
      {299 * 2048, 0, 0, EINVAL,
       "Disc size too small to put an UDF filingsystem on\n", 0},
      {600 * 2048, 1000, 0, EINVAL,
       "Size of blocks need to be a multiple of 512\n", 0},
      {600 * 2048, -512, 0, EINVAL,
       "Size of blocks need to be a multiple of 512\n", 0},
      {600 * 2048, 2048, 700, EINVAL,
       "Size of image file is not equal to specified size parameters\n", 0},
      {300 * 2048 + 1, 2048, 300, EINVAL,
       "Size of image file is not equal to specified size parameters\n", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.file_bytes << " bytes, "
                                    << c.sector_size << " x "
                                    << c.num_sectors);
    std::string path = make_image(c.file_bytes);
    udf_discinfo* disc = open_quiet(path);
    ASSERT_NE(disc, nullptr);
    CaptureStderr();
    EXPECT_EQ(udf_set_image_geometry(disc, c.sector_size, c.num_sectors),
              c.result);
    EXPECT_EQ(GetCapturedStderr(), c.message);
    if (c.result == 0) {
      int size = c.sector_size ? c.sector_size : kSector;
      EXPECT_EQ(disc->sector_size, size);
      EXPECT_EQ(disc->imposed_sector_size, size);
      EXPECT_EQ(disc->num_sessions, 1);
      EXPECT_EQ(disc->session_end[0], c.end);
      EXPECT_EQ(disc->next_writable[0], static_cast<uint32_t>(c.end + 1));
      // Rereading the disc information keeps the imposed size.
      EXPECT_EQ(udf_get_disc_info(disc), 0);
      EXPECT_EQ(disc->sector_size, size);
      EXPECT_EQ(disc->session_end[0], c.end);
    } else {
      EXPECT_EQ(disc->sector_size, kSector);
      EXPECT_EQ(disc->imposed_sector_size, 0);
    }
    close_captured(disc);
  }
}

TEST_F(DiscTest, ImposedSectorSizeIsUsedForTransfers) {
  std::string path = make_image(600 * kSector);
  udf_discinfo* disc = open_quiet(path);
  ASSERT_NE(disc, nullptr);
  ASSERT_EQ(udf_set_image_geometry(disc, 4096, 0), 0);
  std::vector<uint8_t> data(4096, 0x5A);
  EXPECT_EQ(udf_write_physical_sectors(disc, 299, 1, nullptr, data), 0);
  // 4096-byte sector 299 lies at byte 299 * 4096: 2048-byte sectors 598
  // and 599.
  ASSERT_EQ(udf_set_image_geometry(disc, 2048, 0), 0);
  std::vector<uint8_t> back(2 * kSector);
  EXPECT_EQ(udf_read_physical_sectors(disc, 598, 2, nullptr, back), 0);
  EXPECT_TRUE(std::all_of(back.begin(), back.end(),
                          [](uint8_t b) { return b == 0x5A; }));
  EXPECT_EQ(close_captured(disc),
            "Disc access statistics\n"
            "\tsector reads          2  (4 Kbyte)\n"
            "\tsector written        1  (2 Kbyte)\n"
            "\tswitches              2\n");
}

// An anchor volume descriptor pointer as recorded in a sector of `size`
// bytes: its tag names `location`; `bad_crc` spoils its CRC but keeps the
// checksum good.
std::vector<uint8_t> anchor_sector(int size, uint32_t location,
                                   bool bad_crc = false) {
  std::vector<uint8_t> d(static_cast<size_t>(size));
  udf_init_tag(d, TAGID_AVDP, 3, 1);
  udf_put_extent_ad(d, AVDP_OFF_MAIN_VDS, {16 * 2048u, 32});
  udf_set_tag_crc_len(d, 512 - UDF_TAG_SIZE);
  udf_set_tag_loc(d, location);
  EXPECT_EQ(udf_set_tag_crc(d), 0);
  if (bad_crc) {
    d[100] ^= 1;
    udf_set_tag_checksum(d);
  }
  return d;
}

// Without a size given, an image is read in the first of 2048, 512, 4096
// and 1024 whose sector 256, last sector or last sector - 256 holds a
// sound anchor that names its own place; with none, it keeps 2048.
TEST_F(DiscTest, SectorSizeIsTheFirstWithASoundAnchor) {
  constexpr off_t kBytes = 1228800;  // 600, 2400, 300 or 1200 sectors
  struct Anchor {
    int size;
    int64_t sector;       // negative: counted back from the end
    int64_t location = -1;  // what its tag records; -1: where it is
    bool bad_crc = false;
  };
  const struct {
    const char* what;
    std::vector<Anchor> anchors;
    int result, size;
  } cases[] = {
      {"2048 at 256", {{2048, 256}}, 0, 2048},
      {"512 at 256", {{512, 256}}, 0, 512},
      {"4096 at 256", {{4096, 256}}, 0, 4096},
      {"1024 at 256", {{1024, 256}}, 0, 1024},
      {"512 at the last sector", {{512, -1}}, 0, 512},
      {"4096 at the last sector - 256", {{4096, -257}}, 0, 4096},
      {"2048 is tried before 512", {{512, 256}, {2048, -1}}, 0, 2048},
      {"a bad CRC is no anchor", {{2048, 256, -1, true}}, ENOENT, 2048},
      {"nor one naming another place", {{2048, 256, 257}}, ENOENT, 2048},
      {"one at 512 is not looked for", {{2048, 512}}, ENOENT, 2048},
      {"nothing at all", {}, ENOENT, 2048},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = make_image(kBytes);
    int fd = open(path.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    for (const Anchor& a : c.anchors) {
      int64_t sectors = kBytes / a.size;
      int64_t sector = a.sector < 0 ? sectors + a.sector : a.sector;
      std::vector<uint8_t> d = anchor_sector(
          a.size,
          static_cast<uint32_t>(a.location < 0 ? sector : a.location),
          a.bad_crc);
      ASSERT_EQ(pwrite(fd, d.data(), d.size(), sector * a.size),
                static_cast<ssize_t>(d.size()));
    }
    close(fd);

    udf_discinfo* disc = open_quiet(path);
    ASSERT_NE(disc, nullptr);
    udf_verbose = 2;
    CaptureStdout();
    EXPECT_EQ(udf_find_sector_size(disc), c.result);
    std::string out = GetCapturedStdout();
    EXPECT_EQ(disc->sector_size, c.size);
    EXPECT_EQ(disc->session_end[0], kBytes / c.size);
    EXPECT_EQ(disc->next_writable[0], kBytes / c.size + 1);
    EXPECT_EQ(out.find("Using sector size " + std::to_string(c.size) +
                       ": anchor found at sector ") == 0,
              c.result == 0)
        << out;
    // The probes are not counted.
    EXPECT_EQ(disc->sectors_read + disc->switches, 0);
    // A size given decides: nothing is looked for.
    ASSERT_EQ(udf_set_image_geometry(disc, 4096, 0), 0);
    EXPECT_EQ(udf_find_sector_size(disc), 0);
    EXPECT_EQ(disc->sector_size, 4096);
    close_captured(disc);
  }
}

// The fault injector makes the Nth sector (or a given sector) fail under
// the real file I/O; what was transferred before the fault is delivered
// and counted.
TEST_F(DiscTest, InjectedFaultsCutTransfersShort) {
  std::string path = make_image(600 * kSector);
  udf_discinfo* disc = open_quiet(path);
  ASSERT_NE(disc, nullptr);
  std::vector<uint8_t> data = pattern(10, 10, 1);
  ASSERT_EQ(udf_write_physical_sectors(disc, 10, 10, nullptr, data), 0);

  {
    udf_fault_injector faults;
    faults.fail_nth(UDF_FAULT_READ, 4, UDF_FAULT_ONCE);
    std::vector<uint8_t> back(10 * kSector, 0xAA);
    EXPECT_EQ(udf_read_physical_sectors(disc, 10, 10, nullptr, back), ENOENT);
    EXPECT_TRUE(std::equal(data.begin(), data.begin() + 3 * kSector,
                           back.begin()));
    EXPECT_TRUE(std::all_of(back.begin() + 3 * kSector, back.end(),
                            [](uint8_t b) { return b == 0; }));
    EXPECT_EQ(disc->sectors_read, 3);
    // Once: the retry goes through.
    EXPECT_EQ(udf_read_physical_sectors(disc, 10, 10, nullptr, back), 0);
    EXPECT_EQ(back, data);
    EXPECT_EQ(faults.faults_fired(UDF_FAULT_READ), 1u);
    EXPECT_EQ(faults.sectors_passed(UDF_FAULT_READ), 13u);

    // For good, on a fixed sector: every run over sector 15 fails there.
    faults.fail_sector(UDF_FAULT_WRITE, 15, UDF_FAULT_PERSISTENT);
    std::vector<uint8_t> other = pattern(10, 10, 9);
    for (int attempt = 0; attempt < 2; attempt++)
      EXPECT_EQ(udf_write_physical_sectors(disc, 10, 10, nullptr, other), EIO);
    EXPECT_EQ(udf_write_physical_sectors(disc, 16, 4, nullptr,
                                         std::span(other).subspan(
                                             6 * kSector)),
              0);
    EXPECT_EQ(faults.faults_fired(UDF_FAULT_WRITE), 2u);
  }
  EXPECT_EQ(udf_disc_default_env()->io_hook, nullptr);

  // Sectors 10-14 and 16-19 took the new data; 15 kept the old.
  std::vector<uint8_t> back(10 * kSector);
  ASSERT_EQ(udf_read_physical_sectors(disc, 10, 10, nullptr, back), 0);
  std::vector<uint8_t> expect = pattern(10, 10, 9);
  std::copy_n(data.begin() + 5 * kSector, kSector,
              expect.begin() + 5 * kSector);
  EXPECT_EQ(back, expect);
  close_captured(disc);
}

TEST_F(DiscTest, PersistentNthFaultFailsEveryLaterSector) {
  std::string path = make_image(600 * kSector);
  udf_discinfo* disc = open_quiet(path);
  ASSERT_NE(disc, nullptr);
  std::vector<uint8_t> buf(4 * kSector);
  udf_fault_injector faults;
  faults.fail_nth(UDF_FAULT_WRITE, 6, UDF_FAULT_PERSISTENT);
  EXPECT_EQ(udf_write_physical_sectors(disc, 0, 4, nullptr, buf), 0);
  EXPECT_EQ(udf_write_physical_sectors(disc, 4, 4, nullptr, buf), EIO);
  EXPECT_EQ(udf_write_physical_sectors(disc, 100, 1, nullptr, buf), EIO);
  EXPECT_EQ(disc->sectors_written, 5);
  EXPECT_EQ(udf_read_physical_sectors(disc, 0, 4, nullptr, buf), 0);
  faults.reset();
  EXPECT_EQ(udf_write_physical_sectors(disc, 100, 1, nullptr, buf), 0);
  close_captured(disc);
}

// A small CD-R drive with incremental writing, for the hand-over to MMC
// commands.  It serves its sectors from memory, appends at its next
// writable address and can be told to fail SYNCHRONIZE CACHE.
class FakeCdr : public uscsi_target {
 public:
  static constexpr uint32_t kTrackSize = 1000;
  std::vector<uint8_t> sectors = std::vector<uint8_t>(kTrackSize * kSector);
  uint32_t next_writable = 100;
  bool sync_fails = false;
  int syncs = 0, disc_info_reads = 0, reads = 0, writes = 0;

  void execute(std::span<const uint8_t> cdb, std::span<uint8_t> data,
               uscsi_direction, uscsi_reply* reply) override {
    auto be32 = [&](size_t off) {
      return static_cast<uint32_t>(cdb[off] << 24 | cdb[off + 1] << 16 |
                                   cdb[off + 2] << 8 | cdb[off + 3]);
    };
    auto put32 = [&](size_t off, uint32_t v) {
      for (int i = 0; i < 4; i++)
        if (off + i < data.size())
          data[off + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
    };
    auto put = [&](size_t off, uint8_t v) {
      if (off < data.size()) data[off] = v;
    };
    switch (cdb[0]) {
      case 0x12: put(0, 5); break;  // INQUIRY: CD/DVD device
      case 0x46:                    // GET CONFIGURATION: CD-R, feature 0x21
        put32(0, 8 + 8 - 4);
        put(6, 0x00), put(7, 0x09);
        put(8, 0x00), put(9, 0x21), put(10, 0x01), put(11, 4);
        break;
      case 0x25: put32(0, kTrackSize - 1), put32(4, kSector); break;
      case 0x51:  // READ DISC INFORMATION: appendable, one track
        disc_info_reads++;
        put(2, 1 | 1 << 2), put(3, 1), put(4, 1), put(6, 1);
        break;
      case 0x52:  // READ TRACK INFORMATION
        put(1, 34), put(3, 1), put(7, 1);
        put32(8, 0), put32(12, next_writable);
        put32(16, kTrackSize - next_writable), put32(24, kTrackSize);
        break;
      case 0x28: {  // READ(10)
        reads++;
        uint32_t lba = be32(2), n = cdb[7] << 8 | cdb[8];
        if (lba + n > kTrackSize) return fail(reply);
        std::copy_n(sectors.begin() + static_cast<size_t>(lba) * kSector,
                    static_cast<size_t>(n) * kSector, data.begin());
        break;
      }
      case 0xAA: {  // WRITE(12): only at the next writable address
        writes++;
        uint32_t lba = be32(2), n = be32(6);
        if (lba != next_writable || lba + n > kTrackSize) return fail(reply);
        std::copy_n(data.begin(), static_cast<size_t>(n) * kSector,
                    sectors.begin() + static_cast<size_t>(lba) * kSector);
        next_writable += n;
        break;
      }
      case 0x35:
        syncs++;
        if (sync_fails) return fail(reply);
        break;
    }
  }

 private:
  static void fail(uscsi_reply* reply) {  // medium error
    reply->scsi_status = USCSI_SAM_CHECK_CONDITION;
    reply->sense[0] = 0x70;
    reply->sense[2] = 0x03;
    reply->sense[7] = 10;
    reply->sense[12] = 0x11;
    reply->sense_length = 18;
  }
};

// The drive answers for /dev/null, a device node that is not a regular
// file, so classification hands it to the MMC unit.
class DiscMmcTest : public DiscTest {
 protected:
  void SetUp() override {
    DiscTest::SetUp();
    if (access("/dev/null", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/null";
    uscsi_register_target("/dev/null", &drive_);
    udf_verbose = 0;
    CaptureStdout();
    ASSERT_EQ(udf_open_disc("/dev/null", &disc_), 0);
    GetCapturedStdout();
  }
  void TearDown() override {
    if (disc_) close_captured(disc_);
    uscsi_register_target("/dev/null", nullptr);
    DiscTest::TearDown();
  }
  FakeCdr drive_;
  udf_discinfo* disc_ = nullptr;
};

TEST_F(DiscMmcTest, SectorsMoveThroughTheDriveAndReadsRefreshTheTable) {
  EXPECT_EQ(disc_->disc_class, DISC_CLASS_CD);
  EXPECT_EQ(disc_->sequential, 1);
  EXPECT_EQ(disc_->next_writable[0], 100u);
  int info_reads = drive_.disc_info_reads;

  std::vector<uint8_t> data = pattern(100, 3, 4);
  ASSERT_EQ(udf_write_physical_sectors(disc_, 100, 3, nullptr, data), 0);
  EXPECT_EQ(drive_.writes, 1);
  std::vector<uint8_t> back(3 * kSector);
  ASSERT_EQ(udf_read_physical_sectors(disc_, 100, 3, nullptr, back), 0);
  EXPECT_EQ(back, data);
  EXPECT_EQ(drive_.reads, 1);
  // The switch to reading emptied the drive's cache and reread the table.
  EXPECT_EQ(drive_.syncs, 1);
  EXPECT_EQ(drive_.disc_info_reads, info_reads + 1);
  EXPECT_EQ(disc_->next_writable[0], 103u);
  EXPECT_EQ(disc_->switches, 2);

  // A command the drive refuses fails the transfer at once.
  udf_verbose = 3;
  CaptureStdout();
  EXPECT_EQ(udf_read_physical_sectors(disc_, 999, 2, "track", back), ENOENT);
  EXPECT_EQ(udf_write_physical_sectors(disc_, 500, 1, nullptr, data), EIO);
  EXPECT_EQ(GetCapturedStdout(), "");
  EXPECT_EQ(disc_->sectors_read, 3);
  EXPECT_EQ(disc_->sectors_written, 3);
}

// A drive keeps its own sector size: nothing is probed for another.
TEST_F(DiscMmcTest, DriveKeepsItsOwnSectorSize) {
  EXPECT_EQ(udf_find_sector_size(disc_), 0);
  EXPECT_EQ(disc_->sector_size, kSector);
  EXPECT_EQ(drive_.reads, 0);
}

TEST_F(DiscMmcTest, DriveThatNeverSyncsDoesNotHangTheReader) {
  drive_.sync_fails = true;
  std::vector<uint8_t> data = pattern(100, 1, 0);
  ASSERT_EQ(udf_write_physical_sectors(disc_, 100, 1, nullptr, data), 0);
  std::vector<uint8_t> back(kSector);
  CaptureStdout();
  CaptureStderr();
  EXPECT_EQ(udf_read_physical_sectors(disc_, 100, 1, nullptr, back), 0);
  std::string out = GetCapturedStdout();
  GetCapturedStderr();
  EXPECT_EQ(drive_.syncs, 10);
  std::string retry = "udf_discinfo: failed to sync caches, retrying\n";
  std::string expected;
  for (int i = 0; i < 10; i++) expected += retry;
  EXPECT_EQ(out, expected);
  EXPECT_EQ(back, data);
}

TEST(DiscDump, NamesOfProfilesAndStates) {
  struct Case {
    int profile;
    const char* name;
  } profiles[] = {
      {0x00, "Unknown[0] profile"}, {0x02, "Removable disc"},
      {0x09, "CD-R recordable"},    {0x1A, "DVD+RW rewritable"},
      {0x21, "DDCD-R recodable"},   {0x43, "BD-RE rewritable"},
      {0x06, "Reserved profile 0x06"}, {0x15, "Reserved profile 0x15"},
      {0x44, "Reserved profile 0x44"}, {0xffff, "Reserved profile 0xffff"},
  };
  for (const Case& c : profiles)
    EXPECT_STREQ(udf_mmc_profile_name(c.profile), c.name) << c.profile;
  EXPECT_STREQ(udf_disc_state_name(1), "incomplete (appendable)");
  EXPECT_STREQ(udf_disc_state_name(4), "unknown disc state");
  EXPECT_STREQ(udf_disc_state_name(-1), "unknown disc state");
  EXPECT_STREQ(udf_session_state_name(2), "reserved/damaged");
  EXPECT_STREQ(udf_session_state_name(4), "unknown session_state");
}

TEST(DiscDump, ReportOfADrive) {
  auto disc = std::make_unique<udf_discinfo>();
  disc->device.name = "/dev/cd0";
  disc->mmc_profile = 0x15;
  disc->sequential = disc->packet = 1;
  disc->blockingnr = 32;
  disc->disc_state = 1;
  disc->last_session_state = 4;
  disc->sector_size = 2048;
  disc->num_sessions = 2;
  disc->session_start[1] = (INT64_C(1) << 32) + 500;  // low 32 bits shown
  disc->session_end[1] = (INT64_C(1) << 32) + 800;
  disc->next_writable[1] = 807;
  disc->free_blocks[1] = 1234;
  disc->packet_size[1] = 32;
  CaptureStdout();
  udf_dump_discinfo(disc.get());
  EXPECT_EQ(GetCapturedStdout(),
            "Disc info for disc in device /dev/cd0\n"
            "\tMMC profile        : Reserved profile 0x15\n"
            "\tsequential         : yes\n"
            "\trecordable         :  no\n"
            "\terasable           :  no\n"
            "\tblankable          :  no\n"
            "\tformattable        :  no\n"
            "\trewritable         :  no\n"
            "\tmount raineer      :  no\n"
            "\tpacket writing     : yes\n"
            "\tstrict overwrite   :  no\n"
            "\tblocking number    : 32\n"
            "\tdisc state         : incomplete (appendable)\n"
            "\tlast session state : unknown session_state\n"
            "\tsectorsize         : 2048\n"
            "\tNumber of sessions     2\n"
            "\tSession 0\n"
            "\t\tstart  at         0\n"
            "\t\tends   at         0\n"
            "\t\tlength for        0\n"
            "\t\tnext writable at  0\n"
            "\t\tfree blocks       0\n"
            "\t\tpacket size       0\n"
            "\n"
            "\tSession 1\n"
            "\t\tstart  at         500\n"
            "\t\tends   at         800\n"
            "\t\tlength for        300\n"
            "\t\tnext writable at  807\n"
            "\t\tfree blocks       1234\n"
            "\t\tpacket size       32\n"
            "\n");

  // No sessions: no blocks.  A count beyond the table stops at its end.
  for (int sessions : {0, 250}) {
    disc->num_sessions = sessions;
    CaptureStdout();
    udf_dump_discinfo(disc.get());
    std::string out = GetCapturedStdout();
    EXPECT_NE(out.find("\tNumber of sessions     " + std::to_string(sessions) +
                       "\n"),
              std::string::npos);
    EXPECT_EQ(out.find("\tSession " + std::to_string(UDF_MAX_SESSIONS)),
              std::string::npos);
    EXPECT_EQ(out.find("\tSession 0\n") != std::string::npos, sessions > 0);
  }
}

}  // namespace
