// Persistent properties of objects in a local database of the example's
// classes over the real index plug-in: the property objects and their
// members after a reopen, the removal of a check-out property, check-out
// through the lock path with the record's property bits, the restore of a
// persistent lock when a checked-out object is loaded, deleted-object
// markers, and what a checked-out object answers. Each step runs in a
// forked child with a reopen between steps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inc/nxexcept.h"
#include "inc/nxlockdesc.h"
#include "indexservice/test/local_properties_child.h"

namespace local_crash {
namespace {

std::string TextOf(const NxString& text) {
  return text.StrGet() != nullptr ? text.StrGet() : "";
}

TEST_F(LocalProperties, PropertyObjectsKeepTheirMembersOverAReopen) {
  std::vector<NxRef> items;
  ChildEnd made = InSession(config_, [&](Lines& out, Session& session) {
    if (!StoreItems(out, session, 3, items)) return;
    out.Ok("store", InTransaction(session, [&](NxBase* base) {
      NxRef origin = items[1];
      auto* flat = new NxPersistentLock(items[0], NxLK_WRITEvWRITE, Text("bob"), 7, Text("c1"));
      auto* deep = new NxPersistentLock(items[2], NxLK_READvWRITE, NxDEEP, origin, Text("eve"),
                                        -4, Text("c2"));
      NxDateTime when(2025, 3, 4, 5, 6, 7);
      auto* checkOut = new NxCheckOutProperty(items[0], when, Text("bob"), flat);
      auto* marker = new NxDeletedProperty(items[2]);
      auto* workspace = new NxPersistentWorkspace(when, Text("ws"), Text("LOCAL"), Text("ann"));
      int rc = 0;
      for (NxObject* o : std::vector<NxObject*>{flat, deep, checkOut, marker, workspace}) {
        if (rc >= 0) rc = o->Assign(base);
      }
      if (rc >= 0) rc = checkOut->Store(NxDEEP);  // the lock goes with it
      if (rc >= 0) rc = deep->Store();
      if (rc >= 0) rc = marker->Store();
      if (rc >= 0) rc = workspace->Store();
      for (NxObject* o : std::vector<NxObject*>{checkOut, flat, deep, marker, workspace}) {
        (void)o->Forget();
      }
      return rc;
    }));
  });
  ChildEnd read = InSession(config_, [&](Lines& out, Session& session) {
    NxBase* base = session.base();
    out.Result("locks", CountOf<NxPersistentLockAllSet>(base));
    out.Result("check-outs", CountOf<NxCheckOutPropertyAllSet>(base));
    out.Result("markers", CountOf<NxDeletedPropertyAllSet>(base));
    out.Result("workspaces", CountOf<NxPersistentWorkspaceAllSet>(base));
    NxCheckOutPropertyAllSet checkOuts(base);
    NxCheckOutProperty* property = nullptr;
    if (!out.Ok("check-out", checkOuts.Get(property, 0, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC))) {
      return;
    }
    out.Result("user bob", TextOf(property->userName) == "bob");
    out.Result("workspace day", property->workspaceId.Day());
    out.Result("workspace second", property->workspaceId.Seconds());
    NxPersistentLock* lock = nullptr;
    out.Ok("GetPersLock", property->GetPersLock(lock));
    out.Check(lock != nullptr, "the check-out's lock is loaded with it");
    if (lock != nullptr) {
      out.Result("flat mode", lock->mode);
      out.Result("flat user id", lock->userId);
      out.Result("flat client c1", TextOf(lock->clientName) == "c1");
      out.Result("flat origin is obj", lock->origin == lock->obj);
      out.Result("flat depth", lock->depth);
      out.Result("obj of check-out is obj of lock", lock->obj == property->obj);
      // A lock named by its origin, whatever object it is on.
      std::vector<NxPersistentProperty*> byOrigin =
          PropertiesOf<NxPersistentLockAllSet>(base, lock->obj, true);
      out.Result("origin finds", static_cast<long>(byOrigin.size()));
      NxReleaseProperties(byOrigin);
    }
    out.Ok("UngetPersLock", property->UngetPersLock());
    (void)checkOuts.Unget(property);
    NxPersistentLockAllSet locks(base);
    for (NxSeekMode mode = NxSTART;; mode = NxCURRENT) {
      NxPersistentLock* l = nullptr;
      if (locks.Get(l, mode == NxSTART ? 0 : 1, mode, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC) < 0) break;
      if (l->depth == NxDEEP) {
        out.Result("deep mode", l->mode);
        out.Result("deep user id", l->userId);
        out.Result("deep user eve", TextOf(l->userName) == "eve");
        out.Result("deep origin differs", l->origin == l->obj ? 0 : 1);
        std::vector<NxPersistentProperty*> byOrigin =
            PropertiesOf<NxPersistentLockAllSet>(base, l->origin, true);
        out.Result("deep origin finds", static_cast<long>(byOrigin.size()));
        std::vector<NxPersistentProperty*> byObj =
            PropertiesOf<NxPersistentLockAllSet>(base, l->origin, false);
        out.Result("deep origin is no obj", static_cast<long>(byObj.size()));
        NxReleaseProperties(byOrigin);
        NxReleaseProperties(byObj);
      }
      (void)locks.Unget(l);
    }
    NxPersistentWorkspaceAllSet workspaces(base);
    NxPersistentWorkspace* ws = nullptr;
    if (out.Ok("workspace", workspaces.Get(ws, 0, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC))) {
      out.Result("ws names", TextOf(ws->workspaceName) == "ws" &&
                                 TextOf(ws->workspaceServer) == "LOCAL" &&
                                 TextOf(ws->creatorName) == "ann");
      out.Result("ws year", ws->workspaceId.Year());
      (void)workspaces.Unget(ws);
    }
  });
  EXPECT_EQ(made.text.find("F "), std::string::npos) << made.text;
  EXPECT_EQ(read.Result("locks"), 2) << read.text;
  EXPECT_EQ(read.Result("check-outs"), 1);
  EXPECT_EQ(read.Result("markers"), 1);
  EXPECT_EQ(read.Result("workspaces"), 1);
  EXPECT_EQ(read.Result("user bob"), 1);
  EXPECT_EQ(read.Result("workspace day"), 4);
  EXPECT_EQ(read.Result("workspace second"), 7);
  EXPECT_EQ(read.Result("flat mode"), NxLK_WRITEvWRITE);
  EXPECT_EQ(read.Result("flat user id"), 7);
  EXPECT_EQ(read.Result("flat client c1"), 1);
  EXPECT_EQ(read.Result("flat origin is obj"), 1);
  EXPECT_EQ(read.Result("flat depth"), NxFLAT);
  EXPECT_EQ(read.Result("obj of check-out is obj of lock"), 1);
  EXPECT_EQ(read.Result("origin finds"), 1);
  EXPECT_EQ(read.Result("deep mode"), NxLK_READvWRITE);
  EXPECT_EQ(read.Result("deep user id"), -4);
  EXPECT_EQ(read.Result("deep user eve"), 1);
  EXPECT_EQ(read.Result("deep origin differs"), 1);
  EXPECT_EQ(read.Result("deep origin finds"), 1);
  EXPECT_EQ(read.Result("deep origin is no obj"), 0);
  EXPECT_EQ(read.Result("ws names"), 1);
  EXPECT_EQ(read.Result("ws year"), 2025);
}

}  // namespace
}  // namespace local_crash
