// What the descriptor fuzz target does with one input, shared with the
// replay of its regression inputs in the normal build.
//
// fuzz_one_descriptor takes the bytes as one descriptor read from the
// medium and runs every decoder that sees such bytes; dumps are printed
// to `sink`.  It returns an empty text, or what went wrong when a
// decoder's result breaks its contract (crashes and out-of-bounds reads
// are the sanitizers' to catch).
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>
#include <string>
#include <vector>

#include "udf/ondisc/udf_dump.h"
#include "udf/ondisc/udf_file_desc.h"
#include "udf/ondisc/udf_tag.h"
#include "udf/ondisc/udf_unicode.h"

// A decoded name must be usable as a host file name as it stands (UTF-8
// of at most 255 bytes, no '/' or NUL, not "." or ".."), and encoding it
// must give it back unless it is too long for an identifier (a 255-byte
// name from a field longer than any FID's).
inline std::string fuzz_check_host_name(const std::string& name) {
  if (name.size() > UDF_NAME_MAX) return "decoded name longer than 255";
  std::vector<uint16_t> units;
  if (udf_utf8_to_utf16(name, &units) != 0)
    return "decoded name is no UTF-8: " + name;
  for (char c : name)
    if (c == 0 || c == '/')
      return "decoded name holds character " + std::to_string(int(c));
  if (name == "." || name == "..") return "decoded name is " + name;
  if (name.empty()) return {};
  std::vector<uint8_t> field(UDF_ENCODED_NAME_MAX);
  uint8_t length = 0;
  int error = udf_encode_name(field, name, &length);
  if (error == ENAMETOOLONG) return {};
  if (error != 0) return "decoded name does not encode: " + name;
  std::vector<uint8_t> charspec(UDF_CHARSPEC_SIZE);
  udf_set_osta_charspec(charspec);
  if (udf_decode_name(std::span<const uint8_t>(field).first(length),
                      charspec) != name)
    return "decoded name does not survive encoding: " + name;
  return {};
}

// The input as a block of directory data: every FID the tag scan finds,
// with its name decoded as directory reading does.  The walk advances at
// least 4 bytes a step, so it ends.
inline std::string fuzz_scan_fids(std::span<const uint8_t> block,
                                  uint32_t limit,
                                  std::span<const uint8_t> charspec) {
  uint32_t offset = 0;
  for (;;) {
    uint32_t start = offset;
    bool found = false;
    udf_find_fid_tag(block, &offset, limit, &found);
    if (!found) return {};
    if (offset < start || offset > limit ||
        !udf_fits(block.size(), offset, UDF_TAG_SIZE) ||
        udf_tag_id(block.subspan(offset)) != TAGID_FID)
      return "FID scan reported a tag that is none";
    std::span<const uint8_t> fid = block.subspan(offset);
    std::string err = fuzz_check_host_name(
        udf_decode_name(udf_fid_name(fid), charspec));
    if (!err.empty()) return err;
    uint32_t step = udf_fid_length(udf_fid_l_iu(fid), udf_fid_l_fi(fid));
    if (step < 4 || step > block.size() - offset) step = 4;
    offset += step;
  }
}

inline std::string fuzz_one_descriptor(std::span<const uint8_t> desc,
                                       const udf_output_sink* sink) {
  for (uint32_t sector_size : {0u, 512u, 2048u, 4096u})
    (void)udf_descriptor_size(desc, sector_size);

  // The dump as read, and once more with the tag checksum made good so
  // that the body's printer is reached (an exactly sized copy, so reads
  // past it are still caught).
  udf_dump_descriptor(desc, sink);
  if (desc.size() >= UDF_TAG_SIZE) {
    std::vector<uint8_t> fixed(desc.begin(), desc.end());
    udf_set_tag_checksum(fixed);
    udf_dump_descriptor(fixed, sink);
  }

  // The input as a FID identifier or dstring under either charset, and
  // as the PVD, LVD and FSD of a volume name.
  std::vector<uint8_t> osta(UDF_CHARSPEC_SIZE);
  udf_set_osta_charspec(osta);
  const std::vector<uint8_t> other(UDF_CHARSPEC_SIZE);
  for (const auto& charspec : {osta, other}) {
    udf_dump_dstring("fuzz", desc, charspec, sink);
    for (const std::string& name : {udf_decode_name(desc, charspec),
                                    udf_decode_dstring(desc, charspec)}) {
      std::string err = fuzz_check_host_name(name);
      if (!err.empty()) return err;
    }
  }
  // A limit past the buffer must not make the scan read past it.
  for (uint32_t limit : {static_cast<uint32_t>(desc.size()), UINT32_MAX}) {
    std::string err = fuzz_scan_fids(desc, limit, osta);
    if (!err.empty()) return err;
  }
  std::string volume = udf_volume_name(desc, desc, desc);
  if (volume.size() > 4 * UDF_NAME_MAX + 3) return "volume name too long";
  return {};
}
