// Mount and dismount of a disc; see udf_mountdisc.h.
#include "udf/mount/udf_mountdisc.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "udf/disc/udf_session_cache.h"
#include "udf/ondisc/ecma167.h"
#include "udf/disc/udf_disc.h"
#include "udf/ondisc/udf_dump.h"
#include "udf/file/udf_dump_tree.h"
#include "udf/ondisc/udf_endian.h"
#include "udf/mount/udf_mount.h"
#include "udf/mount/udf_sync.h"
#include "udf/cache/udf_bufcache.h"
#include "udf/volume/udf_dump_volume.h"
#include "udf/volume/udf_vds.h"
#include "platform/output.h"
#include "udf/volume/udf_volume.h"
#include "udf/cache/udf_writeback.h"

using bytes = std::span<const uint8_t>;

namespace {

bool on_disc(const udf_partition* p, const udf_discinfo* disc) {
  return p->session && p->session->disc == disc;
}

void dump_volset_id(const udf_volumeset* set) {
  if (!set->primaries) return;
  bytes pvd = set->primaries->pvd;
  udf_dump_dstring(nullptr,
                   udf_subspan(pvd, PVD_OFF_VOLSET_ID, PVD_VOLSET_ID_SIZE),
                   udf_subspan(pvd, PVD_OFF_DESC_CHARSET, UDF_CHARSPEC_SIZE));
}

// True when a partition of `older` on the disc, read from an earlier
// session row, ends after a partition of `newer` begins.
bool supersedes(const udf_volumeset* newer, const udf_volumeset* older,
                const udf_discinfo* disc) {
  for (const udf_partition* p = newer->partitions.get(); p; p = p->next.get()) {
    if (!on_disc(p, disc)) continue;
    uint64_t p_start = get_le32(p->pd, PD_OFF_START);
    for (const udf_partition* q = older->partitions.get(); q;
         q = q->next.get()) {
      if (!on_disc(q, disc)) continue;
      uint64_t q_start = get_le32(q->pd, PD_OFF_START);
      uint64_t q_end = q_start + get_le32(q->pd, PD_OFF_LENGTH);
      if (std::max(p_start, q_start) < q_end &&
          q->session->session_num < p->session->session_num)
        return true;
    }
  }
  return false;
}

// Polls the drive once a second until it is ready, a bounded number of
// times: a drive that never answers must not hold the program forever.
void wait_until_ready(udf_discinfo* disc) {
  for (int i = 0; i < UDF_DISMOUNT_READY_POLLS; i++) {
    if (udf_disc_unit_ready(disc)) return;
    sleep(1);
  }
  udf_output(0, UDF_ERR, "UDF: drive not ready after %d seconds; going on\n",
             UDF_DISMOUNT_READY_POLLS);
}

}  // namespace

void udf_eliminate_predecessors(udf_discinfo* disc) {
  for (udf_volumeset* v = udf_lists_of(disc)->volumesets; v; v = v->next) {
    for (udf_volumeset* w = v->next; w; w = w->next) {
      if (w->obsolete || !supersedes(v, w, disc)) continue;
      w->obsolete = true;
      if (udf_verbose > 1) {
        udf_output(2, UDF_OUT, "\tVolume set ");
        dump_volset_id(v);
        udf_output(2, UDF_OUT, " is a newer version of volume set ");
        dump_volset_id(w);
        udf_output(2, UDF_OUT, "\n");
      }
      break;
    }
  }
}

int udf_mount_disc(const char* name, const char* range, int block_size,
                   int mnt_flags, udf_discinfo** out) {
  return udf_mount_disc(nullptr, name, range, block_size, mnt_flags, out);
}

int udf_mount_disc(udf_context* ctx, const char* name, const char* range,
                   int block_size, int mnt_flags, udf_discinfo** out) {
  if (!out) return EINVAL;
  *out = nullptr;
  // The cache of the context's volumes (or of the default lists); its
  // thread runs from each mount to the next dismount.
  udf_bufcache* bufcache = ctx ? ctx->lists.bufcache : udf_default_bufcache();
  if (!bufcache) return ENOMEM;
  udf_start_bufcache_thread(bufcache);

  udf_discinfo* disc = nullptr;
  int error = udf_open_disc(name, &disc);
  if (error) return error;
  if (ctx) disc->env = &ctx->disc_env;
  *out = disc;

  if (block_size) {
    error = udf_set_image_geometry(disc, block_size, 0);
    if (error) return error;
  } else {
    // Without one, an image or plain disc is read in the sector size its
    // anchor is found in; one without any keeps the default, and its
    // search below finds nothing.
    udf_find_sector_size(disc);
  }
  // A writer keeps every other writer off the disc until it is closed; a
  // reader is only warned when one is at work.
  error = udf_lock_disc(disc,
                        !(mnt_flags & UDF_MNT_RDONLY) && disc->recordable);
  if (error) return error;
  error = udf_read_anchors(disc);
  if (error) return error;
  if (udf_verbose) udf_dump_disc(disc);

  if (range) {
    udf_output(1, UDF_OUT, "Selecting UDF sessions '%s' as specified\n", range);
    udf_select_sessions(disc, range);  // a bad text is reported there
    if (udf_verbose) udf_dump_disc(disc);
  } else {
    // The volumes of a multi-session disc are those of its last complete
    // session: an earlier session's anchor and sequences never meet a
    // later session's VAT.
    udf_select_last_session(disc);
  }
  if (disc->num_udf_sessions == 0) return 0;

  // Nothing is ever synced to a disc that is not recordable (its dismount
  // takes the read-only path), so changes to it would be lost: its
  // logical volumes are mounted read-only and refuse them instead.
  if (!disc->recordable)
    mnt_flags = (mnt_flags | UDF_MNT_RDONLY) & ~UDF_MNT_FORCE;

  udf_output(1, UDF_OUT, "Start mounting\n");
  udf_retrieve_volume_space(disc);
  udf_output(1, UDF_OUT, "\teliminating predescessors\n");
  udf_eliminate_predecessors(disc);
  udf_volume_lists* lists = udf_lists_of(disc);
  if (udf_verbose > 1) udf_dump_volumesets(udf_output_installed(), lists);
  udf_output(1, UDF_OUT, "\tretrieving logical volume dependencies\n");
  udf_retrieve_logvol_dependencies(disc, mnt_flags);
  if (udf_verbose > 1) udf_dump_volumesets(udf_output_installed(), lists);

  disc->next_disc = lists->discs;
  lists->discs = disc;
  return 0;
}

int udf_dismount_disc(udf_discinfo* disc) {
  if (!disc) return 0;
  udf_output(1, UDF_OUT, "Dismounting disc\n");
  int result = 0;
  if (disc->recordable) {
    // Everything changed goes to the medium first; its failures are
    // reported by the sync and leave the volumes recorded open.
    udf_output(1, UDF_OUT, "\tsyncing disc\n");
    result = udf_sync_disc(disc);
    udf_output(1, UDF_OUT, "\twait for syncing disc to idle\n");
    wait_until_ready(disc);
    udf_stop_bufcache_thread(udf_lists_of(disc)->bufcache);
    udf_output(1, UDF_OUT, "\tsignal disc its finished with writing\n");
    int error = udf_sync_disc_cache(disc);
    if (!result) result = error;
    udf_output(1, UDF_OUT, "\twait for final disc idling\n");
    wait_until_ready(disc);
    udf_output(1, UDF_OUT, "\tclose device\n");
  } else {
    udf_output(1, UDF_OUT, "\tdismounting readonly disc\n");
    udf_stop_bufcache_thread(udf_lists_of(disc)->bufcache);
  }
  udf_close_disc(disc);
  return result;
}
