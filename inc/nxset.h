// Value sets: ordered, positioned sequences of fixed-size elements (plain
// values, embedded structures or pointers) held in one list, with the
// element functions that construct, copy, assign, compare and destroy the
// elements. The kinds NxCSet, NxLSet and NxHSet differ only in the set type
// they report; the string sets hold NxString values.
//
// Thread-safe where stated: every operation that touches the position, the
// count or the list holds the set's own section (recursive for its owner);
// Element, GetNum, GetCurrentPos and NumericSeek take no lock.
#ifndef NX_INC_NXSET_H_
#define NX_INC_NXSET_H_

#include "inc/nxbasiccontainer.h"
#include "inc/nxexport.h"
#include "inc/nxsynch.h"
#include "inc/nxtypmgr.h"
#include "sys/nxplatform.h"

class NxBase;
class NxClassIdentifier;
class NxLList;
class NxMetaSet;
class NxMetaType;
class NxSet;
class NxString;

enum NxSeekMode : i32 { NxSTART = 0, NxCURRENT = 1, NxEND = 2 };
enum NxSetType : i32 { NxSET = 0, NxCSET = 1, NxLSET = 2, NxHSET = 3, NxALLSET = 4 };
enum NxAccessMethod : u32 {
  NxUNDEFINED_ACC_METH = 0,
  NxDIRECT = 1,
  NxINDIRECT = 2,
  NxMMUINDIRECT = 3,
  NxONDEMAND = 4,
};

// The element functions. Each slot of a set holds null (raw bytes), the
// marker NX_SET_CANONIC (the canonic operation of the element's
// description), or a plain function.
using NxSetConstructor = NxTypeConstructorFunc;  // (element, 1, 1)
using NxSetDestructor = NxTypeDestructorFunc;    // (element, 1, 0)
using NxSetAssignment = NxTypeAssignmentFunc;    // (destination, source, 1, 1)
using NxSetCopy = NxTypeCopyFunc;                // (destination, source, 1, 1)
using NxSetCompare = int (*)(const void* a, const void* b);

template <class F>
inline F NxSetCanonicMarker() {
  return reinterpret_cast<F>(static_cast<uintptr_t>(1));
}

// The canonic element operations, installed by the canonic objects; each
// null hook skips its operation. The description is the element
// description linked to the set's meta type.
struct NxSetCanonicHooks {
  void (*construct)(NxBase* base, const void* description, void* element) = nullptr;
  void (*destruct)(NxBase* base, const void* description, void* element) = nullptr;
  void (*assign)(NxBase* base, const void* description, void* to, const void* from) = nullptr;
  void (*copy)(NxBase* base, const void* description, void* to, const void* from) = nullptr;
};
// The process-wide hook table; set it at start-up only.
NX_EXPORT NxSetCanonicHooks& NxGetSetCanonicHooks();

// Walks a set by index: 0 to count-1 are elements, count is the end. It
// speaks the iterator interface of the basic containers, with the set's
// own results: a move past either end gives ERR_NX_RANGE, and there is no
// associated basic container (the set is none).
class NX_EXPORT NxSetIterator : public NxBasicIterator {
 public:
  NxSetIterator(NxSet* set, u32 index) : _pSet(set), index_(index) {}
  NxSetIterator(const NxSetIterator&) = default;
  NxSetIterator& operator=(const NxSetIterator&) = default;
  ~NxSetIterator() override;

  // The moves give 0 when an element exists at the new index, else
  // ERR_NX_RANGE (the index has moved anyway).
  int Next() override;
  int Prev() override;
  int Reset() override;
  void* Current() const override;
  // Whether the count is below the index (past End).
  int NotDone() const override;
  int Advance(int n) override;
  // The absolute difference of the two indexes. REQUIRES: both walk this
  // iterator's set.
  int Difference(NxBasicIterator* a, NxBasicIterator* b) override;
  // A copy the caller deletes; null without memory.
  NxBasicIterator* Clone() const override;
  // The element's memory, as Current (the set has no nodes of its own).
  NxBasicNode* CurrentNode() const override;
  // Always null.
  NxBasicContainer* AssociatedContainer() const override;
  // Enter and leave the set's own section.
  void BeginCriticalSection(const char* caller) const override;
  void EndCriticalSection() const override;

  u32 Index() const { return index_; }

 private:
  NxSet* _pSet;
  u32 index_;
};

class NX_EXPORT NxSet : public NxMTObj {
 public:
  // A set without element list.
  NxSet(u32 accessMethod, NxBase* base);
  NxSet(const NxSet& other);
  ~NxSet() override;
  // Takes the other set's fields and elements; a set of another element
  // size is refused (see AssignFrom).
  NxSet& operator=(const NxSet& other);

  // A new set of the registered type typeName + kind word ("CSet", "LSet",
  // "HSet"): a set of base values or of non-persistent class objects. Null
  // for a kind without a word, no dictionary, an unknown type or one of
  // another kind. The caller owns the set.
  static NxSet* Make(NxBase* base, const NxString& typeName, NxSetType kind);

  // The set's own type and its element type: the no-class identifier for a
  // plain set; typed and canonic sets name their descriptions.
  virtual const NxClassIdentifier& GetClassIdentifier() const;
  virtual const NxClassIdentifier& GetDescIdentifier() const;

  virtual int baseInsert(void* element);
  virtual int Delete(int shrink);
  virtual int Seek(int offset, NxSeekMode mode);
  virtual int baseAppend(void* element);
  virtual int baseGet(void* element);
  virtual int baseUnget(void* element);
  virtual int basePut(void* element);
  virtual int Clear();
  virtual u32 GetNum() const;
  virtual u32 GetElemSize() const;
  virtual u32 GetCurrentPos() const;
  virtual void SetExpectedNum(u32 n);
  virtual u32 GetExpectedNum() const;
  virtual void* Element(u32 index) const;
  virtual void* AppendElement();
  virtual int Sort(NxSetCompare compare);
  virtual int Search(void* key, u32& position, NxSetCompare compare);
  virtual int SortedInsert(void* element, int duplicates, NxSetCompare compare);
  virtual NxSetIterator Begin();
  virtual NxSetIterator End();
  virtual int Assign(NxBase* base);
  virtual u32 GetAccMethod() const;
  virtual NxSetType GetSetType() const;
  virtual NxBase* GetBase() const;
  // The description of the set's own type in its base's dictionary, as a
  // set meta type; null without base or for a type the dictionary does not
  // know (every plain set).
  virtual NxMetaSet* GetMetaType();

  int NumericSeek(int offset, NxSeekMode mode, u32& position);
  // Takes the element functions of the meta type's function record, the
  // canonic marker where it has none: 1 for a null meta type, else 0.
  int SetupForType(NxMetaType* type);
  // Takes the element functions of a base type from the type manager
  // (the base's, else the default): 1 for an unknown type id; none for
  // object ids and class ids, which are copied as raw bytes.
  int SetupForType(char typeId);
  // The list's capacity in elements.
  int SetMemorySize(u32 capacity);
  u32 GetMemorySize() const;
  // The element list itself (null for a set without one), for the calls
  // that hand all elements on at once.
  NxLList* GetList() const { return list_; }

  // Replaces this set's fields and elements by the other's: 0, or
  // ERR_NX_ILLEGAL_PARAMETER (nothing changed) when the element sizes
  // differ, or the first append error.
  int AssignFrom(const NxSet& other);

  // The element functions (see NxSetCompare).
  NxSetConstructor constructorFunc = nullptr;
  NxSetDestructor destructorFunc = nullptr;
  NxSetAssignment assignmentFunc = nullptr;
  NxSetCopy copyFunc = nullptr;
  NxSetCompare compareFunc = nullptr;

 protected:
  // A set with an element list of `capacity` elements.
  NxSet(u16 elementSize, u32 accessMethod, NxBase* base, int expected);
  // A set over an element list that the derived set keeps in its own
  // storage, made after this part: only its address is taken here. The
  // derived set's destructor empties the set and sets list_ to null, so
  // that this part neither walks nor deletes the list.
  NxSet(NxLList* list, u32 accessMethod, NxBase* base, int expected);

  // The compare to use: the given one, the set's, the type manager's.
  bool HasCompare(NxSetCompare given) const;
  int CompareElements(NxSetCompare given, const void* a, const void* b) const;
  void DestroyElement(void* element);
  void CopyElement(void* to, const void* from);
  void AssignElement(void* to, const void* from);
  void CopyFields(const NxSet& other);
  // Inserts a copy of the element before list position `at`; a null
  // element is constructed in place. ERR_NX_OVERFLOW when no room can be
  // made. REQUIRES: list_ and the set's critical section.
  int InsertAt(u32 at, void* element);

  u32 accessMethod_;
  NxBase* base_;
  u32 expectedNum_ = 0;
  u32 position_ = 0;
  u32 count_ = 0;
  NxLList* list_ = nullptr;  // owned
  // The type manager's compare of a base type set up by type id.
  NxTypeCmpFunc typeCompare_ = nullptr;
  u16 typeSize_ = 0;
};

class NX_EXPORT NxCSet : public NxSet {
 public:
  NxCSet(u16 elementSize, u32 accessMethod, NxBase* base, int expected)
      : NxSet(elementSize, accessMethod, base, expected) {}
  NxCSet(const NxCSet& other) = default;
  NxCSet& operator=(const NxCSet& other) {
    NxSet::operator=(other);
    return *this;
  }
  ~NxCSet() override;
  NxSetType GetSetType() const override;

 protected:
  // Over a list the derived set holds (see NxSet).
  NxCSet(NxLList* list, u32 accessMethod, NxBase* base, int expected)
      : NxSet(list, accessMethod, base, expected) {}
};

class NX_EXPORT NxLSet : public NxSet {
 public:
  NxLSet(u16 elementSize, u32 accessMethod, NxBase* base, int expected)
      : NxSet(elementSize, accessMethod, base, expected) {}
  NxLSet(const NxLSet& other) = default;
  NxLSet& operator=(const NxLSet& other) {
    NxSet::operator=(other);
    return *this;
  }
  ~NxLSet() override;
  NxSetType GetSetType() const override;

 protected:
  // Over a list the derived set holds (see NxSet).
  NxLSet(NxLList* list, u32 accessMethod, NxBase* base, int expected)
      : NxSet(list, accessMethod, base, expected) {}
};

// Takes hash parameters but keeps its elements in list order.
class NX_EXPORT NxHSet : public NxLSet {
 public:
  NxHSet(u16 elementSize, u32 accessMethod, NxBase* base, int expected, int* result)
      : NxLSet(elementSize, accessMethod, base, expected) {
    if (result != nullptr) *result = 0;
  }
  NxHSet(const NxHSet& other) = default;
  NxHSet& operator=(const NxHSet& other) {
    NxSet::operator=(other);
    return *this;
  }
  ~NxHSet() override;
  NxSetType GetSetType() const override;

 protected:
  // Over a list the derived set holds (see NxSet).
  NxHSet(NxLList* list, u32 accessMethod, NxBase* base, int expected)
      : NxLSet(list, accessMethod, base, expected) {}
};

// Sets of NxString values.
class NX_EXPORT NxStringCSet : public NxCSet {
 public:
  explicit NxStringCSet(NxBase* base = nullptr);
  NxStringCSet(const NxStringCSet& other) = default;
  NxStringCSet& operator=(const NxStringCSet& other) = default;
  ~NxStringCSet() override;
  // Whether an element equals s as a whole.
  bool FindString(const NxString& s) const;
  // Deletes the object when it is not null: 0.
  static int DestroyObject(void* object);
};

class NX_EXPORT NxStringLSet : public NxLSet {
 public:
  explicit NxStringLSet(NxBase* base = nullptr);
  NxStringLSet(const NxStringLSet& other) = default;
  NxStringLSet& operator=(const NxStringLSet& other) = default;
  ~NxStringLSet() override;
  bool FindString(const NxString& s) const;
  static int DestroyObject(void* object);
};

#endif  // NX_INC_NXSET_H_
