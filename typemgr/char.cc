// NxChar: one character with its code set and language.
#include "inc/nxchar.h"

#include <cctype>
#include <cstring>

#include "inc/nxcodeset.h"
#include "inc/nxlngcxt.h"
#include "inc/nxordering.h"
#include "inc/nxstring.h"
#include "inc/nxuniprop.h"
#include "typemgr/string_internal.h"

using nxstring_internal::ReadChar;
using nxstring_internal::Width;
using nxstring_internal::WriteChar;

namespace {

// Represents one character either as a value of its own or as a place in a text buffer; GetValue
// and the assignments work on whichever of the two is set. Constructors that take a code set
// replace the default markers with the language context's defaults, and MapTo converts between
// code sets. Classification rests on the order value from GetOrder, case on the code set's Unicode
// properties, and Compare passes both characters to NxStrCmp.
u8 Default8(u8 codeSet) {
  return codeSet == NxSTRING_DEFAULT_CODESET ? NxLanguageContext::GetDefault8CodeSet() : codeSet;
}
u8 Default16(u8 codeSet) {
  return codeSet == NxSTRING_DEFAULT_CODESET ? NxLanguageContext::GetDefault16CodeSet() : codeSet;
}
u8 DefaultLanguage(u8 language) {
  return language == NxSTRING_DEFAULT_LANGUAGE ? NxLanguageContext::GetDefaultLanguage()
                                               : language;
}

}  // namespace

// Refers to the caller's buffer without copying, so the buffer must outlive this object. The const
// is cast away because assignments write through the place. Format 255 is replaced by 1.
NxChar::NxChar(const char* place, u8 codeSet, u8 language, u8 format)
    : _pPlace(const_cast<char*>(place)), _nValue(0), _nCodeSet(Default8(codeSet)),
      _nLanguage(DefaultLanguage(language)), _nFormat(format == 255 ? 1 : format) {}

// The offset counts bytes, not characters, from the start of the string's buffer. The place is
// only good while the string keeps that buffer.
NxChar::NxChar(NxString& s, int offset)
    : _pPlace(const_cast<char*>(s.StrGet()) + offset), _nValue(0), _nCodeSet(s.GetCodeSet()),
      _nLanguage(s.GetLanguage()), _nFormat(1) {}

// The cast to u8 stops sign extension where char is signed: byte 0xE9 becomes 0x00E9, not 0xFFE9.
NxChar::NxChar(char c, u8 codeSet, u8 language)
    : _pPlace(nullptr), _nValue(static_cast<u8>(c)), _nCodeSet(Default8(codeSet)),
      _nLanguage(DefaultLanguage(language)), _nFormat(1) {}

NxChar::NxChar(unsigned short c, u8 codeSet, u8 language)
    : _pPlace(nullptr), _nValue(0), _nCodeSet(Default16(codeSet)),
      _nLanguage(DefaultLanguage(language)), _nFormat(1) {
  // In a one-byte code set only the low byte is kept, so 0x0141 becomes 0x41.
  _nValue = Width(_nCodeSet) == 1 ? static_cast<u8>(c) : c;
}

// Reads the value out of the other's buffer and leaves the place null, so the copy stays valid
// when the buffer changes and assigning to it does not alter the text.
NxChar::NxChar(const NxChar& other)
    : _pPlace(nullptr), _nValue(other.GetValue()), _nCodeSet(other._nCodeSet),
      _nLanguage(DefaultLanguage(other._nLanguage)), _nFormat(1) {}

u16 NxChar::GetValue() const {
  const int w = Width(_nCodeSet);
  if (_pPlace) return ReadChar(_pPlace, w, _nFormat);
  return w == 1 ? static_cast<u8>(_nValue) : _nValue;
}

NxChar& NxChar::operator=(char c) {
  if (_pPlace) {
    *_pPlace = c;
  } else {
    _nValue = static_cast<u8>(c);
  }
  return *this;
}

NxChar& NxChar::operator=(unsigned short c) {
  if (_pPlace) {
    WriteChar(_pPlace, 2, _nFormat, c);
  } else {
    _nValue = c;
  }
  return *this;
}

NxChar& NxChar::operator=(const NxChar& other) {
  if (&other == this) return *this;
  if (_pPlace) {
    // A character with a place keeps its own code set and language, so the other character is
    // converted before it is written into the text. Without a place, the branch below takes over
    // the other's value, code set and language instead.
    const NxChar mapped = other.MapTo(_nCodeSet);
    WriteChar(_pPlace, Width(_nCodeSet), _nFormat, mapped.GetValue());
  } else {
    _nValue = other.GetValue();
    _nCodeSet = other._nCodeSet;
    _nLanguage = other._nLanguage;
    _nFormat = other._pPlace ? 1 : other._nFormat;
  }
  return *this;
}

NxChar NxChar::MapTo(u8 target) const {
  // A target of NxCODESET_NONE means no conversion: the result keeps both the value and the
  // present code set.
  if (target == NxCODESET_NONE || target == _nCodeSet) return NxChar(*this);
  const u8 source = nxstring_internal::Resolve(_nCodeSet);
  const u16 c = NxLanguageContext::QueryCodeSet(target)->MapFrom(GetValue(), source);
  return NxChar(static_cast<unsigned short>(c), target, _nLanguage);
}

// The classification functions below compare this number with the NxORD_ bases, so it must come
// from an ordering table wherever one exists. The Unicode code set needs a table of its own,
// because the fallback calls this method again on the Unicode counterpart.
u16 NxChar::GetOrder() const {
  const u8 codeSet = nxstring_internal::Resolve(_nCodeSet);
  NxOrderingTable* table = NxLanguageContext::QueryCodeSet(codeSet)->GetOrderingTable();
  const u16 c = GetValue();
  if (table == nullptr) {
    // Characters of code sets without ordering sort as their Unicode
    // counterparts.
    return NxChar(static_cast<unsigned short>(c), codeSet, _nLanguage)
        .MapTo(NxCODESET_UNICODE)
        .GetOrder();
  }
  NxOrdering* entry = table->GetOrdering(c);
  // A character without an entry in the table sorts by its own code.
  return entry ? entry->value : c;
}

int NxChar::IsHan() const { return (GetOrder() & NxORD_HANMASK) != 0; }

int NxChar::IsAlpha() const {
  // The ranges are half-open and adjoin: an order equal to NxORD_LETTERBASE is a letter and not a
  // digit, and one equal to NxORD_HANBASE is no longer a letter.
  const u16 o = GetOrder();
  return o >= NxORD_LETTERBASE && o < NxORD_HANBASE;
}

int NxChar::IsDigit() const {
  const u16 o = GetOrder();
  return o >= NxORD_DIGITBASE && o < NxORD_LETTERBASE;
}

int NxChar::IsSymbol() const {
  const u16 o = GetOrder();
  return o >= NxORD_SYMBOLBASE && o < NxORD_DIGITBASE;
}

int NxChar::IsSpace() const { return GetOrder() < NxORD_SYMBOLBASE; }

namespace {

// The case counterpart of c (upper or lower), held in c's code set; a
// counterpart that the code set cannot hold leaves c unchanged.
NxChar CaseCounterpart(const NxChar& c, bool upper, NxStringIterator* it) {
  // Without a code set there are no Unicode properties to ask, so the C library maps the byte by
  // the current C locale. The value is passed as 0 to 255 because toupper and tolower do not
  // accept other negative values than EOF.
  if (c.GetCodeSet() == NxCODESET_NONE) {
    const int byte = static_cast<u8>(c.GetValue());
    const int mapped = upper ? std::toupper(byte) : std::tolower(byte);
    return NxChar(static_cast<char>(mapped), NxCODESET_NONE, c.GetLanguage());
  }
  NxUnicodeProps* props = NxLanguageContext::QueryCodeSet(c.GetCodeSet())
                              ->GetUnicodeProps(c.GetValue(), c.GetLanguage());
  // Missing properties and a stored counterpart of 0 both mean that there is no other case.
  const u16 counterpart = props ? (upper ? props->upper : props->lower) : 0;
  if (counterpart == 0) return NxChar(c);
  NxChar result =
      NxChar(static_cast<unsigned short>(counterpart), NxCODESET_UNICODE, c.GetLanguage())
          .MapTo(c.GetCodeSet());
  if (result.GetValue() == NxCHAR_UNDEFINED && counterpart != NxCHAR_UNDEFINED) {
    return NxChar(c);
  }
  // props cannot be null here, since a null one gave counterpart 0 and returned above. The
  // iterator receives a pointer into the properties, not a copy, and only for upper case.
  if (upper && it != nullptr && props->upperExpansion.GetCount() > 0) {
    it->SetOverflow(&props->upperExpansion, NxSTRING_DEFAULT_CODESET);
  }
  return result;
}

}  // namespace

NxChar NxChar::ToLower(NxStringIterator* it) const { return CaseCounterpart(*this, false, it); }

NxChar NxChar::ToUpper(NxStringIterator* it) const { return CaseCounterpart(*this, true, it); }

int NxChar::Compare(const NxChar& other, u16 op) const {
  if (op == NxCMP_DEFAULT) op = NxLanguageContext::GetDefaultCmpOp();
  // The zeroed buffers leave zero bytes after a one- or two-byte character, so each holds a
  // terminated string of one character.
  char a[4] = {0, 0, 0, 0};
  char b[4] = {0, 0, 0, 0};
  WriteChar(a, Width(_nCodeSet), 1, GetValue());
  WriteChar(b, Width(other._nCodeSet), 1, other.GetValue());
  return NxStrCmp(_nCodeSet, _nLanguage, a, other._nCodeSet, other._nLanguage, b, op, 1, 1,
                  nullptr);
}

// Placeholders of the code-set-aware multibyte string functions.
char* NxMBStrCpy(u8, char*, const char*) { return nullptr; }
int NxMBStrLen(u8, const char*) { return 0; }
int NxMBStrCmp(u8, const char*, const char*) { return 0; }
char* NxMBStrNCpy(u8, char*, const char*, unsigned long) { return nullptr; }
int NxMBStrNCmp(u8, const char*, const char*, unsigned long) { return 0; }
int NxMBStrToI(u8, const char*) { return 0; }
long NxMBStrToL(u8, const char*, char**, int) { return 0; }
long long NxMBStrToLL(u8, const char*, char**, int) { return 0; }
char* NxMBStrInc(u8, const char*) { return nullptr; }
char* NxMBStrDec(u8, const char*, const char*) { return nullptr; }
int NxMBStrIdx(u8, const char*, int) { return 0; }
unsigned NxMBStrNext(u8, const char*) { return 0; }
unsigned NxMBStrPrev(u8, const char*, const char*) { return 0; }
