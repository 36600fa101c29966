// Database descriptions for the login function.
#include "inc/nxbasedesc.h"

#include "inc/nxbase.h"

// Answers questions about a database by forwarding each one to the base object behind the
// description. Nothing is cached, so an answer reflects the base at the time of the call. Without
// a base the getters still work and give neutral values: 0, an empty string, this empty date or,
// for the database id, all bits set.
const NxDateTime NxEmptyDateTime(0, 0, 0, 0, 0, 0);

NxBaseDesc::~NxBaseDesc() = default;
NxBaseDescDummy::~NxBaseDescDummy() = default;
NxBaseNameDesc::~NxBaseNameDesc() = default;

// Only forgets the base and does not delete it: the base belongs to someone else and must stay
// alive while the description is used.
NxBaseDescImpl::~NxBaseDescImpl() { base_ = nullptr; }

int NxBaseDescImpl::GetState() const { return base_ ? base_->GetState() : 0; }
// Without a base this is 0, so the result alone does not prove that a base is there.
int NxBaseDescImpl::GetLastBaseError() const { return base_ ? base_->GetLastBaseError() : 0; }
NxString NxBaseDescImpl::GetServer() const {
  return base_ ? base_->GetServer() : NxString::EmptyString();
}
NxString NxBaseDescImpl::GetPhysicalServer() const {
  return base_ ? base_->GetPhysicalServer() : NxString::EmptyString();
}
NxString NxBaseDescImpl::GetDbName() const {
  return base_ ? base_->GetDbName() : NxString::EmptyString();
}
NxString NxBaseDescImpl::GetLogicalName() const {
  return base_ ? base_->GetLogicalName() : NxString::EmptyString();
}
NxString NxBaseDescImpl::GetPhysicalName() const {
  return base_ ? base_->GetPhysicalName() : NxString::EmptyString();
}
NxString NxBaseDescImpl::GetPhysicalDictName() const {
  return base_ ? base_->GetPhysicalDictName() : NxString::EmptyString();
}
NxString NxBaseDescImpl::GetLogicalDictName() const {
  return base_ ? base_->GetLogicalDictName() : NxString::EmptyString();
}
NxString NxBaseDescImpl::GetDictName() const {
  return base_ ? base_->GetDictName() : NxString::EmptyString();
}
NxDateTime NxBaseDescImpl::GetDictTimestamp() const {
  return base_ ? base_->GetDictTimestamp() : NxEmptyDateTime;
}
NxString NxBaseDescImpl::GetClientName() const {
  return base_ ? base_->GetClientName() : NxString::EmptyString();
}
unsigned short NxBaseDescImpl::GetOpenMode() const { return base_ ? base_->GetOpenMode() : 0; }
unsigned short NxBaseDescImpl::IsDictionary() const { return base_ ? base_->IsDictionary() : 0; }
int NxBaseDescImpl::GetLinkCount() const { return base_ ? base_->GetLinkCount() : 0; }
unsigned short NxBaseDescImpl::GetRunningMode() const {
  return base_ ? base_->GetRunningMode() : 0;
}
// Unlike the other numeric getters, a missing base gives 0xFFFFFFFF here, so a test for 0 would
// not notice it.
u32 NxBaseDescImpl::GetDBid() const { return base_ ? base_->GetDBid() : 0xFFFFFFFFu; }
