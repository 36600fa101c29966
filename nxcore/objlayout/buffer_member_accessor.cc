// Generic access to one member of an object's stored record.
#include <new>

#include "inc/nxbuffer.h"
#include "inc/nxerror.h"
#include "inc/nxmember.h"
#include "inc/nxmemberaccessor.h"
#include "inc/nxmetatype.h"
#include "inc/nxtypmgr.h"

namespace {

// The number of values a member holds: its dimension for an array.
u32 ValueCount(NxMember* member) {
  // An array with a dimension of 0 counts as one value, so the result is at least 1.
  return member->IsArray() && member->GetNumArrItems() != 0 ? member->GetNumArrItems() : 1;
}

NxTypeMgr* TypesOf(const NxClassBuffer* view) {
  return view != nullptr && view->GetTypeMgr() != nullptr ? view->GetTypeMgr()
                                                          : DefaultTypeMgr(nullptr);
}

}  // namespace

NxBufferMemberAccessor::NxBufferMemberAccessor() = default;

NxBufferMemberAccessor::NxBufferMemberAccessor(void* address, NxMemberParam* member,
                                               NxMetaClass* cls)
    : NxMemberAccessor(address, member, cls) {}

NxBufferMemberAccessor::NxBufferMemberAccessor(void* address, NxMetaNonPersClass* cls,
                                               unsigned index)
    : NxMemberAccessor(address, cls, index) {}

NxBufferMemberAccessor::NxBufferMemberAccessor(void* address, NxMetaNonPersClass* cls,
                                               NxMember* desc)
    : NxMemberAccessor(address, cls, desc) {}

NxBufferMemberAccessor::NxBufferMemberAccessor(void* address, NxMetaNonPersClass* cls,
                                               const NxString& name)
    : NxMemberAccessor(address, cls, name) {}

NxBufferMemberAccessor::NxBufferMemberAccessor(NxMetaClass* cls, unsigned index)
    : NxMemberAccessor(cls, index) {}

NxBufferMemberAccessor::NxBufferMemberAccessor(NxMetaClass* cls, NxMember* desc)
    : NxMemberAccessor(cls, desc) {}

NxBufferMemberAccessor::NxBufferMemberAccessor(NxMetaClass* cls, const NxString& name)
    : NxMemberAccessor(cls, name) {}

// The value goes first, because FreeValue takes the type manager from the view while there is one.
NxBufferMemberAccessor::~NxBufferMemberAccessor() {
  FreeValue();
  Off();
}

// Clears the value together with the member, type and count it was made for, as _Get compares all
// three before it uses the value again. Pointers handed out by _Get end here.
void NxBufferMemberAccessor::FreeValue() const {
  if (value_ != nullptr) (void)TypesOf(view_)->Delete(valueType_, value_, valueCount_);
  value_ = nullptr;
  valueMember_ = nullptr;
  valueType_ = NxRES_T;
  valueCount_ = 0;
}

// Deleting the view resets the origin of the buffer below it, so that buffer must still exist when
// this runs, also from the destructor.
void NxBufferMemberAccessor::Off() {
  delete view_;
  view_ = nullptr;
}

NxBufferMemberAccessor& NxBufferMemberAccessor::Of(NxPersClassBuffer* record) {
  // The old view has to go before the new one is made. If both lay over the same record, deleting
  // the old one later would clear the origin the new one had set.
  Off();
  if (class_ == nullptr || record == nullptr) return *this;
  // The view takes the record's present position as its origin, so the record is put back first.
  // If the allocation below fails, view_ stays null and the next read answers
  // ERR_NX_MBACC_NO_OBJECT.
  record->ResetPosition();
  // Read-only: reading a record never grows or repositions it.
  view_ = new (std::nothrow) NxClassBuffer(record, class_->GetNumVarParams(), class_->GetFixedParamSize(), 1);
  return *this;
}

// Reads the member into a value that the accessor owns and hands out its address. The next read of
// the same member overwrites that value in place, and a read of a member with another type or
// count frees it, so a caller that needs it longer must copy it.
int NxBufferMemberAccessor::_Get(void** address, char typeCode) const {
  if (member_ == nullptr) return ERR_NX_MBACC_NO_MEMBER;
  if (view_ == nullptr) return ERR_NX_MBACC_NO_OBJECT;
  int rc = CheckCode(typeCode);
  if (rc != 0) return rc;
  NxMember* member = member_->GetMember();
  NxTypeMember* typed = member != nullptr ? member->cast2NxTypeMember() : nullptr;
  if (typed == nullptr) return ERR_NX_NOT_IMPL;
  // The value is made by the member's own type and count, and made anew
  // for another member, so a read never lands in a value of another type.
  const char type = static_cast<char>(typed->GetTypeId());
  const u32 count = ValueCount(member);
  NxTypeMgr* types = TypesOf(view_);
  if (value_ != nullptr && (valueMember_ != member_ || valueType_ != type || valueCount_ != count)) {
    FreeValue();
  }
  if (value_ == nullptr) {
    value_ = types->Create(type, count);
    if (value_ == nullptr) return ERR_NX_MEMORY;
    // The key is recorded only once the value exists, so a failed Create leaves nothing that a
    // later call could take for a match.
    valueMember_ = member_;
    valueType_ = type;
    valueCount_ = count;
  }
  rc = view_->ReadMemberStart(member_->GetDiskOffset());
  if (rc < 0) return rc;
  if (view_->Get(value_, type, static_cast<int>(count)) == 0) return ERR_NX_BUFFER_CORRUPTED;
  *address = value_;
  return 0;
}

// Unlike _Get, this makes no value: the pointer leads into the record's own bytes, which are in
// stored form. It is null on every error found before the read.
int NxBufferMemberAccessor::_GetPtr(void*& pointer, char typeCode) const {
  pointer = nullptr;
  if (member_ == nullptr) return ERR_NX_MBACC_NO_MEMBER;
  if (view_ == nullptr) return ERR_NX_MBACC_NO_OBJECT;
  NxMember* member = member_->GetMember();
  NxTypeMember* typed = member != nullptr ? member->cast2NxTypeMember() : nullptr;
  if (typed == nullptr) return ERR_NX_NOT_IMPL;
  int rc = CheckCode(typeCode);
  if (rc != 0) return rc;
  rc = view_->ReadMemberStart(member_->GetDiskOffset());
  if (rc < 0) return rc;
  if (view_->GetPtr(static_cast<char>(typed->GetTypeId()), static_cast<int>(ValueCount(member)),
                    pointer) == 0) {
    return ERR_NX_BUFFER_CORRUPTED;
  }
  return 0;
}

// Opens `inner` on the embedded object that this member holds. The new view lies over this
// accessor's view, so `inner` must be another accessor and must let go of its view before this one
// does. This accessor should not read while `inner` is in use, since both move the same record.
int NxBufferMemberAccessor::Get(NxBufferMemberAccessor& inner) const {
  if (member_ == nullptr) return ERR_NX_MBACC_NO_MEMBER;
  if (view_ == nullptr) return ERR_NX_MBACC_NO_OBJECT;
  NxMetaClass* embedded = nullptr;
  int rc = EmbeddedClass(embedded);
  if (rc != 0) return rc;
  // A view left from an earlier call may still hold this view's origin. Dropping it sets that
  // origin back to 0, without which the move to the member below would land too far on.
  inner.Off();
  inner.FreeValue();
  inner.object_ = nullptr;
  inner.class_ = embedded;
  inner.Reset();
  // The embedded part begins where this leaves the view, and the view made next takes that place
  // as its origin.
  rc = view_->ReadMemberStart(member_->GetDiskOffset());
  if (rc < 0) return rc;
  inner.view_ = new (std::nothrow)
      NxClassBuffer(view_, embedded->GetNumVarParams(), embedded->GetFixedParamSize(), 1);
  return inner.view_ != nullptr ? 0 : ERR_NX_MEMORY;
}
