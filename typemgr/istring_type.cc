// Type functions of NxIString and NxCaseIString. The two types share every
// function; a traits class gives what differs (mapping, comparison,
// wildcards and the store marker).
#include "typemgr/istring_type.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "inc/nxstring.h"
#include "inc/nxtypeconv.h"
#include "inc/tools/memfile.h"
#include "inc/tools/nxmemory.h"
#include "typemgr/istring_internal.h"
#include "typemgr/istring_traits.h"
#include "typemgr/type_table.h"
#include "typemgr/value_text.h"

namespace nx_typemgr {

namespace {

using nx_istring::kRecordHeader;
using nx_istring::ReadRecordLength;
using nx_istring::WriteRecordLength;

// Work buffer of a cut operand: texts of up to 253 bytes.
constexpr u32 kWorkBuffer = 256;

bool IsKeyFormat(u8 format) { return (format & NX_FORMAT_INDEX_KEY) != 0; }

// A key image of text (n bytes, in disk format unless `encode`, or sort
// bytes already when `sortBytes`) into a buffer of targetLength bytes. The
// length field holds the sort bytes of the whole text with their zero byte,
// so that a cut key shows itself as cut. Returns the bytes of the key.
template <class Traits>
u32 WriteKey(u8* target, u8 format, u32 targetLength, u8 marker, const u8* text, u32 n, bool encode,
             bool sortBytes) {
  // The smallest key is the header and one zero byte. A return of 0 means that nothing was
  // written.
  if (targetLength < kRecordHeader + 1) return 0;
  const u32 capacity = targetLength - kRecordHeader - 1;
  u8* out = target + kRecordHeader;
  u32 total = 0;
  // Sort bytes must not be mapped a second time; they are only clipped to the room there is.
  if (sortBytes) {
    total = n;
    std::memcpy(out, text, n < capacity ? n : capacity);
  } else {
    total = MapBytes<Traits>(text, n, encode, out, capacity);
  }
  // With a targetLength of 10 the capacity is 6. A text of 9 sort bytes then writes 6 of them and
  // a zero byte, stores 10 in the length field and returns 10. A reader sees 10 text bytes
  // announced and 7 present.
  const u32 written = total < capacity ? total : capacity;
  out[written] = 0;
  target[targetLength - 1] = 0;
  // Sort bytes are made from disk-format bytes, so both bits are set whatever the source's marker
  // was; otherwise a later step would encode or map them again.
  target[0] = static_cast<u8>(marker | NxISTR_SORTBYTES | NxISTR_DISKFORMAT);
  // The field has 16 bits; a longer total is held at 0xFFFF instead of wrapping to a small number
  // that would make a cut key look whole.
  WriteRecordLength(target, format, static_cast<u16>(total + 1 > 0xFFFF ? 0xFFFF : total + 1));
  return kRecordHeader + written + 1;
}

using CharBuffer = std::unique_ptr<char, decltype(&std::free)>;

// All functions are static and keep no state between calls. Untyped pointers are either arrays of
// Value or stored records, and the format argument tells which; passing the wrong format makes one
// be read as the other.
template <class Traits>
struct IStringType {
  using Value = typename Traits::Value;

  static const Value* Values(const void* v) { return static_cast<const Value*>(v); }
  static Value* Values(void* v) { return static_cast<Value*>(v); }

  // The memory is raw: the values are built in place, and nothing that was there before is
  // destroyed.
  static void Construct(void* values, u32 count) {
    for (u32 i = 0; i < count; ++i) new (&Values(values)[i]) Value();
  }

  static void Destruct(void* values, u32 count) {
    for (u32 i = 0; i < count; ++i) Values(values)[i].~Value();
  }

  // The targets must already be constructed, since their assignment operator runs. With broadcast
  // set, source holds one value, which goes to every target.
  static void Assign(void* target, const void* source, u32 count, int broadcast) {
    for (u32 i = 0; i < count; ++i) Values(target)[i] = Values(source)[broadcast ? 0 : i];
  }

  // Unlike Assign, this expects raw memory as its target; running it over live values would drop
  // them without their destructors.
  static void CopyConstruct(void* target, const void* source, u32 count, int broadcast) {
    if (target == nullptr || source == nullptr) return;
    for (u32 i = 0; i < count; ++i) {
      new (&Values(target)[i]) Value(Values(source)[broadcast ? 0 : i]);
    }
  }

  // The target must have the room that SizeGet reports. The two texts "ab" and null give the text
  // bytes 61 62 00 00 in hex, a length field of 4 and a return of 7.
  static u32 Store(void* target, const void* values, u8 format, u32 count) {
    u8* record = static_cast<u8*>(target);
    const u8 marker = Traits::StoreMarker(format);
    record[0] = marker;
    u32 length = 0;
    for (u32 i = 0; i < count; ++i) {
      const char* text = Values(values)[i].Text();
      u8* out = record + kRecordHeader + length;
      const u32 n = static_cast<u32>(nx_istring::text::Length(text));
      if (n > 0) std::memcpy(out, text, n);
      // Only the copy in the record is translated; the value keeps its own bytes. With marker 1
      // the bytes are stored as they are.
      if (marker == NxISTR_DISKFORMAT) nx_istring::EncodeInPlace(reinterpret_cast<char*>(out), n);
      out[n] = 0;
      length += n + 1;
    }
    // The length is known only after the last text, so it is filled in at the end. It counts the
    // zero bytes but not the header.
    WriteRecordLength(record, format, static_cast<u16>(length));
    return kRecordHeader + length;
  }

  // Reads count texts, never past the record's length; texts in disk format
  // (marker 0x40) are translated back, plain ones taken as they are.
  static u32 Load(void* values, const void* image, u8 format, u32 count) {
    const u8* record = static_cast<const u8*>(image);
    const u32 stored = ReadRecordLength(record, format);
    const bool decode = (record[0] & NxISTR_DISKFORMAT) != 0;
    const char* texts = reinterpret_cast<const char*>(record + kRecordHeader);
    u32 used = 0;
    for (u32 i = 0; i < count; ++i) {
      // Once the record is used up, left is 0 and the remaining values get an empty text. A record
      // of length 4 with "ab" and an empty text, read with a count of 3, runs through used = 3, 4,
      // 4.
      const u32 left = stored > used ? stored - used : 0;
      const u32 n = static_cast<u32>(strnlen(texts + used, left));
      // The image is const and must not be decoded in place, so each text is translated in a copy.
      // That copy is freed at the end of the turn, so the value must not keep its pointer.
      CharBuffer text(nx_istring::text::Duplicate(texts + used, n), &std::free);
      if (text != nullptr && decode) nx_istring::DecodeInPlace(text.get(), n);
      Values(values)[i] = text.get();
      // The zero byte is stepped over only if it was found inside the record; a last text without
      // one ends exactly at the record's end.
      used += n < left ? n + 1 : n;
    }
    return kRecordHeader + used;
  }

  // The source format decides whether values is an array or a record. All results other than 0
  // include the 3 header bytes.
  static u32 SizeGet(const void* values, u8 sourceFormat, u8 targetFormat, u32 count) {
    // A key exists only as a stored image, so a format that is both memory and key has no size.
    if (IsMemoryFormat(targetFormat) && IsKeyFormat(targetFormat)) return 0;
    if (!IsMemoryFormat(sourceFormat)) {
      if (IsKeyFormat(targetFormat)) {
        // The sort bytes have to be counted by walking the texts, because one text byte can give
        // two of them. The stored length alone would be too small then.
        return Traits::MapLength(values, sourceFormat, count) + kRecordHeader;
      }
      return ReadRecordLength(static_cast<const u8*>(values), sourceFormat) + kRecordHeader;
    }
    if (IsKeyFormat(targetFormat)) {
      return Traits::MapLength(values, NX_FORMAT_MEMORY, count) + kRecordHeader;
    }
    // One zero byte is added for each text, the same layout that Store writes; the two must change
    // together.
    u32 size = kRecordHeader;
    for (u32 i = 0; i < count; ++i) size += Values(values)[i].Len() + 1u;
    return size;
  }

  static u32 SizeGetFromMemFile(MemFile* file, u8 format, u32 count) {
    // A few bytes are enough for the marker and the length field. The variable is read again after
    // the call to see how much is there.
    u32 available = 6;
    const u8* data = file->GetPtr(static_cast<int>(file->Position()), &available);
    // The header must be there before its length can be read; a walk of
    // the texts needs the whole record.
    if (data == nullptr || available < kRecordHeader) return 0;
    // Only a key size for texts that are not yet sort bytes needs the texts themselves. In the
    // other cases SizeGet reads just the header, so the rest of the record need not be present.
    if (IsKeyFormat(format) && (data[0] & NxISTR_SORTBYTES) == 0) {
      u32 whole = kRecordHeader + ReadRecordLength(data, format);
      data = file->GetPtr(static_cast<int>(file->Position()), &whole);
      if (data == nullptr || whole < kRecordHeader + ReadRecordLength(data, format)) return 0;
    }
    return SizeGet(data, format, format, count);
  }

  // One operand of a comparison: its texts, how they are held, how many
  // bytes of them are there (A) and how many the record says it has (T).
  struct Operand {
    const char* text = "";
    u8 state = 0;
    // Both counts include zero bytes: a single text "abc" in memory has 4 for each. In a stored
    // operand they cover all texts that are still to be compared.
    u32 available = 0;
    u32 total = 0;
    // Set when the buffer is shorter than the record claims, or when the record's last byte is not
    // zero.
    bool cut = false;
  };

  // The result of one pair; `end` stops the comparison with it.
  struct PairResult {
    int r = 0;
    bool end = false;
  };

  // Orders a text that failed to match a pattern by comparing it with the pattern's own bytes. If
  // that comparison finds no difference the result is 1, so a failed match never reads as equal.
  static int NotEqual(const Operand& o1, const Operand& o2) {
    const int r = Traits::Cmp(o1.text, o2.text, 0, o1.state, o2.state);
    return r != 0 ? r : 1;
  }

  // Only the second operand can be a pattern. The cases are tested in order: pattern against key,
  // pattern against text, text without pattern, key against key, key against text, and last the
  // two cases with wildcards switched off. Later cases rely on the earlier ones having returned. A
  // result of 0 together with WRN_NX_UNCOMPARABLE means undecided, not equal.
  static PairResult ComparePair(const Operand& o1, const Operand& o2, u16 option, bool stored,
                                int& warning) {
    const bool wildcards = (option & (NxCMP_IGNOREWILDCARDS | NxCMP_EXACTMATCH)) == 0;
    const bool sort1 = (o1.state & NxISTR_SORTBYTES) != 0;
    const bool sort2 = (o2.state & NxISTR_SORTBYTES) != 0;
    // The bytes of operand 1 without its last one, which is the zero byte, real or put there by
    // ReadStored.
    const u16 limit = static_cast<u16>(o1.available > 0 ? o1.available - 1 : 0);
    // The visible part of operand 1 decides only if operand 2 ends within it. With 10 bytes
    // available, a second operand of 8 bytes is decided and one of 12 is not.
    const bool undecided = o1.cut && o1.available < o2.total;
    // Used where operand 1 is text and wildcards count; the branches for keys pass the state
    // unchanged.
    const u8 accents1 = Traits::kCaseInsensitive ? (o1.state | NxISTR_ACCENTS) : o1.state;
    PairResult res;
    // w is the position of the first wildcard, and so also the length of the fixed part before it;
    // -1 stands for no pattern.
    const int w = wildcards ? Traits::Wc(o2.text, o2.state) : -1;
    if (w >= 0 && sort1) {
      const bool onlyStar = std::strcmp(o2.text, "*") == 0;
      // A lone star matches whatever the key stands for, so it needs no warning. For other
      // patterns NxIString leaves the result at 0 and flags it.
      if (!Traits::kCaseInsensitive || onlyStar) {
        // A pattern against a key: the key cannot decide it.
        if (!onlyStar) warning = WRN_NX_UNCOMPARABLE;
        return res;
      }
      // The fixed part of the pattern is at least as long as the whole key, so only the bytes that
      // the key has are compared.
      if (static_cast<u32>(w) >= o1.total) {
        res.r = Traits::Cmp(o1.text, o2.text, limit, o1.state, o2.state);
        warning = WRN_NX_UNCOMPARABLE;
        return res;
      }
      const int m = Traits::Wild(o2.text, o1.text, o2.state, o1.state);
      warning = WRN_NX_UNCOMPARABLE;
      const bool lastIsWildcard = o2.text[w + 1] == 0;
      // For a pattern like "abc*" the answer of Wild is used, except for a match on a cut key
      // whose visible bytes end before the wildcard: there the fixed part has not been seen in
      // full.
      if (lastIsWildcard && !(m && o1.cut && w > limit)) {
        if (!m && w >= 1) {
          // The fixed part gives the order. If it agrees and the match failed all the same, the
          // result must still differ from 0.
          res.r = Traits::Cmp(o1.text, o2.text, static_cast<u16>(w), o1.state, o2.state);
          if (res.r == 0) res.r = 1;
          res.end = true;
        } else if (!m) {
          res.r = NotEqual(o1, o2);
        }
        return res;
      }
      // Patterns with more text after the wildcard are judged by the fixed part only: "ab*cd"
      // compares 2 bytes, or fewer if the key is cut shorter. A pattern that starts with its
      // wildcard leaves 0.
      if (w != 0) {
        const u16 n = static_cast<u16>(static_cast<u32>(w) < limit ? static_cast<u32>(w) : limit);
        res.r = Traits::Cmp(o1.text, o2.text, n, o1.state, o2.state);
      }
      return res;
    }
    // Operand 1 is text here, so the match is final and sets no warning. For "abx" and "ab*y" the
    // match fails, the fixed part "ab" compares equal, and the result becomes 1.
    if (w >= 0) {
      const int m = Traits::Wild(o2.text, o1.text, o2.state, o1.state);
      if (!m && w >= 1) {
        res.r = Traits::Cmp(o1.text, o2.text, static_cast<u16>(w), accents1, o2.state);
        if (res.r == 0) res.r = 1;
        res.end = true;
      } else if (!m) {
        res.r = NotEqual(o1, o2);
      }
      return res;
    }
    if (wildcards && !sort1) {
      res.r = Traits::Cmp(o1.text, o2.text, 0, accents1, o2.state);
      if (undecided) {
        // The zero byte put in at the cut must not count as a difference. "abcdefgh" cut to 5
        // bytes is held as "abcd"; against "abcdxyz" the whole comparison differs, but over the
        // limit of 4 it is 0, which leaves the pair undecided.
        if (res.r != 0) res.r = Traits::Cmp(o1.text, o2.text, limit, accents1, o2.state);
        warning = WRN_NX_UNCOMPARABLE;
      }
      if (!Traits::kCaseInsensitive && res.r == 0 && warning != WRN_NX_UNCOMPARABLE) {
        // Equal sort bytes: texts that differ in accents or in bytes of one
        // sort byte are ordered by their bytes.
        res.r = nxstrcmp(o1.text, o2.text, 0);
      }
      return res;
    }
    // Operand 1 is a key from here on, as the branch before has taken the texts. Both sides hold
    // sort bytes, so a plain byte comparison gives the order.
    if (wildcards && sort2) {
      res.r = nxstrcmp(o1.text, o2.text, 0);
      // Stricter than undecided: two stored keys of the same length are flagged too, and the cut
      // flag plays no part. The result stands without a warning only if operand 1 has more bytes
      // than operand 2.
      if (stored && o1.available <= o2.total) {
        if (res.r != 0) res.r = nxstrcmp(o1.text, o2.text, limit);
        warning = WRN_NX_UNCOMPARABLE;
      }
      return res;
    }
    if (wildcards) {
      // A key against a text always carries the warning, because different texts can share the
      // same sort bytes.
      res.r = Traits::Cmp(o1.text, o2.text, limit, o1.state, o2.state);
      warning = WRN_NX_UNCOMPARABLE;
      return res;
    }
    // With wildcards switched off, a key is compared byte by byte, so the second operand has to be
    // in sort bytes as well.
    if (sort1) {
      res.r = nxstrcmp(o1.text, o2.text, 0);
      if (undecided) {
        if (res.r != 0) res.r = nxstrcmp(o1.text, o2.text, limit);
        warning = WRN_NX_UNCOMPARABLE;
      }
      return res;
    }
    // Text with wildcards switched off: the state goes in without the added accent flag, and equal
    // sort bytes stay equal without a further look at the raw bytes.
    res.r = Traits::Cmp(o1.text, o2.text, 0, o1.state, o2.state);
    if (undecided) {
      if (res.r != 0) res.r = Traits::Cmp(o1.text, o2.text, limit, o1.state, o2.state);
      warning = WRN_NX_UNCOMPARABLE;
    }
    return res;
  }

  // Texts available of a stored operand: the record's own length T, cut to
  // what the buffer holds. A cut operand is copied with a zero byte in
  // place of its last byte, so that no comparison reads past the buffer; a
  // cut second operand longer than the work buffer cannot be compared.
  static bool ReadStored(const void* values, u32 length, u8 format, bool second, Operand& o,
                         char* buffer, CharBuffer& owned, int& warning) {
    const u8* record = static_cast<const u8*>(values);
    // A length of 0 means that the caller gives no buffer size, and the record's own length is
    // used. From 1 to 3 there is no room for any text byte.
    if (length != 0 && length <= kRecordHeader) {
      warning = WRN_NX_UNCOMPARABLE;
      return false;
    }
    o.state = record[0];
    // The record's own length bounds its texts, also in a key format.
    o.total = ReadRecordLength(record, format);
    o.text = reinterpret_cast<const char*>(record + kRecordHeader);
    o.available = o.total;
    // A length of 13 with a record that claims 20 text bytes leaves 10 available and marks the
    // operand as cut.
    if (length != 0 && o.total > length - kRecordHeader) {
      o.available = length - kRecordHeader;
      o.cut = true;
    }
    if (!o.cut && o.total > 0 && o.text[o.total - 1] != 0) o.cut = true;  // damaged: unterminated
    // A whole operand is read where it lies, without a copy.
    if (!o.cut) return true;
    // Only the first operand may move to the heap. The refusal of the second reaches the caller as
    // ERR_NX_NOT_IMPL with a result of -1.
    if (o.available >= kWorkBuffer - 2) {
      if (second) {
        warning = ERR_NX_NOT_IMPL;
        return false;
      }
      // The buffer belongs to the caller's CharBuffer, because o.text points into it until the
      // whole comparison is done.
      owned.reset(static_cast<char*>(std::malloc(o.available + 1)));
      if (owned == nullptr) {
        NxCallMemoryHandler(o.available + 1);
        warning = WRN_NX_UNCOMPARABLE;
        return false;
      }
      buffer = owned.get();
    }
    std::memcpy(buffer, o.text, o.available);
    // The last available byte is given up for the zero byte, which is why the comparisons use
    // available - 1 as their limit. The second zero covers an operand with no bytes at all.
    if (o.available > 0) buffer[o.available - 1] = 0;
    buffer[o.available] = 0;
    o.text = buffer;
    return true;
  }

  static int Compare(u8 format, u32 length1, const void* values1, u32 length2, const void* values2,
                     u16 option, u32 count, int& warning) {
    warning = 0;
    if (count == 0) return 0;
    const bool stored = !IsMemoryFormat(format);
    // Values in memory are whole: cut stays false, both counts are the text length plus one, and
    // length1 and length2 are not used. A null text compares as an empty one.
    if (!stored) {
      int r = 0;
      for (u32 i = 0; i < count && r == 0; ++i) {
        Operand o1, o2;
        const Value& v1 = Values(values1)[i];
        const Value& v2 = Values(values2)[i];
        o1.text = v1.Text() != nullptr ? v1.Text() : "";
        o2.text = v2.Text() != nullptr ? v2.Text() : "";
        o1.state = v1.GetState();
        o2.state = v2.GetState();
        o1.total = o1.available = static_cast<u32>(std::strlen(o1.text)) + 1;
        o2.total = o2.available = static_cast<u32>(std::strlen(o2.text)) + 1;
        const PairResult p = ComparePair(o1, o2, option, false, warning);
        r = p.r;
        if (p.end) break;
      }
      return r;
    }
    Operand o1, o2;
    char buffer1[kWorkBuffer];
    char buffer2[kWorkBuffer];
    CharBuffer owned1(nullptr, &std::free);
    CharBuffer owned2(nullptr, &std::free);
    if (!ReadStored(values1, length1, format, false, o1, buffer1, owned1, warning) ||
        !ReadStored(values2, length2, format, true, o2, buffer2, owned2, warning)) {
      // The warning tells the caller why there is no result; apart from the refused second operand
      // it comes with 0.
      return warning == ERR_NX_NOT_IMPL ? -1 : 0;
    }
    // Taken after ReadStored, since a cut operand's text now lies in a work buffer and no longer
    // in the record.
    const char* end1 = o1.text + o1.available;
    const char* end2 = o2.text + o2.available;
    int r = 0;
    for (u32 left = count; left > 0; --left) {
      const PairResult p = ComparePair(o1, o2, option, true, warning);
      r = p.r;
      // The last pair leaves before the step forward; otherwise the normal end of the texts would
      // be taken for a record that ran out too early.
      if (r != 0 || p.end || left == 1) break;
      const u32 step1 = static_cast<u32>(std::strlen(o1.text)) + 1;
      const u32 step2 = static_cast<u32>(std::strlen(o2.text)) + 1;
      o1.text += step1;
      o2.text += step2;
      // One side has fewer texts than count. The pairs so far were equal, so the comparison
      // remains undecided.
      if (o1.text >= end1 || o2.text >= end2) {
        warning = WRN_NX_UNCOMPARABLE;
        return 0;
      }
      o1.available -= step1;
      // The counts are unsigned: without this clamp a step beyond the total would wrap to a huge
      // number and upset the test for undecided pairs.
      o1.total -= step1 < o1.total ? step1 : o1.total;
      o2.available -= step2;
      o2.total -= step2 < o2.total ? step2 : o2.total;
    }
    return r;
  }

  // The target format is looked at first: key, then stored record, then values in memory. The
  // result is the number of bytes written or, when reading into memory from a record, the number
  // consumed; 0 reports a failure.
  static u32 Translate(void* target, u8 targetFormat, u32 targetLength, const void* source,
                       u8 sourceFormat, u32 sourceLength, u32 count) {
    u8* t = static_cast<u8*>(target);
    const bool sourceMemory = IsMemoryFormat(sourceFormat);
    if (IsKeyFormat(targetFormat)) {
      // The low four bits hold the integer format; above 7 they include the memory bit 0x08, and a
      // key cannot be a memory value.
      if ((targetFormat & 0x0F) > 7) return 0;
      if (sourceMemory) {
        std::memset(t, 0, targetLength);
        // A key made from memory holds the first value only, whatever count says. The buffer is
        // cleared before, so the bytes behind a short key are zero.
        const Value& v = Values(source)[0];
        const u8* text = reinterpret_cast<const u8*>(v.Text() != nullptr ? v.Text() : "");
        const u8 state = v.GetState();
        return WriteKey<Traits>(t, targetFormat, targetLength, 0, text,
                                static_cast<u32>(std::strlen(reinterpret_cast<const char*>(text))),
                                (state & NxISTR_DISKFORMAT) == 0, (state & NxISTR_SORTBYTES) != 0);
      }
      const u8* record = static_cast<const u8*>(source);
      if (targetLength > sourceLength) std::memset(t, 0, targetLength);
      // The source is a key already. If the copy is cut, its header still has the full length, and
      // that is how ReadStored recognizes the cut.
      if ((record[0] & NxISTR_SORTBYTES) != 0) {
        const u32 n = targetLength < sourceLength ? targetLength : sourceLength;
        std::memcpy(t, record, n);
        return n;
      }
      if (sourceLength != 0 && sourceLength < kRecordHeader) return 0;
      u32 textBytes = ReadRecordLength(record, sourceFormat);
      if (textBytes > 0) --textBytes;  // the last zero byte is the key's own
      // The record may itself be cut, so its length field is not followed beyond the bytes that
      // were passed in. Zero bytes between several texts are mapped to zero and keep the texts
      // apart in the key.
      if (sourceLength != 0 && textBytes > sourceLength - kRecordHeader) {
        textBytes = sourceLength - kRecordHeader;
      }
      return WriteKey<Traits>(t, targetFormat, targetLength, record[0], record + kRecordHeader,
                              textBytes, (record[0] & NxISTR_DISKFORMAT) == 0, false);
    }
    if (!IsMemoryFormat(targetFormat)) {
      if (sourceMemory) {
        const u32 size = SizeGet(source, NX_FORMAT_MEMORY, targetFormat, count);
        // Checked before anything is written, because Store has no limit of its own.
        if (size > targetLength) return 0;  // the record would not fit
        std::memset(t, 0, targetLength);
        // Only the low four bits are passed on. StoreMarker tests higher bits, so it chooses disk
        // format for both types here.
        return Store(target, source, targetFormat & 0x0F, count);
      }
      // Record to record is a plain copy: marker, length field and texts stay as they are, and
      // count is not needed. A longer target is filled up with zeros.
      const u32 n = sourceLength < targetLength ? sourceLength : targetLength;
      std::memcpy(t, source, n);
      if (targetLength > n) std::memset(t + n, 0, targetLength - n);
      return n;
    }
    if (sourceMemory) {
      // The target values must already be constructed, as Assign uses their assignment operator.
      Assign(target, source, count, 0);
      return static_cast<u32>(sizeof(Value)) * count;
    }
    if (!IsKeyFormat(sourceFormat) || !Traits::kCaseInsensitive) {
      return Load(target, source, sourceFormat, count);
    }
    // A case-insensitive key back to text: the capitals of its letters.
    const u8* key = static_cast<const u8*>(source);
    if (sourceLength != 0 && sourceLength < kRecordHeader) return 0;
    u32 length = ReadRecordLength(key, sourceFormat);
    if (sourceLength != 0 && length > sourceLength - kRecordHeader) {
      length = sourceLength - kRecordHeader;
    }
    // One byte more than the limit, and cleared: _NxCaseIDeMapString writes no zero byte when it
    // uses up its limit, so the cleared byte ends the text.
    CharBuffer text(static_cast<char*>(std::calloc(length + 1, 1)), &std::free);
    if (text == nullptr) {
      NxCallMemoryHandler(length + 1);
      return 0;
    }
    const u16 n = _NxCaseIDeMapString(reinterpret_cast<u8*>(text.get()), key + kRecordHeader,
                                      static_cast<u16>(length));
    // The way back from sort bytes gives disk-format bytes, which need a second step to become
    // text bytes. A key made from "abc" comes back as "ABC".
    nx_istring::DecodeInPlace(text.get(), std::strlen(text.get()));
    (void)n;
    Values(target)[0] = text.get();
    return length + kRecordHeader;
  }

  // A null text leaves its string without a MakeString call. The array of strings is handed to the
  // record and is not freed here.
  static NxTypeConvertData* ConvertTo(const void* values, u32 count) {
    NxString* strings = static_cast<NxString*>(ClassCreate<NxString>(count));
    for (u32 i = 0; i < count; ++i) {
      strings[i].SetCodeSet(NxCODESET_ISO8859_1);
      const char* text = Values(values)[i].Text();
      if (text != nullptr) {
        strings[i].MakeString(text, NxCODESET_NONE, static_cast<short>(NxSTRING_MEASURE), 1);
      }
    }
    return NxTypeConvertData::Make(NxSTRING_T, count, strings, nullptr);
  }

  // Always gives count values: those beyond the record's own count, those whose string is null,
  // and all of them for a null record keep their default. The array comes from ClassCreate and
  // belongs to the caller.
  static void* ConvertFrom(NxTypeConvertData* record, u32 count) {
    void* values = ClassCreate<Value>(count);
    const NxString* strings =
        record != nullptr ? static_cast<const NxString*>(record->data) : nullptr;
    const u32 present = record != nullptr ? record->count : 0;
    for (u32 i = 0; i < count && strings != nullptr && i < present; ++i) {
      if (!strings[i].IsNullValue()) Values(values)[i] = strings[i].StrGet();
    }
    return values;
  }

  // The format can be exchanged at run time and comes from the caller: it
  // is never handed to the C library as it stands. Only a text directive
  // takes the value; any other directive ("%n", a second "%s") stands as it
  // is written.
  static NxString& Print(NxString& out, const void* values, const char* format, u32 /*count*/) {
    const char* text = Values(values)[0].Text();
    if (text == nullptr || format == nullptr) {
      out = "";
      return out;
    }
    const std::string printed = FormatTyped(format, {TextArg::Text(text)});
    out = printed.c_str();
    return out;
  }

  static void* Scan(void* values, NxString& in, const char* /*format*/, u32 /*count*/) {
    if (values == nullptr) return nullptr;
    // Strings in a two-byte code set are first appended to one in the default 8-bit code set,
    // which converts them, because the value holds single bytes. Only the first value is set.
    if (GetCSSize(in.GetCodeSet()) == 2) {
      NxString narrow(NxString::GetDefault8CodeSet(), NxString::GetDefaultLanguage());
      narrow += in;
      Values(values)[0] = narrow.StrGet();
    } else {
      Values(values)[0] = in.StrGet();
    }
    return values;
  }
};

using IType = IStringType<ITraits>;
using CaseIType = IStringType<CaseITraits>;

}  // namespace

// P is the prefix of the function names and T the IStringType to forward to; plain functions are
// needed because the descriptors store their addresses. NullSizeGet counts one zero byte for each
// empty text plus the header, so 3 values need 6 bytes. Hash gives the same number for everything,
// so equal values can never hash apart, and telling values apart is left to Compare.
#define NX_DEFINE_ISTRING_TYPE_FUNCS(P, T)                                                         \
  void* P##Create(u32 count) { return ClassCreate<T::Value>(count); }                              \
  int P##Delete(void* values, u32 count) { return ClassDelete<T::Value>(values, count); }          \
  void P##Constructor(void* values, u32 count, u32) { T::Construct(values, count); }               \
  void P##Destructor(void* values, u32 count, u32) { T::Destruct(values, count); }                 \
  void P##Assignment(void* target, const void* source, u32 count, int broadcast) {                 \
    T::Assign(target, source, count, broadcast);                                                   \
  }                                                                                                \
  void P##Copy(void* target, const void* source, u32 count, int broadcast) {                       \
    T::CopyConstruct(target, source, count, broadcast);                                            \
  }                                                                                                \
  u32 P##Store(void* target, const void* values, u8 format, u32 count) {                           \
    return T::Store(target, values, format, count);                                                \
  }                                                                                                \
  u32 P##Load(void* values, const void* image, u8 format, u32 count) {                             \
    return T::Load(values, image, format, count);                                                  \
  }                                                                                                \
  u32 P##NullSizeGet(u32 count) { return count + kRecordHeader; }                                  \
  u32 P##SizeGet(const void* values, u8 sourceFormat, u8 targetFormat, u32 count) {                \
    return T::SizeGet(values, sourceFormat, targetFormat, count);                                  \
  }                                                                                                \
  u32 P##SizeGetFromMemFile(MemFile* file, u8 format, u32 count) {                                 \
    return T::SizeGetFromMemFile(file, format, count);                                             \
  }                                                                                                \
  int P##Compare(u8 format, u32 length1, const void* values1, u32 length2, const void* values2,    \
                 u16 option, u32 count, int& warning) {                                            \
    return T::Compare(format, length1, values1, length2, values2, option, count, warning);         \
  }                                                                                                \
  u32 P##Hash(u8, u32, const void*, u32, int& warning) {                                           \
    warning = 0;                                                                                   \
    return 0;                                                                                      \
  }                                                                                                \
  u32 P##Translate(void* target, u8 targetFormat, u32 targetLength, const void* source,            \
                   u8 sourceFormat, u32 sourceLength, u32 count) {                                 \
    return T::Translate(target, targetFormat, targetLength, source, sourceFormat, sourceLength,    \
                        count);                                                                    \
  }                                                                                                \
  NxTypeConvertData* P##ConvertToNxString(const void* values, u32 count) {                         \
    return T::ConvertTo(values, count);                                                            \
  }                                                                                                \
  void* P##ConvertFromNxString(NxTypeConvertData* strings, u32 count) {                            \
    return T::ConvertFrom(strings, count);                                                         \
  }                                                                                                \
  NxString& P##PrintToNxString(NxString& out, const void* values, const char* format, u32 count) { \
    return T::Print(out, values, format, count);                                                   \
  }                                                                                                \
  void* P##ScanFromNxString(void* values, NxString& in, const char* format, u32 count) {           \
    return T::Scan(values, in, format, count);                                                     \
  }                                                                                                \
  void* P##DefaultValue(u32 count, int) { return ClassCreate<T::Value>(count); }

// The expansion has to stay inside nx_typemgr, where the descriptors look the functions up by
// their full names.
NX_DEFINE_ISTRING_TYPE_FUNCS(NxIString, IType)
NX_DEFINE_ISTRING_TYPE_FUNCS(NxCaseIString, CaseIType)

#undef NX_DEFINE_ISTRING_TYPE_FUNCS

}  // namespace nx_typemgr

// The descriptors of ids 20 and 21 (no null value, no successors, every
// value hashes to 0).
#define NX_ISTRING_DESCRIPTOR(P, kName, kIdName)                  \
  NxTypeDescriptor P##Tab = {                                     \
      .typeName = kName,                                          \
      .typeIdName = kIdName,                                      \
      .create = &nx_typemgr::P##Create,                           \
      .del = &nx_typemgr::P##Delete,                              \
      .store = &nx_typemgr::P##Store,                             \
      .load = &nx_typemgr::P##Load,                               \
      .nullSizeGet = &nx_typemgr::P##NullSizeGet,                 \
      .sizeGet = &nx_typemgr::P##SizeGet,                         \
      .sizeGetFromMemFile = &nx_typemgr::P##SizeGetFromMemFile,   \
      .compare = &nx_typemgr::P##Compare,                         \
      .evalAndBound = &nx_typemgr::P##EvalAndBound,               \
      .hash = &nx_typemgr::P##Hash,                               \
      .convertToNxString = &nx_typemgr::P##ConvertToNxString,     \
      .convertFromNxString = &nx_typemgr::P##ConvertFromNxString, \
      .constructor = &nx_typemgr::P##Constructor,                 \
      .destructor = &nx_typemgr::P##Destructor,                   \
      .assignment = &nx_typemgr::P##Assignment,                   \
      .copy = &nx_typemgr::P##Copy,                               \
      .translate = &nx_typemgr::P##Translate,                     \
      .isNull = &nx_typemgr::NoIsNullDefined,                     \
      .setNull = nullptr,                                         \
      .printFormat = "%s",                                        \
      .printToNxString = &nx_typemgr::P##PrintToNxString,         \
      .scanFromNxString = &nx_typemgr::P##ScanFromNxString,       \
      .memSize = sizeof(P),                                       \
      .fixed = 0,                                                 \
      .defaultValue = &nx_typemgr::P##DefaultValue,               \
      .getValue = &nx_typemgr::NxGetValueFuncDummy,               \
  };

// The first argument serves twice, as the class whose size is stored and as the prefix of the
// functions above, so it must match the prefix used there.
NX_ISTRING_DESCRIPTOR(NxIString, "NxIString", "NxISTRING_T")
NX_ISTRING_DESCRIPTOR(NxCaseIString, "NxCaseIString", "NxCASEISTRING_T")

#undef NX_ISTRING_DESCRIPTOR
