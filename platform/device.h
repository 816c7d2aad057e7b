// The open device: a file descriptor on a device or image file, with the
// name it was opened by.  The disc layer (udf/disc/udf_disc.h) opens and
// closes it; the SCSI pass-through (uscsi.h) sends commands through it.
#pragma once

#include <string>

// The open device.  Owned by its udf_discinfo.
struct disc_device {
  std::string name;  // device or file name as given to udf_open_disc
  int fd = -1;       // open file descriptor; -1 when closed
  bool read_only = false;  // could only be opened for reading
  // A second descriptor of a block device opened with O_EXCL: the claim a
  // writer holds on the device (udf_lock_disc); -1 when none.
  int claim_fd = -1;
};
