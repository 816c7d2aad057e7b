// Dumps of the volume tree; see udf_dump_volume.h.
#include "udf/volume/udf_dump_volume.h"

#include <cstring>
#include <string>

#include "udf/disc/udf_session_cache.h"
#include "udf/ondisc/ecma167.h"
#include "udf/ondisc/udf_dump.h"
#include "udf/ondisc/udf_endian.h"
#include "udf/ondisc/udf_tag.h"
#include "platform/output.h"
#include "udf/ondisc/udf_vol_desc.h"

using bytes = std::span<const uint8_t>;

namespace {

// The identifier text of the regid at `off` of `desc`: its 23 identifier
// bytes up to the first zero byte (regids are not zero-terminated on the
// medium).
std::string regid_text(bytes desc, size_t off) {
  bytes id = udf_subspan(desc, off + REGID_OFF_ID, UDF_REGID_ID_SIZE);
  // A descriptor too short to hold the whole identifier gives an empty string, so the text never
  // comes from a partly present field.
  if (id.size() < UDF_REGID_ID_SIZE) return {};
  const void* nul = std::memchr(id.data(), 0, id.size());
  // An identifier that fills all 23 bytes has no zero byte and is taken whole; four characters
  // followed by zeros give n = 4.
  size_t n = nul ? static_cast<const uint8_t*>(nul) - id.data() : id.size();
  return std::string(reinterpret_cast<const char*>(id.data()), n);
}

const char* mapping_type_name(int type) {
  switch (type) {
    case UDF_PART_MAP_BROKEN:
      return "bad partition";
    case UDF_PART_MAP_PHYS:
      return "direct";
    case UDF_PART_MAP_VIRTUAL:
      return "virtual partition";
    case UDF_PART_MAP_SPARABLE:
      return "sparable";
    case UDF_PART_MAP_META:
      return "metadata only";
  }
  // The type is a plain int, so a value outside the cases above still needs a printable text.
  return "unknown";
}

// Prints one logical volume beneath its primary volume. The mapping list was built by pushing at
// the head, so an LVD with maps 0, 1 and 2 is shown as 2, 1, 0.
void dump_logvol(const udf_log_vol* lv, const udf_output_sink* out) {
  bytes lvd = lv->lvd;
  udf_output_to(out, 0, UDF_OUT, "%s", "\t\tcontains logical volume ");
  // The name is decoded with the LVD's own character set, whereas udf_volume_name uses the PVD's.
  udf_dump_dstring(nullptr, udf_subspan(lvd, LVD_OFF_LV_ID, LVD_LV_ID_SIZE),
                   udf_subspan(lvd, LVD_OFF_DESC_CHARSET, UDF_CHARSPEC_SIZE),
                   out);
  udf_output_to(out, 0, UDF_OUT, "\n");
  // A broken volume ends here, with its name shown but none of its mappings.
  if (lv->broken) {
    udf_output_to(out, 0, UDF_OUT, "%s", "\t\t\tBROKEN\n");
    return;
  }
  for (const udf_part_mapping* m = lv->part_mappings.get(); m;
       m = m->next.get()) {
    udf_output_to(out, 0, UDF_OUT, "\t\t\tmapping %d on %d as %s recording",
                  m->vpart_num, m->part_num, mapping_type_name(m->type));
    if (m->data_part) udf_output_to(out, 0, UDF_OUT, "%s", " data");
    if (m->metadata_part) udf_output_to(out, 0, UDF_OUT, "%s", " metadata");
    if (!m->data_part && !m->metadata_part)
      udf_output_to(out, 0, UDF_OUT, "%s", " nothing");
    udf_output_to(out, 0, UDF_OUT, "\n");
  }
}

// Prints one volume set: its partitions by number, then each primary volume with its logical
// volumes. The set must have at least one primary, because the first PVD is read without a check;
// udf_dump_volumesets skips sets that have none.
void dump_volumeset(const udf_volumeset* set, const udf_output_sink* out) {
  bytes first_pvd = set->primaries->pvd;
  bytes charset = udf_subspan(first_pvd, PVD_OFF_DESC_CHARSET,
                              UDF_CHARSPEC_SIZE);
  // Taken from the first primary only, and reused below as the total in every primary's "part
  // n/total".
  int max_vol = get_le16(first_pvd, PVD_OFF_MAX_VOL_SEQ_NUM);
  udf_output_to(out, 0, UDF_OUT, "%s", "Volume set ");
  udf_dump_dstring(nullptr,
                   udf_subspan(first_pvd, PVD_OFF_VOLSET_ID,
                               PVD_VOLSET_ID_SIZE),
                   charset, out);
  udf_output_to(out, 0, UDF_OUT, " (%d volume%s) ", max_vol,
                max_vol > 1 ? "s" : "");
  udf_output_to(out, 0, UDF_OUT, "with %d partition%s\n", set->num_partitions,
                set->num_partitions == 1 ? "" : "s");

  // Walking the numbers instead of the list gives ascending order and exposes gaps: with PDs
  // numbered 0 and 2, num_partitions is 3 and number 1 is reported as unknown.
  for (int num = 0; num < set->num_partitions; num++) {
    const udf_partition* found = nullptr;
    for (const udf_partition* p = set->partitions.get(); p && !found;
         p = p->next.get())
      if (get_le16(p->pd, PD_OFF_PART_NUM) == num) found = p;
    if (!found) {
      udf_output_to(out, 0, UDF_OUT, "\tUnknown partition %d [unknown]\n", num);
      continue;
    }
    // A partition without a session is still listed, with an empty device name and session 0.
    const udf_session* s = found->session;
    // Start and length come straight from the PD and are in sectors, unlike part_offset and
    // part_length, which are in bytes.
    udf_output_to(out, 0, UDF_OUT,
                  "\tPartition number %d at device `%s' session %d from "
                  "sector %d(+%d) for %d sectors\n",
                  num, s && s->disc ? s->disc->device.name.c_str() : "",
                  s ? s->session_num : 0,
                  static_cast<int>(get_le32(found->pd, PD_OFF_START)), 0,
                  static_cast<int>(get_le32(found->pd, PD_OFF_LENGTH)));
  }

  // Primaries appear in the order they were found, which need not follow their volume sequence
  // numbers.
  for (const udf_pri_vol* pv = set->primaries.get(); pv; pv = pv->next.get()) {
    bytes pvd = pv->pvd;
    udf_output_to(out, 0, UDF_OUT, "%s", "\tPrimary volume ");
    udf_dump_dstring(nullptr, udf_subspan(pvd, PVD_OFF_VOL_ID, PVD_VOL_ID_SIZE),
                     udf_subspan(pvd, PVD_OFF_DESC_CHARSET, UDF_CHARSPEC_SIZE),
                     out);
    udf_output_to(out, 0, UDF_OUT, " (part %d/%d) ",
                  get_le16(pvd, PVD_OFF_VOL_SEQ_NUM), max_vol);
    udf_output_to(out, 0, UDF_OUT, "created by implementator `%s' ",
                  regid_text(pvd, PVD_OFF_IMPL_ID).c_str());
    // The application identifier is optional in the output: an empty one drops the whole phrase,
    // while the implementation identifier is printed even when empty.
    std::string app = regid_text(pvd, PVD_OFF_APP_ID);
    if (!app.empty())
      udf_output_to(out, 0, UDF_OUT, "by/for application `%s' ", app.c_str());
    udf_output_to(out, 0, UDF_OUT, "\n");
    for (const udf_log_vol* lv = pv->logvols.get(); lv; lv = lv->next.get())
      dump_logvol(lv, out);
    udf_output_to(out, 0, UDF_OUT, "\n");
  }
}

}  // namespace

void udf_dump_volumesets(const udf_output_sink* out,
                         const udf_volume_lists* lists) {
  udf_output_to(out, 0, UDF_OUT, "%s", "UDF volume sets marked alive :\n");
  for (const udf_volumeset* set = lists->volumesets; set; set = set->next) {
    // Besides hiding superseded sets, this keeps the precondition of dump_volumeset that a first
    // primary exists.
    if (set->obsolete || !set->primaries) continue;
    dump_volumeset(set, out);
  }
  udf_output_to(out, 0, UDF_OUT, "\n");
}

void udf_dump_disc(const udf_discinfo* disc, const udf_output_sink* out) {
  if (!disc) return;
  udf_output_to(out, 0, UDF_OUT, "\nUDF Dump of disc in device %s\n",
                disc->device.name.c_str());
  udf_output_to(out, 0, UDF_OUT, "%s", "UDF sessions : ");
  // The row count is clamped to the table, so a count of 120 reads 100 rows and a negative one
  // reads none.
  int rows = disc->num_sessions;
  if (rows > UDF_MAX_SESSIONS) rows = UDF_MAX_SESSIONS;
  if (rows < 0) rows = 0;
  for (int row = 0; row < rows; row++)
    udf_output_to(out, 0, UDF_OUT, "%s",
                  disc->session_is_udf[row] ? "Yes " : "No ");
  udf_output_to(out, 0, UDF_OUT, "%s", "\n\n");
  // The anchors are shown only from verbosity 2 on.
  if (udf_verbose <= 1) return;
  // This list holds just the UDF sessions, so the row numbers printed may skip rows marked "No"
  // above.
  for (const udf_session* s = disc->sessions; s; s = s->next_session) {
    int row = s->session_num;
    // The session number indexes a fixed table, so one outside 0 to 99 is printed as it stands
    // with a start of 0.
    int64_t start =
        row >= 0 && row < UDF_MAX_SESSIONS ? disc->session_start[row] : 0;
    udf_output_to(out, 0, UDF_OUT,
                  "UDF session %d (lba %d + %d sectors) anchor dump : \n", row,
                  static_cast<int>(start), static_cast<int>(s->session_length));
    // The session keeps only the first 32 bytes of the anchor, the tag and the two sequence
    // extents, so the dump has no more than that to work from.
    udf_dump_descriptor(s->anchor, out);
  }
}

void udf_dump_logvol_name(const char* label, const udf_log_vol* log_vol,
                          const udf_output_sink* out) {
  // A logical volume without an owner passes an empty PVD. The call below goes to the overload
  // taking descriptor bytes, not back to this function.
  bytes pvd = log_vol->primary ? bytes(log_vol->primary->pvd) : bytes();
  udf_dump_logvol_name(label, pvd, log_vol->lvd, out);
}

void udf_dump_vat(const udf_part_mapping* mapping, const udf_output_sink* out) {
  // The UDF 2.00 form keeps its entries after the header; the old form's
  // table starts the file.
  bytes file(mapping->vat_buf);
  // The form is not stored in the mapping but follows from where its table begins: at the first
  // byte of the file for the old form, further in when a header precedes it.
  bool has_header = mapping->vat.data() != file.data();
  udf_vat vat;
  // The file is parsed again from vat_buf, with the file type telling the parser which form to
  // expect; if that fails, only the form is reported.
  if (udf_parse_vat(file, has_header ? UDF_ICB_FILETYPE_VAT : 0, &vat) != 0) {
    udf_output_to(out, 0, UDF_OUT, "\tVAT table: %s UDF 2.00 format\n",
                  has_header ? "post" : "pre");
    return;
  }
  udf_dump_vat(vat, out);
}
