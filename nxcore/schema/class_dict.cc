// The class dictionary and the master dictionary as far as the database
// handle needs them. Opening a dictionary answers ERR_NX_NOT_IMPL until the
// dictionary is built.
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxidserver.h"
#include "inc/nxodcons.h"

NxClassDict::~NxClassDict() = default;
unsigned short NxClassDict::IsDictionary() const { return 1; }
NxClassDict* NxClassDict::cast2NxClassDict() { return this; }
int NxClassDict::Open(const std::string&, unsigned short, NxMasterDict*, unsigned short) {
  return ERR_NX_NOT_IMPL;
}
unsigned short NxClassDict::UsesFactory() const { return 0; }
NxMasterDict* NxClassDict::GetMasterDict() const { return nullptr; }
unsigned short NxClassDict::IsUserClassId(u16 classNumber) {
  return classNumber >= NxMINUSERCLASSID && classNumber <= NxMAX_USER_CLASSID ? 1 : 0;
}

NxMasterDict::~NxMasterDict() = default;
unsigned short NxMasterDict::IsMasterDict() const { return 1; }

NxIdServerSessionInterface::~NxIdServerSessionInterface() = default;
