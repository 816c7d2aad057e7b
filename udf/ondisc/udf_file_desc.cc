// File-structure descriptor accessors and the FID tag scan; see
// udf_file_desc.h.
#include "udf/ondisc/udf_file_desc.h"

#include <cerrno>
#include <cstring>

// Decodes and builds file-structure descriptors directly over the caller's byte buffers. For file
// entries, the tag identifier picks one of two constant offset tables, and the length, area and
// fit functions read through that table, so one body of code serves both kinds. The areas they
// return are then walked by small cursors held by the caller, one for allocation descriptors and
// one for extended attributes; a cursor must be initialised before its first step. File
// identifiers have their own builder, views and tag scan. Nothing is allocated, and the only state
// kept here is the two read-only tables.
udf_icb_tag udf_get_icb_tag(std::span<const uint8_t> desc) {
  udf_icb_tag t;
  std::span<const uint8_t> b = udf_subspan(desc, ICB_TAG_OFF, UDF_ICB_TAG_SIZE);
  t.prior_entries = get_le32(b, ICB_OFF_PRIOR_ENTRIES);
  t.strategy_type = get_le16(b, ICB_OFF_STRATEGY_TYPE);
  t.strategy_param = get_le16(b, ICB_OFF_STRATEGY_PARAM);
  t.max_entries = get_le16(b, ICB_OFF_MAX_ENTRIES);
  t.file_type = get_u8(b, ICB_OFF_FILE_TYPE);
  t.parent_lb_num = get_le32(b, ICB_OFF_PARENT_LB_NUM);
  t.parent_part = get_le16(b, ICB_OFF_PARENT_PART);
  t.flags = get_le16(b, ICB_OFF_FLAGS);
  return t;
}

void udf_put_icb_tag(std::span<uint8_t> desc, const udf_icb_tag& t) {
  // Checked for the whole tag up front: the put helpers drop fields one by one, so a short buffer
  // would otherwise end up with half a tag.
  if (!udf_fits(desc.size(), ICB_TAG_OFF, UDF_ICB_TAG_SIZE)) return;
  std::span<uint8_t> b = desc.subspan(ICB_TAG_OFF, UDF_ICB_TAG_SIZE);
  put_le32(b, ICB_OFF_PRIOR_ENTRIES, t.prior_entries);
  put_le16(b, ICB_OFF_STRATEGY_TYPE, t.strategy_type);
  put_le16(b, ICB_OFF_STRATEGY_PARAM, t.strategy_param);
  put_le16(b, ICB_OFF_MAX_ENTRIES, t.max_entries);
  put_u8(b, 10, 0);  // reserved
  put_u8(b, ICB_OFF_FILE_TYPE, t.file_type);
  put_le32(b, ICB_OFF_PARENT_LB_NUM, t.parent_lb_num);
  put_le16(b, ICB_OFF_PARENT_PART, t.parent_part);
  put_le16(b, ICB_OFF_FLAGS, t.flags);
}

uint8_t udf_file_type_to_dirent_type(uint8_t file_type) {
  // The dirent DT_* codes, spelled out: the values are fixed by the
  // directory-entry record, not by whatever host this runs on.
  switch (file_type) {
    case UDF_ICB_FILETYPE_DIRECTORY:
    case UDF_ICB_FILETYPE_STREAMDIR:
      return 4;   // DT_DIR
    case UDF_ICB_FILETYPE_RANDOMACCESS:
      return 8;   // DT_REG
    case UDF_ICB_FILETYPE_BLOCKDEVICE:
      return 6;   // DT_BLK
    case UDF_ICB_FILETYPE_CHARDEVICE:
      return 2;   // DT_CHR
    case UDF_ICB_FILETYPE_FIFO:
      return 1;   // DT_FIFO
    case UDF_ICB_FILETYPE_SOCKET:
      return 12;  // DT_SOCK
    case UDF_ICB_FILETYPE_SYMLINK:
      return 10;  // DT_LNK
    default:
      return 0;   // DT_UNKNOWN
  }
}

bool udf_file_type_is_dir(uint8_t file_type) {
  return file_type == UDF_ICB_FILETYPE_DIRECTORY ||
         file_type == UDF_ICB_FILETYPE_STREAMDIR;
}

// The values are positional and must follow the member order of udf_fentry_layout. The zeros stand
// for object_size, ctime and streamdir_icb; offset 0 is where the descriptor tag lies, so test for
// 0 before reading through one of these.
static const udf_fentry_layout fe_layout = {
    TAGID_FE,          FE_OFF_INFO_LEN,   0,
    FE_OFF_LBS_RECORDED, FE_OFF_ATIME,    FE_OFF_MTIME,
    0,                 FE_OFF_ATTRTIME,   FE_OFF_CHECKPOINT,
    FE_OFF_EA_ICB,     0,                 FE_OFF_IMPL_ID,
    FE_OFF_UNIQUE_ID,  FE_OFF_L_EA,       FE_OFF_L_AD,
    FE_FIXED_SIZE,
};
// Same member order as fe_layout. Nearly all members are size_t, so reordering the struct would
// still compile but shift the offsets in both tables.
static const udf_fentry_layout efe_layout = {
    TAGID_EFE,           EFE_OFF_INFO_LEN,      EFE_OFF_OBJECT_SIZE,
    EFE_OFF_LBS_RECORDED, EFE_OFF_ATIME,        EFE_OFF_MTIME,
    EFE_OFF_CTIME,       EFE_OFF_ATTRTIME,      EFE_OFF_CHECKPOINT,
    EFE_OFF_EA_ICB,      EFE_OFF_STREAMDIR_ICB, EFE_OFF_IMPL_ID,
    EFE_OFF_UNIQUE_ID,   EFE_OFF_L_EA,          EFE_OFF_L_AD,
    EFE_FIXED_SIZE,
};

const udf_fentry_layout* udf_fentry_layout_of(uint16_t tag_id) {
  if (tag_id == TAGID_FE) return &fe_layout;
  if (tag_id == TAGID_EFE) return &efe_layout;
  return nullptr;
}

const udf_fentry_layout* udf_fentry_layout_of(std::span<const uint8_t> desc) {
  return udf_fentry_layout_of(udf_tag_id(desc));
}

// This is the raw value from the medium and may exceed the buffer; udf_fentry_fits tells whether
// it can be used as a length.
uint32_t udf_fentry_l_ea(std::span<const uint8_t> desc) {
  const udf_fentry_layout* l = udf_fentry_layout_of(desc);
  return l ? get_le32(desc, l->l_ea) : 0;
}

uint32_t udf_fentry_l_ad(std::span<const uint8_t> desc) {
  const udf_fentry_layout* l = udf_fentry_layout_of(desc);
  return l ? get_le32(desc, l->l_ad) : 0;
}

std::span<const uint8_t> udf_fentry_ea(std::span<const uint8_t> desc) {
  const udf_fentry_layout* l = udf_fentry_layout_of(desc);
  if (!l) return {};
  return udf_subspan(desc, l->fixed_size, get_le32(desc, l->l_ea));
}

std::span<const uint8_t> udf_fentry_ads(std::span<const uint8_t> desc) {
  const udf_fentry_layout* l = udf_fentry_layout_of(desc);
  if (!l) return {};
  // Uses the recorded L_EA, not the clipped one, so an L_EA that runs past the buffer gives an
  // empty result instead of bytes from the wrong place. The sum is 64-bit so that a huge L_EA
  // cannot wrap to a small offset.
  uint64_t off = l->fixed_size + static_cast<uint64_t>(get_le32(desc, l->l_ea));
  if (off >= desc.size()) return {};
  return udf_subspan(desc, off, get_le32(desc, l->l_ad));
}

bool udf_fentry_fits(std::span<const uint8_t> desc) {
  const udf_fentry_layout* l = udf_fentry_layout_of(desc);
  if (!l) return false;
  // Two 32-bit lengths plus the fixed size cannot overflow 64 bits. An entry that ends exactly at
  // the end of the buffer still fits.
  uint64_t end = l->fixed_size + static_cast<uint64_t>(get_le32(desc, l->l_ea)) +
                 get_le32(desc, l->l_ad);
  return end <= desc.size();
}

uint32_t udf_fentry_embedded_room(uint16_t tag_id, uint32_t block_size,
                                  uint32_t l_ea) {
  const udf_fentry_layout* l = udf_fentry_layout_of(tag_id);
  if (!l) return 0;
  uint64_t used = l->fixed_size + 1 + static_cast<uint64_t>(l_ea);
  // Compared before subtracting, because the unsigned difference would wrap. With a fixed size of
  // 176 and no attributes, a 2048-byte block leaves 2048 - 177 = 1871 bytes; with L_EA 1871, used
  // is 2048 and the result is 0.
  return used < block_size ? static_cast<uint32_t>(block_size - used) : 0;
}

size_t udf_ad_size(int alloc_type) {
  if (alloc_type == UDF_ICB_SHORT_ALLOC) return UDF_SHORT_AD_SIZE;
  if (alloc_type == UDF_ICB_LONG_ALLOC) return UDF_LONG_AD_SIZE;
  return 0;
}

void udf_ad_cursor_init(udf_ad_cursor* cur, std::span<const uint8_t> area,
                        int alloc_type, uint16_t part) {
  cur->area = area;
  cur->off = 0;
  cur->alloc_type = alloc_type;
  cur->part = part;
}

int udf_ad_next(udf_ad_cursor* cur, udf_ad* ad) {
  size_t size = udf_ad_size(cur->alloc_type);
  // Must come before the fit test: a size of 0 would always fit, and the cursor would never
  // advance.
  if (size == 0) return EINVAL;
  // A leftover fragment ends the walk. In a 20-byte area of short_ads, offsets 0 and 8 are read,
  // and the 4 bytes at 16 are ignored. Neither the cursor nor *ad changes, so a further call
  // returns ENOENT again.
  if (!udf_fits(cur->area.size(), cur->off, size)) return ENOENT;
  if (cur->alloc_type == UDF_ICB_SHORT_ALLOC)
    *ad = udf_get_short_ad(cur->area, cur->off, cur->part);
  else
    *ad = udf_get_long_ad(cur->area, cur->off);
  cur->off += size;
  return 0;
}

size_t udf_put_alloc_desc(std::span<uint8_t> area, size_t off,
                          int alloc_type, const udf_ad& in) {
  size_t size = udf_ad_size(alloc_type);
  if (size == 0 || !udf_fits(area.size(), off, size)) return 0;
  udf_ad ad = in;
  // An empty extent or one that is not allocated has no place.
  if (ad.len == 0 || ad.type == UDF_EXT_FREE) ad.lb_num = 0;
  if (alloc_type == UDF_ICB_SHORT_ALLOC) {
    udf_put_short_ad(area, off, ad);
  } else {
    ad.imp_flags = 0;
    udf_put_long_ad(area, off, ad);
  }
  return size;
}

std::span<const uint8_t> udf_aed_ads(std::span<const uint8_t> aed) {
  return udf_subspan(aed, AED_OFF_ADS, udf_aed_l_ad(aed));
}

uint32_t udf_aed_room(uint32_t block_size) {
  // The comparison keeps the unsigned subtraction from wrapping: a 2048-byte block gives 2023, a
  // 25-byte block gives 0.
  return block_size > AED_FIXED_SIZE + 1 ? block_size - AED_FIXED_SIZE - 1 : 0;
}

uint32_t udf_fid_length(uint16_t l_iu, uint8_t l_fi) {
  // Adding 3 and clearing the low two bits rounds up to a multiple of 4. With L_IU 0 and L_FI 5,
  // 38 + 5 = 43 bytes become 46 & ~3 = 44.
  return (FID_FIXED_SIZE + static_cast<uint32_t>(l_iu) + l_fi + 3) & ~3u;
}

std::span<const uint8_t> udf_fid_impl_use(std::span<const uint8_t> fid) {
  if (fid.size() < FID_FIXED_SIZE) return {};
  return udf_subspan(fid, FID_OFF_IMPL_USE, udf_fid_l_iu(fid));
}

std::span<const uint8_t> udf_fid_name(std::span<const uint8_t> fid) {
  if (fid.size() < FID_FIXED_SIZE) return {};
  // The name starts after the full recorded L_IU, so an L_IU reaching past the buffer yields an
  // empty name, not misplaced bytes.
  size_t off = FID_OFF_IMPL_USE + static_cast<size_t>(udf_fid_l_iu(fid));
  if (off >= fid.size()) return {};
  return udf_subspan(fid, off, udf_fid_l_fi(fid));
}

bool udf_fid_fits(std::span<const uint8_t> fid) {
  // The size test comes first because length fields outside the buffer read as 0 and would make a
  // truncated FID look short.
  return fid.size() >= FID_FIXED_SIZE &&
         udf_fid_length(udf_fid_l_iu(fid), udf_fid_l_fi(fid)) <= fid.size();
}

int udf_put_fid(std::span<uint8_t> out, uint16_t tag_version,
                uint8_t characteristics, const udf_ad& icb,
                std::span<const uint8_t> name, uint16_t l_iu,
                uint32_t* length) {
  // L_FI is a single byte; without this test a 256-byte name would be recorded with length 0.
  if (name.size() > 255) return EINVAL;
  uint8_t l_fi = static_cast<uint8_t>(name.size());
  uint32_t len = udf_fid_length(l_iu, l_fi);
  if (len > out.size()) return EINVAL;
  std::span<uint8_t> fid = out.subspan(0, len);
  // Clearing first supplies the padding and any implementation-use bytes not filled below, so it
  // must precede the field writes. `name` must not point into this part of `out`, since it would
  // be wiped before being copied.
  memset(fid.data(), 0, len);
  udf_init_tag(fid, TAGID_FID, tag_version, 1);
  put_le16(fid, FID_OFF_FILE_VERSION, 1);
  put_u8(fid, FID_OFF_CHARACTERISTICS, characteristics);
  put_u8(fid, FID_OFF_L_FI, l_fi);
  udf_put_long_ad(fid, FID_OFF_ICB, icb);
  put_le16(fid, FID_OFF_L_IU, l_iu);
  if (l_iu >= UDF_REGID_SIZE)
    udf_set_impl_regid(fid.subspan(FID_OFF_IMPL_USE, UDF_REGID_SIZE));
  // An empty span may have a null data pointer, which memcpy must not be given even for 0 bytes.
  if (l_fi)
    memcpy(fid.data() + FID_OFF_IMPL_USE + l_iu, name.data(), l_fi);
  udf_set_tag_crc_len(fid, static_cast<uint16_t>(len - UDF_TAG_SIZE));
  *length = len;
  return 0;
}

// The changed bytes lie after the tag, in the range a descriptor CRC covers, so the caller has to
// renew the CRC and then the tag checksum before writing the FID out.
void udf_fid_mark_deleted(std::span<uint8_t> fid) {
  if (fid.size() < FID_FIXED_SIZE) return;
  fid[FID_OFF_CHARACTERISTICS] |= UDF_FID_DELETED;
  memset(fid.data() + FID_OFF_ICB, 0, UDF_LONG_AD_SIZE);
}

void udf_find_fid_tag(std::span<const uint8_t> buf, uint32_t* offset,
                      uint32_t limit, bool* found) {
  // Kept in 64 bits so that stepping past a limit near UINT32_MAX ends the loop instead of
  // wrapping to 0; the result is capped when stored back. To look for a further FID, the caller
  // must first move *offset past the one found, or the same tag is returned again.
  uint64_t off = *offset;
  *found = false;
  while (off <= limit) {
    // No whole tag left to look at: nothing further can be a FID.
    if (!udf_fits(buf.size(), off, UDF_TAG_SIZE)) break;
    std::span<const uint8_t> tag = buf.subspan(off, UDF_TAG_SIZE);
    // The identifier alone can turn up by chance inside names or other data, so the checksum has
    // to agree too.
    if (udf_tag_id(tag) == TAGID_FID && udf_check_tag_checksum(tag) == 0) {
      *found = true;
      break;
    }
    // FID lengths are multiples of 4, so tags keep the alignment of the first one. A start at
    // offset 2 would test only 2, 6, 10 and so on.
    off += 4;
  }
  *offset = off > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(off);
}

std::span<const uint8_t> udf_use_ads(std::span<const uint8_t> use) {
  return udf_subspan(use, USE_OFF_ADS, udf_use_l_ad(use));
}

std::span<const uint8_t> udf_sbd_bitmap(std::span<const uint8_t> sbd) {
  return udf_subspan(sbd, SBD_OFF_BITMAP, udf_sbd_num_bytes(sbd));
}

// The writable view, for changing bits in place with udf_bitmap_set. Its size comes from the byte
// count, not the bit count, so the last byte can hold bits beyond udf_sbd_num_bits.
std::span<uint8_t> udf_sbd_bitmap(std::span<uint8_t> sbd) {
  return udf_subspan(sbd, SBD_OFF_BITMAP, udf_sbd_num_bytes(sbd));
}

void udf_ea_cursor_init(udf_ea_cursor* cur, std::span<const uint8_t> area) {
  cur->area = area;
  // The header is skipped without being examined. If the area is shorter than the header, the
  // first udf_ea_next returns ENOENT.
  cur->off = EAHD_SIZE;
}

int udf_ea_next(udf_ea_cursor* cur, udf_ea* ea) {
  if (!udf_fits(cur->area.size(), cur->off, EA_HEADER_SIZE)) return ENOENT;
  std::span<const uint8_t> at = cur->area.subspan(cur->off);
  uint32_t len = get_le32(at, EA_OFF_LEN);
  // The lower bound also guarantees progress: a recorded length of 0 would return the same
  // attribute forever. The upper bound keeps the view and the next offset inside the area.
  if (len < EA_HEADER_SIZE || len > at.size()) return ENOENT;
  ea->off = cur->off;
  ea->type = get_le32(at, EA_OFF_TYPE);
  ea->subtype = get_u8(at, EA_OFF_SUBTYPE);
  ea->length = len;
  ea->bytes = at.subspan(0, len);
  cur->off += len;
  return 0;
}
