// Human-readable dumps of tagged descriptors and of their small field
// types (dstrings, regids, timestamps, long_ads, ICB tags, allocation
// descriptors, extended attributes), of a logical volume's identity and of
// a virtual allocation table.  The same dumps of records of the volume
// tree are udf/volume/udf_dump_volume.h.
//
// Every printer writes to the stream `out` (the standard output unless
// told otherwise); the one line that reports a descriptor kind without a
// dump, "\t\t(unimplemented dump)\n", goes to `err` (the error output).
//
// Descriptors are byte buffers holding what was read from the medium.
// Nothing here reads outside the span it is given: a field that lies
// beyond the buffer prints as zero, and every count, length and offset
// taken from the medium (map table length, number of allocation
// descriptors, L_EA, L_AD, L_IU, L_FI, table lengths) is clipped to the
// bytes present.  Text fields are printed up to their first zero byte or
// the end of the field, whichever comes first.
//
// None of these functions keeps a reference to its arguments; labels
// are fixed texts and must not be null unless a printer says so.  The
// text of udf_os_name lives in a per-thread static buffer, valid until the
// thread's next call.
#pragma once

#include <cstdint>
#include <span>

#include "platform/output.h"

struct udf_vat;

// Kinds of regid suffix for udf_dump_regid.
enum : int {
  UDF_REGID_DOMAIN = 1,          // UDF revision and write-protect flags
  UDF_REGID_UDF = 2,             // UDF revision and operating system
  UDF_REGID_IMPLEMENTATION = 3,  // operating system and raw suffix bytes
  UDF_REGID_APPLICATION = 4,     // raw suffix bytes (also any other kind)
  UDF_REGID_NAME_ONLY = 99,      // identifier alone
};

// Prints any tagged descriptor by its tag identifier: nothing for an
// all-zero tag (identifier and version 0), else the tag line, then either
// "\tBAD TAG" for a wrong tag checksum or the body and a line end.
void udf_dump_descriptor(std::span<const uint8_t> desc,
                         const udf_output_sink* out = udf_output_installed());

// Prints a dstring or file identifier field of field.size() bytes under
// `charspec` (64 bytes): decoded between backquotes when the charspec is
// OSTA compressed Unicode, else "(roughly) `...`" with the raw bytes after
// the first.  With a label (may be null) the label and a blank come first
// and a line end last.
void udf_dump_dstring(const char* label, std::span<const uint8_t> field,
                      std::span<const uint8_t> charspec,
                      const udf_output_sink* out = udf_output_installed());

// Prints label, the regid's identifier and its suffix decoded by `kind`
// (UDF_REGID_*), then its flags; always ends with a line end.
void udf_dump_regid(const char* label, std::span<const uint8_t> regid, int kind,
                    const udf_output_sink* out = udf_output_installed());

// The operating-system name of a regid suffix (UDF 2.01 6.3).  Returns a
// constant text or one formatted into a static buffer that the next call
// overwrites.
const char* udf_os_name(int os_class, int os_id);

// "label (YYYY MM DD at hh:mm:ss.cc.hh.uu)\n" of a 12-byte timestamp.
void udf_dump_timestamp(const char* label, std::span<const uint8_t> ts,
                        const udf_output_sink* out = udf_output_installed());

// "label at sector N within partion space P for L bytes\n" of a long_ad.
void udf_dump_long_ad(const char* label, std::span<const uint8_t> long_ad,
                      const udf_output_sink* out = udf_output_installed());

// The identity of a logical volume: volume set identifier and volume
// identifier of its primary volume descriptor `pvd` and the logical volume
// identifier of its logical volume descriptor `lvd`, joined by ":".  With
// a label (may be null) the label comes first and a line end last.
void udf_dump_logvol_name(const char* label, std::span<const uint8_t> pvd,
                          std::span<const uint8_t> lvd,
                          const udf_output_sink* out = udf_output_installed());

// The lines of a 20-byte ICB tag (ECMA-167 4/14.6).
void udf_dump_icb_tag(std::span<const uint8_t> icb_tag,
                      const udf_output_sink* out = udf_output_installed());

// A run of allocation descriptors of type `ad_type` (ICB flags & 3: short,
// long, extended, embedded) over the first `length` bytes of `ads`
// (clipped to ads.size()).
void udf_dump_alloc_descs(int ad_type, std::span<const uint8_t> ads,
                          uint64_t length,
                          const udf_output_sink* out = udf_output_installed());

// An extended attribute header descriptor at the start of `area` and the
// attributes after it, over `length` bytes of the area (clipped to
// area.size()).
void udf_dump_ea_header(std::span<const uint8_t> area, uint64_t length,
                        const udf_output_sink* out = udf_output_installed());

// A virtual allocation table as parsed by udf_parse_vat (udf_vol_desc.h):
// the UDF 2.00 header or the older trailer, then every entry.  The VAT's
// buffer must stay alive during the call.
void udf_dump_vat(const udf_vat& vat,
                  const udf_output_sink* out = udf_output_installed());
