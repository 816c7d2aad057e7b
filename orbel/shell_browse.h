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
#include <functional>

#include "udf/file/udf_node.h"

// "ls [-l] [file | dir]": the listing of a directory, or the one listing
// line of a file; with -l every line also shows the modification date.
// `words` holds the `nargs` words after the command name.  Every entry
// is shown with its own status, also where entries share a name (only on
// a damaged medium); an entry whose node cannot be read is reported on
// stderr and the listing goes on.
void shell_ls(int nargs, char** words);

// Calls fn(name, node, error) for every entry of directory `dir`, in
// order, with the node of that entry itself (never the first entry of
// its name): at the top level (dir null) each mounted file set by its
// mount name with its root directory (null for one without), below it
// each entry of the directory as udf_walk_dir_entries gives it, the
// parent as ".." and no "." entry; error is 0 with a node, else why the
// entry's node could not be built.  Stops when fn returns false.
// Returns 0, or the error of a damaged directory that ended the walk
// (reported on stderr by the library).
int shell_walk_entries(
    udf_node* dir,
    const std::function<bool(const char* name, udf_node* node, int error)>&
        fn);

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
// and permissions, group, owner, size, with `with_date` the modification
// date as ls -l shows it ("Mon dd hh:mm" within the last six months, else
// "Mon dd  yyyy", in local time), and the name.  Prints nothing (beyond
// shell_getattr's message) and returns the error when its status cannot
// be read; else 0.
int shell_print_listing_line(udf_node* node, const char* name,
                             bool with_date = false);

// One line of the space summary: label, kilobytes, percentage of `total`
// (0 when total is 0), megabytes and gigabytes of `value`.
void shell_print_space_line(const char* label, uint64_t value, uint64_t total);
