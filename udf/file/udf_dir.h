// Directory reading and lookup.
//
// A directory's data (its extents, or its embedded data) is a packed
// sequence of FIDs (ECMA-167 4/14.4).  This unit reads it one FID at a
// time through udf_read_file_part (udf_file.h), turns FIDs into
// directory-entry records and nodes (udf_node_for_fid, udf_node.h),
// lists directories, looks names up and counts entries.
//
// A directory position is a 64-bit byte offset into the directory's data;
// a FID at position p occupies its padded length and the next one
// follows at once, whether or not it crosses a block boundary.  Every FID
// is read into a zeroed buffer of one logical block, so a FID is at most
// one block long.  Medium bytes are checked before use: a FID must lie
// wholly inside the directory's data, carry a FID tag with a good
// checksum and CRC, and its lengths (L_IU, L_FI) are bounded by the bytes
// read; a damaged one prints "BROKEN DIRECTORY ENTRY" and gives EIO.  A
// walk advances at least 40 bytes per FID, so it ends with the data.
//
// These functions run in the thread that works on directories and lock
// nothing themselves; the data path below them takes the buffer-cache and
// node locks.  Results are 0 or an errno value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "udf/file/udf_file.h"
#include "udf/file/udf_node.h"

// Directory-entry types (the usual dirent DT_* codes).
enum : uint8_t {
  UDF_DT_UNKNOWN = 0,
  UDF_DT_DIR = 4,
};

// One directory entry as handed to callers: 280 bytes, in the layout
// below (host byte order).
struct udf_dirent {
  uint32_t d_fileno = 0;  // low 32 bits of the node's unique id
  uint16_t d_reclen = 0;  // 280
  uint8_t d_type = 0;     // UDF_DT_* / udf_file_type_to_dirent_type
  uint8_t d_pad = 0;
  char d_name[272] = {};  // decoded host name, NUL-terminated; ".." for
                          // the parent entry
};
static_assert(sizeof(udf_dirent) == 280, "a directory entry is 280 bytes");
enum : size_t { UDF_DIRENT_SIZE = sizeof(udf_dirent) };

// The name a listing gives the (checked) FID `fid` of directory dir: its
// identifier decoded with the volume's charset, ".." for the parent FID,
// cut to a dirent's room and at a NUL.
std::string udf_listed_name(const udf_node* dir, std::span<const uint8_t> fid);

// Reads the FID at *pos of directory `dir` into `fid_buf` (resized to one
// logical block and zeroed first), fills *dirent, advances *pos past the
// FID and, unless the FID is deleted, resolves its node into *node (null
// for a deleted FID).  With `node` null no node is resolved and the
// record's number and type are the FID's own.  Returns 0; EINVAL without a directory, or when
// *pos is at or beyond the directory's size; EIO when the data ends
// inside the FID, for a FID longer than a block, and for a damaged FID;
// the read error; or the error of building its node.
// REQUIRES: no lock held.
int udf_read_fid(udf_node* dir, uint64_t* pos, std::vector<uint8_t>* fid_buf,
                 udf_dirent* dirent, udf_node** node);

// Fills whole udf_dirent records into `uio` (a UDF_UIO_READ transfer)
// while at least UDF_DIRENT_SIZE bytes of residual are left.  The uio
// position is a directory cookie: 0 the start (a "." record comes first),
// 1 FID position 0, any other value a FID position as returned by an
// earlier call.  Deleted entries are not listed.  On return the uio
// position is the cookie to continue from and *eof is 1 when the
// directory's end was reached.  Returns 0; EINVAL without a directory or
// logical volume, or with a residual below one record; ENOMEM; or the
// error of a FID ("Error while reading directory file: %s" on stderr).
// REQUIRES: no lock held.
int udf_readdir(udf_node* dir, udf_uio* uio, int* eof);

// One entry of a directory as udf_walk_dir_entries hands it over.
struct udf_dir_entry {
  udf_dirent dirent;         // as udf_readdir lists it (name, type, number)
  uint64_t pos = 0;          // position of its FID in the directory
  udf_node* node = nullptr;  // the node its FID leads to; null on error
  int error = 0;             // why the node could not be built
};

// Calls fn for each FID of directory `dir` that is not deleted, from the
// start in recorded order (the parent FID as ".."; no "." entry), each
// with the node its own FID leads to: entries that share a name (only on
// a damaged medium) each come with their own, where a lookup by name
// gives the first.  A FID whose node cannot be built is handed over with
// the error and the walk goes on past it.  Stops early when fn returns
// false.  Returns 0; EINVAL without a directory or function; ENOTDIR; or
// the error of a FID that cannot be read ("Error while reading directory
// file: %s" on stderr), which ends the walk after the entries before it.
// REQUIRES: no lock held.
int udf_walk_dir_entries(udf_node* dir,
                         const std::function<bool(const udf_dir_entry&)>& fn);

// Makes dir->dir_index (udf_dir_index.h) hold for dir's present FIDs: kept
// when it was made at the directory's present size, else built by one
// walk of the FIDs (their nodes are not resolved).  Returns 0; EINVAL
// without a directory; ENOTDIR; or the error of a FID, with
// dir->dir_index then empty and, when `partial` is given, the entries
// before the failed FID in *partial.  Prints no message of its own.
// REQUIRES: no lock held.
int udf_build_dir_index(udf_node* dir, std::unique_ptr<udf_dir_index>* partial);

// Looks `name` up in directory `dir`: "." is the directory itself, ".."
// the node of its parent FID, and every other name is compared byte for
// byte with the decoded names of the entries that are not deleted; the
// first FID of the name is the entry.  The names come from the
// directory's entry index (udf_build_dir_index), so that looking up every
// entry of a large directory costs one walk, not one per name; only the
// entry found has its node resolved.  A FID that cannot be read ends the
// walk; a name met before it is still found.  Returns 0 with *found;
// EINVAL without a directory, output or name; ENOTDIR when dir is not a
// directory; ENOENT when no entry has the name; or the error of a FID
// before the match, or of the match's node ("Error while looking up node
// by name \"%s\" : %s" on stderr).
// REQUIRES: no lock held.
int udf_lookup_name_in_dir(udf_node* dir, udf_node** found, const char* name);

// Counts the entries of directory `dir` that are not deleted: all but
// the parent entry, which counts only when `count_parent` is set.
// Returns 0 with *count; EINVAL without a directory; ENOTDIR; or the
// error of a FID ("Error while counting directory entries : %s").
// REQUIRES: no lock held.
int udf_count_dir_entries(udf_node* dir, int count_parent, uint32_t* count);
