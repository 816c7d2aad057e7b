// The volume model: the library's lists of volume sets, mountpoints and
// mounted discs, the helpers that link records into the volume tree, the
// integrity defaults of a logical volume, and the session range with
// which a user restricts a mount to some sessions of a multi-session disc.
//
// The tree's records are in udf_types.h.  Lists are process-wide, built in
// the program's thread before any file operation starts, and not locked.
// Every new element is pushed at the head, except a volume set's primary
// volumes, which keep the order in which they were found.
#pragma once

#include <memory>

#include "udf/udf_types.h"

// Every volume set found on any mounted disc, newest first (linked through
// udf_volumeset::next).  The sets live until the process ends.
extern udf_volumeset* udf_volumesets;
// Every mountpoint of every logical volume, newest first (linked through
// udf_mountpoint::next; owned by their logical volumes).
extern udf_mountpoint* udf_mountpoints;
// Every mounted disc, newest first (linked through
// udf_discinfo::next_disc; linked by the mount, owned by nobody).
extern udf_discinfo* udf_discs;

// Pushes `set` at the head of udf_volumesets and gives up ownership: the
// set is never freed.  Returns the set.
udf_volumeset* udf_link_volumeset(std::unique_ptr<udf_volumeset> set);

// Appends `primary` at the tail of set's primaries and sets its
// `volumeset`.  The set owns it afterwards; returns it.
udf_pri_vol* udf_append_primary(udf_volumeset* set,
                                std::unique_ptr<udf_pri_vol> primary);

// Pushes `partition` at the head of set's partitions; the set owns it.
udf_partition* udf_push_partition(udf_volumeset* set,
                                  std::unique_ptr<udf_partition> partition);

// Pushes `log_vol` at the head of primary's logvols and sets its
// `primary`; the primary volume owns it.
udf_log_vol* udf_push_logvol(udf_pri_vol* primary,
                             std::unique_ptr<udf_log_vol> log_vol);

// Pushes `mapping` at the head of log_vol's part_mappings (so the list
// runs from the last map parsed to the first); the logical volume owns it.
udf_part_mapping* udf_push_part_mapping(
    udf_log_vol* log_vol, std::unique_ptr<udf_part_mapping> mapping);

// Pushes `mountpoint` at the head of log_vol's mountpoints (which owns it)
// and of udf_mountpoints, and sets its `log_vol`.
// REQUIRES: log_vol stays allocated while the mountpoint is linked in
// udf_mountpoints (true for every tree linked in udf_volumesets).
udf_mountpoint* udf_push_mountpoint(
    udf_log_vol* log_vol, std::unique_ptr<udf_mountpoint> mountpoint);

// Gives log_vol the integrity defaults used until its integrity sequence
// has been read (and again when it cannot be): open, LVID serial 1, no
// files or directories, next unique ID 16, and UDF revisions by the
// descriptor version of its LVD: 1.02 / 1.50 / 1.50 for version 2,
// 2.01 for all three otherwise.
void udf_logvol_integrity_defaults(udf_log_vol* log_vol);

// Restricts `disc` to the session rows named by `range`, a comma-separated
// list of items "A", "A-B" and "A-" (A to the last row), where the first
// item may also be "-N" (rows 0 to N).  Rows count from 0; rows beyond the
// session table are ignored.  Every udf_session of the disc whose row is
// not named is reported on stderr ("UDF: disabling UDF session %d on
// request"), unlinked from disc->sessions and freed, and its row's
// session_is_udf is cleared; num_udf_sessions is left as it was.
//
// Returns 0 when the text parses, else ENOENT with the message
// "UDF range matching : number expected at ..." or "... ',' expected
// at ..." on stderr, and no session is dropped.  With disc == nullptr the
// text is only checked.  `range` nullptr reads as the empty text.
// REQUIRES: nothing refers to disc's sessions yet (called before the
// volume descriptor sequences are read).
int udf_select_sessions(udf_discinfo* disc, const char* range);

// Keeps only the last complete UDF session of disc: the last of its
// udf_sessions whose anchor names a main or reserve volume descriptor
// sequence lying in that session.  The others are unlinked and freed as
// udf_select_sessions does (silently; at udf_verbose a notice on stdout
// names the session kept), so that one session's anchor, sequences and
// VAT make up the volumes.  Returns the row kept, or -1 when no session
// is complete (then nothing is dropped).  num_udf_sessions is left as it
// was.
// REQUIRES: as udf_select_sessions.
int udf_select_last_session(udf_discinfo* disc);
