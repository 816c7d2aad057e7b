// The daemon's hold on the library: its library context, mounting the
// one image or device it serves in it, the file sets found on it, and
// dismounting and tearing the context down at the end.  This is the only
// unit of orbelfs that touches the library's context and process-wide
// state (udf_verbose, uscsi_verbose); the operations (fs_ops.h) see only
// the file sets handed out here.
//
// Everything runs in the daemon's one thread that works on the library.
#pragma once

#include <string>
#include <vector>

#include "udf/volume/udf_volume.h"

// What the command line asks of the mount.
struct fs_mount_request {
  std::string device;      // image file or device
  bool writable = false;   // -W
  bool force = false;      // -F: writable even when recorded open
  int block_size = 0;      // -b: imposed sector size, 0 for none
  std::string range;       // -r: session range
  bool have_range = false;
  int verbose = 0;         // -u: the library's verbosity
  bool scsi_verbose = false;
};

// One file set the mount shows: its name (the shell's mount name) and its
// mountpoint, whose root directory node is set.
struct fs_fileset {
  std::string name;
  udf_mountpoint* mountpoint = nullptr;
};

// Makes the daemon's context and mounts request.device in it with the
// library (udf_mount_disc), and collects
// the file sets that have a root directory, in the shell's order, into
// *filesets; *writable says whether any of them may be changed.  A
// read-only request leaves the disc read-only for good (nothing is ever
// written to it, and its dismount takes the read-only path).  Returns 0;
// ENOMEM without a context, or the mount's error ("orbelfs: <device>:
// <reason>" on stderr); ENODEV when the device holds no UDF file system;
// ENOENT when it holds no file set with a root directory.  After an error
// the disc is closed again and the context torn down.
// REQUIRES: called once, before any operation.
int fs_mount(const fs_mount_request& request,
             std::vector<fs_fileset>* filesets, bool* writable);

// Syncs and dismounts every disc mounted (udf_dismount_disc, as the
// shell's quit does), then tears the context down: every file set handed
// out is gone.  Returns true when each one was dismounted with its
// volumes recorded closed (or had nothing to write); false when a sync
// failed (its volumes stay recorded open, and the sync said why on
// stderr).  A second call does nothing and returns the first result.
// REQUIRES: no operation runs or follows (fs_ops_destroy calls it last).
bool fs_dismount();
