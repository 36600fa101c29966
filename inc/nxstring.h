// NxString, the string value of the whole system, with its collation
// iterator and comparison, code-set conversion, 16-bit and UTF-8 text
// helpers and the typed scanning wrappers.
//
// A string holds text in one code set (one byte per character up to code
// set 224, one host-order 16-bit unit above) and a language id that
// collation uses. The buffer is owned, allocated with the C allocator and
// exactly (length + 1) * width bytes after every edit; it never exceeds
// 65532 bytes. Strings are plain values and not synchronised: each thread
// works on its own.
#ifndef NX_INC_NXSTRING_H_
#define NX_INC_NXSTRING_H_

#include "inc/nxchar.h"
#include "inc/nxconst.h"
#include "inc/nxexport.h"
#include "inc/nxstrdef.h"
#include "sys/nxplatform.h"

class NxCodeSet;
class NxWCharList;

// The largest buffer of a string, zero character included.
inline constexpr u16 NxSTRING_MAX_BUFFER = 65532;
// Position result of Find when nothing matches.
inline constexpr u16 NxSTRING_NOT_FOUND = 0xFFFF;
// A count or length that means "up to the zero character".
inline constexpr u16 NxSTRING_MEASURE = 0xFFFF;

// BuildString modes.
inline constexpr u16 NxSTRING_OVERWRITE = 1;
inline constexpr u16 NxSTRING_INSERT = 2;
inline constexpr u16 NxSTRING_REBUILD = 3;

class NX_EXPORT NxString {
 public:
  NxString();
  NxString(u8 codeSet, u8 language);
  NxString(const char* text);
  NxString(const char* text, u16 n);
  NxString(const unsigned short* text);
  NxString(const unsigned short* text, u16 n);
  NxString(char c);
  NxString(unsigned char c);
  NxString(unsigned short c);
  NxString(short value);
  NxString(int value);
  NxString(unsigned int value);
  NxString(long long value);
  NxString(unsigned long long value);
  NxString(double value);
  NxString(const NxString& other);
  // A moved string that holds exactly its text hands its buffer over, the
  // bytes a copy would make; any other is copied. The moved string is left
  // empty, in its code set and language.
  NxString(NxString&& other) noexcept;
  ~NxString();

  NxString& operator=(const NxString& other);
  NxString& operator=(NxString&& other) noexcept;
  NxString& operator=(const char* text);
  NxString& operator=(const unsigned short* text);

  // Access and state.
  u16 Len() const;
  int IsEmpty() const;
  int operator!() const { return IsEmpty(); }
  // The text, or shared zero characters without buffer; never null.
  const char* StrGet() const;
  int NullLen() const { return GetCSSize(_nCodeSet); }
  // Character i (i = Len: the zero character) referring into this string;
  // otherwise, and for a string without buffer, a held zero character.
  NxChar operator[](int i);
  int IsNullValue() const;
  int SetNullValue();
  void Destroy();
  void d_deactivate() { Destroy(); }
  void Destruct(NxString& other);
  // Sets the allocated size and answers a new zero-filled buffer of that
  // many bytes, not yet attached (Attach takes it).
  char* Alloc(short size);
  // Frees the buffer and takes `buffer` (from Alloc) in its place.
  void Attach(char* buffer);

  u8 GetCodeSet() const { return _nCodeSet; }
  u8 GetLanguage() const { return _nLanguage; }
  void SetLanguage(u8 language) { _nLanguage = language; }
  u16 GetAllocSize() const { return _nAllocSize; }

  // Editing; positions and counts in characters.
  NxString& MakeString(const char* text, u8 codeSet, short length, u8 format);
  NxString& operator+=(const NxString& other);
  NxString& operator<<(const NxString& other) { return *this += other; }
  NxString& operator<<(const char* text);
  NxString& operator<<(const unsigned short* text);
  NxString& operator<<(char c);
  NxString& operator<<(int value);
  NxString& operator<<(short value);
  NxString& operator<<(unsigned int value);
  NxString& operator<<(long long value);
  NxString& operator<<(unsigned long long value);
  NxString& operator<<(double value);
  NxString& operator<<(float value) { return *this << static_cast<double>(value); }
  // One 16-bit character for a 16-bit string, else the decimal value.
  NxString& operator<<(unsigned short value);
  NxString& Insert(const NxString& s, u16 pos);
  NxString& Replace(const NxString& s, u16 pos);
  NxString& Cut(u16 pos, short count);
  NxString& LeftTrim();
  NxString& RightTrim();
  NxString& Trim();
  NxString& Expand(u16 n, char c);
  NxString& Expand(u16 n, unsigned short c);
  NxString& Fill(u16 n, char c);
  NxString& Fill(u16 n, unsigned short c);
  NxString Copy(u16 pos, short count) const;
  NxString Left(u16 n) const;
  NxString Right(u16 n) const;

  // The rebuild behind every edit (see string.cc).
  void BuildString(const char* source, u8 sourceCodeSet, u16 position, u16 sourceStart,
                   u16 sourceCount, u16 repeat, u16 mode, u8 format);

  // Text to numbers.
  int Strtol(int& result) const;
  int Strtoll(long long& result) const;
  int Atol(int& result) const;
  int Atoll(long long& result) const;
  operator int() const;
  operator short() const;
  operator long long() const;
  operator double() const;

  // Comparison and search.
  int Compare(const NxString& other, short maxLength, u16 op) const;
  int operator==(const NxString& other) const;
  int operator!=(const NxString& other) const;
  int operator<(const NxString& other) const { return Compare(other, -1, NxCMP_DEFAULT) < 0; }
  int operator<=(const NxString& other) const { return Compare(other, -1, NxCMP_DEFAULT) <= 0; }
  int operator>(const NxString& other) const { return Compare(other, -1, NxCMP_DEFAULT) > 0; }
  int operator>=(const NxString& other) const { return Compare(other, -1, NxCMP_DEFAULT) >= 0; }
  int EqualsIgnoreLanguage(const NxString& other) const;
  u16 Find(const NxString& pattern, u16 start, u16 op) const;
  u16 Find(char c, u16 start, u16 op) const;
  u16 Find(unsigned short c, u16 start, u16 op) const;
  u16 SubStringPos(const NxString& pattern, u16 op) const { return Find(pattern, 0, op); }
  NxString& ReplaceAll(const NxString& from, const NxString& to, u16 start);
  NxString& ReplaceAll(char from, char to, u16 start);
  NxString& ReplaceAll(unsigned short from, unsigned short to, u16 start);

  // Code set of the text.
  int SetCodeSetCode(u8 codeSet);
  void SetCodeSet(u8 codeSet);
  int MapToCodeSet(u8 codeSet);
  int CopyMapped(const NxString& source, u8 codeSet, short count);
  NxString& ToLower();
  NxString& ToUpper();
  NxString& Transform(NxCharOperation& op);

  // Process-wide defaults, kept by the language context.
  static u8 GetDefaultCodeSet();
  static u8 GetDefault8CodeSet();
  static u8 GetDefault16CodeSet();
  static u8 GetDefaultLanguage();
  static u16 GetDefaultCmpOp();
  static void SetDefaultCodeSet(u8 codeSet);
  static void SetDefaultLanguage(u8 language);
  static void SetDefaultCmpOp(u16 op);

  // Wildcard order values ('*', '?' and the backslash of ISO 8859-1 until
  // set otherwise); the setters take the first order value of c.
  static u16 GetAsterisk();
  static u16 GetQuestion();
  static u16 GetEscape();
  static int SetAsterisk(const NxChar& c);
  static int SetQuestion(const NxChar& c);
  static int SetEscape(const NxChar& c);

  static const NxString& EmptyString();
  // The first order value of c.
  static int SetAQE(const NxChar& c, u16& order);

 private:
  char* _pBuffer;    // owned; null without text
  u16 _nAllocSize;   // bytes of _pBuffer; 0 without buffer
  u8 _nCodeSet;
  u8 _nLanguage;     // NxLANG_NULL_STRING marks the null value
};

// The memory image of a string is part of the type manager's native format.
static_assert(sizeof(NxString) == 16, "NxString is 16 bytes in memory");

NX_EXPORT NxString operator+(const NxString& a, const NxString& b);

// The process-wide empty strings; destroyed at exit.
NX_EXPORT extern NxString __theEmptyString;
NX_EXPORT extern NxString emptyString;
// At least two zero bytes: the text of a string without buffer.
NX_EXPORT extern const char zeroString[4];

// Steps a text character by character and by collation order value. A
// plain value; it borrows the text unless it was made from one NxChar.
class NX_EXPORT NxStringIterator {
 public:
  NxStringIterator();
  explicit NxStringIterator(NxString& s);
  NxStringIterator(const char* text, u8 codeSet, u8 language, u8 format);
  NxStringIterator(unsigned short* text, u8 codeSet, u8 language, u8 format);
  explicit NxStringIterator(NxChar& c);
  NxStringIterator(const NxStringIterator& other);
  NxStringIterator& operator=(const NxStringIterator& other);
  ~NxStringIterator();

  NxStringIterator& operator++();
  NxStringIterator operator++(int);
  NxStringIterator& operator--();
  NxStringIterator operator--(int);
  NxStringIterator& Step(u16 forward);
  int operator==(const NxStringIterator& other) const { return _pPosition == other._pPosition; }
  int IsEOS() const;
  NxChar operator*();
  u16 GetNextOrder(u16 setScript);
  void SetOverflow(NxWCharList* list, u8 codeSet);
  void Transform(NxStringIterator& target, NxCharOperation& op);
  // Transform that stops before writing at or past `end` (null: no bound);
  // answers the bytes written before the zero character.
  int Transform(NxStringIterator& target, NxCharOperation& op, const char* end);
  void Destroy();

  const char* GetPosition() const { return _pPosition; }
  u8 GetScript() const { return _nScript; }
  u8 GetCodeSet() const { return _nCodeSet; }

 private:
  void Init(const char* text, u8 codeSet, u8 language, u8 format);
  int HasPendingExpansion() const;
  u16 ReadAt(const char* p) const;
  u16 NextOrderFromExpansion();

  NxCodeSet* _pCodeSet;
  u8 _nCodeSet;
  u8 _nLanguage;
  u8 _nScript;
  u8 _nExpansionCodeSet;
  i16 _nExpansionIndex;
  u8 _nFormat;
  u16 _bOwnsBuffer;
  char* _pPosition;
  NxWCharList* _pExpansion;  // not owned: lists of the code-set tables
  char* _pOwnedBuffer;       // the text made from one NxChar, when owned
};

// Collation comparison (negative, 0, positive); text2 is the pattern when
// wildcards are on; maxLength -1: no limit; out (with
// NxCMP_IGNOREWHITESPACE) receives the primary difference.
NX_EXPORT int NxStrCmp(u8 codeSet1, u8 language1, const char* text1, u8 codeSet2, u8 language2,
                       const char* text2, u16 op, short maxLength, u8 format, int* out);
// Byte comparison with null rules; n = 0: no limit.
NX_EXPORT int nxstrcmp(const char* a, const char* b, int n);
// The next item of a separator-delimited list (trimmed); ERR_NX_RANGE when
// none is left.
NX_EXPORT int NxSplitList(NxString& list, NxString& item, const NxString& separator,
                          u16& position);

// Raw code-set conversion of zero-terminated text.
NX_EXPORT int AllocMapped(u8 from, u8 to, char* text, char*& out);
NX_EXPORT int AllocMappedN(u8 from, u8 to, char* text, u16 count, char*& out, u16& outSize);

// Zero-terminated 16-bit text.
NX_EXPORT unsigned long NxWStrLen(const unsigned short* s);
NX_EXPORT unsigned short* NxWStrCpy(unsigned short* dst, const unsigned short* src);
NX_EXPORT unsigned short* NxWStrNCpy(unsigned short* dst, const unsigned short* src,
                                     unsigned long n);
NX_EXPORT int NxWStrCmp(const unsigned short* a, const unsigned short* b);
NX_EXPORT int NxWStrNCmp(const unsigned short* a, const unsigned short* b, unsigned long n);
NX_EXPORT unsigned short* NxWStrInc(const unsigned short* p);
NX_EXPORT unsigned short* NxWMemSet(unsigned short* p, unsigned short unit, unsigned long n);
NX_EXPORT int NxWStrToI(const unsigned short* s);
NX_EXPORT long NxWStrToL(const unsigned short* s);
NX_EXPORT long long NxWStrToLL(const unsigned short* s);

// UTF-8 (sequences of at most three bytes: characters up to U+FFFF).
NX_EXPORT int nx_mbtowc(unsigned short* out, const char* text, unsigned long n);
NX_EXPORT int nx_wctomb(char* out, unsigned short wc);
NX_EXPORT int nx_len4wc(unsigned short wc);
NX_EXPORT int NxMultiByte2WChar(unsigned short* out, const char* text, unsigned long n);
NX_EXPORT int NxWChar2MultiByte(char* out, unsigned short wc);
NX_EXPORT int NxMultiByteStr2WCharStr(unsigned short* out, int outMax, const char* text, int n);
NX_EXPORT int NxMBSLength(const NxString& s, u16 maxChars);
NX_EXPORT int NxString2NxMBS(const NxString& s, char* out, int outSize);
NX_EXPORT int NxMBS2NxString(const char* text, NxString& out, int n);
NX_EXPORT int NxMultiByteString2NxString(const char* text, NxString& out, int n);
NX_EXPORT int NxMultiByteString2NxString(const NxString& text, NxString& out);
// buffer null or size not positive: a new buffer (new[], the caller's).
NX_EXPORT int NxString2MultiByteString(const NxString& s, char*& buffer, int& size);

// Typed sscanf wrappers; each answers 0.
NX_EXPORT int MySscanf(const char* text, int textLength, const char* format, int size, char* out);
NX_EXPORT int MySscanf(const char* text, int textLength, const char* format, int size,
                       unsigned char* out);
NX_EXPORT int MySscanf(const char* text, int textLength, const char* format, int size, short* out);
NX_EXPORT int MySscanf(const char* text, int textLength, const char* format, int size,
                       unsigned short* out);
NX_EXPORT int MySscanf(const char* text, int textLength, const char* format, int size, int* out);
NX_EXPORT int MySscanf(const char* text, int textLength, const char* format, int size,
                       unsigned int* out);
NX_EXPORT int MySscanf(const char* text, int textLength, const char* format, int size,
                       long long* out);
NX_EXPORT int MySscanf(const char* text, int textLength, const char* format, int size,
                       unsigned long long* out);
NX_EXPORT int MySscanf(const char* text, int textLength, const char* format, int size, float* out);
NX_EXPORT int MySscanf(const char* text, int textLength, const char* format, int size,
                       double* out);
NX_EXPORT int MySscanf(const char* text, int textLength, const char* format, int size,
                       NxString* out);

// The format whose texts MySscanf for double reads as mantissa and
// exponent (default "ldexp(").
NX_EXPORT extern const char* pSpecialDoubleFmt;

#endif  // NX_INC_NXSTRING_H_
