// The file system operations of orbelfs; see fs_ops.h.
#include "orbelfs/fs_ops.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "udf/ecma167.h"
#include "udf/udf_bmap.h"
#include "udf/udf_dir.h"
#include "udf/udf_disc.h"
#include "udf/udf_file.h"
#include "udf/udf_file_desc.h"
#include "udf/udf_file_write.h"
#include "udf/udf_logvol_io.h"
#include "udf/udf_namei.h"
#include "udf/udf_node.h"
#include "udf/udf_node_writeout.h"
#include "udf/udf_readwrite.h"
#include "udf/udf_time.h"
#include "udf/udf_unicode.h"

namespace {

// The one lock around the library.
std::mutex library_lock;

std::vector<fs_fileset> sets;
bool several = false;  // the root lists the file sets
uid_t daemon_uid = 0;
gid_t daemon_gid = 0;
bool destroyed = false;
bool destroy_result = true;

// An open file or directory.
struct handle {
  udf_node* node = nullptr;  // held; null for the list of file sets
  int set = 0;               // index into `sets`
  int flags = 0;             // of the open
};
std::set<handle*> handles;

// Where a path leads: a node of file set `set`, or the list of file sets.
struct place {
  udf_node* node = nullptr;
  int set = 0;
  bool top = false;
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

std::vector<std::string> components(const char* path) {
  std::vector<std::string> out;
  std::string p = path ? path : "";
  size_t pos = 0;
  while (pos <= p.size()) {
    size_t end = p.find('/', pos);
    if (end == std::string::npos) end = p.size();
    if (end > pos) out.push_back(p.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

// Follows `names` from the mount's root.  Returns 0 with *at, or the
// error of the first name that cannot be followed (ENOTDIR through a
// non-directory, ENAMETOOLONG for a name no entry can have).  When `dirs`
// is given, every directory passed through goes into it.
int walk(const std::vector<std::string>& names, place* at,
         std::vector<udf_node*>* dirs = nullptr) {
  *at = place();
  size_t i = 0;
  if (several) {
    if (names.empty()) {
      at->top = true;
      return 0;
    }
    bool found = false;
    for (size_t s = 0; s < sets.size() && !found; s++) {
      if (sets[s].name == names[0]) {
        at->set = static_cast<int>(s);
        found = true;
      }
    }
    if (!found) return ENOENT;
    i = 1;
  }
  at->node = sets[at->set].mountpoint->rootdir_node;
  for (; i < names.size(); i++) {
    if (names[i].size() > UDF_NAME_MAX) return ENAMETOOLONG;
    if (!is_dir(at->node)) return ENOTDIR;
    if (dirs) dirs->push_back(at->node);
    udf_node* next = nullptr;
    int error = udf_lookup_name_in_dir(at->node, &next, names[i].c_str());
    if (error) return error;
    at->node = next;
  }
  return 0;
}

int resolve(const char* path, place* at) { return walk(components(path), at); }

// The directory that holds the last name of `path`, and that name.  The
// root has none: EBUSY.
int resolve_parent(const char* path, place* dir, std::string* leaf) {
  std::vector<std::string> names = components(path);
  if (names.empty()) return EBUSY;
  *leaf = names.back();
  if (leaf->size() > UDF_NAME_MAX) return ENAMETOOLONG;
  names.pop_back();
  int error = walk(names, dir);
  if (!error && !dir->top && !is_dir(dir->node)) error = ENOTDIR;
  return error;
}

// The node an operation works on: the open handle's, or the path's.
int target(const char* path, uint64_t fh, place* at) {
  if (fh) {
    handle* h = handle_of(fh);
    *at = place();
    at->node = h->node;
    at->set = h->set;
    at->top = !h->node;
    return 0;
  }
  return resolve(path, at);
}

uint64_t ino_of(const place& at) {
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

int fill_stat(const place& at, struct stat* st) {
  if (at.top) {
    fill_top(st);
    return 0;
  }
  udf_node_attr a;
  int error = udf_getattr(at.node, &a);
  if (error) return error;
  memset(st, 0, sizeof(*st));
  st->st_ino = ino_of(at);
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
  st->st_blocks = static_cast<blkcnt_t>((data_bytes(at.node, a.size) + 511) / 512);
  st->st_atim = to_timespec(a.atime);
  st->st_mtim = to_timespec(a.mtime);
  st->st_ctim = to_timespec(a.ctime);
  return 0;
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

// Writes node, and the directories on `path` above it that have changes,
// to the medium and flushes the disc.  Returns 0 or the first error; EIO
// also when a write of the volume was reported failed meanwhile.
int sync_with_path(const char* path, udf_node* node) {
  udf_log_vol* lv = node->log_vol;
  if (!lv->writable) return 0;
  const uint32_t failures = lv->write_failures.load();
  int error = sync_udf_node(node, "fsync");
  if (path) {
    std::vector<std::string> names = components(path);
    std::vector<udf_node*> dirs;
    place at;
    // Only the directories that lead to the node matter; a path that no
    // longer leads there (renamed meanwhile) syncs what it passes.
    if (walk(names, &at, &dirs) == 0 || !dirs.empty()) {
      for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
        if (*it == node || !has_changes(*it)) continue;
        int e = sync_udf_node(*it, "fsync");
        if (!error) error = e;
      }
    }
  }
  udf_sync_logvol_caches(lv);
  if (lv->primary && lv->primary->session && lv->primary->session->disc) {
    int e = udf_flush_disc(lv->primary->session->disc);
    if (!error) error = e;
  }
  if (!error && lv->write_failures.load() != failures) error = EIO;
  return error;
}

int new_handle(const place& at, int flags, uint64_t* fh) {
  handle* h = new handle();
  h->node = at.top ? nullptr : at.node;
  h->set = at.set;
  h->flags = flags;
  if (h->node) udf_hold_node(h->node);
  handles.insert(h);
  *fh = reinterpret_cast<uint64_t>(h);
  return 0;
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

int touch_data_times(udf_node* node) {
  udf_timespec now;
  udf_clock_now(&now);
  return change_attr(node, [&](udf_node_attr* a) { a->mtime = now; });
}

int do_truncate(udf_node* node, uint64_t length) {
  if (is_dir(node)) return EISDIR;
  int error = udf_truncate_node(node, length);
  if (!error) error = touch_data_times(node);
  return error;
}

}  // namespace

void fs_ops_init(const std::vector<fs_fileset>& filesets, bool writable) {
  (void)writable;
  std::lock_guard<std::mutex> guard(library_lock);
  sets = filesets;
  several = sets.size() > 1;
  daemon_uid = getuid();
  daemon_gid = getgid();
}

int fs_getattr(const char* path, uint64_t fh, struct stat* st) {
  std::lock_guard<std::mutex> guard(library_lock);
  place at;
  int error = target(path, fh, &at);
  if (!error) error = fill_stat(at, st);
  return fail(error);
}

int fs_readlink(const char* path, char* buf, size_t size) {
  std::lock_guard<std::mutex> guard(library_lock);
  if (size == 0) return -EINVAL;
  place at;
  int error = resolve(path, &at);
  if (!error && at.top) error = EINVAL;
  std::string link;
  if (!error) error = udf_read_symlink(at.node, &link);
  if (error) return fail(error);
  size_t n = std::min(link.size(), size - 1);
  memcpy(buf, link.data(), n);
  buf[n] = '\0';
  return 0;
}

int fs_statfs(const char* path, struct statvfs* st) {
  std::lock_guard<std::mutex> guard(library_lock);
  place at;
  int error = resolve(path, &at);
  if (error) return fail(error);
  std::set<udf_log_vol*> volumes;
  if (at.top) {
    for (const fs_fileset& s : sets) volumes.insert(s.mountpoint->log_vol);
  } else {
    volumes.insert(at.node->log_vol);
  }
  uint32_t B = (*volumes.begin())->lb_size;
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

int fs_mknod(const char* path, mode_t mode, const fs_caller& who) {
  if (!S_ISREG(mode)) return -EPERM;
  uint64_t fh = 0;
  int error = fs_create(path, mode, O_WRONLY, who, &fh);
  if (error) return error;
  return fs_release(fh);
}

int fs_mkdir(const char* path, mode_t mode, const fs_caller& who) {
  std::lock_guard<std::mutex> guard(library_lock);
  place dir;
  std::string leaf;
  int error = resolve_parent(path, &dir, &leaf);
  if (!error && dir.top) error = EPERM;
  if (error) return fail(error);
  udf_node_attr a = new_attr(dir.node, mode, UDF_MODE_DIR, who);
  udf_node* made = nullptr;
  return fail(udf_create_directory(dir.node, leaf.c_str(), &a, &made));
}

int fs_unlink(const char* path) {
  std::lock_guard<std::mutex> guard(library_lock);
  place dir, at;
  std::string leaf;
  int error = resolve_parent(path, &dir, &leaf);
  if (!error && dir.top) error = EPERM;
  if (!error) error = resolve(path, &at);
  if (error) return fail(error);
  return fail(udf_remove_file(dir.node, at.node, leaf.c_str()));
}

int fs_rmdir(const char* path) {
  std::lock_guard<std::mutex> guard(library_lock);
  place dir, at;
  std::string leaf;
  int error = resolve_parent(path, &dir, &leaf);
  // The file sets themselves are not removed.
  if (!error && dir.top) error = EBUSY;
  if (!error) error = resolve(path, &at);
  if (error) return fail(error);
  return fail(udf_remove_directory(dir.node, at.node, leaf.c_str()));
}

int fs_symlink(const char* link_target, const char* path,
               const fs_caller& who) {
  std::lock_guard<std::mutex> guard(library_lock);
  place dir;
  std::string leaf;
  int error = resolve_parent(path, &dir, &leaf);
  if (!error && dir.top) error = EPERM;
  if (error) return fail(error);
  udf_node_attr a = new_attr(dir.node, 0777, UDF_MODE_LNK, who);
  udf_node* made = nullptr;
  return fail(
      udf_create_symlink(dir.node, leaf.c_str(), link_target, &a, &made));
}

int fs_rename(const char* from, const char* to, unsigned int flags) {
  if (flags & ~static_cast<unsigned int>(RENAME_NOREPLACE)) return -EINVAL;
  std::lock_guard<std::mutex> guard(library_lock);
  place from_dir, to_dir, moving;
  std::string from_leaf, to_leaf;
  int error = resolve_parent(from, &from_dir, &from_leaf);
  if (!error) error = resolve(from, &moving);
  if (!error) error = resolve_parent(to, &to_dir, &to_leaf);
  if (!error && (from_dir.top || to_dir.top)) error = EPERM;
  if (!error && from_dir.set != to_dir.set) error = EXDEV;
  if (error) return fail(error);
  udf_node* existing = nullptr;
  error = udf_lookup_name_in_dir(to_dir.node, &existing, to_leaf.c_str());
  if (error == ENOENT) {
    existing = nullptr;
    error = 0;
  }
  if (!error && existing && (flags & RENAME_NOREPLACE)) error = EEXIST;
  if (error) return fail(error);
  return fail(udf_rename(from_dir.node, moving.node, from_leaf.c_str(),
                         to_dir.node, existing, to_leaf.c_str()));
}

int fs_link(const char* from, const char* to) {
  std::lock_guard<std::mutex> guard(library_lock);
  place at, dir;
  std::string leaf;
  int error = resolve(from, &at);
  if (!error && at.top) error = EPERM;
  if (!error) error = resolve_parent(to, &dir, &leaf);
  if (!error && dir.top) error = EPERM;
  if (!error && dir.set != at.set) error = EXDEV;
  if (error) return fail(error);
  return fail(udf_link(dir.node, at.node, leaf.c_str()));
}

int fs_chmod(const char* path, uint64_t fh, mode_t mode) {
  std::lock_guard<std::mutex> guard(library_lock);
  place at;
  int error = target(path, fh, &at);
  if (!error && at.top) error = EPERM;
  if (!error)
    error = change_attr(at.node, [&](udf_node_attr* a) {
      a->mode = (a->mode & ~07777u) | (mode & 07777);
    });
  return fail(error);
}

int fs_chown(const char* path, uint64_t fh, uid_t uid, gid_t gid) {
  std::lock_guard<std::mutex> guard(library_lock);
  place at;
  int error = target(path, fh, &at);
  if (!error && at.top) error = EPERM;
  if (!error)
    error = change_attr(at.node, [&](udf_node_attr* a) {
      if (uid != static_cast<uid_t>(-1)) a->uid = uid;
      if (gid != static_cast<gid_t>(-1)) a->gid = gid;
    });
  return fail(error);
}

int fs_truncate(const char* path, uint64_t fh, off_t length) {
  if (length < 0) return -EINVAL;
  std::lock_guard<std::mutex> guard(library_lock);
  place at;
  int error = target(path, fh, &at);
  if (!error && at.top) error = EISDIR;
  if (!error) error = do_truncate(at.node, static_cast<uint64_t>(length));
  return fail(error);
}

int fs_utimens(const char* path, uint64_t fh, const struct timespec tv[2]) {
  std::lock_guard<std::mutex> guard(library_lock);
  place at;
  int error = target(path, fh, &at);
  if (!error && at.top) error = EPERM;
  if (error) return fail(error);
  udf_timespec now;
  udf_clock_now(&now);
  auto pick = [&](const struct timespec& t, udf_timespec* out) {
    if (t.tv_nsec == UTIME_OMIT) return;
    *out = t.tv_nsec == UTIME_NOW ? now : from_timespec(t);
  };
  return fail(change_attr(at.node, [&](udf_node_attr* a) {
    if (tv) {
      pick(tv[0], &a->atime);
      pick(tv[1], &a->mtime);
    } else {
      a->atime = a->mtime = now;
    }
  }));
}

int fs_open(const char* path, int flags, uint64_t* fh) {
  std::lock_guard<std::mutex> guard(library_lock);
  place at;
  int error = resolve(path, &at);
  const bool writing = (flags & O_ACCMODE) != O_RDONLY;
  if (!error && (at.top || is_dir(at.node)) && writing) error = EISDIR;
  if (!error && writing && !at.node->log_vol->writable) error = EROFS;
  if (!error && writing && (flags & O_TRUNC))
    error = do_truncate(at.node, 0);
  if (error) return fail(error);
  return new_handle(at, flags, fh);
}

int fs_create(const char* path, mode_t mode, int flags, const fs_caller& who,
              uint64_t* fh) {
  std::lock_guard<std::mutex> guard(library_lock);
  place dir;
  std::string leaf;
  int error = resolve_parent(path, &dir, &leaf);
  if (!error && dir.top) error = EPERM;
  if (error) return fail(error);
  udf_node_attr a = new_attr(dir.node, mode, UDF_MODE_REG, who);
  place at;
  at.set = dir.set;
  error = udf_create_file(dir.node, leaf.c_str(), &a, &at.node);
  if (error) return fail(error);
  return new_handle(at, flags, fh);
}

int fs_read(uint64_t fh, char* buf, size_t size, off_t offset) {
  std::lock_guard<std::mutex> guard(library_lock);
  handle* h = handle_of(fh);
  if (!h->node) return -EISDIR;
  if (offset < 0) return -EINVAL;
  udf_node* node = h->node;
  const uint64_t at = static_cast<uint64_t>(offset);
  const uint64_t length = node->attr.size;
  if (at >= length || size == 0) return 0;
  const uint64_t n = std::min<uint64_t>(size, length - at);
  udf_iovec iov;
  iov.iov_base = buf;
  iov.iov_len = static_cast<size_t>(n);
  udf_uio uio;
  uio.uio_iov = &iov;
  uio.uio_iovcnt = 1;
  uio.uio_offset = at;
  uio.uio_resid = n;
  uio.uio_rw = UDF_UIO_READ;
  int error = udf_read_file_part(node, "orbelfs read", UDF_C_USERDATA, &uio);
  const uint64_t moved = n - uio.uio_resid;
  if (error && moved == 0) return fail(error);
  return static_cast<int>(moved);
}

int fs_write(uint64_t fh, const char* buf, size_t size, off_t offset) {
  std::lock_guard<std::mutex> guard(library_lock);
  handle* h = handle_of(fh);
  if (!h->node) return -EISDIR;
  if (offset < 0) return -EINVAL;
  udf_node* node = h->node;
  uint64_t at = static_cast<uint64_t>(offset);
  if (h->flags & O_APPEND) at = node->attr.size;
  udf_iovec iov;
  iov.iov_base = const_cast<char*>(buf);
  iov.iov_len = size;
  udf_uio uio;
  uio.uio_iov = &iov;
  uio.uio_iovcnt = 1;
  uio.uio_offset = at;
  uio.uio_resid = size;
  uio.uio_rw = UDF_UIO_WRITE;
  int error = udf_write_file_part(node, "orbelfs write", UDF_C_USERDATA, &uio);
  const uint64_t moved = size - uio.uio_resid;
  if (error && moved == 0) return fail(error);
  return static_cast<int>(moved);
}

int fs_fsync(const char* path, uint64_t fh) {
  std::lock_guard<std::mutex> guard(library_lock);
  handle* h = handle_of(fh);
  if (!h->node) return 0;
  return fail(sync_with_path(path, h->node));
}

int fs_release(uint64_t fh) {
  std::lock_guard<std::mutex> guard(library_lock);
  return drop_handle(fh);
}

int fs_opendir(const char* path, uint64_t* fh) {
  std::lock_guard<std::mutex> guard(library_lock);
  place at;
  int error = resolve(path, &at);
  if (!error && !at.top && !is_dir(at.node)) error = ENOTDIR;
  if (error) return fail(error);
  return new_handle(at, O_RDONLY, fh);
}

int fs_readdir(uint64_t fh, off_t offset, bool plus, const fs_fill_fn& fill) {
  std::lock_guard<std::mutex> guard(library_lock);
  handle* h = handle_of(fh);
  struct stat st;
  if (!h->node) {
    // The list of file sets: ".", "..", then one entry per file set.
    fill_top(&st);
    for (off_t i = offset; i < static_cast<off_t>(sets.size()) + 2; i++) {
      if (i >= 2) {
        place at;
        at.set = static_cast<int>(i - 2);
        at.node = sets[at.set].mountpoint->rootdir_node;
        if (fill_stat(at, &st) != 0) fill_top(&st);
      }
      const char* name = i == 0 ? "." : i == 1 ? ".." : sets[i - 2].name.c_str();
      if (!fill(name, &st, true, i + 1)) break;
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
    if (fill_stat(self, &st) != 0) fill_top(&st);
    if (!fill(".", &st, true, 1)) return 0;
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
    memset(&st, 0, sizeof(st));
    bool complete = false;
    if (node) {
      place at;
      at.node = node;
      at.set = h->set;
      if (plus) {
        complete = fill_stat(at, &st) == 0;
        if (!complete) node = nullptr;
      } else {
        st.st_ino = ino_of(at);
        st.st_mode = node->attr.mode & UDF_MODE_TYPE_MASK;
      }
    }
    if (!node) {
      // An entry whose node cannot be built is listed all the same; its
      // lookup reports the error.
      st.st_ino = dirent.d_fileno;
      st.st_mode = dirent.d_type == UDF_DT_DIR ? S_IFDIR : S_IFREG;
    }
    if (!fill(dirent.d_name, &st, complete, static_cast<off_t>(pos + 1)))
      break;
    listed = true;
  }
  return 0;
}

int fs_fsyncdir(const char* path, uint64_t fh) {
  std::lock_guard<std::mutex> guard(library_lock);
  handle* h = handle_of(fh);
  if (!h->node) return 0;
  return fail(sync_with_path(path, h->node));
}

int fs_releasedir(uint64_t fh) {
  std::lock_guard<std::mutex> guard(library_lock);
  return drop_handle(fh);
}

bool fs_ops_destroy() {
  std::lock_guard<std::mutex> guard(library_lock);
  if (destroyed) return destroy_result;
  destroyed = true;
  // Files still open at the end are closed here: an unlinked one goes.
  for (handle* h : handles) {
    if (h->node) udf_release_node(h->node);
    delete h;
  }
  handles.clear();
  destroy_result = fs_dismount();
  return destroy_result;
}
