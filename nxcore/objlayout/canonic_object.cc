// The canonic classes and their factory functions.
#include <cstring>
#include <new>
#include <type_traits>

#include "inc/nxbase.h"
#include "inc/nxcanonic.h"
#include "inc/nxerror.h"
#include "inc/nxmetatype.h"
#include "inc/nxquery.h"
#include "inc/nxtypmgr.h"
#include "nxcore/objlayout/canonic_functors.h"

namespace {

// Makes and destroys canonic instances, whose members are known only from a class description. A
// factory function takes the caller's address or allocates a block, then constructs there; for
// objects, containers and plain classes a constructing walk fills a zeroed member area. When a
// walk fails, what it built is destroyed, memory allocated here is released and the factory
// answers null, while memory passed in stays with the caller. Each instance with a header also
// keeps class identifiers taken from the dictionary its description belongs to. The descriptions
// must outlive objects and containers, because their destructors walk them again.
constexpr u32 Round8(u32 n) { return (n + 7) & ~7u; }

// The identifier of the description's linked type; the no-class one
// without.
NxClassIdentifier LinkedIdentifier(NxMetaType* desc) {
  NxClassIdentifier id = _NxNoClassIdentifier;
  // The code can be dropped: on a refusal SetIdentifier leaves id untouched, so the no-class value
  // set above stands.
  if (desc != nullptr) (void)SetIdentifier(desc->GetLinkedDesc(), id);
  return id;
}

NxClassIdentifier OwnIdentifier(NxMetaType* desc) {
  NxClassIdentifier id = _NxNoClassIdentifier;
  (void)SetIdentifier(desc, id);
  return id;
}

// Builds an instance with `make` at the caller's address, or in a block of
// `size` bytes allocated here; null when the block cannot be had.
template <class Make>
void* Place(void* at, size_t size, Make make) {
  // The nothrow form reports exhausted memory as null, which the factories pass on instead of
  // throwing.
  void* memory = at != nullptr ? at : ::operator new(size, std::nothrow);
  if (memory == nullptr) return nullptr;
  return make(memory);
}

}  // namespace

// Writes id only on success. A null description is no error: it yields the no-class identifier and
// 0. Callers that must have a real class therefore check for null themselves.
int SetIdentifier(const NxMetaType* desc, NxClassIdentifier& id) {
  if (desc == nullptr) {
    id = _NxNoClassIdentifier;
    return 0;
  }
  NxBase* base = desc->GetBase();
  NxClassDict* dict = base != nullptr ? base->cast2NxClassDict() : nullptr;
  // Descriptions come from stored data: one outside a dictionary is
  // refused, the process goes on.
  if (dict == nullptr) return ERR_NX_INTERNAL_ERROR;
  id = NxClassIdentifier(desc->GetDescId(), dict);
  return 0;
}

// A class without a make function has no compiled instance to cast to, so the object itself is the
// answer; otherwise the class converts the pointer.
void* MadeInstanceOf(NxMetaPersClass* cls, NxObject* object) {
  if (cls == nullptr || object == nullptr) return nullptr;
  if (cls->makeFunc == nullptr) return object;
  return cls->Cast2Base(object);
}

// ---------------------------------------------------------------------------
// NxCanonicObject.

NxCanonicObject::NxCanonicObject(NxBase* db, NxObjId* id, NxPtr2SurrTuple*& entry)
    : NxObject(db, id, entry) {}

// Members are destroyed before their block goes. After a failed Classify, built_ is still null and
// the walk is skipped, because Classify has already undone its members. Inline members (data equal
// to this) share the object's block, so whoever owns that block frees them.
NxCanonicObject::~NxCanonicObject() {
  void* area = MemberArea();
  if (area != nullptr && built_ != nullptr) {
    NxCanonicDestructor destroy(CanonicTypeMgr(built_->GetBase()));
    (void)destroy(built_, area);  // the destructor functor answers 0
  }
  if (data != nullptr && data != this) ::operator delete(data);
  data = nullptr;
  built_ = nullptr;
}

const NxClassIdentifier& NxCanonicObject::GetClassIdentifier() const { return classIdentifier; }
void* NxCanonicObject::GetBaseAddress() { return MemberArea(); }
// The identifier asked for makes no difference: one canonic class stands for all of them, so the
// address is the object's own.
void* NxCanonicObject::GetAddressPoint(const NxClassIdentifier&) const {
  return const_cast<NxCanonicObject*>(this);
}
void* NxCanonicObject::GetStartAddress() { return MemberArea(); }

// A data pointer to the object itself marks inline members, which start right behind the rounded
// header. Otherwise data is the separate member block, or null when there is none.
void* NxCanonicObject::MemberArea() const {
  if (data == this) return reinterpret_cast<char*>(const_cast<NxCanonicObject*>(this)) + HeaderSize();
  return data;
}

u32 NxCanonicObject::HeaderSize() {
  // Rounding to 8 keeps inline members aligned, as they are placed at this distance from the
  // object's start.
  static const u32 size = Round8(sizeof(NxCanonicObject));
  return size;
}

int NxCanonicObject::Load() {
  if (loaded != 0) return 0;
  const int rc = NxObject::Load();
  // Marked only on success, so a failed load is tried again at the next call, while later calls
  // after a success return 0 at once.
  if (rc >= 0) loaded = 1;
  return rc;
}

// Gives the object its class: finds the member area, zeroes it, builds the members and only then
// records the class. With isInline set, the caller must have allocated HeaderSize() plus the
// class's memory size, since nothing here can check it.
int NxCanonicObject::Classify(NxMetaClass* cls, int isInline) {
  if (cls == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxTypeMgr* types = CanonicTypeMgr(cls->GetBase());
  if (types == nullptr) return ERR_NX_CANNOT_CREATE_OBJECT;
  const u32 size = cls->GetMemSize();
  // A size of zero is accepted only if the class reports no member params; otherwise its members
  // would have no room.
  if (size == 0 && cls->GetNumMemberParams() != 0) return ERR_NX_CANNOT_CREATE_OBJECT;
  if (isInline != 0) {
    data = this;
  } else {
    // A class of size zero gets no block. The area is then null and both walks are skipped, yet
    // the object is still classified.
    data = size != 0 ? ::operator new(size, std::nothrow) : nullptr;
    if (size != 0 && data == nullptr) return ERR_NX_CANNOT_CREATE_OBJECT;
  }
  void* area = MemberArea();
  // Zeroing must come before the walk: if the walk stops halfway, the destroying walk passes over
  // the whole area, including members that were never built.
  if (area != nullptr) std::memset(area, 0, size);
  NxClassIdentifier id = _NxNoClassIdentifier;
  // Taken before any member is built, so a class outside a dictionary is refused with nothing
  // constructed yet.
  int rc = SetIdentifier(cls, id);
  if (rc == 0 && area != nullptr) {
    NxCanonicConstructor make(GetBase(), GetTransactionResource(), types);
    rc = make(cls, area);
  }
  if (rc != 0) {
    // What was built before the failure goes again; the rest is zeroed.
    if (area != nullptr) {
      NxCanonicDestructor destroy(types);
      (void)destroy(cls, area);  // the destructor functor answers 0
    }
    if (data != this && data != nullptr) ::operator delete(data);
    // Clearing data keeps the object's destructor from freeing the block a second time. An inline
    // block is left to the factory.
    data = nullptr;
    return rc;
  }
  classIdentifier = id;
  // Set last, since a non-null built_ tells the destructor that the area holds finished members.
  built_ = cls;
  return 0;
}

// ---------------------------------------------------------------------------
// NxCanonicPersContainer.

NxCanonicPersContainer::NxCanonicPersContainer(NxMetaPersContainer* desc, u32 elementSize,
                                               NxBase* db, NxObjId* id, NxPtr2SurrTuple*& entry)
    : NxObject(db, id, entry), desc_(desc), elementSize_(elementSize) {
  NxClassIdentifier own = _NxNoClassIdentifier;
  // A constructor can't answer a code, so each early return leaves the data size at zero, and
  // MakeNxCanonicPersContainer reads that as failure.
  if (desc == nullptr || SetIdentifier(desc, own) != 0) return;
  classIdentifier_ = own;
  descIdentifier_ = LinkedIdentifier(desc);
  // The members, then the container part of the kind at the next 8-byte
  // boundary; a kind without container part is damage in the description.
  const u32 members = desc->GetContainerOffset();
  const u32 part = CanonicContainerSize(static_cast<u32>(desc->GetSetType()));
  NxTypeMgr* types = CanonicTypeMgr(desc->GetBase());
  if (part == 0 || types == nullptr) return;
  // With 20 bytes of members and a container part of 40, the padding is 4 and the block 64 bytes,
  // the part starting at 24.
  const u32 size = members + CanonicPadding(static_cast<int>(members)) + part;
  data_ = ::operator new(size, std::nothrow);
  if (data_ == nullptr) return;
  std::memset(data_, 0, size);
  NxCanonicConstructor make(db, GetTransactionResource(), types);
  if (make(desc, data_) != 0) {
    NxCanonicDestructor destroy(types);
    (void)destroy(desc, data_);  // what was built goes; the rest is zeroed
    ::operator delete(data_);
    data_ = nullptr;
    return;
  }
  // Recorded only after the walk has succeeded, as a non-zero size is the sign of a usable
  // container.
  dataSize_ = size;
  rep_ = desc->GetContainerAddress(data_);
}

NxCanonicPersContainer::~NxCanonicPersContainer() {
  // Null after a failed construction, where the members are already gone and desc_ may itself be
  // null.
  if (data_ != nullptr) {
    NxCanonicDestructor destroy(CanonicTypeMgr(desc_->GetBase()));
    (void)destroy(desc_, data_);  // the destructor functor answers 0
    ::operator delete(data_);
  }
  data_ = nullptr;
  rep_ = nullptr;
  dataSize_ = 0;
}

const NxClassIdentifier& NxCanonicPersContainer::GetClassIdentifier() const {
  return classIdentifier_;
}
void* NxCanonicPersContainer::GetBaseAddress() { return data_; }
void* NxCanonicPersContainer::GetRepAddress() { return rep_; }
void* NxCanonicPersContainer::GetStartAddress() { return data_; }
const NxClassIdentifier& NxCanonicPersContainer::GetDescIdentifier() const {
  return descIdentifier_;
}

// ---------------------------------------------------------------------------
// References and sets.

NxCanonicOnDemand::NxCanonicOnDemand(NxMetaOnDemand* desc, NxBase* db)
    : NxOnDemand(db), classIdentifier_(OwnIdentifier(desc)), descIdentifier_(LinkedIdentifier(desc)) {}
NxCanonicOnDemand::NxCanonicOnDemand(NxMetaOnDemand* desc, NxTransactionResource* resource)
    : NxOnDemand(resource),
      classIdentifier_(OwnIdentifier(desc)),
      descIdentifier_(LinkedIdentifier(desc)) {}
NxCanonicOnDemand::~NxCanonicOnDemand() = default;
const NxClassIdentifier& NxCanonicOnDemand::GetClassIdentifier() const { return classIdentifier_; }
const NxClassIdentifier& NxCanonicOnDemand::GetDescIdentifier() const { return descIdentifier_; }

NxCanonicSetIdentity::NxCanonicSetIdentity(NxMetaSet* desc)
    : classIdentifier_(OwnIdentifier(desc)), descIdentifier_(LinkedIdentifier(desc)), desc_(desc) {}

// Reads the set type through desc in the initialiser list, so desc must not be null; the factory
// function checks this beforehand.
NxCanonicObjectSet::NxCanonicObjectSet(NxMetaPersClassSet* desc, NxBase* db)
    : NxObjectSet(NxINDIRECT, desc->GetSetType(), db, 0, nullptr), identity_(desc) {}
NxCanonicObjectSet::~NxCanonicObjectSet() = default;
const NxClassIdentifier& NxCanonicObjectSet::GetClassIdentifier() const {
  return identity_.ClassIdentifierOf();
}
const NxClassIdentifier& NxCanonicObjectSet::GetDescIdentifier() const {
  return identity_.DescIdentifierOf();
}

NxCanonicOnDemandSet::NxCanonicOnDemandSet(NxMetaOnDemandSet* desc, NxBase* db)
    : NxOnDemandSet(desc->GetSetType(), db, 0), identity_(desc) {}
NxCanonicOnDemandSet::~NxCanonicOnDemandSet() = default;
const NxClassIdentifier& NxCanonicOnDemandSet::GetClassIdentifier() const {
  return identity_.ClassIdentifierOf();
}
const NxClassIdentifier& NxCanonicOnDemandSet::GetDescIdentifier() const {
  return identity_.DescIdentifierOf();
}

// The class passed in is itself the described type, so its own identifier is used, not that of a
// linked type.
NxCanonicAllSet::NxCanonicAllSet(NxMetaPersClass* cls, NxBase* db)
    : NxAllSet(db, nullptr), descIdentifier_(OwnIdentifier(cls)) {}
NxCanonicAllSet::~NxCanonicAllSet() = default;
const NxClassIdentifier& NxCanonicAllSet::GetDescIdentifier() const { return descIdentifier_; }

// ---------------------------------------------------------------------------
// Factory functions.

void* MakeNxCanonicObject(NxMetaPersClass* cls, NxBase* db, NxObjId* id, NxPtr2SurrTuple*& entry,
                          void* at) {
  // Cleared before anything can fail, so an early return never leaves the caller with an old
  // entry.
  entry = nullptr;
  if (cls == nullptr) return nullptr;
  const bool own = at == nullptr;
  // A block allocated here holds header and members in one piece: a header of 96 and a class of 40
  // take 136 bytes. At a caller's address only the header is placed and Classify allocates the
  // members separately, as the room there is unknown.
  void* block = own ? ::operator new(NxCanonicObject::HeaderSize() + cls->GetMemSize(), std::nothrow)
                    : at;
  if (block == nullptr) return nullptr;
  auto* object = new (block) NxCanonicObject(db, id, entry);
  if (object->Classify(cls, own ? 1 : 0) == 0) return object;
  // The object leaves the object space with its destruction.
  object->~NxCanonicObject();
  // The constructor received entry by reference; once the object is destroyed, whatever it put
  // there must not be used.
  entry = nullptr;
  if (own) ::operator delete(block);
  return nullptr;
}

void* MakeNxCanonicPersContainer(NxMetaPersContainer* desc, NxBase* db, NxObjId* id,
                                 NxPtr2SurrTuple*& entry, void* at) {
  entry = nullptr;
  NxMetaType* element = desc != nullptr ? desc->GetLinkedDesc() : nullptr;
  if (element == nullptr) return nullptr;
  const u32 elementSize = ContainerElementSize(element);
  // Room for the container object alone; its members and container part live in a block the
  // constructor allocates.
  void* memory = at != nullptr ? at : ::operator new(sizeof(NxCanonicPersContainer), std::nothrow);
  if (memory == nullptr) return nullptr;
  auto* container = new (memory) NxCanonicPersContainer(desc, elementSize, db, id, entry);
  if (container->DataSize() != 0) return container;
  // The object leaves the object space with its destruction.
  container->~NxCanonicPersContainer();
  entry = nullptr;
  if (at == nullptr) ::operator delete(memory);
  return nullptr;
}

void* MakeNxCanonicOnDemand(NxMetaOnDemand* desc, NxBase* db, void* at) {
  if (desc == nullptr) return nullptr;
  return Place(at, sizeof(NxCanonicOnDemand),
               [&](void* memory) { return new (memory) NxCanonicOnDemand(desc, db); });
}

void* MakeNxCanonicObjectSet(NxMetaPersClassSet* desc, NxBase* db, void* at) {
  if (desc == nullptr) return nullptr;
  return Place(at, sizeof(NxCanonicObjectSet),
               [&](void* memory) { return new (memory) NxCanonicObjectSet(desc, db); });
}

void* MakeNxCanonicOnDemandSet(NxMetaOnDemandSet* desc, NxBase* db, void* at) {
  if (desc == nullptr) return nullptr;
  return Place(at, sizeof(NxCanonicOnDemandSet),
               [&](void* memory) { return new (memory) NxCanonicOnDemandSet(desc, db); });
}

namespace {

// A value set made by the constructor functor at the caller's address or in
// a block of its own: the functor checks kinds and elements.
template <class Desc>
void* MakeValueSet(Desc* desc, NxBase* db, NxTypeMgr* types, void* at) {
  if (desc == nullptr || types == nullptr) return nullptr;
  const u32 size = CanonicSetSize(desc->GetSetType());
  // A set type without a canonic class has size 0 and is refused before memory is taken.
  if (size == 0) return nullptr;
  void* memory = at != nullptr ? at : ::operator new(size, std::nothrow);
  if (memory == nullptr) return nullptr;
  NxCanonicConstructor make(db, nullptr, types);
  int rc;
  // Chosen at compile time, because each handler accepts only its own description type. The memory
  // holds no set yet; the cast merely hands the handler the address to build at.
  if constexpr (std::is_same_v<Desc, NxMetaTypeSet>) {
    rc = make.HandleTypeSet(static_cast<NxSet*>(memory), desc);
  } else {
    rc = make.HandleNonPersClassSet(static_cast<NxSet*>(memory), desc);
  }
  if (rc == 0) return memory;
  if (at == nullptr) ::operator delete(memory);
  return nullptr;
}

}  // namespace

void* MakeNxCanonicTypeSet(NxMetaTypeSet* desc, NxBase* db, NxTypeMgr* types, void* at) {
  return MakeValueSet(desc, db, types, at);
}

void* MakeNxCanonicNonPersClassSet(NxMetaNonPersClassSet* desc, NxBase* db, void* at) {
  // This factory has no type manager argument, so it takes the one belonging to db; if there is
  // none, MakeValueSet answers null.
  return MakeValueSet(desc, db, CanonicTypeMgr(db), at);
}

void* MakeNxCanonicAllSet(NxMetaPersClass* cls, NxBase* db, void* at) {
  if (cls == nullptr) return nullptr;
  return Place(at, sizeof(NxCanonicAllSet),
               [&](void* memory) { return new (memory) NxCanonicAllSet(cls, db); });
}

// Answers the bare member area without any header, so the result carries no identifier and the
// caller must remember the class to destroy it.
void* MakeNxCanonicNonPersClass(NxMetaNonPersClass* cls, NxBase* db, void* at) {
  if (cls == nullptr) return nullptr;
  const u32 size = cls->GetMemSize();
  // A class of size zero still asks for one byte, so null means only that memory ran out.
  void* area = at != nullptr ? at : ::operator new(size != 0 ? size : 1, std::nothrow);
  if (area == nullptr) return nullptr;
  std::memset(area, 0, size);
  if (CanonicConstructor(db, cls, area, 1) == 0) return area;
  (void)CanonicDestructor(db, cls, area, 1);  // what was built goes; the rest is zeroed
  if (at == nullptr) ::operator delete(area);
  return nullptr;
}
