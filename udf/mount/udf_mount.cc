// Logical volume mounting: integrity, supporting tables, file sets, the
// read-only decision and space tables; see udf_mount.h.
#include "udf/mount/udf_mount.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <set>
#include <string>
#include <utility>

#include "udf/disc/udf_disc.h"
#include "udf/ondisc/ecma167.h"
#include "udf/file/udf_space_alloc.h"
#include "udf/ondisc/udf_dump.h"
#include "udf/ondisc/udf_endian.h"
#include "udf/file/udf_file.h"
#include "udf/ondisc/udf_file_desc.h"
#include "udf/volume/udf_dump_volume.h"
#include "udf/volume/udf_logvol_io.h"
#include "udf/file/udf_node.h"
#include "udf/disc/udf_session_cache.h"
#include "udf/file/udf_space_rebuild.h"
#include "udf/file/udf_space_table.h"
#include "udf/ondisc/udf_tag.h"
#include "udf/volume/udf_translate.h"
#include "udf/ondisc/udf_unicode.h"
#include "udf/ondisc/udf_verbose.h"
#include "udf/ondisc/udf_vol_desc.h"
#include "udf/volume/udf_volume.h"

using bytes = std::span<const uint8_t>;

namespace {

// ---------------------------------------------------------------------------
// Integrity sequence

// Takes an LVID into the logical volume.  The free-space and size tables
// are read through the LVID's own partition count, so a count that
// disagrees with the LVD's maps never reads beyond the tables.
void take_lvid(udf_log_vol* lv, bytes lvid) {
  lv->integrity = static_cast<int>(get_le32(lvid, LVID_OFF_INTEGRITY_TYPE));
  lv->lvid_serial = udf_tag_serial(lvid);
  lv->next_unique_id = get_le64(lvid, LVID_OFF_NEXT_UNIQUE_ID);
  bytes iu = udf_lvid_impl_use(lvid);
  lv->num_files = get_le32(iu, LVIU_OFF_NUM_FILES);
  lv->num_directories = get_le32(iu, LVIU_OFF_NUM_DIRS);
  lv->min_udf_read = get_le16(iu, LVIU_OFF_MIN_UDF_READ);
  lv->min_udf_write = get_le16(iu, LVIU_OFF_MIN_UDF_WRITE);
  lv->max_udf_write = get_le16(iu, LVIU_OFF_MAX_UDF_WRITE);

  lv->total_space = 0;
  lv->free_space = 0;
  lv->await_alloc_space = 0;
  uint32_t parts = udf_lvid_parts_present(lvid);
  uint64_t b = lv->lb_size;
  for (int i = 0; i < lv->num_part_mappings; i++) {
    if (static_cast<uint32_t>(i) >= parts) break;
    uint32_t free_blocks = udf_lvid_free_space(lvid, i);
    uint32_t size = udf_lvid_size(lvid, i);
    if (free_blocks == UDF_LVID_FREE_UNKNOWN) continue;
    lv->total_space += b * size;
    lv->free_space += b * free_blocks;
  }
  if (udf_verbose) {
    udf_dump_timestamp(lv->integrity ? "\t\t\t\tmarked closed at"
                                     : "\t\t\t\tmarked open   at",
                       udf_subspan(lvid, LVID_OFF_REC_TIME,
                                   UDF_TIMESTAMP_SIZE));
  }
}

// ---------------------------------------------------------------------------
// VAT

// True when the file entry `fe` read at session sector `v` names itself
// (tag location) as the block of `partition` that sector is.
bool vat_entry_in_partition(const udf_log_vol* lv,
                            const udf_partition* partition, bytes fe,
                            int64_t v) {
  if (lv->sector_size == 0 || lv->lb_size == 0) return true;
  uint64_t sector = static_cast<uint64_t>(v) * lv->sector_size;
  if (sector < partition->part_offset) return false;
  return (sector - partition->part_offset) / lv->lb_size == udf_tag_loc(fe);
}

// Finds the VAT at the end of the session of the logical volume's primary
// volume for virtual `mapping`.
void search_vat(udf_log_vol* lv, udf_part_mapping* mapping,
                udf_partition* partition) {
  udf_session* session = lv->primary->session;
  udf_discinfo* disc = session->disc;
  int row = session->session_num;
  if (udf_verbose > 1) std::printf("\t\tSearching for the VAT :\n");

  auto give_up = [&]() {
    mapping->type = UDF_PART_MAP_BROKEN;
    lv->integrity = 0;
    lv->broken = true;
  };

  if (session->session_length == 0) {
    if (udf_verbose) {
      std::printf("\t\tThis virtual partition is inaccessible since its its "
                  "size is not known;\n");
      std::printf("\t\tTry to insert the disc in a CD or DVD recordable "
                  "device to access it.\n");
    }
    mapping->type = UDF_PART_MAP_BROKEN;
    return;
  }

  int64_t last = 0, first = 0, end = 0;
  if (row >= 0 && row < UDF_MAX_SESSIONS) {
    last = disc->next_writable[row] ? disc->next_writable[row]
                                    : disc->session_end[row];
    first = disc->session_start[row];
    end = disc->session_end[row];
  }
  // The VAT is this session's: neither the seek nor the search leaves its
  // sectors for those of the session before or after it.
  int64_t start = std::max<int64_t>({last - 64, first, 0});

  // Last sector seek: the last readable sector from start on.
  std::vector<uint8_t> sector;
  try {
    sector.resize(disc->sector_size);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "OUT of memory claiming buffer for VAT search\n");
    give_up();
    return;
  }
  int64_t v = start;
  while (v < start + 1024 && v < end) {
    if (udf_read_session_sector(session, v, "last sector seek", sector, 1))
      break;
    v++;
  }
  v--;  // the last sector that was read

  for (; v >= start; v--) {
    std::vector<uint8_t> fe;
    int error = udf_read_session_descriptor(session, static_cast<uint32_t>(v),
                                            "VAT file entry", &fe);
    if (error == EIO) break;
    if (error) continue;
    if (udf_check_tag_id(fe, TAGID_FE) && udf_check_tag_id(fe, TAGID_EFE))
      continue;
    if (udf_check_tag_crc(fe)) continue;
    // The VAT's entry is recorded in the physical partition under the
    // virtual one: its tag location is its block there.  One of another
    // partition (another session's) would map every block elsewhere.
    if (partition && !vat_entry_in_partition(lv, partition, fe, v)) {
      std::fprintf(stderr,
                   "UDF: VAT file entry at sector %d is block %u of another "
                   "partition; passed over\n",
                   static_cast<int>(v), udf_tag_loc(fe));
      continue;
    }
    if (udf_read_vat(lv, mapping, fe, static_cast<uint32_t>(v))) continue;

    if (udf_verbose > 1) {
      std::printf("\t\t\tfound VAT file-entry at device logical sector %d\n",
                  static_cast<int>(v));
      std::printf("\t\t\tFound %d byte VAT descriptor+table\n",
                  static_cast<int>(mapping->vat_length));
      udf_dump_descriptor(fe);
    }
    if (udf_verbose > 2) udf_dump_vat(mapping);
    if (!mapping->vat.empty()) {
      lv->integrity = 1;
      if (udf_verbose) std::printf("\t\t\t\tmarked closed due to presence of VAT\n");
      if (partition) {
        uint64_t used = static_cast<uint64_t>(v) * disc->sector_size;
        uint64_t end = partition->part_offset + partition->part_length;
        lv->free_space = end > used ? end - used : 0;
      }
    }
    if (!disc->sequential) {
      if (udf_verbose)
        std::printf("\t\t\t\tenabling sequential media emulation\n");
      disc->sequential = 1;
    }
    return;
  }

  std::fprintf(stderr, "WARNING: was looking for a VAT but didnt find it; "
                       "marking logical volume broken\n");
  give_up();
}

// ---------------------------------------------------------------------------
// Sparing table

void load_sparing_table(udf_log_vol* lv, udf_part_mapping* mapping) {
  udf_pmap pmap;
  pmap.kind = UDF_PART_MAP_SPARABLE;
  pmap.bytes = mapping->map;
  udf_session* session = lv->primary->session;
  for (uint32_t loc : udf_spmap_table_locs(pmap)) {
    std::vector<uint8_t> spt;
    int error = udf_read_session_descriptor(session, loc, "Sparing table",
                                            &spt);
    // The sparing table's tag identifier is 0, which an unrecorded sector
    // carries too: only a table that also names itself counts.
    if (error || udf_check_tag_id(spt, TAGID_SPARING_TABLE) ||
        !udf_regid_is(spt, SPT_OFF_SPARING_ID, "*UDF Sparing Table"))
      continue;
    mapping->sparing_table = std::move(spt);
    if (udf_verbose > 1) std::printf("\t\tFound the sparing table\n");
    break;
  }
  if (mapping->sparing_table.empty()) {
    mapping->type = UDF_PART_MAP_BROKEN;
    return;
  }
  if (udf_verbose > 1) udf_dump_descriptor(mapping->sparing_table);
}

}  // namespace

// ---------------------------------------------------------------------------
// File sets

void udf_register_fsd(udf_log_vol* lv, std::vector<uint8_t>&& fsd) {
  if (udf_tag_id(fsd) != TAGID_FSD) {
    std::fprintf(stderr, "IEEE! Encountered a non TAGID_FSD in this fileset "
                         "descriptor sequence!!!\n");
    return;
  }
  uint32_t num = get_le32(fsd, FSD_OFF_FILESET_NUM);
  for (udf_mountpoint* mp = lv->mountpoints.get(); mp;
       mp = mp->logvol_next.get()) {
    if (get_le32(mp->fsd, FSD_OFF_FILESET_NUM) != num) continue;
    if (get_le32(mp->fsd, FSD_OFF_FILESET_DESC_NUM) <
        get_le32(fsd, FSD_OFF_FILESET_DESC_NUM)) {
      std::fprintf(stderr, "UDF DEBUG: would be updating mountpoint... HELP!\n");
      mp->fsd = std::move(fsd);
      mp->mount_name = udf_volume_name(lv->primary->pvd, lv->lvd, mp->fsd);
    }
    return;
  }
  auto mp = std::make_unique<udf_mountpoint>();
  mp->fsd = std::move(fsd);
  mp->mount_name = udf_volume_name(lv->primary->pvd, lv->lvd, mp->fsd);
  udf_push_mountpoint(lv, std::move(mp));
}

namespace {

// Builds the directory node of `icb` for mountpoint `mp`; none when the
// ICB is empty or its entry cannot be read.
udf_node* directory_node(udf_mountpoint* mp, const udf_ad& icb,
                         const char* name) {
  if (icb.len == 0) return nullptr;
  udf_node* node = nullptr;
  if (create_anon_udf_node(mp->log_vol, {}, icb, name, &node) || !node)
    return nullptr;
  node->mountpoint = mp;
  node->attr.uid = static_cast<uint32_t>(-1);
  node->attr.gid = static_cast<uint32_t>(-1);
  node->attr.mode = 040777;
  hash_udf_node(node);
  return node;
}

// ---------------------------------------------------------------------------
// Space tables

void read_space_bitmap(udf_log_vol* lv, int vpart, udf_partition* partition,
                       const udf_ad& ad, bool freed) {
  const char* what = freed ? "Freed space bitmap" : "Unallocated space bitmap";
  std::vector<uint8_t> sbd;
  int error = udf_read_logvol_descriptor(lv, vpart, ad.lb_num, what, &sbd);
  if (!error) error = udf_check_tag_id(sbd, TAGID_SBD);
  udf_alloc_list& list =
      freed ? partition->freed_space_list : partition->unalloc_space_list;
  uint64_t part_blocks = lv->lb_size ? partition->part_length / lv->lb_size : 0;
  uint64_t free_bytes = 0;
  if (!error) {
    if (udf_verbose > 2) {
      std::printf(freed ? "\tFreed space bitmap\n" : "\tUnalloced space bitmap\n");
      udf_dump_descriptor(sbd);
    }
    error = udf_bitmap_to_freelist(&list, sbd, lv->lb_size, part_blocks,
                                   &free_bytes);
  }
  if (error) {
    std::fprintf(stderr, freed ? "While reading in freed space bitmap : %s\n"
                               : "While reading in unallocated space bitmap : %s\n",
                 std::strerror(error));
    // Without its bitmap the partition shows no free space, and a sync
    // would record just that: a new, empty bitmap in place of the one
    // that could not be read, every free block lost for good.  Nothing is
    // written to such a volume.
    if (lv->writable)
      std::printf("\t\t\t*** marked read-only due to unreadable space "
                  "bitmap ***\n");
    lv->writable = false;
    for (udf_mountpoint* mp = lv->mountpoints.get(); mp;
         mp = mp->logvol_next.get())
      mp->writable = false;
    return;
  }
  if (freed) {
    partition->freed_space = free_bytes;
    partition->freed_space_bitmap = std::move(sbd);
    if (udf_verbose > 1)
      std::printf("\t\tPhysical partition's freed space : %llu\n",
                  static_cast<unsigned long long>(free_bytes));
  } else {
    partition->unalloc_space = free_bytes;
    partition->unalloc_space_bitmap = std::move(sbd);
    if (udf_verbose > 1)
      std::printf("\t\tPhysical partition's unallocated space : %llu\n",
                  static_cast<unsigned long long>(free_bytes));
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The steps

int udf_retrieve_logvol_integrity(udf_log_vol* lv) {
  udf_logvol_integrity_defaults(lv);
  udf_extent_ad ext = udf_lvd_integrity_seq(lv->lvd);
  if (ext.len == 0) {
    std::fprintf(stderr,
                 "UDF: no volume integrity descriptor sequence space "
                 "defined... OK for Ecma-167, not for UDF; rejecting\n");
    return EBADF;
  }
  udf_session* session = lv->primary->session;
  uint64_t b = lv->lb_size ? lv->lb_size : 1;
  uint32_t p = ext.loc;
  uint64_t l = ext.len;
  std::set<uint32_t> seen;
  int error = 0;
  for (int n = 0;; n++) {
    if (n >= UDF_MAX_INTEGRITY_DESCRIPTORS || !seen.insert(p).second) {
      std::fprintf(stderr,
                   "UDF: logical volume integrity sequence loops or holds "
                   "more than %d descriptors; ending it\n",
                   UDF_MAX_INTEGRITY_DESCRIPTORS);
      error = EIO;
      break;
    }
    std::vector<uint8_t> desc;
    error = udf_read_session_descriptor(
        session, p, "Logical volume integrity descriptor (LVID)", &desc);
    if (error) break;
    if (udf_verbose > 2) udf_dump_descriptor(desc);
    uint16_t id = udf_tag_id(desc);
    if (id == TAGID_LVID) {
      error = udf_check_tag_crc(desc);
      if (error) break;
      take_lvid(lv, desc);
    } else if (id != 0 && id != TAGID_TD) {
      std::fprintf(stderr,
                   "IEE! got a %d tag while searching for a logical volume "
                   "integrity descriptor\n",
                   id);
      error = EBADF;
      break;
    }
    // A terminator ends the sequence, and so does an unrecorded sector
    // (ECMA-167 3/8.4.2): walking on over the rest of a long extent of
    // empty sectors would read it all for nothing.
    if (id == TAGID_TD || id == 0) break;
    udf_extent_ad next = udf_lvid_next_extent(desc);
    if (next.len) {
      p = next.loc;
      l = next.len;
      continue;
    }
    uint64_t blocks = (udf_descriptor_size(desc, lv->lb_size) + b - 1) / b;
    if (blocks == 0) blocks = 1;
    p += static_cast<uint32_t>(blocks);
    l = l > blocks * b ? l - blocks * b : 0;
    if (l == 0) break;
  }
  if (error) {
    std::fprintf(stderr, "WARNING: integrity sequence ended with a bad "
                         "descriptor; creating new\n");
    udf_logvol_integrity_defaults(lv);
    return ENOENT;
  }
  return 0;
}

int udf_read_vat(udf_log_vol* lv, udf_part_mapping* mapping,
                 std::vector<uint8_t>& fe, uint32_t sector) {
  const udf_fentry_layout* layout = udf_fentry_layout_of(fe);
  if (!layout) return ENOENT;
  uint64_t length = get_le64(fe, layout->info_len);
  if (length == 0) return EFAULT;

  udf_partition* partition = nullptr;
  udf_logvol_vpart_to_partition(lv, mapping->vpart_num, nullptr, &partition);
  // A VAT lies in its partition and holds one entry per block of it at
  // most, beside a header of at most 64 KiB or the trailer.
  uint64_t limit = UDF_VAT_MAX_LENGTH;
  if (partition && lv->lb_size) {
    uint64_t entries = partition->part_length / lv->lb_size;
    limit = std::min({limit, partition->part_length,
                      entries * VAT_ENTRY_SIZE + 65536 + VAT_TRAILER_SIZE});
  }
  if (length > limit) {
    std::fprintf(stderr,
                 "UDF: VAT file of %llu bytes does not fit its partition; "
                 "refused\n",
                 static_cast<unsigned long long>(length));
    return EFAULT;
  }

  std::vector<uint8_t> buf;
  try {
    buf.resize(length);
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }

  // The VAT's entry lies in the physical partition under the virtual one:
  // its ICB is addressed through the physical mapping of that partition.
  udf_ad icb;
  icb.len = lv->lb_size;
  icb.lb_num = sector;
  icb.part = mapping->part_num;
  for (udf_part_mapping* m = lv->part_mappings.get(); m; m = m->next.get()) {
    if (m->type != UDF_PART_MAP_PHYS || m->part_num != mapping->part_num)
      continue;
    icb.part = static_cast<uint16_t>(m->vpart_num);
    if (partition && lv->sector_size) {
      uint64_t first = partition->part_offset / lv->sector_size;
      if (sector >= first) icb.lb_num = static_cast<uint32_t>(sector - first);
    }
    break;
  }

  udf_node* node = nullptr;
  int error = create_anon_udf_node(lv, fe, icb, "VAT", &node);
  if (error || !node) return error ? error : EFAULT;

  udf_iovec seg{buf.data(), buf.size()};
  udf_uio uio;
  uio.uio_iov = &seg;
  uio.uio_iovcnt = 1;
  uio.uio_offset = 0;
  uio.uio_resid = buf.size();
  uio.uio_rw = UDF_UIO_READ;
  udf_read_file_part(node, "VAT contents", UDF_C_USERDATA, &uio);
  if (uio.uio_resid)
    std::fprintf(stderr, "Warning: VAT file can't be read in completely\n");

  udf_icb_tag icbtag = udf_get_icb_tag(fe);
  udf_vat vat;
  error = udf_parse_vat(buf, icbtag.file_type, &vat);
  if (error) {
    dispose_udf_node(node);
    mapping->vat_node = nullptr;
    return error;
  }
  size_t table_off = vat.entries.empty() ? 0 : vat.entries.data() - buf.data();
  size_t table_len = vat.entries.size();
  uint32_t entries = vat.num_entries;
  bool header = vat.has_header;
  udf_vat parsed = vat;

  mapping->vat_node = node;
  mapping->vat_buf = std::move(buf);
  mapping->vat = std::span<const uint8_t>(mapping->vat_buf)
                     .subspan(table_off, table_len);
  mapping->vat_entries = entries;
  mapping->vat_length = static_cast<uint32_t>(length);

  lv->next_unique_id = get_le64(fe, layout->unique_id);
  udf_next_unique_id(lv);
  if (header) {
    lv->num_files = parsed.num_files;
    lv->num_directories = parsed.num_dirs;
    lv->min_udf_read = parsed.min_udf_read;
    lv->min_udf_write = parsed.min_udf_write;
    lv->max_udf_write = parsed.max_udf_write;
  }
  if (udf_verbose)
    udf_dump_timestamp("\t\t\t\tmarked closed at",
                       udf_subspan(bytes(fe), layout->mtime,
                                   UDF_TIMESTAMP_SIZE));
  return 0;
}

int udf_retrieve_supporting_tables(udf_log_vol* lv) {
  for (udf_part_mapping* m = lv->part_mappings.get(); m; m = m->next.get()) {
    udf_partition* partition = nullptr;
    udf_logvol_vpart_to_partition(lv, m->vpart_num, nullptr, &partition);
    if (udf_verbose > 1)
      std::printf("\tFor partition mapping %d->%d\n", m->vpart_num,
                  m->part_num);
    switch (m->type) {
      case UDF_PART_MAP_VIRTUAL:
        search_vat(lv, m, partition);
        break;
      case UDF_PART_MAP_SPARABLE:
        load_sparing_table(lv, m);
        break;
      case UDF_PART_MAP_META:
        std::fprintf(stderr, "XXX WARNING : reading `supporting tables' for a "
                             "metadata partition; code not tested yet\n");
        std::fprintf(stderr, "XXX metadata partition not supported yet !!!! "
                             "XXX\n");
        break;
      default:
        break;
    }
  }
  if (udf_verbose > 1) std::printf("\n");
  return lv->broken ? EIO : 0;
}

int udf_retrieve_fileset_descriptors(udf_log_vol* lv) {
  udf_ad ext = udf_lvd_fsd_loc(lv->lvd);
  std::set<std::pair<uint16_t, uint32_t>> seen;
  int result = 0;
  for (int n = 0; ext.len != 0; n++) {
    if (n >= UDF_MAX_FILESET_DESCRIPTORS ||
        !seen.insert({ext.part, ext.lb_num}).second) {
      std::fprintf(stderr,
                   "UDF: file set descriptor sequence loops or holds more "
                   "than %d descriptors; ending it\n",
                   UDF_MAX_FILESET_DESCRIPTORS);
      result = EIO;
      break;
    }
    if (udf_verbose > 1)
      std::printf("\tFileset descriptor extent at sector %d within partion "
                  "%d for %d bytes\n",
                  static_cast<int>(ext.lb_num), ext.part,
                  static_cast<int>(ext.len));
    std::vector<uint8_t> fsd;
    int error = udf_read_logvol_descriptor(lv, ext.part, ext.lb_num,
                                           "Fileset descriptor", &fsd);
    bool unrecorded = error || fsd.empty() ||
                      (udf_tag_id(fsd) == 0 && udf_tag_version(fsd) == 0);
    if (unrecorded || udf_tag_id(fsd) == TAGID_TD) {
      if (udf_verbose > 1)
        std::printf("\t\t(Terminator) %s\n",
                    unrecorded ? "; unrecorded" : "; explicit");
      break;
    }
    if (udf_verbose > 2) udf_dump_descriptor(fsd);
    bool is_fsd = udf_tag_id(fsd) == TAGID_FSD;
    udf_ad next = is_fsd ? udf_fsd_next_extent(fsd) : udf_ad{};
    udf_register_fsd(lv, std::move(fsd));
    if (next.len) {
      ext = next;
    } else {
      ext.lb_num++;
      ext.len = ext.len > lv->lb_size ? ext.len - lv->lb_size : 0;
    }
  }
  if (udf_verbose > 1) std::printf("\n");

  for (udf_mountpoint* mp = lv->mountpoints.get(); mp;
       mp = mp->logvol_next.get()) {
    if (!mp->rootdir_node)
      mp->rootdir_node =
          directory_node(mp, udf_fsd_root_icb(mp->fsd), "Rootdir");
    if (!mp->streamdir_node)
      mp->streamdir_node =
          directory_node(mp, udf_fsd_streamdir_icb(mp->fsd), "Streamdir");
  }
  return result;
}

namespace {

void set_writable(udf_log_vol* lv, bool writable) {
  for (udf_mountpoint* mp = lv->mountpoints.get(); mp;
       mp = mp->logvol_next.get())
    mp->writable = writable;
  lv->writable = writable;
}

// "UDF: <why>; mounted read-only<how>: " and the volume's name on stderr,
// and the volume made read-only.
void refuse_writing(udf_log_vol* lv, const std::string& why,
                    const char* how = "") {
  std::string text = "UDF: " + why + "; mounted read-only" + how + ": ";
  udf_dump_logvol_name(text.c_str(), lv, stderr);
  set_writable(lv, false);
}

// The domain flags in the suffix of a domain identifier (UDF 2.01
// 2.1.5.3): after the two bytes of the UDF revision.
constexpr size_t DOMAIN_OFF_FLAGS = REGID_OFF_SUFFIX + 2;
constexpr uint8_t DOMAIN_HARD_WRITE_PROTECT = 1;
constexpr uint8_t DOMAIN_SOFT_WRITE_PROTECT = 2;

// The domain flags of the domain identifier at `off` of `desc`; none when
// the identifier is not the OSTA domain, whose suffix carries them.
uint8_t domain_flags(bytes desc, size_t off) {
  if (!udf_regid_is(desc, off, UDF_ID_DOMAIN)) return 0;
  return get_u8(desc, off + DOMAIN_OFF_FLAGS);
}

// The descriptor of log_vol that sets write-protect `flag`: its LVD
// first, then its file set descriptors; nullptr when none does.  A file
// set that is protected keeps the whole logical volume from being
// written: the integrity, the counts and the space are the volume's.
const char* protecting_descriptor(const udf_log_vol* lv, uint8_t flag) {
  if (domain_flags(lv->lvd, LVD_OFF_DOMAIN_ID) & flag)
    return "the logical volume descriptor";
  for (const udf_mountpoint* mp = lv->mountpoints.get(); mp;
       mp = mp->logvol_next.get())
    if (domain_flags(mp->fsd, FSD_OFF_DOMAIN_ID) & flag)
      return "the file set descriptor";
  return nullptr;
}

// One past the last sector of the disc (the end of its last session
// row); 0 when it is not known.
uint64_t disc_end(const udf_discinfo* disc) {
  int64_t end = 0;
  int rows = std::clamp(disc->num_sessions, 0,
                        static_cast<int>(UDF_MAX_SESSIONS));
  for (int row = 0; row < rows; row++)
    end = std::max(end, disc->session_end[row]);
  return end > 0 ? static_cast<uint64_t>(end) : 0;
}

// What of log_vol lies (in part) beyond the end of its disc, named for the
// message, with the sector where it ends; empty when everything is on the
// disc or the disc's size is not known.  A writer would otherwise grow an
// image file to hold what the volume claims, or write past a device.
std::string beyond_the_end(const udf_log_vol* lv) {
  udf_session* session = lv->primary->session;
  udf_discinfo* disc = session->disc;
  uint64_t end = disc_end(disc);
  if (end == 0 || disc->sector_size <= 0) return "";
  uint64_t ss = static_cast<uint64_t>(disc->sector_size);
  auto past = [&](const std::string& what, uint64_t last) {
    return what + " ends at sector " + std::to_string(last) +
           ", beyond the end of the disc at " + std::to_string(end);
  };
  udf_volumeset* set = lv->primary->volumeset;
  for (udf_part_mapping* m = lv->part_mappings.get(); m; m = m->next.get()) {
    if (!set) break;
    for (udf_partition* p = set->partitions.get(); p; p = p->next.get()) {
      if (get_le16(p->pd, PD_OFF_PART_NUM) != m->part_num) continue;
      uint64_t last = (p->part_offset + p->part_length) / ss;
      if (last > end)
        return past("partition " + std::to_string(m->part_num), last);
    }
  }
  auto extent_end = [&](udf_extent_ad e) {
    return e.len ? e.loc + (static_cast<uint64_t>(e.len) + ss - 1) / ss : 0;
  };
  uint64_t last = extent_end(udf_lvd_integrity_seq(lv->lvd));
  if (last > end) return past("the integrity sequence", last);
  bytes anchor(session->anchor);
  last = extent_end(udf_avdp_main_vds(anchor));
  if (last > end) return past("the main volume descriptor sequence", last);
  last = extent_end(udf_avdp_reserve_vds(anchor));
  if (last > end) return past("the reserve volume descriptor sequence", last);
  return "";
}

// Keeps a logical volume that the mount flags let be written from being
// written when its medium forbids it: write-once media (its VAT cannot be
// written yet), a write-protect flag (the soft one yields to
// UDF_MNT_FORCE), or a structure beyond the end of the disc.
void check_medium_writable(udf_log_vol* lv, int mnt_flags) {
  if (!lv->writable) return;
  bool write_once = lv->primary->session->disc->sequential;
  for (udf_part_mapping* m = lv->part_mappings.get(); m; m = m->next.get())
    write_once = write_once || m->type == UDF_PART_MAP_VIRTUAL;
  if (write_once) {
    refuse_writing(lv, "write-once volume (virtual allocation table): "
                       "writing it is not supported");
    return;
  }
  if (const char* d = protecting_descriptor(lv, DOMAIN_HARD_WRITE_PROTECT)) {
    refuse_writing(lv, std::string(d) + " sets the hard write-protect flag");
    return;
  }
  if (const char* d = protecting_descriptor(lv, DOMAIN_SOFT_WRITE_PROTECT)) {
    if (!(mnt_flags & UDF_MNT_FORCE)) {
      refuse_writing(lv, std::string(d) + " sets the soft write-protect flag",
                     " (-F writes anyway)");
      return;
    }
    std::string text =
        std::string("WARNING: ignoring the soft write-protect flag of ") + d +
        ": ";
    udf_dump_logvol_name(text.c_str(), lv, stderr);
  }
  std::string past = beyond_the_end(lv);
  if (!past.empty()) refuse_writing(lv, past);
}

}  // namespace

int udf_check_writable_filesets(udf_log_vol* lv, int mnt_flags) {
  bool writable = !(mnt_flags & UDF_MNT_RDONLY);
  if (mnt_flags & UDF_MNT_FORCE) writable = true;
  if (lv->integrity == 0) {
    if (!(mnt_flags & UDF_MNT_FORCE)) {
      if (udf_verbose)
        std::printf("\t\t\t\tmounting READ-ONLY due to open integrity\n");
      else
        std::fprintf(stderr, "WARNING: mounting logical volume READ-ONLY due "
                             "to open integrity\n");
      writable = false;
    } else {
      std::fprintf(stderr, "WARNING: ignoring open integrity\n");
    }
  }
  set_writable(lv, writable);
  check_medium_writable(lv, mnt_flags);
  return 0;
}

int udf_retrieve_space_tables(udf_log_vol* lv) {
  for (udf_part_mapping* m = lv->part_mappings.get(); m; m = m->next.get()) {
    udf_partition* partition = nullptr;
    if (udf_logvol_vpart_to_partition(lv, m->vpart_num, nullptr, &partition))
      continue;
    if (udf_verbose > 1)
      std::printf("\tFor partition mapping %d->%d\n", m->vpart_num,
                  m->part_num);
    // The tables lie in the partition's own blocks: a virtual mapping
    // would look them up through the VAT and read something else.
    if (m->type != UDF_PART_MAP_PHYS && m->type != UDF_PART_MAP_SPARABLE)
      continue;
    bytes pd = partition->pd;
    udf_ad t = udf_pd_space(pd, PD_OFF_UNALLOC_TABLE);
    if (t.len) udf_load_space_table(lv, m->vpart_num, partition, t, false);
    t = udf_pd_space(pd, PD_OFF_UNALLOC_BITMAP);
    if (t.len) read_space_bitmap(lv, m->vpart_num, partition, t, false);
    t = udf_pd_space(pd, PD_OFF_FREED_TABLE);
    if (t.len) udf_load_space_table(lv, m->vpart_num, partition, t, true);
    t = udf_pd_space(pd, PD_OFF_FREED_BITMAP);
    if (t.len) read_space_bitmap(lv, m->vpart_num, partition, t, true);
    udf_adopt_freed_space(partition);
  }
  if (udf_verbose > 1) std::printf("\n");
  return 0;
}

// ---------------------------------------------------------------------------
// Per disc

int udf_retrieve_logvol_dependencies(udf_discinfo* disc, int mnt_flags) {
  // What the caller asked for, before the walk marks volumes read-only.
  const bool writing_asked =
      !(mnt_flags & UDF_MNT_RDONLY) && !(mnt_flags & UDF_MNT_FORCE);
  for (udf_volumeset* set = udf_volumesets; set; set = set->next) {
    if (set->obsolete) continue;
    for (udf_pri_vol* pv = set->primaries.get(); pv; pv = pv->next.get()) {
      if (!pv->session || pv->session->disc != disc) continue;
      for (udf_log_vol* lv = pv->logvols.get(); lv; lv = lv->next.get()) {
        if (udf_verbose) {
          udf_dump_logvol_name("\t\tLogical volume ", lv);
        }
        // A logical volume refused when its LVD was merged (a block size
        // that does not fit the sectors) has nothing that can be read.
        if (lv->broken) continue;
        if (udf_verbose) std::printf("\t\t\tintegrity\n");
        int integrity = udf_retrieve_logvol_integrity(lv);
        if (udf_verbose) std::printf("\t\t\tsupporting tables\n");
        int result = udf_retrieve_supporting_tables(lv);
        if (integrity) {
          std::printf("\t\t\t*** marked read-only due to logvol integrity "
                      "error ***\n");
          mnt_flags |= UDF_MNT_RDONLY;
        }
        if (lv->integrity == 0) {
          std::printf("\t\t\t*** marked read-only due to open logical volume "
                      "   ***\n");
          mnt_flags |= UDF_MNT_RDONLY;
          if (writing_asked && integrity == 0)
            udf_dump_logvol_name(
                "UDF: the logical volume was not closed after its last "
                "change; mounted read-only (-F mounts it writable anyway): ",
                lv, stderr);
        }
        if (udf_verbose) std::printf("\t\t\tfileset(s)\n");
        if (result == 0) result = udf_retrieve_fileset_descriptors(lv);
        if (udf_verbose) std::printf("\t\t\tchecking writable filesets\n");
        if (result == 0) udf_check_writable_filesets(lv, mnt_flags);
        if (udf_verbose) std::printf("\t\t\tused/freed space tables\n");
        if (result == 0) result = udf_retrieve_space_tables(lv);
        // A forced mount of an open volume: nothing may be handed out
        // before its free space agrees with its tree.
        if (result == 0) udf_recover_open_logvol(lv);
        if (result) lv->broken = true;
      }
    }
  }
  return 0;
}
