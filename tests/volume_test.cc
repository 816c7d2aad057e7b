// Session selection, the integrity defaults and the volume tree's links.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/output_capture.h"
#include "udf/disc/udf_disc.h"
#include "udf/disc/udf_session_cache.h"
#include "udf/volume/udf_volume.h"

namespace {

// A disc with a session table of `rows` rows and a udf_session for each
// row whose bit is set in `session_rows`, appended in row order.
struct FakeDisc {
  // Each session's disc pointer refers to this member, so a FakeDisc has to stay where it was
  // built; a copy's sessions would still point into the first object.
  udf_discinfo disc;
  FakeDisc(int rows, uint32_t session_rows) {
    disc.num_sessions = rows;
    for (int row = 0; row < rows; row++) {
      // Rows without a bit get no session object, but they still count in num_sessions. With 5
      // rows and 0x15 (binary 10101) the list holds sessions 0, 2 and 4.
      if (!(session_rows & (1u << row))) continue;
      auto* s = new udf_session();
      s->disc = &disc;
      s->session_num = row;
      if (disc.sessions_tail)
        disc.sessions_tail->next_session = s;
      else
        disc.sessions = s;
      disc.sessions_tail = s;
      disc.session_is_udf[row] = 1;
      disc.num_udf_sessions++;
    }
  }
  ~FakeDisc() {
    // The head moves on before the delete because next_session cannot be read once the session is
    // freed. Only sessions still linked at this point are released here.
    while (udf_session* s = disc.sessions) {
      disc.sessions = s->next_session;
      delete s;
    }
  }
  // Follows the links from the head, so the result shows the list's order as well as its members.
  std::vector<int> rows() const {
    std::vector<int> r;
    for (udf_session* s = disc.sessions; s; s = s->next_session)
      r.push_back(s->session_num);
    return r;
  }
};

struct RangeCase {
  const char* range;
  uint32_t session_rows;  // rows of a 5-row table that have a session
  int rc;
  // Session numbers expected in the list afterwards, in list order. When a text is refused this is
  // the full starting set.
  std::vector<int> kept;
  const char* stderr_text;  // all of stderr
};

TEST(SessionSelectionTest, RangeTable) {
  // In "-3,5,7" the open start covers rows 0 to 3, while 5 and 7 lie past the last row, 4, so only
  // session 4 is dropped. A trailing comma is accepted, but an empty item between commas is not.
  // The reversed range "2-1" is valid and selects nothing.
  const RangeCase cases[] = {
      {"-3,5,7", 0x1F, 0, {0, 1, 2, 3},
       "UDF: disabling UDF session 4 on request\n"},
      {"2-", 0x1F, 0, {2, 3, 4},
       "UDF: disabling UDF session 0 on request\n"
       "UDF: disabling UDF session 1 on request\n"},
      {"6-", 0x03, 0, {},
       "UDF: disabling UDF session 0 on request\n"
       "UDF: disabling UDF session 1 on request\n"},
      {"1-3", 0x1F, 0, {1, 2, 3},
       "UDF: disabling UDF session 0 on request\n"
       "UDF: disabling UDF session 4 on request\n"},
      {"0,4", 0x1F, 0, {0, 4},
       "UDF: disabling UDF session 1 on request\n"
       "UDF: disabling UDF session 2 on request\n"
       "UDF: disabling UDF session 3 on request\n"},
      // Only rows that have a session are reported.
      {"-1,3", 0x15, 0, {0}, "UDF: disabling UDF session 2 on request\n"
                             "UDF: disabling UDF session 4 on request\n"},
      {"4,", 0x1F, 0, {4},
       "UDF: disabling UDF session 0 on request\n"
       "UDF: disabling UDF session 1 on request\n"
       "UDF: disabling UDF session 2 on request\n"
       "UDF: disabling UDF session 3 on request\n"},
      {"-0,2-1", 0x03, 0, {0}, "UDF: disabling UDF session 1 on request\n"},
      // Numbers far beyond the table select nothing beyond it.
      {"1-99999999999999999999", 0x1F, 0, {1, 2, 3, 4},
       "UDF: disabling UDF session 0 on request\n"},
      {"99999999999999999999", 0x01, 0, {},
       "UDF: disabling UDF session 0 on request\n"},
      // Refused texts drop nothing.
      {"x", 0x1F, ENOENT, {0, 1, 2, 3, 4},
       "UDF range matching : number expected at x\n"},
      {"3;4", 0x1F, ENOENT, {0, 1, 2, 3, 4},
       "UDF range matching : ',' expected at ;4\n"},
      {"-", 0x1F, ENOENT, {0, 1, 2, 3, 4},
       "UDF range matching : number expected at -\n"},
      {"-3-", 0x1F, ENOENT, {0, 1, 2, 3, 4},
       "UDF range matching : number expected at -\n"},
      {"1-x", 0x1F, ENOENT, {0, 1, 2, 3, 4},
       "UDF range matching : ',' expected at -x\n"},
      {"1,,2", 0x1F, ENOENT, {0, 1, 2, 3, 4},
       "UDF range matching : number expected at ,2\n"},
      // A number is decimal digits: no sign, no blanks.
      {"+1", 0x1F, ENOENT, {0, 1, 2, 3, 4},
       "UDF range matching : number expected at +1\n"},
      {"1, 2", 0x1F, ENOENT, {0, 1, 2, 3, 4},
       "UDF range matching : number expected at  2\n"},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.range);
    // Selection unlinks sessions and clears flags, so each case needs a newly built disc.
    FakeDisc fd(5, c.session_rows);
    int before = fd.disc.num_udf_sessions;
    OutputCapture output(OutputCapture::kInstall);
    // A text such as "3;4" starts with a valid number and still must leave the list whole, so the
    // text has to be checked to its end before the first session is dropped.
    int rc = udf_select_sessions(&fd.disc, c.range);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(fd.rows(), c.kept);
    EXPECT_EQ(output.err_text(), c.stderr_text);
    EXPECT_EQ(output.out_text(), "");
    // The count stays at its old value even when sessions are dropped, so it can't be used as the
    // length of the list.
    EXPECT_EQ(fd.disc.num_udf_sessions, before);
    for (int row = 0; row < 5; row++) {
      bool kept = false;
      for (int k : c.kept) kept |= k == row;
      // A row's flag must be 1 only if the row was selected and had a session to begin with;
      // dropping a session also clears its flag.
      EXPECT_EQ(fd.disc.session_is_udf[row],
                kept && (c.session_rows & (1u << row)) ? 1 : 0)
          << "row " << row;
    }
    // The tail still names the last session (or none).
    udf_session* last = fd.disc.sessions;
    while (last && last->next_session) last = last->next_session;
    // For "6-" the list ends up empty, so both head and tail must be null. A stale tail would make
    // a later append write through a session no longer in the list.
    EXPECT_EQ(fd.disc.sessions_tail, last);
  }
}

TEST(SessionSelectionTest, WithoutDiscOnlyChecksTheText) {
  OutputCapture output(OutputCapture::kInstall);
  // An accepted text prints nothing without a disc: the output compared at the end holds only the
  // message from the second call.
  EXPECT_EQ(udf_select_sessions(nullptr, "-3,5,7-"), 0);
  EXPECT_EQ(udf_select_sessions(nullptr, "3;4"), ENOENT);
  EXPECT_EQ(output.err_text(), "UDF range matching : ',' expected at ;4\n");
}

TEST(VolumeModelTest, IntegrityDefaultsFollowTheLvdVersion) {
  struct {
    uint16_t version;
    uint16_t min_read, min_write, max_write;
  } cases[] = {{2, 0x0102, 0x0150, 0x0150},
               {3, 0x0201, 0x0201, 0x0201},
               {0, 0x0201, 0x0201, 0x0201}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.version);
    udf_log_vol lv;
    lv.lvd.assign(512, 0);
    // Bytes 2 and 3 of a descriptor tag hold its version, low byte first. The high byte stays zero
    // from the assign, which is enough for the versions 0, 2 and 3 used here.
    lv.lvd[2] = static_cast<uint8_t>(c.version);
    // These starting values all differ from the expected defaults, so a field the call failed to
    // reset would be noticed.
    lv.integrity = 1;
    lv.lvid_serial = 9;
    lv.num_files = 5;
    lv.num_directories = 6;
    lv.next_unique_id = 1234;
    udf_logvol_integrity_defaults(&lv);
    EXPECT_EQ(lv.integrity, 0);
    EXPECT_EQ(lv.lvid_serial, 1);
    EXPECT_EQ(lv.num_files, 0u);
    EXPECT_EQ(lv.num_directories, 0u);
    EXPECT_EQ(lv.next_unique_id, 16u);
    // Revisions are written as hex digits, 0x0150 being 1.50. Of the versions tried only 2 gets
    // the older set; 0 gets the same values as 3.
    EXPECT_EQ(lv.min_udf_read, c.min_read);
    EXPECT_EQ(lv.min_udf_write, c.min_write);
    EXPECT_EQ(lv.max_udf_write, c.max_write);
  }
}

TEST(VolumeModelTest, LinksKeepOrderAndOwners) {
  udf_volumeset set;
  udf_pri_vol* p1 = udf_append_primary(&set, std::make_unique<udf_pri_vol>());
  udf_pri_vol* p2 = udf_append_primary(&set, std::make_unique<udf_pri_vol>());
  // The set takes ownership, and the returned raw pointers stay usable as long as it lives.
  EXPECT_EQ(set.primaries.get(), p1);  // primaries keep their order
  EXPECT_EQ(p1->next.get(), p2);
  EXPECT_EQ(set.primaries_tail, p2);
  EXPECT_EQ(p2->volumeset, &set);

  udf_log_vol* lv = udf_push_logvol(p1, std::make_unique<udf_log_vol>());
  EXPECT_EQ(lv->primary, p1);
  for (int i = 0; i < 3; i++) {
    auto m = std::make_unique<udf_part_mapping>();
    m->vpart_num = i;
    // Each push goes to the front, so adding 0, 1, 2 reads back as 2, 1, 0.
    udf_push_part_mapping(lv, std::move(m));
  }
  std::vector<int> order;
  for (udf_part_mapping* m = lv->part_mappings.get(); m; m = m->next.get())
    order.push_back(m->vpart_num);
  EXPECT_EQ(order, (std::vector<int>{2, 1, 0}));  // last map first

  // The default lists outlive this test, so the old head is kept to be put back at the end.
  udf_mountpoint* saved = udf_default_lists()->mountpoints;
  udf_mountpoint* a = udf_push_mountpoint(lv, std::make_unique<udf_mountpoint>());
  udf_mountpoint* b = udf_push_mountpoint(lv, std::make_unique<udf_mountpoint>());
  EXPECT_EQ(udf_default_lists()->mountpoints, b);
  // A mountpoint sits in two chains: next is a plain pointer in the shared list, while logvol_next
  // owns the following mountpoint of the same logical volume.
  EXPECT_EQ(b->next, a);
  EXPECT_EQ(lv->mountpoints.get(), b);
  EXPECT_EQ(b->logvol_next.get(), a);
  EXPECT_EQ(a->log_vol, lv);
  // Both mountpoints are owned through the set and die with it, so the shared list must stop
  // pointing at them first. The checks above are EXPECTs, which do not return early, so this line
  // is reached even if one fails.
  udf_default_lists()->mountpoints = saved;  // the set is freed below
}

TEST(VolumeModelTest, LongChainsAreFreedWithoutDeepRecursion) {
  // Partition maps come from the medium; a logical volume with very many
  // of them must not exhaust the stack when its mappings are replaced.
  auto lv = std::make_unique<udf_log_vol>();
  for (int i = 0; i < 1000000; i++)
    udf_push_part_mapping(lv.get(), std::make_unique<udf_part_mapping>());
  // Left to the default destructors, a chain of unique_ptr links nests one destructor call per
  // node, here a million deep. The chain has to be taken apart in a loop, and a failure would show
  // as a crash rather than a failed check.
  lv.reset();
  SUCCEED();
}

}  // namespace
