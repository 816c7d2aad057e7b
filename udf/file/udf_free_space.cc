// A logical volume's free space on the medium; see udf_free_space.h.
#include "udf/file/udf_free_space.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <span>
#include <vector>

#include "udf/file/udf_space_alloc.h"
#include "udf/file/udf_node_writeout.h"
#include "udf/file/udf_space_bitmap.h"
#include "udf/file/udf_space_table.h"
#include "udf/ondisc/ecma167.h"
#include "udf/ondisc/udf_create.h"
#include "udf/ondisc/udf_dump.h"
#include "udf/ondisc/udf_endian.h"
#include "udf/ondisc/udf_tag.h"
#include "platform/output.h"
#include "udf/ondisc/udf_vol_desc.h"
#include "udf/volume/udf_integrity.h"
#include "udf/volume/udf_logvol_io.h"
#include "udf/volume/udf_translate.h"

using bytes = std::span<const uint8_t>;

namespace {

// Reads the space bitmap at ad.lb_num of mapping `vpart` (the unallocated
// one, or with `freed` the freed one) into the partition's list, space
// count and kept descriptor.  One that cannot be read, or holds no SBD,
// is reported and makes the logical volume and its mountpoints read-only.
// Returns 0 or the error.
int read_space_bitmap(udf_log_vol* lv, int vpart, udf_partition* partition,
                       const udf_ad& ad, bool freed) {
  udf_partition_space_guard space(partition);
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
      udf_output(
          3, UDF_OUT,
          freed ? "\tFreed space bitmap\n" : "\tUnalloced space bitmap\n");
      udf_dump_descriptor(sbd);
    }
    error = udf_bitmap_to_freelist(&list, sbd, lv->lb_size, part_blocks,
                                   &free_bytes);
  }
  if (error) {
    udf_output(0, UDF_ERR,
               freed ? "While reading in freed space bitmap : %s\n"
                     : "While reading in unallocated space bitmap : %s\n",
               std::strerror(error));
    // Without its bitmap the partition shows no free space, and a sync
    // would record just that: a new, empty bitmap in place of the one
    // that could not be read, every free block lost for good.  Nothing is
    // written to such a volume.
    if (lv->writable)
      udf_output(0, UDF_OUT,
                 "\t\t\t*** marked read-only due to unreadable space "
                 "bitmap ***\n");
    lv->writable = false;
    for (udf_mountpoint* mp = lv->mountpoints.get(); mp;
         mp = mp->logvol_next.get())
      mp->writable = false;
    return error;
  }
  if (freed) {
    partition->freed_space = free_bytes;
    partition->freed_space_bitmap = std::move(sbd);
    udf_output(2, UDF_OUT, "\t\tPhysical partition's freed space : %llu\n",
               static_cast<unsigned long long>(free_bytes));
  } else {
    partition->unalloc_space = free_bytes;
    partition->unalloc_space_bitmap = std::move(sbd);
    udf_output(2, UDF_OUT,
               "\t\tPhysical partition's unallocated space : %llu\n",
               static_cast<unsigned long long>(free_bytes));
  }
  return 0;
}

// The extent of a space table or bitmap in a PD's partition header.
struct space_ad {
  uint32_t len = 0;
  uint32_t lb_num = 0;
};
space_ad pd_space(std::span<const uint8_t> pd, size_t off) {
  return space_ad{get_le32(pd, off) & UDF_EXT_LEN_MASK, get_le32(pd, off + 4)};
}

// Writes one space bitmap of `partition` (unallocated or freed) at the
// block the PD names, through mapping `vpart_num`.
int write_bitmap(udf_log_vol* lv, int vpart_num, udf_partition* partition,
                 const space_ad& ad, bool freed) {
  std::vector<uint8_t>& sbd =
      freed ? partition->freed_space_bitmap : partition->unalloc_space_bitmap;
  // Free space kept as freed space is allocated from the unallocated
  // list (udf_space_table.h); other freed space is written back as read.
  udf_alloc_list& list = freed && !partition->free_space_is_freed
                             ? partition->freed_space_list
                             : partition->unalloc_space_list;
  if (sbd.empty()) {
    udf_output(0, UDF_OUT,
               freed ? "Warning: creating empty freed space bitmap for "
                       "partition's is gone\n"
                     : "Warning: creating empty unallocated space bitmap for "
                       "partition's is gone\n");
    uint32_t ss = lv->sector_size ? lv->sector_size : lv->lb_size;
    uint64_t bits = ss ? partition->part_length / ss : 0;
    if (bits > UINT32_MAX) bits = UINT32_MAX;
    int error = udf_create_empty_space_bitmap(
        lv->lb_size, udf_tag_version(partition->pd),
        static_cast<uint32_t>(bits), &sbd);
    if (error) return error;
  }

  int error;
  {
    udf_partition_space_guard space(partition);
    error = udf_freelist_to_bitmap(&list, sbd, lv->lb_size);
  }
  if (error) {
    // The bitmap on the medium would claim blocks free that are in use.
    udf_output(0, UDF_ERR, "UDF: %s space bitmap not written : %s\n",
               freed ? "freed" : "unallocated", strerror(error));
    return error;
  }

  if (udf_verbose > 2) {
    udf_output(3, UDF_OUT,
               freed ? "\tWriteout freed space bitmap\n"
                     : "\tWriteout unallocated space bitmap\n");
    udf_set_tag_crc(sbd);
    udf_dump_descriptor(sbd);
  }
  udf_wrcallback record = udf_logvol_wrcallback(lv);
  record.function = udf_space_table_written;
  error = udf_write_logvol_descriptor(
      lv, vpart_num, ad.lb_num,
      freed ? "Freed space bitmap" : "Unallocated space bitmap", sbd, &record);
  if (error)
    udf_output(0, UDF_ERR, "UDF: %s space bitmap not written : %s\n",
               freed ? "freed" : "unallocated", strerror(error));
  return error;
}

// Writes the space bitmap of metadata mapping `m` into its bitmap file,
// whose data is one run of blocks of the partition beneath (a bitmap
// file in pieces is not written: its metadata partition is not writable).
int write_meta_bitmap(udf_log_vol* lv, udf_part_mapping* m,
                      udf_partition* partition) {
  if (!m->meta_bitmap_node || m->meta_space_bitmap.empty()) return 0;
  // A grown metadata file: its entries first (the bitmap counts the new
  // blocks).
  if (m->meta_files_changed.exchange(false)) {
    for (udf_node* n : {m->meta_node, m->meta_mirror_node}) {
      if (!n) continue;
      int error = sync_udf_node(n, "Metadata file");
      if (error) {
        m->meta_files_changed = true;
        return error;
      }
    }
  }
  udf_allocentry first{};
  bool one_run;
  {
    udf_node* bitmap = m->meta_bitmap_node;
    udf_node_alloc_guard alloc(bitmap);
    one_run = !bitmap->extents.empty() &&
              bitmap->extents.front().type == UDF_EXT_RECORDED &&
              bitmap->extents.front().len >= m->meta_space_bitmap.size();
    if (one_run) first = bitmap->extents.front();
  }
  if (!one_run) {
    udf_output(0, UDF_ERR,
               "UDF: metadata bitmap not written: its file is not one run "
               "of blocks\n");
    return EIO;
  }
  int error;
  {
    udf_partition_space_guard space(partition);
    error = udf_freelist_to_bitmap(&m->meta_space_list, m->meta_space_bitmap,
                                   lv->lb_size);
  }
  if (error) {
    udf_output(0, UDF_ERR, "UDF: metadata bitmap not written : %s\n",
               strerror(error));
    return error;
  }
  udf_wrcallback record = udf_logvol_wrcallback(lv);
  record.function = udf_space_table_written;
  error = udf_write_logvol_descriptor(lv, m->meta_under, first.lb_num,
                                      "Metadata bitmap", m->meta_space_bitmap,
                                      &record);
  if (error)
    udf_output(0, UDF_ERR, "UDF: metadata bitmap not written : %s\n",
               strerror(error));
  return error;
}

}  // namespace

int udf_retrieve_space_tables(udf_log_vol* lv) {
  int result = 0;
  auto note = [&result](int error) {
    if (!result) result = error;
  };
  for (udf_part_mapping* m = lv->part_mappings.get(); m; m = m->next.get()) {
    udf_partition* partition = nullptr;
    if (udf_logvol_vpart_to_partition(lv, m->vpart_num, nullptr, &partition))
      continue;
    udf_output(2, UDF_OUT, "\tFor partition mapping %d->%d\n", m->vpart_num,
               m->part_num);
    // The tables lie in the partition's own blocks: a virtual mapping
    // would look them up through the VAT and read something else.
    if (m->type != UDF_PART_MAP_PHYS && m->type != UDF_PART_MAP_SPARABLE)
      continue;
    bytes pd = partition->pd;
    udf_ad t = udf_pd_space(pd, PD_OFF_UNALLOC_TABLE);
    const int v = m->vpart_num;
    if (t.len) note(udf_load_space_table(lv, v, partition, t, false));
    t = udf_pd_space(pd, PD_OFF_UNALLOC_BITMAP);
    if (t.len) note(read_space_bitmap(lv, v, partition, t, false));
    t = udf_pd_space(pd, PD_OFF_FREED_TABLE);
    if (t.len) note(udf_load_space_table(lv, v, partition, t, true));
    t = udf_pd_space(pd, PD_OFF_FREED_BITMAP);
    if (t.len) note(read_space_bitmap(lv, v, partition, t, true));
    udf_adopt_freed_space(partition);
  }
  udf_output(2, UDF_OUT, "\n");
  return result;
}

void udf_space_table_written(int event, udf_wrcallback* record, int error,
                             uint8_t* sector_data) {
  if (event != UDF_WRCALLBACK_EVENT_WRITE_FAILED) return;
  udf_output(0, UDF_ERR,
             "UDF error: sync tables write errors in syncnode not fixed!\n");
  udf_logvol_write_failed(event, record, error, sector_data);
}

int udf_write_space_tables(udf_log_vol* lv) {
  if (!lv) return EINVAL;
  // Lists that were never read would be written as a partition without
  // free space; ones that could not be read are not written at all.
  int result = udf_logvol_load_space(lv);
  if (result) return result;
  for (udf_part_mapping* m = lv->part_mappings.get(); m; m = m->next.get()) {
    udf_partition* partition = nullptr;
    if (udf_logvol_vpart_to_partition(lv, m->vpart_num, nullptr, &partition))
      continue;
    udf_output(2, UDF_OUT, "\tFor partition mapping %d->%d\n", m->vpart_num,
               m->part_num);
    if (m->type == UDF_PART_MAP_META) {
      int error = write_meta_bitmap(lv, m, partition);
      if (!result) result = error;
      continue;
    }
    // As at mount: the tables lie in the partition's own blocks, which
    // only physical and sparable mappings address directly.
    if (m->type != UDF_PART_MAP_PHYS && m->type != UDF_PART_MAP_SPARABLE)
      continue;
    std::span<const uint8_t> pd = partition->pd;
    udf_ad table = udf_pd_space(pd, PD_OFF_UNALLOC_TABLE);
    int error = table.len ? udf_write_space_table(lv, m->vpart_num, partition,
                                                  table, false)
                          : 0;
    if (!result) result = error;
    space_ad ad = pd_space(pd, PD_OFF_UNALLOC_BITMAP);
    error = ad.len ? write_bitmap(lv, m->vpart_num, partition, ad, false) : 0;
    if (!result) result = error;
    table = udf_pd_space(pd, PD_OFF_FREED_TABLE);
    error = table.len ? udf_write_space_table(lv, m->vpart_num, partition,
                                              table, true)
                      : 0;
    if (!result) result = error;
    ad = pd_space(pd, PD_OFF_FREED_BITMAP);
    error = ad.len ? write_bitmap(lv, m->vpart_num, partition, ad, true) : 0;
    if (!result) result = error;
  }
  udf_output(2, UDF_OUT, "\n");
  return result;
}

