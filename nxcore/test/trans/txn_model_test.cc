// Transaction model specifications and descriptions, and the keys that
// shape a resource: read per database or once per process.
#include <gtest/gtest.h>

#include <string>

#include "inc/nxconfig.h"
#include "inc/nxlock.h"
#include "inc/nxlockdesc.h"
#include "inc/nxtransaction.h"
#include "inc/nxtxnmodel.h"
#include "inc/nxwatch.h"
#include "nxcore/test/trans/config_fixture.h"
#include "nxcore/trans/txn_settings.h"

namespace {

// Checks how transaction model flags are composed, how a description is derived from a
// specification, and how configuration keys are turned into settings. A specification combines the
// caller's flags with marks for the default lock and watch it holds; a description takes over
// those flags and gives each default an owner. The settings tests write keys globally or under one
// database and read them back through nx_trans. Some settings are kept after their first read, so
// a test that changes such a key must call ForgetOnceReadSettings before the new value shows.
TEST(TransactionModel, TheOdmgSpecificationMarksTheDefaultsItHolds) {
  const struct {
    bool lock;
    bool watch;
    unsigned flags;
    unsigned expected;
  } cases[] = {
      {true, false, 0, NX_TXN_PROPS_ODMG_LOCK},
      {false, true, 0, NX_TXN_PROPS_ODMG_WATCH},
      {true, true, NX_TXN_PROPS_NO_LOST_UPDATES, 0x1000Cu},
      {false, false, NX_TXN_PROPS_ODMG_LOCK, NX_TXN_PROPS_ODMG_LOCK},  // passed in as given
  };
  for (const auto& c : cases) {
    NxODMG_ModellSpec spec(c.flags,
                           c.lock ? new NxLockSpec(NxLK_READvWRITE, NxFLAT) : nullptr,
                           c.watch ? new NxWatchSpec(NxWATCH_UPDATE, NxFLAT) : nullptr);
    EXPECT_EQ(spec.GetFlags(), c.expected);
    EXPECT_EQ(spec.cast2NxODMG_ModellSpec(), &spec);
  }
  NxTransactionModelSpec plain(0);
  // The cast doubles as a type test: a plain specification answers null, so callers must check the
  // result.
  EXPECT_EQ(plain.cast2NxODMG_ModellSpec(), nullptr);
}

TEST(TransactionModel, EachSetterSetsAndClearsItsOwnBit) {
  using Setter = int (NxTransactionModelSpec::*)(unsigned short);
  // Each row pairs a setter with the one bit it may touch.
  const struct {
    Setter set;
    unsigned bit;
  } cases[] = {
      {&NxTransactionModelSpec::SetOptimistic, 0x10000},
      {&NxTransactionModelSpec::SetSaveFilterForReconnect, 0x100},
      {&NxTransactionModelSpec::DisableShadowIndexes, 0x20},
      {&NxTransactionModelSpec::DisableImplicitNesting, 0x10},
      {&NxTransactionModelSpec::DisableLockAndWatchCounting, 0x02},
      {&NxTransactionModelSpec::EnableStartStampRetrieval, 0x20000},
      {&NxTransactionModelSpec::EnableTimeStampRetrievalInMS, 0x40000},
  };
  for (const auto& c : cases) {
    // The top and bottom bits belong to none of the setters, so one that overwrote the whole word
    // would lose them. For SetOptimistic the flags go from 0x80000001 to 0x80010001 and back.
    NxTransactionModelSpec spec(0x80000001u);
    // Any nonzero argument means on; 7 would leave stray low bits if it were merged in as it is.
    EXPECT_EQ((spec.*c.set)(7), 0);
    EXPECT_EQ(spec.GetFlags(), 0x80000001u | c.bit) << std::hex << c.bit;
    EXPECT_EQ((spec.*c.set)(0), 0);
    EXPECT_EQ(spec.GetFlags(), 0x80000001u) << std::hex << c.bit;
  }
  NxTransactionModelSpec spec(0);
  spec.SetNoImplicitLoading();
  EXPECT_EQ(spec.GetFlags(), NX_TXN_PROPS_NO_IMPLICIT_POINTERS);
  EXPECT_EQ(spec.IsStartStampRetrievalEnabled(), 0);
  spec.EnableStartStampRetrieval(1);
  spec.EnableTimeStampRetrievalInMS(1);
  // The getters answer 1, not the masked bits 0x20000 and 0x40000.
  EXPECT_EQ(spec.IsStartStampRetrievalEnabled(), 1);
  EXPECT_EQ(spec.IsTimeStampRetrievalInMSEnabled(), 1);
}

TEST(TransactionModel, TheDescriptionDescribesTheDefaultsForItsOwner) {
  // Both owners are declared before the description, so they outlive it.
  NxTransaction first;
  NxTransaction second;
  NxODMG_ModellSpec spec(NX_TXN_PROPS_NO_LOST_UPDATES, new NxLockSpec(NxLK_WRITEvWRITE, NxFLAT),
                         new NxWatchSpec(NxWATCH_DELETE, NxFLAT));
  NxTransactionModelDesc desc(spec, &first);
  EXPECT_EQ(desc.flags, 0x1000Cu);
  ASSERT_NE(desc.lockDesc, nullptr);
  ASSERT_NE(desc.watchDesc, nullptr);
  EXPECT_EQ(desc.lockDesc->mode, NxLK_WRITEvWRITE);
  // The specification names no client, so the description starts without one.
  EXPECT_EQ(desc.lockDesc->client, NxLK_NO_CLIENT);
  EXPECT_EQ(desc.watchDesc->mode, NxWATCH_DELETE);
  EXPECT_TRUE(desc.lockDesc->owner.IsOwnedBy(&first));
  // One call must move both descriptions; changing only the lock would leave the watch with the
  // first transaction.
  desc.SetOwner(&second);
  EXPECT_TRUE(desc.lockDesc->owner.IsOwnedBy(&second));
  EXPECT_TRUE(desc.watchDesc->owner.IsOwnedBy(&second));

  NxODMG_ModellSpec bare(0, nullptr, nullptr);
  NxTransactionModelDesc none(bare, &first);
  EXPECT_EQ(none.lockDesc, nullptr);
  EXPECT_EQ(none.watchDesc, nullptr);
  none.SetOwner(&second);  // nothing to own
}

class TxnSettings : public nxtest::ConfiguredTest {
 protected:
  // Values go in as text even for numeric keys: "64" is read back as 64. Passing a null path to
  // Set instead writes the global key.
  void SetInDatabase(const std::string& db, const std::string& key, const std::string& value) {
    const std::string path[] = {"databases", db, ""};
    config_.Set(key, value, path);
  }
};

TEST_F(TxnSettings, SaveForReconnectKeepsItsSaveBitsOrTakesThemAll) {
  const struct {
    int value;
    u32 bits;
  } cases[] = {{0, 0}, {1, 0xFF00}, {0x300, 0x300}, {0x10001, 0xFF00}, {0x1FF00, 0xFF00}};
  for (const auto& c : cases) EXPECT_EQ(nx_trans::SaveForReconnectBitsOf(c.value), c.bits);

  config_.Set("saveForReconnect", 0x300, nullptr);
  EXPECT_EQ(nx_trans::SaveForReconnectBits(), 0x300u);
  config_.Set("saveForReconnect", 1, nullptr);
  EXPECT_EQ(nx_trans::SaveForReconnectBits(), 0x300u);  // read once
  nx_trans::ForgetOnceReadSettings();
  EXPECT_EQ(nx_trans::SaveForReconnectBits(), 0xFF00u);
}

TEST_F(TxnSettings, StorageClusteringIsOffOnlyForNone) {
  EXPECT_EQ(nx_trans::StorageClusteringWanted("sales"), 1);  // no key
  // The first call above found no key for this database, yet the change is seen: this setting is
  // looked up on each call.
  SetInDatabase("sales", "storageClusteringPattern", "none");
  SetInDatabase("stock", "storageClusteringPattern", "byClass");
  EXPECT_EQ(nx_trans::StorageClusteringWanted("sales"), 0);
  EXPECT_EQ(nx_trans::StorageClusteringWanted("stock"), 1);
  config_.Set("storageClusteringPattern", std::string("none"), nullptr);
  EXPECT_EQ(nx_trans::StorageClusteringWanted("other"), 0);  // the global key
  EXPECT_EQ(nx_trans::StorageClusteringWanted("stock"), 1);  // the database's wins
}

TEST_F(TxnSettings, ReverseStoreOrderCountsOnlyWithoutDescendingStoreOrder) {
  EXPECT_FALSE(nx_trans::DescendingStoreOrder("a"));
  SetInDatabase("a", "reverseStoreOrder", "1");
  EXPECT_TRUE(nx_trans::DescendingStoreOrder("a"));
  // The presence of descendingStoreOrder decides, not its value: an explicit 0 overrides the
  // reverseStoreOrder of 1 set above.
  SetInDatabase("a", "descendingStoreOrder", "0");
  EXPECT_FALSE(nx_trans::DescendingStoreOrder("a"));
  config_.Set("descendingStoreOrder", 1, nullptr);
  EXPECT_TRUE(nx_trans::DescendingStoreOrder("b"));
}

TEST_F(TxnSettings, DatabaseKeysFallBackToGlobalThenToTheirDefaults) {
  EXPECT_EQ(nx_trans::MaxCachedBufSize("a"), 128u);
  EXPECT_EQ(nx_trans::DisableObjDescTxnList("a"), 0);
  // Database "a" has its own 64 and ignores this 300; "b" has no key and takes it instead of the
  // default 128.
  config_.Set("maxCachedBufSize", 300, nullptr);
  SetInDatabase("a", "maxCachedBufSize", "64");
  SetInDatabase("a", "disableObjDescTxnList", "1");
  EXPECT_EQ(nx_trans::MaxCachedBufSize("a"), 64u);
  EXPECT_EQ(nx_trans::MaxCachedBufSize("b"), 300u);
  EXPECT_EQ(nx_trans::DisableObjDescTxnList("a"), 1);

  nx_trans::AccessPatternCacheKeys cache = nx_trans::AccessPatternCache();
  EXPECT_FALSE(cache.sizeFound);
  EXPECT_EQ(cache.percentage, 20);
  nx_trans::ImplicitModelKeys model = nx_trans::ImplicitModel();
  // -1 stands for a key that is not set, which keeps it apart from an explicit 0.
  EXPECT_EQ(model.disableImplicitNesting, -1);
  EXPECT_EQ(model.disableShadowIndices, -1);
  // Both groups of keys were read just above, so without this call the values set below would not
  // be seen.
  nx_trans::ForgetOnceReadSettings();
  config_.Set("accessPatternBufferCacheSize", 10, nullptr);
  config_.Set("disableShadowIndices", 0, nullptr);
  EXPECT_TRUE(nx_trans::AccessPatternCache().sizeFound);
  EXPECT_EQ(nx_trans::AccessPatternCache().size, 10);
  // The explicit 0 comes through as 0, while its unset neighbour stays at -1.
  EXPECT_EQ(nx_trans::ImplicitModel().disableShadowIndices, 0);
  EXPECT_EQ(nx_trans::ImplicitModel().disableImplicitNesting, -1);
}

}  // namespace
