// The formatter's library side: the layout for a table of disc sizes,
// the disc checks (each refusal with its message and an untouched image),
// write errors reported through the formatter's callback while the
// format goes on, and the probe for what a disc holds already.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "support/fault_injection.h"
#include "support/image_tools.h"
#include "udf/ondisc/ecma167.h"
#include "udf/ondisc/udf_create.h"
#include "udf/disc/udf_disc.h"
#include "mekstow/udf_format.h"
#include "udf/ondisc/udf_tag.h"

namespace {

struct LayoutCase {
  uint32_t sector_size;
  int64_t session_end;
  uint32_t packet;
  bool with_lv;
  // Expected:
  uint32_t vrs_start, vrs_step, reserve, integrity_loc, integrity_sectors,
      part_start;
  int64_t part_length;
  uint64_t bitmap_bytes;
  bool fits;
};

TEST(FormatLayout, SectorsOfTheLayoutForDiscSizes) {
  const LayoutCase cases[] = {
      // 100 000 sectors of 2048 bytes, 16-sector packets, with a volume:
      // the reserve sequence right after the anchor at E - 257.
      {2048, 100000, 16, true, 16, 1, 99744, 289, 32, 321, 99421, 7 * 2048,
       true},
      // The same without a logical volume: no integrity extent.
      {2048, 100000, 16, false, 16, 1, 99744, 289, 0, 289, 99453, 7 * 2048,
       true},
      // Packets above 32 sectors stretch the sequences and the integrity
      // extent.
      {2048, 100000, 64, true, 16, 1, 99744, 321, 128, 449, 99293, 7 * 2048,
       true},
      // The longest reserve sequence that fits between the two closing
      // anchors ends at E - 2; a longer one goes before E - 257, and the
      // partition ends before it.
      {2048, 100000, 255, true, 16, 1, 99744, 512, 510, 1022, 98720,
       7 * 2048, true},
      {2048, 100000, 256, true, 16, 1, 99487, 513, 512, 1025, 98461,
       7 * 2048, true},
      // A dd of 18 x 64 KiB: too small even without a volume.
      {2048, 576, 2, false, 16, 1, 320, 289, 0, 289, 29, 2048, false},
      // The smallest disc: its last sector is 577.
      {2048, 577, 2, false, 16, 1, 321, 289, 0, 289, 30, 2048, false},
      {2048, 578, 2, false, 16, 1, 322, 289, 0, 289, 31, 2048, true},
      // 19 x 64 KiB, the size the usage names: with a volume too.
      {2048, 608, 2, false, 16, 1, 352, 289, 0, 289, 61, 2048, true},
      {2048, 608, 2, true, 16, 1, 352, 289, 32, 321, 29, 2048, true},
      // A volume needs two blocks beside its bitmap.
      {2048, 582, 2, true, 16, 1, 326, 289, 32, 321, 3, 2048, true},
      {2048, 581, 2, true, 16, 1, 325, 289, 32, 321, 2, 2048, false},
      // 512-byte sectors: the recognition sequence at 64, 68 and 72.
      {512, 400000, 8, true, 64, 4, 399744, 289, 32, 321, 399421, 98 * 512,
       true},
      // 4096-byte sectors: one sector per recognition descriptor.
      {4096, 50000, 1, true, 8, 1, 49744, 289, 32, 321, 49421, 2 * 4096,
       true},
      // The last anchor at E - 1 must be a 32-bit sector number.
      {2048, int64_t{1} << 32, 16, true, 16, 1, 4294967040u, 289, 32, 321,
       (int64_t{1} << 32) - 579, 2048 * 262144ull, true},
      {2048, (int64_t{1} << 32) + 1, 16, true, 16, 1, 4294967041u, 289, 32,
       321, (int64_t{1} << 32) - 578, 2048 * 262144ull, false},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sector_size << " x " << c.session_end
                                    << " packet " << c.packet
                                    << (c.with_lv ? " with" : " without")
                                    << " volume");
    udf_format_layout l;
    udf_format_compute_layout(c.sector_size, c.session_end, c.packet,
                              c.with_lv, &l);
    EXPECT_EQ(l.vrs_start, c.vrs_start);
    EXPECT_EQ(l.vrs_step, c.vrs_step);
    EXPECT_EQ(l.main_vds, 257u);
    EXPECT_EQ(l.reserve_vds, c.reserve);
    EXPECT_EQ(l.integrity_loc, c.integrity_loc);
    EXPECT_EQ(l.integrity_sectors, c.integrity_sectors);
    EXPECT_EQ(l.part_start, c.part_start);
    EXPECT_EQ(l.part_length, c.part_length);
    EXPECT_EQ(l.bitmap_bytes, c.bitmap_bytes);
    EXPECT_EQ(udf_format_layout_fits(l), c.fits);
    if (!c.fits) continue;

    // Every area of a layout that fits lies on the disc and apart from
    // every other: the two sequences, the integrity extent, the
    // partition and the three anchors.
    const int64_t e = c.session_end;
    const struct {
      const char* what;
      int64_t start, length;
    } areas[] = {
        {"recognition", l.vrs_start, 6 * l.vrs_step},
        {"anchor 256", 256, 1},
        {"main", l.main_vds, l.seq_sectors},
        {"integrity", l.integrity_loc, l.integrity_sectors},
        {"partition", l.part_start, l.part_length},
        {"anchor E - 257", e - 257, 1},
        {"reserve", l.reserve_vds, l.seq_sectors},
        {"anchor E - 1", e - 1, 1},
    };
    for (size_t i = 0; i < std::size(areas); i++) {
      SCOPED_TRACE(areas[i].what);
      EXPECT_GE(areas[i].start, 0);
      EXPECT_LE(areas[i].start + areas[i].length, e);
      for (size_t j = 0; j < i; j++)
        EXPECT_TRUE(areas[i].start >= areas[j].start + areas[j].length ||
                    areas[j].start >= areas[i].start + areas[i].length)
            << "overlaps " << areas[j].what;
    }
  }
}

// An image file of `sectors` zero sectors of 2048 bytes, opened.
class FormatDiscTest : public testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(dir_.path().empty()); }
  void TearDown() override {
    if (disc_) udf_close_disc(disc_);
  }

  void open_image(uint32_t sectors) {
    path_ = dir_.path() + "/disc.img";
    ASSERT_EQ(image_write_file(path_,
                               std::vector<uint8_t>(size_t{sectors} * 2048)),
              0);
    ASSERT_EQ(udf_open_disc(path_.c_str(), &disc_), 0);
  }

  bool image_is_zero() {
    std::vector<uint8_t> bytes;
    if (image_read_file(path_, &bytes)) return false;
    for (uint8_t b : bytes)
      if (b) return false;
    return true;
  }

  // Names unique in this process: the volume tree outlives every test.
  static std::string unique(const char* what) {
    static int n = 0;
    return std::string(what) + std::to_string(getpid()) + "." +
           std::to_string(++n);
  }

  image_temp_dir dir_;
  std::string path_;
  udf_discinfo* disc_ = nullptr;
};

struct CheckCase {
  const char* name;
  void (*change)(udf_discinfo*);
  int error;
  const char* message;
};

TEST_F(FormatDiscTest, EachRefusalPrintsItsMessageAndWritesNothing) {
  const CheckCase cases[] = {
      {"not recordable", [](udf_discinfo* d) { d->recordable = 0; }, EROFS,
       "Can't create filingsystem on a non recordable disc\n"},
      {"sequential", [](udf_discinfo* d) { d->sequential = 1; }, EOPNOTSUPP,
       "No support yet for creating filingsystem on sequential "
       "recordables\n"},
      // The checks run in order: sequential wins over not rewritable.
      {"sequential WORM",
       [](udf_discinfo* d) {
         d->sequential = 1;
         d->rewritable = 0;
       },
       EOPNOTSUPP,
       "No support yet for creating filingsystem on sequential "
       "recordables\n"},
      {"write once", [](udf_discinfo* d) { d->rewritable = 0; }, EOPNOTSUPP,
       "No support yet for non-sequential WORM devices\n"},
      {"empty", [](udf_discinfo* d) { d->disc_state = 0; }, EINVAL,
       "Disc is empty; please packet-format it before use\n"},
      {"appendable", [](udf_discinfo* d) { d->disc_state = 1; }, EINVAL,
       "Disc is not properly formatted; its interrupted at formatting "
       "time\n"},
      {"unknown state", [](udf_discinfo* d) { d->disc_state = 7; }, EINVAL,
       "Disc is not properly formatted; its interrupted at formatting "
       "time\n"},
      {"drive with an open last session",
       [](udf_discinfo* d) {
         d->disc_class = DISC_CLASS_CD;
         d->disc_state = 2;
         d->last_session_state = 1;
       },
       EINVAL,
       "Disc is marked being not serial, full, but the last session is not "
       "marked closed; Most likely formatting problem, try formatting it "
       "again\n"},
      {"two sessions", [](udf_discinfo* d) { d->num_sessions = 2; },
       EOPNOTSUPP, "Can't handle multiple session rewritable discs yet\n"},
  };
  open_image(2000);
  const udf_discinfo saved = [&] {
    udf_discinfo copy;
    copy.recordable = disc_->recordable;
    copy.sequential = disc_->sequential;
    copy.rewritable = disc_->rewritable;
    copy.disc_state = disc_->disc_state;
    copy.last_session_state = disc_->last_session_state;
    copy.disc_class = disc_->disc_class;
    copy.num_sessions = disc_->num_sessions;
    return copy;
  }();
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    disc_->recordable = saved.recordable;
    disc_->sequential = saved.sequential;
    disc_->rewritable = saved.rewritable;
    disc_->disc_state = saved.disc_state;
    disc_->last_session_state = saved.last_session_state;
    disc_->disc_class = saved.disc_class;
    disc_->num_sessions = saved.num_sessions;
    c.change(disc_);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int error = udf_format_disc(disc_, 3, unique("set").c_str(), "pri", "lv",
                                1, 1);
    std::string err = testing::internal::GetCapturedStderr();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(err, c.message);
    EXPECT_EQ(out, "");
    EXPECT_EQ(disc_->sessions, nullptr);
  }
  disc_->disc_class = saved.disc_class;
  EXPECT_TRUE(image_is_zero());
}

TEST_F(FormatDiscTest, TooSmallDiscIsRefusedAfterTheLayout) {
  open_image(581);  // room for the bitmap but not the file set and root
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int error = udf_format_disc(disc_, 3, unique("set").c_str(), "pri", "lv", 1,
                              1);
  std::string err = testing::internal::GetCapturedStderr();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(error, ENOSPC);
  EXPECT_EQ(out,
            "Creating a filingsystem on a recordable rewritable CD-RW or "
            "DVD+RW/DVD-RW or fixed length file\n");
  EXPECT_EQ(err, "Too small a disc to be formatted with the UDF filingsystem\n");
  EXPECT_EQ(disc_->sessions, nullptr);
  EXPECT_TRUE(image_is_zero());
}

TEST_F(FormatDiscTest, DiscBeyond32BitSectorNumbersIsRefused) {
  // A sparse image one sector longer than 2^32 sectors: its last anchor
  // would have no 32-bit sector number.
  path_ = dir_.path() + "/huge.img";
  int fd = open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  int truncated = ftruncate(fd, ((off_t{1} << 32) + 1) * 2048);
  close(fd);
  if (truncated != 0) GTEST_SKIP() << "no sparse file of 8 TiB here";
  ASSERT_EQ(udf_open_disc(path_.c_str(), &disc_), 0);
  ASSERT_EQ(disc_->session_end[0], (int64_t{1} << 32) + 1);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int error = udf_format_disc(disc_, 3, unique("set").c_str(), "pri", "lv", 1,
                              1);
  std::string err = testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(error, EINVAL);
  EXPECT_EQ(err, "Too big a disc to be formatted with the UDF filingsystem\n");
  EXPECT_EQ(disc_->sessions, nullptr);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_blocks, 0);  // nothing written
}

TEST_F(FormatDiscTest, WriteErrorsAreReportedAndTheFormatGoesOn) {
  open_image(2000);
  udf_fault_injector faults;
  faults.fail_sector(UDF_FAULT_WRITE, 256, UDF_FAULT_PERSISTENT);
  unsigned before = udf_format_write_errors();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  int error = udf_format_disc(disc_, 3, unique("set").c_str(), "pri", nullptr,
                              1, 1);
  std::string err = testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(error, 0);
  EXPECT_EQ(err,
            "HELP! got writing error while writing; can't fix yet! "
            "(Input/output error)\n");
  EXPECT_EQ(udf_format_write_errors(), before + 1);
  EXPECT_GE(faults.faults_fired(UDF_FAULT_WRITE), 1u);

  // Sector 256 is missing; the anchors at the end and the sequences are
  // there.
  std::vector<uint8_t> bytes;
  ASSERT_EQ(image_read_file(path_, &bytes), 0);
  auto sector = [&](uint32_t n) {
    return std::span<const uint8_t>(bytes).subspan(size_t{n} * 2048, 2048);
  };
  EXPECT_EQ(udf_tag_id(sector(256)), 0);
  EXPECT_EQ(udf_check_tag_id(sector(1999), TAGID_AVDP), 0);
  EXPECT_EQ(udf_check_tag_id(sector(1743), TAGID_AVDP), 0);
  EXPECT_EQ(udf_check_tag_id(sector(257), TAGID_PVD), 0);
  EXPECT_EQ(udf_check_tag_id(sector(260), TAGID_TD), 0);
}

}  // namespace

namespace {

// A blank 64 KiB start of a disc with `bytes` at `offset`.
std::vector<uint8_t> head_with(size_t offset, const std::string& bytes) {
  std::vector<uint8_t> head(64 * 1024);
  std::copy(bytes.begin(), bytes.end(), head.begin() + offset);
  return head;
}

std::string with_boot_signature(std::string sector) {
  sector.resize(512);
  sector[510] = 0x55;
  sector[511] = static_cast<char>(0xAA);
  return sector;
}

// A DOS boot record whose first partition entry starts with `status`
// and has type `type`.
std::string boot_record(uint8_t status, uint8_t type) {
  std::string mbr(446, '\x33');  // boot code
  std::string entry(16, '\0');
  entry[0] = static_cast<char>(status);
  entry[4] = static_cast<char>(type);
  return with_boot_signature(mbr + entry);
}

TEST(FormatProbe, RecognisesWhatTheFirstBytesShow) {
  const struct {
    const char* name;
    std::vector<uint8_t> head;
    const char* held;  // nullptr: nothing
  } cases[] = {
      {"blank", std::vector<uint8_t>(64 * 1024), nullptr},
      {"ones", std::vector<uint8_t>(64 * 1024, 0xFF), nullptr},
      {"shorter than a sector", std::vector<uint8_t>(100), nullptr},
      {"UDF NSR03", head_with(32768 + 2048 + 1, "NSR03"), "a UDF file system"},
      {"UDF NSR02 after ISO 9660 descriptors",
       [] {
         auto h = head_with(32768 + 1, "CD001");
         std::string nsr = "NSR02";
         std::copy(nsr.begin(), nsr.end(), h.begin() + 32768 + 4 * 2048 + 1);
         return h;
       }(),
       "a UDF file system"},
      {"UDF of 4096-byte sectors", head_with(32768 + 4096 + 1, "NSR03"),
       "a UDF file system"},
      {"recognition descriptor out of step",
       head_with(32768 + 1024 + 1, "NSR03"), nullptr},
      {"only a BEA01", head_with(32768 + 1, "BEA01"), nullptr},
      {"ISO 9660", head_with(32768 + 1, "CD001"), "an ISO 9660 file system"},
      {"ISO 9660 id elsewhere", head_with(32768 + 2, "CD001"), nullptr},
      {"ext2/3/4", head_with(1080, "\x53\xEF"),
       "an ext2/ext3/ext4 file system"},
      {"ext magic the wrong way round", head_with(1080, "\xEF\x53"), nullptr},
      {"XFS", head_with(0, "XFSB"), "an XFS file system"},
      {"LUKS", head_with(0, "LUKS\xBA\xBE"), "a LUKS encrypted volume"},
      {"swap", head_with(4096 - 10, "SWAPSPACE2"), "a swap area"},
      {"swap of 64 KiB pages", head_with(65536 - 10, "SWAPSPACE2"),
       "a swap area"},
      {"NTFS", head_with(0, with_boot_signature("\xEB\x52\x90NTFS    ")),
       "an NTFS file system"},
      {"exFAT", head_with(0, with_boot_signature("\xEB\x76\x90" "EXFAT   ")),
       "an exFAT file system"},
      {"FAT16",
       head_with(0, with_boot_signature(std::string("\xEB\x3C\x90") +
                                        std::string(51, '\0') + "FAT16   ")),
       "a FAT file system"},
      {"FAT32",
       head_with(0, with_boot_signature(std::string("\xEB\x58\x90") +
                                        std::string(79, '\0') + "FAT32   ")),
       "a FAT file system"},
      {"FAT name without the boot signature",
       head_with(54, "FAT16   "), nullptr},
      {"GPT", head_with(512, "EFI PART"), "a GPT partition table"},
      {"GPT of 4096-byte sectors", head_with(4096, "EFI PART"),
       "a GPT partition table"},
      {"DOS partition table", head_with(0, boot_record(0x80, 0x83)),
       "a DOS partition table"},
      {"boot record without partitions", head_with(0, boot_record(0, 0)),
       nullptr},
      {"boot record with code where the entries are",
       head_with(0, boot_record(0x33, 0x83)), nullptr},
      // Beyond the 64 KiB looked at.
      {"past the first 64 KiB",
       [] {
         std::vector<uint8_t> h(128 * 1024);
         std::memcpy(h.data() + 65536 + 1, "NSR03", 5);
         return h;
       }(),
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const char* held = udf_format_identify(c.head);
    EXPECT_STREQ(held, c.held);
  }
}

TEST_F(FormatDiscTest, ProbeFindsTheAnchorOfEverySectorSize) {
  // An anchor at sector 256 of each sector size, on a 2048-byte disc:
  // a UDF volume whose recognition sequence is gone.
  const struct {
    uint32_t size;
    uint32_t loc;  // recorded in its tag
    bool found;
  } cases[] = {
      {512, 256, true},   {1024, 256, true}, {2048, 256, true},
      {4096, 256, true},  {2048, 257, false},  // not where it says it is
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.size << " at " << c.loc);
    if (disc_) udf_close_disc(disc_);
    disc_ = nullptr;
    testing::internal::CaptureStdout();
    open_image(2000);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(udf_format_probe_disc(disc_), nullptr);
    std::vector<uint8_t> avdp;
    ASSERT_EQ(udf_create_empty_anchor(c.size, 3, 257, 289, 32, &avdp), 0);
    udf_set_tag_loc(avdp, c.loc);
    udf_set_tag_crc(avdp);
    int fd = open(path_.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, avdp.data(), avdp.size(), off_t{256} * c.size),
              static_cast<ssize_t>(avdp.size()));
    close(fd);
    const char* held = udf_format_probe_disc(disc_);
    EXPECT_STREQ(held, c.found ? "a UDF file system" : nullptr);
  }
  // What the formatter writes is found.
  udf_close_disc(disc_);
  disc_ = nullptr;
  testing::internal::CaptureStdout();
  open_image(600);
  testing::internal::GetCapturedStdout();
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  ASSERT_EQ(udf_format_disc(disc_, 3, unique("set").c_str(), "pri", nullptr,
                            1, 1),
            0);
  testing::internal::GetCapturedStderr();
  testing::internal::GetCapturedStdout();
  udf_discinfo* again = nullptr;
  testing::internal::CaptureStdout();
  ASSERT_EQ(udf_open_disc(path_.c_str(), &again), 0);
  EXPECT_STREQ(udf_format_probe_disc(again), "a UDF file system");
  udf_close_disc(again);
  testing::internal::GetCapturedStdout();
}

}  // namespace
