// Pass 0 for a session: its anchors and its main and reserve volume
// descriptor sequences.  Are the anchors at sector 256 and at the end of
// the session sound and naming the sequences in use?  Is each sequence
// whole (every descriptor's tag and CRC good and recorded for its sector,
// a primary volume, partition and logical volume descriptor in it), and
// do the two hold the same descriptors?
//
// A damaged anchor is written again from a sound one (only where the
// sector lies outside every partition and sequence); a damaged sequence
// is written again from the sound one, and a reserve that differs from
// the main sequence from the main one.  These repairs are made at once:
// nothing else of the check depends on them (the mount has read what it
// needed).  A sequence that goes on through a volume descriptor pointer
// is checked, never written.
#pragma once

#include "udf/volume/udf_volume.h"
#include "udfck/checker.h"

void udfck_check_sequences(udfck_device* dev, udf_session* session);
