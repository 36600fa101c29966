// Helpers shared by the record operations of descriptions and members:
// stored references, the depth rule for referenced objects and the way
// results of several parts combine.
#ifndef NX_NXCORE_OBJLAYOUT_RECORD_TRANSFER_H_
#define NX_NXCORE_OBJLAYOUT_RECORD_TRANSFER_H_

#include <functional>
#include <vector>

#include "inc/nxbuffer.h"
#include "inc/nxerror.h"
#include "inc/nxmember.h"
#include "inc/nxobjid.h"
#include "inc/nxwatch.h"
#include "sys/nxplatform.h"

class NxBase;
class NxMember;
class NxObject;
class NxObjectSet;
class NxOnDemand;
class NxOnDemandSet;
class NxTypeAccessInterface;
class NxMetaClass;
class NxMetaType;
struct NxTypeDescriptor;

// How a load reads a class part's members on the record itself
// (NxMetaClass::GetBuffer), made once from the class's member parameters.
// A class one of whose members goes the general way, or whose members must
// be looked at on every load (a member with a type handle, whose described
// type may be loaded later), keeps the plan only to say so.
struct NxClassReadPlan {
  enum Mode : u8 { kGeneral = 0, kEachLoad = 1, kPlanned = 2 };
  enum Action : u8 { kSkip = 0, kStart = 1, kValue = 2 };
  struct Member {
    u32 slot;
    u32 memOffset;
    int count;
    char type;
    Action action;
    // A value of one stored size after the part's offset table: its type
    // as the plan's type manager describes it and the stored length of the
    // count values (null and 0 for every other member). A record whose type
    // manager describes the type alike is read at the slot by that length.
    const NxTypeDescriptor* fixedType = nullptr;
    u32 storedLength = 0;
  };
  Mode mode = kGeneral;
  std::vector<Member> members;  // kPlanned: one for each parameter
};

namespace nxrecord {

// The results of the parts of one operation: the first error stops the
// operation and wins; warnings are kept (the first one) and work goes on.
class Outcome {
 public:
  // False when the operation must stop.
  bool Add(int rc) {
    if (rc < 0) {
      if (rc_ >= 0) rc_ = rc;
      return false;
    }
    if (rc > 0 && rc_ == 0) rc_ = rc;
    return true;
  }
  int Result() const { return rc_; }

 private:
  int rc_ = 0;
};

// The stored size of a reference.
inline constexpr u32 kRefSize = 14;

// Writes a reference: 0, or ERR_NX_MEMORY when the record cannot grow.
int PutRef(NxBuffer* buffer, NxRef& ref);
// Reads a reference: 0, or ERR_NX_BUFFER_CORRUPTED when none can be read.
int GetRef(NxBuffer* buffer, NxRef& ref);
// Writes a u32 count.
int PutCount(NxBuffer* buffer, u32 n);
// Reads a u32 count, refused with ERR_NX_BUFFER_CORRUPTED when the bytes
// left in the record cannot hold n items of at least itemSize bytes each
// (nothing may be sized from a count the record cannot back).
int GetCount(NxBuffer* buffer, u32& n, u32 itemSize);
// The bytes of the record after the buffer's current position.
u32 BytesLeft(NxBuffer* buffer);

// One member of a class part read on the record's own buffer, as the
// part's ReadMemberStart and Get read it: the record positioned on the
// member's slot (positions relative to `partOrigin`), through the part's
// offset table where the slot lies in it (tableSize bytes), and with
// `readValue` the count values read there. `at` tells how far it came, for
// a class part that keeps its own position: whether the offset word was
// read (and its value), whether the record stands on the member's start
// through the table, and the bytes the values took.
struct RecordMemberRead {
  bool offsetRead = false;
  bool throughTable = false;
  u32 offset = 0;
  u32 bytes = 0;
};
int ReadRecordMember(NxPersClassBuffer* record, u32 partOrigin, u32 tableSize, u32 slot,
                     bool readValue, void* value, char typeId, int count, RecordMemberRead& at);
// A member of one stored size (`storedLength` bytes, `type` the record's
// type manager's descriptor of it) at `at`, a position behind the part's
// offset table: the answer and the damage marks of ReadRecordMember for
// it, without the stored length asked of the type again. The record's
// position after a read is left to the next member's or the part end's
// positioning (the planned read always takes one).
int ReadRecordFixed(NxPersClassBuffer* record, u32 at, void* value,
                    const NxTypeDescriptor* type, u32 storedLength, int count);
// The record put at the end of the class part at `partOrigin` (its table's
// last word), as the part's Pos2End puts it.
int RecordPartEnd(NxPersClassBuffer* record, u32 partOrigin, u32 tableSize);

// Frees a class's read plan (null: nothing).
void DropReadPlan(const NxClassReadPlan* plan);

// The stored form of a set of references: the count, one reference per
// element, blank references up to the expected number. The start writes
// the count and makes room once for max(expected, count) references; the
// end gives the elements' result when it is an error, ERR_NX_INTERNAL_ERROR
// when `written` is not the count (the set changed meanwhile), else it
// adds the blank references and gives the elements' result.
int PutRefSetStart(NxBuffer* buffer, u32 count, u32 expected);
int PutRefSetEnd(NxBuffer* buffer, u32 count, u32 expected, u32 written, int result);

// The element walks of the two kinds of sets of references, for PutRefSet:
// the objects of an object set (each remembered once more for the walk,
// ERR_NX_RANGE at the end being no error) and the references of a set of
// references.
std::function<NxObject*(u32, int&)> ObjectsOf(NxObjectSet* set);
std::function<NxOnDemand*(u32, int&)> ReferencesOf(NxOnDemandSet* set);

// Writes a set of references: start, `step` for each element that `next`
// gives (index 0, 1, ... until it gives null), end. A step's warning is
// kept, its error ends the elements. `set` is held in its section while
// the elements are walked.
template <class Set, class Next, class Step>
int PutRefSet(Set* set, NxBuffer* buffer, Next next, Step step) {
  const u32 count = set->GetNum();
  const u32 expected = set->GetExpectedNum();
  const int rc = PutRefSetStart(buffer, count, expected);
  if (rc < 0) return rc;
  Outcome out;
  u32 written = 0;
  {
    typename Set::Section section(set);
    int got = 0;
    for (auto* element = next(0, got); element != nullptr; element = next(written, got)) {
      ++written;
      if (!out.Add(step(element))) break;
    }
    if (got < 0) out.Add(got);
  }
  return PutRefSetEnd(buffer, count, expected, written, out.Result());
}
// An unbound set is bound to the buffer's resource; one bound to another
// transaction while the root runs with one per thread or object gives
// ERR_NX_TRANSACTION_DIFFERENT (nothing is to be written then).
int BindSetForStore(NxObjectSet* set, NxBuffer* buffer);

// Whether objects behind a member with these modifiers are stored (or
// copied) along at the depth.
bool ReachesAlong(NxDepthMode depth, u32 modifier);
// The setting "disableNewCrossDatabaseReferences" of the base (its
// database section, else global; off without a started kernel).
bool DisablesNewCrossDatabaseReferences(NxBase* base);
// Whether the root runs with a current transaction per thread.
bool MultiTransactionMode();

// Writes the reference of a referenced object (pointer item or set
// element), storing the object along when the buffer's depth and the
// member's modifiers ask for it: ERR_NX_FOREIGN_REFERENCE for an object of
// another base, ERR_NX_TRANSACTION_DIFFERENT for one of another
// transaction in multi-transaction mode (the reference is written in both
// cases), else the store's result. An object without identity is first
// assigned to the buffer's base.
int StoreReferenced(NxObject* object, NxBuffer* buffer, u32 modifier);

// The item size of an array member.
u32 ItemSize(const NxMember* member);
// The persistent class a description stands for, or null.
NxMetaClass* ClassOf(NxMetaType* desc);

// Runs step(item) on each item of an array member, `data` being the first
// item: the first error stops the walk and wins, warnings are kept.
template <class Step>
int EachItem(NxMember* member, void* data, Step step) {
  Outcome out;
  const u32 size = ItemSize(member);
  for (u32 i = 0; i < member->GetNumArrItems(); ++i) {
    if (!out.Add(step(static_cast<char*>(data) + i * size))) break;
  }
  return out.Result();
}

// The walk of a member whose linked description transfers each item
// (references loaded on demand, sets): ERR_NX_ILLEGAL_PARAMETER without a
// buffer; without a linked description 0 for a member of no items, else
// ERR_NX_NO_CLASSDESC; otherwise step(desc, item) on each item.
template <class Step>
int EachLinkedItem(NxMember* member, void* data, NxBuffer* buffer, Step step) {
  if (buffer == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxMetaType* desc = member->GetLinkedDesc();
  if (desc == nullptr) return member->GetNumArrItems() == 0 ? 0 : ERR_NX_NO_CLASSDESC;
  return EachItem(member, data, [&](void* item) { return step(desc, item); });
}

// A set kept by a language binding, through the access interface attached
// to its description. Storing binds the set, writes the count the interface gives
// and then every element it hands out, each through put(element); an
// element count that differs from the count written gives
// ERR_NX_INTERNAL_ERROR (the record would not read back). Loading binds
// the set, clears it on refresh (mode bit 0), reads the count (checked
// against the record's bytes left, at least itemSize per element; a count
// that cannot be read is announced as 0 and gives ERR_NX_BUFFER_CORRUPTED),
// announces it, then makes, reads through get(element) and finishes each
// element. The first error stops either walk.
int StoreThroughInterface(NxTypeAccessInterface* access, NxMetaType* type, void* set,
                          NxBuffer* buffer, const std::function<int(void*)>& put);
int LoadThroughInterface(NxTypeAccessInterface* access, NxMetaType* type, void* set,
                         NxBuffer* buffer, int mode, u32 itemSize,
                         const std::function<int(void*)>& get);

}  // namespace nxrecord

#endif  // NX_NXCORE_OBJLAYOUT_RECORD_TRANSFER_H_
