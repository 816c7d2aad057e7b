// An image the user may only read: it opens for reading, its volumes
// mount read-only, and nothing is written to it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "support/image_tools.h"
#include "support/program_run.h"
#include "udf/disc/udf_disc.h"
#include "udf/file/udf_node.h"
#include "udf/mount/udf_mountdisc.h"
#include "udf/disc/udf_session_cache.h"
#include "platform/output.h"
#include "udf/volume/udf_volume.h"

namespace {

// Runs `body` in a child process that can only read `path`: as root the
// child drops to an unprivileged user, since root may write any file.
// Returns the child's exit status (body's result), or -1.
int run_as_reader(const std::function<int()>& body) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0))
      _exit(100);
    int code = body();
    fflush(nullptr);
    _exit(code);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

TEST(ReadOnlyImage, OpensForReadingAndMountsReadOnly) {
  if (image_find_tool("mkudffs").empty()) GTEST_SKIP() << "no mkudffs";
  image_temp_dir temp;
  const std::string dir = temp.path();
  ASSERT_FALSE(dir.empty());
  ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  std::string path = dir + "/ro.img";
  std::string log;
  ASSERT_EQ(image_make_mkudffs(path, "--media-type=hd --blocksize=2048", 4096, &log), 0) << log;
  ASSERT_EQ(chmod(path.c_str(), 0444), 0);
  std::vector<uint8_t> before;
  ASSERT_EQ(image_read_file(path, &before), 0);

  // 1: open failed, 2: not marked read-only, 3: mount failed, 4: a
  // logical volume or file set writable, 5: none found, 6: a block size
  // given made it writable.  The block size given, 0 or the image's own,
  // changes nothing of this.
  for (int block_size : {0, 2048}) {
    SCOPED_TRACE(block_size);
    int result = run_as_reader([&] {
      udf_verbose = 0;
      udf_discinfo* disc = nullptr;
      if (udf_open_disc(path.c_str(), &disc) != 0) return 1;
      if (!disc->device.read_only || disc->recordable || disc->rewritable)
        return 2;
      if (block_size &&
          (udf_set_image_geometry(disc, block_size, 0) != 0 ||
           disc->recordable || disc->rewritable))
        return 6;
      udf_close_disc(disc);
      disc = nullptr;
      if (udf_mount_disc(path.c_str(), nullptr, block_size, UDF_MNT_FORCE,
                         &disc) != 0)
        return 3;
      int volumes = 0;
      for (udf_volumeset* s = udf_default_lists()->volumesets; s; s = s->next)
        for (udf_pri_vol* p = s->primaries.get(); p; p = p->next.get()) {
          // Only this disc's volumes: earlier tests of the same process
          // leave theirs in the lists.
          if (!p->session || p->session->disc != disc) continue;
          for (udf_log_vol* lv = p->logvols.get(); lv; lv = lv->next.get()) {
            volumes++;
            if (lv->writable) return 4;
            for (udf_mountpoint* mp = lv->mountpoints.get(); mp;
                 mp = mp->logvol_next.get())
              if (mp->writable) return 4;
          }
        }
      if (volumes == 0) return 5;
      udf_dismount_disc(disc);
      return 0;
    });
    EXPECT_EQ(result, 0);
  }

  std::vector<uint8_t> after;
  ASSERT_EQ(image_read_file(path, &after), 0);
  EXPECT_TRUE(before == after) << "the read-only image was changed";

  // The shell asked to write it, with or without the block size: a store
  // is refused as on any read-only volume, and nothing is written.
  std::string named = dir + "/named.img";
  ASSERT_EQ(image_make_mkudffs(named,
                               "--media-type=hd --blocksize=2048 "
                               "--uuid=0123456789abcdef "
                               "--vsid=VS --vid=VOL --lvid=LV --fsid=FS",
                               4096, &log),
            0)
      << log;
  ASSERT_EQ(chmod(named.c_str(), 0444), 0);
  ASSERT_EQ(image_read_file(named, &before), 0);
  ASSERT_EQ(image_write_file(dir + "/new.txt", {'n', '\n'}), 0);
  ASSERT_EQ(chmod((dir + "/new.txt").c_str(), 0644), 0);
  std::string as_reader =
      geteuid() == 0 ? "setpriv --reuid=65534 --regid=65534 --clear-groups"
                     : "";
  for (const char* options : {"-W", "-W -b 2048"}) {
    SCOPED_TRACE(options);
    program_run_options run;
    run.input = "cd 0123456789abcdefVS:VOL:LV:FS\nput new.txt\nquit\n";
    run.dir = dir;
    program_run_result r = program_run_shell(
        as_reader + " " +
            image_shell_quote(PROGRAMS_BINARY_DIR "/orbel/orbel") + " -u 0 " +
            options + " named.img",
        run);
    EXPECT_NE(r.err.find("Read-only file system"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("write error"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("Input/output error"), std::string::npos) << r.err;
  }

  ASSERT_EQ(image_read_file(named, &after), 0);
  EXPECT_TRUE(before == after) << "the read-only image was changed";
}

}  // namespace
