// The shell's tree of names: the virtual root, whose entries are the
// mounted file sets (by their mount names), with each file set's own
// directories below it; and the turning of a typed name into a normalised
// absolute path and then into a node.
//
// A null node stands for the virtual root everywhere here: the node
// operations below accept it and answer for the top level themselves, and
// hand every other node to the library.  Paths are 8-bit strings; the
// first component of a path below the top is a mount name, which may hold
// blanks and colons but no "/".
//
// Everything runs in the shell's one thread.  Nodes handed out belong to
// the library and stay valid while their file exists.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "udf/file/udf_dir.h"
#include "udf/file/udf_file.h"
#include "udf/file/udf_node.h"

enum : size_t {
  // Characters a joined path may have (the shell's 1032-byte buffer).
  SHELL_PATH_MAX = 1031,
  // Bytes of one directory read: room for 58 records.
  SHELL_DIRBUF_SIZE = 16384,
};

// The status the virtual root reports: a directory, rwxr--r--, owned by
// user and group 0, size 0.
enum : uint32_t { SHELL_TOP_MODE = 0x41E4 };

// Reads directory records of `dir` into `uio` (a UDF_UIO_READ transfer)
// and sets *eof when the directory's end was reached.  At the top level
// one UDF_DT_DIR record per mounted file set is filled in, named by its
// mount name; the uio position there counts the file sets already listed,
// so a listing longer than the buffer goes on with the next read.  Below
// it this is udf_readdir.  Returns 0 or the library's error.
int shell_readdir(udf_node* dir, udf_uio* uio, int* eof);

// Looks `name` up in `dir`.  At the top level the file set whose mount
// name equals `name` exactly gives its root directory (file sets without
// a root node are passed over); none gives ENOENT.
// Below it this is udf_lookup_name_in_dir ("." is dir itself).  Returns
// 0 with *found (null for the top level itself), or the error with
// *found null.
int shell_lookup(udf_node* dir, udf_node** found, const char* name);

// The status of `node` into *attr: SHELL_TOP_MODE and zeroes for the top
// level, udf_getattr below it ("Can't stat file" on stderr when that
// fails).  Returns 0 or the error.
int shell_getattr(udf_node* node, udf_node_attr* attr);

// True when mode has the directory type bit.
bool shell_is_dir(uint32_t mode);

// Calls `fn` for every record of directory `dir` (null: the top level),
// reading SHELL_DIRBUF_SIZE bytes at a time, from the start to the end.
// Stops early when fn returns false.  Returns 0, ENOMEM when no buffer
// can be had, or the error of a directory read (the records before it
// have been handed to fn).  A read that does not move the position on
// ends the walk, so a directory that never reports its end cannot hold
// the shell.
int shell_walk_dir(udf_node* dir,
                   const std::function<bool(const udf_dirent&)>& fn);

// Joins the typed `name` to the current path `cur` and normalises the
// result into *out: a name starting with "/" stands alone, any other is
// taken relative to cur; runs of "/" become one; "." components go; ".."
// takes the component before it away, and never climbs above the top.
// When leaf is not null, *leaf is the position in *out after its last
// "/" (at the end when the path ends in "/").  Returns 0, or
// ENAMETOOLONG (and *out untouched) when the joined text is longer than
// SHELL_PATH_MAX characters.
int shell_join_path(const std::string& cur, const std::string& name,
                    std::string* out, size_t* leaf = nullptr);

// Finds the node of the absolute, normalised `path`: its components
// (empty ones skipped) are looked up one by one from the top level with
// shell_lookup.  A path that ends in "/" (as a typed name ending in "/",
// "/." or "/.." normalises) must name a directory.  Returns 0 with *node
// (null for the top level), or, with *node null, the error of the first
// look-up that fails, ENOTDIR for a trailing "/" after a node that is not
// a directory, or the error of reading that node's status.
int shell_resolve(const std::string& path, udf_node** node);
