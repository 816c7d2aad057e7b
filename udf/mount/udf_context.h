// The library context: the state that mounting builds and that used to be
// process-wide, in one record, so that one process can mount, dismount
// and mount again, and two contexts do not see each other's volumes.
//
// Each layer keeps its part as a record of its own and the context owns
// them: the disc layer's test seams (udf_disc_env, udf_disc.h) and the
// volume layer's lists of volume sets, mountpoints and mounted discs
// (udf_volume_lists, udf_volume.h), which carry the context's buffer
// cache (udf_bufcache.h) with its writeback thread and the file layer's
// writeout it was made with.  A disc mounted in a context refers to the
// context's udf_disc_env, which leads the volume layer to the lists
// (udf_lists_of) and a node, through its logical volume, to the cache
// (udf_bufcache_of), so no code below reaches a context through a
// global.  Each mount starts the cache's writeback thread, each dismount
// stops it.
//
// Mounting without a context (udf_mount_disc without one) uses the
// default parts of each layer (udf_disc_default_env, udf_default_lists
// with the default cache, udf_default_bufcache), which the library never
// tears down (udf_free_volume_lists empties the lists on request).
//
// Still process-wide, and installed by the programs: the output sink and
// udf_verbose (platform/output.h); and udf_mmc_busy_retries.
#pragma once

#include "udf/disc/udf_disc.h"
#include "udf/volume/udf_volume.h"

struct udf_context {
  udf_disc_env disc_env;   // the disc layer's part
  udf_volume_lists lists;  // the volume layer's part
};

// A new, empty context with its own buffer cache (writeback thread not
// started), owned by the caller (give it back with udf_context_destroy),
// or nullptr when out of memory.
udf_context* udf_context_create();

// Tears `ctx` down: ends the writeback thread of its buffer cache if it
// still runs (quietly, udf_end_bufcache_thread), frees every node, volume
// set, mountpoint and disc (with its sessions) of its lists, and then the
// cache (udf_bufcache_destroy).  Every pointer into the context's trees
// is invalid afterwards.  nullptr: does nothing.
// REQUIRES: every disc of the context dismounted (udf_dismount_disc), or
// never mounted.
void udf_context_destroy(udf_context* ctx);

// The buffer cache of the default lists (udf_default_lists), made with the
// file layer's writeout on the first call, as udf_context_create makes a
// context's; nullptr when out of memory.  Never freed by the library.
udf_bufcache* udf_default_bufcache();

// Frees what `lists` hold, as udf_context_destroy does, and leaves them
// empty; the buffer cache is left alone.  For the default lists of a
// program or a test that mounted without a context.
// REQUIRES: every disc of the lists dismounted.
void udf_free_volume_lists(udf_volume_lists* lists);
