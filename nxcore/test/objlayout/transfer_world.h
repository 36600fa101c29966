// A small world for record transfer, conversion and walks, without the
// test framework (the fuzz targets use it too): class descriptions whose
// record layout the caller sets directly, a base with an object manager
// that hands out test objects, a resource with its own buffer collection,
// and objects whose store results a caller chooses.
#ifndef NX_NXCORE_TEST_OBJLAYOUT_TRANSFER_WORLD_H_
#define NX_NXCORE_TEST_OBJLAYOUT_TRANSFER_WORLD_H_

#include <cstddef>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxbaseimpl.h"
#include "inc/nxbuffer.h"
#include "inc/nxerror.h"
#include "inc/nxfootprint.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxroot.h"
#include "inc/nxstring.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtransreshandle.h"
#include "inc/nxtypmgr.h"
#include "nxcore/inc/nxmgr.h"
#include "nxcore/test/kernel/default_types.h"
#include "nxcore/test/objlayout/fake_buffers.h"
#include "nxcore/test/schema/schema_fixture.h"

namespace nxtest {

// One member of a laid-out class: where it lives in the instance and its
// slot in the class part.
struct Slot {
  NxMember* member;
  u32 memOffset;
  u32 slot;
  u32 flags = 0;
};

// A class description whose layout the test gives.
template <class Base>
class Laid : public Base {
 public:
  // Appends the members (owned by the class) with their parameters and
  // sets the class part's layout: `var` variable members, `fixed` bytes of
  // fixed ones.
  void Lay(const std::vector<Slot>& members, u16 var, u32 fixed) {
    auto** made = new NxMemberParam*[members.size() + 1]();
    for (size_t k = 0; k < members.size(); ++k) {
      (void)this->AppendMember(members[k].member);
      made[k] = new NxMemberParam(members[k].member, members[k].memOffset, members[k].flags);
      made[k]->SetDiskOffset(members[k].slot);
    }
    this->SetMemberParams(made, static_cast<u32>(members.size()), 0);
    this->varParams = var;
    this->fixedParamSize = fixed;
    this->SetState(NxREADYFORWORK);
  }
};

inline NxPersClassMember* PointerMember(const char* name, NxMetaPersClass* target,
                                        u32 items = 1) {
  auto* m = new NxPersClassMember();
  m->SetMemberName(name);
  m->SetAccMeth(NxINDIRECT);
  (void)m->SetDesc(target);
  m->SetNumArrItems(items);
  m->SetMemSize(static_cast<u32>(sizeof(void*)) * items);
  if (items != 1) m->SetModifier(NxARRAYMODIFIER);
  return m;
}

inline NxNonPersClassMember* EmbeddedMember(const char* name, NxMetaNonPersClass* cls,
                                            u32 itemSize, u32 items = 1) {
  auto* m = new NxNonPersClassMember();
  m->SetMemberName(name);
  (void)m->SetDesc(cls);
  m->SetNumArrItems(items);
  m->SetMemSize(itemSize * items);
  if (items != 1) m->SetModifier(NxARRAYMODIFIER);
  return m;
}

inline NxTypeMember* ArrayMember(const char* name, char type, u32 itemSize, u32 items) {
  NxTypeMember* m = TypeMember(name, type, itemSize * items);
  m->SetNumArrItems(items);
  m->SetModifier(NxARRAYMODIFIER);
  return m;
}

// A persistent object of a test class: its store answers what the test
// sets and is counted.
class Item : public NxObject {
 public:
  Item(NxTransactionResource* resource, u32 l, u16 classNumber)
      : classId_(0, classNumber, nullptr) {
    oid.L = l;
    if (resource != nullptr) binding = resource;
  }
  const NxClassIdentifier& GetClassIdentifier() const override { return classId_; }
  // The locator of the id, as storing the object sets it.
  void SetLocator(u32 b) { oid.B = b; }
  int Store(NxDepthMode depth, const NxLockSpec*, const NxWatchSpec*) override {
    ++stores;
    storedAt = depth;
    return storeResult;
  }
  int Forget(const NxLockSpec*, const NxWatchSpec*) override {
    ++forgets;
    return 1;
  }

  int storeResult = 0;
  int stores = 0;
  int forgets = 0;
  NxDepthMode storedAt = NxFLAT;

 private:
  NxClassIdentifier classId_;
};

// An object manager that hands out registered items by object id, or the
// code a test sets.
class FakeMgr : public NxMgr {
 public:
  FakeMgr() : NxMgr(nullptr, 0) {}
  int Get(NxObject** out, NxRef& ref, NxBase*, const NxLockSpec*, const NxWatchSpec*,
          NxPtr2SurrTuple**, NxTransactionResource*, int flags) override {
    ++gets;
    lastFlags = flags;
    *out = nullptr;
    if (result < 0) return result;
    auto failing = failFor.find(ref.oid.L);
    if (failing != failFor.end()) return failing->second;
    auto it = objects.find(ref.oid.L);
    if (it == objects.end()) return ERR_NX_ALREADY_DELETED;
    *out = it->second;
    return result;
  }

  // The registered objects count as in memory.
  int FindObjectIfInMemory(NxTransactionResource*, const NxObjId& id, u16 remember,
                           NxObject*& out) override {
    auto it = objects.find(id.L);
    out = it != objects.end() ? it->second : nullptr;
    if (out != nullptr && remember != 0) (void)out->Remember();
    return out != nullptr ? 1 : 0;
  }

  // Records the copy; the copy's footprint goes to the list.
  int Copy(NxObject* object, NxDepthMode, NxFootPrintList& list, u16 flags, u16*,
           NxCheckOutSpec*) override {
    ++copies;
    lastCopyFlags = flags;
    NxRef from;
    (void)object->GetRef(from);
    NxRef to = from;
    to.oid.L += 1000;
    NxFootPrint fp(from, to);
    (void)list.Append(fp);
    return copyResult;
  }

  int copies = 0;
  int copyResult = 0;
  u16 lastCopyFlags = 0;
  std::map<u32, NxObject*> objects;
  std::map<u32, int> failFor;  // the answer for these object ids
  int result = 0;
  int gets = 0;
  int lastFlags = -1;
};

// An open base with its implementation record and list item, so that
// handles on it resolve.
class OpenBase : public NxBase {
 public:
  OpenBase() : impl_(this), item_(this) {
    item_.state = NxOPENED;
    impl_.item = &item_;
  }
  NxBaseState GetState() const override { return NxOPENED; }
  NxBaseImpl* GetBaseImpl() const override { return const_cast<NxBaseImpl*>(&impl_); }
  const NxString& GetLogicalName() const override { return name; }
  // Every other base is known under `foreignId`.
  int GetDatabaseId(NxBase* other, short& id, u16) override {
    id = other == this ? 0 : foreignId;
    return 0;
  }

  NxString name = "transfer";
  short foreignId = 3;

 private:
  NxBaseImpl impl_;
  NxBaseListItem item_;
};

// A dictionary that answers one class for every class id, so that a
// record is walked whatever its header says.
class OneClassDict : public NxClassDict {
 public:
  using NxClassDict::GetWithVersion;
  int GetWithVersion(NxMetaType** desc, const NxClassId&) override {
    *desc = cls;
    return cls != nullptr ? 0 : ERR_NX_NO_CLASSDESC;
  }
  NxMetaType* cls = nullptr;
};

// An open base whose dictionary and type manager the test gives, as the
// flat image asks them of its base.
template <class Dict>
class DictBase : public OpenBase {
 public:
  NxClassDict* GetDictionary() const override { return const_cast<Dict*>(&dict); }
  NxTypeMgr* GetTypeMgr() const override { return types; }
  Dict dict;
  NxTypeMgr* types = nullptr;
};

// The world: an open base with a fake object manager, and a resource of
// the base with its own buffer collection.
class TransferWorldBase {
 public:
  class Resource : public FakeResource {
   public:
    Resource(NxThreadMgr* tm, NxBase* base) : FakeResource(base) {
      buffers_ = new FakeBufferCollection(tm, 0);  // owned by the resource
    }
  };

  TransferWorldBase() : resource(&tm, &base), item(&resource) {
    base.SetNxMgr(&fakeMgr);
    resource.SetTransResListItem(&item);
  }

  // A new record of the object id, positioned after its header.
  std::unique_ptr<NxPersClassBuffer> NewRecord(u32 l, NxDepthMode depth = NxFLAT) {
    NxObjId id;
    id.L = l;
    u16 found = 0;
    return std::make_unique<NxPersClassBuffer>(&resource, id, 0, 0, found, depth);
  }

  NxTypeMgr* const types = EnsureDefaultTypeMgr();
  NxThreadMgr tm{nullptr, NxTHREADMGR_ALL_CS};
  OpenBase base;
  FakeMgr fakeMgr;
  FakeMgr* const mgr = &fakeMgr;
  Resource resource;
  NxTransResListItem item;
  Handles handles;
};

// The instance layouts of the outer class below and of its embedded class.
struct InnerData {
  i32 a;
  i16 b;
};

struct OuterData {
  i32 n = 0;
  void* ptr = nullptr;
  i32 arr[3] = {};
  NxString text;
  InnerData emb[3] = {};
  void* dep = nullptr;
  i32 tr = 0;
  i32 st = 0;
};

// An outer persistent class (200) with a basic member, a plain pointer, a
// basic array of 3, a text, an embedded array of 3 (class 210), a depend
// pointer, a transient and a static member; the pointers lead to class
// 300. Variable members: text (slot 0) and the embedded array (slot 4);
// fixed: n at 12, ptr at 16, arr at 30, dep at 42.
class OuterClasses {
 public:
  explicit OuterClasses(TransferWorldBase& world) {
    world.handles.Bind(&target, 300);
    target.Lay({}, 0, 0);
    world.handles.Bind(&inner, 210);
    inner.Lay({{TypeMember("a", NxLONG_T), offsetof(InnerData, a), 4},
               {TypeMember("b", NxSHORT_T, 2), offsetof(InnerData, b), 8}},
              0, 6);
    world.handles.Bind(&outer, 200);
    auto* dep = PointerMember("dep", &target);
    dep->SetModifier(NxDEPENDQUALIFIER);
    auto* tr = TypeMember("tr", NxLONG_T);
    tr->SetModifier(NxTRANSIENTQUALIFIER);
    auto* st = TypeMember("st", NxLONG_T);
    st->SetStorageClass(NxSTATIC);
    outer.Lay({{TypeMember("n", NxLONG_T), offsetof(OuterData, n), 12},
               {PointerMember("ptr", &target), offsetof(OuterData, ptr), 16},
               {ArrayMember("arr", NxLONG_T, 4, 3), offsetof(OuterData, arr), 30},
               {TypeMember("text", NxSTRING_T, sizeof(NxString)), offsetof(OuterData, text), 0},
               {EmbeddedMember("emb", &inner, sizeof(InnerData), 3), offsetof(OuterData, emb), 4},
               {dep, offsetof(OuterData, dep), 42},
               {tr, offsetof(OuterData, tr), 56},
               {st, offsetof(OuterData, st), 56}},
              2, 44);
  }

  Laid<NxMetaPersClass> target;
  Laid<NxMetaNonPersClass> inner;
  Laid<NxMetaPersClass> outer;
};

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_OBJLAYOUT_TRANSFER_WORLD_H_
