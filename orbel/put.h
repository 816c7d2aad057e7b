// The storing commands: put and mput copy local files and whole directory
// trees onto the disc of the current directory, with a progress line per
// file and a transfer summary per command.
//
// A stored file gets the local file's data byte for byte, its permission
// bits, owner, group and access and modification times; a directory made
// here gets them once its entries are stored.  A new file that fails part
// way is removed again, with the reason on stderr, and the command
// reports the failure (shell_note_failure).  A local file that becomes
// shorter while it is stored is stored as far as it could be read, with a
// warning.
//
// A file stored over an existing file of the same name never puts the
// old one at risk while there is room for both: the new contents go into
// a new entry that no name leads to, and only when they are complete and
// on the medium is the name switched over to it, in one write
// (udf_replace_entry); the old file's blocks are freed after that.  A
// store that fails for any reason (no room, a write error, a local read
// error, an interruption) leaves the old file exactly as it was, and a
// crash at any moment leaves the old contents or the new ones under the
// name.  The space check counts the old file's blocks: when the new
// contents fit only with them, the store goes on beside the old file as
// far as the room lasts and then gives the old file up (removed for good
// before any of its blocks is reused, udf_remove_file_durably); a failure
// after that point loses both, and says so.  Hard links: only the name
// stored to changes; other names of the old file keep its contents (and
// its blocks, which therefore do not count as room).  An existing
// directory is never replaced by a file, nor a file by a directory.
//
// Ctrl-C (shell_interrupted) stops the store between two pieces: the file
// being stored is dropped as a failure would drop it, the flag is
// cleared, and the rest of the command (the rest of a tree, the further
// names of mput) is not done.
//
// Local names come from the user and from local directories.  The names
// typed are taken as the system finds them, symbolic links followed.
// Inside a tree nothing is followed: each directory is opened once,
// without following a symbolic link in its place, and its entries are
// opened inside it by name; a symbolic link met inside a tree, and
// anything that is neither a regular file nor a directory, is skipped
// with a message on stderr.  A directory met a second time in one tree
// (a bind mount looping back) is skipped in the same way, so no walk
// loops.
//
// A tree is stored in a steady amount of memory: the files and
// directories stored in full are kept as nodes only up to
// SHELL_STORE_KEPT_NODES, and the oldest beyond that is written out (its
// data, then its entry, before the directory block naming it is written
// by the store) and freed as the store goes, not at the closing sync.  A
// failure of such a write stops the command ("UDF: couldn't write out %s
// : %s" on stderr).
//
// Everything runs in the shell's one thread.
#pragma once

#include <cstddef>
#include <cstdint>

// File data is stored in pieces of this many bytes: one local read and
// one library write each.  Measured with bench/run's 2 GiB put on ext4, a
// piece of 1 MiB takes a sixth less processor time than one of 128 KiB
// (fewer calls into the library, which writes whole runs of up to 1 MiB
// straight to the medium); 4 MiB takes more again.
enum : uint32_t { SHELL_STORE_BUF_SIZE = 1048576 };

// A put or mput keeps the nodes of this many files and directories it has
// stored in full in memory, as they are; beyond that the oldest is
// written out (its data, then its entry) and freed, so that storing a
// tree holds a steady amount of memory however many files it has, while
// a store of a few files changes nothing on the medium before the sync.
enum : size_t { SHELL_STORE_KEPT_NODES = 16 };

// "put source [destination]": stores the local file or tree `source` in
// curdir under the last component of its path ("put a/b.txt" stores
// b.txt), or under `dest`.  A `dest` with a "/" is a path resolved as the
// browsing commands resolve names: its last component is the name in the
// directory before it, and one that ends in "/" names the directory that
// takes source's last component.  A plain `dest` is the name in curdir
// (an existing directory of that name is refused as any kind that
// differs is).  `nargs` is the number of words after the command name;
// unused words are "".
void shell_put(int nargs, const char* source, const char* dest);

// "mput name...": each of the `nargs` words in `names` is a local pattern
// (glob(3): "*.txt"), whose matches, in glob's order, are stored each
// under its last component; a word without pattern characters is taken
// as it is.  Stops at the first failure ("While writing file %s : %s" on
// stderr, or "No local file matches %s" for a pattern that matches
// nothing).
void shell_mput(int nargs, char** names);
