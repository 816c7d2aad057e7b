// Test helpers for the checker: a small volume with a known tree, and
// damage made to it one fault at a time, byte by byte on the image file
// (with CRCs set again where the fault is meant to get past them).
//
//   std::string why;
//   ASSERT_TRUE(udfck_make_volume(img, &why)) << why;
//   ASSERT_TRUE(udfck_damage(img, "link-count /tree/one 5", &why)) << why;
//
// The volume (mekstow, 3000 blocks of 2048 bytes, logical volume "vol")
// holds, stored through the library in this order:
//   /a.txt              6 bytes, embedded in its entry
//   /tree/one           one block
//   /tree/sub/several   five blocks and 7 bytes
//   /tree/sub/deeper/big  300 KiB
//   /many/f00 ... f09   a few bytes each
//   /frag and /frag2    120 blocks each, written a block at a time in
//                       turn, so that each is 120 extents and needs AEDs
//   /wide/a-rather-long-name-00 ... -59  empty files, whose FIDs fill
//                       more than /wide's entry holds
// and is closed.  Its bytes are the same from run to run but for the
// times recorded in it.
//
// Damage, one line "VERB ARGS" (paths from the file set's root):
//   bitmap-free PATH         the space bitmap marks PATH's first data
//                            block free
//   bitmap-used COUNT        ... marks the last COUNT free blocks used
//   bitmap-crc               a byte of the space bitmap's header
//                            changed (its CRC then fails)
//   link-count PATH N        PATH's entry counts N links
//   lvid-counts FILES DIRS   the newest LVID counts FILES and DIRS
//   lvid-unique N            ... records N as the next unique ID
//   lvid-open                ... is of type open
//   vds-main, vds-reserve    a byte of the LVD of that sequence changed
//                            (its CRC then fails)
//   anchor-256               a byte of the anchor at sector 256 changed
//   extent-outside PATH      PATH's first extent lies past the partition
//   orphan PATH              the FID naming PATH is marked deleted
//   cross-link PATH OTHER    OTHER's first extent names PATH's blocks
//   dir-loop DIR TARGET      the first FID of DIR that names a file names
//                            directory TARGET (an ancestor of DIR)
//   info-len PATH N          PATH's entry records information length N
//   never-written PATH       PATH's entry block is zeros
//   entry-crc PATH           a byte of PATH's entry changed
//   dir-garbage DIR          DIR's second FID is overwritten with
//                            garbage
//   parent-wrong DIR         DIR's parent FID names the root
//   fid-dir-bit PATH         the FID naming PATH carries the other
//                            directory mark
//   aed-crc PATH             a byte of PATH's first AED changed
//   lvid-crc                 a byte of the newest LVID changed
//   vds-differ               a byte of the reserve sequence's LVD changed,
//                            its CRC set again
//   bad-name PATH            the FID naming PATH has a name that does not
//                            decode
//   no-parent DIR            DIR's parent FID is marked deleted
//   dir-tail DIR             DIR's data and length run to the end of its
//                            last block, past its last FID
// Each returns false with *why when the image does not hold what the
// damage needs.  Not thread-safe (the library's lists).
#pragma once

#include <string>

// Makes the volume above at `image` (which must not exist).
bool udfck_make_volume(const std::string& image, std::string* why);

// Applies one damage line to `image`, a volume made by udfck_make_volume.
bool udfck_damage(const std::string& image, const std::string& line,
                  std::string* why);

// The path of the built udfck program.
std::string udfck_program();
