// One character with its code set and language, and the operations on
// single characters: collation order value, classification, case mapping,
// conversion into another code set and comparison by collation.
//
// A character either refers to a place inside some buffer (assignment
// writes through to it) or holds its value itself. Copies always hold.
// A plain value; a referring character follows the thread rules of the
// buffer it refers to.
#ifndef NX_INC_NXCHAR_H_
#define NX_INC_NXCHAR_H_

#include "inc/nxexport.h"
#include "inc/nxstrdef.h"
#include "sys/nxplatform.h"

class NxString;
class NxStringIterator;

class NX_EXPORT NxChar {
 public:
  // Code set 255: the default 8-bit code set (for the unsigned short form
  // the default 16-bit one); language 255: the default language.
  // Refers to place; format 2 reads a 16-bit character big-endian, 255
  // counts as 1.
  NxChar(const char* place, u8 codeSet, u8 language, u8 format);
  // Refers to byte `offset` of s's text, in s's code set and language.
  NxChar(NxString& s, int offset);
  NxChar(char c, u8 codeSet, u8 language);
  // Holds the low byte of c for an 8-bit code set, else the whole unit.
  NxChar(unsigned short c, u8 codeSet, u8 language);
  NxChar(const NxChar& other);

  // Writes c at the place or into the value; code set and language stay.
  NxChar& operator=(char c);
  // Writes c as one 16-bit unit (in the character's format at a place).
  NxChar& operator=(unsigned short c);
  // Referring: other converted into this code set and written at the place.
  // Holding: takes other's character, code set, language and format.
  NxChar& operator=(const NxChar& other);

  // A held copy in code set `target` (0 or the own code set: unchanged).
  NxChar MapTo(u8 target) const;
  // The collation order value.
  u16 GetOrder() const;
  int IsHan() const;
  int IsAlpha() const;
  int IsDigit() const;
  int IsSymbol() const;
  int IsSpace() const;
  // Case counterparts (held). ToUpper queues the further characters of an
  // upper case made of several letters ("SS" for the sharp s) on `it` when
  // given. A character whose counterpart the code set lacks stays as it is.
  NxChar ToLower(NxStringIterator* it) const;
  NxChar ToUpper(NxStringIterator* it) const;
  // Collation comparison of the two one-character texts; op 0xFFFF is the
  // language context's default compare operation.
  int Compare(const NxChar& other, u16 op) const;

  // The character's value: one byte, or one 16-bit unit in host order.
  u16 GetValue() const;
  u8 GetCodeSet() const { return _nCodeSet; }
  u8 GetLanguage() const { return _nLanguage; }
  u8 GetFormat() const { return _nFormat; }
  const char* GetPlace() const { return _pPlace; }

  // Comparison by the default compare operation: != gives the comparison
  // value itself, the others 1 or 0.
  int operator!=(const NxChar& other) const { return Compare(other, 0xFFFF); }
  int operator==(const NxChar& other) const { return Compare(other, 0xFFFF) == 0; }
  int operator<(const NxChar& other) const { return Compare(other, 0xFFFF) < 0; }
  int operator>(const NxChar& other) const { return Compare(other, 0xFFFF) > 0; }
  int operator<=(const NxChar& other) const { return Compare(other, 0xFFFF) <= 0; }
  int operator>=(const NxChar& other) const { return Compare(other, 0xFFFF) >= 0; }
  int operator!=(char c) const { return *this != Of(c); }
  int operator==(char c) const { return *this == Of(c); }
  int operator<(char c) const { return *this < Of(c); }
  int operator>(char c) const { return *this > Of(c); }
  int operator<=(char c) const { return *this <= Of(c); }
  int operator>=(char c) const { return *this >= Of(c); }
  int operator!=(unsigned short c) const { return *this != Of(c); }
  int operator==(unsigned short c) const { return *this == Of(c); }
  int operator<(unsigned short c) const { return *this < Of(c); }
  int operator>(unsigned short c) const { return *this > Of(c); }
  int operator<=(unsigned short c) const { return *this <= Of(c); }
  int operator>=(unsigned short c) const { return *this >= Of(c); }

 private:
  static NxChar Of(char c) { return NxChar(c, NxSTRING_DEFAULT_CODESET, NxSTRING_DEFAULT_LANGUAGE); }
  static NxChar Of(unsigned short c) {
    return NxChar(c, NxSTRING_DEFAULT_CODESET, NxSTRING_DEFAULT_LANGUAGE);
  }

  char* _pPlace;  // null: the character is held in _nValue
  u16 _nValue;
  u8 _nCodeSet;
  u8 _nLanguage;
  u8 _nFormat;
};

static_assert(sizeof(NxChar) == 16, "NxChar is a pointer and five small fields");

// An operation applied to every character of a string (Transform).
class NX_EXPORT NxCharOperation {
 public:
  virtual NxChar operator()(const NxChar& c, NxStringIterator* it) = 0;
  virtual ~NxCharOperation() = default;
};

class NX_EXPORT NxCharToLower : public NxCharOperation {
 public:
  NxChar operator()(const NxChar& c, NxStringIterator* it) override { return c.ToLower(it); }
};

class NX_EXPORT NxCharToUpper : public NxCharOperation {
 public:
  NxChar operator()(const NxChar& c, NxStringIterator* it) override { return c.ToUpper(it); }
};

// Code-set-aware multibyte string functions. Placeholders: each does
// nothing and answers 0.
NX_EXTERN_C char* NxMBStrCpy(u8 codeSet, char* dst, const char* src);
NX_EXTERN_C int NxMBStrLen(u8 codeSet, const char* s);
NX_EXTERN_C int NxMBStrCmp(u8 codeSet, const char* a, const char* b);
NX_EXTERN_C char* NxMBStrNCpy(u8 codeSet, char* dst, const char* src, unsigned long n);
NX_EXTERN_C int NxMBStrNCmp(u8 codeSet, const char* a, const char* b, unsigned long n);
NX_EXTERN_C int NxMBStrToI(u8 codeSet, const char* s);
NX_EXTERN_C long NxMBStrToL(u8 codeSet, const char* s, char** end, int base);
NX_EXTERN_C long long NxMBStrToLL(u8 codeSet, const char* s, char** end, int base);
NX_EXTERN_C char* NxMBStrInc(u8 codeSet, const char* s);
NX_EXTERN_C char* NxMBStrDec(u8 codeSet, const char* start, const char* s);
NX_EXTERN_C int NxMBStrIdx(u8 codeSet, const char* s, int index);
NX_EXTERN_C unsigned NxMBStrNext(u8 codeSet, const char* s);
NX_EXTERN_C unsigned NxMBStrPrev(u8 codeSet, const char* start, const char* s);

#endif  // NX_INC_NXCHAR_H_
