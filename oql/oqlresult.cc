// NxOqlResult: the typed view of a result handle.
#include "inc/nxoqlresult.h"

#include "oql/oqlhandle.h"

// Forwards its calls to the handle it owns and destroys that handle with itself. Without a handle
// each call still has a neutral answer: null for pointers, 0 for the kind tests, -1 for printing
// and kNoTypeId for the type id. No state is kept besides the handle, so answers always come from
// it afresh.
NxOqlResult::~NxOqlResult() { delete handle; }

void NxOqlResult::AutoDeleteResultValue(u16 flag) {
  if (handle != nullptr) handle->DeleteThis(flag);
}

int NxOqlResult::Print(NxOqlConsole* console) {
  return handle != nullptr ? handle->Print(console) : -1;
}

NxObject* NxOqlResult::cast2NxObject() {
  return handle != nullptr ? handle->cast2NxObject() : nullptr;
}
NxOnDemand* NxOqlResult::cast2NxOnDemand() {
  return handle != nullptr ? handle->cast2NxOnDemand() : nullptr;
}
NxObjectSet* NxOqlResult::cast2NxObjectSet() {
  return handle != nullptr ? handle->cast2NxObjectSet() : nullptr;
}
NxAllSet* NxOqlResult::cast2NxAllSet() {
  return handle != nullptr ? handle->cast2NxAllSet() : nullptr;
}
NxSet* NxOqlResult::cast2NxSet() { return handle != nullptr ? handle->cast2NxSet() : nullptr; }
NxOnDemandSet* NxOqlResult::cast2NxOnDemandSet() {
  return handle != nullptr ? handle->cast2NxOnDemandSet() : nullptr;
}
void* NxOqlResult::GetVoidPtr() { return handle != nullptr ? handle->GetVoidPtr() : nullptr; }
NxMetaType* NxOqlResult::GetDesc() { return handle != nullptr ? handle->GetDesc() : nullptr; }

// Without a handle all the kind tests give 0, so a 0 here does not prove that the result is of
// some other kind.
int NxOqlResult::isNxObject() { return handle != nullptr ? handle->isNxObject() : 0; }
int NxOqlResult::isNxOnDemand() { return handle != nullptr ? handle->isNxOnDemand() : 0; }
int NxOqlResult::isNxObjectSet() { return handle != nullptr ? handle->isNxObjectSet() : 0; }
int NxOqlResult::isNxAllSet() { return handle != nullptr ? handle->isNxAllSet() : 0; }
int NxOqlResult::isNxSet() { return handle != nullptr ? handle->isNxSet() : 0; }
int NxOqlResult::isNxOnDemandSet() { return handle != nullptr ? handle->isNxOnDemandSet() : 0; }
int NxOqlResult::isBaseType() { return handle != nullptr ? handle->isBaseType() : 0; }
int NxOqlResult::isCollection() { return handle != nullptr ? handle->isCollection() : 0; }
int NxOqlResult::isNonPersistentObject() {
  return handle != nullptr ? handle->isNonPersistentObject() : 0;
}
// The id is narrowed to char, kNoTypeId included, so a comparison with that constant must narrow
// it the same way.
char NxOqlResult::GetTypeId() {
  return static_cast<char>(handle != nullptr ? handle->GetTypeId() : NxOqlHandle::kNoTypeId);
}
