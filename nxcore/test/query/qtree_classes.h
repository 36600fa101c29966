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

#include "inc/nxbucket.h"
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

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_QUERY_QTREE_CLASSES_H_
