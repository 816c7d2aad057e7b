// The command table; see shell_commands.h.
#include "orbel/shell_commands.h"

#include <cstdio>
#include <cstring>

#include "orbel/shell_modify.h"
#include "orbel/get.h"
#include "orbel/put.h"
#include "orbel/shell_browse.h"

namespace {

// Maps a typed command word to a captureless lambda that adapts the uniform (nargs, words) call to
// the parameters of the routine behind it. shell_run_line finds a row by name, runs it, then
// returns the row's last field to tell the loop whether to end, which is why quit and exit can
// have empty bodies. Rows that take a list pass words + 1, so index 0 is the first argument; rows
// with fixed arguments pass their slots even when nothing was typed there, so "get a" arrives as
// nargs 1 with an empty words[2].
const shell_command commands[] = {
    // Browsing.
    {"ls", "ls  [file | dir]\tlists the UDF directory",
     [](int nargs, char** words) { shell_ls(nargs, words + 1); }, false},
    {"cd", "cd  [dir]\t\tchange current UDF directory",
     [](int nargs, char** words) { shell_cd(nargs, words[1]); }, false},
    {"lcd", "lcd [dir]\t\tchange current directory",
     [](int nargs, char** words) { shell_lcd(nargs, words[1]); }, false},
    {"lls", "lls\t\t\tlists current directory",
     [](int nargs, char**) { shell_lls(nargs); }, false},
    {"pwd", "pwd\t\t\tdisplay current directories",
     [](int nargs, char**) { shell_pwd(nargs); }, false},
    {"free", "free\t\t\tdisplay free space on disc",
     [](int nargs, char**) { shell_free(nargs); }, false},
    // Retrieval.
    {"get", "get  source [dest]\tretrieve a file / directory from disc",
     [](int nargs, char** words) { shell_get(nargs, words[1], words[2]); },
     false},
    {"mget", "mget (file | dir)*\tretrieve set of files / directories",
     [](int nargs, char** words) { shell_mget(nargs, words + 1); }, false},
    // Storing and changing.
    {"put", "put  source [dest]\twrite a file / directory to disc",
     [](int nargs, char** words) { shell_put(nargs, words[1], words[2]); },
     false},
    {"mput", "mput (file | dir)*\twrite a set of files / directories",
     [](int nargs, char** words) { shell_mput(nargs, words + 1); }, false},
    {"trunc", "trunc file length\ttrunc file to length",
     [](int nargs, char** words) { shell_trunc(nargs, words[1], words[2]); },
     false},
    {"mkdir", "mkdir dir\t\tcreate directory",
     [](int nargs, char** words) { shell_mkdir(nargs, words[1]); }, false},
    {"rm", "rm  (file | dir)*\tdelete set of files / directories",
     [](int nargs, char** words) { shell_rm(nargs, words + 1); }, false},
    {"mv", "mv  source dest\t\trename a file (limited)",
     [](int nargs, char** words) { shell_mv(nargs, words[1], words[2]); },
     false},
    {"sync", "sync\t\t\tsync filingsystem",
     [](int nargs, char**) { shell_sync(nargs); }, false},

    // The loop's own.
    {"help", nullptr, [](int, char**) { shell_print_help(); }, false},
    {"quit", "quit\t\t\texits program", [](int, char**) {}, true},
    {"exit", "exit\t\t\talias for quit", [](int, char**) {}, true},
};

}  // namespace

// The scan takes the first match, so a second row with the same name would never run. The result
// points into the constant table: it stays valid for the whole run and must not be freed.
const shell_command* shell_find_command(const char* name) {
  for (const shell_command& command : commands)
    if (strcmp(command.name, name) == 0) return &command;
  return nullptr;
}

std::vector<std::string> shell_command_names() {
  std::vector<std::string> names;
  // Rows without a help line are included, so "help" is in this list though shell_print_help
  // leaves it out.
  for (const shell_command& command : commands) names.push_back(command.name);
  return names;
}

void shell_print_help() {
  printf("Selected commands available (use \" pair for filenames with "
         "spaces) :\n");
  for (const shell_command& command : commands)
    if (command.help) printf("%s\n", command.help);
  printf("\n");
}
