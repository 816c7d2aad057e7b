// The volume model's lists, link helpers, integrity defaults and session
// selection: see udf_volume.h.
#include "udf/volume/udf_volume.h"

#include <cerrno>
#include <cstdio>
#include <span>

#include "udf/disc/udf_disc.h"
#include "udf/disc/udf_session_cache.h"
#include "udf/ondisc/udf_tag.h"
#include "platform/output.h"
#include "udf/ondisc/udf_vol_desc.h"

udf_volume_lists* udf_default_lists() {
  static udf_volume_lists lists;
  return &lists;
}

udf_volume_lists* udf_lists_of(const udf_discinfo* disc) {
  void* part = disc->env ? disc->env->volume_env : nullptr;
  return part ? static_cast<udf_volume_lists*>(part) : udf_default_lists();
}

udf_volume_lists* udf_lists_of(const udf_log_vol* log_vol) {
  const udf_pri_vol* primary = log_vol->primary;
  if (!primary || !primary->session || !primary->session->disc)
    return udf_default_lists();
  return udf_lists_of(primary->session->disc);
}

udf_bufcache* udf_bufcache_of(const udf_log_vol* log_vol) {
  return udf_lists_of(log_vol)->bufcache;
}

udf_volumeset* udf_link_volumeset(std::unique_ptr<udf_volumeset> set,
                                  udf_volume_lists* lists) {
  udf_volumeset* s = set.release();
  s->next = lists->volumesets;
  lists->volumesets = s;
  return s;
}

udf_pri_vol* udf_append_primary(udf_volumeset* set,
                                std::unique_ptr<udf_pri_vol> primary) {
  udf_pri_vol* p = primary.get();
  p->volumeset = set;
  if (set->primaries_tail)
    set->primaries_tail->next = std::move(primary);
  else
    set->primaries = std::move(primary);
  set->primaries_tail = p;
  return p;
}

udf_partition* udf_push_partition(udf_volumeset* set,
                                  std::unique_ptr<udf_partition> partition) {
  partition->next = std::move(set->partitions);
  set->partitions = std::move(partition);
  return set->partitions.get();
}

udf_log_vol* udf_push_logvol(udf_pri_vol* primary,
                             std::unique_ptr<udf_log_vol> log_vol) {
  log_vol->primary = primary;
  log_vol->next = std::move(primary->logvols);
  primary->logvols = std::move(log_vol);
  return primary->logvols.get();
}

udf_part_mapping* udf_push_part_mapping(
    udf_log_vol* log_vol, std::unique_ptr<udf_part_mapping> mapping) {
  mapping->next = std::move(log_vol->part_mappings);
  log_vol->part_mappings = std::move(mapping);
  return log_vol->part_mappings.get();
}

udf_mountpoint* udf_push_mountpoint(
    udf_log_vol* log_vol, std::unique_ptr<udf_mountpoint> mountpoint) {
  udf_mountpoint* m = mountpoint.get();
  m->log_vol = log_vol;
  udf_volume_lists* lists = udf_lists_of(log_vol);
  m->next = lists->mountpoints;
  lists->mountpoints = m;
  m->logvol_next = std::move(log_vol->mountpoints);
  log_vol->mountpoints = std::move(mountpoint);
  return m;
}

int udf_logvol_load_space(udf_log_vol* log_vol) {
  if (log_vol->space_pending.load(std::memory_order_acquire)) {
    udf_mutex_guard load(log_vol->space_load_mutex,
                         &log_vol->space_load_mutex_desc,
                         &UDF_SPACE_LOAD_LOCK_TEXTS);
    if (log_vol->space_pending.load(std::memory_order_acquire)) {
      int error = log_vol->space_loader ? log_vol->space_loader(log_vol) : 0;
      log_vol->space_load_error.store(error);
      log_vol->space_pending.store(false, std::memory_order_release);
    }
  }
  // A volume made writable again after a failed read (by the checker,
  // which builds its lists anew from the tree) is served as it is.
  return log_vol->writable ? 0 : log_vol->space_load_error.load();
}

void udf_logvol_integrity_defaults(udf_log_vol* log_vol) {
  log_vol->integrity = 0;
  log_vol->lvid_serial = 1;
  log_vol->num_files = 0;
  log_vol->num_directories = 0;
  log_vol->next_unique_id = 16;
  // NSR02 volumes (descriptor version 2) claim UDF 1.02 to 1.50, NSR03
  // volumes UDF 2.01.
  if (udf_tag_version(log_vol->lvd) == 2) {
    log_vol->min_udf_read = 0x0102;
    log_vol->min_udf_write = 0x0150;
    log_vol->max_udf_write = 0x0150;
  } else {
    log_vol->min_udf_read = 0x0201;
    log_vol->min_udf_write = 0x0201;
    log_vol->max_udf_write = 0x0201;
  }
}

// A row number of the range text: decimal digits only (no sign, no
// blanks).  On success stores the number in *value (values beyond the
// largest row saturate, which selects the same rows) and advances *pos.
static bool parse_row(const char** pos, unsigned* value) {
  const char* p = *pos;
  if (*p < '0' || *p > '9') return false;
  unsigned v = 0;
  for (; *p >= '0' && *p <= '9'; p++)
    if (v < UDF_MAX_SESSIONS) v = v * 10 + static_cast<unsigned>(*p - '0');
  *value = v;
  *pos = p;
  return true;
}

// Marks rows from..to that exist in the table of `num_rows` rows.
static void select_rows(bool* selected, int num_rows, unsigned from,
                        unsigned to) {
  for (unsigned row = from; row <= to && row < static_cast<unsigned>(num_rows);
       row++)
    selected[row] = true;
}

int udf_select_sessions(udf_discinfo* disc, const char* range) {
  // One flag per row of the session table; the table has a fixed size, so
  // the selection needs no allocation that could fail.
  bool selected[UDF_MAX_SESSIONS] = {};
  int num_rows = 0;
  if (disc) {
    num_rows = disc->num_sessions;
    if (num_rows < 0) num_rows = 0;
    if (num_rows > UDF_MAX_SESSIONS) num_rows = UDF_MAX_SESSIONS;
  }
  // Selections are clipped to the table, so "to the last row" is any row
  // number at or beyond it.
  const unsigned last_row = UDF_MAX_SESSIONS;

  const char* pos = range ? range : "";
  unsigned a, b;

  // A leading "-N" names rows 0 to N.
  if (pos[0] == '-') {
    const char* after = pos + 1;
    if (parse_row(&after, &b)) {
      select_rows(selected, num_rows, 0, b);
      pos = after;
    }
  }
  if (*pos == ',') pos++;

  while (*pos) {
    if (!parse_row(&pos, &a)) {
      udf_output(0, UDF_ERR, "UDF range matching : number expected at %s\n",
                 pos);
      return ENOENT;
    }
    if (pos[0] == '-' && pos[1] == '\0') {
      select_rows(selected, num_rows, a, last_row);
      break;
    }
    const char* after = pos + 1;
    if (pos[0] == '-' && parse_row(&after, &b)) {
      select_rows(selected, num_rows, a, b);
      pos = after;
    } else if (*pos == '\0' || *pos == ',') {
      select_rows(selected, num_rows, a, a);
    }
    if (*pos != '\0' && *pos != ',') {
      udf_output(0, UDF_ERR, "UDF range matching : ',' expected at %s\n", pos);
      return ENOENT;
    }
    if (*pos == ',') pos++;
  }

  if (!disc) return 0;

  // Drop the sessions of rows not named, keeping the others in order.
  udf_session** link = &disc->sessions;
  udf_session* prev = nullptr;
  while (udf_session* session = *link) {
    int row = session->session_num;
    if (row >= 0 && row < num_rows && selected[row]) {
      prev = session;
      link = &session->next_session;
      continue;
    }
    udf_output(0, UDF_ERR, "UDF: disabling UDF session %d on request\n", row);
    *link = session->next_session;
    if (disc->sessions_tail == session) disc->sessions_tail = prev;
    if (row >= 0 && row < UDF_MAX_SESSIONS) disc->session_is_udf[row] = 0;
    delete session;
  }
  return 0;
}

// True when the main or the reserve sequence of the session's anchor lies
// in the session's own rows: an anchor whose sequences lie elsewhere
// belongs to a session that was not recorded whole.
static bool session_complete(const udf_discinfo* disc,
                             const udf_session* session) {
  int row = session->session_num;
  if (row < 0 || row >= UDF_MAX_SESSIONS || disc->sector_size <= 0)
    return false;
  int64_t start = disc->session_start[row], end = disc->session_end[row];
  uint64_t ss = static_cast<uint64_t>(disc->sector_size);
  std::span<const uint8_t> anchor(session->anchor);
  for (udf_extent_ad e :
       {udf_avdp_main_vds(anchor), udf_avdp_reserve_vds(anchor)}) {
    int64_t last = e.loc + static_cast<int64_t>((e.len + ss - 1) / ss);
    if (e.len && e.loc >= start && last <= end) return true;
  }
  return false;
}

int udf_select_last_session(udf_discinfo* disc) {
  udf_session* chosen = nullptr;
  for (udf_session* s = disc->sessions; s; s = s->next_session)
    if (session_complete(disc, s)) chosen = s;
  if (!chosen) return -1;
  if (chosen == disc->sessions && !chosen->next_session)
    return chosen->session_num;
  udf_output(1, UDF_OUT,
             "Using UDF session %d, the last complete one of the disc; -r "
             "selects others\n",
             chosen->session_num);
  // Unlink every other session, as a range naming only this one would.
  for (udf_session* s = disc->sessions; s;) {
    udf_session* next = s->next_session;
    if (s != chosen) {
      int row = s->session_num;
      if (row >= 0 && row < UDF_MAX_SESSIONS) disc->session_is_udf[row] = 0;
      delete s;
    }
    s = next;
  }
  chosen->next_session = nullptr;
  disc->sessions = disc->sessions_tail = chosen;
  return chosen->session_num;
}
