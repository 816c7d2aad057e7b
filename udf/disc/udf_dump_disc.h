// Human-readable report of an opened device or image file: its MMC
// profile by name, capability flags, disc and last-session states, sector
// size and session table.  Reads only the udf_discinfo record; nothing is
// sent to the device.
#pragma once

struct udf_discinfo;

// Prints the whole report of `disc` on stdout.
void udf_dump_discinfo(const udf_discinfo* disc);

// Name of an MMC profile number.  A reserved number is formatted into a
// static buffer: the text stays valid only until the next call, and the
// function is not thread-safe.
const char* udf_mmc_profile_name(int profile);

// Names of a disc_state and of a last_session_state value.
const char* udf_disc_state_name(int state);
const char* udf_session_state_name(int state);
