// A small walk over an in-memory UDF image; see image_udf.h.
#include "support/image_udf.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "udf/ondisc/udf_tag.h"

// Reads a UDF image held in memory and checks its descriptors with gtest. image_udf_open has to
// run before anything that goes through the partition maps: it follows the anchor to the main
// sequence, fills in the partition start, length and maps, and loads the VAT when a map is
// virtual. image_udf_block then turns a partition block into an image sector, and
// image_udf_file_data gathers a file's bytes through it; for a directory, image_udf_fids splits
// those bytes into entries. image_udf_check_all_descriptors needs only the bytes and the block
// size, not an open image.
uint64_t image_udf_num_blocks(const image_udf& img) {
  return img.block_size ? img.bytes.size() / img.block_size : 0;
}

std::span<const uint8_t> image_udf_sector(const image_udf& img,
                                          uint64_t sector) {
  // A block size of zero gives a block count of zero, so this test turns such an image away as
  // well. A partial block at the end counts as outside.
  if (sector >= image_udf_num_blocks(img)) return {};
  return std::span<const uint8_t>(img.bytes)
      .subspan(sector * img.block_size, img.block_size);
}

std::span<const uint8_t> image_udf_descriptor(const image_udf& img,
                                              uint64_t sector) {
  if (sector >= image_udf_num_blocks(img)) return {};
  // Runs on to the end of the image rather than of the block, as a descriptor may take several
  // blocks.
  std::span<const uint8_t> rest =
      std::span<const uint8_t>(img.bytes).subspan(sector * img.block_size);
  uint64_t size = udf_descriptor_size(rest, img.block_size);
  return rest.first(size < rest.size() ? size : rest.size());
}

// Finds the VAT: the last FE or EFE of the recorded area, within the last
// 64 blocks of the image.
static bool find_vat(image_udf* img, uint16_t phys_ref, std::string* err) {
  uint64_t n = image_udf_num_blocks(*img);
  // The decrement sits in the condition so that the unsigned counter can reach 0 without wrapping
  // in the body. With n = 1000 the body sees 999 down to 936. Writing n - 64 instead would wrap
  // for an image of fewer than 64 blocks.
  for (uint64_t s = n; s-- > 0 && s + 64 >= n;) {
    std::span<const uint8_t> d = image_udf_sector(*img, s);
    uint16_t id = udf_tag_id(d);
    // A block that fails here is passed over and the search goes on backwards. The first one that
    // passes is taken as the VAT, and failing to read or parse it ends the search.
    if ((id != TAGID_FE && id != TAGID_EFE) || udf_check_tag_checksum(d) ||
        udf_check_tag_crc(d))
      continue;
    std::vector<uint8_t> data;
    // The map has to be the physical one: vat_found is still false, so image_udf_block would
    // return nothing for a virtual map.
    if (!image_udf_file_data(*img, d, phys_ref, &data, err)) return false;
    // Parsed from the member and not from the local vector, because img->vat keeps views into
    // these bytes after the call.
    img->vat_data = data;
    if (udf_parse_vat(img->vat_data, udf_get_icb_tag(d).file_type,
                      &img->vat) != 0) {
      *err = "VAT at sector " + std::to_string(s) + " does not parse";
      return false;
    }
    img->vat_found = true;
    img->vat_sector = s;
    return true;
  }
  *err = "no VAT file entry at the end of the image";
  return false;
}

bool image_udf_open(image_udf* img, std::string* err) {
  std::span<const uint8_t> avdp = image_udf_sector(*img, UDF_ANCHOR_SECTOR);
  if (udf_check_tag_id(avdp, TAGID_AVDP) != 0) {
    *err = "no anchor at sector 256";
    return false;
  }
  udf_extent_ad vds = udf_avdp_main_vds(avdp);
  uint64_t count = vds.len / img->block_size;
  for (uint64_t i = 0; i < count; i++) {
    std::span<const uint8_t> d = image_udf_descriptor(*img, vds.loc + i);
    // A bad checksum is taken as the end of the recorded sequence, while a good checksum with a
    // bad CRC is damage and fails the open. The order of the two tests keeps these cases apart.
    if (udf_check_tag_checksum(d) != 0) break;
    if (udf_check_tag_crc(d) != 0) {
      *err = "bad CRC in the sequence at " + std::to_string(vds.loc + i);
      return false;
    }
    uint16_t id = udf_tag_id(d);
    if (id == TAGID_TD) break;
    // The first descriptor of each kind wins. Being empty marks a span as not yet found, so img
    // must come in with all three unset, or the old ones would stay.
    if (id == TAGID_PVD && img->pvd.empty()) img->pvd = d;
    if (id == TAGID_PD && img->pd.empty()) img->pd = d;
    if (id == TAGID_LVD && img->lvd.empty()) {
      img->lvd_copy.assign(d.begin(), d.end());
      img->lvd = img->lvd_copy;
    }
  }
  if (img->pvd.empty() || img->pd.empty() || img->lvd.empty()) {
    *err = "the main sequence lacks a PVD, PD or LVD";
    return false;
  }
  img->part_start = get_le32(img->pd, PD_OFF_START);
  img->part_length = get_le32(img->pd, PD_OFF_LENGTH);
  img->maps = udf_lvd_partition_maps(img->lvd);
  for (const udf_pmap& m : img->maps) {
    if (m.kind != UDF_PART_MAP_VIRTUAL) continue;
    uint16_t phys = 0;
    // The VAT cannot be read through itself, so its data is looked up through a physical map. With
    // map 0 physical and map 1 virtual, phys is 0; among several physical maps the last one
    // counts.
    for (const udf_pmap& p : img->maps)
      if (p.kind == UDF_PART_MAP_PHYS) phys = static_cast<uint16_t>(p.index);
    return find_vat(img, phys, err);
  }
  return true;
}

std::span<const uint8_t> image_udf_block(const image_udf& img,
                                         uint16_t part_ref, uint32_t lb) {
  if (part_ref >= img.maps.size()) return {};
  const udf_pmap& m = img.maps[part_ref];
  if (m.kind == UDF_PART_MAP_VIRTUAL) {
    if (!img.vat_found) return {};
    // The entry is again a block number within the partition, so the length test and the sum below
    // serve both kinds of map. The unused marker is no block number and has to be caught first.
    lb = udf_vat_entry(img.vat, lb);
    if (lb == UDF_VAT_ENTRY_UNUSED) return {};
  } else if (m.kind != UDF_PART_MAP_PHYS &&
             m.kind != UDF_PART_MAP_SPARABLE) {
    return {};
  }
  if (lb >= img.part_length) return {};
  // Added in 64 bits, since a 32-bit sum could wrap round to a sector inside the image.
  return image_udf_sector(img, uint64_t{img.part_start} + lb);
}

// Embedded data is copied straight out of the entry; otherwise the extents are appended block by
// block. After a failure *data may hold part of the file, so it counts only when the result is
// true.
bool image_udf_file_data(const image_udf& img, std::span<const uint8_t> fe,
                         uint16_t part_ref, std::vector<uint8_t>* data,
                         std::string* err) {
  const udf_fentry_layout* l = udf_fentry_layout_of(fe);
  if (!l) {
    *err = "not a file entry";
    return false;
  }
  uint64_t info_len = get_le64(fe, l->info_len);
  int type = udf_icb_alloc_type(udf_get_icb_tag(fe).flags);
  std::span<const uint8_t> ads = udf_fentry_ads(fe);
  data->clear();
  if (type == UDF_ICB_INTERN_ALLOC) {
    if (info_len > ads.size()) {
      *err = "embedded data shorter than the information length";
      return false;
    }
    data->assign(ads.begin(), ads.begin() + info_len);
    return true;
  }
  udf_ad_cursor cur;
  udf_ad_cursor_init(&cur, ads, type, part_ref);
  udf_ad ad;
  int rc;
  // A zero length ends the list even if more descriptors follow. A nonzero rc ends it too, and
  // only EINVAL is treated as an error afterwards.
  while ((rc = udf_ad_next(&cur, &ad)) == 0 && ad.len != 0) {
    if (ad.type == UDF_EXT_REDIRECT) {
      *err = "allocation extent descriptors are not followed here";
      return false;
    }
    // Tested before anything is appended, so a length read from the image cannot make the vector
    // grow without bound. This matters for unrecorded extents, which need no blocks to back them;
    // a sparse file larger than the image is refused.
    if (data->size() + ad.len > img.bytes.size()) {
      *err = "file longer than the image";
      return false;
    }
    for (uint32_t done = 0; done < ad.len; done += img.block_size) {
      // The last block of an extent may be used in part: 5000 bytes in blocks of 2048 are taken as
      // 2048, 2048 and 904, from lb_num, lb_num + 1 and lb_num + 2.
      uint32_t take = ad.len - done < img.block_size ? ad.len - done
                                                     : img.block_size;
      // An extent that is not recorded reads as zeros, and its location is not translated.
      if (ad.type != UDF_EXT_RECORDED) {
        data->insert(data->end(), take, 0);
        continue;
      }
      std::span<const uint8_t> b =
          image_udf_block(img, ad.part, ad.lb_num + done / img.block_size);
      if (b.empty()) {
        *err = "extent block does not translate";
        return false;
      }
      data->insert(data->end(), b.begin(), b.begin() + take);
    }
  }
  if (rc == EINVAL) {
    *err = "allocation type without descriptors";
    return false;
  }
  if (data->size() < info_len) {
    *err = "extents shorter than the information length";
    return false;
  }
  // The extents may reach past the end of the file: 4096 bytes of extents with an information
  // length of 3000 are cut to 3000.
  data->resize(info_len);
  return true;
}

std::string image_udf_dstring(std::span<const uint8_t> field,
                              bool length_byte) {
  if (field.empty()) return "";
  size_t used = field.size();
  if (length_byte) {
    // The last byte counts the used bytes, the compression byte among them: 6 in a 32-byte field
    // means one compression byte and five 8-bit characters.
    used = field.back();
    if (used > field.size() - 1) return "<bad length>";
  }
  if (used == 0) return "";
  std::string s;
  if (field[0] == 8) {
    for (size_t i = 1; i < used; i++) s += static_cast<char>(field[i]);
  } else if (field[0] == 16) {
    // Each pair has its high byte first, and only the low byte is kept. An odd byte at the end is
    // left out: used = 6 gives the pairs at 1 and 3 and ignores byte 5.
    for (size_t i = 1; i + 1 < used; i += 2)
      s += static_cast<char>(field[i + 1]);
  } else {
    return "<bad compression>";
  }
  return s;
}

// After a failure *fids still holds the entries read before the bad one.
bool image_udf_fids(std::span<const uint8_t> data,
                    std::vector<image_udf_fid>* fids, std::string* err) {
  fids->clear();
  uint32_t off = 0;
  while (off < data.size()) {
    uint32_t at = off;
    bool found = false;
    // The scan may move `at` on to a later tag, so finding one is not enough: it must be at off,
    // or there would be a gap between entries.
    udf_find_fid_tag(data, &at, static_cast<uint32_t>(data.size()), &found);
    if (!found || at != off) {
      *err = "the FID tag scan does not find the FID at " + std::to_string(off);
      return false;
    }
    std::span<const uint8_t> fid = data.subspan(off);
    if (!udf_fid_fits(fid)) {
      *err = "FID at " + std::to_string(off) + " does not fit";
      return false;
    }
    image_udf_fid f;
    f.offset = off;
    f.length = udf_fid_length(udf_fid_l_iu(fid), udf_fid_l_fi(fid));
    // Cut to this entry before the CRC test. The CRC length must then cover everything after the
    // tag, as a shorter one would leave bytes unchecked.
    fid = fid.first(f.length);
    if (udf_check_tag_crc(fid) != 0 ||
        udf_tag_crc_len(fid) != f.length - UDF_TAG_SIZE) {
      *err = "FID at " + std::to_string(off) + " has a bad CRC";
      return false;
    }
    f.characteristics = udf_fid_characteristics(fid);
    f.icb = udf_fid_icb(fid);
    f.name = image_udf_dstring(udf_fid_name(fid), false);
    fids->push_back(f);
    off += f.length;
  }
  return true;
}

// Checks one descriptor found at the start of a block.
static void check_descriptor(const image_udf& img, uint64_t s,
                             std::span<const uint8_t> d) {
  uint16_t id = udf_tag_id(d);
  SCOPED_TRACE("descriptor " + std::to_string(id) + " at block " +
               std::to_string(s));
  // Expectations rather than assertions, so the checks below still run after a bad CRC.
  EXPECT_EQ(udf_check_tag_crc(d), 0);
  switch (id) {
    case TAGID_LVD: {
      std::vector<udf_pmap> maps = udf_lvd_partition_maps(d);
      EXPECT_EQ(maps.size(), get_le32(d, LVD_OFF_NUM_PART_MAPS));
      uint32_t table = 0;
      for (const udf_pmap& m : maps) {
        EXPECT_NE(m.kind, UDF_PART_MAP_BROKEN);
        table += m.length;
      }
      EXPECT_EQ(table, get_le32(d, LVD_OFF_MAP_TABLE_LEN));
      EXPECT_EQ(udf_tag_crc_len(d), LVD_BASE_CRC_LEN + table);
      break;
    }
    case TAGID_LVID: {
      uint32_t n = udf_lvid_num_parts(d);
      EXPECT_EQ(udf_lvid_parts_present(d), n);
      EXPECT_EQ(udf_lvid_impl_use(d).size(), udf_lvid_l_iu(d));
      udf_lvid_iu iu;
      EXPECT_EQ(udf_lvid_get_iu(d, &iu), 0);
      for (uint32_t i = 0; i < n; i++) {
        // The unknown marker is not an amount, so it is not compared with the partition's size.
        uint32_t free = udf_lvid_free_space(d, i);
        if (free != UDF_LVID_FREE_UNKNOWN) {
          EXPECT_LE(free, udf_lvid_size(d, i));
        }
      }
      break;
    }
    case TAGID_USD:
      EXPECT_EQ(udf_usd_extents(d).size(), get_le32(d, USD_OFF_NUM_ADS));
      break;
    case TAGID_SBD:
      EXPECT_EQ(udf_sbd_bitmap(d).size(), udf_sbd_num_bytes(d));
      // Rounded up to whole bytes: 1001 bits need 126.
      EXPECT_EQ(udf_sbd_num_bytes(d), (udf_sbd_num_bits(d) + 7) / 8);
      break;
    case TAGID_FE:
    case TAGID_EFE: {
      EXPECT_TRUE(udf_fentry_fits(d));
      EXPECT_EQ(udf_fentry_ea(d).size(), udf_fentry_l_ea(d));
      EXPECT_EQ(udf_fentry_ads(d).size(), udf_fentry_l_ad(d));
      int type = udf_icb_alloc_type(udf_get_icb_tag(d).flags);
      if (type == UDF_ICB_INTERN_ALLOC) {
        EXPECT_EQ(udf_fentry_l_ad(d),
                  get_le64(d, udf_fentry_layout_of(d)->info_len));
        EXPECT_LE(udf_fentry_l_ad(d),
                  udf_fentry_embedded_room(id, img.block_size,
                                           udf_fentry_l_ea(d)) + 1);
      } else if (type != UDF_ICB_EXT_ALLOC) {
        udf_ad_cursor cur;
        // Partition 0 is only a filler, as the extents are counted and not read. The cursor runs
        // until it gives up, so zero-length extents count too: 24 bytes of 8-byte short
        // descriptors must give 3.
        udf_ad_cursor_init(&cur, udf_fentry_ads(d), type, 0);
        udf_ad ad;
        size_t n = 0;
        while (udf_ad_next(&cur, &ad) == 0) n++;
        EXPECT_EQ(n, udf_fentry_l_ad(d) / udf_ad_size(type));
      }
      if (udf_fentry_l_ea(d) >= EAHD_SIZE) {
        udf_ea_cursor cur;
        udf_ea_cursor_init(&cur, udf_fentry_ea(d));
        udf_ea ea;
        // Starts at the header's size, so an area with no attributes passes; otherwise it ends up
        // as the end of the last attribute.
        size_t end = EAHD_SIZE;
        while (udf_ea_next(&cur, &ea) == 0) end = ea.off + ea.length;
        EXPECT_LE(end, udf_fentry_l_ea(d));
      }
      break;
    }
    case TAGID_AED:
      EXPECT_EQ(udf_aed_ads(d).size(), udf_aed_l_ad(d));
      break;
    case TAGID_USE:
      EXPECT_EQ(udf_use_ads(d).size(), udf_use_l_ad(d));
      break;
    case TAGID_FID:
      EXPECT_TRUE(udf_fid_fits(d));
      EXPECT_EQ(udf_fid_name(d).size(), udf_fid_l_fi(d));
      EXPECT_EQ(udf_fid_impl_use(d).size(), udf_fid_l_iu(d));
      break;
    case TAGID_SPARING_TABLE:
      EXPECT_EQ(udf_spt_num_entries(d), get_le16(d, SPT_OFF_RT_LEN));
      break;
    case TAGID_AVDP:
      EXPECT_GE(udf_avdp_main_vds(d).len, img.block_size);
      EXPECT_GE(udf_avdp_reserve_vds(d).len, img.block_size);
      break;
    case TAGID_PD:
      EXPECT_TRUE(udf_pd_contents_is_nsr(d));
      break;
    default:
      break;
  }
}

void image_udf_check_all_descriptors(const image_udf& img,
                                     image_udf_stats* stats) {
  static const uint16_t known[] = {
      TAGID_SPARING_TABLE, TAGID_PVD, TAGID_AVDP, TAGID_VDP, TAGID_IUVD,
      TAGID_PD, TAGID_LVD, TAGID_USD, TAGID_TD, TAGID_LVID, TAGID_FSD,
      TAGID_FID, TAGID_AED, TAGID_IE, TAGID_FE, TAGID_EAHD, TAGID_USE,
      TAGID_SBD, TAGID_EFE};
  uint64_t n = image_udf_num_blocks(img);
  for (uint64_t s = 0; s < n; s++) {
    std::span<const uint8_t> tag = image_udf_sector(img, s).first(UDF_TAG_SIZE);
    // An empty block passes the checksum; data rarely looks like a tag
    // with a known identifier, a version of 2 or 3 and a zero reserved
    // byte as well.
    uint16_t version = udf_tag_version(tag);
    if ((version != 2 && version != 3) || tag[5] != 0 ||
        udf_check_tag_checksum(tag) != 0)
      continue;
    uint16_t id = udf_tag_id(tag);
    if (std::find(std::begin(known), std::end(known), id) == std::end(known))
      continue;
    std::span<const uint8_t> d = image_udf_descriptor(img, s);
    // The tag identifier alone is not enough for a sparing table; a block without the matching
    // entity identifier is neither counted nor checked.
    if (id == TAGID_SPARING_TABLE &&
        !udf_regid_is(d, SPT_OFF_SPARING_ID, UDF_ID_SPARING_TABLE))
      continue;
    // Counted before the checks, so a descriptor that fails them is included. The counts add to
    // what *stats already holds.
    stats->count[id]++;
    check_descriptor(img, s, d);
  }
}
