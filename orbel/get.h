// The retrieval commands: get and mget copy files and whole directory
// trees off the mounted discs into the local file system, with a live
// progress line per file and a transfer summary per command; and the
// transfer clock and summary the storing commands share.
//
// A copied file keeps its data byte for byte, its permission bits and its
// access and modification times; its owner and group are set where the
// local system lets them (a warning otherwise).  A copied directory gets
// its permission bits and times once its entries are stored, so that
// storing them does not change its times again.  Set-user-ID and
// set-group-ID bits of files are not restored: a disc is untrusted input.
//
// Names read from the medium never take a write outside the local
// target: each directory of a tree is opened once, without following a
// symbolic link in its place, and its entries are created inside it by
// name (no path is walked again).  A file is opened without following a
// symbolic link either, and only a regular file is overwritten.  Entry
// names a local directory cannot hold ("", ".", "..", a name with "/")
// are skipped with a message, and so is a directory met a second time in
// one command, which bounds the walk of a tree whose directories loop.
//
// A file whose data cannot be read or written completely is reported
// ("While retrieving file block : ..." or "While writing file ... : ..."
// on stderr, " failed" after its progress line), keeps what was written,
// gets none of the disc's times, and is not counted in the total.
//
// Everything runs in the shell's one thread.
#pragma once

#include <cstdint>
#include <string>

// File data moves in pieces of this many bytes: one library read and one
// local write each.
enum : uint32_t { SHELL_COPY_BUF_SIZE = 262144 };

// Child paths in a tree longer than this are skipped (with a message).
enum : uint32_t { SHELL_CHILD_PATH_MAX = 1023 };

// "get remote [local]": copies the file or tree `remote` (resolved
// against curdir) to `local`, or to `remote` as typed when no local name
// is given.  `nargs` is the number of words after the command name;
// unused words are "".
void shell_get(int nargs, const char* remote, const char* local);

// "mget name...": copies each of the `nargs` names in `names` in turn,
// each stored under the name as typed; stops at the first name that
// cannot be resolved.
void shell_mget(int nargs, char** names);

// The transfer clock: the time of day in microseconds.
uint64_t shell_transfer_clock();

// The progress state of one file being copied or stored.
struct shell_progress {
  uint64_t start = 0;       // transfer clock at the start
  uint64_t last_time = 0;   // transfer clock at the last progress line
  uint64_t last_bytes = 0;  // bytes done at the last progress line
  uint64_t estimate = 0;    // remaining seconds, as last known
};

// Prints the progress line of a file (`path` in its name column,
// `offset` of `size` bytes done) without a line end, so that the next
// one overwrites it, and flushes stdout.  The rates are shown in units of
// `rate_unit` bytes per second: 1000 for get, 1024 for put.  Updates *p.
void shell_print_progress(shell_progress* p, const std::string& path,
                          uint64_t offset, uint64_t size, uint64_t rate_unit);

// The summary line of a transfer of `total` bytes between the clock
// readings `start` and `end`: "Transfered %d kb", or with the average
// rate when time has passed.
void shell_print_transfer_summary(uint64_t total, uint64_t start,
                                  uint64_t end);
