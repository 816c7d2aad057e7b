// Logical volume integrity: reading the integrity sequence when a logical
// volume is mounted, opening and closing a writable logical volume, and
// writing its logical volume integrity descriptors (ECMA-167 3/10.10,
// UDF 2.01 2.2.6) into the integrity sequence extent of its LVD.
//
// A writable logical volume is closed on the medium as long as nothing
// has changed.  Before the first change its integrity is opened: an LVID
// of type open is written and flushed to the medium before the caller
// writes anything else, so a crash leaves the volume marked dirty.  The
// end of a sync closes it again with an LVID of type closed.
//
// Successive LVIDs are appended to the sequence: each new one replaces
// the terminating descriptor (or the first empty, unreadable or foreign
// sector) after the LVIDs already there, and on rewritable media a TD
// follows it in the next block while that block lies inside the extent.
// When the extent is full, writing starts again at its first block.
// Nothing is ever written outside the sequence's extents.
//
// Order that matters holds on the medium, not only in the order of the
// writes: every LVID and TD is written out and flushed (udf_flush_disc:
// fdatasync of an image, fsync of a device) before anything is written
// after it, and a closing flushes everything written before it first.  So
// the open LVID is on the medium before the first change, every change
// before the closed LVID, and the closed LVID before the sync returns.
//
// Write failures are never taken for success.  When the LVID or its TD does not
// reach the medium (an error handed back by the session cache, a report to
// their write-callback record, or a failed flush), the failure is printed on
// stderr and returned, and the in-memory integrity is left as it was.  A failed
// flush counts as a failed write of the volume.  Every sector written with the
// record of udf_logvol_wrcallback that fails raises the logical volume's
// write_failures count, and a logical volume with failed writes is never
// recorded closed: the medium keeps saying open, so the damage is seen at the
// next mount.
//
// Messages: "Opening logical volume" / "Closing logical volume" with the
// volume's name on stdout whatever the verbosity; errors on stderr.
// Results are 0 or an errno value.
//
// Concurrency: opening runs in the thread that changes the file system,
// before it takes any node lock; closing at the end of a sync in the
// syncing thread.  Both take each session's session_cache_lock inside the
// session cache and a partition's partition_space_mutex to read its free
// space.  REQUIRES for every function: the caller holds no
// partition_space_mutex and no session_cache_lock, and the logical
// volume's tree stays alive (it does: the tree is never freed).
#pragma once

#include <cstdint>

#include "udf/disc/udf_wrcallback.h"
#include "udf/volume/udf_volume.h"

// The most descriptors an integrity sequence may hold, next extents
// followed included.  Real sequences hold a handful; a longer chain is
// taken to be a loop.
inline constexpr int UDF_MAX_INTEGRITY_DESCRIPTORS = 1000;
// The mount's step: reads the integrity sequence named by the LVD and
// takes the integrity,
// the counts, the next unique ID and the space figures from the last LVID
// in it.  Returns 0; EBADF when the LVD names no sequence; ENOENT (with
// the integrity defaults applied again) when the sequence holds a bad or
// unexpected descriptor, loops, or is longer than
// UDF_MAX_INTEGRITY_DESCRIPTORS.
int udf_retrieve_logvol_integrity(udf_log_vol* log_vol);


// Opens the integrity of log_vol before a change.  The free space of a
// writable volume is read first if it was not (udf_logvol_load_space);
// when that fails and leaves the volume read-only, its error is returned
// (the loader has reported it).  A volume that is not
// writable is refused: "\nLogical volume marked read only: " and its name on
// stdout, EROFS.  A closed volume prints "Opening logical volume" and its name
// and, unless the disc is sequential (where the VAT records the state), writes
// an open LVID (udf_write_lvid), which is on the medium when this returns;
// then its integrity becomes open (also on sequential media).  An open volume
// costs nothing.  Returns 0, EROFS, or the error of udf_write_lvid (the
// integrity then stays closed and the caller must not change anything).
int udf_open_logvol(udf_log_vol* log_vol);

// Closes the integrity of log_vol at the end of a sync.  A closed volume
// returns 0 at once.  Otherwise prints "Closing logical volume" and the name;
// on a sequential disc prints "write out virtual sectors, compile VAT and
// write out VAT : not implemented" on stderr and returns EIO.  Else the caches
// of the volume's sessions are written out and its discs flushed first; when
// that fails, or any write of the volume has failed before (write_failures),
// nothing is written, the refusal is printed on stderr and EIO returned.  Then
// a closed LVID is written, on the medium when udf_write_lvid returns, and the
// integrity becomes closed.  Returns 0, EIO, or the error of udf_write_lvid; on
// any error the integrity stays open.
int udf_close_logvol(udf_log_vol* log_vol);

// Writes an LVID of `integrity_type` (UDF_INTEGRITY_OPEN or _CLOSED) for
// log_vol into its integrity sequence, through the session of its primary
// volume, with a TD after it on rewritable media when the next block lies in
// the extent.  Each of the two is written out and flushed to the medium before
// the other: the TD first, except when the sequence was full and the LVID
// starts it again, or both share a packet (then they go in one write).  A
// process or power that dies between the two leaves a sequence whose newest
// LVID is the new one or the one before, never a stale one from an earlier
// round through the extent.  The LVID records the recording time now,
// lvid_serial, next_unique_id, per partition map (in map order) the free
// blocks of its partition and the partition's size in blocks, and the
// implementation use (counts and UDF revisions).  Returns 0; ENOENT when the
// LVD defines no integrity sequence; EIO when its extent does not lie on the
// disc, or the LVID or its TD did not reach the medium (or the error of the
// failed flush); ENOSPC when the LVID is larger than the extent; EINVAL when
// the volume has no primary volume session or block size, or so many partition
// maps that the LVID cannot be described; ENOMEM.  Every error but ENOMEM is
// printed on stderr.
int udf_write_lvid(udf_log_vol* log_vol, int integrity_type);

// The write-callback record that writers of log_vol's sectors pass to the
// session cache: a failed sector is reported on stderr and raises
// log_vol->write_failures.  The record carries log_vol's address in its
// two caller words.
udf_wrcallback udf_logvol_wrcallback(udf_log_vol* log_vol);

// The function of that record (udf_wrcallback_fn): for event
// UDF_WRCALLBACK_EVENT_WRITE_FAILED, prints "UDF: write error on the
// logical volume : " and the error's text, and raises the logical
// volume's write_failures.  Runs with the session's session_cache_lock
// held and takes no lock.
void udf_logvol_write_failed(int event, udf_wrcallback* record, int error,
                             uint8_t* sector_data);
