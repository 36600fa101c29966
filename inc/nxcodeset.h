// Code sets and their mapping tables.
//
// A code set translates single characters between itself and any other code
// set by way of Unicode. The built-in code sets and their tables are built
// when the library is loaded and live until process exit; callers reach
// them through NxLanguageContext::QueryCodeSet and never create or destroy
// them. Read-only after start-up, so any number of threads may use them.
#ifndef NX_INC_NXCODESET_H_
#define NX_INC_NXCODESET_H_

#include "inc/nxexport.h"
#include "inc/nxstrdef.h"
#include "sys/nxplatform.h"

class NxScript;
class NxOrderingTable;
class NxUnicodeProps;

// A character-to-character table.
class NX_EXPORT NxMappingTable {
 public:
  virtual u16 Lookup(u16 c) = 0;
  virtual ~NxMappingTable();
};

class NxDoubleMappingTable;

// 256 entries, indexed by the low byte of a character. A code set's
// byte -> Unicode table.
class NX_EXPORT NxSimpleMappingTable : public NxMappingTable {
 public:
  // Every entry NxCHAR_UNDEFINED.
  NxSimpleMappingTable();
  // Entry b := values[b] for b = 0 .. 255, and reverse gets value -> b for
  // each of them (a later byte overwrites an earlier one).
  NxSimpleMappingTable(const u16* values, NxDoubleMappingTable* reverse);

  u16 Lookup(u16 c) override { return _entries[c & 0xFF]; }

  // Sets the entry of one byte.
  void Set(u8 b, u16 value) { _entries[b] = value; }

 private:
  friend class NxI18nTableBuilder;
  void Build(const u16* values, NxDoubleMappingTable* reverse);

  u16 _entries[256];
};

// One page of a two-level table. Owns its table.
class NX_EXPORT NxMapping {
 public:
  NxMapping() = default;
  NxMapping(const NxMapping&) = delete;
  NxMapping& operator=(const NxMapping&) = delete;

  u16 Lookup(u16 c) { return _table.Lookup(c); }
  NxSimpleMappingTable* GetTable() { return &_table; }

 private:
  NxSimpleMappingTable _table;
};

// 256 pages, indexed by the high byte of a Unicode value, created as they
// are needed. A code set's Unicode -> byte table. Owns its pages.
class NX_EXPORT NxDoubleMappingTable : public NxMappingTable {
 public:
  NxDoubleMappingTable();
  ~NxDoubleMappingTable() override;
  NxDoubleMappingTable(const NxDoubleMappingTable&) = delete;
  NxDoubleMappingTable& operator=(const NxDoubleMappingTable&) = delete;

  u16 Lookup(u16 c) override {
    NxMapping* page = _pages[c >> 8];
    return page ? page->Lookup(c) : NxCHAR_UNDEFINED;
  }

  // The page of a high byte, created (all entries undefined) when missing.
  NxMapping* GetOrCreatePage(u8 high);
  // The page of a high byte, or null.
  const NxMapping* GetPage(u8 high) const { return _pages[high]; }

 private:
  NxMapping* _pages[256];
};

// A code set. Does not own its tables.
class NX_EXPORT NxCodeSet {
 public:
  // Stores the fields and registers the code set in the slot of its id
  // (NxLanguageContext::InstallCodeSet), replacing what was there. The name
  // is not kept. The tables must live as long as the code set.
  NxCodeSet(const char* name, u8 id, const NxScript* script, NxMappingTable* toUnicode,
            NxMappingTable* fromUnicode, NxOrderingTable* ordering);

  // The id of the code set's script (0 without script); the argument is
  // only read by the Ordering code set.
  virtual u8 GetScript(u8 script) const;
  // Character c of code set `source` expressed in this code set. Never
  // fails: an unmappable character comes out as NxCHAR_UNDEFINED.
  virtual u16 MapFrom(u16 c, u8 source) const;
  virtual ~NxCodeSet();

  NxCodeSet(const NxCodeSet&) = delete;
  NxCodeSet& operator=(const NxCodeSet&) = delete;

  // Case properties of character c of this code set for a language, or
  // null when the character has none.
  NxUnicodeProps* GetUnicodeProps(u16 c, u8 language) const;

  u8 GetId() const { return _id; }
  const NxScript* GetScriptObject() const { return _script; }
  NxMappingTable* GetToUnicodeTable() const { return _toUnicode; }
  NxMappingTable* GetFromUnicodeTable() const { return _fromUnicode; }
  // The collation ordering, or null when the code set sorts through Unicode.
  NxOrderingTable* GetOrderingTable() const { return _ordering; }

 private:
  const NxScript* _script;
  NxMappingTable* _toUnicode;
  NxMappingTable* _fromUnicode;
  NxOrderingTable* _ordering;
  u8 _id;
};

// Code set 0, "None": no conversion.
class NX_EXPORT NxNoCodeSet : public NxCodeSet {
 public:
  NxNoCodeSet();
  u8 GetScript(u8 script) const override;
  u16 MapFrom(u16 c, u8 source) const override;
};

// Code set 254, "Ordering": its characters are collation order values.
class NX_EXPORT NxOrderCodeSet : public NxCodeSet {
 public:
  NxOrderCodeSet();
  u8 GetScript(u8 script) const override;
  u16 MapFrom(u16 c, u8 source) const override;
};

#endif  // NX_INC_NXCODESET_H_
