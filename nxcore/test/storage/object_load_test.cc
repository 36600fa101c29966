// The object manager's load paths and record conversion: objects in
// memory are served without a read, others are built from their record by
// the record's class; a failed load leaves no object; records of another
// class version are converted as the conversion decision says.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "inc/nxcallback.h"
#include "inc/nxcanonic.h"
#include "inc/nxerror.h"
#include "inc/nxexcmgr.h"
#include "inc/nxfootprint.h"
#include "inc/nxlock.h"
#include "inc/nxmemberaccessor.h"
#include "inc/nxstring.h"
#include "inc/nxtxnmodel.h"
#include "inc/nxversioninfo.h"
#include "nxcore/test/schema/link_dict.h"
#include "nxcore/test/storage/object_paths_fixture.h"

namespace {

using nxtest::GraphClass;
using nxtest::GraphWorld;
using nxtest::kGraphClass;
using nxtest::Node;

NxRef RefOf(u32 number, u16 classNumber = kGraphClass, u16 version = 0) {
  NxRef ref;
  ref.oid.L = number;
  ref.clid = NxClassId(classNumber, version);
  return ref;
}

class ObjectLoad : public ::testing::Test {
 protected:
  int Get(NxRef& ref, NxObject*& out, int mode = 0) {
    return world_.manager.Get(&out, ref, &world_.base, nullptr, nullptr, nullptr, &world_.resource,
                              mode);
  }
  u32 ObjectsInMemory() { return world_.resource.GetObjectSpace()->GetNum(); }
  // Installs the application's callback (null: none) in the base.
  void Callback(NxExceptionCallback* callback) {
    NxExcMgr* manager = world_.base.GetExcMgr(1);
    ASSERT_NE(manager, nullptr);
    manager->SetExceptionCallback(callback);
  }

  GraphWorld world_;
};

TEST_F(ObjectLoad, AnObjectInMemoryIsServedWithoutARead) {
  Node* a = world_.NewNode(5);
  NxRef ref = RefOf(a->GetObjId().L);
  NxObject* out = nullptr;
  ASSERT_EQ(Get(ref, out), 0);
  EXPECT_EQ(out, a);
  EXPECT_EQ(world_.admin.gets, 0);
  EXPECT_EQ(a->GetLinkCount(), 2u);  // one for the caller
  // A lock is taken on it, still without a read.
  NxLockSpec lock(NxLK_READvWRITE, NxFLAT);
  ASSERT_EQ(world_.manager.Get(&out, ref, &world_.base, &lock, nullptr, nullptr, &world_.resource, 0),
            0);
  EXPECT_EQ(world_.admin.lockWatches, 1);
  EXPECT_EQ(world_.admin.gets, 0);
}

TEST_F(ObjectLoad, ARecordIsBuiltIntoANewObjectOfItsClass) {
  world_.dictionary.Add(kGraphClass + 1, 1);
  world_.admin.PutRecord(40, kGraphClass, 1, {17}, 0x2);
  world_.admin.PutRecord(41, kGraphClass + 1, 1, {18});
  NxRef ref = RefOf(40);
  NxObject* out = nullptr;
  ASSERT_EQ(Get(ref, out), 0);
  auto* node = static_cast<Node*>(out);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->value, 17u);
  EXPECT_EQ(node->GetClassIdentifier().GetLocalClassId().classNumber, kGraphClass);
  NxPtr2SurrTuple* entry = world_.EntryOf(node);
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->version, 1);
  EXPECT_EQ(entry->props, 0x2);
  EXPECT_EQ(entry->state, 0);
  EXPECT_EQ(ref.clid.version, 1);

  // The reference names another class than the record's: the record's
  // class builds it; a refresh of an object of the named class refuses.
  NxRef other = RefOf(41);
  ASSERT_EQ(Get(other, out), 0);
  EXPECT_EQ(static_cast<Node*>(out)->GetClassIdentifier().GetLocalClassId().classNumber,
            kGraphClass + 1);
  EXPECT_EQ(other.clid.classNumber, kGraphClass + 1);
  NxObject* existing = node;
  NxPtr2SurrTuple* existingEntry = entry;
  NxRef wrong = RefOf(41);
  EXPECT_EQ(world_.manager.GetObject(&world_.resource, existing, existingEntry, nullptr, wrong,
                                     &world_.base, nullptr, nullptr, NxMGR_LOAD_REFRESH, 0,
                                     nullptr, nullptr, nullptr, nullptr, 0),
            ERR_NX_DIFFERENT_CLID);
  EXPECT_EQ(existing, node);
}

TEST_F(ObjectLoad, AFailedLoadLeavesNoObjectBehind) {
  const struct {
    const char* name;
    int expected;
  } cases[] = {
      {"record cut short", ERR_NX_BUFFER_CORRUPTED},
      {"class makes no object", ERR_NX_CANNOT_CREATE_OBJECT},
      {"no record", ERR_NX_ALREADY_DELETED},
      {"description not prepared", ERR_NX_CLASSDESC_NOT_READY},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GraphWorld world;
    world.admin.PutRecord(40, kGraphClass, 1, {17});
    const std::string name = c.name;
    if (name == "record cut short") {
      world.admin.records[40].resize(NxRECORD_HEADER_SIZE + 2);
    } else if (name == "class makes no object") {
      world.current->refuseMake = true;
    } else if (name == "no record") {
      world.admin.records.clear();
    } else {
      world.current->SetState(NxLINKED);
    }
    NxRef ref = RefOf(40);
    NxObject* out = reinterpret_cast<NxObject*>(&world);
    EXPECT_EQ(world.manager.Get(&out, ref, &world.base, nullptr, nullptr, nullptr, &world.resource, 0),
              c.expected);
    EXPECT_EQ(out, nullptr);
    EXPECT_EQ(world.resource.GetObjectSpace()->GetNum(), 0u);
    EXPECT_TRUE(world.dictionary.made.empty());
  }
}

// Makes footprints whose target is the record's value.
class FootPrintClass : public GraphClass {
 public:
  FootPrintClass() : GraphClass(99, 1) {}
  void* Make(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple, void*) override {
    NxPtr2SurrTuple* unused = nullptr;
    auto* fp = new NxPersistentFootPrint(nullptr, id, unused);  // the id, unbound
    base->CurrentTransactionResource()->GetObjectSpace()->nts_Register(*id, fp, tuple);
    return fp;
  }
  int GetBuffer(void* object, NxBuffer* buffer, unsigned int, int) override {
    auto* fp = static_cast<NxPersistentFootPrint*>(static_cast<NxObject*>(object));
    fp->newRef = RefOf(0);
    return buffer->Get(&fp->newRef.oid.L, NxU4B_T, 1) == 4 ? 0 : ERR_NX_BUFFER_CORRUPTED;
  }
};

TEST_F(ObjectLoad, AFootprintGivesWhereTheObjectMovedTo) {
  world_.dictionary.Adopt(std::make_unique<FootPrintClass>());
  world_.admin.PutRecord(40, 99, 1, {812});
  NxRef moved = RefOf(40, 99);
  NxObject* got = reinterpret_cast<NxObject*>(&world_);
  EXPECT_EQ(Get(moved, got), ERR_NX_OBJECT_MOVED);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(moved.oid.L, 812u);
  EXPECT_EQ(ObjectsInMemory(), 0u);
}

TEST_F(ObjectLoad, DeferredObjectsAreMadeUnfilledUntilLoaded) {
  world_.admin.PutRecord(40, kGraphClass, 1, {17});
  NxRef ref = RefOf(40);
  NxObject* out = nullptr;
  ASSERT_EQ(Get(ref, out, NxMGR_LOAD_DEFERRED), 0);
  auto* node = static_cast<Node*>(out);
  ASSERT_NE(node, nullptr);
  EXPECT_EQ(node->value, 0u);
  EXPECT_EQ(world_.EntryOf(node)->state & 0x2, 0x2);
  EXPECT_EQ(world_.manager.Load(node, &world_.resource), 0);
  EXPECT_EQ(node->value, 17u);
  EXPECT_EQ(world_.EntryOf(node)->state & 0x2, 0);
  // Loaded: a second Load reads nothing.
  const int gets = world_.admin.gets;
  EXPECT_EQ(world_.manager.Load(node, &world_.resource), 0);
  EXPECT_EQ(world_.admin.gets, gets);

  // Without implicit loading the requested object is filled and the
  // member readers are told to defer what it points to.
  ASSERT_EQ(world_.resource.ModifyModelDesc(NX_TXN_PROPS_NO_IMPLICIT_POINTERS, 0), 0);
  world_.admin.PutRecord(41, kGraphClass, 1, {18});
  NxRef second = RefOf(41);
  ASSERT_EQ(Get(second, out), 0);
  EXPECT_EQ(static_cast<Node*>(out)->value, 18u);
  EXPECT_EQ(world_.current->lastFillMode & NxMGR_LOAD_DEFERRED, NxMGR_LOAD_DEFERRED);
}

TEST_F(ObjectLoad, ManyReferencesAreServedFromMemoryAndANullIdFailsOnlyItsSlot) {
  Node* a = world_.NewNode(1);
  Node* b = world_.NewNode(2);
  NxRef refs[3] = {RefOf(a->GetObjId().L), RefOf(b->GetObjId().L), RefOf(0)};
  NxObject* objs[3] = {};
  int results[3] = {5, 5, 5};
  EXPECT_EQ(world_.manager.GetObjs(&world_.base, 2, refs, objs, results, nullptr, nullptr,
                                   nullptr, nullptr),
            0);
  EXPECT_EQ(objs[0], a);
  EXPECT_EQ(objs[1], b);
  EXPECT_EQ(world_.admin.gets, 0);

  world_.admin.PutRecord(40, kGraphClass, 1, {9});
  NxRef mixed[3] = {RefOf(0), RefOf(a->GetObjId().L), RefOf(40)};
  EXPECT_EQ(world_.manager.GetObjs(&world_.base, 3, mixed, objs, results, nullptr, nullptr,
                                   nullptr, nullptr),
            ERR_NX_NO_REFERENCE);
  EXPECT_EQ(results[0], ERR_NX_NO_REFERENCE);
  EXPECT_EQ(objs[0], nullptr);
  EXPECT_EQ(results[1], 0);
  EXPECT_EQ(objs[1], a);
  EXPECT_EQ(results[2], 0);
  ASSERT_NE(objs[2], nullptr);
  EXPECT_EQ(static_cast<Node*>(objs[2])->value, 9u);
  EXPECT_EQ(world_.admin.gets, 1);
}

// ---- Conversion -----------------------------------------------------------

// Decides as the test says.
class Decider : public NxExceptionCallback {
 public:
  int DetermineObjectConversion(NxVersionInfo& info) override {
    ++asked;
    kind = info.conversionKind;
    return answer;
  }
  int answer = NxCONVERSION_DEFAULT;
  int asked = 0;
  u16 kind = 0;
};

class ObjectConversion : public ObjectLoad {
 protected:
  ObjectConversion() {
    world_.dictionary.Add(kGraphClass, 2);
    world_.current = world_.dictionary.Add(kGraphClass, 3);
    world_.admin.PutRecord(40, kGraphClass, 2, {17});
    start_ = world_.manager.GetTempSurr();
  }
  void Decide(int answer) {
    decider_.answer = answer;
    Callback(&decider_);
  }
  ~ObjectConversion() override {
    if (NxExcMgr* manager = world_.base.GetExcMgr(1)) manager->SetExceptionCallback(nullptr);
  }

  Decider decider_;
  NxObjId start_;
};

TEST_F(ObjectConversion, AnOlderRecordIsConvertedWithDefaultsForNewMembers) {
  NxRef ref = RefOf(40);
  NxObject* out = nullptr;
  ASSERT_EQ(Get(ref, out), 0);
  auto* node = static_cast<Node*>(out);
  EXPECT_EQ(node->value, 17u);
  EXPECT_EQ(node->second, 7u);
  EXPECT_EQ(ref.clid.version, 3);
  EXPECT_EQ(world_.current->converts, 1);
  EXPECT_EQ(world_.EntryOf(node)->version, 2);  // the record it was read from
  EXPECT_TRUE(world_.manager.GetTempSurr() == start_);

  // Written back, the newer layout stays (the default decision suppresses
  // the conversion down) and the entry records it.
  ASSERT_EQ(world_.manager.Store(&world_.resource, node, NxFLAT, nullptr, nullptr, 0), 0);
  ASSERT_FALSE(world_.admin.versionsWritten.empty());
  EXPECT_EQ(world_.admin.versionsWritten.back(), 3);
  EXPECT_EQ(world_.EntryOf(node)->version, 3);
  EXPECT_EQ(world_.current->converts, 1);
  EXPECT_TRUE(world_.manager.GetTempSurr() == start_);
}

TEST_F(ObjectConversion, TheApplicationsDecisionFailsOrSuppressesTheConversion) {
  Decide(NxCONVERSION_FAIL);
  NxRef ref = RefOf(40);
  NxObject* out = reinterpret_cast<NxObject*>(&world_);
  EXPECT_EQ(Get(ref, out), ERR_NX_BREAK);
  EXPECT_EQ(out, nullptr);
  EXPECT_EQ(ObjectsInMemory(), 0u);
  EXPECT_EQ(decider_.kind, NxCONVERT_ON_READ);
  EXPECT_TRUE(world_.manager.GetTempSurr() == start_);

  // Suppressed on reading: the object is built in its stored layout.
  Decide(NxCONVERSION_SUPPRESS);
  NxRef again = RefOf(40);
  ASSERT_EQ(Get(again, out), 0);
  auto* node = static_cast<Node*>(out);
  EXPECT_EQ(node->GetClassIdentifier().GetLocalClassId().version, 2);
  EXPECT_EQ(node->value, 17u);
  EXPECT_EQ(again.clid.version, 2);
  EXPECT_EQ(world_.current->converts, 0);
  EXPECT_EQ(ObjectsInMemory(), 1u);
  EXPECT_TRUE(world_.manager.GetTempSurr() == start_);
}

// A version of the graph class that the program has no code for: it has
// no make function, so its objects are canonic; filling one reads the
// record's value, which the class keeps for the test.
class UncompiledGraphClass : public GraphClass {
 public:
  using GraphClass::GraphClass;
  // A description's own make: without a make function only a canonic
  // object, and that only under generic access.
  void* Make(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple, void* datum) override {
    return NxMetaPersClass::Make(base, id, tuple, datum);
  }
  // The class data of a canonic object is its member area, empty here.
  int GetBuffer(void*, NxBuffer* buffer, unsigned int, int) override {
    return buffer->Get(&value, NxU4B_T, 1) == 4 ? 0 : ERR_NX_BUFFER_CORRUPTED;
  }
  u32 value = 0;
};

// Converts by hand: the target's second member becomes the source's value
// plus 100, which no default conversion gives.
class HandConverter : public Decider {
 public:
  explicit HandConverter(const UncompiledGraphClass* source) : source_(source) {}
  int DetermineObjectConversion(NxVersionInfo& info) override {
    info.handler = this;
    return Decider::DetermineObjectConversion(info);
  }
  int HandleObjectConversion(NxVersionInfo& info) override {
    sourceWasCanonic = dynamic_cast<NxCanonicObject*>(static_cast<NxObject*>(info.sourceObject)) != nullptr;
    auto* target = dynamic_cast<Node*>(static_cast<NxObject*>(info.targetObject));
    if (target == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
    target->second = source_->value + 100;
    return 0;
  }
  bool sourceWasCanonic = false;

 private:
  const UncompiledGraphClass* source_;
};

// The stored version has no code in the program and its description
// allows no generic access: the conversion handler still gets the source
// object, as a canonic one, and converts it.
TEST_F(ObjectLoad, AHandlerConvertsFromAVersionWithoutCodeThroughACanonicObject) {
  auto* stored = static_cast<UncompiledGraphClass*>(
      world_.dictionary.Adopt(std::make_unique<UncompiledGraphClass>(kGraphClass, 2)));
  world_.current = world_.dictionary.Add(kGraphClass, 3);
  world_.admin.PutRecord(40, kGraphClass, 2, {17});
  // Of compiled classes only: no generic access. It outlives the world's
  // classes, which stay bound to it.
  static nxtest::LinkDict compiledOnly;
  stored->SetBase(&compiledOnly);
  // Made the ordinary way, the stored version gives no object.
  NxObjId id;
  NxPtr2SurrTuple* entry = nullptr;
  ASSERT_EQ(stored->Make(&world_.base, &id, entry, nullptr), nullptr);
  HandConverter converter(stored);
  Callback(&converter);
  const NxObjId start = world_.manager.GetTempSurr();

  NxRef ref = RefOf(40);
  NxObject* out = nullptr;
  EXPECT_EQ(Get(ref, out), 0);
  Callback(nullptr);
  ASSERT_NE(out, nullptr);
  auto* node = static_cast<Node*>(out);
  EXPECT_TRUE(converter.sourceWasCanonic);
  EXPECT_EQ(node->value, 17u);         // the default conversion's
  EXPECT_EQ(node->second, 117u);       // the handler's
  EXPECT_EQ(ref.clid.version, 3);
  EXPECT_EQ(ObjectsInMemory(), 1u);    // the canonic source went again
  EXPECT_TRUE(world_.manager.GetTempSurr() == start);
}

// The stored version as only its description knows it: a number and a
// text, no make function, in a dictionary without generic access.
class DescribedVersion {
 public:
  DescribedVersion() {
    cls = dict.Add(new NxMetaPersClass(), "Graph", kGraphClass, 2);
    cls->SetClassAttr(NxCREATEABLE);
    dict.Basic(cls, "n", Nx4B_T);
    dict.Basic(cls, "label", NxSTRING_T);
  }
  NxMemberAccessor Member(NxObject* object, const char* name) {
    NxMemberAccessor m(cls, NxString(name));
    m.Of(object->GetBaseAddress());
    return m;
  }
  // The record a program with the version's code would have written,
  // made here through a canonic instance of it.
  std::vector<u8> Record(NxTransactionResource* resource, u32 number, i32 n, const char* label) {
    std::vector<u8> bytes;
    NxPtr2SurrTuple* entry = nullptr;
    NxObject* object = cls->Cast2NxObject(cls->_Make(nullptr, nullptr, entry, nullptr, 1));
    if (object == nullptr) return bytes;
    NxRef ref = RefOf(number, kGraphClass, 2);
    u16 found = 0;
    NxPersClassBuffer record(resource, ref.oid, cls->GetNumVarParams(), cls->GetFixedParamSize(),
                             found, NxFLAT);
    if (Member(object, "n").Set(n) == 0 && Member(object, "label").Set(NxString(label)) == 0 &&
        cls->StoreBuffer(object->GetBaseAddress(), &record, NX_FORMAT_MEMORY) >= 0) {
      NxRecordHeader header(ref, NxProperties(0));
      (void)record.WriteHeader(header);
      const u8* at = static_cast<const u8*>(record.GetBIData()->GetPtr(0));
      bytes.assign(at, at + record.GetKnownDataLen());
    }
    cls->DestroyObject(object);
    return bytes;
  }

  nxtest::LinkDict dict;  // generic access off
  NxMetaPersClass* cls = nullptr;
};

// Converts by hand from the described version's own members: the target
// takes the number, and the number plus the text's length.
class MemberConverter : public NxExceptionCallback {
 public:
  explicit MemberConverter(DescribedVersion* stored) : stored_(stored) {}
  int DetermineObjectConversion(NxVersionInfo& info) override {
    info.handler = this;
    return NxCONVERSION_SUPPRESS;  // no default conversion: the handler does it all
  }
  int HandleObjectConversion(NxVersionInfo& info) override {
    auto* source = static_cast<NxObject*>(info.sourceObject);
    auto* target = dynamic_cast<Node*>(static_cast<NxObject*>(info.targetObject));
    if (source == nullptr || target == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
    canonic = dynamic_cast<NxCanonicObject*>(source) != nullptr;
    sourceDesc = source->GetMetaType();
    sourceNumber = source->GetObjId().L;
    i32 n = 0;
    NxString text;
    if (stored_->Member(source, "n").Get(n) != 0) return ERR_NX_ILLEGAL_PARAMETER;
    if (stored_->Member(source, "label").Get(text) != 0) return ERR_NX_ILLEGAL_PARAMETER;
    label = text.StrGet() != nullptr ? text.StrGet() : "";
    target->value = static_cast<u32>(n);
    target->second = static_cast<u32>(n) + static_cast<u32>(label.size());
    return 0;
  }
  bool canonic = false;
  NxMetaType* sourceDesc = nullptr;
  u32 sourceNumber = 0;
  std::string label;

 private:
  DescribedVersion* stored_;
};

// The handler reads the stored version's members from the record through
// the canonic object, with the version's description attached and the
// stored object's id, and the object it fills is the one the load gives;
// the canonic object goes again with the text it held (LeakSanitizer).
// A record the description cannot read fails the load and leaves nothing.
TEST_F(ObjectLoad, AHandlerReadsTheMembersOfAStoredVersionWithoutCodeFromItsCanonicObject) {
  DescribedVersion stored;
  ASSERT_EQ(stored.cls->Prepare(), 0);
  world_.dictionary.Lend(stored.cls);
  world_.current = world_.dictionary.Add(kGraphClass, 3);
  NxPtr2SurrTuple* none = nullptr;
  ASSERT_EQ(stored.cls->Make(&world_.base, nullptr, none, nullptr), nullptr)
      << "without generic access the ordinary make gives nothing";
  std::vector<u8> record = stored.Record(&world_.resource, 40, 17, "seventeen");
  ASSERT_FALSE(record.empty());
  world_.admin.records[40] = record;
  // The same record cut inside its text.
  world_.admin.records[41] = std::vector<u8>(record.begin(), record.end() - 4);
  NxRecordHeader header(RefOf(41, kGraphClass, 2), NxProperties(0));
  (void)NxRecordHeader::Store(world_.admin.records[41].data(), &header, NX_FORMAT_RECORD, 1);

  MemberConverter converter(&stored);
  Callback(&converter);
  const NxObjId start = world_.manager.GetTempSurr();

  NxRef ref = RefOf(40);
  NxObject* out = nullptr;
  const int loaded = Get(ref, out);
  NxRef cut = RefOf(41);
  NxObject* broken = nullptr;
  const int failed = Get(cut, broken);
  Callback(nullptr);

  ASSERT_EQ(loaded, 0);
  ASSERT_NE(out, nullptr);
  auto* node = static_cast<Node*>(out);
  EXPECT_TRUE(converter.canonic);
  EXPECT_EQ(converter.sourceDesc, stored.cls);
  EXPECT_EQ(converter.sourceNumber, 40u) << "the handler sees the stored object's id";
  EXPECT_EQ(converter.label, "seventeen");
  EXPECT_EQ(node->value, 17u);
  EXPECT_EQ(node->second, 26u);
  EXPECT_EQ(node->GetClassIdentifier().GetLocalClassId().version, 3);
  EXPECT_EQ(ref.clid.version, 3);
  EXPECT_EQ(world_.current->converts, 0) << "no default conversion";

  EXPECT_LT(failed, 0) << "a record cut inside its text";
  EXPECT_EQ(broken, nullptr);
  EXPECT_EQ(ObjectsInMemory(), 1u) << "neither canonic source stayed, nor the failed target";
  EXPECT_TRUE(world_.manager.GetTempSurr() == start);
}

}  // namespace
