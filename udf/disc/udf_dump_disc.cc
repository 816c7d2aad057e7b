/*
 * Turns the record of an opened disc into a text report on stdout. Three lookup functions
 * translate the profile and state numbers into words, and udf_dump_discinfo calls them while it
 * prints the flags, sizes and states line by line. After that it prints one block for each valid
 * row of the session table. The disc record is read and not changed; the one thing written here is
 * the static buffer behind reserved profile names.
 */
#include "udf/disc/udf_dump_disc.h"
#include "platform/output.h"

#include <cstdint>
#include <cstdio>

#include "udf/disc/udf_disc.h"

namespace {

// The blank in " no" makes both answers three characters wide, so the column lines up.
const char* yes_no(int flag) { return flag ? "yes" : " no"; }

}  // namespace

const char* udf_mmc_profile_name(int profile) {
  static char reserved[32];
  switch (profile) {
    case 0x00: return "Unknown[0] profile";
    case 0x01: return "Non removeable disc";
    case 0x02: return "Removable disc";
    case 0x03: return "Magneto Optical with sector erase";
    case 0x04: return "Magneto Optical write once";
    case 0x05: return "Advance Storage Magneto Optical";
    case 0x08: return "CD-ROM";
    case 0x09: return "CD-R recordable";
    case 0x0A: return "CD-RW rewritable";
    case 0x10: return "DVD-ROM";
    case 0x11: return "DVD-R sequential";
    case 0x12: return "DVD-RAM rewritable";
    case 0x13: return "DVD-RW restricted overwrite";
    case 0x14: return "DVD-RW sequential";
    case 0x1A: return "DVD+RW rewritable";
    case 0x1B: return "DVD+R recordable";
    case 0x20: return "DDCD readonly";
    case 0x21: return "DDCD-R recodable";
    case 0x22: return "DDCD-RW rewritable";
    case 0x2B: return "DVD+R double layer";
    case 0x40: return "BD-ROM";
    case 0x41: return "BD-R Sequential Recording (SRM)";
    case 0x42: return "BD-R Random Recording (RRM)";
    case 0x43: return "BD-RE rewritable";
  }
  // Numbers without a case above end up here, for example 0x15 gives "Reserved profile 0x15". The
  // longest text is 19 characters plus 8 hex digits and the terminator, 28 bytes, which fits the
  // buffer.
  snprintf(reserved, sizeof(reserved), "Reserved profile 0x%02x", profile);
  return reserved;
}

// udf_mmc_get_disc_info masks the state to two bits, so from there it is 0 to 3; the final return
// covers other values in a record.
const char* udf_disc_state_name(int state) {
  switch (state) {
    case 0: return "empty disc";
    case 1: return "incomplete (appendable)";
    case 2: return "full (not appendable)";
    case 3: return "random writable";
  }
  return "unknown disc state";
}

const char* udf_session_state_name(int state) {
  switch (state) {
    case 0: return "empty";
    case 1: return "incomplete";
    case 2: return "reserved/damaged";
    case 3: return "complete/closed disc";
  }
  return "unknown session_state";
}

void udf_dump_discinfo(const udf_discinfo* disc) {
  udf_output(0, UDF_OUT, "Disc info for disc in device %s\n",
             disc->device.name.c_str());
  udf_output(0, UDF_OUT, "\tMMC profile        : %s\n",
             udf_mmc_profile_name(disc->mmc_profile));
  udf_output(0, UDF_OUT, "\tsequential         : %s\n",
             yes_no(disc->sequential));
  udf_output(0, UDF_OUT, "\trecordable         : %s\n",
             yes_no(disc->recordable));
  udf_output(0, UDF_OUT, "\terasable           : %s\n", yes_no(disc->erasable));
  udf_output(0, UDF_OUT, "\tblankable          : %s\n",
             yes_no(disc->blankable));
  udf_output(0, UDF_OUT, "\tformattable        : %s\n",
             yes_no(disc->formattable));
  udf_output(0, UDF_OUT, "\trewritable         : %s\n",
             yes_no(disc->rewritable));
  udf_output(0, UDF_OUT, "\tmount raineer      : %s\n",
             yes_no(disc->mount_rainier));
  udf_output(0, UDF_OUT, "\tpacket writing     : %s\n", yes_no(disc->packet));
  udf_output(0, UDF_OUT, "\tstrict overwrite   : %s\n",
             yes_no(disc->strict_overwrite));
  udf_output(0, UDF_OUT, "\tblocking number    : %d\n", disc->blockingnr);
  udf_output(0, UDF_OUT, "\tdisc state         : %s\n",
             udf_disc_state_name(disc->disc_state));
  udf_output(0, UDF_OUT, "\tlast session state : %s\n",
             udf_session_state_name(disc->last_session_state));
  udf_output(0, UDF_OUT, "\tsectorsize         : %d\n", disc->sector_size);
  udf_output(0, UDF_OUT, "\tNumber of sessions     %d\n", disc->num_sessions);
  // The table has UDF_MAX_SESSIONS rows whatever num_sessions claims.
  int rows = disc->num_sessions < UDF_MAX_SESSIONS ? disc->num_sessions
                                                   : UDF_MAX_SESSIONS;
  for (int i = 0; i < rows; i++) {
    // The 64-bit bounds are cut to their low 32 bits and printed as signed numbers. A row that no
    // track filled during an MMC query still holds start 0x7FFFFFFF and end 0, so it prints start
    // 2147483647, end 0 and length -2147483647.
    uint32_t start = static_cast<uint32_t>(disc->session_start[i]);
    uint32_t end = static_cast<uint32_t>(disc->session_end[i]);
    // Prints the row index, which counts from 0: the disc's session 1 appears as "Session 0".
    udf_output(0, UDF_OUT, "\tSession %d\n", i);
    udf_output(0, UDF_OUT, "\t\tstart  at         %d\n",
               static_cast<int>(start));
    udf_output(0, UDF_OUT, "\t\tends   at         %d\n", static_cast<int>(end));
    udf_output(0, UDF_OUT, "\t\tlength for        %d\n",
               static_cast<int>(end - start));
    udf_output(0, UDF_OUT, "\t\tnext writable at  %d\n",
               static_cast<int>(disc->next_writable[i]));
    udf_output(0, UDF_OUT, "\t\tfree blocks       %d\n",
               static_cast<int>(disc->free_blocks[i]));
    udf_output(0, UDF_OUT, "\t\tpacket size       %d\n",
               static_cast<int>(disc->packet_size[i]));
    udf_output(0, UDF_OUT, "\n");
  }
}
