// The stored access rights and how a login merges them into its list of
// client class rights.
#include <new>

#include "inc/nxerror.h"
#include "inc/nxright.h"
#include "inc/nxrights.h"
#include "inc/nxtypmgr.h"
#include "inc/nxuser.h"
#include "inc/tools/nxlinkedlist.h"

// Gives the stored access rights their behaviour: each right carries permission bits, the class
// they apply to and a counted reference to its holder. A login walks a user's rights and calls
// AddToList on each, which finds or creates the list's one item for that class and version. A
// class right ORs its bits into that item, while an attribute right hands itself to the item. The
// value bounds of an attribute right are kept as text and converted through the type manager, by
// typeId, on each read.
NxClassIdentifier NxRight::ClassIdentifier(0, 89, nullptr);
NxClassIdentifier NxClassRight::ClassIdentifier(0, 86, nullptr);
NxClassIdentifier NxAttributeRight::ClassIdentifier(0, 85, nullptr);
NxClassIdentifier NxRightOnDemand::ClassIdentifier(0, 88, nullptr);
NxClassIdentifier NxRightOnDemandCSet::ClassIdentifier(0, 87, nullptr);

namespace {

// Any nonzero argument sets its bit, so read 1, write 0, del 4 gives NxRIGHTREADABLE |
// NxRIGHTDELETABLE.
u16 RightBits(u16 read, u16 write, u16 del) {
  return static_cast<u16>((read != 0 ? NxRIGHTREADABLE : 0) | (write != 0 ? NxRIGHTWRITABLE : 0) |
                          (del != 0 ? NxRIGHTDELETABLE : 0));
}

bool SameClass(const NxClassId& a, const NxClassId& b) {
  return a.classNumber == b.classNumber && a.version == b.version;
}

// The list's item for the class (number and version), or null.
NxClientClassRight* ItemOf(NxLinkedList* list, const NxClassId& cls) {
  // The cast is unchecked, so the list must hold nothing but NxClientClassRight items.
  for (NxLinkedListItem* item = list->GetHead(); item != nullptr; item = item->GetNext()) {
    auto* right = static_cast<NxClientClassRight*>(item);
    if (SameClass(right->classId, cls)) return right;
  }
  return nullptr;
}

// A bound's text from a value of the type; false when the type has none.
bool BoundText(char typeId, void* value, NxString& text) {
  if (value == nullptr) return false;
  NxTypeMgr* types = DefaultTypeMgr(nullptr);
  NxString* made = types != nullptr ? types->ConvertToNxStringOld(value, typeId, 1) : nullptr;
  if (made == nullptr) return false;
  // The text is copied before the converted string, which belongs to this function, is deleted. On
  // the failing paths above, the caller's text keeps its old value.
  text = *made;
  delete made;
  return true;
}

void* BoundValue(char typeId, const NxString& text) {
  NxTypeMgr* types = DefaultTypeMgr(nullptr);
  if (types == nullptr) return nullptr;
  NxString consumed(text);  // the conversion consumes what it reads
  return types->ConvertFromNxStringOld(&consumed, typeId, 1);
}

}  // namespace

// ---------------------------------------------------------------------------
// NxRight

NxRight::NxRight(NxUser* holder, const NxClassId& cls, u16 read, u16 write, u16 del)
    : rights(RightBits(read, write, del)), descId(cls), pUser(holder) {
  if (pUser != nullptr) (void)pUser->Remember();  // given back by the destructor
}

NxRight::~NxRight() {
  // The member is cleared before the release, so nothing that Forget sets off can reach the holder
  // through this right.
  NxUser* holder = pUser;
  pUser = nullptr;
  if (holder != nullptr) (void)holder->Forget();
}

const NxClassIdentifier& NxRight::GetClassIdentifier() const { return ClassIdentifier; }

// GCC lays out the fields of a class without virtual bases at fixed
// offsets, which is what offsetof reads here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
u32 NxRight::NxOffsets(NxClassIdentifier* id, int, int index, void*) {
  // An index counts only the members of the class that id names, starting at 0. 0xFFFFFFFF answers
  // both a foreign class and an index past the last member.
  if (id == nullptr || id->GetLocalClassId().classNumber != ClassIdentifier.GetLocalClassId().classNumber) {
    return 0xFFFFFFFFu;
  }
  switch (index) {
    case 0: return static_cast<u32>(offsetof(NxRight, rights));
    case 1: return static_cast<u32>(offsetof(NxRight, descId));
    case 2: return static_cast<u32>(offsetof(NxRight, pUser));
    default: return 0xFFFFFFFFu;
  }
}

u32 NxClassRight::NxOffsets(NxClassIdentifier* id, int x, int index, void* instance) {
  // No members of its own are mapped: class number 89 is answered by the base, while 86, its own
  // number, yields 0xFFFFFFFF.
  return NxRight::NxOffsets(id, x, index, instance);
}

u32 NxAttributeRight::NxOffsets(NxClassIdentifier* id, int x, int index, void* instance) {
  // The numbering restarts for each class level: index 0 is scope for class number 85 but goes on
  // to the base for 89, where it is rights.
  if (id == nullptr || id->GetLocalClassId().classNumber != ClassIdentifier.GetLocalClassId().classNumber) {
    return NxRight::NxOffsets(id, x, index, instance);
  }
  switch (index) {
    case 0: return static_cast<u32>(offsetof(NxAttributeRight, scope));
    case 1: return static_cast<u32>(offsetof(NxAttributeRight, memberpos));
    case 2: return static_cast<u32>(offsetof(NxAttributeRight, typeId));
    case 3: return static_cast<u32>(offsetof(NxAttributeRight, from));
    case 4: return static_cast<u32>(offsetof(NxAttributeRight, to));
    default: return 0xFFFFFFFFu;
  }
}
#pragma GCC diagnostic pop

// A plain right cannot be merged. The rights walk stops on this error, so only the derived kinds
// can take part in a login's list.
int NxRight::AddToList(NxLinkedList*) { return ERR_NX_ILLEGAL_USE; }
int NxRight::Match(const NxClassId&) { return 0; }
int NxRight::Match(const NxClassId&, const NxClassId&, u16, char) { return 0; }

// ---------------------------------------------------------------------------
// NxClassRight

NxClassRight::~NxClassRight() = default;

const NxClassIdentifier& NxClassRight::GetClassIdentifier() const { return ClassIdentifier; }

int NxClassRight::AddToList(NxLinkedList* list) {
  if (list == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // Bits outside NxRIGHTS_ALL are dropped before they can reach the client's item.
  const u16 bits = static_cast<u16>(rights & NxRIGHTS_ALL);
  if (NxClientClassRight* item = ItemOf(list, descId)) {
    // Merging only adds: an item that is readable and meets a writable right ends up both,
    // whichever came first. A class right therefore never takes away what another one granted.
    item->rights.value = static_cast<u16>(item->rights.value | bits);
    return 0;
  }
  auto* item = new (std::nothrow)
      NxClientClassRight(bits & NxRIGHTREADABLE, bits & NxRIGHTWRITABLE, bits & NxRIGHTDELETABLE,
                         nullptr, descId);
  if (item == nullptr) return ERR_NX_MEMORY;
  list->InsertFirst(item);
  return 0;
}

int NxClassRight::Match(const NxClassId& cls) {
  // The version is ignored here, although AddToList keeps separate items for different versions of
  // one class.
  return descId.classNumber == cls.classNumber ? 1 : 0;
}

// ---------------------------------------------------------------------------
// NxAttributeRight

NxAttributeRight::NxAttributeRight(NxUser* holder, const NxClassId& cls, const NxClassId& scopeId,
                                   u16 position, char type, void* lower, void* upper, u16 negate,
                                   u16 read, u16 write, u16 del)
    : NxRight(holder, cls, read, write, del), scope(scopeId), memberpos(position), typeId(type) {
  // Negation is one more flag beside the permission bits, which stay as given. The bounds set next
  // are converted by typeId, which the initializer list has already filled.
  if (negate != 0) rights = static_cast<u16>(rights | NxATTRIBUTERIGHTNEGATE);
  (void)SetFrom(lower);  // a bound without text stays empty
  (void)SetTo(upper);
}

NxAttributeRight::~NxAttributeRight() = default;

const NxClassIdentifier& NxAttributeRight::GetClassIdentifier() const { return ClassIdentifier; }

int NxAttributeRight::AddToList(NxLinkedList* list) {
  if (list == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxClientClassRight* item = ItemOf(list, descId);
  bool made = false;
  if (item == nullptr) {
    // The item starts with no class-wide bits, because this right speaks for one attribute and not
    // for the whole class.
    item = new (std::nothrow) NxClientClassRight(0, 0, 0, nullptr, descId);
    if (item == nullptr) return ERR_NX_MEMORY;
    list->InsertFirst(item);
    made = true;
  }
  (void)made;  // a new item stays, without rights, as a failed entry leaves it
  // Only the three permission bits go as arguments; the negation flag, the member position and the
  // bounds reach the item through the pointer to this right.
  return item->AddAttrRight(rights & NxRIGHTREADABLE, rights & NxRIGHTWRITABLE,
                            rights & NxRIGHTDELETABLE, this);
}

int NxAttributeRight::Match(const NxClassId& cls, const NxClassId& scopeId, u16 position,
                            char type) {
  // The right's class is compared by number alone, but the scope must agree in version too.
  return descId.classNumber == cls.classNumber && scope.classNumber == scopeId.classNumber &&
                 scope.version == scopeId.version && memberpos == position && typeId == type
             ? 1
             : 0;
}

int NxAttributeRight::SetFrom(void* value) {
  // A null or unconvertible value is refused and leaves the earlier bound in place.
  return BoundText(static_cast<char>(typeId), value, from) ? 0 : ERR_NX_ILLEGAL_PARAMETER;
}

int NxAttributeRight::SetTo(void* value) {
  return BoundText(static_cast<char>(typeId), value, to) ? 0 : ERR_NX_ILLEGAL_PARAMETER;
}

// Converts the stored text anew on each call, by the typeId of that moment; null when there is no
// type manager.
void* NxAttributeRight::GetFrom() { return BoundValue(static_cast<char>(typeId), from); }
void* NxAttributeRight::GetTo() { return BoundValue(static_cast<char>(typeId), to); }

void NxAttributeRight::SetMemberInfo(const NxClassId& scopeId, u16 position, char type) {
  // Bounds that are already set keep their text and are read as the new type from now on, so a
  // change of type calls for setting them again.
  scope = scopeId;
  memberpos = position;
  typeId = type;
}

// ---------------------------------------------------------------------------
// References and sets of rights

int NxRightOnDemand::Get(NxRight*& out, const NxLockSpec* lock, const NxWatchSpec* watch) {
  NxObject* object = nullptr;
  const int rc = NxOnDemand::Get(object, lock, watch, 1);
  out = dynamic_cast<NxRight*>(object);
  // A fetched object that is no right is given back here, since the caller only sees a null out
  // and could not release it. A failing rc passes through unchanged.
  if (rc >= 0 && out == nullptr && object != nullptr) {
    (void)object->Forget();
    return ERR_NX_TYPE_MISMATCH;
  }
  return rc;
}

int NxRightOnDemandCSet::Get(NxRight*& out, int offset, NxSeekMode mode, const NxLockSpec* lock,
                             const NxWatchSpec* watch) {
  // Works like the single reference's Get, except that an object of the wrong class goes back
  // through the collection's own Unget.
  NxObject* object = nullptr;
  const int rc = baseGet(&object, offset, mode, lock, watch);
  out = dynamic_cast<NxRight*>(object);
  if (rc >= 0 && out == nullptr && object != nullptr) {
    (void)Unget(object);
    return ERR_NX_TYPE_MISMATCH;
  }
  return rc;
}

void* MakeNxRight(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple, void*) {
  // The nothrow form makes a failed allocation come back as null instead of an exception.
  return new (std::nothrow) NxRight(base, id, tuple);
}
void* MakeNxClassRight(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple, void*) {
  return new (std::nothrow) NxClassRight(base, id, tuple);
}
void* MakeNxAttributeRight(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple, void*) {
  return new (std::nothrow) NxAttributeRight(base, id, tuple);
}
