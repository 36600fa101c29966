// Lock modes and their conflict rule, summary words, index tables and
// watch specifications.
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxlockdesc.h"
#include "inc/nxlock.h"
#include "inc/nxtransaction.h"

namespace {

// The eight lock modes and the compatibility column they answer to.
struct Mode {
  NxLockMode mode;
  int column;  // 0 READvDELETE ... 5 EXCLUSIVE; the internal modes as WvW, DvW
};
// The two TRANSACT modes share the column of their public counterparts, so eight modes are checked
// against a table of six rows and columns.
const Mode kModes[] = {
    {NxLK_READvDELETE, 0},  {NxLK_READvWRITE, 1},   {NxLK_WRITEvWRITE, 2},
    {NxLK_TRANSACT_WRITE, 2}, {NxLK_DELETEvWRITE, 3}, {NxLK_TRANSACT_DELETE, 3},
    {NxLK_DELETEvREAD, 4},  {NxLK_EXCLUSIVE, 5},
};
// Held (rows) against requested (columns), different owners.
const bool kCompatible[6][6] = {
    {true, true, true, false, false, false},    {true, true, false, false, false, false},
    {true, false, false, false, false, false},  {false, false, false, false, false, false},
    {false, false, false, false, false, false}, {false, false, false, false, false, false},
};

// TestLock answers 1 for compatible locks, -1 for a conflict and 0 when both have the same owner.
// All 64 mode pairs are tried.
TEST(LockModes, EveryPairOfDifferentOwnersFollowsTheTableAndIsSymmetric) {
  NxTransaction a, b;
  for (const Mode& held : kModes) {
    for (const Mode& requested : kModes) {
      // Names the pair in a failure message, since the line number alone would not tell which
      // round of the loops failed.
      SCOPED_TRACE(testing::Message() << held.mode << " held, " << requested.mode << " asked");
      NxLockEntry h(&a, held.mode, NxLK_NO_CLIENT, 0);
      NxLockEntry r(&b, requested.mode, NxLK_NO_CLIENT, 0);
      // For example READvDELETE held and WRITEvWRITE asked reads row 0, column 2, which is true
      // and gives 1. With READvWRITE held it is row 1, column 2, which is false and gives -1.
      const int expected = kCompatible[held.column][requested.column] ? 1 : -1;
      EXPECT_EQ(h.TestLock(r), expected);
      EXPECT_EQ(r.TestLock(h), expected);  // symmetric
      NxLockEntry mine(&a, requested.mode, NxLK_NO_CLIENT, 0);
      EXPECT_EQ(h.TestLock(mine), 0);  // the same owner never conflicts
      // A strongest-lock record filled from a single entry must answer another owner just as that
      // entry does.
      NxMaxLock max;
      max = h;
      EXPECT_EQ(max.TestLock(r), expected);
    }
    NxLockEntry h(&a, held.mode, NxLK_NO_CLIENT, 0);
    NxLockEntry none(&b, NxLK_NONE, NxLK_NO_CLIENT, 0);
    EXPECT_EQ(h.TestLock(none), -1);  // no own bit: conflicts with every lock
  }
}

// With the last argument 1 the entries are persistent, and the client number decides ownership in
// place of the transaction. Clients 5 and 7 conflict whatever their modes are.
TEST(LockModes, PersistentOwnersAreTheirClients) {
  NxTransaction a, b;
  for (const Mode& held : kModes) {
    for (const Mode& requested : kModes) {
      NxLockEntry five(&a, held.mode, 5, 1);
      NxLockEntry seven(&b, requested.mode, 7, 1);
      EXPECT_EQ(five.TestLock(seven), -1);  // even READvDELETE pairs
      NxLockEntry anyone(&a, held.mode, NxLK_NO_CLIENT, 1);
      EXPECT_EQ(anyone.TestLock(seven), 0);  // a held 0xFFFD matches every request
      NxLockEntry unknown(&b, requested.mode, NxLK_NO_CLIENT, 1);
      EXPECT_EQ(five.TestLock(unknown), -1);  // a requested 0xFFFD does not
      // A persistent request of the held lock's client, other transaction.
      NxLockEntry sameClient(&b, requested.mode, 5, 1);
      // The held lock is not persistent here, but it carries client 5, and that is enough to match
      // the persistent request although the transactions differ.
      EXPECT_EQ(NxLockEntry(&a, held.mode, 5, 0).TestLock(sameClient), 0);
    }
  }
}

TEST(LockModes, AccessTestsOfEntriesAndTheStrongestLock) {
  NxTransaction a, b;
  NxLockEntry exclusive(&a, NxLK_EXCLUSIVE, NxLK_NO_CLIENT, 0);
  NxMaxLock max;
  max = exclusive;
  // The entry and the strongest-lock record part ways on VERIFY: an EXCLUSIVE entry refuses it to
  // others, while the record made from it lets it through and refuses only from READ on.
  EXPECT_EQ(exclusive.TestAccess(NxACC_VERIFY, &b, 0), -1);
  EXPECT_EQ(max.TestAccess(NxACC_VERIFY, &b, 0), 1);
  EXPECT_EQ(max.TestAccess(NxACC_READ, &b, 0), -1);
  NxLockEntry write(&a, NxLK_TRANSACT_WRITE, NxLK_NO_CLIENT, 0);
  EXPECT_EQ(write.TestAccess(NxACC_READ | NxACC_VERIFY, &b, 0), 1);
  EXPECT_EQ(write.TestAccess(NxACC_WRITE, &b, 0), -1);
  // The owner's answers differ by access: READ is granted outright, while WRITE gives 0, which is
  // neither a grant nor a refusal.
  EXPECT_EQ(write.TestAccess(NxACC_READ, &a, 0), 1);
  EXPECT_EQ(write.TestAccess(NxACC_WRITE, &a, 0), 0);  // undecided
  EXPECT_EQ(write.GetAccess(&a), 7);
  EXPECT_EQ(write.GetAccess(&b), NxACC_READ);
  NxMaxLock empty;
  EXPECT_EQ(empty.persistent, 0xFD);
  EXPECT_EQ(empty.TestAccess(NxACC_READ, &b, 0), 1);  // NONE leaves everything
  write.ClearLock();
  EXPECT_EQ(write.mode, NxLK_NONE);
  EXPECT_TRUE(write.owner.IsNull());
  EXPECT_EQ(write.client, NxLK_NO_CLIENT);
}

// A summary word has one byte per depth and, within it, one bit per lock mode. READvWRITE at DEEP
// sets 0x02 in the top byte, and READvDELETE at DEEP adds 0x01 beside it, giving 0x03000000.
TEST(SummaryWords, EncodeAndDecode) {
  u32 word = 0;
  NxLockSpec rw(NxLK_READvWRITE, NxDEEP);
  EXPECT_EQ(rw.Encode(word), 0);
  EXPECT_EQ(word, 0x02000000u);
  // A lock already in the word is reported and leaves the word as it was. Another mode at the same
  // depth is simply added.
  EXPECT_EQ(rw.Encode(word), ERR_NX_OBJECT_ALREADY_LOCKED);
  EXPECT_EQ(word, 0x02000000u);
  EXPECT_EQ(NxLockSpec(NxLK_READvDELETE, NxDEEP).Encode(word), 0);
  EXPECT_EQ(word, 0x03000000u);
  EXPECT_EQ(NxLockSpec(NxLK_NONE, NxFLAT).Encode(word), ERR_NX_ILLEGAL_USE);
  EXPECT_EQ(word, 0x03000000u);
  // The internal write mode shares the bit of WRITEvWRITE, so a summary word cannot tell the two
  // apart and decodes to the public mode.
  u32 t = 0, w = 0;
  EXPECT_EQ(NxLockSpec(NxLK_TRANSACT_WRITE, NxSHALLOW).Encode(t), 0);
  EXPECT_EQ(NxLockSpec(NxLK_WRITEvWRITE, NxSHALLOW).Encode(w), 0);
  EXPECT_EQ(t, w);

  // When several bits are set, the lowest one is decoded: 0x300 gives READvDELETE, and 0x20000010
  // gives the FLAT lock of the lowest byte. A bit that is no lock, such as 0x40, gives NONE but
  // still the depth of its byte.
  struct Case {
    u32 word;
    NxLockMode mode;
    NxDepthMode depth;
  } cases[] = {
      {0, NxLK_NONE, NxFLAT},
      {0x00000300, NxLK_READvDELETE, NxSHALLOW},
      {0x00000040, NxLK_NONE, NxFLAT},
      {0x40000000, NxLK_NONE, NxDEEP},
      {0x00040000, NxLK_WRITEvWRITE, NxNO_ONDEMAND},
      {0x20000010, NxLK_DELETEvREAD, NxFLAT},
  };
  for (const Case& c : cases) {
    // Starting from EXCLUSIVE and DEEP shows that Decode overwrites both fields, even for an empty
    // word.
    NxLockSpec s(NxLK_EXCLUSIVE, NxDEEP);
    s.Decode(c.word);
    EXPECT_EQ(s.mode, c.mode) << std::hex << c.word;
    EXPECT_EQ(s.depth, c.depth) << std::hex << c.word;
  }

  u32 watches = 0;
  EXPECT_EQ(NxWatchSpec(NxWATCH_UPDATE, NxSHALLOW).Encode(watches), 0);
  EXPECT_EQ(watches, 0x00000200u);
  EXPECT_EQ(NxWatchSpec(NxWATCH_STORE, NxSHALLOW).Encode(watches), 0);
  EXPECT_EQ(NxWatchSpec(NxWATCH_STORE, NxSHALLOW).Encode(watches), ERR_NX_OBJECT_ALREADY_WATCHED);
  EXPECT_EQ(watches, 0x00000300u);
  // Encoding no watch succeeds and changes nothing, whereas encoding no lock is an error.
  EXPECT_EQ(NxWatchSpec(NxWATCH_NONE, NxDEEP).Encode(watches), 0);
  EXPECT_EQ(watches, 0x00000300u);
  NxWatchSpec ws;
  ws.Decode(0x00000300);
  EXPECT_EQ(ws.mode, NxWATCH_UPDATE);
  // A watch byte is not split into single modes as a lock byte is: 0x05 comes back whole.
  ws.Decode(0x00000500);
  EXPECT_EQ(ws.mode, 0x05);
  EXPECT_EQ(ws.depth, NxSHALLOW);
}

// Reading every lock of a summary word: decode, encode into a zero word,
// clear those bits, until nothing is left.
TEST(SummaryWords, RandomSetsSurviveDecodeEncodeClear) {
  std::mt19937 random(20261215);
  // The internal modes are left out because they share bits with public ones. They would decode to
  // a mode that was never placed and fail the check below.
  const NxLockMode own[6] = {NxLK_READvDELETE, NxLK_READvWRITE,  NxLK_WRITEvWRITE,
                             NxLK_DELETEvWRITE, NxLK_DELETEvREAD, NxLK_EXCLUSIVE};
  for (int round = 0; round < 500; ++round) {
    u32 word = 0;
    std::vector<std::pair<NxLockMode, NxDepthMode>> placed;
    for (int i = 0; i < 6; ++i) {
      NxLockSpec s(own[random() % 6], static_cast<NxDepthMode>(random() % 4));
      // A repeated mode and depth is refused by Encode and not recorded, so `placed` holds exactly
      // one element per bit set in the word.
      if (s.Encode(word) == 0) placed.emplace_back(s.mode, s.depth);
    }
    size_t found = 0;
    NxLockMode strongest = NxLK_NONE;
    while (word != 0) {
      NxLockSpec s;
      s.Decode(word);
      // This has to end the test at once: NONE cannot be encoded, so no bit would be cleared and
      // the loop would never finish.
      ASSERT_NE(s.mode, NxLK_NONE);
      bool wasPlaced = false;
      for (const auto& p : placed) wasPlaced |= p.first == s.mode && p.second == s.depth;
      EXPECT_TRUE(wasPlaced);
      // Comparing modes with > relies on their numeric values rising with strength.
      if (s.mode > strongest) strongest = s.mode;
      u32 bits = 0;
      ASSERT_EQ(s.Encode(bits), 0);
      word &= ~bits;
      ++found;
    }
    // Equal counts show that each placed lock was read exactly once, since every pass clears the
    // bit it has just decoded.
    EXPECT_EQ(found, placed.size());
    NxLockMode expected = NxLK_NONE;
    for (const auto& p : placed) expected = p.first > expected ? p.first : expected;
    EXPECT_EQ(strongest, expected);
  }
}

TEST(IndexTables, ModesAccessesAndIndexes) {
  struct Case {
    u16 mode;
    int index;
    u16 access;
  } cases[] = {
      {NxLK_NONE, -1, 0},
      {NxLK_READvDELETE, 0, NxACC_READ},
      {NxLK_READvWRITE, 1, NxACC_READ},
      {NxLK_WRITEvWRITE, 2, NxACC_WRITE},
      {NxLK_DELETEvWRITE, 3, NxACC_DELETE},
      {NxLK_DELETEvREAD, 4, NxACC_DELETE},
      {NxLK_EXCLUSIVE, 5, NxACC_DELETE},
      {NxLK_TRANSACT_WRITE, 6, NxACC_WRITE},
      {NxLK_TRANSACT_DELETE, 7, NxACC_DELETE},
      {0x0008, 3, 0},  // the transaction bit alone
      {0, -1, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(NxLockMode2Index(c.mode), c.index) << c.mode;
    EXPECT_EQ(NxLockMode2Access(c.mode), c.access) << c.mode;
    // The bare 0x0008 shares index 3 with DELETEvWRITE, so converting that index back cannot
    // return it.
    if (c.index >= 0 && c.mode != 0x0008) {
      EXPECT_EQ(Index2NxLockMode(c.index), c.mode);
    }
  }
  // Indexes run from 0 to 7. Both neighbours of that range give NONE, including the -1 that NONE
  // itself converts to.
  EXPECT_EQ(Index2NxLockMode(8), NxLK_NONE);
  EXPECT_EQ(Index2NxLockMode(-1), NxLK_NONE);
  const u16 watch[6] = {NxWATCH_STORE, NxWATCH_UPDATE, NxWATCH_DELETE,
                        NxWATCH_INSERT, NxWATCH_LOCK, NxWATCH_UNLOCK};
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(NxWatchMode2Index(watch[i]), i);
    EXPECT_EQ(Index2NxWatchMode(i), watch[i]);
  }
  EXPECT_EQ(NxWatchMode2Index(0), -1);
  EXPECT_EQ(Index2NxWatchMode(6), NxWATCH_NONE);
}

TEST(LockSpecs, BuiltFromDescriptors) {
  NxTransaction a;
  NxLockDesc d(NxLockSpec(NxLK_WRITEvWRITE, NxSHALLOW, NxLK_PERS), &a, 5, nullptr);
  NxLockSpec s(&d);
  EXPECT_EQ(s.mode, NxLK_WRITEvWRITE);
  EXPECT_EQ(s.depth, NxSHALLOW);
  EXPECT_EQ(s.type, NxLK_PERS);
  EXPECT_EQ(s.retrynum, 0);
  // The cast selects the constructor taking a descriptor, which accepts null and yields a spec
  // without a lock.
  NxLockSpec none(static_cast<const NxLockDesc*>(nullptr));
  EXPECT_EQ(none.mode, NxLK_NONE);
  NxWatchDesc wd(NxWatchSpec(NxWATCH_DELETE, NxDEEP), &a, NxRef());
  // The origin is set after construction, so finding 9 in the spec shows that it is copied from
  // the descriptor.
  wd.originid.oid.L = 9;
  NxWatchSpec w(&wd);
  EXPECT_EQ(w.mode, NxWATCH_DELETE);
  EXPECT_EQ(w.depth, NxDEEP);
  EXPECT_EQ(w.originid.oid.L, 9u);
  EXPECT_FALSE(w.target.IsSet());
}

// Compare orders by origin first, then mode, then depth, and gives -1, 0 or 1. Each step below
// changes one of these fields.
TEST(WatchSpecs, CompareByOriginModeDepthThenCallbackIds) {
  NxWatchSpec a(NxWATCH_STORE, NxFLAT), b(NxWATCH_STORE, NxFLAT);
  EXPECT_EQ(a.Compare(b), 0);
  b.originid.oid.L = 1;
  EXPECT_EQ(a.Compare(b), -1);
  EXPECT_EQ(b.Compare(a), 1);
  // Copying a back clears the earlier origin difference, so the result depends on the mode alone.
  // Assigning a bare mode or depth then changes just that part.
  b = a;
  b = NxWatchMode(NxWATCH_DELETE);
  EXPECT_EQ(a.Compare(b), -1);
  b = a;
  b = NxSHALLOW;
  EXPECT_EQ(a.Compare(b), -1);
  // Same fields, different callback objects: different watches.
  NxCallback one, two;
  NxWatchSpec x(NxWATCH_STORE, NxFLAT, NxMethodRef(&one));
  NxWatchSpec y(NxWATCH_STORE, NxFLAT, NxMethodRef(&two));
  // Compare ignores the callback and gives 0 here, so a 0 does not prove that two watches are the
  // same. The != operator also looks at the callback object and returns nonzero when it differs.
  EXPECT_EQ(x.Compare(y), 0);
  EXPECT_NE(x != y, 0);
  EXPECT_EQ(x != NxWatchSpec(NxWATCH_STORE, NxFLAT, NxMethodRef(&one)), 0);
}

}  // namespace
