// Helpers the plan's printed forms, traces and task runs share.
#ifndef NX_NXCORE_QUERY_QPLAN_PRINT_H_
#define NX_NXCORE_QUERY_QPLAN_PRINT_H_

#include <string>

#include "inc/nxobjid.h"
#include "inc/nxstring.h"
#include "sys/nxplatform.h"

class NxBase;
class NxDerivedList;
class NxLocalBucket;
class NxQPlanElem;
class NxQTElem;
class smp_io;

namespace nx_qplan {

// Four blanks per indentation step of a print level.
std::string Indent(u32 level);
// The name of the class in the bucket's dictionary; "NxObject" without one.
NxString ClassName(NxLocalBucket* bucket, const NxClassId& id);
// The condition's tree in plan view, without branch markers.
void PrintCondition(smp_io& out, NxQTElem* condition, u32 flags);
// The elements of a list from `first`: those in use always, disabled ones
// from detail level 10, removed ones from 50, each numbered among those
// shown and printed two steps deeper.
void PrintElems(smp_io& out, NxQPlanElem* first, u32 level, const char* open);
// The class number of the bucket's class; 0xFFFF without one.
u16 ClassNumberOf(NxLocalBucket* bucket);
// Enters the class and the classes derived from it into an unbuilt list.
int BuildDerived(NxBase* base, const NxClassId& classId, NxDerivedList& list);

}  // namespace nx_qplan

#endif  // NX_NXCORE_QUERY_QPLAN_PRINT_H_
