// Link errors and the checks of a deep link.
#include "inc/nxlinkerror.h"

#include <mutex>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxidxdesc.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"

namespace {

// The process-wide format texts. A replacement may come from anywhere, so
// it is never used as a printf format: each "%s" is replaced in turn by
// the next argument, everything else stays as written.
struct LinkErrorFormats {
  // Guards the six texts below. SetFormat and Fill both lock it, so a text can be replaced while
  // another thread builds a message.
  std::mutex mutex;
  std::string base = "Class: %s";
  std::string inherit = ", undefined base class: %s";
  std::string referent = ", undefined type: %s";
  std::string member = ", member: %s";
  std::string index = ", undefined index: %s";
  // The first "%s" takes the referring class and the second the deleted one, in the order
  // GetErrorString passes them to Fill.
  std::string refToDel = "Class <%s> has a reference to deleted class <%s>";
};

// A function-local static is built on first use, in a thread-safe way, so a format may be set or
// read even while other static objects are still being constructed.
LinkErrorFormats& Formats() {
  static LinkErrorFormats formats;
  return formats;
}

// The pointer to member picks which text to replace, so one locked routine serves all the setters.
// A null format stores an empty text, which drops that piece from messages; it does not bring the
// default back.
void SetFormat(std::string LinkErrorFormats::*which, const char* format) {
  LinkErrorFormats& f = Formats();
  std::lock_guard<std::mutex> guard(f.mutex);
  f.*which = format != nullptr ? format : "";
}

// Expands a format with up to two arguments. With refToDel, "A" and "B" give "Class <A> has a
// reference to deleted class <B>". If only one argument is passed, a second "%s" becomes empty; a
// third stays as written. Inserted names are not scanned again, so a "%s" inside a name survives.
std::string Fill(std::string LinkErrorFormats::*which, const std::string& first,
                 const std::string& second = std::string()) {
  std::string format;
  {
    LinkErrorFormats& f = Formats();
    std::lock_guard<std::mutex> guard(f.mutex);
    // The text is copied under the lock and expanded after its release, so the lock is held only
    // briefly and a concurrent SetFormat cannot change the string during the loop.
    format = f.*which;
  }
  std::string out;
  int used = 0;
  for (size_t k = 0; k < format.size(); ++k) {
    // The length test comes before the look at the next character, so a '%' at the very end is
    // copied as it is. There is no escape: "%%s" yields a '%' followed by the argument.
    if (format[k] == '%' && k + 1 < format.size() && format[k + 1] == 's' && used < 2) {
      out += used == 0 ? first : second;
      ++used;
      // Steps over the 's'; the loop's own increment then moves past the pair.
      ++k;
    } else {
      out += format[k];
    }
  }
  return out;
}

// Building a std::string from a null pointer is undefined, so a string without text is turned into
// an empty one here.
std::string Plain(const NxString& s) {
  const char* text = s.StrGet();
  return text != nullptr ? text : "";
}

}  // namespace

// Takes what the message needs at once: a clone of the type and its name as plain text. The text
// therefore does not depend on the caller's description later on. Without a type only the code is
// set and both names stay empty.
NxLinkError::NxLinkError(int code, NxMetaType* failed) : code_(code) {
  if (failed == nullptr) return;
  failed_.reset(failed->Clone());
  typeName_ = Plain(failed->GetTypeName());
  NxClassDict* dict = failed->GetClassDict();
  // Only a type whose dictionary has a parent gets the suffix. Character 64 is '@' in ASCII, so
  // type "Person" in the child dictionary "Sales" is reported as "Person@Sales", and in a top
  // dictionary as plain "Person".
  if (dict != nullptr && dict->GetParentDict() != nullptr) {
    atName_ = std::string(1, static_cast<char>(64)) + dict->GetLogicalName().StrGet();
  }
}

NxLinkError::~NxLinkError() = default;

NxMember* NxLinkError::GetFailedMemberDesc() { return nullptr; }
NxInherit* NxLinkError::GetFailedInheritDesc() { return nullptr; }
NxIndexDesc* NxLinkError::GetFailedIndexDesc() { return nullptr; }

// Type name and dictionary suffix go in as one argument, so a replacement format needs just one
// "%s" for both.
NxString NxLinkError::GetBaseErrorString() {
  return NxString(Fill(&LinkErrorFormats::base, typeName_ + atName_).c_str());
}

// Applies to the whole process, and also to errors that already exist, since their texts are put
// together only when asked for.
void NxLinkError::SetBaseErrorString(const char* format) {
  SetFormat(&LinkErrorFormats::base, format);
}

NxLinkErrorInherit::NxLinkErrorInherit(NxMetaType* failed, NxInherit* inherit)
    : NxLinkError(ERR_NX_LINK_INHERIT, failed),
      inherit_(inherit != nullptr ? inherit->Clone() : nullptr) {}

NxLinkErrorInherit::~NxLinkErrorInherit() = default;

// With the default formats, a failed type "B" and an entry for "A" give "Class: B, undefined base
// class: A". Without an entry only the base part is returned.
NxString NxLinkErrorInherit::GetErrorString() {
  std::string text = Plain(GetBaseErrorString());
  if (inherit_ != nullptr) text += Fill(&LinkErrorFormats::inherit, Plain(inherit_->GetClassName()));
  return NxString(text.c_str());
}

void NxLinkErrorInherit::SetErrorString(const char* format) {
  SetFormat(&LinkErrorFormats::inherit, format);
}

NxLinkErrorReferent::NxLinkErrorReferent(NxMetaType* failed, NxMember* member)
    : NxLinkError(ERR_NX_LINK_REFERENT, failed),
      member_(member != nullptr ? member->Clone() : nullptr) {
  // The missing type is named by the member if there is one. Otherwise the failed type must itself
  // be a kind that refers to another type (on-demand, on-demand set or class set), and its own
  // link name is used. For other kinds the name stays empty.
  if (member != nullptr) {
    linkName_ = Plain(member->GetLinkName());
  } else if (failed != nullptr &&
             (failed->cast2NxMetaOnDemand() != nullptr ||
              failed->cast2NxMetaOnDemandSet() != nullptr ||
              failed->cast2NxMetaClassSet() != nullptr)) {
    linkName_ = Plain(failed->GetLinkName());
  }
}

NxLinkErrorReferent::~NxLinkErrorReferent() = default;

// Follows the same choice as the constructor. With a member the result reads "Class: Order,
// member: customer, undefined type: Person"; for a referring type the member part is left out; for
// anything else only the base part remains.
NxString NxLinkErrorReferent::GetErrorString() {
  std::string text = Plain(GetBaseErrorString());
  NxMetaType* failed = GetFailedTypeDesc();
  if (member_ != nullptr) {
    text += Fill(&LinkErrorFormats::member, Plain(member_->GetMemberName()));
    text += Fill(&LinkErrorFormats::referent, linkName_);
  } else if (failed != nullptr &&
             (failed->cast2NxMetaOnDemand() != nullptr ||
              failed->cast2NxMetaOnDemandSet() != nullptr ||
              failed->cast2NxMetaClassSet() != nullptr)) {
    text += Fill(&LinkErrorFormats::referent, linkName_);
  }
  return NxString(text.c_str());
}

void NxLinkErrorReferent::SetErrorString(const char* format) {
  SetFormat(&LinkErrorFormats::referent, format);
}

// The member part has a text of its own, apart from the one set by SetErrorString, because it is
// used only when a member is known.
void NxLinkErrorReferent::SetErrorMemberString(const char* format) {
  SetFormat(&LinkErrorFormats::member, format);
}

NxLinkErrorIndex::NxLinkErrorIndex(NxMetaType* failed, NxIndexDesc* index)
    : NxLinkError(ERR_NX_LINK_INDEX, failed),
      index_(index != nullptr ? index->Clone() : nullptr) {}

NxLinkErrorIndex::~NxLinkErrorIndex() = default;

NxString NxLinkErrorIndex::GetErrorString() {
  std::string text = Plain(GetBaseErrorString());
  // The index name comes from the cloned description, so this part appears only if one was given.
  if (index_ != nullptr) text += Fill(&LinkErrorFormats::index, Plain(index_->indexname));
  return NxString(text.c_str());
}

void NxLinkErrorIndex::SetErrorString(const char* format) {
  SetFormat(&LinkErrorFormats::index, format);
}

// Both classes are kept by name only and no type is handed to the base, so the error can be made
// without any description at hand.
NxLinkErrorRefToDelDesc::NxLinkErrorRefToDelDesc(int code, const NxString& referring,
                                                 const NxString& deleted)
    : NxLinkError(code, nullptr), referring_(Plain(referring)), deleted_(Plain(deleted)) {}

NxString NxLinkErrorRefToDelDesc::GetErrorString() {
  return NxString(Fill(&LinkErrorFormats::refToDel, referring_, deleted_).c_str());
}

void NxLinkErrorRefToDelDesc::SetErrorString(const char* format) {
  SetFormat(&LinkErrorFormats::refToDel, format);
}

// The message is returned as given: it does not pass through Fill, so a "%s" in it stays.
NxGeneralError::NxGeneralError(int code, const NxString& message)
    : NxLinkError(code, nullptr), message_(Plain(message)) {}

NxString NxGeneralError::GetErrorString() { return NxString(message_.c_str()); }

NxLinkErrorMgr::~NxLinkErrorMgr() { Clear(); }

// The manager takes over the error and deletes it in Clear. Null is ignored, so errors_ holds no
// null entries.
void NxLinkErrorMgr::Append(NxLinkError* error) {
  if (error != nullptr) errors_.push_back(error);
}

// Builds the error class that fits the code. A missing type, entry or index means nothing is
// added, yet the result is still 0; only an unknown code is refused. For a referent error the
// member may be null, as the type can be the one that refers.
int NxLinkErrorMgr::Append(int code, NxMetaType* type, NxMember* member, NxInherit* inherit,
                           NxIndexDesc* index) {
  switch (code) {
    case ERR_NX_LINK_INHERIT:
      if (type != nullptr && inherit != nullptr) Append(new NxLinkErrorInherit(type, inherit));
      return 0;
    case ERR_NX_LINK_REFERENT:
      if (type != nullptr) Append(new NxLinkErrorReferent(type, member));
      return 0;
    case ERR_NX_LINK_INDEX:
      if (type != nullptr && index != nullptr) Append(new NxLinkErrorIndex(type, index));
      return 0;
    default:
      return ERR_NX_ILLEGAL_PARAMETER;
  }
}

void NxLinkErrorMgr::Append(int code, const NxString& referring, const NxString& deleted) {
  Append(new NxLinkErrorRefToDelDesc(code, referring, deleted));
}

void NxLinkErrorMgr::AppendGeneral(int code, const NxString& message) {
  Append(new NxGeneralError(code, message));
}

// Positions count from zero. The error stays owned by the manager, so the pointer is good only
// until Clear. Out of range, the caller gets null along with ERR_NX_RANGE.
int NxLinkErrorMgr::Get(NxLinkError*& error, int position) const {
  error = nullptr;
  if (position < 0 || position >= static_cast<int>(errors_.size())) return ERR_NX_RANGE;
  error = errors_[static_cast<size_t>(position)];
  return 0;
}

void NxLinkErrorMgr::Clear() {
  while (!errors_.empty()) {
    delete errors_.back();
    errors_.pop_back();
  }
}

// Forgets the errors without freeing them. Whoever fetched the pointers through Get must delete
// them from then on.
void NxLinkErrorMgr::ClearWithoutDelete() { errors_.clear(); }

namespace {

// Records the code unless the word already holds one.
template <class T>
void Record(T* holder, int code) {
  // The first code wins: later checks on the same holder cannot overwrite it.
  if (holder != nullptr && holder->GetLinkError() == 0) holder->SetLinkError(code);
}

template <class T>
bool AlreadySet(T* holder) {
  // A null holder counts as already set, so a check that returns on true may use the holder freely
  // afterwards.
  return holder == nullptr || holder->GetLinkError() != 0;
}

// The two general identifiers accept a family of concrete kinds; any other must match exactly. The
// caller has already ruled out a null found.
bool IsExpectedKind(NxMetaType* found, const NxClassIdentifier& expected) {
  if (expected == NxMetaClass::ClassIdentifier) {
    return found->cast2NxMetaPersClass() != nullptr ||
           found->cast2NxMetaNonPersClass() != nullptr;
  }
  if (expected == NxMetaContainer::ClassIdentifier) {
    return found->cast2NxMetaPersClassSet() != nullptr ||
           found->cast2NxMetaNonPersClassSet() != nullptr ||
           found->cast2NxMetaTypeSet() != nullptr || found->cast2NxMetaOnDemandSet() != nullptr ||
           found->cast2NxMetaContainerSet() != nullptr;
  }
  return found->GetClassIdentifier() == expected;
}

}  // namespace

void NxLinkErrorMgr::Double(NxMetaType* type, NxMetaType* found) {
  if (AlreadySet(type)) return;
  // Descriptions are compared by address: finding the type itself, or nothing, is no duplicate.
  if (found != nullptr && found != type) Record(type, ERR_NX_LINK_DESC_DOUBLE);
}

void NxLinkErrorMgr::DescAlreadySet(NxMetaType* type, NxMetaType* current, NxMetaType* found) {
  if (AlreadySet(type)) return;
  // A current description conflicts with a different one and also with a null found. Only a null
  // current, or the same pointer on both sides, passes.
  if (current != nullptr && current != found) Record(type, ERR_NX_LINK_DESC_ALREADY_SET);
}

void NxLinkErrorMgr::DescAlreadySet(NxMember* member, NxMetaType* current, NxMetaType* found) {
  if (AlreadySet(member)) return;
  if (current != nullptr && current != found) Record(member, ERR_NX_LINK_DESC_ALREADY_SET);
}

void NxLinkErrorMgr::Linkname(NxMetaType* type, NxMetaType* found, const NxString& name) {
  if (AlreadySet(type) || found == nullptr) return;
  // Names are compared as plain text, so a null name and an empty one are equal.
  if (Plain(found->GetTypeName()) != Plain(name)) Record(type, ERR_NX_LINK_DESC_LINKNAME);
}

void NxLinkErrorMgr::Linkname(NxMember* member, NxMetaType* found, const NxString& name) {
  if (AlreadySet(member) || found == nullptr) return;
  if (Plain(found->GetTypeName()) != Plain(name)) Record(member, ERR_NX_LINK_DESC_LINKNAME);
}

void NxLinkErrorMgr::Classtype(NxMetaType* type, NxMetaType* found,
                               const NxClassIdentifier& expected) {
  if (AlreadySet(type) || found == nullptr) return;
  if (!IsExpectedKind(found, expected)) Record(type, ERR_NX_LINK_DESC_CLASSTYPE);
}

void NxLinkErrorMgr::Classtype(NxMember* member, NxMetaType* found,
                               const NxClassIdentifier& expected) {
  if (AlreadySet(member) || found == nullptr) return;
  if (!IsExpectedKind(found, expected)) Record(member, ERR_NX_LINK_DESC_CLASSTYPE);
}

void NxLinkErrorMgr::NewerFound(NxMetaType* type, NxMetaType* found, const NxClassId& storedId) {
  if (AlreadySet(type) || found == nullptr) return;
  // Any difference of the ids counts; they are not compared for order.
  if ((found->GetDescId() != storedId) != 0) Record(type, ERR_NX_LINK_DESC_NEWER_FOUND);
}

void NxLinkErrorMgr::AlreadyDeleted(NxMetaTypeSet* set) {
  if (AlreadySet(set)) return;
  const char* name = set->GetLinkName().StrGet();
  // Decides on the stored link name alone: a null or empty one records nothing.
  if (name != nullptr && name[0] != '\0') Record(set, ERR_NX_LINK_DESC_ALREADY_DELETED);
}

void NxLinkErrorMgr::AlreadyDeleted(NxMetaClassSet* set) {
  if (AlreadySet(set)) return;
  // Class sets are judged by their stored class id instead of a name: anything but the invalid id
  // is recorded.
  if ((set->GetLinkOdReg() != NxInvalidClassId()) != 0) {
    Record(set, ERR_NX_LINK_DESC_ALREADY_DELETED);
  }
}
