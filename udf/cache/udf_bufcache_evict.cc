// Dropping a file's clean blocks; see udf_bufcache_evict.h.
#include "udf/cache/udf_bufcache_evict.h"

#include "udf/cache/udf_bufcache.h"

void udf_release_file_buffers(udf_buf_owner* node) {
  udf_bufcache* bc = node ? node->buf_cache() : nullptr;
  if (!bc) return;
  {
    udf_bufcache_guard lock(bc);
    udf_node_buf_guard buf_lock(node);
    for (udf_buf* b = node->bufs; b;) {
      // Taken first, because detaching unlinks b and freeing ends its life.
      udf_buf* next = b->node_link.next;
      if (!b->dirty && !b->awaiting_alloc && !b->in_writeout) {
        udf_bufcache_detach_buf(node, b);
        udf_bufcache_free_buf(b);
      }
      b = next;
    }
  }
  // Sent once both guards have ended, so a woken allocator does not find bufcache_lock held here;
  // sent even when nothing was freed.
  udf_cond_signal(&bc->release_cond);
}
