// Whether a mounted logical volume may be changed: the decision the mount
// makes from its flags, the volume's integrity and what its medium and
// descriptors allow.
#pragma once

#include "udf/volume/udf_volume.h"

// Decides whether the logical volume may be changed: not with
// UDF_MNT_RDONLY in `mnt_flags`, nor with an open integrity unless
// UDF_MNT_FORCE is given, and always with UDF_MNT_FORCE otherwise.  A
// volume the flags let be written stays read-only all the same, with one
// message on stderr ("UDF: <reason>; mounted read-only...: " and its
// name), when its medium forbids writing: it is write-once (a virtual
// mapping, or a sequential disc: its VAT cannot be written), its LVD or a
// file set descriptor sets the hard write-protect flag of its domain
// identifier, or the soft one without UDF_MNT_FORCE (with it, a warning),
// or its partition, its integrity sequence or a volume descriptor
// sequence its anchor names ends beyond the end of the disc.  Sets
// `writable` of the logical volume and of each of its mountpoints.
// Always 0.
// REQUIRES: the file sets were read (their descriptors carry flags).
int udf_check_writable_filesets(udf_log_vol* log_vol, int mnt_flags);

