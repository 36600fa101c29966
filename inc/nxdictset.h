// Dictionary sets: the lean object sets in which a description holds its
// parts (members, base entries, index descriptions, index entries, default
// index member paths), and the set of class ids of a class's derived
// classes.
//
// A dictionary set stores plain object pointers, takes part in no
// transaction, lock or watch, and refuses on-demand references. Only the
// index-member-path set deletes its elements; the others leave them to the
// dictionary's object management (Clear releases them with Forget).
//
// Thread-safe: every operation but nts_Element holds the set's own
// recursive section; nts_Element and NxIndexMPCSetIndirect::Get take none
// (their callers hold the dictionary's locks).
#ifndef NX_INC_NXDICTSET_H_
#define NX_INC_NXDICTSET_H_

#include <string>
#include <vector>

#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "inc/nxobjset.h"

class MemFile;
class NxClassBuffer;
class NxIdxEntry;
class NxIndexDesc;
class NxIndexDataStream;
class NxIndexMP;
class NxInherit;
class NxMember;
class NxMetaClass;
class NxObjectDesc;
class NxParameterSet;
class NxSecRef;
class NxString;
class NxTransactionResource;

// The index service used when a description names none.
inline constexpr const char* DEFINDEXNAME = "DOZ-Index-Service";

class NX_EXPORT NxDictSet : public NxObjectSet {
 public:
  NxDictSet(NxSetType type, NxBase* base, int expectedNum);
  ~NxDictSet() override;

  int baseGet(NxObject** out, int offset, NxSeekMode mode, const NxLockSpec* lock,
              const NxWatchSpec* watch) override;
  // Answers 0 and does nothing.
  int Unget(NxObject* object, const NxLockSpec* lock = nullptr,
            const NxWatchSpec* watch = nullptr) override;
  // Inserts at the current position.
  int Insert(NxObject* object, int unused) override;
  int Append(NxObject* object, int unused) override;
  // Replaces the element at the current position.
  int Put(NxObject* object, int unused) override;
  int Unget(NxOnDemand& ref, const NxLockSpec* lock = nullptr,
            const NxWatchSpec* watch = nullptr) override;
  int Insert(NxOnDemand& ref) override;
  int Append(NxOnDemand& ref) override;
  int Put(NxOnDemand& ref) override;
  // Removes the current element; the object is not released.
  int Delete(int shrink) override;
  // Releases every element once, in position order, and empties the set.
  int Clear() override;

  // The pointer at position k, null past the end; no section.
  NxObject* nts_Element(unsigned int k) const;
  // Positions the set at the last occurrence of the object.
  int Find(NxObject* object);
};

// Sets a class description refuses to append to with the general
// operation.
class NX_EXPORT NxMetaClassCSetIndirect : public NxDictSet {
 public:
  explicit NxMetaClassCSetIndirect(NxBase* base = nullptr) : NxDictSet(NxCSET, base, 0) {}
  const NxClassIdentifier& GetClassIdentifier() const override;
  const NxClassIdentifier& GetDescIdentifier() const override;
  // Refused: ERR_NX_ILLEGAL_USE.
  int Append(NxObject* object, int remember) override;
  using NxDictSet::Append;
  int Get(NxMetaClass*& out, int pos, NxSeekMode mode);
  int xAppend(NxMetaClass* element);
  static NxClassIdentifier ClassIdentifier;
};

class NX_EXPORT NxInheritCSetIndirect : public NxDictSet {
 public:
  explicit NxInheritCSetIndirect(NxBase* base = nullptr) : NxDictSet(NxCSET, base, 0) {}
  const NxClassIdentifier& GetClassIdentifier() const override;
  const NxClassIdentifier& GetDescIdentifier() const override;
  // The general object-set append.
  int Append(NxObject* object, int remember) override;
  using NxDictSet::Append;
  int Get(NxInherit*& out, int pos, NxSeekMode mode);
  int xAppend(NxInherit* element);
  // Through the object set's pointer access; null past the end.
  NxInherit* nts_Element(unsigned int k) const;
  static NxClassIdentifier ClassIdentifier;
};

class NX_EXPORT NxMemberCSetIndirect : public NxDictSet {
 public:
  explicit NxMemberCSetIndirect(NxBase* base = nullptr) : NxDictSet(NxCSET, base, 0) {}
  const NxClassIdentifier& GetClassIdentifier() const override;
  const NxClassIdentifier& GetDescIdentifier() const override;
  int Append(NxObject* object, int remember) override;
  using NxDictSet::Append;
  int Get(NxMember*& out, int pos, NxSeekMode mode);
  int xAppend(NxMember* element);
  static NxClassIdentifier ClassIdentifier;
};

// Cleared with the general object-set Clear when destroyed.
class NX_EXPORT NxIdxEntryCSetIndirect : public NxDictSet {
 public:
  explicit NxIdxEntryCSetIndirect(NxBase* base = nullptr) : NxDictSet(NxCSET, base, 0) {}
  ~NxIdxEntryCSetIndirect() override;
  const NxClassIdentifier& GetClassIdentifier() const override;
  const NxClassIdentifier& GetDescIdentifier() const override;
  int Append(NxObject* object, int remember) override;
  using NxDictSet::Append;
  int Get(NxIdxEntry*& out, int pos, NxSeekMode mode);
  int xAppend(NxIdxEntry* element);
  static NxClassIdentifier ClassIdentifier;
};

// Cleared with the general object-set Clear when destroyed.
class NX_EXPORT NxIndexDescCSetIndirect : public NxDictSet {
 public:
  explicit NxIndexDescCSetIndirect(NxBase* base = nullptr) : NxDictSet(NxCSET, base, 0) {}
  ~NxIndexDescCSetIndirect() override;
  const NxClassIdentifier& GetClassIdentifier() const override;
  const NxClassIdentifier& GetDescIdentifier() const override;
  int Append(NxObject* object, int remember) override;
  using NxDictSet::Append;
  int Get(NxIndexDesc*& out, int pos, NxSeekMode mode);
  int xAppend(NxIndexDesc* element);
  static NxClassIdentifier ClassIdentifier;
};

// Owns its elements: destroying the set deletes every path object.
class NX_EXPORT NxIndexMPCSetIndirect : public NxDictSet {
 public:
  explicit NxIndexMPCSetIndirect(NxBase* base = nullptr) : NxDictSet(NxCSET, base, 0) {}
  ~NxIndexMPCSetIndirect() override;
  const NxClassIdentifier& GetClassIdentifier() const override;
  const NxClassIdentifier& GetDescIdentifier() const override;
  // Refused: ERR_NX_ILLEGAL_USE.
  int Append(NxObject* object, int remember) override;
  using NxDictSet::Append;
  int Get(NxIndexMP*& out, int pos, NxSeekMode mode);
  int xAppend(NxIndexMP* element);
  // The default index member path to use for a member and service (an
  // empty service becomes DEFINDEXNAME in the caller's string);
  // ERR_NX_RANGE with a null path when none matches.
  int Get(NxIndexMP*& out, const NxMember*& member, NxString& service);

  // One object's keys over the paths in order, each its part of the
  // registries. Index: every path whose explicit bit equals explicitOnly
  // re-indexes against the old registry, or (none) indexes anew; the first
  // non-zero result ends the walk. UnIndex removes the selected paths'
  // keys. Extract writes the non-explicit paths' keys only.
  int Index(NxTransactionResource* resource, NxClassBuffer* record, MemFile* oldRegistry,
            MemFile* newRegistry, NxSecRef* secondary, NxObjectDesc* descriptor,
            u16 registerOnly, u16 explicitOnly);
  int UnIndex(NxTransactionResource* resource, MemFile* registry, NxSecRef* secondary,
              NxObjectDesc* descriptor, u16 registerOnly, u16 explicitOnly);
  int Extract(NxTransactionResource* resource, NxClassBuffer* record, MemFile* registry);
  // The key of the index with the logical id owned by the class number:
  // from the record, or from the registry (stepping over the parts of the
  // paths before it). No such path, or an explicit one: 0, no bytes.
  // remaining is the key buffer's room in, the bytes written out.
  int GetKey(NxTransactionResource* resource, u16 classNumber, short logicalIndexId,
             u32& remaining, u8*& key, NxClassBuffer* record, MemFile* registry);
  // Whether that path keys a collection's elements: an object then has
  // one key per element (none for an empty collection).
  bool OverCollection(u16 classNumber, short logicalIndexId);
  // Every key of that path, from the record or else from the registry at
  // its start, in the order of its elements (equal elements give equal
  // keys); one key for a path without a collection, none without the path.
  int GetKeys(NxTransactionResource* resource, u16 classNumber, short logicalIndexId,
              NxClassBuffer* record, MemFile* registry, std::vector<std::string>& keys);
  // Explicit member indexing of a stored object (its record, with the class
  // part positioned by the paths, and its descriptor): as the bucket's
  // operations on a live object, the text resolved in the descriptor's
  // class and the keys made by extractors that read records. Without a
  // resource the base's current one is used.
  int IndexMember(NxTransactionResource* resource, NxClassBuffer* record,
                  NxObjectDesc* descriptor, const NxString& memberPath,
                  NxParameterSet* parameters);
  int UnIndexMember(NxTransactionResource* resource, NxObjectDesc* descriptor,
                    const NxString& memberPath, NxParameterSet* parameters);
  int IndexMemberExtractKeys(NxClassBuffer* record, NxObjectDesc* descriptor,
                             const NxString& memberPath, NxParameterSet* parameters,
                             NxIndexDataStream*& stream);
  static NxClassIdentifier ClassIdentifier;

 private:
  // The position of the path of the logical id owned by the class number;
  // GetNum() without one.
  u32 Find(u16 classNumber, short logicalIndexId);
};

// The class ids of a class's derived classes: a value set of NxClassId.
class NX_EXPORT NxClassIdCSet : public NxCSet {
 public:
  explicit NxClassIdCSet(NxBase* base = nullptr);
  ~NxClassIdCSet() override;
  NxClassIdCSet(const NxClassIdCSet&) = delete;
  NxClassIdCSet& operator=(const NxClassIdCSet&) = delete;

  int Insert(const NxClassId& id) { return baseInsert(const_cast<NxClassId*>(&id)); }
  int Append(const NxClassId& id) { return baseAppend(const_cast<NxClassId*>(&id)); }
  int Get(NxClassId& id) { return baseGet(&id); }
  int Put(const NxClassId& id) { return basePut(const_cast<NxClassId*>(&id)); }
  int Unget(const NxClassId&) { return 0; }
  const NxClassIdentifier& GetClassIdentifier() const override { return ClassIdentifier; }
  static NxClassIdentifier ClassIdentifier;
};

#endif  // NX_INC_NXDICTSET_H_
