// Loop devices for tests; see loop_device.h.
#include "support/loop_device.h"

#include <unistd.h>

#include <cstdlib>

#include "support/image_tools.h"

// Attaches an image file to a loop device with the losetup tool and detaches it again. The
// constructor checks for root, the tool and the control node before it runs the command. A step
// that fails leaves its reason in why_ and path_ empty, which tells the destructor that there is
// nothing to detach.
bool loop_device_required() {
  const char* ci = getenv("CI");
  return geteuid() == 0 && ci && *ci;
}

loop_device::loop_device(const std::string& image, bool read_only,
                         int sector_size) {
  if (geteuid() != 0) {
    why_ = "loop devices need root";
    return;
  }
  std::string losetup = image_find_tool("losetup");
  if (losetup.empty() || access("/dev/loop-control", R_OK | W_OK) != 0) {
    why_ = "no losetup or no /dev/loop-control";
    return;
  }
  std::string command = image_shell_quote(losetup) + " -f --show";
  if (read_only) command += " -r";
  if (sector_size) command += " --sector-size " + std::to_string(sector_size);
  command += " " + image_shell_quote(image);
  std::string out;
  if (image_run_command(command, &out) != 0) {
    why_ = "losetup failed: " + out;
    return;
  }
  // losetup ends its output with a newline, which would otherwise become part of the device path.
  while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
    out.pop_back();
  if (out.rfind("/dev/", 0) != 0) {
    why_ = "losetup printed no device: " + out;
    return;
  }
  path_ = out;
}

loop_device::~loop_device() {
  if (path_.empty()) return;
  image_run_command(image_shell_quote(image_find_tool("losetup")) + " -d " +
                        image_shell_quote(path_),
                    nullptr);
}
