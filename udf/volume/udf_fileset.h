// The file sets of a logical volume: reading its file set descriptor
// sequence when it is mounted and registering each file set as a
// mountpoint of the volume tree.  The directory nodes of a file set are
// built above, by the mount (udf/mount/udf_mount.h).
//
// Nothing read is trusted: the sequence is walked through its next
// extents at most UDF_MAX_FILESET_DESCRIPTORS steps and never back to a
// place it has been.
#pragma once

#include <cstdint>
#include <vector>

#include "udf/volume/udf_volume.h"

// The most descriptors a file set descriptor sequence may hold, next
// extents followed included.  Real sequences hold a handful; a longer
// chain is taken to be a loop.
inline constexpr int UDF_MAX_FILESET_DESCRIPTORS = 1000;

// Reads the file set descriptor sequence named by the LVD and registers
// each file set descriptor in it (udf_register_fsd), up to a terminator
// or an unrecorded block.  At udf_verbose > 1 each extent and the end are
// reported on stdout, at udf_verbose > 2 each descriptor is dumped.
// Returns 0, or EIO when the sequence loops or is longer than
// UDF_MAX_FILESET_DESCRIPTORS (the file sets found before are kept).
// REQUIRES: log_vol->primary and its session set; log_vol linked in the
// tree.
int udf_read_fileset_sequence(udf_log_vol* log_vol);

// Registers a file set descriptor of log_vol (taken over): a descriptor
// that is not an FSD is reported and dropped; one whose file set number a
// mountpoint of log_vol has already replaces that mountpoint's FSD only
// when its file set descriptor number is higher; otherwise a new
// udf_mountpoint with it is pushed at the head of log_vol's mountpoints
// and of the lists' mountpoints, named by udf_volume_name.  No nodes are built.
// REQUIRES: log_vol->primary set (its PVD names the mountpoint).
void udf_register_fsd(udf_log_vol* log_vol, std::vector<uint8_t>&& fsd);

