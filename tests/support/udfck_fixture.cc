/*
 * Builds a small UDF image with a known tree and then damages it in one chosen way, for tests of a
 * checker. udfck_make_volume formats the image with an external program, mounts it and fills it
 * through the library. udfck_damage takes a line of a verb and up to two arguments, and has locate
 * mount the image read-only to find where the structures lie. It then changes bytes in the image
 * file directly, bypassing the library's write path. Whether a verb sets the descriptor CRC again
 * decides the kind of damage: a broken checksum, or a sound descriptor with wrong contents.
 */
#include "support/udfck_fixture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <cstring>
#include <sstream>
#include <vector>

#include "support/image_tools.h"
#include "support/volume_fixture.h"
#include "udf/disc/udf_disc.h"
#include "udf/disc/udf_session_cache.h"
#include "udf/file/udf_dir.h"
#include "udf/file/udf_dir_modify.h"
#include "udf/file/udf_node.h"
#include "udf/mount/udf_sync.h"
#include "udf/ondisc/ecma167.h"
#include "udf/ondisc/udf_endian.h"
#include "udf/ondisc/udf_file_desc.h"
#include "udf/ondisc/udf_tag.h"
#include "platform/output.h"
#include "udf/ondisc/udf_vol_desc.h"

namespace {

// Both the logical block and the sector size here; it must agree with the -b 2048 given to the
// formatter.
constexpr uint32_t kBlock = 2048;

std::string mekstow_program() { return PROGRAMS_BINARY_DIR "/mekstow/mekstow"; }

// What the damage needs to know of the volume and of one path in it,
// taken from a read-only mount.
struct where {
  // Where the partition starts in the image; block numbers in entries count from here, while the
  // sequence extents below count from the start of the image.
  uint64_t part_offset = 0;  // bytes
  uint64_t part_blocks = 0;
  udf_ad sbd;                // the unallocated space bitmap
  udf_extent_ad integrity;   // the LVD's integrity sequence extent
  udf_extent_ad main_vds, reserve_vds;
  uint32_t root_lb = 0;
  // The path's entry.
  uint32_t entry_lb = 0;
  // The entry's data extents, and the places of its descriptors: the entry itself first, then any
  // continuation blocks.
  std::vector<udf_allocentry> extents;
  std::vector<udf_allocentry> icb_locs;
  // The FID naming it in its parent directory: the directory's entry
  // block, its extents (none: embedded) and the FID's byte in its data.
  uint32_t dir_lb = 0;
  // Empty is the sign patch_fid reads as "the FIDs lie inside the entry".
  std::vector<udf_allocentry> dir_extents;
  uint64_t fid_pos = 0;
  // For a directory path: its own parent FID's and second FID's bytes.
  uint64_t parent_fid_pos = UINT64_MAX;
  // UINT64_MAX stands for "not found" in these positions, since 0 is a valid one.
  uint64_t second_fid_pos = UINT64_MAX;
  // The first FID naming a file in it.
  uint64_t file_fid_pos = UINT64_MAX;
};

// Fills *w from a mount that is local to this call, so no mounted volume is in scope when the
// caller writes to the image. An empty path gives just the volume's facts and the root's block;
// otherwise the path starts with '/'. On failure *why tells the reason.
bool locate(const std::string& image, const std::string& path, where* w,
            std::string* why) {
  test_volume v;
  if (v.mount(image, UDF_MNT_RDONLY)) {
    *why = "mount: " + v.log;
    return false;
  }
  udf_log_vol* lv = nullptr;
  udf_partition* part = nullptr;
  volume_of_disc(v.disc, &lv, &part);
  if (!lv || !part) {
    *why = "no volume";
    return false;
  }
  w->part_offset = part->part_offset;
  // part_length is in bytes.
  w->part_blocks = part->part_length / kBlock;
  w->sbd = udf_pd_space(part->pd, PD_OFF_UNALLOC_BITMAP);
  w->integrity = udf_lvd_integrity_seq(lv->lvd);
  std::span<const uint8_t> anchor(v.disc->sessions->anchor);
  w->main_vds = udf_avdp_main_vds(anchor);
  w->reserve_vds = udf_avdp_reserve_vds(anchor);
  w->root_lb = v.root->icb_locs.front().lb_num;
  if (path.empty()) return true;

  udf_node* node = nullptr;
  if (volume_lookup(v.root, path.substr(1), &node) || !node) {
    *why = "no " + path;
    return false;
  }
  w->entry_lb = node->icb_locs.front().lb_num;
  w->extents.assign(node->extents.begin(), node->extents.end());
  w->icb_locs.assign(node->icb_locs.begin(), node->icb_locs.end());
  // "/tree/sub" splits into "/tree" and "sub"; "/a.txt" leaves an empty parent, which stands for
  // the root.
  std::string parent = path.substr(0, path.rfind('/'));
  std::string leaf = path.substr(path.rfind('/') + 1);
  udf_node* dir = v.root;
  if (!parent.empty() && volume_lookup(v.root, parent.substr(1), &dir)) {
    *why = "no " + parent;
    return false;
  }
  w->dir_lb = dir->icb_locs.front().lb_num;
  // The extents are left out for an embedded directory, so that an empty list keeps its meaning
  // for patch_fid.
  if (dir->alloc_type != UDF_ICB_INTERN_ALLOC)
    w->dir_extents.assign(dir->extents.begin(), dir->extents.end());
  bool found = false;
  udf_walk_dir_entries(dir, [&](const udf_dir_entry& e) {
    if (leaf == e.dirent.d_name) {
      w->fid_pos = e.pos;
      found = true;
    }
    return true;
  });
  // These positions are offsets in the directory's own data, while fid_pos above is an offset in
  // its parent's.
  if (udf_file_type_is_dir(node->file_type)) {
    int n = 0;
    udf_walk_dir_entries(node, [&](const udf_dir_entry& e) {
      if (std::string(e.dirent.d_name) == "..") w->parent_fid_pos = e.pos;
      else if (e.node && !udf_file_type_is_dir(e.node->file_type) &&
               w->file_fid_pos == UINT64_MAX)
        w->file_fid_pos = e.pos;
      // n counts the entries walked from 0, so 1 is the second.
      if (n++ == 1) w->second_fid_pos = e.pos;
      return true;
    });
  }
  if (!found) *why = "no FID names " + path;
  return found;
}

// The image, for reading and changing blocks in place.
struct image_file {
  // -1 when the open failed; udfck_damage tests it before any read or write.
  int fd = -1;
  explicit image_file(const std::string& path) {
    fd = open(path.c_str(), O_RDWR);
  }
  ~image_file() {
    if (fd >= 0) close(fd);
  }
  // A short read counts as failure, so callers never work on a partly filled buffer.
  bool read(uint64_t at, std::vector<uint8_t>* bytes, size_t n) {
    bytes->assign(n, 0);
    return pread(fd, bytes->data(), n, static_cast<off_t>(at)) ==
           static_cast<ssize_t>(n);
  }
  bool write(uint64_t at, const std::vector<uint8_t>& bytes) {
    return pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(at)) ==
           static_cast<ssize_t>(bytes.size());
  }
};

uint64_t block_at(const where& w, uint32_t lb) {
  // Widened before multiplying: block 2097152 times 2048 is 4294967296, which does not fit in 32
  // bits.
  return w.part_offset + uint64_t{lb} * kBlock;
}

// Changes the entry at lb with `patch`; with `crc` its CRC is set again.
bool patch_block(image_file& f, const where& w, uint32_t lb, bool crc,
                 const std::function<void(std::span<uint8_t>)>& patch) {
  // Reads, patches and writes one whole block. With `crc` false the old CRC stays beside the new
  // bytes, which is how the "-crc" verbs that use this break an entry.
  std::vector<uint8_t> b;
  if (!f.read(block_at(w, lb), &b, kBlock)) return false;
  patch(b);
  if (crc) udf_set_tag_crc(b);
  return f.write(block_at(w, lb), b);
}

// Changes the FID at byte `pos` of the directory whose entry is at
// dir_lb with extents `extents` (none: embedded), setting its CRC again
// (and its entry's, when embedded) unless `crc` is false.
bool patch_fid(image_file& f, const where& w, uint32_t dir_lb,
               const std::vector<udf_allocentry>& extents, uint64_t pos,
               bool crc, const std::function<void(std::span<uint8_t>)>& patch) {
  if (extents.empty()) {
    // Embedded: the entry stays sound whatever its FIDs hold.
    return patch_block(f, w, dir_lb, true, [&](std::span<uint8_t> fe) {
      const udf_fentry_layout* l = udf_fentry_layout_of(fe);
      // Embedded FIDs follow the entry's fixed part and its extended attributes, so `pos` counts
      // from there.
      std::span<uint8_t> fid =
          fe.subspan(l->fixed_size + udf_fentry_l_ea(fe) + pos);
      patch(fid);
      // This must come before patch_block sets the entry's CRC, which covers the FID bytes too.
      if (crc)
        udf_set_tag_crc(fid.first(udf_fid_length(udf_fid_l_iu(fid),
                                                 udf_fid_l_fi(fid))));
    });
  }
  uint64_t at = 0;
  // `at` is the byte of the directory's data where extent `e` begins. With extents of 2048 and
  // 4096 bytes, pos 5000 falls in the second: rel is 2952, so the FID starts in that extent's
  // block 1 at byte 904.
  for (const udf_allocentry& e : extents) {
    if (pos < at + e.len) {
      uint64_t rel = pos - at;
      uint32_t lb = static_cast<uint32_t>(e.lb_num + rel / kBlock);
      std::vector<uint8_t> b;
      // Two blocks are read because a FID may run over the end of its first block, and both its
      // patch and its CRC need all of it.
      if (!f.read(block_at(w, lb), &b, 2 * kBlock)) return false;
      std::span<uint8_t> fid = std::span<uint8_t>(b).subspan(rel % kBlock);
      patch(fid);
      if (crc)
        udf_set_tag_crc(fid.first(udf_fid_length(udf_fid_l_iu(fid),
                                                 udf_fid_l_fi(fid))));
      return f.write(block_at(w, lb), b);
    }
    at += e.len;
  }
  return false;
}

// The sector of the newest LVID of the integrity sequence.
bool newest_lvid(image_file& f, const where& w, uint64_t* sector) {
  // Integrity descriptors are taken in sequence order, and the last one before the first other or
  // unreadable block is the newest. An unwritten tail therefore ends the search without an error.
  bool found = false;
  for (uint32_t s = w.integrity.loc;
       s < w.integrity.loc + w.integrity.len / kBlock; s++) {
    std::vector<uint8_t> b;
    if (!f.read(uint64_t{s} * kBlock, &b, kBlock)) break;
    if (udf_tag_id(b) != TAGID_LVID) break;
    *sector = s;
    found = true;
  }
  return found;
}

// Sets the first allocation descriptor of the entry at lb to name block
// `to` (keeping its length and type).
void set_first_ad(std::span<uint8_t> fe, uint32_t to) {
  // The descriptors start after the extended attributes. Both forms begin with a 4-byte length and
  // type, followed by the 4-byte block number. The entry must hold at least one descriptor.
  const udf_fentry_layout* l = udf_fentry_layout_of(fe);
  size_t at = l->fixed_size + udf_fentry_l_ea(fe);
  put_le32(fe, at + 4, to);  // short_ad and long_ad alike
}

}  // namespace

std::string udfck_program() { return PROGRAMS_BINARY_DIR "/udfck/udfck"; }

bool udfck_make_volume(const std::string& image, std::string* why) {
  std::string log;
  if (image_run_command(image_shell_quote(mekstow_program()) +
                            " -L vol -b 2048 -s 3000 " +
                            image_shell_quote(image) + " </dev/null",
                        &log)) {
    *why = "mekstow: " + log;
    return false;
  }
  // The library's progress while the tree is stored is not looked at.
  struct quiet {
    // The destructor puts the old verbosity back on every return path.
    int verbose = udf_verbose;
    quiet() { udf_verbose = 0; }
    ~quiet() { udf_verbose = verbose; }
  } hush;
  test_volume v;
  if (v.mount(image)) {
    *why = "mount: " + v.log;
    return false;
  }
  // Opening and closing the volume print whatever the verbosity.
  testing::internal::CaptureStdout();
  // Returns null on failure. The seed selects the data pattern, and size 0 leaves the new file
  // empty.
  auto file = [&](udf_node* dir, const char* name, size_t size,
                  uint32_t seed) -> udf_node* {
    udf_node* n = nullptr;
    if (udf_create_file(dir, name, nullptr, &n)) return nullptr;
    if (size && volume_write(n, 0, volume_pattern(size, seed))) return nullptr;
    return n;
  };
  auto mkdir = [&](udf_node* dir, const char* name) -> udf_node* {
    udf_node* n = nullptr;
    return udf_create_directory(dir, name, nullptr, &n) ? nullptr : n;
  };
  bool ok = file(v.root, "a.txt", 6, 1);
  udf_node* tree = mkdir(v.root, "tree");
  udf_node* sub = tree ? mkdir(tree, "sub") : nullptr;
  udf_node* deeper = sub ? mkdir(sub, "deeper") : nullptr;
  // The sizes differ in kind: exactly one block, five blocks and 7 bytes (10247), and 307200
  // bytes, which is 150 blocks.
  ok = ok && tree && sub && deeper && file(tree, "one", kBlock, 2) &&
       file(sub, "several", 5 * kBlock + 7, 3) &&
       file(deeper, "big", 300 * 1024, 4);
  udf_node* many = ok ? mkdir(v.root, "many") : nullptr;
  // f00 to f09 hold 1, 8, 15 and so on up to 64 bytes.
  for (int i = 0; ok && many && i < 10; i++) {
    char name[8];
    std::snprintf(name, sizeof name, "f%02d", i);
    ok = file(many, name, static_cast<size_t>(i * 7 + 1), 10 + i);
  }
  udf_node* frag = ok ? file(v.root, "frag", 0, 0) : nullptr;
  udf_node* frag2 = frag ? file(v.root, "frag2", 0, 0) : nullptr;
  ok = ok && many && frag && frag2;
  // A block of each in turn, each block written out before the next, so
  // that their blocks alternate on the medium.
  std::vector<uint8_t> a = volume_pattern(120 * kBlock, 20);
  std::vector<uint8_t> b = volume_pattern(120 * kBlock, 21);
  // Syncing after each write makes the library place one file's block before it sees the other's
  // next one; a single sync at the end could let each file lie in one piece.
  for (uint32_t i = 0; ok && i < 120; i++) {
    std::vector<uint8_t> x(a.begin() + i * kBlock, a.begin() + (i + 1) * kBlock);
    std::vector<uint8_t> y(b.begin() + i * kBlock, b.begin() + (i + 1) * kBlock);
    ok = volume_write(frag, uint64_t{i} * kBlock, x) == 0 &&
         udf_sync_disc(v.disc) == 0 &&
         volume_write(frag2, uint64_t{i} * kBlock, y) == 0 &&
         udf_sync_disc(v.disc) == 0;
  }
  // A directory whose FIDs fill more than its entry holds.
  udf_node* wide = ok ? mkdir(v.root, "wide") : nullptr;
  // A FID has 38 fixed bytes and these names have 21 characters, so 60 of them need at least 60 *
  // 59 = 3540 bytes, more than a 2048-byte block.
  for (int i = 0; ok && wide && i < 60; i++) {
    char name[40];
    std::snprintf(name, sizeof name, "a-rather-long-name-%02d", i);
    ok = file(wide, name, 0, 0) != nullptr;
  }
  ok = ok && wide;
  testing::internal::GetCapturedStdout();
  v.dismount();
  if (!ok) *why = "building the tree failed: " + v.log;
  return ok;
}

// Applies one damage to the image, which must not be mounted for writing meanwhile. Missing words
// in `line` read as empty strings. When the first argument is not a path, `w` holds just the
// volume's facts.
bool udfck_damage(const std::string& image, const std::string& line,
                  std::string* why) {
  std::istringstream words(line);
  std::string verb, arg, arg2;
  words >> verb >> arg >> arg2;
  const bool has_path = !arg.empty() && arg[0] == '/';
  where w;
  if (!locate(image, has_path ? arg : "", &w, why)) return false;
  image_file f(image);
  if (f.fd < 0) {
    *why = "cannot open " + image;
    return false;
  }
  // stoull throws when the word is missing or does not start with a number.
  auto number = [](const std::string& s) { return std::stoull(s); };

  if (verb == "bitmap-crc") {
    std::vector<uint8_t> sbd;
    uint64_t at = block_at(w, w.sbd.lb_num);
    if (!f.read(at, &sbd, kBlock)) return false;
    // The tag's CRC is left as it was, unlike in the two bitmap verbs below.
    sbd[SBD_OFF_NUM_BITS + 1] ^= 0x55;
    return f.write(at, sbd);
  }
  if (verb == "bitmap-free" || verb == "bitmap-used") {
    std::vector<uint8_t> sbd;
    uint64_t at = block_at(w, w.sbd.lb_num);
    // Rounded up to whole blocks: a length of 5000 reads and writes 6144 bytes.
    size_t len = (w.sbd.len + kBlock - 1) / kBlock * kBlock;
    if (!f.read(at, &sbd, len)) return false;
    std::span<uint8_t> bits = udf_sbd_bitmap(std::span<uint8_t>(sbd));
    if (verb == "bitmap-free") {
      uint32_t lb = 0;
      // The first recorded extent gives the block; 0 serves as "none found". A set bit means free,
      // so one block the file still uses is offered for allocation.
      for (const udf_allocentry& e : w.extents)
        if (e.type == UDF_EXT_RECORDED) {
          lb = e.lb_num;
          break;
        }
      if (!lb) {
        *why = arg + " has no data block";
        return false;
      }
      udf_bitmap_set(bits, lb, true);
    } else {
      uint64_t count = number(arg);
      // Goes down from the highest bit and marks free blocks as used until `count` are done or
      // none is left. With bits 3, 5 and 7 set and a count of 2, 7 and 5 are cleared.
      for (uint64_t b = udf_sbd_num_bits(sbd); b-- > 0 && count;)
        if (udf_bitmap_is_set(bits, b)) {
          udf_bitmap_set(bits, b, false);
          count--;
        }
    }
    // With a sound CRC, the bitmap disagrees with the tree in its contents alone.
    udf_set_tag_crc(sbd);
    return f.write(at, sbd);
  }
  if (verb == "lvid-counts" || verb == "lvid-unique" || verb == "lvid-open") {
    uint64_t sector = 0;
    if (!newest_lvid(f, w, &sector)) {
      *why = "no LVID";
      return false;
    }
    std::vector<uint8_t> d;
    if (!f.read(sector * kBlock, &d, kBlock)) return false;
    if (verb == "lvid-counts") {
      // The implementation use area comes after tables whose size depends on the number of
      // partitions, so its offset is computed from that count.
      size_t iu = udf_lvid_iu_off(udf_lvid_num_parts(d));
      put_le32(d, iu + LVIU_OFF_NUM_FILES, static_cast<uint32_t>(number(arg)));
      put_le32(d, iu + LVIU_OFF_NUM_DIRS, static_cast<uint32_t>(number(arg2)));
    } else if (verb == "lvid-unique") {
      put_le64(d, LVID_OFF_NEXT_UNIQUE_ID, number(arg));
    } else {
      put_le32(d, LVID_OFF_INTEGRITY_TYPE, UDF_INTEGRITY_OPEN);
    }
    // Set again so that the descriptor still reads as valid and its changed fields are believed.
    udf_set_tag_crc(d);
    return f.write(sector * kBlock, d);
  }
  if (verb == "vds-main" || verb == "vds-reserve") {
    udf_extent_ad e = verb == "vds-main" ? w.main_vds : w.reserve_vds;
    // Alters the first logical volume descriptor of the chosen sequence and leaves its CRC stale;
    // the other sequence stays as it was.
    for (uint32_t s = e.loc; s < e.loc + e.len / kBlock; s++) {
      std::vector<uint8_t> d;
      if (!f.read(uint64_t{s} * kBlock, &d, kBlock)) return false;
      if (udf_tag_id(d) != TAGID_LVD) continue;
      d[LVD_OFF_LV_ID + 3] ^= 0x55;
      return f.write(uint64_t{s} * kBlock, d);
    }
    *why = "no LVD";
    return false;
  }
  if (verb == "anchor-256") {
    std::vector<uint8_t> d;
    if (!f.read(uint64_t{UDF_ANCHOR_SECTOR} * kBlock, &d, kBlock)) return false;
    d[40] ^= 0x55;
    return f.write(uint64_t{UDF_ANCHOR_SECTOR} * kBlock, d);
  }
  if (verb == "extent-outside") {
    return patch_block(f, w, w.entry_lb, true, [&](std::span<uint8_t> fe) {
      // Valid block numbers end at part_blocks - 1, so this extent starts 100 blocks past the
      // partition's end.
      set_first_ad(fe, static_cast<uint32_t>(w.part_blocks + 100));
    });
  }
  if (verb == "cross-link") {
    where other;
    if (!locate(image, arg2, &other, why)) return false;
    // The second path's first extent now starts at the first path's first block, so two files
    // claim it. Both need a data extent outside their entry.
    uint32_t to = w.extents.front().lb_num;
    return patch_block(f, w, other.entry_lb, true,
                       [&](std::span<uint8_t> fe) { set_first_ad(fe, to); });
  }
  if (verb == "info-len") {
    return patch_block(f, w, w.entry_lb, true, [&](std::span<uint8_t> fe) {
      const udf_fentry_layout* l = udf_fentry_layout_of(fe);
      put_le64(fe, l->info_len, number(arg2));
      // A zero offset in the layout means that this kind of entry has no object size field.
      if (l->object_size) put_le64(fe, l->object_size, number(arg2));
    });
  }
  if (verb == "link-count") {
    return patch_block(f, w, w.entry_lb, true, [&](std::span<uint8_t> fe) {
      // The field has 16 bits, so 65537 would be stored as 1.
      put_le16(fe, FE_OFF_LINK_COUNT, static_cast<uint16_t>(number(arg2)));
    });
  }
  if (verb == "never-written") {
    // The directory's FID still names this block, which now holds zeros and no descriptor tag.
    return f.write(block_at(w, w.entry_lb), std::vector<uint8_t>(kBlock, 0));
  }
  if (verb == "entry-crc") {
    return patch_block(f, w, w.entry_lb, false,
                       [](std::span<uint8_t> fe) { fe[FE_OFF_UID] ^= 0x55; });
  }
  if (verb == "aed-crc") {
    // Index 0 is the entry itself, so a second place exists only when the allocation descriptors
    // go on in another block.
    if (w.icb_locs.size() < 2) {
      *why = arg + " has no AED";
      return false;
    }
    return patch_block(f, w, w.icb_locs[1].lb_num, false,
                       [](std::span<uint8_t> aed) { aed[AED_OFF_ADS + 6] ^= 0x55; });
  }
  if (verb == "lvid-crc") {
    uint64_t sector = 0;
    if (!newest_lvid(f, w, &sector)) {
      *why = "no LVID";
      return false;
    }
    std::vector<uint8_t> d;
    if (!f.read(sector * kBlock, &d, kBlock)) return false;
    // Flips bits as lvid-unique might, but with the CRC left stale.
    d[LVID_OFF_NEXT_UNIQUE_ID] ^= 0x55;
    return f.write(sector * kBlock, d);
  }
  if (verb == "vds-differ") {
    udf_extent_ad e = w.reserve_vds;
    for (uint32_t s = e.loc; s < e.loc + e.len / kBlock; s++) {
      std::vector<uint8_t> d;
      if (!f.read(uint64_t{s} * kBlock, &d, kBlock)) return false;
      if (udf_tag_id(d) != TAGID_LVD) continue;
      // The same byte as vds-reserve changes, but here the CRC is set again: both sequences hold
      // valid descriptors that contradict each other.
      d[LVD_OFF_LV_ID + 3] ^= 0x55;
      udf_set_tag_crc(d);
      return f.write(uint64_t{s} * kBlock, d);
    }
    *why = "no LVD";
    return false;
  }
  if (verb == "bad-name") {
    return patch_fid(f, w, w.dir_lb, w.dir_extents, w.fid_pos, true,
                     [](std::span<uint8_t> fid) {
                       // The name starts after the implementation use bytes, and its first byte is
                       // the compression ID. UDF names use 8 or 16 there, so 0x55 cannot be
                       // decoded.
                       fid[FID_FIXED_SIZE + udf_fid_l_iu(fid)] = 0x55;
                     });
  }
  if (verb == "orphan" || verb == "fid-dir-bit") {
    return patch_fid(f, w, w.dir_lb, w.dir_extents, w.fid_pos, true,
                     [&](std::span<uint8_t> fid) {
                       if (verb == "orphan") {
                         // The entry and its blocks stay allocated while no live FID at this place
                         // names them.
                         udf_fid_mark_deleted(fid);
                       } else {
                         fid[FID_OFF_CHARACTERISTICS] ^= UDF_FID_DIRECTORY;
                       }
                     });
  }
  // Damage inside directory `arg`'s own data.
  where d;
  // From here patch_fid gets the directory's own entry and extents; the verbs above gave it those
  // of the parent directory.
  if (!locate(image, arg, &d, why)) return false;
  std::vector<udf_allocentry> extents =
      d.extents.empty() || d.icb_locs.empty() ? std::vector<udf_allocentry>()
                                              : d.extents;
  if (verb == "dir-garbage") {
    if (d.second_fid_pos == UINT64_MAX) {
      *why = arg + " has no second FID";
      return false;
    }
    return patch_fid(f, d, d.entry_lb, extents, d.second_fid_pos, false,
                     [](std::span<uint8_t> fid) {
                       // Wipes the FID's tag without a new CRC. The first FID, which lies before
                       // it, stays whole.
                       for (size_t i = 0; i < UDF_TAG_SIZE; i++) fid[i] = 0xAB;
                     });
  }
  if (verb == "no-parent") {
    return patch_fid(f, d, d.entry_lb, extents, d.parent_fid_pos, true,
                     [](std::span<uint8_t> fid) {
                       // The FID keeps its place and length, so the ones after it are still found.
                       fid[FID_OFF_CHARACTERISTICS] |= UDF_FID_DELETED;
                     });
  }
  if (verb == "dir-tail") {
    // The last extent of the directory's data made a whole block, and
    // the length with it: the bytes after its last FID were never
    // written.
    if (extents.empty()) {
      *why = arg + " is embedded";
      return false;
    }
    return patch_block(f, d, d.entry_lb, true, [&](std::span<uint8_t> fe) {
      const udf_fentry_layout* l = udf_fentry_layout_of(fe);
      size_t at = l->fixed_size + udf_fentry_l_ea(fe);
      size_t ad = udf_icb_alloc_type(udf_get_icb_tag(fe).flags) ==
                          UDF_ICB_SHORT_ALLOC
                      ? UDF_SHORT_AD_SIZE
                      : UDF_LONG_AD_SIZE;
      // The last descriptor is found by stepping over the earlier ones, 8 bytes each for the short
      // form and 16 for the long, so they must all lie in the entry itself.
      size_t last = at + (extents.size() - 1) * ad;
      uint32_t word = get_le32(fe, last);
      uint32_t len = word & UDF_EXT_LEN_MASK;
      // A last extent of 1552 bytes becomes 2048, and the directory's length grows by 496. The
      // upper two bits of the word hold the extent's type and are kept.
      uint32_t whole = (len + kBlock - 1) / kBlock * kBlock;
      put_le32(fe, last, (word & ~UDF_EXT_LEN_MASK) | whole);
      uint64_t size = get_le64(fe, l->info_len) + (whole - len);
      put_le64(fe, l->info_len, size);
      if (l->object_size) put_le64(fe, l->object_size, size);
    });
  }
  if (verb == "parent-wrong") {
    return patch_fid(f, d, d.entry_lb, extents, d.parent_fid_pos, true,
                     [&](std::span<uint8_t> fid) {
                       // The parent FID now leads to the root, which is wrong just for a directory
                       // that does not lie directly in the root, such as /tree/sub.
                       put_le32(fid, size_t{FID_OFF_ICB} + LONG_AD_OFF_LB_NUM, d.root_lb);
                     });
  }
  if (verb == "dir-loop") {
    where target;
    if (!locate(image, arg2, &target, why)) return false;
    if (d.file_fid_pos == UINT64_MAX) {
      *why = arg + " names no file";
      return false;
    }
    return patch_fid(f, d, d.entry_lb, extents, d.file_fid_pos, true,
                     [&](std::span<uint8_t> fid) {
                       // The first file's FID is turned into a directory naming the second path's
                       // entry. When that is the directory itself or one above it, as with
                       // /tree/sub and /tree, a walk down the tree comes back to where it was.
                       put_le32(fid, size_t{FID_OFF_ICB} + LONG_AD_OFF_LB_NUM,
                                target.entry_lb);
                       fid[FID_OFF_CHARACTERISTICS] |= UDF_FID_DIRECTORY;
                     });
  }
  *why = "unknown damage " + verb;
  return false;
}
