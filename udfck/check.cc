// The checker's entry: mounting the device, choosing the mode, checking
// its volume structures and each logical volume, and the exit status.
// This is the one unit that touches the library's process-wide state
// (udf_verbose) and the check's library context (its volume sets).
#include <cerrno>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include "udf/disc/udf_disc.h"
#include "udf/disc/udf_session_cache.h"
#include "udf/mount/udf_context.h"
#include "udf/mount/udf_mountdisc.h"
#include "platform/output.h"
#include "udf/volume/udf_volume.h"
#include "udfck/checker.h"
#include "udfck/sequences.h"
#include "udfck/udfck.h"

bool udfck_device::lock_for_writing(std::string* why) {
  if (locked) return true;
  if (!may_write) {
    *why = "the volume is checked only";
    return false;
  }
  if (!disc->recordable || disc->device.read_only) {
    *why = "the device cannot be written";
    return false;
  }
  int error = udf_lock_disc(disc, true);
  if (error) {
    *why = "another program is writing it";
    return false;
  }
  locked = true;
  return true;
}

namespace {

// The logical volumes recorded on `disc`, in the library's order.
std::vector<udf_log_vol*> volumes_of(udf_discinfo* disc) {
  std::vector<udf_log_vol*> out;
  for (udf_volumeset* set = udf_lists_of(disc)->volumesets; set;
       set = set->next) {
    if (set->obsolete) continue;
    for (udf_pri_vol* pv = set->primaries.get(); pv; pv = pv->next.get()) {
      if (!pv->session || pv->session->disc != disc) continue;
      for (udf_log_vol* lv = pv->logvols.get(); lv; lv = lv->next.get())
        out.push_back(lv);
    }
  }
  return out;
}

// Keeps the library quiet while the checker runs: its progress and
// notices are not the checker's report.  Puts udf_verbose back when it
// goes.
struct quiet_library {
  int verbose = udf_verbose;
  quiet_library() { udf_verbose = 0; }
  ~quiet_library() { udf_verbose = verbose; }
};

// The check's own library context, torn down when the check ends.
struct context_deleter {
  void operator()(udf_context* ctx) const { udf_context_destroy(ctx); }
};
using context_ptr = std::unique_ptr<udf_context, context_deleter>;

}  // namespace

int udfck_check(const char* name, const udfck_options& options,
                udfck_result* result) {
  udfck_result local;
  if (!result) result = &local;
  *result = udfck_result();
  quiet_library quiet;
  // Made before the device record, so that it goes after it.
  context_ptr context(udf_context_create());
  if (!context) {
    std::fprintf(options.err, "udfck: cannot check %s: %s\n", name,
                 std::strerror(ENOMEM));
    result->status = UDFCK_EXIT_ERROR;
    return result->status;
  }

  udfck_device dev;
  dev.options = &options;
  dev.name = name;
  dev.report.out = options.out;
  dev.report.err = options.err;
  dev.report.in = options.in;
  dev.report.device = name;
  dev.report.verbose = options.verbose;

  // The free space as recorded is compared with the tree: read at mount.
  udf_discinfo* disc = nullptr;
  int error = udf_mount_disc(context.get(), name,
                             options.range.empty() ? nullptr
                                                   : options.range.c_str(),
                             options.block_size,
                             UDF_MNT_RDONLY | UDF_MNT_SPACE, &disc);
  if (error) {
    std::fprintf(options.err, "udfck: cannot check %s: %s\n", name,
                 std::strerror(error));
    if (disc) udf_dismount_disc(disc);
    result->status = UDFCK_EXIT_ERROR;
    return result->status;
  }
  dev.disc = disc;
  std::vector<udf_log_vol*> volumes =
      disc->num_udf_sessions ? volumes_of(disc) : std::vector<udf_log_vol*>();
  if (volumes.empty()) {
    std::fprintf(options.err, "udfck: no UDF file system found on %s\n",
                 name);
    udf_dismount_disc(disc);
    result->status = UDFCK_EXIT_ERROR;
    return result->status;
  }

  const bool writable = disc->recordable && !disc->device.read_only;
  udfck_mode mode = options.mode;
  if (!options.mode_given) {
    if (!writable) {
      mode = UDFCK_MODE_NO;
    } else if (options.interactive) {
      mode = UDFCK_MODE_ASK;
    } else {
      std::fprintf(options.err,
                   "udfck: %s: repairs need a terminal to ask on; give -n, "
                   "-y or -p\n",
                   name);
      udf_dismount_disc(disc);
      result->status = UDFCK_EXIT_ERROR;
      return result->status;
    }
  }
  if (mode != UDFCK_MODE_NO && !writable) {
    std::fprintf(options.err, "udfck: %s cannot be written; checking only\n",
                 name);
    mode = UDFCK_MODE_NO;
  }
  dev.report.mode = mode;
  dev.may_write = mode != UDFCK_MODE_NO;

  // The volume structures of each session the volumes were read from.
  std::set<udf_session*> sessions;
  for (udf_log_vol* lv : volumes)
    if (lv->primary && lv->primary->session)
      sessions.insert(lv->primary->session);
  // (No heading: as a superblock's faults come before e2fsck's pass 1.)
  // A session that holds a volume which is never written (write-once, or
  // forbidden by its partition or flags) is checked only: its anchors and
  // sequences are that volume's too.
  std::vector<std::unique_ptr<udfck_checker>> checkers;
  for (udf_log_vol* lv : volumes)
    checkers.push_back(lv->broken ? nullptr
                                  : std::make_unique<udfck_checker>(&dev, lv));
  for (udf_session* s : sessions) {
    bool checked_only = false;
    for (size_t i = 0; i < volumes.size(); i++) {
      if (!volumes[i]->primary || volumes[i]->primary->session != s) continue;
      if (checkers[i]) {
        checked_only = checkers[i]->settle_mode(mode) || checked_only;
      } else {
        udfck_checker probe(&dev, volumes[i]);
        checked_only = checked_only || probe.write_once();
      }
    }
    dev.report.mode = checked_only ? UDFCK_MODE_NO : mode;
    udfck_check_sequences(&dev, s);
    dev.report.mode = mode;
  }

  for (size_t i = 0; i < volumes.size(); i++) {
    dev.found_at_start = i == 0 ? 0 : dev.report.found;
    if (!checkers[i]) {
      udfck_pctx c;
      c.text = "a logical volume cannot be used (its descriptors or tables "
               "cannot be read)";
      udfck_problem(&dev.report, PR_1_VOLUME_DAMAGED, c);
      continue;
    }
    checkers[i]->run();
    dev.files += checkers[i]->files();
    dev.directories += checkers[i]->directories();
  }
  checkers.clear();  // before the volumes go

  const char* shown = name;
  FILE* out = options.out;
  if (dev.wrote && mode != UDFCK_MODE_PREEN)
    std::fprintf(out, "\n%s: ***** VOLUME MODIFIED *****\n", shown);
  for (const std::string& line : dev.summaries) std::fputs(line.c_str(), out);
  if (mode != UDFCK_MODE_PREEN) {
    if (dev.report.left || dev.report.to_fix)
      std::fprintf(out, "%s: ***** THE VOLUME STILL HAS FAULTS *****\n",
                   shown);
  } else if (dev.report.needs_yes) {
    std::fprintf(out, "%s: UNEXPECTED INCONSISTENCY; RUN udfck MANUALLY "
                      "(without -p).\n",
                 shown);
  }

  error = udf_dismount_disc(disc);
  if (error && dev.wrote) {
    std::fprintf(options.err, "udfck: %s: writing the repairs: %s\n", name,
                 std::strerror(error));
    dev.errors |= UDFCK_EXIT_ERROR;
  }

  result->found = dev.report.found;
  result->fixed = dev.report.fixed;
  result->left = dev.report.left;
  result->files = dev.files;
  result->directories = dev.directories;
  result->wrote = dev.wrote;
  result->status = dev.errors;
  if (dev.report.fixed) result->status |= UDFCK_EXIT_FIXED;
  if (dev.report.left || dev.report.to_fix) result->status |= UDFCK_EXIT_LEFT;
  return result->status;
}
