// The problem table and its reporter: see problem.h.
#include "udfck/problem.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

namespace {

// Turns a fault code and the details found into a printed line, a yes or no on its repair and a
// running tally. udfck_problem picks the row by code, fills its templates through udfck_format and
// lets the row's flags and the report's mode settle the answer, asking on the terminal if need be.
// The answer stays in the report's seen map for later rounds. After a yes the caller makes the
// repair and then calls udfck_repaired or udfck_repair_failed, which move the fault out of to_fix.
constexpr unsigned P = UDFCK_PR_PREEN;
constexpr unsigned Y = 0;  // only -y (or a yes) mends it
constexpr unsigned N = UDFCK_PR_NO_FIX;
constexpr unsigned Q = UDFCK_PR_PREEN | UDFCK_PR_QUIET;

// Every fault the checker knows, in the order of udfck_code.
const udfck_problem_row kTable[] = {
    // Volume structures.
    {PR_0_ANCHOR_DAMAGED, "ANCHOR_DAMAGED", P,
     "Anchor at sector {sector} {text}", "Rewrite it", "REWRITTEN"},
    {PR_0_MAIN_VDS_DAMAGED, "MAIN_VDS_DAMAGED", P,
     "Main volume descriptor sequence (sectors {sector}-{end}): {text}",
     "Rewrite it from the reserve sequence", "REWRITTEN"},
    {PR_0_RESERVE_VDS_DAMAGED, "RESERVE_VDS_DAMAGED", P,
     "Reserve volume descriptor sequence (sectors {sector}-{end}): {text}",
     "Rewrite it from the main sequence", "REWRITTEN"},
    {PR_0_VDS_DIFFER, "VDS_DIFFER", P,
     "Main and reserve volume descriptor sequences differ: {text}",
     "Rewrite the reserve sequence from the main one", "REWRITTEN"},
    {PR_0_VDS_BOTH_DAMAGED, "VDS_BOTH_DAMAGED", N,
     "Both volume descriptor sequences are damaged: {text}", nullptr,
     nullptr},
    {PR_0_INTEGRITY_DAMAGED, "INTEGRITY_DAMAGED", P,
     "Integrity sequence (sectors {sector}-{end}): {text}",
     "Record a new integrity descriptor", "FIXED"},
    {PR_0_LVID_OPEN, "LVID_OPEN", P,
     "Logical volume {name} was not closed after its last change",
     "Close it once checked", "CLOSED"},
    {PR_0_FSD_DAMAGED, "FSD_DAMAGED", N,
     "File set descriptor at block {block}: {text}", nullptr, nullptr},
    {PR_0_SPARING_DAMAGED, "SPARING_DAMAGED", P,
     "Sparing table {count} of partition {part} (sector {sector}): {text}",
     "Rewrite it from the sound copy", "REWRITTEN"},
    {PR_0_SPARING_LOST, "SPARING_LOST", N,
     "No sparing table of partition {part} can be read", nullptr, nullptr},
    {PR_0_VAT_ENTRY, "VAT_ENTRY", N,
     "VAT entry {block} names block {have}, outside its partition", nullptr,
     nullptr},
    {PR_0_VAT_COUNTS, "VAT_COUNTS", N,
     "The VAT counts {have} {text}, the tree holds {want}", nullptr, nullptr},
    {PR_0_SPACE_LOST, "SPACE_LOST", P,
     "Partition {part}: its space {text} at block {block} cannot be read",
     "Make it again from the tree", "REMADE"},

    // Entries and extents.
    {PR_1_ENTRY_UNREADABLE, "ENTRY_UNREADABLE", Y,
     "{path}: its entry at block {block} cannot be read ({text})",
     "Detach it", "DETACHED"},
    {PR_1_ENTRY_WRONG, "ENTRY_WRONG", Y,
     "{path}: block {block} holds no file entry ({text})", "Detach it",
     "DETACHED"},
    {PR_1_ENTRY_CHAIN, "ENTRY_CHAIN", Y,
     "{path}: its indirect entries loop or run too long", "Detach it",
     "DETACHED"},
    {PR_1_ENTRY_LAYOUT, "ENTRY_LAYOUT", Y, "{path}: {text}", "Detach it",
     "DETACHED"},
    {PR_1_NEVER_WRITTEN, "NEVER_WRITTEN", P,
     "{path}: its entry at block {block} was never written",
     "Remove the name", "REMOVED"},
    {PR_1_NOT_WRITTEN_SINCE, "NOT_WRITTEN_SINCE", P,
     "{path}: its entry at block {block} was never written since the "
     "volume was opened ({text})",
     "Remove the name", "REMOVED"},
    {PR_1_NO_ENTRY, "NO_ENTRY", P, "{path}: the name names no entry",
     "Remove the name", "REMOVED"},
    {PR_1_AED_DAMAGED, "AED_DAMAGED", Y,
     "{path}: {text}; its extents end before it", "Cut the file there",
     "CUT"},
    {PR_1_EXTENT_OUTSIDE, "EXTENT_OUTSIDE", Y,
     "{path}: its extent of {blocks} lies outside partition {part}",
     "Drop the extent", "DROPPED"},
    {PR_1_INFO_LEN, "INFO_LEN", P,
     "{path}: information length {have} is beyond what its extents hold "
     "({want})",
     "Cut it to {want}", "CUT"},
    {PR_1_DUP_UNIQUE_ID, "DUP_UNIQUE_ID", N,
     "{path}: unique ID {have} is also that of {text}", nullptr, nullptr},
    {PR_1_CROSS_LINKED, "CROSS_LINKED", Y,
     "{path}: shares {blocks} of partition {part} with the {text}",
     "Give it its own copy", "COPIED"},
    {PR_1_CROSS_LINKED_META, "CROSS_LINKED_META", N,
     "{path}: shares {blocks} of partition {part} with the {text}",
     nullptr, nullptr},
    {PR_1_VOLUME_DAMAGED, "VOLUME_DAMAGED", N, "{text}", nullptr, nullptr},

    // Directory entries.
    {PR_2_DIR_DAMAGED, "DIR_DAMAGED", Y,
     "{path}: its directory entries are damaged from byte {have} on",
     "Cut the directory there", "CUT"},
    {PR_2_DIR_UNWRITTEN, "DIR_UNWRITTEN", P,
     "{path}: its directory data from byte {have} on was never written",
     "Cut the directory there", "CUT"},
    {PR_2_DIR_UNREADABLE, "DIR_UNREADABLE", Y,
     "{path}: its directory data at block {block} cannot be read",
     "Cut the directory there", "CUT"},
    {PR_2_FID_TYPE, "FID_TYPE", P, "{path}: its name marks {text}",
     "Fix the mark", "FIXED"},
    {PR_2_BAD_NAME, "BAD_NAME", Y,
     "{path}: the name at byte {have} does not decode",
     "Rename it to {name}", "RENAMED"},
    {PR_2_NO_PARENT, "NO_PARENT", P,
     "{path}: the directory has no parent entry", "Add one", "ADDED"},
    {PR_2_BAD_PARENT, "BAD_PARENT", P,
     "{path}: its parent entry names block {have}, not its parent's "
     "entry at block {want}",
     "Fix it", "FIXED"},
    {PR_2_LINKED_DIR, "LINKED_DIR", Y,
     "{path}: names a directory that is named elsewhere too ({text})",
     "Remove this name", "REMOVED"},

    // Connectivity.
    {PR_3_ORPHAN, "ORPHAN", Y,
     "Entry at block {block} of partition {part} ({text}) is named by no "
     "directory",
     "Move it to /lost+found as {name}", "MOVED"},
    {PR_3_NO_LOST_FOUND, "NO_LOST_FOUND", N,
     "/lost+found cannot be made ({text})", nullptr, nullptr},

    // Link counts.
    {PR_4_LINK_COUNT, "LINK_COUNT", P,
     "{path}: link count is {have}, should be {want}", "Fix it", "FIXED"},

    // Space and counts.
    {PR_5_USED_FREE, "USED_FREE", P,
     "Partition {part}, {blocks}: used by {path} but marked free",
     "Mark in use", "MARKED"},
    {PR_5_LEAKED, "LEAKED", P,
     "Partition {part}, {blocks}: marked used but used by nothing",
     "Free", "FREED"},
    {PR_5_FREE_COUNT, "FREE_COUNT", Q,
     "Partition {part}: the integrity descriptor records {have} free "
     "blocks, its space has {want}",
     "Fix the count", "FIXED"},
    {PR_5_FILE_COUNT, "FILE_COUNT", Q,
     "The integrity descriptor counts {have} files, the tree holds {want}",
     "Fix the count", "FIXED"},
    {PR_5_DIR_COUNT, "DIR_COUNT", Q,
     "The integrity descriptor counts {have} directories, the tree holds "
     "{want}",
     "Fix the count", "FIXED"},
    {PR_5_UNIQUE_ID, "UNIQUE_ID", Q,
     "The next unique ID {have} is not above {want}, the highest in use",
     "Move it on", "FIXED"},
};
// Rows are picked by kTable[code], so they must stand in the enum's order. This compares only the
// number of rows: two swapped rows would still compile and give each code the other's message and
// flags.
static_assert(sizeof(kTable) / sizeof(kTable[0]) == PR_COUNT,
              "one row per problem code");

// The answer read from the terminal: 'y', 'n' or 'a' (yes to all); 'n'
// at the end of the input.
char ask(udfck_report* r) {
  // Only the first character counts, so "Yes" gives 'y'; an empty line or another letter brings
  // the reminder and a new read.
  for (;;) {
    std::fflush(r->out);
    char line[64];
    if (!r->in || !std::fgets(line, sizeof line, r->in)) {
      // Without an input stream, or at its end, nothing is mended unasked; the word also ends the
      // line the question left open.
      std::fputs("no\n", r->out);
      return 'n';
    }
    // tolower is defined only for EOF and unsigned char values, and a plain char may be negative,
    // hence the inner cast.
    char c = static_cast<char>(std::tolower(static_cast<unsigned char>(line[0])));
    if (c == 'y' || c == 'n' || c == 'a') return c;
    std::fputs("Please answer y (yes), n (no) or a (yes to all)? ", r->out);
  }
}

}  // namespace

const udfck_problem_row& udfck_problem_table(udfck_code code) {
  return kTable[code];
}

// Walks the template once. Values put in are not scanned again, so a file name that holds "{text}"
// comes out as it is. The template must not be null, which rules out the question of a row without
// a repair.
std::string udfck_format(const char* message, const udfck_pctx& c) {
  std::string out;
  for (const char* p = message; *p;) {
    if (*p != '{') {
      out += *p++;
      continue;
    }
    const char* close = std::strchr(p, '}');
    if (!close) {
      // A brace that is never closed ends the substitution, and the rest is copied as plain text.
      out += p;
      break;
    }
    std::string field(p + 1, close);
    if (field == "path") out += c.path.empty() ? "/" : c.path;
    else if (field == "text") out += c.text;
    else if (field == "name") out += c.name;
    else if (field == "block") out += std::to_string(c.block);
    else if (field == "end") out += std::to_string(c.end);
    else if (field == "count") out += std::to_string(c.count);
    else if (field == "sector") out += std::to_string(c.sector);
    else if (field == "have") out += std::to_string(c.have);
    else if (field == "want") out += std::to_string(c.want);
    else if (field == "part") out += std::to_string(c.part);
    else if (field == "blocks" || field == "Blocks") {
      // "block 8" or "blocks 8-12" (capitalized for a sentence's start).
      std::string b = c.end > c.block ? "blocks " + std::to_string(c.block) +
                                            "-" + std::to_string(c.end)
                                      : "block " + std::to_string(c.block);
      if (field[0] == 'B') b[0] = 'B';
      out += b;
    }
    else out += "{" + field + "}";
    // An unknown field was put back with its braces, so a misspelt template shows in the output.
    p = close + 1;
  }
  return out;
}

// The message is built first because it may serve as the key, a known key returns before anything
// is counted, and the answer is stored last. Each new fault raises found and either to_fix or
// left, so found stays the sum of to_fix, fixed and left as long as a yes is closed no more than
// once and repeats are not closed at all.
bool udfck_problem(udfck_report* r, udfck_code code, const udfck_pctx& ctx,
                   bool* again) {
  const udfck_problem_row& row = kTable[code];
  std::string message = udfck_format(row.message, ctx);
  // The row's name keeps kinds of fault apart even under equal keys. Where the message stands in
  // for the key, changed numbers make a new fault: a link count of 3 that should be 2, and later
  // one of 4 on the same path, are reported separately.
  std::string key = std::string(row.name) + "\n" +
                    (ctx.key.empty() ? message : ctx.key);
  if (again) *again = false;
  auto seen = r->seen.find(key);
  if (seen != r->seen.end()) {
    if (again) *again = true;
    // The first answer holds even if its repair failed, so the caller may try again but must not
    // count the outcome.
    return seen->second;
  }
  r->found++;
  std::string tag = r->verbose ? std::string(" [") + row.name + "]" : "";

  bool fix = false;
  // Tested before the question is formatted, because these rows have a null question that
  // udfck_format would read.
  if (row.flags & UDFCK_PR_NO_FIX) {
    if (r->mode == UDFCK_MODE_PREEN)
      std::fprintf(r->out, "%s: %s.%s\n", r->device.c_str(), message.c_str(),
                   tag.c_str());
    else
      std::fprintf(r->out, "%s.%s\n", message.c_str(), tag.c_str());
  } else {
    std::string question = udfck_format(row.question, ctx);
    switch (r->mode) {
      case UDFCK_MODE_NO:
        std::fprintf(r->out, "%s.  %s? no%s\n", message.c_str(),
                     question.c_str(), tag.c_str());
        break;
      case UDFCK_MODE_YES:
        std::fprintf(r->out, "%s.  %s? yes%s\n", message.c_str(),
                     question.c_str(), tag.c_str());
        fix = true;
        break;
      case UDFCK_MODE_PREEN:
        if (row.flags & UDFCK_PR_PREEN) {
          // The quiet flag matters only inside the preen branch; the other modes print such a row
          // like any other.
          if (!(row.flags & UDFCK_PR_QUIET) || r->verbose)
            std::fprintf(r->out, "%s: %s.  %s.%s\n", r->device.c_str(),
                         message.c_str(), row.done, tag.c_str());
          fix = true;
        } else {
          std::fprintf(r->out, "%s: %s.%s\n", r->device.c_str(),
                       message.c_str(), tag.c_str());
          // Set only for a repair that exists but is withheld here; a row without a repair never
          // reaches this switch.
          r->needs_yes = true;
        }
        break;
      case UDFCK_MODE_ASK:
        if (r->yes_to_all) {
          std::fprintf(r->out, "%s.  %s? yes%s\n", message.c_str(),
                       question.c_str(), tag.c_str());
          fix = true;
        } else {
          std::fprintf(r->out, "%s.  %s<y>? ", message.c_str(),
                       question.c_str());
          char c = ask(r);
          // An 'a' also mends the current fault, since the next line takes anything but 'n' as a
          // yes.
          if (c == 'a') r->yes_to_all = true;
          fix = c != 'n';
        }
        break;
    }
  }
  // Refusals and faults without a repair are stored too, as false, so later rounds do not print or
  // count them again.
  r->seen.emplace(key, fix);
  if (fix)
    r->to_fix++;
  else
    r->left++;
  return fix;
}

// Closes one yes of udfck_problem; the test keeps the unsigned counter from wrapping below zero.
// With found 3, to_fix 2 and left 1, a call gives to_fix 1, fixed 1 and left 1, still 3 in all.
void udfck_repaired(udfck_report* r) {
  if (r->to_fix) r->to_fix--;
  r->fixed++;
}

// Moves the fault from to_fix to left. Its entry in seen stays a yes, so the same fault met again
// is answered with a yes once more.
void udfck_repair_failed(udfck_report* r, const std::string& why) {
  if (r->to_fix) r->to_fix--;
  r->left++;
  // An empty reason still counts the failure; make_repairs relies on this to print one shared
  // reason for many repairs.
  if (why.empty()) return;
  // The streams are buffered apart, so flushing the report first keeps the reason after the fault
  // it belongs to when both go to one terminal.
  std::fflush(r->out);
  std::fprintf(r->err, "udfck: %s: %s\n", r->device.c_str(), why.c_str());
}
