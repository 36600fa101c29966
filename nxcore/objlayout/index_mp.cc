// Index member paths: fields and accessors.
#include "inc/nxidxdesc.h"
#include "inc/nxindexmp.h"
#include "inc/nxstring.h"

NxIndexMP::~NxIndexMP() = default;
NxMember* NxIndexMP::GetMember() { return nullptr; }

const NxIndexMP* NxIndexMP::GetTopPath() const {
  const NxIndexMP* top = this;
  while (top->parent != nullptr) top = top->parent;
  return top;
}

const NxString& NxIndexMP::GetServiceName() const {
  const NxIndexMP* top = GetTopPath();
  return top->schemaEntry != nullptr ? top->schemaEntry->serviceName : NxString::EmptyString();
}

NxIndexMemberMP::~NxIndexMemberMP() = default;
