// orbelfs: mounts the UDF file sets of an image file or device on a
// directory through FUSE, so that any program can use their files.
//
// Usage: orbelfs [-W] [-F] [-b size] [-r range] [-u level] [-o options]
//                [-f] image|device mountpoint
//
// The daemon mounts the volume with the library, mounts the FUSE file
// system and serves its requests in one thread (the library's writeback
// thread runs beside it).  Without -f it goes into the background once
// both mounts stand; the command's exit status says whether they did.
// Unmounting (fusermount3 -u, umount) or SIGINT, SIGTERM or SIGHUP ends
// the loop; the daemon then syncs and dismounts the volume as the
// shell's quit does.
//
// Exit status: 0 when the mounts stood and, at the end, every volume was
// recorded closed (or nothing was written); 1 for a usage error, a mount
// that failed, or a volume that the final sync could not record closed.
// --help, -h and --version print on stdout and exit with 0.
#define FUSE_USE_VERSION 34
#include <fuse_lowlevel.h>
#include <getopt.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "orbelfs/fs_ops.h"
#include "orbelfs/fs_volumes.h"
#include "udf/mount/udf_mountdisc.h"
#include "udf/volume/udf_volume.h"

namespace {

void usage(FILE* out, const char* program) {
  fprintf(out,
          "Usage: %s [options] image|device mountpoint\n"
          "-W\t\tallow writing\n"
          "-F\t\tforce mount writable when marked dirty (use with cause)\n"
          "-b blocksize\tuse alternative sectorsize; use only on "
          "files/discs\n"
          "-r range\tuse only selected sessions like -3,5,7 or 6-\n"
          "-u level\tUDF system verbose level\n"
          "-o options\tmount options: ro, direct_io, and those of FUSE "
          "(allow_other, ...)\n"
          "-f\t\tstay in the foreground\n"
          "-D\t\tdebug/verbose SCSI command errors\n"
          "-h, --help\tprint this usage and exit\n"
          "--version\tprint the version and exit\n",
          program);
}

// How long the kernel may keep names and attributes: nothing but this
// daemon changes the volume, and the kernel tells it every change.
constexpr double kCacheSeconds = 1.0;

// -o direct_io: files are opened past the kernel's page cache (see the
// manual page), so that reads and writes go straight between the
// caller's buffer and the daemon.
bool direct_io = false;

fs_caller caller(fuse_req_t req) {
  fs_caller who;
  const fuse_ctx* c = fuse_req_ctx(req);
  if (c) {
    who.uid = c->uid;
    who.gid = c->gid;
  }
  return who;
}

void reply_entry(fuse_req_t req, int error, const fs_entry& e) {
  if (error) {
    fuse_reply_err(req, -error);
    return;
  }
  fuse_entry_param p = {};
  p.ino = e.ino;
  p.generation = 1;
  p.attr = e.attr;
  p.attr_timeout = kCacheSeconds;
  p.entry_timeout = kCacheSeconds;
  if (fuse_reply_entry(req, &p) == -ENOENT) {
    // The request was interrupted: the kernel never saw the lookup.
    fs_forget(e.ino, 1);
  }
}

void reply_attr(fuse_req_t req, int error, const struct stat& st) {
  if (error)
    fuse_reply_err(req, -error);
  else
    fuse_reply_attr(req, &st, kCacheSeconds);
}

// ------------------------------------------------------------------ glue

// The most pieces of the image one read's answer is spliced from; the
// bytes after them are read through the library.
constexpr size_t kMaxImagePieces = 8;

// Reads are answered by splicing the image's bytes into /dev/fuse (set
// by op_init when the kernel takes spliced replies and a pipe can hold a
// whole answer).
bool splice_reads = false;

// True when this process can grow a pipe to hold the largest answer FUSE
// splices: the reply header and a read of FS_READ_SIZE bytes from
// kMaxImagePieces pieces of the image and one of memory, each of which
// may start inside a page.  libfuse asks for a page per piece and one
// for the header and one more beyond the bytes, and without such a pipe
// falls back to a copy through fresh memory for every reply.
constexpr long kReplyHeader = 16;  // bytes ahead of a reply's data
bool pipe_holds_answer() {
  int fds[2];
  if (pipe(fds) != 0) return false;
  const long page = sysconf(_SC_PAGESIZE);
  const long want = page * static_cast<long>(kMaxImagePieces + 3) +
                    kReplyHeader + FS_READ_SIZE;
  const bool ok = fcntl(fds[0], F_SETPIPE_SZ, want) >= want;
  close(fds[0]);
  close(fds[1]);
  return ok;
}

void op_init(void*, fuse_conn_info* conn) {
  // Large pieces in both directions; no write cache in the kernel (the
  // daemon keeps its own, and sees every write in order).
  conn->max_write = FS_IO_SIZE;
  conn->max_read = FS_READ_SIZE;  // as the max_read option says
  conn->max_readahead = FS_IO_SIZE;
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  if (conn->capable & FUSE_CAP_READDIRPLUS) conn->want |= FUSE_CAP_READDIRPLUS;
  // File data goes from the image's page cache through a pipe into the
  // kernel's answer, without a copy through the daemon.  The kernel no
  // longer takes pages over from a pipe, so there is no moving.
  splice_reads = (conn->capable & FUSE_CAP_SPLICE_WRITE) && pipe_holds_answer();
  if (splice_reads)
    conn->want |= FUSE_CAP_SPLICE_WRITE;
  else
    conn->want &= ~FUSE_CAP_SPLICE_WRITE;
  conn->want &= ~FUSE_CAP_SPLICE_MOVE;
}

void op_destroy(void*) { fs_ops_destroy(); }

void op_lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  fs_entry e;
  int error = fs_lookup(parent, name, &e);
  if (error == -ENOENT) {
    // A negative entry the kernel may keep for a while.
    fuse_entry_param p = {};
    p.entry_timeout = kCacheSeconds;
    fuse_reply_entry(req, &p);
    return;
  }
  reply_entry(req, error, e);
}

void op_forget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  fs_forget(ino, nlookup);
  fuse_reply_none(req);
}

void op_forget_multi(fuse_req_t req, size_t count,
                     fuse_forget_data* forgets) {
  for (size_t i = 0; i < count; i++)
    fs_forget(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

void op_getattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  struct stat st;
  reply_attr(req, fs_getattr(ino, &st), st);
}

void op_setattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set,
                fuse_file_info*) {
  int set = 0;
  if (to_set & FUSE_SET_ATTR_MODE) set |= FS_SET_MODE;
  if (to_set & FUSE_SET_ATTR_UID) set |= FS_SET_UID;
  if (to_set & FUSE_SET_ATTR_GID) set |= FS_SET_GID;
  if (to_set & FUSE_SET_ATTR_SIZE) set |= FS_SET_SIZE;
  if (to_set & FUSE_SET_ATTR_ATIME) set |= FS_SET_ATIME;
  if (to_set & FUSE_SET_ATTR_MTIME) set |= FS_SET_MTIME;
  if (to_set & FUSE_SET_ATTR_ATIME_NOW) set |= FS_SET_ATIME_NOW;
  if (to_set & FUSE_SET_ATTR_MTIME_NOW) set |= FS_SET_MTIME_NOW;
  struct stat st;
  reply_attr(req, fs_setattr(ino, *attr, set, &st), st);
}

void op_readlink(fuse_req_t req, fuse_ino_t ino) {
  std::string target;
  int error = fs_readlink(ino, &target);
  if (error)
    fuse_reply_err(req, -error);
  else
    fuse_reply_readlink(req, target.c_str());
}

void op_mknod(fuse_req_t req, fuse_ino_t parent, const char* name,
              mode_t mode, dev_t) {
  fs_entry e;
  reply_entry(req, fs_mknod(parent, name, mode, caller(req), &e), e);
}

void op_mkdir(fuse_req_t req, fuse_ino_t parent, const char* name,
              mode_t mode) {
  fs_entry e;
  reply_entry(req, fs_mkdir(parent, name, mode, caller(req), &e), e);
}

void op_unlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  fuse_reply_err(req, -fs_unlink(parent, name));
}

void op_rmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  fuse_reply_err(req, -fs_rmdir(parent, name));
}

void op_symlink(fuse_req_t req, const char* target, fuse_ino_t parent,
                const char* name) {
  fs_entry e;
  reply_entry(req, fs_symlink(target, parent, name, caller(req), &e), e);
}

void op_rename(fuse_req_t req, fuse_ino_t parent, const char* name,
               fuse_ino_t new_parent, const char* new_name,
               unsigned int flags) {
  fuse_reply_err(req, -fs_rename(parent, name, new_parent, new_name, flags));
}

void op_link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t new_parent,
             const char* new_name) {
  fs_entry e;
  reply_entry(req, fs_link(ino, new_parent, new_name, &e), e);
}

void op_open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  uint64_t fh = 0;
  int error = fs_open(ino, fi->flags, &fh);
  if (error) {
    fuse_reply_err(req, -error);
    return;
  }
  fi->fh = fh;
  // The kernel's page cache of the file stays true between opens.
  fi->keep_cache = 1;
  fi->direct_io = direct_io;
  if (fuse_reply_open(req, fi) == -ENOENT) fs_release(fh);
}

void op_create(fuse_req_t req, fuse_ino_t parent, const char* name,
               mode_t mode, fuse_file_info* fi) {
  fs_entry e;
  uint64_t fh = 0;
  int error = fs_create(parent, name, mode, fi->flags, caller(req), &e, &fh);
  if (error) {
    fuse_reply_err(req, -error);
    return;
  }
  fi->fh = fh;
  fi->direct_io = direct_io;
  fuse_entry_param p = {};
  p.ino = e.ino;
  p.generation = 1;
  p.attr = e.attr;
  p.attr_timeout = kCacheSeconds;
  p.entry_timeout = kCacheSeconds;
  if (fuse_reply_create(req, &p, fi) == -ENOENT) {
    fs_release(fh);
    fs_forget(e.ino, 1);
  }
}

void op_read(fuse_req_t req, fuse_ino_t, size_t size, off_t offset,
             fuse_file_info* fi) {
  // One buffer for every read: one request is served at a time, and a
  // fresh (zeroed) megabyte per read costs as much as the copy.
  static std::vector<char> buf;
  if (buf.size() < size) buf.resize(size);
  if (!splice_reads) {
    int n = fs_read(fi->fh, buf.data(), size, offset);
    if (n < 0)
      fuse_reply_err(req, -n);
    else
      fuse_reply_buf(req, buf.data(), static_cast<size_t>(n));
    return;
  }
  static std::vector<fs_read_piece> pieces;
  int n = fs_read_pieces(fi->fh, buf.data(), size, offset, kMaxImagePieces,
                         &pieces);
  if (n < 0) {
    fuse_reply_err(req, -n);
    return;
  }
  if (pieces.empty() || pieces[0].fd < 0) {
    // Nothing lies plainly in the image: all of it is in buf.
    fuse_reply_buf(req, buf.data(), static_cast<size_t>(n));
    return;
  }
  // A vector of as many buffers as pieces (fuse_bufvec ends in an array
  // of one).
  static std::vector<uint64_t> storage(
      (sizeof(fuse_bufvec) + kMaxImagePieces * sizeof(fuse_buf)) /
          sizeof(uint64_t) +
      1);
  fuse_bufvec* vec = reinterpret_cast<fuse_bufvec*>(storage.data());
  vec->count = pieces.size();
  vec->idx = 0;
  vec->off = 0;
  for (size_t i = 0; i < pieces.size(); i++) {
    fuse_buf& b = vec->buf[i];
    b = fuse_buf();
    b.size = static_cast<size_t>(pieces[i].length);
    if (pieces[i].fd >= 0) {
      b.flags = static_cast<fuse_buf_flags>(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
      b.fd = pieces[i].fd;
      b.pos = static_cast<off_t>(pieces[i].offset);
    } else {
      b.mem = buf.data() + pieces[i].offset;
    }
  }
  // A failure of the splice is answered as that error.
  fuse_reply_data(req, vec, static_cast<fuse_buf_copy_flags>(0));
}

void op_write(fuse_req_t req, fuse_ino_t, const char* buf, size_t size,
              off_t offset, fuse_file_info* fi) {
  int n = fs_write(fi->fh, buf, size, offset);
  if (n < 0)
    fuse_reply_err(req, -n);
  else
    fuse_reply_write(req, static_cast<size_t>(n));
}

// Closing a file asks nothing of the medium: the data goes at the next
// fsync or the unmount, as on any file system.  So there is no flush
// operation: FUSE answers the kernel's first FLUSH with ENOSYS, and the
// kernel sends no more (a close then waits for no round trip).
void op_release(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  fuse_reply_err(req, -fs_release(fi->fh));
}

void op_fsync(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info*) {
  fuse_reply_err(req, -fs_fsync(ino));
}

void op_opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  uint64_t fh = 0;
  int error = fs_opendir(ino, &fh);
  if (error) {
    fuse_reply_err(req, -error);
    return;
  }
  fi->fh = fh;
  if (fuse_reply_open(req, fi) == -ENOENT) fs_releasedir(fh);
}

// Fills a reply of at most `size` bytes with entries from `offset` on,
// with their attributes and a lookup each when `plus`.
void readdir_common(fuse_req_t req, size_t size, off_t offset,
                    fuse_file_info* fi, bool plus) {
  std::vector<char> buf(size);
  size_t used = 0;
  int error = fs_readdir(
      fi->fh, offset, plus,
      [&](const char* name, const struct stat& st, uint64_t ino, off_t next) {
        size_t need;
        if (plus) {
          fuse_entry_param p = {};
          p.ino = ino;
          p.generation = 1;
          p.attr = st;
          p.attr_timeout = kCacheSeconds;
          p.entry_timeout = kCacheSeconds;
          need = fuse_add_direntry_plus(req, buf.data() + used, size - used,
                                        name, &p, next);
        } else {
          need = fuse_add_direntry(req, buf.data() + used, size - used, name,
                                   &st, next);
        }
        if (need > size - used) return false;
        used += need;
        return true;
      });
  if (error && used == 0)
    fuse_reply_err(req, -error);
  else
    fuse_reply_buf(req, buf.data(), used);
}

void op_readdir(fuse_req_t req, fuse_ino_t, size_t size, off_t offset,
                fuse_file_info* fi) {
  readdir_common(req, size, offset, fi, false);
}

void op_readdirplus(fuse_req_t req, fuse_ino_t, size_t size, off_t offset,
                    fuse_file_info* fi) {
  readdir_common(req, size, offset, fi, true);
}

void op_releasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  fuse_reply_err(req, -fs_releasedir(fi->fh));
}

void op_fsyncdir(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info*) {
  fuse_reply_err(req, -fs_fsync(ino));
}

void op_statfs(fuse_req_t req, fuse_ino_t ino) {
  struct statvfs st;
  int error = fs_statfs(ino, &st);
  if (error)
    fuse_reply_err(req, -error);
  else
    fuse_reply_statfs(req, &st);
}

fuse_lowlevel_ops make_operations() {
  fuse_lowlevel_ops ops = {};
  ops.init = op_init;
  ops.destroy = op_destroy;
  ops.lookup = op_lookup;
  ops.forget = op_forget;
  ops.forget_multi = op_forget_multi;
  ops.getattr = op_getattr;
  ops.setattr = op_setattr;
  ops.readlink = op_readlink;
  ops.mknod = op_mknod;
  ops.mkdir = op_mkdir;
  ops.unlink = op_unlink;
  ops.rmdir = op_rmdir;
  ops.symlink = op_symlink;
  ops.rename = op_rename;
  ops.link = op_link;
  ops.open = op_open;
  ops.read = op_read;
  ops.write = op_write;
  ops.release = op_release;
  ops.fsync = op_fsync;
  ops.opendir = op_opendir;
  ops.readdir = op_readdir;
  ops.readdirplus = op_readdirplus;
  ops.releasedir = op_releasedir;
  ops.fsyncdir = op_fsyncdir;
  ops.statfs = op_statfs;
  ops.create = op_create;
  return ops;
}

// ------------------------------------------------------------------ options

// `text` with the characters that FUSE's option parser takes apart
// (commas and backslashes) escaped.
std::string escape_option(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == ',' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Splits the -o list at its unescaped commas: "ro" (read-only, whatever
// -W says) and "direct_io" (*direct, files opened past the page cache) are
// the daemon's own, the rest goes to FUSE.
void take_mount_options(const std::string& list, bool* read_only,
                        bool* direct, std::vector<std::string>* fuse_options) {
  std::string item;
  auto flush = [&] {
    if (item == "ro")
      *read_only = true;
    else if (item == "direct_io")
      *direct = true;
    else if (!item.empty() && item != "rw")
      fuse_options->push_back(item);
    item.clear();
  };
  for (size_t i = 0; i < list.size(); i++) {
    if (list[i] == '\\' && i + 1 < list.size()) {
      item.push_back('\\');
      item.push_back(list[++i]);
    } else if (list[i] == ',') {
      flush();
    } else {
      item.push_back(list[i]);
    }
  }
  flush();
}

// Tells the waiting parent how the start went (one byte: 0 success), once.
void report_start(int* pipe_fd, unsigned char status) {
  if (*pipe_fd < 0) return;
  ssize_t r = write(*pipe_fd, &status, 1);
  (void)r;
  close(*pipe_fd);
  *pipe_fd = -1;
}

enum { OPT_VERSION = 256 };

const option kLongOptions[] = {
    {"help", no_argument, nullptr, 'h'},
    {"version", no_argument, nullptr, OPT_VERSION},
    {nullptr, 0, nullptr, 0},
};

}  // namespace

int main(int argc, char** argv) {
  const char* program = argc > 0 && argv[0] ? argv[0] : "orbelfs";
  fs_mount_request request;
  bool foreground = false;
  bool read_only = false;
  std::vector<std::string> fuse_options;

  int opt;
  while ((opt = getopt_long(argc, argv, "+WFb:r:u:o:fDh", kLongOptions,
                            nullptr)) != -1) {
    switch (opt) {
      case 'h':
        usage(stdout, program);
        return 0;
      case OPT_VERSION:
        printf("orbelfs (Lanterform UDF toolkit) %s\n", UDF_TOOLKIT_VERSION);
        return 0;
      case 'W':
        request.writable = true;
        break;
      case 'F':
        request.force = true;
        break;
      case 'b':
        request.block_size = atoi(optarg);
        break;
      case 'r':
        request.range = optarg;
        request.have_range = true;
        if (udf_select_sessions(nullptr, optarg) != 0) {
          fprintf(stderr, "Invalid range %s\n", optarg);
          usage(stderr, program);
          return 1;
        }
        break;
      case 'u':
        request.verbose = atoi(optarg);
        break;
      case 'o':
        take_mount_options(optarg, &read_only, &direct_io, &fuse_options);
        break;
      case 'f':
        foreground = true;
        break;
      case 'D':
        request.scsi_verbose = true;
        break;
      default:
        usage(stderr, program);
        return 1;
    }
  }
  if (argc - optind != 2) {
    usage(stderr, program);
    return 1;
  }
  if (read_only) request.writable = false;
  request.device = argv[optind];
  char resolved[PATH_MAX];
  if (!realpath(argv[optind + 1], resolved)) {
    fprintf(stderr, "orbelfs: %s: %s\n", argv[optind + 1], strerror(errno));
    return 1;
  }
  const std::string mountpoint = resolved;
  setvbuf(stdout, nullptr, _IOLBF, 0);

  // In the background the daemon is a child whose parent waits for the
  // word that both mounts stand: the library's writeback thread must be
  // started in the process that serves, after the fork.
  int start_pipe = -1;
  if (!foreground) {
    int fds[2];
    if (pipe(fds) != 0) {
      fprintf(stderr, "orbelfs: pipe: %s\n", strerror(errno));
      return 1;
    }
    pid_t pid = fork();
    if (pid < 0) {
      fprintf(stderr, "orbelfs: fork: %s\n", strerror(errno));
      return 1;
    }
    if (pid > 0) {
      close(fds[1]);
      unsigned char status = 1;
      ssize_t r;
      do {
        r = read(fds[0], &status, 1);
      } while (r < 0 && errno == EINTR);
      if (r != 1) {
        // The daemon died before it could tell: its status says why.
        int wstatus = 0;
        waitpid(pid, &wstatus, 0);
        status = 1;
      }
      return status;
    }
    close(fds[0]);
    start_pipe = fds[1];
    setsid();
  }

  std::vector<fs_fileset> filesets;
  bool writable = false;
  if (fs_mount(request, &filesets, &writable) != 0) {
    report_start(&start_pipe, 1);
    return 1;
  }
  fs_ops_init(filesets);

  std::vector<std::string> args = {program, "-o",
                                   "default_permissions,subtype=orbelfs,"
                                   "max_read=" + std::to_string(FS_READ_SIZE) +
                                       ",fsname=" +
                                       escape_option(request.device)};
  if (!writable) args.insert(args.end(), {"-o", "ro"});
  for (const std::string& o : fuse_options) args.insert(args.end(), {"-o", o});
  std::vector<char*> argv_fuse;
  for (std::string& a : args) argv_fuse.push_back(a.data());
  fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(argv_fuse.size()),
                                   argv_fuse.data());
  const fuse_lowlevel_ops ops = make_operations();
  fuse_session* se = fuse_session_new(&fargs, &ops, sizeof(ops), nullptr);
  if (!se || fuse_session_mount(se, mountpoint.c_str()) != 0) {
    fprintf(stderr, "orbelfs: cannot mount on %s\n", mountpoint.c_str());
    if (se) fuse_session_destroy(se);
    fuse_opt_free_args(&fargs);
    fs_ops_destroy();
    report_start(&start_pipe, 1);
    return 1;
  }
  if (fuse_set_signal_handlers(se) != 0) {
    fprintf(stderr, "orbelfs: cannot install the signal handlers\n");
    fuse_session_unmount(se);
    fuse_session_destroy(se);
    fuse_opt_free_args(&fargs);
    fs_ops_destroy();
    report_start(&start_pipe, 1);
    return 1;
  }
  if (!foreground) {
    if (chdir("/") != 0) {
      // Staying in the start directory is harmless.
    }
    int null_fd = open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      dup2(null_fd, STDIN_FILENO);
      dup2(null_fd, STDOUT_FILENO);
      dup2(null_fd, STDERR_FILENO);
      if (null_fd > STDERR_FILENO) close(null_fd);
    }
  }
  report_start(&start_pipe, 0);

  // One thread serves every request: the library is entered by one
  // caller at a time.
  int loop = fuse_session_loop(se);
  fuse_remove_signal_handlers(se);
  fuse_session_unmount(se);
  // The session's end calls op_destroy, which syncs and dismounts; a
  // session that never got as far as its init leaves that to the call
  // below.
  fuse_session_destroy(se);
  fuse_opt_free_args(&fargs);
  bool closed = fs_ops_destroy();
  if (loop < 0) fprintf(stderr, "orbelfs: %s\n", strerror(-loop));
  return closed && loop >= 0 ? 0 : 1;
}
