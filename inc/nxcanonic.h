// Canonic objects: in-memory instances of classes for which the process has
// no compiled code, laid out from the class description alone. So far this
// holds the member layout that preparing a generic class uses (where each
// member lies and how large the canonic parts are) and the process-wide
// canonic factory table; the canonic instances themselves, and so the make
// positions of the table, come with the canonic object classes (the make
// positions are null until then).
//
// Thread-safe: the table is built once at first use and only read after.
#ifndef NX_INC_NXCANONIC_H_
#define NX_INC_NXCANONIC_H_

#include "inc/nxclassidentifier.h"
#include "inc/nxexport.h"
#include "inc/nxobject.h"
#include "inc/nxset.h"
#include "sys/nxplatform.h"

class NxMember;
class NxMetaClass;
class NxMetaNonPersClass;
class NxMetaNonPersClassSet;
class NxMetaOnDemand;
class NxMetaOnDemandSet;
class NxMetaPersClass;
class NxMetaPersClassSet;
class NxMetaPersContainer;
class NxMetaTypeSet;
class NxTypeMgr;

// The padding that rounds n up to a multiple of 8 (0 when it is one).
NX_EXPORT u32 CanonicPadding(int n);
// The memory size of a member in a canonic instance: the size its prepare
// computed (the type manager's size of a basic value, the canonic size of
// an embedded class, a reference or a set, 8 for a pointer, times the
// number of items; 0 for a static member).
NX_EXPORT u32 ComputeCanonicSize(NxMember* member);

// A persistent object of a class without compiled code: its member area
// (inline behind the object or separate), its class identifier and whether
// it was loaded.
class NX_EXPORT NxCanonicObject : public NxObject {
 public:
  // The offset of the member in the canonic member area of the class: the
  // class's size so far rounded up to 8. All ones for a null class or
  // member, or a class that is not being prepared (state neither linked nor
  // preparing).
  static u32 NxOffsets(NxMetaClass* cls, NxMember* member);

 protected:
  void* data = nullptr;
  NxClassIdentifier classIdentifier;
  u8 loaded = 0;
};

// Positions of the ten sizes of the canonic factory table.
enum NxCanonicSize : int {
  NxCANONIC_ONDEMAND = 0,
  NxCANONIC_OBJECTSET = 1,
  NxCANONIC_ONDEMANDSET = 2,
  NxCANONIC_CSET = 3,
  NxCANONIC_LSET = 4,
  NxCANONIC_HSET = 5,
  NxCANONIC_PERSCONTAINER = 6,
  NxCANONIC_LIST_REP = 7,
  NxCANONIC_TREE_REP = 8,
  NxCANONIC_ARRAY_REP = 9,
  NxCANONIC_SIZE_COUNT = 10,
};

// The canonic factory table, in its positions 1 to 15: seven make
// functions, the offsets function, ten 32-bit sizes (five words), two
// make functions.
struct NxCanonicFactoryTab {
  void* (*makeObject)(NxMetaPersClass*, NxBase*, NxObjId*, NxPtr2SurrTuple*&, void*);
  void* (*makeOnDemand)(NxMetaOnDemand*, NxBase*, void*);
  void* (*makeObjectSet)(NxMetaPersClassSet*, NxBase*, void*);
  void* (*makeOnDemandSet)(NxMetaOnDemandSet*, NxBase*, void*);
  void* (*makeTypeSet)(NxMetaTypeSet*, NxBase*, NxTypeMgr*, void*);
  void* (*makeNonPersClassSet)(NxMetaNonPersClassSet*, NxBase*, void*);
  void* (*makePersContainer)(NxMetaPersContainer*, NxBase*, NxObjId*, NxPtr2SurrTuple*&, void*);
  u32 (*offsets)(NxMetaClass*, NxMember*);
  u32 sizes[NxCANONIC_SIZE_COUNT];
  void* (*makeAllSet)(NxMetaPersClass*, NxBase*, void*);
  void* (*makeNonPersClass)(NxMetaNonPersClass*, NxBase*, void*);
};
static_assert(sizeof(NxCanonicFactoryTab) == 15 * 8, "the canonic factory table is 15 words");

NX_EXPORT const NxCanonicFactoryTab& CanonicFactory();
// The canonic size of a set of the kind (CSet, LSet, HSet); 0 for another.
NX_EXPORT u32 CanonicSetSize(NxSetType type);

#endif  // NX_INC_NXCANONIC_H_
