// The schema of the query-tree tests without the test framework: the
// classes, their world and the building of a prefix query into a tree.
// The fuzz targets use it as well as the tests.
//
// Owner (110) has, in this order: age (int), name (string), scores (int
// array of 4), numbers (set of ints), ref (reference to Target), refs (set
// of references), point (embedded Point), points (set of embedded Points).
// Target (101) has id (int); Special (130) derives from Target; Point
// (100) has x (int).
#ifndef NX_NXCORE_TEST_QUERY_QTREE_CLASSES_H_
#define NX_NXCORE_TEST_QUERY_QTREE_CLASSES_H_

#include <memory>
#include <vector>

#include "inc/nxbucket.h"
#include "inc/nxbuffer.h"
#include "inc/nxerror.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxquery.h"
#include "inc/nxtypmgr.h"
#include "nxcore/inc/nxqtelem.h"
#include "nxcore/test/schema/link_dict.h"

namespace nxtest {


inline const NxClassId kPoint(100, 0);
inline const NxClassId kTarget(101, 0);
inline const NxClassId kOwner(110, 0);
inline const NxClassId kSpecial(130, 0);

enum OwnerMember : u16 { kAge, kName, kScores, kNumbers, kRef, kRefs, kPointM, kPoints, kMembers };

struct TreeDeleter {
  void operator()(NxQTElem* e) const { delete e; }
};
using Tree = std::unique_ptr<NxQTElem, TreeDeleter>;

class QTreeWorld {
 public:
  QTreeWorld() {
    point = dict.Add(new NxMetaNonPersClass(), "Point", kPoint.classNumber);
    dict.Basic(point, "x", NxINT_T);
    target = dict.PersClass("Target", kTarget.classNumber);
    dict.Basic(target, "id", NxINT_T);
    auto* ref = dict.Add(new NxMetaOnDemand(), "TargetRef", 102);
    NxString targetName("Target");
    ref->SetLinkName(targetName);
    auto* numbers = dict.Add(new NxMetaTypeSet(), "Numbers", 103);
    numbers->SetTypeId(static_cast<u8>(NxINT_T));
    auto* refs = dict.Add(new NxMetaOnDemandSet(), "TargetRefs", 106);
    NxString refName("TargetRef");
    refs->SetLinkName(refName);
    auto* points = dict.Add(new NxMetaNonPersClassSet(), "Points", 107);
    NxString pointName("Point");
    points->SetLinkName(pointName);
    special = dict.PersClass("Special", kSpecial.classNumber);
    dict.Base(special, "Target");

    owner = dict.PersClass("Owner", kOwner.classNumber);
    dict.Basic(owner, "age", NxINT_T);
    dict.Basic(owner, "name", NxSTRING_T);
    dict.Basic(owner, "scores", NxINT_T, NxARRAYMODIFIER)->SetNumArrItems(4);
    dict.Member<NxContainerMember>(owner, "numbers", "Numbers");
    dict.Member<NxOnDemandMember>(owner, "ref", "TargetRef");
    dict.Member<NxContainerMember>(owner, "refs", "TargetRefs");
    dict.Member<NxNonPersClassMember>(owner, "point", "Point");
    dict.Member<NxContainerMember>(owner, "points", "Points");
    prepared = owner->Prepare() == 0 && target->Prepare() == 0 && special->Prepare() == 0;
  }

  // The identity a built element carries for an Owner member.
  u64 MemberId(u16 index) {
    return reinterpret_cast<u64>(owner->GetMemberSet().nts_Element(index));
  }

  LinkDict dict;
  NxMetaNonPersClass* point = nullptr;
  NxMetaPersClass* target = nullptr;
  NxMetaPersClass* special = nullptr;
  NxMetaPersClass* owner = nullptr;
  bool prepared = false;
};

struct Built {
  int rc = 0;
  Tree tree;
  u16 sorts = 0;
};

// Builds the prefix query for Owner; frees the query's chain after.
inline Built Build(QTreeWorld& w, NxQuery& q) {
  Built b;
  NxQTElem* root = nullptr;
  b.rc = TreeBuild(w.owner, &q, 0, b.sorts, root, nullptr);
  b.tree.reset(root);
  return b;
}

// The disk offset of a class's member.
inline u32 OffsetOf(NxMetaClass* cls, const char* name) {
  for (u32 i = 0; i < cls->GetNumMemberParams(); ++i) {
    NxMemberParam* p = cls->GetMemberParamAt(i);
    if (p->GetMember()->GetMemberName() == NxString(name)) return p->GetDiskOffset();
  }
  return 0;
}

// Writes the class part of an Owner behind the record's header: the age,
// the name, fixed scores, the numbers (a claimed count other than 0 is
// stored in place of theirs), a null reference, no references, an
// embedded point and the points with the given x values.
inline bool WriteOwnerPart(QTreeWorld& w, NxPersClassBuffer& rec, int age, const char* name,
                           const std::vector<int>& numbers, const std::vector<int>& xs, u32 claimed = 0) {
  NxMetaClass* owner = w.owner;
  NxMetaClass* point = w.point;
  NxClassBuffer part(&rec, owner->GetNumVarParams(), owner->GetFixedParamSize(), 0);
  auto at = [&](const char* member) { return part.WriteMemberStart(OffsetOf(owner, member)) == 0; };
  auto putPoint = [&](int x) {
    NxClassBuffer inner(&part, point->GetNumVarParams(), point->GetFixedParamSize(), 0);
    return inner.WriteMemberStart(OffsetOf(point, "x")) == 0 && inner.Put(&x, NxINT_T, 1) == 4 &&
           inner.SaveEnd() == 0;
  };
  NxString text(name);
  int scores[4] = {1, 7, 3, 4};
  u32 n = claimed != 0 ? claimed : static_cast<u32>(numbers.size());
  NxRef ref;
  u32 none = 0;
  u32 points = static_cast<u32>(xs.size());
  bool ok = at("age") && part.Put(&age, NxINT_T, 1) > 0 && at("name") &&
            part.Put(&text, NxSTRING_T, 1) > 0 && at("scores") && part.Put(scores, NxINT_T, 4) > 0 &&
            at("numbers") && part.Put(&n, NxU4B_T, 1) == 4;
  for (int v : numbers) ok = ok && part.Put(&v, NxINT_T, 1) == 4;
  ok = ok && at("ref") && part.Put(&ref, NxREF_T, 1) > 0 && at("refs") &&
       part.Put(&none, NxU4B_T, 1) == 4 && at("point") && putPoint(3) && at("points") &&
       part.Put(&points, NxU4B_T, 1) == 4;
  for (int x : xs) ok = ok && putPoint(x);
  return ok && part.SaveEnd() == 0;
}

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_QUERY_QTREE_CLASSES_H_
