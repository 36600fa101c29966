// Index member paths: the run-time form of one index entry of a class. A
// path knows which member of the stored record supplies the key, how many
// key bytes it takes (its significance) and which index of the class's
// bucket receives the keys. The family by member kind: type paths (a
// member of a base type, or the extent's object-id key), reference paths,
// class paths into embedded or collection members (with a sub-path),
// full-text paths, and compound paths over several components.
//
// Type, reference, class and compound paths extract, index, re-index and
// unindex an object's keys through its key registry (the keys last
// indexed, one part per path) and open their indexes. A collection member,
// or a collection of embedded parts, gives one key per element; a compound
// key is one key per object and refuses components over collections or
// text (ERR_NX_INDEX_SPEC_INVALID). Full-text paths send text to the index
// service and keep a checksum of it; explicit full-text paths are indexed
// by the application through their key extractor.
//
// Not thread-safe: paths are built when a class is prepared and read under
// the dictionary's locks.
#ifndef NX_INC_NXINDEXMP_H_
#define NX_INC_NXINDEXMP_H_

#include "inc/nxdictset.h"
#include "inc/nxexport.h"
#include "inc/nxobject.h"
#include "inc/nxset.h"
#include "inc/nxstring.h"

class NxMetaPersClass;

class MemFile;
class NxBase;
class NxBucket;
class NxClassBuffer;
class NxIdxEntry;
class NxIndexClassMP;
class NxIndexCompoundMP;
class NxIndexDataStream;
class NxIndexFulltextMP;
class NxIndexKeyExtractor;
class NxIndexMemberMP;
class NxIndexRefMP;
class NxIndexTypeMP;
class NxLocalBucket;
class NxMember;
class NxMemberPath;
class NxMetaClass;
class NxMetaTypeHandle;
class NxObjectDesc;
class NxParameterSet;
class NxSecRef;
class NxTransactionResource;

// Bits of a path's flag byte.
inline constexpr u8 NxIMP_VARIABLE = 0x01;
inline constexpr u8 NxIMP_NOT_UNIQUE = 0x04;
inline constexpr u8 NxIMP_COLLECTION = 0x08;
// Bit of a path's order byte.
inline constexpr u8 NxIMP_DESCENDING = 0x01;
// Path flags: collections on the path (top path or the collection member
// itself).
inline constexpr u32 NxIMP_ONE_COLLECTION = 0x20;
inline constexpr u32 NxIMP_MORE_COLLECTIONS = 0x40;
// Path flags of full-text paths.
inline constexpr u32 NxIMP_FT_EXPLICIT = 0x01;
inline constexpr u32 NxIMP_FT_TRANSACTIONS = 0x02;
inline constexpr u32 NxIMP_FT_NESTED_TRANSACTIONS = 0x04;
inline constexpr u32 NxIMP_FT_TRANSACTION_COMMIT = 0x08;
inline constexpr u32 NxIMP_FT_DEFAULT_VALUE = 0x10;
// Properties of member paths.
inline constexpr u16 NxIMP_PROP_COLLECTION_MEMBER = 0x1;
inline constexpr u16 NxIMP_PROP_NEWER_VERSION = 0x2;
inline constexpr u16 NxIMP_PROP_MEMBER_CHANGED = 0x4;
// The type id a path without a type of its own answers.
inline constexpr u8 NxIMP_NO_TYPE = 100;

class NX_EXPORT NxIndexMP : public NxObject {
 public:
  NxIndexMP() = default;
  ~NxIndexMP() override;
  NxIndexMP(const NxIndexMP&) = delete;
  NxIndexMP& operator=(const NxIndexMP&) = delete;

  // Slots after those of NxObject, in this order.
  // A new path of the same class and fields for the new parent; null here.
  virtual NxIndexMP* Clone(NxIndexMP* newParent);
  virtual int Prepare(NxMetaClass* cls, NxIndexMP* newParent);
  // Stores s as it is (compound paths); member paths apply their rule.
  virtual int SetSignificance(u8 s);
  virtual u8 GetTypeId();
  // The path's member; null for paths without one (compound paths).
  virtual NxMember* GetMember();
  virtual NxString GetMemberPath();
  virtual int OpenIndex(NxBase* base, NxBucket* bucket);
  virtual int GetKey(NxTransactionResource* resource, short logicalIndexId, u32& remaining,
                     u8*& key, NxClassBuffer* record, MemFile* registry);
  virtual int Extract(NxTransactionResource* resource, NxClassBuffer* record, MemFile* registry);
  virtual int Index(NxTransactionResource* resource, NxClassBuffer* record, MemFile* newRegistry,
                    NxSecRef* secondary, u16 registerOnly);
  virtual int ReIndex(NxTransactionResource* resource, NxClassBuffer* record,
                      MemFile* oldRegistry, MemFile* newRegistry, NxSecRef* secondary,
                      NxObjectDesc* descriptor, u16 registerOnly);
  virtual int UnIndex(NxTransactionResource* resource, MemFile* registry, NxSecRef* secondary,
                      u16 registerOnly);
  virtual int IndexMemberExtractKeys(NxClassBuffer* record, NxObjectDesc* descriptor,
                                     NxIndexDataStream*& stream, NxParameterSet* parameters);
  virtual int IndexMemberExtractKeys(NxObject* object, NxIndexDataStream*& stream,
                                     NxParameterSet* parameters);
  // The object's own explicit-indexing calls stay visible beside these.
  using NxObject::IndexMember;
  using NxObject::UnIndexMember;
  virtual int IndexMember(NxTransactionResource* resource, NxIndexDataStream* stream,
                          NxSecRef* secondary);
  virtual int UnIndexMember(NxTransactionResource* resource, NxSecRef* secondary);
  virtual int DiffOfKeyRegs(NxTransactionResource* resource, MemFile* oldRegistry,
                            MemFile* newRegistry, NxSecRef* secondary, NxObjectDesc* descriptor,
                            u16 registerOnly);
  virtual NxIndexMemberMP* cast2NxIndexMemberMP();
  virtual NxIndexCompoundMP* cast2NxIndexCompoundMP();
  virtual NxIndexTypeMP* cast2NxIndexTypeMP();
  virtual NxIndexRefMP* cast2NxIndexRefMP();
  virtual NxIndexClassMP* cast2NxIndexClassMP();
  virtual NxIndexFulltextMP* cast2NxIndexFulltextMP();

  // True unless the not-unique flag is set.
  bool IsUnique() const { return (flags & NxIMP_NOT_UNIQUE) == 0; }
  bool IsVariable() const { return (flags & NxIMP_VARIABLE) != 0; }
  bool IsDescending() const { return (order & NxIMP_DESCENDING) != 0; }
  // The index and service names of the outermost path's schema entry;
  // empty without one.
  const NxString& GetIndexName() const;
  const NxString& GetServiceName() const;
  const NxIndexMP* GetTopPath() const;
  // The persistent class of the path's class handle; null without a
  // handle or a description.
  NxMetaPersClass* GetPersClass() const;
  // The longest key the path's index service accepts: its schema entry's,
  // 254 without one.
  u16 GetMaxKeyLength() const;
  // The member's array items (1 without a member).
  u32 GetNumArrayItems();
  // The bucket of the class that owns the path's index (the owning class,
  // else the path's class) in base, opened by its object manager; with
  // `open` set an index the bucket has not opened yet is opened
  // (OpenIndex), whose result goes to error. Null with error negative when
  // the bucket cannot be had. Not owned by the caller.
  NxLocalBucket* GetBucket(const NxBase* base, int& error, u16 open);
  void SetParameters(NxParameterSet* set) { parameters = set; }
  // Opens the path's index in the given bucket (else the owning class's):
  // a sub-path takes its parent's logical id; a top path opens the index
  // by its index and service names unless the bucket has it open, and with
  // create makes it when it does not exist. ERR_NX_NO_CLASSDESC without a
  // class, ERR_NX_NO_INDEX without a logical id.
  int OpenIndexTree(NxBase* base, u16 create, NxBucket* bucket);

  NxMetaTypeHandle* classHandle = nullptr;
  NxMetaTypeHandle* owningClassHandle = nullptr;
  NxIndexMP* parent = nullptr;
  NxIdxEntry* schemaEntry = nullptr;
  u32 memberNumber = 0;
  i16 logicalIndexId = -1;
  u8 flags = NxIMP_NOT_UNIQUE;
  u8 order = 0;
  // Key bytes of one key: the path's key-length byte.
  u8 significance = 0;
  u32 pathFlags = 0;
  // Full-text paths: the key extractor, the entry's parameters and the
  // resolved member path (all borrowed).
  NxIndexKeyExtractor* keyExtractor = nullptr;
  NxParameterSet* parameters = nullptr;
  NxMemberPath* memberPath = nullptr;

 protected:
  // Copies the fields a clone shares into `copy`, made for newParent.
  void CopyFieldsTo(NxIndexMP& copy, NxIndexMP* newParent) const;
};

// A path over one member.
class NX_EXPORT NxIndexMemberMP : public NxIndexMP {
 public:
  // A collection member marks the path's properties.
  explicit NxIndexMemberMP(NxMember* m = nullptr);
  ~NxIndexMemberMP() override;

  NxIndexMP* Clone(NxIndexMP* newParent) override;
  // Unchanged when s is the current non-zero significance. A fixed-size
  // type counts s in array items (0 or more than the member has: all) of
  // its stored size, and its fixed key length follows; 0 or more than the
  // longest key becomes the longest key. ERR_NX_ILLEGAL_USE for a path
  // without a valid type.
  int SetSignificance(u8 s) override;
  u8 GetTypeId() override;
  NxMember* GetMember() override { return member; }
  NxString GetMemberPath() override;
  NxIndexMemberMP* cast2NxIndexMemberMP() override { return this; }
  // OpenIndexTree with create.
  int OpenIndex(NxBase* base, NxBucket* bucket) override;
  // The key of the asked index (logical id -1: only steps over this part
  // of the registry) from the record at its member, else from the
  // registry; ERR_NX_OVERFLOW when fewer than the key's bytes remain,
  // ERR_NX_ILLEGAL_USE without record and registry.
  int GetKey(NxTransactionResource* resource, short logicalIndexId, u32& remaining, u8*& key,
             NxClassBuffer* record, MemFile* registry) override;
  // Writes the member's key at the registry's position (the type's default
  // value for a member the record lacks); ERR_NX_OVERFLOW when the record
  // cannot supply it or the registry cannot take it.
  int Extract(NxTransactionResource* resource, NxClassBuffer* record, MemFile* registry) override;
  // Extract, and unless registerOnly the key goes into the index.
  int Index(NxTransactionResource* resource, NxClassBuffer* record, MemFile* newRegistry,
            NxSecRef* secondary, u16 registerOnly) override;
  // The new key against the old one at the old registry's position: equal
  // keys change nothing; different ones are exchanged in the index (or,
  // with registerOnly, reported as kKeyChanged).
  int ReIndex(NxTransactionResource* resource, NxClassBuffer* record, MemFile* oldRegistry,
              MemFile* newRegistry, NxSecRef* secondary, NxObjectDesc* descriptor,
              u16 registerOnly) override;
  // Deletes the key at the registry's position from the index (unless
  // registerOnly) and steps over it; ERR_NX_OVERFLOW for a registry too short.
  int UnIndex(NxTransactionResource* resource, MemFile* registry, NxSecRef* secondary,
              u16 registerOnly) override;
  // A collection member's keys: the old set at the old registry's position
  // against the new one at the new registry's; keys only in the new set go
  // into the index, keys only in the old set out of it (with registerOnly
  // nothing changes and a difference is reported as kKeyChanged). Both
  // registries end behind the path's part.
  int DiffOfKeyRegs(NxTransactionResource* resource, MemFile* oldRegistry, MemFile* newRegistry,
                    NxSecRef* secondary, NxObjectDesc* descriptor, u16 registerOnly) override;

  // The number of bytes of one key in the registry and the index: the
  // fixed key length, else the significance.
  u32 KeyLength() const;
  // The format keys are translated into: by code set when the schema entry
  // compares strings so.
  u8 KeyFormat() const;

  bool IsCollectionMember() const { return (properties & NxIMP_PROP_COLLECTION_MEMBER) != 0; }
  // The positive ReIndex result of a changed key under registerOnly.
  static constexpr int kKeyChanged = 12345;

  NxMember* member;
  // Fixed-size types: the significance; references: their stored length;
  // variable-size types: 0.
  u16 fixedKeyLength = 0;
  u16 properties = 0;

 protected:
  // Copies the member path's own fields too.
  void CopyMemberFieldsTo(NxIndexMemberMP& copy, NxIndexMP* newParent) const;

 private:
  // Writes the key of the member at the record's position (record null or
  // lacking the member: the default value) into the registry at its
  // position, advancing both; out points at the key written.
  int CopyKey(NxClassBuffer* record, MemFile* registry, u8*& out);
  // The key at the registry's position, advanced past; null when fewer
  // than the key's bytes remain.
  u8* TakeKey(MemFile* registry);
  bool LacksMember() const { return (properties & NxIMP_PROP_NEWER_VERSION) != 0; }
  // A component of a compound key (directly or through class paths).
  bool InCompound() const;
  int ChangeIndex(NxTransactionResource* resource, const u8* key, NxSecRef* secondary,
                  bool insert);
};

// A path over a member of a base type, or over a collection of them; the
// extent's key is a type path of NxObjId without a member.
class NX_EXPORT NxIndexTypeMP : public NxIndexMemberMP {
 public:
  // The member's type, or the given type for a path without a member; a
  // fixed-size type sets the fixed key length to its stored size.
  NxIndexTypeMP(NxMember* m, u8 typeId);
  ~NxIndexTypeMP() override;
  NxIndexMP* Clone(NxIndexMP* newParent) override;
  u8 GetTypeId() override { return typeId_; }
  NxIndexTypeMP* cast2NxIndexTypeMP() override { return this; }

 private:
  u8 typeId_;
};

// A path over a reference member: its keys are stored references.
class NX_EXPORT NxIndexRefMP : public NxIndexMemberMP {
 public:
  explicit NxIndexRefMP(NxMember* m);
  ~NxIndexRefMP() override;
  NxIndexMP* Clone(NxIndexMP* newParent) override;
  u8 GetTypeId() override;
  NxIndexRefMP* cast2NxIndexRefMP() override { return this; }
};

// A path into an embedded-class or collection member, whose sub-path (owned)
// gives the keys.
class NX_EXPORT NxIndexClassMP : public NxIndexMemberMP {
 public:
  explicit NxIndexClassMP(NxMember* m);
  ~NxIndexClassMP() override;
  NxIndexMP* Clone(NxIndexMP* newParent) override;
  // Kept only once the path has a sub-path.
  int SetSignificance(u8 s) override;
  // The sub-path's type; NxIMP_NO_TYPE without one.
  u8 GetTypeId() override;
  // The member's name, "." and the sub-path's member path.
  NxString GetMemberPath() override;
  NxIndexClassMP* cast2NxIndexClassMP() override { return this; }
  // OpenIndexTree with create, then the sub-path's.
  int OpenIndex(NxBase* base, NxBucket* bucket) override;
  // Without a sub-path nothing (GetKey: ERR_NX_ILLEGAL_USE); with one the
  // sub-path works on the embedded part at the member. A collection of
  // embedded parts has its element count in the registry, then each
  // element's part of the sub-path; its key is the first element's. An
  // update with one collection on the path exchanges the keys that entered
  // or left the set; with collections inside the elements it goes element
  // by element. A count the record or the registry cannot back gives
  // ERR_NX_OVERFLOW.
  int GetKey(NxTransactionResource* resource, short logicalIndexId, u32& remaining, u8*& key,
             NxClassBuffer* record, MemFile* registry) override;
  int Extract(NxTransactionResource* resource, NxClassBuffer* record, MemFile* registry) override;
  int Index(NxTransactionResource* resource, NxClassBuffer* record, MemFile* newRegistry,
            NxSecRef* secondary, u16 registerOnly) override;
  int ReIndex(NxTransactionResource* resource, NxClassBuffer* record, MemFile* oldRegistry,
              MemFile* newRegistry, NxSecRef* secondary, NxObjectDesc* descriptor,
              u16 registerOnly) override;
  int UnIndex(NxTransactionResource* resource, MemFile* registry, NxSecRef* secondary,
              u16 registerOnly) override;
  // The sub-path's (0 without one).
  int DiffOfKeyRegs(NxTransactionResource* resource, MemFile* oldRegistry, MemFile* newRegistry,
                    NxSecRef* secondary, NxObjectDesc* descriptor, u16 registerOnly) override;

  // Takes ownership of the sub-path and becomes its parent.
  void SetSubPath(NxIndexMP* path);

  NxIndexMP* subPath = nullptr;  // owned
};

// A full-text path: text to the service, a checksum in the registry.
class NX_EXPORT NxIndexFulltextMP : public NxIndexMemberMP {
 public:
  explicit NxIndexFulltextMP(NxMember* m);
  ~NxIndexFulltextMP() override;
  NxIndexMP* Clone(NxIndexMP* newParent) override;
  // NxIMP_NO_TYPE for an explicit path, else the member's type.
  u8 GetTypeId() override;
  NxIndexFulltextMP* cast2NxIndexFulltextMP() override { return this; }
  // Its registry part is an 8-byte checksum of the text, which the path
  // only steps over (logical id -1, through a registry; anything else
  // ERR_NX_ILLEGAL_USE); an explicit path has no part.
  int GetKey(NxTransactionResource* resource, short logicalIndexId, u32& remaining, u8*& key,
             NxClassBuffer* record, MemFile* registry) override;
  // The checksum of the record's text (nothing for an explicit path).
  int Extract(NxTransactionResource* resource, NxClassBuffer* record, MemFile* registry) override;
  // The checksum, and the text to the index (a record lacking the member
  // only with the default-value flag, as one blank); nothing is sent
  // inside a nested transaction. registerOnly does not apply: the path
  // gives no key bytes.
  int Index(NxTransactionResource* resource, NxClassBuffer* record, MemFile* newRegistry,
            NxSecRef* secondary, u16 registerOnly) override;
  // The new checksum; the new text replaces the old one in the index only
  // when the checksum changed (and not inside a nested transaction).
  int ReIndex(NxTransactionResource* resource, NxClassBuffer* record, MemFile* oldRegistry,
              MemFile* newRegistry, NxSecRef* secondary, NxObjectDesc* descriptor,
              u16 registerOnly) override;
  // Removes the object's text (not inside a nested transaction).
  int UnIndex(NxTransactionResource* resource, MemFile* registry, NxSecRef* secondary,
              u16 registerOnly) override;
  // Explicit indexing: the keys come from the path's key extractor
  // (ERR_NX_INTERNAL_ERROR without one that fills from that source), into
  // a stream the extractor makes and the caller deletes.
  int IndexMemberExtractKeys(NxClassBuffer* record, NxObjectDesc* descriptor,
                             NxIndexDataStream*& stream, NxParameterSet* options) override;
  int IndexMemberExtractKeys(NxObject* object, NxIndexDataStream*& stream,
                             NxParameterSet* options) override;
  using NxIndexMP::IndexMember;
  using NxIndexMP::UnIndexMember;
  // The stream into the path's index for the object, or the object's text
  // out of it.
  int IndexMember(NxTransactionResource* resource, NxIndexDataStream* stream,
                  NxSecRef* secondary) override;
  int UnIndexMember(NxTransactionResource* resource, NxSecRef* secondary) override;

  bool IsExplicit() const { return (pathFlags & NxIMP_FT_EXPLICIT) != 0; }
};

// One key made of its components' keys in order; owns the components.
class NX_EXPORT NxIndexCompoundMP : public NxIndexMP {
 public:
  NxIndexCompoundMP() = default;
  ~NxIndexCompoundMP() override;
  NxIndexMP* Clone(NxIndexMP* newParent) override;
  u8 GetTypeId() override { return NxIMP_NO_TYPE; }
  // The first component's member path; empty without components.
  NxString GetMemberPath() override;
  NxIndexCompoundMP* cast2NxIndexCompoundMP() override { return this; }
  // OpenIndexTree with create, then every component's.
  int OpenIndex(NxBase* base, NxBucket* bucket) override;
  // The components' keys in order make the one key.
  int GetKey(NxTransactionResource* resource, short logicalIndexId, u32& remaining, u8*& key,
             NxClassBuffer* record, MemFile* registry) override;
  int Extract(NxTransactionResource* resource, NxClassBuffer* record, MemFile* registry) override;
  int Index(NxTransactionResource* resource, NxClassBuffer* record, MemFile* newRegistry,
            NxSecRef* secondary, u16 registerOnly) override;
  // One component changed: the old compound key goes, the new one comes.
  int ReIndex(NxTransactionResource* resource, NxClassBuffer* record, MemFile* oldRegistry,
              MemFile* newRegistry, NxSecRef* secondary, NxObjectDesc* descriptor,
              u16 registerOnly) override;
  int UnIndex(NxTransactionResource* resource, MemFile* registry, NxSecRef* secondary,
              u16 registerOnly) override;

  // Takes ownership of the component and becomes its parent; the set's
  // result (the component stays the caller's on failure).
  int AppendComponent(NxIndexMP* component);
  // The component at position as the set seeks it: 0, or ERR_NX_RANGE past
  // the last one.
  int GetComponent(NxIndexMP*& component, int position, NxSeekMode mode);
  u32 GetNumComponents() const;
  // True when a component (or a class path's sub-path below it) is over a
  // collection or is a full-text path: such a definition gives no key.
  bool GivesNoKey();

  NxIndexMPCSetIndirect components;  // owns the components
};

#endif  // NX_INC_NXINDEXMP_H_
