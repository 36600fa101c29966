// Code sets and mapping tables.
#include "inc/nxcodeset.h"

#include "inc/nxlngcxt.h"
#include "inc/nxuniprop.h"

// Keeps the destructor of the base class in this source file, apart from the tables derived from
// it.
NxMappingTable::~NxMappingTable() = default;

NxSimpleMappingTable::NxSimpleMappingTable() {
  // Until Build runs, each byte reads as undefined, so a blank table can be looked up without a
  // special case.
  for (u16& e : _entries) e = NxCHAR_UNDEFINED;
}

NxSimpleMappingTable::NxSimpleMappingTable(const u16* values, NxDoubleMappingTable* reverse) {
  Build(values, reverse);
}

void NxSimpleMappingTable::Build(const u16* values, NxDoubleMappingTable* reverse) {
  // Ascending order: a Unicode value that several bytes map to maps back to
  // the highest of them.
  for (int b = 0; b < 256; ++b) {
    const u16 u = values[b];
    _entries[b] = u;
    // The high byte of u picks the page and the low byte the slot: u = 0x20AC for b = 0x80 puts
    // 0x80 into slot 0xAC of page 0x20.
    reverse->GetOrCreatePage(static_cast<u8>(u >> 8))->GetTable()->Set(static_cast<u8>(u),
                                                                        static_cast<u16>(b));
  }
}

NxDoubleMappingTable::NxDoubleMappingTable() {
  // A null page means that no character with this high byte is mapped. The destructor relies on it
  // too, since deleting null does nothing.
  for (NxMapping*& p : _pages) p = nullptr;
}

NxDoubleMappingTable::~NxDoubleMappingTable() {
  for (NxMapping* p : _pages) delete p;
}

NxMapping* NxDoubleMappingTable::GetOrCreatePage(u8 high) {
  // Pages are made on demand and belong to this table, so a returned pointer is good only as long
  // as the table lives.
  if (!_pages[high]) _pages[high] = new NxMapping;
  return _pages[high];
}

NxCodeSet::NxCodeSet(const char* /*name*/, u8 id, const NxScript* script,
                     NxMappingTable* toUnicode, NxMappingTable* fromUnicode,
                     NxOrderingTable* ordering)
    : _script(script), _toUnicode(toUnicode), _fromUnicode(fromUnicode), _ordering(ordering),
      _id(id) {
  // The member initialisers have run by now, so _id is already set when the registry uses it as
  // its index. A second code set with the same id takes over the slot.
  NxLanguageContext::InstallCodeSet(this);
}

NxCodeSet::~NxCodeSet() = default;

u8 NxCodeSet::GetScript(u8 /*script*/) const { return _script ? _script->id : NxSCRIPT_NONE; }

u16 NxCodeSet::MapFrom(u16 c, u8 source) const {
  // Has to come first: a value above 0xFF would otherwise be cut by an 8-bit table, although
  // nothing needs mapping.
  if (source == _id) return c;
  if (source == NxCODESET_ORDERING) return 0;
  if (source != NxCODESET_UNICODE) {
    // An id without code set, and None, act as the native code set.
    NxCodeSet* from = source == NxCODESET_NONE
                          ? NxLanguageContext::QueryCodeSet(NxLanguageContext::GetNativeCodeSet())
                          : NxLanguageContext::QueryCodeSet(source);
    // From here on c counts as Unicode. A source without a table leaves c as it is.
    if (from->_toUnicode) c = from->_toUnicode->Lookup(c);
  }
  if (_id == NxCODESET_UNICODE || !_fromUnicode) return c;
  // Unicode is the pivot between two 8-bit sets: 0x80 of CP_1252 becomes 0x20AC above and 0xA4
  // here for ISO8859_15.
  return _fromUnicode->Lookup(c);
}

NxUnicodeProps* NxCodeSet::GetUnicodeProps(u16 c, u8 language) const {
  if (_id != NxCODESET_UNICODE) {
    c = NxLanguageContext::QueryCodeSet(NxCODESET_UNICODE)->MapFrom(c, _id);
  }
  NxUnicodeProps* props = NxPROPTAB_UNICODE ? NxPROPTAB_UNICODE->GetProps(c) : nullptr;
  // The result is null without a property table or without properties for c, so callers have to
  // test it.
  return props ? props->GetLanguageProps(language) : nullptr;
}

NxNoCodeSet::NxNoCodeSet()
    : NxCodeSet("None", NxCODESET_NONE, nullptr, nullptr, nullptr, nullptr) {}

u8 NxNoCodeSet::GetScript(u8 /*script*/) const { return NxSCRIPT_NONE; }

u16 NxNoCodeSet::MapFrom(u16 c, u8 /*source*/) const { return c; }

NxOrderCodeSet::NxOrderCodeSet()
    : NxCodeSet("Ordering", NxCODESET_ORDERING, nullptr, nullptr, nullptr, nullptr) {}

// Drops the top bit of the argument: 0x94 gives script 0x14.
u8 NxOrderCodeSet::GetScript(u8 script) const { return script & 0x7F; }

u16 NxOrderCodeSet::MapFrom(u16 c, u8 /*source*/) const { return c; }
