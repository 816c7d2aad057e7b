// Rebuilding the free space of an open logical volume: see
// udf_space_rebuild.h.
#include "udf/file/udf_space_rebuild.h"

#include <cerrno>
#include <cstdio>
#include <set>

#include "udf/ondisc/ecma167.h"
#include "udf/file/udf_space_alloc.h"
#include "udf/ondisc/udf_dump.h"
#include "udf/file/udf_node.h"
#include "udf/ondisc/udf_tag.h"
#include "udf/volume/udf_dump_volume.h"
#include "udf/volume/udf_translate.h"
#include "udf/file/udf_tree_walk.h"
#include "platform/output.h"

namespace {

// Problems printed when a rebuild is refused.
constexpr size_t SHOWN_PROBLEMS = 10;

bool served(const udf_part_mapping* m) {
  return m->type == UDF_PART_MAP_PHYS || m->type == UDF_PART_MAP_SPARABLE;
}

// Marks the blocks of `used` in use in partition's unallocated list (the
// blocks the list covers; none lie beyond it to hand out) and returns how
// many of them were free.
// REQUIRES: partition_space_mutex held.
uint64_t take_used(udf_alloc_list& list, uint32_t B,
                   const std::map<uint32_t, uint64_t>& used, int* error) {
  const uint64_t list_blocks = udf_extent_list_length(list) / B;
  uint64_t taken = 0;
  for (const auto& [first, end] : used) {
    if (first >= list_blocks) break;
    uint64_t stop = std::min(end, list_blocks);
    udf_alloc_list::iterator from, to;
    *error = udf_split_extent_range(&list, B, uint64_t{first} * B,
                                    (stop - first) * B, &from, &to);
    if (*error) return taken;
    for (auto it = from; it != to; ++it) {
      if (it->type != UDF_EXT_FREE) continue;
      taken += it->len / B;
      it->type = UDF_EXT_RECORDED;
    }
  }
  udf_merge_extents(&list, B);
  return taken;
}

uint64_t free_bytes(const udf_alloc_list& list) {
  uint64_t n = 0;
  for (const udf_allocentry& e : list)
    if (e.type == UDF_EXT_FREE) n += e.len;
  return n;
}

}  // namespace

int udf_rebuild_free_space(udf_log_vol* lv, udf_rebuild_report* report) {
  udf_rebuild_report local;
  if (!report) report = &local;
  *report = udf_rebuild_report();
  if (!lv || lv->lb_size == 0) return EINVAL;
  const uint32_t B = lv->lb_size;
  // The lists to take the blocks out of.
  int error = udf_logvol_load_space(lv);
  if (error) return error;

  udf_tree_usage usage;
  error = udf_walk_tree_usage(lv, &usage);
  if (error) return error;
  report->problems = usage.problems_total;
  if (!usage.accounted()) {
    udf_dump_logvol_name("UDF: the tree of the open logical volume ", lv,
                         udf_output_err());
    udf_output(0, UDF_ERR, "cannot be walked whole (%llu problems):\n",
               static_cast<unsigned long long>(usage.problems_hiding_use));
    size_t shown = 0;
    for (const udf_walk_problem& p : usage.problems)
      if (p.hides_use && shown++ < SHOWN_PROBLEMS)
        udf_output(0, UDF_ERR, "\t%s\n", p.message.c_str());
    return EIO;
  }

  std::set<udf_partition*> partitions;
  for (udf_part_mapping* m = lv->part_mappings.get(); m; m = m->next.get()) {
    if (!served(m)) continue;
    udf_partition* p = nullptr;
    if (udf_logvol_vpart_to_partition(lv, m->vpart_num, nullptr, &p) || !p)
      continue;
    partitions.insert(p);
    auto used = usage.used.find(static_cast<uint16_t>(m->vpart_num));
    {
      udf_partition_space_guard space(p);
      if (used != usage.used.end())
        report->blocks_taken +=
            take_used(p->unalloc_space_list, B, used->second, &error);
      p->unalloc_space = free_bytes(p->unalloc_space_list);
    }
    if (error) return error;
  }
  // A metadata partition's own free space: entries and directories
  // written since the last sync may lie in blocks its bitmap records
  // free.
  for (udf_part_mapping* m = lv->part_mappings.get(); m; m = m->next.get()) {
    if (m->type != UDF_PART_MAP_META) continue;
    udf_partition* p = nullptr;
    if (udf_logvol_vpart_to_partition(lv, m->vpart_num, nullptr, &p) || !p)
      continue;
    auto used = usage.used.find(static_cast<uint16_t>(m->vpart_num));
    {
      udf_partition_space_guard space(p);
      if (used != usage.used.end())
        report->blocks_taken +=
            take_used(m->meta_space_list, B, used->second, &error);
      m->meta_unalloc_space = free_bytes(m->meta_space_list);
    }
    if (error) return error;
  }
  uint64_t total = 0;
  for (udf_partition* p : partitions) {
    udf_partition_space_guard space(p);
    total += p->unalloc_space;
  }
  lv->free_space = total;

  lv->num_files = usage.files;
  lv->num_directories = usage.directories;
  if (usage.max_unique_id >= lv->next_unique_id) {
    lv->next_unique_id = usage.max_unique_id;
    udf_next_unique_id(lv);
  }
  return 0;
}

int udf_recover_open_logvol(udf_log_vol* lv) {
  if (!lv || !lv->writable || lv->integrity != UDF_INTEGRITY_OPEN) return 0;
  // Free space that cannot be read has made the volume read-only, with
  // its own message: nothing is rebuilt then.
  int error = udf_logvol_load_space(lv);
  if (!lv->writable) return error;
  udf_output(1, UDF_OUT, "\t\t\trebuilding free space from the tree\n");
  udf_rebuild_report report;
  error = udf_rebuild_free_space(lv, &report);
  if (error) {
    udf_output(0, UDF_ERR,
               "WARNING: mounting logical volume READ-ONLY: its free "
               "space cannot be rebuilt from its tree; check it with "
               "udfck\n");
    lv->writable = false;
    for (udf_mountpoint* mp = lv->mountpoints.get(); mp;
         mp = mp->logvol_next.get())
      mp->writable = false;
    return error;
  }
  if (report.blocks_taken)
    udf_output(0, UDF_OUT,
               "UDF: %llu blocks in use were recorded free; taken out of the "
               "free space\n",
               static_cast<unsigned long long>(report.blocks_taken));
  if (report.problems)
    udf_output(0, UDF_OUT,
               "UDF: %llu names have no entry; check the volume with udfck\n",
               static_cast<unsigned long long>(report.problems));
  return 0;
}
