// Collation orderings: the ordering entry of a character (its order value
// with contractions, expansions and language variants), the tables that
// give each character its entry, and the small lists they are built from.
//
// The built-in entries and tables are built when the library is loaded and
// only read afterwards; callers read the public fields of an entry.
#ifndef NX_INC_NXORDERING_H_
#define NX_INC_NXORDERING_H_

#include "inc/nxexport.h"
#include "inc/nxstrdef.h"
#include "inc/tools/nxvarray.h"
#include "sys/nxplatform.h"

class NxScript;
class NxLanguage;
class NxOrdering;
class NxUnicodeProps;
class NxSimpleOrderingTable;

// An NxCList of elements of type T with typed access. Not thread-safe; the
// built-in lists are read-only after start-up.
template <typename T>
class NxFixedElementList : public NxCList {
 public:
  NxFixedElementList() : NxCList(sizeof(T), 0, nullptr) {}

  // The element at index; REQUIRES: index < GetCount().
  T At(u32 index) const {
    return *static_cast<const T*>(const_cast<NxFixedElementList*>(this)->Element(index));
  }
  // Appends one element; ERR_NXC_FULL when the list cannot grow.
  int Append(T element) { return Insert(GetCount(), &element); }
};

// Characters or order values (u16). The variadic constructor takes its
// arguments up to the first 0; a first argument of 0 gives an empty list.
class NX_EXPORT NxWCharList : public NxFixedElementList<u16> {
 public:
  NxWCharList() = default;
  explicit NxWCharList(u16 first, ...);
};

// Ordering entries (not owned); arguments up to the first null.
class NX_EXPORT NxOrderingList : public NxFixedElementList<NxOrdering*> {
 public:
  NxOrderingList() = default;
  explicit NxOrderingList(NxOrdering* first, ...);
};

// Languages (not owned); arguments up to the first null.
class NX_EXPORT NxLanguageList : public NxFixedElementList<NxLanguage*> {
 public:
  NxLanguageList() = default;
  explicit NxLanguageList(NxLanguage* first, ...);
};

// Unicode property records; arguments up to the first null.
class NX_EXPORT NxUnicodePropsList : public NxFixedElementList<NxUnicodeProps*> {
 public:
  NxUnicodePropsList() = default;
  explicit NxUnicodePropsList(NxUnicodeProps* first, ...);
};

// The ordering entry of one character. Owns its lists (copies of what it
// was built from), not the entries they point to.
class NX_EXPORT NxOrdering {
 public:
  // Lists passed in stay with the caller; a non-null list is copied and
  // sets its flag. contractionEntries and languageEntries go with
  // contractionChars and languages and are read only when those are given.
  NxOrdering(u16 value, NxWCharList* contractionChars, NxOrderingList* contractionEntries,
             NxWCharList* expansion, NxLanguageList* languages, NxOrderingList* languageEntries,
             NxScript* script);
  // A page entry of a two-level table.
  explicit NxOrdering(NxSimpleOrderingTable* pageTable);

  NxOrdering(const NxOrdering&) = delete;
  NxOrdering& operator=(const NxOrdering&) = delete;

  // Script of the character; null: the code set's script applies.
  NxScript* script = nullptr;
  // Only in page entries of a two-level table.
  NxSimpleOrderingTable* pageTable = nullptr;
  // Entry i applies when contraction character i follows.
  NxOrderingList contractionEntries;
  // Languages with a variant of this entry; entry i replaces this one for
  // language i.
  NxLanguageList languages;
  NxOrderingList languageEntries;
  u16 value = 0;
  // Further order values that follow this one.
  NxWCharList expansion;
  NxWCharList contractionChars;
  u16 hasContractions = 0;
  u16 hasLanguages = 0;
  u16 hasExpansion = 0;
};

// Gives every character its ordering entry.
class NX_EXPORT NxOrderingTable {
 public:
  // Copies 256 entry pointers (all null when entries is null).
  explicit NxOrderingTable(NxOrdering* const* entries);
  virtual NxOrdering* GetOrdering(u16 c) = 0;
  virtual ~NxOrderingTable();

  NxOrderingTable(const NxOrderingTable&) = delete;
  NxOrderingTable& operator=(const NxOrderingTable&) = delete;

 protected:
  friend class NxI18nTableBuilder;
  NxOrdering* _entries[256];
};

// Entry by the low byte of the character: the table of an 8-bit code set
// and a page of the Unicode table.
class NX_EXPORT NxSimpleOrderingTable : public NxOrderingTable {
 public:
  explicit NxSimpleOrderingTable(NxOrdering* const* entries) : NxOrderingTable(entries) {}
  NxOrdering* GetOrdering(u16 c) override { return _entries[c & 0xFF]; }
};

// Page entries by the high byte, each with its page table.
class NX_EXPORT NxDoubleOrderingTable : public NxOrderingTable {
 public:
  explicit NxDoubleOrderingTable(NxOrdering* const* pages) : NxOrderingTable(pages) {}
  NxOrdering* GetOrdering(u16 c) override {
    NxOrdering* page = _entries[c >> 8];
    return page && page->pageTable ? page->pageTable->GetOrdering(c) : nullptr;
  }
};

// The Unicode ordering (pages 0x00, 0x01, 0x02, 0x20 and 0x21).
extern NX_EXPORT NxDoubleOrderingTable* NxORDTAB_UNICODE;

#endif  // NX_INC_NXORDERING_H_
