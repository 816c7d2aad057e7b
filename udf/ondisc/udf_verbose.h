// Process-wide verbosity of the library.
//
// udf_verbose: 0 silences progress messages, 1 prints progress lines,
// 2 adds details, 3 adds a dump of every descriptor read.  Every program
// starts at 1 (minsker sets 3).
#pragma once

extern int udf_verbose;
