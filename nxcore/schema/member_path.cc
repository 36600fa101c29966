// Member paths.
#include "inc/nxmemberpath.h"

#include <string>

#include "inc/nxerror.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxtypmgr.h"

namespace {

constexpr unsigned int kInitialCapacity = 4;

}  // namespace

NxMemberPath::NxMemberPath() { elements_.reserve(kInitialCapacity); }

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
  if (basic == nullptr) {
    name = member->GetLinkName();
    return 0;
  }
  NxTypeMgr* types = DefaultTypeMgr(nullptr);
  const char* text =
      types != nullptr ? types->NameGet(static_cast<char>(basic->GetTypeId())) : nullptr;
  name = text != nullptr && text[0] != '\0' ? text : "unknown type";
  return 0;
}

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

bool NxMemberPath::IsSameAs(const NxString& path, NxMetaClass* cls) const {
  if (cls == nullptr || cls != root_) return false;
  // The dotted name is resolved member by member along the linked
  // descriptions (one leading "." dropped; scope qualification is not a
  // member path).
  const char* raw = path.StrGet();
  std::string text = raw != nullptr ? raw : "";
  if (!text.empty() && text[0] == '.') text.erase(0, 1);
  if (text.empty() || text.find("::") != std::string::npos) return false;
  NxMemberPath resolved;
  NxMetaType* current = cls;
  size_t start = 0;
  while (current != nullptr) {
    const size_t dot = text.find('.', start);
    const std::string part = text.substr(start, dot == std::string::npos ? dot : dot - start);
    NxMetaClass* declaring = nullptr;
    int position = 0;
    NxMember* member =
        FindMember(NxString(part.c_str()), current, current->GetClassDict(), declaring, position);
    if (member == nullptr) return false;
    // The start class is the class that declares the first member.
    if (resolved.GetNumElements() == 0) resolved.SetRootClass(declaring);
    (void)resolved.AppendElement(member);  // never null here
    if (dot == std::string::npos) return resolved == *this;
    start = dot + 1;
    current = member->GetLinkedDesc();
  }
  return false;
}

int NxMemberPath::AppendElement(NxMember* member) {
  if (member == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  elements_.push_back(member);
  return 0;
}

bool NxMemberPath::operator==(const NxMemberPath& other) const {
  return root_ == other.root_ && elements_ == other.elements_;
}
