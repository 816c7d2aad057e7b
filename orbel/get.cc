// The retrieval commands; see get.h.
#include "orbel/get.h"

#include <fcntl.h>
#include <fnmatch.h>
#include <linux/magic.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <vector>

#include "orbel/shell_browse.h"
#include "orbel/shell_path.h"
#include "orbel/shell_error.h"
#include "orbel/shell_state.h"
#include "udf/disc/udf_data_class.h"
#include "udf/file/udf_dir.h"
#include "udf/file/udf_file.h"
#include "udf/cache/udf_bufcache_evict.h"
#include "udf/file/udf_node.h"
#include "udf/ondisc/udf_unicode.h"

void (*shell_get_piece_hook)(const std::string& path, uint64_t done) =
    nullptr;

namespace {

// A local directory entries are stored in: an open descriptor (AT_FDCWD
// for the names the user typed), or the error that kept it from being
// made or opened, which each of its entries then fails with; and the
// names this command stored in it, each with the node stored there (by
// the block of its entry: the node itself may be freed once stored).
// A directory this command made held nothing else when it was made, so
// its files are stored without looking for an entry in their place
// first.  The owner and group a new file gets here are learnt from the
// first one, so that later files whose recorded owner is the same need
// no change of owner.
struct local_dir {
  int fd = AT_FDCWD;
  int error = 0;
  std::map<std::string, uint64_t> stored;  // name -> node_identity
  bool made = false;
  bool owner_known = false;
  uid_t file_uid = 0;
  gid_t file_gid = 0;
};

// Where one node goes: the directory, the name inside it (a whole
// relative or absolute path for the name the user typed), and the local
// path shown in messages.
struct local_place {
  local_dir* dir;
  std::string name;
  std::string path;
};

// One get or mget command.
struct transfer {
  uint64_t total = 0;  // bytes of the nodes copied successfully
  // Directories walked so far, so that a directory reached twice (a loop
  // or a shared subdirectory on a damaged disc) is copied once.
  std::set<udf_node*> dirs;
  local_dir cwd;  // the local current directory
  bool interrupted = false;  // Ctrl-C was seen: nothing more is copied
  // File data may still go from the medium to local files inside the
  // system (udf_copy_file_part_to_fd): no such copy failed yet.
  bool kernel_copy = true;
};

// True once the user asked the command to stop.
bool stop_requested(transfer* t) {
  if (shell_interrupted) t->interrupted = true;
  return t->interrupted;
}

bool ends_with(const std::string& s, const char* tail) {
  size_t n = strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// Writes all `n` bytes of `data` to fd at position `pos`.  Returns 0 or
// the errno of the failed write (EIO for a write that takes nothing).
int pwrite_all(int fd, const uint8_t* data, size_t n, uint64_t pos) {
  while (n > 0) {
    ssize_t put = pwrite(fd, data, n, static_cast<off_t>(pos));
    if (put < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (put == 0) return EIO;
    data += put;
    n -= static_cast<size_t>(put);
    pos += static_cast<uint64_t>(put);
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

// The first `n` bytes of `s`, or fewer so that a UTF-8 sequence is not
// cut.
std::string utf8_prefix(const std::string& s, size_t n) {
  if (n >= s.size()) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
  return s.substr(0, n);
}

// `name` marked as a changed name is in OSTA name translation: "#" and
// the four hexadecimal digits of the CRC of its characters (each byte
// taken as one), and for the nth mark of the same name (n > 1) "-n",
// before an extension of at most five characters; cut to fit a name.
std::string marked_name(const std::string& name, int n) {
  std::vector<uint16_t> chars(name.begin(), name.end());
  for (uint16_t& c : chars) c &= 0xFF;
  char mark[32];
  int len = snprintf(mark, sizeof(mark), "#%04X", udf_unicode_crc(chars));
  if (n > 1) snprintf(mark + len, sizeof(mark) - len, "-%d", n);
  std::string base = name, ext;
  size_t dot = name.rfind('.');
  if (dot != std::string::npos && dot > 0 && name.size() - dot - 1 >= 1 &&
      name.size() - dot - 1 <= 5) {
    base = name.substr(0, dot);
    ext = name.substr(dot);
  }
  size_t room = UDF_NAME_MAX - strlen(mark) - ext.size();
  return utf8_prefix(base, room) + mark + ext;
}

// What tells nodes apart after they are freed: the partition reference
// and block of the node's first descriptor, which the node built again
// for the same FID has too.
uint64_t node_identity(const udf_node* node) {
  if (node->icb_locs.empty())  // not built from the medium: itself
    return reinterpret_cast<uintptr_t>(node) | (uint64_t{1} << 63);
  const udf_allocentry& at = node->icb_locs.front();
  return uint64_t{at.vpart_num} << 32 | at.lb_num;
}

// The name under which `node` is stored as `name` in `dir`: the name
// itself unless this command stored another node under it there, else
// the first marked name (marked_name) that is free or holds this node.
// The name is taken for the node.
std::string claim_local_name(local_dir* dir, const std::string& name,
                             udf_node* node) {
  std::string local = name;
  // Each name tried is taken already, so this ends within as many
  // rounds as the directory has names stored.
  for (int n = 1;; n++) {
    auto it = dir->stored.find(local);
    if (it == dir->stored.end() || it->second == node_identity(node)) break;
    local = marked_name(name, n);
  }
  dir->stored[local] = node_identity(node);
  return local;
}

// Fills random[0..7] with the random part of a temporary name.  The bytes
// come from a pool drawn from the system 512 at a time, so that a tree of
// small files does not spend a system call per name on them.
void temporary_name_bits(uint8_t random[8], int attempt) {
  static uint8_t pool[512];
  static size_t used = sizeof(pool);
  if (used == sizeof(pool)) {
    if (getrandom(pool, sizeof(pool), GRND_NONBLOCK) ==
        static_cast<ssize_t>(sizeof(pool))) {
      used = 0;
    } else {
      // No entropy yet: the name only has to be new, which O_EXCL checks.
      uint64_t x = shell_transfer_clock() * 6364136223846793005ULL +
                   static_cast<uint64_t>(getpid()) * 1442695040888963407ULL +
                   static_cast<uint64_t>(attempt);
      memcpy(random, &x, 8);
      return;
    }
  }
  memcpy(random, pool + used, 8);
  used += 8;
}

// A temporary name next to `leaf` (".LEAF.orbel-XXXXXXXX", random) for
// the attempt'th try.
std::string temporary_name(const std::string& leaf, int attempt) {
  static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  uint8_t random[8];
  temporary_name_bits(random, attempt);
  std::string name = "." + utf8_prefix(leaf, 200) + ".orbel-";
  for (uint8_t r : random) name += letters[r % (sizeof(letters) - 1)];
  return name;
}

// Opens a new file for the data of `leaf` in directory dirfd under a
// temporary name next to it (temporary_name), created exclusively and
// readable by the owner only.  Returns the descriptor with its name in
// *tmp, or -1 with errno set.
int create_temporary(int dirfd, const std::string& leaf, std::string* tmp) {
  for (int attempt = 0; attempt < 100; attempt++) {
    std::string name = temporary_name(leaf, attempt);
    int fd = openat(dirfd, name.c_str(),
                    O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    0600);
    if (fd >= 0) {
      *tmp = name;
      return fd;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

// Gives the file open as fd, made without a name, a temporary name next to
// `leaf` in dirfd (temporary_name).  Returns 0 with the name in *tmp, or
// the error.
int link_temporary(int fd, int dirfd, const std::string& leaf,
                   std::string* tmp) {
  for (int attempt = 0; attempt < 100; attempt++) {
    std::string name = temporary_name(leaf, attempt);
    if (linkat(fd, "", dirfd, name.c_str(), AT_EMPTY_PATH) == 0) {
      *tmp = name;
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

int check_place(int dirfd, const char* leaf);

// Whether files may be made without a name (O_TMPFILE) and named once
// complete (linkat of the descriptor): a name less to make and remove per
// file.  Found out with the first such file of the process, and cleared
// for good where the system cannot do either.
enum class unnamed_state { unknown, usable, unusable };
unnamed_state unnamed_files = unnamed_state::unknown;

// The process's umask (read once; only this thread makes files).
mode_t process_umask() {
  static mode_t mask = [] {
    mode_t m = umask(0);
    umask(m);
    return m;
  }();
  return mask;
}

// Opens a new file without a name in directory dirfd with permission bits
// `mode` (no name leads to it, so its bits are its final ones from the
// start), or returns -1 where that cannot be done or its naming
// (link_into_place) would be refused.
int create_unnamed(int dirfd, const std::string& leaf, mode_t mode) {
  if (unnamed_files == unnamed_state::unusable) return -1;
  if (unnamed_files == unnamed_state::unknown) {
    // A first such file is named under a temporary name, which goes again
    // at once (a file once named cannot be named again when the name is
    // gone, so not the file to be copied).
    unnamed_files = unnamed_state::unusable;
    int probe = openat(dirfd, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0600);
    std::string name;
    if (probe >= 0 && link_temporary(probe, dirfd, leaf, &name) == 0) {
      unlinkat(dirfd, name.c_str(), 0);
      unnamed_files = unnamed_state::usable;
    }
    if (probe >= 0) close(probe);
    if (unnamed_files != unnamed_state::usable) return -1;
  }
  int fd = openat(dirfd, ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, mode);
  if (fd < 0) unnamed_files = unnamed_state::unusable;
  return fd;
}

// Gives the complete file without a name open as fd its name `leaf` in
// dirfd, taken only if free.  An entry found there meanwhile is looked at
// as check_place does; when it may be replaced, the file gets a temporary
// name instead (in *tmp), to be renamed once closed.  Returns 0 or the
// error.
int link_into_place(int fd, int dirfd, const std::string& leaf,
                    std::string* tmp) {
  if (linkat(fd, "", dirfd, leaf.c_str(), AT_EMPTY_PATH) == 0) return 0;
  if (errno != EEXIST) return errno;
  if (int error = check_place(dirfd, leaf.c_str())) return error;
  return link_temporary(fd, dirfd, leaf, tmp);
}

// False when a file of `size` bytes with holes cannot be stored through
// fd, an empty regular file: its file system has fewer bytes free than
// that and fills holes in (found by a probe: one byte written 1 MiB into
// the file, which a file system that keeps holes stores in a block or
// two).  *free_bytes gets the free bytes.  A file system that reports no
// size, and a probe that cannot be made, count as room.
bool room_for_file_with_holes(int fd, uint64_t size, uint64_t* free_bytes) {
  struct statvfs sv;
  if (fstatvfs(fd, &sv) != 0 || sv.f_blocks == 0) return true;
  *free_bytes = static_cast<uint64_t>(geteuid() == 0 ? sv.f_bfree
                                                     : sv.f_bavail) *
                sv.f_frsize;
  if (size <= *free_bytes) return true;
  const off_t probe = 1 << 20;
  bool kept = true;
  struct stat st;
  if (pwrite(fd, "", 1, probe - 1) == 1 && fstat(fd, &st) == 0 &&
      static_cast<uint64_t>(st.st_blocks) * 512 >= probe / 2)
    kept = false;
  (void)ftruncate(fd, 0);
  return kept;
}

// 0 when `leaf` in dirfd is free or a regular file, which a copy may
// replace; EISDIR for a directory, EEXIST for anything else (a link, a
// FIFO, a device: left alone), or the error of the look.
int check_place(int dirfd, const char* leaf) {
  struct stat st;
  if (fstatat(dirfd, leaf, &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (S_ISDIR(st.st_mode)) return EISDIR;
    return S_ISREG(st.st_mode) ? 0 : EEXIST;
  }
  return errno == ENOENT ? 0 : errno;
}

// Gives the complete temporary file `tmp` in dirfd its name `leaf`.  When
// the place was not looked at before the copy (`fresh`), the name is
// taken only if it is free; an entry found there is looked at then, as
// check_place does.  Returns 0 or the error.
int rename_into_place(int dirfd, const std::string& tmp,
                      const std::string& leaf, bool fresh) {
  if (fresh) {
    if (renameat2(dirfd, tmp.c_str(), dirfd, leaf.c_str(),
                  RENAME_NOREPLACE) == 0)
      return 0;
    // EINVAL: a file system that cannot rename that way.
    if (errno != EEXIST && errno != EINVAL) return errno;
    if (int error = check_place(dirfd, leaf.c_str())) return error;
  }
  return renameat(dirfd, tmp.c_str(), dirfd, leaf.c_str()) == 0 ? 0 : errno;
}

// True when the local file fd lies on tmpfs.  Two choices of the copy
// follow from it, as measured with bench/run's get of 2 GiB:
//  - reserving the file's space before its data is written pays
//    everywhere but on tmpfs, which fills every reserved page with zeros
//    at once for the writes to copy over again (about a third of a 2 GiB
//    copy's time there);
//  - a copy inside the system (copy_file_range) from the image pays on
//    tmpfs (a tenth less time than through our buffer) but not into ext4,
//    where it took a quarter more time than reading 256 KiB pieces into
//    the buffer and writing them.
bool on_tmpfs(int fd) {
  struct statfs sf;
  return fstatfs(fd, &sf) == 0 && sf.f_type == TMPFS_MAGIC;
}

// Copies the data of file `node` into the local file of `place`, with
// its progress lines: into a temporary file beside it, renamed to the
// file's name when complete.  Returns 0 or the error (reported here, and
// noted as a failure); EINTR when the user interrupted it.
int copy_file(udf_node* node, const udf_node_attr& attr,
              const std::string& remote, const local_place& place,
              transfer* t) {
  // The folder of the file and its name there.
  int error = place.dir->error;
  int dirfd = place.dir->fd, own_dirfd = -1;
  std::string leaf = place.name;
  size_t slash = place.name.rfind('/');
  if (!error && slash != std::string::npos) {
    std::string folder = slash == 0 ? "/" : place.name.substr(0, slash);
    leaf = place.name.substr(slash + 1);
    own_dirfd = openat(place.dir->fd, folder.c_str(),
                       O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (own_dirfd < 0) error = errno;
    dirfd = own_dirfd;
  }
  if (!error && leaf.empty()) error = EISDIR;
  // In a directory this command made, only another process can have put
  // an entry in the file's place meanwhile: the rename finds it.
  const bool fresh = place.dir->made && own_dirfd < 0;
  if (!error && !fresh) error = check_place(dirfd, leaf.c_str());
  // In such a directory the file is made without a name where it can
  // be, and named once complete; elsewhere under a temporary name, which
  // is renamed.
  std::string tmp;
  int fd = -1;
  bool unnamed = false;
  if (!error && fresh) {
    fd = create_unnamed(dirfd, leaf, attr.mode & 0777);
    unnamed = fd >= 0;
  }
  if (!error && !unnamed) {
    fd = create_temporary(dirfd, leaf, &tmp);
    if (fd < 0) error = errno;
  }
  // The owner a new file gets in this directory, once.
  local_dir* owner_cache = own_dirfd < 0 ? place.dir : nullptr;
  if (!error && owner_cache && !owner_cache->owner_known) {
    struct stat st;
    if (fstat(fd, &st) == 0) {
      owner_cache->owner_known = true;
      owner_cache->file_uid = st.st_uid;
      owner_cache->file_gid = st.st_gid;
    }
  }
  auto done_with_folder = [&]() {
    if (own_dirfd >= 0) close(own_dirfd);
  };
  if (error) {
    shell_error("Help! can't open file %s for output : %s\n",
                place.path.c_str(), strerror(error));
    done_with_folder();
    return error;
  }
  auto drop = [&](int why) {
    if (fd >= 0) close(fd);
    if (!tmp.empty()) unlinkat(dirfd, tmp.c_str(), 0);
    shell_note_failure();
    done_with_folder();
    return why;
  };

  // A piece, or the whole of a smaller file.
  const uint64_t size = attr.size;
  const size_t buf_size = static_cast<size_t>(
      std::max<uint64_t>(1, std::min<uint64_t>(size, SHELL_COPY_BUF_SIZE)));
  std::unique_ptr<uint8_t[]> buf(new (std::nothrow) uint8_t[buf_size]);
  if (!buf) {
    printf("Out of memory claiming file buffer\n");
    return drop(ENOMEM);
  }

  std::vector<udf_byte_range> holes;
  (void)udf_unrecorded_ranges(node, &holes);
  uint64_t free_bytes = 0;
  if (!holes.empty() && !room_for_file_with_holes(fd, size, &free_bytes)) {
    fprintf(stderr,
            "Can't store %s : %s (%llu bytes, of which %llu are free here, "
            "where holes are not kept)\n",
            place.path.c_str(), strerror(ENOSPC),
            static_cast<unsigned long long>(size),
            static_cast<unsigned long long>(free_bytes));
    return drop(ENOSPC);
  }
  // Space for a file of more than one piece is reserved at once, past
  // the end (the size grows with the writes only), where that pays (not
  // on tmpfs, see on_tmpfs): the file system then places the whole file
  // in one go instead of piece by piece.  Where it cannot, the writes go on
  // as they would have.  Not for a file with holes, which would lose
  // them.
  const bool tmpfs = on_tmpfs(fd);
  if (holes.empty() && size > SHELL_COPY_BUF_SIZE && !tmpfs)
    (void)fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(size));

  // Pieces go from the medium to the local file inside the system where
  // they can and that pays (udf_copy_file_part_to_fd, on tmpfs), through
  // the buffer otherwise.
  udf_iovec iov;
  udf_uio uio;
  uio.uio_rw = UDF_UIO_READ;
  uint64_t offset = 0;
  size_t hole = 0;  // the first hole that does not end before offset
  shell_progress p;
  p.start = p.last_time = shell_transfer_clock();
  for (;;) {
    if (stop_requested(t)) {
      error = EINTR;
      break;
    }
    if (offset < size) {
      while (hole < holes.size() &&
             holes[hole].start + holes[hole].length <= offset)
        hole++;
      if (hole < holes.size() && holes[hole].start <= offset) {
        // Not recorded: left as a hole, the size is set at the end.
        offset = std::min(size, holes[hole].start + holes[hole].length);
      } else {
        uint64_t chunk = std::min<uint64_t>(size - offset,
                                            SHELL_COPY_BUF_SIZE);
        if (hole < holes.size())
          chunk = std::min(chunk, holes[hole].start - offset);
        // As much of the piece as the medium lets go straight into the
        // local file; the rest of it takes the buffer below.  Once that
        // fails, the rest of the command does (which reports what fails;
        // the two files may lie where the system cannot copy between
        // them, which would fail for every file again).
        uint64_t moved = 0;
        if (tmpfs && t->kernel_copy &&
            udf_copy_file_part_to_fd(node, offset, chunk, fd, &moved) != 0)
          t->kernel_copy = false;
        if (moved > 0) {
          chunk = moved;
        } else {
          iov.iov_base = buf.get();
          iov.iov_len = buf_size;
          uio.uio_iov = &iov;
          uio.uio_iovcnt = 1;
          uio.uio_offset = offset;
          uio.uio_resid = chunk;
          error = udf_read_file_part(node, remote.c_str(), UDF_C_USERDATA,
                                     &uio);
          if (error) {
            fprintf(stderr, "While retrieving file block : %s\n",
                    strerror(error));
            printf("\n\n\n");
            break;
          }
          // The piece is in our buffer: its blocks would only crowd the
          // cache.
          udf_release_file_buffers(node);
          error = pwrite_all(fd, buf.get(), static_cast<size_t>(chunk),
                             offset);
          if (error) {
            fprintf(stderr, "While writing file %s : %s\n",
                    place.path.c_str(), strerror(error));
            printf("\n\n\n");
            break;
          }
        }
        offset += chunk;
        if (shell_get_piece_hook) shell_get_piece_hook(place.path, offset);
      }
    }
    uint64_t now = shell_transfer_clock();
    if (now - p.last_time <= 1000000 && offset < size) continue;
    shell_print_progress(&p, place.path, offset, size, 1000);
    if (offset >= size) break;
  }
  buf.reset();
  // Ctrl-C during the last progress line still drops the file.
  if (!error && stop_requested(t)) error = EINTR;

  // A file that ends in a hole gets its size here.
  if (!error && !holes.empty() && ftruncate(fd, static_cast<off_t>(size))) {
    error = errno;
    fprintf(stderr, "While writing file %s : %s\n", place.path.c_str(),
            strerror(error));
  }
  if (!error) {
    // Only what differs from the owner the file got when it was made.
    uid_t uid = attr.uid;
    gid_t gid = attr.gid;
    if (owner_cache && owner_cache->owner_known) {
      if (uid == owner_cache->file_uid) uid = static_cast<uid_t>(-1);
      if (gid == owner_cache->file_gid) gid = static_cast<gid_t>(-1);
    }
    if ((uid != static_cast<uid_t>(-1) || gid != static_cast<gid_t>(-1)) &&
        fchown(fd, uid, gid) != 0)
      fprintf(stderr, "failed to set owner of file, ignoring\n");
    // After the owner, whose change clears set-ID bits; and past the
    // umask, which shaped the mode the file was created with.  Failures
    // are passed over, as for the times.
    // A file made without a name has its bits already unless the umask
    // took some.
    const mode_t mode = attr.mode & 0777;
    if (!unnamed || (mode & process_umask()) != 0) (void)fchmod(fd, mode);
    struct timespec times[2];
    attr_times(attr, times);
    (void)futimens(fd, times);
  }
  // A file without a name is named before it is closed (the descriptor
  // names it), and loses the name again when the close fails.
  if (!error && unnamed &&
      (error = link_into_place(fd, dirfd, leaf, &tmp)) != 0) {
    fprintf(stderr, "While storing file %s : %s\n", place.path.c_str(),
            strerror(error));
  }
  int closed = close(fd);
  fd = -1;
  if (!error && closed != 0) {
    error = errno;
    fprintf(stderr, "While writing file %s : %s\n", place.path.c_str(),
            strerror(error));
    if (unnamed && tmp.empty()) unlinkat(dirfd, leaf.c_str(), 0);
  }
  if (!error && !tmp.empty() &&
      (error = rename_into_place(dirfd, tmp, leaf, fresh && !unnamed)) !=
          0) {
    fprintf(stderr, "While storing file %s : %s\n", place.path.c_str(),
            strerror(error));
  }
  if (error) {
    printf(error == EINTR ? " interrupted\n" : " failed\n");
    // The progress line may not have named the file yet.
    if (error != EINTR)
      fprintf(stderr, "%s not stored : %s\n", place.path.c_str(),
              strerror(error));
    return drop(error);
  }
  printf(" finished\n");
  done_with_folder();
  return 0;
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
               const std::string& remote, const local_place& place,
               transfer* t) {
  if (!t->dirs.insert(node).second) {
    fprintf(stderr, "Skipping directory %s : it was reached before in this "
                    "transfer\n", remote.c_str());
    shell_note_failure();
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
  if (!made) {
    fprintf(stderr, "While creating directory `%s' : %s\n",
            place.path.c_str(), strerror(error));
    // An existing directory is filled all the same: no failure unless it
    // cannot be opened below.
    if (error != EEXIST) shell_note_failure();
  }

  local_dir here;
  if (place.dir->error) {
    here.error = place.dir->error;
  } else {
    here.fd = openat(place.dir->fd, place.name.c_str(),
                     O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (here.fd < 0) {
      here.error = errno;
      if (made || error == EEXIST) shell_note_failure();
    }
  }
  here.made = made && here.fd >= 0;
  if (here.made) {
    if (fchown(here.fd, attr.uid, attr.gid) != 0)
      fprintf(stderr, "failed to set owner of directory, ignoring\n");
  }
  if (made) t->total += attr.size;

  // The parent entry is not copied, but its recorded size counts, as the
  // directory's own does.  Further entries under that name come from a
  // damaged or hostile disc and are skipped like every name a local
  // directory cannot hold.
  bool seen_parent = false;
  error = shell_walk_entries(
      node, [&](const char* name, udf_node* child, int child_error) {
        if (stop_requested(t)) return false;
        std::string remote_child =
            remote + (ends_with(remote, "/") ? "" : "/") + name;
        if (!seen_parent && strcmp(name, "..") == 0) {
          seen_parent = true;
          udf_node_attr parent_attr;
          if (child && shell_getattr(child, &parent_attr) == 0 &&
              shell_is_dir(parent_attr.mode))
            t->total += parent_attr.size;
          return true;
        }
        if (child_error || !child) {
          fprintf(stderr, "Skipping %s : %s\n", remote_child.c_str(),
                  strerror(child_error ? child_error : EIO));
          shell_note_failure();
          return true;
        }
        if (!usable_local_name(name)) {
          fprintf(stderr, "Skipping entry `%s' of %s : not a usable local "
                          "name\n", name, remote.c_str());
          shell_note_failure();
          return true;
        }
        std::string local = claim_local_name(&here, name, child);
        std::string local_path = place.path + "/" + local;
        if (local_path.size() > SHELL_CHILD_PATH_MAX) {
          fprintf(stderr, "Skipping %s : %s\n", local_path.c_str(),
                  strerror(ENAMETOOLONG));
          shell_note_failure();
          return true;
        }
        if (local != name) {
          fprintf(stderr, "Storing %s as %s : another entry has its name\n",
                  remote_child.c_str(), local_path.c_str());
          shell_note_failure();
        }
        retrieve(child, remote_child, local_place{&here, local, local_path},
                 t);
        // A file's node is of no more use here: freed when nothing of it
        // waits for the medium, so that a tree of a million files is
        // fetched in the memory of one.  Directories stay (the walk
        // above and `dirs` hold them).
        udf_node_attr child_attr;
        if (shell_getattr(child, &child_attr) == 0 &&
            !shell_is_dir(child_attr.mode))
          udf_release_clean_node(child);
        return true;
      });
  // A damaged directory ends its walk; what came before it is stored.
  if (error) {
    fprintf(stderr, "While reading directory %s : %s\n", remote.c_str(),
            strerror(error));
    shell_note_failure();
  }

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
  if (!node || stop_requested(t)) return;
  udf_node_attr attr;
  if (shell_getattr(node, &attr)) {
    shell_note_failure();
    return;
  }
  if (shell_is_dir(attr.mode)) {
    copy_tree(node, attr, remote, place, t);
    return;
  }
  std::string what = remote;
  if (!what.empty() && what[0] == '/') what.erase(0, 1);
  if (copy_file(node, attr, what, place, t) == 0) t->total += attr.size;
}

// The last component of the normalised path `path` ("" for the top).
std::string last_component(const std::string& path) {
  size_t end = path.size();
  while (end > 0 && path[end - 1] == '/') end--;
  size_t start = path.rfind('/', end ? end - 1 : 0);
  start = start == std::string::npos ? 0 : start + 1;
  return end > start ? path.substr(start, end - start) : "";
}

// True when `path` names a local directory (links followed: the user
// typed it).
bool is_local_dir(const char* path) {
  struct stat st;
  return *path && stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The end of a command: a Ctrl-C it stopped for is reported, noted as a
// failure and cleared.
void end_transfer(transfer* t, const char* command) {
  if (!t->interrupted) return;
  fprintf(stderr, "%s interrupted\n", command);
  shell_note_failure();
  shell_interrupted = 0;
}

// Copies `node`, found at the normalised `path`, into the local current
// directory under `name` (marked when another node of this command took
// it).
void mget_one(udf_node* node, const std::string& path, const std::string& name,
              transfer* t) {
  if (!node) return;
  std::string local = claim_local_name(&t->cwd, name, node);
  if (local != name) {
    fprintf(stderr, "Storing %s as %s : another entry has its name\n",
            path.c_str(), local.c_str());
    shell_note_failure();
  }
  // A fresh set per name: each name is a tree of its own.
  t->dirs.clear();
  retrieve(node, path, local_place{&t->cwd, local, local}, t);
}

// mget of one literal name.  False when it cannot be resolved (reported).
bool mget_name(const char* name, transfer* t) {
  std::string path;
  udf_node* node = nullptr;
  int error = shell_join_path(curdir, name, &path);
  if (!error) error = shell_resolve(path, &node);
  printf("%d: mget trying %s\n", error,
         error == ENAMETOOLONG ? name : path.c_str());
  if (error) {
    fprintf(stderr, "%s : %s\n", name, strerror(error));
    shell_note_failure();
    return false;
  }
  mget_one(node, path, last_component(path), t);
  return true;
}

// mget of a word whose last component is a pattern.  False when its
// directory cannot be resolved or nothing matches (reported).
bool mget_pattern(const char* word, transfer* t) {
  std::string text = word;
  size_t slash = text.rfind('/');
  std::string folder = slash == std::string::npos ? "" : text.substr(0, slash + 1);
  std::string pattern = text.substr(folder.size());
  std::string dir_path;
  udf_node* dir = nullptr;
  int error = shell_join_path(curdir, folder, &dir_path);
  if (!error) error = shell_resolve(dir_path, &dir);
  udf_node_attr attr;
  if (!error && shell_getattr(dir, &attr) == 0 && !shell_is_dir(attr.mode))
    error = ENOTDIR;
  struct match {
    std::string name;
    udf_node* node;
    int error;
  };
  std::vector<match> matches;
  if (!error) {
    int walk_error = shell_walk_entries(
        dir, [&](const char* name, udf_node* node, int node_error) {
          if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0 &&
              fnmatch(pattern.c_str(), name, FNM_PERIOD) == 0)
            matches.push_back({name, node, node_error});
          return true;
        });
    if (walk_error) {
      fprintf(stderr, "While reading directory %s : %s\n", dir_path.c_str(),
              strerror(walk_error));
      shell_note_failure();
    }
  }
  // A pattern that matches nothing may still be a name: quoted names
  // hold pattern characters too.
  if (matches.empty()) {
    std::string path;
    udf_node* node = nullptr;
    if (shell_join_path(curdir, word, &path) == 0 &&
        shell_resolve(path, &node) == 0)
      return mget_name(word, t);
    printf("%d: mget trying %s\n", error ? error : ENOENT,
           path.empty() ? word : path.c_str());
    if (error)
      fprintf(stderr, "%s : %s\n", word, strerror(error));
    else
      fprintf(stderr, "%s : no entry matches\n", word);
    shell_note_failure();
    return false;
  }
  for (const match& m : matches) {
    if (stop_requested(t)) break;
    std::string path;
    if (shell_join_path(dir_path, m.name, &path)) path = dir_path + "/" + m.name;
    printf("%d: mget trying %s\n", m.error, path.c_str());
    if (m.error) {
      fprintf(stderr, "Skipping %s : %s\n", path.c_str(), strerror(m.error));
      shell_note_failure();
      continue;
    }
    mget_one(m.node, path, m.name, t);
  }
  return true;
}

}  // namespace

uint64_t shell_transfer_clock() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<uint64_t>(tv.tv_sec) * 1000000 +
         static_cast<uint64_t>(tv.tv_usec);
}

namespace {

// A progress line being put together, as printf would have printed it.
struct line_text {
  char text[320];
  size_t n = 0;
  // `s` (`len` bytes) padded with blanks to `width` characters: on the
  // right (as %-*s) or the left (as %*s).
  void put(const char* s, size_t len, size_t width, bool left) {
    size_t pad = len < width ? width - len : 0;
    len = std::min(len, sizeof(text) - 1 - n);
    if (!left) fill(pad, ' ');
    memcpy(text + n, s, len);
    n += len;
    if (left) fill(pad, ' ');
  }
  void put(const char* s) { put(s, strlen(s), 0, false); }
  void fill(size_t count, char c) {
    count = std::min(count, sizeof(text) - 1 - n);
    memset(text + n, c, count);
    n += count;
  }
  // `v` in decimal, at least `width` characters, padded on the left with
  // `pad` (as %*d and %0*d; a sign counts as a character).
  template <typename T>
  void put_number(T v, size_t width, char pad) {
    char digits[24];
    char* e = std::to_chars(digits, digits + sizeof(digits), v).ptr;
    size_t len = static_cast<size_t>(e - digits);
    if (len < width) fill(width - len, pad);
    put(digits, len, 0, false);
  }
};

}  // namespace

void shell_print_progress(shell_progress* p, const std::string& path,
                          uint64_t offset, uint64_t size,
                          uint64_t rate_unit) {
  // The line is put together here and written in one go: a tree of small
  // files prints one per file, and printf's padding of these columns cost
  // more than the rest of storing a small file's data.
  line_text line;
  if (path.size() <= 44) {  // "\r%-45s "
    line.put("\r");
    line.put(path.data(), path.size(), 45, true);
  } else {  // "\r...%-42s "
    line.put("\r...");
    line.put(path.data() + path.size() - 42, 42, 42, true);
  }
  line.put(" ");
  // "%12llu / %12llu bytes "
  line.put_number(offset, 12, ' ');
  line.put(" / ");
  line.put_number(size, 12, ' ');
  line.put(" bytes ");
  if (size) {  // "(%3d%%) "
    line.put("(");
    line.put_number(static_cast<int>(static_cast<double>(offset) * 100.0 /
                                     static_cast<double>(size)),
                    3, ' ');
    line.put("%) ");
  }

  uint64_t prev = p->last_time;
  uint64_t now = shell_transfer_clock();
  p->last_time = now;
  uint64_t average =
      now > p->start ? offset * 1000000 / (now - p->start) : 0;
  uint64_t current =
      now > prev ? (offset - p->last_bytes) * 1000000 / (now - prev) : 0;
  if (average > 0) p->estimate = (size - offset) / average;
  p->last_bytes = offset;

  // "%6s KB/s (%6s KB/s) ETA %s", each "---" when unknown, the rates as
  // %d, the estimate as %02d:%02d:%02d.
  auto rate = [&](uint64_t bytes_per_second) {
    if (bytes_per_second == 0) {
      line.put("---", 3, 6, false);
      return;
    }
    line_text number;
    number.put_number(static_cast<int>(bytes_per_second / rate_unit), 0,
                      ' ');
    line.put(number.text, number.n, 6, false);
  };
  rate(average);
  line.put(" KB/s (");
  rate(current);
  line.put(" KB/s) ETA ");
  if (p->estimate > 0) {
    line.put_number(static_cast<int>(p->estimate / 3600), 2, '0');
    line.put(":");
    line.put_number(static_cast<int>((p->estimate / 60) % 60), 2, '0');
    line.put(":");
    line.put_number(static_cast<int>(p->estimate % 60), 2, '0');
  } else {
    line.put("---");
  }
  fwrite(line.text, 1, line.n, stdout);
  // The first line of the process is shown at once.
  static uint64_t last_flush = 0;
  if (last_flush == 0 || now - last_flush >= SHELL_PROGRESS_FLUSH_US) {
    fflush(stdout);
    last_flush = now;
  }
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
    shell_note_failure();
    return;
  }
  std::string path;
  udf_node* node = nullptr;
  int error = shell_join_path(curdir, remote, &path);
  if (!error) error = shell_resolve(path, &node);
  if (error) {
    fprintf(stderr, "%s : %s\n", remote, strerror(error));
    shell_note_failure();
    return;
  }
  // As sftp: under the remote name in the current directory, or into a
  // local directory named, or under the local name given.
  std::string target = last_component(path);
  if (nargs == 2) {
    std::string folder = local;
    if (is_local_dir(local))
      target = folder + (folder.back() == '/' ? "" : "/") + target;
    else
      target = folder;
  }
  transfer t;
  uint64_t start = shell_transfer_clock();
  retrieve(node, path, local_place{&t.cwd, target, target}, &t);
  uint64_t end = shell_transfer_clock();
  shell_print_transfer_summary(t.total, start, end);
  end_transfer(&t, "get");
}

void shell_mget(int nargs, char** names) {
  if (nargs < 1) {
    printf("Syntax: mget (file | dir)*\n");
    shell_note_failure();
    return;
  }
  transfer t;
  uint64_t start = shell_transfer_clock();
  for (int i = 0; i < nargs && !stop_requested(&t); i++) {
    const char* name = names[i];
    const char* leaf = strrchr(name, '/');
    leaf = leaf ? leaf + 1 : name;
    bool ok = strpbrk(leaf, "*?[") ? mget_pattern(name, &t)
                                   : mget_name(name, &t);
    if (!ok) break;
  }
  uint64_t end = shell_transfer_clock();
  shell_print_transfer_summary(t.total, start, end);
  end_transfer(&t, "mget");
}
