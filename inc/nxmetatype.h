// The meta-type model: the descriptions of every type the database knows
// (persistent and embedded classes, reference types, set and container
// types, basic value types). The descriptions are themselves objects of the
// class dictionary, loaded through meta type handles, then linked and
// prepared into the layout that records, indexes and queries use.
//
// A description owns the parts held in its dictionary sets (members, base
// entries, index descriptions, default index paths) and shares every meta
// type handle with the dictionary's description table, which owns them.
//
// Not thread-safe: descriptions are changed under the dictionary's locks;
// prepared descriptions are read by many threads.
#ifndef NX_INC_NXMETATYPE_H_
#define NX_INC_NXMETATYPE_H_

#include <atomic>
#include <vector>

#include "inc/nxdatime.h"
#include "inc/nxdictset.h"
#include "inc/nxexport.h"
#include "inc/nxobject.h"
#include "inc/nxset.h"
#include "inc/nxstring.h"
#include "sys/nxplatform.h"

class NxBuffer;
class NxBufferWalker;
class NxCheckOutSpec;
class NxClassDict;
class NxConfig;
class NxConfigTree;
class NxFactoryTab;
class NxFootPrintList;
class NxIdxEntryFunctor;
class NxMember;
class NxMemberPath;
class NxMemberFunctor;
class NxMemberParam;
struct NxClassReadPlan;
class NxMetaBasicType;
class NxMetaClass;
class NxMetaClassSet;
class NxMetaContainer;
class NxMetaContainerSet;
class NxMetaNonPersClass;
class NxMetaNonPersClassSet;
class NxMetaOnDemand;
class NxMetaOnDemandSet;
class NxMetaPersClass;
class NxMetaPersClassSet;
class NxMetaPersContainer;
class NxMetaSet;
class NxMetaTypeFunctor;
class NxMetaTypeSet;
class NxObjectWalker;
class NxOnDemand;
class NxOnDemandSet;
class NxPersClassBuffer;
class NxQTCmpArg;
class NxQTree;
class NxSubObjQueue;
class NxSubObjQueuePosition;

// Link and prepare states of a description.
enum NxDescState : u32 {
  NxUNDEFINED_DESC_STATE = 0,
  NxLINKED = 1,
  NxREADYFORWORK = 2,
  NxREADYFORLINK = 3,
  NxPREPARING = 4,
  NxLINKING = 5,
};

// Description flags (stored as `attr`).
inline constexpr u16 NxSD_DESC_DELETED = 0x8000;
inline constexpr u16 NxSD_DESC_MODIFIED = 0x4000;
inline constexpr u16 NxSD_PERM_MASK = 0x00FF;
inline constexpr u16 NxSD_TEMP_MASK = 0xFF00;
inline constexpr u16 NxSD_TMP_SW = 8;

// Class attribute bits (stored as `classattr`).
inline constexpr u16 NxCREATEABLE = 0x0001;
inline constexpr u16 NxVFKT = 0x0002;
inline constexpr u16 NxNOALLSET = 0x0004;
inline constexpr u16 NxGENERIC = 0x0008;
inline constexpr u16 NxVIRTUAL_INHERITED = 0x0010;
inline constexpr u16 NxMULTIPLE_INHERITED = 0x0020;
inline constexpr u16 NxDIAMOND_INHERITED = 0x0040;
inline constexpr u16 NxDO_CONVERT_BUFFER = 0x0080;
inline constexpr u16 NxOLD_INHERITANCE = 0x0100;
inline constexpr u16 NxAUTOVALUE_MEMBER = 0x0200;

// The memory-only class flag that marks a class as generic; apart from
// the stored NxGENERIC attribute.
inline constexpr u16 NxCLASSFLAG_GENERIC = 0x0008;
// The memory-only class flag of a class with an index it could not prepare.
inline constexpr u16 NxCLASSFLAG_INDEX_INCOMPLETE = 0x0080;

// The base type id of a description that has none yet (the letter "d").
inline constexpr u8 NxNO_TYPEID = 100;

enum NxStorageClass : u32 {
  NxDEFAULT = 0,
  NxUNDEFINED_STORAGE_CLASS = 1,
  NxSTATIC = 2,
  NxEXTERN = 3,
  NxAUTO = 4,
  NxREGISTER = 5,
  NxINLINE = 6,
};

// Code pointers bound from a factory table.
using NxMakeFunc = void* (*)(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple, void* datum);
using NxOffsetsFunc = u32 (*)(NxClassIdentifier* id, int, int index, void* instance);
using NxCastFunc = void* (*)(void* start);
using NxDestroyFunc = void (*)(void* instance);

// The static description records compiled into the kernel, from which a
// new dictionary builds the descriptions of its own classes.
struct NxStaticMember {
  NxMakeFunc make;  // makes the member description
  const char* name;
  NxAccessMethod accmeth;
  u32 accspec;
  NxStorageClass storageclass;
  u32 modifier;
  const char* typeName;  // element or class type; null for basic members
  u8 typeId;             // NxNO_TYPEID for class-typed members
  u32 numArrItems;
};

struct NxStaticInherit {
  u32 attr;
  const char* className;             // null: the class has no base
  const NxClassIdentifier* classId;  // null: look the base up by name
};

struct NxStaticSystemClass {
  NxMakeFunc makeDesc;      // makes the description object
  NxMakeFunc makeInstance;  // makes instances; null until bound
  NxOffsetsFunc offsets;    // null until bound
  u32 memSize;
  const NxClassIdentifier* classId;
  const char* className;
  u32 classType;
  u16 classAttr;
  u32 numMembers;
  const NxStaticMember* const* members;
  NxStaticInherit inherit;
};

// The dictionary's classes in their order, ending with a null entry.
NX_EXPORT extern const NxStaticSystemClass* const NxStaticClassDescs[];
// The static description of NxParameterSet, outside that list.
NX_EXPORT extern const NxStaticSystemClass NxStaticParameterSetDesc;

// What HasRefToDeletedDesc reports: the description found marked deleted.
struct NxDeleteDescContext {
  NxMetaType* deleted = nullptr;
};

// The shared invalid class id (number 0, version 0).
NX_EXPORT const NxClassId& NxInvalidClassId();
// The process-wide empty class identifier.
NX_EXPORT const NxClassIdentifier& NxInvalidClassIdentifier();

class NX_EXPORT NxMetaType : public NxObject {
 public:
  NxMetaType();
  NxMetaType(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple);
  ~NxMetaType() override;
  NxMetaType(const NxMetaType&) = delete;
  NxMetaType& operator=(const NxMetaType&) = delete;

  // Descriptions are deleted through the dictionary.
  int PreDelete(NxDepthMode depth, const NxLockSpec* lock, const NxWatchSpec* watch,
                void** user) override;

  using NxObject::Copy;
  // Copies this description's fields of every level into the target;
  // answers the target (null: nothing copied).
  virtual NxMetaType* Copy(NxMetaType* target);
  // A new description of the same class with this one's declared content;
  // null when it cannot be made.
  virtual NxMetaType* Clone() = 0;
  virtual void SetLinkName(NxString& name);
  virtual int Link(short deep);
  virtual int Prepare();
  virtual int SameDescription(NxMetaType* other, unsigned short& changes);
  virtual int IsGeneric();
  virtual const NxString& GetLinkName();
  virtual NxMetaType* GetLinkedDesc();
  virtual NxMetaClass* cast2NxMetaClass();
  virtual NxMetaPersClass* cast2NxMetaPersClass();
  virtual NxMetaNonPersClass* cast2NxMetaNonPersClass();
  virtual NxMetaPersContainer* cast2NxMetaPersContainer();
  virtual NxMetaOnDemand* cast2NxMetaOnDemand();
  virtual NxMetaContainer* cast2NxMetaContainer();
  virtual NxMetaSet* cast2NxMetaSet();
  virtual NxMetaClassSet* cast2NxMetaClassSet();
  virtual NxMetaPersClassSet* cast2NxMetaPersClassSet();
  virtual NxMetaNonPersClassSet* cast2NxMetaNonPersClassSet();
  virtual NxMetaOnDemandSet* cast2NxMetaOnDemandSet();
  virtual NxMetaTypeSet* cast2NxMetaTypeSet();
  virtual NxMetaContainerSet* cast2NxMetaContainerSet();
  virtual NxMetaBasicType* cast2NxMetaBasicType();
  virtual int CallHandler(NxMetaTypeFunctor* functor);
  // The instance a stored object is loaded into; null without a make
  // function in a dictionary without generic access.
  virtual void* Make(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple, void* datum);
  virtual int ReadAttributes(NxConfig* config, NxClassDict* dict);
  virtual int WriteAttributes(NxConfigTree* tree, NxClassDict* dict);
  // True when this call marked the description deleted.
  virtual int MarkToDelete();
  // 1 (the description in the context) when a description this one needs
  // is marked deleted, 0 when none is, ERR_NX_NO_CLASSDESC when one cannot
  // be found.
  virtual int HasRefToDeletedDesc(NxDeleteDescContext& context);
  // Walks instance data (nothing in the base); the record operations
  // below convert between instances and records (ERR_NX_NOT_IMPL in the
  // base; each kind of description overrides them). A part of several
  // members stops at the first error and keeps warnings, so an error
  // always wins.
  virtual int Apply(void* data, NxObjectWalker* walker);
  virtual int ApplyBuffer(NxBuffer* buffer, NxBufferWalker* walker, unsigned int mode);
  virtual int ReadStaticDesc(const NxStaticSystemClass* record);
  virtual void SetGeneric();
  virtual void SetNotGeneric();
  virtual int HasBucket();
  virtual int Compare(NxQTree* tree, NxQTCmpArg* arg, int& result);
  virtual int StoreBuffer(void* object, NxBuffer* buffer, unsigned int flags);
  virtual int CopyBuffer(void* object, NxBuffer* buffer, unsigned int flags, NxFootPrintList& list,
                         u16 mode, u16* lockMode, NxCheckOutSpec* spec);
  virtual int GetBuffer(void* object, NxBuffer* buffer, unsigned int flags, int mode);
  virtual int ConvertBuffer(NxBuffer* source, NxBuffer* target, NxMetaType* sourceDesc);
  virtual int DefaultValue(NxBuffer* buffer);
  virtual int ExtractSubObjs(NxBuffer* buffer, NxSubObjQueue& queue, NxSubObjQueuePosition& pos,
                             unsigned int classPos, unsigned short mode);

  // Pointer conversions and destruction of instances.
  void* Cast2BaseClass(void* data);
  // Destroys an instance made by this description (null: nothing).
  void DestroyObject(void* instance);

  // Accessors.
  const NxString& GetTypeName() const { return typeName; }
  void SetTypeName(const NxString& name) { typeName = name; }
  const NxClassId& GetDescId() const { return descid; }
  void SetDescId(const NxClassId& id) { descid = id; }
  u32 GetState() const { return state; }
  void SetState(u32 s) { state = s; }
  u32 GetMemSize() const { return memSize; }
  void SetMemSize(u32 size) { memSize = size; }
  u32 GetDiskSize() const { return diskSize; }
  u32 GetDiskSizeAttr() const { return diskSizeKind; }
  NxMetaTypeHandle* GetHandle() const { return handle; }
  void SetHandle(NxMetaTypeHandle* h) { handle = h; }
  u16 GetAttr() const { return attr; }
  void SetAttr(u16 a) { attr = a; }
  const NxDateTime& GetTime() const { return ctime; }
  void SetTime(const NxDateTime& t) { ctime = t; }
  i16 GetObjectOffset() const { return objectOffset; }
  void SetObjectOffset(i16 offset) { objectOffset = offset; }
  i32 GetLinkError() const { return linkError; }
  void SetLinkError(i32 code) { linkError = code; }
  unsigned short IsMarkedToDelete() const { return (attr & NxSD_DESC_DELETED) != 0 ? 1 : 0; }
  // The dictionary the description belongs to: its base as a dictionary.
  NxClassDict* GetClassDict() const;

  // Code bound from the factory table.
  NxMakeFunc makeFunc = nullptr;
  NxOffsetsFunc offsetsFunc = nullptr;
  NxCastFunc castFunc = nullptr;
  NxDestroyFunc destroyFunc = nullptr;
  const NxFactoryTab* factoryEntry = nullptr;

  NX_OBJECT_CLASS_IDENTITY

 protected:
  NxString typeName;
  NxClassId descid;
  i16 objectOffset = 0;
  u16 attr = 0;
  NxDateTime ctime;
  // Written under the dictionary's locks; read without them by handles
  // that hand out prepared descriptions, so every field a prepare sets is
  // written before the state that publishes it.
  std::atomic<u32> state{NxUNDEFINED_DESC_STATE};
  i32 linkError = 0;
  u32 memSize = 0;
  u32 diskSize = 0;
  u32 diskSizeKind = 0;
  NxMetaTypeHandle* handle = nullptr;  // shared, owned by the description table
};

// The record operations of a kind of description that converts between
// instances and records of its own.
#define NX_META_TYPE_RECORD_OPERATIONS                                                      \
  int StoreBuffer(void* object, NxBuffer* buffer, unsigned int flags) override;             \
  int GetBuffer(void* object, NxBuffer* buffer, unsigned int flags, int mode) override;     \
  int ConvertBuffer(NxBuffer* source, NxBuffer* target, NxMetaType* sourceDesc) override;   \
  int DefaultValue(NxBuffer* buffer) override;                                              \
  int CopyBuffer(void* object, NxBuffer* buffer, unsigned int flags, NxFootPrintList& list, \
                 u16 mode, u16* lockMode, NxCheckOutSpec* spec) override;                   \
  int ApplyBuffer(NxBuffer* buffer, NxBufferWalker* walker, unsigned int count) override;   \
  int ExtractSubObjs(NxBuffer* buffer, NxSubObjQueue& queue, NxSubObjQueuePosition& pos,    \
                     unsigned int classPos, unsigned short mode) override;

// Class descriptions.
class NX_EXPORT NxMetaClass : public NxMetaType {
 public:
  NxMetaClass();
  NxMetaClass(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple);
  ~NxMetaClass() override;

  const NxClassIdentifier& GetClassIdentifier() const override;
  using NxObject::Copy;
  NxMetaType* Copy(NxMetaType* target) override;
  int Link(short deep) override;
  int Prepare() override;
  int SameDescription(NxMetaType* other, unsigned short& changes) override;
  int IsGeneric() override;
  NxMetaClass* cast2NxMetaClass() override { return this; }
  // The tree on the embedded object at the argument's position.
  int Compare(NxQTree* tree, NxQTCmpArg* arg, int& result) override;
  int CallHandler(NxMetaTypeFunctor* functor) override;
  int MarkToDelete() override;
  int HasRefToDeletedDesc(NxDeleteDescContext& context) override;
  int Apply(void* data, NxObjectWalker* walker) override;
  NX_META_TYPE_RECORD_OPERATIONS
  int ReadStaticDesc(const NxStaticSystemClass* record) override;
  void SetGeneric() override;
  void SetNotGeneric() override;
  int Activate() override;
  int PreStore(NxDepthMode depth, const NxLockSpec* lock, const NxWatchSpec* watch,
               void** user) override;

  virtual int Assign(NxBase* base);
  using NxObject::Assign;
  virtual int SameInheritance(NxMetaClass* other);
  // 1 when the class derives, directly or through its bases, from the
  // class `id` (with `withVersion` also of its version), else 0; bases
  // that cannot be reached are passed over.
  unsigned short IsDerivedFrom(const NxClassId& id, unsigned short withVersion);
  // Fills mp with the members the dotted text names, starting in this
  // class (one leading "." dropped; "::" is refused). Each member's type is
  // looked up by name in dict (the class's own dictionary when null); with
  // followContainers a container type moves on to its element type, an
  // on-demand type always to its target. ERR_NX_ILLEGAL_PARAMETER for an
  // empty text, ERR_NX_NO_MEMBER for a missing member or a scope, or the
  // lookup's error; mp keeps what was appended and always gets a start
  // class (the class that declares the first member).
  int ResolveMember(const NxString& path, NxMemberPath& mp, int followContainers,
                    NxClassDict* dict);
  // Visits the member parameters; the number visited.
  virtual int CallHandlerForMembers(NxMemberFunctor* functor);
  virtual int ClearAccessPatterns();

  // Lists.
  u32 GetNumMember() const { return member.GetNum(); }
  u32 GetNumInherit() const { return inherits.GetNum(); }
  int GetMember(NxMember*& out, int pos, NxSeekMode mode);
  int GetInherit(NxInherit*& out, int pos, NxSeekMode mode);
  int AppendMember(NxMember* m);
  int AppendInherit(NxInherit* entry);
  // Takes the member out of the member set; the member stays alive.
  int RemoveMember(NxMember* m);
  // Takes the entry out and destroys it.
  int RemoveInherit(NxInherit* entry);
  // Appends unless the list holds the handle already (0 then).
  int AppendDerived(NxMetaTypeHandle* derived);
  int GetDerived(NxMetaTypeHandle*& out, int pos);
  int GetDerived(NxMetaClass*& out, int pos);
  u32 GetNumDerived() const { return static_cast<u32>(derivedHandles.size()); }
  NxClassIdCSet& GetDerivedIds() { return derivedIds; }
  NxMemberCSetIndirect& GetMemberSet() { return member; }
  NxInheritCSetIndirect& GetInheritSet() { return inherits; }

  // The identity of the member at `pos` (its object id in the dictionary),
  // or a shared empty id when there is no such member.
  const NxObjId* GetMemberId(unsigned short pos);
  int GetMemberParam(NxMemberParam*& out, const NxMember*& m);
  int GetOffsetOf(int pos, unsigned int& offset);
  u32 GetNumMemberParams() const { return paramCount; }
  // The layout of the class part: the number of variable-size members and
  // the stored size of the fixed-size ones (both set by preparing).
  u16 GetNumVarParams() const { return varParams; }
  u32 GetFixedParamSize() const { return fixedParamSize; }
  NxMemberParam* GetMemberParamAt(u32 i) const { return i < paramCount ? params[i] : nullptr; }
  // Takes over the member parameters (prepare builds them): an array of
  // `count` parameters; the first `firstOwn` are inherited.
  void SetMemberParams(NxMemberParam** array, u32 count, u32 firstOwn);

  // Sets the class and every loaded derived class to state 0.
  void SetStateUndefined();

  // Preparing the layout: the number of parameter slots (own members and,
  // recursively, those of every loaded base, a base met twice counted
  // twice); the parameters of the bases, then of the own members; the
  // memory and disk offsets of every parameter.
  u32 CalcNumParams();
  int CreateMemberParams();
  int PrepareOffsets();
  u16 GetNumInheritedParams() const { return inheritedParams; }

  // Classification of the description id's class number.
  int ToolClassDesc() const;
  int InternalClassDesc() const;
  int UserClassDesc() const;
  int MetaClassDesc() const;

  u32 GetClassType() const { return classtype; }
  void SetClassType(u32 type) { classtype = type; }
  u16 GetClassAttr() const { return classattr; }
  void SetClassAttr(u16 a) { classattr = a; }
  u16 GetClassFlags() const { return classFlags; }
  void SetClassFlags(u16 f) { classFlags = f; }

  static NxClassIdentifier ClassIdentifier;
  static NxClassIdentifier ClassIdentifierV0;
  static u32 NxOffsets(NxClassIdentifier* id, int, int index, void* instance);

 protected:
  void DeleteMemberParams();

  u32 classtype = 1;
  u16 classattr = 0;
  NxMemberCSetIndirect member;
  NxInheritCSetIndirect inherits;
  NxClassIdCSet derivedIds;
  std::vector<NxMetaTypeHandle*> derivedHandles;  // shared handles
  u32 fixedParamSize = 0;
  u16 varParams = 0;
  u16 inheritedParams = 0;
  u16 classFlags = 0;
  int InheritMemberParams(NxMemberParam** array, u32 capacity, u32& count);
  void BuildRefParams();

  u32 paramCount = 0;
  u32 firstOwnParam = 0;
  NxMemberParam** params = nullptr;     // owned, with the parameters
  NxMemberParam** refParams = nullptr;  // owned array; parameters shared
  // How a load reads the class part's members on the record itself: made
  // from the parameters by the first such load and dropped with them (or
  // when their offsets are laid out again). Owned; memory only.
  std::atomic<const NxClassReadPlan*> readPlan{nullptr};
};

// The class called `name` in the inheritance graph of type (bases depth
// first, NxObject never), else the description `member` is linked to when
// it is called so, else type itself when it is; null when none.
NX_EXPORT NxMetaType* FindScope(const NxString& name, NxMetaType* type, NxMember* member,
                                NxClassDict* dict);

class NX_EXPORT NxMetaPersClass : public NxMetaClass {
 public:
  NxMetaPersClass();
  NxMetaPersClass(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple);
  ~NxMetaPersClass() override;

  const NxClassIdentifier& GetClassIdentifier() const override;
  using NxObject::Copy;
  NxMetaType* Copy(NxMetaType* target) override;
  NxMetaType* Clone() override;
  int Prepare() override;
  int SameDescription(NxMetaType* other, unsigned short& changes) override;
  NxMetaPersClass* cast2NxMetaPersClass() override { return this; }
  int CallHandler(NxMetaTypeFunctor* functor) override;
  void* Make(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple, void* datum) override;
  // The class's attributes from the configuration sections of the
  // dictionary and the class: its indexes, whether it keeps an extent,
  // which members start null and which get automatic values. 0 or the
  // first error; an index that fails is not added, the others are.
  int ReadAttributes(NxConfig* config, NxClassDict* dict) override;
  // The class's index definitions as configuration keys in the tree;
  // always 0.
  int WriteAttributes(NxConfigTree* tree, NxClassDict* dict) override;
  int HasBucket() override { return 1; }

  virtual int CallHandlerForIndices(NxIdxEntryFunctor* functor);
  virtual void* MakeExtent(NxBase* base);
  virtual void* Cast2Base(NxObject* object);
  virtual NxObject* Cast2NxObject(void* data);
  // Walks a whole record: ERR_NX_ILLEGAL_PARAMETER when the record is of
  // another class or class version.
  int ApplyPersClassBuffer(NxPersClassBuffer* buffer, NxBufferWalker* walker);

  u32 GetNumIdxDescs() const { return idxdescs.GetNum(); }
  u32 GetNumDefIdxParms() const { return defIdxParms.GetNum(); }
  int GetIdxDesc(NxIndexDesc*& out, int pos, NxSeekMode mode);
  int GetDefIdxParm(NxIndexMP*& out, int pos, NxSeekMode mode);
  int GetDefIdxParm(NxIndexMP*& out, const NxMember*& m, NxString& service);
  int AppendIdxDesc(NxIndexDesc* desc);
  // ERR_NX_LINK_INDEX when two indexes of the default service have names
  // of 23 characters or more that agree in their first 23, else 0.
  int CheckIndexDescNames();
  // Removes the current element of the index list.
  int RemoveIdxDesc();
  int AppendDefIdxParm(NxIndexMP* path);
  // Appends clones of the default index paths of the bases.
  int InheritDefIdxParms(NxIndexMPCSetIndirect* paths);
  // The newest version of the class; `converts` 1 when a version on the
  // way needs record conversion. Stops at the last loadable version.
  NxMetaPersClass* GetNewestVersion(unsigned short& converts);
  NxIndexDescCSetIndirect& GetIdxDescSet() { return idxdescs; }
  NxIndexMPCSetIndirect& GetDefIdxParmSet() { return defIdxParms; }
  NxMemberParam* GetSealParam() const { return sealParam; }
  void SetSealParam(NxMemberParam* p) { sealParam = p; }

  // The memory-only persistent-class flag word (bits 0 and 2).
  u16 GetPersClassFlags() const { return persClassFlags; }
  void SetPersClassFlags(u16 f) { persClassFlags = f; }

  static NxClassIdentifier ClassIdentifier;
  static NxClassIdentifier ClassIdentifierV0;
  static u32 NxOffsets(NxClassIdentifier* id, int, int index, void* instance);

  // Makes a generic instance even without generic access in the dictionary
  // when `generic` is set.
  void* _Make(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple, void* datum, int generic);

 protected:
  NxIndexDescCSetIndirect idxdescs;
  NxIndexMPCSetIndirect defIdxParms;
  NxMemberParam* sealParam = nullptr;  // one of the class's parameters
  u16 persClassFlags = 0;
};

class NX_EXPORT NxMetaPersContainer : public NxMetaPersClass {
 public:
  NxMetaPersContainer();
  NxMetaPersContainer(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple);
  ~NxMetaPersContainer() override;

  const NxClassIdentifier& GetClassIdentifier() const override;
  NxMetaType* Clone() override;
  void SetLinkName(NxString& name) override { linkname = name; }
  const NxString& GetLinkName() override { return linkname; }
  int Link(short deep) override;
  int Prepare() override;
  int SameDescription(NxMetaType* other, unsigned short& changes) override;
  NxMetaType* GetLinkedDesc() override;
  NxMetaPersContainer* cast2NxMetaPersContainer() override { return this; }
  // The tree over the container's elements.
  int Compare(NxQTree* tree, NxQTCmpArg* arg, int& result) override;
  int CallHandler(NxMetaTypeFunctor* functor) override;
  int HasRefToDeletedDesc(NxDeleteDescContext& context) override;
  int Apply(void* data, NxObjectWalker* walker) override;
  int StoreBuffer(void* object, NxBuffer* buffer, unsigned int flags) override;
  int GetBuffer(void* object, NxBuffer* buffer, unsigned int flags, int mode) override;
  int CopyBuffer(void* object, NxBuffer* buffer, unsigned int flags, NxFootPrintList& list,
                 u16 mode, u16* lockMode, NxCheckOutSpec* spec) override;
  int ConvertBuffer(NxBuffer* source, NxBuffer* target, NxMetaType* sourceDesc) override;
  int DefaultValue(NxBuffer* buffer) override;
  int ApplyBuffer(NxBuffer* buffer, NxBufferWalker* walker, unsigned int count) override;
  int ExtractSubObjs(NxBuffer* buffer, NxSubObjQueue& queue, NxSubObjQueuePosition& pos,
                     unsigned int classPos, unsigned short mode) override;

  virtual void* GetContainerAddress(void* instance);
  // Binds the element: any description with a handle.
  virtual int SetDesc(NxMetaType* element);
  // Binds the element to a basic type (ERR_NX_LINK_DESC_CLASSTYPE without).
  int PreLinkWith(NxMetaBasicType* basicType);

  NxMetaTypeHandle* GetElementHandle() const { return elemHandle; }
  NxSetType GetSetType() const { return _SetType; }
  void SetSetType(NxSetType t) { _SetType = t; }
  u32 GetContainerOffset() const { return containerOffset; }
  void SetContainerOffset(u32 offset) { containerOffset = offset; }

  static NxClassIdentifier ClassIdentifier;
  static NxClassIdentifier ClassIdentifierV0;
  static u32 NxOffsets(NxClassIdentifier* id, int, int index, void* instance);

 protected:
  NxMetaTypeHandle* elemHandle = nullptr;
  NxString linkname;
  NxClassId LinkOdReg;
  NxSetType _SetType = NxCSET;
  u32 containerOffset = 0;
};

class NX_EXPORT NxMetaNonPersClass : public NxMetaClass {
 public:
  NxMetaNonPersClass();
  NxMetaNonPersClass(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple);
  ~NxMetaNonPersClass() override;

  const NxClassIdentifier& GetClassIdentifier() const override;
  NxMetaType* Clone() override;
  int Prepare() override;
  NxMetaNonPersClass* cast2NxMetaNonPersClass() override { return this; }
  int CallHandler(NxMetaTypeFunctor* functor) override;
  void* Make(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple, void* datum) override;

  void* _Make(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple, void* datum, int generic);

  static NxClassIdentifier ClassIdentifier;
  static NxClassIdentifier ClassIdentifierV0;
  static u32 NxOffsets(NxClassIdentifier* id, int, int index, void* instance);
};

class NX_EXPORT NxMetaOnDemand : public NxMetaType {
 public:
  NxMetaOnDemand();
  NxMetaOnDemand(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple);
  ~NxMetaOnDemand() override;

  NxMetaType* Clone() override;
  void SetLinkName(NxString& name) override { linkname = name; }
  const NxString& GetLinkName() override { return linkname; }
  NxMetaType* GetLinkedDesc() override;
  int Link(short deep) override;
  int Prepare() override;
  int SameDescription(NxMetaType* other, unsigned short& changes) override;
  NxMetaOnDemand* cast2NxMetaOnDemand() override { return this; }
  // The tree on the referenced object of a stored reference.
  int Compare(NxQTree* tree, NxQTCmpArg* arg, int& result) override;
  int CallHandler(NxMetaTypeFunctor* functor) override;
  void* Make(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple, void* datum) override;
  int Apply(void* data, NxObjectWalker* walker) override;
  NX_META_TYPE_RECORD_OPERATIONS

  NxOnDemand* Cast2NxOnDemand(void* data);
  // The persistent class the reference points to; null when its handle or
  // description is missing or the description is no persistent class.
  NxMetaPersClass* GetDesc();
  NxMetaTypeHandle* GetRefHandle() const { return refHandle; }
  void SetRefHandle(NxMetaTypeHandle* h) { refHandle = h; }

  NX_OBJECT_CLASS_IDENTITY

 protected:
  NxMetaTypeHandle* refHandle = nullptr;
  NxString linkname;
  NxClassId LinkOdReg;
};

class NX_EXPORT NxMetaContainer : public NxMetaType {
 public:
  NxMetaContainer();
  NxMetaContainer(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple);
  ~NxMetaContainer() override;

  using NxObject::Copy;
  NxMetaType* Copy(NxMetaType* target) override;
  void SetLinkName(NxString& name) override { linkname = name; }
  const NxString& GetLinkName() override { return linkname; }
  NxMetaType* GetLinkedDesc() override;
  int SameDescription(NxMetaType* other, unsigned short& changes) override;
  NxMetaContainer* cast2NxMetaContainer() override { return this; }
  int CallHandler(NxMetaTypeFunctor* functor) override;

  NxAccessMethod GetItemAccMeth() const { return itemaccmeth; }
  void SetItemAccMeth(NxAccessMethod m) { itemaccmeth = m; }
  NxMetaTypeHandle* GetElementHandle() const { return elemHandle; }
  void SetElementHandle(NxMetaTypeHandle* h) { elemHandle = h; }

  NX_OBJECT_CLASS_IDENTITY

 protected:
  NxString linkname;
  NxAccessMethod itemaccmeth = NxDIRECT;
  // The element description's handle (the concrete set descriptions).
  NxMetaTypeHandle* elemHandle = nullptr;
};

class NX_EXPORT NxMetaSet : public NxMetaContainer {
 public:
  NxMetaSet();
  NxMetaSet(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple);
  ~NxMetaSet() override;

  using NxObject::Copy;
  NxMetaType* Copy(NxMetaType* target) override;
  int Prepare() override;
  int SameDescription(NxMetaType* other, unsigned short& changes) override;
  NxMetaSet* cast2NxMetaSet() override { return this; }
  // The tree over the set's elements.
  int Compare(NxQTree* tree, NxQTCmpArg* arg, int& result) override;
  int CallHandler(NxMetaTypeFunctor* functor) override;

  // The memory size of a set instance (the canonic factory's).
  virtual u32 SizeOf();
  // The limit on the number of elements: every number is accepted (0).
  virtual int CheckNumElem(unsigned int n);
  NxSetType GetSetType() const { return settype; }
  void SetSetType(NxSetType t) { settype = t; }

  NX_OBJECT_CLASS_IDENTITY

 protected:
  NxSetType settype = NxCSET;
};

class NX_EXPORT NxMetaClassSet : public NxMetaSet {
 public:
  NxMetaClassSet();
  NxMetaClassSet(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple);
  ~NxMetaClassSet() override;

  int Link(short deep) override;
  int SameDescription(NxMetaType* other, unsigned short& changes) override;
  NxMetaClassSet* cast2NxMetaClassSet() override { return this; }
  int CallHandler(NxMetaTypeFunctor* functor) override;
  virtual int SetDesc(NxMetaClass* element) = 0;
  const NxClassId& GetLinkOdReg() const { return LinkOdReg; }
  void SetLinkOdReg(const NxClassId& id) { LinkOdReg = id; }

  NX_OBJECT_CLASS_IDENTITY

 protected:
  NxClassId LinkOdReg;
};

class NX_EXPORT NxMetaPersClassSet : public NxMetaClassSet {
 public:
  NxMetaPersClassSet();
  NxMetaPersClassSet(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple);
  ~NxMetaPersClassSet() override;

  NxMetaType* Clone() override;
  NxMetaPersClassSet* cast2NxMetaPersClassSet() override { return this; }
  int CallHandler(NxMetaTypeFunctor* functor) override;
  int SetDesc(NxMetaClass* element) override;
  int Apply(void* data, NxObjectWalker* walker) override;
  NX_META_TYPE_RECORD_OPERATIONS

  NxObjectSet* Cast2NxObjectSet(void* data);

  NX_OBJECT_CLASS_IDENTITY
};

class NX_EXPORT NxMetaNonPersClassSet : public NxMetaClassSet {
 public:
  NxMetaNonPersClassSet();
  NxMetaNonPersClassSet(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple);
  ~NxMetaNonPersClassSet() override;

  NxMetaType* Clone() override;
  NxMetaNonPersClassSet* cast2NxMetaNonPersClassSet() override { return this; }
  int CallHandler(NxMetaTypeFunctor* functor) override;
  int SetDesc(NxMetaClass* element) override;
  int Apply(void* data, NxObjectWalker* walker) override;
  NX_META_TYPE_RECORD_OPERATIONS

  NxSet* Cast2NxSet(void* data);

  NX_OBJECT_CLASS_IDENTITY
};

class NX_EXPORT NxMetaOnDemandSet : public NxMetaSet {
 public:
  NxMetaOnDemandSet();
  NxMetaOnDemandSet(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple);
  ~NxMetaOnDemandSet() override;

  const NxClassIdentifier& GetClassIdentifier() const override;
  NxMetaType* Clone() override;
  int Link(short deep) override;
  int SameDescription(NxMetaType* other, unsigned short& changes) override;
  NxMetaOnDemandSet* cast2NxMetaOnDemandSet() override { return this; }
  int CallHandler(NxMetaTypeFunctor* functor) override;
  int Apply(void* data, NxObjectWalker* walker) override;
  int StoreBuffer(void* object, NxBuffer* buffer, unsigned int flags) override;
  int GetBuffer(void* object, NxBuffer* buffer, unsigned int flags, int mode) override;
  int CopyBuffer(void* object, NxBuffer* buffer, unsigned int flags, NxFootPrintList& list,
                 u16 mode, u16* lockMode, NxCheckOutSpec* spec) override;
  int ConvertBuffer(NxBuffer* source, NxBuffer* target, NxMetaType* sourceDesc) override;
  int DefaultValue(NxBuffer* buffer) override;
  int ApplyBuffer(NxBuffer* buffer, NxBufferWalker* walker, unsigned int count) override;
  int ExtractSubObjs(NxBuffer* buffer, NxSubObjQueue& queue, NxSubObjQueuePosition& pos,
                     unsigned int classPos, unsigned short mode) override;

  NxObjectSet* Cast2NxObjectSet(void* data);
  // The set as a set of whole references; null for any other set.
  NxOnDemandSet* Cast2NxOnDemandSet(void* data);
  // The on-demand element type; null when it is missing or no reference
  // type.
  NxMetaOnDemand* GetDesc();

  static NxClassIdentifier ClassIdentifier;
  static u32 NxOffsets(NxClassIdentifier* id, int, int index, void* instance);

 protected:
  NxClassId LinkOdReg;
};

class NX_EXPORT NxMetaTypeSet : public NxMetaSet {
 public:
  NxMetaTypeSet();
  NxMetaTypeSet(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple);
  ~NxMetaTypeSet() override;

  NxMetaType* Clone() override;
  NxMetaType* GetLinkedDesc() override;
  int Link(short deep) override;
  int SameDescription(NxMetaType* other, unsigned short& changes) override;
  NxMetaTypeSet* cast2NxMetaTypeSet() override { return this; }
  int CallHandler(NxMetaTypeFunctor* functor) override;
  int HasRefToDeletedDesc(NxDeleteDescContext& context) override;
  int Apply(void* data, NxObjectWalker* walker) override;
  NX_META_TYPE_RECORD_OPERATIONS

  virtual int SetDesc(NxMetaBasicType* element);
  u8 GetTypeId() const { return typeId; }
  void SetTypeId(u8 id) { typeId = id; }

  NX_OBJECT_CLASS_IDENTITY

 protected:
  u8 typeId = NxNO_TYPEID;
};

class NX_EXPORT NxMetaContainerSet : public NxMetaSet {
 public:
  NxMetaContainerSet();
  NxMetaContainerSet(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple);
  ~NxMetaContainerSet() override;

  NxMetaType* Clone() override;
  int Link(short deep) override;
  int SameDescription(NxMetaType* other, unsigned short& changes) override;
  NxMetaContainerSet* cast2NxMetaContainerSet() override { return this; }
  // Sets of containers are not evaluated: false, ERR_NX_NOT_IMPL.
  int Compare(NxQTree* tree, NxQTCmpArg* arg, int& result) override;
  // Container sets reach no handler.
  int CallHandler(NxMetaTypeFunctor* functor) override;
  NX_META_TYPE_RECORD_OPERATIONS

  NX_OBJECT_CLASS_IDENTITY

 protected:
  NxClassId LinkOdReg;
};

class NX_EXPORT NxMetaBasicType : public NxMetaType {
 public:
  NxMetaBasicType();
  NxMetaBasicType(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple);
  ~NxMetaBasicType() override;

  NxMetaType* Clone() override;
  int Link(short deep) override;
  int Prepare() override;
  int SameDescription(NxMetaType* other, unsigned short& changes) override;
  NxMetaType* GetLinkedDesc() override { return nullptr; }
  NxMetaBasicType* cast2NxMetaBasicType() override { return this; }
  // The element's typed compare of one value.
  int Compare(NxQTree* tree, NxQTCmpArg* arg, int& result) override;
  int CallHandler(NxMetaTypeFunctor* functor) override;
  // The caller's datum unchanged.
  void* Make(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple, void* datum) override;
  int HasRefToDeletedDesc(NxDeleteDescContext& context) override;
  int Apply(void* data, NxObjectWalker* walker) override;
  NX_META_TYPE_RECORD_OPERATIONS

  u8 GetTypeId() const { return typeId; }
  void SetTypeId(u8 id) { typeId = id; }

  NX_OBJECT_CLASS_IDENTITY

 protected:
  u8 typeId = NxNO_TYPEID;
};

// The stored sizes of n references and of n object ids.
NX_EXPORT u32 NxRefLen(NxBase* base, unsigned int n);
NX_EXPORT u32 NxObjIdLen(NxBase* base, unsigned int n);

// Make functions of the description classes.
NX_EXPORT void* MakeNxMetaPersClass(NxBase*, NxObjId*, NxPtr2SurrTuple*&, void*);
NX_EXPORT void* MakeNxMetaPersContainer(NxBase*, NxObjId*, NxPtr2SurrTuple*&, void*);
NX_EXPORT void* MakeNxMetaNonPersClass(NxBase*, NxObjId*, NxPtr2SurrTuple*&, void*);
NX_EXPORT void* MakeNxMetaOnDemand(NxBase*, NxObjId*, NxPtr2SurrTuple*&, void*);
NX_EXPORT void* MakeNxMetaPersClassSet(NxBase*, NxObjId*, NxPtr2SurrTuple*&, void*);
NX_EXPORT void* MakeNxMetaNonPersClassSet(NxBase*, NxObjId*, NxPtr2SurrTuple*&, void*);
NX_EXPORT void* MakeNxMetaTypeSet(NxBase*, NxObjId*, NxPtr2SurrTuple*&, void*);
NX_EXPORT void* MakeNxMetaOnDemandSet(NxBase*, NxObjId*, NxPtr2SurrTuple*&, void*);
NX_EXPORT void* MakeNxMetaContainerSet(NxBase*, NxObjId*, NxPtr2SurrTuple*&, void*);
NX_EXPORT void* MakeNxMetaBasicType(NxBase*, NxObjId*, NxPtr2SurrTuple*&, void*);

#endif  // NX_INC_NXMETATYPE_H_
