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

// Only these two mapping types use block numbers that count from the start of the partition
// itself, as its unallocated list does. Virtual and metadata references number their blocks
// differently.
bool served(const udf_part_mapping* m) {
  return m->type == UDF_PART_MAP_PHYS || m->type == UDF_PART_MAP_SPARABLE;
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
  // Set before the refusal below, so the caller gets the count together with EIO.
  report->problems = usage.problems_total;
  // No list has been touched up to this point, so a refused tree leaves the free space as it was
  // loaded.
  if (!usage.accounted()) {
    udf_dump_logvol_name("UDF: the tree of the open logical volume ", lv,
                         udf_output_err());
    udf_output(0, UDF_ERR, "cannot be walked whole (%llu problems):\n",
               static_cast<unsigned long long>(usage.problems_hiding_use));
    // Counts only problems that hide use. Names without an entry are skipped and do not use up the
    // ten lines.
    size_t shown = 0;
    for (const udf_walk_problem& p : usage.problems)
      if (p.hides_use && shown++ < SHOWN_PROBLEMS)
        udf_output(0, UDF_ERR, "\t%s\n", p.message.c_str());
    return EIO;
  }

  // A set, because two mappings may lead to the same partition, whose free bytes must enter the
  // total once.
  std::set<udf_partition*> partitions;
  for (udf_part_mapping* m = lv->part_mappings.get(); m; m = m->next.get()) {
    if (!served(m)) continue;
    udf_partition* p = nullptr;
    if (udf_logvol_vpart_to_partition(lv, m->vpart_num, nullptr, &p) || !p)
      continue;
    partitions.insert(p);
    // Usage is keyed by partition reference. A reference nothing was claimed in has no key, and
    // then only the byte count is redone.
    auto used = usage.used.find(static_cast<uint16_t>(m->vpart_num));
    {
      udf_partition_space_guard space(p);
      if (used != usage.used.end())
        report->blocks_taken +=
            udf_extent_list_take_used(&p->unalloc_space_list, B, used->second,
                                      &error);
      // Counted afresh from the list before the error is looked at, so count and list agree even
      // when taking blocks out stopped midway.
      p->unalloc_space = udf_extent_list_free_bytes(p->unalloc_space_list);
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
            udf_extent_list_take_used(&m->meta_space_list, B, used->second,
                                      &error);
      // This list belongs to the mapping, but the lock held is that of the partition beneath.
      m->meta_unalloc_space = udf_extent_list_free_bytes(m->meta_space_list);
    }
    if (error) return error;
  }
  // Metadata free space is left out of the total: it lies in the metadata file's extents, which
  // are already in use in the partition beneath.
  uint64_t total = 0;
  for (udf_partition* p : partitions) {
    udf_partition_space_guard space(p);
    total += p->unalloc_space;
  }
  lv->free_space = total;

  lv->num_files = usage.files;
  lv->num_directories = usage.directories;
  // Equality counts too, as the next ID handed out would then repeat one in use. The field is set
  // to the highest ID found and udf_next_unique_id steps past it.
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
  // Tests the flag rather than the error. If the volume is still writable, the rebuild goes on and
  // its own result decides.
  if (!lv->writable) return error;
  udf_output(1, UDF_OUT, "\t\t\trebuilding free space from the tree\n");
  udf_rebuild_report report;
  error = udf_rebuild_free_space(lv, &report);
  if (error) {
    udf_output(0, UDF_ERR,
               "WARNING: mounting logical volume READ-ONLY: its free "
               "space cannot be rebuilt from its tree; check it with "
               "udfck\n");
    // The volume and each mountpoint carry their own writable flag, so all of them have to be
    // cleared.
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
  // After a successful rebuild these can only be names without an entry, since any other problem
  // refuses it.
  if (report.problems)
    udf_output(0, UDF_OUT,
               "UDF: %llu names have no entry; check the volume with udfck\n",
               static_cast<unsigned long long>(report.problems));
  return 0;
}
