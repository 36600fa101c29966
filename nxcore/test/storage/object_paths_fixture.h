// A small world for the object manager's store, delete and load paths: a
// base with a dictionary of graph classes, an administration that keeps
// records in a map by object id (staged in the storage transaction and
// kept at its outermost commit), a recording storage transaction manager,
// a shadow resource with its own buffer collection, and graph objects
// whose records hold a value and store the objects they point to.
#ifndef NX_NXCORE_TEST_STORAGE_OBJECT_PATHS_FIXTURE_H_
#define NX_NXCORE_TEST_STORAGE_OBJECT_PATHS_FIXTURE_H_

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "inc/internal/nxdbevent.h"
#include "inc/internal/nxeventlog.h"
#include "inc/internal/nxtxnmgr.h"
#include "inc/nxbase.h"
#include "inc/nxbaseimpl.h"
#include "inc/nxbuffer.h"
#include "inc/nxbuffercollection.h"
#include "inc/tools/memfile.h"
#include "inc/nxerror.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxobject.h"
#include "inc/nxobjspace.h"
#include "inc/nxrecordheader.h"
#include "inc/nxroot.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransreshandle.h"
#include "inc/nxtransres.h"
#include "inc/nxtypmgr.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/test/logs/log_test_util.h"
#include "nxcore/test/objlayout/fake_buffers.h"

namespace nxtest {

// The class number of the graph classes' first class.
constexpr u16 kGraphClass = 120;

// A stored object of a graph class: a value and the objects it points
// to, which its record writer stores with it.
class Node : public NxObject {
 public:
  Node(NxTransactionResource* resource, u16 classNumber = kGraphClass, u16 version = 1)
      : classId_(version, classNumber, nullptr) {
    if (resource != nullptr) binding = resource;
  }
  // As the load path makes it: the id given.
  Node(const NxObjId& id, u16 classNumber, u16 version, std::set<Node*>* made)
      : made_(made), classId_(version, classNumber, nullptr) {
    oid = id;
    if (made_ != nullptr) made_->insert(this);
  }
  ~Node() override {
    if (made_ != nullptr) made_->erase(this);
  }
  const NxClassIdentifier& GetClassIdentifier() const override { return classId_; }
  // Stores through the base's object manager, as the object interface will.
  int Store(NxDepthMode depth, const NxLockSpec* lock, const NxWatchSpec* watch) override {
    NxBase* base = GetBase();
    NxMgr* manager = base != nullptr ? base->GetNxMgr() : nullptr;
    return manager != nullptr ? manager->Store(GetTransactionResource(), this, depth, lock, watch, 0)
                              : ERR_NX_NOT_ASSIGNED;
  }
  void Bind(NxTransactionResource* resource) { binding = resource; }
  // The id registration handed out, as the object's constructor takes it.
  void TakeId(const NxObjId& id) { oid = id; }

  u32 value = 0;
  u32 second = 0;           // a member of versions 3 and later
  std::vector<Node*> refs;  // not owned

 private:
  std::set<Node*>* made_ = nullptr;  // the loads' objects, while alive
  NxClassIdentifier classId_;
};

// A graph class: its record holds the value (and, from version 2 on, the
// value again as a second member); storing it stores the objects the node
// points to first.
class GraphClass : public NxMetaPersClass {
 public:
  GraphClass(u16 number, u16 version) {
    SetDescId(NxClassId(number, version));
    handle_ = NxMetaTypeHandle(this);
    handle_.SetClassDesc(this);
    SetHandle(&handle_);
    SetState(NxREADYFORWORK);
    varParams = 0;
    fixedParamSize = TwoValues() ? 8 : 4;
  }
  bool TwoValues() const { return GetDescId().version >= 3; }
  // A new object of this class version, registered in the current
  // resource's object space, as a class factory makes it.
  void* Make(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple, void*) override {
    tuple = nullptr;
    if (refuseMake) return nullptr;
    NxTransactionResource* resource = base != nullptr ? base->CurrentTransactionResource() : nullptr;
    auto* node = new Node(*id, GetDescId().classNumber, GetDescId().version, made);
    if (resource != nullptr) {
      node->Bind(resource);
      resource->GetObjectSpace()->nts_Register(*id, node, tuple);
    }
    return node;
  }
  int GetBuffer(void* object, NxBuffer* buffer, unsigned int, int mode) override {
    ++fills;
    lastFillMode = mode;
    auto* node = static_cast<Node*>(static_cast<NxObject*>(object));
    if (buffer->Get(&node->value, NxU4B_T, 1) != 4) return ERR_NX_BUFFER_CORRUPTED;
    if (TwoValues() && buffer->Get(&node->second, NxU4B_T, 1) != 4) return ERR_NX_BUFFER_CORRUPTED;
    return 0;
  }
  // The default conversion: the value stays, a new member gets 7.
  int ConvertBuffer(NxBuffer* source, NxBuffer* target, NxMetaType* sourceDesc) override {
    ++converts;
    u32 v = 0;
    if (source->Get(&v, NxU4B_T, 1) != 4) return ERR_NX_BUFFER_CORRUPTED;
    if (target->Put(&v, NxU4B_T, 1) != 4) return ERR_NX_BUFFER_CORRUPTED;
    const bool hadTwo = static_cast<GraphClass*>(sourceDesc)->TwoValues();
    u32 second = 7;
    if (hadTwo) (void)source->Get(&second, NxU4B_T, 1);
    if (TwoValues() && target->Put(&second, NxU4B_T, 1) != 4) return ERR_NX_BUFFER_CORRUPTED;
    return 0;
  }
  int StoreBuffer(void* object, NxBuffer* buffer, unsigned int) override {
    ++writes;
    auto* node = static_cast<Node*>(static_cast<NxObject*>(object));
    for (Node* target : node->refs) {
      const int rc = target->Store(buffer->GetDepthMode(), NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
      if (rc < 0) return rc;
    }
    if (storeResult < 0) return storeResult;
    u32 v = node->value;
    if (buffer->Put(&v, NxU4B_T, 1) != 4) return ERR_NX_BUFFER_CORRUPTED;
    u32 s = node->second;
    if (TwoValues() && buffer->Put(&s, NxU4B_T, 1) != 4) return ERR_NX_BUFFER_CORRUPTED;
    return 0;
  }

  int writes = 0;
  int storeResult = 0;
  int fills = 0;
  int lastFillMode = -1;
  int converts = 0;
  bool refuseMake = false;
  std::set<Node*>* made = nullptr;

 private:
  NxMetaTypeHandle handle_;
};

// Knows the graph classes by number and version; the newest version of a
// number is its current one.
class GraphDictionary : public NxClassDict {
 public:
  using NxClassDict::Get;
  using NxClassDict::GetWithVersion;
  GraphClass* Add(u16 number, u16 version) {
    classes_.push_back(std::make_unique<GraphClass>(number, version));
    classes_.back()->made = &made;
    return classes_.back().get();
  }
  // A class of the test's own kind, owned by the dictionary.
  GraphClass* Adopt(std::unique_ptr<GraphClass> cls) {
    classes_.push_back(std::move(cls));
    return classes_.back().get();
  }
  // The objects the classes made, while alive; they go with the dictionary.
  std::set<Node*> made;
  ~GraphDictionary() override {
    while (!made.empty()) delete *made.begin();
  }
  GraphClass* Find(u16 number, u16 version) const {
    GraphClass* newest = nullptr;
    for (const auto& c : classes_) {
      if (c->GetDescId().classNumber != number) continue;
      if (c->GetDescId().version == version) return c.get();
      if (version == 0xFFFF && (newest == nullptr || c->GetDescId().version > newest->GetDescId().version)) {
        newest = c.get();
      }
    }
    return newest;
  }
  int Get(NxMetaType** desc, const NxClassId& id) override {
    return Answer(desc, Find(id.classNumber, 0xFFFF));
  }
  int Get(NxMetaType** desc, unsigned int number) override {
    return Answer(desc, Find(static_cast<u16>(number), 0xFFFF));
  }
  int GetWithVersion(NxMetaType** desc, const NxClassId& id) override {
    for (NxMetaPersClass* cls : lent_) {
      if (cls->GetDescId().classNumber == id.classNumber && cls->GetDescId().version == id.version) {
        *desc = cls;
        return 0;
      }
    }
    return Answer(desc, Find(id.classNumber, id.version));
  }
  // A description of another kind, given for its number and version
  // before the graph classes; not owned.
  void Lend(NxMetaPersClass* cls) { lent_.push_back(cls); }

 private:
  static int Answer(NxMetaType** desc, GraphClass* found) {
    *desc = found;
    return found != nullptr ? 0 : ERR_NX_NO_CLASSDESC;
  }
  std::vector<std::unique_ptr<GraphClass>> classes_;
  std::vector<NxMetaPersClass*> lent_;
};

// The bucket of a graph class; the registry owns it.
class GraphBucket : public NxLocalBucket {
 public:
  GraphBucket(GraphDictionary* dict, u16 number) : NxLocalBucket(nullptr, nullptr), dict_(dict), number_(number) {}
  int GetClassDesc(const NxClassId&, NxMetaPersClass*& out, u16) override {
    out = dict_->Find(number_, 0xFFFF);
    return out != nullptr ? 0 : ERR_NX_NO_CLASSDESC;
  }
  int Close() override { return 0; }

 private:
  GraphDictionary* dict_;
  u16 number_;
};

// Storage transactions that count their calls; the administration's
// writes of a transaction are kept at its outermost commit.
class RecordingStorage : public TransactionManager {
 public:
  int Begin(NxTransactionContext*, int, int) override {
    ++begins;
    if (beginResult < 0) return beginResult;
    return ++level;
  }
  int Commit(NxTransactionContext*, int, int) override {
    ++commits;
    if (level == 1 && commitResult < 0) {
      Discard();
      return commitResult;
    }
    if (--level == 0) {
      ++durableCommits;
      for (auto& [id, value] : pending) committed[id] = value;
      for (u32 id : pendingDeletes) committed.erase(id);
      Discard();
    }
    return level;
  }
  int Abort(NxTransactionContext*, int, int) override {
    ++aborts;
    if (level > 0) --level;
    if (level == 0) Discard();
    return level;
  }
  int MemoryInUse(u16, int) override { return 0; }
  void Discard() {
    pending.clear();
    pendingDeletes.clear();
  }

  int begins = 0;
  int commits = 0;
  int aborts = 0;
  int durableCommits = 0;  // commits of an outermost level
  int beginResult = 0;
  int commitResult = 0;
  std::map<u32, u32> pending;  // object number -> value
  std::set<u32> pendingDeletes;
  std::map<u32, u32> committed;
};

class GraphWorld;

inline bool Given(const NxLockSpec* lock) { return lock != nullptr && lock != NxNIL_LOCKSPEC; }

// Records in the storage by object number (the object id's L), counted
// calls and scripted results. Without a storage transaction a write is
// kept at once.
class MapAdmin : public NxAdmin {
 public:
  explicit MapAdmin(GraphWorld* world) : world_(world) { surrsLeft_ = 0; }
  int FetchSurrs(NxObjId& first, short) override {
    first.SetNull();
    first.L = nextBlock;
    nextBlock += 100;
    return 0;
  }
  int OpenBucket(NxMetaPersClass* cls, u16 create) override;
  int Store(NxPersClassBuffer* buffer, NxRef& ref, const NxLockSpec*, const NxWatchSpec*,
            NxBucket*) override;
  int Delete(NxRef& ref, NxDepthMode depth, const NxLockSpec*, const NxWatchSpec*, unsigned short,
             NxBucket*) override;
  int Get(NxPersClassBuffer* buffer, NxRef& ref, const NxLockSpec* lock, const NxWatchSpec*,
          unsigned short, unsigned short, NxPCBufCollection*, short, NxRef*, int*,
          const NxLockSpec*, const NxWatchSpec*, unsigned, NxBucket*) override;
  using NxAdmin::LockWatch;
  int LockWatch(NxRef&, const NxLockSpec*, const NxWatchSpec*) override { return ++lockWatches, 0; }
  // A record as the data file holds it: the header, then the values.
  void PutRecord(u32 number, u16 classNumber, u16 version, const std::vector<u32>& values,
                 u16 props = 0) {
    NxRecordHeader header;
    header.lval = number;
    header.classNumber = classNumber;
    header.classVersion = version;
    header.flags = props;
    std::vector<u8> bytes(NxRECORD_HEADER_SIZE + 4 * values.size());
    (void)NxRecordHeader::Store(bytes.data(), &header, NX_FORMAT_RECORD, 1);
    for (size_t k = 0; k < values.size(); ++k) {
      for (int b = 0; b < 4; ++b) {
        bytes[NxRECORD_HEADER_SIZE + 4 * k + b] = static_cast<u8>(values[k] >> (8 * b));
      }
    }
    records[number] = bytes;
  }
  using NxAdmin::UnlockWatch;
  int UnlockWatch(NxRef&, const NxLockSpec*, const NxWatchSpec* watch, NxCollectList*) override {
    ++unlocks;
    unlockedWatch = watch;
    return unlockResult;
  }
  int BeginSessionCollect() override { return ++collectBegins, NxAdmin::BeginSessionCollect(); }
  int EndSessionCollect() override { return ++collectEnds, NxAdmin::EndSessionCollect(); }
  int CancelSessionCollect() override {
    return ++collectCancels, NxAdmin::CancelSessionCollect();
  }

  u32 nextBlock = 500;
  int stores = 0;
  int deletes = 0;
  int unlocks = 0;
  const NxWatchSpec* unlockedWatch = nullptr;
  int unlockResult = 0;
  int collectBegins = 0;
  int collectEnds = 0;
  int collectCancels = 0;
  std::map<u32, int> failFor;  // object number -> the write's answer
  int deleteResult = 0;
  std::vector<u16> checkPointsSeen;  // the resource's count at each write
  std::vector<u16> versionsWritten;  // the class version of each record written
  std::map<u32, std::vector<u8>> records;  // object number -> the whole record
  int gets = 0;
  int lockWatches = 0;
  // The extent of the graph classes: a successful delete takes the
  // reference out. Buckets come from makeBucket when it is set.
  std::vector<NxRef> extent;
  std::function<NxBucket*(NxMetaPersClass*)> makeBucket;
  // The reorganisation actions dispatched.
  std::vector<u16> actions;
  int Dispatch(const NxEvent* event) override {
    if (auto* reorg = dynamic_cast<const NxReorgActionEvent*>(event)) {
      actions.push_back(static_cast<NxReorgLoggable*>(reorg->GetLoggable())->action);
    }
    return 0;
  }
  // Where a record's value goes instead of the maps, when set.
  std::function<int(NxTransactionResource*, u32)> write;

 private:
  GraphWorld* world_;
};

// A shadow resource with its own buffer collection; its level, batch mode
// and check-point count are the test's.
class GraphResource : public FakeResource {
 public:
  GraphResource(NxThreadMgr* tm, NxBase* base) : FakeResource(base) {
    buffers_ = new FakeBufferCollection(tm, 0);  // owned by the resource
    shadow_ = 1;
  }
  void SetLevel(int level) { level_ = level; }
  void SetBatch(bool batch) { batchMode_ = batch ? NxTR_BATCH_OPEN : NxTR_BATCH_OFF; }
  void SetShadow(u16 shadow) { shadow_ = shadow; }
  int IncrementObjectCount() override { return ++counted, 0; }
  int counted = 0;
};

// The database: local work unless a test says otherwise, nested levels
// of its transaction counted.
class GraphBase : public NxBase {
 public:
  GraphBase() : impl_(this), item_(this) {
    item_.state = NxOPENED;
    impl_.item = &item_;
  }
  NxBaseState GetState() const override { return NxOPENED; }
  NxBaseImpl* GetBaseImpl() const override { return const_cast<NxBaseImpl*>(&impl_); }
  NxCommMode GetCommMode() const override { return mode; }
  NxClassDict* GetDictionary() const override { return dictionary; }
  TransactionManager* InternalTransaction() const override { return storage; }
  NxTransactionResource* CurrentTransactionResource() const override { return resource; }
  // A nested level keeps the writes made in it until it is committed.
  int _BeginTransaction() override {
    if (atNesting) atNesting();
    ++nestedOpen;
    return ++nestedBegins, 1;
  }
  int _CommitTransaction() override;
  int _AbortTransaction() override {
    ++nestedAborts;
    --nestedOpen;
    pending.clear();
    NxTransaction* txn = resource != nullptr ? resource->GetOwner() : nullptr;
    flagsAtAbort = txn != nullptr ? txn->GetFlags() : 0;
    return 0;
  }

  NxCommMode mode = NxCM_LOCAL;
  NxClassDict* dictionary = nullptr;
  TransactionManager* storage = nullptr;
  NxTransactionResource* resource = nullptr;
  int nestedBegins = 0;
  int nestedCommits = 0;
  int nestedAborts = 0;
  u32 flagsAtAbort = 0;
  int nestedOpen = 0;
  std::map<u32, u32> pending;  // the writes of the open nested level
  std::function<void()> atNesting;  // run as a nested level begins and is committed

 private:
  NxBaseImpl impl_;
  NxBaseListItem item_;
};

class GraphWorld {
 public:
  GraphWorld() : resource(&tm, &base), item(&resource) {
    resource.SetTransResListItem(&item);
    base.dictionary = &dictionary;
    base.storage = &storage;
    base.resource = &resource;
    base.SetAdmin(&admin);
    base.SetNxMgr(&manager);
    admin.SetDictionaryPtr(&dictionary);
    current = dictionary.Add(kGraphClass, 1);
  }
  ~GraphWorld() {
    // The objects the loads made go while their resource is there.
    while (!dictionary.made.empty()) delete *dictionary.made.begin();
    admin.SetDictionaryPtr(nullptr);
    base.SetAdmin(nullptr);
  }

  // A new object of the class with the value, registered in the
  // resource's object space with the class's description.
  Node* NewNode(u32 value, u16 classNumber = kGraphClass, u16 version = 1) {
    nodes.push_back(std::make_unique<Node>(&resource, classNumber, version));
    Node* node = nodes.back().get();
    node->value = value;
    NxPtr2SurrTuple* entry = nullptr;
    EXPECT_EQ(manager.Register(&resource, node, entry), 0);
    if (entry != nullptr) {
      node->TakeId(entry->oid);
      GraphClass* cls = dictionary.Find(classNumber, version);
      if (cls != nullptr) entry->desc = *cls->GetHandle();
    }
    return node;
  }
  NxPtr2SurrTuple* EntryOf(const NxObject* object) {
    NxPtr2SurrTuple* entry = nullptr;
    int pos = -1;
    (void)resource.GetObjectSpace()->nts_IsInList(object->GetObjId(), entry, pos, nullptr);
    return entry;
  }

  NxTypeMgr* const types = EnsureDefaultTypeMgr();
  NxThreadMgr tm{nullptr, NxTHREADMGR_ALL_CS};
  GraphDictionary dictionary;
  GraphClass* current = nullptr;
  RecordingStorage storage;
  GraphBase base;
  MapAdmin admin{this};
  NxMgr manager{&admin, 0, &base};
  GraphResource resource;
  NxTransResListItem item;
  std::vector<std::unique_ptr<Node>> nodes;
};

inline int GraphBase::_CommitTransaction() {
  if (atNesting) atNesting();
  ++nestedCommits;
  --nestedOpen;
  auto* recording = static_cast<RecordingStorage*>(storage);
  for (auto& [id, value] : pending) recording->committed[id] = value;
  pending.clear();
  return 0;
}

inline int MapAdmin::OpenBucket(NxMetaPersClass* cls, u16) {
  const u16 number = cls->GetDescId().classNumber;
  NxBucket* bucket = makeBucket ? makeBucket(cls) : new GraphBucket(&world_->dictionary, number);
  return world_->manager.RegisterBucket(cls->GetDescId(), bucket);
}

inline int MapAdmin::Store(NxPersClassBuffer* buffer, NxRef& ref, const NxLockSpec*,
                           const NxWatchSpec*, NxBucket*) {
  ++stores;
  NxTransactionResource* resource = buffer->GetTransactionResource();
  checkPointsSeen.push_back(resource != nullptr ? resource->GetCheckPoint() : 0);
  auto failing = failFor.find(ref.oid.L);
  if (failing != failFor.end() && failing->second < 0) return failing->second;
  NxRecordHeader header;
  buffer->ResetPosition();
  (void)buffer->ReadHeader(header);
  versionsWritten.push_back(header.classVersion);
  MemFile* data = buffer->GetBIData();
  if (data != nullptr) {
    const u8* at = static_cast<const u8*>(data->GetPtr(0));
    records[ref.oid.L].assign(at, at + buffer->GetKnownDataLen());
  }
  buffer->ResetPosition();
  u32 value = 0;
  (void)buffer->Get(&value, NxU4B_T, 1);
  if (write) {
    const int written = write(resource, value);
    if (written < 0) return written;
    if (ref.oid.B == 0) ref.oid.B = 1000 + ref.oid.L;
    return 0;
  }
  RecordingStorage& storage = world_->storage;
  if (storage.level > 0) {
    storage.pending[ref.oid.L] = value;
  } else if (world_->base.nestedOpen > 0) {
    world_->base.pending[ref.oid.L] = value;
  } else {
    storage.committed[ref.oid.L] = value;
  }
  if (ref.oid.B == 0) ref.oid.B = 1000 + ref.oid.L;  // its place in the data file
  return failing != failFor.end() ? failing->second : 0;
}

inline int MapAdmin::Get(NxPersClassBuffer* buffer, NxRef& ref, const NxLockSpec* lock,
                         const NxWatchSpec*, unsigned short, unsigned short, NxPCBufCollection*,
                         short, NxRef*, int*, const NxLockSpec*, const NxWatchSpec*, unsigned,
                         NxBucket*) {
  ++gets;
  if (Given(lock)) ++lockWatches;
  auto found = records.find(ref.oid.L);
  if (found == records.end()) return ERR_NX_ALREADY_DELETED;
  FillRecordBuffer(buffer, ref.oid, found->second);
  return 0;
}

inline int MapAdmin::Delete(NxRef& ref, NxDepthMode, const NxLockSpec*, const NxWatchSpec*,
                            unsigned short, NxBucket*) {
  ++deletes;
  if (deleteResult < 0) return deleteResult;
  if (deleteResult == 0) {
    for (auto it = extent.begin(); it != extent.end(); ++it) {
      if (it->oid == ref.oid) {
        extent.erase(it);
        break;
      }
    }
  }
  RecordingStorage& storage = world_->storage;
  if (storage.level > 0) {
    storage.pendingDeletes.insert(ref.oid.L);
  } else {
    storage.committed.erase(ref.oid.L);
  }
  return deleteResult;
}

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_STORAGE_OBJECT_PATHS_FIXTURE_H_
