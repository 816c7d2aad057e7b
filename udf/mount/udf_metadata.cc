// The metadata partition of a metadata mapping; see udf_metadata.h.
#include "platform/output.h"
#include "udf/mount/udf_metadata.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "udf/file/udf_node.h"
#include "udf/file/udf_space_bitmap.h"
#include "udf/ondisc/ecma167.h"
#include "udf/ondisc/udf_endian.h"
#include "udf/ondisc/udf_file_desc.h"
#include "udf/ondisc/udf_tag.h"
#include "platform/output.h"
#include "udf/volume/udf_logvol_io.h"
#include "udf/volume/udf_translate.h"

namespace {

// The largest bitmap file read: one bit per block of a partition of 2^32
// blocks, with its descriptor's header.
constexpr uint64_t kMaxBitmapFile = (uint64_t{1} << 29) + 64;

udf_meta_params read_params(std::span<const uint8_t> map) {
  udf_meta_params p;
  p.file_loc = get_le32(map, MPMAP_OFF_META_FILE_LOC);
  p.mirror_loc = get_le32(map, MPMAP_OFF_META_MIRROR_LOC);
  p.bitmap_loc = get_le32(map, MPMAP_OFF_META_BITMAP_LOC);
  p.alloc_unit = get_le32(map, MPMAP_OFF_ALLOC_UNIT);
  p.align_unit = get_le16(map, MPMAP_OFF_ALIGN_UNIT);
  p.duplicate = (get_u8(map, MPMAP_OFF_FLAGS) & 1) != 0;
  return p;
}

uint64_t partition_blocks(const udf_log_vol* lv, const udf_part_mapping* m) {
  udf_partition* p = nullptr;
  udf_logvol_vpart_to_partition(const_cast<udf_log_vol*>(lv), m->vpart_num,
                                nullptr, &p);
  return p && lv->lb_size ? p->part_length / lv->lb_size : 0;
}

// The node of the file whose entry is block `loc` of the partition
// beneath, checked to be of ICB file type `type`; null with *why set.
udf_node* read_file_node(udf_log_vol* lv, const udf_part_mapping* under,
                         uint32_t loc, uint8_t type, const char* name,
                         std::string* why) {
  udf_ad icb;
  icb.len = lv->lb_size;
  icb.lb_num = loc;
  icb.part = static_cast<uint16_t>(under->vpart_num);
  udf_node* node = nullptr;
  int error = create_anon_udf_node(lv, {}, icb, name, &node);
  if (error || !node) {
    *why = "its entry cannot be read";
    return nullptr;
  }
  if (node->file_type != type) {
    *why = "its entry is of file type " + std::to_string(node->file_type) +
           ", not " + std::to_string(type);
    dispose_udf_node(node);
    return nullptr;
  }
  return node;
}

// The extents of the metadata file `node` as blocks of the metadata
// partition, checked (see udf_metadata.h).  Returns false with *why set.
// The analysis is off: it reads a node the mount has just built, which
// no other thread can reach yet.
bool file_extents(const udf_log_vol* lv, const udf_part_mapping* under,
                  const udf_node* node, std::vector<udf_meta_extent>* out,
                  uint32_t* blocks, std::string* why)
    NO_THREAD_SAFETY_ANALYSIS {
  const uint32_t B = lv->lb_size;
  const uint64_t limit = partition_blocks(lv, under);
  out->clear();
  if (node->alloc_type == UDF_ICB_INTERN_ALLOC) {
    *why = "its data is embedded in its entry";
    return false;
  }
  uint64_t pos = 0;  // in blocks
  for (const udf_allocentry& e : node->extents) {
    if (e.len % B != 0) {
      *why = "an extent is not made of whole blocks";
      return false;
    }
    uint64_t count = e.len / B;
    if (e.type != UDF_EXT_FREE && count > 0) {
      if (e.vpart_num != under->vpart_num) {
        *why = "an extent lies in partition reference " +
               std::to_string(e.vpart_num);
        return false;
      }
      if (e.lb_num + count > limit) {
        *why = "an extent reaches past the end of its partition";
        return false;
      }
      if (pos + count > UINT32_MAX) {
        *why = "it is larger than 2^32 blocks";
        return false;
      }
      out->push_back({static_cast<uint32_t>(pos), static_cast<uint32_t>(count),
                      e.lb_num});
    }
    pos += count;
  }
  uint64_t size_blocks = node->attr.size / B;
  if (size_blocks > pos || size_blocks > UINT32_MAX) {
    *why = "its length reaches past its extents";
    return false;
  }
  *blocks = static_cast<uint32_t>(size_blocks);

  // On the medium, no two extents share a block, and none holds the
  // file's own entry or allocation descriptors: the metadata partition
  // would otherwise point into the descriptors that describe it.
  std::vector<udf_meta_extent> by_place = *out;
  std::sort(by_place.begin(), by_place.end(),
            [](const udf_meta_extent& a, const udf_meta_extent& b) {
              return a.lb_num < b.lb_num;
            });
  for (size_t i = 1; i < by_place.size(); i++) {
    const udf_meta_extent& a = by_place[i - 1];
    if (static_cast<uint64_t>(a.lb_num) + a.count > by_place[i].lb_num) {
      *why = "two of its extents overlap";
      return false;
    }
  }
  for (const udf_allocentry& loc : node->icb_locs) {
    for (const udf_meta_extent& e : by_place) {
      if (loc.vpart_num == under->vpart_num && loc.lb_num >= e.lb_num &&
          loc.lb_num - e.lb_num < e.count) {
        *why = "an extent covers its own descriptors";
        return false;
      }
    }
  }
  return true;
}

// Reads and checks one copy of the metadata file; null with *why set.
udf_node* read_copy(udf_log_vol* lv, const udf_part_mapping* under,
                    uint32_t loc, uint8_t type, const char* name,
                    std::vector<udf_meta_extent>* extents, uint32_t* blocks,
                    std::string* why) {
  if (loc == UINT32_MAX) {
    *why = "it is not recorded";
    return nullptr;
  }
  udf_node* node = read_file_node(lv, under, loc, type, name, why);
  if (!node) return nullptr;
  // The node's size is corrected to its extents; the length recorded in
  // the entry is what the metadata partition claims to hold.
  std::vector<uint8_t> fe;
  udf_read_logvol_descriptor(lv, under->vpart_num, loc, name, &fe);
  const udf_fentry_layout* layout = udf_fentry_layout_of(fe);
  if (layout && get_le64(fe, layout->info_len) > node->attr.size) {
    *why = "its length reaches past its extents";
    dispose_udf_node(node);
    return nullptr;
  }
  try {
    if (!file_extents(lv, under, node, extents, blocks, why)) {
      dispose_udf_node(node);
      return nullptr;
    }
  } catch (const std::bad_alloc&) {
    *why = "out of memory";
    dispose_udf_node(node);
    return nullptr;
  }
  return node;
}

// Reads the whole data of `node` (recorded extents from the medium, the
// others as zeros) into *out, at most `limit` bytes.  Returns 0, EFBIG,
// ENOMEM, or the read error.
// The analysis is off: it reads a node the mount has just built, which
// no other thread can reach yet.
int read_whole_file(udf_log_vol* lv, const udf_node* node, uint64_t limit,
                    std::vector<uint8_t>* out) NO_THREAD_SAFETY_ANALYSIS {
  if (node->attr.size > limit) return EFBIG;
  try {
    out->assign(static_cast<size_t>(node->attr.size), 0);
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
  if (node->alloc_type == UDF_ICB_INTERN_ALLOC) {
    size_t n = std::min<size_t>(out->size(), node->embedded_length);
    std::copy_n(node->embedded_data.begin(), n, out->begin());
    return 0;
  }
  const uint32_t B = lv->lb_size;
  uint64_t pos = 0;
  std::vector<uint8_t> block(B);
  for (const udf_allocentry& e : node->extents) {
    if (pos >= out->size()) break;
    uint64_t count = (e.len + B - 1) / B;
    for (uint64_t i = 0; i < count && pos < out->size(); i++, pos += B) {
      if (e.type != UDF_EXT_RECORDED) continue;
      int error = read_logvol_sector(lv, e.vpart_num,
                                     static_cast<uint32_t>(e.lb_num + i),
                                     "metadata bitmap", block, 1, 0);
      if (error) return error;
      size_t n = std::min<uint64_t>(B, out->size() - pos);
      std::copy_n(block.begin(), n, out->begin() + static_cast<ptrdiff_t>(pos));
    }
  }
  return 0;
}

// Loads the bitmap file; false with *why set.
// The analysis is off: it reads a node the mount has just built, which
// no other thread can reach yet.
bool load_bitmap(udf_log_vol* lv, udf_part_mapping* mapping,
                 const udf_part_mapping* under, std::string* why)
    NO_THREAD_SAFETY_ANALYSIS {
  if (mapping->meta.bitmap_loc == UINT32_MAX) {
    *why = "no bitmap file is recorded";
    return false;
  }
  udf_node* node = read_file_node(lv, under, mapping->meta.bitmap_loc,
                                  UDF_ICB_FILETYPE_META_BITMAP,
                                  "metadata bitmap file", why);
  if (!node) return false;
  // The sync writes the bitmap back as one run of blocks.
  if (node->alloc_type == UDF_ICB_INTERN_ALLOC || node->extents.empty() ||
      node->extents.front().type != UDF_EXT_RECORDED ||
      node->extents.front().len < node->attr.size) {
    *why = "its data is not one run of blocks";
    dispose_udf_node(node);
    return false;
  }
  std::vector<uint8_t> sbd;
  int error = read_whole_file(lv, node, kMaxBitmapFile, &sbd);
  if (error || sbd.size() < SBD_OFF_BITMAP ||
      udf_check_tag_id(sbd, TAGID_SBD) || udf_check_tag_crc(sbd)) {
    *why = "its space bitmap cannot be read or is damaged";
    dispose_udf_node(node);
    return false;
  }
  uint64_t free_bytes = 0;
  if (udf_bitmap_to_freelist(&mapping->meta_space_list, sbd, lv->lb_size,
                             mapping->meta_blocks.load(), &free_bytes)) {
    *why = "its space bitmap cannot be read";
    dispose_udf_node(node);
    return false;
  }
  mapping->meta_bitmap_node = node;
  mapping->meta_space_bitmap = std::move(sbd);
  mapping->meta_unalloc_space = free_bytes;
  return true;
}

void dump_extents(const char* what, const std::vector<udf_meta_extent>& v) {
  udf_output(2, UDF_OUT, "\t\t\t%s:", what);
  for (const udf_meta_extent& e : v)
    udf_output(2, UDF_OUT, " [%u+%u at %u]", e.start, e.count, e.lb_num);
  udf_output(2, UDF_OUT, "\n");
}

}  // namespace

udf_part_mapping* udf_metadata_under(udf_log_vol* lv,
                                     const udf_part_mapping* mapping) {
  for (udf_part_mapping* m = lv->part_mappings.get(); m; m = m->next.get())
    if (m != mapping && m->part_num == mapping->part_num &&
        m->type == UDF_PART_MAP_VIRTUAL)
      return m;
  return udf_metadata_recorded_under(lv, mapping);
}

udf_part_mapping* udf_metadata_recorded_under(udf_log_vol* lv,
                                              const udf_part_mapping* mapping) {
  udf_part_mapping* found = nullptr;
  for (udf_part_mapping* m = lv->part_mappings.get(); m; m = m->next.get()) {
    if (m == mapping || m->part_num != mapping->part_num) continue;
    if ((m->type == UDF_PART_MAP_PHYS || m->type == UDF_PART_MAP_SPARABLE) &&
        (!found || m->vpart_num < found->vpart_num))
      found = m;
  }
  return found;
}

int udf_load_metadata_partition(udf_log_vol* lv, udf_part_mapping* mapping,
                                bool* writable_ok) {
  *writable_ok = false;
  const int ref = mapping->vpart_num;
  mapping->meta = read_params(mapping->map);
  const udf_meta_params& p = mapping->meta;
  auto refuse = [&](const char* why) {
    udf_output(0, UDF_ERR, "UDF: metadata partition of partition reference %d: %s; "
                 "logical volume refused\n",
                 ref, why);
    mapping->type = UDF_PART_MAP_BROKEN;
    lv->broken = true;
    return EIO;
  };

  udf_part_mapping* under = udf_metadata_under(lv, mapping);
  if (!under || lv->lb_size == 0) return refuse("no partition lies beneath it");
  mapping->meta_under = under->vpart_num;
  if (udf_verbose > 1)
    udf_output(2, UDF_OUT, "\t\tmetadata file at %u, mirror at %u, bitmap at %u of "
                "partition reference %d; allocation unit %u, alignment unit "
                "%u%s\n",
                p.file_loc, p.mirror_loc, p.bitmap_loc, under->vpart_num,
                p.alloc_unit, p.align_unit,
                p.duplicate ? ", duplicated" : "");

  std::string main_why, mirror_why;
  std::vector<udf_meta_extent> main_ext, mirror_ext;
  uint32_t main_blocks = 0, mirror_blocks = 0;
  udf_node* main_node = nullptr;
  udf_node* mirror_node = nullptr;
  auto read_copies = [&](const udf_part_mapping* beneath) {
    main_ext.clear();
    mirror_ext.clear();
    mirror_node = nullptr;
    main_node = read_copy(lv, beneath, p.file_loc, UDF_ICB_FILETYPE_META_MAIN,
                          "metadata file", &main_ext, &main_blocks, &main_why);
    // The mirror is read when the main file cannot be used, and when
    // every write must reach both.
    if (!main_node || p.duplicate)
      mirror_node =
          read_copy(lv, beneath, p.mirror_loc, UDF_ICB_FILETYPE_META_MIRROR,
                    "metadata mirror file", &mirror_ext, &mirror_blocks,
                    &mirror_why);
  };
  read_copies(under);
  if (!main_node && !mirror_node && under->type == UDF_PART_MAP_VIRTUAL) {
    // Over a VAT the metadata files may also be recorded at blocks of the
    // partition itself, not through the VAT (libudfread reads them so).
    udf_part_mapping* recorded = udf_metadata_recorded_under(lv, mapping);
    std::string virtual_main_why = main_why, virtual_mirror_why = mirror_why;
    if (recorded) read_copies(recorded);
    if (main_node || mirror_node) {
      under = recorded;
      mapping->meta_under = under->vpart_num;
      if (udf_verbose > 1)
        udf_output(2, UDF_OUT, "\t\tmetadata files not in the virtual "
                   "partition; read in partition reference %d\n",
                   under->vpart_num);
    } else {
      main_why = virtual_main_why;
      mirror_why = virtual_mirror_why;
    }
  }
  if (!main_node && !mirror_node) {
    udf_output(0, UDF_ERR, "UDF: metadata file at block %u is damaged (%s), and so is "
                 "its mirror at block %u (%s)\n",
                 p.file_loc, main_why.c_str(), p.mirror_loc,
                 mirror_why.c_str());
    return refuse("no copy of the metadata file can be used");
  }
  bool both = main_node && mirror_node;
  if (!main_node) {
    udf_output(0, UDF_ERR, "UDF: WARNING: metadata file at block %u is damaged (%s); "
                 "reading its mirror at block %u\n",
                 p.file_loc, main_why.c_str(), p.mirror_loc);
  } else if (p.duplicate && !mirror_node) {
    udf_output(0, UDF_ERR, "UDF: WARNING: metadata mirror file at block %u is damaged "
                 "(%s); reading the metadata file only\n",
                 p.mirror_loc, mirror_why.c_str());
  }
  if (both && main_blocks != mirror_blocks) {
    udf_output(0, UDF_ERR, "UDF: WARNING: metadata file and its mirror differ in size "
                 "(%u and %u blocks); reading the metadata file only\n",
                 main_blocks, mirror_blocks);
    dispose_udf_node(mirror_node);
    mirror_node = nullptr;
    mirror_ext.clear();
    both = false;
  }
  mapping->meta_read_mirror = !main_node;
  mapping->meta_node = main_node ? main_node : mirror_node;
  mapping->meta_mirror_node = main_node ? mirror_node : nullptr;
  mapping->meta_blocks = main_node ? main_blocks : mirror_blocks;
  std::vector<udf_meta_extent>& read_ext = main_node ? main_ext : mirror_ext;
  bool room = read_ext.size() <= UDF_META_MAX_EXTENTS &&
              mirror_ext.size() <= UDF_META_MAX_EXTENTS;
  try {
    // Reserved once: a growing metadata file never moves them (see
    // udf_part_mapping).
    mapping->meta_extents.reserve(std::max<size_t>(read_ext.size(),
                                                   UDF_META_MAX_EXTENTS));
    mapping->meta_extents = read_ext;
    if (both) {
      mapping->meta_mirror_extents.reserve(
          std::max<size_t>(mirror_ext.size(), UDF_META_MAX_EXTENTS));
      mapping->meta_mirror_extents = mirror_ext;
    }
  } catch (const std::bad_alloc&) {
    return refuse("out of memory");
  }
  mapping->meta_extent_count = static_cast<uint32_t>(mapping->meta_extents.size());
  mapping->meta_mirror_count =
      static_cast<uint32_t>(mapping->meta_mirror_extents.size());
  if (udf_verbose > 1) {
    udf_output(2, UDF_OUT, "\t\tmetadata partition of %u blocks, read through its %s\n",
                mapping->meta_blocks.load(),
                main_node ? "metadata file" : "mirror");
    dump_extents("extents", mapping->meta_extents);
    if (both) dump_extents("mirror extents", mapping->meta_mirror_extents);
  }

  // Writing needs every copy, the bitmap and units that can place blocks.
  const uint64_t limit = partition_blocks(lv, under);
  std::string why;
  bool units_ok = p.alloc_unit > 0 && p.alloc_unit <= limit &&
                  p.align_unit > 0 && p.align_unit <= limit;
  if (!units_ok) {
    udf_output(0, UDF_ERR, "UDF: metadata partition of partition reference %d has an "
                 "allocation unit of %u and an alignment unit of %u blocks; "
                 "it cannot be written\n",
                 ref, p.alloc_unit, p.align_unit);
  }
  bool bitmap_ok = load_bitmap(lv, mapping, under, &why);
  if (!bitmap_ok)
    udf_output(0, UDF_ERR, "UDF: metadata bitmap file of partition reference %d: %s; "
                 "it cannot be written\n",
                 ref, why.c_str());
  *writable_ok = units_ok && bitmap_ok && room && main_node &&
                 (!p.duplicate || both);
  return 0;
}
