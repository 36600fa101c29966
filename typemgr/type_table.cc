// The 47 type descriptors and the current and old tables.
//
// The memory sizes and fixed flags are binding: values of these sizes cross
// module boundaries in the native format, so every value type asserts its
// size against them below.
#include "typemgr/type_table.h"

#include "inc/nxblob.h"
#include "inc/nxboolean.h"
#include "inc/nxint64.h"
#include "typemgr/blob_type.h"
#include "typemgr/boolean_type.h"
#include "typemgr/identity_types.h"
#include "typemgr/index_bounds.h"
#include "typemgr/int64_type.h"
#include "typemgr/numeric_types.h"
#include "typemgr/nullable_types.h"
#include "typemgr/placeholder_types.h"
#include "typemgr/seal_type.h"
#include "typemgr/string_bounds.h"
#include "typemgr/string_type.h"
#include "typemgr/text_funcs.h"

using namespace nx_typemgr;

namespace {

// The fourteen plain numeric types: T the memory value, Num its reader.
template <class T, ByteOrderFunc Store, ByteOrderFunc Load, ByteOrderSizeFunc Size,
          ByteOrderNullSizeFunc NullSize, bool kZeroCreate>
constexpr NxTypeDescriptor NumericType(const char* name, const char* idName, const char* format,
                                       NxTypeCmpFunc compare, NxTypeEvalAndBoundFunc eval,
                                       NxTypeHashFunc hash, NxTypeTranslateFunc translate,
                                       NxTypeGetValueFunc getValue, NxTypeConvertToFunc convertTo,
                                       NxTypeConvertFromFunc convertFrom, NxTypePrintFunc print,
                                       NxTypeScanFunc scan) {
  // Signed and unsigned types of one width can share their byte order functions, so these are
  // template arguments, while compare, bounds and hash are passed in for each type. A null setNull
  // marks a type without a null value: SupportsCapability reads it as 0 and SetNullValue takes its
  // second way. The isNull slot is filled all the same, because IsNullValue calls it without a
  // check. Both memSize and the size in a MemFile follow sizeof(T).
  return NxTypeDescriptor{
      .typeName = name,
      .typeIdName = idName,
      .create = &PlainCreate<T, kZeroCreate>,
      .del = &PlainDelete<T>,
      .store = &OrderAdapter<Store>,
      .load = &OrderAdapter<Load>,
      .nullSizeGet = &NullSizeAdapter<NullSize>,
      .sizeGet = &SizeAdapter<Size>,
      .sizeGetFromMemFile = &FixedMemFileSize<sizeof(T)>,
      .compare = compare,
      .evalAndBound = eval,
      .hash = hash,
      .convertToNxString = convertTo,
      .convertFromNxString = convertFrom,
      .constructor = &PlainConstruct<T>,
      .destructor = &NoDestruct,
      .assignment = &PlainAssign<T>,
      .copy = &PlainAssign<T>,
      .translate = translate,
      .isNull = &NoIsNullDefined,
      .setNull = nullptr,
      .printFormat = format,
      .printToNxString = print,
      .scanFromNxString = scan,
      .memSize = sizeof(T),
      .fixed = 1,
      .defaultValue = &PlainDefaultValue<T>,
      .getValue = getValue,
  };
}

// The thirteen nullable numbers: N the type functions of one of them.
template <class N>
constexpr NxTypeDescriptor NullableType(const char* name, const char* idName,
                                        const char* format) {
  using V = typename N::V;
  // Every function that must know about the null value comes from N, and only plain copying and
  // creation come from the shared templates. Since setNull is filled, SupportsCapability reports a
  // null value for these types. The memory size is sizeof(V), while the stored size is asked from
  // N, so do not take one for the other. The flag fixed is 1, so sizeGet can be called with a null
  // values pointer and must not read through it.
  return NxTypeDescriptor{
      .typeName = name,
      .typeIdName = idName,
      .create = &ClassCreate<V>,
      .del = &ClassDelete<V>,
      .store = &N::Store,
      .load = &N::Load,
      .nullSizeGet = &N::NullSizeGet,
      .sizeGet = &N::SizeGet,
      .sizeGetFromMemFile = &N::SizeGetFromMemFile,
      .compare = &N::Compare,
      .evalAndBound = &N::EvalAndBound,
      .hash = &N::Hash,
      .convertToNxString = &N::ConvertTo,
      .convertFromNxString = &N::ConvertFrom,
      .constructor = &N::Constructor,
      .destructor = &NoDestruct,
      .assignment = &PlainAssign<V>,
      .copy = &PlainAssign<V>,
      .translate = &N::Translate,
      .isNull = &N::IsNull,
      .setNull = &N::SetNull,
      .printFormat = format,
      .printToNxString = &N::Print,
      .scanFromNxString = &N::Scan,
      .memSize = sizeof(V),
      .fixed = 1,
      .defaultValue = &N::DefaultValue,
      .getValue = &N::GetValue,
  };
}

// NxString in the current stored form.
constexpr NxTypeDescriptor StringType() {
  // The flag fixed is 0 because the stored length depends on the text: DiskLenGet then refuses a
  // null values pointer unless the count is 0, and Translate leaves the count alone. The 16 bytes
  // of memSize are the step between array elements. StringSizeGetFromMemFile also serves as the
  // mark by which MeasureStored knows this form, so replacing it here changes that answer too.
  return NxTypeDescriptor{
      .typeName = "NxString",
      .typeIdName = "NxSTRING_T",
      .create = &NxStringCreate,
      .del = &NxStringDelete,
      .store = &StringStore,
      .load = &StringLoad,
      .nullSizeGet = &StringNullSizeGet,
      .sizeGet = &StringSizeGet,
      .sizeGetFromMemFile = &StringSizeGetFromMemFile,
      .compare = &StringCompare,
      .evalAndBound = &StringEvalAndBound,
      .hash = &StringHash,
      .convertToNxString = &NxStringConvertToNxString,
      .convertFromNxString = &NxStringConvertFromNxString,
      .constructor = &NxStringConstructor,
      .destructor = &NxStringDestructor,
      .assignment = &NxStringAssignment,
      .copy = &NxStringCopy,
      .translate = &NxStringTranslate,
      .isNull = &NxStringIsNull,
      .setNull = &NxStringSetNull,
      .printFormat = "%s",
      .printToNxString = &NxStringPrintToNxString,
      .scanFromNxString = &NxStringScanFromNxString,
      .memSize = 16,
      .fixed = 0,
      .defaultValue = &NxStringDefaultValue,
      .getValue = &NxGetValueNxString,
  };
}

// The old stored form: the memory functions of the current one, its own
// stored-form functions, no null value and no successors.
constexpr NxTypeDescriptor OldStringType() {
  // Starting from a copy keeps the memory side of both string types the same. A stored-form slot
  // changed in StringType also reaches this descriptor unless it is set again below; load and
  // nullSizeGet are shared in this way.
  NxTypeDescriptor d = StringType();
  d.store = &StringOldStore;
  d.sizeGet = &StringOldSizeGet;
  // This differs from the current descriptor's function, so MeasureStored returns false for the
  // old form.
  d.sizeGetFromMemFile = &StringOldSizeGetFromMemFile;
  // Compare, bounds and hash have to read the same stored form that store writes, so these slots
  // change together with it.
  d.compare = &StringOldCompare;
  d.evalAndBound = &StringOldEvalAndBound;
  d.hash = &StringOldHash;
  d.translate = &NxStringOldTranslate;
  d.isNull = &NoIsNullDefined;
  // With no setNull slot, SetNullValue builds the value through the string conversion instead.
  d.setNull = nullptr;
  // GetValue hands strings straight to this slot, stored or not, so the dummy decides for every
  // accepted selector.
  d.getValue = &NxGetValueFuncDummy;
  return d;
}

}  // namespace

// CharStore serves as both store and load. Of the plain numbers, only this type and the next set
// the last template argument, which is passed on to PlainCreate.
NxTypeDescriptor NxCharTab = NumericType<i8, CharStore, CharStore, CharSizeGet,
                                         CharNullSizeGet, true>(
    "o_char", "Nx1B_T", "%c", CharCompare, &CharEvalAndBound, CharHash, CharTranslate,
    NxGetValueo_char,
    CharConvertToNxString, CharConvertFromNxString, CharPrintToNxString, CharScanFromNxString);
// Bytes are moved, translated, printed and scanned as for o_char, but compare, bounds and hash are
// its own. The byte 0xFF is -1 as an i8 and 255 as a u8, so the two types sort it at opposite
// ends.
NxTypeDescriptor NxByteTab = NumericType<u8, CharStore, CharStore, CharSizeGet,
                                         CharNullSizeGet, true>(
    "o_u1b", "NxU1B_T", "%c", ByteCompare, &ByteEvalAndBound, ByteHash, CharTranslate,
    NxGetValueo_u1b,
    O_U1BConvertToNxString, O_U1BConvertFromNxString, CharPrintToNxString, CharScanFromNxString);
// ShortStore works in both directions, and NxWordTab uses it too. Compare, bounds and successor
// functions belong to the signed type.
NxTypeDescriptor NxShortTab = NumericType<i16, ShortStore, ShortStore, ShortSizeGet,
                                          ShortNullSizeGet, false>(
    "o_2b", "Nx2B_T", "%hd", ShortCompare, &ShortEvalAndBound, ShortHash, ShortTranslate,
    NxGetValueo_2b,
    ShortConvertToNxString, ShortConvertFromNxString, ShortPrintToNxString, ShortScanFromNxString);
// Shares its stored form with o_2b but not its order: the bits 0x8000 are -32768 there and 32768
// here. With the signed compare function, an index on this type would put its upper half first.
NxTypeDescriptor NxWordTab = NumericType<u16, ShortStore, ShortStore, ShortSizeGet,
                                         ShortNullSizeGet, false>(
    "o_u2b", "NxU2B_T", "%hu", WordCompare, &WordEvalAndBound, WordHash, ShortTranslate,
    NxGetValueo_u2b,
    WordConvertToNxString, WordConvertFromNxString, ShortPrintToNxString, ShortScanFromNxString);
// The value is an i32 on every platform, although the format says %ld and a long may be wider, so
// LongPrintToNxString has to match the two.
NxTypeDescriptor NxLongTab = NumericType<i32, LongStore, LongStore, LongSizeGet,
                                         LongNullSizeGet, false>(
    "o_4b", "Nx4B_T", "%ld", LongCompare, &LongEvalAndBound, LongHash, LongTranslate,
    NxGetValueo_4b,
    LongConvertToNxString, LongConvertFromNxString, LongPrintToNxString, LongScanFromNxString);
// Has the stored form, translation, printing and scanning of o_4b, with unsigned compare, bounds,
// hash, successor and string conversion.
NxTypeDescriptor NxDWordTab = NumericType<u32, LongStore, LongStore, LongSizeGet,
                                          LongNullSizeGet, false>(
    "o_u4b", "NxU4B_T", "%lu", DwordCompare, &DwordEvalAndBound, DwordHash, LongTranslate,
    NxGetValueo_u4b,
    NxDWordConvertToNxString, NxDWordConvertFromNxString, LongPrintToNxString, LongScanFromNxString);
// Differs from NxDWordTab only in its names and its print format. As it also uses DwordCompare,
// PlainCompareOf describes it as unsigned with 4 bytes, and a change to the o_u4b functions
// changes block ids as well.
NxTypeDescriptor NxBlockIdTab = NumericType<u32, LongStore, LongStore, LongSizeGet,
                                            LongNullSizeGet, false>(
    "BlockId", "NxBLOCKID_T", "#%lu", DwordCompare, &DwordEvalAndBound, DwordHash,
    LongTranslate, NxGetValueo_u4b,
    NxDWordConvertToNxString, NxDWordConvertFromNxString, LongPrintToNxString, LongScanFromNxString);
// Unlike the types above, int has separate store and load functions, so the two template arguments
// must not be swapped. Its successor function is the one of o_4b, as both hold an i32.
NxTypeDescriptor NxIntTab = NumericType<i32, IntStore, IntLoad, IntSizeGet,
                                        IntNullSizeGet, false>(
    "int", "NxINT_T", "%d", IntCompare, &IntEvalAndBound, IntHash, IntTranslate,
    NxGetValueo_4b,
    IntConvertToNxString, IntConvertFromNxString, IntPrintToNxString, IntScanFromNxString);
// Matches the int descriptor apart from its names, its translate function and its getValue slot,
// where the dummy stands because an enum has no successor here. Comparison and hash are those of
// int, so enum values sort by their number.
NxTypeDescriptor NxEnumTab = NumericType<i32, IntStore, IntLoad, IntSizeGet,
                                         IntNullSizeGet, false>(
    "enum", "NxENUM_T", "%d", IntCompare, &IntEvalAndBound, IntHash, EnumTranslate,
    &NxGetValueFuncDummy,
    IntConvertToNxString, IntConvertFromNxString, IntPrintToNxString, IntScanFromNxString);
// Size and null size come from int, but store, load and translate are its own, unlike NxDWordTab,
// which shares all of these with its signed partner.
NxTypeDescriptor NxUnsignedTab = NumericType<u32, UnsignedStore, UnsignedLoad,
                                             IntSizeGet, IntNullSizeGet, false>(
    "unsigned", "NxUNSIGNED_T", "%u", UnsignedCompare, &UnsignedEvalAndBound, UnsignedHash,
    UnsignedTranslate, NxGetValueo_u4b,
    UnsignedConvertToNxString, UnsignedConvertFromNxString, IntPrintToNxString, IntScanFromNxString);
// O_8BStore handles both directions. PlainCompareOf knows O_8BCompare as signed with 8 bytes.
NxTypeDescriptor Nx8BTab = NumericType<i64, O_8BStore, O_8BStore, O_8BSizeGet,
                                       O_8BNullSizeGet, false>(
    "o_8b", "Nx8B_T", "%lld", O_8BCompare, &O_8BEvalAndBound, O_8BHash, O_8BTranslate,
    NxGetValueo_8b,
    O_8BConvertToNxString, O_8BConvertFromNxString, O_8BPrintToNxString, O_8BScanFromNxString);
// The stored form is that of o_8b; only the reading of the top bit differs. All bits set is -1
// there and the largest value here, hence the separate compare, bounds, hash, successor and
// conversion functions.
NxTypeDescriptor NxU8BTab = NumericType<u64, O_8BStore, O_8BStore, O_8BSizeGet,
                                        O_8BNullSizeGet, false>(
    "o_u8b", "NxU8B_T", "%llu", O_U8BCompare, &O_U8BEvalAndBound, O_U8BHash, O_8BTranslate,
    NxGetValueo_u8b,
    O_U8BConvertToNxString, O_U8BConvertFromNxString, O_8BPrintToNxString, O_8BScanFromNxString);
// In a printf format, 17 significant digits are more than a float needs, since 9 already identify
// one. The extra digits show its exact value more closely: 0.1 held as a float comes out as
// 0.10000000149011612.
NxTypeDescriptor NxFloatTab = NumericType<float, FloatStore, FloatStore, FloatSizeGet,
                                          FloatNullSizeGet, false>(
    "o_float", "NxFLOAT_T", "%.17g", FloatCompare, &FloatEvalAndBound, FloatHash,
    FloatTranslate, NxGetValueo_float,
    FloatConvertToNxString, FloatConvertFromNxString, FloatPrintToNxString, FloatScanFromNxString);
// Seventeen significant digits are enough to get the same double back from its text; with fewer,
// two neighbouring values could print alike.
NxTypeDescriptor NxDoubleTab = NumericType<double, DoubleStore, DoubleStore,
                                           DoubleSizeGet, DoubleNullSizeGet, false>(
    "o_double", "NxDOUBLE_T", "%.17g", DoubleCompare, &DoubleEvalAndBound, DoubleHash,
    DoubleTranslate, NxGetValueo_double,
    DoubleConvertToNxString, DoubleConvertFromNxString, DoublePrintToNxString, DoubleScanFromNxString);

// NxInt64 is a type of its own beside o_8b, with its own id and functions. Because it compares
// with Int64Compare, which PlainCompareOf does not list, it gets the empty result there, although
// it is 8 bytes wide as well. It has no null value; NxNull_NxInt64Tab is the type that does.
NxTypeDescriptor NxInt64Tab = {
    .typeName = "NxInt64",
    .typeIdName = "NxINT64_T",
    .create = NxInt64Create,
    .del = NxInt64Delete,
    .store = &Int64Store,
    .load = &Int64Load,
    .nullSizeGet = &Int64NullSizeGet,
    .sizeGet = &Int64SizeGet,
    .sizeGetFromMemFile = &FixedMemFileSize<8>,
    .compare = &Int64Compare,
    .evalAndBound = &Int64EvalAndBound,
    .hash = &Int64Hash,
    .convertToNxString = &Int64ConvertToNxString,
    .convertFromNxString = &Int64ConvertFromNxString,
    .constructor = &Int64Constructor,
    .destructor = Int64Destructor,
    .assignment = &Int64Assignment,
    .copy = Int64Copy,
    .translate = &Int64Translate,
    .isNull = &NoIsNullDefined,
    .setNull = nullptr,
    .printFormat = "%S",
    .printToNxString = &Int64PrintToNxString,
    .scanFromNxString = &Int64ScanFromNxString,
    .memSize = 8,
    .fixed = 1,
    .defaultValue = &Int64DefaultValue,
    .getValue = &NxGetValueNxInt64,
};

// The 8 bytes of memSize cover the value object, not its contents, so fixed is 0 and stored sizes
// have to be asked with the values at hand. Constructor, destructor, assignment and copy are the
// blob's own functions; do not replace them with the plain templates, which copy and drop values
// as simple data. There is a null value but no successor, so getValue holds the dummy.
NxTypeDescriptor NxBlobTab = {
    .typeName = "NxBlob",
    .typeIdName = "NxBLOB_T",
    .create = BlobCreate,
    .del = BlobDelete,
    .store = &BlobStore,
    .load = &BlobLoad,
    .nullSizeGet = &BlobNullSizeGet,
    .sizeGet = &BlobSizeGet,
    .sizeGetFromMemFile = &BlobSizeGetFromMemFile,
    .compare = &BlobCompare,
    .evalAndBound = &BlobEvalAndBound,
    .hash = &BlobHash,
    .convertToNxString = &BlobConvertToNxString,
    .convertFromNxString = &BlobConvertFromNxString,
    .constructor = &NxBlobConstructor,
    .destructor = &NxBlobDestructor,
    .assignment = &NxBlobAssignment,
    .copy = &NxBlobCopy,
    .translate = &NxBlobTranslate,
    .isNull = &NxBlobIsNull,
    .setNull = &NxBlobSetNull,
    .printFormat = "[BLOB,len=%L]",
    .printToNxString = &BlobPrintToNxString,
    .scanFromNxString = &BlobScanFromNxString,
    .memSize = 8,
    .fixed = 0,
    .defaultValue = &NxBlobDefaultValue,
    .getValue = &NxGetValueFuncDummy,
};

// One byte both in memory and in a MemFile. Unlike the plain numbers it has its own isNull and
// setNull, so SupportsCapability reports a null value, and SetNullValue normally ends at the slot
// without going through a string.
NxTypeDescriptor NxBooleanTab = {
    .typeName = "NxBoolean",
    .typeIdName = "NxBOOLEAN_T",
    .create = NxBooleanCreate,
    .del = NxBooleanDelete,
    .store = &BooleanStore,
    .load = BooleanLoad,
    .nullSizeGet = &BooleanNullSizeGet,
    .sizeGet = &BooleanSizeGet,
    .sizeGetFromMemFile = &FixedMemFileSize<1>,
    .compare = &BooleanCompare,
    .evalAndBound = &BooleanEvalAndBound,
    .hash = &BooleanHash,
    .convertToNxString = &BooleanConvertToNxString,
    .convertFromNxString = &BooleanConvertFromNxString,
    .constructor = BooleanConstructor,
    .destructor = BooleanDestructor,
    .assignment = BooleanAssignment,
    .copy = BooleanCopy,
    .translate = &BooleanTranslate,
    .isNull = &NxBooleanIsNull,
    .setNull = &NxBooleanSetNull,
    .printFormat = "noop",
    .printToNxString = &BooleanPrintToNxString,
    .scanFromNxString = &BooleanScanFromNxString,
    .memSize = 1,
    .fixed = 1,
    .defaultValue = &NxBooleanDefaultValue,
    .getValue = &NxGetValueNxBoolean,
};

// Stands in for ids that have no type. Every function slot except setNull is filled, so the
// manager can call through it without checking for null. With a memSize of 0, MemLenGet gives 0
// and GetArrayElement returns base for any index that passes its check. Where two slots have the
// same signature, such as store and load or assignment and copy, one function fills both.
// Name2NxTypeId recognises it by its address, so there must be just this one object.
NxTypeDescriptor NxIllegalTab = {
    .typeName = "illegal",
    .typeIdName = "NxRES_T",
    .create = &NxIllegalCreate,
    .del = &NxIllegalDelete,
    .store = &NxIllegalStore,
    .load = &NxIllegalStore,
    .nullSizeGet = &NxIllegalNullSizeGet,
    .sizeGet = &NxIllegalSizeGet,
    .sizeGetFromMemFile = &NxIllegalSizeGetFromMemFile,
    .compare = &NxIllegalCompare,
    .evalAndBound = &NxIllegalEvalAndBound,
    .hash = &NxIllegalHash,
    .convertToNxString = &NxIllegalConvertTo,
    .convertFromNxString = &NxIllegalConvertFrom,
    .constructor = &NxIllegalConstructor,
    .destructor = &NxIllegalConstructor,
    .assignment = &NxIllegalAssignment,
    .copy = &NxIllegalAssignment,
    .translate = &NxIllegalTranslate,
    .isNull = &NxIllegalIsNull,
    .setNull = nullptr,
    .printFormat = "illegal",
    .printToNxString = &NxIllegalPrint,
    .scanFromNxString = &NxIllegalScan,
    .memSize = 0,
    .fixed = 1,
    .defaultValue = &NxIllegalDefaultValue,
    .getValue = &NxGetValueFuncDummy,
};

// The identity types.
NxTypeDescriptor NxObjIdTab = {
    .typeName = "NxObjId",
    .typeIdName = "NxOBJID_T",
    .create = ObjIdCreate,
    .del = ObjIdDelete,
    .store = &ObjIdStore,
    .load = &ObjIdLoad,
    .nullSizeGet = &ObjIdNullSizeGet,
    .sizeGet = &ObjIdSizeGet,
    .sizeGetFromMemFile = &FixedMemFileSize<10>,
    .compare = &ObjIdCompare,
    .evalAndBound = &ObjIdEvalAndBound,
    .hash = &ObjIdHash,
    .convertToNxString = &ObjIdConvertToNxString,
    .convertFromNxString = &ObjIdConvertFromNxString,
    .constructor = ObjIdConstructor,
    .destructor = &NoDestruct,
    .assignment = ObjIdAssignment,
    .copy = ObjIdAssignment,
    .translate = &ObjIdTranslate,
    .isNull = &ObjIdIsNull,
    .setNull = &ObjIdSetNull,
    .printFormat = "(%H-%L#%B)",
    .printToNxString = &ObjIdPrintToString,
    .scanFromNxString = &ObjIdScanFromString,
    .memSize = 12,
    .fixed = 1,
    .defaultValue = &ObjIdDefaultValue,
    .getValue = &ObjIdGetValue,
};

// Takes 4 bytes in memory and in a MemFile, so here the two sizes agree, unlike those of NxObjId
// and NxRef. Assignment and copy are one function and nothing needs destroying. A class id has a
// null value but no successor, hence the dummy in getValue.
NxTypeDescriptor NxClassIdTab = {
    .typeName = "NxClassId",
    .typeIdName = "NxCLID_T",
    .create = ClassIdCreate,
    .del = ClassIdDelete,
    .store = &ClassIdStore,
    .load = &ClassIdLoad,
    .nullSizeGet = &ClassIdNullSizeGet,
    .sizeGet = &ClassIdSizeGet,
    .sizeGetFromMemFile = &FixedMemFileSize<4>,
    .compare = &ClassIdCompare,
    .evalAndBound = &ClassIdEvalAndBound,
    .hash = &ClassIdHash,
    .convertToNxString = &ClassIdConvertToNxString,
    .convertFromNxString = &ClassIdConvertFromNxString,
    .constructor = ClassIdConstructor,
    .destructor = &NoDestruct,
    .assignment = ClassIdAssignment,
    .copy = ClassIdAssignment,
    .translate = &ClassIdTranslate,
    .isNull = &ClassIdIsNull,
    .setNull = &ClassIdSetNull,
    .printFormat = "(%Cv%V)",
    .printToNxString = &ClassIdPrintToString,
    .scanFromNxString = &ClassIdScanFromString,
    .memSize = 4,
    .fixed = 1,
    .defaultValue = &ClassIdDefaultValue,
    .getValue = &NxGetValueFuncDummy,
};

// Memory and stored sizes differ: 16 bytes against 14. Three values take 48 bytes as an array and
// 42 in a MemFile, so offsets into one must never be used for the other. A new field in NxRef
// would touch memSize, the MemFile size and the assertion at the end together.
NxTypeDescriptor NxRefTab = {
    .typeName = "NxRef",
    .typeIdName = "NxREF_T",
    .create = RefCreate,
    .del = RefDelete,
    .store = &RefStore,
    .load = &RefLoad,
    .nullSizeGet = &RefNullSizeGet,
    .sizeGet = &RefSizeGet,
    .sizeGetFromMemFile = &FixedMemFileSize<14>,
    .compare = &RefCompare,
    .evalAndBound = &RefEvalAndBound,
    .hash = &RefHash,
    .convertToNxString = &RefConvertToNxString,
    .convertFromNxString = &RefConvertFromNxString,
    .constructor = RefConstructor,
    .destructor = &NoDestruct,
    .assignment = RefAssignment,
    .copy = RefAssignment,
    .translate = &RefTranslate,
    .isNull = &RefIsNull,
    .setNull = &RefSetNull,
    .printFormat = "(%D:%H-%L#%B, %C)",
    .printToNxString = &RefPrintToString,
    .scanFromNxString = &RefScanFromString,
    .memSize = 16,
    .fixed = 1,
    .defaultValue = &RefDefaultValue,
    .getValue = &RefGetValue,
};

// Seals have no null value; every selector of GetValue is refused.
NxTypeDescriptor NxSealTab = {
    .typeName = "NxSeal",
    .typeIdName = "NxSEAL_T",
    .create = SealCreate,
    .del = SealDelete,
    .store = &SealStore,
    .load = &SealLoad,
    .nullSizeGet = &SealNullSizeGet,
    .sizeGet = &SealSizeGet,
    .sizeGetFromMemFile = &FixedMemFileSize<6>,
    .compare = &SealCompare,
    .evalAndBound = &SealEvalAndBound,
    .hash = &SealHash,
    .convertToNxString = &SealConvertToNxString,
    .convertFromNxString = &SealConvertFromNxString,
    .constructor = SealConstructor,
    .destructor = &NoDestruct,
    .assignment = SealAssignment,
    .copy = SealAssignment,
    .translate = &SealTranslate,
    .isNull = &NoIsNullDefined,
    .setNull = nullptr,
    .printFormat = "noop",
    .printToNxString = &SealPrintToString,
    .scanFromNxString = &SealScanFromString,
    .memSize = 6,
    .fixed = 1,
    .defaultValue = &SealDefaultValue,
    .getValue = &NxGetValueFuncDummy,
};

// The string descriptors: the current record and the old one. Their index
// bounds follow.
NxTypeDescriptor NxStringTab = StringType();
// Keeps the names NxString and NxSTRING_T from the copy, so Name2NxTypeId finds the same id on
// either table and only the manager's table decides which stored form is used.
NxTypeDescriptor NxOldStringTab = OldStringType();

// Types whose functions are built with their value classes.
NxTypeDescriptor NxNull_charTab =
    NullableType<NullChar>("NxNull_char", "NxNULL_1B_T", "%c");
// Each nullable number uses the print format of its plain partner, here the %c of o_u1b; keep the
// pairs equal when a format changes.
NxTypeDescriptor NxNull_ucharTab =
    NullableType<NullUChar>("NxNull_uchar", "NxNULL_U1B_T", "%c");
NxTypeDescriptor NxNull_shortTab =
    NullableType<NullShort>("NxNull_short", "NxNULL_2B_T", "%hd");
NxTypeDescriptor NxNull_ushortTab =
    NullableType<NullUShort>("NxNull_ushort", "NxNULL_U2B_T", "%hu");
// The nullable int, unsigned, long and ulong stay four separate types, as in the plain set, so
// each keeps its own id and name even where two have the same width.
NxTypeDescriptor NxNull_intTab = NullableType<NullInt>("NxNull_int", "NxNULL_INT_T", "%d");
NxTypeDescriptor NxNull_unsignedTab =
    NullableType<NullUnsigned>("NxNull_unsigned", "NxNULL_UNSIGNED_T", "%u");
NxTypeDescriptor NxNull_longTab = NullableType<NullLong>("NxNull_long", "NxNULL_4B_T", "%ld");
NxTypeDescriptor NxNull_ulongTab =
    NullableType<NullULong>("NxNull_ulong", "NxNULL_U4B_T", "%lu");
NxTypeDescriptor NxNull_floatTab =
    NullableType<NullFloat>("NxNull_float", "NxNULL_FLOAT_T", "%.17g");
NxTypeDescriptor NxNull_doubleTab =
    NullableType<NullDouble>("NxNull_double", "NxNULL_DOUBLE_T", "%.17g");
// Partner of NxInt64, not of o_8b, whose nullable type is NxNull_8bTab; the two have different ids
// and formats.
NxTypeDescriptor NxNull_NxInt64Tab =
    NullableType<NullInt64>("NxNull_NxInt64", "NxNULL_NXINT64_T", "%S");
NxTypeDescriptor NxNull_8bTab = NullableType<Null8B>("NxNull_8b", "NxNULL_8B_T", "%lld");
NxTypeDescriptor NxNull_u8bTab = NullableType<NullU8B>("NxNull_u8b", "NxNULL_U8B_T", "%llu");

// The position is the type id, so the order is binding: NxCharTab is 0, NxStringTab 11, NxSealTab
// 39 and NxIllegalTab, the last, 46. Putting an entry in the middle would move every id after it,
// and values already stored under those ids would be read as another type. Too many entries fail
// to compile, but too few leave null pointers at the end, which Name2NxTypeId would follow.
NxTypeDescriptor* const NxNewtypetab[NX_TYPE_COUNT] = {
    &NxCharTab,        &NxShortTab,       &NxLongTab,         &NxDoubleTab,
    &NxFloatTab,       &NxWordTab,        &NxDWordTab,        &NxIntTab,
    &NxUnsignedTab,    &NxEnumTab,        &NxByteTab,         &NxStringTab,
    &NxDateTab,        &NxTimeTab,        &NxBlockIdTab,      &NxObjIdTab,
    &NxClassIdTab,     &NxRefTab,         &NxBlobTab,         &NxDateTimeTab,
    &NxIStringTab,     &NxCaseIStringTab, &Nxd_DateTab,       &Nxd_TimeTab,
    &Nxd_TimestampTab, &Nxd_IntervalTab,  &NxInt64Tab,        &NxBooleanTab,
    &NxNull_charTab,   &NxNull_ucharTab,  &NxNull_shortTab,   &NxNull_ushortTab,
    &NxNull_intTab,    &NxNull_unsignedTab, &NxNull_longTab,  &NxNull_ulongTab,
    &NxNull_floatTab,  &NxNull_doubleTab, &NxNull_NxInt64Tab, &NxSealTab,
    &NxDateTimeNTab,   &NxTimeSpanTab,    &Nx8BTab,           &NxU8BTab,
    &NxNull_8bTab,     &NxNull_u8bTab,    &NxIllegalTab,
};

// Holds the first 28 ids in the same order as the current table. The one difference is position
// 11, where the old string form stands. The other entries point to the very same descriptor
// objects, so a slot changed in one of those objects is seen through both tables. The pointers are
// const, the descriptors are not: slots can be exchanged, entries cannot.
NxTypeDescriptor* const NxOldtypetab[NX_OLD_TYPE_COUNT] = {
    &NxCharTab,        &NxShortTab,      &NxLongTab,     &NxDoubleTab,  &NxFloatTab,
    &NxWordTab,        &NxDWordTab,      &NxIntTab,      &NxUnsignedTab, &NxEnumTab,
    &NxByteTab,        &NxOldStringTab,  &NxDateTab,     &NxTimeTab,    &NxBlockIdTab,
    &NxObjIdTab,       &NxClassIdTab,    &NxRefTab,      &NxBlobTab,    &NxDateTimeTab,
    &NxIStringTab,     &NxCaseIStringTab, &Nxd_DateTab,  &Nxd_TimeTab,  &Nxd_TimestampTab,
    &Nxd_IntervalTab,  &NxInt64Tab,      &NxBooleanTab,
};

// The descriptors of these three types give memSize as a plain number, which would not follow a
// change to the class. The assertions turn such a change into a build error, before
// GetArrayElement could step by the wrong width.
static_assert(sizeof(NxInt64) == 8 && sizeof(NxBlob) == 8 && sizeof(NxBoolean) == 1,
              "memory sizes of the type table");
// These are sizes in memory, padding included, and not the stored ones: NxObjId is 12 here and 10
// in a MemFile, NxRef 16 and 14, while NxClassId with 4 and NxSeal with 6 are equal in both. A
// failure here means that the layout has changed for every module exchanging such values, so
// adjusting the number alone is not enough.
static_assert(sizeof(NxObjId) == 12 && sizeof(NxClassId) == 4 && sizeof(NxRef) == 16 &&
                  sizeof(NxSeal) == 6,
              "memory sizes of the identity types and seals");
