// Logical volume mounting: the walk over a disc's logical volumes, the
// supporting tables and the file sets' directories; see udf_mount.h.
#include "udf/mount/udf_mount.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>

#include "udf/disc/udf_session_cache.h"
#include "udf/file/udf_free_space.h"
#include "udf/file/udf_node.h"
#include "udf/file/udf_space_rebuild.h"
#include "udf/mount/udf_metadata.h"
#include "udf/mount/udf_vat.h"
#include "udf/ondisc/ecma167.h"
#include "platform/output.h"
#include "udf/ondisc/udf_vol_desc.h"
#include "udf/volume/udf_dump_volume.h"
#include "udf/volume/udf_fileset.h"
#include "udf/volume/udf_integrity.h"
#include "udf/volume/udf_sparing.h"
#include "udf/volume/udf_translate.h"
#include "udf/volume/udf_writable.h"

namespace {

// Builds the directory node of `icb` for mountpoint `mp`; none when the
// ICB is empty or its entry cannot be read.
udf_node* directory_node(udf_mountpoint* mp, const udf_ad& icb,
                         const char* name) {
  if (icb.len == 0) return nullptr;
  udf_node* node = nullptr;
  if (create_anon_udf_node(mp->log_vol, {}, icb, name, &node) || !node)
    return nullptr;
  node->mountpoint = mp;
  node->attr.uid = static_cast<uint32_t>(-1);
  node->attr.gid = static_cast<uint32_t>(-1);
  node->attr.mode = 040777;
  hash_udf_node(node);
  return node;
}

}  // namespace

// ---------------------------------------------------------------------------
// The steps that need nodes

int udf_retrieve_supporting_tables(udf_log_vol* lv) {
  for (udf_part_mapping* m = lv->part_mappings.get(); m; m = m->next.get()) {
    udf_partition* partition = nullptr;
    udf_logvol_vpart_to_partition(lv, m->vpart_num, nullptr, &partition);
    udf_output(2, UDF_OUT, "\tFor partition mapping %d->%d\n", m->vpart_num,
               m->part_num);
    switch (m->type) {
      case UDF_PART_MAP_VIRTUAL:
        udf_search_vat(lv, m, partition);
        break;
      case UDF_PART_MAP_SPARABLE:
        udf_load_sparing_table(lv, m);
        break;
      default:
        break;
    }
  }
  // A metadata partition is read through the mapping beneath it, whose
  // tables (a VAT) must be there first.
  for (udf_part_mapping* m = lv->part_mappings.get(); m; m = m->next.get()) {
    if (m->type != UDF_PART_MAP_META) continue;
    udf_output(2, UDF_OUT, "\tFor metadata partition mapping %d->%d\n",
               m->vpart_num, m->part_num);
    udf_load_metadata_partition(lv, m, &m->meta_writable);
  }
  udf_output(2, UDF_OUT, "\n");
  return lv->broken ? EIO : 0;
}

int udf_retrieve_fileset_descriptors(udf_log_vol* lv) {
  int result = udf_read_fileset_sequence(lv);

  for (udf_mountpoint* mp = lv->mountpoints.get(); mp;
       mp = mp->logvol_next.get()) {
    if (!mp->rootdir_node)
      mp->rootdir_node =
          directory_node(mp, udf_fsd_root_icb(mp->fsd), "Rootdir");
    if (!mp->streamdir_node)
      mp->streamdir_node =
          directory_node(mp, udf_fsd_streamdir_icb(mp->fsd), "Streamdir");
  }
  return result;
}

// ---------------------------------------------------------------------------
// Per disc

int udf_retrieve_logvol_dependencies(udf_discinfo* disc, int mnt_flags) {
  // What the caller asked for, before the walk marks volumes read-only.
  const bool writing_asked =
      !(mnt_flags & UDF_MNT_RDONLY) && !(mnt_flags & UDF_MNT_FORCE);
  for (udf_volumeset* set = udf_lists_of(disc)->volumesets; set;
       set = set->next) {
    if (set->obsolete) continue;
    for (udf_pri_vol* pv = set->primaries.get(); pv; pv = pv->next.get()) {
      if (!pv->session || pv->session->disc != disc) continue;
      for (udf_log_vol* lv = pv->logvols.get(); lv; lv = lv->next.get()) {
        if (udf_verbose) {
          udf_dump_logvol_name("\t\tLogical volume ", lv);
        }
        // A logical volume refused when its LVD was merged (a block size
        // that does not fit the sectors) has nothing that can be read.
        if (lv->broken) continue;
        udf_output(1, UDF_OUT, "\t\t\tintegrity\n");
        int integrity = udf_retrieve_logvol_integrity(lv);
        udf_output(1, UDF_OUT, "\t\t\tsupporting tables\n");
        int result = udf_retrieve_supporting_tables(lv);
        if (integrity) {
          udf_output(0, UDF_OUT,
                     "\t\t\t*** marked read-only due to logvol integrity "
                     "error ***\n");
          mnt_flags |= UDF_MNT_RDONLY;
        }
        if (lv->integrity == 0) {
          udf_output(0, UDF_OUT,
                     "\t\t\t*** marked read-only due to open logical volume "
                     "   ***\n");
          mnt_flags |= UDF_MNT_RDONLY;
          if (writing_asked && integrity == 0)
            udf_dump_logvol_name(
                "UDF: the logical volume was not closed after its last "
                "change; mounted read-only (-F mounts it writable anyway): ",
                lv, udf_output_err());
        }
        udf_output(1, UDF_OUT, "\t\t\tfileset(s)\n");
        if (result == 0) result = udf_retrieve_fileset_descriptors(lv);
        udf_output(1, UDF_OUT, "\t\t\tchecking writable filesets\n");
        if (result == 0) udf_check_writable_filesets(lv, mnt_flags);
        udf_output(1, UDF_OUT, "\t\t\tused/freed space tables\n");
        if (result == 0) {
          // Read on first need (a change, a space report, a sync); at
          // mount only when asked, or when the mount dumps what it reads.
          // Its failures make the volume read-only, nothing more.
          lv->space_loader = udf_retrieve_space_tables;
          lv->space_pending.store(true);
          if ((mnt_flags & UDF_MNT_SPACE) || udf_verbose > 1)
            udf_logvol_load_space(lv);
        }
        // A forced mount of an open volume: nothing may be handed out
        // before its free space agrees with its tree.
        if (result == 0) udf_recover_open_logvol(lv);
        if (result) lv->broken = true;
      }
    }
  }
  return 0;
}
