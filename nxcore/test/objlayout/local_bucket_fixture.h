// The world of a local bucket: a dictionary with persistent classes, an
// open database with its administration, object manager and thread
// manager, and the in-memory index service behind the administration's
// index sessions. The administration records what the buckets ask of it.
#ifndef NX_NXCORE_TEST_OBJLAYOUT_LOCAL_BUCKET_FIXTURE_H_
#define NX_NXCORE_TEST_OBJLAYOUT_LOCAL_BUCKET_FIXTURE_H_

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inc/internal/nxblk.h"
#include "inc/internal/nxbks.h"
#include "inc/internal/nxindexservice.h"
#include "inc/internal/nxziro.h"
#include "inc/nxbase.h"
#include "inc/internal/nxtxnmgr.h"
#include "inc/nxerror.h"
#include "inc/nxexcept.h"
#include "inc/nxnote.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransreshandle.h"
#include "inc/nxbuffer.h"
#include "inc/nxbufinfo.h"
#include "inc/nxfootprint.h"
#include "inc/nxidxdesc.h"
#include "inc/nxindexmp.h"
#include "inc/nxlock.h"
#include "inc/nxmetatype.h"
#include "inc/nxrights.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtypmgr.h"
#include "nxcore/inc/nxdbidxdesc.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxobjmgr.h"
#include "nxcore/inc/nxstubindexservice.h"
#include "nxcore/inc/nxupdateoplist.h"
#include "nxcore/test/dbapi/fake_resource.h"
#include "nxcore/test/objlayout/memory_index_service.h"
#include "nxcore/test/schema/link_dict.h"

namespace nxtest {

// The memory service, counting what the buckets ask of it; a scripted
// result replaces the answer of CreateIndex, OpenIndex or a search.
class CountingIndexService : public MemoryIndexService {
 public:
  int CreateIndex(const NxString& name, const NxIndexOpenContext* context,
                  NxIndexSpec*& spec) override {
    ++creates;
    Note(name);
    if (createResult != 0) return createResult;
    return MemoryIndexService::CreateIndex(name, context, spec);
  }
  int OpenIndex(const NxString& name, const NxIndexOpenContext* context,
                NxIndexSpec*& spec) override {
    ++opens;
    Note(name);
    return MemoryIndexService::OpenIndex(name, context, spec);
  }
  int GetStatus(const NxIndexSpec* spec, NxIndexStatus::Type type, NxIndexStatus*& status,
                NxIndexStatusRequest* request) const override {
    if (!answersStatus) {
      status = nullptr;
      return ERR_NX_NOT_IMPL;
    }
    if (type == NxIndexStatus::NxIS_INDEX_KEY && !keyLengths.empty() && IsSessionOpen() != 0) {
      auto* info = new NxIndexInformation();
      info->memberCount = static_cast<u16>(keyLengths.size());
      info->memberLengths = new u16[keyLengths.size()];
      for (size_t i = 0; i < keyLengths.size(); ++i) {
        info->memberLengths[i] = keyLengths[i];
        info->wholeKeyLength = static_cast<u16>(info->wholeKeyLength + keyLengths[i]);
      }
      status = info;
      return 0;
    }
    const int rc = MemoryIndexService::GetStatus(spec, type, status, request);
    if (rc == 0 && maxKeyLength != 0) {
      if (auto* info = dynamic_cast<NxIndexInformation*>(status)) info->maxKeyLength = maxKeyLength;
    }
    return rc;
  }

  int Query(const NxIndexSpec* spec, NxQSpec* query) override {
    ++queries;
    return MemoryIndexService::Query(spec, query);
  }
  using MemoryIndexService::SearchKey;
  int SearchKey(const NxIndexSpec* spec, NxPositionSpec* position,
                const NxIndexSearchSpec* search, NxRef& ref) override {
    ++searches;
    if (searchResult != 0) return searchResult;
    return MemoryIndexService::SearchKey(spec, position, search, ref);
  }

  void Note(const NxString& name) {
    std::lock_guard<std::mutex> hold(namesLock);
    names.push_back(name.StrGet());
  }

  std::mutex namesLock;
  std::atomic<int> creates{0};
  std::atomic<int> opens{0};
  std::atomic<int> queries{0};
  std::atomic<int> searches{0};  // searches by key or values on a position
  std::vector<std::string> names;
  int createResult = 0;
  bool answersStatus = true;
  u16 maxKeyLength = 0;  // 0: the service's own answer
  int searchResult = 0;  // not 0: the answer of every search on a position
  // The key component lengths answered for any index (type 2); empty: the
  // service's own answer.
  std::vector<u16> keyLengths;
};

class BucketBase;

// The administration of the test database: one index service per name,
// sessions opened on demand, reads of objects answered from a script.
class BucketAdmin : public NxLocalAdmin {
 public:
  BucketAdmin(NxBase* base, NxClassDict* dictionary) : NxLocalAdmin(base, 0) {
    SetDictionaryPtr(dictionary);
  }
  ~BucketAdmin() override { dictionary_ = nullptr; }

  NxIndexService* ServiceNamed(const NxString& name) {
    const std::string n = name.StrGet() != nullptr ? name.StrGet() : "";
    if (n == "other") return &other;
    if (n == "stub") return &stub;
    return &service;
  }
  int GetIndexService(const NxString& name, NxIndexService*& out) override {
    out = ServiceNamed(name);
    return 0;
  }
  int OpenIndexSession(const NxString& name, NxIndexService*& out, u16) override {
    ++sessionOpens;
    out = ServiceNamed(name);
    if (out->IsSessionOpen() != 0) return 0;
    NxIndexSessionContext context;
    context.base = base_;
    return out->OpenSession(&context);
  }
  int CloseIndexSession(const NxString& name) override {
    NxIndexService* s = ServiceNamed(name);
    return s->IsSessionOpen() != 0 ? s->CloseSession(nullptr) : ERR_NX_INDEX_SERVICE_CLOSE;
  }
  int IsIndexSessionOpen(const NxString& name) override {
    return ServiceNamed(name)->IsSessionOpen();
  }
  int GetBuf(NxTransactionResource*, NxPersClassBuffer* buffer, NxRef& ref, const NxLockSpec* lock,
             const NxWatchSpec* watch, u16, u16, NxPCBufCollection*, u16, NxBucket*&) override {
    read.push_back(ref);
    watched.push_back(watch != nullptr);
    if (lock != nullptr && lock->mode != NxLK_NONE) lockedReads.push_back(ref.oid.L);
    if (fillRecord) return fillRecord(buffer, ref);
    return readResult;
  }
  // Fills the record of a read when set; else a read answers readResult.
  std::function<int(NxPersClassBuffer*, const NxRef&)> fillRecord;
  std::vector<u32> lockedReads;  // the objects read under a lock
  int Delete(NxRef& ref, NxDepthMode, const NxLockSpec*, const NxWatchSpec*, unsigned short,
             NxBucket*) override {
    deleted.push_back(ref);
    return deleteResult;
  }
  int WriteAutoValueRecord(u16 checkOnly) override {
    writes.push_back(checkOnly);
    return 0;
  }
  // The update operations' record writes and index changes, recorded; a
  // scripted answer per object id (low part).
  struct Change {
    char kind;  // 's' store, 'd' delete, 'i' index, 'u' unindex
    NxRef ref;
    int opType;
    NxBufInfo* record;
    std::string index;
  };
  int StoreBuffer(NxTransactionResource* resource, NxPersClassBuffer* buffer, NxRef& ref,
                  const NxLockSpec*, const NxWatchSpec*, NxStoreDeleteOp* op, u32,
                  NxBucket*&) override {
    changes.push_back(Change{'s', ref, op != nullptr ? op->GetType() : -1,
                             buffer != nullptr ? buffer->GetBufInfo() : nullptr, ""});
    const int answer = AnswerFor(ref);
    if (answer != 0 || recordFile == nullptr) return answer;
    // One block-file record per object, written in the resource's storage
    // transaction.
    const std::string text = "obj" + std::to_string(ref.oid.L);
    const u32 header = BlkRecHdSize(recordFile->GetHandle());
    MemFile record;
    record.SizeSet(static_cast<int>(header + text.size()));
    std::memcpy(record.GetPtr(header), text.data(), text.size());
    u32 id = 0;
    return recordFile->New(resource, id, static_cast<u32>(header + text.size()), &record);
  }
  int DeleteBuffer(NxTransactionResource*, NxRef& ref, NxDepthMode, const NxLockSpec*,
                   const NxWatchSpec*, NxStoreDeleteOp* op, u16, NxBucket*&) override {
    changes.push_back(Change{'d', ref, op != nullptr ? op->GetType() : -1, nullptr, ""});
    return AnswerFor(ref);
  }
  int IndexMember(NxRef& ref, const NxString& index, NxIndexDataStream*,
                  NxIndexDataStream*) override {
    changes.push_back(Change{'i', ref, NxUOP_INDEX_MEMBER, nullptr, index.StrGet()});
    return AnswerFor(ref);
  }
  int UnIndexMember(NxRef& ref, const NxString& index, NxIndexDataStream*) override {
    changes.push_back(Change{'u', ref, NxUOP_UNINDEX_MEMBER, nullptr, index.StrGet()});
    return AnswerFor(ref);
  }
  // Locks and watches a sub-object as the object paths do: its
  // descriptor, registered for the resource, gets the lock or watch with
  // the origin as its parent. A scripted answer per id refuses.
  int Lock_Watch(NxTransactionResource* resource, NxRef& ref, NxLockDesc* lock, NxWatchDesc* watch,
                 NxPersClassBuffer*, u16, NxObjDesc* origin, NxCheckOutSpec*,
                 NxBucket*&) override {
    lockWatched.push_back(ref.oid.L);
    auto it = lockWatchAnswers.find(ref.oid.L);
    if (it != lockWatchAnswers.end()) return it->second;
    NxBucket* bucket = nullptr;
    int rc = base_->GetNxMgr()->GetBucket(ref.clid, bucket, 1);
    if (rc != 0) return rc;
    NxObjDesc* desc = nullptr;
    rc = GetObjMgr()->RegisterClient(resource, nullptr, nullptr, ref, desc, nullptr, nullptr, 0, 0,
                                     1, 0, 0, dynamic_cast<NxLocalBucket*>(bucket), nullptr);
    if (rc < 0) return rc;
    return GetObjMgr()->Lock_Watch(desc, resource, nullptr, lock, watch, origin);
  }
  std::vector<u32> lockWatched;
  std::map<u32, int> lockWatchAnswers;

  int AnswerFor(const NxRef& ref) const {
    auto it = answers.find(ref.oid.L);
    return it != answers.end() ? it->second : 0;
  }
  std::vector<Change> changes;
  std::map<u32, int> answers;
  ZIRO* recordFile = nullptr;  // where record writes go; null: nowhere

  // Derives a client's class right when the test gave a right to hand in.
  int InheritAccess4Client(NxMetaPersClass* cls, NxClient*) override {
    ++inherits;
    if (inheritable == nullptr || cls == nullptr) return ERR_NX_NO_PERMISSION;
    NxBucket* bucket = nullptr;
    if (base_->GetNxMgr()->GetBucket(cls->GetDescId(), bucket, 1) != 0) return ERR_NX_BUCKET_NOT_FOUND;
    auto* local = dynamic_cast<NxLocalBucket*>(bucket);
    NxClientClassRight* right = inheritable;
    inheritable = nullptr;
    return local->AddRight(right);
  }
  // The bits serve as the administration's flag word and as the database
  // properties of the root block.
  void SetProperties(u16 bits) {
    flags_ = bits;
    dbProperties = bits;
  }
  u16 GetDBProperties() const override { return dbProperties; }
  u16 dbProperties = 0;

  CountingIndexService service;
  CountingIndexService other;
  NxStubIndexService stub{1};
  int sessionOpens = 0;
  std::vector<NxRef> read;
  std::vector<bool> watched;
  std::vector<u16> writes;
  std::vector<NxRef> deleted;
  int readResult = 0;
  int deleteResult = 0;
  int inherits = 0;
  NxClientClassRight* inheritable = nullptr;  // handed to the bucket once
};

// The object manager of the test database: stores are recorded, the
// footprints among them by their id and copy.
class BucketMgr : public NxMgr {
 public:
  BucketMgr(NxAdmin* admin, NxBase* base) : NxMgr(admin, 0, base) {}
  int Store(NxTransactionResource*, NxObject* object, NxDepthMode, const NxLockSpec*,
            const NxWatchSpec*, int) override {
    if (auto* footprint = dynamic_cast<NxPersistentFootPrint*>(object)) {
      NxRef at;
      footprint->GetRef(at);
      stored.push_back({at, footprint->newRef});
    }
    return storeResult;
  }
  std::vector<NxFootPrint> stored;  // (where, copy)
  int storeResult = 0;
};

// Storage transactions, counted.
class CountingTxnMgr : public TransactionManager {
 public:
  int Begin(NxTransactionContext*, int, int) override { return ++begins; }
  int Commit(NxTransactionContext*, int, int) override { return ++commits, 0; }
  int Abort(NxTransactionContext*, int, int) override { return ++aborts, 0; }
  int MemoryInUse(u16, int) override { return 0; }
  int begins = 0;
  int commits = 0;
  int aborts = 0;
};

// An open local database of the dictionary.
class BucketBase : public NxBase {
 public:
  explicit BucketBase(NxClassDict* dictionary)
      : dictionary_(dictionary), resource_(this), admin(this, dictionary),
        manager(&admin, this) {
    SetAdmin(&admin);
    SetNxMgr(&manager);
    SetThreadMgr(&threads);
    // As an open over a local administration does: ending resources clean
    // their registrations from the administration's registry.
    SetObjMgr(admin.GetObjMgr());
  }
  ~BucketBase() override {
    SetObjMgr(nullptr);
    (void)manager.CloseBuckets();
    // The administration goes after the manager and must not reach it.
    SetNxMgr(nullptr);
  }
  NxClassDict* GetDictionary() const override { return dictionary_; }
  NxCommMode GetCommMode() const override { return NxCM_LOCAL; }
  NxBaseState GetState() const override { return NxOPENED; }
  NxTransactionResource* CurrentTransactionResource() const override {
    return const_cast<FakeResource*>(&resource_);
  }
  TransactionManager* InternalTransaction() const override {
    return storage != nullptr ? storage : const_cast<CountingTxnMgr*>(&txn);
  }
  NxTransaction* CurrentTransaction() override { return current; }

  NxClassDict* dictionary_;
  NxTransaction* current = nullptr;  // the base's current transaction
  TransactionManager* storage = nullptr;  // the counting one when null
  FakeResource resource_;
  CountingTxnMgr txn;
  NxThreadMgr threads{nullptr, NxTHREADMGR_ALL_CS};
  BucketAdmin admin;
  BucketMgr manager;
};

// A transaction with its resource in the test base; the resource's item
// lets the object registry's client records name it.
struct BucketTxn {
  explicit BucketTxn(NxBase* base) : resource(base) {
    resource.SetOwner(&txn);
    item = std::make_unique<NxTransResListItem>(&resource);
    resource.SetTransResListItem(item.get());
  }
  ~BucketTxn() { resource.SetTransResListItem(nullptr); }
  NxTransaction txn;
  FakeResource resource;
  std::unique_ptr<NxTransResListItem> item;
};

struct Note {
  const NxTransaction* to;
  u16 kind;
  NxPersClassBuffer* buffer;
};

// Records the watch notes the base delivers; answers as told.
class NoteReceiver : public NxExcept {
 public:
  explicit NoteReceiver(NxBase* base) : NxExcept(base) {}
  int ActionStarting() override { return 0; }
  int ActionPending(short) override { return 0; }
  int ActionTerminated() override { return 0; }
  int Watch(const NxTransaction* t, NxObjectNote* note, NxWatchSpec*,
            NxPersClassBuffer* buffer) override {
    notes.push_back(Note{t, note->kind, buffer});
    return answer;
  }
  int Information(NxInformation&) override { return 0; }
  int Broadcast(NxDBBroadcast&) override { return 0; }
  std::vector<Note> notes;
  int answer = 0;
};

// A record of one object over a record information the test owns.
struct AdoptedRecord {
  explicit AdoptedRecord(NxTransactionResource* resource) : buffer(resource, NxFLAT) {
    buffer.Adopt(&info);
  }
  NxBufInfo info{nullptr, 16, 0, 32};
  NxPersClassBuffer buffer;
};

// A persistent class of the dictionary with the given flags and index
// descriptions (name and service of each).
inline NxMetaPersClass* AddClass(LinkDict& dict, const char* name, u16 number,
                                 u16 flags = NxCREATEABLE,
                                 const std::vector<std::pair<const char*, const char*>>& indexes = {}) {
  auto* cls = new NxMetaPersClass();
  for (const auto& [index, service] : indexes) {
    auto* desc = new NxIndexDesc();
    desc->indexname = index;
    desc->desc = new NxIdxDesc();
    desc->desc->indexname = index;
    desc->desc->serviceName = service;
    // Appended before the class joins the dictionary, as a class read from
    // its stored form has them.
    EXPECT_EQ(cls->AppendIdxDesc(desc), 0);
  }
  dict.Add(cls, name, number);
  cls->SetClassAttr(flags);
  return cls;
}

// Builds classes and their indexes, and opens buckets of them.
class LocalBucketTest : public ::testing::Test {
 protected:
  LocalBucketTest() { types_ = EnsureDefaultTypeMgr(); }

  // A persistent class of the dictionary with the given flags and index
  // descriptions (name and service of each).
  NxMetaPersClass* Class(const char* name, u16 number, u16 flags = NxCREATEABLE,
                         const std::vector<std::pair<const char*, const char*>>& indexes = {}) {
    return AddClass(dict_, name, number, flags, indexes);
  }
  // A member path of the class with its logical id, index and service name
  // (the class keeps it).
  NxIndexMP* Path(NxMetaPersClass* cls, i16 id, const char* name, const char* service = "") {
    auto entry = std::make_unique<NxIdxMemberEntry>();
    entry->indexName = name;
    entry->serviceName = service;
    auto* path = new NxIndexTypeMP(nullptr, NxSTRING_T);
    path->classHandle = cls->GetHandle();
    path->logicalIndexId = id;
    path->schemaEntry = entry.get();
    entries_.push_back(std::move(entry));
    EXPECT_EQ(cls->AppendDefIdxParm(path), 0);
    return path;
  }
  // A descriptor of the database's list.
  NxDBIdxDescEntry* Listed(u16 number, const char* name, u32 state = NxDBIDXDESC_STATE_ACTIVE,
                           u32 kind = 0) {
    auto* d = new NxDBIdxDescEntry();
    d->classNumber = number;
    d->indexName = name;
    d->state = state;
    d->kind = kind;
    EXPECT_EQ(list_->AppendPtr(d), 0);
    return d;
  }
  void UseList() {
    base_.admin.SetDBIdxDescList(new NxDBIdxDescList(4));
    list_ = base_.admin.GetDBIdxDescList();
  }

  // The class's bucket, opened through the object manager.
  NxLocalBucket* Bucket(NxMetaPersClass* cls) {
    NxBucket* found = nullptr;
    const int rc = base_.manager.GetBucket(cls->GetDescId(), found, 1);
    EXPECT_EQ(rc, 0);
    return dynamic_cast<NxLocalBucket*>(found);
  }
  // A reference of the class.
  static NxRef Ref(NxMetaPersClass* cls, u32 low) {
    NxRef ref;
    ref.oid.L = low;
    ref.oid.H = 1;
    ref.clid = cls->GetDescId();
    return ref;
  }

  NxTypeMgr* types_;
  LinkDict dict_;
  NxDBIdxDescList* list_ = nullptr;  // the administration's
  BucketBase base_{&dict_};
  std::vector<std::unique_ptr<NxIdxEntry>> entries_;
};

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_OBJLAYOUT_LOCAL_BUCKET_FIXTURE_H_
