// Canonic objects: in-memory instances of classes for which the process has
// no compiled code, laid out from the class description alone: persistent
// objects, on-demand references, object, on-demand and value sets and
// class extents. This holds the member layout that preparing a generic
// class uses (where each member lies and how large the canonic parts are),
// the canonic classes, the process-wide canonic factory table through which
// descriptions make them, and the array operations that construct and
// destroy canonic data in place.
//
// A made instance belongs to the caller, who destroys it through its
// description (NxMetaType::DestroyObject).
//
// Thread-safe: the table is built once at first use and only read after;
// the instances belong to one database's object manager like other
// objects.
#ifndef NX_INC_NXCANONIC_H_
#define NX_INC_NXCANONIC_H_

#include "inc/nxallset.h"
#include "inc/nxclassidentifier.h"
#include "inc/nxexport.h"
#include "inc/nxobject.h"
#include "inc/nxobjset.h"
#include "inc/nxondemand.h"
#include "inc/nxondemandset.h"
#include "inc/nxset.h"
#include "sys/nxplatform.h"

class NxMember;
class NxMetaSet;
class NxMetaClass;
class NxMetaNonPersClass;
class NxMetaNonPersClassSet;
class NxMetaOnDemand;
class NxMetaOnDemandSet;
class NxMetaPersClass;
class NxMetaPersClassSet;
class NxMetaPersContainer;
class NxMetaTypeSet;
class NxTypeMgr;

// The padding that rounds n up to a multiple of 8 (0 when it is one).
NX_EXPORT u32 CanonicPadding(int n);
// The memory size of a member in a canonic instance: the size its prepare
// computed (the type manager's size of a basic value, the canonic size of
// an embedded class, a reference or a set, 8 for a pointer, times the
// number of items; 0 for a static member).
NX_EXPORT u32 ComputeCanonicSize(NxMember* member);

// A persistent object of a class without compiled code: its member area
// (inline behind the object or separate), its class identifier and whether
// it was loaded.
class NxMetaType;

// Sets id to the identifier of the description's class id in its
// dictionary; _NxNoClassIdentifier for a null description.
// ERR_NX_INTERNAL_ERROR (id unchanged) when the description's database is
// not a dictionary.
NX_EXPORT int SetIdentifier(const NxMetaType* desc, NxClassIdentifier& id);

// The address the description's Make answered for the object: the object
// itself for a canonic one, the class data of a compiled one.
NX_EXPORT void* MadeInstanceOf(NxMetaPersClass* cls, NxObject* object);

class NX_EXPORT NxCanonicObject : public NxObject {
 public:
  // An object of db with id and object-space entry, without member area.
  NxCanonicObject(NxBase* db, NxObjId* id, NxPtr2SurrTuple*& entry);
  // Walks the destructor over the members when the object has a database
  // and an id (one that never had an id holds nothing to release through
  // the database), then frees a separate member area.
  ~NxCanonicObject() override;
  NxCanonicObject(const NxCanonicObject&) = delete;
  NxCanonicObject& operator=(const NxCanonicObject&) = delete;
  // An object with its member area inline is one block larger than the
  // class: it is released as the block it was allocated as.
  static void operator delete(void* block) { ::operator delete(block); }

  const NxClassIdentifier& GetClassIdentifier() const override;
  void* GetBaseAddress() override;
  // The object itself, for every identifier.
  void* GetAddressPoint(const NxClassIdentifier& id) const override;
  void* GetStartAddress() override;

  // 0 at once once loaded; otherwise NxObject::Load, and a success marks
  // the object loaded.
  int Load();
  // Builds the member area: inline behind the header, or allocated apart;
  // zeroed, then every member constructed. ERR_NX_CANNOT_CREATE_OBJECT
  // without a type manager, for a class of size 0 with members or when the
  // area cannot be had; a failed member is the walk's code. On failure
  // nothing of the area is left.
  int Classify(NxMetaClass* cls, int isInline);

  // The header size: the object rounded up to 8 bytes.
  static u32 HeaderSize();

  // The offset of the member in the canonic member area of the class: the
  // class's size so far rounded up to 8. All ones for a null class or
  // member, or a class that is not being prepared (state neither linked nor
  // preparing).
  static u32 NxOffsets(NxMetaClass* cls, NxMember* member);

 protected:
  // The member area's address (inline or apart); null without one.
  void* MemberArea() const;
  NxMetaClass* ClassOfObject();

  void* data = nullptr;
  NxClassIdentifier classIdentifier;
  u8 loaded = 0;
  // The class the member area was built for (its members are destroyed
  // along it); null until Classify succeeds.
  NxMetaClass* built_ = nullptr;
};

// A persistent container of a container class without compiled code: one
// data area holds the class's members and, behind them at the next 8-byte
// boundary, the container part (a list, a tree or an array of elements by
// the description's container kind).
class NX_EXPORT NxCanonicPersContainer : public NxObject {
 public:
  // Builds the data area (sized by the prepared description) and constructs
  // the members and the container part in it; on failure the object has no
  // data area (DataSize() 0).
  NxCanonicPersContainer(NxMetaPersContainer* desc, u32 elementSize, NxBase* db, NxObjId* id,
                         NxPtr2SurrTuple*& entry);
  // Destroys the elements, the container part and the members, then frees
  // the data area.
  ~NxCanonicPersContainer() override;
  NxCanonicPersContainer(const NxCanonicPersContainer&) = delete;
  NxCanonicPersContainer& operator=(const NxCanonicPersContainer&) = delete;

  const NxClassIdentifier& GetClassIdentifier() const override;
  void* GetBaseAddress() override;
  // The container part inside the data area (null without one), so walkers
  // reach the elements.
  void* GetRepAddress() override;
  void* GetStartAddress() override;
  // The identifier of the element class.
  virtual const NxClassIdentifier& GetDescIdentifier() const;

  u32 DataSize() const { return dataSize_; }
  u32 ElementSize() const { return elementSize_; }

 private:
  NxMetaPersContainer* desc_;
  void* data_ = nullptr;
  u32 dataSize_ = 0;
  u32 elementSize_ = 0;
  void* rep_ = nullptr;
  NxClassIdentifier classIdentifier_;
  NxClassIdentifier descIdentifier_;
};

// An on-demand reference of a description without compiled class.
class NX_EXPORT NxCanonicOnDemand : public NxOnDemand {
 public:
  NxCanonicOnDemand(NxMetaOnDemand* desc, NxBase* db);
  NxCanonicOnDemand(NxMetaOnDemand* desc, NxTransactionResource* resource);
  NxCanonicOnDemand(const NxCanonicOnDemand& other) = default;
  NxCanonicOnDemand& operator=(const NxCanonicOnDemand& other) = default;
  ~NxCanonicOnDemand() override;
  const NxClassIdentifier& GetClassIdentifier() const override;
  const NxClassIdentifier& GetDescIdentifier() const override;

 private:
  NxClassIdentifier classIdentifier_;
  NxClassIdentifier descIdentifier_;
};

// The identifiers every canonic set carries: its own description's and its
// element's; and the description itself, which lives as long as its
// dictionary.
class NX_EXPORT NxCanonicSetIdentity {
 public:
  NxCanonicSetIdentity() = default;
  explicit NxCanonicSetIdentity(NxMetaSet* desc);
  const NxClassIdentifier& ClassIdentifierOf() const { return classIdentifier_; }
  const NxClassIdentifier& DescIdentifierOf() const { return descIdentifier_; }
  NxMetaSet* Description() const { return desc_; }

 private:
  NxClassIdentifier classIdentifier_;
  NxClassIdentifier descIdentifier_;
  NxMetaSet* desc_ = nullptr;
};

class NX_EXPORT NxCanonicObjectSet : public NxObjectSet {
 public:
  NxCanonicObjectSet(NxMetaPersClassSet* desc, NxBase* db);
  ~NxCanonicObjectSet() override;
  const NxClassIdentifier& GetClassIdentifier() const override;
  const NxClassIdentifier& GetDescIdentifier() const override;

 private:
  NxCanonicSetIdentity identity_;
};

class NX_EXPORT NxCanonicOnDemandSet : public NxOnDemandSet {
 public:
  NxCanonicOnDemandSet(NxMetaOnDemandSet* desc, NxBase* db);
  ~NxCanonicOnDemandSet() override;
  const NxClassIdentifier& GetClassIdentifier() const override;
  const NxClassIdentifier& GetDescIdentifier() const override;

 private:
  NxCanonicSetIdentity identity_;
};

// Value sets of a description: elements of the given size, reached by the
// description's access method. A hashed set takes, last, where its own
// construction result goes.
template <class Set>
class NxCanonicValueSet : public Set {
 public:
  template <class... Result>
  NxCanonicValueSet(NxMetaSet* desc, u16 elementSize, u32 accessMethod, NxBase* db,
                    Result... result)
      : Set(elementSize, accessMethod, db, 0, result...), identity_(desc) {}
  const NxClassIdentifier& GetClassIdentifier() const override {
    return identity_.ClassIdentifierOf();
  }
  const NxClassIdentifier& GetDescIdentifier() const override {
    return identity_.DescIdentifierOf();
  }
  // The set's description: its elements are constructed, copied and
  // destroyed as the description's element type says.
  NxMetaSet* GetMetaType() override { return identity_.Description(); }

 private:
  NxCanonicSetIdentity identity_;
};

using NxCanonicCSet = NxCanonicValueSet<NxCSet>;
using NxCanonicLSet = NxCanonicValueSet<NxLSet>;
using NxCanonicHSet = NxCanonicValueSet<NxHSet>;

// The extent of a class known only by its description.
class NX_EXPORT NxCanonicAllSet : public NxAllSet {
 public:
  NxCanonicAllSet(NxMetaPersClass* cls, NxBase* db);
  ~NxCanonicAllSet() override;
  const NxClassIdentifier& GetDescIdentifier() const override;

 private:
  NxClassIdentifier descIdentifier_;
};

// Factory functions: the description, the database and, last, an optional
// placement address (the caller keeps that memory; otherwise the function
// allocates). Each answers null on failure and leaves nothing behind.
NX_EXPORT void* MakeNxCanonicObject(NxMetaPersClass* cls, NxBase* db, NxObjId* id,
                                    NxPtr2SurrTuple*& entry, void* at);
// Null without an element class or when the container cannot be built.
NX_EXPORT void* MakeNxCanonicPersContainer(NxMetaPersContainer* desc, NxBase* db, NxObjId* id,
                                           NxPtr2SurrTuple*& entry, void* at);
NX_EXPORT void* MakeNxCanonicOnDemand(NxMetaOnDemand* desc, NxBase* db, void* at);
NX_EXPORT void* MakeNxCanonicObjectSet(NxMetaPersClassSet* desc, NxBase* db, void* at);
NX_EXPORT void* MakeNxCanonicOnDemandSet(NxMetaOnDemandSet* desc, NxBase* db, void* at);
NX_EXPORT void* MakeNxCanonicTypeSet(NxMetaTypeSet* desc, NxBase* db, NxTypeMgr* types, void* at);
NX_EXPORT void* MakeNxCanonicNonPersClassSet(NxMetaNonPersClassSet* desc, NxBase* db, void* at);
NX_EXPORT void* MakeNxCanonicAllSet(NxMetaPersClass* cls, NxBase* db, void* at);
NX_EXPORT void* MakeNxCanonicNonPersClass(NxMetaNonPersClass* cls, NxBase* db, void* at);

// Array operations on canonic data: count consecutive instances of the
// type, each of its canonic size. They stop at the first failure and
// answer its code.
NX_EXPORT int CanonicConstructor(NxBase* db, NxMetaType* type, void* area, unsigned count);
NX_EXPORT int CanonicDestructor(NxBase* db, NxMetaType* type, void* area, unsigned count);
// Copies (into unconstructed memory) or assigns (over constructed
// instances) count source instances; with sameSource every destination
// gets the first. ERR_NX_NO_CLASSDESC without type, ERR_NX_ILLEGAL_PARAMETER
// without destination, database or source; 0 for a count below 1.
NX_EXPORT int CanonicCopyConstructor(NxBase* db, NxMetaType* type, void* dst, const void* src,
                                     int count, int sameSource);
NX_EXPORT int CanonicAssignment(NxBase* db, NxMetaType* type, void* dst, const void* src,
                                int count, int sameSource);
// Resets every member of count instances to its empty value; always 0.
NX_EXPORT int CanonicClearer(NxBase* db, NxMetaType* type, void* area, unsigned count);

// Positions of the ten sizes of the canonic factory table.
enum NxCanonicSize : int {
  NxCANONIC_ONDEMAND = 0,
  NxCANONIC_OBJECTSET = 1,
  NxCANONIC_ONDEMANDSET = 2,
  NxCANONIC_CSET = 3,
  NxCANONIC_LSET = 4,
  NxCANONIC_HSET = 5,
  NxCANONIC_PERSCONTAINER = 6,
  NxCANONIC_LIST_REP = 7,
  NxCANONIC_TREE_REP = 8,
  NxCANONIC_ARRAY_REP = 9,
  NxCANONIC_SIZE_COUNT = 10,
};

// The canonic factory table, in its positions 1 to 15: seven make
// functions, the offsets function, ten 32-bit sizes (five words), two
// make functions.
struct NxCanonicFactoryTab {
  void* (*makeObject)(NxMetaPersClass*, NxBase*, NxObjId*, NxPtr2SurrTuple*&, void*);
  void* (*makeOnDemand)(NxMetaOnDemand*, NxBase*, void*);
  void* (*makeObjectSet)(NxMetaPersClassSet*, NxBase*, void*);
  void* (*makeOnDemandSet)(NxMetaOnDemandSet*, NxBase*, void*);
  void* (*makeTypeSet)(NxMetaTypeSet*, NxBase*, NxTypeMgr*, void*);
  void* (*makeNonPersClassSet)(NxMetaNonPersClassSet*, NxBase*, void*);
  void* (*makePersContainer)(NxMetaPersContainer*, NxBase*, NxObjId*, NxPtr2SurrTuple*&, void*);
  u32 (*offsets)(NxMetaClass*, NxMember*);
  u32 sizes[NxCANONIC_SIZE_COUNT];
  void* (*makeAllSet)(NxMetaPersClass*, NxBase*, void*);
  void* (*makeNonPersClass)(NxMetaNonPersClass*, NxBase*, void*);
};
static_assert(sizeof(NxCanonicFactoryTab) == 15 * 8, "the canonic factory table is 15 words");

NX_EXPORT const NxCanonicFactoryTab& CanonicFactory();
// The canonic size of a set of the kind (CSet, LSet, HSet); 0 for another.
NX_EXPORT u32 CanonicSetSize(NxSetType type);
// The size of a canonic container part of the container kind (1 list,
// 2 tree, 3 array); 0 for another kind.
NX_EXPORT u32 CanonicContainerSize(u32 kind);

#endif  // NX_INC_NXCANONIC_H_
