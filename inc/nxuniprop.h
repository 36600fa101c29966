// Unicode case properties: one process-wide table of 256-character pages
// holding, for each cased Latin letter of pages 0x00 and 0x01, its upper-
// and lower-case counterparts, the characters that follow its upper case
// (upper case of 'ß' is "SS") and its language-specific variants.
//
// Built when the library is loaded, read-only afterwards.
#ifndef NX_INC_NXUNIPROP_H_
#define NX_INC_NXUNIPROP_H_

#include "inc/nxexport.h"
#include "inc/nxordering.h"
#include "sys/nxplatform.h"

class NxUniPropTable;

// Properties of one character. Owns the records of its language list.
class NX_EXPORT NxUnicodeProps {
 public:
  // Empty lists; upper and lower 0.
  NxUnicodeProps();
  // Records properties of character c in table: becomes c's record unless
  // c has one (then the caller destroys it), gives upper its lower-case
  // counterpart c, and adds a variant for a non-zero language (upper case
  // languageUpper followed by extra) or, without language, extra after the
  // upper case.
  NxUnicodeProps(NxUniPropTable* table, u16 upper, u16 c, u8 language, u16 languageUpper,
                 u16 extra);
  ~NxUnicodeProps();
  NxUnicodeProps(const NxUnicodeProps&) = delete;
  NxUnicodeProps& operator=(const NxUnicodeProps&) = delete;

  // The record for a language: the variant of the first listed language
  // with that id, else this record.
  NxUnicodeProps* GetLanguageProps(u8 language);

  NxWCharList reservedChars;  // always empty
  u16 upper = 0;              // upper-case counterpart; 0 when none
  NxWCharList upperExpansion;
  u16 lower = 0;              // lower-case counterpart; 0 when none
  NxLanguageList languages;
  NxUnicodePropsList languageProps;  // record i applies for language i
};

// 256 records by low byte. Owns them.
class NX_EXPORT NxUniPropPage {
 public:
  NxUniPropPage();
  virtual ~NxUniPropPage();
  NxUniPropPage(const NxUniPropPage&) = delete;
  NxUniPropPage& operator=(const NxUniPropPage&) = delete;

  NxUnicodeProps* records[256];
};

// 256 pages by high byte. Owns them.
class NX_EXPORT NxUniPropTable {
 public:
  // Builds the built-in content (needs the built-in languages registered).
  NxUniPropTable();
  virtual ~NxUniPropTable();
  NxUniPropTable(const NxUniPropTable&) = delete;
  NxUniPropTable& operator=(const NxUniPropTable&) = delete;

  // The record of a Unicode value, or null.
  NxUnicodeProps* GetProps(u16 c) const {
    NxUniPropPage* page = _pages[c >> 8];
    return page ? page->records[c & 0xFF] : nullptr;
  }

  // The page of c, created when missing.
  NxUniPropPage* GetOrCreatePage(u16 c);

 private:
  NxUniPropPage* _pages[256];
};

// The process-wide table.
extern NX_EXPORT NxUniPropTable* NxPROPTAB_UNICODE;

#endif  // NX_INC_NXUNIPROP_H_
