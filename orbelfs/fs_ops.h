// The file system operations of orbelfs, as FUSE's low-level interface
// asks for them: each one turns the inode numbers it is given into the
// library's nodes, takes the one lock around the library, calls it, and
// gives back 0 (or a count) or a negative errno.  The FUSE glue
// (orbelfs.cc) only forwards and replies.
//
// Inodes.  The kernel names files by the numbers handed to it here:
// FS_ROOT_INO is the mount's root (with one file set its root directory;
// with several a read-only directory of its own whose entries are the
// file sets, named as the shell names them), and every other node gets a
// number of its own the first time an entry naming it is handed out.
// Each such reply counts as one lookup; fs_forget takes lookups back.
// While the kernel knows a number, its node is held (udf_hold_node): a
// file unlinked or replaced keeps its data until the kernel forgets it,
// so that open files stay readable, as on any POSIX file system; the
// library frees it then.  Two names of one file (hard links) are one
// inode.
//
// Attributes as stat reports them: st_ino is the node's unique id (0, a
// file set's root, shows as 1; with several file sets the file set's
// index + 1 goes into the top 16 bits), directories count one link more
// than the library does (their "." entry), an owner or group recorded as
// unknown (0xFFFFFFFF) shows as the daemon's own, a symbolic link's size
// is the length of its target, st_blocks counts the bytes that are not
// holes, st_blksize is 1 MiB so that copies move large pieces.  Times
// are kept to the microsecond (the medium's resolution); creation times
// are not reported (FUSE 3.14 passes none).
//
// Errors of the medium reach callers as EIO (the library's EFAULT and
// EBADF too); a damaged image never stops the daemon.
//
// Thread safety: every operation takes the one mutex of the unit, so
// callers in any thread are served one at a time; the library's
// writeback thread runs beside them as it always does.
#pragma once

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "orbelfs/fs_volumes.h"

enum : uint32_t {
  // Preferred I/O size reported for every node, and the largest write
  // the daemon asks FUSE for.
  FS_IO_SIZE = 1u << 20,
  // The largest read the daemon asks FUSE for: a whole answer, spliced,
  // must fit a pipe of 1 MiB (the most an unprivileged process may make)
  // with its header and a page more for each piece.
  FS_READ_SIZE = 524288,
};

// The inode number of the mount's root.
enum : uint64_t { FS_ROOT_INO = 1 };

// Who asks: the caller's user and group, for new entries.
struct fs_caller {
  uid_t uid = 0;
  gid_t gid = 0;
};

// An entry handed to the kernel: its inode number and attributes.  Every
// successful operation that fills one has counted one lookup of `ino`.
struct fs_entry {
  uint64_t ino = 0;
  struct stat attr {};
};

// Which attributes fs_setattr changes (bits of `set`).
enum : int {
  FS_SET_MODE = 1 << 0,
  FS_SET_UID = 1 << 1,
  FS_SET_GID = 1 << 2,
  FS_SET_SIZE = 1 << 3,
  FS_SET_ATIME = 1 << 4,  // to attr.st_atim
  FS_SET_MTIME = 1 << 5,  // to attr.st_mtim
  FS_SET_ATIME_NOW = 1 << 6,
  FS_SET_MTIME_NOW = 1 << 7,
};

// Starts serving `filesets` (fs_mount).
// REQUIRES: called once before any operation.
void fs_ops_init(const std::vector<fs_fileset>& filesets);

// Names and attributes.
int fs_lookup(uint64_t parent, const char* name, fs_entry* entry);
// Takes back `count` lookups of ino; the last lets its node go.
void fs_forget(uint64_t ino, uint64_t count);
int fs_getattr(uint64_t ino, struct stat* st);
// Changes what `set` names (the length first, then the rest at once) and
// gives the attributes afterwards in *out.
int fs_setattr(uint64_t ino, const struct stat& attr, int set,
               struct stat* out);
int fs_readlink(uint64_t ino, std::string* target);
int fs_statfs(uint64_t ino, struct statvfs* st);

// Changes of the name space.  Modes carry permission bits (the file type
// is the operation's; fs_mknod makes regular files only).
int fs_mknod(uint64_t parent, const char* name, mode_t mode,
             const fs_caller& who, fs_entry* entry);
int fs_mkdir(uint64_t parent, const char* name, mode_t mode,
             const fs_caller& who, fs_entry* entry);
int fs_unlink(uint64_t parent, const char* name);
int fs_rmdir(uint64_t parent, const char* name);
int fs_symlink(const char* target, uint64_t parent, const char* name,
               const fs_caller& who, fs_entry* entry);
// flags: 0 or RENAME_NOREPLACE; RENAME_EXCHANGE is refused (EINVAL).
int fs_rename(uint64_t parent, const char* name, uint64_t new_parent,
              const char* new_name, unsigned int flags);
int fs_link(uint64_t ino, uint64_t new_parent, const char* new_name,
            fs_entry* entry);

// Files.  fs_open and fs_create give a handle in *fh; O_TRUNC truncates,
// O_APPEND makes every write go to the end.  fs_read and fs_write return
// the bytes moved (short only at the end of the file, or for a write the
// volume had no room to finish) or a negative errno.
int fs_open(uint64_t ino, int flags, uint64_t* fh);
int fs_create(uint64_t parent, const char* name, mode_t mode, int flags,
              const fs_caller& who, fs_entry* entry, uint64_t* fh);
int fs_read(uint64_t fh, char* buf, size_t size, off_t offset);
int fs_write(uint64_t fh, const char* buf, size_t size, off_t offset);
// One piece of the answer to a read, in file order: `length` bytes from
// byte `offset` of the image file `fd` (fd >= 0), or from byte `offset`
// of the caller's buffer (fd < 0).
struct fs_read_piece {
  int fd = -1;
  uint64_t offset = 0;
  uint64_t length = 0;
};
// As fs_read, but the bytes that can be read straight from the image
// file (udf_file_image_range: plain recorded data with nothing newer in
// the library) are not read: they come as pieces of the image, at most
// `max_image` of them, from the start of the request on; the bytes after
// them are read into buf as fs_read reads them (at their distance from
// `offset`) and come as one piece of buf.  *pieces gets the pieces;
// returns the bytes they hold (short only at the end of the file, or
// when a read of the rest failed after some bytes) or a negative errno.
// The image pieces stay true until the next operation: move them first.
int fs_read_pieces(uint64_t fh, char* buf, size_t size, off_t offset,
                   size_t max_image, std::vector<fs_read_piece>* pieces);

// The node's data and entry, and every directory above it that has
// changes, reach the medium (the image file flushed) before it returns,
// so that a file fsync returned for survives the daemon's end.
int fs_fsync(uint64_t ino);
int fs_release(uint64_t fh);

// Directories.  fs_readdir hands each entry from `offset` on to `fill`
// until fill returns false or the directory ends: its name, its
// attributes (complete when `plus`, else only the number and type), the
// inode number the kernel may keep for it (0 for "." and "..", and for an
// entry whose node cannot be read: no lookup then), and the offset of the
// entry after it.  With `plus`, every entry fill accepts with an inode
// number counts one lookup.  Offsets are positions in the directory's
// data, which never moves an entry, so a listing continued after changes
// to the directory goes on where it stopped, however large it is.
using fs_fill_fn = std::function<bool(const char* name, const struct stat& st,
                                      uint64_t ino, off_t next)>;
int fs_opendir(uint64_t ino, uint64_t* fh);
int fs_readdir(uint64_t fh, off_t offset, bool plus, const fs_fill_fn& fill);
int fs_releasedir(uint64_t fh);

// Gives back every hold, syncs and dismounts (fs_dismount).  Returns true
// when every volume was recorded closed.  Further calls return the first
// result.
bool fs_ops_destroy();
