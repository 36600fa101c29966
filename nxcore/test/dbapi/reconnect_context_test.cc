// The stamp check of a reconnect: what a base saved against the database
// a target server holds, for a base and for a dictionary.
#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "inc/nxbase.h"
#include "inc/nxdatime.h"
#include "inc/nxerror.h"
#include "inc/nxreconnect.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxrootblock.h"
#include "nxcore/test/dbapi/local_db_fixture.h"

namespace {

using Change = std::function<void(NxAdminStampData&)>;

// These two lie on either side of the stamps of a database created while the test runs, so a saved
// stamp can be made newer or older than the target's at will.
const NxDateTime kLater(2099, 1, 1, 0, 0, 0);
const NxDateTime kEarlier(1999, 1, 1, 0, 0, 0);

// Opens one database together with its dictionary, so the same target can be checked once on
// behalf of the base and once on behalf of the dictionary.
class ReconnectStamps : public nxtest::LocalDbTest {
 protected:
  void SetUp() override {
    LocalDbTest::SetUp();
    ASSERT_EQ(Create("db"), 0);
    ASSERT_EQ(base_.Connect("LOCAL"), 0);
    ASSERT_EQ(base_.Open(NxString("db"), NxOPEN_READ, &dict_, 0), 0);
    ASSERT_NE(base_.GetAdmin(), nullptr);
  }
  void TearDown() override { (void)base_.Close(); }

  // The check of a context of `saver` whose saved stamps are those of
  // `target` with the change, against `target`.
  static int Check(NxBase& saver, NxBase& target, const Change& change) {
    // The saver decides which family of codes the check answers with, the base's or the
    // dictionary's.
    NxBaseReConnectContext context(&saver);
    context.stampData = std::make_unique<NxAdminStampData>();
    // Starting from the target's own stamps makes an unchanged copy match, so whatever the check
    // reports comes from the change alone.
    target.GetAdmin()->GetAdminStampData(*context.stampData);
    change(*context.stampData);
    return context.checkStamps(&target);
  }

  NxBase base_;
};

TEST_F(ReconnectStamps, EachDifferenceHasItsCodeAndATargetAheadPasses) {
  // Each change alters the saved side, so the meaning is reversed: raising a saved stamp or number
  // makes the target look older, lowering it makes the target look ahead. For example, openTid
  // plus 1 means that the base knew a later transaction than the target has. The dictionary reacts
  // only to the version and the creation stamp; the other rows expect 0 for it.
  const struct {
    const char* name;
    Change change;
    int base;        // checked for the database
    int dictionary;  // checked for the dictionary
  } cases[] = {
      {"the same state", [](NxAdminStampData&) {}, 0, 0},
      {"another dictionary version",
       [](NxAdminStampData& s) { s.dictVersInfo.revision = static_cast<u16>(s.dictVersInfo.revision + 1); },
       ERR_NX_FAILOVER_BASE_DICTVERS_MISMATCH, ERR_NX_FAILOVER_DICT_DICTVERS_MISMATCH},
      {"another database", [](NxAdminStampData& s) { s.creationStamp = kEarlier; },
       ERR_NX_FAILOVER_BASE_CREATE_STAMP_MISMATCH, ERR_NX_FAILOVER_DICT_CREATE_STAMP_MISMATCH},
      {"ids handed out there fewer than known", [](NxAdminStampData& s) { s.diskSurrogate.SetHighestValue(); },
       ERR_NX_FAILOVER_BASE_DISK_SURR_MISMATCH, 0},
      {"ids handed out there since", [](NxAdminStampData& s) { s.diskSurrogate.SetNull(); }, 0, 0},
      {"an older open there", [](NxAdminStampData& s) { s.openModifyStamp = kLater; },
       ERR_NX_FAILOVER_BASE_MOD_STAMP_MISMATCH, 0},
      {"an older transaction there", [](NxAdminStampData& s) { s.openTid += 1; },
       ERR_NX_FAILOVER_BASE_TID_MISMATCH, 0},
      {"commits lost by time", [](NxAdminStampData& s) { s.currentModifyStamp = kLater; },
       WRN_NX_FAILOVER_TRANSACTION_LOST, 0},
      {"commits lost by number", [](NxAdminStampData& s) { s.currentTid += 1; },
       WRN_NX_FAILOVER_TRANSACTION_LOST, 0},
      {"a target ahead",
       [](NxAdminStampData& s) {
         // Both saved times are moved back, so the target is newer in each, and a newer target
         // passes.
         s.openModifyStamp = kEarlier;
         s.currentModifyStamp = kEarlier;
       },
       0, 0},
      // The first difference decides.
      {"another database and commits lost",
       [](NxAdminStampData& s) {
         s.creationStamp = kEarlier;
         // Alone this would give the lost transaction warning; the creation stamp is compared
         // earlier, so its error is the one returned.
         s.currentTid += 1;
       },
       ERR_NX_FAILOVER_BASE_CREATE_STAMP_MISMATCH, ERR_NX_FAILOVER_DICT_CREATE_STAMP_MISMATCH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.base, Check(base_, base_, c.change));
    // Only the saver changes; the target stays base_ in both checks.
    EXPECT_EQ(c.dictionary, Check(dict_, base_, c.change));
  }
}

}  // namespace
