/*
 * Holds the variable's one definition, which all including files share.
 */
#include "udf/ondisc/udf_verbose.h"

int udf_verbose = 1;
