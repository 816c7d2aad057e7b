/*
 * At the initial level 1, udf_dump_disc leaves out the anchor dumps.
 */
#include "udf/udf_verbose.h"

int udf_verbose = 1;
