// Logical volume sync: buffers and nodes out, then the space bitmaps, then
// a closed integrity descriptor once everything before it is on the
// medium.
#include "udf/mount/udf_sync.h"

#include <cerrno>
#include <cstdio>
#include <vector>

#include "udf/cache/udf_bufcache.h"
#include "udf/cache/udf_writeback.h"
#include "udf/disc/udf_session_cache.h"
#include "udf/file/udf_free_space.h"
#include "udf/file/udf_node.h"
#include "udf/file/udf_node_writeout.h"
#include "udf/file/udf_space_alloc.h"
#include "platform/output.h"
#include "udf/volume/udf_dump_volume.h"
#include "udf/volume/udf_integrity.h"
#include "udf/volume/udf_logvol_io.h"
#include "udf/volume/udf_volume.h"

namespace {

// The nodes on log_vol's dirty-node list, in list order.
std::vector<udf_node*> dirty_nodes(udf_log_vol* lv) {
  std::vector<udf_node*> nodes;
  udf_dirty_nodes_guard dirty(lv);
  for (udf_node* n = lv->dirty_nodes; n; n = n->dirty_next) nodes.push_back(n);
  return nodes;
}

// Dirty data and metadata buffers of log_vol in the buffer cache.
void dirty_buffers(const udf_log_vol* lv, int* data, int* metadata) {
  *data = *metadata = 0;
  udf_bufcache* bc = udf_bufcache_of(lv);
  if (!bc) return;
  udf_bufcache_guard lock(bc);
  for (udf_buf* b = bc->data_list.head; b; b = b->list_link.next)
    if (b->dirty && b->owner && udf_buf_node(b)->log_vol == lv) ++*data;
  for (udf_buf* b = bc->metadata_list.head; b; b = b->list_link.next)
    if (b->dirty && b->owner && udf_buf_node(b)->log_vol == lv)
      ++*metadata;
}

// Shows the nodes still to go of a count-down.
void count_down(int left) {
  if (!udf_verbose) return;
  udf_output(1, UDF_OUT, "\r%8d", left);
  udf_output_flush(UDF_OUT);
}
void clear_count(bool any) {
  if (any) udf_output(1, UDF_OUT, "\r                      \r");
}

// Failed writes of log_vol reported to write-callback records so far.
uint32_t write_failures(const udf_log_vol* lv) {
  return lv->write_failures.load();
}

}  // namespace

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
    if (round == 0) udf_output(1, UDF_OUT, "\t\tsyncing data\n");
    udf_bufcache_sync(udf_bufcache_of(lv), "Sync logvol");
    std::vector<udf_node*> nodes = dirty_nodes(lv);
    int left = static_cast<int>(nodes.size());
    for (udf_node* n : nodes) {
      count_down(left--);
      udf_wait_node_writeout(n, "Sync Logvol");
    }
    clear_count(!nodes.empty());

    if (round == 0) udf_output(1, UDF_OUT, "\t\tsyncing nodes\n");
    nodes = dirty_nodes(lv);
    left = static_cast<int>(nodes.size());
    for (udf_node* n : nodes) {
      count_down(left--);
      int error = sync_udf_node(n, "Sync Logvol");
      if (error && !result) result = error;
    }
    clear_count(!nodes.empty());

    // Writing nodes may have dirtied directory blocks and nodes again.
    udf_bufcache_sync(udf_bufcache_of(lv), "Sync logvol");
    dirty_buffers(lv, &dirty_data, &dirty_meta);
    if (result || (dirty_data == 0 && dirty_meta == 0 && dirty_nodes(lv).empty()))
      break;
  }
  if (dirty_data || dirty_meta || !dirty_nodes(lv).empty()) {
    udf_output(
        0, UDF_ERR,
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

  udf_output(1, UDF_OUT, "\t\tused/freed space tables\n");
  int error = udf_write_space_tables(lv);
  if (!result) result = error;

  // Everything written so far must be on the medium before a closed LVID
  // may say so.
  udf_sync_logvol_caches(lv);
  if (!result && write_failures(lv)) result = EIO;
  if (result) {
    udf_dump_logvol_name("UDF: not all changes reached the medium; left open: ",
                         lv, udf_output_err());
    return result;
  }
  return udf_close_logvol(lv);
}

int udf_sync_disc(udf_discinfo* disc) {
  int result = 0;
  for (udf_volumeset* set = udf_lists_of(disc)->volumesets; set;
       set = set->next) {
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
