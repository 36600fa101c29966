// Two compiled classes with the same members of every kind, for the query
// suite that sets an indexed class against an unindexed twin in one
// database: `Every` and `EveryTwin` each hold a key (which object of the
// model it is), an int, a nullable int, an array of four ints, a text, an
// embedded point, a set of ints, a set of tags, a reference to a tag and
// a set of embedded points. `Every` has an index on the int, the nullable
// int, the text, the embedded point's x, the points' x and the set of ints
// (one key per element), the set of tags and the reference, and a
// compound over the int and the nullable int; `EveryTwin` has none. The
// point, set, tag and reference classes are the holder classes'
// (holder_classes.h), in the same dictionary; the set of points and the
// two classes follow them in the dictionary's numbering.
#ifndef NX_INDEXSERVICE_TEST_EVERY_KIND_CLASSES_H_
#define NX_INDEXSERVICE_TEST_EVERY_KIND_CLASSES_H_

#include <string>
#include <vector>

#include "inc/nxidxdesc.h"
#include "inc/nxnull.h"
#include "indexservice/test/holder_classes.h"
#include "nxcore/test/schema/link_dict.h"

namespace local_crash {
namespace every {

constexpr u16 kPointSetClass = 107;
constexpr u16 kEveryClass = 108;
constexpr u16 kTwinClass = 109;

// A compiled set of embedded points, held in place in the order appended.
class PointSet : public NxLSet {
 public:
  PointSet() : NxLSet(sizeof(holder::Point), NxDIRECT, nullptr, 0) {}
  const NxClassIdentifier& GetClassIdentifier() const override { return Identifier(); }
  static const NxClassIdentifier& Identifier() {
    static const NxClassIdentifier id(0, kPointSetClass, &holder::SchemaName());
    return id;
  }
  static u32 NxOffsets(NxClassIdentifier*, int, int, void*) { return 0xFFFFFFFFu; }
  static void* Make(NxBase*, NxObjId*, NxPtr2SurrTuple*& tuple, void* datum) {
    tuple = nullptr;
    return datum != nullptr ? new (datum) PointSet() : new PointSet();
  }
  static void Destroy(void* p) { delete static_cast<PointSet*>(p); }
};

// The class of number kClass; the members in the order of the description.
template <u16 kClass>
class EveryKind : public NxObject {
 public:
  EveryKind() = default;
  EveryKind(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple) : NxObject(base, id, tuple) {}
  const NxClassIdentifier& GetClassIdentifier() const override { return Identifier(); }
  static const NxClassIdentifier& Identifier() {
    static const NxClassIdentifier id(0, kClass, &holder::SchemaName());
    return id;
  }
  static u32 NxOffsets(NxClassIdentifier*, int, int index, void*) {
    switch (index) {
      case 0: return example::OffsetOf(&EveryKind::key);
      case 1: return example::OffsetOf(&EveryKind::n);
      case 2: return example::OffsetOf(&EveryKind::maybe);
      case 3: return example::OffsetOf(&EveryKind::scores);
      case 4: return example::OffsetOf(&EveryKind::label);
      case 5: return example::OffsetOf(&EveryKind::corner);
      case 6: return example::OffsetOf(&EveryKind::numbers);
      case 7: return example::OffsetOf(&EveryKind::tags);
      case 8: return example::OffsetOf(&EveryKind::first);
      case 9: return example::OffsetOf(&EveryKind::points);
      default: return 0xFFFFFFFFu;
    }
  }
  static void* Make(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple, void*) {
    return new EveryKind(base, id, tuple);
  }
  static void Destroy(void* p) { delete static_cast<EveryKind*>(p); }

  i32 key = 0;
  i32 n = 0;
  NxNull_int maybe;
  i32 scores[4] = {};
  NxString label;
  holder::Point corner;  // embedded
  holder::Numbers numbers;
  holder::Tags tags;
  NxOnDemand first;  // a tag, or none
  PointSet points;   // embedded
};
using Every = EveryKind<kEveryClass>;
using EveryTwin = EveryKind<kTwinClass>;

// The holder classes' factory table with the two classes after them.
inline const NxFactoryTab* FactoryTab() {
  static const std::vector<NxFactoryTab> table = [] {
    std::vector<NxFactoryTab> t;
    for (const NxFactoryTab* e = holder::FactoryTab(); e->classIdentifier != nullptr; ++e) t.push_back(*e);
    t.push_back({&PointSet::Identifier(), &PointSet::Make, &PointSet::NxOffsets, nullptr, &PointSet::Destroy,
                 {0, 0, 0, 0, 0}, sizeof(PointSet), 0, nullptr});
    t.push_back({&Every::Identifier(), &Every::Make, &Every::NxOffsets, nullptr, &Every::Destroy,
                 {0, 0, 0, 0, 0}, sizeof(Every), 0, nullptr});
    t.push_back({&EveryTwin::Identifier(), &EveryTwin::Make, &EveryTwin::NxOffsets, nullptr, &EveryTwin::Destroy,
                 {0, 0, 0, 0, 0}, sizeof(EveryTwin), 0, nullptr});
    t.push_back({nullptr, nullptr, nullptr, nullptr, nullptr, {0, 0, 0, 0, 0}, 0, 0, nullptr});
    return t;
  }();
  return table.data();
}

inline void RegisterFactoryTab(const Stamps& stamps) {
  static const std::string created = StampText(stamps.created);
  static const std::string modified = StampText(stamps.modified);
  static NxAssoc association(&holder::SchemaName(), const_cast<NxFactoryTab*>(FactoryTab()), created.c_str(),
                             modified.c_str());
}

inline NxMetaPersClass* DescribeEveryKind(const char* name) {
  NxMetaPersClass* cls = example::detail::NewClass(name);
  example::detail::AddBasic(cls, "key", Nx4B_T);
  example::detail::AddBasic(cls, "n", Nx4B_T);
  example::detail::AddBasic(cls, "maybe", NxNULL_INT_T);
  NxTypeMember* scores = example::detail::AddBasic(cls, "scores", Nx4B_T);
  scores->SetModifier(NxARRAYMODIFIER);
  scores->SetNumArrItems(4);
  example::detail::AddBasic(cls, "label", NxSTRING_T);
  example::detail::AddMember<NxNonPersClassMember>(cls, "corner", "Point");
  example::detail::AddMember<NxContainerMember>(cls, "numbers", "Numbers");
  example::detail::AddMember<NxContainerMember>(cls, "tags", "Tags");
  example::detail::AddMember<NxOnDemandMember>(cls, "first", "TagOnDemand");
  example::detail::AddMember<NxContainerMember>(cls, "points", "PointSet");
  return cls;
}

// An index over the x of an embedded point, or of the points of a set.
inline void IndexX(NxMetaPersClass* cls, const char* name, const char* member) {
  auto* x = new NxIdxMemberEntry();
  x->membername = "x";
  auto* entry = new NxIdxClassEntry();
  entry->membername = member;
  entry->pSubEntry = x;
  (void)nxtest::LinkIndex(cls, name, entry);  // the class takes it
}

inline std::vector<NxMetaType*> Descriptions() {
  std::vector<NxMetaType*> all = holder::Descriptions();
  auto* points = new NxMetaNonPersClassSet();
  points->SetTypeName(NxString("PointSet"));
  NxString point("Point");
  points->SetLinkName(point);
  points->SetSetType(NxLSET);
  all.push_back(points);
  NxMetaPersClass* every = DescribeEveryKind("Every");
  for (const char* member : {"n", "maybe", "label", "numbers", "tags", "first"}) {
    example::detail::AddIndex(every, "Every", (std::string("by_") + member).c_str(), {member});
  }
  example::detail::AddIndex(every, "Every", "by_n_maybe", {"n", "maybe"});
  IndexX(every, "by_corner_x", "corner");
  IndexX(every, "by_points_x", "points");
  all.push_back(every);
  all.push_back(DescribeEveryKind("EveryTwin"));
  return all;
}

}  // namespace every
}  // namespace local_crash

#endif  // NX_INDEXSERVICE_TEST_EVERY_KIND_CLASSES_H_
