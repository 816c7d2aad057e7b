// Logical volume sync: buffers and nodes out, then the space bitmaps, then
// a closed integrity descriptor once everything before it is on the
// medium.
#include "udf/mount/udf_sync.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "udf/cache/udf_bufcache.h"
#include "udf/cache/udf_writeback.h"
#include "udf/disc/udf_session_cache.h"
#include "udf/file/udf_node.h"
#include "udf/file/udf_node_writeout.h"
#include "udf/file/udf_space_alloc.h"
#include "udf/file/udf_space_table.h"
#include "udf/ondisc/ecma167.h"
#include "udf/ondisc/udf_create.h"
#include "udf/ondisc/udf_dump.h"
#include "udf/ondisc/udf_endian.h"
#include "udf/ondisc/udf_tag.h"
#include "udf/ondisc/udf_verbose.h"
#include "udf/ondisc/udf_vol_desc.h"
#include "udf/volume/udf_dump_volume.h"
#include "udf/volume/udf_integrity.h"
#include "udf/volume/udf_logvol_io.h"
#include "udf/volume/udf_translate.h"
#include "udf/volume/udf_volume.h"

namespace {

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
    printf(freed ? "Warning: creating empty freed space bitmap for "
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

  udf_mutex_lock(&partition->partition_space_mutex);
  UDF_LOCK_NOTE(&partition->partition_space_mutex_desc, 1,
                "locked as &udf_partition->partition_space_mutex");
  int error = udf_freelist_to_bitmap(&list, sbd, lv->lb_size);
  UDF_LOCK_NOTE(&partition->partition_space_mutex_desc, 0,
                "unlocked as &udf_partition->partition_space_mutex");
  udf_mutex_unlock(&partition->partition_space_mutex);
  if (error) {
    // The bitmap on the medium would claim blocks free that are in use.
    fprintf(stderr, "UDF: %s space bitmap not written : %s\n",
            freed ? "freed" : "unallocated", strerror(error));
    return error;
  }

  if (udf_verbose > 2) {
    printf(freed ? "\tWriteout freed space bitmap\n"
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
    fprintf(stderr, "UDF: %s space bitmap not written : %s\n",
            freed ? "freed" : "unallocated", strerror(error));
  return error;
}

// The nodes on log_vol's dirty-node list, in list order.
std::vector<udf_node*> dirty_nodes(udf_log_vol* lv) {
  std::vector<udf_node*> nodes;
  udf_mutex_lock(&lv->dirty_nodes_mutex);
  for (udf_node* n = lv->dirty_nodes; n; n = n->dirty_next) nodes.push_back(n);
  udf_mutex_unlock(&lv->dirty_nodes_mutex);
  return nodes;
}

// Dirty data and metadata buffers of log_vol in the buffer cache.
void dirty_buffers(const udf_log_vol* lv, int* data, int* metadata) {
  *data = *metadata = 0;
  if (!udf_bufcache) return;
  UDF_BUFCACHE_LOCK();
  for (udf_buf* b = udf_bufcache->data_list.head; b; b = b->list_link.next)
    if (b->dirty && b->owner && udf_buf_node(b)->log_vol == lv) ++*data;
  for (udf_buf* b = udf_bufcache->metadata_list.head; b; b = b->list_link.next)
    if (b->dirty && b->owner && udf_buf_node(b)->log_vol == lv)
      ++*metadata;
  UDF_BUFCACHE_UNLOCK();
}

// Shows the nodes still to go of a count-down.
void count_down(int left) {
  if (!udf_verbose) return;
  printf("\r%8d", left);
  fflush(stdout);
}
void clear_count(bool any) {
  if (udf_verbose && any) printf("\r                      \r");
}

// Failed writes of log_vol reported to write-callback records so far.
uint32_t write_failures(const udf_log_vol* lv) {
  return lv->write_failures.load();
}

}  // namespace

void udf_space_table_written(int event, udf_wrcallback* record, int error,
                             uint8_t* sector_data) {
  if (event != UDF_WRCALLBACK_EVENT_WRITE_FAILED) return;
  fprintf(stderr, "UDF error: sync tables write errors in syncnode not fixed!\n");
  udf_logvol_write_failed(event, record, error, sector_data);
}

int udf_write_space_tables(udf_log_vol* lv) {
  if (!lv) return EINVAL;
  int result = 0;
  for (udf_part_mapping* m = lv->part_mappings.get(); m; m = m->next.get()) {
    udf_partition* partition = nullptr;
    if (udf_logvol_vpart_to_partition(lv, m->vpart_num, nullptr, &partition))
      continue;
    if (udf_verbose > 1)
      printf("\tFor partition mapping %d->%d\n", m->vpart_num, m->part_num);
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
  if (udf_verbose > 1) printf("\n");
  return result;
}

int udf_sync_logvol(udf_log_vol* lv) {
  if (!lv || !lv->writable || lv->broken ||
      lv->integrity == UDF_INTEGRITY_CLOSED)
    return 0;
  if (udf_verbose) udf_dump_logvol_name("\tsyncing ", lv);

  int result = 0;
  int dirty_data = 0, dirty_meta = 0;
  for (int round = 0; round < UDF_SYNC_MAX_ROUNDS; ++round) {
    // Every buffer written and waited for: each data block has its place
    // before the entries that record it are composed.
    if (udf_verbose && round == 0) printf("\t\tsyncing data\n");
    udf_bufcache_sync("Sync logvol");
    std::vector<udf_node*> nodes = dirty_nodes(lv);
    int left = static_cast<int>(nodes.size());
    for (udf_node* n : nodes) {
      count_down(left--);
      udf_wait_node_writeout(n, "Sync Logvol");
    }
    clear_count(!nodes.empty());

    if (udf_verbose && round == 0) printf("\t\tsyncing nodes\n");
    nodes = dirty_nodes(lv);
    left = static_cast<int>(nodes.size());
    for (udf_node* n : nodes) {
      count_down(left--);
      int error = sync_udf_node(n, "Sync Logvol");
      if (error && !result) result = error;
    }
    clear_count(!nodes.empty());

    // Writing nodes may have dirtied directory blocks and nodes again.
    udf_bufcache_sync("Sync logvol");
    dirty_buffers(lv, &dirty_data, &dirty_meta);
    if (result || (dirty_data == 0 && dirty_meta == 0 && dirty_nodes(lv).empty()))
      break;
  }
  if (dirty_data || dirty_meta || !dirty_nodes(lv).empty()) {
    fprintf(stderr,
            "Warning: after syncing logvol dirty counts != 0 (%d, %d); please "
            "contact author.\n",
            dirty_data, dirty_meta);
    if (!result) result = EIO;
  }

  // Blocks released since the last sync become free for new data once the
  // entries and directories that no longer use them are on the medium;
  // the space bitmap written next then records them free.
  if (!result && udf_sync_logvol_caches(lv) == 0 && !write_failures(lv))
    udf_release_held_lbs(lv);

  if (udf_verbose) printf("\t\tused/freed space tables\n");
  int error = udf_write_space_tables(lv);
  if (!result) result = error;

  // Everything written so far must be on the medium before a closed LVID
  // may say so.
  udf_sync_logvol_caches(lv);
  if (!result && write_failures(lv)) result = EIO;
  if (result) {
    udf_dump_logvol_name(
        "UDF: not all changes reached the medium; left open: ", lv, stderr);
    return result;
  }
  return udf_close_logvol(lv);
}

int udf_sync_disc(udf_discinfo* disc) {
  int result = 0;
  for (udf_volumeset* set = udf_volumesets; set; set = set->next) {
    if (set->obsolete) continue;
    for (udf_pri_vol* pv = set->primaries.get(); pv; pv = pv->next.get()) {
      if (!pv->session || pv->session->disc != disc) continue;
      for (udf_log_vol* lv = pv->logvols.get(); lv; lv = lv->next.get()) {
        int error = udf_sync_logvol(lv);
        if (error && !result) result = error;
      }
    }
  }
  return result;
}
