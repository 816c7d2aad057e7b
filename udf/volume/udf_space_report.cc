// A logical volume's space; see udf_space_report.h.
#include "udf/volume/udf_space_report.h"

#include <cerrno>
#include <new>

#include "udf/ondisc/ecma167.h"
#include "udf/ondisc/udf_endian.h"
#include "udf/volume/udf_translate.h"

int udf_logvol_space_report(udf_log_vol* log_vol, udf_logvol_space* space) {
  if (!log_vol || !space) return EINVAL;
  *space = udf_logvol_space{};
  std::span<const uint8_t> lvd(log_vol->lvd);
  space->lv_id = udf_subspan(lvd, LVD_OFF_LV_ID, LVD_LV_ID_SIZE);
  space->lv_charset = udf_subspan(lvd, LVD_OFF_DESC_CHARSET, UDF_CHARSPEC_SIZE);
  space->lb_size = log_vol->lb_size;
  // The partitions' figures come from their space tables and bitmaps.  A
  // failure to read them has been reported and leaves the partition
  // without free space, as the report then shows.
  udf_logvol_load_space(log_vol);
  try {
    for (udf_part_mapping* m = log_vol->part_mappings.get(); m;
         m = m->next.get()) {
      udf_partition* partition = nullptr;
      if (udf_logvol_vpart_to_partition(log_vol, m->vpart_num, nullptr,
                                        &partition))
        continue;
      udf_partition_space row;
      row.vpart_num = m->vpart_num;
      row.type = m->type;
      row.size = partition->part_length;
      {
        udf_partition_space_guard space(partition);
        row.unallocated = partition->unalloc_space;
        row.freed = partition->freed_space;
      }
      space->partitions.push_back(row);
    }
  } catch (const std::bad_alloc&) {
    space->partitions.clear();
    return ENOMEM;
  }
  space->total = log_vol->total_space;
  space->free = log_vol->free_space;
  space->awaiting = log_vol->await_alloc_space;
  return 0;
}
