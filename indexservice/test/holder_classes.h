// A compiled class that holds a persistent container, written by hand the
// way the schema tool would generate it, for the tests that cross between
// compiled and canonic objects on a real database: `Point` (a number, not
// persistent), `Points` (a persistent list of points, whose list is its
// container part), `Holder` (a number, a label, an embedded point, a list
// of points, a set of numbers, a set of tags and a reference to a tag),
// `Numbers` (a set of 4-byte numbers), `Tag` (a persistent number), `Tags`
// (a set of tags) and `TagOnDemand` (a reference to a tag),
// with their factory table, its registration under the dictionary's
// stamps, and the descriptions a new dictionary is given. The class
// numbers are those a fresh dictionary hands out in that order.
#ifndef NX_INDEXSERVICE_TEST_HOLDER_CLASSES_H_
#define NX_INDEXSERVICE_TEST_HOLDER_CLASSES_H_

#include <new>
#include <string>
#include <vector>

#include "examples/local_database/classes.h"
#include "inc/nxassoc.h"
#include "inc/nxbasiccontainer.h"
#include "inc/nxfactorytab.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxobject.h"
#include "inc/nxobjset.h"
#include "inc/nxset.h"
#include "inc/nxstring.h"
#include "inc/tools/nxmempool.h"
#include "indexservice/test/local_database_session.h"

namespace local_crash {
namespace holder {

inline const NxString& SchemaName() {
  static const NxString name("holder_dict");
  return name;
}
constexpr u16 kPointClass = 100;
constexpr u16 kPointsClass = 101;
constexpr u16 kHolderClass = 102;
constexpr u16 kNumbersClass = 103;
constexpr u16 kTagClass = 104;
constexpr u16 kTagsClass = 105;
constexpr u16 kTagOnDemandClass = 106;

struct Point {
  i32 x = 0;
  static u32 NxOffsets(NxClassIdentifier*, int, int index, void*) {
    return index == 0 ? 0 : 0xFFFFFFFFu;
  }
  static void* Make(NxBase*, NxObjId*, NxPtr2SurrTuple*& tuple, void* datum) {
    tuple = nullptr;
    return datum != nullptr ? new (datum) Point() : new Point();
  }
  static void Destroy(void* p) { delete static_cast<Point*>(p); }
  static const NxClassIdentifier& Identifier() {
    static const NxClassIdentifier id(0, kPointClass, &SchemaName());
    return id;
  }
};

// A compiled list of points: its list is its container part.
class Points : public NxObject {
 public:
  Points() = default;
  Points(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple) : NxObject(base, id, tuple) {}
  const NxClassIdentifier& GetClassIdentifier() const override { return Identifier(); }
  static const NxClassIdentifier& Identifier() {
    static const NxClassIdentifier id(0, kPointsClass, &SchemaName());
    return id;
  }
  void* GetRepAddress() override { return &list; }
  void Append(i32 x) {
    void* data = nullptr;
    NxBasicNode* node = nullptr;
    if (list.PrepareInsert(data, node, nullptr) != 0) return;
    new (data) Point{x};
    (void)list.PostInsert(node);
    list.IncrLength(1);
  }
  static u32 NxOffsets(NxClassIdentifier*, int, int, void*) { return 0xFFFFFFFFu; }
  static void* Make(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple, void* datum) {
    return datum != nullptr ? new (datum) Points(base, id, tuple) : new Points(base, id, tuple);
  }
  static void Destroy(void* p) { delete static_cast<Points*>(p); }

 private:
  NxMemPool pool_{NxBASIC_LIST_NODE_HEADER + 8};  // nodes stay 8-byte aligned

 public:
  NxBasicList list{&pool_};
};

// A compiled set of 4-byte numbers, in the order appended.
class Numbers : public NxLSet {
 public:
  Numbers() : NxLSet(sizeof(i32), NxDIRECT, nullptr, 0) {}
  const NxClassIdentifier& GetClassIdentifier() const override { return Identifier(); }
  static const NxClassIdentifier& Identifier() {
    static const NxClassIdentifier id(0, kNumbersClass, &SchemaName());
    return id;
  }
  static u32 NxOffsets(NxClassIdentifier*, int, int, void*) { return 0xFFFFFFFFu; }
  static void* Make(NxBase*, NxObjId*, NxPtr2SurrTuple*& tuple, void* datum) {
    tuple = nullptr;
    return datum != nullptr ? new (datum) Numbers() : new Numbers();
  }
  static void Destroy(void* p) { delete static_cast<Numbers*>(p); }
};

class Tag : public NxObject {
 public:
  Tag() = default;
  Tag(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple) : NxObject(base, id, tuple) {}
  const NxClassIdentifier& GetClassIdentifier() const override { return Identifier(); }
  static const NxClassIdentifier& Identifier() {
    static const NxClassIdentifier id(0, kTagClass, &SchemaName());
    return id;
  }
  static u32 NxOffsets(NxClassIdentifier*, int, int index, void*) {
    return index == 0 ? example::OffsetOf(&Tag::t) : 0xFFFFFFFFu;
  }
  static void* Make(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple, void*) {
    return new Tag(base, id, tuple);
  }
  static void Destroy(void* p) { delete static_cast<Tag*>(p); }

  i32 t = 0;
};

// A compiled set of tags, held by pointer in the order appended.
class Tags : public NxObjectSet {
 public:
  Tags() : NxObjectSet(NxINDIRECT, NxLSET, nullptr, 0, nullptr) {}
  const NxClassIdentifier& GetClassIdentifier() const override { return Identifier(); }
  const NxClassIdentifier& GetDescIdentifier() const override { return Tag::Identifier(); }
  static const NxClassIdentifier& Identifier() {
    static const NxClassIdentifier id(0, kTagsClass, &SchemaName());
    return id;
  }
  static u32 NxOffsets(NxClassIdentifier*, int, int, void*) { return 0xFFFFFFFFu; }
  static void* Make(NxBase*, NxObjId*, NxPtr2SurrTuple*& tuple, void* datum) {
    tuple = nullptr;
    return datum != nullptr ? new (datum) Tags() : new Tags();
  }
  static void Destroy(void* p) { delete static_cast<Tags*>(p); }
};

class Holder : public NxObject {
 public:
  Holder() = default;
  Holder(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple) : NxObject(base, id, tuple) {}
  const NxClassIdentifier& GetClassIdentifier() const override { return Identifier(); }
  static const NxClassIdentifier& Identifier() {
    static const NxClassIdentifier id(0, kHolderClass, &SchemaName());
    return id;
  }
  static u32 NxOffsets(NxClassIdentifier*, int, int index, void*) {
    switch (index) {
      case 0: return example::OffsetOf(&Holder::n);
      case 1: return example::OffsetOf(&Holder::label);
      case 2: return example::OffsetOf(&Holder::corner);
      case 3: return example::OffsetOf(&Holder::points);
      case 4: return example::OffsetOf(&Holder::numbers);
      case 5: return example::OffsetOf(&Holder::tags);
      case 6: return example::OffsetOf(&Holder::first);
      default: return 0xFFFFFFFFu;
    }
  }
  static void* Make(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple, void*) {
    return new Holder(base, id, tuple);
  }
  static void Destroy(void* p) { delete static_cast<Holder*>(p); }

  i32 n = 0;
  NxString label;
  Point corner;  // embedded
  Points points;
  Numbers numbers;
  Tags tags;
  NxOnDemand first;  // one of the tags, loaded when asked for
};

inline const NxFactoryTab* FactoryTab() {
  static const NxFactoryTab table[] = {
      {&Point::Identifier(), &Point::Make, &Point::NxOffsets, nullptr, &Point::Destroy,
       {0, 0, 0, 0, 0}, sizeof(Point), 0, nullptr},
      {&Points::Identifier(), &Points::Make, &Points::NxOffsets, nullptr, &Points::Destroy,
       {0, 0, 0, 0, 0}, sizeof(Points), 0, nullptr},
      {&Holder::Identifier(), &Holder::Make, &Holder::NxOffsets, nullptr, &Holder::Destroy,
       {0, 0, 0, 0, 0}, sizeof(Holder), 0, nullptr},
      {&Numbers::Identifier(), &Numbers::Make, &Numbers::NxOffsets, nullptr, &Numbers::Destroy,
       {0, 0, 0, 0, 0}, sizeof(Numbers), 0, nullptr},
      {&Tag::Identifier(), &Tag::Make, &Tag::NxOffsets, nullptr, &Tag::Destroy, {0, 0, 0, 0, 0},
       sizeof(Tag), 0, nullptr},
      {&Tags::Identifier(), &Tags::Make, &Tags::NxOffsets, nullptr, &Tags::Destroy,
       {0, 0, 0, 0, 0}, sizeof(Tags), 0, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr, {0, 0, 0, 0, 0}, 0, 0, nullptr},
  };
  return table;
}

inline void RegisterFactoryTab(const Stamps& stamps) {
  static const std::string created = StampText(stamps.created);
  static const std::string modified = StampText(stamps.modified);
  static NxAssoc association(&SchemaName(), const_cast<NxFactoryTab*>(FactoryTab()), created.c_str(),
                             modified.c_str());
}

inline std::vector<NxMetaType*> Descriptions() {
  auto* point = new NxMetaNonPersClass();
  point->SetTypeName(NxString("Point"));
  example::detail::AddBasic(point, "x", Nx4B_T);
  auto* points = new NxMetaPersContainer();
  points->SetTypeName(NxString("Points"));
  points->SetClassAttr(NxCREATEABLE);
  NxString element("Point");
  points->SetLinkName(element);
  points->SetSetType(static_cast<NxSetType>(NxBASIC_LIST));
  NxMetaPersClass* holder = example::detail::NewClass("Holder");
  example::detail::AddBasic(holder, "n", Nx4B_T);
  example::detail::AddBasic(holder, "label", NxSTRING_T);
  example::detail::AddMember<NxNonPersClassMember>(holder, "corner", "Point");
  example::detail::AddMember<NxPersContainerMember>(holder, "points", "Points");
  example::detail::AddMember<NxContainerMember>(holder, "numbers", "Numbers");
  example::detail::AddMember<NxContainerMember>(holder, "tags", "Tags");
  example::detail::AddMember<NxOnDemandMember>(holder, "first", "TagOnDemand");
  auto* numbers = new NxMetaTypeSet();
  numbers->SetTypeName(NxString("Numbers"));
  numbers->SetTypeId(static_cast<u8>(Nx4B_T));
  numbers->SetSetType(NxLSET);
  NxMetaPersClass* tag = example::detail::NewClass("Tag");
  example::detail::AddBasic(tag, "t", Nx4B_T);
  auto* tags = new NxMetaPersClassSet();
  tags->SetTypeName(NxString("Tags"));
  NxString tagName("Tag");
  tags->SetLinkName(tagName);
  tags->SetSetType(NxLSET);
  tags->SetItemAccMeth(NxINDIRECT);
  auto* tagRef = new NxMetaOnDemand();
  tagRef->SetTypeName(NxString("TagOnDemand"));
  tagRef->SetLinkName(tagName);
  return {point, points, holder, numbers, tag, tags, tagRef};
}

}  // namespace holder

}  // namespace local_crash

#endif  // NX_INDEXSERVICE_TEST_HOLDER_CLASSES_H_
