// The file system operations of orbelfs; see fs_ops.h.
#include "orbelfs/fs_ops.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "udf/ondisc/ecma167.h"
#include "udf/file/udf_space_alloc.h"
#include "udf/file/udf_dir.h"
#include "udf/disc/udf_disc.h"
#include "udf/file/udf_file.h"
#include "udf/ondisc/udf_file_desc.h"
#include "udf/file/udf_file_write.h"
#include "udf/volume/udf_logvol_io.h"
#include "udf/file/udf_dir_modify.h"
#include "udf/file/udf_node.h"
#include "udf/file/udf_node_writeout.h"
#include "udf/disc/udf_session_cache.h"
#include "udf/ondisc/udf_time.h"
#include "udf/ondisc/udf_unicode.h"

namespace {

// Directory levels the walk up from a synced node follows at most.
constexpr int kMaxSyncDepth = 4096;

// The one lock around the library; every member below is guarded by it.
std::mutex library_lock;

std::vector<fs_fileset> sets;
bool several = false;  // the root lists the file sets
uid_t daemon_uid = 0;
gid_t daemon_gid = 0;
bool destroyed = false;
bool destroy_result = true;

// What an inode number stands for: a held node of file set `set`, or
// (node null) the list of file sets.  `parent` is the directory it was
// last reached through, for fsync.
struct inode {
  udf_node* node = nullptr;
  int set = 0;
  uint64_t lookups = 0;
  uint64_t parent = 0;
};
std::unordered_map<uint64_t, inode> inodes;
std::unordered_map<udf_node*, uint64_t> numbers;
uint64_t next_ino = FS_ROOT_INO + 1;

// An open file or directory; its node is held while it is open.
struct handle {
  uint64_t ino = 0;
  udf_node* node = nullptr;  // null for the list of file sets
  int set = 0;
  int flags = 0;  // of the open
};
std::set<handle*> handles;

// A node of a file set, or the list of file sets.
struct place {
  udf_node* node = nullptr;
  int set = 0;
  bool top = false;
  uint64_t ino = 0;
};

// The library's errors as callers take them: failures of the medium and
// of translation (EFAULT), and the library's internal codes, are I/O
// errors of the file concerned.
int fail(int error) {
  switch (error) {
    case 0:
      return 0;
    case EFAULT:
    case EBADF:
    case ENODEV:
    case ETIMEDOUT:
      return -EIO;
    default:
      return -error;
  }
}

bool is_dir(const udf_node* node) {
  return (node->attr.mode & UDF_MODE_TYPE_MASK) == UDF_MODE_DIR;
}

handle* handle_of(uint64_t fh) { return reinterpret_cast<handle*>(fh); }

// The place inode number `ino` stands for; ESTALE for one the kernel
// should not know.
int place_of(uint64_t ino, place* at) {
  auto it = inodes.find(ino);
  if (it == inodes.end()) return ESTALE;
  *at = place();
  at->node = it->second.node;
  at->set = it->second.set;
  at->top = !it->second.node;
  at->ino = ino;
  return 0;
}

// The number of node, made when it has none (the node is then held, with
// no lookup counted yet).
uint64_t number_of(udf_node* node, int set, uint64_t parent) {
  auto it = numbers.find(node);
  if (it != numbers.end()) {
    if (parent) inodes[it->second].parent = parent;
    return it->second;
  }
  uint64_t ino = next_ino++;
  numbers[node] = ino;
  inode& i = inodes[ino];
  i.node = node;
  i.set = set;
  i.parent = parent;
  udf_hold_node(node);
  return ino;
}

// Takes back `count` lookups of ino; a number with none left goes, and
// its node's hold with it (which frees a node that lost its last name).
void forget(uint64_t ino, uint64_t count) {
  if (ino == FS_ROOT_INO) return;
  auto it = inodes.find(ino);
  if (it == inodes.end()) return;
  inode& i = it->second;
  i.lookups -= std::min(count, i.lookups);
  if (i.lookups > 0) return;
  udf_node* node = i.node;
  inodes.erase(it);
  if (!node) return;
  numbers.erase(node);
  int error = udf_release_node(node);
  if (error)
    fprintf(stderr, "orbelfs: a removed file could not be freed : %s\n",
            strerror(error));
}

uint64_t st_ino_of(const place& at) {
  if (at.top) return 1;
  uint64_t id = at.node->unique_id;
  if (id == 0) id = 1;
  if (several)
    id = (static_cast<uint64_t>(at.set + 1) << 48) | (id & ((1ull << 48) - 1));
  return id;
}

struct timespec to_timespec(const udf_timespec& t) {
  struct timespec ts;
  ts.tv_sec = static_cast<time_t>(t.tv_sec);
  ts.tv_nsec = t.tv_nsec;
  return ts;
}

udf_timespec from_timespec(const struct timespec& t) {
  udf_timespec u;
  u.tv_sec = t.tv_sec;
  u.tv_nsec = static_cast<int32_t>(t.tv_nsec);
  return u;
}

// The bytes of node's data that are not holes: its size less the ranges
// that read as zeros without being recorded (a block written but not yet
// placed counts as data).
uint64_t data_bytes(udf_node* node, uint64_t size) {
  if (is_dir(node)) return size;
  std::vector<udf_byte_range> holes;
  if (udf_unrecorded_ranges(node, &holes) != 0) return size;
  uint64_t hole = 0;
  for (const udf_byte_range& r : holes) hole += r.length;
  return hole < size ? size - hole : 0;
}

void fill_top(struct stat* st) {
  memset(st, 0, sizeof(*st));
  st->st_ino = 1;
  st->st_mode = S_IFDIR | 0555;
  st->st_nlink = 2 + sets.size();
  st->st_uid = daemon_uid;
  st->st_gid = daemon_gid;
  st->st_blksize = FS_IO_SIZE;
}

void fill_stat(const place& at, struct stat* st) {
  if (at.top) {
    fill_top(st);
    return;
  }
  udf_node_attr a;
  udf_getattr(at.node, &a);
  memset(st, 0, sizeof(*st));
  st->st_ino = st_ino_of(at);
  uint32_t type = a.mode & UDF_MODE_TYPE_MASK;
  if (type != UDF_MODE_DIR && type != UDF_MODE_LNK) type = UDF_MODE_REG;
  st->st_mode = type | (a.mode & 07777);
  st->st_nlink = a.nlink + (type == UDF_MODE_DIR ? 1 : 0);
  st->st_uid = a.uid == 0xFFFFFFFFu ? daemon_uid : a.uid;
  st->st_gid = a.gid == 0xFFFFFFFFu ? daemon_gid : a.gid;
  st->st_size = static_cast<off_t>(a.size);
  // A symbolic link's size is the length of the path it holds.
  std::string link;
  if (type == UDF_MODE_LNK && udf_read_symlink(at.node, &link) == 0)
    st->st_size = static_cast<off_t>(link.size());
  st->st_blksize = FS_IO_SIZE;
  st->st_blocks =
      static_cast<blkcnt_t>((data_bytes(at.node, a.size) + 511) / 512);
  st->st_atim = to_timespec(a.atime);
  st->st_mtim = to_timespec(a.mtime);
  st->st_ctim = to_timespec(a.ctime);
}

// Hands out `at` as an entry reached through `parent`: its number (made
// when it has none) with one lookup more, and its attributes.
void give_entry(const place& at, uint64_t parent, fs_entry* entry) {
  uint64_t ino = FS_ROOT_INO;
  if (!at.top) ino = number_of(at.node, at.set, parent);
  inodes[ino].lookups++;
  entry->ino = ino;
  fill_stat(at, &entry->attr);
}

// The entry `name` of directory `dir`: a file set by its name in the
// list of file sets, else the library's lookup ("." is dir itself; ".."
// of a file set's root is the list when there is one).
int lookup_in(const place& dir, const char* name, place* at) {
  *at = place();
  if (strlen(name) > UDF_NAME_MAX) return ENAMETOOLONG;
  if (dir.top) {
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) {
      at->top = true;
      return 0;
    }
    for (size_t s = 0; s < sets.size(); s++) {
      if (sets[s].name == name) {
        at->set = static_cast<int>(s);
        at->node = sets[s].mountpoint->rootdir_node;
        return 0;
      }
    }
    return ENOENT;
  }
  if (!is_dir(dir.node)) return ENOTDIR;
  at->set = dir.set;
  if (several && strcmp(name, "..") == 0 &&
      dir.node == sets[dir.set].mountpoint->rootdir_node) {
    at->top = true;
    return 0;
  }
  return udf_lookup_name_in_dir(dir.node, &at->node, name);
}

// The directory `ino` for a change of its entries: ENOTDIR for a file,
// EPERM for the list of file sets (which holds only them).
int dir_for_change(uint64_t ino, place* dir) {
  int error = place_of(ino, dir);
  if (!error && dir->top) error = EPERM;
  if (!error && !is_dir(dir->node)) error = ENOTDIR;
  return error;
}

// Attributes for a new entry of `dir`: the caller's owner and group and
// `mode`'s permission bits, times now.  A directory whose set-group-ID
// bit is set passes its group on, and to new directories the bit too.
udf_node_attr new_attr(udf_node* dir, mode_t mode, uint32_t type,
                       const fs_caller& who) {
  udf_node_attr a;
  a.mode = type | (mode & 07777);
  a.uid = who.uid;
  a.gid = who.gid;
  if (dir->attr.mode & UDF_MODE_SETGID) {
    a.gid = dir->attr.gid;
    if (type == UDF_MODE_DIR) a.mode |= UDF_MODE_SETGID;
  }
  udf_timespec now;
  udf_clock_now(&now);
  a.atime = a.mtime = a.ctime = a.birthtime = now;
  return a;
}

// True when node has changes that have not reached the medium.
bool has_changes(udf_node* node) {
  udf_log_vol* lv = node->log_vol;
  udf_mutex_lock(&lv->dirty_nodes_mutex);
  bool dirty = node->dirty;
  udf_mutex_unlock(&lv->dirty_nodes_mutex);
  return dirty || node->dirty_bufs.load() > 0;
}

// Writes node to the medium, then the directories above it that have
// changes (for a file, the directory it was last reached through; for a
// directory, its parent entries up to the file set's root), and flushes
// the disc.  Returns 0 or the first error; EIO also when a write of the
// volume was reported failed meanwhile.
int sync_up(uint64_t ino, udf_node* node) {
  udf_log_vol* lv = node->log_vol;
  if (!lv->writable) return 0;
  const uint32_t failures = lv->write_failures.load();
  int error = sync_udf_node(node, "fsync");
  udf_node* dir = nullptr;
  if (is_dir(node)) {
    dir = node;
  } else {
    auto it = inodes.find(ino);
    if (it != inodes.end()) {
      auto up = inodes.find(it->second.parent);
      if (up != inodes.end()) dir = up->second.node;
    }
  }
  for (int depth = 0; dir && depth < kMaxSyncDepth; depth++) {
    if (dir != node && has_changes(dir)) {
      int e = sync_udf_node(dir, "fsync");
      if (!error) error = e;
    }
    udf_node* up = nullptr;
    if (udf_lookup_name_in_dir(dir, &up, "..") != 0 || up == dir) break;
    dir = up;
  }
  udf_sync_logvol_caches(lv);
  if (lv->primary && lv->primary->session && lv->primary->session->disc) {
    int e = udf_flush_disc(lv->primary->session->disc);
    if (!error) error = e;
  }
  if (!error && lv->write_failures.load() != failures) error = EIO;
  return error;
}

uint64_t new_handle(const place& at, int flags) {
  handle* h = new handle();
  h->ino = at.ino;
  h->node = at.top ? nullptr : at.node;
  h->set = at.set;
  h->flags = flags;
  if (h->node) udf_hold_node(h->node);
  handles.insert(h);
  return reinterpret_cast<uint64_t>(h);
}

int drop_handle(uint64_t fh) {
  handle* h = handle_of(fh);
  if (!handles.erase(h)) return -EBADF;
  int error = h->node ? udf_release_node(h->node) : 0;
  delete h;
  return fail(error);
}

// Sets the attribute record of node after `change` altered a copy.
template <class F>
int change_attr(udf_node* node, F change) {
  udf_node_attr a;
  int error = udf_getattr(node, &a);
  if (error) return error;
  change(&a);
  return udf_setattr(node, &a);
}

int do_truncate(udf_node* node, uint64_t length) {
  if (is_dir(node)) return EISDIR;
  int error = udf_truncate_node(node, length);
  if (error) return error;
  udf_timespec now;
  udf_clock_now(&now);
  return change_attr(node, [&](udf_node_attr* a) { a->mtime = now; });
}

// Looks `name` up in `parent` for an operation on the entry.
int entry_in(uint64_t parent, const char* name, place* dir, place* at) {
  int error = dir_for_change(parent, dir);
  if (!error) error = lookup_in(*dir, name, at);
  return error;
}

}  // namespace

void fs_ops_init(const std::vector<fs_fileset>& filesets) {
  std::lock_guard<std::mutex> guard(library_lock);
  sets = filesets;
  several = sets.size() > 1;
  daemon_uid = getuid();
  daemon_gid = getgid();
  inode& root = inodes[FS_ROOT_INO];
  root.lookups = 1;
  if (!several) {
    root.node = sets[0].mountpoint->rootdir_node;
    numbers[root.node] = FS_ROOT_INO;
    udf_hold_node(root.node);
  }
}

int fs_lookup(uint64_t parent, const char* name, fs_entry* entry) {
  std::lock_guard<std::mutex> guard(library_lock);
  place dir, at;
  int error = place_of(parent, &dir);
  if (!error) error = lookup_in(dir, name, &at);
  if (error) return fail(error);
  give_entry(at, parent, entry);
  return 0;
}

void fs_forget(uint64_t ino, uint64_t count) {
  std::lock_guard<std::mutex> guard(library_lock);
  forget(ino, count);
}

int fs_getattr(uint64_t ino, struct stat* st) {
  std::lock_guard<std::mutex> guard(library_lock);
  place at;
  int error = place_of(ino, &at);
  if (error) return fail(error);
  fill_stat(at, st);
  return 0;
}

int fs_setattr(uint64_t ino, const struct stat& attr, int set,
               struct stat* out) {
  std::lock_guard<std::mutex> guard(library_lock);
  place at;
  int error = place_of(ino, &at);
  if (!error && at.top) error = EPERM;
  if (!error && (set & FS_SET_SIZE)) {
    if (attr.st_size < 0)
      error = EINVAL;
    else
      error = do_truncate(at.node, static_cast<uint64_t>(attr.st_size));
  }
  if (!error && (set & ~FS_SET_SIZE)) {
    udf_timespec now;
    udf_clock_now(&now);
    error = change_attr(at.node, [&](udf_node_attr* a) {
      if (set & FS_SET_MODE) a->mode = (a->mode & ~07777u) | (attr.st_mode & 07777);
      if (set & FS_SET_UID) a->uid = attr.st_uid;
      if (set & FS_SET_GID) a->gid = attr.st_gid;
      if (set & FS_SET_ATIME_NOW)
        a->atime = now;
      else if (set & FS_SET_ATIME)
        a->atime = from_timespec(attr.st_atim);
      if (set & FS_SET_MTIME_NOW)
        a->mtime = now;
      else if (set & FS_SET_MTIME)
        a->mtime = from_timespec(attr.st_mtim);
    });
  }
  if (error) return fail(error);
  fill_stat(at, out);
  return 0;
}

int fs_readlink(uint64_t ino, std::string* target) {
  std::lock_guard<std::mutex> guard(library_lock);
  place at;
  int error = place_of(ino, &at);
  if (!error && at.top) error = EINVAL;
  if (!error) error = udf_read_symlink(at.node, target);
  return fail(error);
}

int fs_statfs(uint64_t ino, struct statvfs* st) {
  std::lock_guard<std::mutex> guard(library_lock);
  place at;
  int error = place_of(ino, &at);
  if (error) return fail(error);
  std::set<udf_log_vol*> volumes;
  if (at.top) {
    for (const fs_fileset& s : sets) volumes.insert(s.mountpoint->log_vol);
  } else {
    volumes.insert(at.node->log_vol);
  }
  const uint32_t B = (*volumes.begin())->lb_size;
  uint64_t total = 0, avail = 0, entries = 0;
  bool writable = false;
  for (udf_log_vol* lv : volumes) {
    total += lv->total_space;
    uint64_t free = lv->free_space.load();
    uint64_t waiting = lv->await_alloc_space.load() + UDF_SPACE_RESERVE;
    avail += free > waiting ? free - waiting : 0;
    entries += uint64_t{lv->num_files} + lv->num_directories;
    writable = writable || lv->writable;
  }
  memset(st, 0, sizeof(*st));
  st->f_bsize = B;
  st->f_frsize = B;
  st->f_blocks = total / B;
  st->f_bfree = avail / B;
  st->f_bavail = avail / B;
  // Every new entry takes a block of its own.
  st->f_files = entries + avail / B;
  st->f_ffree = avail / B;
  st->f_favail = avail / B;
  st->f_namemax = UDF_NAME_MAX;
  if (!writable) st->f_flag |= ST_RDONLY;
  return 0;
}

int fs_mknod(uint64_t parent, const char* name, mode_t mode,
             const fs_caller& who, fs_entry* entry) {
  if (!S_ISREG(mode)) return -EPERM;
  uint64_t fh = 0;
  int error = fs_create(parent, name, mode, O_WRONLY, who, entry, &fh);
  if (error) return error;
  return fs_release(fh);
}

int fs_mkdir(uint64_t parent, const char* name, mode_t mode,
             const fs_caller& who, fs_entry* entry) {
  std::lock_guard<std::mutex> guard(library_lock);
  place dir;
  int error = dir_for_change(parent, &dir);
  if (error) return fail(error);
  udf_node_attr a = new_attr(dir.node, mode, UDF_MODE_DIR, who);
  place at;
  at.set = dir.set;
  error = udf_create_directory(dir.node, name, &a, &at.node);
  if (error) return fail(error);
  give_entry(at, parent, entry);
  return 0;
}

int fs_unlink(uint64_t parent, const char* name) {
  std::lock_guard<std::mutex> guard(library_lock);
  place dir, at;
  int error = entry_in(parent, name, &dir, &at);
  if (error) return fail(error);
  return fail(udf_remove_file(dir.node, at.node, name));
}

int fs_rmdir(uint64_t parent, const char* name) {
  std::lock_guard<std::mutex> guard(library_lock);
  place dir, at;
  int error = entry_in(parent, name, &dir, &at);
  if (!error && at.top) error = EBUSY;
  if (error) return fail(error);
  return fail(udf_remove_directory(dir.node, at.node, name));
}

int fs_symlink(const char* target, uint64_t parent, const char* name,
               const fs_caller& who, fs_entry* entry) {
  std::lock_guard<std::mutex> guard(library_lock);
  place dir;
  int error = dir_for_change(parent, &dir);
  if (error) return fail(error);
  udf_node_attr a = new_attr(dir.node, 0777, UDF_MODE_LNK, who);
  place at;
  at.set = dir.set;
  error = udf_create_symlink(dir.node, name, target, &a, &at.node);
  if (error) return fail(error);
  give_entry(at, parent, entry);
  return 0;
}

int fs_rename(uint64_t parent, const char* name, uint64_t new_parent,
              const char* new_name, unsigned int flags) {
  if (flags & ~static_cast<unsigned int>(RENAME_NOREPLACE)) return -EINVAL;
  std::lock_guard<std::mutex> guard(library_lock);
  place from_dir, to_dir, moving, existing;
  int error = entry_in(parent, name, &from_dir, &moving);
  if (!error) error = dir_for_change(new_parent, &to_dir);
  if (!error && from_dir.set != to_dir.set) error = EXDEV;
  if (!error) {
    error = lookup_in(to_dir, new_name, &existing);
    if (error == ENOENT) {
      existing.node = nullptr;
      error = 0;
    }
  }
  if (!error && existing.node && (flags & RENAME_NOREPLACE)) error = EEXIST;
  if (!error)
    error = udf_rename(from_dir.node, moving.node, name, to_dir.node,
                       existing.node, new_name);
  if (error) return fail(error);
  auto it = numbers.find(moving.node);
  if (it != numbers.end()) inodes[it->second].parent = new_parent;
  return 0;
}

int fs_link(uint64_t ino, uint64_t new_parent, const char* new_name,
            fs_entry* entry) {
  std::lock_guard<std::mutex> guard(library_lock);
  place at, dir;
  int error = place_of(ino, &at);
  if (!error && at.top) error = EPERM;
  if (!error) error = dir_for_change(new_parent, &dir);
  if (!error && dir.set != at.set) error = EXDEV;
  if (!error) error = udf_link(dir.node, at.node, new_name);
  if (error) return fail(error);
  give_entry(at, new_parent, entry);
  return 0;
}

int fs_open(uint64_t ino, int flags, uint64_t* fh) {
  std::lock_guard<std::mutex> guard(library_lock);
  place at;
  int error = place_of(ino, &at);
  const bool writing = (flags & O_ACCMODE) != O_RDONLY;
  if (!error && writing && (at.top || is_dir(at.node))) error = EISDIR;
  if (!error && writing && !at.node->log_vol->writable) error = EROFS;
  if (!error && writing && (flags & O_TRUNC)) error = do_truncate(at.node, 0);
  if (error) return fail(error);
  *fh = new_handle(at, flags);
  return 0;
}

int fs_create(uint64_t parent, const char* name, mode_t mode, int flags,
              const fs_caller& who, fs_entry* entry, uint64_t* fh) {
  std::lock_guard<std::mutex> guard(library_lock);
  place dir;
  int error = dir_for_change(parent, &dir);
  if (error) return fail(error);
  udf_node_attr a = new_attr(dir.node, mode, UDF_MODE_REG, who);
  place at;
  at.set = dir.set;
  error = udf_create_file(dir.node, name, &a, &at.node);
  if (error) return fail(error);
  give_entry(at, parent, entry);
  at.ino = entry->ino;
  *fh = new_handle(at, flags);
  return 0;
}

namespace {

// Reads `n` bytes of node at `at` into buf through the library; returns
// the bytes moved (short when a read failed after some) or a negative
// errno.
int read_into(udf_node* node, char* buf, uint64_t n, uint64_t at) {
  uint64_t moved = 0;
  int error = udf_read_file_bytes(
      node, "orbelfs read", UDF_C_USERDATA, at,
      std::span<uint8_t>(reinterpret_cast<uint8_t*>(buf),
                         static_cast<size_t>(n)),
      &moved);
  if (error && moved == 0) return fail(error);
  return static_cast<int>(moved);
}

// The file and the bytes a read of `size` at `offset` through handle fh
// asks for (*n, 0 at or past the end), or a negative errno.  The caller
// holds library_lock.
int read_target(uint64_t fh, size_t size, off_t offset, udf_node** node,
                uint64_t* n) {
  handle* h = handle_of(fh);
  if (!h->node || is_dir(h->node)) return -EISDIR;
  if (offset < 0) return -EINVAL;
  *node = h->node;
  const uint64_t at = static_cast<uint64_t>(offset);
  const uint64_t length = h->node->attr.size;
  *n = at >= length ? 0 : std::min<uint64_t>(size, length - at);
  return 0;
}

}  // namespace

int fs_read(uint64_t fh, char* buf, size_t size, off_t offset) {
  std::lock_guard<std::mutex> guard(library_lock);
  udf_node* node = nullptr;
  uint64_t n = 0;
  int error = read_target(fh, size, offset, &node, &n);
  if (error || n == 0) return error;
  return read_into(node, buf, n, static_cast<uint64_t>(offset));
}

int fs_read_pieces(uint64_t fh, char* buf, size_t size, off_t offset,
                   size_t max_image, std::vector<fs_read_piece>* pieces) {
  std::lock_guard<std::mutex> guard(library_lock);
  pieces->clear();
  udf_node* node = nullptr;
  uint64_t n = 0;
  int error = read_target(fh, size, offset, &node, &n);
  if (error || n == 0) return error;
  const uint64_t start = static_cast<uint64_t>(offset);
  uint64_t done = 0;
  while (done < n && pieces->size() < max_image) {
    udf_image_range r;
    if (udf_file_image_range(node, start + done, n - done, &r) != 0) break;
    pieces->push_back({r.fd, r.offset, r.length});
    done += r.length;
  }
  // What comes from the image is read all the same: its access time.
  if (done > 0) udf_clock_now(&node->attr.atime);
  if (done == n) return static_cast<int>(n);
  int moved = read_into(node, buf + done, n - done, start + done);
  if (moved < 0) return done > 0 ? static_cast<int>(done) : moved;
  if (moved > 0)
    pieces->push_back({-1, done, static_cast<uint64_t>(moved)});
  return static_cast<int>(done + static_cast<uint64_t>(moved));
}

int fs_write(uint64_t fh, const char* buf, size_t size, off_t offset) {
  std::lock_guard<std::mutex> guard(library_lock);
  handle* h = handle_of(fh);
  if (!h->node || is_dir(h->node)) return -EISDIR;
  if (offset < 0) return -EINVAL;
  udf_node* node = h->node;
  uint64_t at = static_cast<uint64_t>(offset);
  if (h->flags & O_APPEND) at = node->attr.size;
  uint64_t moved = 0;
  int error = udf_write_file_bytes(
      node, "orbelfs write", UDF_C_USERDATA, at,
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf), size),
      &moved);
  if (error && moved == 0) return fail(error);
  return static_cast<int>(moved);
}

int fs_fsync(uint64_t ino) {
  std::lock_guard<std::mutex> guard(library_lock);
  place at;
  int error = place_of(ino, &at);
  if (error || at.top) return fail(error);
  return fail(sync_up(ino, at.node));
}

int fs_release(uint64_t fh) {
  std::lock_guard<std::mutex> guard(library_lock);
  return drop_handle(fh);
}

int fs_opendir(uint64_t ino, uint64_t* fh) {
  std::lock_guard<std::mutex> guard(library_lock);
  place at;
  int error = place_of(ino, &at);
  if (!error && !at.top && !is_dir(at.node)) error = ENOTDIR;
  if (error) return fail(error);
  *fh = new_handle(at, O_RDONLY);
  return 0;
}

int fs_readdir(uint64_t fh, off_t offset, bool plus, const fs_fill_fn& fill) {
  std::lock_guard<std::mutex> guard(library_lock);
  handle* h = handle_of(fh);
  if (offset < 0) return -EINVAL;
  struct stat st;
  // Hands out one entry; with `plus` it counts as a lookup when fill
  // takes it.
  auto offer = [&](const char* name, const place& at, bool counted,
                   off_t next) {
    fill_stat(at, &st);
    uint64_t ino = 0;
    if (plus && counted) ino = at.top ? FS_ROOT_INO : number_of(at.node, at.set, h->ino);
    bool taken = fill(name, st, ino, next);
    if (ino) {
      if (taken)
        inodes[ino].lookups++;
      else
        forget(ino, 0);  // a number made for nothing goes again
    }
    return taken;
  };
  if (!h->node) {
    // The list of file sets: ".", "..", then one entry per file set.
    place top;
    top.top = true;
    for (off_t i = offset; i < static_cast<off_t>(sets.size()) + 2; i++) {
      place at = top;
      if (i >= 2) {
        at.top = false;
        at.set = static_cast<int>(i - 2);
        at.node = sets[at.set].mountpoint->rootdir_node;
      }
      const char* name =
          i == 0 ? "." : i == 1 ? ".." : sets[i - 2].name.c_str();
      if (!offer(name, at, i >= 2, i + 1)) break;
    }
    return 0;
  }
  udf_node* dir = h->node;
  place self;
  self.node = dir;
  self.set = h->set;
  // Offset 0 is the start, with "."; any other is one past the position
  // of the next FID to list.
  uint64_t pos = 0;
  if (offset == 0) {
    if (!offer(".", self, false, 1)) return 0;
  } else {
    pos = static_cast<uint64_t>(offset) - 1;
  }
  std::vector<uint8_t> fid;
  bool listed = offset != 0;
  while (pos < dir->attr.size) {
    const uint64_t start = pos;
    udf_dirent dirent;
    udf_node* node = nullptr;
    int error = udf_read_fid(dir, &pos, &fid, &dirent, &node);
    if (error && pos == start) {
      // A FID that cannot be read ends the listing; what came before it
      // stands.
      fprintf(stderr, "orbelfs: directory entry unreadable : %s\n",
              strerror(error));
      return listed ? 0 : fail(error);
    }
    if (!error && (udf_fid_characteristics(fid) & UDF_FID_DELETED)) continue;
    const off_t next = static_cast<off_t>(pos + 1);
    bool taken;
    if (node) {
      place at;
      at.node = node;
      at.set = h->set;
      const bool parent = udf_fid_characteristics(fid) & UDF_FID_PARENT;
      if (parent && several && dir == sets[h->set].mountpoint->rootdir_node)
        at = place{nullptr, 0, true, FS_ROOT_INO};
      if (!plus) {
        memset(&st, 0, sizeof(st));
        st.st_ino = st_ino_of(at);
        st.st_mode = at.top ? S_IFDIR : node->attr.mode & UDF_MODE_TYPE_MASK;
        taken = fill(dirent.d_name, st, 0, next);
      } else {
        taken = offer(dirent.d_name, at, !parent, next);
      }
    } else {
      // An entry whose node cannot be built is listed all the same; its
      // lookup reports the error.
      memset(&st, 0, sizeof(st));
      st.st_ino = dirent.d_fileno;
      st.st_mode = dirent.d_type == UDF_DT_DIR ? S_IFDIR : S_IFREG;
      taken = fill(dirent.d_name, st, 0, next);
    }
    if (!taken) break;
    listed = true;
  }
  return 0;
}

int fs_releasedir(uint64_t fh) {
  std::lock_guard<std::mutex> guard(library_lock);
  return drop_handle(fh);
}

bool fs_ops_destroy() {
  std::lock_guard<std::mutex> guard(library_lock);
  if (destroyed) return destroy_result;
  destroyed = true;
  // Whatever the kernel still knew or had open is given back here: a file
  // removed meanwhile goes now.
  for (handle* h : handles) {
    if (h->node) udf_release_node(h->node);
    delete h;
  }
  handles.clear();
  for (auto& [ino, i] : inodes)
    if (i.node) udf_release_node(i.node);
  inodes.clear();
  numbers.clear();
  destroy_result = fs_dismount();
  return destroy_result;
}
