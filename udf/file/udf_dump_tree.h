// Directory-tree dumps: the listing of the paths in a file set's
// directory trees (the volume summaries that come before it are
// udf/volume/udf_dump_volume.h).
//
// Everything goes to the standard output (`out`, when a function takes
// one), except the few failure messages named below, which go to the
// error output.  None of them is thread-safe against a mount that
// changes the tree.
#pragma once

#include "platform/output.h"
#include "udf/file/udf_node.h"

// The size of the buffers that hold the paths of udf_dump_dir_tree.  A
// path that would not fit is refused with a message on the error output
// and not listed, nor anything below it.
inline constexpr size_t UDF_DUMP_PATH_MAX = 1024;

// Lists the paths of the tree under `node`, one a line, `path` naming the
// node itself: a node that is not a directory (file type 4 or 13), or any
// node with `recurse` false, prints `path`; a directory with `recurse`
// true lists each of its entries as path + "/" + name, descending into
// every entry but "." and "..".  So every file appears as its path and
// every directory through its "/." and "/.." lines.  Nothing for a null
// node.  A directory that cannot be read ends its own listing with
// "While reading in dirbuffer for dumping file entry node : %s" on the
// error output.  The walk never enters a directory that is being listed
// already higher up, so a directory linked into itself cannot make it
// loop, nor one it has listed already under another name ("Directory %s
// was listed already under another name; not entered again" on the error
// output), so directories named by several FIDs cannot make it repeat.
// The nodes the walk builds are freed once their lines are printed (a
// directory's once its listing ends), when nothing of them waits for the
// medium (udf_release_clean_node), so that listing a tree holds memory
// for one path through it, not for every entry: nodes that were in the
// node hash before the walk stay, as do those with unwritten changes.
// REQUIRES: the node's logical volume is mounted; no lock held.
void udf_dump_dir_tree(udf_node* node, const char* path, bool recurse,
                       const udf_output_sink* out = udf_output_installed());

// "\n\nRoot dir dump" with the tree of the file set's root directory
// (":Rootdir"), then "\n\nStreamdir dump" with that of its stream
// directory (":Streamdir"), each when the file set has it.
void udf_dump_mountpoint(const udf_mountpoint* mountpoint,
                         const udf_output_sink* out = udf_output_installed());
