// The world of the object store and delete paths on real files: a
// directory database whose local administration opens the data file
// through its replicator switch, the real index service keeping the
// classes' extents in the index file, both on one file transaction manager
// with recovery, the fault-injecting file table underneath, an object
// manager for the buckets, and node classes whose records name the nodes
// they point to.
#ifndef NX_INDEXSERVICE_TEST_OBJECT_PATHS_WORLD_H_
#define NX_INDEXSERVICE_TEST_OBJECT_PATHS_WORLD_H_

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "inc/internal/nxblk.h"
#include "inc/internal/nxbks.h"
#include "inc/internal/nxindexservice.h"
#include "inc/internal/nxziro.h"
#include "inc/nxbuffer.h"
#include "inc/nxbufinfo.h"
#include "inc/nxerror.h"
#include "inc/nxerrordetails.h"
#include "inc/nxidxdesc.h"
#include "inc/nxindexmp.h"
#include "inc/nxmember.h"
#include "inc/nxmemberpath.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxposition.h"
#include "inc/nxrecordheader.h"
#include "inc/nxsecref.h"
#include "inc/nxshadowtxn.h"
#include "inc/nxsubobjqueue.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransreshandle.h"
#include "inc/nxtypmgr.h"
#include "indexservice/doz.h"
#include "indexservice/im.h"
#include "indexservice/index_codes.h"
#include "indexservice/service.h"
#include "nxcore/inc/nxbaselocation.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/inc/nxobjmgr.h"
#include "nxcore/inc/nxrepswitch.h"
#include "nxcore/inc/nxrootblock.h"
#include "nxcore/inc/nxupdateoplist.h"
#include "nxcore/test/dbapi/fake_resource.h"
#include "nxcore/test/storage/listed_dict.h"
#include "nxcore/test/storage/storage_manager_fakes.h"
#include "storage/file_transaction.h"
#include "storage/test/fault_file_table.h"
#include "storage/test/storage_test_util.h"

namespace paths_test {

constexpr u16 kNode = 130;
constexpr u16 kLeaf = 140;
constexpr u16 kItem = 150;
constexpr u16 kTagged = 160;
constexpr u16 kHolder = 170;
constexpr u16 kBasket = 180;
constexpr u16 kShelf = 190;
constexpr u16 kLinked = 200;
constexpr u16 kNoted = 210;

// How a node points to another: by a member that deletes with its owner,
// a plain reference, or a reference loaded on demand.
enum class Edge : u8 { kDependent = 0, kPlain = 1, kOnDemand = 2 };

struct Link {
  Edge kind;
  NxRef to;
};

// The process's default type manager, which key lengths are computed by.
inline void EnsureProcessTypes() {
  static NxTypeMgr processTypes(NxRECENT_TMGR_VERSION);
  if (DefaultTypeMgr(nullptr) == nullptr) (void)DefaultTypeMgr(&processTypes);
}

// Names and numbers the class, and gives it its handle.
inline void Describe(NxMetaPersClass* cls, NxMetaTypeHandle& handle, u16 number,
                     const char* name) {
  cls->SetTypeName(name);
  cls->SetDescId(NxClassId(number, 0));
  handle = NxMetaTypeHandle(cls);
  handle.SetClassDesc(cls);
  cls->SetHandle(&handle);
  cls->SetClassAttr(NxCREATEABLE);
}

// Makes base a base of cls.
inline void Derive(NxMetaPersClass* cls, NxMetaPersClass* base) {
  auto* entry = new NxInherit();
  entry->SetHandle(base->GetHandle());
  entry->SetClassName(base->GetTypeName());
  (void)cls->AppendInherit(entry);  // a new list takes every entry
}

// A persistent class whose record's class part (after the header) holds
// its end offset (no variable members), a u32 value and its links: u8
// count, then per link u8 kind, u16 database part, u32 L, u16 H, u16 class
// number. Its sub-objects are the links in order.
class NodeClass : public NxMetaPersClass {
 public:
  NodeClass(u16 number, const char* name) {
    Describe(this, handle_, number, name);
    fixedParamSize = 5;
    dependent_.SetModifier(NxDEPENDQUALIFIER);
  }
  int ExtractSubObjs(NxBuffer* buffer, NxSubObjQueue& queue, NxSubObjQueuePosition& pos,
                     unsigned int, unsigned short mode) override {
    ++extractions;
    if ((mode & NxEXTRACT_COUNT_ONLY) != 0) return 0;
    NxBufInfo* info = buffer->GetPCBuf()->GetBufInfo();
    const u8* at = static_cast<const u8*>(info->GetData()->GetPtr(info->GetPrefixSize()));
    const u32 length = info->GetDataLen();
    if (length < NxRECORD_HEADER_SIZE + 9) return ERR_NX_BUFFER_CORRUPTED;
    const u8 count = at[NxRECORD_HEADER_SIZE + 8];
    u32 offset = NxRECORD_HEADER_SIZE + 9;
    for (u8 n = 0; n < count; ++n, offset += 11) {
      if (offset + 11 > length) return ERR_NX_BUFFER_CORRUPTED;
      NxRef ref;
      std::memcpy(&ref.D, at + offset + 1, 2);
      std::memcpy(&ref.oid.L, at + offset + 3, 4);
      std::memcpy(&ref.oid.H, at + offset + 7, 2);
      std::memcpy(&ref.clid.classNumber, at + offset + 9, 2);
      ref.oid.B = 0;
      const int rc = queue.SetNextEntry(pos, MemberOf(static_cast<Edge>(at[offset])), ref);
      if (rc < 0) return rc;
    }
    return 0;
  }
  NxMember* MemberOf(Edge kind) {
    if (kind == Edge::kDependent) return &dependent_;
    if (kind == Edge::kPlain) return &plain_;
    return &onDemand_;
  }

  int extractions = 0;

 private:
  NxMetaTypeHandle handle_;
  NxTypeMember dependent_;
  NxTypeMember plain_;
  NxOnDemandMember onDemand_;
};

// A persistent class whose records reference nothing, with its handle.
class PlainRecordClass : public NxMetaPersClass {
 public:
  int ExtractSubObjs(NxBuffer*, NxSubObjQueue&, NxSubObjQueuePosition&, unsigned int,
                     unsigned short) override {
    return 0;
  }

 protected:
  // Names and numbers the class, whose class part has the given variable
  // members and fixed bytes.
  void Layout(u16 number, const char* name, u32 variables, u32 fixedSize) {
    EnsureProcessTypes();
    Describe(this, handle_, number, name);
    varParams = variables;
    fixedParamSize = fixedSize;
  }
  // The class's index 1 by the name, kept by path (a path of the class over
  // the member at the slot, owned by the class).
  void AddFirstIndex(const char* index, NxIndexMP* path, u32 slot) {
    nxtest::ListedDict::Index(this, index, "", false);
    entry_.indexName = index;
    path->classHandle = &handle_;
    path->owningClassHandle = &handle_;
    path->memberNumber = slot;
    path->logicalIndexId = 1;
    path->schemaEntry = &entry_;
    EXPECT_EQ(AppendDefIdxParm(path), 0);
  }
  // A path inside the class's path, over the member at the slot of the
  // embedded part's class.
  template <class Path>
  Path* Inner(Path* path, NxMetaTypeHandle* part, u32 slot) {
    path->classHandle = part;
    path->owningClassHandle = &handle_;
    path->memberNumber = slot;
    return path;
  }

  NxMetaTypeHandle handle_;
  NxIdxMemberEntry entry_;
};

// Marks the path's member a collection.
template <class Path>
Path* OverCollection(Path* path) {
  path->properties = static_cast<u16>(path->properties | NxIMP_PROP_COLLECTION_MEMBER);
  return path;
}

// An indexed class: its record's class part holds no variable members and
// two fixed ones, a number (the part's offset kNumberSlot) and a group
// (kGroupSlot), after the part's end offset. Index 1 "byNumber" keys the
// number; index 2 "byGroup" is a compound key of group and number. Its
// records reference nothing.
class ItemClass : public PlainRecordClass {
 public:
  static constexpr u32 kNumberSlot = 4;
  static constexpr u32 kGroupSlot = 8;

  ItemClass(u16 number, const char* name) {
    EnsureProcessTypes();
    Describe(this, handle_, number, name);
    varParams = 0;
    fixedParamSize = 8;
    AddIndex("byNumber");
    AddIndex("byGroup");
    NxIndexTypeMP* byNumber = Key(kNumberSlot, nullptr);
    byNumber->logicalIndexId = 1;
    byNumber->schemaEntry = entries_[0].get();
    EXPECT_EQ(AppendDefIdxParm(byNumber), 0);
    auto* byGroup = new NxIndexCompoundMP();
    byGroup->classHandle = &handle_;
    byGroup->owningClassHandle = &handle_;
    byGroup->logicalIndexId = 2;
    byGroup->schemaEntry = entries_[1].get();
    EXPECT_EQ(byGroup->AppendComponent(Key(kGroupSlot, byGroup)), 0);
    EXPECT_EQ(byGroup->AppendComponent(Key(kNumberSlot, byGroup)), 0);
    EXPECT_EQ(AppendDefIdxParm(byGroup), 0);
  }

 private:
  // The class's index description and the schema entry its path names.
  void AddIndex(const char* name) {
    nxtest::ListedDict::Index(this, name, "", false);
    auto entry = std::make_unique<NxIdxMemberEntry>();
    entry->indexName = name;
    entries_.push_back(std::move(entry));
  }
  // A key path over the 4-byte integer at the slot.
  NxIndexTypeMP* Key(u32 slot, NxIndexMP* parent) {
    auto* path = new NxIndexTypeMP(nullptr, Nx4B_T);
    path->classHandle = &handle_;
    path->owningClassHandle = &handle_;
    path->parent = parent;
    path->memberNumber = slot;
    EXPECT_EQ(path->SetSignificance(0), 0);
    return path;
  }

  std::vector<std::unique_ptr<NxIdxMemberEntry>> entries_;
};

// A class with an indexed collection: its record's class part holds the
// offset of its one variable member, a set of 4-byte tags, then its end
// offset and a fixed number; the set follows as its element count and the
// tags. Index 1 "byTag" keys each tag.
class TaggedClass : public PlainRecordClass {
 public:
  TaggedClass(u16 number, const char* name) {
    Layout(number, name, 1, 4);
    auto* byTag = OverCollection(new NxIndexTypeMP(nullptr, Nx4B_T));
    EXPECT_EQ(byTag->SetSignificance(0), 0);
    AddFirstIndex("byTag", byTag, 0);  // the variable member's offset slot
  }
};

// The embedded part's class: no variable members, one 4-byte value.
class PartClass : public NxMetaNonPersClass {
 public:
  PartClass() {
    SetTypeName("Part");
    varParams = 0;
    fixedParamSize = 4;
  }
};

// A class with an indexed embedded part: its record's class part holds its
// end offset, a number and, at kPartSlot, the embedded part (its own end
// offset and a 4-byte value). Index 1 "byPart" keys the part's value
// through a class path with a sub-path.
class HolderClass : public PlainRecordClass {
 public:
  static constexpr u32 kPartSlot = 8;

  HolderClass(u16 number, const char* name) : partHandle_(&part_) {
    Layout(number, name, 0, 12);
    auto* byPart = new NxIndexClassMP(nullptr);
    // The part's value after its end offset.
    auto* value = Inner(new NxIndexTypeMP(nullptr, Nx4B_T), &partHandle_, 4);
    EXPECT_EQ(value->SetSignificance(0), 0);
    byPart->SetSubPath(value);
    EXPECT_EQ(byPart->SetSignificance(0), 0);
    AddFirstIndex("byPart", byPart, kPartSlot);
  }

 private:
  PartClass part_;
  NxMetaTypeHandle partHandle_;
};

// A class with an indexed collection of embedded parts: its record's class
// part holds the offset of its one variable member, then its end offset and
// a number; the member is the element count and the parts (each its end
// offset and a 4-byte value, as PartClass). Index 1 "byPartValue" keys each
// part's value through a class path over the collection.
class BasketClass : public PlainRecordClass {
 public:
  BasketClass(u16 number, const char* name) : partHandle_(&part_) {
    Layout(number, name, 1, 4);
    auto* parts = OverCollection(new NxIndexClassMP(nullptr));
    parts->pathFlags = NxIMP_ONE_COLLECTION;
    auto* value = Inner(new NxIndexTypeMP(nullptr, Nx4B_T), &partHandle_, 4);
    EXPECT_EQ(value->SetSignificance(0), 0);
    parts->SetSubPath(value);
    EXPECT_EQ(parts->SetSignificance(0), 0);
    AddFirstIndex("byPartValue", parts, 0);
  }

 private:
  PartClass part_;
  NxMetaTypeHandle partHandle_;
};

// The embedded box of a shelf: one variable member, a set of 4-byte tags.
class BoxClass : public NxMetaNonPersClass {
 public:
  BoxClass() {
    SetTypeName("Box");
    varParams = 1;
    fixedParamSize = 0;
  }
};

// A class with collections inside the elements of a collection: its class
// part as the basket's, its member a set of boxes. Index 1 "byBoxTag" keys
// every tag of every box.
class ShelfClass : public PlainRecordClass {
 public:
  ShelfClass(u16 number, const char* name) : boxHandle_(&box_) {
    Layout(number, name, 1, 4);
    auto* boxes = OverCollection(new NxIndexClassMP(nullptr));
    boxes->pathFlags = NxIMP_MORE_COLLECTIONS;
    auto* tags = OverCollection(Inner(new NxIndexTypeMP(nullptr, Nx4B_T), &boxHandle_, 0));
    tags->pathFlags = NxIMP_ONE_COLLECTION;
    EXPECT_EQ(tags->SetSignificance(0), 0);
    boxes->SetSubPath(tags);
    EXPECT_EQ(boxes->SetSignificance(0), 0);
    AddFirstIndex("byBoxTag", boxes, 0);
  }

 private:
  BoxClass box_;
  NxMetaTypeHandle boxHandle_;
};

// A class with an indexed set of references: its class part as the
// basket's, the set its element count and stored references. Index 1
// "byTarget" keys each reference.
class LinkedClass : public PlainRecordClass {
 public:
  LinkedClass(u16 number, const char* name) {
    Layout(number, name, 1, 4);
    auto* targets = OverCollection(new NxIndexRefMP(nullptr));
    targets->significance = static_cast<u8>(targets->fixedKeyLength);
    AddFirstIndex("byTarget", targets, 0);
  }
};

// A class with an explicit full-text index: its class part as the basket's,
// its members a string "note" and a number "other" (indexed by nothing).
// Index 1 "byNote" is kept only by the application (explicit indexing),
// never by stores and deletes; its keys come from the key extractor a test
// gives the path.
class NotedClass : public PlainRecordClass {
 public:
  NotedClass(u16 number, const char* name) {
    Layout(number, name, 1, 4);
    NxTypeMember* note = Member("note", NxSTRING_T);
    note_member_ = note;
    (void)Member("other", NxLONG_T);
    text_ = new NxIndexFulltextMP(note);
    EXPECT_EQ(text_->SetSignificance(8), 0);  // as a string path
    text_->pathFlags = NxIMP_FT_EXPLICIT;
    note_.SetRootClass(this);
    EXPECT_EQ(note_.AppendElement(note), 0);
    text_->memberPath = &note_;
    AddFirstIndex("byNote", text_, 0);
  }
  NxIndexFulltextMP* Text() { return text_; }
  // Describes the class's live objects, ready for work in the dictionary:
  // the note is the string at the offset of the instance.
  void DescribeInstances(u32 noteOffset, NxClassDict* dict) {
    auto** list = new NxMemberParam*[2]();
    list[0] = new NxMemberParam(note_member_, noteOffset);
    SetMemberParams(list, 1, 0);
    SetState(NxREADYFORWORK);
    handle_.SetDictionary(dict);
  }

 private:
  // A member of the class (the member list releases it).
  NxTypeMember* Member(const char* name, char type) {
    auto* m = new NxTypeMember();
    m->SetMemberName(name);
    m->SetTypeId(static_cast<u8>(type));
    m->SetState(NxREADYFORWORK);
    EXPECT_EQ(AppendMember(m), 0);
    return m;
  }

  NxMemberPath note_;
  NxIndexFulltextMP* text_;  // the class's
  NxTypeMember* note_member_;  // the class's, in its member list
};

// The class 0 every persistent class derives from, the node classes and
// the indexed classes.
class GraphDict : public nxtest::ListedDict {
 public:
  GraphDict()
      : root_(0, "NxObject"), node_(kNode, "Node"), leaf_(kLeaf, "Leaf"), item_(kItem, "Item"),
        tagged_(kTagged, "Tagged"), holder_(kHolder, "Holder"), basket_(kBasket, "Basket"),
        shelf_(kShelf, "Shelf"), linked_(kLinked, "Linked"), noted_(kNoted, "Noted") {
    Derive(&node_, &root_);
    Derive(&leaf_, &root_);
    Derive(&item_, &root_);
    Derive(&tagged_, &root_);
    Derive(&holder_, &root_);
    Derive(&basket_, &root_);
    Derive(&shelf_, &root_);
    Derive(&linked_, &root_);
    Derive(&noted_, &root_);
    Adopt(&root_);
    Adopt(&node_);
    Adopt(&leaf_);
    Adopt(&item_);
    Adopt(&tagged_);
    Adopt(&holder_);
    Adopt(&basket_);
    Adopt(&shelf_);
    Adopt(&linked_);
    Adopt(&noted_);
  }
  NodeClass* Node() { return &node_; }
  NodeClass* Leaf() { return &leaf_; }
  NodeClass* Root() { return &root_; }
  ItemClass* Item() { return &item_; }
  TaggedClass* Tagged() { return &tagged_; }
  HolderClass* Holder() { return &holder_; }
  BasketClass* Basket() { return &basket_; }
  ShelfClass* Shelf() { return &shelf_; }
  LinkedClass* Linked() { return &linked_; }
  NotedClass* Noted() { return &noted_; }

 private:
  NodeClass root_;
  NodeClass node_;
  NodeClass leaf_;
  ItemClass item_;
  TaggedClass tagged_;
  HolderClass holder_;
  BasketClass basket_;
  ShelfClass shelf_;
  LinkedClass linked_;
  NotedClass noted_;
};

class World;

// The real administration, whose index sessions are the world's service.
class PathsAdmin : public NxLocalAdmin {
 public:
  PathsAdmin(NxBase* base, World* world) : NxLocalAdmin(base, NxOPEN_RW), world_(world) {}
  int GetIndexService(const NxString& name, NxIndexService*& out) override;
  int OpenIndexSession(const NxString& name, NxIndexService*& out, u16 create) override;
  int CloseIndexSession(const NxString& name) override;
  int IsIndexSessionOpen(const NxString& name) override;

 private:
  World* world_;
};

// The database handle: the dictionary's classes, the storage transactions
// and the current resource.
class PathsDb : public nxtest::FakeDb {
 public:
  PathsDb(const std::string& physical, GraphDict* dict) : FakeDb(physical, "pathsdb"), dict_(dict) {}
  NxClassDict* GetDictionary() const override { return dict_; }
  NxBaseState GetState() const override { return NxOPENED; }

 private:
  GraphDict* dict_;
};

// One process's view of the database: opened (or created) by Open, closed
// by Close or the destructor.
class World {
 public:
  World(const std::string& physical, GraphDict* dict)
      : physical_(physical), db(physical, dict), resource(&db) {
    EnsureProcessTypes();
    dict_ = dict;
    manager.RecoveryFileNameEx((physical + "/objects.dat").c_str(), 1, 1,
                               (physical + "/objects.idx").c_str());
    db.manager = &manager;
    db.resource = &resource;
    admin = std::make_unique<PathsAdmin>(&db, this);
    db.SetAdmin(admin.get());
    objects = std::make_unique<NxMgr>(admin.get(), 0, &db);
    db.SetNxMgr(objects.get());
  }
  ~World() {
    (void)Close();
    FreeStatus();
    objects.reset();
    db.SetNxMgr(nullptr);
    admin.reset();
    db.SetAdmin(nullptr);
    db.resource = nullptr;
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // Makes the database: data file, index file with the classes' extents,
  // then recovery for both, as database creation does.
  int Create() {
    int rc = admin->Open(dict_, 1, NxBaseLocation(&db));
    if (rc < 0) return rc;
    open_ = true;
    NxReplicatorSwitch* sw = admin->GetReplicatorSwitch();
    rc = sw->nrp_SetDBDictionary(NxString("dict"), NxString("dict"), *sw->GetCreationTime());
    if (rc >= 0) rc = sw->nrp_FlushRootBlock();
    for (NxMetaPersClass* cls : {static_cast<NxMetaPersClass*>(dict_->Root()),
                                 static_cast<NxMetaPersClass*>(dict_->Node()),
                                 static_cast<NxMetaPersClass*>(dict_->Leaf()),
                                 static_cast<NxMetaPersClass*>(dict_->Item()),
                                 static_cast<NxMetaPersClass*>(dict_->Tagged()),
                                 static_cast<NxMetaPersClass*>(dict_->Holder()),
                                 static_cast<NxMetaPersClass*>(dict_->Basket()),
                                 static_cast<NxMetaPersClass*>(dict_->Shelf()),
                                 static_cast<NxMetaPersClass*>(dict_->Linked()),
                                 static_cast<NxMetaPersClass*>(dict_->Noted())}) {
      if (rc >= 0) rc = admin->OpenBucket(cls, 1);
    }
    if (rc >= 0) rc = manager.EnableRecovery(64, 0, "", 0, 0, 0, admin->GetRootBlock()->version);
    if (rc >= 0) rc = manager.ConsistencyPoint(1);
    if (rc >= 0) rc = InitBuffers();
    return rc;
  }
  // Opens the database made before; a replay runs here.
  int Open() {
    int rc = admin->Open(dict_, 0, NxBaseLocation(&db));
    if (rc < 0) return rc;
    open_ = true;
    // The index file joins the storage transactions before the first one
    // begins (a file that joins inside a running one fails its commit).
    rc = OpenSession(0);
    return rc < 0 ? rc : InitBuffers();
  }
  int Close() {
    if (!open_) return 0;
    open_ = false;
    int rc = objects->CloseBuckets();
    const int closed = service.IsSessionOpen() != 0 ? service.CloseSession(nullptr) : 0;
    const int admin_closed = admin->Close();
    if (rc >= 0) rc = closed;
    return rc >= 0 ? admin_closed : rc;
  }

  // The session of the index service over the open data file.
  int OpenSession(u16 create) {
    ZIRO* data = admin->GetRootBlock() != nullptr ? admin->GetRootBlock()->GetDataFile() : nullptr;
    if (data == nullptr) return ERR_NX_NOT_OPENED;
    BlkParam* plain = status_;
    if (plain != nullptr) BlkFreeParam(nullptr, plain);
    status_ = nullptr;
    // The first call makes the record, the second fills it.
    int rc = data->Status(nullptr, status_);
    if (rc >= 0) rc = data->Status(nullptr, status_);
    if (rc < 0) return rc;
    NxIndexSessionContext context;
    context.base = &db;
    context.forCreation = create;
    context.dataFileStatus = status_;
    return service.OpenSession(&context);
  }

  // Storage transactions of the resource.
  int Begin() { return manager.Begin(&resource, 0, 1); }
  int Commit() { return manager.Commit(&resource, 0, 1); }
  int Abort() { return manager.Abort(&resource, 1, 1); }

  // Every descriptor of the registry is free of its section, and its
  // clients hold at most `registrations` registrations each.
  ::testing::AssertionResult Settled(int registrations) {
    NxObjDescListIterData iter;
    NxObjDesc* desc = nullptr;
    for (int rc = Registry()->GetFirstInfo(iter, desc); rc == 0 && desc != nullptr;
         rc = Registry()->GetNextInfo(iter, desc)) {
      NxObjectDesc* root = desc->GetRoot();
      if (!root->critSect.IsAvail()) {
        return ::testing::AssertionFailure() << "section held: " << desc->ref.oid.L;
      }
      for (int n = 0; NxClientInfo* c = root->GetClientInfo(n); ++n) {
        if (c->regCount > registrations) {
          return ::testing::AssertionFailure()
                 << desc->ref.oid.L << " holds " << int(c->regCount) << " registrations";
        }
      }
    }
    return ::testing::AssertionSuccess();
  }

  NxReplicatorSwitch* Switch() { return admin->GetReplicatorSwitch(); }
  NxObjMgr* Registry() { return admin->GetObjMgr(); }
  NxLocalBucket* Bucket(u16 number) {
    NxBucket* bucket = nullptr;
    (void)objects->GetBucket(NxClassId(number, 0), bucket, 1);  // null when it cannot be had
    return dynamic_cast<NxLocalBucket*>(bucket);
  }

  std::string physical_;
  GraphDict* dict_;
  PathsDb db;
  nxtest::FakeResource resource;
  FileTransactionManager manager;
  std::unique_ptr<PathsAdmin> admin;
  std::unique_ptr<NxMgr> objects;
  NxBPlusTreeIndexService service;

 private:
  int InitBuffers() {
    u32 clusterSize = 0;
    u16 headerSize = 0;
    admin->GetDiskParms(clusterSize, headerSize);
    if (resource.GetBufferCollection() != nullptr) return 0;
    return resource.InitBuffers(4, 64, headerSize, 0);
  }

  bool open_ = false;
  BlkStateParam* status_ = nullptr;  // owned

 public:
  // Frees the data file's status record.
  void FreeStatus() {
    BlkParam* plain = status_;
    if (plain != nullptr) BlkFreeParam(nullptr, plain);
    status_ = nullptr;
  }
};

inline int PathsAdmin::GetIndexService(const NxString&, NxIndexService*& out) {
  out = &world_->service;
  return 0;
}
inline int PathsAdmin::OpenIndexSession(const NxString&, NxIndexService*& out, u16 create) {
  out = &world_->service;
  return out->IsSessionOpen() != 0 ? 0 : world_->OpenSession(create);
}
inline int PathsAdmin::CloseIndexSession(const NxString&) {
  return world_->service.IsSessionOpen() != 0 ? world_->service.CloseSession(nullptr)
                                              : ERR_NX_INDEX_SERVICE_CLOSE;
}
inline int PathsAdmin::IsIndexSessionOpen(const NxString&) {
  return world_->service.IsSessionOpen();
}

// A transaction of the world's database whose resource keeps its changes
// in update operations until the outermost commit; the database's current
// resource while it lives.
class ShadowTxn {
 public:
  explicit ShadowTxn(World& w) : shadow(new NxShadowTransaction(&w.db)), world_(w), item_(shadow) {
    shadow->SetTransResListItem(&item_);
    registered = txn.RegisterResource(shadow);
    if (registered < 0) {
      delete shadow;  // the transaction took no ownership
      shadow = nullptr;
      return;
    }
    u32 clusterSize = 0;
    u16 prefix = 0;
    w.admin->GetDiskParms(clusterSize, prefix);
    registered = shadow->InitBuffers(4, 64, prefix, 0);
    w.db.resource = shadow;
  }
  ~ShadowTxn() { world_.db.resource = &world_.resource; }
  ShadowTxn(const ShadowTxn&) = delete;
  ShadowTxn& operator=(const ShadowTxn&) = delete;

  NxTransaction txn;
  NxShadowTransaction* shadow;  // the transaction's
  int registered = 0;

 private:
  World& world_;
  NxTransResListItem item_;
};

// The stored form of a node after its header.
inline std::vector<u8> NodeBytes(u32 value, const std::vector<Link>& links) {
  std::vector<u8> out(9 + 11 * links.size());
  const u32 end = static_cast<u32>(out.size());
  std::memcpy(out.data(), &end, 4);
  std::memcpy(&out[4], &value, 4);
  out[8] = static_cast<u8>(links.size());
  size_t at = 9;
  for (const Link& l : links) {
    out[at] = static_cast<u8>(l.kind);
    std::memcpy(&out[at + 1], &l.to.D, 2);
    std::memcpy(&out[at + 3], &l.to.oid.L, 4);
    std::memcpy(&out[at + 7], &l.to.oid.H, 2);
    std::memcpy(&out[at + 9], &l.to.clid.classNumber, 2);
    at += 11;
  }
  return out;
}

// A reference of a node of the class with running number n (block id 0).
inline NxRef NodeRef(u32 n, u16 cls = kNode) {
  NxRef ref;
  ref.oid.L = n;
  ref.oid.H = 1;
  ref.oid.B = 0;
  ref.clid = NxClassId(cls, 0);
  return ref;
}

// The item class's indexes.
constexpr short kByNumber = 1;
constexpr short kByGroup = 2;

// The key bytes of 4-byte integers one after the other.
inline std::string KeyOf(std::initializer_list<i32> values) {
  std::string key;
  for (i32 v : values) key.append(reinterpret_cast<const char*>(&v), 4);
  return key;
}

inline NxRef ItemRef(u32 n) { return NodeRef(n, kItem); }

// The entries of an index: key bytes to the object's L.
using Entries = std::multimap<std::string, u32>;

// The stored form of an item after its header: its class part's end
// offset, then number and group.
inline std::vector<u8> ItemBytes(i32 number, i32 group) {
  std::vector<u8> out(12);
  const u32 end = 12;
  std::memcpy(out.data(), &end, 4);
  std::memcpy(&out[ItemClass::kNumberSlot], &number, 4);
  std::memcpy(&out[ItemClass::kGroupSlot], &group, 4);
  return out;
}

// The stored form of a tagged object after its header: the set's offset,
// the part's end offset, the number, then the set (count, tags). A count
// may be given that differs from the tags written (a damaged record).
inline std::vector<u8> TaggedBytes(i32 number, const std::vector<i32>& tags,
                                   i64 count = -1) {
  std::vector<u8> out(16 + 4 * tags.size());
  const u32 setAt = 12;
  const u32 end = static_cast<u32>(out.size());
  const u32 n = count < 0 ? static_cast<u32>(tags.size()) : static_cast<u32>(count);
  std::memcpy(out.data(), &setAt, 4);
  std::memcpy(&out[4], &end, 4);
  std::memcpy(&out[8], &number, 4);
  std::memcpy(&out[12], &n, 4);
  for (size_t i = 0; i < tags.size(); ++i) std::memcpy(&out[16 + 4 * i], &tags[i], 4);
  return out;
}

// The stored form of a holder after its header: the part's end offset,
// the number, then the embedded part (its end offset, its value).
inline std::vector<u8> HolderBytes(i32 number, i32 value) {
  std::vector<u8> out(16);
  const u32 end = 16;
  const u32 partEnd = 8;
  std::memcpy(out.data(), &end, 4);
  std::memcpy(&out[4], &number, 4);
  std::memcpy(&out[HolderClass::kPartSlot], &partEnd, 4);
  std::memcpy(&out[HolderClass::kPartSlot + 4], &value, 4);
  return out;
}

// The stored form of an object with one variable member after its header:
// the member's offset, the part's end offset, the number, then the member's
// bytes.
inline std::vector<u8> OneSetBytes(i32 number, const std::vector<u8>& member) {
  std::vector<u8> out(12 + member.size());
  const u32 setAt = 12;
  const u32 end = static_cast<u32>(out.size());
  std::memcpy(out.data(), &setAt, 4);
  std::memcpy(&out[4], &end, 4);
  std::memcpy(&out[8], &number, 4);
  std::copy(member.begin(), member.end(), out.begin() + 12);
  return out;
}

inline void Append32(std::vector<u8>& out, u32 v) {
  const u8* at = reinterpret_cast<const u8*>(&v);
  out.insert(out.end(), at, at + 4);
}

// A set of embedded parts: the count (or the given one), then each part,
// its end offset and value.
inline std::vector<u8> PartsOf(const std::vector<i32>& values, i64 count = -1) {
  std::vector<u8> out;
  Append32(out, count < 0 ? static_cast<u32>(values.size()) : static_cast<u32>(count));
  for (i32 v : values) {
    Append32(out, 8);
    Append32(out, static_cast<u32>(v));
  }
  return out;
}

// A set of boxes, each a set of tags: the count, then each box, its tag
// set's offset, its end offset, the set's count and tags.
inline std::vector<u8> BoxesOf(const std::vector<std::vector<i32>>& boxes) {
  std::vector<u8> out;
  Append32(out, static_cast<u32>(boxes.size()));
  for (const std::vector<i32>& tags : boxes) {
    Append32(out, 8);
    Append32(out, static_cast<u32>(12 + 4 * tags.size()));
    Append32(out, static_cast<u32>(tags.size()));
    for (i32 t : tags) Append32(out, static_cast<u32>(t));
  }
  return out;
}

// A set of references: the count, then each reference's stored form.
inline std::vector<u8> RefsOf(const std::vector<NxRef>& refs) {
  std::vector<u8> out;
  Append32(out, static_cast<u32>(refs.size()));
  for (const NxRef& r : refs) {
    NxSecRef stored;
    (void)stored.Init(DefaultTypeMgr(nullptr), r);  // always 0
    out.insert(out.end(), stored.stored, stored.stored + NxSecRef::kStoredSize);
  }
  return out;
}

// The key of a reference in a reference index.
inline std::string RefKey(const NxRef& r) {
  NxSecRef stored;
  (void)stored.Init(DefaultTypeMgr(nullptr), r);  // always 0
  u8 key[NxSecRef::kStoredSize] = {};
  (void)DefaultTypeMgr(nullptr)->Translate(NxREF_T, key, 0xA1, NxSecRef::kStoredSize,
                                           stored.stored, NX_FORMAT_RECORD,
                                           NxSecRef::kStoredSize, 1);
  return std::string(reinterpret_cast<char*>(key), sizeof key);
}

// A record buffer of the resource holding the object's header and bytes.
inline std::unique_ptr<NxPersClassBuffer> RecordOf(NxTransactionResource* resource,
                                                   const NxRef& ref, const std::vector<u8>& bytes) {
  u16 found = 0;
  NxObjId id = ref.oid;
  auto buffer = std::make_unique<NxPersClassBuffer>(resource, id, 0,
                                                    static_cast<unsigned>(bytes.size()), found,
                                                    NxFLAT);
  NxRecordHeader header(ref);
  header.classVersion = ref.clid.version;
  EXPECT_GE(buffer->WriteHeader(header), 0);
  NxBufInfo* info = buffer->GetBufInfo();
  EXPECT_NE(info, nullptr);
  if (info == nullptr) return buffer;
  (void)buffer->ResizeBIData(static_cast<unsigned>(NxRECORD_HEADER_SIZE + bytes.size()));
  std::memcpy(static_cast<u8*>(info->GetData()->GetPtr(info->GetPrefixSize())) +
                  NxRECORD_HEADER_SIZE,
              bytes.data(), bytes.size());
  buffer->SetDataLen(static_cast<unsigned>(info->GetPrefixSize() + NxRECORD_HEADER_SIZE + bytes.size()));
  return buffer;
}

// A record buffer of the resource holding the node's header and bytes.
inline std::unique_ptr<NxPersClassBuffer> NodeRecord(NxTransactionResource* resource,
                                                     const NxRef& ref, u32 value,
                                                     const std::vector<Link>& links = {}) {
  return RecordOf(resource, ref, NodeBytes(value, links));
}

inline std::unique_ptr<NxPersClassBuffer> NodeRecord(World& w, const NxRef& ref, u32 value,
                                                     const std::vector<Link>& links = {}) {
  return NodeRecord(&w.resource, ref, value, links);
}

// The fixture of the object-path tests: the fault-injecting file table
// installed for the test, a database directory per world (NextDatabase
// moves on to a fresh one) and the changes of one storage transaction.
class PathsTest : public ::testing::Test {
 protected:
  PathsTest() : physical_(dir_.File("db")) {
    bksSetFileTable(&fault_);
    config_.Set("", "checkIndexServicesAvailability", "0");
  }
  ~PathsTest() override { bksSetFileTable(nullptr); }

  void NextDatabase() { physical_ = dir_.File("db" + std::to_string(++generation_)); }
  // A world over a database made in the current directory.
  std::unique_ptr<World> Made() {
    auto w = std::make_unique<World>(physical_, &dict_);
    EXPECT_EQ(w->Create(), 0);
    return w;
  }
  // A world over the database made before, opened again (a replay runs).
  std::unique_ptr<World> Reopened() {
    auto w = std::make_unique<World>(physical_, &dict_);
    EXPECT_EQ(w->Open(), 0);
    return w;
  }

  // The change in one storage transaction, committed when it succeeds: the
  // change's result (warnings kept), or the commit's error.
  static int InTransaction(World& w, const std::function<int()>& change) {
    int rc = w.Begin();
    if (rc < 0) return rc;
    rc = change();
    if (rc < 0) {
      (void)w.Abort();  // the change's error is the answer
      return rc;
    }
    const int committed = w.Commit();
    return committed < 0 ? committed : rc;
  }
  // Stores the node with its value and links through the switch, the
  // record buffer gone before the commit.
  static int Store(World& w, NxRef& ref, u32 value, u32 flags = 0,
                   const std::vector<Link>& links = {}) {
    return InTransaction(w, [&] {
      std::unique_ptr<NxPersClassBuffer> record = NodeRecord(w, ref, value, links);
      NxBucket* bucket = nullptr;
      return w.admin->StoreBuffer(&w.resource, record.get(), ref, nullptr, nullptr, nullptr,
                                  flags, bucket);
    });
  }
  static int Delete(World& w, NxRef ref, NxDepthMode depth) {
    return InTransaction(w, [&] {
      NxBucket* bucket = nullptr;
      return w.admin->DeleteBuffer(&w.resource, ref, depth, nullptr, nullptr, nullptr, 0, bucket);
    });
  }

  // Stores the item with its number and group in one storage transaction.
  static int StoreItem(World& w, NxRef& ref, i32 number, i32 group) {
    return InTransaction(w, [&] {
      std::unique_ptr<NxPersClassBuffer> record =
          RecordOf(&w.resource, ref, ItemBytes(number, group));
      NxBucket* bucket = nullptr;
      return w.admin->StoreBuffer(&w.resource, record.get(), ref, nullptr, nullptr, nullptr, 0,
                                  bucket);
    });
  }
  // The entries of the item class's index in the index file; with blocks,
  // also each entry's object (L) to the block id its datum names.
  static Entries Keys(World& w, short indexId, u16 cls = kItem, std::multimap<u32, u32>* blocks = nullptr) {
    Entries entries;
    NxLocalBucket* bucket = w.Bucket(cls);
    const NxBkIdxSpecEntry* entry = nullptr;
    NxIndexSpec* spec = bucket != nullptr ? bucket->GetIndexSpec(indexId, entry, 1) : nullptr;
    EXPECT_NE(spec, nullptr) << "index " << indexId;
    if (spec == nullptr) return entries;
    DOZ* doz = w.service.GetDOZ();
    const i16 position = static_cast<i16>(static_cast<NxDOZIndexSpec*>(spec)->GetIM_Id());
    auto* context = static_cast<NxTransactionContext*>(&w.resource);
    mimcru_t* cursor = nullptr;
    int rc = doz->CruCreate(&cursor, position);
    EXPECT_GE(rc, 0);
    if (rc < 0) return entries;
    u8 key[255];
    u8 datum[255];
    u8 keyLength = 254;
    u8 dataLength = 254;
    rc = doz->First(context, position, cursor, &keyLength, key, &dataLength, datum);
    while (rc == 0) {
      NxSecRef owner;
      EXPECT_EQ(owner.Init(DefaultTypeMgr(nullptr), datum, dataLength), 0);
      entries.insert({std::string(reinterpret_cast<char*>(key), keyLength), owner.ref.oid.L});
      if (blocks != nullptr) blocks->insert({owner.ref.oid.L, owner.ref.oid.B});
      i16 one = 1;
      keyLength = dataLength = 254;
      rc = doz->Step(context, cursor, IM_STEP_DATA, &one, &keyLength, key, &dataLength, datum);
    }
    EXPECT_TRUE(rc == IDX_CURSOR_BEHIND_LAST || rc == IDX_CURSOR_BEFORE_FIRST) << rc;
    (void)doz->CruDelete(&cursor);
    return entries;
  }

  // For n = 1, 2, ... the n-th write, then the n-th sync, of the file layer
  // fails during change, in a fresh database prepared by arrange, until
  // change no longer fails; check sees the database opened again (a
  // replay runs), whether change failed and n.
  void EachWriteOrSyncFailing(const std::function<void(World&)>& arrange,
                              const std::function<int(World&)>& change,
                              const std::function<void(World&, bool failed, int n)>& check) {
    for (const bool sync : {false, true}) {
      for (int n = 1;; ++n) {
        SCOPED_TRACE((sync ? "sync " : "write ") + std::to_string(n));
        NextDatabase();
        bool failed = false;
        {
          std::unique_ptr<World> w = Made();
          arrange(*w);
          if (::testing::Test::HasFatalFailure()) return;
          if (sync) {
            fault_.FailNthSync(n, EIO);
          } else {
            fault_.FailNthWrite(n, EIO);
          }
          failed = change(*w) < 0;
          fault_.FailNthSync(0, 0);
          fault_.FailNthWrite(0, 0);
          NxErrorDetails::GetTLSErrorDetails(nullptr, 1)->Clear();
        }
        std::unique_ptr<World> w = Reopened();
        check(*w, failed, n);
        if (!failed) break;  // past the commit's last write or sync
      }
    }
  }

  // The value of the node (the number of an item) stored at the block, or
  // -1 when no record of that object is there.
  static i64 StoredValue(World& w, const NxRef& ref, u32 blockId) {
    MemFile record;
    u32 length = 0;
    if (w.admin->RecordRead(&w.resource, blockId, length, &record, nullptr) < 0) return -1;
    u32 clusterSize = 0;
    u16 prefix = 0;
    w.admin->GetDiskParms(clusterSize, prefix);
    if (length < prefix + NxRECORD_HEADER_SIZE + 8) return -1;
    const u8* at = static_cast<const u8*>(record.GetPtr(prefix));
    NxRecordHeader header;
    (void)NxRecordHeader::Load(&header, at, 1, 1);  // 12 bytes are there
    if (header.lval != ref.oid.L || header.hval != ref.oid.H) return -1;
    u32 value = 0;
    std::memcpy(&value, at + NxRECORD_HEADER_SIZE + 4, 4);
    return value;
  }
  // The block id the extent of class 0 holds for the object; 0 when it
  // holds none.
  static u32 ExtentBlockId(World& w, const NxRef& ref) {
    NxRef look = ref;
    look.oid.B = 0;
    NxLocalBucket* root = w.Bucket(0);
    if (root == nullptr || root->RefreshObjRef(&w.resource, look) != 0) return 0;
    return look.oid.B == 0 ? 1 : look.oid.B;
  }
  // The number of entries in the class's extent.
  static int ExtentCount(World& w, u16 cls) {
    NxLocalBucket* bucket = w.Bucket(cls);
    if (bucket == nullptr) return -1;
    int error = 0;
    const int n = bucket->GetNum(&w.resource, &error, -2);
    return error < 0 ? error : n;
  }

  nxtest::ConfigScope config_;
  NxTempDir dir_;
  int generation_ = 0;
  NxFaultFileTable fault_;
  std::string physical_;
  GraphDict dict_;
};

}  // namespace paths_test

#endif  // NX_INDEXSERVICE_TEST_OBJECT_PATHS_WORLD_H_
