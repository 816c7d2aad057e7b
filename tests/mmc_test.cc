// MMC classification, session table, mode pages, controls and sector
// transfers against the emulated drive.
#include "udf/disc/udf_mmc.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>

#include "support/emulated_drive.h"
#include "udf/disc/udf_disc.h"
#include "udf/disc/udf_dump_disc.h"
#include "platform/output.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Serves both as the emulated drive's name and as the disc's device name; the two have to stay
// equal for the disc's commands to reach the drive.
const char kDrive[] = "emulated:mmc";

// Pass `current` as false for a feature the drive lists but does not have active on the loaded
// disc; the first row of the classification table depends on that difference.
emulated_feature feature(uint16_t code, std::vector<uint8_t> data = {},
                         bool current = true) {
  return emulated_feature{code, current, std::move(data)};
}

// Random Readable: block size and blocking, big-endian.
emulated_feature random_readable(uint32_t block, uint16_t blocking) {
  // For example random_readable(2048, 16) gives the bytes 00 00 08 00 00 10 00 00.
  return feature(0x0010, {uint8_t(block >> 24), uint8_t(block >> 16),
                          uint8_t(block >> 8), uint8_t(block),
                          uint8_t(blocking >> 8), uint8_t(blocking), 0, 0});
}

// Calls the MMC functions directly on a bare udf_discinfo, without opening a device. A test
// installs a drive with drive() first, then calls classify() or disc_info(), which leave the
// captured text in out_ and err_. A test that skips classify() has to set by hand the class,
// profile and flags it relies on.
class MmcTest : public testing::Test {
 protected:
  void SetUp() override {
    // udf_verbose is a global of the library, so its old value is put back in TearDown. At level 3
    // classification prints an extra line, which would upset exact comparisons of out_.
    saved_verbose_ = udf_verbose;
    udf_verbose = 1;
    disc_ = std::make_unique<udf_discinfo>();
    disc_->device.name = kDrive;
  }
  void TearDown() override { udf_verbose = saved_verbose_; }

  // Replaces the current drive, so a reference returned by an earlier call dangles afterwards. The
  // config is taken by value: later changes to the caller's copy need another drive() call, while
  // changes through config() act on the installed drive.
  emulated_drive& drive(emulated_drive_config config) {
    // Without this the new drive would be constructed while the old one of the same name still
    // existed, since the assignment destroys the old one only afterwards.
    drive_.reset();
    drive_ = std::make_unique<emulated_drive>(kDrive, std::move(config));
    return *drive_;
  }

  // Classifies, capturing both streams.
  int classify() {
    // Captures cannot be nested, so both are closed again before returning, whatever the result.
    // out_ and err_ are overwritten on each call and hold the text of the last one only.
    CaptureStdout();
    CaptureStderr();
    int error = udf_mmc_classify_disc(disc_.get());
    out_ = GetCapturedStdout();
    err_ = GetCapturedStderr();
    return error;
  }
  // Works on the disc_ fields as they stand and does not reset them, so consecutive calls in a
  // test also show what the function clears itself.
  int disc_info() {
    CaptureStdout();
    CaptureStderr();
    int error = udf_mmc_get_disc_info(disc_.get());
    out_ = GetCapturedStdout();
    err_ = GetCapturedStderr();
    return error;
  }

  std::unique_ptr<udf_discinfo> disc_;
  std::unique_ptr<emulated_drive> drive_;
  std::string out_, err_;
  int saved_verbose_ = 1;
};

// One profile with its features, and the class and flags they should lead to.
struct classify_row {
  const char* name;
  uint16_t profile;
  std::vector<emulated_feature> features;
  int disc_class;
  int sequential, recordable, rewritable, packet, blockingnr;
};

// The class follows the profile, while the flags also depend on which features are current. CD-R
// lists 0x0020 as not current and so stays non-rewritable; MO has it current and becomes
// rewritable. `packet` is expected only in the row whose blocking is above 1. For profile 7 the
// read-only marking wins over the current 0x0020.
TEST_F(MmcTest, ProfilesAndCurrentFeaturesGiveClassAndFlags) {
  const classify_row rows[] = {
      {"CD-R incremental", 0x09,
       {feature(0x0021), feature(0x0020, {}, false)},  // not current
       DISC_CLASS_CD, 1, 1, 0, 0, 1},
      {"DVD+RW", 0x1A,
       {random_readable(2048, 16), feature(0x0020)},
       DISC_CLASS_DVD, 0, 1, 1, 1, 16},
      {"DVD-RW restricted", 0x13, {feature(0x0026)}, DISC_CLASS_DVD, 0, 1, 1,
       0, 1},
      {"CD-ROM", 0x08, {random_readable(2048, 1)}, DISC_CLASS_CD, 0, 0, 0, 0,
       1},
      {"MO", 0x03, {feature(0x0020)}, DISC_CLASS_MO, 0, 1, 1, 0, 1},
      {"BD-R", 0x41, {feature(0x0021)}, DISC_CLASS_BD, 1, 1, 0, 0, 1},
      {"unrecognised", 0x07, {feature(0x0020)}, DISC_CLASS_CD, 0, 0, 0, 0, 1},
  };
  for (const classify_row& r : rows) {
    SCOPED_TRACE(r.name);
    emulated_drive_config c;
    c.profile = r.profile;
    c.features = r.features;
    emulated_drive& d = drive(c);
    *disc_ = udf_discinfo();
    // Assigning a fresh udf_discinfo also wiped the device name, so it has to be set again before
    // each run.
    disc_->device.name = kDrive;
    ASSERT_EQ(classify(), 0) << err_;
    EXPECT_EQ(disc_->scsi_device_type, 5);
    EXPECT_EQ(disc_->mmc_profile, r.profile);
    EXPECT_EQ(disc_->disc_class, r.disc_class);
    EXPECT_EQ(disc_->sequential, r.sequential);
    EXPECT_EQ(disc_->recordable, r.recordable);
    EXPECT_EQ(disc_->rewritable, r.rewritable);
    EXPECT_EQ(disc_->packet, r.packet);
    EXPECT_EQ(disc_->blockingnr, r.blockingnr);
    EXPECT_EQ(disc_->sector_size, 2048);
    // No row lists feature 0x0028, the one that makes classification send a mode page.
    EXPECT_TRUE(d.mode_pages().empty());
    if (r.profile == 0x07)
      EXPECT_EQ(err_,
                "Not recognized MMC profile 7 encountered, marking readonly\n");
    else
      EXPECT_EQ(err_, "");
  }
}

TEST_F(MmcTest, RemovableDiskProfileIsAPlainDisc) {
  emulated_drive_config c;
  c.profile = 0x02;
  c.features = {feature(0x0020), feature(0x0028)};  // MRW would send page 3
  emulated_drive& d = drive(c);
  ASSERT_EQ(classify(), 0);
  // The features must not be applied for this profile: if they were, 0x0028 would leave a page in
  // mode_pages().
  EXPECT_EQ(disc_->disc_class, DISC_CLASS_DISC);
  EXPECT_EQ(out_, "SCSI disc detected; treating like normal disc device\n");
  EXPECT_TRUE(d.mode_pages().empty());
}

TEST_F(MmcTest, MountRainierSendsPageThree) {
  emulated_drive_config c;
  c.profile = 0x0A;
  c.features = {feature(0x0028), feature(0x0020)};
  emulated_drive& d = drive(c);
  ASSERT_EQ(classify(), 0);
  EXPECT_EQ(disc_->mount_rainier, 1);
  ASSERT_EQ(d.mode_pages().size(), 1u);
  // An 8-byte mode parameter header, left zero, then the page: its code 3, its length 6 and six
  // zero bytes, 8 + 2 + 6 = 16 in all.
  std::vector<uint8_t> expected(16);
  expected[8] = 0x03;
  expected[9] = 6;
  EXPECT_EQ(d.mode_pages()[0], expected);
  EXPECT_EQ(d.commands(0x55)[0][1], 0x10);  // page format

  // The presence of the key makes the opcode fail; the empty value gives no sense bytes. `d` is
  // still the installed drive, so the change takes effect at once.
  d.config().failing[0x55] = {};
  *disc_ = udf_discinfo();
  disc_->device.name = kDrive;
  EXPECT_EQ(classify(), EIO);
  EXPECT_EQ(err_, "While WRTITING parameter page 3: Input/output error\n");
}

// Types 0 and 14 become writable plain discs, 4 and 7 read-only ones, and 3 is refused. The -1
// entries are placeholders, as class and flags are compared only for accepted types.
TEST_F(MmcTest, DeviceTypesAndUnansweredInquiry) {
  struct row {
    uint8_t type;
    int result, disc_class, recordable;
    const char* err;
  } rows[] = {
      {0, 0, DISC_CLASS_DISC, 1, ""},
      {14, 0, DISC_CLASS_DISC, 1, ""},
      {4, 0, DISC_CLASS_DISC, 0, ""},
      {7, 0, DISC_CLASS_DISC, 0, ""},
      {3, ENOENT, -1, -1, "Device type 0x03 not suitable for mass storage\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(int(r.type));
    emulated_drive_config c;
    c.device_type = r.type;
    drive(c);
    *disc_ = udf_discinfo();
    disc_->device.name = kDrive;
    EXPECT_EQ(classify(), r.result);
    EXPECT_EQ(err_, r.err);
    // Checked for the refused type too: the type is recorded before it is judged.
    EXPECT_EQ(disc_->scsi_device_type, r.type);
    if (r.result == 0) {
      EXPECT_EQ(disc_->disc_class, r.disc_class);
      EXPECT_EQ(disc_->recordable, r.recordable);
      EXPECT_EQ(disc_->rewritable, r.recordable);
      EXPECT_EQ(disc_->sector_size, 2048);
    }
  }

  // A device that answers no SCSI at all is not an error to report: it gets its own result code,
  // no message, and the class of a fresh udf_discinfo stays.
  emulated_drive_config silent;
  silent.answers_scsi = false;
  drive(silent);
  *disc_ = udf_discinfo();
  disc_->device.name = kDrive;
  EXPECT_EQ(classify(), UDF_MMC_NOT_SCSI);
  EXPECT_EQ(disc_->disc_class, DISC_CLASS_FILE);  // left as it was
  EXPECT_EQ(err_, "");

  emulated_drive_config once;
  // Classification sends more than one inquiry. Here the first succeeds, so the device counts as
  // SCSI, and the next one going unanswered is a real failure.
  once.inquiry_answers = 1;  // the probe only
  drive(once);
  EXPECT_EQ(classify(), ENOENT);
  EXPECT_EQ(err_, "Device claims to be SCSI but does NOT respond to inquiry!\n");
}

TEST_F(MmcTest, FeatureListLongerThanOneReplyIsReadInFull) {
  emulated_drive_config c;
  c.profile = 0x09;
  // Vendor features of 200 data bytes each push the ones that matter past
  // the first 1024 bytes of the list, which is ascending as a drive's is.
  for (uint16_t code = 0x0001; code <= 0x0006; code++)
    c.features.push_back(feature(code, std::vector<uint8_t>(200, 0xEE)));
  // Each vendor feature takes 4 + 200 bytes. After the 8-byte header four of them end at byte 824
  // and the fifth would end at 1028, so neither this feature nor the next can be in the first
  // 1024-byte reply.
  c.features.push_back(random_readable(2048, 32));
  c.features.push_back(feature(0x0021));
  emulated_drive& d = drive(c);
  ASSERT_EQ(classify(), 0) << err_;
  EXPECT_EQ(disc_->sequential, 1);
  EXPECT_EQ(disc_->recordable, 1);
  EXPECT_EQ(disc_->blockingnr, 32);
  EXPECT_EQ(disc_->packet, 1);
  auto calls = d.commands(0x46);
  ASSERT_EQ(calls.size(), 3u);  // the probe and two calls of the walk
  // Bytes 2 and 3 of the command are the feature code to start from. Feature 5 was cut off, so the
  // walk resumes at 4, the last one it received whole.
  EXPECT_EQ((calls[2][2] << 8) | calls[2][3], 4);  // from the last whole one
  for (const auto& cdb : d.commands(0x46))
    EXPECT_LE((cdb[7] << 8) | cdb[8], 1024);
}

TEST_F(MmcTest, NonsensicalFeatureRepliesStayBounded) {
  // A list that claims more than it holds and never gets further; a
  // descriptor whose length runs past the reply; a zero blocking.
  std::vector<uint8_t> reply(1024);
  // The header claims a length of 0xFFFFFFF0, far beyond the 1024 bytes present; bytes 6 and 7
  // give profile 0x0009.
  reply[0] = 0xFF, reply[1] = 0xFF, reply[2] = 0xFF, reply[3] = 0xF0;
  reply[7] = 0x09;
  size_t p = 8;
  // A Random Readable descriptor marked current, with 8 data bytes: block size 0x0800 = 2048 and
  // blocking 0, which has to come out as blockingnr 1.
  uint8_t rr[] = {0x00, 0x10, 0x01, 0x08, 0x00, 0x00, 0x08, 0x00, 0, 0, 0, 0};
  std::copy(std::begin(rr), std::end(rr), reply.begin() + p);  // blocking 0
  p += sizeof(rr);
  uint8_t cut[] = {0x00, 0x20, 0x01, 0xFF};  // 255 data bytes: beyond 1024
  // The descriptor starts at byte 1016, leaving room for its 4-byte header and 4 of the 255 data
  // bytes it announces.
  p = 1024 - 8;
  std::copy(std::begin(cut), std::end(cut), reply.begin() + p);
  emulated_drive_config c;
  // The same raw reply answers each feature request, whatever start code is asked for, so the walk
  // makes no progress and has to stop by itself.
  c.raw_replies[0x46] = reply;
  emulated_drive& d = drive(c);
  ASSERT_EQ(classify(), 0);
  EXPECT_EQ(disc_->mmc_profile, 0x09);
  EXPECT_EQ(disc_->blockingnr, 1);
  EXPECT_EQ(disc_->packet, 0);
  EXPECT_EQ(disc_->rewritable, 0);  // the cut descriptor is not applied
  EXPECT_LE(d.commands(0x46).size(), 3u);
  EXPECT_NE(err_.find("does not advance"), std::string::npos) << err_;

  // An implausible sector size from READ CAPACITY falls back to 2048.
  emulated_drive_config z;
  // A drive that answers READ CAPACITY with a block length of 0, as opposed to one that fails the
  // command.
  z.block_length = 0;
  drive(z);
  *disc_ = udf_discinfo();
  disc_->device.name = kDrive;
  ASSERT_EQ(classify(), 0);
  EXPECT_EQ(disc_->sector_size, 2048);
  EXPECT_NE(err_.find("sector size 0"), std::string::npos) << err_;
}

TEST_F(MmcTest, FailedCapacityAndFeatureTable) {
  emulated_drive_config c;
  c.has_capacity = false;
  c.profile = 0x08;
  drive(c);
  ASSERT_EQ(classify(), 0);
  EXPECT_EQ(disc_->sector_size, 2048);
  EXPECT_EQ(err_, "Can't read CD recorded capacity; assuming sector size 2048 "
                  ": Input/output error");

  // `c` still has has_capacity false, so the capacity warning can be in err_ as well; that is why
  // the message is searched for and not compared whole.
  c.failing[0x46] = {};
  drive(c);
  EXPECT_EQ(classify(), EIO);
  EXPECT_NE(err_.find("While reading feature table : Input/output error\n"),
            std::string::npos)
      << err_;
  // disc_ was not reset after the first run with profile 8, so this also shows that a failed
  // classification leaves no stale profile.
  EXPECT_EQ(disc_->mmc_profile, 0);
}

TEST_F(MmcTest, VerboseThreePrintsTheProfile) {
  emulated_drive_config c;
  c.profile = 0x1A;
  drive(c);
  udf_verbose = 3;
  ASSERT_EQ(classify(), 0);
  EXPECT_EQ(out_, "Device has MMC profile 0x1a\n");
}

// A multi-session CD-R: three sessions, the third without a track.
emulated_drive_config three_sessions() {
  emulated_drive_config c;
  c.profile = 0x09;
  // 0x0E is binary 1110: the low two bits give disc state 2, the next two give last session state
  // 3.
  c.disc_status = 0x0E;  // full, last session complete
  c.first_track = 1;
  c.num_sessions = 3;
  c.last_track = 3;
  // Each row holds track, session, start, length, free blocks, packet size, next writable address
  // and whether that address is valid. Tracks 1 and 2 share session 1, track 3 is session 2, and
  // no row names session 3.
  c.tracks = {
      {1, 1, 0, 1000, 0, 32, 0, false},
      {2, 1, 1000, 500, 11, 16, 0, false},
      {3, 2, 11000, 2000, 22, 32, 13000, true},
  };
  return c;
}

TEST_F(MmcTest, TrackWalkFillsTheSessionTable) {
  drive(three_sessions());
  // Classification is skipped here, so the profile and class it would have stored are set by hand.
  disc_->mmc_profile = 0x09;
  disc_->disc_class = DISC_CLASS_CD;
  ASSERT_EQ(disc_info(), 0) << err_;
  EXPECT_EQ(disc_->disc_state, 2);
  EXPECT_EQ(disc_->last_session_state, 3);
  EXPECT_EQ(disc_->num_sessions, 2);  // the empty third one dropped
  EXPECT_EQ(disc_->session_start[0], 0);
  // Session 1 ends where its second track does: 1000 + 500. Its start comes from the first track,
  // while free blocks and packet size are those of track 2.
  EXPECT_EQ(disc_->session_end[0], 1500);
  EXPECT_EQ(disc_->free_blocks[0], 11u);  // the last track wins
  EXPECT_EQ(disc_->packet_size[0], 16u);
  EXPECT_EQ(disc_->session_start[1], 11000);
  EXPECT_EQ(disc_->session_end[1], 13000);
  EXPECT_EQ(disc_->next_writable[1], 13000u);
  EXPECT_EQ(disc_->link_blocks, 7);
  EXPECT_EQ(err_, "");

  // An appendable disc keeps its empty last session.
  emulated_drive_config open = three_sessions();
  // 0x05 is binary 0101: state 1 in both two-bit fields.
  open.disc_status = 0x05;  // incomplete disc, incomplete session
  drive(open);
  ASSERT_EQ(disc_info(), 0);
  EXPECT_EQ(disc_->num_sessions, 3);
  EXPECT_EQ(disc_->blankable, 0);
  // Only the profile changes between these two calls: the link blocks depend on it, 7 for CD-R and
  // 0 for DVD+RW.
  disc_->mmc_profile = 0x1A;
  ASSERT_EQ(disc_info(), 0);
  EXPECT_EQ(disc_->link_blocks, 0);
}

TEST_F(MmcTest, ShortTrackReplyUsesTheLowSessionByteOnly) {
  emulated_drive_config c = three_sessions();
  c.num_sessions = 1;
  c.last_track = 1;
  // 0x0101 is 257, whose low byte is 1. The high byte lies beyond a 28-byte reply, so the short
  // form must yield session 1.
  c.tracks = {{1, 0x0101, 0, 700, 0, 0, 0, false}};  // session 257 / 1
  c.track_info_length = 26;  // a 28-byte reply
  drive(c);
  disc_->disc_class = DISC_CLASS_CD;
  ASSERT_EQ(disc_info(), 0) << err_;
  EXPECT_EQ(disc_->session_end[0], 700);

  // The two bytes of the length field are not counted in it: 34 means a 36-byte reply, which
  // includes the high session byte.
  c.track_info_length = 34;  // the full reply: session 257, out of table
  drive(c);
  ASSERT_EQ(disc_info(), 0);
  // A session row starts out with this largest 32-bit value so that any real track start is lower;
  // with the only track ignored it is still there.
  EXPECT_EQ(disc_->session_start[0], 0x7FFFFFFF);
  EXPECT_EQ(err_, "Track 1 claims session 257; track ignored\n");
  EXPECT_EQ(disc_->num_sessions, 0);  // full disc, no track in the session
}

TEST_F(MmcTest, NonsensicalDiscInformationStaysInTheTable) {
  emulated_drive_config c;
  c.disc_status = 0x0E;
  c.num_sessions = 300;
  c.first_track = 1;
  c.last_track = 3;
  // Track 2 names session 0, though sessions count from 1, and track 3 is announced but has no
  // row, so reading it fails. Both are reported and neither makes the call fail.
  c.tracks = {{1, 1, 0, 100, 0, 0, 0, false}, {2, 0, 5, 5, 0, 0, 0, false}};
  drive(c);
  disc_->disc_class = DISC_CLASS_CD;
  ASSERT_EQ(disc_info(), 0);
  // 100 rows kept; the last has no track on this full disc and is dropped.
  EXPECT_EQ(disc_->num_sessions, 99);
  EXPECT_EQ(disc_->session_end[0], 100);
  EXPECT_EQ(err_,
            "Drive reports 300 sessions; using the first 100\n"
            "Track 2 claims session 0; track ignored\n"
            "While reading track info: Input/output error\n");

  // A reply that is too short leaves the rest of the buffer cleared.
  c.raw_replies[0x51] = {0x00, 0x0A, 0x0E, 0x01, 0x01};
  // Only 5 bytes arrive although the reply announces more: they give first track 1 and one
  // session, but the last track number lies after them and so reads as 0.
  drive(c);
  ASSERT_EQ(disc_info(), 0);
  // The previous call left 100 here, so the 0 also shows that the table is cleared on each call.
  EXPECT_EQ(disc_->session_end[0], 0);  // last track 0: no walk
  EXPECT_EQ(disc_->num_sessions, 0);    // so the one session is empty
}

// A pre-MMC drive: session 1 with track 1 at 00:02:00 and its lead-out at
// 79:59:74, plus a B0 entry.
emulated_drive_config old_cd() {
  emulated_drive_config c;
  c.has_disc_info = false;
  c.toc_first_session = 1;
  c.toc_last_session = 1;
  c.toc = {
      {1, 1, 0, 0xA0, 1, 0, 0},   {1, 1, 0, 0xA1, 1, 0, 0},
      {1, 1, 0, 0xA2, 79, 59, 74}, {1, 1, 0, 0x01, 0, 2, 0},
      {1, 5, 0, 0xB0, 80, 0, 0},
  };
  return c;
}

TEST_F(MmcTest, TocFallbackForDrivesOlderThanMmc) {
  emulated_drive_config c = old_cd();
  c.has_capacity = false;
  drive(c);
  disc_->disc_class = DISC_CLASS_CD;
  // Set beforehand so that the zeros expected below prove the fallback clears both flags.
  disc_->recordable = disc_->sequential = 1;
  ASSERT_EQ(disc_info(), 0);
  EXPECT_EQ(disc_->blockingnr, 32);
  EXPECT_EQ(disc_->recordable, 0);
  EXPECT_EQ(disc_->sequential, 0);
  EXPECT_EQ(disc_->disc_state, 2);
  EXPECT_EQ(disc_->last_session_state, 3);
  EXPECT_EQ(disc_->link_blocks, 7);
  EXPECT_EQ(disc_->num_sessions, 1);
  EXPECT_EQ(disc_->session_start[0], 0);
  // The lead-out 79:59:74 is (79 * 60 + 59) * 75 + 74 = 359999 frames, less the 150 frames of the
  // two-second offset. The track at 00:02:00 becomes sector 0 in the same way.
  EXPECT_EQ(disc_->session_end[0], 359849);
  EXPECT_EQ(out_, "UDF: ignoring B0 Q channel : next writeable address; pre "
                  "MMC3 device; fix me\n");
  EXPECT_EQ(err_, "Can't read CD recorded capacity, last session end might "
                  "not be OK : Input/output error\n");

  c.has_capacity = true;
  c.last_lba = 350000;
  emulated_drive& d = drive(c);
  ASSERT_EQ(disc_info(), 0);
  EXPECT_EQ(disc_->session_end[0], 350000);  // READ CAPACITY overrides
  auto tocs = d.commands(0x43);
  ASSERT_EQ(tocs.size(), 2u);
  // The TOC is asked for twice: first the 4-byte header alone to learn the length, then the header
  // with all five 11-byte entries.
  EXPECT_EQ((tocs[0][7] << 8) | tocs[0][8], 4);
  EXPECT_EQ((tocs[1][7] << 8) | tocs[1][8], 4 + 5 * 11);
  // The second request asks for minute:second:frame addresses, format 2 (the full TOC), starting
  // at session 1.
  EXPECT_EQ(tocs[1][1], 0x02);
  EXPECT_EQ(tocs[1][2], 0x02);
  EXPECT_EQ(tocs[1][6], 1);

  // The drive returns less than its header announced: the lead-out and
  // the B0 entry are missing.
  c.toc_short_entries = 2;
  drive(c);
  ASSERT_EQ(disc_info(), 0);
  // Both counts leave out the two bytes of the length field: 4 + 3 * 11 - 2 = 35 received, 4 + 5 *
  // 11 - 2 = 57 announced.
  EXPECT_EQ(err_, "Warning: device didn't return all data requested when "
                  "reading full TOC\nn\treturned 35 bytes instead of 57\n");
  // No note about B0 this time, as that entry did not arrive. The session end below still holds
  // because READ CAPACITY supplies it.
  EXPECT_EQ(out_, "");
  EXPECT_EQ(disc_->session_end[0], 350000);

  c.toc_short_entries = 0;
  c.failing[0x43] = {};
  drive(c);
  EXPECT_EQ(disc_info(), EIO);
  EXPECT_EQ(err_, "TOC reading of sessions failed: Input/output error\n");
}

TEST_F(MmcTest, NonsensicalTocStaysBounded) {
  // A header claiming 64 KiB of TOC with sessions 1..200, entries naming
  // session 150.
  std::vector<uint8_t> toc = {0xFF, 0xFF, 1, 200};
  // Point 0xA2 is a lead-out, so this entry would set the end of session 150, which has no row in
  // a table of 100.
  uint8_t entry[11] = {150, 0x14, 0, 0xA2, 0, 0, 0, 0, 1, 0, 0};
  toc.insert(toc.end(), entry, entry + 11);
  emulated_drive_config c;
  c.has_disc_info = false;
  c.raw_replies[0x43] = toc;
  c.last_lba = 999;
  emulated_drive& d = drive(c);
  disc_->disc_class = DISC_CLASS_CD;
  ASSERT_EQ(disc_info(), 0);
  EXPECT_EQ(disc_->num_sessions, 100);
  // READ CAPACITY sets the end of the last row kept, index 99, not of the 200th session the header
  // claims.
  EXPECT_EQ(disc_->session_end[99], 999);
  auto tocs = d.commands(0x43);
  ASSERT_EQ(tocs.size(), 2u);
  // The announced 0xFFFF + 2 = 65537 bytes are cut down to what the buffer holds.
  EXPECT_EQ((tocs[1][7] << 8) | tocs[1][8], 10000);  // the reply buffer
  EXPECT_NE(err_.find("Drive reports 200 sessions"), std::string::npos);

  // Sessions numbered backwards: no rows at all.
  c.raw_replies[0x43] = {0x00, 0x02, 5, 2};
  drive(c);
  ASSERT_EQ(disc_info(), 0);
  EXPECT_EQ(disc_->num_sessions, 0);
  EXPECT_NE(err_.find("TOC names sessions 5 to 2"), std::string::npos);
}

class MmcSectorTest : public MmcTest {
 protected:
  // Installs a 100-sector medium, sectors 0 to 99, that first gives `busy` busy replies. Class and
  // sector size are set by hand because the transfers are tested without classification. Each call
  // replaces the drive, so earlier references to it are dead.
  emulated_drive& medium(int busy = 0) {
    emulated_drive_config c;
    c.num_sectors = 100;
    c.busy_replies = busy;
    emulated_drive& d = drive(c);
    disc_->disc_class = DISC_CLASS_CD;
    disc_->sector_size = 2048;
    return d;
  }
};

TEST_F(MmcSectorTest, TransfersAreCutIn64KiBChunks) {
  emulated_drive& d = medium();
  std::vector<uint8_t> out(40 * 2048);
  // i * 7 alone repeats every 256 bytes and would make all sectors alike; adding the sector number
  // exposes sectors that were swapped or misplaced.
  for (size_t i = 0; i < out.size(); i++) out[i] = uint8_t(i * 7 + i / 2048);
  uint32_t done = 0;
  ASSERT_EQ(udf_mmc_write_sectors(disc_.get(), 10, 40, out.data(), &done), 0);
  EXPECT_EQ(done, 40u);
  auto writes = d.commands(0xAA);
  ASSERT_EQ(writes.size(), 2u);
  // Byte 5 is the low byte of the start sector and byte 9 that of the count. At 2048 bytes a
  // sector 64 KiB is 32 sectors, so 40 sectors from 10 become 32 from 10 and 8 from 42.
  EXPECT_EQ(writes[0][5], 10);
  EXPECT_EQ(writes[0][9], 32);  // 64 KiB
  EXPECT_EQ(writes[1][5], 42);
  EXPECT_EQ(writes[1][9], 8);

  std::vector<uint8_t> in(40 * 2048);
  ASSERT_EQ(udf_mmc_read_sectors(disc_.get(), 10, 40, in.data(), &done), 0);
  EXPECT_EQ(in, out);
  auto reads = d.commands(0x28);
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ((reads[0][7] << 8) | reads[0][8], 32);
  EXPECT_EQ(reads[1][5], 42);

  // Past the end of the medium: the first chunk arrives, then ENOENT.
  EXPECT_EQ(udf_mmc_read_sectors(disc_.get(), 60, 64, in.data(), &done),
            ENOENT);
  // The chunks are 60 to 91 and 92 to 123; the second runs past sector 99, and `done` counts only
  // what completed before it.
  EXPECT_EQ(done, 32u);
  EXPECT_EQ(udf_mmc_write_sectors(disc_.get(), 99, 2, out.data(), &done), EIO);
  // Sector 99 exists, but both sectors travel in one command that fails as a whole, so none is
  // counted.
  EXPECT_EQ(done, 0u);

  // Sectors beyond the 32-bit address of the commands are refused.
  size_t before = d.log().size();
  EXPECT_EQ(udf_mmc_read_sectors(disc_.get(), 1ull << 32, 1, in.data(), &done),
            ENOENT);
  // The start still fits into 32 bits but the second sector does not: the whole range is checked,
  // not just its first address.
  EXPECT_EQ(udf_mmc_read_sectors(disc_.get(), 0xFFFFFFFFull, 2, in.data(),
                                 &done),
            ENOENT);
  EXPECT_EQ(d.log().size(), before);
}

TEST_F(MmcSectorTest, BusyDriveIsAskedAgainButNotForever) {
  emulated_drive& d = medium(3);
  std::vector<uint8_t> buf(2048);
  ASSERT_EQ(udf_mmc_read_sectors(disc_.get(), 0, 1, buf.data(), nullptr), 0);
  // Three busy replies and the one that succeeds. The null pointer above shows that the count of
  // sectors done is optional.
  EXPECT_EQ(d.commands(0x28).size(), 4u);

  int saved = udf_mmc_busy_retries;
  // The retry limit is a global. Until it is restored below, use only EXPECT checks: a failing
  // ASSERT would return early and leave the limit at 5 for later tests.
  udf_mmc_busy_retries = 5;
  medium(1000);
  // Starts at a value other than 0 so that the check below proves it was written.
  uint32_t done = 7;
  EXPECT_EQ(udf_mmc_write_sectors(disc_.get(), 0, 1, buf.data(), &done), EIO);
  EXPECT_EQ(done, 0u);
  // The first attempt plus 5 retries. `d` went away with the drive that medium(1000) replaced,
  // hence the access through drive_.
  EXPECT_EQ(drive_->commands(0xAA).size(), 6u);
  udf_mmc_busy_retries = saved;
}

TEST_F(MmcTest, ControlsOnPlainAndMmcDiscs) {
  emulated_drive_config c;
  emulated_drive& d = drive(c);
  disc_->disc_class = DISC_CLASS_FILE;
  disc_->recordable = 1;
  EXPECT_EQ(udf_disc_unit_ready(disc_.get()), 1);
  EXPECT_EQ(udf_sync_disc_cache(disc_.get()), 0);
  EXPECT_EQ(udf_set_write_parameters(disc_.get(), 0), 0);
  disc_->disc_class = DISC_CLASS_DISC;
  EXPECT_EQ(udf_disc_unit_ready(disc_.get()), 1);
  EXPECT_TRUE(d.log().empty());  // plain discs get no commands

  disc_->disc_class = DISC_CLASS_CD;
  EXPECT_EQ(udf_disc_unit_ready(disc_.get()), 1);
  EXPECT_EQ(udf_sync_disc_cache(disc_.get()), 0);
  // Sense key, additional code and qualifier: 02/3A/00 is not ready with no medium present,
  // 03/0C/00 a write error on the medium.
  d.config().failing[0x00] = {0x02, 0x3A, 0x00};
  d.config().failing[0x35] = {0x03, 0x0C, 0x00};
  EXPECT_EQ(udf_disc_unit_ready(disc_.get()), 0);
  CaptureStderr();
  EXPECT_EQ(udf_sync_disc_cache(disc_.get()), EIO);
  EXPECT_EQ(GetCapturedStderr(),
            "While synchronising write cache: Input/output error\n");
}

TEST_F(MmcTest, WriteParametersPage) {
  emulated_drive& d = drive({});
  disc_->disc_class = DISC_CLASS_CD;
  disc_->recordable = 0;
  // A disc that is not recordable succeeds without any command being sent.
  EXPECT_EQ(udf_set_write_parameters(disc_.get(), 0), 0);
  EXPECT_TRUE(d.mode_pages().empty());

  disc_->recordable = 1;
  ASSERT_EQ(udf_set_write_parameters(disc_.get(), 0), 0);
  // The second argument adds 0x10 to byte 2 of the page: 0x40 in the first page expected below,
  // 0x50 in the second.
  ASSERT_EQ(udf_set_write_parameters(disc_.get(), 1), 0);
  disc_->packet = 1;
  disc_->blockingnr = 32;
  ASSERT_EQ(udf_set_write_parameters(disc_.get(), 1), 0);
  ASSERT_EQ(d.mode_pages().size(), 3u);
  // Compares a whole parameter list: an 8-byte header, the page's 2 leading bytes and 0x32 = 50
  // bytes more, 60 in all. Offsets count from the start of the page, and bytes not named must be
  // 0.
  auto expect_page = [&](const std::vector<uint8_t>& list,
                         std::vector<std::pair<int, int>> bytes) {
    std::vector<uint8_t> want(60);
    for (auto [at, v] : bytes) want[8 + at] = uint8_t(v);
    EXPECT_EQ(list, want);
  };
  expect_page(d.mode_pages()[0], {{0, 5}, {1, 0x32}, {2, 0x40}, {3, 0xC5},
                                  {4, 8}});
  expect_page(d.mode_pages()[1], {{0, 5}, {1, 0x32}, {2, 0x50}, {3, 0xC5},
                                  {4, 8}});
  // With packet writing on, byte 3 gains 0x20 and byte 13 carries blockingnr, 32. The 0x10 in byte
  // 2 comes from the argument 1 as before, but 0x40 is no longer set.
  expect_page(d.mode_pages()[2], {{0, 5}, {1, 0x32}, {2, 0x10}, {3, 0xE5},
                                  {4, 10}, {8, 0x20}, {13, 32}});
  auto cdb = d.commands(0x55)[0];
  EXPECT_EQ((cdb[7] << 8) | cdb[8], 60);

  d.config().failing[0x55] = {};
  CaptureStderr();
  EXPECT_EQ(udf_set_write_parameters(disc_.get(), 0), EIO);
  EXPECT_EQ(GetCapturedStderr(),
            "While WRTITING parameter page 5: Input/output error\n");
}

// What minsker does (open, report, close) with the drive behind a FIFO: a
// device node that is not a regular file, so opening hands it to the MMC
// unit, whose commands the emulated drive answers.
class MmcOpenTest : public testing::Test {
 protected:
  void SetUp() override {
    // Saved before the checks that can end SetUp early, because TearDown runs even then and
    // restores it.
    saved_verbose_ = udf_verbose;
    // A writable array, as mkdtemp replaces the X characters in place.
    char dir[] = "/tmp/mmc_open_XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    path_ = dir_ + "/cdrw";
    ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
  }
  void TearDown() override {
    udf_verbose = saved_verbose_;
    // The FIFO has to go first: rmdir removes only an empty directory.
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }
  std::string dir_, path_;
  int saved_verbose_ = 1;
};

TEST_F(MmcOpenTest, SessionListingOfAMultiSessionCdr) {
  emulated_drive_config c = three_sessions();
  // Blocking 1 leaves packet writing off, which is what the mode page byte checked below relies
  // on.
  c.features = {feature(0x0021), random_readable(2048, 1)};
  // Large enough for the transfers at sectors 13000 and 13001 further down.
  c.num_sectors = 20000;
  // Row 2 is the only track of the second session, which the listing calls Session 1 because it
  // counts from 0.
  c.tracks[2].free_blocks = 7000;
  // Takes the FIFO's path as its name and has to exist before the open, which already sends
  // commands to it.
  emulated_drive drive(path_, c);

  udf_verbose = 3;
  udf_discinfo* disc = nullptr;
  CaptureStdout();
  CaptureStderr();
  ASSERT_EQ(udf_open_disc(path_.c_str(), &disc), 0);
  udf_dump_discinfo(disc);
  std::string out = GetCapturedStdout();
  std::string err = GetCapturedStderr();
  EXPECT_EQ(err, "");
  EXPECT_NE(out.find("Device has MMC profile 0x09\n"), std::string::npos)
      << out;
  EXPECT_NE(out.find("\tsequential         : yes\n"
                     "\trecordable         : yes\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\tNumber of sessions     2\n"), std::string::npos);
  EXPECT_NE(out.find("\tSession 1\n"
                     "\t\tstart  at         11000\n"
                     "\t\tends   at         13000\n"
                     "\t\tlength for        2000\n"
                     "\t\tnext writable at  13000\n"
                     "\t\tfree blocks       7000\n"),
            std::string::npos)
      << out;
  // Opening sent the write parameters for incremental writing.
  ASSERT_EQ(drive.mode_pages().size(), 1u);
  EXPECT_EQ(drive.mode_pages()[0][8 + 3], 0xC5);

  // Sectors go through READ(10) and WRITE(12), and close reports them.
  std::vector<uint8_t> data(2 * 2048, 0x5A), back(2 * 2048);
  EXPECT_EQ(udf_write_physical_sectors(disc, 13000, 2, nullptr, data), 0);
  // Discards whatever the read prints, keeping it out of the test's own output.
  CaptureStdout();
  EXPECT_EQ(udf_read_physical_sectors(disc, 13000, 2, nullptr, back), 0);
  GetCapturedStdout();
  EXPECT_EQ(back, data);
  EXPECT_EQ(drive.commands(0xAA).size(), 1u);
  EXPECT_EQ(drive.commands(0x35).size(), 1u);  // cache synced before reading
  CaptureStdout();
  udf_close_disc(disc);
  // Two sectors of 2048 bytes each way make 4 Kbyte. The two switches come from one write followed
  // by one read.
  EXPECT_EQ(GetCapturedStdout(),
            "Disc access statistics\n"
            "\tsector reads          2  (4 Kbyte)\n"
            "\tsector written        2  (4 Kbyte)\n"
            "\tswitches              2\n");
}

TEST_F(MmcOpenTest, UnsuitableDriveFailsTheOpen) {
  emulated_drive_config c;
  c.device_type = 1;  // a tape
  emulated_drive drive(path_, c);
  // A non-null dummy, never dereferenced, so that the null check below proves a failed open clears
  // the pointer.
  udf_discinfo* disc = reinterpret_cast<udf_discinfo*>(1);
  CaptureStdout();
  CaptureStderr();
  EXPECT_EQ(udf_open_disc(path_.c_str(), &disc), ENODEV);
  GetCapturedStdout();
  std::string err = GetCapturedStderr();
  EXPECT_EQ(disc, nullptr);
  // Position 0 means the classification's own message has to come first; the general one from
  // opening may follow anywhere after it.
  EXPECT_EQ(err.find("Device type 0x01 not suitable for mass storage\n"), 0u)
      << err;
  EXPECT_NE(err.find("Error during classification of disc; skipping disc\n"),
            std::string::npos);
}

}  // namespace
