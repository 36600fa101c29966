// Schema index descriptions: a class's links to index definitions
// (NxIndexDesc), the definitions (NxIdxDesc) and their trees of entries
// (NxIdxEntry and its kinds). All are objects of the class dictionary. A
// definition owns its entries, a link owns its definition, a compound entry
// its components and a class entry its sub-entry.
//
// Preparing a definition for a persistent class turns its entry tree into
// index member paths attached to the class (NxMetaPersClass's default
// index paths), through which the class's bucket keeps the index.
//
// Not thread-safe: changed and read under the dictionary's locks.
#ifndef NX_INC_NXIDXDESC_H_
#define NX_INC_NXIDXDESC_H_

#include <memory>

#include "inc/nxdictset.h"
#include "inc/nxexport.h"
#include "inc/nxmemberpath.h"
#include "inc/nxobject.h"
#include "inc/nxparamset.h"
#include "inc/nxstring.h"

class NxIdxClassEntry;
class NxIdxCompoundEntry;
class NxIdxEntryFunctor;
class NxIdxFulltextEntry;
class NxIdxMemberEntry;
class NxIndexMP;
class NxMetaClass;
class NxMetaPersClass;

// Bits of an entry's flag word (stored as `significance`).
inline constexpr u16 NxIDX_SIGNIFICANCE_MASK = 0x1FFF;
inline constexpr u16 NxIDX_DESCENDING = 0x2000;
inline constexpr u16 NxIDX_CODESET = 0x4000;
inline constexpr u16 NxIDX_UNIQUE = 0x8000;

class NX_EXPORT NxIdxEntry : public NxObject {
 public:
  NxIdxEntry() = default;
  NxIdxEntry(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple) : NxObject(base, id, tuple) {}
  ~NxIdxEntry() override;
  NxIdxEntry(const NxIdxEntry&) = delete;
  NxIdxEntry& operator=(const NxIdxEntry&) = delete;

  using NxObject::Copy;
  // Copies the flag word and the two transient names into the target.
  virtual NxIdxEntry* Copy(NxIdxEntry* target);
  virtual NxIdxEntry* Clone() = 0;
  // Builds the entry's path for the prepared class persClass over the
  // members of cls and attaches it to parent (a class or compound path),
  // or to persClass without one. A failed preparation leaves no path.
  virtual int Prepare(NxMetaPersClass* persClass, NxMetaClass* cls, NxIndexMP* parent);
  // Adds the entry's key bytes to the running sum.
  virtual int CalcSignificance(u16& sum);
  virtual int SameDescription(NxIdxEntry* other);
  virtual NxIdxMemberEntry* cast2NxIdxMemberEntry() { return nullptr; }
  virtual NxIdxClassEntry* cast2NxIdxClassEntry() { return nullptr; }
  virtual NxIdxCompoundEntry* cast2NxIdxCompoundEntry() { return nullptr; }
  virtual NxIdxFulltextEntry* cast2NxIdxFulltextEntry() { return nullptr; }
  virtual int CallHandler(NxIdxEntryFunctor* functor);

  u16 GetSignificance() const { return significance & NxIDX_SIGNIFICANCE_MASK; }
  void SetSignificance(short s) {
    significance = static_cast<u16>((significance & ~NxIDX_SIGNIFICANCE_MASK) |
                                    (static_cast<u16>(s) & NxIDX_SIGNIFICANCE_MASK));
  }
  bool IsDescending() const { return (significance & NxIDX_DESCENDING) != 0; }
  void SetDescending() { significance |= NxIDX_DESCENDING; }
  void ClearDescending() { significance &= static_cast<u16>(~NxIDX_DESCENDING); }
  bool UseCodeset() const { return (significance & NxIDX_CODESET) != 0; }
  void SetUseCodeset() { significance |= NxIDX_CODESET; }
  void ClearUseCodeset() { significance &= static_cast<u16>(~NxIDX_CODESET); }
  bool IsUnique() const { return (significance & NxIDX_UNIQUE) != 0; }
  void SetUnique() { significance |= NxIDX_UNIQUE; }
  void ClearUnique() { significance &= static_cast<u16>(~NxIDX_UNIQUE); }
  // The longest key the entry's index service accepts: the key information
  // of the service its database's administration knows by the entry's
  // service name; 254 when the entry has no database, the service is not
  // known or it does not tell.
  u16 GetMaxKeyLength() const;
  u16 GetFlagWord() const { return significance; }
  void SetFlagWord(u16 word) { significance = word; }

  NX_OBJECT_CLASS_IDENTITY

  // Transient: copied down from the definition at preparation.
  NxString indexName;
  NxString serviceName;

 protected:
  u16 significance = 0;
};

class NX_EXPORT NxIdxMemberEntry : public NxIdxEntry {
 public:
  NxIdxMemberEntry() = default;
  NxIdxMemberEntry(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple)
      : NxIdxEntry(base, id, tuple) {}
  NxIdxEntry* Clone() override;
  int Prepare(NxMetaPersClass* persClass, NxMetaClass* cls, NxIndexMP* parent) override;
  int CalcSignificance(u16& sum) override;
  int SameDescription(NxIdxEntry* other) override;
  NxIdxMemberEntry* cast2NxIdxMemberEntry() override { return this; }
  int CallHandler(NxIdxEntryFunctor* functor) override;
  NX_OBJECT_CLASS_IDENTITY

  i16 null_len = 0;
  NxString membername;
};

class NX_EXPORT NxIdxClassEntry : public NxIdxEntry {
 public:
  NxIdxClassEntry() = default;
  NxIdxClassEntry(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple)
      : NxIdxEntry(base, id, tuple) {}
  ~NxIdxClassEntry() override;
  NxIdxEntry* Clone() override;
  int Prepare(NxMetaPersClass* persClass, NxMetaClass* cls, NxIndexMP* parent) override;
  int CalcSignificance(u16& sum) override;
  int SameDescription(NxIdxEntry* other) override;
  NxIdxClassEntry* cast2NxIdxClassEntry() override { return this; }
  int CallHandler(NxIdxEntryFunctor* functor) override;
  NX_OBJECT_CLASS_IDENTITY

  NxString membername;
  NxIdxEntry* pSubEntry = nullptr;  // owned
};

class NX_EXPORT NxIdxCompoundEntry : public NxIdxEntry {
 public:
  NxIdxCompoundEntry() = default;
  NxIdxCompoundEntry(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple)
      : NxIdxEntry(base, id, tuple), components(base) {}
  ~NxIdxCompoundEntry() override;
  NxIdxEntry* Clone() override;
  int Prepare(NxMetaPersClass* persClass, NxMetaClass* cls, NxIndexMP* parent) override;
  int CalcSignificance(u16& sum) override;
  int SameDescription(NxIdxEntry* other) override;
  NxIdxCompoundEntry* cast2NxIdxCompoundEntry() override { return this; }
  int CallHandler(NxIdxEntryFunctor* functor) override;
  int Get(NxIdxEntry*& out, int pos, NxSeekMode mode) { return components.Get(out, pos, mode); }
  // Appends a component without checks.
  int Append(NxIdxEntry* entry) { return components.xAppend(entry); }
  u32 GetNumEntry() const { return components.GetNum(); }
  NX_OBJECT_CLASS_IDENTITY

  NxIdxEntryCSetIndirect components;
};

class NX_EXPORT NxIdxFulltextEntry : public NxIdxEntry {
 public:
  NxIdxFulltextEntry() = default;
  NxIdxFulltextEntry(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple)
      : NxIdxEntry(base, id, tuple) {}
  NxIdxEntry* Clone() override;
  int Prepare(NxMetaPersClass* persClass, NxMetaClass* cls, NxIndexMP* parent) override;
  int CalcSignificance(u16& sum) override;
  int SameDescription(NxIdxEntry* other) override;
  NxIdxFulltextEntry* cast2NxIdxFulltextEntry() override { return this; }
  int CallHandler(NxIdxEntryFunctor* functor) override;
  NX_OBJECT_CLASS_IDENTITY

  NxString membername;
  NxParameterSet parameters;
  // Transient: membername resolved in the class the entry was prepared
  // for; the full-text paths made from the entry (and their clones) borrow
  // it, so a later preparation refills it in place.
  std::unique_ptr<NxMemberPath> resolvedPath;
};

// An index definition: the declaring class's name, the index and service
// names and the entry tree (the first element of `entries` is the root).
class NX_EXPORT NxIdxDesc : public NxObject {
 public:
  NxIdxDesc() = default;
  NxIdxDesc(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple)
      : NxObject(base, id, tuple), entries(base) {}
  ~NxIdxDesc() override;
  NxIdxDesc(const NxIdxDesc&) = delete;
  NxIdxDesc& operator=(const NxIdxDesc&) = delete;

  const NxClassIdentifier& GetClassIdentifier() const override;
  virtual NxIdxDesc* Clone();
  // Builds the definition's paths for persClass (see index_desc.cc): 0
  // also for a disabled index; ERR_NX_NO_CLASSDESC when no class in
  // persClass's inheritance declares it.
  virtual int Prepare(NxMetaPersClass* persClass);
  virtual int SameDescription(NxIdxDesc* other);

  // The root entry; ERR_NX_RANGE without one.
  int GetIdxEntry(NxIdxEntry*& out);
  // Sets the root entry.
  int AppendIdxEntry(NxIdxEntry* entry) { return entries.xAppend(entry); }

  static NxClassIdentifier ClassIdentifier;
  static NxClassIdentifier ClassIdentifierV0;
  static u32 NxOffsets(NxClassIdentifier* id, int, int index, void* instance);

  NxString linkname;
  NxClassId LinkOdReg;
  NxString indexname;
  NxIdxEntryCSetIndirect entries;
  NxString serviceName;
};

// A class's link to an index definition.
class NX_EXPORT NxIndexDesc : public NxObject {
 public:
  NxIndexDesc() = default;
  NxIndexDesc(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple) : NxObject(base, id, tuple) {}
  ~NxIndexDesc() override;
  NxIndexDesc(const NxIndexDesc&) = delete;
  NxIndexDesc& operator=(const NxIndexDesc&) = delete;

  virtual NxIndexDesc* Clone();
  // Compares the two index names and definitions (verdict only).
  virtual int SameDescription(NxIndexDesc* other);
  int Prepare(NxMetaPersClass* persClass);

  NX_OBJECT_CLASS_IDENTITY

  NxIdxDesc* desc = nullptr;  // owned
  NxString indexname;
  u32 state = 0;  // transient: 2 once prepared
};

NX_EXPORT void* MakeNxIndexDesc(NxBase*, NxObjId*, NxPtr2SurrTuple*&, void*);
NX_EXPORT void* MakeNxIdxDesc(NxBase*, NxObjId*, NxPtr2SurrTuple*&, void*);
NX_EXPORT void* MakeNxIdxFulltextEntry(NxBase*, NxObjId*, NxPtr2SurrTuple*&, void*);
NX_EXPORT void* MakeNxIdxCompoundEntry(NxBase*, NxObjId*, NxPtr2SurrTuple*&, void*);
NX_EXPORT void* MakeNxIdxClassEntry(NxBase*, NxObjId*, NxPtr2SurrTuple*&, void*);
NX_EXPORT void* MakeNxIdxMemberEntry(NxBase*, NxObjId*, NxPtr2SurrTuple*&, void*);

#endif  // NX_INC_NXIDXDESC_H_
