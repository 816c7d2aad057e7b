// Anchors and volume descriptor sequences: finding the anchor volume
// descriptor pointer of every session of an opened disc, creating the
// session's udf_session record, reading its volume descriptor sequence
// (the main one, or the reserve one when the main one fails) and merging
// the primary volume, partition and logical volume descriptors it holds
// into the library's volume tree (udf_volume.h), keeping the newest copy
// of each.  The partition maps of an LVD are parsed when it is merged.
//
// Everything read here comes from the medium and is checked before use:
// an anchor whose sequence extents do not lie on the disc has no volumes
// from them; a sequence is walked only inside its extent, follows at most
// UDF_VDS_MAX_POINTERS volume descriptor pointers and never one that
// leads back to a sector it has read already; partition and logical
// volume descriptors that come before any primary volume descriptor have
// nothing to join and are dropped with a message.
//
// Progress messages go to stdout by udf_verbose (2: accepted anchors,
// 3: "Session %d volumes" and a dump of every descriptor read), warnings
// and errors to stderr.  Results are 0 or an errno value.
//
// Concurrency: all of this runs in the mounting thread before any file
// operation starts; the lists it fills are not locked (udf_volume.h).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "udf/ondisc/ecma167.h"
#include "udf/volume/udf_volume.h"

// The most volume descriptor pointers one sequence may follow.  Real
// sequences have none or a few; a chain beyond this is taken to be a loop.
inline constexpr int UDF_VDS_MAX_POINTERS = 64;
// The most descriptors one sequence may hold, pointers followed included.
// Real sequences hold a few dozen; this bounds the walk over an extent of
// unrecorded (all-zero) sectors, which pass the tag checks as
// identifier 0.
inline constexpr int UDF_VDS_MAX_DESCRIPTORS = 8192;
// The largest logical block size a logical volume is used with: a packet
// of 32 sectors of 2048 bytes.  Every cached block, descriptor and
// directory read claims a buffer of one block, so a block size taken from
// a damaged LVD (up to 4 GiB) must not reach them.
inline constexpr uint32_t UDF_MAX_LB_SIZE = 65536;

// How far below the partition of a session's VAT its anchor is looked for
// when the sessions of an image file are found (udf_find_image_sessions).
inline constexpr int64_t UDF_SESSION_ANCHOR_REACH = 512;

// Finds the sessions of an image file of write-once media whose sessions
// were recorded one after another (as mkudffs --startblock does), so that
// each session's anchor, sequences and VAT are used together: an image
// has one session row over the whole file, so the anchor of its first
// session would be met with the VAT of its last.  From the end of the
// file backwards: a session ends with a VAT file entry (an FE or EFE of
// file type 248 or 0 with good checksum and CRC), whose tag location puts
// its partition's start; the session's anchor is the first AVDP (tag
// location its own sector) within UDF_SESSION_ANCHOR_REACH sectors below
// that, and the session starts 256 sectors before the anchor; the session
// before it ends there.  When a session other than one starting at
// sector 0 was found, the session table is rewritten into one row per
// session (the earlier ones closed, next writable 0), with a notice on
// stdout at udf_verbose.  Other discs and images are left as they are.
// REQUIRES: disc open; no udf_session made yet.
void udf_find_image_sessions(udf_discinfo* disc);

// For every row of disc's session table, looks for an anchor at the
// session's last sector, its last sector - 256, its sector 256 and its
// sector 512 (in that order; sectors outside the session are not tried),
// accepting the first that reads and carries a good tag checksum with
// identifier TAGID_AVDP.  For an accepted anchor a udf_session is created
// (its cache set up by udf_init_session_cache), appended to disc's
// `sessions`, num_udf_sessions is raised and the row's session_is_udf set
// (when its cache could be set up).  A row without an anchor gets no
// session.  An image file's sessions are found first
// (udf_find_image_sessions).  Returns 0, or ENOMEM when no sector buffer or session record
// can be had (the remaining rows are then not searched).
// REQUIRES: disc is open; its sessions were not searched before.
int udf_read_anchors(udf_discinfo* disc);

// Creates the udf_session of session row `row` from an accepted anchor
// (its first UDF_SESSION_ANCHOR_SIZE bytes are kept) and appends it to
// disc's `sessions`, as the anchor search does for each anchor it
// accepts; the formatter does the same for the anchor it lays out.
// num_udf_sessions is raised, and the row's session_is_udf set when the
// session's cache could be set up.  Returns 0 or ENOMEM.
// REQUIRES: 0 <= row < disc->num_sessions.
int udf_create_session(udf_discinfo* disc, int row,
                       std::span<const uint8_t> anchor);

// Reads the volume descriptor sequence of every session of disc, in list
// order: the main extent of its anchor, and when that ends with an error
// the reserve extent ("\nError retrieving session %d's volume space;
// prosessing reserve" on stdout).  Always returns 0; what could be merged
// is in the disc's lists' volumesets.
int udf_retrieve_volume_space(udf_discinfo* disc);

// Reads one volume descriptor sequence of `session`: the descriptors in
// `extent` (a length in bytes and a starting sector), following volume
// descriptor pointers, until a terminating descriptor or the end of the
// extent.  PVDs, PDs and LVDs are merged (the functions below); the
// others are reported and dropped.  Returns 0, or the error that ended
// the sequence: the read error or EINVAL of a bad descriptor, EIO for an
// extent that does not lie on the disc, a descriptor that reaches past
// the end of its extent, or a chain of pointers that loops or is longer
// than UDF_VDS_MAX_POINTERS (each with a message on stderr), or ENOMEM
// from the merge of the last descriptor processed.  What was merged
// before an error stays merged.
int udf_process_vds(udf_discinfo* disc, udf_session* session,
                    udf_extent_ad extent);

// Merges a PVD read from `session` into the disc's lists' volumesets: finds (or
// creates) its volume set by the volume set identifier of the set's first
// primary volume, and in it the primary volume with the same volume
// identifier.  An existing primary volume keeps its PVD when the new one
// has a volume descriptor sequence number not above its own and comes
// from a session row not above its own; otherwise it takes the new PVD
// and session.  *primary (when not null) gets the primary volume.
// Takes `pvd` over: it is moved into the tree or dropped.  Returns 0,
// ENOMEM, or EINVAL when session has no disc.
int udf_add_primary_vol(udf_session* session, udf_pri_vol** primary,
                        std::vector<uint8_t>&& pvd);

// Merges a PD into the volume set of `primary`: a PD whose partition
// contents are not "+NSR0..." is ignored with a message on stderr; one
// with a partition number already known replaces the known PD unless its
// volume descriptor sequence number is lower.  The partition gets the
// primary volume's session, its byte offset and length (64-bit) and empty
// free-space members.  Takes `pd` over.  Returns 0, ENOMEM, or EINVAL
// when primary is null.
int udf_add_partition(udf_pri_vol* primary, std::vector<uint8_t>&& pd);

// Merges an LVD into `primary`: finds (or creates) the logical volume
// with the same logical volume identifier; an LVD with a lower volume
// descriptor sequence number than the known one is dropped (*log_vol is
// then left as it is).  Otherwise the logical volume takes the new LVD,
// its block size and the disc's sector size, and its partition mappings
// are rebuilt from the LVD's maps, with their recording roles.  A block
// size that is not a nonzero multiple of the sector size, or is above
// UDF_MAX_LB_SIZE, marks the logical volume broken (with a message on
// stderr).  *log_vol (when not
// null) gets the logical volume.  Takes `lvd` over.  Returns 0, ENOMEM,
// or EINVAL when primary is null.
int udf_add_logvol(udf_pri_vol* primary, udf_log_vol** log_vol,
                   std::vector<uint8_t>&& lvd);
