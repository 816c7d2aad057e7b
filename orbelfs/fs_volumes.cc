// The daemon's use of the library's globals; see fs_volumes.h.
#include "orbelfs/fs_volumes.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/uscsi.h"
#include "udf/disc/udf_disc.h"
#include "udf/mount/udf_context.h"
#include "udf/mount/udf_mountdisc.h"
#include "platform/output.h"
#include "udf/volume/udf_volume.h"

namespace {

// Mount state shared by the functions below. fs_mount fills context, and give_up or fs_dismount
// destroys it and sets it back to null, which tells a later fs_dismount that no disc is left to
// close.
udf_context* context = nullptr;
bool dismounted = false;
// Starts true and only ever turns false, so one failed disc decides the result whatever the discs
// after it return.
bool dismount_result = true;

// Closes a disc whose mount is given up and tears the context down.
void give_up(udf_discinfo* disc) {
  if (disc) udf_close_disc(disc);
  udf_context_destroy(context);
  context = nullptr;
}

}  // namespace

int fs_mount(const fs_mount_request& request,
             std::vector<fs_fileset>* filesets, bool* writable) {
  filesets->clear();
  *writable = false;
  udf_verbose = request.verbose;
  uscsi_verbose = request.scsi_verbose ? 1 : 0;
  // The two flags are independent: a force request without writable passes both UDF_MNT_RDONLY and
  // UDF_MNT_FORCE.
  int flags = request.writable ? 0 : UDF_MNT_RDONLY;
  if (request.force) flags |= UDF_MNT_FORCE;
  const char* name = request.device.c_str();
  context = udf_context_create();
  if (!context) {
    fprintf(stderr, "orbelfs: %s: %s\n", name, strerror(ENOMEM));
    return ENOMEM;
  }
  udf_discinfo* disc = nullptr;
  int error = udf_mount_disc(context, name, request.have_range ? request.range.c_str()
                                                      : nullptr,
                             request.block_size, flags, &disc);
  if (error) {
    fprintf(stderr, "orbelfs: %s: %s\n", name, strerror(error));
    give_up(disc);
    return error;
  }
  if (disc->num_udf_sessions == 0) {
    fprintf(stderr, "orbelfs: %s: no UDF file system found\n", name);
    give_up(disc);
    return ENODEV;
  }
  // Nothing is ever written to a disc kept read-only.
  if (!request.writable) {
    disc->recordable = 0;
    disc->rewritable = 0;
  }
  for (udf_mountpoint* mp = context->lists.mountpoints; mp; mp = mp->next) {
    // A file set skipped here is not served, but its disc stays in the context's list and is still
    // dismounted at the end.
    if (!mp->rootdir_node || !mp->log_vol || mp->log_vol->broken) continue;
    // The mountpoint is borrowed from the context, so the pointer dies with it.
    filesets->push_back({mp->mount_name, mp});
    if (mp->writable && request.writable) *writable = true;
  }
  if (filesets->empty()) {
    fprintf(stderr, "orbelfs: %s: no file set with a root directory\n", name);
    // The disc is mounted by now, so it takes the full dismount instead of give_up. ENOENT is
    // returned even if that dismount fails.
    fs_dismount();
    return ENOENT;
  }
  return 0;
}

bool fs_dismount() {
  if (dismounted) return dismount_result;
  dismounted = true;
  if (!context) return dismount_result;
  for (udf_discinfo* disc = context->lists.discs; disc; disc = disc->next_disc)
    if (udf_dismount_disc(disc) != 0) dismount_result = false;
  udf_context_destroy(context);
  context = nullptr;
  fflush(stdout);
  return dismount_result;
}
