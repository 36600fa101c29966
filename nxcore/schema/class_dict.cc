// The class dictionary and the master dictionary as far as the database
// handle needs them. Opening a dictionary answers ERR_NX_NOT_IMPL until the
// dictionary is built.
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxidserver.h"
#include "inc/nxlinkerror.h"
#include "inc/nxodcons.h"
#include "nxcore/schema/meta_classes.h"

NxClassDict::NxClassDict()
    : linkErrors_(new NxLinkErrorMgr()),
      systemTable_(new NxMetaClasses(this, 0)),
      appTable_(new NxMetaClasses(this, 1)) {}

NxClassDict::~NxClassDict() {
  delete appTable_;
  delete systemTable_;
  delete linkErrors_;
}
unsigned short NxClassDict::IsDictionary() const { return 1; }
NxClassDict* NxClassDict::cast2NxClassDict() { return this; }
int NxClassDict::Open(const NxString&, unsigned short, NxMasterDict*, unsigned short) {
  return ERR_NX_NOT_IMPL;
}
unsigned short NxClassDict::UsesFactory() const { return 0; }
int NxClassDict::CreateDatabase(const NxString&, NxCreateLocation, const NxParameterSet*) {
  return ERR_NX_NOT_IMPL;
}
NxMasterDict* NxClassDict::GetMasterDict() const { return nullptr; }
unsigned short NxClassDict::IsUserClassId(u16 classNumber) {
  return classNumber >= NxMINUSERCLASSID && classNumber <= NxMAX_USER_CLASSID ? 1 : 0;
}

int NxClassDict::MakeTypeDescs(NxMetaTypeFactory**) { return ERR_NX_NOT_IMPL; }
int NxClassDict::OpenApplicationBuckets(NxBase*, int) { return ERR_NX_NOT_IMPL; }
const NxFactoryTab* NxClassDict::FactoryTab() const { return factoryTab_; }
unsigned short NxClassDict::AllowsGenericAccess() const { return 0; }
int NxClassDict::GetAccessPathItems(NxMetaPersClass*, unsigned short, NxMember*,
                                    std::vector<NxAccessPathItem>&) {
  return 0;
}
// The dictionary's own description classes run from NxObject (0) to
// NxParameterSet (54).
unsigned short NxClassDict::IsMetaClassId(unsigned short classNumber) {
  return classNumber <= 54 ? 1 : 0;
}

NxMasterDict::~NxMasterDict() = default;
unsigned short NxMasterDict::IsMasterDict() const { return 1; }
NxMasterDict* NxMasterDict::cast2NxMasterDict() { return this; }
int NxMasterDict::ExtendTransDerivedList(NxMetaClass*) { return ERR_NX_NOT_IMPL; }

NxIdServerSessionInterface::~NxIdServerSessionInterface() = default;
