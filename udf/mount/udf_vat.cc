// The VAT of a virtual mapping; see udf_vat.h.
#include "udf/mount/udf_vat.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <new>
#include <span>

#include "udf/disc/udf_data_class.h"
#include "udf/disc/udf_disc.h"
#include "udf/disc/udf_session_cache.h"
#include "udf/file/udf_file.h"
#include "udf/file/udf_node.h"
#include "udf/ondisc/ecma167.h"
#include "udf/ondisc/udf_dump.h"
#include "udf/ondisc/udf_endian.h"
#include "udf/ondisc/udf_file_desc.h"
#include "udf/ondisc/udf_tag.h"
#include "platform/output.h"
#include "udf/ondisc/udf_vol_desc.h"
#include "udf/volume/udf_dump_volume.h"
#include "udf/volume/udf_translate.h"

using bytes = std::span<const uint8_t>;

namespace {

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

}  // namespace

void udf_search_vat(udf_log_vol* lv, udf_part_mapping* mapping,
                    udf_partition* partition) {
  udf_session* session = lv->primary->session;
  udf_discinfo* disc = session->disc;
  int row = session->session_num;
  udf_output(2, UDF_OUT, "\t\tSearching for the VAT :\n");

  auto give_up = [&]() {
    mapping->type = UDF_PART_MAP_BROKEN;
    lv->integrity = 0;
    lv->broken = true;
  };

  if (session->session_length == 0) {
    if (udf_verbose) {
      udf_output(1, UDF_OUT,
                 "\t\tThis virtual partition is inaccessible since its its "
                 "size is not known;\n");
      udf_output(1, UDF_OUT,
                 "\t\tTry to insert the disc in a CD or DVD recordable "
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
    udf_output(0, UDF_ERR, "OUT of memory claiming buffer for VAT search\n");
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
      udf_output(0, UDF_ERR,
                 "UDF: VAT file entry at sector %d is block %u of another "
                 "partition; passed over\n",
                 static_cast<int>(v), udf_tag_loc(fe));
      continue;
    }
    if (udf_read_vat(lv, mapping, fe, static_cast<uint32_t>(v))) continue;

    if (udf_verbose > 1) {
      udf_output(2, UDF_OUT,
                 "\t\t\tfound VAT file-entry at device logical sector %d\n",
                 static_cast<int>(v));
      udf_output(2, UDF_OUT, "\t\t\tFound %d byte VAT descriptor+table\n",
                 static_cast<int>(mapping->vat_length));
      udf_dump_descriptor(fe);
    }
    if (udf_verbose > 2) udf_dump_vat(mapping);
    if (!mapping->vat.empty()) {
      lv->integrity = 1;
      udf_output(1, UDF_OUT, "\t\t\t\tmarked closed due to presence of VAT\n");
      if (partition) {
        uint64_t used = static_cast<uint64_t>(v) * disc->sector_size;
        uint64_t end = partition->part_offset + partition->part_length;
        lv->free_space = end > used ? end - used : 0;
      }
    }
    if (!disc->sequential) {
      udf_output(1, UDF_OUT, "\t\t\t\tenabling sequential media emulation\n");
      disc->sequential = 1;
    }
    return;
  }

  udf_output(0, UDF_ERR,
             "WARNING: was looking for a VAT but didnt find it; "
             "marking logical volume broken\n");
  give_up();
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
    udf_output(0, UDF_ERR,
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

  uint64_t read = 0;
  udf_read_file_bytes(node, "VAT contents", UDF_C_USERDATA, 0, buf, &read);
  if (read < buf.size())
    udf_output(0, UDF_ERR, "Warning: VAT file can't be read in completely\n");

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
