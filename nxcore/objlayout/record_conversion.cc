// Record conversion between class versions: ConvertBuffer of class parts
// and members, reading a value under the old description and writing it
// under the new one, with default values where nothing matches.
#include "inc/nxbase.h"
#include "inc/nxbaseimpl.h"
#include "inc/nxerror.h"
#include "inc/nxmember.h"
#include "inc/nxmemberconvmap.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxtypmgr.h"
#include "nxcore/objlayout/record_transfer.h"

using nxrecord::Outcome;

// Not built yet: containers, references loaded on demand and sets.
int NxMetaClass::ConvertBuffer(NxBuffer*, NxBuffer*, NxMetaType*) { return ERR_NX_NOT_IMPL; }
int NxMetaBasicType::ConvertBuffer(NxBuffer*, NxBuffer*, NxMetaType*) { return ERR_NX_NOT_IMPL; }
int NxTypeMember::ConvertBuffer(NxBuffer*, NxBuffer*, NxMember*) { return ERR_NX_NOT_IMPL; }
int NxPersClassMember::ConvertBuffer(NxBuffer*, NxBuffer*, NxMember*) { return ERR_NX_NOT_IMPL; }
int NxNonPersClassMember::ConvertBuffer(NxBuffer*, NxBuffer*, NxMember*) { return ERR_NX_NOT_IMPL; }

#define NX_NOT_YET_TYPE(Cls)                                                                  \
  int Cls::StoreBuffer(void*, NxBuffer*, unsigned int) { return ERR_NX_NOT_IMPL; }          \
  int Cls::GetBuffer(void*, NxBuffer*, unsigned int, int) { return ERR_NX_NOT_IMPL; }       \
  int Cls::ConvertBuffer(NxBuffer*, NxBuffer*, NxMetaType*) { return ERR_NX_NOT_IMPL; }     \
  int Cls::DefaultValue(NxBuffer*) { return ERR_NX_NOT_IMPL; }
NX_NOT_YET_TYPE(NxMetaPersContainer)
NX_NOT_YET_TYPE(NxMetaOnDemand)
NX_NOT_YET_TYPE(NxMetaPersClassSet)
NX_NOT_YET_TYPE(NxMetaNonPersClassSet)
NX_NOT_YET_TYPE(NxMetaOnDemandSet)
NX_NOT_YET_TYPE(NxMetaTypeSet)
NX_NOT_YET_TYPE(NxMetaContainerSet)

#define NX_NOT_YET_MEMBER(Cls)                                                                \
  int Cls::StoreBuffer(void*, NxBuffer*) { return ERR_NX_NOT_IMPL; }                        \
  int Cls::GetBuffer(void*, NxBuffer*, unsigned int, int) { return ERR_NX_NOT_IMPL; }       \
  int Cls::ConvertBuffer(NxBuffer*, NxBuffer*, NxMember*) { return ERR_NX_NOT_IMPL; }       \
  int Cls::DefaultValue(NxBuffer*) { return ERR_NX_NOT_IMPL; }
NX_NOT_YET_MEMBER(NxOnDemandMember)
NX_NOT_YET_MEMBER(NxContainerMember)
NX_NOT_YET_MEMBER(NxPersContainerMember)

int NxMetaSet::CheckNumElem(unsigned int) { return 0; }
