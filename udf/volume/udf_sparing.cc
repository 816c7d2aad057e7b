// The sparing table of a sparable mapping; see udf_sparing.h.
#include "udf/volume/udf_sparing.h"

#include <cstdio>
#include <utility>
#include <vector>

#include "udf/disc/udf_session_cache.h"
#include "udf/ondisc/ecma167.h"
#include "udf/ondisc/udf_dump.h"
#include "udf/ondisc/udf_tag.h"
#include "platform/output.h"
#include "udf/ondisc/udf_vol_desc.h"

void udf_load_sparing_table(udf_log_vol* lv, udf_part_mapping* mapping) {
  udf_pmap pmap;
  pmap.kind = UDF_PART_MAP_SPARABLE;
  pmap.bytes = mapping->map;
  udf_session* session = lv->primary->session;
  for (uint32_t loc : udf_spmap_table_locs(pmap)) {
    std::vector<uint8_t> spt;
    int error = udf_read_session_descriptor(session, loc, "Sparing table",
                                            &spt);
    // The sparing table's tag identifier is 0, which an unrecorded sector
    // carries too: only a table that also names itself counts.
    if (error || udf_check_tag_id(spt, TAGID_SPARING_TABLE) ||
        !udf_regid_is(spt, SPT_OFF_SPARING_ID, "*UDF Sparing Table"))
      continue;
    mapping->sparing_table = std::move(spt);
    udf_output(2, UDF_OUT, "\t\tFound the sparing table\n");
    break;
  }
  if (mapping->sparing_table.empty()) {
    mapping->type = UDF_PART_MAP_BROKEN;
    return;
  }
  if (udf_verbose > 1) udf_dump_descriptor(mapping->sparing_table);
}
