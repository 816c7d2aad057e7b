// Data classes of a written sector: what a writer says its sector holds.
// The session cache and the logical-volume writers carry the class for
// their callers; the logical-block writer re-stamps the FIDs of directory
// data and of embedded directories by it (udf_logvol_io.h).
#pragma once

enum : int {
  UDF_C_DSCR = 0,       // a descriptor other than an FE or EFE
  UDF_C_USERDATA = 1,   // file contents
  UDF_C_FIDS = 2,       // directory data (FIDs)
  UDF_C_NODE = 3,       // an FE or EFE
};
