#include "indexservice/index_key.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "indexservice/idxmgm.h"
#include "inc/nxstring.h"
#include "inc/tools/nxbyteorder.h"

namespace {

// The longest part (a u8 length) and the largest image a stored length
// word can claim behind it (a u16 length with the bytes a measure reads
// around its record).
constexpr u32 kLongestPart = 255;
constexpr u32 kLongestClaim = 65536 + 8;

// The stored length of a variable member's value, measured within the s
// bytes of its part only. The measure reads a copy of the part followed by
// zeros, so a length word that claims more than the part holds is read
// against the zeros, never against the node behind the part; such a value
// is cut at its part (as the key builder cuts a long value), and the
// answer is then s.
u32 StoredWithin(const membdsc_t& m, NxTypeMgr* typeMgr, const u8* at, u32 s, u8 format) {
  thread_local std::unique_ptr<u8[]> part;
  if (part == nullptr) part.reset(new u8[kLongestPart + kLongestClaim]());
  std::memcpy(part.get(), at, s);
  const u32 stored = typeMgr->DiskLenGet(static_cast<char>(m.typeId), part.get(), format, m.count, format);
  std::memset(part.get(), 0, s);
  return std::min(s, stored);
}

// Bytes of a member's part that a key with r bytes left gives to the
// comparison.
u32 Slice(const membdsc_t& m, NxTypeMgr* typeMgr, const u8* at, u32 r, u8 format) {
  u32 s = std::min<u32>(r, m.length);
  if ((m.flags & IDX_MEMB_VARIABLE) == 0 || s == 0) return s;
  return StoredWithin(m, typeMgr, at, s, format);
}

}  // namespace

void membdsc_t::BindCompare(const NxTypeMgr* types) {
  compare = types->CmpFuncPtrGet(static_cast<char>(typeId));
  plain = NxTypeMgr::PlainCompareOf(compare);
}

int membdsc_t::Compare(NxCompareArguments& args) const {
  args.warning = 0;
  if (args.typeMgr == nullptr) return 0;
  // One integer or id that both keys hold whole: its order at once.
  if (const membdsc_t* m = InlineMember(args.format);
      m != nullptr && args.length1 >= m->plain.width && args.length2 >= m->plain.width) {
    return m->CompareInline(args.key1, args.key2, args.format);
  }
  const membdsc_t* first = this;
  u16 members = 1;
  if (IsGroupHeader()) {
    first = this + 1;
    members = flags > 0 ? static_cast<u16>(flags - 1) : 0;
  }
  u32 r1 = args.length1, r2 = args.length2;
  const u8* p1 = args.key1;
  const u8* p2 = args.key2;
  for (u16 i = 0; i < members; ++i) {
    if (r1 == 0 && r2 == 0) return 0;
    const membdsc_t& m = first[i];
    u32 s1 = Slice(m, args.typeMgr, p1, r1, args.format);
    u32 s2 = Slice(m, args.typeMgr, p2, r2, args.format);
    if (s1 == 0 || s2 == 0) {
      if (args.prefix == 0) return s1 > s2 ? 1 : -1;
      return s1 > s2 ? -1 : 1;
    }
    int c = 0;
    if (m.ComparesPlain(s1, s2, args.format)) {
      c = NxComparePlain(m.plain, p1, p2, args.format);
    } else {
      NxTypeCmpFunc cmp = m.compare != nullptr ? m.compare : args.typeMgr->CmpFuncPtrGet(static_cast<char>(m.typeId));
      if (cmp == nullptr) return 0;
      int warning = 0;
      const u16 mode = args.typeMgr->Factory() < 5 ? 256 : 16;
      c = cmp(args.format, s1, p1, s2, p2, mode, m.count, warning);
      // The warning of a key that ended at a change of script, as second
      // operand, outranks every later one.
      if (warning > 0 && args.warning != WRN_NX_FULL_UNCOMPARABLE1) args.warning = warning;
    }
    if (c != 0) return (m.flags & IDX_MEMB_DESCENDING) != 0 ? -c : c;
    p1 += m.length;
    p2 += m.length;
    r1 = r1 > m.length ? r1 - m.length : 0;
    r2 = r2 > m.length ? r2 - m.length : 0;
  }
  return 0;
}

int membdsc_t::Compare(u32& length1, u8*& key1, u32& length2, u8*& key2, NxTypeMgr* typeMgr, u8 format,
                       u16 prefix) const {
  NxCompareArguments args;
  args.key1 = key1;
  args.key2 = key2;
  args.length1 = static_cast<u8>(std::min<u32>(length1, 255));
  args.length2 = static_cast<u8>(std::min<u32>(length2, 255));
  args.typeMgr = typeMgr;
  args.format = format;
  args.prefix = prefix;
  return Compare(args);
}

bool IsWellFormedKeyDescription(const membdsc_t* description, u16 entries) {
  if (description == nullptr || entries == 0) return false;
  // Every value of a member takes at least one byte of its part.
  auto member = [](const membdsc_t& m) { return !m.IsGroupHeader() && m.count >= 1 && m.count <= m.length; };
  const membdsc_t& first = description[0];
  if (!first.IsGroupHeader()) return entries == 1 && member(first);
  // A group spans the whole description; its members are plain (the
  // comparison knows no inner groups) and fit in the key length together.
  if (first.flags != entries) return false;
  u32 length = 0;
  for (u16 i = 1; i < entries; ++i) {
    if (!member(description[i])) return false;
    length += description[i].length;
  }
  return length <= first.length;
}

u16 _get_memb_count(const membdsc_t* description, u16 limit) {
  if (description == nullptr || limit == 0) return 0;
  if (!description->IsGroupHeader()) return 1;
  u16 span = 1;
  for (u16 item = 1; item < description->flags && span < limit; ++item) {
    u16 inner = _get_memb_count(description + span, static_cast<u16>(limit - span));
    if (inner == 0) break;
    span = static_cast<u16>(span + inner);
  }
  return std::min(span, limit);
}

// --- Item -----------------------------------------------------------------

Item* Item::Generate(const idxmgm_t* index, u8 keyLength) {
  u8 k = keyLength != 0 ? keyLength : index->KeyLength();
  size_t size = static_cast<size_t>(index->fieldLength) + k + 8;
  void* raw = std::calloc(1, size);
  if (raw == nullptr) return nullptr;
  auto* item = static_cast<Item*>(raw);
  item->keyLength = k;
  item->dataLength = index->fieldLength;
  return item;
}

void Item::Destruct(Item* item) { std::free(item); }

void Item::KeySet(u8 length, const void* key) {
  if (length != keyLength) {
    std::memmove(Key() + length, Key() + keyLength, dataLength);
    keyLength = length;
  }
  if (length > 0) std::memcpy(Key(), key, length);
}

u32 Item::LenGet(const idxmgm_t* index, u8 inner, u8 length) const {
  if (inner != 0) return static_cast<u32>(length != 0 ? length : index->KeyLength()) + 4;
  return static_cast<u32>(keyLength) + index->fieldLength;
}

// --- printing ---------------------------------------------------------------

int PrintXKey(NxTypeMgr* typeMgr, u16 entries, const membdsc_t* description, const void* key, u16 keyBytes,
              u8 format, NxString& out) {
  if (description == nullptr || typeMgr == nullptr || key == nullptr) return -1;
  if (entries == 0) return 0;
  const membdsc_t* first = description;
  u16 members = 1;
  const bool group = entries >= 2;
  if (group) {
    first = description + 1;
    members = static_cast<u16>(entries - 1);
    out << "{";
  }
  const u8* at = static_cast<const u8*>(key);
  u32 r = keyBytes;
  for (u16 i = 0; i < members; ++i) {
    const membdsc_t& m = first[i];
    if (i > 0) out << ",";
    if (r == 0) {
      out << "<nil>";
    } else {
      char id = static_cast<char>(m.typeId);
      // A member has at least one value: the print reads the first.
      const u32 count = std::max<u32>(m.count, 1);
      void* value = typeMgr->Create(id, count);
      if (value == nullptr) {
        out << "<nil>";
      } else {
        // Never more than the key's bytes left are read.
        typeMgr->Translate(id, value, NX_FORMAT_MEMORY, typeMgr->MemLenGet(id, count), at, format, r, count);
        NxString text;
        typeMgr->PrintToNxString(id, text, value, nullptr, count);
        out += text;
        typeMgr->Delete(id, value, count);
      }
    }
    if (r >= m.length) {
      at += m.length;
      r -= m.length;
    } else {
      r = 0;
    }
  }
  if (group) out << "}";
  return 0;
}
