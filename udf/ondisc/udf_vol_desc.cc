// Volume-structure descriptor accessors; see udf_vol_desc.h.
#include "udf/ondisc/udf_vol_desc.h"

#include <cerrno>
#include <cstring>

// The field comes back whole or not at all: a range that does not fit gives the empty span, which
// the callers test for instead of an error code.
std::span<const uint8_t> udf_desc_field(std::span<const uint8_t> desc,
                                        size_t off, size_t len) {
  if (!udf_fits(desc.size(), off, len)) return {};
  return desc.subspan(off, len);
}

std::span<uint8_t> udf_desc_field(std::span<uint8_t> desc, size_t off,
                                  size_t len) {
  if (!udf_fits(desc.size(), off, len)) return {};
  return desc.subspan(off, len);
}

// An exact match: the recorded identifier must be `id` followed by zeros to the end of its field.
bool udf_regid_is(std::span<const uint8_t> desc, size_t off, const char* id) {
  std::span<const uint8_t> name =
      udf_desc_field(desc, off + REGID_OFF_ID, UDF_REGID_ID_SIZE);
  if (name.empty()) return false;
  // The bound of one byte past the field size is enough to tell an `id` that is too long from one
  // that just fits, without reading further.
  size_t n = strnlen(id, UDF_REGID_ID_SIZE + 1);
  if (n > UDF_REGID_ID_SIZE) return false;
  if (memcmp(name.data(), id, n) != 0) return false;
  // Without this check an `id` that is only the beginning of the recorded identifier would match
  // too.
  for (size_t i = n; i < UDF_REGID_ID_SIZE; i++)
    if (name[i] != 0) return false;
  return true;
}

// Unlike udf_regid_is, the bytes after the prefix are not looked at, so identifiers that differ
// only in their ending all match.
bool udf_regid_has_prefix(std::span<const uint8_t> desc, size_t off,
                          const char* prefix) {
  std::span<const uint8_t> name =
      udf_desc_field(desc, off + REGID_OFF_ID, UDF_REGID_ID_SIZE);
  size_t n = strlen(prefix);
  return !name.empty() && n <= UDF_REGID_ID_SIZE &&
         memcmp(name.data(), prefix, n) == 0;
}

// Bytes of `sector` beyond VRS_DESCRIPTOR_SIZE stay as they were. `id` must have exactly
// VRS_ID_SIZE characters, since it is copied without a terminator.
int udf_put_vrs_descriptor(std::span<uint8_t> sector, const char* id) {
  if (sector.size() < VRS_DESCRIPTOR_SIZE || strlen(id) != VRS_ID_SIZE)
    return EINVAL;
  memset(sector.data(), 0, VRS_DESCRIPTOR_SIZE);  // structure type 0
  memcpy(sector.data() + VRS_OFF_ID, id, VRS_ID_SIZE);
  sector[VRS_OFF_VERSION] = 1;
  return 0;
}

bool udf_pd_contents_is_nsr(std::span<const uint8_t> pd) {
  return udf_regid_has_prefix(pd, PD_OFF_CONTENTS, UDF_ID_NSR_PREFIX);
}

// The kind of mapping a type 2 map gives, by its identifier.
static int pmap2_kind(std::span<const uint8_t> map) {
  if (udf_regid_is(map, PMAP2_OFF_TYPE_ID, UDF_ID_VIRTUAL_PART))
    return UDF_PART_MAP_VIRTUAL;
  if (udf_regid_is(map, PMAP2_OFF_TYPE_ID, UDF_ID_SPARABLE_PART))
    return UDF_PART_MAP_SPARABLE;
  if (udf_regid_is(map, PMAP2_OFF_TYPE_ID, UDF_ID_METADATA_PART))
    return UDF_PART_MAP_META;
  return UDF_PART_MAP_BROKEN;
}

// Walks the map table by each map's own length byte. The `bytes` of each result are a view into
// `lvd`, so the descriptor's buffer must outlive the returned maps.
std::vector<udf_pmap> udf_lvd_partition_maps(std::span<const uint8_t> lvd) {
  std::vector<udf_pmap> maps;
  if (lvd.size() < LVD_FIXED_SIZE) return maps;
  uint32_t count = get_le32(lvd, LVD_OFF_NUM_PART_MAPS);
  // The table as recorded, clipped to what was read.
  std::span<const uint8_t> table = udf_subspan(
      lvd, LVD_OFF_PART_MAPS, get_le32(lvd, LVD_OFF_MAP_TABLE_LEN));
  // Stays at or below table.size(), because a map is stepped over only after its length was
  // checked against the rest; the unsigned subtractions below therefore cannot wrap.
  size_t pos = 0;
  // Each map is at least two bytes long, so the table bounds the walk
  // even when the recorded count is absurd.
  for (uint32_t i = 0; i < count && table.size() - pos >= 2; i++) {
    uint8_t type = table[pos + PMAP_OFF_TYPE];
    uint8_t len = table[pos + PMAP_OFF_LEN];
    // A length of 0 would never advance; one past the table has no end
    // that can be trusted.  The maps after it cannot be located.
    if (len < 2 || len > table.size() - pos) break;
    udf_pmap m;
    m.index = i;
    m.type = type;
    m.length = len;
    m.bytes = table.subspan(pos, len);
    // A map of another type, or one too short for its type, keeps the default kind and numbers of
    // udf_pmap.
    if (type == UDF_PMAP_TYPE1 && len >= PMAP1_SIZE) {
      m.kind = UDF_PART_MAP_PHYS;
      m.vol_seq_num = get_le16(m.bytes, PMAP1_OFF_VOL_SEQ_NUM);
      m.part_num = get_le16(m.bytes, PMAP1_OFF_PART_NUM);
    } else if (type == UDF_PMAP_TYPE2 && len >= PMAP2_SIZE) {
      m.kind = pmap2_kind(m.bytes);
      m.vol_seq_num = get_le16(m.bytes, PMAP2_OFF_VOL_SEQ_NUM);
      m.part_num = get_le16(m.bytes, PMAP2_OFF_PART_NUM);
    }
    // Maps that were not recognised are stored too, so that a map's position in the vector stays
    // equal to its index in the table.
    maps.push_back(m);
    pos += len;
  }
  return maps;
}

// The table count is one recorded byte and may promise more than the map holds; the walk then ends
// at the first location that is not wholly inside and returns those before it.
std::vector<uint32_t> udf_spmap_table_locs(const udf_pmap& map) {
  std::vector<uint32_t> locs;
  if (map.kind != UDF_PART_MAP_SPARABLE) return locs;
  unsigned n = get_u8(map.bytes, SPMAP_OFF_NUM_TABLES);
  for (unsigned i = 0; i < n; i++) {
    size_t off = SPMAP_OFF_TABLE_LOCS + 4 * static_cast<size_t>(i);
    if (!udf_fits(map.bytes.size(), off, 4)) break;
    locs.push_back(get_le32(map.bytes, off));
  }
  return locs;
}

int udf_put_pmap_type1(std::span<uint8_t> map, uint16_t vol_seq_num,
                       uint16_t part_num) {
  if (map.size() < PMAP1_SIZE) return EINVAL;
  map[PMAP_OFF_TYPE] = UDF_PMAP_TYPE1;
  map[PMAP_OFF_LEN] = PMAP1_SIZE;
  put_le16(map, PMAP1_OFF_VOL_SEQ_NUM, vol_seq_num);
  put_le16(map, PMAP1_OFF_PART_NUM, part_num);
  return 0;
}

// All checks come before the first write, so a refused map leaves the descriptor unchanged.
int udf_lvd_append_pmap(std::span<uint8_t> lvd,
                        std::span<const uint8_t> map) {
  // The length byte must agree with the real size, because udf_lvd_partition_maps steps by that
  // byte to find the next map.
  if (map.size() < 2 || map.size() > 255 || map[PMAP_OFF_LEN] != map.size())
    return EINVAL;
  if (lvd.size() < LVD_FIXED_SIZE) return ENOSPC;
  uint64_t table_len = get_le32(lvd, LVD_OFF_MAP_TABLE_LEN);
  // Computed in 64 bits: a recorded table length near the 32-bit limit would otherwise wrap and
  // pass the size check.
  uint64_t at = LVD_OFF_PART_MAPS + table_len;
  if (at + map.size() > lvd.size()) return ENOSPC;
  // The CRC length grows by as much as the table, so a CRC range that ended with the table still
  // does. The limit keeps the later cast to 16 bits lossless.
  uint32_t crc_len = udf_tag_crc_len(lvd) + static_cast<uint32_t>(map.size());
  if (crc_len > 0xFFFF) return ENOSPC;
  memcpy(lvd.data() + at, map.data(), map.size());
  put_le32(lvd, LVD_OFF_NUM_PART_MAPS,
           get_le32(lvd, LVD_OFF_NUM_PART_MAPS) + 1);
  put_le32(lvd, LVD_OFF_MAP_TABLE_LEN,
           static_cast<uint32_t>(table_len + map.size()));
  udf_set_tag_crc_len(lvd, static_cast<uint16_t>(crc_len));
  return 0;
}

// Returns the extents in recorded order; a count larger than the buffer can hold yields just the
// whole ones inside it.
std::vector<udf_extent_ad> udf_usd_extents(std::span<const uint8_t> usd) {
  std::vector<udf_extent_ad> exts;
  uint32_t n = get_le32(usd, USD_OFF_NUM_ADS);
  for (uint32_t i = 0; i < n; i++) {
    size_t off = USD_OFF_ADS + UDF_EXTENT_AD_SIZE * static_cast<size_t>(i);
    if (!udf_fits(usd.size(), off, UDF_EXTENT_AD_SIZE)) break;
    exts.push_back(udf_get_extent_ad(usd, off));
  }
  return exts;
}

// Every partition takes 8 bytes, 4 in the free space table and 4 in the size table: 2 partitions
// and 46 bytes of implementation use give LVID_FIXED_SIZE + 62.
uint64_t udf_lvid_length(uint32_t num_parts, uint32_t l_iu) {
  return LVID_FIXED_SIZE + 8 * static_cast<uint64_t>(num_parts) + l_iu;
}

// The free space table comes first, so its entries do not depend on the number of partitions.
uint64_t udf_lvid_free_off(uint32_t, uint32_t i) {
  return LVID_OFF_FREE_TABLE + 4 * static_cast<uint64_t>(i);
}

// The size table starts after all free space entries: with 2 partitions, entry 1 lies 8 + 4 = 12
// bytes past LVID_OFF_FREE_TABLE.
uint64_t udf_lvid_size_off(uint32_t num_parts, uint32_t i) {
  return LVID_OFF_FREE_TABLE + 4 * static_cast<uint64_t>(num_parts) +
         4 * static_cast<uint64_t>(i);
}

uint64_t udf_lvid_iu_off(uint32_t num_parts) {
  return LVID_OFF_FREE_TABLE + 8 * static_cast<uint64_t>(num_parts);
}

uint32_t udf_lvid_parts_present(std::span<const uint8_t> lvid) {
  uint32_t n = udf_lvid_num_parts(lvid);
  // Entry i is present when its size entry (the later one) ends inside.
  uint64_t size_table = udf_lvid_size_off(n, 0);
  if (size_table >= lvid.size()) return 0;
  // With 3 partitions recorded and a buffer ending 10 bytes into the size table, 10 / 4 = 2 are
  // present.
  uint64_t fit = (lvid.size() - size_table) / 4;
  return fit < n ? static_cast<uint32_t>(fit) : n;
}

// Gives 0 for a partition that is not present, which a caller cannot tell from a recorded 0;
// udf_lvid_parts_present tells them apart.
uint32_t udf_lvid_free_space(std::span<const uint8_t> lvid, uint32_t i) {
  if (i >= udf_lvid_parts_present(lvid)) return 0;
  return get_le32(lvid, udf_lvid_free_off(udf_lvid_num_parts(lvid), i));
}

uint32_t udf_lvid_size(std::span<const uint8_t> lvid, uint32_t i) {
  if (i >= udf_lvid_parts_present(lvid)) return 0;
  return get_le32(lvid, udf_lvid_size_off(udf_lvid_num_parts(lvid), i));
}

std::span<const uint8_t> udf_lvid_impl_use(std::span<const uint8_t> lvid) {
  // The offset follows from the recorded count, not from udf_lvid_parts_present: a clipped count
  // would place the area inside the tables.
  uint64_t off = udf_lvid_iu_off(udf_lvid_num_parts(lvid));
  if (off >= lvid.size()) return {};
  return udf_subspan(lvid, off, udf_lvid_l_iu(lvid));
}

std::span<uint8_t> udf_lvid_impl_use(std::span<uint8_t> lvid) {
  uint64_t off = udf_lvid_iu_off(udf_lvid_num_parts(lvid));
  if (off >= lvid.size()) return {};
  return udf_subspan(lvid, off, udf_lvid_l_iu(lvid));
}

// Does nothing when `i` is not below the recorded count or the entry lies outside the buffer. The
// partition count must already be in `lvid`.
void udf_lvid_set_free_space(std::span<uint8_t> lvid, uint32_t i,
                             uint32_t blocks) {
  uint32_t n = udf_lvid_num_parts(lvid);
  if (i >= n) return;
  uint64_t off = udf_lvid_free_off(n, i);
  if (udf_fits(lvid.size(), off, 4)) put_le32(lvid, off, blocks);
}

void udf_lvid_set_size(std::span<uint8_t> lvid, uint32_t i, uint32_t blocks) {
  uint32_t n = udf_lvid_num_parts(lvid);
  if (i >= n) return;
  uint64_t off = udf_lvid_size_off(n, i);
  if (udf_fits(lvid.size(), off, 4)) put_le32(lvid, off, blocks);
}

// On EINVAL *out holds the defaults of udf_lvid_iu, as it is reset before the size check.
int udf_lvid_get_iu(std::span<const uint8_t> lvid, udf_lvid_iu* out) {
  *out = udf_lvid_iu();
  std::span<const uint8_t> iu = udf_lvid_impl_use(lvid);
  if (iu.size() < LVIU_SIZE) return EINVAL;
  out->num_files = get_le32(iu, LVIU_OFF_NUM_FILES);
  out->num_dirs = get_le32(iu, LVIU_OFF_NUM_DIRS);
  out->min_udf_read = get_le16(iu, LVIU_OFF_MIN_UDF_READ);
  out->min_udf_write = get_le16(iu, LVIU_OFF_MIN_UDF_WRITE);
  out->max_udf_write = get_le16(iu, LVIU_OFF_MAX_UDF_WRITE);
  return 0;
}

// The partition count and the implementation use length must be set in `lvid` first, since they
// locate the area. Bytes of it after the fixed fields are kept.
int udf_lvid_put_iu(std::span<uint8_t> lvid, const udf_lvid_iu& in) {
  std::span<uint8_t> iu = udf_lvid_impl_use(lvid);
  if (iu.size() < LVIU_SIZE) return EINVAL;
  udf_set_impl_regid(iu.subspan(LVIU_OFF_IMPL_ID, UDF_REGID_SIZE));
  put_le32(iu, LVIU_OFF_NUM_FILES, in.num_files);
  put_le32(iu, LVIU_OFF_NUM_DIRS, in.num_dirs);
  put_le16(iu, LVIU_OFF_MIN_UDF_READ, in.min_udf_read);
  put_le16(iu, LVIU_OFF_MIN_UDF_WRITE, in.min_udf_write);
  put_le16(iu, LVIU_OFF_MAX_UDF_WRITE, in.max_udf_write);
  return 0;
}

uint32_t udf_spt_num_entries(std::span<const uint8_t> spt) {
  // Also keeps the subtraction below from wrapping; a table that ends with its fixed part has no
  // entries.
  if (spt.size() <= SPT_FIXED_SIZE) return 0;
  uint32_t n = get_le16(spt, SPT_OFF_RT_LEN);
  size_t fit = (spt.size() - SPT_FIXED_SIZE) / SPT_ENTRY_SIZE;
  return fit < n ? static_cast<uint32_t>(fit) : n;
}

// An index past the entries present gives a default udf_sparing_entry.
udf_sparing_entry udf_spt_entry(std::span<const uint8_t> spt, uint32_t i) {
  udf_sparing_entry e;
  if (i >= udf_spt_num_entries(spt)) return e;
  size_t off = SPT_OFF_ENTRIES + SPT_ENTRY_SIZE * static_cast<size_t>(i);
  e.orig = get_le32(spt, off + SPT_ENTRY_OFF_ORIG);
  e.mapped = get_le32(spt, off + SPT_ENTRY_OFF_MAPPED);
  return e;
}

// Reads either of two layouts, chosen by `file_type`: a header before the entries, or entries
// first and a trailer after them. The spans in *out are views into `contents`, which must outlive
// them; on error *out keeps its defaults.
int udf_parse_vat(std::span<const uint8_t> contents, uint8_t file_type,
                  udf_vat* out) {
  *out = udf_vat();
  size_t len = contents.size();
  if (file_type == UDF_ICB_FILETYPE_VAT) {
    if (len < VAT_HEADER_SIZE) return EINVAL;
    uint16_t l_hd = get_le16(contents, VAT_OFF_L_HD);
    uint16_t l_iu = get_le16(contents, VAT_OFF_L_IU);
    // The header must hold its own fields and its implementation use,
    // and must end inside the file: else the table has no start.
    if (l_hd < VAT_HEADER_SIZE || l_hd > len ||
        VAT_HEADER_SIZE + static_cast<size_t>(l_iu) > l_hd)
      return EINVAL;
    out->has_header = true;
    out->l_hd = l_hd;
    out->l_iu = l_iu;
    out->lv_id = contents.subspan(VAT_OFF_LV_ID, VAT_LV_ID_SIZE);
    out->impl_use = contents.subspan(VAT_OFF_IMPL_USE, l_iu);
    out->prev_vat = get_le32(contents, VAT_OFF_PREV_VAT);
    out->num_files = get_le32(contents, VAT_OFF_NUM_FILES);
    out->num_dirs = get_le32(contents, VAT_OFF_NUM_DIRS);
    out->min_udf_read = get_le16(contents, VAT_OFF_MIN_UDF_READ);
    out->min_udf_write = get_le16(contents, VAT_OFF_MIN_UDF_WRITE);
    out->max_udf_write = get_le16(contents, VAT_OFF_MAX_UDF_WRITE);
    // The table starts where the recorded header length says, not right after the implementation
    // use, and leftover bytes too few for an entry are dropped.
    size_t n = (len - l_hd) / VAT_ENTRY_SIZE;
    out->num_entries = static_cast<uint32_t>(n);
    out->entries = contents.subspan(l_hd, n * VAT_ENTRY_SIZE);
    return 0;
  }
  if (len < VAT_TRAILER_SIZE) return EINVAL;
  // The trailer is taken to start at the last entry boundary that leaves room for it, so the entry
  // count follows from the file length alone.
  size_t n = (len - VAT_TRAILER_SIZE) / VAT_ENTRY_SIZE;
  size_t trailer = n * VAT_ENTRY_SIZE;
  std::span<const uint8_t> id =
      contents.subspan(trailer + VAT_TRAILER_OFF_ID, UDF_REGID_SIZE);
  // ENOENT says that the file is long enough but carries no VAT identifier, as opposed to EINVAL
  // for one too short.
  if (memcmp(id.data() + REGID_OFF_ID, UDF_ID_VAT_TRAILER,
             VAT_TRAILER_ID_CMP_LEN) != 0)
    return ENOENT;
  out->trailer_id = id;
  out->prev_vat = get_le32(contents, trailer + VAT_TRAILER_OFF_PREV_VAT);
  out->num_entries = static_cast<uint32_t>(n);
  out->entries = contents.subspan(0, trailer);
  return 0;
}

// An index past the table reads as an unused entry, so callers need no range check of their own.
uint32_t udf_vat_entry(const udf_vat& vat, uint32_t i) {
  if (i >= vat.num_entries) return UDF_VAT_ENTRY_UNUSED;
  return get_le32(vat.entries, VAT_ENTRY_SIZE * static_cast<size_t>(i));
}
