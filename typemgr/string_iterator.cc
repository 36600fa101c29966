// NxStringIterator: stepping a text by character and by collation order.
#include <cstdlib>
#include <cstring>

#include "inc/nxcodeset.h"
#include "inc/nxlngcxt.h"
#include "inc/nxordering.h"
#include "inc/nxstring.h"
#include "typemgr/string_internal.h"

using nxstring_internal::ReadChar;
using nxstring_internal::Width;
using nxstring_internal::WriteChar;

namespace {

// Script of a character without ordering entry.
constexpr u8 kScriptWithoutEntry = 20;
// Order values above this keep the script unchanged.
constexpr u16 kLargestScriptedOrder = 65519;
// Format of in-memory strings (host order).
constexpr u8 kMemoryFormat = 8;

u8 DefaultLanguage(u8 language) {
  return language == NxSTRING_DEFAULT_LANGUAGE ? NxLanguageContext::GetDefaultLanguage()
                                               : language;
}

}  // namespace

// Borrows text without copying it, so the text must stay in place while the iterator reads it.
// Format 255 is taken as 1, which ReadChar reads in host order.
void NxStringIterator::Init(const char* text, u8 codeSet, u8 language, u8 format) {
  _pCodeSet = NxLanguageContext::QueryCodeSet(codeSet);
  _nCodeSet = codeSet;
  _nLanguage = DefaultLanguage(language);
  _nScript = _pCodeSet->GetScript(_nLanguage);
  _nExpansionCodeSet = 0;
  _nExpansionIndex = 0;
  _nFormat = format == 255 ? 1 : format;
  _bOwnsBuffer = 0;
  _pPosition = const_cast<char*>(text);
  _pExpansion = nullptr;
  _pOwnedBuffer = nullptr;
}

NxStringIterator::NxStringIterator()
    : _pCodeSet(NxLanguageContext::QueryCodeSet(NxCODESET_NONE)), _nCodeSet(0), _nLanguage(0),
      _nScript(0), _nExpansionCodeSet(0), _nExpansionIndex(0), _nFormat(1), _bOwnsBuffer(0),
      _pPosition(nullptr), _pExpansion(nullptr), _pOwnedBuffer(nullptr) {}

NxStringIterator::NxStringIterator(NxString& s) {
  Init(s.StrGet(), s.GetCodeSet(), s.GetLanguage(), kMemoryFormat);
}

NxStringIterator::NxStringIterator(const char* text, u8 codeSet, u8 language, u8 format) {
  Init(text,
       codeSet == NxSTRING_DEFAULT_CODESET ? NxLanguageContext::GetDefault8CodeSet() : codeSet,
       language, format);
}

NxStringIterator::NxStringIterator(unsigned short* text, u8 codeSet, u8 language, u8 format) {
  Init(reinterpret_cast<const char*>(text),
       codeSet == NxSTRING_DEFAULT_CODESET ? NxLanguageContext::GetDefault16CodeSet() : codeSet,
       language, format);
}

NxStringIterator::NxStringIterator(NxChar& c) {
  // Four zeroed bytes hold one character of one or two bytes and a zero character after it, so the
  // walk ends after that character. When the allocation fails, the position stays null and the
  // iterator starts at its end.
  char* buffer = static_cast<char*>(std::calloc(4, 1));
  Init(buffer, c.GetCodeSet(), c.GetLanguage(), 1);
  if (buffer != nullptr) {
    WriteChar(buffer, Width(_nCodeSet), 1, c.GetValue());
    _bOwnsBuffer = 1;
    _pOwnedBuffer = buffer;
  }
}

// The copy shares the position but not the ownership, so the buffer is freed once. A copy of an
// iterator built from an NxChar, the result of a postfix step included, is valid only while the
// original holds its buffer.
NxStringIterator::NxStringIterator(const NxStringIterator& other)
    : _pCodeSet(other._pCodeSet), _nCodeSet(other._nCodeSet), _nLanguage(other._nLanguage),
      _nScript(other._nScript), _nExpansionCodeSet(other._nExpansionCodeSet),
      _nExpansionIndex(other._nExpansionIndex), _nFormat(other._nFormat), _bOwnsBuffer(0),
      _pPosition(other._pPosition), _pExpansion(other._pExpansion), _pOwnedBuffer(nullptr) {}

NxStringIterator& NxStringIterator::operator=(const NxStringIterator& other) {
  // Without this test an iterator that owns its buffer would free it and then copy back a null
  // position.
  if (&other == this) return *this;
  if (_bOwnsBuffer) Destroy();
  _pCodeSet = other._pCodeSet;
  _nCodeSet = other._nCodeSet;
  _nLanguage = other._nLanguage;
  _nScript = other._nScript;
  _nExpansionCodeSet = other._nExpansionCodeSet;
  _nExpansionIndex = other._nExpansionIndex;
  _nFormat = other._nFormat;
  _bOwnsBuffer = 0;
  _pPosition = other._pPosition;
  _pExpansion = other._pExpansion;
  _pOwnedBuffer = nullptr;
  return *this;
}

NxStringIterator::~NxStringIterator() {
  if (_bOwnsBuffer) Destroy();
}

void NxStringIterator::Destroy() {
  if (_bOwnsBuffer) std::free(_pOwnedBuffer);
  _bOwnsBuffer = 0;
  _pOwnedBuffer = nullptr;
  _pPosition = nullptr;
}

int NxStringIterator::HasPendingExpansion() const {
  return _pExpansion != nullptr && _nExpansionIndex < static_cast<int>(_pExpansion->GetCount());
}

u16 NxStringIterator::ReadAt(const char* p) const {
  return p ? ReadChar(p, Width(_nCodeSet), _nFormat) : 0;
}

// Stays on the character while its expansion has unread entries, because operator* moves through
// those by itself. With two entries, the step between the two reads does nothing; the step after
// the second read drops the list and moves the position on.
NxStringIterator& NxStringIterator::operator++() {
  if (HasPendingExpansion()) return *this;
  _pExpansion = nullptr;
  _nExpansionIndex = 0;
  if (_pPosition) _pPosition += Width(_nCodeSet);
  return *this;
}

NxStringIterator NxStringIterator::operator++(int) {
  NxStringIterator before(*this);
  ++*this;
  return before;
}

// Moves the position only and leaves a pending expansion as it is. Nothing marks the start of the
// text, so the caller must not step back from its first character.
NxStringIterator& NxStringIterator::operator--() {
  if (_pPosition) _pPosition -= Width(_nCodeSet);
  return *this;
}

NxStringIterator NxStringIterator::operator--(int) {
  NxStringIterator before(*this);
  --*this;
  return before;
}

NxStringIterator& NxStringIterator::Step(u16 forward) { return forward ? ++*this : --*this; }

int NxStringIterator::IsEOS() const {
  return (_pPosition == nullptr || ReadAt(_pPosition) == 0) && !HasPendingExpansion();
}

// Reading an expansion entry uses it up: a second read without a step gives the next entry.
// Outside an expansion, repeated reads give the same character.
NxChar NxStringIterator::operator*() {
  if (HasPendingExpansion()) {
    const u16 e = _pExpansion->At(static_cast<u32>(_nExpansionIndex++));
    return NxChar(static_cast<unsigned short>(e), _nExpansionCodeSet, _nLanguage);
  }
  if (_pPosition == nullptr) return NxChar(static_cast<unsigned short>(0), _nCodeSet, _nLanguage);
  return NxChar(_pPosition, _nCodeSet, _nLanguage, _nFormat);
}

// Keeps the pointer, not a copy, so the list must outlive the reading of its entries.
void NxStringIterator::SetOverflow(NxWCharList* list, u8 codeSet) {
  _pExpansion = list;
  _nExpansionIndex = 0;
  _nExpansionCodeSet = codeSet == NxSTRING_DEFAULT_CODESET ? _nCodeSet : codeSet;
}

u16 NxStringIterator::NextOrderFromExpansion() {
  const u16 e = _pExpansion->At(static_cast<u32>(_nExpansionIndex++));
  // Entries in the ordering code set are order values already; others are characters and get their
  // order through NxChar.
  const u16 order =
      _nExpansionCodeSet == NxCODESET_ORDERING
          ? e
          : NxChar(static_cast<unsigned short>(e), _nExpansionCodeSet, _nLanguage).GetOrder();
  if (!HasPendingExpansion()) {
    // The character that caused the expansion is done.
    _pExpansion = nullptr;
    _nExpansionIndex = 0;
    if (_pPosition) _pPosition += Width(_nCodeSet);
  }
  return order;
}

// Answers the order value at the position and moves past what it used, so callers do not step with
// ++ in between. At the end of the text the answer is 0 and the position stays put, so further
// calls answer 0 again.
u16 NxStringIterator::GetNextOrder(u16 setScript) {
  if (_pPosition == nullptr) return 0;
  if (_nCodeSet == NxCODESET_ORDERING) {
    // The text holds order values, low byte first.
    const u16 order = static_cast<u16>(static_cast<u8>(_pPosition[0]) |
                                       (static_cast<u8>(_pPosition[1]) << 8));
    if (order != 0) _pPosition += 2;
    return order;
  }
  if (HasPendingExpansion()) return NextOrderFromExpansion();

  NxOrderingTable* table = _pCodeSet->GetOrderingTable();
  const bool viaUnicode = table == nullptr;
  // A code set without an ordering table uses the Unicode one; read then maps characters to
  // Unicode before the lookup, and leaves 0 unmapped so that the end of the text is still seen.
  if (viaUnicode) table = NxLanguageContext::QueryCodeSet(NxCODESET_UNICODE)->GetOrderingTable();
  auto read = [&](const char* p) -> u16 {
    const u16 c = ReadAt(p);
    return viaUnicode && c != 0 ? nxstring_internal::MapChar(c, _nCodeSet, NxCODESET_UNICODE)
                                : c;
  };
  const int w = Width(_nCodeSet);

  const u16 c = read(_pPosition);
  if (c == 0) return 0;
  NxOrdering* entry = table ? table->GetOrdering(c) : nullptr;
  if (entry == nullptr) {
    _pPosition += w;
    if (setScript && c != NxString::GetAsterisk() && c != NxString::GetQuestion() &&
        c <= kLargestScriptedOrder) {
      _nScript = kScriptWithoutEntry;
    }
    return c;
  }
  if (entry->hasLanguages) {
    NxLanguage* language = NxLanguageContext::QueryLanguage(_nLanguage);
    if (language != nullptr && language->variantSwitch) {
      for (u32 i = 0; i < entry->languages.GetCount(); ++i) {
        if (entry->languages.At(i) == language) {
          entry = entry->languageEntries.At(i);
          break;
        }
      }
    }
  }
  // Contractions: a following character that the entry lists takes over.
  while (entry->hasContractions) {
    const u16 next = read(_pPosition + w);
    if (next == 0) break;
    NxOrdering* follower = nullptr;
    for (u32 i = 0; i < entry->contractionChars.GetCount(); ++i) {
      if (entry->contractionChars.At(i) == next) {
        follower = entry->contractionEntries.At(i);
        break;
      }
    }
    if (follower == nullptr) break;
    entry = follower;
    // The position moves onto the character just taken in, so only that one remains to be stepped
    // over below. In a one-byte text where the entry of 'c' lists 'h', it goes from 0 to 1 here
    // and to 2 at the end.
    _pPosition += w;
  }
  if (setScript) {
    _nScript = entry->script ? entry->script->id : _pCodeSet->GetScript(_nLanguage);
  }
  // The entry's own value comes first and its expansion after it, while the position waits. An
  // entry with two expansion values thus answers three calls, and NextOrderFromExpansion moves the
  // position on during the third.
  if (entry->hasExpansion && entry->expansion.GetCount() > 0) {
    SetOverflow(&entry->expansion, NxCODESET_ORDERING);
  } else {
    _pPosition += w;
  }
  return entry->value;
}

// Answers the bytes written without the closing zero character. A null end means no bound, so the
// target must then have room for the whole result.
int NxStringIterator::Transform(NxStringIterator& target, NxCharOperation& op, const char* end) {
  const int w = Width(target._nCodeSet);
  const char* start = target._pPosition;
  while (!IsEOS()) {
    // Leaves room for this character and the zero character. With one-byte characters and ten
    // bytes up to end, at most nine are written and the tenth takes the zero.
    if (end != nullptr && target._pPosition + 2 * w > end) break;
    // op gets the iterator as well, so it can queue further characters with SetOverflow; the step
    // below then stays on this character until they are read.
    NxChar result = op(**this, this);
    NxChar place(target._pPosition, target._nCodeSet, target._nLanguage, target._nFormat);
    place = result;
    ++target;
    ++*this;
  }
  WriteChar(target._pPosition, w, target._nFormat, 0);
  return static_cast<int>(target._pPosition - start);
}

void NxStringIterator::Transform(NxStringIterator& target, NxCharOperation& op) {
  Transform(target, op, nullptr);
}
