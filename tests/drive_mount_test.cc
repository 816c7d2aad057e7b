// Discs mounted through an emulated optical drive, end to end: a
// sequential CD-R whose volume (a file appended to mkudffs' image in the
// open track) is found through its newest VAT, listed and dumped by the
// programs; a DVD-RW in restricted overwrite written through the
// library, whose every write reaches the medium as a whole packet
// completed from the medium's own sectors; and a drive that fails a write
// in the middle of a sync.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/drive_run.h"
#include "support/emulated_drive.h"
#include "support/image_tools.h"
#include "support/volume_fixture.h"
#include "udf/disc/udf_disc.h"
#include "udf/ondisc/ecma167.h"
#include "udf/file/udf_dir.h"
#include "udf/file/udf_dir_modify.h"
#include "udf/mount/udf_sync.h"
#include "udf/ondisc/udf_tag.h"
#include "udf/volume/udf_translate.h"
#include "platform/output.h"

namespace {

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

const std::string kMinsker = PROGRAMS_BINARY_DIR "/minsker/minsker";
const std::string kTollary = PROGRAMS_BINARY_DIR "/tollary/tollary";
constexpr uint32_t kSector = 2048;

uint32_t be32(const std::vector<uint8_t>& b, size_t off) {
  return static_cast<uint32_t>(b[off]) << 24 | b[off + 1] << 16 |
         b[off + 2] << 8 | b[off + 3];
}

emulated_feature feature(uint16_t code, std::vector<uint8_t> data = {}) {
  return emulated_feature{code, true, std::move(data)};
}

// One WRITE(12) as the drive took it: where, what the medium held there
// before, what it was given, and whether it succeeded.
struct drive_write {
  uint32_t lba = 0, count = 0;
  std::vector<uint8_t> before, data;
  bool failed = false;
};

// The emulated drive in process, keeping every WRITE(12) with the
// sectors it replaced, and failing one chosen write with a medium error.
class recording_drive : public emulated_drive {
 public:
  using emulated_drive::emulated_drive;

  void execute(std::span<const uint8_t> cdb, std::span<uint8_t> data,
               uscsi_direction direction, uscsi_reply* reply) override {
    if (fail_packet_read_ && cdb.size() >= 10 && cdb[0] == 0x28 &&
        ((cdb[7] << 8) | cdb[8]) == 32) {
      // One read of a whole line fails, as a drive that meets a sector
      // it cannot read at once; each sector alone reads again.
      fail_packet_read_ = false;
      failed_reads++;
      config().failing[0x28] = emulated_sense{0x03, 0x11, 0x00};
      emulated_drive::execute(cdb, data, direction, reply);
      config().failing.erase(0x28);
      return;
    }
    if (cdb.size() < 10 || cdb[0] != 0xAA) {
      emulated_drive::execute(cdb, data, direction, reply);
      return;
    }
    drive_write w;
    std::vector<uint8_t> block(cdb.begin(), cdb.end());
    w.lba = be32(block, 2);
    w.count = be32(block, 6);
    w.before.resize(data.size());
    medium_read(static_cast<uint64_t>(w.lba) * kSector, w.before);
    w.data.assign(data.begin(), data.end());
    bool fail = fail_in_ == 0;
    if (fail_in_ >= 0) fail_in_--;
    if (fail)  // medium error, write error
      config().failing[0xAA] = emulated_sense{0x03, 0x0C, 0x00};
    emulated_drive::execute(cdb, data, direction, reply);
    if (fail) config().failing.erase(0xAA);
    w.failed = reply->scsi_status != USCSI_SAM_GOOD || reply->transport_error;
    writes.push_back(std::move(w));
  }

  // The write after the next `n` ones fails; -1: none fails.
  void fail_write_after(int n) { fail_in_ = n; }
  // The next READ(10) of 32 sectors fails with an unrecovered read error.
  void fail_next_packet_read() { fail_packet_read_ = true; }

  std::vector<drive_write> writes;
  int failed_reads = 0;

 private:
  int fail_in_ = -1;
  bool fail_packet_read_ = false;
};

class DriveMountTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_verbose_ = udf_verbose;
    udf_verbose = 0;
    if (image_find_tool("mkudffs").empty()) GTEST_SKIP() << "no mkudffs";
    ASSERT_FALSE(dir_.path().empty());
    // The drive's device is a FIFO: no regular file, so the library takes
    // the pass-through, where the emulated drive answers.
    device_ = dir_.path() + "/drive";
    ASSERT_EQ(mkfifo(device_.c_str(), 0600), 0);
  }
  void TearDown() override {
    volume_.dismount();
    drive_.reset();
    udf_verbose = saved_verbose_;
  }

  recording_drive& attach(const emulated_drive_config& config) {
    drive_.reset();
    drive_ = std::make_unique<recording_drive>(device_, config);
    EXPECT_EQ(drive_->medium_error(), 0);
    return *drive_;
  }

  int saved_verbose_ = 1;
  image_temp_dir dir_;
  std::string device_;
  std::unique_ptr<recording_drive> drive_;
  test_volume volume_;
};

// ---------------------------------------------------------------------------
// A sequential CD-R with a VAT

// Byte offsets of an extended file entry (ECMA-167 4/14.17) and a file
// identifier descriptor (4/14.4), and of the VAT header (UDF 2.01 2.2.11).
constexpr size_t EFE_FILE_TYPE = 16 + 11;       // in the ICB tag
constexpr size_t EFE_ICB_FLAGS = 16 + 18;       // allocation type: bits 0-2
constexpr size_t EFE_LINK_COUNT = 48;
constexpr size_t EFE_INFO_LENGTH = 56;
constexpr size_t EFE_OBJECT_SIZE = 64;
constexpr size_t EFE_UNIQUE_ID = 200;
constexpr size_t EFE_L_EA = 208;
constexpr size_t EFE_L_AD = 212;
constexpr size_t EFE_EA = 216;
constexpr size_t FSD_ROOT_ICB = 400;
constexpr size_t VAT_PREVIOUS = 132;
constexpr size_t VAT_NUM_FILES = 136;

// Sets the embedded data of the extended file entry `efe` (internal
// allocation) to `data`, with sizes, CRC length and checksum to match.
void set_embedded(std::vector<uint8_t>& efe, const std::vector<uint8_t>& data,
                  uint32_t tag_loc) {
  uint32_t l_ea = get_le32(efe.data() + EFE_L_EA);
  std::fill(efe.begin() + EFE_EA + l_ea, efe.end(), 0);
  std::copy(data.begin(), data.end(), efe.begin() + EFE_EA + l_ea);
  put_le32(efe.data() + EFE_L_AD, static_cast<uint32_t>(data.size()));
  put_le64(efe.data() + EFE_INFO_LENGTH, data.size());
  put_le64(efe.data() + EFE_OBJECT_SIZE, data.size());
  udf_set_tag_loc(efe, tag_loc);
  udf_set_tag_crc_len(efe, static_cast<uint16_t>(EFE_EA + l_ea + data.size() - 16));
  udf_set_tag_crc(efe);
}

// Records one more file in the root of a CD-R image that mkudffs made
// (its VAT the last sector, entries embedded), as a writer appending to
// the open track does: after the image's sectors come the file's entry
// with its data embedded, a new root entry holding the file's FID, and a
// new VAT that maps the file's new virtual block and the root's block to
// them and names the old VAT as its predecessor.  False when the image is
// not laid out so.
bool append_cdr_file(std::vector<uint8_t>* image, const std::string& name,
                     const std::string& contents) {
  std::vector<uint8_t>& img = *image;
  if (img.size() % kSector || img.size() < 300 * kSector) return false;
  uint32_t n = static_cast<uint32_t>(img.size() / kSector);
  auto sector = [&](uint32_t s) {
    return std::vector<uint8_t>(img.begin() + size_t{s} * kSector,
                                img.begin() + size_t{s + 1} * kSector);
  };
  auto embedded = [](const std::vector<uint8_t>& efe) {
    uint32_t l_ea = get_le32(efe.data() + EFE_L_EA);
    uint32_t l_ad = get_le32(efe.data() + EFE_L_AD);
    if (EFE_EA + l_ea + l_ad > kSector) return std::vector<uint8_t>();
    return std::vector<uint8_t>(efe.begin() + EFE_EA + l_ea,
                                efe.begin() + EFE_EA + l_ea + l_ad);
  };
  std::vector<uint8_t> vat_fe = sector(n - 1);
  if (udf_check_tag_id(vat_fe, TAGID_EFE) || vat_fe[EFE_FILE_TYPE] != 248 ||
      (vat_fe[EFE_ICB_FLAGS] & 7) != 3)
    return false;
  uint32_t part_start = n - 1 - udf_tag_loc(vat_fe);
  std::vector<uint8_t> vat = embedded(vat_fe);
  if (vat.size() < 152) return false;
  uint32_t header = get_le16(vat.data());
  if (header > vat.size() || (vat.size() - header) % 4) return false;
  uint32_t entries = static_cast<uint32_t>((vat.size() - header) / 4);
  auto entry = [&](uint32_t vb) { return get_le32(vat.data() + header + 4 * vb); };

  // The root, through the file set descriptor at virtual block 0.
  if (entries < 2) return false;
  std::vector<uint8_t> fsd = sector(part_start + entry(0));
  if (udf_check_tag_id(fsd, TAGID_FSD)) return false;
  uint32_t root_vb = get_le32(fsd.data() + FSD_ROOT_ICB + 4);
  uint16_t root_ref = get_le16(fsd.data() + FSD_ROOT_ICB + 8);
  if (root_vb >= entries) return false;
  std::vector<uint8_t> root = sector(part_start + entry(root_vb));
  if (udf_check_tag_id(root, TAGID_EFE) || (root[EFE_ICB_FLAGS] & 7) != 3)
    return false;

  // The file: a copy of the root's entry made a plain file.
  uint32_t file_vb = entries;
  uint64_t unique = get_le64(vat_fe.data() + EFE_UNIQUE_ID) + 1;
  std::vector<uint8_t> file = root;
  file[EFE_FILE_TYPE] = 5;  // a plain file
  put_le16(file.data() + EFE_LINK_COUNT, 1);
  put_le64(file.data() + EFE_UNIQUE_ID, unique);
  set_embedded(file, std::vector<uint8_t>(contents.begin(), contents.end()),
               file_vb);

  // Its FID, appended to the root's.
  std::vector<uint8_t> fid(38 + 1 + name.size());
  fid.resize((fid.size() + 3) & ~size_t{3});
  udf_init_tag(fid, TAGID_FID, 2, 1);
  udf_set_tag_loc(fid, root_vb);
  put_le16(fid.data() + 16, 1);                        // file version
  fid[19] = static_cast<uint8_t>(1 + name.size());     // L_FI
  put_le32(fid.data() + 20, kSector);                  // ICB: length,
  put_le32(fid.data() + 24, file_vb);                  // block,
  put_le16(fid.data() + 28, root_ref);                 // partition,
  put_le32(fid.data() + 32, static_cast<uint32_t>(unique));  // unique id
  fid[38] = 8;  // OSTA compressed Unicode, 8 bits a character
  std::copy(name.begin(), name.end(), fid.begin() + 39);
  udf_set_tag_crc_len(fid, static_cast<uint16_t>(fid.size() - 16));
  udf_set_tag_crc(fid);
  std::vector<uint8_t> fids = embedded(root);
  fids.insert(fids.end(), fid.begin(), fid.end());
  if (EFE_EA + get_le32(root.data() + EFE_L_EA) + fids.size() > kSector)
    return false;
  set_embedded(root, fids, root_vb);

  // The new VAT: one more entry, the root moved, the old VAT before it.
  uint32_t file_pb = n - part_start, root_pb = n + 1 - part_start,
           vat_pb = n + 2 - part_start;
  put_le32(vat.data() + header + 4 * root_vb, root_pb);
  vat.resize(vat.size() + 4);
  put_le32(vat.data() + header + 4 * file_vb, file_pb);
  put_le32(vat.data() + VAT_PREVIOUS, udf_tag_loc(vat_fe));
  put_le32(vat.data() + VAT_NUM_FILES, get_le32(vat.data() + VAT_NUM_FILES) + 1);
  put_le64(vat_fe.data() + EFE_UNIQUE_ID, unique + 1);
  set_embedded(vat_fe, vat, vat_pb);

  for (const std::vector<uint8_t>* s : {&file, &root, &vat_fe})
    img.insert(img.end(), s->begin(), s->end());
  return true;
}

const char kFileName[] = "hello.txt";
const char kFileText[] = "written in the open track\n";

class CdrMountTest : public DriveMountTest {
 protected:
  void SetUp() override {
    DriveMountTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    image_ = dir_.path() + "/cdr.img";
    std::string log;
    ASSERT_EQ(image_make_mkudffs(image_, "--media-type=cdr", 1000, &log), 0)
        << log;
    ASSERT_EQ(image_read_file(image_, &bytes_), 0);
    ASSERT_TRUE(append_cdr_file(&bytes_, kFileName, kFileText));
    ASSERT_EQ(image_write_file(image_, bytes_), 0);
    ASSERT_TRUE(drive_run_cdr_config(image_, 1000, &config_));
  }
  std::string image_;
  std::vector<uint8_t> bytes_;
  emulated_drive_config config_;
};

TEST_F(CdrMountTest, VolumeFoundThroughTheVatOfTheOpenTrack) {
  recording_drive& drive = attach(config_);
  ASSERT_EQ(volume_.mount(device_), 0) << volume_.log;
  udf_discinfo* disc = volume_.disc;
  EXPECT_EQ(disc->mmc_profile, 0x09);
  EXPECT_EQ(disc->sequential, 1);
  EXPECT_EQ(disc->recordable, 1);
  EXPECT_EQ(disc->rewritable, 0);
  uint32_t written = static_cast<uint32_t>(bytes_.size() / kSector);
  EXPECT_EQ(disc->next_writable[0], written);

  // Two mappings: the physical one and the virtual one with the VAT that
  // mkudffs wrote as the last sector of the track.
  udf_log_vol* lv = volume_.lv;
  udf_part_mapping* virt = nullptr;
  int mappings = 0;
  for (udf_part_mapping* m = lv->part_mappings.get(); m; m = m->next.get()) {
    mappings++;
    if (m->type == UDF_PART_MAP_VIRTUAL) virt = m;
  }
  EXPECT_EQ(mappings, 2);
  ASSERT_NE(virt, nullptr);
  ASSERT_NE(virt->vat_node, nullptr);
  EXPECT_GT(virt->vat_entries, 0u);
  EXPECT_EQ(lv->integrity, 1);  // closed by the presence of the VAT

  // The root's entry sits at a virtual block; the VAT maps it onto the
  // sector that holds a file entry, as the image has it.
  udf_node* root = volume_.root;
  ASSERT_FALSE(root->icb_locs.empty());
  const udf_allocentry& loc = root->icb_locs.front();
  EXPECT_EQ(loc.vpart_num, virt->vpart_num);
  udf_part_mapping* mapping = nullptr;
  udf_partition* partition = nullptr;
  ASSERT_EQ(udf_logvol_vpart_to_partition(lv, loc.vpart_num, &mapping,
                                          &partition),
            0);
  uint64_t address = 0, contiguous = 0;
  ASSERT_EQ(udf_translate_vpart_offset(
                lv, mapping, partition,
                static_cast<uint64_t>(loc.lb_num) * lv->lb_size, &address,
                &contiguous),
            0);
  uint64_t sector = address / kSector;
  ASSERT_LT(sector, written);
  uint32_t entry = loc.lb_num;
  ASSERT_LT(entry, virt->vat_entries);
  EXPECT_EQ(sector - partition->part_offset / kSector,
            get_le32(virt->vat.data() + 4 * entry))
      << "the VAT entry of the root's block";
  uint16_t tag = get_le16(bytes_.data() + sector * kSector);
  EXPECT_TRUE(tag == TAGID_FE || tag == TAGID_EFE) << tag;
  // A virtual block beyond the VAT does not translate.
  CaptureStdout();
  EXPECT_EQ(udf_translate_vpart_offset(
                lv, mapping, partition,
                static_cast<uint64_t>(virt->vat_entries) * lv->lb_size,
                &address, &contiguous),
            EFAULT);
  GetCapturedStdout();

  // The newest VAT is the one at the end of the track: the root's block
  // maps onto the root entry recorded after the file's.
  EXPECT_EQ(virt->vat_entries, 3u);
  EXPECT_EQ(sector, written - 2);

  // The root holds its parent entry and the file, whose data comes back.
  uint32_t count = 99;
  EXPECT_EQ(udf_count_dir_entries(root, 1, &count), 0);
  EXPECT_EQ(count, 2u);
  udf_node* file = nullptr;
  ASSERT_EQ(volume_lookup(root, kFileName, &file), 0);
  std::vector<uint8_t> text;
  ASSERT_EQ(volume_read(file, &text), 0);
  EXPECT_EQ(std::string(text.begin(), text.end()), kFileText);
  ASSERT_FALSE(file->icb_locs.empty());
  EXPECT_EQ(file->icb_locs.front().vpart_num, virt->vpart_num);
  EXPECT_EQ(file->icb_locs.front().lb_num, 2u);
  udf_node* none = nullptr;
  EXPECT_EQ(udf_lookup_name_in_dir(root, &none, "anything"), ENOENT);

  // udfinfo reads the same VAT: the last sector, one file.
  if (!image_find_tool("udfinfo").empty()) {
    EXPECT_EQ(image_udfinfo(image_)["vatblock"], std::to_string(written - 1));
    EXPECT_EQ(image_udfinfo(image_)["numfiles"], "1");
  }

  // Nothing was written to the disc, not even at dismount.
  volume_.dismount();
  EXPECT_TRUE(drive.writes.empty());
  EXPECT_TRUE(drive.commands(0xAA).empty());
  std::vector<uint8_t> after;
  ASSERT_EQ(image_read_file(image_, &after), 0);
  EXPECT_EQ(after, bytes_);
}

// The library records nothing in a virtual partition yet: the write-once
// volume mounts read-only with one notice, a new file is refused, the
// sync has nothing to do, and the disc is left as it was.
TEST_F(CdrMountTest, ChangesAreRefusedAndNothingReachesTheDisc) {
  recording_drive& drive = attach(config_);
  ASSERT_EQ(volume_.mount(device_), 0) << volume_.log;
  EXPECT_NE(volume_.log.find("UDF: write-once volume (virtual allocation "
                             "table): writing it is not supported; mounted "
                             "read-only: `"),
            std::string::npos)
      << volume_.log;
  EXPECT_FALSE(volume_.lv->writable);
  udf_node* f = nullptr;
  CaptureStdout();
  CaptureStderr();
  int created = udf_create_file(volume_.root, "new.txt", nullptr, &f);
  int synced = udf_sync_disc(volume_.disc);
  GetCapturedStdout();
  std::string err = GetCapturedStderr();
  EXPECT_EQ(created, EROFS);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(synced, 0);
  EXPECT_EQ(err, "");
  udf_node* none = nullptr;
  EXPECT_EQ(udf_lookup_name_in_dir(volume_.root, &none, "new.txt"), ENOENT);
  EXPECT_EQ(volume_.disc->sectors_written, 0);
  volume_.dismount();
  EXPECT_TRUE(drive.writes.empty());
  std::vector<uint8_t> after;
  ASSERT_EQ(image_read_file(image_, &after), 0);
  EXPECT_EQ(after, bytes_);
}

TEST_F(CdrMountTest, ListerAndDumperThroughTheirOwnPassThrough) {
  std::string why = drive_run_unavailable();
  if (!why.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(access(kMinsker.c_str(), X_OK), 0) << kMinsker;
  ASSERT_EQ(access(kTollary.c_str(), X_OK), 0) << kTollary;
  uint32_t written = static_cast<uint32_t>(bytes_.size() / kSector);
  const std::string device = DRIVE_RUN_DEVICE;

  drive_run_result r;
  ASSERT_EQ(drive_run(kMinsker, {device}, config_, dir_.path(), &r), 0);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (const std::string& line :
       {"Opening device " + device + "\n",
        std::string("Device has MMC profile 0x09\n"),
        std::string("\tMMC profile        : CD-R recordable\n"
                    "\tsequential         : yes\n"),
        std::string("\tdisc state         : incomplete (appendable)\n"
                    "\tlast session state : incomplete\n"),
        std::string("\tNumber of sessions     1\n"),
        "\t\tnext writable at  " + std::to_string(written) + "\n",
        "\t\tfree blocks       " + std::to_string(1000 - written) + "\n",
        std::string("\tsector written        0  (0 Kbyte)\n")}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\nin\n"
                                                   << r.out;
  }

  ASSERT_EQ(drive_run(kTollary, {"-t", device}, config_, dir_.path(), &r), 0);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("runtime error"), std::string::npos) << r.err;
  // In the order the dumper prints them.
  size_t at = 0;
  for (const std::string& line :
       {"Opening device " + device + "\n",
        std::string("\t\t\t\tmarked closed due to presence of VAT\n"),
        std::string("\t\tcontains logical volume `LinuxUDF`\n"),
        std::string("\t\t\tmapping 1 on 0 as virtual partition"),
        std::string("\t\t\tmapping 0 on 0 as direct"),
        "Dump tree of disc " + device + "\n",
        std::string("Root dir dump\n:Rootdir/.\n:Rootdir/..\n:Rootdir/") +
            kFileName + "\n\n",
        std::string("\tsector written        0  (0 Kbyte)\n")}) {
    size_t found = r.out.find(line, at);
    EXPECT_NE(found, std::string::npos) << line << "\nin\n" << r.out;
    if (found != std::string::npos) at = found + line.size();
  }
  EXPECT_FALSE(r.commands(0x28).empty());
  EXPECT_TRUE(r.commands(0xAA).empty());
  std::vector<uint8_t> after;
  ASSERT_EQ(image_read_file(image_, &after), 0);
  EXPECT_EQ(after, bytes_);
}

// ---------------------------------------------------------------------------
// A DVD-RW in restricted overwrite: packets of 16 sectors, rewritten whole

constexpr uint32_t kDvdBlocks = 4096;
constexpr uint32_t kBlocking = 16;

// Marks sector `s`: bytes that name it, so that a sector copied to the
// wrong place or replaced by zeros shows.
std::vector<uint8_t> sector_mark(uint32_t s) {
  std::vector<uint8_t> b(kSector);
  for (uint32_t i = 0; i < kSector; i += 8) {
    uint32_t v = s * 0x9E3779B1u + i;
    put_le32(b.data() + i, 0xA55A0000u | (s & 0xFFFF));
    put_le32(b.data() + i + 4, v);
  }
  return b;
}

// True when `sector` starts with a descriptor tag whose checksum holds.
bool is_descriptor(std::span<const uint8_t> sector) {
  return udf_check_tag_checksum(sector.first(16)) == 0 &&
         get_le16(sector.data()) != 0;
}

// How 7-Zip takes a layout: not at all (it opens no sparable partition)
// or cleanly.
enum seven_zip_verdict { SEVEN_ZIP_NONE, SEVEN_ZIP_CLEAN };

// A medium for the rewritable drive: how mkudffs lays it out (none: the
// formatter makes it on the drive), and how 7-Zip reads that layout.
struct rewritable_case {
  const char* name;
  const char* args;
  seven_zip_verdict seven_zip;
};

class DvdRwMountTest : public DriveMountTest,
                       public testing::WithParamInterface<rewritable_case> {
 protected:
  // The partition's sectors of the image, as udfinfo lists them.
  bool partition_space(uint32_t* start, uint32_t* blocks) {
    image_udfinfo_report info = image_udfinfo(image_);
    if (info.status < 0) return false;
    const std::string& out = info.text;
    size_t at = out.find(", type=PSPACE");
    size_t line = out.rfind("\nstart=", at);
    if (at == std::string::npos || line == std::string::npos) return false;
    return sscanf(out.c_str() + line, "\nstart=%u, blocks=%u", start,
                  blocks) == 2 &&
           *blocks > 0 && *start + *blocks <= kDvdBlocks;
  }

  void SetUp() override {
    DriveMountTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    image_ = dir_.path() + "/dvdrw.img";
    config_.profile = 0x13;  // DVD-RW restricted overwrite
    config_.features = {
        feature(0x0010, {0x00, 0x00, 0x08, 0x00, 0x00, kBlocking, 0x00, 0x00}),
        feature(0x0026)};  // Restricted Overwrite
    config_.last_lba = kDvdBlocks - 1;
    config_.disc_status = 0x1E;  // erasable, complete disc and session
    config_.tracks = {{1, 1, 0, kDvdBlocks, 0, kBlocking, 0, false}};
    config_.image = image_;
    if (GetParam().args)
      make_with_mkudffs();
    else
      make_with_mekstow();
    if (HasFatalFailure()) return;

    ASSERT_EQ(image_read_file(image_, &bytes_), 0);
    ASSERT_EQ(bytes_.size(), size_t{kDvdBlocks} * kSector);
    // Every sector of the partition that the formatter left unrecorded
    // gets a mark of its own, so that the sectors a packet is completed
    // with can be told apart.  (Only there: the rest of the medium is
    // read as volume structure by the independent tools.)
    uint32_t start = 0, blocks = 0;
    ASSERT_TRUE(partition_space(&start, &blocks));
    for (uint32_t s = start; s < start + blocks; s++) {
      auto first = bytes_.begin() + size_t{s} * kSector;
      if (std::all_of(first, first + kSector, [](uint8_t b) { return !b; })) {
        std::vector<uint8_t> mark = sector_mark(s);
        std::copy(mark.begin(), mark.end(), first);
        marked_.insert(s);
      }
    }
    ASSERT_FALSE(marked_.empty());
    ASSERT_EQ(image_write_file(image_, bytes_), 0);
  }

  void make_with_mkudffs() {
    std::string log;
    ASSERT_EQ(image_make_mkudffs(image_, GetParam().args, kDvdBlocks, &log),
              0)
        << log;
  }

  // The formatter run on the drive, through its own pass-through, onto a
  // blank medium: it too writes whole packets only.
  void make_with_mekstow() {
    std::string why = drive_run_unavailable();
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_EQ(image_write_file(image_, std::vector<uint8_t>(
                                           size_t{kDvdBlocks} * kSector)),
              0);
    drive_run_result r;
    ASSERT_EQ(drive_run(PROGRAMS_BINARY_DIR "/mekstow/mekstow",
                        {"-L", "packets", DRIVE_RUN_DEVICE}, config_,
                        dir_.path(), &r),
              0);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    for (const char* line :
         {"\tMMC profile        : DVD-RW restricted overwrite\n",
          "\tstrict overwrite   : yes\n", "\tblocking number    : 16\n",
          "Closing logical volume`"}) {
      EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
    }
    auto writes = r.commands(0xAA);
    ASSERT_FALSE(writes.empty());
    for (const std::vector<uint8_t>& cdb : writes) {
      EXPECT_EQ(be32(cdb, 2) % kBlocking, 0u) << be32(cdb, 2);
      EXPECT_EQ(be32(cdb, 6) % kBlocking, 0u) << be32(cdb, 2);
    }
    EXPECT_EQ(image_udfinfo(image_)["integrity"], "closed");
    EXPECT_EQ(image_udfinfo(image_)["lvid"], "packets");
  }

  void mount_writable() {
    ASSERT_EQ(volume_.mount(device_), 0) << volume_.log;
    ASSERT_EQ(volume_.disc->strict_overwrite, 1);
    ASSERT_EQ(volume_.disc->blockingnr, static_cast<int>(kBlocking));
    ASSERT_TRUE(volume_.lv->writable) << volume_.log;
  }

  void put(udf_node* dir, const std::string& name,
           const std::vector<uint8_t>& data) {
    udf_node* f = nullptr;
    // The first change of a mount opens the integrity, with a notice.
    CaptureStdout();
    int error = udf_create_file(dir, name.c_str(), nullptr, &f);
    GetCapturedStdout();
    ASSERT_EQ(error, 0) << name;
    ASSERT_EQ(volume_write(f, 0, data), 0) << name;
  }

  void expect_file(const std::string& path, const std::vector<uint8_t>& want) {
    udf_node* f = nullptr;
    ASSERT_EQ(volume_lookup(volume_.root, path, &f), 0) << path;
    std::vector<uint8_t> got;
    ASSERT_EQ(volume_read(f, &got), 0) << path;
    EXPECT_EQ(got.size(), want.size()) << path;
    EXPECT_TRUE(got == want) << path << " differs";
  }

  // Every write was a whole packet: a multiple of the blocking, aligned on
  // it (the session cache's line of 32 sectors is two packets).  What
  // changed in each packet is what the library meant to write:
  // descriptors, or blocks of the files' data.  Everything else in the
  // packet is the medium's own sectors, read back before the write: no
  // mark replaced by zeros or by the sectors of another place.
  void expect_whole_packets_completed_from_medium(
      const std::vector<drive_write>& writes,
      const std::map<std::string, std::vector<uint8_t>>& files) {
    ASSERT_FALSE(writes.empty());
    std::set<std::vector<uint8_t>> data_blocks;
    for (const auto& [name, data] : files)
      for (size_t at = 0; at < data.size(); at += kSector) {
        std::vector<uint8_t> block(kSector);
        std::copy(data.begin() + at,
                  data.begin() + std::min(data.size(), at + kSector),
                  block.begin());
        data_blocks.insert(block);
      }
    int kept = 0;
    for (const drive_write& w : writes) {
      SCOPED_TRACE(w.lba);
      EXPECT_FALSE(w.failed);
      EXPECT_EQ(w.lba % kBlocking, 0u);
      EXPECT_EQ(w.count % kBlocking, 0u);
      EXPECT_GT(w.count, 0u);
      for (uint32_t i = 0; i < w.count; i++) {
        std::span<const uint8_t> now(w.data.data() + size_t{i} * kSector,
                                     kSector);
        std::span<const uint8_t> was(w.before.data() + size_t{i} * kSector,
                                     kSector);
        if (std::equal(now.begin(), now.end(), was.begin())) {
          kept++;
          continue;
        }
        std::vector<uint8_t> block(now.begin(), now.end());
        EXPECT_TRUE(is_descriptor(now) || data_blocks.count(block))
            << "sector " << w.lba + i << " changed into neither a "
            << "descriptor nor file data";
      }
    }
    EXPECT_GT(kept, 0) << "no packet needed completing";
  }

  int sync() {
    CaptureStdout();
    CaptureStderr();
    int error = udf_sync_disc(volume_.disc);
    sync_out_ = GetCapturedStdout();
    sync_err_ = GetCapturedStderr();
    return error;
  }

  std::string image_;
  std::vector<uint8_t> bytes_;  // the image as the drive got it
  std::set<uint32_t> marked_;   // sectors that held no data
  emulated_drive_config config_;
  std::string sync_out_, sync_err_;
};

TEST_P(DvdRwMountTest, FilesWrittenAsWholePacketsCompletedFromTheMedium) {
  recording_drive& drive = attach(config_);
  mount_writable();
  std::map<std::string, std::vector<uint8_t>> files = {
      {"small.txt", {'h', 'e', 'l', 'l', 'o', '\n'}},
      {"three.bin", volume_pattern(3 * kSector + 100, 1)},
      {"sub/long.bin", volume_pattern(40 * kSector + 7, 2)},
  };
  put(volume_.root, "small.txt", files["small.txt"]);
  udf_node* sub = nullptr;
  ASSERT_EQ(udf_create_directory(volume_.root, "sub", nullptr, &sub), 0);
  put(volume_.root, "three.bin", files["three.bin"]);
  put(sub, "long.bin", files["sub/long.bin"]);
  ASSERT_EQ(sync(), 0) << sync_err_;
  volume_.dismount();
  EXPECT_EQ(volume_.log.find("rror"), std::string::npos) << volume_.log;

  expect_whole_packets_completed_from_medium(drive.writes, files);

  // A fresh mount reads everything back.
  mount_writable();
  for (const auto& [path, data] : files) expect_file(path, data);
  volume_.dismount();

  // The independent tools agree.
  EXPECT_EQ(image_udfinfo(image_)["integrity"], "closed");
  EXPECT_EQ(image_udfinfo(image_)["numfiles"], "3");
  EXPECT_EQ(image_udfinfo(image_)["numdirs"], "2");
  if (GetParam().seven_zip == SEVEN_ZIP_NONE) return;
  std::map<std::string, std::vector<uint8_t>> extracted;
  std::vector<std::string> dirs;
  std::string log;
  int status = sevenzip_extract(image_, dir_.path(), &extracted, &dirs, &log);
  if (status == -1) GTEST_SKIP() << "no 7zz";
  EXPECT_EQ(status, 0) << log;
  EXPECT_TRUE(extracted == files) << log;
  EXPECT_EQ(dirs, std::vector<std::string>{"sub"});
}

TEST_P(DvdRwMountTest, FailedWriteInTheMiddleOfASyncKeepsTheVolumeOpen) {
  recording_drive& drive = attach(config_);
  mount_writable();
  std::vector<uint8_t> first = volume_pattern(5 * kSector + 3, 7);
  put(volume_.root, "first.bin", first);
  ASSERT_EQ(sync(), 0) << sync_err_;
  size_t synced_writes = drive.writes.size();
  ASSERT_GT(synced_writes, 0u);

  // The second change opens the integrity again (one write), then its
  // sync fails on its second packet.
  put(volume_.root, "second.bin", volume_pattern(70 * kSector, 8));
  size_t before_sync = drive.writes.size();
  ASSERT_EQ(before_sync, synced_writes + 1);
  drive.fail_write_after(1);
  EXPECT_EQ(sync(), EIO);
  volume_.dismount();

  // One write failed, with writes of the sync before and after it.
  ASSERT_GT(drive.writes.size(), synced_writes + 3);
  int failed = 0;
  for (size_t i = synced_writes; i < drive.writes.size(); i++)
    failed += drive.writes[i].failed;
  EXPECT_EQ(failed, 1);
  EXPECT_TRUE(drive.writes[before_sync + 1].failed);
  // Reported on the error stream, by the sync and again by the dismount.
  EXPECT_NE(sync_err_.find("UDF: write error on the logical volume : "
                           "Input/output error\n"),
            std::string::npos)
      << sync_err_;
  EXPECT_NE(sync_err_.find("UDF: not all changes reached the medium; left "
                           "open: "),
            std::string::npos)
      << sync_err_;
  EXPECT_NE(volume_.log.find("UDF: not all changes reached the medium"),
            std::string::npos)
      << volume_.log;

  // The integrity stays open on the medium: the closed LVID of the first
  // sync was replaced by an open one before the second change, and no
  // closed one followed.
  EXPECT_EQ(image_udfinfo(image_)["integrity"], "opened");
  ASSERT_EQ(volume_.mount(device_, UDF_MNT_RDONLY), 0) << volume_.log;
  EXPECT_EQ(volume_.lv->integrity, 0);
  expect_file("first.bin", first);
}

TEST_P(DvdRwMountTest, FailedCompletionReadKeepsTheMediumsSectors) {
  recording_drive& drive = attach(config_);
  mount_writable();
  std::map<std::string, std::vector<uint8_t>> files = {
      {"a.bin", volume_pattern(3 * kSector + 5, 3)},
      {"b.bin", volume_pattern(2 * kSector, 4)},
  };
  put(volume_.root, "a.bin", files["a.bin"]);
  ASSERT_EQ(sync(), 0) << sync_err_;
  // The next file's blocks follow the first one's, in its packet: that
  // packet is read for completion, and the read fails once.
  put(volume_.root, "b.bin", files["b.bin"]);
  drive.fail_next_packet_read();
  EXPECT_EQ(sync(), 0) << sync_err_;
  EXPECT_EQ(drive.failed_reads, 1);
  EXPECT_NE(sync_err_.find("Error reading physical sectors for cache for "
                           "line_w_start "),
            std::string::npos)
      << sync_err_;
  volume_.dismount();
  expect_whole_packets_completed_from_medium(drive.writes, files);

  mount_writable();
  for (const auto& [path, data] : files) expect_file(path, data);
  volume_.dismount();
  EXPECT_EQ(image_udfinfo(image_)["integrity"], "closed");
}

// The sparable layout mkudffs gives a DVD-RW, a plain physical partition
// (its DVD-RAM layout) on the same drive, and the formatter's own layout
// made on the drive.
INSTANTIATE_TEST_SUITE_P(
    Media, DvdRwMountTest,
    testing::Values(
        rewritable_case{"Sparable", "--media-type=dvdrw", SEVEN_ZIP_NONE},
        rewritable_case{"Physical", "--media-type=dvdram", SEVEN_ZIP_CLEAN},
        rewritable_case{"Mekstow", nullptr, SEVEN_ZIP_CLEAN}),
    [](const testing::TestParamInfo<rewritable_case>& info) {
      return std::string(info.param.name);
    });

}  // namespace
