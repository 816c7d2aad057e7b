// The storing commands; see put.h.
#include "orbel/put.h"

#include <dirent.h>
#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "orbel/get.h"
#include "orbel/shell_path.h"
#include "orbel/shell_state.h"
#include "udf/disc/udf_data_class.h"
#include "udf/file/udf_space_alloc.h"
#include "udf/file/udf_file.h"
#include "udf/file/udf_file_write.h"
#include "udf/file/udf_dir_modify.h"
#include "udf/file/udf_node.h"
#include "udf/file/udf_node_writeout.h"

namespace {

// One put or mput command.
struct store_walk {
  uint64_t total = 0;  // bytes of the files stored successfully
  // Local directories entered so far (device, inode), so that one reached
  // again inside the tree is not walked twice.
  std::set<std::pair<dev_t, ino_t>> dirs;
  // The nodes the command is done with, oldest first, with their paths
  // for messages: files stored in full and directories filled.  Past
  // SHELL_STORE_KEPT_NODES the oldest is written out and freed
  // (keep_done).  Those left at the command's end stay for the sync.
  std::deque<std::pair<udf_node*, std::string>> done;
  // The directories being filled, the one stored into first: none of
  // them is done with, even where a damaged directory names one of them
  // further down.
  std::vector<udf_node*> filling;
};

// Hands the node of `path`, which the store is done with, to walk->done,
// and writes out and frees the oldest of it past SHELL_STORE_KEPT_NODES
// (udf_write_out_node): so the nodes of a large tree do not pile up in
// memory until the closing sync.  Children come before their directory,
// so each entry goes to the medium before the directory block holding
// its FID is written by this, and usually before the writeback writes
// that block.  Returns 0, or the error with "UDF: couldn't write out %s :
// %s" on stderr (the file is stored, but its entry may not have reached
// the medium).
int keep_done(store_walk* walk, udf_node* node, const std::string& path) {
  walk->done.emplace_back(node, path);
  while (walk->done.size() > SHELL_STORE_KEPT_NODES) {
    auto [oldest, shown] = std::move(walk->done.front());
    walk->done.pop_front();
    int error = udf_write_out_node(oldest);
    if (error) {
      fprintf(stderr, "UDF: couldn't write out %s : %s\n", shown.c_str(),
              strerror(error));
      return error;
    }
  }
  return 0;
}

// Takes node out of walk->done: an existing entry the store met again
// (stored over, or a directory filled further) must stay while it is in
// use, and one stored over may be freed by the store.
void forget_done(store_walk* walk, udf_node* node) {
  for (auto it = walk->done.begin(); it != walk->done.end(); ++it) {
    if (it->first == node) {
      walk->done.erase(it);
      return;
    }
  }
}

// A local item: the directory it is in (AT_FDCWD for a typed name), its
// name there, and the path shown in messages.
struct local_item {
  int dirfd;
  std::string name;
  std::string path;
  bool typed;  // named by the user: symbolic links are followed
};

udf_timespec to_udf(const struct timespec& t) {
  return udf_timespec{static_cast<int64_t>(t.tv_sec),
                      static_cast<int32_t>(t.tv_nsec)};
}

// The attribute record of a new entry from the local status.
udf_node_attr attr_of(const struct stat& st) {
  udf_node_attr attr;
  attr.mode = st.st_mode;
  attr.uid = st.st_uid;
  attr.gid = st.st_gid;
  attr.atime = to_udf(st.st_atim);
  attr.mtime = to_udf(st.st_mtim);
  attr.ctime = to_udf(st.st_ctim);
  attr.birthtime = to_udf(st.st_mtim);
  attr.size = static_cast<uint64_t>(st.st_size);
  return attr;
}

// Gives node the local item's permission bits, owner, group and access
// and modification times; storing its contents changed them.  Returns 0
// or the library's error.
int restore_attr(udf_node* node, const struct stat& st) {
  udf_node_attr attr;
  int error = udf_getattr(node, &attr);
  if (error) return error;
  attr.mode = (attr.mode & ~07777u) | (st.st_mode & 07777);
  attr.uid = st.st_uid;
  attr.gid = st.st_gid;
  attr.atime = to_udf(st.st_atim);
  attr.mtime = to_udf(st.st_mtim);
  return udf_setattr(node, &attr);
}

// Reads up to n bytes at the file's position into buf, as many as the
// file still holds.  A descriptor still open without blocking
// (open_local_file) is made blocking when a read would block.  Returns 0
// with *got (below n only at the file's end), or the errno of the failed
// read.
int read_full(int fd, uint8_t* buf, size_t n, size_t* got) {
  *got = 0;
  while (*got < n) {
    ssize_t r = read(fd, buf + *got, n - *got);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) {
        int fl = fcntl(fd, F_GETFL);
        if (fl >= 0 && (fl & O_NONBLOCK) &&
            fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) == 0)
          continue;
        errno = EAGAIN;
      }
      return errno;
    }
    if (r == 0) break;
    *got += static_cast<size_t>(r);
  }
  return 0;
}

// Opens the local file of `item` for reading, with its status in *now.
// Not blocking, so that a FIFO put in the file's place meanwhile does not
// hold the shell (read_full makes a regular file's descriptor blocking
// should a read ever ask).  Returns the descriptor, or -1 with *error.
int open_local_file(const local_item& item, struct stat* now, int* error) {
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (item.typed ? 0 : O_NOFOLLOW);
  int fd = openat(item.dirfd, item.name.c_str(), flags, 0666);
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  if (fstat(fd, now) == 0) return fd;
  *error = errno;
  close(fd);
  return -1;
}

// The local file of one store, opened for reading: its descriptor
// (closed with the object) and its length.
struct local_source {
  int fd = -1;
  uint64_t size = 0;
  local_source() = default;
  local_source(const local_source&) = delete;
  local_source& operator=(const local_source&) = delete;
  ~local_source() {
    if (fd >= 0) close(fd);
  }
};

// Opens the local file of `item` into *src and checks it is the regular
// file `st` described.  Does nothing when *src is open already (the
// file was opened before its status was known, open_child_file).
// Returns 0, or the error with "Can't open local file %s for reading: %s"
// on stderr.
int open_source(const local_item& item, const struct stat& st,
                local_source* src) {
  if (src->fd >= 0) return 0;
  int error = 0;
  struct stat now;
  int fd = open_local_file(item, &now, &error);
  if (fd >= 0) {
    if (S_ISREG(now.st_mode) && now.st_dev == st.st_dev &&
        now.st_ino == st.st_ino) {
      src->fd = fd;
      src->size = static_cast<uint64_t>(now.st_size);
      return 0;
    }
    // Another item was put in its place since it was looked at.
    close(fd);
    error = EAGAIN;
  }
  fprintf(stderr, "Can't open local file %s for reading: %s\n",
          item.path.c_str(), strerror(error));
  return error;
}

// Opens `item`, an entry its directory listed as a regular file, into
// *src with its status in *st, without a look at it first.  False, with
// nothing open, when it cannot be opened or is no regular file now: the
// entry then takes the way of any other (store), which says why.
bool open_child_file(const local_item& item, struct stat* st,
                     local_source* src) {
  int error = 0;
  int fd = open_local_file(item, st, &error);
  if (fd < 0) return false;
  if (!S_ISREG(st->st_mode)) {
    close(fd);
    return false;
  }
  src->fd = fd;
  src->size = static_cast<uint64_t>(st->st_size);
  return true;
}

// A file stored over an existing one of the same name.  The new contents
// go into a node no entry names (udf_create_unnamed_file), and the entry
// is switched over to it once they are complete (udf_replace_entry); the
// old file stays whole until then.  When the volume has no room for the
// new contents beside the old file but has with the old file's blocks,
// the old file is given up (removed, udf_remove_file_durably) at the
// moment the room runs out: from then on a failure loses both.
struct replacement {
  udf_node* dir = nullptr;
  std::string name;
  udf_node* old = nullptr;  // null once given up
  uint64_t frees = 0;       // free space the old file's removal brings
  bool given_up = false;
};

// Whether `bytes` more file data fit the volume, counting the old file's
// room when `r` may still give it up.
bool fits(udf_log_vol* lv, uint64_t bytes, const replacement* r) {
  uint64_t extra = r && !r->given_up ? r->frees : 0;
  return udf_space_available_after(lv, UDF_ALLOC_KIND_DATA, bytes, extra) != 0;
}

// Gives the old file of `r` up for its room, when the `bytes` still to
// be placed fit once it is gone.  Returns 0, ENOSPC when they would not
// fit even then (the old file stays), or the removal's error.
int give_up(replacement* r, udf_log_vol* lv, uint64_t bytes) {
  if (r->given_up || !fits(lv, bytes, r)) return ENOSPC;
  int error = udf_remove_file_durably(r->dir, r->old, r->name.c_str());
  if (error) return error;
  r->old = nullptr;
  r->given_up = true;
  return 0;
}

// Writes the local file of `src` (named by `item`) into the file node,
// showing `display` in its progress lines; `r` is the replacement the node
// is for, or null.  The data must fit the volume (counting the old file's
// room for a replacement), checked once before anything is written.  A
// write refused for want of room while the old file of `r` still stands
// gives it up and goes on.  An interruption (shell_interrupted) stops the
// store with EINTR and clears the flag.  Returns 0 or the error; the
// messages of local failures and of failed library writes are printed
// here.
int copy_data(udf_node* node, const local_source& src, const local_item& item,
              const std::string& display, replacement* r) {
  const uint64_t size = src.size;
  udf_log_vol* lv = node->log_vol;
  // Once per file, before anything is written, against the volume's
  // counters.
  if (!fits(lv, size, r)) return ENOSPC;

  // A piece, or the whole of a smaller file.
  const size_t buf_size = static_cast<size_t>(
      std::max<uint64_t>(1, std::min<uint64_t>(size, SHELL_STORE_BUF_SIZE)));
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[buf_size]);
  if (!buf) {
    fprintf(stderr, "Out of memory claiming file buffer\n");
    return ENOMEM;
  }

  udf_iovec iov;
  udf_uio uio;
  uio.uio_offset = 0;
  uio.uio_rw = UDF_UIO_WRITE;
  shell_progress p;
  p.start = p.last_time = shell_transfer_clock();
  bool printed = false;
  int error = udf_truncate_node(node, 0);
  while (!error && uio.uio_offset < size) {
    if (shell_interrupted) {
      shell_interrupted = 0;
      if (printed) printf("\n");
      printed = false;
      error = EINTR;
      break;
    }
    uint64_t want = std::min<uint64_t>(size - uio.uio_offset, buf_size);
    size_t got = 0;
    error = read_full(src.fd, buf.get(), static_cast<size_t>(want), &got);
    if (error) {
      fprintf(stderr, "While reading in file block for writing : %s\n",
              strerror(error));
      break;
    }
    // Only the bytes read go to the disc: a file that shrank since it was
    // looked at ends where its data ended.
    if (got > 0) {
      iov.iov_base = buf.get();
      iov.iov_len = got;
      uio.uio_iov = &iov;
      uio.uio_iovcnt = 1;
      uio.uio_resid = got;
      for (;;) {
        error = udf_write_file_part(node, item.path.c_str(), UDF_C_USERDATA,
                                    &uio);
        if (error != ENOSPC || !r || r->given_up) break;
        // No room left beside the old file: its own room is needed.
        int given = give_up(r, lv, size - uio.uio_offset);
        if (given != 0) {
          if (given != ENOSPC) error = given;
          break;
        }
      }
      if (error) {
        fprintf(stderr, "\nError while writing file : %s\n",
                strerror(error));
        break;
      }
    }
    if (got < want) {
      if (printed) printf("\n");
      fprintf(stderr,
              "Local file %s became shorter while it was stored: %llu of "
              "%llu bytes stored\n",
              item.path.c_str(),
              static_cast<unsigned long long>(uio.uio_offset),
              static_cast<unsigned long long>(size));
      printed = false;
      break;
    }
    uint64_t now = shell_transfer_clock();
    if (now - p.last_time > 1000000 || uio.uio_offset >= size) {
      shell_print_progress(&p, display, uio.uio_offset, size, 1024);
      printed = true;
    }
  }
  if (!error && printed) printf(" finished\n");
  return error;
}

// The entry `name` of dir for a local directory (`want_dir`) or file
// of status `st`: made with the local status, or the existing entry of
// that kind.  An existing entry of the other kind gives ENOTDIR (a
// directory is wanted) or EISDIR.  Returns 0 with *node and *made, or the
// error.
int make_entry(udf_node* dir, const std::string& name, const struct stat& st,
               bool want_dir, udf_node** node, bool* made) {
  // The creation looks the name up itself: a new entry, the common case
  // of a tree stored afresh, costs one walk of the directory less than a
  // look-up first would.  Only when it fails is the name looked for, so
  // an existing entry is rewritten even where a new one is refused (no
  // room for another entry).
  udf_node_attr attr = attr_of(st);
  int error = want_dir
                  ? udf_create_directory(dir, name.c_str(), &attr, node)
                  : udf_create_file(dir, name.c_str(), &attr, node);
  *made = error == 0;
  if (!error) return 0;
  udf_node* found = nullptr;
  if (shell_lookup(dir, &found, name.c_str()) != 0 || !found) return error;
  error = shell_getattr(found, &attr);
  if (error) return error;
  if (shell_is_dir(attr.mode) != want_dir) return want_dir ? ENOTDIR : EISDIR;
  *node = found;
  return 0;
}

int store(udf_node* dir, const local_item& item, const std::string& remote_dir,
          const std::string& remote_name, store_walk* walk,
          unsigned char d_type = DT_UNKNOWN);

// Stores the local directory of `item` (status `st`) as remote_name in
// dir, with everything in it.
int store_dir(udf_node* dir, const local_item& item, const struct stat& st,
              const std::string& remote_dir, const std::string& remote_name,
              store_walk* walk) {
  const std::string remote_path = remote_dir + "/" + remote_name;
  int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (item.typed ? 0 : O_NOFOLLOW);
  int fd = openat(item.dirfd, item.name.c_str(), flags);
  if (fd < 0) {
    int error = errno;
    fprintf(stderr, "Can't stat file/dir \"%s\"! : %s\n", item.path.c_str(),
            strerror(error));
    return error;
  }
  struct stat opened;
  if (fstat(fd, &opened) != 0 || opened.st_dev != st.st_dev ||
      opened.st_ino != st.st_ino) {
    close(fd);
    fprintf(stderr, "Can't stat file/dir \"%s\"! : %s\n", item.path.c_str(),
            strerror(EAGAIN));
    return EAGAIN;
  }
  if (!walk->dirs.insert({opened.st_dev, opened.st_ino}).second) {
    close(fd);
    fprintf(stderr, "Skipping directory %s : it was stored before in this "
                    "tree\n", item.path.c_str());
    return 0;
  }

  udf_node* node = nullptr;
  bool made = false;
  int error = make_entry(dir, remote_name, st, true, &node, &made);
  if (error) {
    fprintf(stderr, "UDF: couldn't create new directory %s : %s\n",
            remote_name.c_str(), strerror(error));
    close(fd);
    return error;
  }
  if (!made) forget_done(walk, node);
  const bool filled_above =
      std::find(walk->filling.begin(), walk->filling.end(), node) !=
      walk->filling.end();
  walk->filling.push_back(node);

  // The names first, so that the directory is read to its end before
  // anything is stored and its descriptor can serve the opens below; each
  // with the type the listing gives.
  std::vector<std::pair<std::string, unsigned char>> names;
  int dupfd = dup(fd);
  DIR* d = dupfd >= 0 ? fdopendir(dupfd) : nullptr;
  if (!d) {
    error = errno;
    if (dupfd >= 0) close(dupfd);
  } else {
    errno = 0;
    while (struct dirent* e = readdir(d)) {
      if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
        names.emplace_back(e->d_name, e->d_type);
      errno = 0;
    }
    error = errno;
    closedir(d);
  }
  if (error) {
    fprintf(stderr, "Can't read directory %s : %s\n", item.path.c_str(),
            strerror(error));
  }

  for (const auto& [name, type] : names) {
    if (error) break;
    local_item child{fd, name, item.path + "/" + name, false};
    error = store(node, child, remote_path, name, walk, type);
  }
  close(fd);
  walk->filling.pop_back();

  if (!error && made) {
    error = restore_attr(node, st);
    if (error)
      fprintf(stderr, "UDF: couldn't set the attributes of %s : %s\n",
              remote_path.c_str(), strerror(error));
  }
  // A directory that was there before is done with too, unless the shell
  // holds it (the current directory), its file set does, or the store is
  // still filling it higher up.
  const bool held = filled_above || node == curdir_node ||
                    (node->mountpoint &&
                     (node == node->mountpoint->rootdir_node ||
                      node == node->mountpoint->streamdir_node));
  if (!error && !held) error = keep_done(walk, node, remote_path);
  return error;
}

// Stores the local file of `item` (status `st`, opened into *src unless
// src->fd is -1) over the existing file `old` named remote_name in dir
// (see replacement).  On failure the old file is as it was, unless it had
// to be given up for its room.
int replace_file(udf_node* dir, udf_node* old, const local_item& item,
                 const struct stat& st, const std::string& remote_path,
                 const std::string& remote_name, store_walk* walk,
                 local_source* src) {
  udf_log_vol* lv = dir->log_vol;
  replacement r;
  r.dir = dir;
  r.name = remote_name;
  r.old = old;
  r.frees = udf_unlink_frees(old);
  int error = open_source(item, st, src);
  // The new entry's block, then the data; nothing changes unless they fit.
  if (!error && !fits(lv, src->size + lv->lb_size, &r)) error = ENOSPC;
  udf_node* fresh = nullptr;
  if (!error) {
    udf_node_attr attr = attr_of(st);
    error = udf_create_unnamed_file(dir, &attr, &fresh);
    if (error == ENOSPC) {
      error = give_up(&r, lv, src->size + lv->lb_size);
      if (!error) error = udf_create_unnamed_file(dir, &attr, &fresh);
    }
  }
  if (!error) error = copy_data(fresh, *src, item, remote_path, &r);
  if (!error) {
    error = restore_attr(fresh, st);
    if (error)
      fprintf(stderr, "UDF: couldn't set the attributes of %s : %s\n",
              remote_path.c_str(), strerror(error));
  }
  if (!error)
    error = udf_replace_entry(dir, remote_name.c_str(), r.old, fresh);
  if (!error) {
    walk->total += fresh->attr.size;
    return keep_done(walk, fresh, remote_path);
  }
  fprintf(stderr, "UDF: Couldn't write file %s : %s\n", remote_path.c_str(),
          strerror(error));
  // Contents that no entry names go (the node with them); a node the
  // entry was switched to stays (the failure came after the switch).
  const bool named = fresh && fresh->link_count > 0;
  if (fresh && !named) {
    int undo = udf_unlink_node(fresh);
    if (undo)
      fprintf(stderr, "UDF: couldn't drop the unfinished contents of %s : "
                      "%s\n",
              remote_path.c_str(), strerror(undo));
  }
  if (r.given_up && !named)
    fprintf(stderr, "UDF: %s is gone: the old file was removed to make room "
                    "for the new one\n",
            remote_path.c_str());
  return error;
}

// Stores the local file of `item` (status `st`) as remote_name in dir;
// *src holds it opened already, or no descriptor.
int store_file(udf_node* dir, const local_item& item, const struct stat& st,
               const std::string& remote_dir, const std::string& remote_name,
               store_walk* walk, local_source* src) {
  const std::string remote_path = remote_dir + "/" + remote_name;
  udf_node* node = nullptr;
  bool made = false;
  int error = make_entry(dir, remote_name, st, false, &node, &made);
  if (error) {
    fprintf(stderr,
            "UDF: couldn't add new file entry in directory %s for %s : %s\n",
            remote_dir.c_str(), remote_name.c_str(), strerror(error));
    return error;
  }
  if (!made) {
    forget_done(walk, node);
    return replace_file(dir, node, item, st, remote_path, remote_name, walk,
                        src);
  }

  error = open_source(item, st, src);
  if (!error) error = copy_data(node, *src, item, remote_path, nullptr);
  if (!error) {
    error = restore_attr(node, st);
    if (error)
      fprintf(stderr, "UDF: couldn't set the attributes of %s : %s\n",
              remote_path.c_str(), strerror(error));
  }
  if (!error) {
    udf_node_attr attr;
    if (udf_getattr(node, &attr) == 0) walk->total += attr.size;
    return keep_done(walk, node, remote_path);
  }
  fprintf(stderr, "UDF: Couldn't write file %s : %s\n", remote_path.c_str(),
          strerror(error));
  // A file that is not wholly stored must not stay behind as if it were.
  int undo = udf_remove_file(dir, node, remote_name.c_str());
  if (undo)
    fprintf(stderr, "UDF: couldn't remove the unfinished file %s : %s\n",
            remote_path.c_str(), strerror(undo));
  return error;
}

// Stores the local item as remote_name in dir (a file, or a directory
// with everything below it), adding the bytes of the files stored to the
// total.  `d_type` is the item's type as its directory's listing gives
// it: a regular file inside a tree is opened at once, its status taken
// from the open file.  Returns 0 or the first error.
int store(udf_node* dir, const local_item& item, const std::string& remote_dir,
          const std::string& remote_name, store_walk* walk,
          unsigned char d_type) {
  if (shell_interrupted) {
    // Interrupted between two files of a tree, or before the first.
    shell_interrupted = 0;
    fprintf(stderr, "UDF: %s not stored : %s\n", item.path.c_str(),
            strerror(EINTR));
    return EINTR;
  }
  local_source src;
  struct stat st;
  if (dir && d_type == DT_REG && !item.typed &&
      open_child_file(item, &st, &src))
    return store_file(dir, item, st, remote_dir, remote_name, walk, &src);
  int r = item.typed ? fstatat(item.dirfd, item.name.c_str(), &st, 0)
                     : fstatat(item.dirfd, item.name.c_str(), &st,
                               AT_SYMLINK_NOFOLLOW);
  if (r != 0) {
    int error = errno;
    fprintf(stderr, "Can't stat file/dir \"%s\"! : %s\n", item.path.c_str(),
            strerror(error));
    return error;
  }
  if (!dir) {
    // The top level holds only the file sets; nothing can be stored there.
    fprintf(stderr, "UDF: can't store %s at the top level : %s\n",
            item.path.c_str(), strerror(EINVAL));
    return EINVAL;
  }
  if (S_ISDIR(st.st_mode))
    return store_dir(dir, item, st, remote_dir, remote_name, walk);
  if (S_ISREG(st.st_mode))
    return store_file(dir, item, st, remote_dir, remote_name, walk, &src);
  // Links inside a tree are not followed (a link could lead anywhere on
  // the local system), and devices, FIFOs and sockets hold no file data.
  fprintf(stderr, "Skipping %s : %s\n", item.path.c_str(),
          S_ISLNK(st.st_mode) ? "a symbolic link is not followed"
                              : "not a regular file or directory");
  return 0;
}

// The write guard and the current directory, shared by put and mput.
bool may_store(udf_node** dir) {
  if (read_only) {
    printf("Modifying this filingsystem is prevented; use -W flag to "
           "enable writing on your own risk!\n");
    return false;
  }
  if (shell_resolve(curdir, dir) != 0) {
    printf("Current directory not found?\n");
    return false;
  }
  return true;
}

// The last component of a local path, as sftp stores a file: "a/b.txt"
// gives "b.txt", "tree/" gives "tree"; empty for "/" and "".
std::string last_component(const std::string& path) {
  size_t end = path.find_last_not_of('/');
  if (end == std::string::npos) return "";
  size_t slash = path.find_last_of('/', end);
  size_t begin = slash == std::string::npos ? 0 : slash + 1;
  return path.substr(begin, end + 1 - begin);
}

// The local item of a name the user typed, shown as the path typed
// (relative ones from ".").
local_item typed_item(const char* name) {
  std::string shown = name[0] == '/' ? std::string(name)
                                     : std::string("./") + name;
  return local_item{AT_FDCWD, name, shown, true};
}

// Where put stores: the directory, its path for messages and the name.
struct put_target {
  udf_node* dir = nullptr;
  std::string shown_dir = ".";
  std::string name;
};

// The target of "put source [dest]" in curdir's directory `dir`: the
// source's last component there, or the name `dest` there; a `dest` with
// a "/" is a path (resolved as the browsing commands resolve names) whose
// last component is the name, or, ending in "/", a directory that takes
// the source's last component.  Returns 0 or the error, printed.
int put_target_of(udf_node* dir, const char* source, const char* dest,
                  put_target* t) {
  const std::string base = last_component(source);
  t->dir = dir;
  t->name = base;
  if (dest && strchr(dest, '/')) {
    std::string path;
    size_t leaf = 0;
    int error = shell_join_path(curdir, dest, &path, &leaf);
    std::string parent = leaf > 1 ? path.substr(0, leaf - 1) : "/";
    if (!error) error = shell_resolve(parent, &t->dir);
    if (error) {
      fprintf(stderr, "UDF: can't find the directory to store %s in : %s\n",
              dest, strerror(error));
      return error;
    }
    const std::string typed(dest);
    const std::string typed_dir = typed.substr(0, typed.find_last_of('/'));
    t->shown_dir = typed[0] == '/' ? (typed_dir.empty() ? "/" : typed_dir)
                                   : "./" + typed_dir;
    if (leaf < path.size()) t->name = path.substr(leaf);
  } else if (dest) {
    t->name = dest;
  }
  if (t->name.empty()) {
    fprintf(stderr, "UDF: can't store %s under no name : %s\n", source,
            strerror(EINVAL));
    return EINVAL;
  }
  return 0;
}

}  // namespace

void shell_put(int nargs, const char* source, const char* dest) {
  if (nargs < 1 || nargs > 2) {
    printf("Syntax: put source [destination]\n");
    shell_note_failure();
    return;
  }
  udf_node* dir = nullptr;
  if (!may_store(&dir)) {
    shell_note_failure();
    return;
  }
  put_target target;
  store_walk walk;
  uint64_t start = shell_transfer_clock();
  int error = put_target_of(dir, source, nargs == 2 ? dest : nullptr, &target);
  walk.filling.push_back(target.dir);
  if (!error)
    error = store(target.dir, typed_item(source), target.shown_dir,
                  target.name, &walk);
  if (error) shell_note_failure();
  uint64_t end = shell_transfer_clock();
  shell_print_transfer_summary(walk.total, start, end);
}

void shell_mput(int nargs, char** names) {
  if (nargs < 1) {
    printf("Syntax: mput (file | dir)*\n");
    shell_note_failure();
    return;
  }
  udf_node* dir = nullptr;
  if (!may_store(&dir)) {
    shell_note_failure();
    return;
  }
  store_walk walk;
  walk.filling.push_back(dir);
  uint64_t start = shell_transfer_clock();
  int error = 0;
  for (int i = 0; i < nargs && !error; i++) {
    // Each word is a local pattern; a word that matches nothing and holds
    // no pattern character is taken as it is (and its store says why it
    // cannot be had).
    glob_t g{};
    int found = glob(names[i], 0, nullptr, &g);
    std::vector<std::string> matches;
    if (found == 0) {
      matches.assign(g.gl_pathv, g.gl_pathv + g.gl_pathc);
    } else if (found == GLOB_NOMATCH && !strpbrk(names[i], "*?[")) {
      matches.push_back(names[i]);
    } else {
      error = found == GLOB_NOSPACE ? ENOMEM : found == GLOB_NOMATCH ? ENOENT
                                                                     : EIO;
      if (found == GLOB_NOMATCH)
        fprintf(stderr, "No local file matches %s\n", names[i]);
      else
        fprintf(stderr, "While writing file %s : %s\n", names[i],
                strerror(error));
    }
    globfree(&g);
    for (const std::string& name : matches) {
      // A fresh set per name: each name is a tree of its own.
      walk.dirs.clear();
      error = store(dir, typed_item(name.c_str()), ".", last_component(name),
                    &walk);
      if (error) {
        fprintf(stderr, "While writing file %s : %s\n", name.c_str(),
                strerror(error));
        break;
      }
    }
  }
  if (error) shell_note_failure();
  uint64_t end = shell_transfer_clock();
  shell_print_transfer_summary(walk.total, start, end);
}
