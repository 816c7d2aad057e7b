// Address translation through the partition mappings: see udf_translate.h.
#include "udf/volume/udf_translate.h"
#include "platform/output.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>

#include "udf/ondisc/ecma167.h"
#include "udf/ondisc/udf_endian.h"

// What udf_translate_vpart_offset stores until it succeeds.
static constexpr uint64_t UDF_BAD_ADDRESS = 0xFFFFFFFF;

int udf_logvol_vpart_to_partition(udf_log_vol* log_vol, int vpart_num,
                                  udf_part_mapping** mapping,
                                  udf_partition** partition) {
  if (mapping) *mapping = nullptr;
  if (partition) *partition = nullptr;

  // The partition reference comes from the medium (every long_ad carries
  // one): it must name a map that is really there.
  udf_part_mapping* m = nullptr;
  if (vpart_num >= 0 && vpart_num < log_vol->num_part_mappings) {
    for (m = log_vol->part_mappings.get(); m; m = m->next.get())
      if (m->vpart_num == vpart_num) break;
  }
  if (!m) {
    udf_output(0, UDF_OUT, "\t\t\tPartition number %d outside bounds!\n",
               vpart_num);
    return EINVAL;
  }

  udf_partition* p = nullptr;
  const udf_volumeset* set =
      log_vol->primary ? log_vol->primary->volumeset : nullptr;
  if (set) {
    for (p = set->partitions.get(); p; p = p->next.get())
      if (get_le16(p->pd, PD_OFF_PART_NUM) == m->part_num) break;
  }
  if (!p) {
    udf_output(0, UDF_OUT,
               "\t\t\tNo information known about partition %d yet!\n",
               m->part_num);
    udf_output(
        0, UDF_OUT,
        "\t\t\t\tPlease insert volume %d of this volumeset and try again\n",
        m->vol_seq_num);
    return ENOENT;
  }

  if (mapping) *mapping = m;
  if (partition) *partition = p;
  return 0;
}

// The replacement of the packet starting at block `packet` in the sparing
// table, or false when it is not relocated.  Only entries that the table
// both counts and holds are looked at.
static bool find_spared_packet(std::span<const uint8_t> table, uint64_t packet,
                               uint32_t* mapped) {
  if (table.size() < SPT_OFF_ENTRIES) return false;
  size_t count = std::min<size_t>(get_le16(table, SPT_OFF_RT_LEN),
                                  (table.size() - SPT_OFF_ENTRIES) /
                                      SPT_ENTRY_SIZE);
  for (size_t i = 0; i < count; i++) {
    size_t entry = SPT_OFF_ENTRIES + i * SPT_ENTRY_SIZE;
    if (get_le32(table, entry + SPT_ENTRY_OFF_ORIG) == packet) {
      *mapped = get_le32(table, entry + SPT_ENTRY_OFF_MAPPED);
      return true;
    }
  }
  return false;
}

static int bad_mapping(const udf_part_mapping* mapping) {
  udf_output(0, UDF_OUT, "Unsupported or bad mapping %d; can't translate\n",
             mapping->type);
  return EFAULT;
}

const udf_meta_extent* udf_meta_extent_of(
    std::span<const udf_meta_extent> extents, uint64_t block) {
  // The last extent starting at or below the block.
  auto it = std::upper_bound(
      extents.begin(), extents.end(), block,
      [](uint64_t b, const udf_meta_extent& e) { return b < e.start; });
  if (it == extents.begin()) return nullptr;
  --it;
  if (block - it->start >= it->count) return nullptr;
  return &*it;
}

// A block of a metadata partition through the extents of one copy of its
// metadata file, then through the mapping the file is recorded in.
static int translate_meta(const udf_log_vol* log_vol,
                          const udf_part_mapping* mapping,
                          const udf_partition* partition,
                          std::span<const udf_meta_extent> extents,
                          uint64_t offset, uint64_t* address,
                          uint64_t* contiguous) {
  const uint64_t B = log_vol->lb_size;
  if (B == 0) return bad_mapping(mapping);
  uint64_t n = offset / B, r = offset % B;
  const udf_meta_extent* e =
      n < mapping->meta_blocks.load() ? udf_meta_extent_of(extents, n) : nullptr;
  const udf_part_mapping* under = nullptr;
  for (const udf_part_mapping* m = log_vol->part_mappings.get(); m;
       m = m->next.get())
    if (m->vpart_num == mapping->meta_under) under = m;
  // The mount never names a metadata mapping as the one beneath: no
  // translation recurses more than once.
  if (!e || !under || under->type == UDF_PART_MAP_META) {
    udf_output(0, UDF_OUT, "\t\toffset %" PRIu64 " is outside the metadata partition!\n",
           offset);
    return EFAULT;
  }
  uint64_t in_extent = n - e->start;
  uint64_t under_offset = (e->lb_num + in_extent) * B + r;
  int error = udf_translate_vpart_offset(log_vol, under, partition,
                                         under_offset, address, contiguous);
  if (error) return error;
  *contiguous = std::min(*contiguous, (e->count - in_extent) * B - r);
  return 0;
}

int udf_translate_meta_mirror_offset(const udf_log_vol* log_vol,
                                     const udf_part_mapping* mapping,
                                     const udf_partition* partition,
                                     uint64_t offset, uint64_t* address,
                                     uint64_t* contiguous) {
  uint64_t ignored_address, ignored_contiguous;
  if (!address) address = &ignored_address;
  if (!contiguous) contiguous = &ignored_contiguous;
  *address = UDF_BAD_ADDRESS;
  *contiguous = 0;
  if (!mapping || !partition || mapping->type != UDF_PART_MAP_META ||
      mapping->meta_mirror_count.load() == 0)
    return EFAULT;
  return translate_meta(
      log_vol, mapping, partition,
      std::span<const udf_meta_extent>(mapping->meta_mirror_extents.data(),
                                       mapping->meta_mirror_count.load()),
      offset, address, contiguous);
}

int udf_translate_vpart_offset(const udf_log_vol* log_vol,
                               const udf_part_mapping* mapping,
                               const udf_partition* partition,
                               uint64_t offset, uint64_t* address,
                               uint64_t* contiguous) {
  uint64_t ignored_address, ignored_contiguous;
  if (!address) address = &ignored_address;
  if (!contiguous) contiguous = &ignored_contiguous;
  *address = UDF_BAD_ADDRESS;
  *contiguous = 0;
  if (!mapping || !partition) return EFAULT;

  const uint64_t sector_size = log_vol->sector_size;
  const uint64_t P = get_le32(partition->pd, PD_OFF_START) * sector_size;
  const uint64_t L = get_le32(partition->pd, PD_OFF_LENGTH) * sector_size;
  const uint64_t B = log_vol->lb_size;
  const int part_num = get_le16(partition->pd, PD_OFF_PART_NUM);

  // First, for every kind of mapping: the offset as given must lie inside
  // the (physical) partition.
  if (offset >= L) {
    udf_output(0, UDF_OUT, "\t\toffset %" PRIu64 " is outside partition %d!\n",
               offset, part_num);
    return EFAULT;
  }

  switch (mapping->type) {
    case UDF_PART_MAP_PHYS:
      *address = P + offset;
      *contiguous = L - offset;
      return 0;

    case UDF_PART_MAP_VIRTUAL: {
      if (B == 0) return bad_mapping(mapping);
      uint64_t n = offset / B, r = offset % B;
      // Virtual blocks exist only as far as the VAT has entries, and an
      // entry (read from the medium) must name a block of the partition.
      uint64_t in_vat = std::min<uint64_t>(mapping->vat_entries,
                                           mapping->vat.size() / 4);
      if (n >= in_vat) {
        udf_output(0, UDF_OUT,
                   "\t\toffset %" PRIu64 " is outside partition %d!\n", offset,
                   part_num);
        return EFAULT;
      }
      uint64_t phys = get_le32(mapping->vat, n * 4) * B + r;
      if (phys >= L) {
        udf_output(0, UDF_OUT,
                   "\t\toffset %" PRIu64 " is outside partition %d!\n", offset,
                   part_num);
        return EFAULT;
      }
      *address = P + phys;
      *contiguous = std::min(B - r, L - phys);
      return 0;
    }

    case UDF_PART_MAP_SPARABLE: {
      const uint64_t K = get_le16(mapping->map, SPMAP_OFF_PACKET_LEN);
      if (B == 0 || K == 0) return bad_mapping(mapping);
      uint64_t n = offset / B, r = offset % B;
      uint64_t packet = (n / K) * K, i = n % K;
      // The rest of the packet follows, from the byte within the block.
      uint64_t rest_of_packet = (K - i) * B - r;
      uint32_t mapped;
      if (find_spared_packet(mapping->sparing_table, packet, &mapped)) {
        // The replacement is given as a sector of the disc; the blocks
        // of the packet follow it.
        *address = static_cast<uint64_t>(mapped) * sector_size + i * B + r;
        *contiguous = rest_of_packet;
      } else {
        *address = P + offset;
        *contiguous = std::min(rest_of_packet, L - offset);
      }
      return 0;
    }

    case UDF_PART_MAP_META:
      return translate_meta(
          log_vol, mapping, partition,
          std::span<const udf_meta_extent>(mapping->meta_extents.data(),
                                           mapping->meta_extent_count.load()),
          offset, address, contiguous);

    default:
      return bad_mapping(mapping);
  }
}
