// The object-state family in a job's payload: the version edges, the
// lists and the object information, and hostile counts.
#include <gtest/gtest.h>

#include <string>

#include "clientserver/test/allocation_probe.h"
#include "clientserver/test/job_test_support.h"
#include "inc/nxerror.h"
#include "inc/nxobjstate.h"
#include "inc/nxstring.h"

namespace {

// Sends object-state records through a job's payload: the strongest lock, lock and watch lists,
// and object information that combines such lists with clients and sub-objects. Records passed as
// the base type are told apart by their kind, while lists can also be passed directly. The tests
// check sizes at the version edge, complete round trips, and refusals that write nothing or leave
// the reader's record as it was. The entry helpers allocate, and the tests hand the result to a
// list without deleting it.
NxObjStateLockEntry* LockEntry(u32 tx, const char* name, u32 count) {
  return new NxObjStateLockEntry(NxClientId(5, tx), NxString(name), 0x0010, 1, 3,
                                 NxString("user"), NxDEEP, count);
}

NxObjStateWatchEntry* WatchEntry(u32 l) {
  auto* e = new NxObjStateWatchEntry();
  e->clientId = NxClientId(6, 7);
  e->clientName = "watcher";
  e->mode = 0x0005;
  e->depth = NxSHALLOW;
  // Origin and target get neighbouring ids, 300 and 301 for an argument of 300, so an exchange of
  // the two would show after a round trip.
  e->originid.oid.L = l;
  e->originid.D = NxRef::kOriginPart;
  e->target.oid.L = l + 1;
  e->count = 2;
  return e;
}

// Partner 0x33 gets 12 bytes. From 0x34 on, persistence, user id and user name add 1 + 2 + 6,
// which makes 21.
TEST(PayloadObjectState, TheStrongestLockGrowsByPersistenceAndUserFromVersion34) {
  const NxObjStateMaxLock lock(NxClientId(1, 2), NxString(""), 0x0010, 1, -3, NxString(""));
  const struct {
    int partner;
    u32 size;  // client id, empty name, mode (, persistence, user id, empty user name)
  } cases[] = {{0x33, 4 + 6 + 2}, {0x34, 4 + 6 + 2 + 1 + 2 + 6}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.partner);
    JobPair p(c.partner);
    // The cast to the base type selects the general form, which has to find the record's type from
    // its kind.
    ASSERT_EQ(0, p.W().PutDataOStat(static_cast<const NxObjectState*>(&lock)));
    EXPECT_EQ(c.size, p.WJob().BodyLength());
    NxObjStateMaxLock read;
    // A value the sender does not use: 9 remains when persistence did not travel and becomes 1
    // when it did.
    read.persistent = 9;
    ASSERT_EQ(0, p.R().GetDataOStat(static_cast<NxObjectState*>(&read)));
    EXPECT_EQ(0x0010, read.mode);
    EXPECT_EQ(2u, read.clientId.transactionId);
    EXPECT_EQ(c.partner >= 0x34 ? 1 : 9, read.persistent);
  }
}

// Each list gets a different number of elements, one client, three sub-objects, two locks and one
// watch, except that clients and watches both have one.
TEST(PayloadObjectState, LockAndWatchListsAndObjectInformationRoundTrip) {
  NxObjStateObjectInfo info;
  info.object.oid.L = 100;
  auto* client = new NxObjStateObjectInfo::Client{NxClientId(8, 9), NxString("first")};
  info.AppendClient(client);
  for (u32 i = 0; i < 3; ++i) {
    auto* ref = new NxRef();
    ref->oid.L = 200 + i;
    info.subObjects.Append(ref);
  }
  info.locks.Append(LockEntry(11, "holder", 4));
  info.locks.Append(LockEntry(12, "other", 1));
  info.watches.Append(WatchEntry(300));
  info.level = 2;
  info.storageValue = 0x0101;

  JobPair p(0x1103);
  ASSERT_EQ(0, p.W().PutDataOStat(static_cast<const NxObjectState*>(&info)));
  NxObjStateObjectInfo read;
  ASSERT_EQ(0, p.R().GetDataOStat(static_cast<NxObjectState*>(&read)));
  // Nothing may be left over, which shows that reader and writer agree on the length of each
  // nested list.
  EXPECT_EQ(0u, p.RJob().BodyLength());
  EXPECT_EQ(100u, read.object.oid.L);
  ASSERT_EQ(1, read.clients.GetCount());
  EXPECT_STREQ("first", read.clients.Get(0)->name.StrGet());
  EXPECT_EQ(NxClientId(8, 9), read.clients.Get(0)->id);
  ASSERT_EQ(3, read.subObjects.GetCount());
  // Checking the last of the three references, 200 + 2, also shows that the ones before it were
  // read with the right size.
  EXPECT_EQ(202u, read.subObjects.Get(2)->oid.L);
  ASSERT_EQ(2, read.locks.entries.GetCount());
  EXPECT_EQ(4u, read.locks.GetLockEntry(0)->count);
  EXPECT_EQ(NxDEEP, read.locks.GetLockEntry(0)->depth);
  EXPECT_STREQ("other", read.locks.GetLockEntry(1)->clientName.StrGet());
  ASSERT_EQ(1, read.watches.entries.GetCount());
  EXPECT_EQ(300u, read.watches.GetWatchEntry(0)->originid.oid.L);
  EXPECT_EQ(301u, read.watches.GetWatchEntry(0)->target.oid.L);
  EXPECT_EQ(2, read.level);
  EXPECT_EQ(0x0101, read.storageValue);
}

TEST(PayloadObjectState, OldPartnersGetNoWatchListsNorObjectInformation) {
  JobPair p(0x33);
  NxObjStateWatchList watches;
  NxObjStateObjectInfo info;
  EXPECT_EQ(ERR_NXC_NO_SERVICE, p.W().PutDataOStat(&watches));
  EXPECT_EQ(ERR_NXC_NO_SERVICE, p.W().PutDataOStat(&info));
  // The refusal must come before the first byte is written. The same writer is used again below,
  // and leftovers would end up in front of the lock list.
  EXPECT_EQ(0u, p.WJob().BodyLength());
  NxObjStateLockList locks;
  locks.Append(LockEntry(1, "a", 1));
  EXPECT_EQ(0, p.W().PutDataOStat(&locks));  // the lock list has no such limit
  NxObjStateLockList read;
  EXPECT_EQ(0, p.R().GetDataOStat(&read));
  EXPECT_EQ(1, read.entries.GetCount());
}

TEST(PayloadObjectState, AnUnknownKindIsNotImplemented) {
  const NxObjStateLockEntry entry;  // kind 2: no top-level form
  JobPair p(0x1103);
  EXPECT_EQ(ERR_NX_NOT_IMPL, p.W().PutDataOStat(static_cast<const NxObjectState*>(&entry)));
  EXPECT_EQ(0u, p.WJob().BodyLength());
}

TEST(PayloadObjectState, HostileCountsAreRefusedBeforeAnyEntry) {
  // Object information from here: an empty object reference first.
  const Bytes ref(14, 0);
  // Puts the 14-byte reference in front of the given bytes, so the counts under test come directly
  // after it.
  auto info = [&](Bytes rest) {
    Bytes b = ref;
    b.insert(b.end(), rest.begin(), rest.end());
    return b;
  };
  struct Case {
    const char* name;
    Bytes body;
    // Selects the record to read into: object information when true, a lock list otherwise. The
    // counts in the bodies are little-endian and two bytes wide for locks and clients, four for
    // sub-objects. For example, 0x10 announces 16 locks with six bytes left, and FF FF FF 7F
    // announces 2147483647 sub-objects with two bytes left.
    bool objectInfo;
  } cases[] = {
      {"lock list count -1", {0xFF, 0xFF, 0, 0, 0, 0}, false},
      {"lock list count past the body", {0x10, 0x00, 0, 0, 0, 0, 0, 0}, false},
      {"negative client count", info({0xFF, 0xFF, 0, 0, 0, 0}), true},
      {"client count past the body", info({0x7F, 0x00, 0, 0, 0, 0}), true},
      {"negative sub-object count", info({0, 0, 0xFF, 0xFF, 0xFF, 0xFF}), true},
      {"sub-object count past the body", info({0, 0, 0xFF, 0xFF, 0xFF, 0x7F, 0, 0}), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    JobPair p(0x1103);
    NxNixoComJob& r = p.ReaderOf(c.body);
    if (c.objectInfo) {
      NxObjStateObjectInfo read;
      {
        // The inner block limits the probe to the read itself. The largest allocation is held
        // against the size of the body, so a count may not be used to reserve memory before it has
        // been checked.
        const AllocationProbe probe;
        EXPECT_EQ(ERR_NXC_DATA_LOST, r.GetDataOStat(&read));
        EXPECT_LE(probe.Largest(), AllocationProbe::Bound(c.body.size()));
      }
      EXPECT_EQ(0, read.clients.GetCount());
      EXPECT_EQ(0, read.subObjects.GetCount());
    } else {
      NxObjStateLockList read;
      // One entry is present beforehand to show that a refused count neither clears the list nor
      // adds to it.
      read.Append(LockEntry(1, "kept", 1));
      {
        const AllocationProbe probe;
        EXPECT_EQ(ERR_NXC_DATA_LOST, r.GetDataOStat(&read));
        EXPECT_LE(probe.Largest(), AllocationProbe::Bound(c.body.size()));
      }
      EXPECT_EQ(1, read.entries.GetCount());
    }
  }
}

}  // namespace
