// Members, inheritance entries and member parameters of class descriptions.
// A class owns its members (NxMember kinds) and its direct base entries
// (NxInherit); preparing a class turns every member that takes part in the
// record into an NxMemberParam with the member's memory and disk offsets in
// that class's layout. Member handles are shared with the dictionary's
// description table.
//
// Not thread-safe, except the access-pattern specifications of a member
// parameter: they are published atomically (readers take no lock, writers
// hold the dictionary's section 21).
#ifndef NX_INC_NXMEMBER_H_
#define NX_INC_NXMEMBER_H_

#include <atomic>
#include <vector>

#include "inc/nxclassidentifier.h"
#include "inc/nxexport.h"
#include "inc/nxmetatype.h"
#include "inc/nxobject.h"
#include "inc/nxset.h"
#include "inc/nxstring.h"

class NxClassBuffer;
class NxClassDict;
class NxContainerMember;
class NxIndexMP;
class NxNonPersClassMember;
class NxOnDemandMember;
class NxPersClassMember;
class NxPersContainerMember;
class NxTypeMember;
class NxClassMember;

// Modifier bits (stored as `modifier`).
inline constexpr u32 NxVOLATILEQUALIFIER = 0x0001;
inline constexpr u32 NxVOLATILEQUALIFIEDREF = 0x0002;
inline constexpr u32 NxTRANSIENTQUALIFIER = 0x0004;
inline constexpr u32 NxDEPENDQUALIFIER = 0x0008;
inline constexpr u32 NxFRIENDQUALIFIER = 0x0010;
inline constexpr u32 NxVIRTUALQUALIFIER = 0x0020;
inline constexpr u32 NxCONSTQUALIFIER = 0x0040;
inline constexpr u32 NxCONSTQUALIFIEDREF = 0x0080;
inline constexpr u32 NxARRAYMODIFIER = 0x0100;
inline constexpr u32 NxONDEMANDQUALIFIER = 0x0200;
inline constexpr u32 NxOVERLOADQUALIFIER = 0x0200;
inline constexpr u32 NxINITWITHNULLVALUE = 0x0400;
inline constexpr u32 NxINCREMENTONCREATE = 0x0800;
inline constexpr u32 NxTIMESTAMPONCREATE = 0x1000;
inline constexpr u32 NxTIMESTAMPISUTC = 0x2000;

// Inheritance attribute bits (stored as `attr` of NxInherit).
inline constexpr u32 NxTRANSIENTINHERITED = 0x0001;

// Disk size kinds of members and descriptions.
inline constexpr u32 NxFIXED_DISK_SIZE = 1;
inline constexpr u32 NxVARIABLE_DISK_SIZE = 2;
inline constexpr u32 NxNO_DISK_SIZE = 3;

// The kinds of index member path a member creates.
enum NxIndexMPType : i32 { NxIDXMP_NORMAL = 0, NxIDXMP_FULLTEXT = 1 };
// The index path node a member takes.
enum NxIndexMPKind : i32 {
  NxIDXMP_NONE = 0,
  NxIDXMP_FULLTEXT_PATH = 1,  // NxIndexFulltextMP
  NxIDXMP_TYPE_PATH = 2,      // NxIndexTypeMP
  NxIDXMP_CLASS_PATH = 3,     // NxIndexClassMP
  NxIDXMP_REF_PATH = 4,       // NxIndexRefMP
};

class NX_EXPORT NxMember : public NxObject {
 public:
  NxMember();
  NxMember(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple);
  ~NxMember() override;
  NxMember(const NxMember&) = delete;
  NxMember& operator=(const NxMember&) = delete;

  using NxObject::Copy;
  // Copies the member's declared fields into the target; answers it.
  virtual NxMember* Copy(NxMember* target);
  virtual NxMember* Clone() = 0;
  virtual int Link(short deep);
  virtual int Prepare();
  virtual int SameDescription(NxMember* other, unsigned short& changes);
  virtual int IsGeneric();
  virtual NxMetaType* GetLinkedDesc();
  virtual NxClassMember* cast2NxClassMember() { return nullptr; }
  virtual NxPersClassMember* cast2NxPersClassMember() { return nullptr; }
  virtual NxPersContainerMember* cast2NxPersContainerMember() { return nullptr; }
  virtual NxNonPersClassMember* cast2NxNonPersClassMember() { return nullptr; }
  virtual NxOnDemandMember* cast2NxOnDemandMember() { return nullptr; }
  virtual NxTypeMember* cast2NxTypeMember() { return nullptr; }
  virtual NxContainerMember* cast2NxContainerMember() { return nullptr; }
  virtual int CallHandler(NxMemberFunctor* functor);
  // Finds the class's parameter for this member (by source member) and
  // asks it.
  virtual int VisitMemberPredicate(NxClassDict* dict, unsigned short const& patternId, int depth,
                                   unsigned int position, unsigned short flag,
                                   unsigned short& visit, NxMetaPersClass* cls);
  virtual int ReadStaticDesc(const NxStaticMember* record);
  // The record operations answer ERR_NX_NOT_IMPL here (Compare: false with
  // it in result); each member kind overrides them (`member` is the
  // address of the first item).
  virtual int Compare(NxQTree* tree, NxQTCmpArg* arg, int& result);
  virtual int StoreBuffer(void* member, NxBuffer* buffer);
  virtual int CopyBuffer(void* member, NxBuffer* buffer, NxFootPrintList& list, u16 mode,
                         u16* lockMode, NxCheckOutSpec* spec);
  virtual int GetBuffer(void* member, NxBuffer* buffer, unsigned int flags, int mode);
  virtual int ConvertBuffer(NxBuffer* source, NxBuffer* target, NxMember* sourceMember);
  virtual int DefaultValue(NxBuffer* buffer);
  virtual int ExtractSubObjs(NxBuffer* buffer, NxSubObjQueue& queue, NxSubObjQueuePosition& pos,
                             unsigned short mode);
  // The index path node of the member's kind for class cls (its parent,
  // its member number the disk offset); null when the kind has none or
  // memory runs out. Owned by the caller.
  virtual NxIndexMP* CreateIdxMP(NxMetaClass* cls, NxIndexMP* parent, unsigned int diskOffset,
                                 NxIndexMPType type);
  // Walks the member's data (one element; arrays are split by the walker).
  virtual int Apply(void* data, NxObjectWalker* walker);
  virtual int ApplyBuffer(NxBuffer* buffer, NxBufferWalker* walker);

  // The kind of index path node CreateIdxMP makes for the member.
  NxIndexMPKind IndexMPKind(NxIndexMPType type);
  // Whether the member's indexes are explicit unless told otherwise.
  bool DefaultIsExplicit();
  bool IsTransient() const { return (modifier & NxTRANSIENTQUALIFIER) != 0; }
  bool IsStatic() const { return storageclass == NxSTATIC; }
  bool IsArray() const { return (modifier & NxARRAYMODIFIER) != 0; }

  const NxString& GetMemberName() const { return membername; }
  void SetMemberName(const NxString& name) { membername = name; }
  const NxString& GetLinkName() const { return linkname; }
  void SetLinkName(const NxString& name) { linkname = name; }
  NxAccessMethod GetAccMeth() const { return accmeth; }
  void SetAccMeth(NxAccessMethod m) { accmeth = m; }
  u32 GetAccSpec() const { return accspec; }
  void SetAccSpec(u32 spec) { accspec = spec; }
  NxStorageClass GetStorageClass() const { return storageclass; }
  void SetStorageClass(NxStorageClass c) { storageclass = c; }
  u32 GetModifier() const { return modifier; }
  void SetModifier(u32 m) { modifier = m; }
  u32 GetNumArrItems() const { return NumArrItems; }
  void SetNumArrItems(u32 n) { NumArrItems = n; }
  u32 GetMemSize() const { return memSize; }
  void SetMemSize(u32 size) { memSize = size; }
  u32 GetDiskSize() const { return diskSize; }
  u32 GetDiskSizeAttr() const { return diskSizeKind; }
  u32 GetState() const { return state; }
  void SetState(u32 s) { state = s; }
  const NxClassIdentifier& GetDeclaringClass() const { return declaringClass; }
  void SetDeclaringClass(const NxClassIdentifier& id) { declaringClass = id; }
  NxMember* GetSourceMember() const { return sourceMember; }
  void SetSourceMember(NxMember* m) { sourceMember = m; }
  NxMetaTypeHandle* GetHandle() const { return handle; }
  void SetHandle(NxMetaTypeHandle* h) { handle = h; }
  i32 GetLinkError() const { return linkError; }
  void SetLinkError(i32 code) { linkError = code; }

  NX_OBJECT_CLASS_IDENTITY

 protected:
  NxString membername;
  NxString linkname;
  NxAccessMethod accmeth = NxDIRECT;
  u32 accspec = 1;
  NxStorageClass storageclass = NxUNDEFINED_STORAGE_CLASS;
  u32 modifier = 0;
  u32 NumArrItems = 1;
  u32 diskSizeKind = 0;
  u32 diskSize = 0;
  u32 memSize = 0;
  u32 state = 3;
  i32 linkError = 0;
  NxClassIdentifier declaringClass;
  NxMember* sourceMember;  // this member when it was not copied
  // The member's type description: shared, owned by the description table.
  NxMetaTypeHandle* handle = nullptr;
};

// The record operations of a member kind that converts its items between
// instances and records itself.
#define NX_MEMBER_RECORD_OPERATIONS                                                              \
  int Compare(NxQTree* tree, NxQTCmpArg* arg, int& result) override;                             \
  int StoreBuffer(void* member, NxBuffer* buffer) override;                                      \
  int GetBuffer(void* member, NxBuffer* buffer, unsigned int flags, int mode) override;          \
  int ConvertBuffer(NxBuffer* source, NxBuffer* target, NxMember* sourceMember) override;        \
  int DefaultValue(NxBuffer* buffer) override;                                                   \
  int CopyBuffer(void* member, NxBuffer* buffer, NxFootPrintList& list, u16 mode, u16* lockMode, \
                 NxCheckOutSpec* spec) override;                                                 \
  int ApplyBuffer(NxBuffer* buffer, NxBufferWalker* walker) override;                            \
  int ExtractSubObjs(NxBuffer* buffer, NxSubObjQueue& queue, NxSubObjQueuePosition& pos,         \
                     unsigned short mode) override;

class NX_EXPORT NxTypeMember : public NxMember {
 public:
  NxTypeMember() = default;
  NxTypeMember(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple) : NxMember(base, id, tuple) {}
  NxMember* Clone() override;
  int Link(short deep) override;
  int SameDescription(NxMember* other, unsigned short& changes) override;
  NxMetaType* GetLinkedDesc() override { return nullptr; }
  NxTypeMember* cast2NxTypeMember() override { return this; }
  int CallHandler(NxMemberFunctor* functor) override;
  int ReadStaticDesc(const NxStaticMember* record) override;
  int Apply(void* data, NxObjectWalker* walker) override;
  NX_MEMBER_RECORD_OPERATIONS
  virtual int SetDesc(NxMetaBasicType* desc);

  u8 GetTypeId() const { return typeId; }
  void SetTypeId(u8 id) { typeId = id; }

  NX_OBJECT_CLASS_IDENTITY

 protected:
  u8 typeId = NxNO_TYPEID;
};

class NX_EXPORT NxClassMember : public NxMember {
 public:
  NxClassMember() = default;
  NxClassMember(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple) : NxMember(base, id, tuple) {}
  int Link(short deep) override;
  int SameDescription(NxMember* other, unsigned short& changes) override;
  NxClassMember* cast2NxClassMember() override { return this; }
  int CallHandler(NxMemberFunctor* functor) override;
  int ReadStaticDesc(const NxStaticMember* record) override;
  virtual int SetDesc(NxMetaClass* desc) = 0;
  const NxClassId& GetLinkOdReg() const { return LinkOdReg; }
  void SetLinkOdReg(const NxClassId& id) { LinkOdReg = id; }

  NX_OBJECT_CLASS_IDENTITY

 protected:
  NxClassId LinkOdReg;
};

class NX_EXPORT NxPersClassMember : public NxClassMember {
 public:
  NxPersClassMember() = default;
  NxPersClassMember(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple)
      : NxClassMember(base, id, tuple) {}
  NxMember* Clone() override;
  int IsGeneric() override;
  NxPersClassMember* cast2NxPersClassMember() override { return this; }
  int CallHandler(NxMemberFunctor* functor) override;
  int Apply(void* data, NxObjectWalker* walker) override;
  NX_MEMBER_RECORD_OPERATIONS
  int SetDesc(NxMetaClass* desc) override;

  NX_OBJECT_CLASS_IDENTITY
};

class NX_EXPORT NxNonPersClassMember : public NxClassMember {
 public:
  NxNonPersClassMember() = default;
  NxNonPersClassMember(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple)
      : NxClassMember(base, id, tuple) {}
  NxMember* Clone() override;
  NxNonPersClassMember* cast2NxNonPersClassMember() override { return this; }
  int CallHandler(NxMemberFunctor* functor) override;
  int Apply(void* data, NxObjectWalker* walker) override;
  NX_MEMBER_RECORD_OPERATIONS
  int SetDesc(NxMetaClass* desc) override;

  NX_OBJECT_CLASS_IDENTITY
};

class NX_EXPORT NxOnDemandMember : public NxMember {
 public:
  NxOnDemandMember() = default;
  NxOnDemandMember(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple)
      : NxMember(base, id, tuple) {}
  NxMember* Clone() override;
  int Link(short deep) override;
  int SameDescription(NxMember* other, unsigned short& changes) override;
  NxOnDemandMember* cast2NxOnDemandMember() override { return this; }
  int CallHandler(NxMemberFunctor* functor) override;
  int ReadStaticDesc(const NxStaticMember* record) override;
  NX_MEMBER_RECORD_OPERATIONS
  // The linked description as an on-demand description; null otherwise.
  NxMetaOnDemand* GetDesc();

  NX_OBJECT_CLASS_IDENTITY

 protected:
  NxClassId LinkOdReg;
};

class NX_EXPORT NxContainerMember : public NxMember {
 public:
  NxContainerMember() = default;
  NxContainerMember(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple)
      : NxMember(base, id, tuple) {}
  NxMember* Clone() override;
  int Link(short deep) override;
  int SameDescription(NxMember* other, unsigned short& changes) override;
  NxContainerMember* cast2NxContainerMember() override { return this; }
  int CallHandler(NxMemberFunctor* functor) override;
  int ReadStaticDesc(const NxStaticMember* record) override;
  NX_MEMBER_RECORD_OPERATIONS
  // The linked description as a container; null when it is not one.
  NxMetaContainer* GetDesc();

  NX_OBJECT_CLASS_IDENTITY

 protected:
  NxClassId LinkOdReg;
};

class NX_EXPORT NxPersContainerMember : public NxContainerMember {
 public:
  NxPersContainerMember() = default;
  NxPersContainerMember(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple)
      : NxContainerMember(base, id, tuple) {}
  // A persistent-container member again, so a copied class keeps the kind.
  NxMember* Clone() override;
  int Link(short deep) override;
  int SameDescription(NxMember* other, unsigned short& changes) override;
  NxPersContainerMember* cast2NxPersContainerMember() override { return this; }
  int CallHandler(NxMemberFunctor* functor) override;
  int Compare(NxQTree* tree, NxQTCmpArg* arg, int& result) override;
  int StoreBuffer(void* member, NxBuffer* buffer) override;
  int GetBuffer(void* member, NxBuffer* buffer, unsigned int flags, int mode) override;
  int ConvertBuffer(NxBuffer* source, NxBuffer* target, NxMember* sourceMember) override;
  int DefaultValue(NxBuffer* buffer) override;
  int ApplyBuffer(NxBuffer* buffer, NxBufferWalker* walker) override;
  int ExtractSubObjs(NxBuffer* buffer, NxSubObjQueue& queue, NxSubObjQueuePosition& pos,
                     unsigned short mode) override;
  // The linked description as a persistent container; null otherwise.
  NxMetaPersContainer* GetDesc();

  NX_OBJECT_CLASS_IDENTITY
};

// A direct base of a class: the base's name, its class id once found, the
// inheritance bits and (in memory) the base's handle.
class NX_EXPORT NxInherit : public NxObject {
 public:
  NxInherit();
  NxInherit(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple);
  ~NxInherit() override;
  NxInherit(const NxInherit&) = delete;
  NxInherit& operator=(const NxInherit&) = delete;

  virtual NxInherit* Clone();
  virtual int Link(short deep);
  // Clears the base handle.
  virtual void Unlink();
  virtual int SameDescription(NxInherit* other, unsigned short& changes);
  virtual int SameInheritance(NxInherit* other);

  int ReadStaticDesc(const NxStaticInherit* record);
  u32 GetAttr() const { return attr; }
  void SetAttr(u32 a) { attr = a; }
  const NxString& GetClassName() const { return classname; }
  void SetClassName(const NxString& name) { classname = name; }
  const NxClassId& GetLinkOdReg() const { return LinkOdReg; }
  void SetLinkOdReg(const NxClassId& id) { LinkOdReg = id; }
  NxMetaTypeHandle* GetHandle() const { return handle; }
  void SetHandle(NxMetaTypeHandle* h) { handle = h; }

  NX_OBJECT_CLASS_IDENTITY

 protected:
  u32 attr = 0;
  NxMetaTypeHandle* handle = nullptr;  // shared
  NxString classname;
  NxClassId LinkOdReg;
};

// One path item of an access pattern: a maximum depth (0 unlimited) and a
// position range from..to.
struct NxAccessPathItem {
  u32 maxDepth = 0;
  u32 from = 0;
  u32 to = 0;
};

// The path items of one pattern for a parameter; immutable once
// published.
struct NxAccessPatternSpec {
  unsigned short patternId = 0;
  std::vector<NxAccessPathItem> items;
  NxAccessPatternSpec* next = nullptr;
};

// Bit of NxMemberParam::flags: the parameter is kept out of the class's
// reference parameters.
inline constexpr u32 NxMP_NO_REFERENCE = 0x4;

class NX_EXPORT NxMemberParam : public NxObject {
 public:
  explicit NxMemberParam(NxMember* m = nullptr, u32 memOffset = 0, u32 paramFlags = 0);
  ~NxMemberParam() override;
  NxMemberParam(const NxMemberParam&) = delete;
  NxMemberParam& operator=(const NxMemberParam&) = delete;

  // The member's disk size kind; 4 without member.
  virtual u32 GetDiskSizeAttr();
  virtual u32 GetDiskSize();
  virtual u32 GetMemSize();
  virtual int StoreBuffer(void* object, NxClassBuffer* buffer);
  virtual int CopyBuffer(void* object, NxClassBuffer* buffer, NxFootPrintList& list, u16 mode,
                         u16* lockMode, NxCheckOutSpec* spec);
  virtual int GetBuffer(void* object, NxClassBuffer* buffer, int mode);
  // Sets the memory offset.
  virtual int Prepare(unsigned int& offset);
  // A parameter for the same member with the same memory offset and
  // flags; the disk offset starts at 0.
  virtual NxMemberParam* Clone();
  virtual bool SameMemberDesc(NxMember const*& m);
  virtual int ExtractSubObjs(NxClassBuffer* buffer, NxSubObjQueue& queue,
                             NxSubObjQueuePosition& pos, unsigned short mode);
  // Walks the member's data inside an instance of the class.
  virtual int Apply(void* data, NxObjectWalker* walker);
  // Walks the member's stored value inside a class part.
  virtual int ApplyBuffer(NxClassBuffer* buffer, NxBufferWalker* walker);

  // Positions the argument on the member (a record buffer at the member's
  // start, a memory argument at the member's address in the persistent
  // part) and evaluates the tree there through the member's kind: the
  // truth value, codes in result.
  int Compare(NxQTree* tree, NxQTCmpArg* arg, int& result);

  // Whether the member takes part in records: it is neither excluded by
  // the parameter's flags nor static nor transient.
  bool IsStored() const;

  // The member's index path node at this parameter's disk offset; null
  // without a member or a path.
  NxIndexMP* CreateIdxMP(NxMetaClass* cls, NxIndexMP* parent, NxIndexMPType type);
  // Whether preloading visits the member for the pattern at this depth
  // and position (visit). The dictionary must be given.
  int VisitMemberPredicate(NxClassDict* dict, unsigned short const& patternId, int depth,
                           unsigned int position, unsigned short flag, unsigned short& visit,
                           NxMetaPersClass* cls);

  NxMember* GetMember() const { return member; }
  u32 GetMemOffset() const { return memOffset; }
  u32 GetDiskOffset() const { return diskOffset; }
  void SetDiskOffset(u32 offset) { diskOffset = offset; }
  u32 GetFlags() const { return flags; }
  void SetFlags(u32 f) { flags = f; }
  // The published specification of a pattern, or null.
  const NxAccessPatternSpec* FindAccessPattern(unsigned short patternId) const;

 protected:
  NxMember* member;
  u32 diskOffset = 0;
  u32 memOffset;
  u32 flags;
  const NxAccessPatternSpec* Publish(NxAccessPatternSpec* made);

  // Published with release, read with acquire; each entry is complete
  // before it is published and never changes afterwards.
  std::atomic<NxAccessPatternSpec*> accessPatterns{nullptr};
};

// Member lookup along the inheritance graph: the member called `name` in
// the type or its bases (own members first, then each base depth first;
// NxObject is never searched), with the declaring class and the position
// there; null when none.
NX_EXPORT NxMember* FindMember(const NxString& name, NxMetaType* type, NxClassDict* dict,
                               NxMetaClass*& foundClass, int& position);
// The class of the member's values: the class of an embedded or
// persistent-class member, the element class of a set of (pointers to)
// class objects; null for any other member.
NX_EXPORT NxMetaClass* ValueClassOf(NxMember* member);
// The class called `name`: the class itself, else the first match depth
// first through its bases.
NX_EXPORT NxMetaClass* _FindBaseClass(NxMetaClass* cls, const NxString& name);

// Make functions of the member and inheritance classes.
NX_EXPORT void* MakeNxOnDemandMember(NxBase*, NxObjId*, NxPtr2SurrTuple*&, void*);
NX_EXPORT void* MakeNxNonPersClassMember(NxBase*, NxObjId*, NxPtr2SurrTuple*&, void*);
NX_EXPORT void* MakeNxPersClassMember(NxBase*, NxObjId*, NxPtr2SurrTuple*&, void*);
NX_EXPORT void* MakeNxPersContainerMember(NxBase*, NxObjId*, NxPtr2SurrTuple*&, void*);
NX_EXPORT void* MakeNxContainerMember(NxBase*, NxObjId*, NxPtr2SurrTuple*&, void*);
NX_EXPORT void* MakeNxTypeMember(NxBase*, NxObjId*, NxPtr2SurrTuple*&, void*);
NX_EXPORT void* MakeNxInherit(NxBase*, NxObjId*, NxPtr2SurrTuple*&, void*);

#endif  // NX_INC_NXMEMBER_H_
