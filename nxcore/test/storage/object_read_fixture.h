// A local database on real files for the object read and lock paths: the
// data file opened through the administration's switch under a file
// transaction manager with recovery and the fault-injecting file table,
// the class extents in the in-memory index service, the object manager
// and the administration's descriptor registry, and transactions with
// their resources and buffer collections.
//
// Records are written straight into the data file (as the store path
// leaves them) together with the object's entry in the extent of class 0,
// so that each test lays out exactly the stored state it reads.
#ifndef NX_NXCORE_TEST_STORAGE_OBJECT_READ_FIXTURE_H_
#define NX_NXCORE_TEST_STORAGE_OBJECT_READ_FIXTURE_H_

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "inc/internal/nxblk.h"
#include "inc/internal/nxbks.h"
#include "inc/internal/nxziro.h"
#include "inc/nxaccesspattern.h"
#include "inc/nxbase.h"
#include "inc/nxbaseimpl.h"
#include "inc/nxbuffer.h"
#include "inc/nxbufinfo.h"
#include "inc/nxbuffercollection.h"
#include "inc/nxerror.h"
#include "inc/nxindexstream.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxrecordheader.h"
#include "inc/nxroot.h"
#include "inc/nxsubobjqueue.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransreshandle.h"
#include "inc/nxtypmgr.h"
#include "nxcore/inc/nxbaselocation.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxobjmgr.h"
#include "nxcore/inc/nxrepswitch.h"
#include "nxcore/test/dbapi/fake_resource.h"
#include "nxcore/test/objlayout/memory_index_service.h"
#include "nxcore/test/schema/link_dict.h"
#include "nxcore/test/storage/storage_manager_fakes.h"
#include "storage/file_transaction.h"
#include "storage/test/fault_file_table.h"
#include "storage/test/storage_test_util.h"

namespace nxtest {

// A persistent class whose record holds, after the header, the end offset
// of its class part, a value and a list of references (count, then each
// as B, L, H and class number). Its sub-objects are those references; the
// entries of the first `dependent` references carry NxDEPENDQUALIFIER and
// those from `onDemandFrom` on are on-demand references; those from
// `foreignFrom` on point into another database.
class ReadClass : public NxMetaPersClass {
 public:
  ReadClass() {
    varParams = 0;
    fixedParamSize = 8;
    dependMember_.SetModifier(NxDEPENDQUALIFIER);
  }
  int ExtractSubObjs(NxBuffer* buffer, NxSubObjQueue& queue, NxSubObjQueuePosition& pos,
                     unsigned int, unsigned short) override {
    ++extractions;
    if (extractResult < 0) return extractResult;
    NxPersClassBuffer* record = buffer->GetPCBuf();
    if (record->SetPos(NxRECORD_HEADER_SIZE + 8) < 0) return ERR_NX_BUFFER_CORRUPTED;
    u32 count = 0;
    if (record->Get(&count, NxU4B_T, 1) != 4) return ERR_NX_BUFFER_CORRUPTED;
    for (u32 i = 0; i < count; ++i) {
      NxRef ref;
      u16 cls = 0;
      if (record->Get(&ref.oid.B, NxU4B_T, 1) != 4 || record->Get(&ref.oid.L, NxU4B_T, 1) != 4 ||
          record->Get(&ref.oid.H, NxU2B_T, 1) != 2 || record->Get(&cls, NxU2B_T, 1) != 2) {
        return ERR_NX_BUFFER_CORRUPTED;
      }
      ref.clid = NxClassId(cls, 0);
      if (i >= foreignFrom) ref.D = 4;
      NxMember* entry = &plain_;
      if (i < dependent) entry = &dependMember_;
      if (i >= onDemandFrom) entry = onDemandEntry != nullptr ? onDemandEntry : &onDemand_;
      const int rc = queue.SetNextEntry(pos, entry, ref);
      if (rc < 0) return rc;
    }
    return 0;
  }

  int extractions = 0;
  int extractResult = 0;  // a failure the extraction answers
  u32 dependent = 0;
  u32 onDemandFrom = 0xFFFFFFFF;
  u32 foreignFrom = 0xFFFFFFFF;  // references from here on point into database part 4
  NxMember* onDemandEntry = nullptr;  // the member of on-demand entries (default: one of its own)

 private:
  NxTypeMember plain_;
  NxTypeMember dependMember_;
  NxOnDemandMember onDemand_;
};

// A newer version of a test class: converted, its record holds the value
// ten times over and no references.
class NewerItem : public ReadClass {
 public:
  int ConvertBuffer(NxBuffer* source, NxBuffer* target, NxMetaType*) override {
    u32 end = 0;
    u32 value = 0;
    if (source->Get(&end, NxU4B_T, 1) != 4 || source->Get(&value, NxU4B_T, 1) != 4) {
      return ERR_NX_BUFFER_CORRUPTED;
    }
    u32 newEnd = 12;
    u32 newValue = value * 10;
    u32 none = 0;
    if (target->Put(&newEnd, NxU4B_T, 1) != 4 || target->Put(&newValue, NxU4B_T, 1) != 4 ||
        target->Put(&none, NxU4B_T, 1) != 4) {
      return ERR_NX_BUFFER_CORRUPTED;
    }
    return 0;
  }
};

// The in-memory index service with the surrogate index of the real one:
// an extent entry is found by its object id whatever block id the search
// names (the block id takes no part in the order), and the search answers
// the block id stored with the entry.
class ExtentService : public MemoryIndexService {
 public:
  int InsertData(NxIndexSpec* spec, NxIndexDataStream* keys, NxIndexDataStream* data) override {
    NxObjId id;
    if (!IdOf(spec, keys, id)) return MemoryIndexService::InsertData(spec, keys, data);
    KeyWithoutBlock(id);
    NxSimpleIndexDataStream plain(0, key_, 10);
    const int rc = MemoryIndexService::InsertData(spec, &plain, data);
    if (rc == 0) blocks_[Key(id)] = id.B;
    return rc;
  }
  int DeleteData(NxIndexSpec* spec, NxIndexDataStream* keys, NxIndexDataStream* data) override {
    NxObjId id;
    if (!IdOf(spec, keys, id)) return MemoryIndexService::DeleteData(spec, keys, data);
    KeyWithoutBlock(id);
    NxSimpleIndexDataStream plain(0, key_, 10);
    return MemoryIndexService::DeleteData(spec, &plain, data);
  }
  using MemoryIndexService::SearchKey;
  int SearchKey(const NxIndexSpec* spec, const NxIndexDataStream* key, NxRef& ref) override {
    NxObjId id;
    if (!IdOf(spec, key, id)) return MemoryIndexService::SearchKey(spec, key, ref);
    KeyWithoutBlock(id);
    NxSimpleIndexDataStream plain(0, key_, 10);
    const int rc = MemoryIndexService::SearchKey(spec, &plain, ref);
    if (rc == 0) ref.oid.B = blocks_[Key(id)];
    return rc;
  }

 private:
  static u64 Key(const NxObjId& id) { return (static_cast<u64>(id.H) << 32) | id.L; }
  bool IdOf(const NxIndexSpec* spec, const NxIndexDataStream* keys, NxObjId& id) {
    if (spec == nullptr || !spec->IsSurrogate() || keys == nullptr || keys->GetCount() != 1) {
      return false;
    }
    void* bytes = nullptr;
    u32 length = 0;
    if (const_cast<NxIndexDataStream*>(keys)->Get(bytes, length, 0) < 0 || length < 10) return false;
    (void)EnsureDefaultTypeMgr()->Load(NxOBJID_T, &id, bytes, NX_FORMAT_RECORD, 1);
    return true;
  }
  void KeyWithoutBlock(NxObjId id) {
    id.B = 0;
    (void)EnsureDefaultTypeMgr()->Store(NxOBJID_T, key_, &id, NX_FORMAT_RECORD, 1);
  }
  std::map<u64, u32> blocks_;
  u8 key_[16] = {};
};

// The administration of the test database: the class extents live in the
// in-memory index service.
class ReadAdmin : public NxLocalAdmin {
 public:
  explicit ReadAdmin(NxBase* base) : NxLocalAdmin(base, NxOPEN_RW) {}
  int GetIndexService(const NxString&, NxIndexService*& out) override {
    out = &service;
    return 0;
  }
  int OpenIndexSession(const NxString&, NxIndexService*& out, u16) override {
    out = &service;
    if (service.IsSessionOpen() != 0) return 0;
    NxIndexSessionContext context;
    context.base = base_;
    return service.OpenSession(&context);
  }
  int CloseIndexSession(const NxString&) override {
    return service.IsSessionOpen() != 0 ? service.CloseSession(nullptr) : ERR_NX_INDEX_SERVICE_CLOSE;
  }
  int IsIndexSessionOpen(const NxString&) override { return service.IsSessionOpen(); }
  // Rights are checked from now on, as after a login.
  void EnableAuthorization() { flags_ = static_cast<u16>(flags_ | NxADMIN_AUTHORIZATION_ENABLED); }
  // The store path, unless a seam is set: the seam sees the store flags
  // and answers in its place (kStorePath lets the real store run).
  static constexpr int kStorePath = 0x7FFFFFFF;
  int StoreBuffer(NxTransactionResource* resource, NxPersClassBuffer* buffer, NxRef& ref,
                  const NxLockSpec* lock, const NxWatchSpec* watch, NxStoreDeleteOp* op, u32 kind,
                  NxBucket*& bucket) override {
    ++stores;
    if (storeSeam) {
      const int rc = storeSeam(kind);
      if (rc != kStorePath) return rc;
    }
    return NxLocalAdmin::StoreBuffer(resource, buffer, ref, lock, watch, op, kind, bucket);
  }
  // The lock and watch of one reference, unless a seam is set (kStorePath
  // lets the real one run).
  using NxLocalAdmin::LockWatch;
  int LockWatch(NxRef& ref, const NxLockSpec* lock, const NxWatchSpec* watch) override {
    if (lockWatchSeam) {
      const int rc = lockWatchSeam(ref);
      if (rc != kStorePath) return rc;
    }
    return NxLocalAdmin::LockWatch(ref, lock, watch);
  }
  int Trace(const NxString& text, int code) override {
    traces.push_back(std::string(text.StrGet() != nullptr ? text.StrGet() : "") + " " +
                     std::to_string(code));
    return 0;
  }
  void SetForceDeleteOnError(bool on) {
    const u16 flags = GetLocalFlags();
    SetLocalFlags(static_cast<u16>(on ? flags | NxLADMIN_FORCE_DELETE_ON_ERROR
                                      : flags & ~NxLADMIN_FORCE_DELETE_ON_ERROR));
  }

  ExtentService service;
  std::function<int(u32 flags)> storeSeam;
  std::function<int(NxRef& ref)> lockWatchSeam;
  int stores = 0;
  std::vector<std::string> traces;
};

// The database, in a list item of its own as an opened base is, so that
// objects and transactions made on it name it.
class ReadDb : public FakeDb {
 public:
  ReadDb(const std::string& physical, NxClassDict* dict)
      : FakeDb(physical, "readdb"), dict_(dict), item_(this) {
    item_.state = NxOPENED;
    GetBaseImpl()->item = &item_;
  }
  NxClassDict* GetDictionary() const override { return dict_; }
  NxBaseState GetState() const override { return NxOPENED; }
  NxTransaction* CurrentTransaction() override { return current; }
  NxTransaction* SetCurrentTransaction(NxTransaction* t) override {
    NxTransaction* before = current;
    current = t;
    ++switches;
    return before;
  }
  NxTransaction* current = nullptr;
  int switches = 0;

 private:
  NxClassDict* dict_;
  NxBaseListItem item_;
};

// A transaction with its resource in the test database; the resource's
// item lets the registry's client records name it.
struct ReadTxn {
  ReadTxn(NxBase* base, u16 prefix) : resource(base) {
    resource.SetOwner(&txn);
    item = std::make_unique<NxTransResListItem>(&resource);
    resource.SetTransResListItem(item.get());
    EXPECT_EQ(resource.InitBuffers(0, 0, prefix, 0), 0);
  }
  ~ReadTxn() { resource.SetTransResListItem(nullptr); }
  NxTransaction txn;
  FakeResource resource;
  std::unique_ptr<NxTransResListItem> item;
};

class ObjectReadTest : public ::testing::Test {
 protected:
  static constexpr u16 kRoot = 0;
  static constexpr u16 kItem = 200;
  static constexpr u16 kSubItem = 210;
  static constexpr u16 kOther = 220;

  ObjectReadTest() : physical_(dir_.File("db")), db_(physical_, &dict_) {
    bksSetFileTable(&fault_);
    EnsureDefaultTypeMgr();
    root_ = Class("Root", kRoot);
    item_ = Class("Item", kItem);
    sub_ = Class("SubItem", kSubItem);
    Derive(sub_, item_);
    other_ = Class("Other", kOther);
    manager_.RecoveryFileNameEx((physical_ + "/objects.dat").c_str(), 1, 1, nullptr);
    db_.manager = &manager_;
    db_.resource = &opener_;
    admin_ = std::make_unique<ReadAdmin>(&db_);
    admin_->SetDictionaryPtr(&dict_);
    db_.SetAdmin(admin_.get());
    objects_ = std::make_unique<NxMgr>(admin_.get(), 0, &db_);
    db_.SetNxMgr(objects_.get());
    NxBaseLocation location(&db_);
    NxReplicatorSwitch* sw = admin_->GetReplicatorSwitch();
    int rc = sw->Open(nullptr, 1, location);
    if (rc >= 0) rc = sw->nrp_SetDBDictionary(NxString("dict"), NxString("dict"), *sw->GetCreationTime());
    if (rc >= 0) rc = sw->nrp_FlushRootBlock();
    if (rc >= 0) rc = manager_.EnableRecovery(64, 0, "", 0, 0, 0, 2326);
    if (rc >= 0) rc = manager_.ConsistencyPoint(1);
    if (rc >= 0) rc = admin_->Init();
    EXPECT_EQ(rc, 0) << "the database opens";
    prefix_ = static_cast<u16>(BlkRecHdSize(File()->GetHandle()));
    a_ = std::make_unique<ReadTxn>(&db_, prefix_);
    b_ = std::make_unique<ReadTxn>(&db_, prefix_);
    db_.resource = &a_->resource;
    db_.current = &a_->txn;
  }
  ~ObjectReadTest() override {
    a_.reset();
    b_.reset();
    (void)objects_->CloseBuckets();
    db_.SetNxMgr(nullptr);
    (void)manager_.ConsistencyPoint(1);
    (void)admin_->GetReplicatorSwitch()->Close();
    admin_.reset();
    db_.SetAdmin(&db_.admin);
    db_.resource = nullptr;
    bksSetFileTable(nullptr);
  }

  ReadClass* Class(const char* name, u16 number) {
    auto* cls = new ReadClass();
    dict_.Add(cls, name, number);
    cls->SetClassAttr(NxCREATEABLE);
    return cls;
  }
  static void Derive(NxMetaPersClass* cls, NxMetaPersClass* base) {
    auto* entry = new NxInherit();
    entry->SetHandle(base->GetHandle());
    entry->SetClassName(base->GetTypeName());
    ASSERT_EQ(cls->AppendInherit(entry), 0);
  }
  ZIRO* File() { return admin_->GetReplicatorSwitch()->GetDataFile(); }
  NxLocalBucket* Bucket(u16 number) {
    NxBucket* found = nullptr;
    EXPECT_EQ(objects_->GetBucket(NxClassId(number, 0), found, 1), 0);
    return dynamic_cast<NxLocalBucket*>(found);
  }

  // The bytes of a record as the store path writes them: the block
  // file's record prefix, the header, the end offset of the class part,
  // the value and the references.
  std::vector<u8> RecordBytes(u32 low, u16 cls, u32 value, const std::vector<NxRef>& refs,
                              u16 version = 0, u16 props = 0) {
    NxRecordHeader header;
    header.lval = low;
    header.hval = 1;
    header.classNumber = cls;
    header.classVersion = version;
    header.flags = props;
    const u32 body = 4 + 4 + 4 + 12 * static_cast<u32>(refs.size());
    std::vector<u8> bytes(prefix_ + NxRECORD_HEADER_SIZE + body);
    (void)NxRecordHeader::Store(bytes.data() + prefix_, &header, NX_FORMAT_RECORD, 1);
    u8* at = bytes.data() + prefix_ + NxRECORD_HEADER_SIZE;
    auto put4 = [&at](u32 v) {
      for (int k = 0; k < 4; ++k) *at++ = static_cast<u8>(v >> (8 * k));
    };
    auto put2 = [&at](u16 v) {
      *at++ = static_cast<u8>(v);
      *at++ = static_cast<u8>(v >> 8);
    };
    put4(body);  // the class part's end offset
    put4(value);
    put4(static_cast<u32>(refs.size()));
    for (const NxRef& r : refs) {
      put4(r.oid.B);
      put4(r.oid.L);
      put2(r.oid.H);
      put2(r.clid.classNumber);
    }
    return bytes;
  }
  // A new record in one committed storage transaction; its block id.
  u32 WriteRecord(const std::vector<u8>& bytes) {
    MemFile record;
    record.SizeSet(static_cast<int>(bytes.size()));
    std::memcpy(record.GetPtr(0), bytes.data(), bytes.size());
    u32 id = 0;
    EXPECT_GE(manager_.Begin(&a_->resource, 0, 1), 0);
    EXPECT_EQ(File()->New(&a_->resource, id, static_cast<u32>(bytes.size()), &record), 0);
    EXPECT_GE(manager_.Commit(&a_->resource, 0, 1), 0);
    return id;
  }
  // A stored object: its record and its entry in the extent of class 0.
  NxRef Store(u32 low, u16 cls, u32 value, const std::vector<NxRef>& refs = {}, u16 props = 0) {
    NxRef ref;
    ref.oid.L = low;
    ref.oid.H = 1;
    ref.clid = NxClassId(cls, 0);
    ref.oid.B = WriteRecord(RecordBytes(low, cls, value, refs, 0, props));
    EXPECT_EQ(Bucket(kRoot)->StoreObjRef(&a_->resource, ref, 0), 0);
    return ref;
  }
  // The value a buffer's record holds after its header and end offset.
  static u32 ValueOf(NxPersClassBuffer& buffer) {
    u32 value = 0;
    if (buffer.SetPos(NxRECORD_HEADER_SIZE + 4) < 0) return 0xFFFFFFFF;
    return buffer.Get(&value, NxU4B_T, 1) == 4 ? value : 0xFFFFFFFF;
  }
  // The header a read kept in the buffer for its caller is the one
  // ReadHeader gives, with the block the record was read at; it is taken
  // once.
  static void ExpectKeptHeaderAsRead(NxPersClassBuffer& buffer, u32 block) {
    NxRecordHeader read;
    NxPersClassBuffer view(buffer);  // shares the record, keeps no header
    ASSERT_EQ(view.ReadHeader(read), static_cast<int>(NxRECORD_HEADER_SIZE));
    NxRecordHeader kept;
    ASSERT_TRUE(buffer.TakeKeptHeader(kept));
    EXPECT_EQ(buffer.GetPos(), NxRECORD_HEADER_SIZE);
    EXPECT_EQ(kept.lval, read.lval);
    EXPECT_EQ(kept.hval, read.hval);
    EXPECT_EQ(kept.classNumber, read.classNumber);
    EXPECT_EQ(kept.classVersion, read.classVersion);
    EXPECT_EQ(kept.flags, read.flags);
    EXPECT_EQ(kept.dbid, read.dbid);
    EXPECT_EQ(kept.blkid, read.blkid);
    EXPECT_EQ(kept.blkid, block);
    EXPECT_FALSE(buffer.TakeKeptHeader(kept));
  }
  // The descriptor the registry holds for the object, or null.
  NxObjDesc* Descriptor(const NxRef& ref) {
    NxObjDesc* desc = nullptr;
    (void)admin_->GetObjMgr()->SearchInfo(ref, desc, nullptr);
    return desc;
  }
  // How many client records, locks and watches the object's descriptor
  // has (0 without one).
  int Clients(const NxRef& ref) { return Entries(ref, &NxObjectDesc::GetClientInfo); }
  int Locks(const NxRef& ref) { return Entries(ref, &NxObjectDesc::GetLock); }
  int Watches(const NxRef& ref) { return Entries(ref, &NxObjectDesc::GetWatch); }
  template <class T>
  int Entries(const NxRef& ref, T* (NxObjectDesc::*at)(int) const) {
    NxObjDesc* desc = Descriptor(ref);
    if (desc == nullptr) return 0;
    int n = 0;
    while ((desc->GetRoot()->*at)(n) != nullptr) ++n;
    return n;
  }
  // Reads through the administration in transaction a.
  int Read(NxPersClassBuffer& buffer, NxRef& ref, const NxLockSpec* lock = nullptr,
           const NxWatchSpec* watch = nullptr) {
    NxBucket* bucket = nullptr;
    return admin_->GetBuf(&a_->resource, &buffer, ref, lock, watch, 1, 0, nullptr, 0, nullptr,
                          nullptr, nullptr, nullptr, 0, 0, bucket, nullptr);
  }

  NxTempDir dir_;
  ConfigScope config_;
  NxFaultFileTable fault_;
  std::string physical_;
  NamedLinkDict dict_{"readdict"};
  ReadDb db_;
  FileTransactionManager manager_;
  FakeResource opener_{&db_};  // the context of the database's creation
  std::unique_ptr<ReadAdmin> admin_;
  std::unique_ptr<NxMgr> objects_;
  std::unique_ptr<ReadTxn> a_;
  std::unique_ptr<ReadTxn> b_;
  ReadClass* root_ = nullptr;
  ReadClass* item_ = nullptr;
  ReadClass* sub_ = nullptr;
  ReadClass* other_ = nullptr;
  u16 prefix_ = 0;
};

// The class Node, whose on-demand member "next" the access pattern "tree"
// of the dictionary follows once its directory is installed.
class TreeNodeTest : public ObjectReadTest {
 protected:
  static constexpr u16 kNode = 230;

  TreeNodeTest() {
    node_ = Class("Node", kNode);
    next_ = dict_.Member<NxOnDemandMember>(node_, "next", "Node");
    auto** params = new NxMemberParam*[2]();
    params[0] = new NxMemberParam(next_, 0);
    node_->SetMemberParams(params, 1, 0);
    node_->onDemandFrom = 0;
    node_->onDemandEntry = next_;
  }
  // Installs the dictionary's directory with these limits.
  void InstallPatterns(const std::string& maxDepth, const std::string& maxObjects) {
    const std::vector<std::string> section = {"schemata", "readdict", "accessPatterns"};
    config_.SetPath(section, "usedPatterns", "tree");
    config_.SetPath(section, "maxPreloadDepth", maxDepth);
    config_.SetPath(section, "maxPreloadObjects", maxObjects);
    config_.SetPath({"schemata", "readdict", "accessPatterns", "tree"}, "pattern", "*.Node.next");
    _NxAccessPatternDir* dir = nullptr;
    ASSERT_EQ(_NxAccessPatternDir::CreateAccessPatternDir(&dict_, dir), 0);
    ASSERT_EQ(dict_.SetAccessPatternDir(dir), nullptr);
  }
  static NxRef To(u32 low) {
    NxRef ref;
    ref.oid.L = low;
    ref.oid.H = 1;
    ref.clid = NxClassId(kNode, 0);
    return ref;
  }
  // A stored node whose "next" references name the nodes of these ids.
  NxRef Node(u32 low, const std::vector<u32>& next, u32 value = 1) {
    std::vector<NxRef> refs;
    for (u32 l : next) refs.push_back(To(l));
    return Store(low, kNode, value, refs);
  }

  ReadClass* node_ = nullptr;
  NxOnDemandMember* next_ = nullptr;
};

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_STORAGE_OBJECT_READ_FIXTURE_H_
