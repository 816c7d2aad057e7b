// Directory modification: creating files and directories, linking a node
// under a further name, removing entries, replacing the node an entry
// names and renaming within a directory, and the FID insertion these
// share.
//
// A directory's data is a packed sequence of FIDs (ECMA-167 4/14.4).  A
// new entry is a FID pointing at its node's FE/EFE block; it goes into the
// tightest slot of a deleted FID that it fills exactly or with at least 32
// bytes to spare (the slack becomes implementation use, headed by our
// implementation regid), or else at the directory's end, made 32 bytes
// longer when fewer than 16 bytes of its block would remain after it, so
// that no following FID tag straddles a block boundary.  Removing an
// entry marks its FID deleted in place (ICB cleared) and drops one link of
// its node; the last link frees the node's data blocks and descriptor
// blocks and disposes the node.  Every change is made in memory and in
// cached directory blocks; the writeback (udf_file_write.h) and the node
// writeout carry it to the medium.  Replacing the file a name names is the
// exception: udf_replace_entry writes the new node and then the switched
// FID out itself, in that order, so that a crash finds the old file or
// the new one under the name, never neither (a rename onto a file and a
// store over one rely on it).
//
// A node's link count counts the FIDs naming it: a file's entries; for a
// directory its entry in its parent plus the parent FIDs ("..") of its
// subdirectories.  The logical volume's num_files and num_directories,
// recorded in its integrity descriptor, follow creations and removals.
//
// Every operation that changes the file system opens the logical
// volume's integrity first (udf_open_logvol: EROFS on a read-only volume)
// and changes nothing when that fails.  Names are UTF-8 host names
// encoded with udf_encode_name: one longer than UDF_ENCODE_NAME_MAX bytes
// or than an identifier holds is ENAMETOOLONG, an empty name or one
// holding NUL or '/' is EINVAL, one that is not UTF-8 is EILSEQ.
//
// Concurrency: called from the thread that works on directories (the
// node hash is not locked); no lock of the library may be held by the
// caller.  The data path below takes the buffer-cache and node locks.
// Results are 0 or an errno value; messages go to stderr (errors) and
// stdout (notices).
#pragma once

#include <cstdint>
#include <span>

#include "udf/file/udf_node.h"

// Slack of a deleted FID's slot that insertion accepts besides none, and
// the padding added to an appended FID that would leave fewer than
// UDF_FID_TAIL_MIN bytes of its block.
enum : uint32_t {
  UDF_FID_SLACK_MIN = 32,
  UDF_FID_TAIL_MIN = 16,
};

// Writes the first `length` bytes of `fid` at byte `pos` of directory
// dir's data (udf_write_file_part, purpose "file id.", directory data).
// Returns its result; EINVAL when `fid` is shorter than `length`.  The
// directory's entry index (udf_node::dir_index) is dropped.
// REQUIRES: no lock held.
int udf_write_fid(udf_node* dir, std::span<const uint8_t> fid, uint64_t pos,
                  uint32_t length);

// Finds room for the FID of `length` bytes at the start of `fid` in
// directory dir and writes it there (see the unit comment): into the
// deleted slot with the least acceptable slack (the first of equal ones)
// whose start leaves at least 16 bytes of its block, else appended.  When
// the FID is written longer than `length`, its implementation-use area
// takes the difference (name moved up, implementation regid first, zeros
// after it) and its CRC length covers the whole slot; tag CRC and
// checksum are set.  `fid` must hold room for the longer FID (one block:
// a FID is never longer).  `node` is the node the FID names.  Returns the
// write's result; EINVAL without a directory, or for a FID that is no
// whole FID or does not fit `fid`; ENOTDIR when dir is not a directory;
// or the error of reading the directory ("Error while finding space to
// insert fid into : %s" on stderr).  The deleted slots come from the
// directory's entry index, built by one walk when there is none; a
// successful write keeps it up to date, a failed one drops it.  The
// FID's position goes to *at when `at` is not null.
// REQUIRES: no lock held.
int udf_insert_fid(udf_node* dir, udf_node* node, std::span<uint8_t> fid,
                   uint32_t length, uint64_t* at = nullptr);

// Enters `name` in directory dir: with `existing` null a new node of
// `file_type` (FID characteristics `characteristics`) with the next
// unique id, one descriptor block, the caller's attributes (`attr`, may
// be null; implausible times become now) and one link; otherwise
// `existing` gains a link under the name (its change time is now).  A
// name with UDF_FID_PARENT in `characteristics` is written as the parent
// FID with an empty identifier.  Returns 0 with the node in *out (dirty,
// hashed); EEXIST when a lookup would find the name ("." and ".."
// included; answered from the directory's entry index); ENOTDIR; the
// errors of reading the directory for the index (printed as the lookup
// prints them); ENAMETOOLONG, EINVAL or EILSEQ for the name; the
// allocation's error (ENOSPC); or the insertion's error, printed as "UDF:
// fid insertion failed : %s" on stderr.  On any error nothing stays
// changed: a new node's descriptor block is given back and the node
// disposed.
// REQUIRES: dir is a directory of a writable, opened logical volume; no
// lock held.
int udf_create_direntry(udf_node* dir, const char* name, uint8_t file_type,
                        uint8_t characteristics, udf_node* existing,
                        const udf_node_attr* attr, udf_node** out);

// Creates the empty regular file `name` in dir with the attributes of
// `attr` (may be null).  Returns 0 with *out; EINVAL without a directory
// or logical volume; ENOSPC when the volume cannot take one more block
// (udf_space_available); EROFS; or the errors of udf_create_direntry.
// num_files grows by one.
int udf_create_file(udf_node* dir, const char* name,
                    const udf_node_attr* attr, udf_node** out);

// Creates the empty directory `name` in dir, holding only its parent FID
// (empty name, characteristics directory and parent, naming dir, which
// gains a link).  As udf_create_file, with room for two blocks needed;
// num_directories grows by one.  When the parent FID cannot be made the
// new entry is removed again and that result returned.
int udf_create_directory(udf_node* dir, const char* name,
                         const udf_node_attr* attr, udf_node** out);

// Creates a regular file of dir's volume that no FID names yet: a new
// node as udf_create_file makes one (attributes of `attr`, may be null;
// size 0), with a link count of 0, hashed and dirty.  A store that
// replaces a file writes the new contents into such a node and then hands
// it to udf_replace_entry; until then nothing on the medium leads to it,
// so a crash or a failure leaves the old file as it was.  udf_unlink_node
// drops it (its blocks and its descriptor block given back).  Returns 0
// with *out; EINVAL; ENOSPC when the volume cannot take one more block;
// ENOTDIR; EROFS; or the allocation's error.  num_files is unchanged.
int udf_create_unnamed_file(udf_node* dir, const udf_node_attr* attr,
                            udf_node** out);

// Marks the first live FID of dir named `name` deleted and drops one link
// of `node` (udf_unlink_node), which the caller found under that name.
// "." and ".." are refused with ENOENT and a message on stdout.  Returns
// 0; ENOTDIR; ENOENT when no entry has the name; ENOMEM; the error of
// reading the directory ("Error while looking up node to be deleted
// \"%s\" : %s" on stderr) or of writing the FID.
int udf_remove_fid(udf_node* dir, udf_node* node, const char* name);

// Drops one link of node and sets its change time.  At the last link the
// node's data is truncated to nothing, the blocks of its descriptors
// (FE/EFE and AEDs) are given back and the node is disposed: the caller
// must not use it afterwards.  Returns 0, EROFS, or the truncation's
// error (the node is then kept, with no links).
int udf_unlink_node(udf_node* node);

// Removes the entry `name` of the non-directory `node` from dir.  Returns
// 0, EROFS, EISDIR, EBUSY (see udf_remove_dir_entry), or the errors of
// udf_remove_fid; num_files drops.
int udf_remove_file(udf_node* dir, udf_node* node, const char* name);

// Removes the entry `name` of directory `node` from its parent dir, which
// loses the link of node's parent FID.  On failure prints "UDF warning:
// filesystem might by in compromised state", gives the link back and
// returns the error.  num_directories drops.  A node that is the root or
// stream directory of a file set of its volume (only a damaged directory
// names one) is not removed, lest its last link free it under its
// mountpoint: EBUSY, with "UDF: entry \"%s\" names the root or stream
// directory of a file set; not removed" on stderr, nothing changed.
int udf_remove_dir_entry(udf_node* dir, udf_node* node, const char* name);

// Removes the empty directory `node` named `name` from dir: ENOTDIR for a
// non-directory, ENOTEMPTY when it holds any entry besides its parent FID,
// the counting error, or the result of udf_remove_dir_entry.
int udf_remove_directory(udf_node* dir, udf_node* node, const char* name);

// The bytes of free space that udf_unlink_node of node would give back:
// 0 while node has links besides the one it would lose; else its
// recorded data blocks and its descriptor blocks, as far as the
// allocator can take them back (udf_releasable_bytes: a volume without
// a free-space list for them gets nothing back).  The space check of a
// store that replaces node counts them (udf_space_available_after).
// REQUIRES: no lock held (takes the node's alloc_mutex).
uint64_t udf_unlink_frees(udf_node* node);

// Removes the entry `name` of the file `node` from dir as udf_remove_file
// does, but writes the directory out (sync_udf_node, the session caches
// flushed) after the FID's deletion and before the node loses its link.
// Blocks given back are held until the next sync, yet the allocator
// takes held blocks back when nothing else is free (udf_allocate_lbs):
// removed this way, no crash can find the entry naming blocks that hold
// other bytes since.  A store whose new contents need the room of the
// file they replace gives the old file up this way.  Returns 0; EINVAL;
// EROFS; ENOTDIR; EISDIR; EBUSY (udf_remove_dir_entry); ENOENT when no
// entry `name` names node; the error of reading the directory; or the
// error of writing it out (EIO also when any write of the volume was
// reported failed meanwhile), with the FID put back in memory and the
// node kept whole: the file is still there.  num_files drops.
// REQUIRES: no lock held; called from the program's thread.
int udf_remove_file_durably(udf_node* dir, udf_node* node, const char* name);

// Makes the entry `name` of dir name `node` in place of the file
// `old_node` it names now, durably and in this order: node's data and
// entry reach the medium first (with the link the entry gives it), then
// the entry's FID is rewritten to name node (its ICB, with node's unique
// id in the ICB's implementation use, and its directory bit as node's)
// and the directory reaches the medium, and only then does old_node lose
// its link (udf_unlink_node: at its last link its blocks are given back,
// held until the next sync).  The FID keeps its place, length, name and
// other characteristics.  The bytes that change (its tag and ICB) lie in
// one block but for a FID that starts less than 36 bytes before a block
// ends: there a second FID of the name, naming node, is inserted and
// written first, and the old FID is deleted after it.  So the medium
// names the old node or the new one at every moment, each whole.  Other
// entries of old_node (hard links) keep naming it, with its contents:
// only this name changes, as a rename onto it would change it.  With
// `old_node` null the name must be free and gets a new FID naming node
// (num_files grows), as durably.  This is the step a rename onto an
// existing name takes (udf_rename uses it, as a file system daemon's
// rename(2) onto a file would), and the one that publishes a file stored
// in full in an unnamed node (udf_create_unnamed_file; the pair is what
// O_TMPFILE and linkat, or a write to a temporary name and a rename, give
// a POSIX writer).
// Returns 0; EINVAL (no node, nodes of different volumes, node ==
// old_node); EROFS; ENOTDIR; EISDIR when old_node is a directory, or
// node is one and old_node null; EBUSY for an old node held by its file
// set; ENOENT when the name's entry does not name old_node; EEXIST (the
// name is taken, old_node null); ENAMETOOLONG or EINVAL for the name;
// the errors of reading the directory or inserting the FID; or the error
// of a write-out (EIO also for any write of the volume reported failed
// meanwhile).  On an error before the FID is known to be on the medium
// the name still names old_node, in memory too, and node is left with
// the link count it had.  Where the deletion of the old FID of a
// straddling pair fails to be written, the name names node in memory and
// EIO is returned with old_node keeping its blocks and its link (it is
// named by nothing any more).  The error of udf_unlink_node of old_node
// comes back with the replacement made.
// REQUIRES: no lock held; called from the program's thread.
int udf_replace_entry(udf_node* dir, const char* name, udf_node* old_node,
                      udf_node* node);

// Renames the entry `old_name` (naming `node`) of old_dir to `new_name` in
// new_dir, replacing the file `new_node` when that name exists.  Only
// renames within one directory onto a name that is free or a file are
// done; others print "Cross directory renaming is not implemented yet." on
// stderr and return EOPNOTSUPP.  The node keeps its unique id, entry and
// data.  Onto a free name it is linked under the new name before the old
// FID is deleted, and the directory and the node are written out
// (sync_udf_node, the session caches flushed) in between; onto a file,
// the file's entry is switched over to the node (udf_replace_entry)
// before the old FID is deleted: so the medium never holds the file
// under neither name, nor the replaced name naming nothing.  Returns 0;
// ENOENT for a missing directory or node; ENOTDIR; EROFS; the errors of udf_replace_entry, of
// udf_create_direntry (EEXIST, ENAMETOOLONG, ...) and of removing the old
// name; else the error of writing out the directory or the node (the
// rename is made all the same, and the volume is not recorded closed).
// REQUIRES: no lock held; called from the program's thread.
int udf_rename(udf_node* old_dir, udf_node* node, const char* old_name,
               udf_node* new_dir, udf_node* new_node, const char* new_name);
