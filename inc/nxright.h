// Access rights as stored objects: a right says which of read, write and
// delete a user (or a group, and so its members) may do on the objects of
// one class. A class right covers the class and, at login, every subclass
// without a right of its own; an attribute right covers only the objects
// whose member value lies inside (or, negated, outside) a range. Rights are
// held in the `rights` set of their user and go with it when it is deleted.
//
// At login the rights of a user and its groups are merged into a list of
// NxClientClassRight items (AddToList), which the buckets then test.
//
// Not thread-safe: a right is used by the thread that loaded it.
#ifndef NX_INC_NXRIGHT_H_
#define NX_INC_NXRIGHT_H_

#include "inc/nxexport.h"
#include "inc/nxobject.h"
#include "inc/nxondemand.h"
#include "inc/nxondemandset.h"
#include "inc/nxstring.h"
#include "sys/nxplatform.h"

class NxLinkedList;
class NxUser;

// Attribute rights only: the value condition is negated. Stored.
#define NxATTRIBUTERIGHTNEGATE 0x8000u

class NX_EXPORT NxRight : public NxObject {
 public:
  NxRight() = default;
  // rights: 1 if read, | 2 if write, | 4 if del (any non-zero flag counts).
  // A holder is remembered until the right is destroyed.
  NxRight(NxUser* holder, const NxClassId& cls, u16 read, u16 write, u16 del);
  NxRight(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple) : NxObject(base, id, tuple) {}
  ~NxRight() override;
  NxRight(const NxRight&) = delete;
  NxRight& operator=(const NxRight&) = delete;

  NX_OBJECT_CLASS_IDENTITY

  // Slots after those of NxObject.
  // Merges the right into a login's list of NxClientClassRight items; a
  // plain right is no class or attribute right: ERR_NX_ILLEGAL_USE.
  virtual int AddToList(NxLinkedList* list);
  virtual int Match(const NxClassId& cls);
  virtual int Match(const NxClassId& cls, const NxClassId& scope, u16 memberpos, char typeId);

  // The holder given, or null; not remembered again.
  NxUser* GetUser() const { return pUser; }

  u16 rights = 0;     // stored: the right bits
  NxClassId descId;   // stored: the class the right is about
  NxUser* pUser = nullptr;  // stored: the user that holds the right (one link)
};

class NX_EXPORT NxClassRight : public NxRight {
 public:
  NxClassRight() = default;
  NxClassRight(NxUser* holder, const NxClassId& cls, u16 read, u16 write, u16 del)
      : NxRight(holder, cls, read, write, del) {}
  NxClassRight(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple) : NxRight(base, id, tuple) {}
  ~NxClassRight() override;

  NX_OBJECT_CLASS_IDENTITY

  // ORs the bits into the list's item of descId (number and version), or
  // puts a new item at the head: 0.
  int AddToList(NxLinkedList* list) override;
  // Whether descId has the class number.
  int Match(const NxClassId& cls) override;
  using NxRight::Match;
};

class NX_EXPORT NxAttributeRight : public NxRight {
 public:
  NxAttributeRight() = default;
  // from and to are values of base type typeId, kept as their text.
  NxAttributeRight(NxUser* holder, const NxClassId& cls, const NxClassId& scope, u16 memberpos,
                   char typeId, void* from, void* to, u16 negate, u16 read, u16 write, u16 del);
  NxAttributeRight(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple)
      : NxRight(base, id, tuple) {}
  ~NxAttributeRight() override;

  NX_OBJECT_CLASS_IDENTITY

  // Finds or makes (with no rights) the item of descId and appends to it
  // an entry with this right's bits under the range condition: 0, or the
  // condition's error with no entry added.
  int AddToList(NxLinkedList* list) override;
  using NxRight::Match;
  int Match(const NxClassId& cls, const NxClassId& scope, u16 memberpos, char typeId) override;

  // Replace a bound from a value of type typeId: 0, or the conversion's
  // error with the bound unchanged.
  int SetFrom(void* value);
  int SetTo(void* value);
  // A new value of type typeId made from a bound's text; the caller frees
  // it through the type manager (Delete(typeId, value, 1)). Null when the
  // text does not convert.
  void* GetFrom();
  void* GetTo();
  void SetMemberInfo(const NxClassId& scope, u16 memberpos, char typeId);

  NxClassId scope;     // stored: the class that declares the member
  u16 memberpos = 0;   // stored: the member's position within scope
  i8 typeId = 0;       // stored: the member's base type
  NxString from;       // stored: the lower bound as text
  NxString to;         // stored: the upper bound as text
};

// A reference to a right, loaded on demand.
class NX_EXPORT NxRightOnDemand : public NxOnDemand {
 public:
  NxRightOnDemand() = default;
  explicit NxRightOnDemand(NxBase* base) : NxOnDemand(base) {}
  const NxClassIdentifier& GetClassIdentifier() const override { return ClassIdentifier; }
  const NxClassIdentifier& GetDescIdentifier() const override { return NxRight::ClassIdentifier; }
  static NxClassIdentifier ClassIdentifier;
  // The referenced right, loaded (a workspace retry allowed).
  int Get(NxRight*& out, const NxLockSpec* lock = nullptr, const NxWatchSpec* watch = nullptr);
};

// The compact set of references to rights that a user's `rights` holds.
class NX_EXPORT NxRightOnDemandCSet : public NxOnDemandSet {
 public:
  NxRightOnDemandCSet(NxBase* base, int expectedNum) : NxOnDemandSet(NxCSET, base, expectedNum) {}
  const NxClassIdentifier& GetClassIdentifier() const override { return ClassIdentifier; }
  const NxClassIdentifier& GetDescIdentifier() const override { return NxRight::ClassIdentifier; }
  static NxClassIdentifier ClassIdentifier;
  using NxObjectSet::Get;
  int Get(NxRight*& out, int offset, NxSeekMode mode, const NxLockSpec* lock = nullptr,
          const NxWatchSpec* watch = nullptr);
};

NX_EXPORT void* MakeNxRight(NxBase*, NxObjId*, NxPtr2SurrTuple*&, void*);
NX_EXPORT void* MakeNxClassRight(NxBase*, NxObjId*, NxPtr2SurrTuple*&, void*);
NX_EXPORT void* MakeNxAttributeRight(NxBase*, NxObjId*, NxPtr2SurrTuple*&, void*);

#endif  // NX_INC_NXRIGHT_H_
