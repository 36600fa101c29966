// The type manager: one descriptor of 27 slots per base type, two tables of
// descriptors indexed by type id, and NxTypeMgr, the dispatcher through which
// the rest of the system stores, loads, sizes, compares, hashes, translates,
// creates and bounds every base value.
#ifndef NX_INC_NXTYPMGR_H_
#define NX_INC_NXTYPMGR_H_

#include "inc/nxconst.h"
#include "inc/nxerror.h"
#include "inc/nxexport.h"
#include "inc/nxidxbounds.h"
#include "sys/nxplatform.h"

class MemFile;
class NxString;
class NxTypeConvertData;

// Type-manager result codes (also in the error header).
#ifndef ERR_NX_NOT_IMPL
#define ERR_NX_NOT_IMPL (-2999)
#endif
#ifndef WRN_NX_NO_SUCH_VALUE
#define WRN_NX_NO_SUCH_VALUE 2091
#endif
#ifndef WRN_NX_UNCOMPARABLE
#define WRN_NX_UNCOMPARABLE 2101
#endif

// Type ids. Stored in every class description: changing them breaks every
// existing database.
constexpr char Nx1B_T = 0;
constexpr char NxCHAR_T = 0;
constexpr char Nx2B_T = 1;
constexpr char NxSHORT_T = 1;
constexpr char Nx4B_T = 2;
constexpr char NxLONG_T = 2;
constexpr char NxDOUBLE_T = 3;
constexpr char NxFLOAT_T = 4;
constexpr char NxU2B_T = 5;
constexpr char NxWORD_T = 5;
constexpr char NxU4B_T = 6;
constexpr char NxDWORD_T = 6;
constexpr char NxINT_T = 7;
constexpr char NxUNSIGNED_T = 8;
constexpr char NxENUM_T = 9;
constexpr char NxU1B_T = 10;
constexpr char NxBYTE_T = 10;
constexpr char NxTYPEID_T = 10;
constexpr char NxSTRING_T = 11;
constexpr char NxDATE_T = 12;
constexpr char NxTIME_T = 13;
constexpr char NxBLOCKID_T = 14;
constexpr char NxOBJID_T = 15;
constexpr char NxCLID_T = 16;
constexpr char NxODREG_T = 16;
constexpr char NxREF_T = 17;
constexpr char NxBLOB_T = 18;
constexpr char NxDATIME_T = 19;
constexpr char NxISTRING_T = 20;
constexpr char NxCASEISTRING_T = 21;
constexpr char D_DATE_T = 22;
constexpr char D_TIME_T = 23;
constexpr char D_TIMESTAMP_T = 24;
constexpr char D_INTERVAL_T = 25;
constexpr char NxINT64_T = 26;
constexpr char NxBOOLEAN_T = 27;
constexpr char NxNULL_1B_T = 28;
constexpr char NxNULL_CHAR_T = 28;
constexpr char NxNULL_U1B_T = 29;
constexpr char NxNULL_UCHAR_T = 29;
constexpr char NxNULL_2B_T = 30;
constexpr char NxNULL_SHORT_T = 30;
constexpr char NxNULL_U2B_T = 31;
constexpr char NxNULL_USHORT_T = 31;
constexpr char NxNULL_INT_T = 32;
constexpr char NxNULL_UNSIGNED_T = 33;
constexpr char NxNULL_4B_T = 34;
constexpr char NxNULL_LONG_T = 34;
constexpr char NxNULL_U4B_T = 35;
constexpr char NxNULL_ULONG_T = 35;
constexpr char NxNULL_FLOAT_T = 36;
constexpr char NxNULL_DOUBLE_T = 37;
constexpr char NxNULL_NXINT64_T = 38;
constexpr char NxSEAL_T = 39;
constexpr char NxDATIME_N_T = 40;
constexpr char NxTIMESPAN_T = 41;
constexpr char Nx8B_T = 42;
constexpr char NxU8B_T = 43;
constexpr char NxPTR_T = 43;
constexpr char NxNULL_8B_T = 44;
constexpr char NxNULL_U8B_T = 45;
constexpr char NxRES_T = 46;
// Ids 100 to 127 are the user type area; every dispatch maps them to the
// illegal type.
constexpr char NxUSERTYPAREA = 100;
constexpr char NxNULL_T = 100;

// Number of entries of the current table (ids 0 to 46) and of the old one
// (ids 0 to 27).
constexpr u32 NX_TYPE_COUNT = 47;
constexpr u32 NX_OLD_TYPE_COUNT = 28;

// The newest factory number; every manager the kernel makes for itself uses it.
constexpr u32 NxRECENT_TMGR_VERSION = 5;

// Selectors of GetValue.
enum NxValueDesc : u8 {
  VALUE_NULL = 1,
  VALUE_MIN = 2,
  VALUE_ZERO = 50,
  VALUE_NEXT = 77,
  VALUE_NEXT_NO_WILDCARD = 78,
  VALUE_NOW = 79,
  VALUE_MAX = 99,
};

// Kinds of SupportsCapability.
enum NxTypeCapability : u16 {
  Nx_HAS_NULL_VALUES = 1,
  Nx_HAS_INCREMENT_ON_CREATE = 2,
  Nx_HAS_TIMESTAMP_ON_CREATE = 3,
};

// Format byte bits.
constexpr u8 NX_FORMAT_BIG_ENDIAN = 2;   // in the low four bits
constexpr u8 NX_FORMAT_RECORD = 1;       // the ordinary stored form of records
constexpr u8 NX_FORMAT_MEMORY = 8;       // a memory value, not a stored image
constexpr u8 NX_FORMAT_INDEX_KEY = 0x80; // index-key image (string types)

// The slot functions of a type descriptor. Every type function works on an
// array of count values; what a type function creates is freed with the same
// type's Delete and the same count.
using NxTypeCreateFunc = void* (*)(u32 count);
using NxTypeDeleteFunc = int (*)(void* values, u32 count);
using NxTypeStoreFunc = u32 (*)(void* target, const void* values, u8 format, u32 count);
using NxTypeLoadFunc = u32 (*)(void* values, const void* image, u8 format, u32 count);
using NxTypeNullSizeFunc = u32 (*)(u32 count);
using NxTypeSizeFunc = u32 (*)(const void* values, u8 sourceFormat, u8 targetFormat, u32 count);
using NxTypeMemFileSizeFunc = u32 (*)(MemFile* file, u8 format, u32 count);
using NxTypeCmpFunc = int (*)(u8 format, u32 length1, const void* values1, u32 length2,
                              const void* values2, u16 option, u32 count, int& warning);
using NxTypeEvalAndBoundFunc = float (*)(NxIdxBounds* keyRange, NxCmpOp& op, const void* value,
                                         u8 format, u32 count, NxIdxBounds* bounds);
using NxTypeHashFunc = u32 (*)(u8 format, u32 length, const void* values, u32 count,
                               int& warning);
using NxTypeConvertToFunc = NxTypeConvertData* (*)(const void* values, u32 count);
using NxTypeConvertFromFunc = void* (*)(NxTypeConvertData* strings, u32 count);
using NxTypeConstructorFunc = void (*)(void* values, u32 count, u32 reserved);
using NxTypeDestructorFunc = void (*)(void* values, u32 count, u32 reserved);
using NxTypeAssignmentFunc = void (*)(void* target, const void* source, u32 count,
                                      int broadcast);
using NxTypeCopyFunc = void (*)(void* target, const void* source, u32 count, int broadcast);
using NxTypeTranslateFunc = u32 (*)(void* target, u8 targetFormat, u32 targetLength,
                                    const void* source, u8 sourceFormat, u32 sourceLength,
                                    u32 count);
using NxTypeIsNullFunc = int (*)(const void* value);
using NxTypeSetNullFunc = int (*)(void* value);
using NxTypePrintFunc = NxString& (*)(NxString& out, const void* values, const char* format,
                                      u32 count);
using NxTypeScanFunc = void* (*)(void* values, NxString& in, const char* format, u32 count);
using NxTypeDefaultValueFunc = void* (*)(u32 count, int asNull);
using NxTypeGetValueFunc = int (*)(void* value, u32 length, u8 format, u8 selector);

// One type descriptor: 27 slots in this order (other parts of the system
// name the slots by number). Descriptors are process-wide static data shared
// by both tables; the print format and the compare, print and scan functions
// can be exchanged at start-up.
struct NxTypeDescriptor {
  const char* typeName;                      // 0
  const char* typeIdName;                    // 1
  NxTypeCreateFunc create;                   // 2
  NxTypeDeleteFunc del;                      // 3
  NxTypeStoreFunc store;                     // 4
  NxTypeLoadFunc load;                       // 5
  NxTypeNullSizeFunc nullSizeGet;            // 6
  NxTypeSizeFunc sizeGet;                    // 7
  NxTypeMemFileSizeFunc sizeGetFromMemFile;  // 8
  NxTypeCmpFunc compare;                     // 9
  NxTypeEvalAndBoundFunc evalAndBound;       // 10
  NxTypeHashFunc hash;                       // 11
  NxTypeConvertToFunc convertToNxString;     // 12
  NxTypeConvertFromFunc convertFromNxString; // 13
  NxTypeConstructorFunc constructor;         // 14
  NxTypeDestructorFunc destructor;           // 15
  NxTypeAssignmentFunc assignment;           // 16
  NxTypeCopyFunc copy;                       // 17
  NxTypeTranslateFunc translate;             // 18
  NxTypeIsNullFunc isNull;                   // 19
  NxTypeSetNullFunc setNull;                 // 20, null for types without a null value
  const char* printFormat;                   // 21
  NxTypePrintFunc printToNxString;           // 22
  NxTypeScanFunc scanFromNxString;           // 23
  u16 memSize;                               // 24
  u16 fixed;                                 // 24: 1 when every value has one stored size
  NxTypeDefaultValueFunc defaultValue;       // 25
  NxTypeGetValueFunc getValue;               // 26
};

// The dispatcher. One per open database, plus the process default; the
// factory number (from the database's root block) selects the table. Owns
// neither the table nor the descriptors. Dispatch reads only this object and
// static tables, so any number of threads may use one manager; SetFactory and
// the Exchange operations belong to start-up and opening.
//
// Every operation that takes a type id maps ids 100 to 127 to the illegal
// type, and so does every id the manager's table has no descriptor for
// (negative ids, 47 to 99, and 28 to 46 on the old table): ids read from
// stored data never index past a table.
class NX_EXPORT NxTypeMgr {
 public:
  explicit NxTypeMgr(u32 factory);

  void SetFactory(u32 factory);
  u16 Factory() const { return factory_; }
  // The table in use: NxNewtypetab or NxOldtypetab.
  NxTypeDescriptor* const* Table() const { return table_; }

  // Inline: the member reads of every load test their type ids.
  static bool IsValidType(char id) {
    const i8 v = static_cast<i8>(id);
    return (v >= 0 && v < static_cast<i8>(NX_TYPE_COUNT)) || v >= NxUSERTYPAREA;
  }

  void* Create(char id, u32 count) const;
  int Delete(char id, void* values, u32 count) const;
  void* DefaultValue(char id, u32 count, int asNull) const;
  u32 Store(char id, void* target, const void* values, u8 format, u32 count) const;
  u32 Load(char id, void* values, const void* image, u8 format, u32 count) const;
  // The stored length of count values. `values` may be null for the types
  // of fixed size only; for the others a null pointer answers
  // ERR_NX_ILLEGAL_PARAMETER (as a u32).
  u32 DiskLenGet(char id, const void* values, u8 targetFormat, u32 count,
                 u8 sourceFormat = NX_FORMAT_MEMORY) const;
  u32 DiskLenGetFromMemFile(char id, MemFile* file, u8 format, u32 count) const;
  u32 MemLenGet(char id, u32 count) const;
  u16 IsFixed(char id) const;

  int Cmp(char id, const void* values1, const void* values2, u16 option, u32 count,
          u8 format) const;
  int Cmp(char id, u32 length1, const void* values1, u32 length2, const void* values2,
          u16 option, u32 count, u8 format, int& warning) const;
  u32 Hash(char id, u32 length, const void* values, u32 count, u8 format, int& warning) const;
  u32 Translate(char id, void* target, u8 targetFormat, u32 targetLength, const void* source,
                u8 sourceFormat, u32 sourceLength, u32 count) const;

  NxTypeConvertData* ConvertTo(char id, const void* values, u32 count);
  void* ConvertFrom(char id, NxTypeConvertData* record, u32 count);

  NxTypeConstructorFunc ConstructorPtrGet(char id) const;
  NxTypeDestructorFunc DestructorPtrGet(char id) const;
  NxTypeAssignmentFunc AssignmentPtrGet(char id) const;
  NxTypeCopyFunc CopyPtrGet(char id) const;
  NxTypeStoreFunc StorePtrGet(char id) const;
  NxTypeLoadFunc LoadPtrGet(char id) const;
  NxTypeIsNullFunc IsNullPtrGet(char id) const;
  NxTypeSetNullFunc SetNullPtrGet(char id) const;
  NxTypeCmpFunc CmpFuncPtrGet(char id) const;
  // How the built-in compare function f orders one stored value, for
  // callers that compare such values inline: kNxPlainSigned and
  // kNxPlainUnsigned integers of `width` bytes in the format's byte order,
  // kNxPlainObjId the id's bytes 9 down to 4; kNxPlainNone (and width 0)
  // for every other function, an exchanged one included.
  enum NxPlainOrder : u8 { kNxPlainNone = 0, kNxPlainSigned, kNxPlainUnsigned, kNxPlainObjId };
  struct NxPlainCompare {
    NxPlainOrder order = kNxPlainNone;
    u8 width = 0;
  };
  static NxPlainCompare PlainCompareOf(NxTypeCmpFunc f);
  // The stored length of count values of the type at bytes, measured
  // within `available` bytes as its memory-file measure would from there
  // (a value running past them counts 65535). Needs no memory file and so
  // no position to move: readers of one shared record measure without a
  // lock. False for a type without such a measure (and for an exchanged
  // one): the caller measures through a memory file.
  static bool MeasureStored(const NxTypeDescriptor* type, const u8* bytes, u32 available,
                            u8 format, u32 count, u32& length);
  // Always null: callers use CmpFuncPtrGet.
  void* ComparePtrGet(char id) const;

  // base + index times the memory size; null when count is not 0 and index
  // is not below it.
  void* GetArrayElement(char id, void* base, u32 index, u32 count) const;

  // Each returns the current entry; a non-null argument replaces it in the
  // shared descriptor, for every manager of the process.
  const char* ExchangeFormat(char id, const char* format);
  NxTypeCmpFunc ExchangeNxTypeCmpFunc(char id, NxTypeCmpFunc func);
  NxTypePrintFunc ExchangePrintToNxStringFunc(char id, NxTypePrintFunc func);
  NxTypeScanFunc ExchangeScanFromNxStringFunc(char id, NxTypeScanFunc func);

  // Printing and scanning through slots 21 to 23. A null format means the
  // type's default format. PrintToNxString prints an array of 2 or more
  // (but a character array, which is one text) element by element and
  // appends the texts to out with "," between them; otherwise the type's
  // print function decides whether out is replaced or appended to.
  NxString& PrintToNxString(char id, NxString& out, void* value, const char* format,
                            unsigned n) const;
  // The value pointer; unchanged when the type scans nothing.
  void* ScanFromNxString(char id, void* value, NxString& text, const char* format,
                         unsigned n) const;
  // The text printed for null values, "{NULL}" at start-up; a text that
  // begins with it scans as null. Process-wide; set it at start-up only.
  static const NxString& GetNullPrintString();
  static void SetNullPrintString(const NxString& text);
  // One new string (the caller's, delete) holding the n values' texts,
  // each followed by a separator: the first character that no text holds.
  // Null when the type has no conversion.
  NxString* ConvertToNxStringOld(void* values, char id, unsigned n);
  // The values (free with Delete) read back from such a text, which is
  // consumed; null when the type has no conversion.
  void* ConvertFromNxStringOld(NxString* text, char id, unsigned n);

  float EvalAndBound(char id, NxIdxBounds* keyRange, NxCmpOp& op, const void* value, u8 format,
                     u32 count, NxIdxBounds* bounds, NxEvalData* evalData) const;

  u16 SupportsCapability(char id, u16 kind) const;
  u16 SupportsNullValue(char id) const;
  int IsNullValue(char id, const void* value) const;
  int DiskIsNullValue(char id, const void* image) const;
  int SetNullValue(char id, void* value);
  int GetValue(char id, void* value, u32 length, u8 format, u8 selector) const;
  // The timestamp is an NxDateTimeN record; returns the stored length.
  int StoreTimeStamp(char id, void* target, u8 format, const void* timestamp) const;

  // 0 and the id of the first type whose name equals name exactly; 1 (id 47)
  // when none does.
  int Name2NxTypeId(const char* name, char& id) const;
  const char* NameGet(char id, char* buffer = nullptr) const;
  const char* TypeIdNameGet(char id, char* buffer = nullptr) const;

  // The descriptor an id dispatches to; never null.
  const NxTypeDescriptor* Descriptor(char id) const {
    u8 index = static_cast<u8>(id);  // negative ids become 128 and above
    if (index > 99) index = static_cast<u8>(NxRES_T);
    return index < count_ ? table_[index] : illegal_;
  }

 private:
  NxTypeDescriptor* Mutable(char id) { return const_cast<NxTypeDescriptor*>(Descriptor(id)); }

  NxTypeDescriptor* const* table_;
  const NxTypeDescriptor* illegal_;
  u16 factory_;
  u8 count_;
};

// Returns the default manager as it was; a non-null replacement becomes the
// default (the returned manager is then the caller's). Null outside the
// library's context.
NX_EXTERN_C NxTypeMgr* DefaultTypeMgr(NxTypeMgr* replacement);
// The library's context hook: 1 at start-up, 0 at shut-down.
NX_EXTERN_C void ___NxTypemgrContext(int start);
// The options word; bit 0: string casts compatible with version 4.
NX_EXTERN_C u32* ___NxTypeMgrOptions();
// malloc that calls the out-of-memory handler before it answers null.
NX_EXTERN_C void* mmNxmalloc(size_t size);
// The module's identity for the bindings; fills each non-null pointer.
NX_EXTERN_C void GetNxTypeMgrInfo(const char** compiler, u32* number, const char** versionText,
                                  const char** date, const char** moduleName);

#endif  // NX_INC_NXTYPMGR_H_
