// NxTypeMgr: resolves a type id to a descriptor of its table and calls one
// slot, handing the arguments on unchanged.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "inc/nxdatime.h"
#include "inc/nxodmgdate.h"
#include "inc/nxtypeconv.h"
#include "inc/nxtypmgr.h"
#include "typemgr/identity_types.h"
#include "typemgr/numeric_types.h"
#include "typemgr/string_type.h"
#include "typemgr/type_funcs.h"
#include "typemgr/type_table.h"

namespace {

// The time of a time stamp record as an ODMG time in the default zone, the
// nanoseconds as the fraction of its seconds.
d_Time StampTime(const NxDateTimeN& stamp) {
  // The sum is made in double and then narrowed: 7 seconds and 250000000 nanoseconds give 7.25. A
  // float near 60 steps by about 4 microseconds, so finer nanoseconds are lost.
  return d_Time(static_cast<unsigned short>(stamp.Hour()),
                static_cast<unsigned short>(stamp.Minutes()),
                static_cast<float>(stamp.Seconds() + stamp.NanoSeconds() / 1e9));
}

// Factories 0 to 3 run on the old table, 4 to 10 on the current one, and each keeps its own
// number.
constexpr u32 kLastOldFactory = 3;
constexpr u32 kLastCurrentFactory = 10;
// Factory 11 is an old-table manager of factory 3; 12 and above run on the
// current table as factory 4.
constexpr u32 kOldAlias = 11;
constexpr u16 kOldAliasFactory = 3;
constexpr u16 kNewerFactory = 4;

}  // namespace

// SetFactory assigns the illegal descriptor, the factory number, the table and the count, so a new
// manager needs no further call.
NxTypeMgr::NxTypeMgr(u32 factory) { SetFactory(factory); }

// Chooses table, count and kept factory number together, since the count must match the table.
// Factory 7 keeps 7 on the current table, 11 becomes 3 on the old table, and 12 or 500 becomes 4
// on the current one. Calling it again switches an existing manager, so the same id may then reach
// another descriptor.
void NxTypeMgr::SetFactory(u32 factory) {
  illegal_ = &NxIllegalTab;
  bool old;
  if (factory <= kLastOldFactory) {
    old = true;
    factory_ = static_cast<u16>(factory);
  } else if (factory <= kLastCurrentFactory) {
    old = false;
    factory_ = static_cast<u16>(factory);
  } else if (factory == kOldAlias) {
    old = true;
    factory_ = kOldAliasFactory;
  } else {
    old = false;
    factory_ = kNewerFactory;
  }
  table_ = old ? NxOldtypetab : NxNewtypetab;
  count_ = static_cast<u8>(old ? NX_OLD_TYPE_COUNT : NX_TYPE_COUNT);
}

// The caller owns the values and gives them back through Delete with the same id, because the
// create and del slots of a descriptor belong together.
void* NxTypeMgr::Create(char id, u32 count) const { return Descriptor(id)->create(count); }

int NxTypeMgr::Delete(char id, void* values, u32 count) const {
  return Descriptor(id)->del(values, count);
}

void* NxTypeMgr::DefaultValue(char id, u32 count, int asNull) const {
  return Descriptor(id)->defaultValue(count, asNull);
}

// The slot's result is handed back as it is; GetValue takes 0 from it as a failed store, and 0
// from Load as a failed load.
u32 NxTypeMgr::Store(char id, void* target, const void* values, u8 format, u32 count) const {
  return Descriptor(id)->store(target, values, format, count);
}

u32 NxTypeMgr::Load(char id, void* values, const void* image, u8 format, u32 count) const {
  return Descriptor(id)->load(values, image, format, count);
}

u32 NxTypeMgr::DiskLenGet(char id, const void* values, u8 targetFormat, u32 count,
                          u8 sourceFormat) const {
  const NxTypeDescriptor* descriptor = Descriptor(id);
  // Only a fixed size can be told without the values; no values at all
  // need no pointer.
  if (values == nullptr && count != 0 && !descriptor->fixed) {
    // The error travels in the return type of a length, so a caller has to check for this code
    // before using the result as a size.
    return static_cast<u32>(ERR_NX_ILLEGAL_PARAMETER);
  }
  // The slot takes the source format before the target format, the reverse of this method's own
  // parameters.
  return descriptor->sizeGet(values, sourceFormat, targetFormat, count);
}

u32 NxTypeMgr::DiskLenGetFromMemFile(char id, MemFile* file, u8 format, u32 count) const {
  return Descriptor(id)->sizeGetFromMemFile(file, format, count);
}

// Counts memory sizes, not stored ones: three NxRef values give 3 * 16 = 48. For a type that is
// not fixed this covers the value objects alone.
u32 NxTypeMgr::MemLenGet(char id, u32 count) const { return Descriptor(id)->memSize * count; }

u16 NxTypeMgr::IsFixed(char id) const { return Descriptor(id)->fixed; }

// Shorter form for callers without lengths: it passes 0 for both and drops the warning. Use the
// other overload when the warning matters.
int NxTypeMgr::Cmp(char id, const void* values1, const void* values2, u16 option, u32 count,
                   u8 format) const {
  int warning = 0;
  return Descriptor(id)->compare(format, 0, values1, 0, values2, option, count, warning);
}

int NxTypeMgr::Cmp(char id, u32 length1, const void* values1, u32 length2, const void* values2,
                   u16 option, u32 count, u8 format, int& warning) const {
  return Descriptor(id)->compare(format, length1, values1, length2, values2, option, count,
                                 warning);
}

u32 NxTypeMgr::Hash(char id, u32 length, const void* values, u32 count, u8 format,
                    int& warning) const {
  return Descriptor(id)->hash(format, length, values, count, warning);
}

// Only the count may be changed on the way to the slot, and only downwards. Types that are not
// fixed go through with the count as given.
u32 NxTypeMgr::Translate(char id, void* target, u8 targetFormat, u32 targetLength,
                         const void* source, u8 sourceFormat, u32 sourceLength,
                         u32 count) const {
  const NxTypeDescriptor* d = Descriptor(id);
  // Between memory and a stored side with a length given (0: unknown), only
  // the values that fit in the stored side whole are translated: no more are
  // read from a stored source or written into a stored target. The values of
  // a memory target beyond them keep what they hold. Stored to stored copies
  // by the two lengths already.
  const bool sourceMemory = nx_typemgr::IsMemoryFormat(sourceFormat);
  const bool targetMemory = nx_typemgr::IsMemoryFormat(targetFormat);
  if (d->fixed && count != 0 && sourceMemory != targetMemory) {
    // The room is the length of whichever side is stored. With 25 bytes of room and a stored width
    // of 10, a count of 5 becomes 2, and the odd 5 bytes are left alone.
    const u32 room = sourceMemory ? targetLength : sourceLength;
    // The size of one value can be asked with a null pointer here because only fixed types reach
    // this point.
    const u32 width = sourceMemory ? d->sizeGet(nullptr, NX_FORMAT_MEMORY, targetFormat, 1)
                                   : d->sizeGet(nullptr, sourceFormat, sourceFormat, 1);
    if (room != 0 && width != 0) {
      count = std::min(count, room / width);
      if (count == 0) return 0;
    }
  }
  return d->translate(target, targetFormat, targetLength, source, sourceFormat, sourceLength,
                      count);
}

// Returns null for a type without this conversion. A record that is returned points back to this
// manager, which therefore has to outlive its use.
NxTypeConvertData* NxTypeMgr::ConvertTo(char id, const void* values, u32 count) {
  const NxTypeDescriptor* d = Descriptor(id);
  if (d->convertToNxString == nullptr) return nullptr;
  NxTypeConvertData* record = d->convertToNxString(values, count);
  if (record != nullptr) record->typeMgr = this;
  return record;
}

void* NxTypeMgr::ConvertFrom(char id, NxTypeConvertData* record, u32 count) {
  // The manager is set before the conversion slot is checked, so the record has it even when null
  // is returned. SetNullValue relies on this when it deletes its record.
  if (record != nullptr) record->typeMgr = this;
  const NxTypeDescriptor* d = Descriptor(id);
  if (d->convertFromNxString == nullptr) return nullptr;
  return d->convertFromNxString(record, count);
}

// This and the following getters return the slot as it is now; a pointer fetched earlier does not
// follow a later exchange.
NxTypeConstructorFunc NxTypeMgr::ConstructorPtrGet(char id) const {
  return Descriptor(id)->constructor;
}
NxTypeDestructorFunc NxTypeMgr::DestructorPtrGet(char id) const {
  return Descriptor(id)->destructor;
}
NxTypeAssignmentFunc NxTypeMgr::AssignmentPtrGet(char id) const {
  return Descriptor(id)->assignment;
}
NxTypeCopyFunc NxTypeMgr::CopyPtrGet(char id) const { return Descriptor(id)->copy; }
NxTypeStoreFunc NxTypeMgr::StorePtrGet(char id) const { return Descriptor(id)->store; }
NxTypeLoadFunc NxTypeMgr::LoadPtrGet(char id) const { return Descriptor(id)->load; }
NxTypeIsNullFunc NxTypeMgr::IsNullPtrGet(char id) const { return Descriptor(id)->isNull; }
// Null for types without a null value, such as the plain numbers, so test it before calling.
NxTypeSetNullFunc NxTypeMgr::SetNullPtrGet(char id) const { return Descriptor(id)->setNull; }
NxTypeCmpFunc NxTypeMgr::CmpFuncPtrGet(char id) const { return Descriptor(id)->compare; }
void* NxTypeMgr::ComparePtrGet(char /*id*/) const { return nullptr; }

// Tells by function address whether a compare function is a plain one, and gives its kind and
// width. WordCompare gives unsigned and 2. Anything else, such as FloatCompare or a function put
// in by ExchangeNxTypeCmpFunc that is not listed, gives the empty result.
NxTypeMgr::NxPlainCompare NxTypeMgr::PlainCompareOf(NxTypeCmpFunc f) {
  using namespace nx_typemgr;
  if (f == nullptr) return {};
  if (f == CharCompare) return {kNxPlainSigned, 1};
  if (f == ByteCompare) return {kNxPlainUnsigned, 1};
  if (f == ShortCompare) return {kNxPlainSigned, 2};
  if (f == WordCompare) return {kNxPlainUnsigned, 2};
  if (f == LongCompare || f == IntCompare) return {kNxPlainSigned, 4};
  if (f == DwordCompare || f == UnsignedCompare) return {kNxPlainUnsigned, 4};
  if (f == O_8BCompare) return {kNxPlainSigned, 8};
  if (f == O_U8BCompare) return {kNxPlainUnsigned, 8};
  // The width is that of the stored form, not the 12 bytes an NxObjId takes in memory.
  if (f == &ObjIdCompare) return {kNxPlainObjId, static_cast<u8>(kObjIdStoredSize)};
  return {};
}

// Recognises the current string form by its sizeGetFromMemFile slot. The old string form has
// another function there, so it yields false, and length is then left untouched.
bool NxTypeMgr::MeasureStored(const NxTypeDescriptor* type, const u8* bytes, u32 available,
                              u8 format, u32 count, u32& length) {
  if (type == nullptr || type->sizeGetFromMemFile != &nx_typemgr::StringSizeGetFromMemFile) {
    return false;
  }
  length = nx_typemgr::StringSizeGetInBytes(bytes, available, format, count);
  return true;
}

void* NxTypeMgr::GetArrayElement(char id, void* base, u32 index, u32 count) const {
  // A count of 0 means that the number of elements is not known, and the index is then not
  // checked.
  if (count != 0 && index >= count) return nullptr;
  // Element 3 of an NxRef array lies 3 * 16 = 48 bytes after base. The index is widened first so
  // that the product is formed in size_t.
  return static_cast<u8*>(base) + static_cast<size_t>(index) * Descriptor(id)->memSize;
}

// Returns the format held before; a null format only reads it. The pointer itself is kept, so the
// text must live as long as the descriptor uses it.
const char* NxTypeMgr::ExchangeFormat(char id, const char* format) {
  NxTypeDescriptor* d = Mutable(id);
  const char* old = d->printFormat;
  if (format != nullptr) d->printFormat = format;
  return old;
}

// A null function leaves the slot alone and just reports it. Pass the returned function back in to
// restore the earlier order.
NxTypeCmpFunc NxTypeMgr::ExchangeNxTypeCmpFunc(char id, NxTypeCmpFunc func) {
  NxTypeDescriptor* d = Mutable(id);
  const NxTypeCmpFunc old = d->compare;
  if (func != nullptr) d->compare = func;
  return old;
}

NxTypePrintFunc NxTypeMgr::ExchangePrintToNxStringFunc(char id, NxTypePrintFunc func) {
  NxTypeDescriptor* d = Mutable(id);
  const NxTypePrintFunc old = d->printToNxString;
  if (func != nullptr) d->printToNxString = func;
  return old;
}

NxTypeScanFunc NxTypeMgr::ExchangeScanFromNxStringFunc(char id, NxTypeScanFunc func) {
  NxTypeDescriptor* d = Mutable(id);
  const NxTypeScanFunc old = d->scanFromNxString;
  if (func != nullptr) d->scanFromNxString = func;
  return old;
}

float NxTypeMgr::EvalAndBound(char id, NxIdxBounds* keyRange, NxCmpOp& op, const void* value,
                              u8 format, u32 count, NxIdxBounds* bounds,
                              NxEvalData* /*evalData*/) const {
  return Descriptor(id)->evalAndBound(keyRange, op, value, format, count, bounds);
}

u16 NxTypeMgr::SupportsCapability(char id, u16 kind) const {
  // Plain char is signed on some platforms and unsigned on others; the cast makes the case labels
  // match alike on both.
  const i8 raw = static_cast<i8>(id);
  switch (kind) {
    case Nx_HAS_NULL_VALUES:
      // The setNull slot decides, so the answer can differ by table: the current NxString has one,
      // the old one does not.
      return Descriptor(id)->setNull != nullptr ? 1 : 0;
    case Nx_HAS_INCREMENT_ON_CREATE:
      switch (raw) {
        case Nx1B_T: case Nx2B_T: case Nx4B_T: case NxU2B_T: case NxU4B_T: case NxINT_T:
        case NxUNSIGNED_T: case NxENUM_T: case NxU1B_T: case NxOBJID_T: case NxINT64_T:
        case Nx8B_T: case NxU8B_T:
          return 1;
        default:
          return 0;
      }
    case Nx_HAS_TIMESTAMP_ON_CREATE:
      // These are the same seven types StoreTimeStamp handles; keep the two lists in step.
      switch (raw) {
        case NxDATE_T: case NxTIME_T: case NxDATIME_T: case D_DATE_T: case D_TIME_T:
        case D_TIMESTAMP_T: case NxDATIME_N_T:
          return 1;
        default:
          return 0;
      }
    default:
      return 0;
  }
}

u16 NxTypeMgr::SupportsNullValue(char id) const {
  return SupportsCapability(id, Nx_HAS_NULL_VALUES);
}

int NxTypeMgr::IsNullValue(char id, const void* value) const {
  return Descriptor(id)->isNull(value);
}

// Answers with the error code for every id, so the result must not be read as yes or no.
int NxTypeMgr::DiskIsNullValue(char /*id*/, const void* /*image*/) const {
  return ERR_NX_NOT_IMPL;
}

// Tries the setNull slot first. If it is empty or answers ERR_NX_NOT_IMPL, the value is built from
// a string and assigned instead; NxINT_T, whose slot is empty, goes that way. Any other result of
// the slot, errors included, is final.
int NxTypeMgr::SetNullValue(char id, void* value) {
  const NxTypeDescriptor* d = Descriptor(id);
  if (d->setNull != nullptr) {
    const int rc = d->setNull(value);
    if (rc != ERR_NX_NOT_IMPL) return rc;
  }
  if (d->assignment == nullptr) return ERR_NX_NOT_IMPL;
  // The type's value for an empty text, through its conversion. The record
  // owns the string once ConvertFrom has given it this manager.
  NxTypeConvertData* record =
      NxTypeConvertData::Make(NxSTRING_T, 1, Create(NxSTRING_T, 1), nullptr);
  void* converted = ConvertFrom(id, record, 1);
  delete record;
  // A type without a conversion yet gives nothing to assign.
  if (converted == nullptr) return ERR_NX_NOT_IMPL;
  // The converted value is a separate one, so it is deleted only after it has been assigned.
  d->assignment(value, converted, 1, 1);
  Delete(id, converted, 1);
  return 0;
}

// Edits a value in place for one of three selectors. A memory value goes straight to the slot; a
// stored one is loaded into a temporary, edited there and stored back.
int NxTypeMgr::GetValue(char id, void* value, u32 length, u8 format, u8 selector) const {
  if (selector != VALUE_NEXT && selector != VALUE_NEXT_NO_WILDCARD && selector != VALUE_NOW) {
    return ERR_NX_NOT_IMPL;
  }
  const NxTypeDescriptor* d = Descriptor(id);
  // Strings edit a stored key themselves.
  if (id == NxSTRING_T || format == NX_FORMAT_MEMORY) {
    return d->getValue(value, length, format, selector);
  }
  // Load and store see only the record and index key bits of the format.
  const u8 masked = format & (NX_FORMAT_RECORD | NX_FORMAT_INDEX_KEY);
  void* temporary = d->create(1);
  if (temporary == nullptr) return ERR_NX_NOT_IMPL;
  int rc = ERR_NX_NOT_IMPL;
  if (d->load(temporary, value, masked, 1) != 0) {
    rc = d->getValue(temporary, 0, NX_FORMAT_MEMORY, selector);
    // The key is written back only after the edit succeeded; a store of 0 bytes turns success into
    // an error.
    if (rc == 0 && d->store(value, temporary, masked, 1) == 0) rc = ERR_NX_NOT_IMPL;
  }
  d->del(temporary, 1);
  return rc;
}

// The timestamp must point to an NxDateTimeN. On success the result is that of Store, converted to
// int.
int NxTypeMgr::StoreTimeStamp(char id, void* target, u8 format, const void* timestamp) const {
  if (timestamp == nullptr) return ERR_NX_NOT_IMPL;
  const NxDateTimeN& stamp = *static_cast<const NxDateTimeN*>(timestamp);
  switch (static_cast<i8>(id)) {
    case NxDATE_T:
    case NxDATIME_T:
    case NxDATIME_N_T:
      // Their memory values begin with the record's date and time fields.
      return static_cast<int>(Store(id, target, timestamp, format, 1));
    case NxTIME_T: {
      const NxTime time = stamp.Time();
      return static_cast<int>(Store(id, target, &time, format, 1));
    }
    case D_DATE_T: {
      const d_Date date(stamp.Date());
      return static_cast<int>(Store(id, target, &date, format, 1));
    }
    case D_TIME_T: {
      const d_Time time = StampTime(stamp);
      return static_cast<int>(Store(id, target, &time, format, 1));
    }
    case D_TIMESTAMP_T: {
      const d_Timestamp both(d_Date(stamp.Date()), StampTime(stamp));
      return static_cast<int>(Store(id, target, &both, format, 1));
    }
    default:
      // Every other type has no time stamp.
      return ERR_NX_NOT_IMPL;
  }
}

// Compares names exactly, case included, and returns 0 when found. Otherwise it returns 1 and sets
// id to NX_TYPE_COUNT, one past the last id. A null name matches nothing.
int NxTypeMgr::Name2NxTypeId(const char* name, char& id) const {
  for (int i = 0; i < static_cast<int>(NX_TYPE_COUNT); ++i) {
    const NxTypeDescriptor* d = Descriptor(static_cast<char>(i));
    // On the old table the ids it has no descriptor for are not its types.
    if (d == illegal_ && i != NxRES_T) continue;
    if (name != nullptr && std::strcmp(name, d->typeName) == 0) {
      id = static_cast<char>(i);
      return 0;
    }
  }
  id = static_cast<char>(NX_TYPE_COUNT);
  return 1;
}

// The buffer must have room for the name and its terminating zero. Without a buffer the
// descriptor's own text is returned, which the caller must not free.
const char* NxTypeMgr::NameGet(char id, char* buffer) const {
  const char* name = Descriptor(id)->typeName;
  if (buffer == nullptr) return name;
  return std::strcpy(buffer, name);
}

const char* NxTypeMgr::TypeIdNameGet(char id, char* buffer) const {
  const char* name = Descriptor(id)->typeIdName;
  if (buffer == nullptr) return name;
  return std::strcpy(buffer, name);
}
