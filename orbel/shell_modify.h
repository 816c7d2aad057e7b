// The commands that change the disc's name space and lengths: trunc,
// mkdir, rm (files and whole trees), mv (renaming within one directory)
// and sync.
//
// Names are resolved against curdir (shell_path.h); a name typed with a
// trailing "/" must name a directory (ENOTDIR otherwise).  Every change is
// the library's (udf_dir_modify.h, udf_file_write.h, udf_sync.h).  Syntax
// lines, refusals and the changes the library refuses are reported on stderr
// with the system's text of the error and recorded as failures
// (shell_note_failure), so no failure passes for success; the lines of what
// rm removed go to stdout.
//
// Everything runs in the shell's one thread.
#pragma once

// "trunc file length": sets the length of an existing file.  The length
// is a decimal number of bytes; anything else is refused.
void shell_trunc(int nargs, const char* name, const char* length);

// "mkdir dir": makes the directory `name` (mode 0755, no owner).
void shell_mkdir(int nargs, const char* name);

// "rm name...": removes each of the `nargs` names in `names`, directories
// with everything in them, printing a line per entry removed; stops at
// the first failure.  A name typed with a trailing "/" removes the
// directory it names.
void shell_rm(int nargs, char** names);

// "mv source destination": renames within one directory.  A
// destination typed with a trailing "/" must be a directory, or, when it
// does not exist, the source must be one.
void shell_mv(int nargs, const char* source, const char* dest);

// "sync": syncs every mounted disc, newest first; a disc whose sync fails
// is reported ("sync of %s : %s" on stderr).
void shell_sync(int nargs);
