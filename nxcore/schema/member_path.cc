// Member paths.
#include "inc/nxmemberpath.h"

#include "inc/nxerror.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxtypmgr.h"

namespace {

// Room for four steps is set aside up front, so AppendElement builds a path of up to four members
// without moving the vector's storage.
constexpr unsigned int kInitialCapacity = 4;

}  // namespace

NxMemberPath::NxMemberPath() { elements_.reserve(kInitialCapacity); }

// The copy refers to the same NxMember objects: pointers are copied in path order, and the path
// deletes no member.
NxMemberPath::NxMemberPath(const NxMemberPath& other) : root_(other.root_) {
  elements_.reserve(other.elements_.size());
  elements_ = other.elements_;
}

NxMemberPath& NxMemberPath::operator=(const NxMemberPath& other) {
  if (this != &other) {
    root_ = other.root_;
    elements_ = other.elements_;
  }
  return *this;
}

NxMemberPath::~NxMemberPath() = default;

unsigned int NxMemberPath::GetNumElements() const {
  return static_cast<unsigned int>(elements_.size());
}

NxMember* NxMemberPath::GetElement(unsigned int position) const {
  return position < elements_.size() ? elements_[position] : nullptr;
}

int NxMemberPath::GetElementName(unsigned int position, NxString& name) const {
  NxMember* member = GetElement(position);
  if (member == nullptr) return ERR_NX_RANGE;
  name = member->GetMemberName();
  return 0;
}

int NxMemberPath::GetElementTypeName(unsigned int position, NxString& name) const {
  NxMember* member = GetElement(position);
  if (member == nullptr) return ERR_NX_RANGE;
  NxTypeMember* basic = member->cast2NxTypeMember();
  // A member that is no NxTypeMember is described by its link name; a basic one needs the type
  // manager to turn its type id into text.
  if (basic == nullptr) {
    name = member->GetLinkName();
    return 0;
  }
  NxTypeMgr* types = DefaultTypeMgr(nullptr);
  const char* text =
      types != nullptr ? types->NameGet(static_cast<char>(basic->GetTypeId())) : nullptr;
  // Null and empty text both become "unknown type", so a basic element yields a name even when
  // there is no type manager.
  name = text != nullptr && text[0] != '\0' ? text : "unknown type";
  return 0;
}

// Null means either a position past the end or a member without a linked description; compare with
// GetNumElements to tell them apart.
NxMetaType* NxMemberPath::GetElementType(unsigned int position) const {
  NxMember* member = GetElement(position);
  return member != nullptr ? member->GetLinkedDesc() : nullptr;
}

bool NxMemberPath::ElementIsBasicType(unsigned int position, char& typeId) const {
  NxMember* member = GetElement(position);
  NxTypeMember* basic = member != nullptr ? member->cast2NxTypeMember() : nullptr;
  if (basic == nullptr) return false;
  typeId = static_cast<char>(basic->GetTypeId());
  return true;
}

// The root check comes first and compares pointers, so another description object of an equally
// named class gives false before the text is resolved.
bool NxMemberPath::IsSameAs(const NxString& path, NxMetaClass* cls) const {
  if (cls == nullptr || cls != root_) return false;
  // Resolved from the class, through its own dictionary, without stepping
  // into containers.
  NxMemberPath resolved;
  if (cls->ResolveMember(path, resolved, 0, nullptr) != 0) return false;
  return resolved == *this;
}

int NxMemberPath::AppendElement(NxMember* member) {
  if (member == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  elements_.push_back(member);
  return 0;
}

// Members are compared by pointer and in order: equal names held by different member objects do
// not make two paths equal.
bool NxMemberPath::operator==(const NxMemberPath& other) const {
  return root_ == other.root_ && elements_ == other.elements_;
}
