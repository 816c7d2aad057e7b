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
// name (no path is walked again).  A file never follows a symbolic
// link in its place either, and only a regular file is replaced.  Entry
// names a local directory cannot hold ("", ".", "..", a name with "/")
// are skipped with a message, and so is a directory met a second time in
// one command, which bounds the walk of a tree whose directories loop.
//
// A file is stored under a temporary name in its target folder (made
// with O_EXCL, never following a link) and renamed to its own name only
// once it is complete, with its owner, mode and times set: a failed or
// interrupted copy leaves nothing under the file's name, and a local
// file it would have replaced stays as it was.  In a directory the
// command made, where the system allows it, a file is made without a
// name (O_TMPFILE) and given its own name once complete, only if that is
// still free; a killed copy leaves nothing there at all.  Byte ranges of the file
// that are not recorded on the disc are left as holes (the local file
// system keeps them unallocated where it can); a file with holes that
// does not fit the free space of a local file system that cannot keep
// holes is refused before anything is written.
//
// A file whose data cannot be read or written completely is reported
// ("While retrieving file block : ..." or "While writing file ... : ..."
// on stderr, " failed" after its progress line), its temporary file
// removed, and it is not counted in the total.  A tree is walked past
// every entry that cannot be read (each reported), and entries that share
// a name (only on a damaged medium) are stored each under a name of its
// own: a name already taken in the local folder by this command gets the
// suffix "#" and four hexadecimal digits (the CRC of the name, as OSTA
// name translation marks a changed name), with a message.  Every failure
// is recorded with shell_note_failure (shell_state.h).
//
// Ctrl-C (shell_interrupted set) stops a get or mget at once: the file
// being copied is dropped, nothing further is copied, and the flag is
// cleared.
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
// against curdir) into the local current directory under the last
// component of its path, or to `local`: into it, under that component,
// when `local` is an existing directory, else under that name.  `nargs`
// is the number of words after the command name; unused words are "".
void shell_get(int nargs, const char* remote, const char* local);

// "mget name...": copies each of the `nargs` names in `names` in turn
// into the local current directory, each under the last component of its
// path.  A name whose last component holds a pattern character ("*", "?"
// or "[") copies every entry of its directory that the pattern matches
// (fnmatch(3); a leading "." must be matched by one); a pattern that
// matches nothing is taken as a literal name.  Stops at the first name
// that cannot be resolved or matches nothing.
void shell_mget(int nargs, char** names);

// Called, when set, after each piece of a file has been stored, with the
// local path shown for it and the bytes done: the seam through which a
// test lets Ctrl-C arrive at a chosen point of a transfer.  Null in the
// program.
extern void (*shell_get_piece_hook)(const std::string& path, uint64_t done);

// The transfer clock: the time of day in microseconds.
uint64_t shell_transfer_clock();

// The progress state of one file being copied or stored.
struct shell_progress {
  uint64_t start = 0;       // transfer clock at the start
  uint64_t last_time = 0;   // transfer clock at the last progress line
  uint64_t last_bytes = 0;  // bytes done at the last progress line
  uint64_t estimate = 0;    // remaining seconds, as last known
};

// Standard output is flushed after a progress line at most once in this
// many microseconds: a tree of small files, each of which ends in a
// progress line, costs no write per file.
enum : uint32_t { SHELL_PROGRESS_FLUSH_US = 250000 };

// Prints the progress line of a file (`path` in its name column,
// `offset` of `size` bytes done) without a line end, so that the next
// one overwrites it, and flushes stdout unless a progress line flushed it
// less than SHELL_PROGRESS_FLUSH_US ago.  The rates are shown in units of
// `rate_unit` bytes per second: 1000 for get, 1024 for put.  Updates *p.
void shell_print_progress(shell_progress* p, const std::string& path,
                          uint64_t offset, uint64_t size, uint64_t rate_unit);

// The summary line of a transfer of `total` bytes between the clock
// readings `start` and `end`: "Transfered %d kb", or with the average
// rate when time has passed.
void shell_print_transfer_summary(uint64_t total, uint64_t start,
                                  uint64_t end);
