// The retrieval commands; see get.h.
#include "orbel/get.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <set>
#include <string>

#include "orbel/shell_path.h"
#include "orbel/shell_state.h"
#include "udf/udf_dir.h"
#include "udf/udf_file.h"
#include "udf/udf_file_release.h"
#include "udf/udf_node.h"
#include "udf/udf_readwrite.h"

namespace {

// A local directory entries are stored in: an open descriptor (AT_FDCWD
// for the names the user typed), or the error that kept it from being
// made or opened, which each of its entries then fails with.
struct local_dir {
  int fd = AT_FDCWD;
  int error = 0;
};

// Where one node goes: the directory, the name inside it (a whole
// relative or absolute path for the name the user typed), and the local
// path shown in messages.
struct local_place {
  const local_dir* dir;
  std::string name;
  std::string path;
};

// One get or mget command.
struct transfer {
  uint64_t total = 0;  // bytes of the nodes copied successfully
  // Directories walked so far, so that a directory reached twice (a loop
  // or a shared subdirectory on a damaged disc) is copied once.
  std::set<udf_node*> dirs;
};

bool ends_with(const std::string& s, const char* tail) {
  size_t n = strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Writes all `n` bytes of `data` to fd, adding the bytes written to
// *written.  Returns 0 or the errno of the failed write (EIO for a write
// that takes nothing).
int write_all(int fd, const uint8_t* data, size_t n, uint64_t* written) {
  while (n > 0) {
    ssize_t put = write(fd, data, n);
    if (put < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (put == 0) return EIO;
    data += put;
    n -= static_cast<size_t>(put);
    *written += static_cast<uint64_t>(put);
  }
  return 0;
}

// Access and modification times of attr at microsecond precision.
void attr_times(const udf_node_attr& attr, struct timespec times[2]) {
  times[0].tv_sec = static_cast<time_t>(attr.atime.tv_sec);
  times[0].tv_nsec = attr.atime.tv_nsec / 1000 * 1000;
  times[1].tv_sec = static_cast<time_t>(attr.mtime.tv_sec);
  times[1].tv_nsec = attr.mtime.tv_nsec / 1000 * 1000;
}

// Opens the local file of `place` for writing: created with the node's
// permission bits, or an existing regular file truncated.  A symbolic
// link in its place is not followed and anything but a regular file is
// left alone.  Returns the descriptor, or -1 with *error.
int open_local_file(const local_place& place, const udf_node_attr& attr,
                    int* error) {
  if (place.dir->error) {
    *error = place.dir->error;
    return -1;
  }
  // Not blocking, so that a FIFO in the file's place does not hold the
  // shell; it is refused below.
  int fd = openat(place.dir->fd, place.name.c_str(),
                  O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC,
                  attr.mode & 0777);
  if (fd < 0) {
    *error = errno;
    return -1;
  }
  struct stat st;
  if (fstat(fd, &st) != 0) {
    *error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    *error = EEXIST;
  } else if (st.st_size != 0 && ftruncate(fd, 0) != 0) {
    *error = errno;
  } else {
    int flags = fcntl(fd, F_GETFL);
    if (flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0) return fd;
    *error = errno;
  }
  close(fd);
  return -1;
}

// Copies the data of file `node` into the local file of `place`, with
// its progress lines.  Returns 0 or the error (reported here).
int copy_file(udf_node* node, const udf_node_attr& attr,
              const std::string& remote, const local_place& place) {
  int error = 0;
  int fd = open_local_file(place, attr, &error);
  if (fd < 0) {
    printf("Help! can't open file %s for output\n", place.path.c_str());
    return error;
  }
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow)
                                     uint8_t[SHELL_COPY_BUF_SIZE]);
  if (!buf) {
    printf("Out of memory claiming file buffer\n");
    close(fd);
    return ENOMEM;
  }

  const uint64_t size = attr.size;
  // Space for a file of more than one piece is reserved at once, past
  // the end (the size grows with the writes only): the file system then
  // places the whole file in one go instead of piece by piece.  Where it
  // cannot, the writes go on as they would have.
  if (size > SHELL_COPY_BUF_SIZE)
    (void)fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));
  udf_iovec iov;
  udf_uio uio;
  uio.uio_offset = 0;
  uio.uio_rw = UDF_UIO_READ;
  uint64_t written = 0;
  shell_progress p;
  p.start = p.last_time = shell_transfer_clock();
  for (;;) {
    uint64_t chunk = size - uio.uio_offset;
    if (chunk > SHELL_COPY_BUF_SIZE) chunk = SHELL_COPY_BUF_SIZE;
    iov.iov_base = buf.get();
    iov.iov_len = SHELL_COPY_BUF_SIZE;
    uio.uio_iov = &iov;
    uio.uio_iovcnt = 1;
    uio.uio_resid = chunk;
    error = udf_read_file_part(node, remote.c_str(), UDF_C_USERDATA, &uio);
    if (error) {
      fprintf(stderr, "While retrieving file block : %s\n", strerror(error));
      printf("\n\n\n");
      break;
    }
    // The piece is in our buffer: its blocks would only crowd the cache.
    udf_release_file_buffers(node);
    error = write_all(fd, buf.get(), static_cast<size_t>(chunk), &written);
    if (error) {
      fprintf(stderr, "While writing file %s : %s\n", place.path.c_str(),
              strerror(error));
      printf("\n\n\n");
      break;
    }
    uint64_t now = shell_transfer_clock();
    if (now - p.last_time <= 1000000 && uio.uio_offset < size) continue;
    shell_print_progress(&p, place.path, uio.uio_offset, size, 1000);
    if (uio.uio_offset >= size) break;
  }
  buf.reset();

  if (error) {
    // What was written stays, but without the disc's times: it must not
    // pass for a complete copy.  Space reserved past it is given back.
    printf(" failed\n");
    if (size > SHELL_COPY_BUF_SIZE)
      (void)ftruncate(fd, static_cast<off_t>(written));
    close(fd);
    return error;
  }
  printf(" finished\n");
  if (fchown(fd, attr.uid, attr.gid) != 0)
    fprintf(stderr, "failed to set owner of file, ignoring\n");
  // After the owner, whose change clears set-ID bits; and past the
  // umask, which shaped the mode the file was created with.  Failures
  // are passed over, as for the times.
  (void)fchmod(fd, attr.mode & 0777);
  struct timespec times[2];
  attr_times(attr, times);
  (void)futimens(fd, times);
  if (close(fd) != 0) {
    error = errno;
    fprintf(stderr, "While writing file %s : %s\n", place.path.c_str(),
            strerror(error));
  }
  return error;
}

// True when `name`, an entry name read from the medium, can name an entry
// of a local directory by itself.
bool usable_local_name(const char* name) {
  return name[0] != '\0' && strcmp(name, ".") != 0 &&
         strcmp(name, "..") != 0 && strchr(name, '/') == nullptr;
}

void retrieve(udf_node* node, const std::string& remote,
              const local_place& place, transfer* t);

// Copies directory `node` and everything below it to `place`.  The
// directory counts when it is made here; an existing one is reported and
// filled all the same.
void copy_tree(udf_node* node, const udf_node_attr& attr,
               const std::string& remote, local_place place, transfer* t) {
  if (ends_with(place.path, "/..")) return;
  if (ends_with(place.path, "/.")) {
    place.path.resize(place.path.size() - 2);
    place.name.resize(place.name.size() - 2);
  }
  if (!t->dirs.insert(node).second) {
    fprintf(stderr, "Skipping directory %s : it was reached before in this "
                    "transfer\n", remote.c_str());
    return;
  }

  // Made with room for the owner to fill it; its own bits come at the
  // end.
  bool made = false;
  int error = place.dir->error;
  if (!error) {
    if (mkdirat(place.dir->fd, place.name.c_str(),
                (attr.mode & 07777) | S_IRWXU) == 0)
      made = true;
    else
      error = errno;
  }
  if (!made)
    fprintf(stderr, "While creating directory `%s' : %s\n",
            place.path.c_str(), strerror(error));

  local_dir here;
  if (place.dir->error) {
    here.error = place.dir->error;
  } else {
    here.fd = openat(place.dir->fd, place.name.c_str(),
                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (here.fd < 0) here.error = errno;
  }
  if (made && here.fd >= 0) {
    if (fchown(here.fd, attr.uid, attr.gid) != 0)
      fprintf(stderr, "failed to set owner of directory, ignoring\n");
  }
  if (made) t->total += attr.size;

  // udf_readdir gives "." first, and the parent entry as "..": neither is
  // copied, but the parent's recorded size counts, as the directory's
  // own does.  Further entries under those names come from a damaged or
  // hostile disc and are skipped like every name a local directory cannot
  // hold.
  bool seen_dot = false, seen_parent = false;
  shell_walk_dir(node, [&](const udf_dirent& dirent) {
    const char* name = dirent.d_name;
    if (!seen_dot && strcmp(name, ".") == 0) {
      seen_dot = true;
      return true;
    }
    if (!seen_parent && strcmp(name, "..") == 0) {
      seen_parent = true;
      udf_node* parent = nullptr;
      udf_node_attr parent_attr;
      if (shell_lookup(node, &parent, "..") == 0 && parent &&
          shell_getattr(parent, &parent_attr) == 0 &&
          shell_is_dir(parent_attr.mode))
        t->total += parent_attr.size;
      return true;
    }
    if (!usable_local_name(name)) {
      fprintf(stderr, "Skipping entry `%s' of %s : not a usable local "
                      "name\n", name, remote.c_str());
      return true;
    }
    local_place child{&here, name, place.path + "/" + name};
    if (child.path.size() > SHELL_CHILD_PATH_MAX) {
      fprintf(stderr, "Skipping %s : %s\n", child.path.c_str(),
              strerror(ENAMETOOLONG));
      return true;
    }
    // A name that cannot be looked up leaves no node, which copies
    // nothing.
    udf_node* found = nullptr;
    shell_lookup(node, &found, name);
    retrieve(found, remote + "/" + name, child, t);
    return true;
  });
  // A read error ends the walk of this directory; what came before it is
  // stored.

  if (here.fd >= 0) {
    if (made) {
      (void)fchmod(here.fd, attr.mode & 07777);
      struct timespec times[2];
      attr_times(attr, times);
      if (futimens(here.fd, times) != 0)
        fprintf(stderr, "failed to set times on directory, ignoring\n");
    }
    close(here.fd);
  }
}

// Copies `node` (a file, or a directory with everything below it) to
// `place`, adding what was copied to the total.  No node (the top
// level) copies nothing.
void retrieve(udf_node* node, const std::string& remote,
              const local_place& place, transfer* t) {
  if (!node) return;
  udf_node_attr attr;
  if (shell_getattr(node, &attr)) return;
  if (shell_is_dir(attr.mode)) {
    copy_tree(node, attr, remote, place, t);
    return;
  }
  std::string what = remote;
  if (!what.empty() && what[0] == '/') what.erase(0, 1);
  if (copy_file(node, attr, what, place) == 0) t->total += attr.size;
}

const local_dir cwd_dir;

}  // namespace

uint64_t shell_transfer_clock() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * 1000000 +
         static_cast<uint64_t>(tv.tv_usec);
}

void shell_print_progress(shell_progress* p, const std::string& path,
                          uint64_t offset, uint64_t size,
                          uint64_t rate_unit) {
  if (path.size() <= 44)
    printf("\r%-45s ", path.c_str());
  else
    printf("\r...%-42s ", path.c_str() + path.size() - 42);
  printf("%12llu / %12llu bytes ", static_cast<unsigned long long>(offset),
         static_cast<unsigned long long>(size));
  if (size)
    printf("(%3d%%) ", static_cast<int>(static_cast<double>(offset) * 100.0 /
                                        static_cast<double>(size)));

  uint64_t prev = p->last_time;
  uint64_t now = shell_transfer_clock();
  p->last_time = now;
  uint64_t average =
      now > p->start ? offset * 1000000 / (now - p->start) : 0;
  uint64_t current =
      now > prev ? (offset - p->last_bytes) * 1000000 / (now - prev) : 0;
  if (average > 0) p->estimate = (size - offset) / average;
  p->last_bytes = offset;

  char avg_text[32] = "---", cur_text[32] = "---", eta_text[32] = "---";
  if (average > 0)
    snprintf(avg_text, sizeof(avg_text), "%d",
             static_cast<int>(average / rate_unit));
  if (current > 0)
    snprintf(cur_text, sizeof(cur_text), "%d",
             static_cast<int>(current / rate_unit));
  if (p->estimate > 0)
    snprintf(eta_text, sizeof(eta_text), "%02d:%02d:%02d",
             static_cast<int>(p->estimate / 3600),
             static_cast<int>((p->estimate / 60) % 60),
             static_cast<int>(p->estimate % 60));
  printf("%6s KB/s (%6s KB/s) ETA %s", avg_text, cur_text, eta_text);
  fflush(stdout);
}

void shell_print_transfer_summary(uint64_t total, uint64_t start,
                                  uint64_t end) {
  uint64_t elapsed = end - start;
  if (elapsed == 0) {
    printf("Transfered %d kb\n", static_cast<int>(total / 1024));
    return;
  }
  // In 128 bits: a terabyte times a million does not fit in 64.
  unsigned __int128 rate =
      static_cast<unsigned __int128>(total) * 1000000 / elapsed / 1024;
  printf("A total of %d kb transfered at an overal average of %d kb/sec\n",
         static_cast<int>(total / 1024), static_cast<int>(rate));
}

void shell_get(int nargs, const char* remote, const char* local) {
  if (nargs < 1 || nargs > 2) {
    printf("Syntax: get remote [local]\n");
    return;
  }
  std::string path;
  udf_node* node = nullptr;
  int error = shell_join_path(curdir, remote, &path);
  if (!error) error = shell_resolve(path, &node);
  if (error) {
    fprintf(stderr, "%s : %s\n", remote, strerror(error));
    return;
  }
  const char* target = nargs == 2 ? local : remote;
  transfer t;
  uint64_t start = shell_transfer_clock();
  retrieve(node, path, local_place{&cwd_dir, target, target}, &t);
  uint64_t end = shell_transfer_clock();
  shell_print_transfer_summary(t.total, start, end);
}

void shell_mget(int nargs, char** names) {
  if (nargs < 1) {
    printf("Syntax: mget (file | dir)*\n");
    return;
  }
  transfer t;
  uint64_t start = shell_transfer_clock();
  for (int i = 0; i < nargs; i++) {
    const char* name = names[i];
    std::string path;
    udf_node* node = nullptr;
    int error = shell_join_path(curdir, name, &path);
    if (!error) error = shell_resolve(path, &node);
    printf("%d: mget trying %s\n", error, error == ENAMETOOLONG ? name
                                                               : path.c_str());
    if (error) break;
    // A fresh set per name: each name is a tree of its own.
    t.dirs.clear();
    retrieve(node, name, local_place{&cwd_dir, name, name}, &t);
  }
  uint64_t end = shell_transfer_clock();
  shell_print_transfer_summary(t.total, start, end);
}
