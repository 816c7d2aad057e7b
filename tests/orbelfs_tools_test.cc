// Ordinary programs on a volume mounted through orbelfs: cp -a, rsync and
// tar copy trees in and out, git keeps a repository there, SQLite a
// database, and find, du and stat see what the trees hold.  After the
// unmount the daemon's status is 0, udfinfo finds the volume closed with
// the counts of the tree, and 7-Zip extracts the same bytes (for trees
// without symbolic links, which 7-Zip does not read).
//
// The tests mount through FUSE and need /dev/fuse and fusermount3 (root
// or a user allowed to mount): without them they say so and are skipped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/fuse_mount.h"
#include "support/image_tools.h"
#include "support/volume_fixture.h"

namespace {

// Makes the tree the copies start from under `root`: files of sizes
// around the block size and the embedded limit, an empty file, a file of
// a few MiB, empty and nested directories, names with blanks and
// non-ASCII letters, modes; with `full`, also a file with a hole,
// symbolic links (relative, absolute, dangling) and a hard link, which
// 7-Zip does not read from a UDF volume.  Every time is set to a whole
// microsecond, which is what the medium records.
std::string tree_script(const std::string& root, bool full) {
  std::string q = image_shell_quote(root);
  std::string s =
      "set -e; mkdir -p " + q + " && cd " + q +
      " && mkdir -p a/b/c empty 'with blank' 'd\xc3\xa9j\xc3\xa0'"
      " && : > zero"
      " && head -c 1 /dev/urandom > one"
      " && head -c 1800 /dev/urandom > a/small"
      " && head -c 2048 /dev/urandom > a/block"
      " && head -c 2049 /dev/urandom > a/b/block1"
      " && head -c 5000000 /dev/urandom > a/b/c/big"
      " && head -c 70000 /dev/urandom > 'with blank/file x'"
      " && head -c 300 /dev/urandom > 'd\xc3\xa9j\xc3\xa0/\xc3\xbc" "ber'"
      " && chmod 0751 a/b && chmod 0600 a/small && chmod 4755 one"
      " && chmod 2775 a/b/c";
  if (full)
    s += " && dd if=/dev/urandom of=sparse bs=4096 count=2 seek=300 "
         "2>/dev/null"
         " && ln -s small a/rel && ln -s /etc/hostname abs"
         " && ln -s no/such/target dangling && ln a/block a/b/hard";
  s += " && find . -exec touch -h -d '2021-03-04 05:06:07.123456' {} +";
  return s;
}

class OrbelfsTools : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!fuse_mount::available(&why)) GTEST_SKIP() << why;
    if (image_find_tool("mkudffs").empty()) GTEST_SKIP() << "no mkudffs";
    image_ = dir_.path() + "/vol.img";
    std::string log;
    ASSERT_EQ(image_make_mkudffs(image_, "--media-type=hd --blocksize=2048",
                                 200000, &log),
              0)
        << log;
  }
  void mount(const std::string& args = "-W") {
    if (!mount_) mount_ = std::make_unique<fuse_mount>();
    std::string why;
    ASSERT_TRUE(mount_->start(image_, args, &why)) << why;
  }
  // Unmounts; the daemon must end with status 0.
  void unmount() {
    int status = mount_->stop();
    EXPECT_EQ(status, 0) << mount_->err();
  }
  std::string mnt() const { return mount_->dir(); }
  std::string local(const std::string& name) const {
    return dir_.path() + "/" + name;
  }
  // Runs `command` in a shell; its output on failure.
  void sh(const std::string& command) {
    std::string out;
    EXPECT_EQ(image_run_command(command, &out), 0) << command << "\n" << out;
  }
  std::string output(const std::string& command) {
    std::string out;
    EXPECT_EQ(image_run_command(command, &out), 0) << command << "\n" << out;
    return out;
  }
  // Two trees hold the same names, types, bytes, modes, link counts,
  // modification times, link targets and hard links: rsync, checking
  // every file's bytes, finds nothing to do.
  void expect_same_tree(const std::string& a, const std::string& b) {
    std::string out = output("rsync -naHc --itemize-changes --delete " +
                             image_shell_quote(a + "/") + " " +
                             image_shell_quote(b + "/") + " 2>&1");
    EXPECT_EQ(out, "") << a << " vs " << b;
    sh("diff -r --no-dereference " + image_shell_quote(a) + " " +
       image_shell_quote(b));
  }
  // What find says of every entry but the size of directories (a
  // directory's size is its own file system's).
  std::string listing(const std::string& root) {
    return output("cd " + image_shell_quote(root) +
                  " && find . -mindepth 1 \\( -type d -printf '%p %y %n %m "
                  "%TY-%Tm-%Td %TT\\n' \\) -o -printf '%p %y %s %n %m %TY-%Tm-"
                  "%Td %TT %l\\n' | LC_ALL=C sort");
  }
  // The integrity and counts udfinfo reads from the image.
  void expect_closed_with(int files, int dirs) {
    EXPECT_EQ(image_udfinfo(image_)["integrity"], "closed");
    EXPECT_EQ(image_udfinfo(image_)["numfiles"], std::to_string(files));
    EXPECT_EQ(image_udfinfo(image_)["numdirs"], std::to_string(dirs));
  }
  int count(const std::string& root, const std::string& test) {
    return std::stoi(output("find " + image_shell_quote(root) + " " + test +
                            " | wc -l"));
  }

  image_temp_dir dir_;
  std::string image_;
  std::unique_ptr<fuse_mount> mount_;
};

TEST_F(OrbelfsTools, CpRsyncAndTarCopyTreesInAndOut) {
  if (image_find_tool("rsync").empty()) GTEST_SKIP() << "no rsync";
  sh(tree_script(local("src"), true));
  mount();
  const std::string m = mnt();
  // In, three ways.
  sh("cp -a " + image_shell_quote(local("src")) + " " + image_shell_quote(m + "/cp"));
  sh("rsync -aH " + image_shell_quote(local("src/")) + " " +
     image_shell_quote(m + "/rs/"));
  // (The pax format keeps times finer than a second.)
  sh("tar --format=posix -C " + image_shell_quote(local("src")) + " -cf " +
     image_shell_quote(m + "/t.tar") + " . && mkdir " +
     image_shell_quote(m + "/tx") + " && tar -C " + image_shell_quote(m + "/tx") +
     " -xpf " + image_shell_quote(m + "/t.tar"));
  for (const char* copy : {"/cp", "/rs", "/tx"}) {
    SCOPED_TRACE(copy);
    expect_same_tree(local("src"), m + copy);
    EXPECT_EQ(listing(m + copy), listing(local("src")));
  }
  // du and stat agree on every file: apparent sizes, blocks of a file
  // with a hole well below its size.  (du -l counts each name of a hard
  // link: else du lists only the name it meets first, which depends on
  // the order of the directories' entries.)
  EXPECT_EQ(output("cd " + image_shell_quote(m + "/cp") +
                   " && find . -type f -exec du -bl {} + | LC_ALL=C sort"),
            output("cd " + image_shell_quote(local("src")) +
                   " && find . -type f -exec du -bl {} + | LC_ALL=C sort"));
  EXPECT_LT(std::stoi(output("stat -c %b " + image_shell_quote(m + "/cp/sparse"))),
            100);
  const std::string stat_format = "stat -c '%s %h %a %Y %F' ";
  EXPECT_EQ(output(stat_format + image_shell_quote(m + "/cp/a/block")),
            output(stat_format + image_shell_quote(local("src/a/block"))));
  EXPECT_EQ(output("stat -c '%s %F %N' " + image_shell_quote(m + "/cp/a/rel")),
            "5 symbolic link '" + m + "/cp/a/rel' -> 'small'\n");

  // Out again, to the local file system.
  sh("cp -a " + image_shell_quote(m + "/cp") + " " + image_shell_quote(local("back_cp")));
  sh("rsync -aH " + image_shell_quote(m + "/rs/") + " " +
     image_shell_quote(local("back_rs/")));
  sh("mkdir " + image_shell_quote(local("back_tar")) + " && tar --format=posix -C " +
     image_shell_quote(m + "/tx") + " -cf - . | tar -C " +
     image_shell_quote(local("back_tar")) + " -xpf -");
  for (const char* back : {"back_cp", "back_rs", "back_tar"}) {
    SCOPED_TRACE(back);
    expect_same_tree(local("src"), local(back));
  }
  const int files = count(m, "-not -type d");
  const int dirs = count(m, "-type d");
  unmount();
  expect_closed_with(files, dirs);

  // Mounted again read-only, the trees are as they were.
  mount("");
  expect_same_tree(local("src"), mnt() + "/rs");
  EXPECT_NE(image_run_command("touch " + image_shell_quote(mnt() + "/new") +
                                  " 2>/dev/null",
                              nullptr),
            0);
  unmount();
  EXPECT_EQ(image_udfinfo(image_)["integrity"], "closed");
}

// With -o direct_io every read and write passes the page cache by: cp -a
// copies the tree in and out whole, writes and reads at any offset and
// of any size meet (the kernel no longer rounds them to pages), a
// private map of a file reads its bytes, and a shared one is refused.
TEST_F(OrbelfsTools, DirectIoCopiesTreesInAndOut) {
  sh(tree_script(local("src"), true));
  mount("-W -o direct_io");
  const std::string m = mnt();
  sh("cp -a " + image_shell_quote(local("src")) + " " +
     image_shell_quote(m + "/cp"));
  expect_same_tree(local("src"), m + "/cp");
  sh("cp -a " + image_shell_quote(m + "/cp") + " " +
     image_shell_quote(local("back")));
  expect_same_tree(local("src"), local("back"));

  const std::string f = m + "/odd";
  int fd = open(f.c_str(), O_RDWR | O_CREAT, 0644);
  ASSERT_GE(fd, 0) << strerror(errno);
  std::string model;
  const struct {
    off_t at;
    size_t n;
  } writes[] = {{0, 1}, {4095, 3}, {10000, 70001}, {3, 5000}, {200000, 1}};
  for (const auto& w : writes) {
    std::string piece(w.n, '\0');
    for (size_t i = 0; i < w.n; i++)
      piece[i] = static_cast<char>('a' + (w.at + i) % 23);
    ASSERT_EQ(pwrite(fd, piece.data(), w.n, w.at),
              static_cast<ssize_t>(w.n));
    if (model.size() < w.at + w.n) model.resize(w.at + w.n, '\0');
    model.replace(w.at, w.n, piece);
  }
  for (const off_t at : {off_t{0}, off_t{1}, off_t{4094}, off_t{79999}}) {
    std::string back(100000, '\x55');
    ssize_t got = pread(fd, back.data(), back.size(), at);
    ASSERT_EQ(got, static_cast<ssize_t>(
                       std::min(back.size(), model.size() - at)))
        << at;
    EXPECT_TRUE(back.compare(0, got, model, at, got) == 0) << at;
  }
  void* shared = mmap(nullptr, model.size(), PROT_READ, MAP_SHARED, fd, 0);
  EXPECT_EQ(shared, MAP_FAILED);
  EXPECT_EQ(errno, ENODEV);
  void* priv = mmap(nullptr, model.size(), PROT_READ, MAP_PRIVATE, fd, 0);
  ASSERT_NE(priv, MAP_FAILED) << strerror(errno);
  EXPECT_EQ(memcmp(priv, model.data(), model.size()), 0);
  munmap(priv, model.size());
  ASSERT_EQ(close(fd), 0);
  unmount();
  EXPECT_EQ(image_udfinfo(image_)["integrity"], "closed");

  mount("-o direct_io");
  expect_same_tree(local("src"), mnt() + "/cp");
  unmount();
}

TEST_F(OrbelfsTools, SevenZipExtractsWhatCpStored) {
  if (image_find_tool("7zz").empty()) GTEST_SKIP() << "no 7zz";
  sh(tree_script(local("src"), false));
  mount();
  sh("cp -a " + image_shell_quote(local("src/.")) + " " + image_shell_quote(mnt()));
  const int files = count(mnt(), "-not -type d");
  const int dirs = count(mnt(), "-type d");
  unmount();
  expect_closed_with(files, dirs);
  std::string out = output("cd " + image_shell_quote(dir_.path()) +
                           " && 7zz x -y -oseven " + image_shell_quote(image_));
  EXPECT_NE(out.find("Everything is Ok"), std::string::npos) << out;
  sh("diff -r " + image_shell_quote(local("src")) + " " +
     image_shell_quote(local("seven")));
}

TEST_F(OrbelfsTools, GitKeepsARepositoryInTheMount) {
  if (image_find_tool("git").empty()) GTEST_SKIP() << "no git";
  sh(tree_script(local("src"), true));
  mount();
  const std::string repo = image_shell_quote(mnt() + "/repo");
  const std::string git = "git -C " + repo +
                          " -c user.name=T -c user.email=t@example.org"
                          " -c init.defaultBranch=main";
  sh("git init -q " + repo);
  sh("cp -a " + image_shell_quote(local("src/.")) + " " + repo);
  sh(git + " add -A && " + git + " commit -qm first");
  sh(git + " mv a/small a/b/moved && " + git + " rm -q one && echo more >> " +
     repo + "/zero && " + git + " commit -qam second");
  sh(git + " gc -q");
  sh(git + " fsck --full --strict");
  EXPECT_EQ(output(git + " status --porcelain"), "");
  unmount();
  EXPECT_EQ(image_udfinfo(image_)["integrity"], "closed");

  mount("");
  sh(git + " fsck --full --strict");
  EXPECT_EQ(output(git + " log --format=%s"), "second\nfirst\n");
  EXPECT_EQ(output(git + " status --porcelain"), "");
  unmount();
}

TEST_F(OrbelfsTools, SqliteFillsAndChecksADatabase) {
  if (image_find_tool("sqlite3").empty()) GTEST_SKIP() << "no sqlite3";
  // 10,000 rows in 100 transactions, each with a blob that spans blocks,
  // and an index; every transaction commits through the rollback
  // journal (written, synced and deleted each time).
  std::string sql = "PRAGMA journal_mode=DELETE;\n"
                    "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT, b BLOB);\n"
                    "CREATE INDEX tv ON t(v);\n";
  for (int txn = 0; txn < 100; txn++) {
    sql += "BEGIN;\n";
    for (int i = 0; i < 100; i++) {
      int id = txn * 100 + i;
      sql += "INSERT INTO t VALUES(" + std::to_string(id) + ", 'row" +
             std::to_string(id) + "', randomblob(" +
             std::to_string(100 + id % 3000) + "));\n";
    }
    sql += "COMMIT;\n";
  }
  ASSERT_EQ(image_write_file(local("fill.sql"),
                             std::vector<uint8_t>(sql.begin(), sql.end())),
            0);
  mount();
  const std::string db = image_shell_quote(mnt() + "/db.sqlite");
  sh("sqlite3 " + db + " < " + image_shell_quote(local("fill.sql")) +
     " >/dev/null");
  const std::string check =
      "sqlite3 " + db +
      " 'PRAGMA integrity_check; SELECT count(*), sum(id), "
      "sum(length(b)) FROM t; SELECT v FROM t WHERE v = \"row9999\";'";
  const std::string expected = output(check);
  EXPECT_EQ(expected.substr(0, 3), "ok\n") << expected;
  EXPECT_NE(expected.find("10000|49995000|"), std::string::npos) << expected;
  EXPECT_NE(expected.find("row9999\n"), std::string::npos) << expected;
  // Deleting half the rows and vacuuming rewrites and shrinks the file.
  sh("sqlite3 " + db + " 'DELETE FROM t WHERE id % 2 = 0; VACUUM;'");
  const std::string after = output(check);
  EXPECT_EQ(after.substr(0, 3), "ok\n") << after;
  EXPECT_NE(after.find("5000|25000000|"), std::string::npos) << after;
  unmount();
  EXPECT_EQ(image_udfinfo(image_)["integrity"], "closed");
  mount("");
  EXPECT_EQ(output(check), after);
  unmount();
}

}  // namespace
