// The in-process emulated drive: see emulated_drive.h.
#include "support/emulated_drive.h"

// Registers the drive model once its base is built, and keeps the name so that destruction can
// pass nullptr for it.
emulated_drive::emulated_drive(std::string device_name,
                               emulated_drive_config config)
    : emulated_drive_model(std::move(config)), name_(std::move(device_name)) {
  uscsi_register_target(name_, this);
}

emulated_drive::~emulated_drive() { uscsi_register_target(name_, nullptr); }
