// Full-text member paths: the text of a string member (or of a collection
// of strings) goes to a full-text capable index service, which splits it
// into words. The object's key registry holds an 8-byte checksum of the
// text instead of keys, so that a store whose text did not change sends
// nothing. Explicit full-text paths are not kept by stores and deletes:
// the application indexes them through a key extractor.
#include <atomic>
#include <cstring>
#include <string>

#include "inc/nxbuffer.h"
#include "inc/nxerror.h"
#include "inc/nxindexextractor.h"
#include "inc/nxindexmp.h"
#include "inc/nxindexstream.h"
#include "inc/nxmetatype.h"
#include "inc/nxobject.h"
#include "inc/nxsecref.h"
#include "inc/nxsmpio.h"
#include "inc/nxstring.h"
#include "inc/nxtransres.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/memfile.h"
#include "inc/tools/nxconsole.h"
#include "nxcore/inc/nxlocalbucket.h"
#include "nxcore/objlayout/index_mp_internal.h"
#include "nxcore/objlayout/record_transfer.h"

namespace {

using nxindexmp::ReserveAt;
using nxindexmp::TakeAt;

constexpr u32 kSumSize = 8;
// A stored string: a 4-byte length, the characters, 2 terminating bytes.
constexpr u32 kStringHead = 4;
constexpr u32 kStringTail = 2;
constexpr u32 kEmptyString = kStringHead + kStringTail;

const char kBlank = ' ';

// "fulltext" of the section "debug": the text sent is traced to the
// console.
std::atomic<int> traceText{nxindexmp::kDebugSwitchUnread};

bool Tracing() { return nxindexmp::DebugSwitch(traceText, "fulltext"); }

void Trace(const char* text) {
  smp_io* console = GetConsole();
  if (console != nullptr) *console << text;
}

void TraceStart(const char* what, NxSecRef* secondary) {
  NxString printed;
  if (secondary != nullptr) (void)secondary->ref.PrintToNxString(printed);
  const char* text = printed.StrGet();
  const std::string line = std::string(what) + (text != nullptr ? text : "");
  smp_io* console = GetConsole();
  if (console != nullptr) *console << line.c_str() << endl;
}

void TraceItems(const NxIndexDataStream& stream) {
  smp_io* console = GetConsole();
  if (console == nullptr) return;
  for (u32 i = 0; i < stream.GetCount(); ++i) {
    void* data = nullptr;
    u32 length = 0;
    if (stream.Get(data, length, i) != 0) break;
    const std::string text(static_cast<const char*>(data), data != nullptr ? length : 0);
    const std::string line =
        std::to_string(i) + ": [" + std::to_string(length) + "] " + text;
    *console << line.c_str() << endl;
  }
}

void TraceEnd(const char* text) {
  smp_io* console = GetConsole();
  if (console != nullptr) *console << text << endl;
}

// The running checksum of a registry part: word 0 (B) and word 1 (A).
struct TextSum {
  u32 b = 0;
  u32 a = 0;

  // One stored string of length bytes: B grows by the length, A takes
  // every byte but the terminating ones, then B = B ^ A (never 0).
  void AddString(const u8* stored, u32 length) {
    b += length;
    const u32 bytes = length > kStringTail ? length - kStringTail : 0;
    for (u32 i = 0; i < bytes; ++i) a = a * 9 + stored[i];
    b ^= a;
    if (b == 0) b = 1;
  }
  // Between two elements of a collection.
  void NextElement() {
    ++b;
    if (b == 0) b = 1;
  }
};

bool Nested(NxTransactionResource* resource) {
  return resource != nullptr && resource->GetLevel() != 0;
}

// The text of one object at the member: its checksum, and unless `sum
// only` the stream items that carry it (the stored characters of each
// string, a blank item between two elements, one blank item for a record
// that lacks the member). The items point into the record.
struct Text {
  TextSum sum;
  NxMultipleIndexDataStream items{0};
  bool lacking = false;
};

int ReadText(NxIndexFulltextMP* path, NxClassBuffer* record, bool sumOnly, Text& out) {
  const bool lacks = record == nullptr || (path->properties & NxIMP_PROP_NEWER_VERSION) != 0;
  if (lacks) {
    out.lacking = true;
    return sumOnly ? 0 : out.items.Append(&kBlank, 1);
  }
  int rc = record->ReadMemberStart(path->memberNumber);
  if (rc < 0) return rc;
  u32 count = 1;
  if (path->IsCollectionMember()) {
    // Every string takes at least its length and terminating bytes.
    if (nxrecord::GetCount(record, count, kEmptyString) < 0) return ERR_NX_OVERFLOW;
    out.sum.b = count;
  }
  for (u32 i = 0; i < count; ++i) {
    if (i != 0) {
      out.sum.NextElement();
      if (!sumOnly && (rc = out.items.Append(&kBlank, 1)) != 0) return rc;
    }
    void* stored = nullptr;
    const int length = record->GetPtr(NxSTRING_T, 1, stored);
    if (length <= 0 || stored == nullptr) return ERR_NX_OVERFLOW;
    const auto* bytes = static_cast<const u8*>(stored);
    const u32 size = static_cast<u32>(length);
    out.sum.AddString(bytes, size);
    if (!sumOnly && size >= kEmptyString) {
      rc = out.items.Append(bytes + kStringHead, size - kEmptyString);
      if (rc != 0) return rc;
    }
  }
  return 0;
}

// Writes the checksum at the registry's position, advancing it.
int PutSum(MemFile* registry, const TextSum& sum) {
  if (registry == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  u8* place = ReserveAt(registry, kSumSize);
  if (place == nullptr) return ERR_NX_MEMORY;
  std::memcpy(place, &sum.b, 4);
  std::memcpy(place + 4, &sum.a, 4);
  return 0;
}

// The owning class's bucket with the path's index opened.
NxLocalBucket* OpenedBucket(NxIndexMP* path, NxTransactionResource* resource, int& error) {
  NxBase* base = resource != nullptr ? resource->GetBase() : nullptr;
  if (base == nullptr) {
    error = ERR_NX_NOT_OPENED;
    return nullptr;
  }
  NxLocalBucket* bucket = path->GetBucket(base, error, 1);
  if (bucket == nullptr && error >= 0) error = ERR_NX_BUCKET_NOT_FOUND;
  return error < 0 ? nullptr : bucket;
}

}  // namespace

int NxIndexFulltextMP::Extract(NxTransactionResource*, NxClassBuffer* record, MemFile* registry) {
  if (IsExplicit()) return 0;
  Text text;
  const int rc = ReadText(this, record, true, text);
  if (rc < 0) return rc;
  return PutSum(registry, text.sum);
}

int NxIndexFulltextMP::Index(NxTransactionResource* resource, NxClassBuffer* record,
                             MemFile* newRegistry, NxSecRef* secondary, u16) {
  // A full-text path gives no key bytes, so register-only (a compound
  // key's request) does not apply to it.
  if (newRegistry == nullptr || secondary == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const u32 at = newRegistry->Position();
  int rc = PutSum(newRegistry, TextSum{});
  if (rc < 0) return rc;
  const bool lacks = record == nullptr || (properties & NxIMP_PROP_NEWER_VERSION) != 0;
  if (lacks && (pathFlags & NxIMP_FT_DEFAULT_VALUE) == 0) return 0;
  int error = 0;
  NxLocalBucket* bucket = OpenedBucket(this, resource, error);
  if (bucket == nullptr) return error;
  Text text;
  rc = ReadText(this, record, false, text);
  if (rc < 0) return rc;
  (void)newRegistry->Seek(static_cast<int>(at), NxMF_START, nullptr);  // written just now
  rc = PutSum(newRegistry, text.sum);
  if (rc < 0) return rc;
  const bool nested = Nested(resource);
  const bool tracing = Tracing();
  if (tracing) {
    TraceStart("<<Indexing as fulltext: ", secondary);
    TraceItems(text.items);
  }
  if (!nested) {
    rc = bucket->InsertIndex(resource, logicalIndexId, text.items, *secondary);
  } else if (tracing) {
    Trace(" skipped(nestedTxn) ");
  }
  if (tracing) TraceEnd(">>Fulltext Indexing done");
  return rc;
}

int NxIndexFulltextMP::ReIndex(NxTransactionResource* resource, NxClassBuffer* record,
                               MemFile* oldRegistry, MemFile* newRegistry, NxSecRef* secondary,
                               NxObjectDesc*, u16) {
  if (oldRegistry == nullptr || newRegistry == nullptr || secondary == nullptr) {
    return ERR_NX_ILLEGAL_PARAMETER;
  }
  const u8* old = TakeAt(oldRegistry, kSumSize);
  if (old == nullptr) return ERR_NX_OVERFLOW;
  Text text;
  int rc = ReadText(this, record, false, text);
  if (rc < 0) return rc;
  const u32 at = newRegistry->Position();
  rc = PutSum(newRegistry, text.lacking ? TextSum{} : text.sum);
  if (rc < 0) return rc;
  if (text.lacking) return 0;  // zeros, and nothing is sent
  const bool changed = std::memcmp(old, newRegistry->GetPtr(static_cast<int>(at)), kSumSize) != 0;
  const bool nested = Nested(resource);
  const bool tracing = Tracing();
  if (tracing) {
    TraceStart("<<ReIndexing as fulltext: ", secondary);
    TraceItems(text.items);
  }
  if (nested || !changed) {
    if (tracing) {
      TraceEnd(nested ? ">>Fulltext ReIndexing done (nested txn)"
                      : ">>Fulltext ReIndexing done (nothing changed)");
    }
    return 0;
  }
  int error = 0;
  NxLocalBucket* bucket = OpenedBucket(this, resource, error);
  if (bucket == nullptr) return error;
  // The service replaces the object's text: no deletion is sent first.
  rc = bucket->InsertIndex(resource, logicalIndexId, text.items, *secondary);
  if (tracing) TraceEnd(">>Fulltext ReIndexing done");
  return rc;
}

int NxIndexFulltextMP::UnIndex(NxTransactionResource* resource, MemFile* registry,
                               NxSecRef* secondary, u16) {
  if (registry == nullptr || secondary == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (TakeAt(registry, kSumSize) == nullptr) return ERR_NX_OVERFLOW;
  if (Nested(resource)) return 0;
  return UnIndexMember(resource, secondary);
}

int NxIndexFulltextMP::GetKey(NxTransactionResource*, short wanted, u32&, u8*&,
                              NxClassBuffer* record, MemFile* registry) {
  if (IsExplicit()) return 0;
  // Words are no key: the path only steps over its checksum.
  if (record != nullptr || registry == nullptr || wanted != -1) return ERR_NX_ILLEGAL_USE;
  return TakeAt(registry, kSumSize) != nullptr ? 0 : ERR_NX_OVERFLOW;
}

int NxIndexFulltextMP::IndexMemberExtractKeys(NxObject* object, NxIndexDataStream*& stream,
                                              NxParameterSet* options) {
  stream = nullptr;
  if (keyExtractor == nullptr || !keyExtractor->FillsFromObject() || object == nullptr) {
    return ERR_NX_INTERNAL_ERROR;
  }
  int rc = keyExtractor->CreateKeyStream(stream);
  if (rc != 0) return rc;
  return keyExtractor->FillKeyStream(object, object->GetMetaTypeHandle(), memberPath, stream,
                                     parameters, options);
}

int NxIndexFulltextMP::IndexMemberExtractKeys(NxClassBuffer* record, NxObjectDesc*,
                                              NxIndexDataStream*& stream,
                                              NxParameterSet* options) {
  stream = nullptr;
  if (keyExtractor == nullptr || !keyExtractor->FillsFromBuffer() || record == nullptr) {
    return ERR_NX_INTERNAL_ERROR;
  }
  int rc = record->ReadMemberStart(memberNumber);
  if (rc < 0) return rc;
  rc = keyExtractor->CreateKeyStream(stream);
  if (rc != 0) return rc;
  // The records the path reads are those of its class.
  return keyExtractor->FillKeyStream(record->GetPCBuf(), classHandle, memberPath, stream,
                                     parameters, options);
}

int NxIndexFulltextMP::IndexMember(NxTransactionResource* resource, NxIndexDataStream* stream,
                                   NxSecRef* secondary) {
  if (stream == nullptr || secondary == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  int error = 0;
  NxLocalBucket* bucket = OpenedBucket(this, resource, error);
  if (bucket == nullptr) return error;
  return bucket->InsertIndex(resource, logicalIndexId, *stream, *secondary);
}

int NxIndexFulltextMP::UnIndexMember(NxTransactionResource* resource, NxSecRef* secondary) {
  if (secondary == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  int error = 0;
  NxLocalBucket* bucket = OpenedBucket(this, resource, error);
  if (bucket == nullptr) return error;
  NxMultipleIndexDataStream none(0);
  return bucket->DeleteIndex(resource, logicalIndexId, &none, *secondary);
}
