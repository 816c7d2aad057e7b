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
#define FUSE_USE_VERSION 31
#include <fuse.h>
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
#include "udf/udf_mountdisc.h"
#include "udf/udf_volume.h"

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
          "-o options\tmount options: ro, and those of FUSE (allow_other, "
          "...)\n"
          "-f\t\tstay in the foreground\n"
          "-D\t\tdebug/verbose SCSI command errors\n"
          "-h, --help\tprint this usage and exit\n"
          "--version\tprint the version and exit\n",
          program);
}

fs_caller caller() {
  fs_caller who;
  const fuse_context* c = fuse_get_context();
  if (c) {
    who.uid = c->uid;
    who.gid = c->gid;
  }
  return who;
}

uint64_t fh_of(const fuse_file_info* fi) { return fi ? fi->fh : 0; }

// ------------------------------------------------------------------ glue

void* op_init(fuse_conn_info* conn, fuse_config* cfg) {
  // The daemon's own inode numbers, the removal of open files left to the
  // library (which keeps their nodes until release), and operations on
  // open files that have lost their name.
  cfg->use_ino = 1;
  cfg->readdir_ino = 1;
  cfg->hard_remove = 1;
  cfg->nullpath_ok = 1;
  // Nothing but this daemon changes the volume: what the kernel caches
  // stays true.
  cfg->kernel_cache = 1;
  cfg->entry_timeout = 1.0;
  cfg->attr_timeout = 1.0;
  cfg->negative_timeout = 1.0;
  // Large pieces in both directions.
  conn->max_write = FS_IO_SIZE;
  conn->max_read = FS_IO_SIZE;  // as the max_read option says
  conn->max_readahead = FS_IO_SIZE;
  conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  return nullptr;
}

void op_destroy(void*) { fs_ops_destroy(); }

int op_getattr(const char* path, struct stat* st, fuse_file_info* fi) {
  return fs_getattr(path, fh_of(fi), st);
}

int op_readlink(const char* path, char* buf, size_t size) {
  return fs_readlink(path, buf, size);
}

int op_mknod(const char* path, mode_t mode, dev_t) {
  return fs_mknod(path, mode, caller());
}

int op_mkdir(const char* path, mode_t mode) {
  return fs_mkdir(path, mode, caller());
}

int op_unlink(const char* path) { return fs_unlink(path); }
int op_rmdir(const char* path) { return fs_rmdir(path); }

int op_symlink(const char* target, const char* path) {
  return fs_symlink(target, path, caller());
}

int op_rename(const char* from, const char* to, unsigned int flags) {
  return fs_rename(from, to, flags);
}

int op_link(const char* from, const char* to) { return fs_link(from, to); }

int op_chmod(const char* path, mode_t mode, fuse_file_info* fi) {
  return fs_chmod(path, fh_of(fi), mode);
}

int op_chown(const char* path, uid_t uid, gid_t gid, fuse_file_info* fi) {
  return fs_chown(path, fh_of(fi), uid, gid);
}

int op_truncate(const char* path, off_t size, fuse_file_info* fi) {
  return fs_truncate(path, fh_of(fi), size);
}

int op_open(const char* path, fuse_file_info* fi) {
  uint64_t fh = 0;
  int error = fs_open(path, fi->flags, &fh);
  if (!error) fi->fh = fh;
  return error;
}

int op_create(const char* path, mode_t mode, fuse_file_info* fi) {
  uint64_t fh = 0;
  int error = fs_create(path, mode, fi->flags, caller(), &fh);
  if (!error) fi->fh = fh;
  return error;
}

int op_read(const char*, char* buf, size_t size, off_t offset,
            fuse_file_info* fi) {
  return fs_read(fi->fh, buf, size, offset);
}

int op_write(const char*, const char* buf, size_t size, off_t offset,
             fuse_file_info* fi) {
  return fs_write(fi->fh, buf, size, offset);
}

int op_statfs(const char* path, struct statvfs* st) {
  return fs_statfs(path, st);
}

// Closing a file asks nothing of the medium: the data goes at the next
// sync, fsync or unmount, as on any file system.
int op_flush(const char*, fuse_file_info*) { return 0; }

int op_release(const char*, fuse_file_info* fi) { return fs_release(fi->fh); }

int op_fsync(const char* path, int, fuse_file_info* fi) {
  return fs_fsync(path, fi->fh);
}

int op_opendir(const char* path, fuse_file_info* fi) {
  uint64_t fh = 0;
  int error = fs_opendir(path, &fh);
  if (!error) fi->fh = fh;
  return error;
}

int op_readdir(const char*, void* buf, fuse_fill_dir_t filler, off_t offset,
               fuse_file_info* fi, fuse_readdir_flags flags) {
  const bool plus = (flags & FUSE_READDIR_PLUS) != 0;
  return fs_readdir(fi->fh, offset, plus,
                    [&](const char* name, const struct stat* st,
                        bool complete, off_t next) {
                      fuse_fill_dir_flags f =
                          complete && plus ? FUSE_FILL_DIR_PLUS
                                           : static_cast<fuse_fill_dir_flags>(0);
                      return filler(buf, name, st, next, f) == 0;
                    });
}

int op_releasedir(const char*, fuse_file_info* fi) {
  return fs_releasedir(fi->fh);
}

int op_fsyncdir(const char* path, int, fuse_file_info* fi) {
  return fs_fsyncdir(path, fi->fh);
}

int op_utimens(const char* path, const struct timespec tv[2],
               fuse_file_info* fi) {
  return fs_utimens(path, fh_of(fi), tv);
}

fuse_operations make_operations() {
  fuse_operations ops = {};
  ops.getattr = op_getattr;
  ops.readlink = op_readlink;
  ops.mknod = op_mknod;
  ops.mkdir = op_mkdir;
  ops.unlink = op_unlink;
  ops.rmdir = op_rmdir;
  ops.symlink = op_symlink;
  ops.rename = op_rename;
  ops.link = op_link;
  ops.chmod = op_chmod;
  ops.chown = op_chown;
  ops.truncate = op_truncate;
  ops.open = op_open;
  ops.read = op_read;
  ops.write = op_write;
  ops.statfs = op_statfs;
  ops.flush = op_flush;
  ops.release = op_release;
  ops.fsync = op_fsync;
  ops.opendir = op_opendir;
  ops.readdir = op_readdir;
  ops.releasedir = op_releasedir;
  ops.fsyncdir = op_fsyncdir;
  ops.init = op_init;
  ops.destroy = op_destroy;
  ops.create = op_create;
  ops.utimens = op_utimens;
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

// Splits the -o list at its unescaped commas: "ro" is the daemon's own
// (read-only, whatever -W says), the rest goes to FUSE.
void take_mount_options(const std::string& list, bool* read_only,
                        std::vector<std::string>* fuse_options) {
  std::string item;
  auto flush = [&] {
    if (item == "ro")
      *read_only = true;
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
        take_mount_options(optarg, &read_only, &fuse_options);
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
  fs_ops_init(filesets, writable);

  std::vector<std::string> args = {program, "-o",
                                   "default_permissions,subtype=orbelfs,"
                                   "max_read=" + std::to_string(FS_IO_SIZE) +
                                       ",fsname=" +
                                       escape_option(request.device)};
  if (!writable) args.insert(args.end(), {"-o", "ro"});
  for (const std::string& o : fuse_options) args.insert(args.end(), {"-o", o});
  std::vector<char*> argv_fuse;
  for (std::string& a : args) argv_fuse.push_back(a.data());
  fuse_args fargs = FUSE_ARGS_INIT(static_cast<int>(argv_fuse.size()),
                                   argv_fuse.data());
  const fuse_operations ops = make_operations();
  fuse* f = fuse_new(&fargs, &ops, sizeof(ops), nullptr);
  if (!f || fuse_mount(f, mountpoint.c_str()) != 0) {
    fprintf(stderr, "orbelfs: cannot mount on %s\n", mountpoint.c_str());
    if (f) fuse_destroy(f);
    fuse_opt_free_args(&fargs);
    fs_ops_destroy();
    report_start(&start_pipe, 1);
    return 1;
  }
  fuse_session* se = fuse_get_session(f);
  if (fuse_set_signal_handlers(se) != 0) {
    fprintf(stderr, "orbelfs: cannot install the signal handlers\n");
    fuse_unmount(f);
    fuse_destroy(f);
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

  int loop = fuse_loop(f);
  fuse_remove_signal_handlers(se);
  fuse_unmount(f);
  // fuse_destroy calls op_destroy, which syncs and dismounts; a session
  // that never got as far as its init leaves that to the call below.
  fuse_destroy(f);
  fuse_opt_free_args(&fargs);
  bool closed = fs_ops_destroy();
  if (loop < 0) fprintf(stderr, "orbelfs: %s\n", strerror(-loop));
  return closed && loop >= 0 ? 0 : 1;
}
