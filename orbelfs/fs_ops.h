// The file system operations of orbelfs, as FUSE asks for them: each one
// turns a path (or an open handle) into the library's nodes, takes the
// one lock around the library, calls it, and gives back 0 (or a count)
// or a negative errno.  The FUSE glue (orbelfs.cc) only forwards.
//
// The name space: with one file set the mount's root is that file set's
// root directory; with several, the root is a directory of its own (read
// only) whose entries are the file sets, named as the shell names them.
//
// Attributes as stat reports them: st_ino is the node's unique id (0, a
// file set's root, shows as 1; with several file sets the file set's
// index + 1 goes into the top 16 bits), directories count one link more
// than the library does (their "." entry), an owner or group recorded as
// unknown (0xFFFFFFFF) shows as the daemon's own, a symbolic link's size
// is the length of its target, st_blocks counts the
// bytes that are not holes, st_blksize is 1 MiB so that copies move
// large pieces.  Creation times are not reported (FUSE 3.14 passes none).
//
// Open files and directories hold their node (udf_hold_node): a file
// unlinked or replaced while open keeps its data until its last handle is
// released, when the library frees it.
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
#include <vector>

#include "orbelfs/fs_volumes.h"

// Preferred I/O size reported for every node, and the largest read or
// write the daemon asks FUSE for.
enum : uint32_t { FS_IO_SIZE = 1u << 20 };

// Who asks: the caller's user and group, for new entries.
struct fs_caller {
  uid_t uid = 0;
  gid_t gid = 0;
};

// Starts serving `filesets` (fs_mount); `writable` as fs_mount found it.
// REQUIRES: called once before any operation.
void fs_ops_init(const std::vector<fs_fileset>& filesets, bool writable);

// Names and attributes.
int fs_getattr(const char* path, uint64_t fh, struct stat* st);
int fs_readlink(const char* path, char* buf, size_t size);
int fs_statfs(const char* path, struct statvfs* st);

// Changes of the name space.  Modes carry permission bits (the file type
// is the operation's).
int fs_mknod(const char* path, mode_t mode, const fs_caller& who);
int fs_mkdir(const char* path, mode_t mode, const fs_caller& who);
int fs_unlink(const char* path);
int fs_rmdir(const char* path);
int fs_symlink(const char* target, const char* path, const fs_caller& who);
// flags: 0 or RENAME_NOREPLACE; RENAME_EXCHANGE is refused (EINVAL).
int fs_rename(const char* from, const char* to, unsigned int flags);
int fs_link(const char* from, const char* to);

// Attribute changes, on the path or (fh nonzero) the open file.
int fs_chmod(const char* path, uint64_t fh, mode_t mode);
// (uid_t)-1 and (gid_t)-1 leave that one as it is.
int fs_chown(const char* path, uint64_t fh, uid_t uid, gid_t gid);
int fs_truncate(const char* path, uint64_t fh, off_t length);
// tv[0] access, tv[1] modification; UTIME_NOW and UTIME_OMIT as in
// utimensat.
int fs_utimens(const char* path, uint64_t fh, const struct timespec tv[2]);

// Files.  fs_open and fs_create give a handle in *fh; O_TRUNC truncates,
// O_APPEND makes every write go to the end.  fs_read and fs_write return
// the bytes moved (short only at the end of the file, or for a write the
// volume had no room to finish) or a negative errno.
int fs_open(const char* path, int flags, uint64_t* fh);
int fs_create(const char* path, mode_t mode, int flags, const fs_caller& who,
              uint64_t* fh);
int fs_read(uint64_t fh, char* buf, size_t size, off_t offset);
int fs_write(uint64_t fh, const char* buf, size_t size, off_t offset);
// The file's data and entry, and every directory on its path that has
// changes, reach the medium (the image file flushed) before it returns.
int fs_fsync(const char* path, uint64_t fh);
int fs_release(uint64_t fh);

// Directories.  fs_readdir hands each entry from `offset` on to `fill`
// (name, attributes, whether they are complete -- with `plus` they are
// unless the entry's node cannot be read, else only the number and type
// are set -- and the offset of the entry after it) until fill returns
// false or the directory ends.  Offsets are positions in the directory's data, which
// never moves an entry, so a listing continued after changes to the
// directory goes on where it stopped.
int fs_opendir(const char* path, uint64_t* fh);
using fs_fill_fn = std::function<bool(const char* name, const struct stat* st,
                                      bool complete, off_t next)>;
int fs_readdir(uint64_t fh, off_t offset, bool plus, const fs_fill_fn& fill);
int fs_fsyncdir(const char* path, uint64_t fh);
int fs_releasedir(uint64_t fh);

// Releases what is still open, syncs and dismounts (fs_dismount).
// Returns true when every volume was recorded closed.  Further calls
// return the first result.
bool fs_ops_destroy();
