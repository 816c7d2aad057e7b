// Deliberate damage to whole images, mounted through udf_mount_disc and
// walked as a program would: every directory listed, every file read,
// the trees dumped.  Each damage must give its message and an error
// where it lies, let the mount go on with what is still sound, and never
// crash or hang (the walk is bounded; run under -DUDF_SANITIZE=ON).  The
// images are the small seed images of the mount fuzz target: a
// genisoimage tree (a.txt, dir/big.txt, dir/sub/c) and mkudffs images
// with a sparing table and with a VAT.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_mount.h"
#include "support/dir_walk.h"
#include "support/image_tools.h"
#include "support/output_capture.h"
#include "udf/ondisc/ecma167.h"
#include "udf/file/udf_dir.h"
#include "udf/file/udf_dump_tree.h"
#include "udf/ondisc/udf_endian.h"
#include "udf/file/udf_file.h"
#include "udf/ondisc/udf_file_desc.h"
#include "udf/mount/udf_mountdisc.h"
#include "udf/file/udf_node.h"
#include "udf/ondisc/udf_tag.h"
#include "platform/output.h"
#include "udf/volume/udf_volume.h"

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kSector = 2048;

std::vector<uint8_t> seed_image(const std::string& name) {
  std::vector<uint8_t> bytes;
  EXPECT_EQ(image_read_file((fs::path(TESTS_SOURCE_DIR) / "fuzz" / "corpus" /
                             "mount" / name)
                                .string(),
                            &bytes),
            0)
      << name;
  return bytes;
}

std::span<uint8_t> sector(std::vector<uint8_t>& img, uint32_t s) {
  return std::span<uint8_t>(img).subspan(size_t{s} * kSector, kSector);
}

// The FID named `name` (8-bit compressed) anywhere in the image.
std::span<uint8_t> fid_named(std::vector<uint8_t>& img,
                             const std::string& name) {
  for (size_t off = 0; off + FID_FIXED_SIZE <= img.size(); off += 4) {
    std::span<uint8_t> fid = std::span<uint8_t>(img).subspan(off);
    if (udf_tag_id(fid) != TAGID_FID || udf_check_tag_checksum(fid)) continue;
    std::span<const uint8_t> id = udf_fid_name(fid);
    if (id.size() == name.size() + 1 && id[0] == 8 &&
        std::equal(name.begin(), name.end(), id.begin() + 1))
      return fid;
  }
  ADD_FAILURE() << "no FID " << name;
  return {};
}

// Gives the descriptor at the start of `desc` a good CRC and checksum.
void restamp(std::span<uint8_t> desc) { ASSERT_EQ(udf_set_tag_crc(desc), 0); }

// The genisoimage layout: partition from sector 257, its block b at
// sector 257 + b.
constexpr uint32_t kPartStart = 257;

// The sector of the file entry that the FID `name` points to.
uint32_t entry_of(std::vector<uint8_t>& img, const std::string& name) {
  std::span<uint8_t> fid = fid_named(img, name);
  if (fid.empty()) return 0;
  return kPartStart +
         get_le32(fid, size_t{FID_OFF_ICB} + LONG_AD_OFF_LB_NUM);
}

// What a mount and walk of a damaged image gave.
struct walked {
  int error = -1;             // of udf_mount_disc
  int mountpoints = 0;        // file sets with a root directory
  std::string out, err;       // everything printed, mount to dismount
  std::vector<std::string> files;  // "path=error" of every file read
  std::string dump;           // the dumps of the file sets' trees
};

// Reads every file below `dir` (sixteen levels at most): "/path=error"
// for each name looked up in vain and each file read.
void walk_tree(udf_node* dir, walked* w) {
  for (const dir_walk_item& item : dir_walk(dir, 16, 64).items) {
    std::string child = "/" + item.path;
    if (!item.node) {
      w->files.push_back(child + "=" + std::to_string(item.error));
      continue;
    }
    if (item.is_dir) continue;
    udf_node* node = item.node;
    std::vector<uint8_t> data(std::min<uint64_t>(node->attr.size, 1 << 20));
    udf_iovec fseg{data.data(), data.size()};
    udf_uio fuio;
    fuio.uio_iov = &fseg;
    fuio.uio_iovcnt = 1;
    fuio.uio_offset = 0;
    fuio.uio_resid = data.size();
    fuio.uio_rw = UDF_UIO_READ;
    int error = data.empty() ? 0
                             : udf_read_file_part(node, "test", UDF_C_USERDATA,
                                                  &fuio);
    w->files.push_back(child + "=" + std::to_string(error));
  }
}

// Mounts `img` read-only, walks and dumps every file set, dismounts, and
// frees the volume tree (the library's lists are set aside meanwhile).
walked mount_and_walk(const std::vector<uint8_t>& img, int block_size = 0) {
  image_temp_dir dir;
  std::string path = dir.path() + "/damaged.img";
  EXPECT_EQ(image_write_file(path, img), 0);
  udf_volumeset* kept_sets = udf_default_lists()->volumesets;
  udf_mountpoint* kept_mountpoints = udf_default_lists()->mountpoints;
  udf_discinfo* kept_discs = udf_default_lists()->discs;
  udf_default_lists()->volumesets = nullptr;
  udf_default_lists()->mountpoints = nullptr;
  udf_default_lists()->discs = nullptr;
  int verbose = udf_verbose;
  udf_verbose = 0;

  walked w;
  CaptureStdout();
  CaptureStderr();
  udf_discinfo* disc = nullptr;
  w.error = udf_mount_disc(path.c_str(), nullptr, block_size, UDF_MNT_RDONLY,
                           &disc);
  OutputCapture dump;
  for (udf_mountpoint* mp = udf_default_lists()->mountpoints; mp;
       mp = mp->next) {
    if (!mp->rootdir_node) continue;
    w.mountpoints++;
    udf_dump_mountpoint(mp, dump.sink());
    walk_tree(mp->rootdir_node, &w);
  }
  bool had_sessions = disc && (disc->num_udf_sessions || disc->sessions);
  if (disc) udf_dismount_disc(disc);
  fuzz_mount_free_all(had_sessions ? disc : nullptr);
  w.out = GetCapturedStdout();
  w.err = GetCapturedStderr();
  w.dump = dump.out_text();

  udf_verbose = verbose;
  udf_default_lists()->volumesets = kept_sets;
  udf_default_lists()->mountpoints = kept_mountpoints;
  udf_default_lists()->discs = kept_discs;
  return w;
}

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (const std::string& e : v) s += e + " ";
  return s;
}

bool has(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Flips one byte of the body of the descriptor in sector `s`, so that
// its CRC no longer holds.
void break_crc(std::vector<uint8_t>& img, uint32_t s) {
  sector(img, s)[UDF_TAG_SIZE + 4] ^= 0x40;
}
void break_checksum(std::vector<uint8_t>& img, uint32_t s) {
  sector(img, s)[TAG_OFF_CHECKSUM] ^= 1;
}

// The file entry of `name`'s FID, with its allocation descriptors.
std::span<uint8_t> entry_named(std::vector<uint8_t>& img,
                               const std::string& name) {
  return sector(img, entry_of(img, name));
}

constexpr const char* kReserve =
    "\nError retrieving session 0's volume space; prosessing reserve\n";

struct expected {
  int mountpoints;
  std::string files;
  std::string message;  // printed on either stream; empty: none asked
};

struct damage_case {
  const char* what;
  std::function<void(std::vector<uint8_t>&)> damage;
};

const std::vector<damage_case>& genisoimage_cases() {
  static const std::vector<damage_case> cases = {
      {"first anchor checksum", [](auto& img) { break_checksum(img, 256); }},
      {"both anchors", [](auto& img) { break_checksum(img, 256); break_checksum(img, 280); }},
      {"main PVD CRC", [](auto& img) { break_crc(img, 32); }},
      {"main and reserve PVD CRC", [](auto& img) { break_crc(img, 32); break_crc(img, 48); }},
      {"main and reserve PD CRC", [](auto& img) { break_crc(img, 34); break_crc(img, 50); }},
      {"main and reserve LVD CRC", [](auto& img) { break_crc(img, 35); break_crc(img, 51); }},
      {"LVID CRC", [](auto& img) { break_crc(img, 64); }},
      {"FSD CRC", [](auto& img) { break_crc(img, 257); }},
      {"root entry CRC", [](auto& img) { break_crc(img, 259); }},
      {"FID CRC", [](auto& img) { fid_named(img, "a.txt")[UDF_TAG_SIZE + 2] ^= 1; }},
      {"FID L_IU absurd", [](auto& img) {
         auto fid = fid_named(img, "a.txt");
         put_le16(fid, FID_OFF_L_IU, 0xFFFF);
         restamp(fid); }},
      {"entry information length absurd", [](auto& img) {
         auto fe = entry_named(img, "big.txt");
         put_le64(fe, FE_OFF_INFO_LEN, ~uint64_t{0} >> 1);
         restamp(fe); }},
      {"entry L_AD absurd", [](auto& img) {
         auto fe = entry_named(img, "big.txt");
         put_le32(fe, FE_OFF_L_AD, 0xFFFFFFF0);
         restamp(fe); }},
      {"entry L_EA absurd", [](auto& img) {
         auto fe = entry_named(img, "big.txt");
         put_le32(fe, FE_OFF_L_EA, 0xFFFFFFF0);
         restamp(fe); }},
      {"extent of zero length", [](auto& img) {
         auto fe = entry_named(img, "big.txt");
         auto ads = udf_fentry_ads(fe);
         put_le32(fe, ads.data() - fe.data(), 0);
         restamp(fe); }},
      {"extent past the partition end", [](auto& img) {
         auto fe = entry_named(img, "big.txt");
         auto ads = udf_fentry_ads(fe);
         put_le32(fe, ads.data() - fe.data() + 4, 0xFFFFFF00);
         restamp(fe); }},
      {"FID past the partition end", [](auto& img) {
         auto fid = fid_named(img, "a.txt");
         put_le32(fid, size_t{FID_OFF_ICB} + LONG_AD_OFF_LB_NUM, 0xFFFFFF00);
         restamp(fid); }},
      {"partition length absurd", [](auto& img) {
         for (uint32_t s : {34u, 50u}) { put_le32(sector(img, s), PD_OFF_LENGTH, 0xFFFFFFF0); restamp(sector(img, s)); } }},
      {"partition start past the disc end", [](auto& img) {
         for (uint32_t s : {34u, 50u}) { put_le32(sector(img, s), PD_OFF_START, 0xFFFFFF00); restamp(sector(img, s)); } }},
      {"partition map table absurd", [](auto& img) {
         for (uint32_t s : {35u, 51u}) { put_le32(sector(img, s), LVD_OFF_MAP_TABLE_LEN, 0xFFFFFFF0); put_le32(sector(img, s), LVD_OFF_NUM_PART_MAPS, 0xFFFFFFFF); restamp(sector(img, s)); } }},
      {"logical block size absurd", [](auto& img) {
         for (uint32_t s : {35u, 51u}) { put_le32(sector(img, s), LVD_OFF_LB_SIZE, 0x40000000); restamp(sector(img, s)); } }},
      {"root directory of zero length", [](auto& img) {
         put_le64(sector(img, 259), FE_OFF_INFO_LEN, 0); restamp(sector(img, 259)); }},
      {"root directory length absurd", [](auto& img) {
         put_le64(sector(img, 259), FE_OFF_INFO_LEN, uint64_t{1} << 40); restamp(sector(img, 259)); }},
      {"sequences looping back to their start", [](auto& img) {
         for (uint32_t s : {37u, 53u}) {
           auto vdp = sector(img, s);
           std::fill(vdp.begin(), vdp.end(), 0);
           udf_init_tag(vdp, TAGID_VDP, 2, 0);
           udf_set_tag_loc(vdp, s);
           put_le32(vdp, VDP_OFF_NEXT_VDS, 16 * kSector);  // length
           put_le32(vdp, VDP_OFF_NEXT_VDS + 4, s == 37 ? 32 : 48);
           udf_set_tag_crc_len(vdp, 512 - UDF_TAG_SIZE);
           restamp(vdp);
         } }},
      {"integrity sequence looping", [](auto& img) {
         auto lvid = sector(img, 64);
         put_le32(lvid, LVID_OFF_NEXT_EXTENT, kSector);  // length
         put_le32(lvid, LVID_OFF_NEXT_EXTENT + 4, 64);   // itself
         restamp(lvid); }},
      {"truncated inside the partition", [](auto& img) { img.resize(262 * kSector); }},
  };
  return cases;
}

// Every damage of the table is made to the genisoimage seed and mounted;
// the table states what must still be readable and the message that
// reports the damage.
TEST(MountDamage, EveryDamageIsReportedAndTheRestStillReads) {
  const std::string all = "/a.txt=0 /dir/big.txt=0 /dir/sub/c=0 ";
  std::map<std::string, expected> want = {
      {"first anchor checksum", {1, all, ""}},
      {"both anchors", {0, "", ""}},
      {"main PVD CRC", {1, all, kReserve}},
      {"main and reserve PVD CRC", {0, "", kReserve}},
      {"main and reserve PD CRC", {0, "", kReserve}},
      {"main and reserve LVD CRC", {0, "", kReserve}},
      {"LVID CRC", {1, all, "WARNING: integrity sequence ended with a bad "
                            "descriptor; creating new\n"}},
      // The file set sequence ends at the damaged FSD; no file set then,
      // and none without its root.
      {"FSD CRC", {0, "", ""}},
      {"root entry CRC", {0, "", ""}},
      // A damaged FID ends its directory's listing.
      {"FID CRC", {1, "", "BROKEN DIRECTORY ENTRY\n"}},
      {"FID L_IU absurd",
       {1, "", "Error while reading directory file: Input/output error\n"}},
      {"FID past the partition end",
       {1, "", "offset 8796092497920 is outside partition 0!\n"}},
      {"entry information length absurd",
       {1, all, "UDF: create node length mismatch; stated as 9.22337e+18 "
                "but calculated as 5000 bytes. fixing\n"}},
      // An entry that cannot be built ends its directory's listing.
      {"entry L_AD absurd",
       {1, "/a.txt=0 ", "UDF: File entry at 9 claims 4294969344 bytes, more "
                        "than the 28672 allowed; not read\n"}},
      {"entry L_EA absurd",
       {1, "/a.txt=0 ", "UDF: File entry at 9 claims 4294969344 bytes, more "
                        "than the 28672 allowed; not read\n"}},
      {"extent of zero length",
       {1, all, "UDF: create node length mismatch; stated as 5000 but "
                "calculated as 0 bytes. fixing\n"}},
      {"extent past the partition end",
       {1, "/a.txt=0 /dir/big.txt=" + std::to_string(EFAULT) + " /dir/sub/c=0 ",
        "\tgot error from read_logvol_sector : Bad address\n"}},
      {"partition length absurd", {1, all, ""}},
      {"partition start past the disc end", {0, "", ""}},
      {"partition map table absurd",
       {0, "", "UDF: volume descriptor at 35 claims 4294969344 bytes, more "
               "than the 1048576 allowed; not read\n"}},
      // Every block read would claim a buffer of 1 GiB.
      {"logical block size absurd",
       {0, "", "UDF : logical block size 1073741824 is larger than 65536 "
               "bytes; marking logical volume broken\n"}},
      {"root directory of zero length", {1, "", ""}},
      {"root directory length absurd",
       {1, all, "UDF: create node length mismatch; stated as 1.09951e+12 but "
                "calculated as 128 bytes. fixing\n"}},
      // genisoimage gives its reserve sequence another volume set
      // identifier, so each sequence makes a volume set of its own.
      {"sequences looping back to their start",
       {2, all + all, "UDF : volume descriptor pointer at sector 37 leads "
                      "back to sector 32 of its sequence; ending it\n"}},
      {"integrity sequence looping",
       {1, all, "UDF: logical volume integrity sequence loops or holds more "
                "than 1000 descriptors; ending it\n"}},
      {"truncated inside the partition",
       {1, "", "Error while reading directory file: Bad address\n"}},
  };
  ASSERT_EQ(want.size(), genisoimage_cases().size());
  for (const damage_case& c : genisoimage_cases()) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(want.count(c.what), 1u);
    const expected& e = want[c.what];
    std::vector<uint8_t> img = seed_image("genisoimage");
    c.damage(img);
    walked w = mount_and_walk(img);
    EXPECT_EQ(w.error, 0);
    EXPECT_EQ(w.mountpoints, e.mountpoints);
    EXPECT_EQ(joined(w.files), e.files);
    if (!e.message.empty()) {
      EXPECT_TRUE(has(w.out + w.err, e.message)) << w.out << w.err;
    }
  }
}

// Two FIDs that name one directory (only files may have several links):
// a chain of such directories, each naming the next twice, must be
// listed once per directory, not once per path, which would be 2^24 here.
TEST(MountDamage, DirectoriesNamedTwiceAreListedOnce) {
  if (!image_have_pycdlib()) GTEST_SKIP() << "no pycdlib";
  image_temp_dir dir;
  std::string iso = dir.path() + "/dag.iso", log;
  ASSERT_EQ(image_make_pycdlib(iso,
                               "iso.new(udf='2.60', interchange_level=4)\n"
                               "path = ''\n"
                               "for i in range(24):\n"
                               "    iso.add_directory(udf_path=path + '/x')\n"
                               "    iso.add_fp(io.BytesIO(b'q'), 1,"
                               " udf_path=path + '/y')\n"
                               "    path += '/x'\n",
                               &log),
            0)
      << log;
  std::vector<uint8_t> img;
  ASSERT_EQ(image_read_file(iso, &img), 0);
  // In every directory block, "y" takes the ICB of "x" and becomes a
  // directory.
  int linked = 0;
  for (size_t block = 0; block < img.size() / kSector; block++) {
    std::span<uint8_t> x, y;
    for (size_t off = block * kSector; off < (block + 1) * kSector; off += 4) {
      std::span<uint8_t> fid = std::span<uint8_t>(img).subspan(off);
      if (udf_tag_id(fid) != TAGID_FID || udf_check_tag_checksum(fid))
        continue;
      std::span<const uint8_t> id = udf_fid_name(fid);
      if (id.size() == 2 && id[1] == 'x') x = fid;
      if (id.size() == 2 && id[1] == 'y') y = fid;
    }
    if (x.empty() || y.empty()) continue;
    std::copy_n(x.begin() + FID_OFF_ICB, UDF_LONG_AD_SIZE,
                y.begin() + FID_OFF_ICB);
    y[FID_OFF_CHARACTERISTICS] |= 0x02;
    restamp(y);
    linked++;
  }
  ASSERT_EQ(linked, 24);

  walked w = mount_and_walk(img);
  ASSERT_EQ(w.mountpoints, 1) << w.err;
  // Each directory once, under its first name ("x", whose FID comes
  // before that of "y").
  std::string path = ":Rootdir";
  for (int level = 0; level < 24; level++) {
    SCOPED_TRACE(level);
    path += "/x";
    size_t first = w.dump.find(path + "/.\n");
    EXPECT_NE(first, std::string::npos);
    EXPECT_EQ(w.dump.find(path + "/.\n", first + 1), std::string::npos);
    std::string y = path.substr(0, path.size() - 1) + "y";
    EXPECT_TRUE(has(w.err, "Directory " + y + " was listed already under "
                           "another name; not entered again\n"));
  }
}

}  // namespace
