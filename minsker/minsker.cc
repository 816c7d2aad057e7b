// minsker: the session lister.  Opens one device or image file, prints
// what the library found out about it (class, MMC profile, capabilities,
// disc and session states, sector size, session table) and closes it,
// which prints the access statistics.  Nothing is mounted.
//
// Exit status: 0 after a listing, 1 on a usage error or when the device
// cannot be opened.
#include <cstdio>
#include <cstring>

#include "udf/udf_disc.h"
#include "udf/udf_dump_disc.h"
#include "platform/uscsi.h"
#include "udf/udf_verbose.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    printf("Usage : %s devicename\n", argv[0] ? argv[0] : "minsker");
    return 1;
  }
  const char* name = argv[1];

  // Full detail: classification reports what it finds.
  udf_verbose = 3;
  uscsi_verbose = 0;

  printf("Opening device %s\n", name);
  udf_discinfo* disc = nullptr;
  int error = udf_open_disc(name, &disc);
  if (error) {
    fprintf(stderr, "Can't open my device : %s\n", strerror(error));
    return 1;
  }
  udf_dump_discinfo(disc);
  udf_close_disc(disc);
  return 0;
}
