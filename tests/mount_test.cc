// Mounting whole images made by independent tools (mkudffs in every media
// type, UDF revision, block size and allocation form; genisoimage and
// pycdlib with files and directories), and the same images damaged: bad
// checksums and CRCs in every sequence, open and looping integrity
// sequences, looping file set sequences, absurd VAT lengths, lost sparing
// tables, unreadable bitmaps, truncated images.  Each damage gives its
// message, the mount goes on where it should, and nothing hangs.
#include "udf/mount/udf_mount.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "support/image_tools.h"
#include "udf/ondisc/ecma167.h"
#include "udf/file/udf_dir.h"
#include "udf/disc/udf_disc.h"
#include "udf/file/udf_dump_tree.h"
#include "udf/ondisc/udf_endian.h"
#include "udf/file/udf_file.h"
#include "udf/ondisc/udf_file_desc.h"
#include "udf/mount/udf_mountdisc.h"
#include "udf/file/udf_dir_modify.h"
#include "udf/file/udf_node.h"
#include "udf/disc/udf_session_cache.h"
#include "udf/ondisc/udf_tag.h"
#include "udf/volume/udf_dump_volume.h"
#include "udf/volume/udf_translate.h"
#include "platform/output.h"
#include "udf/ondisc/udf_vol_desc.h"
#include "udf/volume/udf_volume.h"

namespace {

// `text` holds `part`; the failure shows both.
testing::AssertionResult has(const std::string& text, const std::string& part) {
  if (text.find(part) != std::string::npos) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "`" << part << "' not in:\n" << text;
}

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// An image in memory, with helpers to find and damage its descriptors.
struct image {
  std::vector<uint8_t> bytes;
  uint32_t bs = 2048;

  size_t sectors() const { return bytes.size() / bs; }
  std::span<uint8_t> sector(size_t s) {
    return std::span<uint8_t>(bytes).subspan(s * bs, bs);
  }
  // The first sector from `from` (or the last, backwards) holding a tag
  // `id` with a good checksum; -1 when there is none.
  long find(uint16_t id, size_t from = 0, bool backwards = false) {
    size_t n = sectors();
    for (size_t i = 0; i < n; i++) {
      size_t s = backwards ? n - 1 - i : from + i;
      if (s >= n) break;
      auto sec = sector(s);
      if (udf_tag_id(sec) == id && udf_check_tag_checksum(sec) == 0 &&
          (id != 0 || udf_tag_crc_len(sec) != 0))
        return static_cast<long>(s);
    }
    return -1;
  }
  // Sets the CRC and checksum of the descriptor at sector s again.
  void restamp(size_t s) {
    auto d = std::span<uint8_t>(bytes).subspan(s * bs);
    ASSERT_EQ(udf_set_tag_crc(d), 0);
  }
};

int read_image(const std::string& path, image* img) {
  return image_read_file(path, &img->bytes);
}

// The first logical volume read from `disc`, in a set that is alive.
udf_log_vol* logvol_of(const udf_discinfo* disc) {
  for (udf_volumeset* s = udf_default_lists()->volumesets; s; s = s->next) {
    if (s->obsolete) continue;
    for (udf_pri_vol* p = s->primaries.get(); p; p = p->next.get())
      if (p->session && p->session->disc == disc && p->logvols)
        return p->logvols.get();
  }
  return nullptr;
}

udf_partition* partition_of(udf_log_vol* lv) {
  udf_partition* part = nullptr;
  udf_logvol_vpart_to_partition(lv, 0, nullptr, &part);
  return part;
}

udf_part_mapping* mapping_of_type(udf_log_vol* lv, int type) {
  for (udf_part_mapping* m = lv->part_mappings.get(); m; m = m->next.get())
    if (m->type == type) return m;
  return nullptr;
}

// Reads a whole file by path (names joined by '/') from `root`.
int read_path(udf_node* root, const std::string& path,
              std::vector<uint8_t>* data) {
  udf_node* node = root;
  size_t pos = 0;
  while (pos < path.size()) {
    size_t slash = path.find('/', pos);
    std::string name = path.substr(pos, slash == std::string::npos
                                             ? std::string::npos
                                             : slash - pos);
    udf_node* next = nullptr;
    int error = udf_lookup_name_in_dir(node, &next, name.c_str());
    if (error) return error;
    node = next;
    pos = slash == std::string::npos ? path.size() : slash + 1;
  }
  data->assign(node->attr.size, 0);
  if (data->empty()) return 0;
  udf_iovec seg{data->data(), data->size()};
  udf_uio uio;
  uio.uio_iov = &seg;
  uio.uio_iovcnt = 1;
  uio.uio_offset = 0;
  uio.uio_resid = data->size();
  uio.uio_rw = UDF_UIO_READ;
  return udf_read_file_part(node, "test", 1, &uio);
}

class MountTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_verbose_ = udf_verbose;
    udf_verbose = 0;
    if (image_find_tool("mkudffs").empty()) GTEST_SKIP() << "no mkudffs";
  }
  void TearDown() override {
    for (udf_discinfo* d : discs_) unmount(d);
    udf_verbose = saved_verbose_;
  }

  // Dismounts `disc`, which stops the writeback thread again.  A mounted
  // disc stays in udf_default_lists()->discs, like the volume tree that refers
  // to it; its nodes are freed here, so that their buffers leave the
  // process-wide buffer cache for the tests that follow.
  void unmount(udf_discinfo* disc) {
    if (!disc) return;
    for (udf_volumeset* s = udf_default_lists()->volumesets; s; s = s->next)
      for (udf_pri_vol* p = s->primaries.get(); p; p = p->next.get()) {
        if (!p->session || p->session->disc != disc) continue;
        for (udf_log_vol* lv = p->logvols.get(); lv; lv = lv->next.get()) {
          for (udf_mountpoint* mp = lv->mountpoints.get(); mp;
               mp = mp->logvol_next.get())
            mp->rootdir_node = mp->streamdir_node = nullptr;
          for (udf_part_mapping* m = lv->part_mappings.get(); m;
               m = m->next.get()) {
            dispose_udf_node(m->vat_node);
            m->vat_node = nullptr;
          }
          for (udf_node*& bucket : lv->node_hash)
            while (bucket) dispose_udf_node(bucket);
        }
      }
    int saved = udf_verbose;
    udf_verbose = 0;
    CaptureStdout();
    udf_dismount_disc(disc);
    GetCapturedStdout();
    udf_verbose = saved;
  }

  // A new mkudffs image; its block size is the one udfinfo reports.
  std::string make(const std::string& args, uint64_t blocks = 3000) {
    std::string path = dir_.path() + "/img" + std::to_string(count_++);
    std::string log;
    EXPECT_EQ(image_make_mkudffs(path, args, blocks, &log), 0) << log;
    return path;
  }
  uint32_t block_size_of(const std::string& path) {
    std::string size = image_udfinfo(path)["blocksize"];
    return size.empty() ? 2048 : std::stoul(size);
  }
  uint64_t udfinfo_number(const std::string& path, const std::string& key) {
    std::string value = image_udfinfo(path)[key];
    return value.empty() ? 0 : std::stoull(value);
  }

  // Mounts `path`, capturing both output streams.
  int mount(const std::string& path, int block_size, int flags,
            udf_discinfo** disc) {
    CaptureStdout();
    CaptureStderr();
    int error =
        udf_mount_disc(path.c_str(), nullptr, block_size, flags, disc);
    out_ = GetCapturedStdout();
    err_ = GetCapturedStderr();
    // A later mount finds the writeback thread running.
    const std::string again =
        "\tlogvol bufcache thread asked to start again; ignoring\n";
    if (err_.compare(0, again.size(), again) == 0) err_.erase(0, again.size());
    discs_.push_back(*disc);
    return error;
  }

  // Makes, damages with `damage` and mounts an mkudffs image.
  udf_log_vol* mount_damaged(const std::string& args,
                             const std::function<void(image&)>& damage,
                             int flags = 0) {
    std::string path = make(args);
    image img;
    img.bs = block_size_of(path);
    EXPECT_EQ(read_image(path, &img), 0);
    damage(img);
    EXPECT_EQ(image_write_file(path, img.bytes), 0);
    udf_discinfo* disc = nullptr;
    EXPECT_EQ(mount(path, static_cast<int>(img.bs), flags, &disc), 0);
    return disc ? logvol_of(disc) : nullptr;
  }

  image_temp_dir dir_;
  int saved_verbose_ = 1;
  int count_ = 0;
  std::vector<udf_discinfo*> discs_;
  std::string out_, err_;
};

// ---------------------------------------------------------------------------
// Images of independent tools

struct tool_case {
  const char* args;
  int mapping_type;  // the data mapping's type after mounting
};

TEST_F(MountTest, EveryMkudffsLayoutMountsWithItsTablesAndFreeSpace) {
  const tool_case cases[] = {
      {"--media-type=hd --blocksize=512", UDF_PART_MAP_PHYS},
      {"--media-type=hd --blocksize=2048", UDF_PART_MAP_PHYS},
      {"--media-type=hd --blocksize=4096", UDF_PART_MAP_PHYS},
      {"--media-type=hd --udfrev=1.02", UDF_PART_MAP_PHYS},
      {"--media-type=hd --udfrev=1.50", UDF_PART_MAP_PHYS},
      {"--media-type=hd --udfrev=2.01 --noefe", UDF_PART_MAP_PHYS},
      {"--media-type=hd --ad=short", UDF_PART_MAP_PHYS},
      {"--media-type=hd --ad=long", UDF_PART_MAP_PHYS},
      {"--media-type=dvdram", UDF_PART_MAP_PHYS},
      {"--media-type=cdrw", UDF_PART_MAP_SPARABLE},
      {"--media-type=cdr --udfrev=2.01", UDF_PART_MAP_VIRTUAL},
      {"--media-type=cdr --udfrev=1.50", UDF_PART_MAP_VIRTUAL},
  };
  for (const tool_case& c : cases) {
    SCOPED_TRACE(c.args);
    std::string path = make(c.args);
    uint32_t bs = block_size_of(path);
    udf_discinfo* disc = nullptr;
    ASSERT_EQ(mount(path, static_cast<int>(bs), 0, &disc), 0) << err_;
    bool write_once = c.mapping_type == UDF_PART_MAP_VIRTUAL;
    if (write_once) {
      EXPECT_TRUE(has(err_, "UDF: write-once volume (virtual allocation "
                            "table): writing it is not supported; mounted "
                            "read-only: `"));
    } else {
      EXPECT_EQ(err_, "");
    }
    udf_log_vol* lv = logvol_of(disc);
    ASSERT_NE(lv, nullptr);
    EXPECT_FALSE(lv->broken);
    EXPECT_EQ(lv->integrity, 1);
    EXPECT_EQ(lv->lb_size, bs);
    ASSERT_NE(lv->mountpoints, nullptr);
    EXPECT_NE(lv->mountpoints->rootdir_node, nullptr);
    EXPECT_EQ(lv->mountpoints->mount_name.find(":LinuxUDF:LinuxUDF:LinuxUDF"),
              lv->mountpoints->mount_name.size() - 27);
    ASSERT_NE(mapping_of_type(lv, c.mapping_type), nullptr);
    udf_part_mapping* m = mapping_of_type(lv, c.mapping_type);
    if (c.mapping_type == UDF_PART_MAP_VIRTUAL) {
      // A VAT closes the volume, and the disc is then written
      // sequentially; nothing can be written through a VAT yet, so the
      // volume is read-only.
      EXPECT_NE(m->vat_node, nullptr);
      EXPECT_GT(m->vat_entries, 0u);
      EXPECT_EQ(m->vat.size(), m->vat_entries * 4u);
      EXPECT_EQ(disc->sequential, 1);
    } else {
      // The space bitmap is read on first need, not by the mount, and
      // then agrees with what udfinfo counts as free.
      EXPECT_TRUE(partition_of(lv)->unalloc_space_bitmap.empty());
      EXPECT_EQ(udf_logvol_load_space(lv), 0);
      uint64_t free_blocks = udfinfo_number(path, "freeblocks");
      EXPECT_EQ(partition_of(lv)->unalloc_space, free_blocks * bs);
      EXPECT_FALSE(partition_of(lv)->unalloc_space_bitmap.empty());
    }
    if (c.mapping_type == UDF_PART_MAP_SPARABLE) {
      EXPECT_FALSE(m->sparing_table.empty());
    }
    EXPECT_EQ(lv->writable, !write_once);
    EXPECT_EQ(lv->mountpoints->writable, !write_once);
  }
}

TEST_F(MountTest, ReadOnlyMountKeepsEveryVolumeUnwritable) {
  udf_discinfo* disc = nullptr;
  ASSERT_EQ(mount(make("--media-type=dvdram"), 0, UDF_MNT_RDONLY, &disc), 0);
  udf_log_vol* lv = logvol_of(disc);
  ASSERT_NE(lv, nullptr);
  EXPECT_FALSE(lv->writable);
  EXPECT_FALSE(lv->mountpoints->writable);
}

// The files of images made by genisoimage and pycdlib read back byte for
// byte through the mounted file set.
TEST_F(MountTest, FilesOfGenisoimageAndPycdlibImagesReadBackExactly) {
  std::string src = dir_.path() + "/src";
  ASSERT_EQ(image_run_command("mkdir -p " + image_shell_quote(src + "/d/e"),
                              nullptr),
            0);
  std::vector<uint8_t> small = {'h', 'e', 'l', 'l', 'o', '\n'};
  std::vector<uint8_t> big(300000);
  std::mt19937 rng(7);
  for (auto& b : big) b = static_cast<uint8_t>(rng());
  ASSERT_EQ(image_write_file(src + "/f", small), 0);
  ASSERT_EQ(image_write_file(src + "/d/g", big), 0);
  ASSERT_EQ(image_write_file(src + "/d/e/empty", {}), 0);

  struct made {
    std::string path;
    std::vector<std::pair<std::string, const std::vector<uint8_t>*>> files;
  };
  std::vector<made> images;
  std::string iso = dir_.path() + "/gi.iso", log;
  if (!image_find_tool("genisoimage").empty()) {
    ASSERT_EQ(image_make_genisoimage(iso, "", src, &log), 0) << log;
    images.push_back({iso, {{"f", &small}, {"d/g", &big}}});
  }
  std::string py = dir_.path() + "/py.iso";
  if (image_have_pycdlib()) {
    ASSERT_EQ(
        image_make_pycdlib(py,
                           "iso.new(udf='2.60', interchange_level=3)\n"
                           "iso.add_file(sys.argv[2] + '/f', '/F.;1', "
                           "udf_path='/f')\n"
                           "iso.add_directory('/D', udf_path='/d')\n"
                           "iso.add_file(sys.argv[2] + '/d/g', '/D/G.;1', "
                           "udf_path='/d/g')\n",
                           &log, {src}),
        0)
        << log;
    images.push_back({py, {{"f", &small}, {"d/g", &big}}});
  }
  if (images.empty()) GTEST_SKIP() << "neither genisoimage nor pycdlib";

  for (const made& m : images) {
    SCOPED_TRACE(m.path);
    udf_discinfo* disc = nullptr;
    ASSERT_EQ(mount(m.path, 0, UDF_MNT_RDONLY, &disc), 0) << err_;
    udf_log_vol* lv = logvol_of(disc);
    ASSERT_NE(lv, nullptr);
    ASSERT_NE(lv->mountpoints, nullptr);
    udf_node* root = lv->mountpoints->rootdir_node;
    ASSERT_NE(root, nullptr);
    for (const auto& [name, want] : m.files) {
      std::vector<uint8_t> got;
      ASSERT_EQ(read_path(root, name, &got), 0) << name;
      EXPECT_EQ(got, *want) << name;
    }
    std::vector<uint8_t> none;
    EXPECT_EQ(read_path(root, "missing", &none), ENOENT);
  }
}

// ---------------------------------------------------------------------------
// Integrity sequence

TEST_F(MountTest, DamagedIntegrityDescriptorsMakeTheVolumeReadOnly) {
  struct damage_case {
    const char* what;
    std::function<void(image&)> damage;
    const char* message;
  };
  const damage_case cases[] = {
      {"bad checksum",
       [](image& img) {
         long s = img.find(TAGID_LVID);
         ASSERT_GE(s, 0);
         img.sector(s)[TAG_OFF_CHECKSUM] ^= 0x55;
       },
       "WARNING: integrity sequence ended with a bad descriptor; creating "
       "new\n"},
      {"bad CRC",
       [](image& img) {
         long s = img.find(TAGID_LVID);
         ASSERT_GE(s, 0);
         img.sector(s)[LVID_OFF_NUM_PARTS + 20] ^= 0x55;
       },
       "WARNING: integrity sequence ended with a bad descriptor; creating "
       "new\n"},
      {"foreign descriptor",
       [](image& img) {
         long s = img.find(TAGID_LVID);
         ASSERT_GE(s, 0);
         put_le16(img.sector(s), TAG_OFF_ID, TAGID_PD);
         img.restamp(s);
       },
       "IEE! got a 5 tag while searching for a logical volume integrity "
       "descriptor\n"},
      {"next extent loops",
       [](image& img) {
         long s = img.find(TAGID_LVID);
         ASSERT_GE(s, 0);
         put_le32(img.sector(s), LVID_OFF_NEXT_EXTENT, img.bs);
         put_le32(img.sector(s), LVID_OFF_NEXT_EXTENT + 4,
                  static_cast<uint32_t>(s));
         img.restamp(s);
       },
       "UDF: logical volume integrity sequence loops or holds more than 1000 "
       "descriptors; ending it\n"},
      {"no sequence",
       [](image& img) {
         // Both volume descriptor sequences lose the integrity extent.
         for (long s = img.find(TAGID_LVD); s >= 0;
              s = img.find(TAGID_LVD, s + 1)) {
           put_le32(img.sector(s), LVD_OFF_INTEGRITY_LEN, 0);
           img.restamp(s);
         }
       },
       "UDF: no volume integrity descriptor sequence space defined... OK for "
       "Ecma-167, not for UDF; rejecting\n"},
  };
  for (const damage_case& c : cases) {
    SCOPED_TRACE(c.what);
    udf_verbose = 1;
    udf_log_vol* lv = mount_damaged("--media-type=hd --blocksize=2048",
                                    c.damage);
    udf_verbose = 0;
    ASSERT_NE(lv, nullptr);
    EXPECT_TRUE(has(err_, c.message));
    EXPECT_TRUE(has(out_, "\t\t\t*** marked read-only due to logvol "
                                "integrity error ***\n"));
    EXPECT_EQ(lv->integrity, 0);
    EXPECT_EQ(lv->next_unique_id, 16u);
    EXPECT_FALSE(lv->writable);
    // The rest of the volume is still there to be read.
    EXPECT_FALSE(lv->broken);
    ASSERT_NE(lv->mountpoints, nullptr);
    EXPECT_NE(lv->mountpoints->rootdir_node, nullptr);
  }
}

TEST_F(MountTest, OpenIntegrityIsReadOnlyUnlessForced) {
  auto open_lvid = [](image& img) {
    long s = img.find(TAGID_LVID);
    ASSERT_GE(s, 0);
    put_le32(img.sector(s), LVID_OFF_INTEGRITY_TYPE, 0);
    img.restamp(s);
  };
  udf_verbose = 1;
  udf_log_vol* lv = mount_damaged("--media-type=hd --blocksize=2048",
                                  open_lvid);
  ASSERT_NE(lv, nullptr);
  EXPECT_TRUE(has(out_, "\t\t\t*** marked read-only due to open "
                              "logical volume    ***\n"));
  EXPECT_TRUE(has(out_, "\t\t\t\tmounting READ-ONLY due to open "
                              "integrity\n"));
  EXPECT_TRUE(has(out_, "\t\t\t\tmarked open   at ("));
  EXPECT_FALSE(lv->writable);

  udf_verbose = 0;
  lv = mount_damaged("--media-type=hd --blocksize=2048", open_lvid);
  ASSERT_NE(lv, nullptr);
  EXPECT_TRUE(has(err_, "WARNING: mounting logical volume READ-ONLY due "
                              "to open integrity\n"));
  EXPECT_FALSE(lv->writable);

  lv = mount_damaged("--media-type=hd --blocksize=2048", open_lvid,
                     UDF_MNT_FORCE);
  ASSERT_NE(lv, nullptr);
  EXPECT_TRUE(has(err_, "WARNING: ignoring open integrity\n"));
  EXPECT_TRUE(lv->writable);
  EXPECT_TRUE(lv->mountpoints->writable);
}

TEST_F(MountTest, TheLastIntegrityDescriptorOfTheSequenceWins) {
  udf_log_vol* lv = mount_damaged(
      "--media-type=hd --blocksize=2048", [](image& img) {
        long lvid = img.find(TAGID_LVID);
        ASSERT_GE(lvid, 0);
        ASSERT_EQ(img.find(0, lvid + 1), -1);
        // LVID, LVID, TD: the second LVID counts 7 files, the first 3.
        std::span<uint8_t> first = img.sector(lvid);
        std::span<uint8_t> second = img.sector(lvid + 1);
        std::copy(first.begin(), first.end(), second.begin());
        put_le32(udf_lvid_impl_use(first), LVIU_OFF_NUM_FILES, 3);
        put_le32(udf_lvid_impl_use(second), LVIU_OFF_NUM_FILES, 7);
        put_le16(second, TAG_OFF_SERIAL, 9);
        udf_set_tag_loc(second, static_cast<uint32_t>(lvid + 1));
        img.restamp(lvid);
        img.restamp(lvid + 1);
        std::span<uint8_t> td = img.sector(lvid + 2);
        udf_init_tag(td, TAGID_TD, 2, 1);
        udf_set_tag_loc(td, static_cast<uint32_t>(lvid + 2));
        udf_set_tag_crc_len(td, static_cast<uint16_t>(size_t{TD_SIZE} - UDF_TAG_SIZE));
        img.restamp(lvid + 2);
        // The sequence extent covers all three, and a fourth block
        // holding garbage that the terminator keeps unread.
        std::span<uint8_t> junk = img.sector(lvid + 3);
        put_le16(junk, TAG_OFF_ID, TAGID_FE);
        udf_set_tag_checksum(junk);
        for (long s = img.find(TAGID_LVD); s >= 0;
             s = img.find(TAGID_LVD, s + 1)) {
          put_le32(img.sector(s), LVD_OFF_INTEGRITY_LEN, 4 * img.bs);
          img.restamp(s);
        }
      });
  ASSERT_NE(lv, nullptr);
  EXPECT_EQ(err_, "");
  EXPECT_EQ(lv->num_files, 7u);
  EXPECT_EQ(lv->lvid_serial, 9);
  EXPECT_EQ(lv->integrity, 1);
  EXPECT_TRUE(lv->writable);
}

TEST_F(MountTest, AnUnrecordedSectorEndsTheIntegritySequence) {
  // An extent of 1 GiB of which only the first sector is recorded: the
  // walk ends at the first empty sector, long before the end of the
  // image, with the LVID's values.
  udf_log_vol* lv = mount_damaged(
      "--media-type=hd --blocksize=2048", [](image& img) {
        for (long s = img.find(TAGID_LVD); s >= 0;
             s = img.find(TAGID_LVD, s + 1)) {
          put_le32(img.sector(s), LVD_OFF_INTEGRITY_LEN, 1u << 30);
          img.restamp(s);
        }
      });
  ASSERT_NE(lv, nullptr);
  EXPECT_EQ(lv->integrity, 1);
  // An extent that runs off the image can take no LVID there: the volume
  // is read-only, with the reason.
  EXPECT_TRUE(has(err_, "UDF: the integrity sequence ends at sector "));
  EXPECT_FALSE(lv->writable);
}

TEST_F(MountTest, AnOpenVolumeMakesTheVolumesAfterItReadOnlyToo) {
  // Two logical volumes of one disc: the walk's flags carry the
  // read-only mark of the first (open) to the second (closed).
  std::string path = make("--media-type=hd --blocksize=2048");
  image img;
  ASSERT_EQ(read_image(path, &img), 0);
  long lvid = img.find(TAGID_LVID);
  ASSERT_GE(lvid, 0);
  put_le32(img.sector(lvid), LVID_OFF_INTEGRITY_TYPE, 0);
  img.restamp(lvid);
  ASSERT_EQ(image_write_file(path, img.bytes), 0);
  udf_discinfo* disc = nullptr;
  ASSERT_EQ(mount(path, 2048, 0, &disc), 0);
  udf_log_vol* open_lv = logvol_of(disc);
  ASSERT_NE(open_lv, nullptr);
  EXPECT_FALSE(open_lv->writable);

  // A second, closed logical volume joins the same primary volume; a new
  // walk over the disc sees the open one first.
  auto closed = std::make_unique<udf_log_vol>();
  closed->lvd = open_lv->lvd;
  closed->lb_size = open_lv->lb_size;
  closed->sector_size = open_lv->sector_size;
  closed->num_part_mappings = 0;
  // Its integrity sequence is one block: a closed copy of the LVID at a
  // free sector outside the first volume's sequence.
  long spare = 250;
  std::span<uint8_t> copy = img.sector(spare);
  ASSERT_EQ(udf_tag_id(copy), 0);
  std::span<uint8_t> orig = img.sector(lvid);
  std::copy(orig.begin(), orig.end(), copy.begin());
  put_le32(copy, LVID_OFF_INTEGRITY_TYPE, 1);
  udf_set_tag_loc(copy, static_cast<uint32_t>(spare));
  img.restamp(spare);
  put_le32(closed->lvd, LVD_OFF_INTEGRITY_LOC, static_cast<uint32_t>(spare));
  put_le32(closed->lvd, LVD_OFF_INTEGRITY_LEN, img.bs);
  udf_set_tag_crc(closed->lvd);
  ASSERT_EQ(image_write_file(path, img.bytes), 0);
  // The session cache may hold the sector from before: drop the read line.
  open_lv->primary->session->read_line_bits = 0;
  udf_log_vol* second = open_lv->next.get();
  ASSERT_EQ(second, nullptr);
  open_lv->next = std::move(closed);
  udf_log_vol* closed_lv = open_lv->next.get();
  closed_lv->primary = open_lv->primary;

  udf_verbose = 1;
  CaptureStdout();
  CaptureStderr();
  udf_retrieve_logvol_dependencies(disc, 0);
  out_ = GetCapturedStdout();
  err_ = GetCapturedStderr();
  udf_verbose = 0;
  EXPECT_EQ(closed_lv->integrity, 1);
  EXPECT_FALSE(open_lv->writable);
  EXPECT_FALSE(closed_lv->writable);
  EXPECT_TRUE(has(out_, "\t\t\t*** marked read-only due to open "
                              "logical volume    ***\n"));
}

// ---------------------------------------------------------------------------
// Read-only decisions beyond the mount flags

// Sets the domain flags (UDF 2.01 2.1.5.3: bit 0 hard, bit 1 soft write
// protection) in the domain identifier at `regid_off` of every good
// descriptor with tag `id`.
void set_domain_flags(image& img, uint16_t id, size_t regid_off,
                      uint8_t flags) {
  int found = 0;
  for (long s = img.find(id); s >= 0; s = img.find(id, s + 1)) {
    img.sector(s)[regid_off + 26] = flags;
    img.restamp(s);
    found++;
  }
  EXPECT_GT(found, 0) << "no descriptor " << id;
}

// Volumes that may not be written mount read-only when writing was asked
// for, with one message saying why; a change is then refused and the
// image is left as it was (a cut image no longer grows).  Read-only
// mounts say nothing of it.
TEST_F(MountTest, WhatTheMediumForbidsMountsReadOnlyWithTheReason) {
  const std::string hd = "--media-type=hd --blocksize=2048";
  struct case_row {
    const char* name;
    std::string args;
    uint64_t blocks;
    std::function<void(image&)> damage;
    int flags;
    bool writable;
    const char* message;  // in stderr; "" for none
  } cases[] = {
      {"a closed image", hd, 3000, [](image&) {}, 0, true, ""},
      {"cut to 1 MB: the partition reaches beyond the end", hd, 20000,
       [](image& img) { img.bytes.resize(512 * 2048); }, 0, false,
       "UDF: partition 0 ends at sector 19737, beyond the end of the disc "
       "at 512; mounted read-only: `"},
      {"cut, mounted read-only", hd, 20000,
       [](image& img) { img.bytes.resize(512 * 2048); }, UDF_MNT_RDONLY,
       false, ""},
      {"the anchor names a reserve sequence beyond the end", hd, 3000,
       [](image& img) {
         for (long s = img.find(TAGID_AVDP); s >= 0;
              s = img.find(TAGID_AVDP, s + 1)) {
           put_le32(img.sector(s), AVDP_OFF_RESERVE_VDS + 4, 5000);
           img.restamp(s);
         }
       },
       0, false,
       "UDF: the reserve volume descriptor sequence ends at sector 5016, "
       "beyond the end of the disc at 3000; mounted read-only: `"},
      {"the integrity sequence lies beyond the end", hd, 3000,
       [](image& img) {
         long lvid = img.find(TAGID_LVID);
         for (long s = img.find(TAGID_LVD); s >= 0;
              s = img.find(TAGID_LVD, s + 1)) {
           put_le32(img.sector(s), LVD_OFF_INTEGRITY_LOC, 2997);
           img.restamp(s);
         }
         // The LVID moves along (into the unused end of the reserve
         // sequence's extent), so the integrity still reads closed.
         auto from = img.sector(lvid);
         auto to = img.sector(2997);
         ASSERT_EQ(udf_tag_id(to), 0);
         ASSERT_EQ(udf_tag_id(img.sector(2998)), 0);
         std::copy(from.begin(), from.end(), to.begin());
         udf_set_tag_loc(to, 2997);
         img.restamp(2997);
       },
       0, false,
       "UDF: the integrity sequence ends at sector 3001, beyond the end of "
       "the disc at 3000; mounted read-only: `"},
      {"a freed space bitmap outside the partition", hd, 3000,
       [](image& img) {
         for (long s = img.find(TAGID_PD); s >= 0;
              s = img.find(TAGID_PD, s + 1)) {
           put_le32(img.sector(s), PD_OFF_FREED_BITMAP, 2048);
           put_le32(img.sector(s), PD_OFF_FREED_BITMAP + 4, 1000000);
           img.restamp(s);
         }
       },
       0, false,
       "UDF: the freed space bitmap of partition 0 lies outside the "
       "partition; mounted read-only: `"},
      {"mkudffs --read-only: soft write protection", hd + " --read-only",
       3000, [](image&) {}, 0, false,
       "UDF: the logical volume descriptor sets the soft write-protect "
       "flag; mounted read-only (-F writes anyway): `"},
      {"soft write protection and -F", hd + " --read-only", 3000,
       [](image&) {}, UDF_MNT_FORCE, true,
       "WARNING: ignoring the soft write-protect flag of the logical "
       "volume descriptor: `"},
      {"soft write protection of the file set alone", hd, 3000,
       [](image& img) { set_domain_flags(img, TAGID_FSD, FSD_OFF_DOMAIN_ID, 2); },
       0, false,
       "UDF: the file set descriptor sets the soft write-protect flag; "
       "mounted read-only (-F writes anyway): `"},
      {"hard write protection, even with -F", hd, 3000,
       [](image& img) { set_domain_flags(img, TAGID_LVD, LVD_OFF_DOMAIN_ID, 1); },
       UDF_MNT_FORCE, false,
       "UDF: the logical volume descriptor sets the hard write-protect "
       "flag; mounted read-only: `"},
      {"hard write protection of the file set", hd, 3000,
       [](image& img) { set_domain_flags(img, TAGID_FSD, FSD_OFF_DOMAIN_ID, 1); },
       UDF_MNT_FORCE, false,
       "UDF: the file set descriptor sets the hard write-protect flag; "
       "mounted read-only: `"},
      {"write protection, mounted read-only", hd + " --read-only", 3000,
       [](image&) {}, UDF_MNT_RDONLY, false, ""},
      {"write-once (VAT)", "--media-type=cdr", 3000, [](image&) {}, 0, false,
       "UDF: write-once volume (virtual allocation table): writing it is "
       "not supported; mounted read-only: `"},
      {"write-once (VAT), even with -F", "--media-type=cdr", 3000,
       [](image&) {}, UDF_MNT_FORCE, false,
       "UDF: write-once volume (virtual allocation table): writing it is "
       "not supported; mounted read-only: `"},
      {"write-once (VAT), mounted read-only", "--media-type=cdr", 3000,
       [](image&) {}, UDF_MNT_RDONLY, false, ""},
  };
  for (const case_row& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = make(c.args, c.blocks);
    image img;
    ASSERT_EQ(read_image(path, &img), 0);
    c.damage(img);
    ASSERT_EQ(image_write_file(path, img.bytes), 0);
    udf_discinfo* disc = nullptr;
    ASSERT_EQ(mount(path, 2048, c.flags, &disc), 0) << err_;
    udf_log_vol* lv = logvol_of(disc);
    ASSERT_NE(lv, nullptr);
    EXPECT_FALSE(lv->broken);
    ASSERT_NE(lv->mountpoints, nullptr);
    EXPECT_EQ(lv->writable, c.writable) << err_;
    EXPECT_EQ(lv->mountpoints->writable, c.writable);
    if (*c.message) {
      EXPECT_TRUE(has(err_, c.message));
      // One message, one line.
      EXPECT_EQ(std::count(err_.begin(), err_.end(), '\n'), 1) << err_;
    } else {
      EXPECT_EQ(err_, "");
    }
    if (c.writable) continue;
    udf_node* f = nullptr;
    CaptureStdout();
    EXPECT_EQ(udf_create_file(lv->mountpoints->rootdir_node, "new", nullptr,
                              &f),
              EROFS);
    GetCapturedStdout();
    unmount(disc);
    discs_.pop_back();
    std::vector<uint8_t> after;
    ASSERT_EQ(image_read_file(path, &after), 0);
    EXPECT_TRUE(after == img.bytes) << "the image changed";
  }
}

// An open volume mounted read-only when writing was asked for says how it
// may be written after all.
TEST_F(MountTest, AnOpenVolumeAskedToBeWrittenHintsAtForce) {
  auto open_lvid = [](image& img) {
    long s = img.find(TAGID_LVID);
    ASSERT_GE(s, 0);
    put_le32(img.sector(s), LVID_OFF_INTEGRITY_TYPE, 0);
    img.restamp(s);
  };
  const std::string hint =
      "UDF: the logical volume was not closed after its last change; "
      "mounted read-only (-F mounts it writable anyway): `";
  for (int verbose : {0, 1}) {
    udf_verbose = verbose;
    udf_log_vol* lv =
        mount_damaged("--media-type=hd --blocksize=2048", open_lvid);
    ASSERT_NE(lv, nullptr);
    EXPECT_FALSE(lv->writable);
    EXPECT_TRUE(has(err_, hint));
  }
  udf_verbose = 0;
  mount_damaged("--media-type=hd --blocksize=2048", open_lvid,
                UDF_MNT_RDONLY);
  EXPECT_FALSE(has(err_, "-F"));
}

// ---------------------------------------------------------------------------
// Sessions of an image file

// A write-once image of three sessions, as mkudffs records them one after
// another in one file (--startblock): each session of 300 sectors holds
// its own volume recognition and descriptor sequences, its anchor at its
// sector 256, a partition from the sector after it, and its VAT as its
// last sector.  `labels` names the logical and primary volume of each;
// all three belong to the volume set `uuid` (16 hexadecimal digits; the
// volume sets of the discs a process mounts are shared by identifier).
std::string three_session_image(const std::string& path, const char* uuid,
                                const std::string (&labels)[3]) {
  std::string mkudffs = image_find_tool("mkudffs"), log;
  for (int i = 0; i < 3; i++) {
    std::string cmd = image_shell_quote(mkudffs) + (i ? "" : " --new-file") +
                      " --media-type=cdr --uuid=" + uuid + " --label=" +
                      labels[i] + " --startblock=" + std::to_string(300 * i) +
                      " " + image_shell_quote(path) + " 3000";
    if (image_run_command(cmd, &log) != 0) return log;
  }
  return "";
}

// One session's anchor, descriptor sequence and VAT are used together:
// the last session's unless a range names another.  The last session is
// also what udfinfo reads when told where it starts.
TEST_F(MountTest, OneSessionOfAMultiSessionImageIsUsedWhole) {
  struct session_case {
    const char* name;
    std::string labels[3];
    const char* range;
    int session;  // the one whose volume is mounted
  } cases[] = {
      {"the last session by default", {"S1", "S2", "S3"}, nullptr, 2},
      {"the first by range", {"S1", "S2", "S3"}, "0", 0},
      {"the second by range", {"S1", "S2", "S3"}, "1", 1},
      {"the last by range", {"S1", "S2", "S3"}, "2-", 2},
      {"one volume rewritten in each session", {"V", "V", "V"}, nullptr, 2},
  };
  for (const session_case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir_.path() + "/img" + std::to_string(count_++);
    char uuid[17];
    std::snprintf(uuid, sizeof(uuid), "5e55105e%08x", count_);
    ASSERT_EQ(three_session_image(path, uuid, c.labels), "");
    udf_verbose = 2;
    CaptureStdout();
    CaptureStderr();
    udf_discinfo* disc = nullptr;
    EXPECT_EQ(udf_mount_disc(path.c_str(), c.range, 0, UDF_MNT_RDONLY, &disc),
              0);
    out_ = GetCapturedStdout();
    err_ = GetCapturedStderr();
    udf_verbose = 0;
    discs_.push_back(disc);
    udf_log_vol* lv = logvol_of(disc);
    ASSERT_NE(lv, nullptr);
    EXPECT_FALSE(lv->broken) << err_;
    uint32_t start = 300 * c.session;
    // Its own partition, and its own VAT at the session's last sector.
    ASSERT_NE(partition_of(lv), nullptr);
    EXPECT_EQ(partition_of(lv)->part_offset / 2048, start + 257);
    EXPECT_TRUE(has(out_, "\t\t\tfound VAT file-entry at device logical "
                          "sector " + std::to_string(start + 299) + "\n"));
    EXPECT_EQ(lv->primary->session->session_num, c.session);
    ASSERT_NE(lv->mountpoints, nullptr);
    const std::string& name = lv->mountpoints->mount_name;
    EXPECT_TRUE(has(name, ":" + c.labels[c.session] + ":")) << name;
    uint32_t entries = 0;
    EXPECT_EQ(udf_count_dir_entries(lv->mountpoints->rootdir_node, 1,
                                    &entries),
              0);
    EXPECT_EQ(entries, 1u);
    // The other sessions' volumes are not in use.
    for (udf_volumeset* set = udf_default_lists()->volumesets; set;
         set = set->next) {
      if (set->obsolete) continue;
      for (udf_pri_vol* pv = set->primaries.get(); pv; pv = pv->next.get()) {
        if (pv->session && pv->session->disc == disc) {
          EXPECT_EQ(pv->session->session_num, c.session);
        }
      }
    }
    if (c.session == 2 && !image_find_tool("udfinfo").empty()) {
      image_udfinfo_report info = image_udfinfo(path, "--startblock=600");
      EXPECT_EQ(info["vatblock"], "899") << info.text;
      EXPECT_EQ(info["label"], c.labels[2]) << info.text;
    }
  }
}

// A session whose anchor is lost cannot be told from the one before it:
// their sessions read as one, whose anchor is the earlier session's.  The
// later VAT, recorded in the later session's partition, is not taken for
// the earlier one's: the volume is marked broken instead of showing the
// earlier volume through the later table.
TEST_F(MountTest, AVatOfAnotherPartitionIsPassedOver) {
  std::string path = dir_.path() + "/img" + std::to_string(count_++);
  const std::string labels[3] = {"S1", "S2", "S3"};
  ASSERT_EQ(three_session_image(path, "5e55105effffffff", labels), "");
  image img;
  ASSERT_EQ(read_image(path, &img), 0);
  ASSERT_EQ(udf_tag_id(img.sector(856)), TAGID_AVDP);
  std::fill(img.sector(856).begin(), img.sector(856).end(), 0);
  ASSERT_EQ(image_write_file(path, img.bytes), 0);
  udf_discinfo* disc = nullptr;
  ASSERT_EQ(mount(path, 0, UDF_MNT_RDONLY, &disc), 0);
  udf_log_vol* lv = logvol_of(disc);
  ASSERT_NE(lv, nullptr);
  EXPECT_EQ(lv->primary->session->session_num, 1);
  EXPECT_TRUE(has(err_, "UDF: VAT file entry at sector 899 is block 42 of "
                        "another partition; passed over\n"));
  EXPECT_TRUE(lv->broken);
}

// ---------------------------------------------------------------------------
// VAT and sparing tables

TEST_F(MountTest, BothVatFormsAreReadAndBadOnesAreRefused) {
  // Each VAT form, and each damage of the VAT's file entry.
  struct vat_case {
    const char* args;
    const char* what;
    std::function<void(image&, long)> damage;  // sector of the VAT FE
    const char* message;                       // on stderr; "" none
  };
  auto set_length = [](uint64_t len) {
    return [len](image& img, long s) {
      const udf_fentry_layout* l = udf_fentry_layout_of(img.sector(s));
      ASSERT_NE(l, nullptr);
      put_le64(img.sector(s), l->info_len, len);
      img.restamp(s);
    };
  };
  const vat_case cases[] = {
      {"--media-type=cdr --udfrev=2.01", "2.00 form", nullptr, ""},
      {"--media-type=cdr --udfrev=1.50", "old form", nullptr, ""},
      {"--media-type=cdr --udfrev=2.01", "absurd length",
       set_length(0x7FFFFFFFFFFFull), "does not fit its partition; refused"},
      {"--media-type=cdr --udfrev=1.50", "length beyond the partition",
       set_length(64ull << 20), "does not fit its partition; refused"},
      {"--media-type=cdr --udfrev=2.01", "zero length", set_length(0),
       "WARNING: was looking for a VAT but didnt find it; marking logical "
       "volume broken\n"},
      {"--media-type=cdr --udfrev=1.50", "old form without its trailer",
       [](image& img, long s) {
         std::span<uint8_t> fe = img.sector(s);
         std::string id = "*UDF Virtual Alloc Tbl";
         auto at = std::search(fe.begin(), fe.end(), id.begin(), id.end());
         ASSERT_NE(at, fe.end());
         *(at + 5) = 'X';
         img.restamp(s);
       },
       "WARNING: was looking for a VAT but didnt find it; marking logical "
       "volume broken\n"},
      {"--media-type=cdr --udfrev=2.01", "bad CRC",
       [](image& img, long s) { img.sector(s)[FE_OFF_UID] ^= 1; },
       "WARNING: was looking for a VAT but didnt find it; marking logical "
       "volume broken\n"},
  };
  for (const vat_case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string path = make(c.args);
    image img;
    ASSERT_EQ(read_image(path, &img), 0);
    long fe = std::max(img.find(TAGID_FE, 0, true),
                       img.find(TAGID_EFE, 0, true));
    ASSERT_GE(fe, 0);
    if (c.damage) c.damage(img, fe);
    ASSERT_EQ(image_write_file(path, img.bytes), 0);
    udf_verbose = 2;
    udf_discinfo* disc = nullptr;
    // Read-only, as a write-once volume mounts anyway (without its notice).
    ASSERT_EQ(mount(path, 2048, UDF_MNT_RDONLY, &disc), 0);
    udf_verbose = 0;
    udf_log_vol* lv = logvol_of(disc);
    ASSERT_NE(lv, nullptr);
    udf_part_mapping* virt = nullptr;
    for (udf_part_mapping* m = lv->part_mappings.get(); m; m = m->next.get())
      if (get_u8(m->map, 0) == 2) virt = m;  // the type 2 map
    ASSERT_NE(virt, nullptr);
    if (!c.damage) {
      EXPECT_EQ(err_, "");
      EXPECT_TRUE(has(out_, "\t\t\tfound VAT file-entry at device "
                                  "logical sector " +
                                  std::to_string(fe) + "\n"));
      EXPECT_EQ(virt->type, UDF_PART_MAP_VIRTUAL);
      EXPECT_EQ(virt->vat_length, virt->vat_buf.size());
      EXPECT_FALSE(lv->broken);
      EXPECT_EQ(lv->integrity, 1);
      // Every VAT entry of an empty mkudffs disc lies in the partition.
      for (uint32_t i = 0; i < virt->vat_entries; i++)
        EXPECT_LT(get_le32(virt->vat, 4 * i), 3000u);
      ASSERT_NE(lv->mountpoints, nullptr);
      EXPECT_NE(lv->mountpoints->rootdir_node, nullptr);
    } else {
      EXPECT_TRUE(has(err_, c.message));
      EXPECT_TRUE(has(err_, "WARNING: was looking for a VAT but didnt "
                                  "find it; marking logical volume broken\n"));
      EXPECT_EQ(virt->type, UDF_PART_MAP_BROKEN);
      EXPECT_TRUE(virt->vat_buf.empty());
      EXPECT_EQ(virt->vat_node, nullptr);
      EXPECT_TRUE(lv->broken);
      EXPECT_EQ(lv->integrity, 0);
      EXPECT_EQ(lv->mountpoints, nullptr);
    }
  }
}

TEST_F(MountTest, TheSecondSparingTableServesWhenTheFirstIsLost) {
  for (int lost = 1; lost <= 2; lost++) {
    SCOPED_TRACE(lost);
    udf_log_vol* lv = mount_damaged("--media-type=cdrw", [lost](image& img) {
      long s = -1;
      for (int i = 0; i < lost; i++) {
        s = img.find(TAGID_SPARING_TABLE, s + 1);
        ASSERT_GE(s, 0);
        img.sector(s)[TAG_OFF_CHECKSUM] ^= 1;
      }
    });
    ASSERT_NE(lv, nullptr);
    udf_part_mapping* m = lv->part_mappings.get();
    ASSERT_NE(m, nullptr);
    if (lost == 1) {
      EXPECT_EQ(m->type, UDF_PART_MAP_SPARABLE);
      EXPECT_FALSE(m->sparing_table.empty());
      EXPECT_NE(lv->mountpoints, nullptr);
    } else {
      EXPECT_EQ(m->type, UDF_PART_MAP_BROKEN);
      EXPECT_TRUE(m->sparing_table.empty());
    }
  }
}

TEST_F(MountTest, AnUnrecordedSectorIsNoSparingTable) {
  // A zeroed sector carries tag identifier 0 with a good checksum, like a
  // sparing table; without the table's identifier it is not one.
  udf_log_vol* lv = mount_damaged("--media-type=cdrw", [](image& img) {
    for (long s = img.find(TAGID_SPARING_TABLE); s >= 0;
         s = img.find(TAGID_SPARING_TABLE, s + 1))
      std::fill(img.sector(s).begin(), img.sector(s).end(), 0);
  });
  ASSERT_NE(lv, nullptr);
  EXPECT_EQ(lv->part_mappings->type, UDF_PART_MAP_BROKEN);
}

// ---------------------------------------------------------------------------
// File sets and space tables

TEST_F(MountTest, DamagedFileSetSequencesEndWithoutHanging) {
  // An FSD with a bad checksum ends the sequence as unrecorded.
  udf_verbose = 2;
  udf_log_vol* lv = mount_damaged("--media-type=hd --blocksize=2048",
                                  [](image& img) {
                                    long s = img.find(TAGID_FSD);
                                    ASSERT_GE(s, 0);
                                    img.sector(s)[TAG_OFF_CHECKSUM] ^= 1;
                                  });
  udf_verbose = 0;
  ASSERT_NE(lv, nullptr);
  EXPECT_TRUE(has(out_, "\t\t(Terminator) ; unrecorded\n"));
  EXPECT_EQ(lv->mountpoints, nullptr);
  EXPECT_FALSE(lv->broken);

  // An FSD whose next extent is itself: the loop is found and reported.
  lv = mount_damaged("--media-type=hd --blocksize=2048", [](image& img) {
    long s = img.find(TAGID_FSD);
    ASSERT_GE(s, 0);
    std::span<uint8_t> fsd = img.sector(s);
    put_le32(fsd, FSD_OFF_NEXT_EXTENT, img.bs);
    put_le32(fsd, FSD_OFF_NEXT_EXTENT + 4, udf_tag_loc(fsd));
    put_le16(fsd, FSD_OFF_NEXT_EXTENT + 8,
             get_le16(fsd, FSD_OFF_ROOT_ICB + 8));
    img.restamp(s);
  });
  ASSERT_NE(lv, nullptr);
  EXPECT_TRUE(has(err_, "UDF: file set descriptor sequence loops or "
                              "holds more than 1000 descriptors; ending it\n"));
  ASSERT_NE(lv->mountpoints, nullptr);  // the one before the loop
  EXPECT_EQ(lv->mountpoints->logvol_next, nullptr);
  EXPECT_TRUE(lv->broken);
  EXPECT_FALSE(lv->writable);

  // A root directory outside the partition: no root node, the mount goes
  // on.
  lv = mount_damaged("--media-type=hd --blocksize=2048", [](image& img) {
    long s = img.find(TAGID_FSD);
    ASSERT_GE(s, 0);
    put_le32(img.sector(s), FSD_OFF_ROOT_ICB + 4, 0x7FFFFFF0);
    img.restamp(s);
  });
  ASSERT_NE(lv, nullptr);
  ASSERT_NE(lv->mountpoints, nullptr);
  EXPECT_EQ(lv->mountpoints->rootdir_node, nullptr);
  EXPECT_FALSE(lv->broken);
}

TEST_F(MountTest, AFileSetDescriptorWithALowerNumberDoesNotReplaceTheKnown) {
  // Two FSDs of the same file set: the one with the higher descriptor
  // number wins, whatever their order.
  udf_log_vol* lv = mount_damaged(
      "--media-type=hd --blocksize=2048", [](image& img) {
        long s = img.find(TAGID_FSD);
        ASSERT_GE(s, 0);
        // The second lies in a free block of the partition, reached
        // through the first one's next extent.
        const uint32_t block = 2000;
        long at = s - udf_tag_loc(img.sector(s)) + block;
        std::span<uint8_t> first = img.sector(s);
        std::span<uint8_t> second = img.sector(at);
        ASSERT_EQ(udf_tag_id(second), 0);
        std::copy(first.begin(), first.end(), second.begin());
        put_le32(first, FSD_OFF_FILESET_DESC_NUM, 1);
        put_le32(first, FSD_OFF_NEXT_EXTENT, img.bs);
        put_le32(first, FSD_OFF_NEXT_EXTENT + 4, block);
        put_le32(second, FSD_OFF_FILESET_DESC_NUM, 5);
        udf_set_tag_loc(second, block);
        img.restamp(s);
        img.restamp(at);
      });
  ASSERT_NE(lv, nullptr);
  EXPECT_TRUE(has(err_, "UDF DEBUG: would be updating mountpoint... "
                              "HELP!\n"));
  ASSERT_NE(lv->mountpoints, nullptr);
  EXPECT_EQ(lv->mountpoints->logvol_next, nullptr);
  EXPECT_EQ(get_le32(lv->mountpoints->fsd, FSD_OFF_FILESET_DESC_NUM), 5u);
}

TEST_F(MountTest, AnUnreadableSpaceBitmapIsReportedAndLeftOut) {
  udf_log_vol* lv = mount_damaged("--media-type=hd --blocksize=2048",
                                  [](image& img) {
                                    long s = img.find(TAGID_SBD);
                                    ASSERT_GE(s, 0);
                                    img.sector(s)[TAG_OFF_CHECKSUM] ^= 1;
                                  });
  ASSERT_NE(lv, nullptr);
  EXPECT_EQ(err_, "");  // read on first need
  CaptureStderr();
  EXPECT_EQ(udf_logvol_load_space(lv), EINVAL);
  EXPECT_EQ(udf_logvol_load_space(lv), EINVAL);  // read once, kept
  err_ = GetCapturedStderr();
  EXPECT_EQ(err_, "While reading in unallocated space bitmap : "
                  "Invalid argument\n");
  EXPECT_EQ(partition_of(lv)->unalloc_space, 0u);
  EXPECT_TRUE(partition_of(lv)->unalloc_space_bitmap.empty());
  EXPECT_FALSE(lv->broken);
}

// ---------------------------------------------------------------------------
// Whole-image damage

TEST_F(MountTest, TruncatedImagesMountWhatTheyHoldWithoutCrashing) {
  for (uint64_t keep : {2999u, 1500u, 300u, 257u}) {
    SCOPED_TRACE(keep);
    std::string path = make("--media-type=dvdram");
    image img;
    ASSERT_EQ(read_image(path, &img), 0);
    img.bytes.resize(keep * 2048);
    ASSERT_EQ(image_write_file(path, img.bytes), 0);
    udf_discinfo* disc = nullptr;
    mount(path, 0, UDF_MNT_RDONLY, &disc);
    ASSERT_NE(disc, nullptr);
    udf_log_vol* lv = logvol_of(disc);
    if (!lv) continue;
    CaptureStdout();
    CaptureStderr();
    for (udf_mountpoint* mp = lv->mountpoints.get(); mp;
         mp = mp->logvol_next.get())
      udf_dump_mountpoint(mp);
    GetCapturedStdout();
    GetCapturedStderr();
  }
}

TEST_F(MountTest, RandomDamageInTheDescriptorsNeverCrashesOrHangs) {
  // Bytes flipped in the descriptors, each sector then given a good
  // checksum and CRC again so that the checks behind them are reached.
  std::mt19937 rng(20261222);
  for (int round = 0; round < 60; round++) {
    SCOPED_TRACE(round);
    const char* args = round % 3 == 0   ? "--media-type=cdr"
                       : round % 3 == 1 ? "--media-type=cdrw"
                                        : "--media-type=hd --blocksize=2048";
    std::string path = make(args);
    image img;
    ASSERT_EQ(read_image(path, &img), 0);
    std::vector<long> tagged;
    for (size_t s = 0; s < img.sectors(); s++) {
      auto sec = img.sector(s);
      if (udf_tag_id(sec) != 0 && udf_check_tag_checksum(sec) == 0)
        tagged.push_back(static_cast<long>(s));
    }
    ASSERT_FALSE(tagged.empty());
    for (int flips = 0; flips < 4; flips++) {
      long s = tagged[rng() % tagged.size()];
      size_t off = UDF_TAG_SIZE + rng() % (img.bs - UDF_TAG_SIZE);
      img.sector(s)[off] ^= static_cast<uint8_t>(1u << (rng() % 8));
      if (rng() % 4) udf_set_tag_crc(std::span<uint8_t>(img.bytes).subspan(
          s * img.bs));
    }
    ASSERT_EQ(image_write_file(path, img.bytes), 0);
    udf_discinfo* disc = nullptr;
    mount(path, 2048, UDF_MNT_RDONLY, &disc);
    ASSERT_NE(disc, nullptr);
    CaptureStdout();
    CaptureStderr();
    udf_dump_volumesets();
    for (udf_mountpoint* mp = udf_default_lists()->mountpoints; mp;
         mp = mp->next)
      if (mp->log_vol->primary->session->disc == disc)
        udf_dump_mountpoint(mp);
    GetCapturedStdout();
    GetCapturedStderr();
  }
}

// ---------------------------------------------------------------------------
// Directory trees

// Makes `iso` with pycdlib: UDF 2.60 at interchange level 4, then `body`
// (see image_make_pycdlib); false when pycdlib is not there.
bool make_pycdlib(const std::string& body, const std::string& iso) {
  if (!image_have_pycdlib()) return false;
  std::string log;
  EXPECT_EQ(image_make_pycdlib(
                iso, "iso.new(udf='2.60', interchange_level=4)\n" + body, &log),
            0)
      << log;
  return true;
}

// The FID whose name is `name` (8-bit compressed), anywhere in the image:
// its offset in the bytes, or npos.
size_t find_fid(image& img, const std::string& name) {
  for (size_t off = 0; off + FID_FIXED_SIZE <= img.bytes.size(); off += 4) {
    std::span<const uint8_t> fid(img.bytes.data() + off,
                                 img.bytes.size() - off);
    if (udf_tag_id(fid) != TAGID_FID || udf_check_tag_checksum(fid)) continue;
    std::span<const uint8_t> id = udf_fid_name(fid);
    if (id.size() == name.size() + 1 && id[0] == 8 &&
        std::equal(name.begin(), name.end(), id.begin() + 1))
      return off;
  }
  return std::string::npos;
}

TEST_F(MountTest, DamagedDirectoriesAndFilesAreReportedNotFollowed) {
  // Two damages of one pycdlib layout: "dir" leading back to the root
  // together with the data of "f" past the partition's end, and "g"
  // naming an entry outside the partition.
  for (int variant = 0; variant < 2; variant++) {
    SCOPED_TRACE(variant);
    std::string iso = dir_.path() + "/bad" + std::to_string(variant) + ".iso";
    if (!make_pycdlib(
                      "data = b'0123456789' * 500\n"
                      "iso.add_fp(io.BytesIO(data), len(data), "
                      "udf_path='/f')\n"
                      "iso.add_fp(io.BytesIO(data), len(data), "
                      "udf_path='/g')\n"
                      "iso.add_directory(udf_path='/dir')\n"
                      "iso.add_fp(io.BytesIO(data), len(data), "
                      "udf_path='/dir/inner')\n",
                      iso))
      GTEST_SKIP() << "no pycdlib";
    image img;
    ASSERT_EQ(read_image(iso, &img), 0);
    long pd = img.find(TAGID_PD);
    ASSERT_GE(pd, 0);
    uint32_t part_start = get_le32(img.sector(pd), PD_OFF_START);
    std::span<uint8_t> all(img.bytes);

    if (variant == 0) {
      // "dir" gets the ICB of the root's parent entry: the root itself.
      size_t dir_fid = find_fid(img, "dir");
      ASSERT_NE(dir_fid, std::string::npos);
      std::span<uint8_t> first_fid = all.subspan(dir_fid / img.bs * img.bs);
      ASSERT_EQ(udf_tag_id(first_fid), TAGID_FID);
      ASSERT_TRUE(udf_fid_characteristics(first_fid) & 0x08);  // the parent
      std::copy_n(first_fid.begin() + FID_OFF_ICB, UDF_LONG_AD_SIZE,
                  all.begin() + dir_fid + FID_OFF_ICB);
      ASSERT_EQ(udf_set_tag_crc(all.subspan(dir_fid)), 0);

      size_t f_fid = find_fid(img, "f");
      ASSERT_NE(f_fid, std::string::npos);
      long fe = part_start + get_le32(all.subspan(f_fid),
                                      size_t{FID_OFF_ICB} + LONG_AD_OFF_LB_NUM);
      std::span<uint8_t> entry = img.sector(fe);
      ASSERT_TRUE(udf_tag_id(entry) == TAGID_FE ||
                  udf_tag_id(entry) == TAGID_EFE);
      std::span<const uint8_t> ads = udf_fentry_ads(entry);
      ASSERT_GE(ads.size(), 8u);
      put_le32(entry, ads.data() - entry.data() + 4, 0x7FFFFFF0);
      img.restamp(fe);
    } else {
      size_t g_fid = find_fid(img, "g");
      ASSERT_NE(g_fid, std::string::npos);
      put_le32(all.subspan(g_fid), size_t{FID_OFF_ICB} + LONG_AD_OFF_LB_NUM,
               0x7FFFFFF0);
      ASSERT_EQ(udf_set_tag_crc(all.subspan(g_fid)), 0);
    }
    ASSERT_EQ(image_write_file(iso, img.bytes), 0);

    udf_discinfo* disc = nullptr;
    ASSERT_EQ(mount(iso, 0, UDF_MNT_RDONLY, &disc), 0) << err_;
    udf_log_vol* lv = logvol_of(disc);
    ASSERT_NE(lv, nullptr);
    ASSERT_NE(lv->mountpoints, nullptr);
    udf_node* root = lv->mountpoints->rootdir_node;
    ASSERT_NE(root, nullptr);

    CaptureStdout();
    CaptureStderr();
    udf_dump_mountpoint(lv->mountpoints.get());
    std::vector<uint8_t> data;
    int read_f = read_path(root, "f", &data);
    std::string out = GetCapturedStdout();
    std::string err = GetCapturedStderr();
    if (variant == 0) {
      EXPECT_TRUE(has(out, "\n\nRoot dir dump\n:Rootdir/.\n:Rootdir/..\n"));
      EXPECT_TRUE(has(out, ":Rootdir/f\n"));
      EXPECT_TRUE(has(out, ":Rootdir/g\n"));
      EXPECT_FALSE(has(out, ":Rootdir/dir/"));
      EXPECT_TRUE(has(err, "Directory :Rootdir/dir is listed already above "
                           "it; not entered again\n"));
      EXPECT_NE(read_f, 0);
    } else {
      // A FID whose entry cannot be built ends the directory's listing.
      EXPECT_FALSE(has(out, ":Rootdir/"));
      EXPECT_TRUE(has(err, "While reading in dirbuffer for dumping file "
                           "entry node : "));
      EXPECT_EQ(read_f, 0);
      std::vector<uint8_t> want;
      for (int i = 0; i < 500; i++)
        for (char c = '0'; c <= '9'; c++) want.push_back(c);
      EXPECT_EQ(data, want);
    }
  }
}

// Listing a tree frees the nodes the listing built once their lines are
// out, so that it holds the nodes of one path, not of every entry; nodes
// that were loaded before stay as they were.  A second listing, building
// them again, prints the same.
TEST_F(MountTest, ListingATreeFreesTheNodesItBuilt) {
  if (image_find_tool("genisoimage").empty()) GTEST_SKIP() << "no genisoimage";
  const std::string src = dir_.path() + "/tree";
  for (int d = 0; d < 3; d++) {
    const std::string sub = src + "/d" + std::to_string(d);
    ASSERT_TRUE(std::filesystem::create_directories(sub + "/inner"));
    for (int i = 0; i < 40; i++)
      ASSERT_EQ(image_write_file(sub + "/f" + std::to_string(i),
                                 std::vector<uint8_t>(i * 50 + 1, 'f')),
                0);
    ASSERT_EQ(image_write_file(sub + "/inner/g", std::vector<uint8_t>(10, 'g')),
              0);
  }
  const std::string iso = dir_.path() + "/tree.iso";
  std::string log;
  ASSERT_EQ(image_make_genisoimage(iso, "", src, &log), 0) << log;
  udf_discinfo* disc = nullptr;
  ASSERT_EQ(mount(iso, 0, UDF_MNT_RDONLY, &disc), 0) << err_;
  udf_log_vol* lv = logvol_of(disc);
  ASSERT_NE(lv, nullptr);
  ASSERT_NE(lv->mountpoints, nullptr);
  udf_node* root = lv->mountpoints->rootdir_node;
  ASSERT_NE(root, nullptr);
  udf_node* held = nullptr;
  ASSERT_EQ(udf_lookup_name_in_dir(root, &held, "d1"), 0);
  const size_t loaded = lv->node_hash_count;

  std::string first;
  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE(round);
    CaptureStdout();
    udf_dump_mountpoint(lv->mountpoints.get());
    std::string out = GetCapturedStdout();
    EXPECT_EQ(lv->node_hash_count, loaded);
    const udf_allocentry at = held->icb_locs.front();
    EXPECT_EQ(udf_lookup_hashed_node(lv, at.vpart_num, at.lb_num), held);
    if (round == 0) {
      first = out;
      for (int d = 0; d < 3; d++) {
        const std::string sub = ":Rootdir/d" + std::to_string(d);
        EXPECT_TRUE(has(out, sub + "/f39\n")) << out;
        EXPECT_TRUE(has(out, sub + "/inner/g\n")) << out;
        EXPECT_TRUE(has(out, sub + "/inner/..\n")) << out;
      }
    } else {
      EXPECT_EQ(out, first);
    }
  }
}

TEST_F(MountTest, PathsThatDoNotFitAreRefusedNotCut) {
  std::string iso = dir_.path() + "/deep.iso";
  // Five nested directories of 250-character names: the fifth level's
  // path needs more than 1024 bytes.
  if (!make_pycdlib(
                    "path = ''\n"
                    "for i in range(5):\n"
                    "    path += '/' + chr(ord('a') + i) * 250\n"
                    "    iso.add_directory(udf_path=path)\n"
                    "iso.add_fp(io.BytesIO(b'x'), 1, udf_path=path + "
                    "'/leaf')\n",
                    iso))
    GTEST_SKIP() << "no pycdlib";
  udf_discinfo* disc = nullptr;
  ASSERT_EQ(mount(iso, 0, UDF_MNT_RDONLY, &disc), 0) << err_;
  udf_log_vol* lv = logvol_of(disc);
  ASSERT_NE(lv, nullptr);
  ASSERT_NE(lv->mountpoints, nullptr);
  CaptureStdout();
  CaptureStderr();
  udf_dump_mountpoint(lv->mountpoints.get());
  std::string out = GetCapturedStdout();
  std::string err = GetCapturedStderr();
  std::string d4 = ":Rootdir/" + std::string(250, 'a') + "/" +
                   std::string(250, 'b') + "/" + std::string(250, 'c') + "/" +
                   std::string(250, 'd');
  EXPECT_TRUE(has(out, d4 + "/..\n"));  // 1015 bytes: fits
  EXPECT_FALSE(has(out, std::string(250, 'e')));
  EXPECT_FALSE(has(out, "leaf"));
  EXPECT_TRUE(has(err, "Path of entry `" + std::string(250, 'e') + "' below " +
                       d4 + " does not fit in 1024 bytes; left out\n"));
  size_t longest = 0;
  for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos;
       at = nl + 1)
    longest = std::max(longest, nl - at);
  EXPECT_LT(longest, 1024u);
}

TEST(DumpTree, DiscSessionsAndVolumeSetSummary) {
  udf_discinfo disc;
  disc.device.name = "/dev/fake";
  disc.num_sessions = 3;
  disc.session_is_udf[1] = 1;
  int saved = udf_verbose;
  udf_verbose = 1;
  CaptureStdout();
  udf_dump_disc(&disc);
  EXPECT_EQ(GetCapturedStdout(),
            "\nUDF Dump of disc in device /dev/fake\nUDF sessions : No Yes No "
            "\n\n");
  udf_verbose = saved;

  // A set of two partitions of which one is known, a primary volume with
  // a broken and a working logical volume.
  static udf_session session;
  session.disc = &disc;
  session.session_num = 2;
  auto set = std::make_unique<udf_volumeset>();
  set->num_partitions = 2;
  auto part = std::make_unique<udf_partition>();
  part->pd.assign(PD_SIZE, 0);
  put_le16(part->pd, PD_OFF_PART_NUM, 1);
  put_le32(part->pd, PD_OFF_START, 300);
  put_le32(part->pd, PD_OFF_LENGTH, 9000);
  part->session = &session;
  udf_push_partition(set.get(), std::move(part));
  auto pv = std::make_unique<udf_pri_vol>();
  pv->pvd.assign(PVD_SIZE, 0);
  std::span<uint8_t> pvd(pv->pvd);
  udf_set_osta_charspec(pvd.subspan(PVD_OFF_DESC_CHARSET, UDF_CHARSPEC_SIZE));
  udf_set_dstring(pvd.subspan(PVD_OFF_VOLSET_ID, PVD_VOLSET_ID_SIZE), "Set");
  udf_set_dstring(pvd.subspan(PVD_OFF_VOL_ID, PVD_VOL_ID_SIZE), "Vol");
  put_le16(pvd, PVD_OFF_VOL_SEQ_NUM, 1);
  put_le16(pvd, PVD_OFF_MAX_VOL_SEQ_NUM, 2);
  // An implementation identifier that fills its whole field.
  std::fill_n(pvd.begin() + PVD_OFF_IMPL_ID + REGID_OFF_ID, UDF_REGID_ID_SIZE,
              'I');
  pv->session = &session;
  for (int i = 0; i < 2; i++) {
    auto lv = std::make_unique<udf_log_vol>();
    lv->lvd.assign(LVD_FIXED_SIZE, 0);
    std::span<uint8_t> lvd(lv->lvd);
    udf_set_osta_charspec(lvd.subspan(LVD_OFF_DESC_CHARSET, UDF_CHARSPEC_SIZE));
    udf_set_dstring(lvd.subspan(LVD_OFF_LV_ID, LVD_LV_ID_SIZE),
                    i ? "Good" : "Bad");
    lv->broken = i == 0;
    auto m = std::make_unique<udf_part_mapping>();
    m->type = UDF_PART_MAP_SPARABLE;
    m->vpart_num = 0;
    m->part_num = 1;
    m->data_part = true;
    udf_push_part_mapping(lv.get(), std::move(m));
    auto v = std::make_unique<udf_part_mapping>();
    v->type = UDF_PART_MAP_VIRTUAL;
    v->vpart_num = 1;
    v->part_num = 1;
    udf_push_part_mapping(lv.get(), std::move(v));
    udf_push_logvol(pv.get(), std::move(lv));
  }
  udf_append_primary(set.get(), std::move(pv));
  udf_volumeset* linked = udf_link_volumeset(std::move(set));
  udf_volumeset* empty = udf_link_volumeset(std::make_unique<udf_volumeset>());

  CaptureStdout();
  udf_dump_volumesets();
  std::string out = GetCapturedStdout();
  linked->obsolete = empty->obsolete = true;  // out of later summaries
  EXPECT_TRUE(has(
      out,
      "Volume set `Set` (2 volumes) with 2 partitions\n"
      "\tUnknown partition 0 [unknown]\n"
      "\tPartition number 1 at device `/dev/fake' session 2 from sector "
      "300(+0) for 9000 sectors\n"
      "\tPrimary volume `Vol` (part 1/2) created by implementator "
      "`IIIIIIIIIIIIIIIIIIIIIII' \n"
      "\t\tcontains logical volume `Good`\n"
      "\t\t\tmapping 1 on 1 as virtual partition recording nothing\n"
      "\t\t\tmapping 0 on 1 as sparable recording data\n"
      "\t\tcontains logical volume `Bad`\n"
      "\t\t\tBROKEN\n"
      "\n"));

  // Obsolete sets and sets without a primary volume are left out.
  CaptureStdout();
  udf_dump_volumesets();
  EXPECT_FALSE(has(GetCapturedStdout(), "`Set`"));
}

// ---------------------------------------------------------------------------
// Mount and dismount

TEST_F(MountTest, MountEdgeCases) {
  // A block size that is no multiple of 512: EINVAL with the disc open.
  udf_discinfo* disc = nullptr;
  EXPECT_EQ(mount(make("--media-type=hd --blocksize=2048"), 1000, 0, &disc),
            EINVAL);
  EXPECT_NE(disc, nullptr);

  // No anchor anywhere: 0, but the disc is not linked.
  std::string blank = dir_.path() + "/blank";
  ASSERT_EQ(image_write_file(blank, std::vector<uint8_t>(400 * 2048)), 0);
  disc = nullptr;
  EXPECT_EQ(mount(blank, 0, 0, &disc), 0);
  ASSERT_NE(disc, nullptr);
  bool linked = false;
  for (udf_discinfo* d = udf_default_lists()->discs; d; d = d->next_disc)
    linked |= d == disc;
  EXPECT_FALSE(linked);

  // Every session deselected: 0, linked, no volume.
  std::string path = make("--media-type=hd --blocksize=2048");
  CaptureStdout();
  CaptureStderr();
  disc = nullptr;
  EXPECT_EQ(udf_mount_disc(path.c_str(), "5", 2048, 0, &disc), 0);
  GetCapturedStdout();
  err_ = GetCapturedStderr();
  discs_.push_back(disc);
  EXPECT_TRUE(has(err_, "UDF: disabling UDF session 0 on request"));
  EXPECT_EQ(udf_default_lists()->discs, disc);
  EXPECT_EQ(logvol_of(disc), nullptr);

  // A device that does not exist: the system's cause, no disc.
  disc = nullptr;
  EXPECT_EQ(mount(dir_.path() + "/none", 0, 0, &disc), ENOENT);
  EXPECT_EQ(disc, nullptr);
}

TEST_F(MountTest, MountAndDismountMessagesByVerbosity) {
  std::string path = make("--media-type=hd --blocksize=2048");
  udf_verbose = 1;
  udf_discinfo* disc = nullptr;
  ASSERT_EQ(mount(path, 2048, 0, &disc), 0);
  EXPECT_TRUE(has(out_, "\nUDF Dump of disc in device " + path +
                              "\nUDF sessions : Yes \n\n"));
  for (const char* line :
       {"Start mounting\n", "\teliminating predescessors\n",
        "\tretrieving logical volume dependencies\n", "\t\t\tintegrity\n",
        "\t\t\tsupporting tables\n", "\t\t\tfileset(s)\n",
        "\t\t\tchecking writable filesets\n",
        "\t\t\tused/freed space tables\n"})
    EXPECT_TRUE(has(out_, line));
  EXPECT_FALSE(has(out_, ("UDF volume sets marked alive")));
  EXPECT_TRUE(has(out_, "\t\tLogical volume `"));
  EXPECT_TRUE(has(out_, "\t\t\t\tmarked closed at ("));

  // Dismounting an image stops the writeback thread and closes.
  discs_.pop_back();
  CaptureStdout();
  udf_dismount_disc(disc);
  std::string out = GetCapturedStdout();
  EXPECT_TRUE(has(out, "Dismounting disc\n"));
  // The writeback thread's stop is a detail of level 2.
  EXPECT_FALSE(has(out, "\tstopping bufcache thread\n"));
  EXPECT_TRUE(has(out, "Disc access statistics"));

  udf_verbose = 2;
  disc = nullptr;
  ASSERT_EQ(mount(make("--media-type=hd --blocksize=2048"), 2048, 0, &disc),
            0);
  EXPECT_TRUE(has(out_, "UDF volume sets marked alive :\n"));
  EXPECT_TRUE(has(out_, "\tFor partition mapping 0->0\n"));
  EXPECT_TRUE(has(out_, "\t\tPhysical partition's unallocated space : "));
  EXPECT_TRUE(has(out_, "UDF session 0 (lba 0 + 3000 sectors) anchor "
                              "dump : \n"));

  udf_verbose = 0;
  disc = nullptr;
  ASSERT_EQ(mount(make("--media-type=hd --blocksize=2048"), 2048, 0, &disc),
            0);
  EXPECT_EQ(out_, "");
  EXPECT_EQ(err_, "");
}

// Volume sets of an in-memory tree, on a disc of two sessions.
TEST(EliminatePredecessors, AnOverlappingSetOfAnEarlierSessionIsObsolete) {
  static udf_discinfo disc;
  static udf_session first, second;
  first.disc = &disc;
  first.session_num = 0;
  second.disc = &disc;
  second.session_num = 1;
  auto make_set = [](udf_session* s, uint32_t start, uint32_t length) {
    auto set = std::make_unique<udf_volumeset>();
    auto part = std::make_unique<udf_partition>();
    part->pd.assign(PD_SIZE, 0);
    put_le32(part->pd, PD_OFF_START, start);
    put_le32(part->pd, PD_OFF_LENGTH, length);
    part->session = s;
    udf_push_partition(set.get(), std::move(part));
    return set;
  };
  // Pushed oldest first, so the list runs newest first.
  udf_volumeset* untouched = udf_link_volumeset(make_set(&first, 5000, 100));
  udf_volumeset* old = udf_link_volumeset(make_set(&first, 100, 1000));
  udf_volumeset* fresh = udf_link_volumeset(make_set(&second, 600, 2000));
  int saved = udf_verbose;
  udf_verbose = 0;
  udf_eliminate_predecessors(&disc);
  udf_verbose = saved;
  EXPECT_FALSE(fresh->obsolete);
  EXPECT_TRUE(old->obsolete);
  EXPECT_FALSE(untouched->obsolete);
  // Out of the way of later summaries.
  fresh->obsolete = untouched->obsolete = true;
}

}  // namespace
