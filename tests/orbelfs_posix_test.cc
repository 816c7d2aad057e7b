// POSIX behaviour of a volume mounted through orbelfs, case by case
// through the system calls: rename over files and directories and its
// refusals, link counts, times, O_APPEND and O_TRUNC, holes, files
// unlinked or replaced while open, names UDF cannot hold, directory
// listings that go on across changes, and free space.  One mount serves
// the table, each case in a directory of its own; the unmount must then
// record the volume closed, and a read-only mount finds what the cases
// left.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "support/fuse_mount.h"
#include "support/image_tools.h"
#include "support/volume_fixture.h"

namespace {

// The errno of a call that returned -1, 0 when it succeeded.
int err(int result) { return result < 0 ? errno : 0; }

// Goes through syscall() by number, so the flags reach the kernel as given and no C library
// wrapper is needed. AT_FDCWD only matters for relative paths.
int renameat2_(const std::string& a, const std::string& b, unsigned flags) {
  return err(static_cast<int>(syscall(SYS_renameat2, AT_FDCWD, a.c_str(),
                                      AT_FDCWD, b.c_str(), flags)));
}

// Uses lstat, so a symbolic link reports itself and not its target. A failure is recorded without
// stopping the case, and the struct is cleared first so that later comparisons then see zeros
// instead of stack garbage.
struct stat stat_of(const std::string& path) {
  struct stat st;
  memset(&st, 0, sizeof(st));
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path << ": " << strerror(errno);
  return st;
}

// A dangling symbolic link counts as existing, since lstat does not follow it. Whatever the reason
// lstat fails, the path counts as absent.
bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// Creates or replaces the file in one write; a short write counts as a failure. The ASSERT leaves
// only this helper, so the calling case goes on after a failed open. Empty bytes still create an
// empty file.
void put(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  ASSERT_GE(fd, 0) << path << ": " << strerror(errno);
  EXPECT_EQ(write(fd, bytes.data(), bytes.size()),
            static_cast<ssize_t>(bytes.size()));
  // The result of close is checked because a FUSE file system can report a late write error here,
  // when the descriptor is flushed.
  EXPECT_EQ(close(fd), 0);
}

std::string get(const std::string& path) {
  std::vector<uint8_t> bytes;
  EXPECT_EQ(image_read_file(path, &bytes), 0) << path;
  return std::string(bytes.begin(), bytes.end());
}

// Reads by descriptor, so it also works for a file that no longer has a name. pread starts at
// offset 0 whatever the descriptor's own position is, and leaves that position alone.
std::string read_fd(int fd) {
  std::string out;
  char buf[65536];
  off_t at = 0;
  for (;;) {
    ssize_t n = pread(fd, buf, sizeof(buf), at);
    EXPECT_GE(n, 0) << strerror(errno);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

// Strictly later: equal times give false, so the cases call tick() between two steps whose times
// they compare.
bool later(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

// Waits long enough for a clock of microseconds to move on.
void tick() { usleep(20000); }

// Counts blocks, not bytes, and for the whole volume, not just the directory given. With the
// 2048-byte blocks the test formats, 1 MiB is 512 of them.
uint64_t free_blocks(const std::string& path) {
  struct statvfs st;
  EXPECT_EQ(statvfs(path.c_str(), &st), 0);
  return st.f_bfree;
}

// The free blocks once they are at least `want`, waiting up to two
// seconds: the kernel lets go of a removed file's inode a moment after
// its last use, and only then are its blocks given back.
uint64_t free_blocks_reaching(const std::string& path, uint64_t want) {
  uint64_t got = free_blocks(path);
  for (int i = 0; i < 100 && got < want; i++) {
    usleep(20000);
    got = free_blocks(path);
  }
  // Returns the last count even when it falls short, so the caller's expectation fails showing the
  // real number.
  return got;
}

// Names come in the order the file system gives them, with "." and ".." among them, so a count of
// entries is two higher than what was made.
std::vector<std::string> list(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  EXPECT_NE(d, nullptr) << dir;
  if (!d) return names;
  while (dirent* e = readdir(d)) names.push_back(e->d_name);
  closedir(d);
  return names;
}

// One row of the table. run gets a new, empty directory and may leave files in it. As it returns
// void, an ASSERT inside ends that case alone and the table goes on with the next.
struct posix_case {
  const char* name;
  std::function<void(const std::string& dir)> run;
};

// The cases share one mounted volume, so free block counts include what earlier cases left behind.
// The leftovers matter: they are listed before the unmount and compared after the next mount.
const posix_case kCases[] = {
    {"rename over a file replaces it, keeping an open reader's data",
     [](const std::string& d) {
       put(d + "/a", "new bytes");
       put(d + "/b", "old bytes of b");
       // The inode number is kept to show that the name b later leads to a's own file and not to a
       // copy of its bytes.
       const ino_t ino = stat_of(d + "/a").st_ino;
       // Opened before the rename, so this descriptor holds the file that is about to lose its
       // only name.
       int reader = open((d + "/b").c_str(), O_RDONLY);
       ASSERT_GE(reader, 0);
       ASSERT_EQ(err(rename((d + "/a").c_str(), (d + "/b").c_str())), 0);
       EXPECT_FALSE(exists(d + "/a"));
       EXPECT_EQ(stat_of(d + "/b").st_ino, ino);
       EXPECT_EQ(get(d + "/b"), "new bytes");
       EXPECT_EQ(read_fd(reader), "old bytes of b");
       struct stat st;
       ASSERT_EQ(fstat(reader, &st), 0);
       EXPECT_EQ(st.st_nlink, 0u);
       EXPECT_EQ(close(reader), 0);
     }},
    {"rename over an empty directory, refused over a full one",
     [](const std::string& d) {
       ASSERT_EQ(mkdir((d + "/src").c_str(), 0755), 0);
       put(d + "/src/inside", "x");
       ASSERT_EQ(mkdir((d + "/empty").c_str(), 0755), 0);
       ASSERT_EQ(mkdir((d + "/full").c_str(), 0755), 0);
       put(d + "/full/f", "y");
       // The refused rename comes first, and the one after it succeeds only if the refusal left
       // src in place.
       EXPECT_EQ(err(rename((d + "/src").c_str(), (d + "/full").c_str())),
                 ENOTEMPTY);
       // Only the target has to be empty; src brings its contents along.
       ASSERT_EQ(err(rename((d + "/src").c_str(), (d + "/empty").c_str())), 0);
       EXPECT_EQ(get(d + "/empty/inside"), "x");
       EXPECT_FALSE(exists(d + "/src"));
       EXPECT_EQ(stat_of(d).st_nlink, 4u);  // ".", its entry, empty, full
     }},
    {"rename refusals: types, own subtree, RENAME_NOREPLACE",
     [](const std::string& d) {
       ASSERT_EQ(mkdir((d + "/dir").c_str(), 0755), 0);
       ASSERT_EQ(mkdir((d + "/dir/sub").c_str(), 0755), 0);
       put(d + "/file", "f");
       put(d + "/other", "o");
       EXPECT_EQ(err(rename((d + "/file").c_str(), (d + "/dir").c_str())),
                 EISDIR);
       EXPECT_EQ(err(rename((d + "/dir").c_str(), (d + "/file").c_str())),
                 ENOTDIR);
       // Moving a directory below itself would cut the whole subtree off from the root.
       EXPECT_EQ(err(rename((d + "/dir").c_str(), (d + "/dir/sub/x").c_str())),
                 EINVAL);
       EXPECT_EQ(renameat2_(d + "/file", d + "/other", RENAME_NOREPLACE),
                 EEXIST);
       EXPECT_EQ(get(d + "/other"), "o");
       // With the target name free the same flag lets the rename through. From here on the file is
       // called fresh.
       EXPECT_EQ(renameat2_(d + "/file", d + "/fresh", RENAME_NOREPLACE), 0);
       EXPECT_EQ(get(d + "/fresh"), "f");
       // Both names exist, so the EINVAL is about the exchange flag and not about a missing file.
       EXPECT_EQ(renameat2_(d + "/fresh", d + "/other", RENAME_EXCHANGE),
                 EINVAL);
     }},
    {"rename onto itself and onto another name of the same file",
     [](const std::string& d) {
       put(d + "/a", "same");
       ASSERT_EQ(err(link((d + "/a").c_str(), (d + "/b").c_str())), 0);
       EXPECT_EQ(err(rename((d + "/a").c_str(), (d + "/a").c_str())), 0);
       // POSIX has rename do nothing and report success when both names are links to one file, so
       // a must still be there, with the link count at 2.
       EXPECT_EQ(err(rename((d + "/a").c_str(), (d + "/b").c_str())), 0);
       EXPECT_EQ(get(d + "/a"), "same");
       EXPECT_EQ(get(d + "/b"), "same");
       EXPECT_EQ(stat_of(d + "/a").st_nlink, 2u);
     }},
    {"rename across directories moves a directory with its parent entry",
     [](const std::string& d) {
       ASSERT_EQ(mkdir((d + "/p").c_str(), 0755), 0);
       ASSERT_EQ(mkdir((d + "/q").c_str(), 0755), 0);
       ASSERT_EQ(mkdir((d + "/p/m").c_str(), 0755), 0);
       put(d + "/p/m/f", "moved");
       ASSERT_EQ(err(rename((d + "/p/m").c_str(), (d + "/q/m").c_str())), 0);
       EXPECT_EQ(get(d + "/q/m/f"), "moved");
       // Each subdirectory's parent entry counts as a link to its parent: p falls from 3 to 2 when
       // m leaves, and q rises from 2 to 3.
       EXPECT_EQ(stat_of(d + "/p").st_nlink, 2u);
       EXPECT_EQ(stat_of(d + "/q").st_nlink, 3u);
       EXPECT_EQ(stat_of(d + "/q/m/..").st_ino, stat_of(d + "/q").st_ino);
     }},
    {"link counts of directories follow mkdir and rmdir",
     [](const std::string& d) {
       // An empty directory has two links, its name in the parent and its own ".". Three
       // subdirectories make it 2 + 3 = 5 below.
       EXPECT_EQ(stat_of(d).st_nlink, 2u);
       for (const char* s : {"/s1", "/s2", "/s3"})
         ASSERT_EQ(mkdir((d + s).c_str(), 0755), 0);
       EXPECT_EQ(stat_of(d).st_nlink, 5u);
       EXPECT_EQ(stat_of(d + "/s1").st_nlink, 2u);
       put(d + "/s2/f", "f");
       EXPECT_EQ(err(rmdir((d + "/s2").c_str())), ENOTEMPTY);
       EXPECT_EQ(err(rmdir((d + "/s2/f").c_str())), ENOTDIR);
       // Linux answers EISDIR for unlink on a directory, where POSIX names EPERM.
       EXPECT_EQ(err(unlink((d + "/s1").c_str())), EISDIR);
       EXPECT_EQ(err(mkdir((d + "/s1").c_str(), 0755)), EEXIST);
       ASSERT_EQ(err(rmdir((d + "/s1").c_str())), 0);
       // Down from 5 to 4 for s1 alone; the refused rmdir of s2 must not have changed the count.
       EXPECT_EQ(stat_of(d).st_nlink, 4u);
     }},
    {"times: write, chmod and rename set what POSIX says",
     [](const std::string& d) {
       put(d + "/f", "first");
       struct stat before = stat_of(d + "/f");
       // Taken after f was created, so the rename further down is the only later change to this
       // directory's entries.
       struct stat dir_before = stat_of(d);
       tick();
       int fd = open((d + "/f").c_str(), O_WRONLY);
       ASSERT_GE(fd, 0);
       // Overwrites one byte inside the file, "first" becoming "fixst". The size stays at 5, so
       // the times have to move for the write itself and not for growth.
       ASSERT_EQ(pwrite(fd, "x", 1, 2), 1);
       ASSERT_EQ(close(fd), 0);
       struct stat written = stat_of(d + "/f");
       EXPECT_TRUE(later(written.st_mtim, before.st_mtim));
       EXPECT_TRUE(later(written.st_ctim, before.st_ctim));
       tick();
       ASSERT_EQ(chmod((d + "/f").c_str(), 0600), 0);
       struct stat changed = stat_of(d + "/f");
       EXPECT_EQ(changed.st_mode & 07777, 0600u);
       // chmod changes the status time only; both halves of the modification time must be exactly
       // what the write left.
       EXPECT_EQ(changed.st_mtim.tv_sec, written.st_mtim.tv_sec);
       EXPECT_EQ(changed.st_mtim.tv_nsec, written.st_mtim.tv_nsec);
       EXPECT_TRUE(later(changed.st_ctim, written.st_ctim));
       tick();
       ASSERT_EQ(rename((d + "/f").c_str(), (d + "/g").c_str()), 0);
       struct stat renamed = stat_of(d + "/g");
       // POSIX leaves it open whether rename touches the file's own status time; this case
       // requires that it does.
       EXPECT_TRUE(later(renamed.st_ctim, changed.st_ctim));
       struct stat dir_after = stat_of(d);
       EXPECT_TRUE(later(dir_after.st_mtim, dir_before.st_mtim));
       EXPECT_TRUE(later(dir_after.st_ctim, dir_before.st_ctim));
       // utimensat sets both as given, to the microsecond.
       struct timespec tv[2] = {{1000000000, 123456000}, {1200000000, 7000}};
       // The first entry is the access time, the second the modification time. Both have whole
       // microseconds, 123456 and 7, so nothing is lost to rounding.
       ASSERT_EQ(utimensat(AT_FDCWD, (d + "/g").c_str(), tv, 0), 0);
       struct stat set = stat_of(d + "/g");
       EXPECT_EQ(set.st_atim.tv_sec, 1000000000);
       EXPECT_EQ(set.st_atim.tv_nsec, 123456000);
       EXPECT_EQ(set.st_mtim.tv_sec, 1200000000);
       EXPECT_EQ(set.st_mtim.tv_nsec, 7000);
     }},
    {"O_APPEND writes at the end, O_TRUNC empties",
     [](const std::string& d) {
       put(d + "/f", "12345");
       // Two descriptors, each with its own position. Without O_APPEND the write through b would
       // start at 0 and overwrite "12".
       int a = open((d + "/f").c_str(), O_WRONLY | O_APPEND);
       int b = open((d + "/f").c_str(), O_WRONLY | O_APPEND);
       ASSERT_GE(a, 0);
       ASSERT_GE(b, 0);
       ASSERT_EQ(write(a, "ab", 2), 2);
       ASSERT_EQ(write(b, "cd", 2), 2);
       // Linux appends here although POSIX would have the offset rule. The file grows from "12345"
       // to "12345ab", "12345abcd" and then "12345abcde".
       ASSERT_EQ(pwrite(a, "e", 1, 0), 1);  // O_APPEND wins over the offset
       close(a);
       close(b);
       EXPECT_EQ(get(d + "/f"), "12345abcde");
       struct stat before = stat_of(d + "/f");
       tick();
       // Nothing is written through this descriptor, so the open alone must empty the file and
       // move its modification time.
       int t = open((d + "/f").c_str(), O_WRONLY | O_TRUNC);
       ASSERT_GE(t, 0);
       close(t);
       struct stat after = stat_of(d + "/f");
       EXPECT_EQ(after.st_size, 0);
       EXPECT_TRUE(later(after.st_mtim, before.st_mtim));
       EXPECT_EQ(get(d + "/f"), "");
     }},
    {"reads and writes across a hole",
     [](const std::string& d) {
       const std::string f = d + "/holes";
       int fd = open(f.c_str(), O_RDWR | O_CREAT, 0644);
       ASSERT_GE(fd, 0);
       ASSERT_EQ(pwrite(fd, "head", 4, 0), 4);
       ASSERT_EQ(pwrite(fd, "tail", 4, 3 << 20), 4);  // 3 MiB on
       // Written after the tail, so it lands in the middle of an existing hole and splits it in
       // two.
       ASSERT_EQ(pwrite(fd, "mid", 3, 1 << 20), 3);
       std::string all = read_fd(fd);
       ASSERT_EQ(all.size(), (3u << 20) + 4);
       EXPECT_EQ(all.substr(0, 4), "head");
       EXPECT_EQ(all.substr(1 << 20, 3), "mid");
       EXPECT_EQ(all.substr(3 << 20), "tail");
       // The first hole runs from byte 4 up to 1 MiB, which is 1048572 zeros.
       std::string zeros((1 << 20) - 4, '\0');
       EXPECT_EQ(all.substr(4, zeros.size()), zeros);
       struct stat st;
       ASSERT_EQ(fstat(fd, &st), 0);
       // st_blocks counts 512-byte units, so the limit is 32 KiB. A file of this size without
       // holes would need over 6144 units.
       EXPECT_LT(st.st_blocks, 64);  // the holes take no room
       // Truncating into the hole and growing again reads zeros.
       ASSERT_EQ(ftruncate(fd, 2), 0);
       ASSERT_EQ(ftruncate(fd, 10), 0);
       // The cut leaves "he". The eight bytes gained by growing must be zeros, and the old "ad"
       // must not come back.
       EXPECT_EQ(read_fd(fd), std::string("he") + std::string(8, '\0'));
       close(fd);
       ASSERT_EQ(truncate(f.c_str(), 5000), 0);
       EXPECT_EQ(stat_of(f).st_size, 5000);
     }},
    {"a file unlinked while open keeps its data until closed",
     [](const std::string& d) {
       const std::string f = d + "/doomed";
       std::string data(3 << 20, 'q');
       put(f, data);
       // Measured while the file still has its name, as the base for both later checks of free
       // space.
       const uint64_t with_file = free_blocks(d);
       int fd = open(f.c_str(), O_RDWR);
       ASSERT_GE(fd, 0);
       ASSERT_EQ(unlink(f.c_str()), 0);
       EXPECT_FALSE(exists(f));
       EXPECT_EQ(read_fd(fd), data);
       // A file without a name can still grow; the write starts right at the old end of 3145728
       // bytes.
       ASSERT_EQ(pwrite(fd, "more", 4, data.size()), 4);
       struct stat st;
       ASSERT_EQ(fstat(fd, &st), 0);
       EXPECT_EQ(st.st_nlink, 0u);
       EXPECT_EQ(st.st_size, static_cast<off_t>(data.size() + 4));
       EXPECT_LE(free_blocks(d), with_file);  // its blocks are still taken
       EXPECT_EQ(fsync(fd), 0);
       EXPECT_EQ(close(fd), 0);
       // 3 MiB is 1536 blocks of 2 KiB. Asking for 1500 leaves 36 for whatever else the volume
       // took meanwhile.
       EXPECT_GE(free_blocks_reaching(d, with_file + 1500), with_file + 1500);
       // The name is free for a new file.
       put(f, "again");
       EXPECT_EQ(get(f), "again");
     }},
    {"names UDF cannot hold",
     [](const std::string& d) {
       // 254 characters of the 8-bit form fit; 255 do not (the host takes
       // 255); UTF-8 that is not valid is no name.
       put(d + "/" + std::string(254, 'n'), "ok");
       EXPECT_EQ(get(d + "/" + std::string(254, 'n')), "ok");
       int fd = open((d + "/" + std::string(255, 'n')).c_str(),
                     O_WRONLY | O_CREAT, 0644);
       EXPECT_EQ(fd, -1);
       EXPECT_EQ(errno, ENAMETOOLONG);
       EXPECT_EQ(err(mkdir((d + "/" + std::string(300, 'd')).c_str(), 0755)),
                 ENAMETOOLONG);
       // The bytes ff and fe never occur in valid UTF-8.
       EXPECT_EQ(err(mkdir((d + "/bad\xff\xfe").c_str(), 0755)), EILSEQ);
       // 128 characters beyond Latin-1 need the 16-bit form: 257 bytes.
       std::string wide;
       // Three bytes for each of 85 characters reach the host's 255 exactly. In the 16-bit form
       // they need 2 * 85 + 1 = 171 bytes, so the name fits.
       for (int i = 0; i < 85; i++) wide += "\xe6\x97\xa5";  // 255 bytes
       put(d + "/" + wide, "wide");
       EXPECT_EQ(get(d + "/" + wide), "wide");
       std::vector<std::string> names = list(d);
       // The count also shows that the refused calls left no entry behind.
       EXPECT_EQ(names.size(), 4u);  // ".", "..", the two made
       EXPECT_EQ(err(symlink("x", (d + "/" + std::string(255, 'l')).c_str())),
                 ENAMETOOLONG);
       // The link's own name is short here, so the refusal comes from the target, a single
       // component of 300 characters.
       EXPECT_EQ(err(symlink(std::string(300, 't').c_str(),
                             (d + "/longtarget").c_str())),
                 ENAMETOOLONG);
     }},
    {"hard links, symbolic links, owners",
     [](const std::string& d) {
       put(d + "/f", "linked");
       ASSERT_EQ(err(link((d + "/f").c_str(), (d + "/g").c_str())), 0);
       EXPECT_EQ(stat_of(d + "/f").st_nlink, 2u);
       EXPECT_EQ(stat_of(d + "/g").st_ino, stat_of(d + "/f").st_ino);
       EXPECT_EQ(err(link(d.c_str(), (d + "/dirlink").c_str())), EPERM);
       ASSERT_EQ(err(symlink("../x/./y", (d + "/l").c_str())), 0);
       char buf[64] = {};
       // readlink adds no terminator; the zeroed buffer supplies it for the comparison below. All
       // 8 characters must come back, with "." and ".." not tidied away.
       EXPECT_EQ(readlink((d + "/l").c_str(), buf, sizeof(buf)), 8);
       EXPECT_STREQ(buf, "../x/./y");
       EXPECT_EQ(stat_of(d + "/l").st_size, 8);
       EXPECT_TRUE(S_ISLNK(stat_of(d + "/l").st_mode));
       // lchown changes the link itself and does not follow it.
       ASSERT_EQ(err(lchown((d + "/l").c_str(), 1234, 5678)), 0);
       // A group of -1 leaves the group as it is. The new owner is then read through g, which
       // shares the inode with f.
       ASSERT_EQ(err(chown((d + "/f").c_str(), 4321, static_cast<gid_t>(-1))),
                 0);
       EXPECT_EQ(stat_of(d + "/g").st_uid, 4321u);
       EXPECT_EQ(stat_of(d + "/l").st_gid, 5678u);
       // Set after the chown, because a change of owner may clear the set-user-ID bit that 04710
       // contains.
       ASSERT_EQ(err(chmod((d + "/f").c_str(), 04710)), 0);
       EXPECT_EQ(stat_of(d + "/f").st_mode & 07777, 04710u);
     }},
    {"a listing goes on across changes to its directory",
     [](const std::string& d) {
       std::set<std::string> made;
       for (int i = 0; i < 600; i++) {
         std::string n = "e" + std::to_string(i);
         put(d + "/" + n, n);
         made.insert(n);
       }
       DIR* dir = opendir(d.c_str());
       ASSERT_NE(dir, nullptr);
       std::vector<std::string> seen;
       long mark = -1;
       std::string at_mark;
       while (seen.size() < 200) {
         // The position is taken after 150 entries, "." and ".." included if they have come, and
         // at_mark keeps the entry read right after it.
         if (seen.size() == 150) mark = telldir(dir);
         dirent* e = readdir(dir);
         ASSERT_NE(e, nullptr);
         if (seen.size() == 150) at_mark = e->d_name;
         seen.push_back(e->d_name);
       }
       // Meanwhile: new entries, and some of those not listed yet go.
       std::set<std::string> removed;
       for (int i = 0; i < 600; i += 7) {
         std::string n = "e" + std::to_string(i);
         // Only names not yet returned are removed, so the entry at the mark is still there when
         // seekdir goes back to it.
         if (std::find(seen.begin(), seen.end(), n) != seen.end()) continue;
         ASSERT_EQ(unlink((d + "/" + n).c_str()), 0);
         removed.insert(n);
       }
       // The prefix n keeps the new names apart from the e names, so the two groups cannot
       // collide.
       for (int i = 0; i < 100; i++) put(d + "/n" + std::to_string(i), "n");
       while (dirent* e = readdir(dir)) seen.push_back(e->d_name);
       // Every entry there all along is listed exactly once; one removed
       // or added meanwhile at most once (POSIX leaves it open whether
       // they show, and the C library reads ahead).
       std::map<std::string, int> times;
       for (const std::string& n : seen) times[n]++;
       for (const std::string& n : made) {
         if (!removed.count(n)) {
           // Indexing the map adds a missing name with a count of 0, so an entry the listing
           // skipped fails here.
           EXPECT_EQ(times[n], 1) << n;
         }
       }
       for (const auto& [n, count] : times) EXPECT_EQ(count, 1) << n;
       EXPECT_EQ(times.size() + 0, seen.size());
       // seekdir goes back to where telldir was.
       seekdir(dir, mark);
       dirent* again = readdir(dir);
       ASSERT_NE(again, nullptr);
       EXPECT_EQ(again->d_name, at_mark);
       closedir(dir);
     }},
    {"free space follows what is written and removed",
     [](const std::string& d) {
       const uint64_t before = free_blocks(d);
       put(d + "/big", std::string(8 << 20, 'b'));
       const uint64_t with = free_blocks(d);
       // Adds to the smaller figure instead of subtracting, as the counts are unsigned and a
       // difference could wrap.
       EXPECT_LE(with + 4096, before);  // 8 MiB in 2 KiB blocks
       ASSERT_EQ(unlink((d + "/big").c_str()), 0);
       // Polls, because the blocks come back some time after the unlink, and lets up to 2 blocks
       // stay in use.
       EXPECT_GE(free_blocks_reaching(d, before - 2) + 2, before);
       struct statvfs st;
       ASSERT_EQ(statvfs(d.c_str(), &st), 0);
       EXPECT_EQ(st.f_bsize, 2048u);
       EXPECT_EQ(st.f_namemax, 255u);
       EXPECT_GT(st.f_files, st.f_ffree);
     }},
};

TEST(OrbelfsPosix, BehavioursTable) {
  std::string why;
  if (!fuse_mount::available(&why)) GTEST_SKIP() << why;
  if (image_find_tool("mkudffs").empty()) GTEST_SKIP() << "no mkudffs";
  // Declared before the mount, so it is destroyed after it: the image's directory outlives the
  // mount even when an ASSERT leaves the test early.
  image_temp_dir dir;
  const std::string image = dir.path() + "/vol.img";
  std::string log;
  ASSERT_EQ(image_make_mkudffs(image, "--media-type=hd --blocksize=2048",
                               50000, &log),
            0)
      << log;
  fuse_mount m;
  ASSERT_TRUE(m.start(image, "-W", &why)) << why;
  int n = 0;
  for (const posix_case& c : kCases) {
    // Adds the case's name to each failure reported while it runs, including those from the shared
    // helpers, whose lines alone would not tell which case called them.
    SCOPED_TRACE(c.name);
    const std::string d = m.dir() + "/case" + std::to_string(n++);
    ASSERT_EQ(mkdir(d.c_str(), 0755), 0) << strerror(errno);
    c.run(d);
  }
  // Has to run while the volume is still mounted. Relative paths and a sort by bytes make the two
  // listings comparable whatever order the directories return. Each line holds path, type, size,
  // links, mode, owner, group and link target; times and file contents are not part of it.
  const std::string listing_before = [&] {
    std::string out;
    image_run_command("cd " + image_shell_quote(m.dir()) +
                          " && find . -printf '%p %y %s %n %m %U %G %l\\n' "
                          "| LC_ALL=C sort",
                      &out);
    return out;
  }();
  EXPECT_EQ(m.stop(), 0) << m.err();
  // Read from the image only after the unmount, which is when the volume is recorded as closed.
  EXPECT_EQ(image_udfinfo(image)["integrity"], "closed");

  // What the cases left is on the medium.
  ASSERT_TRUE(m.start(image, "", &why)) << why;
  std::string out;
  image_run_command("cd " + image_shell_quote(m.dir()) +
                        " && find . -printf '%p %y %s %n %m %U %G %l\\n' "
                        "| LC_ALL=C sort",
                    &out);
  // A plain string comparison, so a single lost name, changed mode or wrong link count in the tree
  // makes it fail.
  EXPECT_EQ(out, listing_before);
  EXPECT_EQ(m.stop(), 0) << m.err();
}

}  // namespace
