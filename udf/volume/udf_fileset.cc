// The file sets of a logical volume; see udf_fileset.h.
#include "udf/volume/udf_fileset.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <set>
#include <utility>

#include "udf/ondisc/ecma167.h"
#include "udf/ondisc/udf_dump.h"
#include "udf/ondisc/udf_endian.h"
#include "udf/ondisc/udf_tag.h"
#include "udf/ondisc/udf_unicode.h"
#include "platform/output.h"
#include "udf/ondisc/udf_vol_desc.h"
#include "udf/volume/udf_logvol_io.h"

// Turns a logical volume's file set descriptors into mountpoints, one for each file set number.
// udf_read_fileset_sequence walks the sequence from the extent in the LVD, block by block or
// through next extents, and hands over each descriptor that does not end it. udf_register_fsd then
// adds a mountpoint or updates the one with that number, so the primary volume must be set before
// the walk: its PVD goes into the name.
void udf_register_fsd(udf_log_vol* lv, std::vector<uint8_t>&& fsd) {
  if (udf_tag_id(fsd) != TAGID_FSD) {
    udf_output(0, UDF_ERR,
               "IEEE! Encountered a non TAGID_FSD in this fileset "
               "descriptor sequence!!!\n");
    return;
  }
  uint32_t num = get_le32(fsd, FSD_OFF_FILESET_NUM);
  for (udf_mountpoint* mp = lv->mountpoints.get(); mp;
       mp = mp->logvol_next.get()) {
    if (get_le32(mp->fsd, FSD_OFF_FILESET_NUM) != num) continue;
    // On equal descriptor numbers the FSD registered first stays.
    if (get_le32(mp->fsd, FSD_OFF_FILESET_DESC_NUM) <
        get_le32(fsd, FSD_OFF_FILESET_DESC_NUM)) {
      udf_output(0, UDF_ERR,
                 "UDF DEBUG: would be updating mountpoint... HELP!\n");
      mp->fsd = std::move(fsd);
      // The name is rebuilt from mp->fsd, as `fsd` has been moved from.
      mp->mount_name = udf_volume_name(lv->primary->pvd, lv->lvd, mp->fsd);
    }
    return;
  }
  auto mp = std::make_unique<udf_mountpoint>();
  mp->fsd = std::move(fsd);
  mp->mount_name = udf_volume_name(lv->primary->pvd, lv->lvd, mp->fsd);
  udf_push_mountpoint(lv, std::move(mp));
}

int udf_read_fileset_sequence(udf_log_vol* lv) {
  udf_ad ext = udf_lvd_fsd_loc(lv->lvd);
  std::set<std::pair<uint16_t, uint32_t>> seen;
  int result = 0;
  for (int n = 0; ext.len != 0; n++) {
    // The set catches a return to a block already visited, the count a long chain of fresh ones.
    if (n >= UDF_MAX_FILESET_DESCRIPTORS ||
        !seen.insert({ext.part, ext.lb_num}).second) {
      udf_output(0, UDF_ERR,
                 "UDF: file set descriptor sequence loops or holds more "
                 "than %d descriptors; ending it\n",
                 UDF_MAX_FILESET_DESCRIPTORS);
      result = EIO;
      break;
    }
    udf_output(2, UDF_OUT,
               "\tFileset descriptor extent at sector %d within partion "
               "%d for %d bytes\n",
               static_cast<int>(ext.lb_num), ext.part,
               static_cast<int>(ext.len));
    std::vector<uint8_t> fsd;
    int error = udf_read_logvol_descriptor(lv, ext.part, ext.lb_num,
                                           "Fileset descriptor", &fsd);
    // A failed read ends the sequence like a blank block, and the result stays 0.
    bool unrecorded = error || fsd.empty() ||
                      (udf_tag_id(fsd) == 0 && udf_tag_version(fsd) == 0);
    if (unrecorded || udf_tag_id(fsd) == TAGID_TD) {
      udf_output(2, UDF_OUT, "\t\t(Terminator) %s\n",
                 unrecorded ? "; unrecorded" : "; explicit");
      break;
    }
    if (udf_verbose > 2) udf_dump_descriptor(fsd);
    bool is_fsd = udf_tag_id(fsd) == TAGID_FSD;
    // Taken before the descriptor is moved away below. Anything but an FSD gives an empty extent,
    // so the walk goes on with the following block.
    udf_ad next = is_fsd ? udf_fsd_next_extent(fsd) : udf_ad{};
    udf_register_fsd(lv, std::move(fsd));
    if (next.len) {
      // A next extent replaces whatever is left of the current one.
      ext = next;
    } else {
      ext.lb_num++;
      // Each descriptor uses up one block: with 2048-byte blocks, 6144 bytes allow three reads,
      // and a remainder of 2048 or less drops to 0 and ends the loop.
      ext.len = ext.len > lv->lb_size ? ext.len - lv->lb_size : 0;
    }
  }
  udf_output(2, UDF_OUT, "\n");
  return result;
}
