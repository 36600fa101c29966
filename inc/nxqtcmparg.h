// The compare arguments: what one evaluation of a query tree compares
// against. A stored object read into a record buffer (NxQTBufCmpArgs), an
// index key (NxQTXCmpArgs), an object in memory (NxQTMemoryCmpArgs and, in
// the second pass of an in-memory query, NxQTMemMergeArgs), or a full-text
// expression under construction (NxQTFTCmpArgs).
//
// Every argument carries the database of the object and the sort-value
// array and sort descriptors of the result entry being filled; it owns
// none of them. A memory argument owns the reference lists it made with
// MakeLists (a merge copy only shares them).
//
// Not thread-safe: an argument belongs to one evaluation run.
#ifndef NX_INC_NXQTCMPARG_H_
#define NX_INC_NXQTCMPARG_H_

#include "inc/nxerror.h"
#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "inc/nxqreflist.h"
#include "inc/nxstring.h"
#include "sys/nxplatform.h"

class NxBase;
class NxClassBuffer;
class NxMetaClass;
class NxMetaOnDemand;
class NxMetaPersClass;
class NxMetaType;
class NxObject;
class NxOnDemand;
class NxParameterSet;
class NxQSortValue;
struct NxQSortValueDesc;

// Argument kinds, as GetType answers them.
inline constexpr u16 NxQTCA_BUFFER = 0x0001;
inline constexpr u16 NxQTCA_KEY = 0x0002;
inline constexpr u16 NxQTCA_MEMORY = 0x0004;
inline constexpr u16 NxQTCA_MERGE = 0x0008;
inline constexpr u16 NxQTCA_FULLTEXT = 0x8000;

class NX_EXPORT NxQTCmpArg {
 public:
  NxQTCmpArg() = default;
  explicit NxQTCmpArg(NxBase* b) : base(b) {}
  NxQTCmpArg(const NxQTCmpArg&) = default;
  NxQTCmpArg& operator=(const NxQTCmpArg&) = default;
  virtual ~NxQTCmpArg();
  virtual u16 GetType() = 0;

  NxBase* base = nullptr;                  // not owned
  NxQSortValue* sortValues = nullptr;      // one per sort position; not owned
  NxQSortValueDesc* sortDescs = nullptr;   // one per sort position; not owned
};

class NX_EXPORT NxQTBufCmpArgs : public NxQTCmpArg {
 public:
  NxQTBufCmpArgs() = default;
  NxQTBufCmpArgs(NxBase* b, const NxRef& r) : NxQTCmpArg(b), ref(r) {}
  // Every field, those of the base class included.
  explicit NxQTBufCmpArgs(NxQTBufCmpArgs* other) : NxQTBufCmpArgs(*other) {}
  NxQTBufCmpArgs(const NxQTBufCmpArgs&) = default;
  ~NxQTBufCmpArgs() override;
  u16 GetType() override { return NxQTCA_BUFFER; }

  // The object; rewritten with its new place when it turns out to have
  // moved into another database.
  NxRef ref;
  NxMetaType* classDesc = nullptr;        // the record's class; not owned
  NxClassBuffer* classBuffer = nullptr;   // the class part being compared; not owned
};

class NX_EXPORT NxQTXCmpArgs : public NxQTCmpArg {
 public:
  NxQTXCmpArgs() = default;
  NxQTXCmpArgs(const u8* k, u32 length) : key(k), keyLength(length) {}
  ~NxQTXCmpArgs() override;
  u16 GetType() override { return NxQTCA_KEY; }

  const u8* key = nullptr;   // the next key byte; not owned
  u32 keyLength = 0;         // key bytes left
};

class NX_EXPORT NxQTMemoryCmpArgs : public NxQTCmpArg {
 public:
  NxQTMemoryCmpArgs() = default;
  explicit NxQTMemoryCmpArgs(NxBase* b) : NxQTCmpArg(b) {}
  // Every field; the copy shares the reference lists and does not own them.
  explicit NxQTMemoryCmpArgs(NxQTMemoryCmpArgs* other);
  NxQTMemoryCmpArgs& operator=(const NxQTMemoryCmpArgs&) = delete;
  // Frees the reference lists when this argument made them.
  ~NxQTMemoryCmpArgs() override;
  u16 GetType() override { return NxQTCA_MEMORY; }

  // Deletes the present reference lists and, for a non-zero count, makes
  // that many empty ones: 0, or ERR_NX_MEMORY with no lists.
  int MakeLists(u16 count);
  // Prepares the arguments for one object: with an object, its class
  // description (desc when it describes the object's class, else the one
  // of the object's class id and version from the base's dictionary;
  // ERR_NX_NOT_ASSIGNED without a base) and its persistent part; without
  // one, `memory` described by desc (ERR_NX_ILLEGAL_PARAMETER without
  // desc). A position other than 0xFFFFFFFF is recorded. The current
  // member address starts at the image, and every reference list records
  // its present length as the point UndoLastCompare rolls back to.
  int _InitCompare(NxObject* object, u32 position, void* memory = nullptr,
                   NxMetaClass* desc = nullptr);
  // Drops what the last object's comparison collected in every list.
  void UndoLastCompare();
  // The object the current member points at; null without a description,
  // a member address or a pointer.
  NxObject* DeRefCurAsNxObjectPtr(NxMetaPersClass* desc);
  // The current member as an on-demand reference; null without a
  // description or a member address.
  NxOnDemand* DeRefCurAsNxOnDemandPtr(NxMetaOnDemand* desc);

  NxQRefList* GetList(i16 index) const {
    return index >= 0 && index < numRefLists ? &refLists[index] : nullptr;
  }

  NxMetaClass* metaClass = nullptr;  // the current object's class; not owned
  NxObject* object = nullptr;        // not owned
  u8* image = nullptr;               // the object's persistent part, or a given buffer
  u8* currentPosition = nullptr;     // where the evaluation reads in the image
  u32 objectIndex = 0;               // the object's position in its set
  NxQRefList* refLists = nullptr;    // owned by the argument that made them
  u16 numRefLists = 0;

 private:
  bool ownsLists = false;
};

// The second pass of an in-memory query, after the reference lists were
// answered.
class NX_EXPORT NxQTMemMergeArgs : public NxQTMemoryCmpArgs {
 public:
  explicit NxQTMemMergeArgs(NxQTMemoryCmpArgs* other) : NxQTMemoryCmpArgs(other) {}
  ~NxQTMemMergeArgs() override;
  u16 GetType() override { return NxQTCA_MERGE; }
};

// A boolean expression for a full-text index service: a constant or the
// text of an expression.
class NX_EXPORT NxQTFTCmpArgs : public NxQTCmpArg {
 public:
  using FtVal = u32;
  static constexpr FtVal kFalse = 0;
  static constexpr FtVal kTrue = 1;
  static constexpr FtVal kExpression = 2;

  NxQTFTCmpArgs() = default;
  NxQTFTCmpArgs(const NxString& t, FtVal v) : text(t), value(v) {}
  ~NxQTFTCmpArgs() override;
  u16 GetType() override { return NxQTCA_FULLTEXT; }

  // Appends the string to the text: 0.
  virtual int AddArg(const NxString& arg, const NxParameterSet* parameters);
  // This becomes the negation of other: a constant flips, an expression
  // becomes "NOT(...)".
  virtual void SetNot(NxQTFTCmpArgs* other);
  // This becomes left op right (0x101 AND, 0x102 OR, 0x104 XOR, 0x108
  // NXOR), folded where a side is constant; another op leaves it
  // unchanged. 0.
  virtual int SetBoolOp(u16 op, NxQTFTCmpArgs* left, NxQTFTCmpArgs* right);

  NxString text;
  FtVal value = kExpression;
};

#endif  // NX_INC_NXQTCMPARG_H_
