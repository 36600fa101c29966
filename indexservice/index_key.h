// Index keys: the member descriptions of a key, the key comparison every
// search uses, the in-memory node entry Item, and the printing of keys for
// dumps and messages.
//
// A key is the concatenation of its members' stored values in description
// order; each member's part starts at the sum of the lengths before it. A
// key of several members is described by a group header (negative type id,
// length byte = key length, flags = entries of the group, the header
// included) followed by the members.
#ifndef NX_INDEXSERVICE_INDEX_KEY_H_
#define NX_INDEXSERVICE_INDEX_KEY_H_

#include <cstring>
#include <type_traits>

#include "inc/nxtypmgr.h"
#include "inc/tools/nxbyteorder.h"
#include "sys/nxplatform.h"

class NxString;
class idxmgm_t;

// The order of the single values at p1 and p2 as the built-in compare
// function that `plain` describes gives it: integers in the format's byte
// order, object ids by their bytes 9 down to 4 as the byte difference.
template <class T>
inline int NxPlainInteger(const u8* p1, const u8* p2, u8 format) {
  using U = std::make_unsigned_t<T>;
  const T x = static_cast<T>(NxLoadOne<U>(p1, format));
  const T y = static_cast<T>(NxLoadOne<U>(p2, format));
  return x < y ? -1 : (y < x ? 1 : 0);
}

inline int NxComparePlain(NxTypeMgr::NxPlainCompare plain, const u8* p1, const u8* p2, u8 format) {
  const bool isSigned = plain.order == NxTypeMgr::kNxPlainSigned;
  switch (plain.order == NxTypeMgr::kNxPlainObjId ? 0 : plain.width) {
    case 0: {
      // Bytes 4 to 9 as one little-endian number: the highest byte that
      // differs decides.
      u32 l1, l2;
      u16 h1, h2;
      std::memcpy(&l1, p1 + 4, 4);
      std::memcpy(&l2, p2 + 4, 4);
      std::memcpy(&h1, p1 + 8, 2);
      std::memcpy(&h2, p2 + 8, 2);
      const u64 differ = ((static_cast<u64>(h1) << 32) | l1) ^ ((static_cast<u64>(h2) << 32) | l2);
      if (differ == 0) return 0;
      const int i = 4 + (63 - __builtin_clzll(differ)) / 8;
      return static_cast<int>(p1[i]) - static_cast<int>(p2[i]);
    }
    case 1:
      return isSigned ? NxPlainInteger<i8>(p1, p2, format) : NxPlainInteger<u8>(p1, p2, format);
    case 2:
      return isSigned ? NxPlainInteger<i16>(p1, p2, format) : NxPlainInteger<u16>(p1, p2, format);
    case 4:
      return isSigned ? NxPlainInteger<i32>(p1, p2, format) : NxPlainInteger<u32>(p1, p2, format);
    default:
      return isSigned ? NxPlainInteger<i64>(p1, p2, format) : NxPlainInteger<u64>(p1, p2, format);
  }
}

// The value at p as NxComparePlain orders it, as an unsigned number: a
// signed integer offset by its sign bit, an object id's bytes 4 to 9 as
// one little-endian number.
template <class T>
inline u64 NxPlainIntegerNumber(const u8* p, u8 format) {
  using U = std::make_unsigned_t<T>;
  const U x = NxLoadOne<U>(p, format);
  if constexpr (std::is_signed_v<T>) {
    return static_cast<u64>(static_cast<i64>(static_cast<T>(x))) ^ (u64{1} << 63);
  } else {
    return x;
  }
}

inline u64 NxPlainNumber(NxTypeMgr::NxPlainCompare plain, const u8* p, u8 format) {
  const bool isSigned = plain.order == NxTypeMgr::kNxPlainSigned;
  switch (plain.order == NxTypeMgr::kNxPlainObjId ? 0 : plain.width) {
    case 0: {
      u32 l;
      u16 h;
      std::memcpy(&l, p + 4, 4);
      std::memcpy(&h, p + 8, 2);
      return (static_cast<u64>(h) << 32) | l;
    }
    case 1:
      return isSigned ? NxPlainIntegerNumber<i8>(p, format) : NxPlainIntegerNumber<u8>(p, format);
    case 2:
      return isSigned ? NxPlainIntegerNumber<i16>(p, format) : NxPlainIntegerNumber<u16>(p, format);
    case 4:
      return isSigned ? NxPlainIntegerNumber<i32>(p, format) : NxPlainIntegerNumber<u32>(p, format);
    default:
      return isSigned ? NxPlainIntegerNumber<i64>(p, format) : NxPlainIntegerNumber<u64>(p, format);
  }
}

// Member flags.
#define IDX_MEMB_DESCENDING 0x01u  // descending order
#define IDX_MEMB_VARIABLE 0x02u    // the value may use fewer bytes than the part
#define IDX_MEMB_CODESET 0x04u     // the part is built through the entry's code set

// The type id a group header carries (stored as 128).
constexpr i8 kIdxGroupHeader = static_cast<i8>(-128);

// What a key comparison compares; filled by the caller.
struct NxCompareArguments {
  const u8* key1 = nullptr;
  const u8* key2 = nullptr;
  NxTypeMgr* typeMgr = nullptr;
  u16 prefix = 0;  // nonzero: a key that ends before the other sorts behind it
  u8 length1 = 0;
  u8 length2 = 0;
  u8 format = 0;     // the file's format byte with 0x80 set
  i32 warning = 0;   // out: warning of the type comparisons
};

// One member description; a key description is an array of them. On disk
// (in the dictionary) each takes 4 bytes: type id, length, flags, count.
struct membdsc_t {
  NxTypeCmpFunc compare = nullptr;  // filled when the index opens; not stored
  u8 length = 0;                    // bytes of the member's part (header: key length)
  i8 typeId = 0;                    // negative: a group header
  u8 flags = 0;                     // member flags (header: entries of the group)
  u8 count = 1;                     // values of the type in the member
  // How `compare` orders one value when the comparison can be made inline
  // (an integer or an object id of the built-in functions); set with it by
  // BindCompare, not stored.
  NxTypeMgr::NxPlainCompare plain;

  bool IsGroupHeader() const { return typeId < 0; }
  // Takes the type's compare function from types, and how it orders.
  void BindCompare(const NxTypeMgr* types);

  // Compares two keys with the description that starts at this entry: 0
  // equal; else the sign gives the order (a descending member negated, ±1
  // when a key runs out).
  int Compare(NxCompareArguments& args) const;
  int Compare(u32& length1, u8*& key1, u32& length2, u8*& key2, NxTypeMgr* typeMgr, u8 format,
              u16 prefix) const;
  // The member of a key of one integer or object id member, when the
  // description that starts at this entry is one: this entry or its
  // group's only member, of one value of a function that `plain`
  // describes, fixed in size, whose part holds the value whole (an object
  // id not in the memory format); nullptr for any other description. Two
  // keys that both hold the member's plain.width bytes then compare as its
  // CompareInline answers, with the sign Compare gives, and its
  // OrderNumber numbers keys in that order.
  const membdsc_t* InlineMember(u8 format) const;
  // Whether this member's two parts of s1 and s2 bytes compare inline: one
  // value, whole in both parts, of a function that `plain` describes. An
  // object id in the memory format compares by the function.
  bool ComparesPlain(u32 s1, u32 s2, u8 format) const {
    if (plain.order == NxTypeMgr::kNxPlainNone || count != 1) return false;
    if (s1 < plain.width || s2 < plain.width) return false;
    return plain.order != NxTypeMgr::kNxPlainObjId || format != NX_FORMAT_MEMORY;
  }
  // REQUIRES: this is an InlineMember(format); both keys hold plain.width bytes.
  int CompareInline(const u8* key1, const u8* key2, u8 format) const {
    const int c = NxComparePlain(plain, key1, key2, format);
    return (flags & IDX_MEMB_DESCENDING) != 0 ? -c : c;
  }
  // REQUIRES: as for CompareInline, for the key.
  u64 OrderNumber(const u8* key, u8 format) const {
    const u64 number = NxPlainNumber(plain, key, format);
    return (flags & IDX_MEMB_DESCENDING) != 0 ? ~number : number;
  }
};

inline const membdsc_t* membdsc_t::InlineMember(u8 format) const {
  const membdsc_t* m = this;
  if (IsGroupHeader()) {
    if (flags != 2) return nullptr;
    m = this + 1;
  }
  if (m->IsGroupHeader() || (m->flags & IDX_MEMB_VARIABLE) != 0 || m->length < m->plain.width) return nullptr;
  return m->ComparesPlain(m->plain.width, m->plain.width, format) ? m : nullptr;
}

// Whether a key description of `entries` entries (as the dictionary stores
// it) can be used: one plain member, or a group header whose entry count is
// the description's, followed by plain members whose lengths sum to at most
// the key length; every member with 1 to length values.
bool IsWellFormedKeyDescription(const membdsc_t* description, u16 entries);

// The number of description entries the item at description spans: 1 for a
// plain member, a header 1 plus the spans of its flags - 1 items. limit
// bounds the walk to the entries the caller holds.
u16 _get_memb_count(const membdsc_t* description, u16 limit);

// The in-memory form of one node entry: child record number (inner
// entries), key length and data length, then the key and the data field.
class Item {
 public:
  // A new zeroed entry of the index's field length + keyLength (0: the
  // index's key length) + 8 bytes; null when memory is short.
  static Item* Generate(const idxmgm_t* index, u8 keyLength);
  static void Destruct(Item* item);

  // REQUIRES: length is at most the key length the entry was made for.
  void KeySet(u8 length, const void* key);
  // Stored size in a node: inner entries the key length (0: the index's)
  // + 4; leaf entries the entry's key length + the index's field length.
  u32 LenGet(const idxmgm_t* index, u8 inner, u8 keyLength) const;

  // The allocation reaches past the declared array: offsets are taken from
  // its first byte's address, which bounds checks do not tie to the array.
  u8* Key() { return &bytes[0]; }
  const u8* Key() const { return &bytes[0]; }
  u8* Data() { return Key() + keyLength; }
  const u8* Data() const { return Key() + keyLength; }

  u32 child;
  u8 keyLength;
  u8 dataLength;
  u8 bytes[2];  // key and data field; the allocation holds all of them
};
static_assert(sizeof(Item) == 8, "an entry is 6 bytes of header before its key");

// Appends the printed key to out: "{v1,v2}" for a group, the value alone
// for one member, "<nil>" for a member whose bytes are missing. -1 when the
// description, type manager or key is null, else 0.
int PrintXKey(NxTypeMgr* typeMgr, u16 entries, const membdsc_t* description, const void* key,
              u16 keyBytes, u8 format, NxString& out);

#endif  // NX_INDEXSERVICE_INDEX_KEY_H_
