// The library context: the state that mounting builds and that used to be
// process-wide, in one record, so that one process can mount, dismount
// and mount again, and two contexts do not see each other's volumes.
//
// Each layer keeps its part as a record of its own and the context owns
// them: the disc layer's test seams (udf_disc_env, udf_disc.h) and the
// volume layer's lists of volume sets, mountpoints and mounted discs
// (udf_volume_lists, udf_volume.h).  A disc mounted in a context refers
// to the context's udf_disc_env, which leads the volume layer to the
// lists (udf_lists_of), so no code below reaches a context through a
// global.
//
// Mounting without a context (udf_mount_disc without one) uses the
// default parts of each layer (udf_disc_default_env, udf_default_lists),
// which the library never tears down (udf_free_volume_lists empties them
// on request).
//
// Still process-wide: the buffer cache with its writeback hook and its
// writeback thread (shared by every context; created by the first mount,
// freed by the teardown of a context that leaves it empty; each dismount
// stops the thread, the next mount starts it again), the output sink and
// udf_verbose (platform/output.h), and udf_mmc_busy_retries.
#pragma once

#include "udf/disc/udf_disc.h"
#include "udf/volume/udf_volume.h"

struct udf_context {
  udf_disc_env disc_env;   // the disc layer's part
  udf_volume_lists lists;  // the volume layer's part
};

// A new, empty context, owned by the caller (give it back with
// udf_context_destroy), or nullptr when out of memory.
udf_context* udf_context_create();

// Tears `ctx` down: frees every node, volume set, mountpoint and disc
// (with its sessions) of its lists, and then the buffer cache when it is
// left empty with its writeback thread stopped (udf_bufcache_destroy).
// Every pointer into the context's trees is invalid afterwards.
// nullptr: does nothing.
// REQUIRES: every disc of the context dismounted (udf_dismount_disc).
void udf_context_destroy(udf_context* ctx);

// Frees what `lists` hold, as udf_context_destroy does, and leaves them
// empty; the buffer cache is left alone.  For the default lists of a
// program or a test that mounted without a context.
// REQUIRES: every disc of the lists dismounted.
void udf_free_volume_lists(udf_volume_lists* lists);
