// The SCSI pass-through: refusal by non-SCSI descriptors, data direction,
// the status word and the verbose report, with emulated targets.
#include "platform/uscsi.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "support/emulated_drive.h"
#include "support/output_capture.h"

namespace {

// Byte 0 is the INQUIRY opcode and byte 4 the allocation length, 96, which matches the reply
// buffers used with it.
const uint8_t kInquiry[6] = {0x12, 0, 0, 0, 96, 0};

TEST(UscsiCommand, DescriptorsWithoutSgIoFailWithEio) {
  // mkstemp replaces the X characters in place, so this has to be a writable array. A regular file
  // accepts reads and writes but has no SG_IO.
  char path[] = "/tmp/uscsi_test_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "x", 1), 1);
  uint8_t reply[96];
  disc_device file{path, fd};
  EXPECT_EQ(uscsi_command(0, &file, kInquiry, 6, reply, 96, 30000, nullptr),
            EIO);
  close(fd);
  unlink(path);

  int null_fd = open("/dev/null", O_RDWR);
  ASSERT_GE(null_fd, 0);
  disc_device null_dev{"/dev/null", null_fd};
  uscsi_status status;
  // A value no call would leave behind; reading 0 afterwards proves that the status is reset even
  // when the command does not reach a drive.
  status.word = 77;
  EXPECT_EQ(uscsi_command(0, &null_dev, kInquiry, 6, reply, 96, 30000, &status),
            EIO);
  EXPECT_EQ(status.word, 0u);  // set on every call
  close(null_fd);

  // A block device whose driver has no SG_IO (a loop device), where the
  // host lets us open one.
  int loop_fd = open("/dev/loop0", O_RDWR);
  if (loop_fd >= 0) {
    disc_device loop{"/dev/loop0", loop_fd};
    EXPECT_EQ(uscsi_command(0, &loop, kInquiry, 6, reply, 96, 30000, nullptr),
              EIO);
    close(loop_fd);
  }

  // With no descriptor and no emulated drive of that name, the result is the same EIO as for a
  // device that refuses the request.
  disc_device closed{"closed", -1};
  EXPECT_EQ(uscsi_command(0, &closed, kInquiry, 6, reply, 96, 30000, nullptr),
            EIO);
}

TEST(UscsiCommand, MalformedRequestsAreRefused) {
  emulated_drive drive("uscsi-malformed", {});
  // The device has no descriptor; the name alone connects it to the emulated drive, so the two
  // strings must match.
  disc_device dev{"uscsi-malformed", -1};
  uint8_t buf[16] = {};
  const uint8_t unknown[10] = {0x5A};  // MODE SENSE: not one of ours
  // Each call breaks one rule: an opcode without a known direction, a nonzero first argument, five
  // bytes for a six-byte command, and a null buffer with a length of 16.
  EXPECT_EQ(uscsi_command(0, &dev, unknown, 10, buf, sizeof(buf), 30000,
                          nullptr), EINVAL);
  EXPECT_EQ(uscsi_command(1, &dev, kInquiry, 6, buf, sizeof(buf), 30000,
                          nullptr), EINVAL);
  EXPECT_EQ(uscsi_command(0, &dev, kInquiry, 5, buf, sizeof(buf), 30000,
                          nullptr), EINVAL);
  EXPECT_EQ(uscsi_command(0, &dev, kInquiry, 6, nullptr, 16, 30000, nullptr),
            EINVAL);
  EXPECT_TRUE(drive.log().empty());  // nothing reached the device
}

TEST(UscsiCommand, DirectionComesFromTheOpcode) {
  // -1 marks an opcode the pass-through does not know: 0x2A, WRITE(10), is refused while 0xAA,
  // WRITE(12), is known. The cast in the failure message prints the opcode as a number and not as
  // a character.
  struct row {
    uint8_t opcode;
    int direction;
  } rows[] = {{0x00, USCSI_DIR_NONE}, {0x12, USCSI_DIR_IN},
              {0x25, USCSI_DIR_IN},   {0x28, USCSI_DIR_IN},
              {0x35, USCSI_DIR_NONE}, {0x43, USCSI_DIR_IN},
              {0x46, USCSI_DIR_IN},   {0x51, USCSI_DIR_IN},
              {0x52, USCSI_DIR_IN},   {0x55, USCSI_DIR_OUT},
              {0xAA, USCSI_DIR_OUT},  {0x2A, -1}};
  for (const row& r : rows)
    EXPECT_EQ(uscsi_direction_of(r.opcode), r.direction) << int(r.opcode);
}

TEST(UscsiCommand, StatusWordAndVerboseReport) {
  // Each `failing` entry maps an opcode to the sense key, code and qualifier it fails with. The
  // commands below depend on their order, because the single busy reply is used up by the first
  // read.
  emulated_drive_config config;
  config.failing[0x35] = {0x02, 0x04, 0x08};  // long write in progress
  config.failing[0x00] = {0x02, 0x3A, 0x00};  // medium not present
  config.num_sectors = 4;
  config.busy_replies = 1;
  emulated_drive drive("uscsi-status", config);
  disc_device dev{"uscsi-status", -1};
  uscsi_status status;

  const uint8_t sync[10] = {0x35};
  // The same sense key 2 can mean wait or give up. Code 04 with qualifier 08 asks for a repeat,
  // while code 3A in the later command leaves the plain status 1.
  EXPECT_EQ(uscsi_command(0, &dev, sync, 10, nullptr, 0, 30000, &status), EIO);
  EXPECT_EQ(status.word, USCSI_STATUS_RETRY);

  // One block from address 0: bytes 2 to 5 are the address and bytes 7 and 8 the count, so 2048
  // bytes are expected.
  const uint8_t read[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 1, 0};
  uint8_t sector[2048];
  EXPECT_EQ(uscsi_command(0, &dev, read, 10, sector, 2048, 30000, &status),
            EIO);
  EXPECT_EQ(status.word, USCSI_STATUS_RETRY);  // BUSY
  EXPECT_EQ(uscsi_command(0, &dev, read, 10, sector, 2048, 30000, &status), 0);
  EXPECT_EQ(status.word, 0u);

  const uint8_t tur[6] = {0x00};
  // This capture covers the first failing command with the verbose flag off, to show that an error
  // is not printed unless asked for.
  OutputCapture quiet(OutputCapture::kInstall);
  EXPECT_EQ(uscsi_command(0, &dev, tur, 6, nullptr, 0, 30000, &status), EIO);
  EXPECT_EQ(quiet.err_text() + quiet.out_text(), "");  // quiet by default
  EXPECT_EQ(status.word, 1u);  // CHECK CONDITION, not to be repeated
  EXPECT_EQ(status.sense_key, 0x02);
  EXPECT_EQ(status.asc, 0x3A);

  // The flag is global, so it is cleared again before the checks and does not leak into other
  // tests. The text is copied while the inner capture is alive, as `output` ends with its block.
  uscsi_verbose = 1;
  std::string report;
  {
    OutputCapture output(OutputCapture::kInstall);
    uscsi_command(0, &dev, tur, 6, nullptr, 0, 30000, nullptr);
    report = output.err_text();
  }
  uscsi_verbose = 0;
  EXPECT_NE(report.find("command 0x00"), std::string::npos) << report;
  EXPECT_NE(report.find("sense key 0x2, code 0x3a, qualifier 0x00"),
            std::string::npos)
      << report;
}

TEST(UscsiCommand, RegistrationEndsWithTheTarget) {
  disc_device dev{"uscsi-scoped", -1};
  uint8_t reply[96];
  {
    // The inner block sets the drive's lifetime: its destructor withdraws the name, and the same
    // command that worked inside then fails with EIO.
    emulated_drive drive("uscsi-scoped", {});
    EXPECT_EQ(uscsi_command(0, &dev, kInquiry, 6, reply, 96, 30000, nullptr),
              0);
    // Peripheral device type 5, an optical drive, shows that the emulated drive filled the reply.
    EXPECT_EQ(reply[0], 5);
  }
  EXPECT_EQ(uscsi_command(0, &dev, kInquiry, 6, reply, 96, 30000, nullptr),
            EIO);
}

}  // namespace
