// The programs as built, run against an emulated drive behind their own
// SG_IO pass-through: the session lister's transcript for a multi-session
// CD-R, a DVD+RW written in packets and a drive that only reads the TOC;
// a CD-R whose sectors come from an mkudffs image, listed, mounted by the
// dumper and read and written through the device node; drives that reply
// with short, oversized or nonsensical data.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "support/drive_run.h"
#include "support/emulated_drive.h"
#include "support/image_tools.h"
#include "udf/disc/udf_disc.h"
#include "platform/output.h"

namespace {

// PROGRAMS_BINARY_DIR and DRIVE_RUN_DEVICE are macros. The first must expand to a string literal,
// since it is joined to the path by literal concatenation.
const std::string kMinsker = PROGRAMS_BINARY_DIR "/minsker/minsker";
const std::string kDevice = DRIVE_RUN_DEVICE;

// The parameters are not in the member order of emulated_feature, which is code, current, data.
// Data comes before the flag here so that the common case, a current feature, can leave the flag
// out.
emulated_feature feature(uint16_t code, std::vector<uint8_t> data = {},
                         bool current = true) {
  return emulated_feature{code, current, std::move(data)};
}

// Random Readable: block size and blocking, big-endian.
emulated_feature random_readable(uint32_t block, uint16_t blocking) {
  // For a 2048-byte block and a blocking of 16 the bytes are 00 00 08 00 00 10 00 00. With the
  // 4-byte descriptor header this feature takes 12 bytes of the feature list, a length the residue
  // check of the device probe counts on.
  return feature(0x0010, {uint8_t(block >> 24), uint8_t(block >> 16),
                          uint8_t(block >> 8), uint8_t(block),
                          uint8_t(blocking >> 8), uint8_t(blocking), 0, 0});
}

// Tail of the lister's transcript after a successful run. The counters stay at zero because
// listing sessions moves no sectors, so a stray read or write by the lister would show up here as
// a mismatch.
const char kStatistics[] =
    "Disc access statistics\n"
    "\tsector reads          0  (0 Kbyte)\n"
    "\tsector written        0  (0 Kbyte)\n"
    "\tswitches              0\n";

// The write parameters page as sent with MODE SELECT(10): the 8-byte
// header, then page 5 with the given bytes set.
std::vector<uint8_t> page5(std::vector<std::pair<int, int>> bytes) {
  // Offsets in the argument count from the start of the page, not of the list: {1, 0x32} lands in
  // byte 9. That value is the page length, 50, so the list is 8 + 2 + 50 = 60 bytes. Offsets must
  // stay below 52, and bytes not named stay zero, so a comparison with this list also proves the
  // rest of the page clear.
  std::vector<uint8_t> list(60);
  for (auto [at, v] : bytes) list[8 + at] = uint8_t(v);
  return list;
}

// Fixture for tests that run a program against an emulated drive. It skips where the emulation
// cannot run, owns the scratch directory the runs work in, and offers minsker(), which runs the
// lister and makes the checks common to its runs.
class DriveE2eTest : public testing::Test {
 protected:
  void SetUp() override {
    // An empty string means the emulation is available. Otherwise the text is the reason and the
    // test is skipped, whereas a lister that was not built is a failure: without it there is
    // nothing to test.
    std::string why = drive_run_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(access(kMinsker.c_str(), X_OK), 0) << kMinsker;
    ASSERT_FALSE(dir_.path().empty());
  }

  // Runs the lister on the emulated device and returns what it left behind. The exit status is
  // left to the caller, because some drives are meant to be refused. The checks are EXPECTs since
  // a function that returns a value cannot use ASSERT, so a caller gets a result even after one of
  // them has failed.
  drive_run_result minsker(const emulated_drive_config& config) {
    drive_run_result r;
    EXPECT_EQ(drive_run(kMinsker, {kDevice}, config, dir_.path(), &r), 0);
    // The program opened the drive once and closed it again, also when
    // the open failed.
    EXPECT_FALSE(r.log.empty());
    // front() and back() are undefined on an empty vector; an empty log has already been reported
    // by the line before.
    if (!r.log.empty()) {
      EXPECT_EQ(r.log.front(), "open");
      EXPECT_EQ(r.log.back(), "close");
      EXPECT_EQ(std::count(r.log.begin(), r.log.end(), "open"), 1);
    }
    // Sanitizer reports are looked for by their text. The undefined behaviour sanitizer prints
    // "runtime error" and by default lets the program go on, so the exit status alone need not
    // reveal it.
    EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
    return r;
  }

  image_temp_dir dir_;
};

TEST_F(DriveE2eTest, MultiSessionCdrWrittenIncrementally) {
  emulated_drive_config c;
  c.profile = 0x09;
  c.features = {random_readable(2048, 1), feature(0x0020, {}, false),
                feature(0x0021), feature(0x002D)};
  // The last written sector, one before the next writable address 16607 of the open track.
  c.last_lba = 16606;
  // The low two bits, 01, give the disc state and the next two, also 01, the state of the last
  // session.
  c.disc_status = 0x05;  // appendable disc, last session incomplete
  c.first_track = 1;
  c.num_sessions = 2;
  c.last_track = 3;
  // Session 1 closed; session 2 holds a closed track and, after the 7
  // link blocks of incremental writing, the open track being written.
  c.tracks = {
      {1, 1, 0, 3000, 0, 0, 0, false},
      {2, 2, 14400, 2000, 0, 0, 0, false},
      {3, 2, 16407, 283593, 283393, 32, 16607, true},
  };
  drive_run_result r = minsker(c);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // The lister numbers sessions from 0, so session 2 of the drive is printed as Session 1. It
  // spans both of its tracks: it starts with track 2 at 14400 and ends with track 3 at 16407 +
  // 283593 = 300000, which makes 285600 sectors. Next writable address, free blocks and packet
  // size are those of the open track. Of its sectors 16607 - 16407 = 200 are written, leaving
  // 283393 free.
  EXPECT_EQ(r.out,
            "Opening device " + kDevice + "\n"
            "Device has MMC profile 0x09\n"
            "Disc info for disc in device " + kDevice + "\n"
            "\tMMC profile        : CD-R recordable\n"
            "\tsequential         : yes\n"
            "\trecordable         : yes\n"
            "\terasable           :  no\n"
            "\tblankable          :  no\n"
            "\tformattable        :  no\n"
            "\trewritable         :  no\n"
            "\tmount raineer      :  no\n"
            "\tpacket writing     :  no\n"
            "\tstrict overwrite   :  no\n"
            "\tblocking number    : 1\n"
            "\tdisc state         : incomplete (appendable)\n"
            "\tlast session state : incomplete\n"
            "\tsectorsize         : 2048\n"
            "\tNumber of sessions     2\n"
            "\tSession 0\n"
            "\t\tstart  at         0\n"
            "\t\tends   at         3000\n"
            "\t\tlength for        3000\n"
            "\t\tnext writable at  0\n"
            "\t\tfree blocks       0\n"
            "\t\tpacket size       0\n"
            "\n"
            "\tSession 1\n"
            "\t\tstart  at         14400\n"
            "\t\tends   at         300000\n"
            "\t\tlength for        285600\n"
            "\t\tnext writable at  16607\n"
            "\t\tfree blocks       283393\n"
            "\t\tpacket size       32\n"
            "\n" +
                std::string(kStatistics));

  // Every track was asked for by number; incremental writing was set up
  // with variable packets; no sector was moved.
  auto tracks = r.commands(0x52);
  // Fatal, because the loop below indexes three commands.
  ASSERT_EQ(tracks.size(), 3u);
  for (int i = 0; i < 3; i++) {
    // Byte 1 set to 1 selects addressing by track number; bytes 4 and 5 are then the low half of
    // that number, high byte first.
    EXPECT_EQ(tracks[i][1], 0x01);
    EXPECT_EQ((tracks[i][4] << 8) | tracks[i][5], i + 1);
  }
  ASSERT_EQ(r.data_out().size(), 1u);
  // Byte 3 is 0xC5 with bit 0x20 clear, which means packets of variable length; the DVD+RW test
  // expects the same byte with that bit set. Since page5() zeroes what is not named, no packet
  // size may be sent here.
  EXPECT_EQ(r.data_out()[0],
            page5({{0, 5}, {1, 0x32}, {2, 0x40}, {3, 0xC5}, {4, 8}}));
  EXPECT_TRUE(r.commands(0x28).empty());
  EXPECT_TRUE(r.commands(0xAA).empty());

  // What reached the sg driver: each command with its direction, buffer
  // and timeout, in the order of opening.
  struct want {
    // One expected SG_IO request: the first byte of the command, the transfer direction as the log
    // words it, the buffer length in bytes and the timeout in milliseconds. In the table, 0x46
    // appears twice because a 32-byte request for the feature list comes before the full one of
    // 1024 bytes, and 0x52 appears once for each of the three tracks. MODE SELECT, 0x55, is the
    // only command that sends data and the only one with the shorter timeout.
    uint8_t opcode;
    const char* direction;
    uint32_t length, timeout;
  } wants[] = {
      {0x12, "in", 96, 30000},   {0x12, "in", 96, 30000},
      {0x46, "in", 32, 30000},   {0x25, "in", 8, 30000},
      {0x46, "in", 1024, 30000}, {0x51, "in", 12, 30000},
      {0x52, "in", 36, 30000},   {0x52, "in", 36, 30000},
      {0x52, "in", 36, 30000},   {0x55, "out", 60, 3000},
  };
  auto requests = r.requests();
  // The sizes must agree before the loop, which uses one index for both lists. An additional or
  // missing command fails here.
  ASSERT_EQ(requests.size(), std::size(wants));
  for (size_t i = 0; i < requests.size(); i++) {
    // Adds the position in the sequence to failure messages, since the same opcode occurs more
    // than once.
    SCOPED_TRACE(i);
    ASSERT_FALSE(requests[i].cdb.empty());
    EXPECT_EQ(requests[i].cdb[0], wants[i].opcode);
    EXPECT_EQ(requests[i].direction, wants[i].direction);
    EXPECT_EQ(requests[i].length, wants[i].length);
    EXPECT_EQ(requests[i].timeout, wants[i].timeout);
  }
}

TEST_F(DriveE2eTest, DvdPlusRwWrittenInPackets) {
  emulated_drive_config c;
  c.profile = 0x1A;
  c.features = {random_readable(2048, 16), feature(0x0020), feature(0x0023),
                feature(0x002A, {0x01, 0, 0, 0})};
  // The address of the last sector, so the disc holds 2295104 sectors. That is the length of the
  // one track and a whole number of 16-sector blocks.
  c.last_lba = 2295103;
  // In binary 11110: the low bits 10 say the disc is full, the next two, 11, that the last session
  // is complete, and bit 4 that the medium is erasable.
  c.disc_status = 0x1E;  // erasable, full, complete
  c.tracks = {{1, 1, 0, 2295104, 0, 16, 0, false}};
  drive_run_result r = minsker(c);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "Opening device " + kDevice + "\n"
            "Device has MMC profile 0x1a\n"
            "Disc info for disc in device " + kDevice + "\n"
            "\tMMC profile        : DVD+RW rewritable\n"
            "\tsequential         :  no\n"
            "\trecordable         : yes\n"
            "\terasable           :  no\n"
            "\tblankable          : yes\n"
            "\tformattable        : yes\n"
            "\trewritable         : yes\n"
            "\tmount raineer      :  no\n"
            "\tpacket writing     : yes\n"
            "\tstrict overwrite   :  no\n"
            "\tblocking number    : 16\n"
            "\tdisc state         : full (not appendable)\n"
            "\tlast session state : complete/closed disc\n"
            "\tsectorsize         : 2048\n"
            "\tNumber of sessions     1\n"
            "\tSession 0\n"
            "\t\tstart  at         0\n"
            "\t\tends   at         2295104\n"
            "\t\tlength for        2295104\n"
            "\t\tnext writable at  0\n"
            "\t\tfree blocks       0\n"
            "\t\tpacket size       16\n"
            "\n" +
                std::string(kStatistics));
  // Fixed packets of the blocking, mode 2 form 1, CD-ROM XA session.
  ASSERT_EQ(r.data_out().size(), 1u);
  // Byte 3 is 0xC5 of the variable-packet case plus the fixed-packet bit 0x20. Byte 13 is the low
  // end of the big-endian packet size, here 16 sectors. Byte 4 chooses the sector layout and byte
  // 8 the session format.
  EXPECT_EQ(r.data_out()[0], page5({{0, 5}, {1, 0x32}, {2, 0x00}, {3, 0xE5},
                                    {4, 10}, {8, 0x20}, {13, 16}}));
}

TEST_F(DriveE2eTest, DriveWithoutDiscInformationReadsTheToc) {
  emulated_drive_config c;
  c.profile = 0x08;
  c.features = {random_readable(2048, 1)};
  // Without disc information the lister has to rebuild the sessions from the full TOC, the only
  // source of session limits left to it.
  c.has_disc_info = false;
  c.last_lba = 89849;
  // Session range given in the TOC header; both sessions have entries in the list below.
  c.toc_first_session = 1;
  c.toc_last_session = 2;
  // Session 1: track 1 at 00:02:00, lead-out at 10:00:00, and a B0 entry;
  // session 2: track 2 at 12:30:00, lead-out at 20:00:00.
  c.toc = {
      {1, 1, 0, 0xA0, 1, 0, 0},   {1, 1, 0, 0xA1, 1, 0, 0},
      {1, 1, 0, 0xA2, 10, 0, 0},  {1, 1, 0, 0x01, 0, 2, 0},
      {1, 5, 0, 0xB0, 12, 0, 0},  {2, 1, 0, 0xA0, 2, 0, 0},
      {2, 1, 0, 0xA1, 2, 0, 0},   {2, 1, 0, 0xA2, 20, 0, 0},
      {2, 1, 0, 0x02, 12, 30, 0},
  };
  drive_run_result r = minsker(c);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // TOC times are minutes, seconds and frames, 75 frames to the second, and sector 0 lies at
  // 00:02:00, frame 150. Session 1 therefore ends at 10 * 60 * 75 - 150 = 44850, its lead-out, and
  // session 2 starts at (12 * 60 + 30) * 75 - 150 = 56100. The B0 entry is no track; it yields
  // only the notice above the table.
  EXPECT_EQ(r.out,
            "Opening device " + kDevice + "\n"
            "Device has MMC profile 0x08\n"
            "UDF: ignoring B0 Q channel : next writeable address; pre MMC3 "
            "device; fix me\n"
            "Disc info for disc in device " + kDevice + "\n"
            "\tMMC profile        : CD-ROM\n"
            "\tsequential         :  no\n"
            "\trecordable         :  no\n"
            "\terasable           :  no\n"
            "\tblankable          :  no\n"
            "\tformattable        :  no\n"
            "\trewritable         :  no\n"
            "\tmount raineer      :  no\n"
            "\tpacket writing     :  no\n"
            "\tstrict overwrite   :  no\n"
            "\tblocking number    : 32\n"
            "\tdisc state         : full (not appendable)\n"
            "\tlast session state : complete/closed disc\n"
            "\tsectorsize         : 2048\n"
            "\tNumber of sessions     2\n"
            "\tSession 0\n"
            "\t\tstart  at         0\n"
            "\t\tends   at         44850\n"
            "\t\tlength for        44850\n"
            "\t\tnext writable at  0\n"
            "\t\tfree blocks       0\n"
            "\t\tpacket size       0\n"
            "\n"
            "\tSession 1\n"
            "\t\tstart  at         56100\n"
            "\t\tends   at         89849\n"
            "\t\tlength for        33749\n"
            "\t\tnext writable at  0\n"
            "\t\tfree blocks       0\n"
            "\t\tpacket size       0\n"
            "\n" +
                std::string(kStatistics));
  // Header first, then the whole TOC; a read-only disc gets no page.
  auto tocs = r.commands(0x43);
  ASSERT_EQ(tocs.size(), 2u);
  // Bytes 7 and 8 are the allocation length. The first request takes just the 4-byte header, whose
  // length field tells how much to ask for; the second adds nine entries of 11 bytes, 103 bytes in
  // all.
  EXPECT_EQ((tocs[0][7] << 8) | tocs[0][8], 4);
  EXPECT_EQ((tocs[1][7] << 8) | tocs[1][8], 4 + 9 * 11);
  EXPECT_TRUE(r.commands(0x55).empty());
}

TEST_F(DriveE2eTest, DeviceWithoutScsiPassThroughIsAPlainDisc) {
  emulated_drive_config c;
  // SG_IO now fails with ENOTTY, whose message is the "Inappropriate ioctl for device" in the
  // output below. The lister must not give up: it treats the device as a plain disc and exits with
  // 0.
  c.answers_scsi = false;
  drive_run_result r = minsker(c);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            " UDF: no explicit support for disc devices yet for this "
            "operating system.\n: Inappropriate ioctl for device\n"
            "Trying readonly access...\n: Inappropriate ioctl for device\n"
            "UDF: warning... reading/writing on 'disc' device\n");
  EXPECT_NE(r.out.find("Opening device " + kDevice +
                       "\nGot error executing SCSI command, assuming IDE "
                       "disc\nDisc info for disc in device "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\trecordable         :  no\n"), std::string::npos);
  // With no SCSI replies there is no size to report, so the session is expected to end at 0.
  EXPECT_NE(r.out.find("\t\tends   at         0\n"), std::string::npos);
}

// A CD-R whose sectors are those of an image made by mkudffs for CD-R:
// the lister sees the open track, and the sectors read through the drive,
// by READ(10) and through its block device, are the image's.
class DriveE2eImageTest : public DriveE2eTest {
 protected:
  void SetUp() override {
    DriveE2eTest::SetUp();
    // GTEST_SKIP in the base class returns only from the base SetUp(). Without this check the
    // set-up would go on and make an image for a test that is already skipped.
    if (IsSkipped()) return;
    if (image_find_tool("mkudffs").empty()) GTEST_SKIP() << "no mkudffs";
    image_ = dir_.path() + "/cdr.img";
    std::string log;
    ASSERT_EQ(image_make_mkudffs(image_, "--media-type=cdr", 1000, &log), 0)
        << log;
    // This copy is taken before a program has run on the drive, so tests that write can compare
    // the image file with its earlier content.
    ASSERT_EQ(image_read_file(image_, &bytes_), 0);
    // Describes the image as an appendable CD-R with room for 1000 sectors, the size also given to
    // mkudffs. The image file holds only the written part.
    ASSERT_TRUE(drive_run_cdr_config(image_, 1000, &config_));
  }
  std::string image_;
  std::vector<uint8_t> bytes_;
  emulated_drive_config config_;
};

TEST_F(DriveE2eImageTest, SessionOfTheImageAndItsSectors) {
  // Sectors count from 0, so the number of sectors in the file is also the first address not yet
  // written. The lister should show it as the next writable address, with 1000 - written blocks
  // free.
  uint32_t written = static_cast<uint32_t>(bytes_.size() / 2048);
  drive_run_result r = minsker(config_);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  std::string w = std::to_string(written), free = std::to_string(1000 - written);
  // Only parts of the transcript are compared, with the numbers that depend on the image filled in
  // from its size.
  EXPECT_NE(r.out.find("\tMMC profile        : CD-R recordable\n"
                       "\tsequential         : yes\n"
                       "\trecordable         : yes\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\tdisc state         : incomplete (appendable)\n"
                       "\tlast session state : incomplete\n"
                       "\tsectorsize         : 2048\n"
                       "\tNumber of sessions     1\n"
                       "\tSession 0\n"
                       "\t\tstart  at         0\n"
                       "\t\tends   at         1000\n"
                       "\t\tlength for        1000\n"
                       "\t\tnext writable at  " + w + "\n"
                       "\t\tfree blocks       " + free + "\n"),
            std::string::npos)
      << r.out;

  // The anchor at sector 256 and the sector after it through the drive's
  // block device, as a program that reads the device node gets them (in
  // blocks of a page: dd asks for page-aligned buffers of its block size,
  // which a sanitizer runtime refuses for smaller sizes).
  drive_run_result dd;
  // Skipping 128 blocks of 4096 bytes gives offset 524288, which is 256 * 2048, and one such block
  // covers sectors 256 and 257.
  ASSERT_EQ(drive_run("/bin/dd",
                      {"if=" + kDevice, "bs=4096", "skip=128", "count=1",
                       "status=none"},
                      config_, dir_.path(), &dd),
            0);
  EXPECT_EQ(dd.status, 0) << dd.err;
  EXPECT_EQ(dd.out, std::string(reinterpret_cast<const char*>(bytes_.data()) +
                                     256 * 2048,
                                 4096));
  // The log entry names offset and length. It shows that the bytes came through a descriptor of
  // the emulated device.
  EXPECT_NE(std::find(dd.log.begin(), dd.log.end(), "read 524288 4096"),
            dd.log.end());
  // Guards the comparison above against an image with nothing at that place: the low byte of the
  // little-endian tag identifier must be there.
  EXPECT_EQ(bytes_[256 * 2048], 2);  // TAGID_ANCHOR

  // Written through the device node, the sectors land in the image.
  std::string page(4096, 'W');
  // The page goes in as standard input. Seeking 5 blocks of 4096 bytes puts it at offset 20480,
  // over sectors 10 and 11, well before the anchor. With notrunc dd does not cut its output off at
  // that point, which would lose the rest of the image.
  ASSERT_EQ(drive_run("/bin/dd",
                      {"of=" + kDevice, "bs=4096", "seek=5", "count=1",
                       "conv=notrunc", "status=none"},
                      config_, dir_.path(), &dd, page),
            0);
  EXPECT_EQ(dd.status, 0) << dd.err;
  std::vector<uint8_t> after;
  ASSERT_EQ(image_read_file(image_, &after), 0);
  // Equal sizes show that the write did not lengthen or shorten the image, and they keep the
  // three-iterator std::equal below within bytes_.
  ASSERT_EQ(after.size(), bytes_.size());
  EXPECT_EQ(std::string(after.begin() + 5 * 4096, after.begin() + 6 * 4096),
            page);
  EXPECT_TRUE(std::equal(after.begin() + 6 * 4096, after.end(),
                         bytes_.begin() + 6 * 4096));
}

TEST_F(DriveE2eImageTest, DumperMountsTheImageThroughTheDrive) {
  const std::string tollary = PROGRAMS_BINARY_DIR "/tollary/tollary";
  // Unlike the lister, whose absence fails the fixture, the dumper is optional here.
  if (access(tollary.c_str(), X_OK) != 0) GTEST_SKIP() << "no " << tollary;
  drive_run_result r;
  // Goes straight to drive_run(), so the open and close checks of minsker() are not applied to
  // this program.
  ASSERT_EQ(drive_run(tollary, {kDevice}, config_, dir_.path(), &r), 0);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos) << r.err;
  // The VAT at the end of the written track makes the virtual mapping.
  EXPECT_NE(r.out.find("contains logical volume `LinuxUDF`"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("as virtual partition"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\tsector written        0  (0 Kbyte)\n"),
            std::string::npos);
  // Every sector came through READ(10), none through the descriptor.
  EXPECT_FALSE(r.commands(0x28).empty());
  EXPECT_TRUE(r.commands(0xAA).empty());
  // compare() limits itself to the length of the line, so entries shorter than five characters are
  // simply unequal.
  for (const std::string& line : r.log)
    EXPECT_NE(line.compare(0, 5, "read "), 0) << line;
}

// What a program sees of the device node, at the level of system calls:
// a block device with an sg driver whose SG_IO fills status, sense data
// and residue as the kernel does, and whose descriptors read the medium.
const char kDeviceProbe[] = R"py(
import ctypes, errno, fcntl, os, stat
class sg_io_hdr(ctypes.Structure):
    _fields_ = [("interface_id", ctypes.c_int), ("dxfer_direction", ctypes.c_int),
                ("cmd_len", ctypes.c_ubyte), ("mx_sb_len", ctypes.c_ubyte),
                ("iovec_count", ctypes.c_ushort), ("dxfer_len", ctypes.c_uint),
                ("dxferp", ctypes.c_void_p), ("cmdp", ctypes.c_void_p),
                ("sbp", ctypes.c_void_p), ("timeout", ctypes.c_uint),
                ("flags", ctypes.c_uint), ("pack_id", ctypes.c_int),
                ("usr_ptr", ctypes.c_void_p), ("status", ctypes.c_ubyte),
                ("masked_status", ctypes.c_ubyte), ("msg_status", ctypes.c_ubyte),
                ("sb_len_wr", ctypes.c_ubyte), ("host_status", ctypes.c_ushort),
                ("driver_status", ctypes.c_ushort), ("resid", ctypes.c_int),
                ("duration", ctypes.c_uint), ("info", ctypes.c_uint)]
libc = ctypes.CDLL(None, use_errno=True)
dev = "/dev/sr-emul"
fd = os.open(dev, os.O_RDWR)
print("block device", stat.S_ISBLK(os.stat(dev).st_mode),
      stat.S_ISBLK(os.fstat(fd).st_mode), os.fstat(fd).st_blksize)
version = ctypes.c_int(0)
print("sg version", libc.ioctl(fd, 0x2282, ctypes.byref(version)), version.value)
def sg(cdb, length, sense_room=32, interface=ord("S")):
    h = sg_io_hdr()
    c = (ctypes.c_ubyte * len(cdb))(*cdb)
    data = (ctypes.c_ubyte * max(length, 1))()
    sense = (ctypes.c_ubyte * 32)()
    h.interface_id, h.dxfer_direction = interface, -3
    h.cmd_len, h.cmdp = len(cdb), ctypes.addressof(c)
    h.dxfer_len, h.dxferp = length, ctypes.addressof(data)
    h.mx_sb_len, h.sbp = sense_room, ctypes.addressof(sense)
    h.timeout = 30000
    r = libc.ioctl(fd, 0x2285, ctypes.byref(h))
    return r, ctypes.get_errno(), h, bytes(data), bytes(sense)
r, e, h, data, sense = sg([0x12, 0, 0, 0, 96, 0], 96)
print("inquiry", r, h.status, h.resid, h.sb_len_wr, data[0])
r, e, h, data, sense = sg([0x46, 0, 0, 0, 0, 0, 0, 4, 0, 0], 1024)
print("short reply resid", h.resid, "profile", data[7])
r, e, h, data, sense = sg([0x51, 0, 0, 0, 0, 0, 0, 0, 12, 0], 12)
print("failure", r, h.status, h.masked_status, h.driver_status, h.info,
      h.sb_len_wr, sense[0], sense[2], sense[12])
r, e, h, data, sense = sg([0x51, 0, 0, 0, 0, 0, 0, 0, 12, 0], 12, 8)
print("sense cut to", h.sb_len_wr)
r, e, h, data, sense = sg([0x12, 0, 0, 0, 96, 0], 96, 32, ord("X"))
print("wrong interface", r, errno.errorcode[e])
try:
    fcntl.ioctl(fd, 0x5331, 0)
except OSError as x:
    print("other ioctl", errno.errorcode[x.errno])
print("size", os.lseek(fd, 0, os.SEEK_END))
fd2 = os.dup(fd)
os.lseek(fd, 256 * 2048, os.SEEK_SET)
print("dup at", os.lseek(fd2, 0, os.SEEK_CUR), os.read(fd2, 4).hex())
os.close(fd)
print("after close", os.pread(fd2, 4, 256 * 2048).hex())
os.close(fd2)
)py";

// Runs the probe script under the preloaded emulation and compares its whole output, one line for
// each property of the node. Changing a print in the script means changing the expected text here
// too.
TEST_F(DriveE2eImageTest, DeviceNodeAsTheKernelPresentsIt) {
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no python3";
  // Sense key 3 with additional code 0x11. Only command 0x51 fails, so the probe's other commands
  // still answer normally.
  config_.failing[0x51] = {0x03, 0x11, 0x00};  // unrecovered read error
  // The feature list is 8 bytes of header, Random Readable (4 + 8 bytes)
  // and two features without data: the residue is the rest of 1024.
  drive_run_result r;
  // The interpreter is no program of ours: a sanitizer runtime preloaded
  // into it is not to judge its leaks.
  ASSERT_EQ(drive_run("/usr/bin/python3", {"-c", kDeviceProbe}, config_,
                      dir_.path(), &r, "", {"ASAN_OPTIONS=detect_leaks=0"}),
            0);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // A failed command does not fail the ioctl: it returns 0 and the header tells the story. Status
  // 2 is CHECK CONDITION, masked status is that value shifted right by one, driver status 8 says
  // sense data is present, and 18 bytes of it were written. Sense bytes 112, 3 and 17 are 0x70,
  // the key and 0x11. With room for 8 bytes, only 8 are written. The residue is 996. After dup()
  // both descriptors share one offset, 524288, and closing the first leaves the second usable.
  EXPECT_EQ(r.out,
            "block device True True 2048\n"
            "sg version 0 30536\n"
            "inquiry 0 0 0 0 5\n"
            "short reply resid " + std::to_string(1024 - 8 - 12 - 4 - 4) +
                " profile 9\n"
                "failure 0 2 1 8 1 18 112 3 17\n"
                "sense cut to 8\n"
                "wrong interface -1 ENOSYS\n"
                "other ioctl ENOTTY\n"
                "size " + std::to_string(bytes_.size()) + "\n"
                "dup at 524288 02000300\n"
                "after close 02000300\n");
}

TEST_F(DriveE2eImageTest, SectorsThroughMmcCommandsComeFromTheImage) {
  // The same configuration in process, through the library's READ(10)
  // and WRITE(12), on a FIFO so that the descriptor is no regular file.
  std::string fifo = dir_.path() + "/drive";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Serves the path inside this process for as long as the object lives, so it is created before
  // the disc is opened and outlives the close.
  emulated_drive drive(fifo, config_);
  ASSERT_EQ(drive.medium_error(), 0);
  // udf_verbose is global to the process. It is silenced for this test and put back afterwards, so
  // that later tests find it as it was.
  int saved = udf_verbose;
  udf_verbose = 0;
  udf_discinfo* disc = nullptr;
  // Keeps the library's own messages out of the test output until GetCapturedStdout() below ends
  // the capture.
  testing::internal::CaptureStdout();
  ASSERT_EQ(udf_open_disc(fifo.c_str(), &disc), 0);
  // The write uses a filling of 0x77 so that the sector can be recognised in the image file
  // afterwards.
  std::vector<uint8_t> sector(2048), back(2048, 0x77);
  EXPECT_EQ(udf_read_physical_sectors(disc, 256, 1, nullptr, sector), 0);
  EXPECT_TRUE(std::equal(sector.begin(), sector.end(),
                         bytes_.begin() + 256 * 2048));
  // The last sector is the VAT's; the one after it was never written.
  uint32_t written = static_cast<uint32_t>(bytes_.size() / 2048);
  // The address equals the number of sectors in the image, one past the last. The library must
  // report ENOENT rather than success with an unfilled buffer.
  EXPECT_EQ(udf_read_physical_sectors(disc, written, 1, nullptr, sector),
            ENOENT);
  // Written sectors land in the image file.
  EXPECT_EQ(udf_write_physical_sectors(disc, 20, 1, nullptr, back), 0);
  // The disc is closed before the image file is read back for the comparison.
  udf_close_disc(disc);
  testing::internal::GetCapturedStdout();
  udf_verbose = saved;
  std::vector<uint8_t> after;
  ASSERT_EQ(image_read_file(image_, &after), 0);
  ASSERT_EQ(after.size(), bytes_.size());
  EXPECT_TRUE(std::equal(back.begin(), back.end(), after.begin() + 20 * 2048));
  unlink(fifo.c_str());
}

// Sessions listed in a transcript, and the count it announces.
void expect_table_consistent(const std::string& out) {
  size_t at = out.find("\tNumber of sessions     ");
  // A run that ended before the table, such as one with a refused drive, has no count and nothing
  // to check.
  if (at == std::string::npos) return;
  // 24 is the length of the searched text: the tab, "Number of sessions" and five blanks. atoi()
  // stops at the line end. Changing the label means changing this number.
  int announced = atoi(out.c_str() + at + 24);
  EXPECT_GE(announced, 0);
  // The session table holds 100 entries, so a larger count would mean a drive's claim was taken
  // over unchecked.
  EXPECT_LE(announced, 100);
  int blocks = 0;
  // The tab and the capital S keep the count line and "last session state" from matching. Stepping
  // on by one character is enough to pass the current match.
  for (size_t p = out.find("\tSession "); p != std::string::npos;
       p = out.find("\tSession ", p + 1))
    blocks++;
  EXPECT_EQ(blocks, announced);
}

TEST_F(DriveE2eTest, MisbehavingDrivesStayWithinTheTable) {
  struct row {
    // One misbehaving drive. The setup function changes a sound configuration, and status is the
    // exit code expected of the lister. An empty err demands that nothing at all is written to
    // standard error, while an empty out means the transcript is not searched.
    const char* name;
    void (*setup)(emulated_drive_config*);
    int status;
    std::vector<std::string> err;  // fragments, in order
    std::string out;               // a fragment of the transcript
  };
  const row rows[] = {
      {"short disc information",
       [](emulated_drive_config* c) {
         // The length field 0x000A promises ten more bytes, but the reply ends after three. The
         // session count of 1 in the last byte must not be trusted, as the reply is incomplete;
         // the lister shows none.
         c->raw_replies[0x51] = {0x00, 0x0A, 0x0E, 0x01, 0x01};
       },
       0, {}, "\tNumber of sessions     0\n"},
      {"disc information claiming 300 sessions",
       [](emulated_drive_config* c) {
         // Three faults at once: a count beyond the table of 100, a second track with session
         // number 0, and a last track of 3 although only two exist, so that the request for the
         // third fails.
         c->num_sessions = 300;
         c->last_track = 3;
         c->tracks = {{1, 1, 0, 100, 0, 0, 0, false},
                      {2, 0, 5, 5, 0, 0, 0, false}};
       },
       0,
       {"Drive reports 300 sessions; using the first 100\n",
        "Track 2 claims session 0; track ignored\n",
        "While reading track info: Input/output error\n"},
       "\tNumber of sessions     99\n"},
      {"oversized track information",
       [](emulated_drive_config* c) {
         // The lister asks for 36 bytes of track information, and this reply is 200 long. The
         // filler 0xEE turns a field read from the wrong place into an absurd number in place of a
         // harmless zero.
         std::vector<uint8_t> t(200, 0xEE);
         t[0] = 0xFF, t[1] = 0xFF;                   // length
         t[3] = 1, t[33] = 0;                        // session 1
         t[7] = 0;                                   // no next writable
         // Clears start, next writable address, free blocks and packet size along with the track
         // size, whose low bytes are then set to 0x03E8 = 1000. Starting at 0, the session ends at
         // 1000.
         for (int i = 8; i < 28; i++) t[i] = 0;
         t[26] = 0x03, t[27] = 0xE8;                 // 1000 blocks
         c->raw_replies[0x52] = t;
       },
       0, {}, "\t\tends   at         1000\n"},
      {"feature list that never advances",
       [](emulated_drive_config* c) {
         // The header claims almost 4 GiB of features. The zeros after it read as descriptors with
         // code 0 and no data, 4 bytes each, and steps of 4 from offset 8 reach exactly offset
         // 1016.
         std::vector<uint8_t> f(1024);
         f[0] = 0xFF, f[1] = 0xFF, f[2] = 0xFF, f[3] = 0xF0;
         f[7] = 0x09;
         uint8_t cut[] = {0x00, 0x20, 0x01, 0xFF};  // runs past the reply
         // This feature is marked current but claims 255 bytes of data where only 4 bytes of the
         // reply remain. It must not count, which is why the transcript is expected to say the
         // disc is not rewritable.
         std::copy(std::begin(cut), std::end(cut), f.begin() + 1016);
         c->raw_replies[0x46] = f;
         c->tracks = {{1, 1, 0, 100, 0, 0, 0, false}};
       },
       0, {"Feature list of the drive does not advance"},
       "\trewritable         :  no\n"},
      {"drive ignoring the allocation length",
       [](emulated_drive_config* c) {
         // The drive sends full replies however little was asked for. Only the requested part may
         // be used, and the table must come out as for a well-behaved drive: track 2 starts at
         // 700, is 300 long and ends at 1000, with 10 sectors written and 290 free.
         c->ignores_allocation_length = true;
         c->disc_status = 0x05;
         c->num_sessions = 2;
         c->last_track = 2;
         c->tracks.push_back({2, 2, 700, 300, 290, 16, 710, true});
         // Whole TOC and track replies run into the buffers as well.
         c->toc = {{1, 1, 0, 0xA2, 10, 0, 0}, {1, 1, 0, 0x01, 0, 2, 0}};
       },
       0, {},
       "\tSession 1\n"
       "\t\tstart  at         700\n"
       "\t\tends   at         1000\n"
       "\t\tlength for        300\n"
       "\t\tnext writable at  710\n"
       "\t\tfree blocks       290\n"
       "\t\tpacket size       16\n"},
      {"empty feature list",
       [](emulated_drive_config* c) { c->raw_replies[0x46] = {}; },
       0, {}, "\tMMC profile        : Unknown[0] profile\n"},
      {"TOC claiming 200 sessions",
       [](emulated_drive_config* c) {
         // Forces the way through the TOC, whose header claims the longest possible reply and
         // sessions 1 to 200.
         c->has_disc_info = false;
         std::vector<uint8_t> toc = {0xFF, 0xFF, 1, 200};
         // A single lead-out entry for session 150, a number inside the claimed range but beyond
         // the 100 entries of the table. Using it as an index unchecked would write outside.
         uint8_t entry[11] = {150, 0x14, 0, 0xA2, 0, 0, 0, 0, 1, 0, 0};
         toc.insert(toc.end(), entry, entry + 11);
         c->raw_replies[0x43] = toc;
         c->last_lba = 999;
       },
       0, {"Drive reports 200 sessions"}, "\tNumber of sessions     100\n"},
      {"zero block length",
       [](emulated_drive_config* c) { c->block_length = 0; },
       0, {"sector size 0"}, "\tsectorsize         : 2048\n"},
      {"block length of 1 GiB",
       [](emulated_drive_config* c) { c->block_length = 1u << 30; },
       0,
       {"Drive reports sector size 1073741824; assuming sector size 2048\n"},
       "\tsectorsize         : 2048\n"},
      {"empty INQUIRY reply",
       [](emulated_drive_config* c) { c->raw_replies[0x12] = {}; },
       0, {"UDF: warning... reading/writing on 'disc' device\n"},
       "\tMMC profile        : Unknown[0] profile\n"},
      {"tape drive",
       [](emulated_drive_config* c) { c->device_type = 1; },
       1,
       {"Device type 0x01 not suitable for mass storage\n",
        "Error during classification of disc; skipping disc\n",
        "Can't open my device : No such device\n"},
       ""},
      {"INQUIRY answered only once",
       [](emulated_drive_config* c) { c->inquiry_answers = 1; },
       1,
       {"Device claims to be SCSI but does NOT respond to inquiry!\n",
        "Can't open my device : No such device\n"},
       ""},
      {"neither disc information nor TOC",
       [](emulated_drive_config* c) {
         // Both sources of session data are gone: disc information is not offered and the TOC
         // request fails, which reaches the lister as an input/output error. Opening must then
         // fail.
         c->has_disc_info = false;
         c->failing[0x43] = {0x03, 0x11, 0x00};  // unrecovered read error
       },
       1,
       {"TOC reading of sessions failed: Input/output error\n",
        "Can't get disc info", "Can't open my device : No such device\n"},
       ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    emulated_drive_config c;
    // The sound drive each row starts from: a CD-R with one closed track of 500 sectors. It is
    // built anew for each row, and setup() runs last so that its changes win.
    c.profile = 0x09;
    c.features = {feature(0x0021)};
    c.tracks = {{1, 1, 0, 500, 0, 0, 0, false}};
    r.setup(&c);
    drive_run_result run = minsker(c);
    EXPECT_EQ(run.status, r.status) << run.out << run.err;
    // Searching resumes after the last match, so the fragments must appear in the given order. A
    // missing fragment leaves the position alone, and the ones after it are still looked for.
    size_t at = 0;
    for (const std::string& fragment : r.err) {
      size_t found = run.err.find(fragment, at);
      EXPECT_NE(found, std::string::npos) << fragment << "\nin\n" << run.err;
      if (found != std::string::npos) at = found + fragment.size();
    }
    if (r.err.empty()) {
      EXPECT_EQ(run.err, "");
    }
    if (!r.out.empty()) {
      EXPECT_NE(run.out.find(r.out), std::string::npos) << run.out;
    }
    expect_table_consistent(run.out);
    // A successful run ends with the full statistics; a refused drive was never opened as a disc,
    // so not even their heading may appear.
    if (r.status == 0) {
      EXPECT_NE(run.out.find(kStatistics), std::string::npos) << run.out;
    } else {
      EXPECT_EQ(run.out.find("Disc access statistics"), std::string::npos);
    }
  }
}

// Uses TEST instead of the fixture, as it only converts text and needs no emulated device. It
// therefore also runs where the drive tests are skipped.
TEST(DriveConfigTest, TextFormRoundTripsAndNamesBadLines) {
  emulated_drive_config c;
  c.answers_scsi = false;
  c.inquiry_answers = 2;
  c.profile = 0x1A;
  c.features = {random_readable(2048, 16), feature(0x0020, {}, false)};
  c.has_capacity = false;
  c.disc_status = 0x1E;
  c.num_sessions = 3;
  c.last_track = 4;
  c.tracks = {{1, 1, 0, 10, 1, 2, 0, false}, {4, 3, 50, 60, 7, 8, 55, true}};
  c.track_info_length = 26;
  c.toc = {{2, 5, 0, 0xB0, 1, 2, 3}};
  c.toc_first_session = 2;
  c.toc_last_session = 9;
  c.toc_short_entries = 1;
  c.sector_size = 512;
  c.num_sectors = 77;
  // Blanks in the name must survive, so the file name cannot be read as a single word.
  c.image = "/tmp/a name with blanks.img";
  c.failing[0x35] = {0x02, 0x04, 0x08};
  c.busy_replies = 3;
  c.raw_replies[0x51] = std::vector<uint8_t>(70, 0xAB);
  // An empty reply differs from no entry at all: it makes the drive answer with no bytes. The text
  // form has to keep the two apart.
  c.raw_replies[0x12] = {};
  c.ignores_allocation_length = true;
  emulated_drive_config back;
  std::string error;
  ASSERT_TRUE(
      emulated_drive_parse_config(emulated_drive_format_config(c), &back,
                                  &error))
      << error;
  // Compares whole configurations, so a field lost or altered on its way through the text form
  // fails here.
  EXPECT_EQ(back, c);

  // Defaults stand for what is not given; comments and blank lines pass.
  ASSERT_TRUE(emulated_drive_parse_config(
      "# a CD-R\n\n  profile 0x09\nfeature 0x21 current\nreply 0x52 00 1c "
      "0102\n",
      &back, &error))
      << error;
  EXPECT_EQ(back.profile, 0x09);
  // back still held the two features of the round trip. Exactly one is expected now, which shows
  // that parsing replaces the target and does not add to it.
  EXPECT_EQ(back.features, std::vector<emulated_feature>{feature(0x0021)});
  // The bytes were written as "00 1c 0102": pairs of digits may stand apart or together.
  EXPECT_EQ(back.raw_replies[0x52], (std::vector<uint8_t>{0, 0x1C, 1, 2}));
  EXPECT_EQ(back.device_type, 5);

  struct bad {
    const char* text;
    const char* error;
  } bads[] = {
      {"profile 0x09\nprofil 9\n", "line 2: unknown key 'profil'"},
      {"profile 0x10000\n", "line 1: bad profile '0x10000'"},
      {"track 1 1 0\n", "line 1: missing size"},
      {"scsi maybe\n", "line 1: expected yes or no, not 'maybe'"},
      {"reply 0x46 0a0\n", "line 1: odd number of hexadecimal digits"},
      {"reply 0x46 zz\n", "line 1: bad hexadecimal byte 'zz'"},
      {"busy 1 2\n", "line 1: unexpected '2'"},
      {"image\n", "line 1: missing file name"},
  };
  for (const bad& b : bads) {
    SCOPED_TRACE(b.text);
    emulated_drive_config untouched;
    // A marker to show that a failed parse leaves its target alone. The first text makes this
    // matter: its valid line sets profile 0x09 before the bad one is reached.
    untouched.profile = 0x42;
    EXPECT_FALSE(emulated_drive_parse_config(b.text, &untouched, &error));
    EXPECT_EQ(error, b.error);
    EXPECT_EQ(untouched.profile, 0x42);
  }
}

TEST_F(DriveE2eTest, UnusableConfigurationFailsTheOpen) {
  std::string path = dir_.path() + "/broken.conf";
  ASSERT_EQ(image_write_file(path, {'p', 'r', 'o', 'f', 'i', 'l', 'e', '\n'}),
            0);
  drive_run_result r;
  // Passes the file as it is, since a configuration object could not express this mistake.
  // minsker() is not used here, as it takes such an object.
  ASSERT_EQ(drive_run_config_file(kMinsker, {kDevice}, path, dir_.path(), &r),
            0);
  EXPECT_EQ(r.status, 1);
  // The first line comes from the preloaded emulation and names the file and its line. The others
  // come from the lister, whose open fails with ENXIO, so a broken configuration cannot pass for
  // an empty or absent drive.
  EXPECT_EQ(r.err,
            "sg_preload: " + path + ": line 1: missing profile\n"
            "Failure to open device or file: No such device or address\n"
            "Can't open my device : No such device or address\n");
}

}  // namespace
