// Session cache: read-ahead, write-line gathering and write-out order,
// packet completion on strict-overwrite media, reporting of failed
// sectors, and the descriptor reader and writer by session sector.
//
// Every test runs on a real image file whose sectors carry their own
// number, through the fault-injecting seam under the physical I/O, with
// a recorder chained in front of it that logs every physical transfer.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/fault_injection.h"
#include "support/image_tools.h"
#include "udf/disc/udf_disc.h"
#include "udf/ondisc/udf_endian.h"
#include "udf/disc/udf_session_cache.h"
#include "udf/ondisc/udf_tag.h"
#include "platform/output.h"

namespace {

constexpr uint32_t SS = 2048;
constexpr uint32_t IMAGE_SECTORS = 600;

struct io {
  bool write;
  uint64_t start;
  uint32_t count;
  bool operator==(const io&) const = default;
};
std::ostream& operator<<(std::ostream& os, const io& t) {
  return os << (t.write ? "W " : "R ") << t.start << "+" << t.count;
}
io R(uint64_t start, uint32_t count) { return {false, start, count}; }
io W(uint64_t start, uint32_t count) { return {true, start, count}; }

// The recorder in front of the fault injector's hook.
std::vector<io>* recorded = nullptr;
udf_disc_io_hook_fn injector_hook = nullptr;
uint32_t recording_hook(const udf_discinfo* disc, bool is_write,
                        uint64_t start, uint32_t count) {
  recorded->push_back({is_write, start, count});
  return injector_hook(disc, is_write, start, count);
}

// The contents the image starts with: sector s holds s in its first
// four bytes and the byte s & 0xFF everywhere else.
std::vector<uint8_t> original(uint32_t s) {
  std::vector<uint8_t> v(SS, static_cast<uint8_t>(s));
  put_le32(v.data(), s);
  return v;
}
std::vector<uint8_t> filled(uint8_t byte) {
  return std::vector<uint8_t>(SS, byte);
}

// What a write callback saw.
struct failure {
  uint32_t arg0;
  uint32_t flags;
  int event;
  int error;
  uint8_t first_byte;
};
std::vector<failure>* failures = nullptr;
void note_failure(int event, udf_wrcallback* record, int error,
                  uint8_t* data) {
  failures->push_back({record->arg[0], record->flags, event, error, data[8]});
}

class SessionCache : public ::testing::Test {
 protected:
  void SetUp() override {
    udf_verbose = 0;
    dir_ = temp_.path();
    ASSERT_FALSE(dir_.empty());
    path_ = dir_ + "/image";
    std::ofstream f(path_, std::ios::binary);
    for (uint32_t s = 0; s < IMAGE_SECTORS; s++) {
      auto v = original(s);
      f.write(reinterpret_cast<const char*>(v.data()), v.size());
    }
    f.close();
    open_session();
    recorded = &log_;
    failures = &failed_;
    injector_hook = udf_disc_default_env()->io_hook;
    udf_disc_default_env()->io_hook = &recording_hook;
  }
  void TearDown() override {
    udf_disc_default_env()->io_hook = injector_hook;
    close_session();
  }

  void open_session() {
    ASSERT_EQ(udf_open_disc(path_.c_str(), &disc_), 0);
    session_ = std::make_unique<udf_session>();
    session_->disc = disc_;
    ASSERT_EQ(udf_init_session_cache(session_.get()), 0);
  }
  void close_session() {
    session_.reset();
    if (disc_) {
      testing::internal::CaptureStdout();  // the access statistics
      udf_close_disc(disc_);
      testing::internal::GetCapturedStdout();
      disc_ = nullptr;
    }
  }
  // A fresh disc record and an empty cache over the same image.
  void reopen() {
    close_session();
    open_session();
    log_.clear();
  }

  std::vector<uint8_t> read(uint64_t sector, uint32_t readahead = 1,
                            int expect = 0) {
    std::vector<uint8_t> v(SS);
    EXPECT_EQ(udf_read_session_sector(session_.get(), sector, "test", v,
                                      readahead),
              expect)
        << "sector " << sector;
    return v;
  }
  void write(uint64_t sector, const std::vector<uint8_t>& data,
             const udf_wrcallback* cb = nullptr) {
    EXPECT_EQ(udf_write_session_sector(session_.get(), sector, "test", data,
                                       UDF_C_USERDATA, cb),
              0)
        << "sector " << sector;
  }
  // The image's sector as the file holds it.
  std::vector<uint8_t> on_file(uint32_t sector) {
    std::vector<uint8_t> v(SS);
    FILE* f = fopen(path_.c_str(), "rb");
    EXPECT_NE(f, nullptr);
    fseek(f, static_cast<long>(sector) * SS, SEEK_SET);
    EXPECT_EQ(fread(v.data(), 1, SS, f), SS);
    fclose(f);
    return v;
  }
  // Overwrites bytes of the image behind the cache's back.
  void poke(uint64_t offset, const std::vector<uint8_t>& bytes) {
    FILE* f = fopen(path_.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    fseek(f, static_cast<long>(offset), SEEK_SET);
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
  }

  udf_fault_injector faults_;
  image_temp_dir temp_;
  std::string dir_, path_;
  udf_discinfo* disc_ = nullptr;
  std::unique_ptr<udf_session> session_;
  std::vector<io> log_;
  std::vector<failure> failed_;
};

TEST_F(SessionCache, ReadAheadFillsTheReadLineUpTo32Sectors) {
  EXPECT_EQ(read(100, 40), original(100));
  EXPECT_EQ(read(131), original(131));  // hit: 100-131 were read
  EXPECT_EQ(read(115), original(115));
  EXPECT_EQ(log_, (std::vector<io>{R(100, 32)}));
  EXPECT_EQ(read(132, 2), original(132));  // miss
  EXPECT_EQ(read(133), original(133));
  EXPECT_EQ(read(100), original(100));  // the line moved on
  EXPECT_EQ(log_, (std::vector<io>{R(100, 32), R(132, 2), R(100, 1)}));
}

TEST_F(SessionCache, FailedReadAheadFallsBackToTheSectorAlone) {
  // Read-ahead running off the end of the image.
  EXPECT_EQ(read(IMAGE_SECTORS - 2, 32), original(IMAGE_SECTORS - 2));
  // (the device layer asks again for what the file did not deliver)
  EXPECT_EQ(log_, (std::vector<io>{R(IMAGE_SECTORS - 2, 32),
                                   R(IMAGE_SECTORS, 30),
                                   R(IMAGE_SECTORS - 2, 1)}));
  // Only the sector itself is cached after the fallback.
  EXPECT_EQ(read(IMAGE_SECTORS - 1), original(IMAGE_SECTORS - 1));
  EXPECT_EQ(log_.back(), R(IMAGE_SECTORS - 1, 1));

  // A bad sector inside the window: the sector asked for still reads.
  faults_.fail_sector(UDF_FAULT_READ, 205, UDF_FAULT_ONCE);
  log_.clear();
  EXPECT_EQ(read(200, 32), original(200));
  EXPECT_EQ(log_, (std::vector<io>{R(200, 32), R(200, 1)}));

  // An unreadable sector gives the read's error and zeros.
  faults_.fail_sector(UDF_FAULT_READ, 300, UDF_FAULT_PERSISTENT);
  EXPECT_EQ(read(300, 8, ENOENT), filled(0));
  EXPECT_EQ(read(IMAGE_SECTORS, 1, ENOENT), filled(0));
}

TEST_F(SessionCache, ReadsSeeTheNewestCopyOfASector) {
  EXPECT_EQ(read(9, 4), original(9));  // read line 9-12
  write(10, filled(0xA1));
  EXPECT_EQ(read(10), filled(0xA1));  // from the write line
  write(12, filled(0xA2));
  EXPECT_EQ(read(8, 8), original(8));  // read line 8-15 around the writes
  write(200, filled(0xB0));            // the line moves on: 10, 12 go out
  EXPECT_EQ(read(11), original(11));  // still from the read line
  EXPECT_EQ(read(10), filled(0xA1));   // from the medium
  EXPECT_EQ(read(12), filled(0xA2));
  EXPECT_EQ(log_, (std::vector<io>{R(9, 4), R(8, 8), W(10, 1), W(12, 1),
                                   R(10, 1), R(12, 1)}));
}

TEST_F(SessionCache, WriteLineStartsAtTheFirstSectorAndGoesOutInSlotOrder) {
  write(12, filled(0xC2));
  write(10, filled(0xC0));  // before the line's start: a new line
  write(11, filled(0xC1));
  write(12, filled(0xC3));  // rewritten in place
  write(60, filled(0xD0));
  EXPECT_EQ(log_, (std::vector<io>{W(12, 1), W(10, 1), W(11, 1), W(12, 1)}));
  EXPECT_EQ(on_file(12), filled(0xC3));
  EXPECT_EQ(udf_sync_session_cache(session_.get()), 0);
  EXPECT_EQ(log_.back(), W(60, 1));
  EXPECT_EQ(udf_sync_session_cache(session_.get()), 0);  // nothing dirty
  EXPECT_EQ(log_.size(), 5u);

  // A full line goes out as one transfer.
  log_.clear();
  for (uint32_t s = 64; s < 96; s++) write(s, original(1000 + s));
  write(64, filled(0xE0));
  EXPECT_EQ(udf_sync_session_cache(session_.get()), 0);
  EXPECT_EQ(log_, (std::vector<io>{W(64, 32)}));
  EXPECT_EQ(on_file(64), filled(0xE0));
  EXPECT_EQ(on_file(95), original(1095));
}

TEST_F(SessionCache, StrictOverwriteCompletesTheAlignedPacket) {
  disc_->strict_overwrite = 1;
  write(70, filled(0x70));
  write(64, filled(0x64));
  EXPECT_TRUE(log_.empty());
  EXPECT_EQ(udf_sync_session_cache(session_.get()), 0);
  EXPECT_EQ(log_, (std::vector<io>{R(64, 32), W(64, 32)}));
  for (uint32_t s = 64; s < 96; s++) {
    auto want = s == 70 ? filled(0x70) : s == 64 ? filled(0x64) : original(s);
    EXPECT_EQ(on_file(s), want) << s;
  }
  // The completion read serves later reads of the packet.
  EXPECT_EQ(read(80), original(80));
  EXPECT_EQ(log_.size(), 2u);

  // A completion read that fails part way is done again sector by
  // sector: the packet goes out with the medium's own sectors, also those
  // after the failure, and only a sector that cannot be read at all is
  // written as zeros.
  faults_.fail_sector(UDF_FAULT_READ, 112, UDF_FAULT_ONCE);
  log_.clear();
  write(100, filled(0x99));
  testing::internal::CaptureStderr();
  EXPECT_EQ(udf_sync_session_cache(session_.get()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Error reading physical sectors for cache for line_w_start 96 ? : "
            "No such file or directory\n");
  std::vector<io> want = {R(96, 32)};
  for (uint32_t s = 96; s < 128; s++)
    if (s != 100) want.push_back(R(s, 1));
  want.push_back(W(96, 32));
  EXPECT_EQ(log_, want);
  EXPECT_EQ(on_file(111), original(111));
  EXPECT_EQ(on_file(100), filled(0x99));
  EXPECT_EQ(on_file(112), original(112));
  EXPECT_EQ(on_file(127), original(127));

  faults_.fail_sector(UDF_FAULT_READ, 140, UDF_FAULT_PERSISTENT);
  write(130, filled(0x13));
  testing::internal::CaptureStderr();
  EXPECT_EQ(udf_sync_session_cache(session_.get()), 0);
  testing::internal::GetCapturedStderr();
  faults_.reset();
  EXPECT_EQ(on_file(130), filled(0x13));
  EXPECT_EQ(on_file(139), original(139));
  EXPECT_EQ(on_file(140), filled(0));
  EXPECT_EQ(on_file(141), original(141));
  EXPECT_EQ(on_file(159), original(159));
}

TEST_F(SessionCache, FailedSectorsReachTheirCallbacksAndLeaveTheLine) {
  udf_wrcallback mine{&note_failure, {7, 0}, 0};
  write(10, filled(0x10), &mine);
  write(11, filled(0x11));  // no callback
  write(12, filled(0x12), &mine);
  write(13, filled(0x13));  // no callback
  faults_.fail_nth(UDF_FAULT_WRITE, 1, UDF_FAULT_PERSISTENT);
  testing::internal::CaptureStderr();
  write(60, filled(0x60), &mine);  // placed although the line failed
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "WARNING: error encountered with NULL callback function\n"
            "WARNING: error encountered with NULL callback function\n");
  ASSERT_EQ(failed_.size(), 2u);
  for (size_t i = 0; i < 2; i++) {
    EXPECT_EQ(failed_[i].event, UDF_WRCALLBACK_EVENT_WRITE_FAILED);
    EXPECT_EQ(failed_[i].error, EIO);
    EXPECT_EQ(failed_[i].arg0, 7u);
    EXPECT_EQ(failed_[i].flags, 0u);
  }
  EXPECT_EQ(failed_[0].first_byte, 0x10);
  EXPECT_EQ(failed_[1].first_byte, 0x12);
  EXPECT_EQ(log_, (std::vector<io>{W(10, 1), W(11, 1), W(12, 1), W(13, 1)}));

  // The failed sectors are gone from the cache: not served, not retried.
  faults_.reset();
  log_.clear();
  EXPECT_EQ(read(11), original(11));
  EXPECT_EQ(udf_sync_session_cache(session_.get()), 0);
  EXPECT_EQ(log_, (std::vector<io>{R(11, 1), W(60, 1)}));
  EXPECT_EQ(on_file(60), filled(0x60));
  EXPECT_EQ(failed_.size(), 2u);
}

TEST_F(SessionCache, FailedWriteOutIsReportedBySyncAndOnlyForOwnedSlots) {
  disc_->strict_overwrite = 1;
  udf_wrcallback mine{&note_failure, {1, 0}, 0};
  write(70, filled(0x70), &mine);
  faults_.fail_nth(UDF_FAULT_WRITE, 5, UDF_FAULT_ONCE);
  testing::internal::CaptureStderr();
  EXPECT_EQ(udf_sync_session_cache(session_.get()), EIO);
  // The 31 sectors filled in from the medium belong to nobody: no
  // warnings for them, one callback for the sector that was written.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(failed_.size(), 1u);
  EXPECT_EQ(failed_[0].first_byte, 0x70);
  // The line is empty: the next sync writes nothing, new writes go out.
  log_.clear();
  EXPECT_EQ(udf_sync_session_cache(session_.get()), 0);
  EXPECT_TRUE(log_.empty());
  write(71, filled(0x71));
  EXPECT_EQ(udf_sync_session_cache(session_.get()), 0);
  EXPECT_EQ(log_, (std::vector<io>{R(64, 32), W(64, 32)}));
  EXPECT_EQ(on_file(71), filled(0x71));
}

TEST_F(SessionCache, WritesThatCannotBePlacedAreRefused) {
  // A session whose cache could not be set up holds nothing.
  udf_session bare;
  bare.disc = disc_;
  auto data = filled(1);
  EXPECT_EQ(udf_write_session_sector(&bare, 10, "test", data, 0, nullptr),
            EIO);
  EXPECT_EQ(udf_read_session_sector(&bare, 10, "test", data, 1), EIO);
  // Neither does a cache whose lines no longer fit the sector size.
  disc_->sector_size = 4096;
  EXPECT_EQ(udf_write_session_sector(session_.get(), 10, "test",
                                     std::vector<uint8_t>(4096), 0, nullptr),
            EIO);
  disc_->sector_size = SS;
  // Sectors beyond what a line can address.
  EXPECT_EQ(udf_write_session_sector(session_.get(), 1ull << 32, "test",
                                     data, 0, nullptr),
            EIO);
  EXPECT_EQ(udf_read_session_sector(session_.get(), 1ull << 32, "test", data,
                                    1),
            EIO);
  // Short buffers.
  std::vector<uint8_t> shorter(SS - 1);
  EXPECT_EQ(udf_write_session_sector(session_.get(), 10, "test", shorter, 0,
                                     nullptr),
            EINVAL);
  EXPECT_EQ(udf_read_session_sector(session_.get(), 10, "test", shorter, 1),
            EINVAL);
  EXPECT_EQ(udf_sync_session_cache(session_.get()), 0);
  EXPECT_TRUE(log_.empty());
}

// An SBD with a bitmap of `bitmap_bytes` bytes, in a buffer of whole
// sectors.
std::vector<uint8_t> space_bitmap(uint32_t bitmap_bytes) {
  uint32_t len = 24 + bitmap_bytes;
  std::vector<uint8_t> d((len + SS - 1) / SS * SS, 0);
  udf_init_tag(d, TAGID_SBD, 3, 1);
  put_le32(d.data() + 16, bitmap_bytes * 8);
  put_le32(d.data() + 20, bitmap_bytes);
  for (uint32_t i = 0; i < bitmap_bytes; i++) d[24 + i] = uint8_t(i * 7);
  udf_set_tag_crc_len(d, static_cast<uint16_t>(len - 16));
  return d;
}

TEST_F(SessionCache, DescriptorWriterStampsAndReaderReadsAhead) {
  auto sbd = space_bitmap(2 * SS + 100);  // 3 sectors
  udf_wrcallback mine{&note_failure, {3, 0}, 0};
  ASSERT_EQ(udf_write_session_descriptor(session_.get(), 300, "bitmap", sbd,
                                         &mine),
            0);
  EXPECT_EQ(udf_tag_loc(sbd), 300u);
  EXPECT_EQ(udf_check_tag_checksum(sbd), 0);
  EXPECT_EQ(udf_check_tag_crc(sbd), 0);
  EXPECT_EQ(mine.flags, 0u);  // the caller's record is left alone
  EXPECT_EQ(udf_sync_session_cache(session_.get()), 0);

  reopen();
  std::vector<uint8_t> got;
  EXPECT_EQ(udf_read_session_descriptor(session_.get(), 300, "bitmap", &got),
            0);
  EXPECT_EQ(got, sbd);
  EXPECT_EQ(log_, (std::vector<io>{R(300, 1), R(301, 2)}));

  // A short buffer is padded to the sector; the written record carries
  // the descriptor flag.
  std::vector<uint8_t> lvd(440, 0);
  udf_init_tag(lvd, TAGID_LVD, 3, 1);
  udf_set_tag_crc_len(lvd, 440 - 16);
  lvd[439] = 0x5A;
  ASSERT_EQ(udf_write_session_descriptor(session_.get(), 310, "lvd", lvd,
                                         &mine),
            0);
  faults_.fail_sector(UDF_FAULT_WRITE, 310, UDF_FAULT_ONCE);
  EXPECT_EQ(udf_sync_session_cache(session_.get()), EIO);
  ASSERT_EQ(failed_.size(), 1u);
  EXPECT_EQ(failed_[0].flags, UDF_WRCALLBACK_FLAG_DESCRIPTOR);
  EXPECT_EQ(failed_[0].arg0, 3u);
  ASSERT_EQ(udf_write_session_descriptor(session_.get(), 310, "lvd", lvd,
                                         nullptr),
            0);
  EXPECT_EQ(udf_sync_session_cache(session_.get()), 0);
  auto sector = on_file(310);
  EXPECT_TRUE(std::equal(lvd.begin(), lvd.end(), sector.begin()));
  EXPECT_TRUE(std::all_of(sector.begin() + 440, sector.end(),
                          [](uint8_t b) { return b == 0; }));

  // Buffers the descriptor does not fit are refused, untouched.
  std::vector<uint8_t> cut(sbd.begin(), sbd.begin() + 2 * SS);
  put_le32(cut.data() + 12, 0);
  EXPECT_EQ(udf_write_session_descriptor(session_.get(), 320, "cut", cut,
                                         nullptr),
            EINVAL);
  std::vector<uint8_t> tiny(lvd.begin(), lvd.begin() + 100);
  EXPECT_EQ(udf_write_session_descriptor(session_.get(), 320, "tiny", tiny,
                                         nullptr),
            EINVAL);
  EXPECT_EQ(udf_tag_loc(cut), 0u);
  EXPECT_EQ(udf_tag_loc(tiny), 310u);  // stamped by the earlier write only
}

TEST_F(SessionCache, DescriptorSizesFromTheMediumAreBounded) {
  // The largest sparing table there can be is read whole.
  std::vector<uint8_t> st(56 + 8 * 65535, 0);
  st.resize((st.size() + SS - 1) / SS * SS);
  udf_init_tag(st, TAGID_SPARING_TABLE, 2, 1);
  put_le16(st.data() + 48, 0xFFFF);
  udf_set_tag_crc_len(st, 56 - 16);
  uint32_t n = static_cast<uint32_t>(st.size() / SS);
  ASSERT_LT(300 + n, IMAGE_SECTORS);
  ASSERT_EQ(udf_write_session_descriptor(session_.get(), 300, "st", st,
                                         nullptr),
            0);
  EXPECT_EQ(udf_sync_session_cache(session_.get()), 0);
  reopen();
  std::vector<uint8_t> got;
  EXPECT_EQ(udf_read_session_descriptor(session_.get(), 300, "st", &got), 0);
  EXPECT_EQ(got.size(), st.size());

  // A count field claiming gigabytes is refused before any allocation or
  // further read.
  struct {
    uint16_t id;
    size_t off;
    uint32_t value;
  } absurd[] = {
      {TAGID_SBD, 20, 0xFFFFFFF0},
      {TAGID_LVD, 264, 0x7FFFFFFF},
      {TAGID_LVID, 76, 0xFFFFFFFF},
      {TAGID_FE, 172, 0x80000000},
  };
  for (const auto& c : absurd) {
    std::vector<uint8_t> d(SS, 0);
    udf_init_tag(d, c.id, 2, 1);
    put_le32(d.data() + c.off, c.value);
    udf_set_tag_checksum(d);
    poke(400ull * SS, d);
    reopen();
    testing::internal::CaptureStderr();
    EXPECT_EQ(udf_read_session_descriptor(session_.get(), 400, "Sparing table",
                                          &got),
              EINVAL)
        << c.id;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Sparing table at 400 claims"), std::string::npos)
        << err;
    EXPECT_TRUE(got.empty());
    EXPECT_EQ(log_, (std::vector<io>{R(400, 1)}));
  }
}

// Descriptors of an image made by mkudffs, damaged in the ways the
// reader must notice.
TEST(SessionDescriptorRead, ChecksAnIndependentToolsAnchor) {
  if (image_find_tool("mkudffs").empty()) GTEST_SKIP() << "no mkudffs";
  image_temp_dir temp;
  std::string path = temp.path() + "/udf.img", log;
  ASSERT_EQ(image_make_mkudffs(path, "--media-type=hd --blocksize=2048",
                               IMAGE_SECTORS * SS / 2048, &log),
            0)
      << log;
  udf_verbose = 0;

  struct damage {
    const char* name;
    size_t offset;      // byte of the anchor to change
    uint8_t xor_with;
    bool fix_checksum;  // recompute the tag checksum afterwards
    int read_result;
    bool delivered;
    int id_check;       // udf_check_tag_id(AVDP) on what was delivered
  } cases[] = {
      {"intact", 0, 0, false, 0, true, 0},
      {"checksum byte", 4, 0x01, false, EINVAL, false, 0},
      {"tag byte under the checksum", 6, 0x01, false, EINVAL, false, 0},
      {"byte under the CRC", 20, 0x80, false, EINVAL, true, 0},
      {"identifier", 0, 0x03, true, 0, true, ENOENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> avdp(SS);
    {
      FILE* f = fopen(path.c_str(), "r+b");
      ASSERT_NE(f, nullptr);
      fseek(f, 256 * SS, SEEK_SET);
      ASSERT_EQ(fread(avdp.data(), 1, SS, f), SS);
      std::vector<uint8_t> damaged = avdp;
      damaged[c.offset] ^= c.xor_with;
      if (c.fix_checksum) udf_set_tag_checksum(damaged);
      fseek(f, 256 * SS, SEEK_SET);
      fwrite(damaged.data(), 1, SS, f);
      fclose(f);
    }
    udf_discinfo* disc = nullptr;
    ASSERT_EQ(udf_open_disc(path.c_str(), &disc), 0);
    {
      udf_session s;
      s.disc = disc;
      ASSERT_EQ(udf_init_session_cache(&s), 0);
      std::vector<uint8_t> got;
      EXPECT_EQ(udf_read_session_descriptor(&s, 256, "Anchor", &got),
                c.read_result);
      EXPECT_EQ(got.size(), c.delivered ? SS : 0u);
      if (c.delivered) {
        EXPECT_EQ(udf_check_tag_id(got, TAGID_AVDP), c.id_check);
      }
    }
    testing::internal::CaptureStdout();
    udf_close_disc(disc);
    testing::internal::GetCapturedStdout();
    // Put the anchor back for the next case.
    FILE* f = fopen(path.c_str(), "r+b");
    fseek(f, 256 * SS, SEEK_SET);
    fwrite(avdp.data(), 1, SS, f);
    fclose(f);
  }
}

}  // namespace
