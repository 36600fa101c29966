// The stored string record and its old form: store, load, sizes, and the
// value functions of the string descriptors.
#include "typemgr/string_type.h"

#include <cstring>
#include <new>

#include "inc/nxlngcxt.h"
#include "inc/nxtypeconv.h"
#include "inc/tools/memfile.h"
#include "typemgr/text_funcs.h"

namespace nx_typemgr {

namespace {

const NxString* Strings(const void* values) { return static_cast<const NxString*>(values); }
NxString* Strings(void* values) { return static_cast<NxString*>(values); }

// The text of s as 8-bit text for the old form: 16-bit text in the
// default 8-bit code set.
NxString OldText(const NxString& s) {
  if (GetCSSize(s.GetCodeSet()) == 1) return s;
  NxString t(NxLanguageContext::GetDefault8CodeSet(), s.GetLanguage());
  t += s;
  return t;
}

// How many times the character part grows in the order form: room for two
// 16-bit order values per character.
u32 OrderFormFactor(u8 cs) { return GetCSSize(cs) == 1 ? 4 : 2; }

}  // namespace

u16 ReadRecordLength(const u8* p, u8 format) {
  return GetU16(p, NxIsBigEndianIntFormat(format));
}

void WriteRecordLength(u8* p, u8 format, u16 length) {
  PutU16(p, length, NxIsBigEndianIntFormat(format));
}

u8 StringTargetCodeSet(u8 cs, u8 targetFormat) {
  if (cs == kOrderFormCodeSet) return cs;
  if ((targetFormat & kFormatClearCodeSet) != 0 && cs != NxCODESET_NONE) cs = NxCODESET_NONE;
  if ((targetFormat & kFormatNativeCodeSet) != 0 && cs == NxCODESET_NONE) {
    cs = NxLanguageContext::GetNativeCodeSet();
  }
  return cs;
}

bool IsOrderFormTarget(u8 cs, u8 targetFormat) {
  if ((targetFormat & NX_FORMAT_INDEX_KEY) == 0) return false;
  const u8 target = StringTargetCodeSet(cs, targetFormat);
  return target != NxCODESET_NONE && target != kOrderFormCodeSet;
}

void* NxStringCreate(u32 count) { return ClassCreate<NxString>(count); }

int NxStringDelete(void* values, u32 count) { return ClassDelete<NxString>(values, count); }

// The characters are stored by the text's length: a buffer may be larger
// than its text (after CopyMapped), and its stale tail is never written.
u32 StringStore(void* target, const void* values, u8 format, u32 count) {
  u8* p = static_cast<u8*>(target);
  u32 written = 0;
  for (u32 i = 0; i < count; ++i) {
    const NxString& s = Strings(values)[i];
    const u8 cs = s.GetCodeSet();
    const int w = GetCSSize(cs);
    const u32 bytes = static_cast<u32>(s.Len()) * w;
    WriteRecordLength(p, format, static_cast<u16>(4 + bytes));
    p[2] = cs;
    p[3] = s.GetLanguage();
    const u8* text = reinterpret_cast<const u8*>(s.StrGet());
    if (w == 1 || !NxIsBigEndianIntFormat(format)) {
      std::memcpy(p + 4, text, bytes);
    } else {
      for (u32 k = 0; k < bytes; k += 2) {
        p[4 + k] = text[k + 1];
        p[5 + k] = text[k];
      }
    }
    p[4 + bytes] = 0x00;
    p[5 + bytes] = 0xFF;
    p += bytes + kStringRecordOverhead;
    written += bytes + kStringRecordOverhead;
  }
  return written;
}

u32 StringLoad(void* values, const void* image, u8 format, u32 count) {
  if (count == 0) return 0;
  const u8* p = static_cast<const u8*>(image);
  NxString* s = Strings(values);
  const u16 first = ReadRecordLength(p, format);
  if (p[first + 1] == 0x00) {
    // The old form: zero-terminated 8-bit texts after one length.
    const char* text = reinterpret_cast<const char*>(p + 2);
    const char* end = text + first;
    for (u32 i = 0; i < count; ++i) {
      if (text < end) {
        s[i] = text;
        text += std::strlen(text) + 1;
      } else {
        s[i] = "";
      }
    }
    return first + 2u;
  }
  // The records are walked by the rule the size functions measure them by:
  // a record whose last byte is 0x00 ends the walk, and nothing is read
  // behind a record's own L + 2 bytes. The strings after such a record (it
  // is damage: only the old form ends in 0x00) are left empty.
  u32 consumed = 0;
  bool ended = false;
  for (u32 i = 0; i < count; ++i) {
    s[i].Destroy();
    if (ended) {
      s[i].SetCodeSet(NxCODESET_NONE);
      s[i].SetLanguage(0);
      continue;
    }
    const u16 length = ReadRecordLength(p, format);
    // Code set and language are the record's first two bytes after L; a
    // record too short to hold them has neither.
    const u8 cs = length >= 1 ? p[2] : NxCODESET_NONE;
    const int w = GetCSSize(cs);
    s[i].SetCodeSet(cs);
    s[i].SetLanguage(length >= 2 ? p[3] : 0);
    const u32 chars = length < 4 ? 0u : (length - 4u) / static_cast<u32>(w);
    if (chars != 0) {
      s[i].MakeString(reinterpret_cast<const char*>(p + 4), cs, static_cast<short>(chars),
                      static_cast<u8>(format & 0x0F));
    }
    ended = p[length + 1] == 0x00;
    p += length + 2u;
    consumed += length + 2u;
  }
  return consumed;
}

u32 StringNullSizeGet(u32 count) { return kStringRecordOverhead * count; }

u32 StringSizeGet(const void* values, u8 sourceFormat, u8 targetFormat, u32 count) {
  u32 total = 0;
  if (IsMemoryFormat(sourceFormat)) {
    for (u32 i = 0; i < count; ++i) {
      const NxString& s = Strings(values)[i];
      const u8 cs = s.GetCodeSet();
      // The character part with its trailer.
      u32 part = static_cast<u32>(s.Len()) * GetCSSize(cs) + 2;
      if (IsOrderFormTarget(cs, targetFormat)) part *= OrderFormFactor(cs);
      total += 4 + part;
    }
    return total;
  }
  // The record lengths are read in the byte order they were stored in.
  const u8* p = static_cast<const u8*>(values);
  for (u32 i = 0; i < count; ++i) {
    const u16 length = ReadRecordLength(p, sourceFormat);
    if (p[length + 1] == 0x00) return total + length + 2u;
    u32 l = length;
    if (IsOrderFormTarget(p[2], targetFormat)) l *= OrderFormFactor(p[2]);
    total += l + 2;
    p += length + 2u;
  }
  return total;
}

u32 StringSizeGetFromMemFile(MemFile* file, u8 format, u32 count) {
  if (file == nullptr) return 0;
  const int size = file->SizeGet();
  const int at = static_cast<int>(file->Position());
  if (at >= size) return 0;
  return StringSizeGetInBytes(file->GetPtr(at), static_cast<u32>(size - at), format, count);
}

u32 StringSizeGetInBytes(const u8* bytes, u32 available, u8 format, u32 count) {
  if (bytes == nullptr || available == 0) return 0;
  u64 at = 0;
  u32 total = 0;
  for (u32 i = 0; i < count; ++i) {
    // A record that would reach past the data marks every record not yet
    // measured.
    if (at + 2 > available) return total + 65535u * (count - i);
    const u16 length = ReadRecordLength(bytes + at, format);
    if (at + length + 2 > available) return total + 65535u * (count - i);
    const u8 last = bytes[at + length + 1];
    total += length + 2u;
    if (last == 0x00) return total;
    at += length + 2u;
  }
  return total;
}

u32 StringOldStore(void* target, const void* values, u8 format, u32 count) {
  u8* p = static_cast<u8*>(target);
  u32 n = 0;
  for (u32 i = 0; i < count; ++i) {
    const NxString text = OldText(Strings(values)[i]);
    const u32 len = text.Len();
    std::memcpy(p + 2 + n, text.StrGet(), len);
    p[2 + n + len] = 0x00;
    n += len + 1;
  }
  WriteRecordLength(p, format, static_cast<u16>(n));
  return n + 2;
}

u32 StringOldSizeGet(const void* values, u8 sourceFormat, u8 /*targetFormat*/, u32 count) {
  if (!IsMemoryFormat(sourceFormat)) {
    return ReadRecordLength(static_cast<const u8*>(values), sourceFormat) + 2u;
  }
  u32 total = count + 2;
  for (u32 i = 0; i < count; ++i) total += OldText(Strings(values)[i]).Len();
  return total;
}

u32 StringOldSizeGetFromMemFile(MemFile* file, u8 format, u32 count) {
  if (file == nullptr) return 0;
  const int size = file->SizeGet();
  int at = static_cast<int>(file->Position());
  u32 total = 0;
  for (u32 i = 0; i < count; ++i) {
    u8 head[2];
    if (file->Get(head, at, 2) != 2) return total + 65535u * (count - i);
    const u16 length = ReadRecordLength(head, format);
    if (at + length + 2 > size) return total + 65535u * (count - i);
    total += length + 2u;
    at += length + 2;
  }
  return total;
}

void NxStringConstructor(void* values, u32 count, u32 /*reserved*/) {
  if (values == nullptr) return;
  for (u32 i = 0; i < count; ++i) new (Strings(values) + i) NxString();
}

void NxStringDestructor(void* values, u32 count, u32 /*reserved*/) {
  if (values == nullptr) return;
  for (u32 i = 0; i < count; ++i) Strings(values)[i].~NxString();
}

void NxStringAssignment(void* target, const void* source, u32 count, int broadcast) {
  for (u32 i = 0; i < count; ++i) {
    Strings(target)[i] = Strings(source)[broadcast != 0 ? 0 : i];
  }
}

void NxStringCopy(void* target, const void* source, u32 count, int broadcast) {
  for (u32 i = 0; i < count; ++i) {
    new (Strings(target) + i) NxString(Strings(source)[broadcast != 0 ? 0 : i]);
  }
}

int NxStringIsNull(const void* value) { return Strings(value)->IsNullValue(); }

int NxStringSetNull(void* value) { return Strings(value)->SetNullValue(); }

void* NxStringDefaultValue(u32 count, int asNull) {
  if (asNull != 0) {
    NxString* strings = static_cast<NxString*>(NxStringCreate(count));
    for (u32 i = 0; i < (count == 0 ? 1 : count); ++i) strings[i].SetNullValue();
    return strings;
  }
  // Empty strings with the default code set and language, through the
  // string conversion of default-constructed strings.
  NxString* blank = static_cast<NxString*>(NxStringCreate(count));
  NxTypeConvertData record(NxSTRING_T, count, blank, nullptr);
  void* values = NxStringConvertFromNxString(&record, count);
  NxStringDelete(blank, count);
  record.data = nullptr;
  return values;
}

}  // namespace nx_typemgr
