// Unicode case properties and their built-in content.
#include "inc/nxuniprop.h"

#include "inc/nxlngcxt.h"

NxUniPropTable* NxPROPTAB_UNICODE = nullptr;

NxUnicodeProps::NxUnicodeProps() = default;

NxUnicodeProps::NxUnicodeProps(NxUniPropTable* table, u16 upperCase, u16 c, u8 language,
                               u16 languageUpper, u16 extra)
    : upper(upperCase) {
  NxUnicodeProps*& slot = table->GetOrCreatePage(c)->records[c & 0xFF];
  if (!slot) slot = this;
  if (language != NxLANG_NONE) {
    // The variant is built while c already has its record, so it stays
    // unregistered and belongs to this record.
    auto* variant = new NxUnicodeProps(table, languageUpper, c, NxLANG_NONE, 0, extra);
    languages.Append(NxLanguageContext::QueryLanguage(language));
    languageProps.Append(variant);
  } else if (extra != 0) {
    upperExpansion.Append(extra);
    return;
  }
  if (upperCase != c) {
    NxUnicodeProps*& upperSlot = table->GetOrCreatePage(upperCase)->records[upperCase & 0xFF];
    if (!upperSlot) {
      upperSlot = new NxUnicodeProps;
      upperSlot->lower = c;
    }
  } else {
    lower = c;
  }
}

NxUnicodeProps::~NxUnicodeProps() {
  for (u32 i = 0; i < languageProps.GetCount(); ++i) delete languageProps.At(i);
}

NxUnicodeProps* NxUnicodeProps::GetLanguageProps(u8 language) {
  for (u32 i = 0; i < languages.GetCount() && i < languageProps.GetCount(); ++i) {
    const NxLanguage* l = languages.At(i);
    if (l && l->id == language) return languageProps.At(i);
  }
  return this;
}

NxUniPropPage::NxUniPropPage() {
  for (NxUnicodeProps*& r : records) r = nullptr;
}

NxUniPropPage::~NxUniPropPage() {
  for (NxUnicodeProps* r : records) delete r;
}

NxUniPropTable::~NxUniPropTable() {
  for (NxUniPropPage* p : _pages) delete p;
}

NxUniPropPage* NxUniPropTable::GetOrCreatePage(u16 c) {
  NxUniPropPage*& page = _pages[c >> 8];
  if (!page) page = new NxUniPropPage;
  return page;
}

namespace {

// Records one character; a record that did not become the character's own
// (the character had one already) is dropped.
void Add(NxUniPropTable* table, u16 upper, u16 c, u8 language = NxLANG_NONE,
         u16 languageUpper = 0, u16 extra = 0) {
  auto* props = new NxUnicodeProps(table, upper, c, language, languageUpper, extra);
  if (table->GetProps(c) != props) delete props;
}

// (first upper + step * i, first lower + step * i) for i = 0 .. count - 1.
void AddRun(NxUniPropTable* table, u16 upper, u16 lower, int count, int step) {
  for (int i = 0; i < count; ++i) {
    Add(table, static_cast<u16>(upper + step * i), static_cast<u16>(lower + step * i));
  }
}

}  // namespace

NxUniPropTable::NxUniPropTable() {
  for (NxUniPropPage*& p : _pages) p = nullptr;
  // The order matters: a character keeps the first record given for it.
  AddRun(this, 0x0041, 0x0061, 26, 1);
  AddRun(this, 0x00C0, 0x00E0, 4, 1);
  Add(this, 0x00C4, 0x00E4, NxLANG_GERMAN, 0x0041, 0x0045);
  Add(this, 0x00C5, 0x00E5);
  AddRun(this, 0x00C6, 0x00E6, 16, 1);
  Add(this, 0x00D6, 0x00F6, NxLANG_GERMAN, 0x004F, 0x0045);
  AddRun(this, 0x00D8, 0x00F8, 4, 1);
  Add(this, 0x00DC, 0x00FC, NxLANG_GERMAN, 0x0055, 0x0045);
  Add(this, 0x00DD, 0x00FD);
  Add(this, 0x00DE, 0x00FE);
  // Upper case of sharp s is "SS".
  Add(this, 0x0053, 0x00DF, NxLANG_NONE, 0x0053, 0x0053);
  AddRun(this, 0x0100, 0x0101, 24, 2);
  Add(this, 0x0130, 0x0069);  // only the capital dotted I gets a record
  Add(this, 0x0049, 0x0131);
  AddRun(this, 0x0132, 0x0133, 3, 2);
  AddRun(this, 0x0139, 0x013A, 8, 2);
  AddRun(this, 0x014A, 0x014B, 23, 2);
  Add(this, 0x0178, 0x00FF);
  AddRun(this, 0x0179, 0x017A, 3, 2);
  Add(this, 0x0053, 0x017F);
  // The title-case forms of the digraphs have no record.
  AddRun(this, 0x01C4, 0x01C6, 3, 3);
  AddRun(this, 0x01E4, 0x01E5, 3, 2);
  Add(this, 0x01F1, 0x01F3);
  Add(this, 0x01F4, 0x01F5);
  Add(this, 0x01FC, 0x01FD);
}
