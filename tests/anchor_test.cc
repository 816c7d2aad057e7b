// Anchors and volume descriptor sequences: the anchor search order, the
// merging of PVDs, PDs and LVDs into the volume tree, sequences that are
// damaged (looping pointers, descriptors out of order, sizes that overrun
// their extent, extents off the disc), and images made by mkudffs.
#include "udf/volume/udf_vds.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/image_tools.h"
#include "udf/disc/udf_session_cache.h"
#include "udf/ondisc/ecma167.h"
#include "udf/disc/udf_disc.h"
#include "udf/ondisc/udf_endian.h"
#include "udf/ondisc/udf_tag.h"
#include "platform/output.h"
#include "udf/ondisc/udf_vol_desc.h"
#include "udf/volume/udf_volume.h"

namespace {

// Checks that `text` holds `part`.
#define EXPECT_CONTAINS(text, part)                                   \
  do {                                                                \
    std::string text_ = (text);                                       \
    EXPECT_NE(text_.find(part), std::string::npos) << text_;          \
  } while (0)

using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;

// Sizes and positions are counted in sectors of this many bytes. The image runs from sector 0 to
// 1023, which is why the anchor messages below name 1023 as the session end.
constexpr uint32_t kSector = 2048;
constexpr uint32_t kSectors = 1024;  // synthetic images: 2 MiB
constexpr uint32_t kMainVds = 32;    // where the synthetic sequences live
constexpr uint32_t kReserveVds = 200;
// This length is in bytes, as extent descriptors want it: 16 * 2048 = 32768. The main sequence
// thus covers sectors 32 to 47 and the reserve 200 to 215, both clear of the anchor positions at
// 256, 512, 767 and 1023.
constexpr uint32_t kVdsLength = 16 * kSector;

// A dstring field holding `text` (compression 8, length in the last byte).
void put_dstring(std::vector<uint8_t>& d, size_t off, size_t len,
                 const char* text) {
  // The span is cut down to the field itself, so the length byte lands at off + len - 1 and not at
  // the end of the sector.
  udf_set_dstring(std::span<uint8_t>(d).subspan(off, len), text);
}

// Finishes a descriptor of `bytes` meaningful bytes: CRC length, tag
// location, CRC and checksum.
void seal(std::vector<uint8_t>& d, uint16_t id, uint32_t loc, size_t bytes) {
  // The body is set aside before udf_init_tag and copied back after it, so the fields a builder
  // has already filled in survive whatever that call does to the bytes behind the tag. Builders
  // can therefore fill in their fields first and seal last.
  std::vector<uint8_t> body(d.begin() + UDF_TAG_SIZE, d.end());
  udf_init_tag(d, id, 3, 1);
  std::copy(body.begin(), body.end(), d.begin() + UDF_TAG_SIZE);
  // The length excludes the tag, so a descriptor sealed with 512 has a CRC over 512 - UDF_TAG_SIZE
  // bytes. Length and location go in before the CRC call: the CRC runs over that many bytes, and
  // the tag checksum covers both fields. Changing a covered byte after sealing makes the
  // descriptor invalid, which the damage tests use.
  udf_set_tag_crc_len(d, static_cast<uint16_t>(bytes - UDF_TAG_SIZE));
  udf_set_tag_loc(d, loc);
  // A fatal assertion needs a void function, and it leaves only seal: the builder that called it
  // still returns its descriptor, with the test marked as failed.
  ASSERT_EQ(udf_set_tag_crc(d), 0);
}

// Extents are written in braces with the length in bytes first and the sector second, as in
// {kVdsLength, kMainVds}. An empty {} gives an extent of length 0 at sector 0.
std::vector<uint8_t> avdp(uint32_t loc, udf_extent_ad main,
                          udf_extent_ad reserve) {
  std::vector<uint8_t> d(kSector);
  udf_put_extent_ad(d, AVDP_OFF_MAIN_VDS, main);
  udf_put_extent_ad(d, AVDP_OFF_RESERVE_VDS, reserve);
  seal(d, TAGID_AVDP, loc, 512);
  return d;
}

// A PVD; `marker` goes into the implementation-use area so tests can tell
// copies apart.
std::vector<uint8_t> pvd(uint32_t loc, uint32_t vds_num, const char* volset,
                         const char* vol_id, uint8_t marker) {
  // The sequence number decides between two descriptors for the same volume: a higher one replaces
  // the stored PVD, while an equal one leaves the first in place. The marker shows which copy was
  // kept.
  std::vector<uint8_t> d(kSector);
  put_le32(d, PVD_OFF_VDS_NUM, vds_num);
  put_dstring(d, PVD_OFF_VOL_ID, 32, vol_id);
  put_dstring(d, PVD_OFF_VOLSET_ID, 128, volset);
  d[PVD_OFF_IMPL_USE] = marker;
  seal(d, TAGID_PVD, loc, 512);
  return d;
}

// Start and length are in sectors, while the library's partition record holds bytes. The default
// contents identifier marks an NSR partition; a test passes another one, such as +FDC01, to have
// the partition ignored.
std::vector<uint8_t> pd(uint32_t loc, uint32_t vds_num, uint16_t part_num,
                        uint32_t start, uint32_t length,
                        const char* contents = "+NSR03") {
  std::vector<uint8_t> d(kSector);
  put_le32(d, PD_OFF_VDS_NUM, vds_num);
  put_le16(d, PD_OFF_PART_NUM, part_num);
  udf_set_plain_regid(std::span<uint8_t>(d).subspan(PD_OFF_CONTENTS, 32),
                      contents);
  put_le32(d, PD_OFF_START, start);
  put_le32(d, PD_OFF_LENGTH, length);
  seal(d, TAGID_PD, loc, 512);
  return d;
}

// A type 1 map or a type 2 map with identifier `id`, for partition 0.
std::vector<uint8_t> map_type1(uint16_t part_num = 0) {
  std::vector<uint8_t> m(6);
  // This is a nonfatal check because the function returns a value, which the ASSERT macros do not
  // allow.
  EXPECT_EQ(udf_put_pmap_type1(m, 1, part_num), 0);
  return m;
}
std::vector<uint8_t> map_type2(const char* id, uint16_t part_num = 0) {
  // The identifier alone selects the kind of mapping the library makes: the virtual and metadata
  // names are recognized, and an unknown name gives a broken mapping. Fields not set here stay
  // zero.
  std::vector<uint8_t> m(64);
  m[PMAP_OFF_TYPE] = UDF_PMAP_TYPE2;
  m[PMAP_OFF_LEN] = 64;
  udf_set_plain_regid(std::span<uint8_t>(m).subspan(PMAP2_OFF_TYPE_ID, 32), id);
  put_le16(m, PMAP2_OFF_VOL_SEQ_NUM, 1);
  put_le16(m, PMAP2_OFF_PART_NUM, part_num);
  return m;
}

std::vector<uint8_t> lvd(uint32_t loc, uint32_t vds_num, const char* lv_id,
                         const std::vector<std::vector<uint8_t>>& maps,
                         uint8_t marker = 0, uint32_t lb_size = kSector) {
  std::vector<uint8_t> d(kSector);
  put_le32(d, LVD_OFF_VDS_NUM, vds_num);
  put_dstring(d, LVD_OFF_LV_ID, 128, lv_id);
  put_le32(d, LVD_OFF_LB_SIZE, lb_size);
  d[LVD_OFF_IMPL_USE] = marker;
  // The maps are packed back to back, and `table` is both the running offset and the final table
  // length: a type 1 map followed by a type 2 map gives 6 + 64 = 70 bytes. The maps must fit into
  // the rest of the single sector, since the copy does not check.
  size_t table = 0;
  for (const auto& m : maps) {
    std::copy(m.begin(), m.end(), d.begin() + LVD_OFF_PART_MAPS + table);
    table += m.size();
  }
  put_le32(d, LVD_OFF_MAP_TABLE_LEN, static_cast<uint32_t>(table));
  put_le32(d, LVD_OFF_NUM_PART_MAPS, static_cast<uint32_t>(maps.size()));
  // The sealed length grows with the map table, so that the CRC covers the maps too.
  seal(d, TAGID_LVD, loc, LVD_OFF_PART_MAPS + table);
  return d;
}

// Builds a pointer that continues the sequence in the extent `next`. Its target may be any sector,
// including its own or one off the disc, which is how the damage cases make loops and stray
// pointers.
std::vector<uint8_t> vdp(uint32_t loc, udf_extent_ad next) {
  std::vector<uint8_t> d(kSector);
  udf_put_extent_ad(d, VDP_OFF_NEXT_VDS, next);
  seal(d, TAGID_VDP, loc, 512);
  return d;
}

// A descriptor with a valid tag and an all-zero body, for kinds where the tests depend only on the
// tag: the terminator and the descriptors that are passed over.
std::vector<uint8_t> plain(uint16_t id, uint32_t loc) {
  std::vector<uint8_t> d(kSector);
  seal(d, id, loc, 512);
  return d;
}

// Every volume set with a primary volume read from `disc`.
std::vector<udf_volumeset*> sets_of(const udf_discinfo* disc) {
  // The volume sets live in process-wide lists that also hold those of earlier tests, so sets are
  // picked by the disc their primaries were read from. The break adds a set once even when several
  // of its primaries match.
  std::vector<udf_volumeset*> sets;
  for (udf_volumeset* s = udf_default_lists()->volumesets; s; s = s->next)
    for (udf_pri_vol* p = s->primaries.get(); p; p = p->next.get())
      if (p->session && p->session->disc == disc) {
        sets.push_back(s);
        break;
      }
  return sets;
}

// Counts a list whose links are owned through unique_ptr, with 0 for an empty head. The list of
// volume sets is linked by raw pointers, so sets_of walks it separately.
template <class T>
int chain_length(const std::unique_ptr<T>& head) {
  int n = 0;
  for (T* e = head.get(); e; e = e->next.get()) n++;
  return n;
}

// The 8-bit text of a dstring field (compression 8).
std::string dstring_text(std::span<const uint8_t> d, size_t off, size_t len) {
  // The last byte counts the compression byte plus the text: "Lblhd" has 5 characters and a length
  // byte of 6, so the text is bytes 1 to 5. The result is empty when the field is empty, has
  // another compression or has length 0.
  auto f = udf_desc_field(d, off, len);
  if (f.empty() || f[0] != 8 || f[len - 1] == 0) return "";
  return std::string(f.begin() + 1, f.begin() + f[len - 1]);
}

// A temporary directory holding image files; udf_verbose is restored.
// Discs opened here are closed at the end (their records stay allocated
// for the volume tree that refers to them).
class VdsTest : public testing::Test {
 protected:
  void SetUp() override {
    // Counted up before anything else, so that each identifier made by uniq() during this test
    // carries the new number.
    run_++;
    dir_ = temp_.path();
    ASSERT_FALSE(dir_.empty());
    saved_verbose_ = udf_verbose;
    udf_verbose = 0;
  }
  void TearDown() override {
    udf_verbose = 0;
    // Closing a disc prints its statistics to stdout, so the output is captured and dropped. Discs
    // are closed only here, which keeps the disc pointers held by the volume tree usable
    // throughout the test body.
    CaptureStdout();  // the access statistics
    for (udf_discinfo* d : discs_) udf_close_disc(d);
    GetCapturedStdout();
    udf_verbose = saved_verbose_;
  }

  // Sector images built in memory and written out by open_image().
  void put(uint32_t sector, const std::vector<uint8_t>& d) {
    // The image is allocated on the first put and then kept. A test that builds a second image
    // must clear or reassign image_ first, or sectors of the previous one remain in it.
    if (image_.empty()) image_.assign(size_t{kSectors} * kSector, 0);
    std::copy(d.begin(), d.end(), image_.begin() + size_t{sector} * kSector);
  }
  // The usual anchor at 256: main sequence at 32, reserve at 64.
  void put_anchor() {
    put(256, avdp(256, {kVdsLength, kMainVds}, {kVdsLength, kReserveVds}));
  }
  // Puts descriptors one per sector from `sector` on.
  void put_sequence(uint32_t sector,
                    const std::vector<std::vector<uint8_t>>& descs) {
    // The descriptor at index i lands at sector + i, so the location each one was sealed with must
    // match its place in the list. Inserting a descriptor means renumbering those after it.
    for (const auto& d : descs) put(sector++, d);
  }

  udf_discinfo* open_path(const std::string& path) {
    int saved = udf_verbose;
    // Opening is kept quiet whatever level the test has set, so that its messages do not mix with
    // output the test compares.
    udf_verbose = 0;
    udf_discinfo* disc = nullptr;
    EXPECT_EQ(udf_open_disc(path.c_str(), &disc), 0);
    udf_verbose = saved;
    // Handing the disc to discs_ makes TearDown close it; tests must not close it themselves.
    // After a failed open the result is null, so callers check it before use.
    if (disc) discs_.push_back(disc);
    return disc;
  }
  udf_discinfo* open_image() {
    // A test that has put nothing still gets a full-size image of zeros, which is what the case
    // without any anchor needs.
    if (image_.empty()) image_.assign(size_t{kSectors} * kSector, 0);
    std::string path = dir_ + "/synthetic.img";
    // The same file is rewritten on each call, so a test finishes with one disc before it opens
    // the next image.
    int fd = open(path.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0644);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(write(fd, image_.data(), image_.size()),
              static_cast<ssize_t>(image_.size()));
    close(fd);
    return open_path(path);
  }
  // Opens the image and finds its anchor.
  udf_discinfo* open_with_session() {
    udf_discinfo* disc = open_image();
    if (!disc) return nullptr;
    EXPECT_EQ(udf_read_anchors(disc), 0);
    // The session is checked separately because udf_read_anchors also returns 0 when it finds no
    // anchor.
    EXPECT_NE(disc->sessions, nullptr);
    return disc;
  }

  // A volume set identifier of its own for each run of a test: the
  // library's volume sets outlive the test, and a repeated run must not
  // find the sets of the run before it.
  static std::string uniq(const char* base) {
    return std::string(base) + "." + std::to_string(run_);
  }

  // Static because GoogleTest makes a new fixture object for each test, and the count has to carry
  // over between them. The first run turns "SetMaps" into "SetMaps.1".
  static inline int run_ = 0;
  image_temp_dir temp_;
  std::string dir_;
  std::vector<uint8_t> image_;
  std::vector<udf_discinfo*> discs_;
  // TearDown also runs when SetUp stops at its assertion, before the real level is saved; this
  // initial value is then what gets restored.
  int saved_verbose_ = 1;
};

// ---------------------------------------------------------------------------
// Anchor search
// ---------------------------------------------------------------------------

struct AnchorCase {
  std::vector<uint32_t> good;  // sectors holding a good anchor
  std::vector<uint32_t> bad;   // sectors holding an anchor with a bad checksum
  int accepted;                // -1: none
  // The whole of stdout at verbosity 2, compared exactly; empty when no anchor is accepted.
  const char* message;
};

TEST_F(VdsTest, AnchorsAreTriedAtTheEndThenEndMinus256Then256Then512) {
  const uint32_t e = kSectors;
  // Cases with one anchor show that each position is tried; those with several show the order.
  // With good anchors at 256 and 1023 the one at 1023 wins, and with a bad one at 1023 the search
  // moves on to 256 and stops before 512.
  const AnchorCase cases[] = {
      {{256}, {}, 256, "Accepting anchor at session sector 256 (256)\n"},
      {{e - 1}, {}, static_cast<int>(e - 1),
       "Accepting anchor at session end (1023)\n"},
      {{e - 257}, {}, static_cast<int>(e - 257),
       "Accepting anchor at session end - 256 (767)\n"},
      {{512}, {}, 512, "Accepting anchor at session sector 512 (512)\n"},
      {{256, e - 1}, {}, static_cast<int>(e - 1),
       "Accepting anchor at session end (1023)\n"},
      {{256, 512}, {e - 1}, 256,
       "Accepting anchor at session sector 256 (256)\n"},
      {{}, {256}, -1, ""},
      {{}, {}, -1, ""},
  };
  for (const AnchorCase& c : cases) {
    SCOPED_TRACE(c.message);
    image_.assign(size_t{kSectors} * kSector, 0);
    // Each anchor names the sector after its own as its main sequence, so the session's anchor
    // tells which one was accepted: 257 means the anchor at 256.
    for (uint32_t s : c.good) put(s, avdp(s, {kVdsLength, s + 1}, {}));
    for (uint32_t s : c.bad) {
      auto d = avdp(s, {kVdsLength, 32}, {});
      // One flipped bit in the checksum spoils the tag after sealing, while everything else in the
      // anchor stays good.
      d[TAG_OFF_CHECKSUM] ^= 1;
      put(s, d);
    }
    udf_discinfo* disc = open_image();
    ASSERT_NE(disc, nullptr);
    udf_verbose = 2;
    CaptureStdout();
    EXPECT_EQ(udf_read_anchors(disc), 0);
    EXPECT_EQ(GetCapturedStdout(), c.message);
    udf_verbose = 0;
    // A disc without a good anchor is no error: the call has returned 0 and leaves the disc with
    // no sessions.
    if (c.accepted < 0) {
      EXPECT_EQ(disc->sessions, nullptr);
      EXPECT_EQ(disc->num_udf_sessions, 0);
      EXPECT_EQ(disc->session_is_udf[0], 0);
      continue;
    }
    udf_session* s = disc->sessions;
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->next_session, nullptr);
    EXPECT_EQ(disc->sessions_tail, s);
    EXPECT_EQ(disc->num_udf_sessions, 1);
    EXPECT_EQ(disc->session_is_udf[0], 1);
    EXPECT_EQ(s->disc, disc);
    EXPECT_EQ(s->session_num, 0);
    EXPECT_EQ(s->session_length, kSectors);
    // The session keeps the accepted anchor: its main extent names the
    // sector after it.
    udf_extent_ad main = udf_avdp_main_vds(s->anchor);
    EXPECT_EQ(main.loc, static_cast<uint32_t>(c.accepted) + 1);
    EXPECT_EQ(main.len, kVdsLength);
    // No volume tree refers to this session: give it back, so that closing
    // frees the disc record too.
    delete s;
    // The disc's pointers are cleared along with the session, so that the close in TearDown does
    // not reach the deleted object.
    disc->sessions = disc->sessions_tail = nullptr;
    disc->num_udf_sessions = 0;
  }
}

// ---------------------------------------------------------------------------
// Sequences and merging
// ---------------------------------------------------------------------------

TEST_F(VdsTest, SequenceMergesNewestDescriptorsAndStopsAtTerminator) {
  put_anchor();
  // The string is kept in a variable because `vs` points into it and is used down to the last
  // block of the test.
  const std::string vs_id = uniq("SetMerging");
  const char* vs = vs_id.c_str();
  put_sequence(kMainVds, {
      pvd(32, 1, vs, "Primary", 0xA1),
      pvd(33, 1, vs, "Primary", 0xA2),  // equal number: the first stays
      plain(TAGID_IUVD, 34),
      pd(35, 2, 0, 600, 100),
      pd(36, 2, 0, 700, 50),            // equal number: replaces
      pd(37, 1, 0, 800, 10),            // lower number: ignored
      pd(38, 2, 1, 900, 20, "+FDC01"),  // not an NSR partition
      lvd(39, 3, "Logical", {map_type1()}, 0xB1),
      lvd(40, 3, "Logical",             // equal number: replaces
          {map_type1(), map_type2("*UDF Virtual Partition")}, 0xB2),
      lvd(41, 2, "Logical", {map_type1()}, 0xB3),  // lower: ignored
      plain(TAGID_USD, 42),
      plain(TAGID_TD, 43),
      pvd(44, 9, uniq("AfterTheEnd").c_str(), "Primary", 0),  // past the TD: not read
  });
  udf_discinfo* disc = open_with_session();
  ASSERT_NE(disc, nullptr);

  udf_verbose = 1;
  CaptureStdout();
  CaptureStderr();
  // The main extent is processed directly, without udf_retrieve_volume_space, so the captured
  // output belongs to this one sequence.
  EXPECT_EQ(udf_process_vds(disc, disc->sessions, {kVdsLength, kMainVds}), 0);
  std::string out = GetCapturedStdout();
  std::string err = GetCapturedStderr();
  udf_verbose = 0;
  // An exact match, so it also shows that the implementation use descriptor at sector 34 passes
  // silently at verbosity 1; its message appears in the test at verbosity 3.
  EXPECT_EQ(out, "\t\t`unallocated space descriptor' ignored");
  EXPECT_EQ(err,
            "Unrecognized partition content type +FDC01 encountered; "
            "ignoring\n");

  auto sets = sets_of(disc);
  // A single set also proves that the walk stopped at the terminator, since the PVD at sector 44
  // names a different set.
  ASSERT_EQ(sets.size(), 1u);
  udf_volumeset* set = sets[0];
  EXPECT_EQ(dstring_text(set->primaries->pvd, PVD_OFF_VOLSET_ID, 128), vs);
  ASSERT_EQ(chain_length(set->primaries), 1);
  udf_pri_vol* primary = set->primaries.get();
  EXPECT_EQ(primary->pvd[PVD_OFF_IMPL_USE], 0xA1);
  EXPECT_EQ(primary->volumeset, set);
  EXPECT_EQ(primary->session, disc->sessions);

  // Three descriptors for partition 0 collapse into one record, and partition 1 is absent because
  // of its contents. The survivor is the one from sector 36, so its offset is 700 * 2048 = 1433600
  // bytes and its length 50 * 2048 = 102400.
  ASSERT_EQ(chain_length(set->partitions), 1);
  udf_partition* part = set->partitions.get();
  EXPECT_EQ(get_le32(part->pd, PD_OFF_START), 700u);
  EXPECT_EQ(part->part_offset, 700u * kSector);
  EXPECT_EQ(part->part_length, 50u * kSector);
  EXPECT_EQ(part->session, disc->sessions);
  EXPECT_EQ(set->num_partitions, 1);

  ASSERT_EQ(chain_length(primary->logvols), 1);
  udf_log_vol* lv = primary->logvols.get();
  EXPECT_EQ(lv->lvd[LVD_OFF_IMPL_USE], 0xB2);
  EXPECT_EQ(lv->primary, primary);
  EXPECT_EQ(lv->lb_size, kSector);
  EXPECT_EQ(lv->sector_size, kSector);
  EXPECT_FALSE(lv->broken);
  // Integrity defaults until the integrity sequence is read.
  EXPECT_EQ(lv->integrity, 0);
  EXPECT_EQ(lv->lvid_serial, 1);
  EXPECT_EQ(lv->next_unique_id, 16u);
  // The revision is in BCD: 0x0201 stands for UDF 2.01.
  EXPECT_EQ(lv->min_udf_read, 0x0201);

  // The virtual map is the last one and so heads the list; it records the
  // nodes, the physical mapping of the same partition the file data.
  ASSERT_EQ(lv->num_part_mappings, 2);
  // Mappings are added at the head of the list, so it runs from the last map to the first, while
  // vpart_num keeps the position in the table: 1 for the virtual map, 0 for the physical one.
  udf_part_mapping* virt = lv->part_mappings.get();
  ASSERT_NE(virt, nullptr);
  udf_part_mapping* phys = virt->next.get();
  ASSERT_NE(phys, nullptr);
  EXPECT_EQ(phys->next, nullptr);
  EXPECT_EQ(virt->type, UDF_PART_MAP_VIRTUAL);
  EXPECT_EQ(virt->vpart_num, 1);
  EXPECT_FALSE(virt->data_part);
  EXPECT_TRUE(virt->metadata_part);
  EXPECT_EQ(phys->type, UDF_PART_MAP_PHYS);
  EXPECT_EQ(phys->vpart_num, 0);
  EXPECT_TRUE(phys->data_part);
  EXPECT_FALSE(phys->metadata_part);
  // The mapping points into the descriptor held by the logical volume and has no copy of its own,
  // so it is valid only as long as that buffer stays in place.
  EXPECT_EQ(phys->map.data(), lv->lvd.data() + LVD_OFF_PART_MAPS);

  // A later session's copy with a higher sequence number replaces the PVD.
  {
    // The identifiers match the stored volume and 5 is higher than 1, so the descriptor is swapped
    // inside the existing record. Getting the same pointer back matters because the logical
    // volumes hang from that record.
    std::vector<uint8_t> newer = pvd(32, 5, vs, "Primary", 0xA5);
    udf_pri_vol* got = nullptr;
    ASSERT_EQ(udf_add_primary_vol(disc->sessions, &got, std::move(newer)), 0);
    EXPECT_EQ(got, primary);
    EXPECT_EQ(primary->pvd[PVD_OFF_IMPL_USE], 0xA5);
  }
}

TEST_F(VdsTest, VerboseThreeNamesTheSessionAndDumpsEveryDescriptor) {
  put_anchor();
  put_sequence(kMainVds, {
      pvd(32, 1, uniq("SetVerbose").c_str(), "Primary", 0),
      plain(TAGID_IUVD, 33),
      avdp(34, {}, {}),  // no volume descriptor
      plain(TAGID_TD, 35),
  });
  udf_discinfo* disc = open_with_session();
  ASSERT_NE(disc, nullptr);
  udf_verbose = 3;
  CaptureStdout();
  // This goes through the whole retrieval, not just one sequence, because the line naming the
  // session comes from there.
  EXPECT_EQ(udf_retrieve_volume_space(disc), 0);
  std::string out = GetCapturedStdout();
  udf_verbose = 0;
  // Searching backwards from position 0 makes this a prefix test. The first two messages run
  // together because the first has no newline.
  EXPECT_EQ(out.rfind("\tretrieving volume spaceSession 0 volumes : \n", 0), 0u)
      << out;
  EXPECT_CONTAINS(out, "\t\t`implementation use volume descriptor' ignored");
  EXPECT_CONTAINS(out, "XXX Unhandled volume sequence 2; freeing\n");
  // Each of the four descriptors is dumped, the terminator too.
  for (const char* tag : {"TAG: descriptor 1,", "TAG: descriptor 4,",
                          "TAG: descriptor 2,", "TAG: descriptor 8,"})
    EXPECT_CONTAINS(out, tag);
}

TEST_F(VdsTest, UnknownMapsAreBrokenAndBlockSizesMustFitSectors) {
  put_anchor();
  put_sequence(kMainVds, {
      pvd(32, 1, uniq("SetMaps").c_str(), "Primary", 0),
      lvd(33, 1, "Odd", {map_type2("*UDF Odd Partition"), map_type1()}),
      lvd(34, 1, "Meta", {map_type2("*UDF Metadata Partition")}),
      lvd(35, 1, "Small", {map_type1()}, 0, 1000),
      plain(TAGID_TD, 36),
  });
  udf_discinfo* disc = open_with_session();
  ASSERT_NE(disc, nullptr);
  CaptureStderr();
  // An unsupported map or a bad block size does not end the walk: the call returns 0 and the three
  // volumes are still linked, being told apart by their names although their sequence numbers are
  // equal.
  EXPECT_EQ(udf_process_vds(disc, disc->sessions, {kVdsLength, kMainVds}), 0);
  std::string err = GetCapturedStderr();
  EXPECT_CONTAINS(err, ("HELP ... found unsupported type 2 partition "
                             "mapping id `*UDF Odd Partition`; marking "
                             "broken\n"));
  EXPECT_CONTAINS(err, ("logical block size 1000"));

  auto sets = sets_of(disc);
  ASSERT_EQ(sets.size(), 1u);
  udf_pri_vol* primary = sets[0]->primaries.get();
  ASSERT_EQ(chain_length(primary->logvols), 3);
  udf_log_vol* small = primary->logvols.get();  // newest first
  udf_log_vol* meta = small->next.get();
  udf_log_vol* odd = meta->next.get();
  // A block size of 1000 does not divide the 2048-byte sector, so the whole volume is marked
  // broken. An unsupported map, in contrast, breaks only its own mapping and leaves the volume
  // usable.
  EXPECT_TRUE(small->broken);
  EXPECT_FALSE(odd->broken);
  // The type 1 map comes second in the table and so heads the list. With the other mapping broken,
  // it has to serve both file data and nodes.
  udf_part_mapping* odd_phys = odd->part_mappings.get();
  udf_part_mapping* odd_broken = odd_phys->next.get();
  EXPECT_EQ(odd_broken->type, UDF_PART_MAP_BROKEN);
  EXPECT_FALSE(odd_broken->data_part);
  EXPECT_FALSE(odd_broken->metadata_part);
  EXPECT_EQ(odd_phys->type, UDF_PART_MAP_PHYS);
  EXPECT_TRUE(odd_phys->data_part);
  EXPECT_TRUE(odd_phys->metadata_part);
  // A metadata mapping records nodes only; with no other map in this volume, nothing is marked for
  // file data.
  EXPECT_EQ(meta->part_mappings->type, UDF_PART_MAP_META);
  EXPECT_FALSE(meta->part_mappings->data_part);
  EXPECT_TRUE(meta->part_mappings->metadata_part);
}

TEST_F(VdsTest, PartitionAndLogicalVolumeBeforeAnyPrimaryAreDropped) {
  put_anchor();
  put_sequence(kMainVds, {
      pd(32, 1, 0, 300, 100),
      lvd(33, 1, "Early", {map_type1()}),
      pvd(34, 1, uniq("SetOrder").c_str(), "Primary", 0),
      plain(TAGID_TD, 35),
  });
  udf_discinfo* disc = open_with_session();
  ASSERT_NE(disc, nullptr);
  CaptureStderr();
  // Early descriptors are reported and dropped, not kept for later: the PVD at sector 34 starts a
  // set with no partitions and no logical volumes, and the call still succeeds.
  EXPECT_EQ(udf_process_vds(disc, disc->sessions, {kVdsLength, kMainVds}), 0);
  std::string err = GetCapturedStderr();
  EXPECT_CONTAINS(err, ("partition descriptor at sector 32 comes before "
                             "any primary volume descriptor; ignoring\n"));
  EXPECT_CONTAINS(err, ("logical volume descriptor at sector 33 comes "
                             "before any primary volume descriptor; "
                             "ignoring\n"));
  auto sets = sets_of(disc);
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0]->partitions, nullptr);
  EXPECT_EQ(sets[0]->primaries->logvols, nullptr);
}

// Damaged sequences end with an error and a message; the reserve sequence
// is then read in their place.
struct DamageCase {
  const char* name;
  std::vector<std::vector<uint8_t>> main;  // from sector 32
  // Used both as the main extent in the anchor and as the extent passed directly to
  // udf_process_vds.
  udf_extent_ad extent;
  // A part of the expected stderr text, not all of it.
  const char* message;
};

TEST_F(VdsTest, DamagedSequencesEndWithAnErrorAndTheReserveIsRead) {
  // A chain of pointers each leading to the next sector, longer than the
  // walk allows.
  std::vector<std::vector<uint8_t>> chain;
  // With the limit of 64, the loop writes 65 pointers into sectors 33 to 97, one more than the
  // walk follows. No sector is visited twice, so only the count can end it, and the chain stays
  // below the reserve at 200.
  chain.push_back(pvd(32, 1, uniq("SetChain").c_str(), "Primary", 0));
  for (uint32_t s = 33; s < 33 + UDF_VDS_MAX_POINTERS + 1; s++)
    chain.push_back(vdp(s, {kSector, s + 1}));
  // An LVD of two sectors in an extent of one.
  std::vector<uint8_t> big(2 * kSector);
  put_le32(big, LVD_OFF_LB_SIZE, kSector);
  put_le32(big, LVD_OFF_MAP_TABLE_LEN, kSector);
  seal(big, TAGID_LVD, 32, UDF_TAG_SIZE);

  // The sequence at 1020 has only 4 of its 16 sectors on the disc. In the last case 0xFFFFFFF0 +
  // 16 sectors is exactly 2^32, which wraps to 0 in 32 bits, so a bounds check done in 32-bit
  // arithmetic would miss it.
  const DamageCase cases[] = {
      {"pointer back to the start",
       {pvd(32, 1, uniq("SetLoop").c_str(), "Primary", 0), vdp(33, {kVdsLength, 32})},
       {kVdsLength, kMainVds},
       "volume descriptor pointer at sector 33 leads back to sector 32 of its "
       "sequence; ending it\n"},
      {"pointer to itself",
       {vdp(32, {kSector, 32})},
       {kVdsLength, kMainVds},
       "leads back to sector 32"},
      {"too many pointers", chain, {kVdsLength, kMainVds},
       "more than 64 volume descriptor pointers in one sequence; ending it\n"},
      {"descriptor past the extent", {big}, {kSector, kMainVds},
       "volume descriptor at sector 32 reaches past the end of its sequence; "
       "ending it\n"},
      {"extent off the disc", {}, {kVdsLength, kSectors - 4},
       "volume descriptor sequence of 32768 bytes at sector 1020 lies outside "
       "the disc; not read\n"},
      {"pointer off the disc",
       {vdp(32, {kVdsLength, 0xFFFFFFF0u})},
       {kVdsLength, kMainVds},
       "outside the disc; ending it\n"},
  };
  for (const DamageCase& c : cases) {
    SCOPED_TRACE(c.name);
    image_.assign(size_t{kSectors} * kSector, 0);
    put(256, avdp(256, c.extent, {kVdsLength, kReserveVds}));
    // Descriptors are cut into single sectors, so the two-sector LVD fills 32 and 33. Placement
    // goes by list index, so a longer descriptor has to be the last in its list.
    for (size_t i = 0; i < c.main.size(); i++)
      for (size_t b = 0; b < c.main[i].size(); b += kSector)
        put(kMainVds + static_cast<uint32_t>(i + b / kSector),
            std::vector<uint8_t>(c.main[i].begin() + b,
                                 c.main[i].begin() + b + kSector));
    // The case name makes the identifier different in each round, so finding it later proves that
    // this round's reserve was read.
    std::string reserve_set = uniq((std::string("Reserve of ") + c.name).c_str());
    put_sequence(kReserveVds,
                 {pvd(kReserveVds, 1, reserve_set.c_str(), "Primary", 0),
                  plain(TAGID_TD, kReserveVds + 1)});
    udf_discinfo* disc = open_with_session();
    ASSERT_NE(disc, nullptr);

    CaptureStderr();
    EXPECT_EQ(udf_process_vds(disc, disc->sessions, c.extent), EIO);
    EXPECT_CONTAINS(GetCapturedStderr(), (c.message));

    CaptureStdout();
    CaptureStderr();
    // The main sequence is read again here and fails again, after which the reserve makes the
    // whole call succeed. The repeated error text on stderr is dropped.
    EXPECT_EQ(udf_retrieve_volume_space(disc), 0);
    GetCapturedStderr();
    EXPECT_EQ(GetCapturedStdout(),
              "\nError retrieving session 0's volume space; prosessing "
              "reserve\n");
    // The main sequence may already have merged its own PVD before it failed, so the disc can have
    // two sets; the reserve's is searched for by name.
    bool found = false;
    for (udf_volumeset* s : sets_of(disc))
      found |= dstring_text(s->primaries->pvd, PVD_OFF_VOLSET_ID, 128) ==
               reserve_set;
    EXPECT_TRUE(found);
  }
}

TEST_F(VdsTest, BadDescriptorEndsTheSequenceKeepingWhatWasMerged) {
  put_anchor();
  auto bad = pd(33, 1, 0, 300, 100);
  // Byte 100 lies within the 512 sealed bytes, so changing it spoils the CRC but leaves the tag
  // itself intact. The walk then returns EINVAL, where the structural damage above gives EIO.
  bad[100] ^= 0xFF;  // CRC no longer matches
  put_sequence(kMainVds, {pvd(32, 1, uniq("SetBadCrc").c_str(), "Primary", 0), bad,
                          plain(TAGID_TD, 34)});
  udf_discinfo* disc = open_with_session();
  ASSERT_NE(disc, nullptr);
  EXPECT_EQ(udf_process_vds(disc, disc->sessions, {kVdsLength, kMainVds}),
            EINVAL);
  auto sets = sets_of(disc);
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(sets[0]->partitions, nullptr);

  // Without a terminator the walk ends with the extent (here 3 sectors).
  image_.clear();
  put_anchor();
  put_sequence(kMainVds, {pvd(32, 1, uniq("SetNoTd").c_str(), "Primary", 0),
                          pd(33, 1, 0, 300, 100), pd(34, 1, 1, 400, 100),
                          pd(35, 1, 2, 500, 100)});
  disc = open_with_session();
  ASSERT_NE(disc, nullptr);
  // The extent covers sectors 32 to 34, so the partition descriptor at 35 is not read and two
  // partitions remain. Reaching the end of the extent counts as success.
  EXPECT_EQ(udf_process_vds(disc, disc->sessions, {3 * kSector, kMainVds}), 0);
  sets = sets_of(disc);
  ASSERT_EQ(sets.size(), 1u);
  EXPECT_EQ(chain_length(sets[0]->partitions), 2);
  EXPECT_EQ(sets[0]->num_partitions, 2);
}

// ---------------------------------------------------------------------------
// Images made by mkudffs
// ---------------------------------------------------------------------------

struct MediaCase {
  const char* media;
  // Counted in blocks of 2048 bytes, so 8192 makes a 16 MiB image.
  uint32_t blocks;
  std::vector<int> mapping_types;  // from the first map to the last
};

TEST_F(VdsTest, MkudffsImagesGiveTheirVolumeTree) {
  if (image_find_tool("mkudffs").empty())
    GTEST_SKIP() << "mkudffs (udftools) is not installed";
  const MediaCase cases[] = {
      {"hd", 8192, {UDF_PART_MAP_PHYS}},
      {"dvdram", 8192, {UDF_PART_MAP_PHYS}},
      {"cdrw", 8192, {UDF_PART_MAP_SPARABLE}},
      {"cdr", 8192, {UDF_PART_MAP_PHYS, UDF_PART_MAP_VIRTUAL}},
  };
  for (const MediaCase& c : cases) {
    SCOPED_TRACE(c.media);
    std::string path = dir_ + "/" + c.media + ".img";
    std::string label = std::string("Lbl") + c.media;
    std::string args = std::string("--media-type=") + c.media +
                       " --blocksize=2048 --label=" + label + " --vsid=Set" +
                       c.media;
    std::string log;
    ASSERT_EQ(image_make_mkudffs(path, args, c.blocks, &log), 0) << log;
    udf_discinfo* disc = open_path(path);
    ASSERT_NE(disc, nullptr);

    udf_verbose = 2;
    CaptureStdout();
    EXPECT_EQ(udf_read_anchors(disc), 0);
    EXPECT_CONTAINS(GetCapturedStdout(), ("Accepting anchor at session"));
    udf_verbose = 0;
    ASSERT_NE(disc->sessions, nullptr);
    CaptureStderr();
    CaptureStdout();
    EXPECT_EQ(udf_retrieve_volume_space(disc), 0);
    std::string out = GetCapturedStdout();
    std::string err = GetCapturedStderr();
    EXPECT_EQ(out.find("Error retrieving"), std::string::npos) << out;
    // With verbosity at 0, a well-formed image must give no warnings at all.
    EXPECT_EQ(err, "");

    auto sets = sets_of(disc);
    ASSERT_EQ(sets.size(), 1u);
    udf_volumeset* set = sets[0];
    // Only a part is compared because mkudffs puts characters of its own in front of the name
    // given with --vsid.
    EXPECT_CONTAINS(dstring_text(set->primaries->pvd, PVD_OFF_VOLSET_ID, 128), (std::string("Set") + c.media));
    ASSERT_EQ(chain_length(set->primaries), 1);
    udf_pri_vol* primary = set->primaries.get();
    EXPECT_EQ(dstring_text(primary->pvd, PVD_OFF_VOL_ID, 32), label);

    ASSERT_EQ(chain_length(set->partitions), 1);
    udf_partition* part = set->partitions.get();
    EXPECT_EQ(get_le16(part->pd, PD_OFF_PART_NUM), 0);
    uint32_t start = get_le32(part->pd, PD_OFF_START);
    uint32_t length = get_le32(part->pd, PD_OFF_LENGTH);
    // The partition has to begin after the anchor at sector 256. The sum below is taken in 64 bits
    // so that a huge start or length cannot wrap and pass.
    EXPECT_GT(start, 256u);
    EXPECT_GT(length, 0u);
    EXPECT_LE(uint64_t{start} + length, c.blocks);
    EXPECT_EQ(part->part_offset, uint64_t{start} * kSector);
    EXPECT_EQ(part->part_length, uint64_t{length} * kSector);

    ASSERT_EQ(chain_length(primary->logvols), 1);
    udf_log_vol* lv = primary->logvols.get();
    EXPECT_EQ(dstring_text(lv->lvd, LVD_OFF_LV_ID, 128), label);
    EXPECT_EQ(lv->lb_size, kSector);
    EXPECT_FALSE(lv->broken);
    ASSERT_EQ(lv->num_part_mappings, static_cast<int>(c.mapping_types.size()));
    std::vector<int> types;
    for (udf_part_mapping* m = lv->part_mappings.get(); m; m = m->next.get()) {
      // Inserting at the front undoes the reversed list order: for cdr the list gives virtual,
      // then physical, and `types` ends up as physical, virtual, matching the table. Both mappings
      // refer to partition 0.
      types.insert(types.begin(), m->type);
      EXPECT_EQ(m->part_num, 0);
    }
    EXPECT_EQ(types, c.mapping_types);
  }
}

}  // namespace
