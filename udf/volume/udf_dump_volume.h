// Dumps of what a mount found in the volume tree: the summary of the
// volume sets marked alive, the list of a disc's UDF sessions with their
// anchors, a logical volume's identity and the VAT of a virtual mapping.
//
// Everything goes to `out` (the standard output unless told otherwise).
// The printers only read the volume tree; text taken from descriptors
// (identifiers, regids) is printed up to its first zero byte or the end
// of its field, never beyond.  None of them is thread-safe against a
// mount that changes the tree.
#pragma once

#include "platform/output.h"
#include "udf/disc/udf_disc.h"
#include "udf/volume/udf_volume.h"

// "UDF volume sets marked alive :" and one block per volume set of
// the disc's lists' volumesets that is not obsolete and has a primary volume:
// the set's identifier, volume and partition counts, each partition number
// (known or "Unknown partition"), each primary volume with its implementation
// and application identifiers, and each logical volume with its mappings
// (or "BROKEN").
void udf_dump_volumesets(const udf_output_sink* out = udf_output_installed(),
                         const udf_volume_lists* lists = udf_default_lists());

// "UDF Dump of disc in device ..." and which session rows hold a UDF
// session; above udf_verbose 1 also each UDF session's anchor.
void udf_dump_disc(const udf_discinfo* disc,
                   const udf_output_sink* out = udf_output_installed());

// udf_dump_logvol_name (udf_dump.h) for a logical volume of the volume
// tree: its primary volume's PVD and its own LVD (a missing primary
// prints empty identifiers).
void udf_dump_logvol_name(const char* label, const udf_log_vol* log_vol,
                          const udf_output_sink* out = udf_output_installed());

// The VAT loaded for a virtual mapping (its vat_buf, in the form that
// its `vat` view shows: entries after a header for the UDF 2.00 form, from
// the start for the old one).  Prints only the heading line when the
// buffer no longer parses as that form.
void udf_dump_vat(const udf_part_mapping* mapping,
                  const udf_output_sink* out = udf_output_installed());
