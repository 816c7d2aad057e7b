// The library context: see udf_context.h.
#include "udf/mount/udf_context.h"

#include <new>
#include <set>

#include "udf/cache/udf_bufcache.h"
#include "udf/cache/udf_writeback.h"
#include "udf/disc/udf_session_cache.h"
#include "udf/file/udf_file_write.h"
#include "udf/file/udf_node.h"

udf_context* udf_context_create() {
  auto* ctx = new (std::nothrow) udf_context();
  if (!ctx) return nullptr;
  ctx->lists.bufcache = udf_bufcache_create(udf_file_writeout());
  if (!ctx->lists.bufcache) {
    delete ctx;
    return nullptr;
  }
  ctx->disc_env.volume_env = &ctx->lists;
  return ctx;
}

udf_bufcache* udf_default_bufcache() {
  udf_volume_lists* lists = udf_default_lists();
  if (!lists->bufcache)
    lists->bufcache = udf_bufcache_create(udf_file_writeout());
  return lists->bufcache;
}

void udf_free_volume_lists(udf_volume_lists* lists) {
  // Every node once: a mountpoint's directories and a VAT node are also in
  // their logical volume's node hash.
  std::set<udf_node*> nodes;
  for (udf_volumeset* set = lists->volumesets; set; set = set->next)
    for (udf_pri_vol* p = set->primaries.get(); p; p = p->next.get())
      for (udf_log_vol* lv = p->logvols.get(); lv; lv = lv->next.get()) {
        for (udf_node* n : lv->node_hash)
          for (; n; n = n->hash_next) nodes.insert(n);
        for (udf_mountpoint* mp = lv->mountpoints.get(); mp;
             mp = mp->logvol_next.get()) {
          if (mp->rootdir_node) nodes.insert(mp->rootdir_node);
          if (mp->streamdir_node) nodes.insert(mp->streamdir_node);
        }
        for (udf_part_mapping* m = lv->part_mappings.get(); m;
             m = m->next.get())
          for (udf_node* n : {m->vat_node, m->meta_node, m->meta_mirror_node,
                              m->meta_bitmap_node})
            if (n) nodes.insert(n);
      }
  for (udf_node* n : nodes) dispose_udf_node(n);

  lists->mountpoints = nullptr;  // owned by their logical volumes
  while (udf_volumeset* set = lists->volumesets) {
    lists->volumesets = set->next;
    delete set;
  }
  while (udf_discinfo* disc = lists->discs) {
    lists->discs = disc->next_disc;
    while (udf_session* s = disc->sessions) {
      disc->sessions = s->next_session;
      delete s;
    }
    delete disc;
  }
}

void udf_context_destroy(udf_context* ctx) {
  if (!ctx) return;
  // The writeback thread (still running after a mount that failed, which
  // has no dismount) ends before the nodes whose buffers it writes go.
  udf_end_bufcache_thread(ctx->lists.bufcache);
  udf_free_volume_lists(&ctx->lists);
  // Every node is gone, and their buffers with them: only a buffer a
  // caller took and kept could be left, and would keep the cache.
  udf_bufcache_destroy(ctx->lists.bufcache);
  delete ctx;
}
