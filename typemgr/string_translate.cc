// Translation of strings between memory values, stored records, old
// records and the order form of index keys, and the range-bound edits of
// stored keys.
#include <algorithm>
#include <cstring>
#include <vector>

#include "inc/nxchar.h"
#include "inc/nxlngcxt.h"
#include "inc/tools/nxhooks.h"
#include "typemgr/string_type.h"
#include "typemgr/system_log.h"

namespace nx_typemgr {

namespace {

const NxString* Strings(const void* v) { return static_cast<const NxString*>(v); }

// A stored record as present in a buffer of `avail` bytes (0: unlimited).
struct StoredRecord {
  u16 length = 0;      // as stored
  u32 present = 0;     // bytes of the record inside the buffer
  bool old = false;    // the old form
  bool complete = false;
};

bool ReadStored(const u8* p, u32 avail, u8 format, StoredRecord& r) {
  if (avail != 0 && avail < 4) return false;
  r.length = ReadRecordLength(p, format);
  const u32 size = r.length + 2u;
  r.complete = avail == 0 || size <= avail;
  r.present = r.complete ? size : avail;
  r.old = r.complete && p[r.length + 1] == 0x00;
  return true;
}

// The string of a current record, of which `present` bytes are there.
NxString LoadPresent(const u8* p, const StoredRecord& r, u8 format) {
  NxString s(p[2], p[3]);
  const int w = GetCSSize(p[2]);
  u32 bytes = r.length < 4 ? 0u : r.length - 4u;
  if (r.present < 4) bytes = 0;
  else if (bytes > r.present - 4) bytes = r.present - 4;
  const u32 chars = bytes / static_cast<u32>(w);
  if (chars != 0) {
    s.MakeString(reinterpret_cast<const char*>(p + 4), p[2], static_cast<short>(chars),
                 static_cast<u8>(format & 0x0F));
  }
  return s;
}

// The key "oldIndexUnicodeOrder" of the global section, read once.
bool OldIndexUnicodeOrder() {
  static const bool value = [] {
    int v = 0;
    const char* global[] = {nullptr};
    NxConfigGetInt("oldIndexUnicodeOrder", v, global);
    return v != 0;
  }();
  return value;
}

// Writes the order-form key of s into out (room bytes, at least 5).
u32 WriteOrderKey(u8* out, u32 room, const NxString& s, u8 targetCodeSet, u8 format,
                  u32 targetLength) {
  u8* p = out + 4;
  const u8* end = out + room;
  u8 script = 0;
  bool mixed = false;
  bool cut = false;
  if (!s.IsNullValue()) {
    NxStringIterator it(s.StrGet(), targetCodeSet, s.GetLanguage(), 1);
    script = it.GetScript();
    bool first = true;
    for (;;) {
      const u16 order = it.GetNextOrder(1);
      if (order == 0) break;
      if (first) {
        script = it.GetScript();
        first = false;
      } else if (it.GetScript() != script) {
        mixed = true;
        break;
      }
      if (p + 2 > end) {
        cut = true;
        break;
      }
      WriteRecordLength(p, format, order);  // a 16-bit unit in the format's order
      p += 2;
    }
  }
  if (!cut && p + 2 > end) cut = true;  // no room for the trailer
  if (!cut) {
    p[0] = 0x00;
    p[1] = 0xFF;
    p += 2;
  } else if (targetLength >= 257 && p >= out + 6) {
    // Long key fields keep the trailer in place of the last order value;
    // short ones count the last two bytes as an order value.
    p[-2] = 0x00;
    p[-1] = 0xFF;
  }
  WriteRecordLength(out, format, static_cast<u16>(p - out - 2));
  out[2] = kOrderFormCodeSet;
  out[3] = static_cast<u8>(script | (mixed ? kScriptChangeMark : 0));
  return static_cast<u32>(p - out);
}

// The current record of s in format (low four bits), in a work buffer.
std::vector<u8> StoredImage(const NxString& s, u8 format) {
  std::vector<u8> image(StringSizeGet(&s, NX_FORMAT_MEMORY, format & 0x0F, 1));
  StringStore(image.data(), &s, format & 0x0F, 1);
  return image;
}

// The record of a Unicode text narrowed to one byte per character (the
// first stored byte of each unit), the code set and language bytes both
// the target code set.
std::vector<u8> NarrowedImage(const NxString& s, u8 format, u8 targetCodeSet) {
  const u16 n = s.Len();
  std::vector<u8> image(n + kStringRecordOverhead);
  WriteRecordLength(image.data(), format, static_cast<u16>(n + 4));
  image[2] = targetCodeSet;
  image[3] = targetCodeSet;
  const unsigned short* units = reinterpret_cast<const unsigned short*>(s.StrGet());
  const bool big = NxIsBigEndianIntFormat(format);
  for (u16 i = 0; i < n; ++i) image[4 + i] = static_cast<u8>(big ? units[i] >> 8 : units[i] & 0xFF);
  image[4 + n] = 0x00;
  image[5 + n] = 0xFF;
  return image;
}

// Copies at most room bytes of image; answers the bytes copied.
u32 CopyImage(u8* out, u32 room, const std::vector<u8>& image, u8 targetCodeSet) {
  const u32 n = std::min<u32>(room, static_cast<u32>(image.size()));
  std::memcpy(out, image.data(), n);
  if (n > 2) out[2] = targetCodeSet;
  return n;
}

// Memory to memory: every string assigned; the bytes of the values.
u32 AssignAll(void* target, const void* source, u32 count) {
  NxStringAssignment(target, source, count, 0);
  return 16 * count;
}

// The largest key image one call writes: its length must fit 16 bits.
constexpr u32 kUnlimitedRoom = 65537;

}  // namespace

u32 NxStringTranslate(void* target, u8 targetFormat, u32 targetLength, const void* source,
                      u8 sourceFormat, u32 sourceLength, u32 count) {
  const bool toMemory = IsMemoryFormat(targetFormat);
  const bool fromMemory = IsMemoryFormat(sourceFormat);
  if (toMemory && fromMemory) return AssignAll(target, source, count);
  const u8* in = static_cast<const u8*>(source);
  if (toMemory) {
    if (sourceLength == 0) return StringLoad(target, source, sourceFormat, count);
    // Keys of a fixed field size may be cut: each record is read as far as
    // it is present, strings beyond the data are empty.
    NxString* out = static_cast<NxString*>(target);
    u32 done = 0, missing = 0;
    u8 cs = NxString::GetDefaultCodeSet(), language = NxString::GetDefaultLanguage();
    for (u32 i = 0; i < count; ++i) {
      StoredRecord r;
      if (done >= sourceLength || !ReadStored(in + done, sourceLength - done, sourceFormat, r)) {
        out[i] = NxString(cs, language);
        ++missing;
        continue;
      }
      if (r.old) return done + StringLoad(out + i, in + done, sourceFormat, count - i);
      out[i] = LoadPresent(in + done, r, sourceFormat);
      cs = out[i].GetCodeSet();
      language = out[i].GetLanguage();
      done += r.present;
    }
    return done + kStringRecordOverhead * missing;
  }

  u8* out = static_cast<u8*>(target);
  const u32 room = targetLength != 0 ? targetLength : kUnlimitedRoom;
  if (fromMemory && (targetFormat & NX_FORMAT_INDEX_KEY) == 0) {
    if (targetLength != 0) std::memset(out, 0, targetLength);
    const u32 need = StringSizeGet(source, NX_FORMAT_MEMORY, targetFormat, count);
    if (need <= room) return StringStore(out, source, targetFormat, count);
    std::vector<u8> image(need);
    StringStore(image.data(), source, targetFormat, count);
    std::memcpy(out, image.data(), room);
    return room;
  }
  if (!fromMemory && sourceFormat != targetFormat &&
      (targetFormat & NX_FORMAT_INDEX_KEY) == 0) {
    // Callers pass only the supported pairs; the report names the slip.
    LogAssertion("format combination not supported", "nxtypes", 1745);
    return 0;
  }

  if (targetLength != 0) std::memset(out, 0, targetLength);
  const bool key = (targetFormat & NX_FORMAT_INDEX_KEY) != 0;
  u32 written = 0, consumed = 0;
  for (u32 i = 0; i < count; ++i) {
    if (written >= room) break;
    NxString s;
    if (fromMemory) {
      s = Strings(source)[i];
    } else {
      StoredRecord r;
      if ((sourceLength != 0 && consumed >= sourceLength) ||
          !ReadStored(in + consumed, sourceLength != 0 ? sourceLength - consumed : 0, sourceFormat,
                      r)) {
        break;
      }
      if (r.old) {
        if (IsOrderFormTarget(NxCODESET_NONE, targetFormat)) {
          NxString text[1];
          StringLoad(text, in + consumed, sourceFormat, 1);
          s = NxString(NxCODESET_NONE, NxLANG_NONE);
          s.MakeString(text[0].StrGet(), NxCODESET_NONE, static_cast<short>(NxSTRING_MEASURE), 1);
        } else {
          // The old record becomes a current one of code set and language 0.
          const u16 length = r.length;
          std::vector<u8> image(length + 5u);
          WriteRecordLength(image.data(), targetFormat, static_cast<u16>(length + 3));
          image[2] = 0;
          image[3] = 0;
          std::memcpy(image.data() + 4, in + consumed + 2, length);
          image[4 + length] = 0xFF;
          return written + CopyImage(out + written, room - written, image, 0);
        }
      } else {
        s = LoadPresent(in + consumed, r, sourceFormat);
      }
      consumed += r.present;
    }
    const u8 targetCodeSet = StringTargetCodeSet(s.GetCodeSet(), targetFormat);
    if (IsOrderFormTarget(s.GetCodeSet(), targetFormat)) {
      if (room - written < 5) break;
      written += WriteOrderKey(out + written, room - written, s, targetCodeSet, targetFormat,
                               targetLength);
    } else if (key && s.GetCodeSet() == NxCODESET_UNICODE && !OldIndexUnicodeOrder()) {
      written += CopyImage(out + written, room - written,
                           NarrowedImage(s, targetFormat, targetCodeSet), targetCodeSet);
    } else {
      written += CopyImage(out + written, room - written, StoredImage(s, targetFormat),
                           targetCodeSet);
    }
  }
  return written;
}

u32 NxStringOldTranslate(void* target, u8 targetFormat, u32 targetLength, const void* source,
                         u8 sourceFormat, u32 sourceLength, u32 count) {
  const bool toMemory = IsMemoryFormat(targetFormat);
  const bool fromMemory = IsMemoryFormat(sourceFormat);
  if (toMemory && fromMemory) return AssignAll(target, source, count);
  if (toMemory) return StringLoad(target, source, sourceFormat, count);
  u8* out = static_cast<u8*>(target);
  if (targetLength != 0) std::memset(out, 0, targetLength);
  const u32 room = targetLength != 0 ? targetLength : kUnlimitedRoom;
  std::vector<u8> image;
  if (fromMemory) {
    image.resize(StringOldSizeGet(source, NX_FORMAT_MEMORY, targetFormat, count));
    StringOldStore(image.data(), source, targetFormat, count);
  } else {
    const u8* in = static_cast<const u8*>(source);
    if (sourceLength != 0 && sourceLength < 2) return 0;
    const u16 length = ReadRecordLength(in, sourceFormat);
    const u32 size = length + 2u;
    const bool present = sourceLength == 0 || size <= sourceLength;
    if (present && length + 1u < (sourceLength ? sourceLength : size + 1) &&
        in[length + 1] == 0xFF && length >= 4) {
      // A current record loses its code set and language bytes.
      image.resize(length - 1u);
      WriteRecordLength(image.data(), targetFormat, static_cast<u16>(length - 3));
      std::memcpy(image.data() + 2, in + 4, length - 4u);
      image[length - 2u] = 0x00;
    } else {
      const u32 n = present ? size : sourceLength;
      image.assign(in, in + n);
      WriteRecordLength(image.data(), targetFormat, length);
    }
  }
  const u32 n = std::min<u32>(room, static_cast<u32>(image.size()));
  std::memcpy(out, image.data(), n);
  return n;
}

// Edits a stored key for a range bound: 'M' raises its first wildcard to
// the greatest character, 'N' (and 'M' without wildcard) makes the next
// greater key.
int NxGetValueNxString(void* value, u32 length, u8 format, u8 selector) {
  constexpr u8 kOrderFormLittleEndian = NX_FORMAT_INDEX_KEY | NX_FORMAT_RECORD;
  if (format != kOrderFormLittleEndian || (selector != 'M' && selector != 'N')) {
    return ERR_NX_NOT_IMPL;
  }
  u8* key = static_cast<u8*>(value);
  if (key == nullptr || length < kStringRecordOverhead) return ERR_NX_NOT_IMPL;
  const u16 l = ReadRecordLength(key, NX_FORMAT_RECORD);
  if (l < 4 || l + 2u > length) return ERR_NX_NOT_IMPL;
  const bool bytes = key[2] == NxCODESET_NONE;
  const u32 w = bytes ? 1 : 2;
  const u32 chars = (l - 4u) / w;
  auto unitAt = [&](u32 i) {
    return static_cast<u16>(key[4 + 2 * i] | (key[5 + 2 * i] << 8));
  };
  if (selector == 'M') {
    for (u32 i = 0; i < chars; ++i) {
      const bool wild = bytes ? key[4 + i] == '*' || key[4 + i] == '?'
                              : unitAt(i) == NxString::GetAsterisk() ||
                                    unitAt(i) == NxString::GetQuestion();
      if (!wild) continue;
      if (bytes) {
        key[4 + i] = 0xFF;
      } else {
        key[4 + 2 * i] = 0xFE;
        key[5 + 2 * i] = 0xFF;
      }
      return 0;
    }
  }
  if (l + 2u + w <= length) {
    u8* at = key + l;
    if (bytes) {
      at[0] = 'a';
    } else {
      const u16 a = NxChar('a', NxCODESET_ISO8859_1, NxLANG_ENGLISH).GetOrder();
      at[0] = static_cast<u8>(a);
      at[1] = static_cast<u8>(a >> 8);
    }
    at[w] = 0x00;
    at[w + 1] = 0xFF;
    WriteRecordLength(key, NX_FORMAT_RECORD, static_cast<u16>(l + w));
    return 0;
  }
  if (chars != 0) {
    if (bytes) {
      ++key[4 + chars - 1];
    } else {
      key[4 + 2 * (chars - 1)] = 0xFE;
      key[5 + 2 * (chars - 1)] = 0xFF;
    }
  }
  return 0;
}

}  // namespace nx_typemgr
