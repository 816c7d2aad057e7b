// The browsing commands: ls, cd, pwd (the UDF side), lcd and lls (the
// local side) and free (the space report of the current file set).
//
// Each command takes the number of words typed after its name and the
// words it uses, checks the count itself and prints its syntax line when
// it is wrong.  Names are resolved against curdir (shell_state.h) through
// shell_path.h; errors, syntax lines and refusals are reported on stderr
// (with the typed name and the system's text where there is one) and
// recorded as failures (shell_note_failure); listings and reports go to
// stdout.
#pragma once

#include <cstdint>

#include "udf/udf_types.h"

// "ls [file | dir]": the listing of a directory, or the one listing line
// of a file.
void shell_ls(int nargs, const char* name);

// "cd [dir]": makes `name` the current UDF directory and prints the
// directories as pwd does; leaves it unchanged (with a message) when the
// name cannot be resolved or is not a directory.
void shell_cd(int nargs, const char* name);

// "pwd": prints the current UDF and local directories.
void shell_pwd(int nargs);

// "lcd [dir]": changes the process's current directory; no name or "~"
// means $HOME.  Without HOME the directory stays as it is.
void shell_lcd(int nargs, const char* name);

// "lls": lists the local current directory with /bin/ls, run directly
// (no command interpreter).
void shell_lls(int nargs);

// "free": the space report of the logical volume of the current
// directory; at the top level "Can only report free space in UDF
// mountpoints".
void shell_free(int nargs);

// The two lines of pwd: the UDF working directory and the local one.
void shell_print_dirs();

// One listing line of `node` (null: the top level) under `name`: type
// and permissions, group, owner, size and name.  Prints nothing (beyond
// shell_getattr's message) when its status cannot be read.
void shell_print_listing_line(udf_node* node, const char* name);

// One line of the space summary: label, kilobytes, percentage of `total`
// (0 when total is 0), megabytes and gigabytes of `value`.
void shell_print_space_line(const char* label, uint64_t value, uint64_t total);
