// An emulated optical drive behind the SCSI pass-through, in process.
//
// An emulated_drive is the drive model of support/emulated_drive_model.h
// registered with uscsi_register_target under a device name, so every
// uscsi_command for a disc_device of that name is answered from the
// tables of its emulated_drive_config for as long as the object lives.
// Tests of whole programs use the same model through the LD_PRELOAD
// library instead (support/drive_run.h).
#pragma once

#include <string>

#include "support/emulated_drive_model.h"

class emulated_drive : public emulated_drive_model {
 public:
  // Registers the drive under `device_name` until it is destroyed.
  emulated_drive(std::string device_name, emulated_drive_config config);
  ~emulated_drive() override;

 private:
  std::string name_;
};
