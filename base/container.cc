/*
 * Supplies the default behaviour of a generic container and its iterator, plus a container that
 * holds at most one entry. An iterator reaches an element through its container: GetEntry yields
 * the current entry, GetElementOfEntry turns it into an element, and the container's callbacks
 * take key, data and flags from that. The position lives in status_, where 0 means standing on an
 * element and another value says why not. The base iterator implements no movement, so a working
 * one overrides the moves and GetEntry, as the one-entry iterator does.
 */
#include "tools/nxcontainer.h"

#include <cstring>
#include <new>

NxVParameter::~NxVParameter() = default;

int NxVParameter::GetType() const { return 0; }

// --- NxVContainer ---------------------------------------------------------

NxVContainer::NxVContainer(u32 elementSize, u16 flags)
    : elementSize_(elementSize),
      flags_(flags),
      construct_(DefaultConstruct),
      destruct_(nullptr),
      compare_(DefaultCompare),
      keyOf_(DefaultKey),
      dataOf_(DefaultData),
      flagsOf_(DefaultFlags) {}

// Takes over the callbacks and settings and also count_, although this class holds no elements
// itself. A derived copy has to bring over as many elements or correct the count.
NxVContainer::NxVContainer(const NxVContainer& other)
    : count_(other.count_),
      elementSize_(other.elementSize_),
      flags_(other.flags_),
      construct_(other.construct_),
      destruct_(other.destruct_),
      compare_(other.compare_),
      keyOf_(other.keyOf_),
      dataOf_(other.dataOf_),
      flagsOf_(other.flagsOf_) {}

NxVContainer::~NxVContainer() = default;

NxVContainer* NxVContainer::Clone() { return nullptr; }

int NxVContainer::GetType() const { return NxVC_GENERIC; }

// The diff's clean-up accepts exactly this code and then leaves the working list to its caller;
// another negative result would make the diff fail.
int NxVContainer::Clear(void*, u32*, NxVContainer*) { return ERR_NX_NOT_IMPL; }

int NxVContainer::ClearPending(void*) { return 0; }

// Search, insert and delete return 0 here without doing anything, whereas the iterator's versions
// return ERR_NX_NOT_IMPL. A container that stores elements has to override them, since a caller
// reads the 0 as success.
int NxVContainer::SearchElement(NxVIterator*, NxVIterator*, u16, NxVParameter*) { return 0; }

int NxVContainer::InsertElement(NxVIterator*, NxVIterator*, u16, NxVParameter*) { return 0; }

int NxVContainer::DeleteElement(NxVIterator*, u16, NxVParameter*) { return 0; }

// Entry and element are the same pointer unless a derived container wraps its elements in a larger
// entry.
void* NxVContainer::GetElementOfEntry(void* entry) { return entry; }

NxVIterator* NxVContainer::CreateIterator(void*) { return nullptr; }

// Replaces all six callbacks at once and stores null as given. To keep one, pass its current value
// back, as the one-entry container does. The iterator answers ERR_NX_NOT_IMPL when the key, data,
// flags or compare callback it needs is null.
void NxVContainer::SetCallbacks(NxVConstructFn construct, NxVDestructFn destruct,
                                NxVCompareFn compare, NxVPartFn keyOf, NxVPartFn dataOf,
                                NxVFlagsFn flagsOf) {
  construct_ = construct;
  destruct_ = destruct;
  compare_ = compare;
  keyOf_ = keyOf;
  dataOf_ = dataOf;
  flagsOf_ = flagsOf;
}

// Copies elementSize_ raw bytes, which suits only elements that may be duplicated bytewise. A null
// source leaves the element's memory as it was and still succeeds.
int NxVContainer::DefaultConstruct(NxVContainer* container, void* element, const void* source) {
  if (source != nullptr) std::memcpy(element, source, container->elementSize_);
  return 0;
}

// Calls any two elements equal until a real comparison is installed.
int NxVContainer::DefaultCompare(NxVCompareArgs& args) {
  args.result1 = 0;
  args.result2 = 0;
  return 0;
}

const void* NxVContainer::DefaultKey(NxVContainer*, const void* element, int& status,
                                     NxVParameter*) {
  status = 0;
  return element;
}

// Having no data is reported as a status of its own, which CompareElement tolerates, so containers
// with keys alone can still be compared.
const void* NxVContainer::DefaultData(NxVContainer*, const void*, int& status, NxVParameter*) {
  status = ERR_NXC_NO_DATA;
  return nullptr;
}

u32 NxVContainer::DefaultFlags(NxVContainer*, const void*, int& status, NxVParameter*) {
  status = 0;
  return 1;
}

// --- NxVIterator ----------------------------------------------------------

NxVIterator::NxVIterator(void* ctx) : container_(nullptr), ctx_(ctx), status_(NxVIT_NO_CONTAINER) {}

NxVIterator::NxVIterator(void* ctx, NxVContainer* container)
    : container_(container),
      ctx_(ctx),
      status_(container != nullptr ? NxVIT_BEFORE_FIRST : NxVIT_NO_CONTAINER) {}

NxVIterator& NxVIterator::operator=(NxVContainer* container) {
  SetContainer(container);
  return *this;
}

// Attaching a container drops the old position, even if it is the same container again; the
// iterator has to be moved before it is used.
void NxVIterator::SetContainer(NxVContainer* container) {
  container_ = container;
  status_ = container != nullptr ? NxVIT_BEFORE_FIRST : NxVIT_NO_CONTAINER;
}

NxVIterator::~NxVIterator() = default;

int NxVIterator::GetType() const {
  return container_ != nullptr ? container_->GetType() : NxVC_GENERIC;
}

NxVIterator* NxVIterator::Clone() { return nullptr; }

int NxVIterator::First() { return ERR_NX_NOT_IMPL; }
int NxVIterator::Next() { return ERR_NX_NOT_IMPL; }
int NxVIterator::Prior() { return ERR_NX_NOT_IMPL; }
int NxVIterator::Last() { return ERR_NX_NOT_IMPL; }

int NxVIterator::SearchElement(NxVIterator*, u16, NxVParameter*) { return ERR_NX_NOT_IMPL; }
int NxVIterator::InsertElement(NxVIterator*, u16, NxVParameter*) { return ERR_NX_NOT_IMPL; }
int NxVIterator::UpdateElement(NxVIterator*, u16, NxVParameter*) { return ERR_NX_NOT_IMPL; }
int NxVIterator::DeleteElement(u16, NxVParameter*) { return ERR_NX_NOT_IMPL; }

// Only detaches the iterator; neither it nor the container is freed.
void NxVIterator::Destroy() {
  container_ = nullptr;
  status_ = NxVIT_NO_CONTAINER;
}

void* NxVIterator::GetEntry(int& status, NxVParameter*) {
  status = ERR_NX_NOT_IMPL;
  return nullptr;
}

// Fetches the requested parts in the order key, data, flags, size; a null output pointer skips
// that part. A failure returns at once, so parts already written stay written and later ones are
// left untouched.
int NxVIterator::GetEntryParts(void* entry, const void** key, const void** data, u32* flags,
                               u32* size, NxVParameter* parameter) {
  if (container_ == nullptr) return status_;
  int status = 0;
  // A null entry stands for the current one, which needs an iterator that overrides GetEntry.
  if (entry == nullptr) {
    entry = GetEntry(status, parameter);
    if (entry == nullptr) return status;
  }
  const void* element = container_->GetElementOfEntry(entry);
  if (key != nullptr) {
    if (container_->GetKeyFn() == nullptr) return ERR_NX_NOT_IMPL;
    *key = container_->GetKeyFn()(container_, element, status, parameter);
    if (status < 0) return status;
  }
  if (data != nullptr) {
    if (container_->GetDataFn() == nullptr) return ERR_NX_NOT_IMPL;
    *data = container_->GetDataFn()(container_, element, status, parameter);
    if (status < 0) return status;
  }
  if (flags != nullptr) {
    if (container_->GetFlagsFn() == nullptr) return ERR_NX_NOT_IMPL;
    *flags = container_->GetFlagsFn()(container_, element, status, parameter);
    if (status < 0) return status;
  }
  if (size != nullptr) *size = container_->GetElementSize();
  return 0;
}

// Without a container this reports ERR_NX_NOT_IMPL, not the position status that GetEntryParts
// returns in the same case.
void* NxVIterator::GetElement(int& status, NxVParameter* parameter) {
  if (container_ == nullptr) {
    status = ERR_NX_NOT_IMPL;
    return nullptr;
  }
  void* entry = GetEntry(status, parameter);
  if (entry == nullptr) return nullptr;
  return container_->GetElementOfEntry(entry);
}

const void* NxVIterator::GetKey(int& status, NxVParameter* parameter) {
  void* element = GetElement(status, parameter);
  // A non-null element also proves that container_ is set, because GetElement returns null without
  // one.
  if (element == nullptr) return nullptr;
  if (container_->GetKeyFn() == nullptr) {
    status = ERR_NX_NOT_IMPL;
    return nullptr;
  }
  return container_->GetKeyFn()(container_, element, status, parameter);
}

const void* NxVIterator::GetDat(int& status, NxVParameter* parameter) {
  void* element = GetElement(status, parameter);
  if (element == nullptr) return nullptr;
  if (container_->GetDataFn() == nullptr) {
    status = ERR_NX_NOT_IMPL;
    return nullptr;
  }
  return container_->GetDataFn()(container_, element, status, parameter);
}

// The 0 returned on failure can also be a valid flags value, so only status tells the two apart.
u32 NxVIterator::GetFlags(int& status, NxVParameter* parameter) {
  void* element = GetElement(status, parameter);
  if (element == nullptr) return 0;
  if (container_->GetFlagsFn() == nullptr) {
    status = ERR_NX_NOT_IMPL;
    return 0;
  }
  return container_->GetFlagsFn()(container_, element, status, parameter);
}

// Orders this element against the other's, using this container's compare callback. Both iterators
// must stand on an element. The results are written only on success; parameter serves this side
// and the callback, parameter2 the reading of the other side. The diff treats a result2 of 0 as a
// match.
int NxVIterator::CompareElement(NxVIterator* other, NxVParameter* parameter, int& result1,
                                int& result2, NxVParameter* parameter2) {
  if (status_ != 0) return status_;
  if (other == nullptr) return NxVIT_NO_CONTAINER;
  if (other->status_ != 0) return other->status_;
  NxVCompareFn compare = container_->GetCompareFn();
  if (compare == nullptr) return ERR_NX_NOT_IMPL;
  NxVCompareArgs args{};
  args.container = container_;
  args.other = other;
  args.parameter = parameter;
  int status = 0;
  args.key1 = other->GetKey(status, parameter2);
  if (status < 0) return status;
  args.data1 = other->GetDat(status, parameter2);
  if (status < 0 && status != ERR_NXC_NO_DATA) return status;
  args.key2 = GetKey(status, parameter);
  if (status < 0) return status;
  args.data2 = GetDat(status, parameter);
  if (status < 0 && status != ERR_NXC_NO_DATA) return status;
  // The other element went in as key1 and data1, so the signs are turned afterwards: if the
  // callback answers 1 for key1 = 7 against key2 = 5, the caller gets -1, meaning ours comes
  // first.
  status = compare(args);
  if (status < 0) return status;
  // The callback ordered the other element relative to ours.
  result1 = -args.result1;
  result2 = -args.result2;
  return status;
}

// --- NxOneEntryContainer --------------------------------------------------

namespace {

// The stored entry as a whole serves as the key; the element passed in is ignored.
const void* OneEntryKey(NxVContainer* container, const void*, int& status, NxVParameter*) {
  status = 0;
  return static_cast<NxOneEntryContainer*>(container)->GetStoredEntry();
}

const void* OneEntryData(NxVContainer* container, const void*, int& status, NxVParameter*) {
  const void* data = static_cast<NxOneEntryContainer*>(container)->GetStoredData();
  status = data != nullptr ? 0 : ERR_NXC_NO_DATA;
  return data;
}

u32 OneEntryFlags(NxVContainer* container, const void*, int& status, NxVParameter*) {
  status = 0;
  return static_cast<NxOneEntryContainer*>(container)->GetStoredFlags();
}

}  // namespace

// Keeps the pointers as given without copying what they point to. A null entry makes the container
// empty, with a count of 0.
NxOneEntryContainer::NxOneEntryContainer(void* entry, void* data, u32 flags, u32 elementSize)
    : NxVContainer(elementSize, 0), entry_(entry), data_(data), entryFlags_(flags) {
  count_ = entry != nullptr ? 1 : 0;
  SetFunctions();
}

int NxOneEntryContainer::GetType() const { return NxVC_ONE_ENTRY; }

// Compares nothing and ends in ERR_NXC_NOT_FOUND for any key. An iterator of another container is
// left where it is.
int NxOneEntryContainer::SearchElement(NxVIterator*, NxVIterator* result, u16, NxVParameter*) {
  // Leave the result after the last element: Last() positions it on the
  // entry, Next() from there goes past it.
  if (result != nullptr && result->GetContainer() == this) {
    result->Last();
    // With an entry, Last() gives 0 and Next() moves to NxVIT_AFTER_LAST; when empty, Last() is
    // already there and Next() stays.
    result->Next();
  }
  return ERR_NXC_NOT_FOUND;
}

NxVIterator* NxOneEntryContainer::CreateIterator(void* ctx) {
  return new (std::nothrow) NxOneEntryIterator(ctx, this);
}

void NxOneEntryContainer::SetFunctions() {
  // Hands the construct, destruct and compare callbacks back unchanged, so only the three readers
  // are replaced.
  SetCallbacks(GetConstructFn(), GetDestructFn(), GetCompareFn(), OneEntryKey, OneEntryData,
               OneEntryFlags);
}

NxOneEntryIterator::NxOneEntryIterator(void* ctx, NxOneEntryContainer* container)
    : NxVIterator(ctx, container) {
  // Unlike the base iterator, this one starts on the entry, so GetEntry works without First(),
  // while an immediate Next() already goes past it.
  if (container != nullptr && container->GetStoredEntry() != nullptr) status_ = 0;
}

int NxOneEntryIterator::GetType() const { return NxVC_ONE_ENTRY; }

NxVIterator* NxOneEntryIterator::Clone() { return new (std::nothrow) NxOneEntryIterator(*this); }

int NxOneEntryIterator::First() {
  if (container_ == nullptr) return status_;
  status_ = One()->GetStoredEntry() != nullptr ? 0 : NxVIT_BEFORE_FIRST;
  return status_;
}

int NxOneEntryIterator::Last() {
  if (container_ == nullptr) return status_;
  status_ = One()->GetStoredEntry() != nullptr ? 0 : NxVIT_AFTER_LAST;
  return status_;
}

// Steps from before the first to the entry and from there past the end, where further calls stay.
// An empty container goes straight to NxVIT_AFTER_LAST. Prior() mirrors this.
int NxOneEntryIterator::Next() {
  if (container_ == nullptr) return status_;
  if (status_ == NxVIT_BEFORE_FIRST && One()->GetStoredEntry() != nullptr) {
    status_ = 0;
  } else {
    status_ = NxVIT_AFTER_LAST;
  }
  return status_;
}

int NxOneEntryIterator::Prior() {
  if (container_ == nullptr) return status_;
  if (status_ == NxVIT_AFTER_LAST && One()->GetStoredEntry() != nullptr) {
    status_ = 0;
  } else {
    status_ = NxVIT_BEFORE_FIRST;
  }
  return status_;
}

void* NxOneEntryIterator::GetEntry(int& status, NxVParameter*) {
  status = status_;
  if (status_ != 0) return nullptr;
  return One()->GetStoredEntry();
}
