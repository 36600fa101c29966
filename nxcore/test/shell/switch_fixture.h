// A database on real files behind its replicator switch, for the tests of
// the switch's open, change path and agents: a handle, a storage manager
// that records what the switch asks it to perform, the storage transaction
// manager with recovery, a resource as the transactions' context, and an
// agent that records the events it receives.
#ifndef NX_NXCORE_TEST_SHELL_SWITCH_FIXTURE_H_
#define NX_NXCORE_TEST_SHELL_SWITCH_FIXTURE_H_

#include <memory>
#include <string>
#include <vector>

#include "inc/nxevent.h"
#include "inc/tools/memfile.h"
#include "nxcore/inc/nxbaselocation.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxreplinterface.h"
#include "nxcore/inc/nxrootblock.h"
#include "nxcore/inc/nxupdatelogs.h"
#include "nxcore/inc/nxrepswitch.h"
#include "nxcore/test/storage/storage_manager_fakes.h"
#include "storage/file_transaction.h"

namespace nxtest {

// A storage manager whose _rp_ methods record their calls and answer what
// the test sets.
class RecordingAdmin : public NxLocalAdmin {
 public:
  explicit RecordingAdmin(NxBase* base) : NxLocalAdmin(base, NxOPEN_RW) {}
  int Dispatch(const NxEvent* event) override {
    events.push_back(event->GetType());
    const char* text = event->GetMessageText();
    texts.push_back(text != nullptr ? text : "");
    return 0;
  }
  int InterestedListener(int, unsigned int) override { return 1; }
  int Trace(const NxString& text, int code) override {
    traces.push_back(std::string(text.StrGet()) + " | " + std::to_string(code));
    return 0;
  }
  int ConfigureFileLog() override {
    ++configured;
    return configureResult;
  }
  u32 GetNumberOfNxObjects(NxTransactionResource*, int& error) override {
    error = 0;
    return objectCount;
  }
  int _rp_StoreBuffer(NxTransactionResource*, NxPersClassBuffer*, NxRef&, const NxLockSpec*,
                      const NxWatchSpec*, NxStoreDeleteOp*, u32, NxBucket*& bucket) override {
    performed.push_back("store");
    storedBucket = bucket;
    return storeResult;
  }
  int _rp_DeleteBuffer(NxTransactionResource*, NxRef&, NxDepthMode, const NxLockSpec*,
                       const NxWatchSpec*, NxStoreDeleteOp*, u16, NxBucket*&) override {
    performed.push_back("delete");
    return deleteResult;
  }
  // The stored logs as the storage manager would read them.
  int GetRevision(u16, NxRevisionLogs& revisions, NxUpdateLogs& updates) override {
    if (revisionResult < 0) return revisionResult;
    for (u32 i = 0; i < storedRevisions.GetNum(); ++i) (void)revisions.Append(*storedRevisions.Element(i));
    for (u32 i = 0; i < storedUpdates.GetNum(); ++i) (void)updates.Append(*storedUpdates.Element(i));
    return 0;
  }
  int _rp_IndexMember(NxRef&, const NxString&, NxIndexDataStream*, NxIndexDataStream*) override {
    performed.push_back("index");
    return 0;
  }
  // Writes the index descriptor list's record as the storage manager does,
  // past the agents, and notes the resource's marks meanwhile.
  int _rp_UpdateDBIdxDescList(NxDBIdxDescList&, u32) override {
    performed.push_back("idxlist");
    marksDuring = resource != nullptr ? resource->GetMarks() : 0;
    MemFile record(64);
    innerStore = sw != nullptr ? sw->StoreInternalRecord(&record, 64, NxIR_INDEX_DESC, 0) : 0;
    return innerStore;
  }

  std::vector<unsigned int> events;
  std::vector<std::string> texts;   // the events' message texts
  std::vector<std::string> traces;  // "text | code"
  std::vector<std::string> performed;
  int configured = 0;
  int configureResult = 0;
  int storeResult = 0;
  int deleteResult = 0;
  u32 objectCount = 0;
  NxReplicatorSwitch* sw = nullptr;                // not owned
  NxTransactionResource* resource = nullptr;       // not owned
  NxRevisionLogs storedRevisions;
  NxUpdateLogs storedUpdates;
  int revisionResult = 0;
  u32 marksDuring = 0;
  NxBucket* storedBucket = nullptr;  // the bucket the last store was given
  int innerStore = 0;
};

// An agent whose transaction-bound events all come to one place: each
// names itself ("Started", "StoreBuffer", ...) with its transaction and
// session ids, and answers what `Event` answers.
template <class Base>
class EventAgent : public Base {
 public:
  int StartedTransaction(u32 tid, u32 sid) override { return Event("Started", tid, sid); }
  int StartCommittingTransaction(u32 tid, u32 sid) override {
    return Event("StartCommitting", tid, sid);
  }
  int CommittedTransaction(u32 tid, u32 sid) override { return Event("Committed", tid, sid); }
  int AbortedTransaction(u32 tid, u32 sid) override { return Event("Aborted", tid, sid); }
  int StoreBuffer(u32 tid, u32 sid, const NxRef&, MemFile&, u32) override {
    return Event("StoreBuffer", tid, sid);
  }
  int DeleteBuffer(u32 tid, u32 sid, const NxRef&, NxDepthMode) override {
    return Event("DeleteBuffer", tid, sid);
  }
  int IndexMember(u32 tid, u32 sid, const NxRef&, const NxString&, NxIndexDataStream*,
                  NxIndexDataStream*) override {
    return Event("IndexMember", tid, sid);
  }
  int UnIndexMember(u32 tid, u32 sid, const NxRef&, const NxString&, NxIndexDataStream*) override {
    return Event("UnIndexMember", tid, sid);
  }
  int RepairUpdate(u32 tid, u32 sid, const NxRef&, MemFile&, u32) override {
    return Event("RepairUpdate", tid, sid);
  }
  int RepairDelete(u32 tid, u32 sid, const NxRef&) override { return Event("RepairDelete", tid, sid); }
  int UpdateDBIdxDescList(u32 tid, u32 sid, NxDBIdxDescList&, u32) override {
    return Event("UpdateDBIdxDescList", tid, sid);
  }
  int SetFirstUserSurr(u32 tid, u32 sid, const NxObjId&) override {
    return Event("SetFirstUserSurr", tid, sid);
  }
  int StoreInternalRecord(u32 tid, u32 sid, u16, MemFile&, u32) override {
    return Event("StoreInternalRecord", tid, sid);
  }
  int SetModifyStamp(u32 tid, u32 sid, const NxDateTime&) override {
    return Event("SetModifyStamp", tid, sid);
  }

 protected:
  virtual int Event(const char* what, u32 tid, u32 sid) = 0;
};

// An agent that records each event as "name tid sid" and answers the
// result set for that name (0 otherwise).
class RecordingAgent : public EventAgent<NxReplicatorInterface> {
 public:
  int Init(NxReplicatorSwitch*, NxReplicatorDesc*, u32, u32, const NxDateTime&, const NxDateTime&,
           u32, u32) override {
    return 0;
  }
  int Deinit() override { return 0; }
  int Reinit(NxReplicatorDesc*) override { return 0; }
  int Event(const char* what, u32 tid, u32 sid) override { return Note(what, tid, sid); }

  int Note(const std::string& name, u32 tid, u32 sid) {
    seen->push_back(name + " " + std::to_string(tid) + " " + std::to_string(sid));
    return name == failing ? failResult : 0;
  }

  // Outlives the agent, which the multiplexer releases.
  std::vector<std::string>* seen = nullptr;
  std::string failing;
  int failResult = 0;
};

// One database in a directory: handle, storage manager, recovery-enabled
// storage transactions and the switch.
struct SwitchDb {
  explicit SwitchDb(const std::string& physical, const std::string& logical = "switchdb")
      : db(physical, logical), admin(&db), resource(&db) {
    manager.RecoveryFileNameEx((physical + "/objects.dat").c_str(), 1, 1, nullptr);
    db.manager = &manager;
    db.resource = &resource;
    db.SetAdmin(&admin);
    sw = std::make_unique<NxReplicatorSwitch>(&admin);
    admin.sw = sw.get();
    admin.resource = &resource;
  }
  ~SwitchDb() {
    sw.reset();
    db.resource = nullptr;
  }
  SwitchDb(const SwitchDb&) = delete;
  SwitchDb& operator=(const SwitchDb&) = delete;

  // Creates the database with recovery on. A database names its
  // dictionary (a file without one is taken for a dictionary).
  int Create() {
    NxBaseLocation location(&db);
    int rc = sw->Open(nullptr, 1, location);
    if (rc < 0) return rc;
    if (!db.IsDictionary()) {
      rc = sw->nrp_SetDBDictionary(NxString("dict"), NxString("dict"), *sw->GetCreationTime());
      if (rc >= 0) rc = sw->nrp_FlushRootBlock();
      if (rc < 0) return rc;
    }
    rc = manager.EnableRecovery(64, 0, "", 0, 0, 0, 2326);
    if (rc < 0) return rc;
    return manager.ConsistencyPoint(1);
  }
  int Open() {
    NxBaseLocation location(&db);
    return sw->Open(nullptr, 0, location);
  }
  int Close() {
    const int rc = manager.ConsistencyPoint(1);
    const int closed = sw->Close();
    return rc < 0 ? rc : closed;
  }
  int Begin() { return manager.Begin(&resource, 0, 1); }
  int Commit() { return manager.Commit(&resource, 0, 1); }
  int Abort() { return manager.Abort(&resource, 1, 1); }
  // Hands out count ids in one committed transaction.
  int Ids(NxObjId& first, i16 count) {
    int rc = Begin();
    if (rc < 0) return rc;
    rc = sw->GetSurrs(first, count);
    if (rc < 0) {
      (void)Abort();  // the reservation's error is the answer
      return rc;
    }
    return Commit();
  }

  FakeDb db;
  RecordingAdmin admin;
  FakeResource resource;
  FileTransactionManager manager;
  std::unique_ptr<NxReplicatorSwitch> sw;
};

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_SHELL_SWITCH_FIXTURE_H_
