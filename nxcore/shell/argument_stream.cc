// Argument streaming: the job adapter's choice of typed read or write by
// a field's type code, the default bodies of the typed operations (the
// job layer implements them), the nil lock and watch specifications, and
// the texts of lock, depth and watch modes.
#include <cstdio>
#include <cstring>

#include "inc/nxassert.h"
#include "inc/nxerror.h"
#include "inc/nxlock.h"
#include "inc/tools/memfile.h"
#include "nxcore/inc/nxrefcoll.h"
#include "nxcore/inc/nxshellop.h"

// Sends or receives one operation field, given its type code and address, by choosing the matching
// typed Put or Get method of the job adapter. StreamW and StreamR both strip the indirection bits,
// then try the list kinds, then the plain codes below 0x100, and only then switch on the remaining
// kinds. The typed methods defined here move no data and nearly all report ERR_NX_NOT_IMPL, so a
// transfer needs an adapter that overrides them. The last part turns lock, depth and watch modes
// into text. Its spec formatters build on the mode functions and cut their output to the caller's
// buffer.
const NxLockSpec nilLockSpec(NxLK_NONE, NxFLAT);
// StreamW sends these two objects in place of a null lock or watch pointer, so the typed PutData
// gets a real specification with mode none from it.
const NxWatchSpec nilWatchSpec(NxWATCH_NONE, NxFLAT);

namespace {

// Both bits together, so that one mask removes whatever indirection a code carries before it is
// compared with a bare kind.
constexpr u16 kIndirection = NxSTREAM_POINTER | NxSTREAM_POINTER2;
// Codes below this value fit in a char and go to the generic GetData or PutData as a type
// character. Codes from here on are told apart by the switches.
constexpr u16 kFirstKind = 0x100;

// Follows the indirection bits of the code: the member address becomes
// the pointer stored there, once per bit.
u16 Dereference(u16 code, void*& member) {
  // With one bit set, the address of an operation's pointer field becomes the pointer held in that
  // field. With both bits set, two loads follow one another.
  if ((code & NxSTREAM_POINTER) != 0) {
    member = member != nullptr ? *static_cast<void**>(member) : nullptr;
  }
  if ((code & NxSTREAM_POINTER2) != 0) {
    // The null test is repeated because the first load may itself have produced null. A null at
    // either stage thus ends as a null member instead of being read through.
    member = member != nullptr ? *static_cast<void**>(member) : nullptr;
  }
  // The caller gets the bare kind as the result and the resolved address through the reference.
  // The cast is needed because the bit operations are done in int.
  return static_cast<u16>(code & ~kIndirection);
}

// The list forms of the two list kinds.
u16 ListElement(u16 code) {
  // These two kinds are mapped by name before the general bit test, so their element kind does not
  // depend on the list bit.
  if (code == NxSTREAM_RECORD_IDS) return NxSTREAM_RECORD_ID;
  if (code == NxSTREAM_DB_EVENTS) return NxSTREAM_DB_EVENT;
  // Zero means "not a list", and the callers then carry on with the code as it stands.
  return (code & NxSTREAM_LIST) != 0 ? static_cast<u16>(code & ~NxSTREAM_LIST) : 0;
}

// NIXO_assert must not come back from here: the function is declared noreturn, and StreamW and
// StreamR have no return statement after their default branch.
[[noreturn]] void UnknownType() { NIXO_assert("unknown type", __FILE__, __LINE__); }

// The cast checks nothing; the type code alone vouches for what the address points at. A wrong
// code in a field table therefore reads the member as the wrong type. Null stays null.
template <class T>
T* As(void* member) {
  return static_cast<T*>(member);
}

}  // namespace

int NxJobAdapter::StreamW(u16 typeCode, void* member, NxShellOperation* op) {
  // Only the local copy of the address is changed, so the caller's pointer and the field table
  // stay as they were.
  const u16 code = Dereference(typeCode, member);
  // The list test comes before the range test and the switch, so a code with the list bit is not
  // mistaken for a single item. The whole list goes to one call, along with the kind of its
  // elements.
  if (const u16 element = ListElement(code)) return PutDataLList(As<NxLList>(member), element);
  // A plain code is passed on as the type character with a count of one.
  if (code < kFirstKind) return PutData(member, static_cast<char>(code), 1);
  switch (code) {
    case NxSTREAM_MEMFILE: {
      const MemFile* file = As<MemFile>(member);
      // A missing file is announced with size 0, and the call is still made with a null file.
      const u32 size = file != nullptr ? static_cast<u32>(file->SizeGet()) : 0;
      return PutDataMf(file, size, 0);
    }
    case NxSTREAM_PCBUFFER: return PutDataBuf(As<NxPersClassBuffer>(member));
    case NxSTREAM_LOCKSPEC: {
      const NxLockSpec* lock = As<NxLockSpec>(member);
      // The reader gets a specification with mode NxLK_NONE and depth NxFLAT when the field holds
      // no lock.
      return PutData(lock != nullptr ? lock : &nilLockSpec);
    }
    case NxSTREAM_DEPTHMODE:
      // The typed call takes a reference, which cannot stand for null, so a missing depth is
      // refused before anything is written.
      if (member == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
      return PutData(*As<const NxDepthMode>(member));
    case NxSTREAM_PARAMSET: return PutData(As<const NxParameterSet>(member));
    case NxSTREAM_FILEINFO: return PutDataFI(As<NxFileInfo>(member));
    case NxSTREAM_CLIENTID: return PutDataCID(As<NxClientId>(member));
    // PutDataOStat is overloaded on the pointer type, so in this group of cases the cast is what
    // selects the right overload. Changing a cast changes the call.
    case NxSTREAM_OBJSTATE: return PutDataOStat(As<const NxObjectState>(member));
    case NxSTREAM_OBJSTATE_MAXLOCK: return PutDataOStat(As<const NxObjStateMaxLock>(member));
    case NxSTREAM_OBJSTATE_LOCKENTRY: return PutDataOStat(As<const NxObjStateLockEntry>(member));
    case NxSTREAM_OBJSTATE_WATCHENTRY:
      return PutDataOStat(As<const NxObjStateWatchEntry>(member));
    case NxSTREAM_OBJSTATE_LOCKLIST: return PutDataOStat(As<const NxObjStateLockList>(member));
    case NxSTREAM_OBJSTATE_WATCHLIST: return PutDataOStat(As<const NxObjStateWatchList>(member));
    case NxSTREAM_OBJSTATE_OBJECTINFO:
      return PutDataOStat(As<const NxObjStateObjectInfo>(member));
    case NxSTREAM_WATCHSPEC: {
      const NxWatchSpec* watch = As<NxWatchSpec>(member);
      return PutData(watch != nullptr ? watch : &nilWatchSpec);
    }
    // A field of this kind succeeds without touching the adapter or the member.
    case NxSTREAM_NOTHING: return 0;
    case NxSTREAM_REFCOLLECTION:
      // The operation is handed on only for the reference and indexed collections and their
      // results; the other kinds need just the member.
      return PutDataReferenceCollection(As<_NxExecutableCollection>(member), op);
    case NxSTREAM_COLLECTION_RESULT:
      return PutDataCollectionResult(As<_NxExecutableCollection>(member), op);
    // Both buffer collection kinds share one method, and the number is how it tells them apart: 4
    // for the read kind, 2 for the write kind. StreamR must pass the same pair.
    case NxSTREAM_PCBUFS_READ: return PutDataPCBufCollection(As<NxPCBufCollection>(member), 4);
    case NxSTREAM_PCBUFS_WRITE: return PutDataPCBufCollection(As<NxPCBufCollection>(member), 2);
    case NxSTREAM_INDEXED_COLLECTION:
      return PutDataIndexedCollection(As<_NxIndexedExecutableCollection>(member), op);
    case NxSTREAM_INDEXED_RESULT:
      return PutDataIndexedCollectionResult(As<_NxIndexedExecutableCollection>(member), op);
    case NxSTREAM_INDEX_STREAM:
      // After the indirection bits are followed, the member is still the address of a stream
      // pointer, so one more load is needed. A null member sends a null stream.
      return PutDataStream(member != nullptr ? *As<NxIndexDataStream*>(member) : nullptr);
    case NxSTREAM_DICTVERSINFO: return PutDataDictVersInfo(As<const NxDictVersInfo>(member));
    // Writing takes one record identifier here, whereas StreamR fills a list for the same code.
    // The member type for this kind therefore depends on the direction, as it does for database
    // events, process information and seal data.
    case NxSTREAM_RECORD_ID: return PutDataCRIdentifier(As<const NxRecordIdentifier>(member));
    case NxSTREAM_DB_EVENT: return PutDataDBEvent(As<const NxDatabaseEvent>(member));
    // The two process information kinds differ only in the last argument, 0 here and 1 for
    // NxSTREAM_PROCESS_INFO1.
    case NxSTREAM_PROCESS_INFO: return PutDataProcessInfoItem(As<NxProcessInfoItem>(member), 0);
    case NxSTREAM_ENCRYPTION_DESC: return PutEncryptionDesc(As<const NxEncryptionDesc>(member));
    case NxSTREAM_SEAL_VERIFY: return PutSealVerifyData(As<const NxSealVerifyData>(member));
    case NxSTREAM_PROCESS_INFO1: return PutDataProcessInfoItem(As<NxProcessInfoItem>(member), 1);
    default: UnknownType();
  }
}

int NxJobAdapter::StreamR(u16 typeCode, void* member, NxShellOperation* op) {
  // The index stream is read into the member itself: its indirection
  // bits are not followed.
  if ((typeCode & ~kIndirection) == NxSTREAM_INDEX_STREAM) {
    // Starts as null so that the value is defined even if the typed call returns without setting
    // it.
    NxIndexDataStream* stream = nullptr;
    const int rc = GetDataStream(stream);
    // The member is replaced only after a successful read, so a failure leaves its old value. With
    // a null member the read still takes place and its code is returned, but the stream pointer is
    // not handed to the caller.
    if (rc >= 0 && member != nullptr) *As<NxIndexDataStream*>(member) = stream;
    return rc;
  }
  // From here on the order of tests is that of StreamW, so that both directions sort a given code
  // the same way.
  const u16 code = Dereference(typeCode, member);
  if (const u16 element = ListElement(code)) return GetDataLList(As<NxLList>(member), element);
  if (code < kFirstKind) return GetData(member, static_cast<char>(code), 1);
  switch (code) {
    case NxSTREAM_MEMFILE: {
      // The typed call reports a length through this variable, which is dropped; the caller sees
      // only the return code and the filled file.
      u32 length = 0;
      return GetDataMf(As<MemFile>(member), length, 0);
    }
    case NxSTREAM_PCBUFFER: return GetDataBuf(As<NxPersClassBuffer>(member));
    // A null member is passed on as it is. The nil specification used for writing is const and
    // shared, so it cannot serve as a target for reading.
    case NxSTREAM_LOCKSPEC: return GetData(As<NxLockSpec>(member));
    case NxSTREAM_DEPTHMODE:
      // Same rule as in StreamW: a reference parameter cannot carry null.
      if (member == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
      return GetData(*As<NxDepthMode>(member));
    case NxSTREAM_PARAMSET: return GetData(As<NxParameterSet>(member));
    case NxSTREAM_FILEINFO: return GetDataFI(As<NxFileInfo>(member));
    case NxSTREAM_CLIENTID: return GetDataCID(As<NxClientId>(member));
    case NxSTREAM_OBJSTATE: return GetDataOStat(As<NxObjectState>(member));
    case NxSTREAM_OBJSTATE_MAXLOCK: return GetDataOStat(As<NxObjStateMaxLock>(member));
    case NxSTREAM_OBJSTATE_LOCKENTRY: return GetDataOStat(As<NxObjStateLockEntry>(member));
    case NxSTREAM_OBJSTATE_WATCHENTRY: return GetDataOStat(As<NxObjStateWatchEntry>(member));
    case NxSTREAM_OBJSTATE_LOCKLIST: return GetDataOStat(As<NxObjStateLockList>(member));
    case NxSTREAM_OBJSTATE_WATCHLIST: return GetDataOStat(As<NxObjStateWatchList>(member));
    case NxSTREAM_OBJSTATE_OBJECTINFO: return GetDataOStat(As<NxObjStateObjectInfo>(member));
    case NxSTREAM_WATCHSPEC: return GetData(As<NxWatchSpec>(member));
    case NxSTREAM_NOTHING: return 0;
    case NxSTREAM_REFCOLLECTION:
      return GetDataReferenceCollection(As<_NxExecutableCollection>(member), op);
    case NxSTREAM_COLLECTION_RESULT:
      return GetDataCollectionResult(As<_NxExecutableCollection>(member), op);
    case NxSTREAM_PCBUFS_READ: return GetDataPCBufCollection(As<NxPCBufCollection>(member), 4);
    case NxSTREAM_PCBUFS_WRITE: return GetDataPCBufCollection(As<NxPCBufCollection>(member), 2);
    case NxSTREAM_INDEXED_COLLECTION:
      return GetDataIndexedCollection(As<_NxIndexedExecutableCollection>(member), op);
    case NxSTREAM_INDEXED_RESULT:
      return GetDataIndexedCollectionResult(As<_NxIndexedExecutableCollection>(member), op);
    case NxSTREAM_DICTVERSINFO: return GetDataDictVersInfo(As<NxDictVersInfo>(member));
    // The target is a list, although StreamW sends a single identifier under this code.
    case NxSTREAM_RECORD_ID: return GetDataCRIdentifier(As<NxRecordIdentifierList>(member));
    case NxSTREAM_DB_EVENT: return GetDataDBEvent(As<NxDatabaseEventList>(member));
    case NxSTREAM_PROCESS_INFO: return GetDataProcessInfoItem(As<NxProcessInfoList>(member), 0);
    case NxSTREAM_ENCRYPTION_DESC: return GetEncryptionDesc(As<NxEncryptionDesc>(member));
    case NxSTREAM_SEAL_VERIFY: return GetSealVerifyData(As<NxSealVerifyDataList>(member));
    case NxSTREAM_PROCESS_INFO1: return GetDataProcessInfoItem(As<NxProcessInfoList>(member), 1);
    default: UnknownType();
  }
}

// ---------------------------------------------------------------------------
// The typed operations belong to the client/server job layer.

NxJobAdapter::~NxJobAdapter() = default;
// A position has no room for an error code, so the default is plain zero, unlike the methods
// below.
u32 NxJobAdapter::GetPos() { return 0; }
// Every default from here on that returns an int gives ERR_NX_NOT_IMPL and leaves its arguments
// alone, except that GetDataQry and GetBase also clear their output pointer.
int NxJobAdapter::Read(u32, u32&) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::Write(u32, u32) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::Read(u32, int&) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::Write(u32, int) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::Skip(u32) { return ERR_NX_NOT_IMPL; }
// StreamR calls this overload for codes below 0x100, with the code as the character and a count of
// one.
int NxJobAdapter::GetData(void*, char, u32) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::PutData(const void*, char, u32) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::GetData(void*, u32) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::PutData(const void*, u32) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::GetDataMf(MemFile*, u32&, u32) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::PutDataMf(const MemFile*, u32, u32) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::GetDataBuf(NxPersClassBuffer*) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::PutDataBuf(const NxPersClassBuffer*) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::GetDataQry(NxBase*, const NxClassId&, NxGenericQuery*& query) {
  // Cleared even though the call fails, so that a caller that looks at the pointer does not find
  // an old or unset value.
  query = nullptr;
  return ERR_NX_NOT_IMPL;
}
int NxJobAdapter::PutDataQry(NxQuery*) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::GetData(NxLockSpec*) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::PutData(const NxLockSpec*) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::GetData(NxWatchSpec*) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::PutData(const NxWatchSpec*) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::GetData(NxDepthMode&) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::PutData(const NxDepthMode&) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::GetData(NxParameterSet*) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::PutData(const NxParameterSet*) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::GetDataFI(NxFileInfo*) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::PutDataFI(const NxFileInfo*) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::GetDataCID(NxClientId*) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::PutDataCID(const NxClientId*) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::GetDataOStat(NxObjectState*) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::PutDataOStat(const NxObjectState*) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::GetDataOStat(NxObjStateMaxLock*) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::PutDataOStat(const NxObjStateMaxLock*) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::GetDataOStat(NxObjStateLockEntry*) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::PutDataOStat(const NxObjStateLockEntry*) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::GetDataOStat(NxObjStateWatchEntry*) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::PutDataOStat(const NxObjStateWatchEntry*) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::GetDataOStat(NxObjStateLockList*) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::PutDataOStat(const NxObjStateLockList*) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::GetDataOStat(NxObjStateWatchList*) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::PutDataOStat(const NxObjStateWatchList*) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::GetDataOStat(NxObjStateObjectInfo*) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::PutDataOStat(const NxObjStateObjectInfo*) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::GetDataStream(NxIndexDataStream*&) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::PutDataStream(NxIndexDataStream*) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::GetDataReferenceCollection(_NxExecutableCollection*, NxShellOperation*) {
  return ERR_NX_NOT_IMPL;
}
int NxJobAdapter::PutDataReferenceCollection(_NxExecutableCollection*, NxShellOperation*) {
  return ERR_NX_NOT_IMPL;
}
int NxJobAdapter::GetDataIndexedCollection(_NxIndexedExecutableCollection*, NxShellOperation*) {
  return ERR_NX_NOT_IMPL;
}
int NxJobAdapter::PutDataIndexedCollection(_NxIndexedExecutableCollection*, NxShellOperation*) {
  return ERR_NX_NOT_IMPL;
}
int NxJobAdapter::GetDataCollectionResult(_NxExecutableCollection*, NxShellOperation*) {
  return ERR_NX_NOT_IMPL;
}
int NxJobAdapter::PutDataCollectionResult(_NxExecutableCollection*, NxShellOperation*) {
  return ERR_NX_NOT_IMPL;
}
int NxJobAdapter::GetDataIndexedCollectionResult(_NxIndexedExecutableCollection*,
                                                 NxShellOperation*) {
  return ERR_NX_NOT_IMPL;
}
int NxJobAdapter::PutDataIndexedCollectionResult(_NxIndexedExecutableCollection*,
                                                 NxShellOperation*) {
  return ERR_NX_NOT_IMPL;
}
int NxJobAdapter::GetDataPCBufCollection(NxPCBufCollection*, u16) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::PutDataPCBufCollection(NxPCBufCollection*, u16) { return ERR_NX_NOT_IMPL; }
// The second argument is the element kind worked out by ListElement, not the code of the list
// field.
int NxJobAdapter::GetDataLList(NxLList*, u16) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::PutDataLList(NxLList*, u16) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::GetDataDictVersInfo(NxDictVersInfo*) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::PutDataDictVersInfo(const NxDictVersInfo*) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::GetRawBuffer(NxRawBuffer*) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::PutRawBuffer(const NxRawBuffer*) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::GetEncryptionKey(NxEncryptionKey*) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::PutEncryptionKey(const NxEncryptionKey*) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::GetEncryptionDesc(NxEncryptionDesc*) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::PutEncryptionDesc(const NxEncryptionDesc*) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::GetDataCRIdentifier(NxRecordIdentifierList*) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::PutDataCRIdentifier(const NxRecordIdentifier*) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::GetDataDBEvent(NxDatabaseEventList*) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::PutDataDBEvent(const NxDatabaseEvent*) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::GetDataProcessInfoItem(NxProcessInfoList*, u16) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::PutDataProcessInfoItem(const NxProcessInfoItem*, u16) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::GetSealVerifyData(NxSealVerifyDataList*) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::PutSealVerifyData(const NxSealVerifyData*) { return ERR_NX_NOT_IMPL; }
int NxJobAdapter::GetBase(NxBase*& base) {
  // Cleared for the same reason as the query pointer in GetDataQry.
  base = nullptr;
  return ERR_NX_NOT_IMPL;
}

// ---------------------------------------------------------------------------
// Texts.

const char* NxLockMode2String(u16 mode) {
  // The result is a string literal, so the caller must not free or change it. An unlisted value
  // gets a text too, which lets NxLockSpec2String append the result without a null test.
  switch (mode) {
    case NxLK_NONE: return "none";
    case NxLK_READvDELETE: return "RvD";
    case NxLK_READvWRITE: return "RvW";
    case NxLK_WRITEvWRITE: return "WvW";
    case NxLK_DELETEvWRITE: return "DvW";
    case NxLK_DELETEvREAD: return "DvR";
    case NxLK_EXCLUSIVE: return "EXCL";
    default: return "unknown lock mode";
  }
}

const char* NxDepthMode2String(NxDepthMode mode) {
  // As with the lock modes, the result is a literal and not null, and both spec formatters rely on
  // that.
  switch (mode) {
    case NxFLAT: return "flat";
    case NxSHALLOW: return "shallow";
    case NxNO_ONDEMAND: return "no_ondemand";
    case NxDEEP: return "deep";
    default: return "unknown depth mode";
  }
}

const char* NxLockType2String(char type) {
  // The cases are the numbers 0 and 1, not the digit characters, so passing '1' gives "unknown
  // lock type".
  switch (type) {
    case 0: return "transient";
    case 1: return "persistent";
    default: return "unknown lock type";
  }
}

namespace {
// Appends text to the buffer of `size` bytes, cut to fit.
void Append(char* buffer, u32 size, const char* text) {
  if (buffer == nullptr || size == 0) return;
  // The buffer must already hold a terminated string, which is why each formatter writes a zero to
  // its first byte before calling here.
  const size_t used = std::strlen(buffer);
  // Nothing is added once only the terminator's byte is left, as with 7 characters in a buffer of
  // 8.
  if (used + 1 >= size) return;
  // strncat writes a terminator after the count it is given, so one byte is held back. With size 8
  // and "Store" already there, 8 - 1 - 5 leaves 2, and appending "Update" gives "StoreUp".
  std::strncat(buffer, text, size - 1 - used);
}
}  // namespace

char* NxWatchMode2String(u16 mode, char* buffer, u32 size) {
  // With no buffer or no room even for a terminator, the argument comes back untouched.
  if (buffer == nullptr || size == 0) return buffer;
  buffer[0] = '\0';
  // Each test below adds its name with no separator, in this fixed order, so update and delete
  // together read "UpdateDelete". A nonzero mode that matches none of the tests leaves an empty
  // string.
  if (mode == 0) Append(buffer, size, "none");
  if ((mode & NxWATCH_STORE) != 0) Append(buffer, size, "Store");
  if ((mode & NxWATCH_UPDATE) != 0) Append(buffer, size, "Update");
  if ((mode & NxWATCH_DELETE) != 0) Append(buffer, size, "Delete");
  if ((mode & NxWATCH_INSERT) != 0) Append(buffer, size, "Insert");
  if ((mode & NxWATCH_LOCK) != 0) Append(buffer, size, "Lock");
  if ((mode & NxWATCH_UNLOCK) != 0) Append(buffer, size, "Unlock");
  return buffer;
}

char* NxWatchSpec2String(const NxWatchSpec* spec, char* buffer, u32 size) {
  if (buffer == nullptr || size == 0) return buffer;
  buffer[0] = '\0';
  if (spec == nullptr) {
    // A null specification has its own text, which keeps it distinct from one whose mode is none.
    Append(buffer, size, "no watch spec");
    return buffer;
  }
  (void)NxWatchMode2String(spec->mode, buffer, size);
  // The mode has to be written before anything else, since NxWatchMode2String empties the buffer
  // first. An update watch with shallow depth gives "Update,shallow"; in a buffer of 10 bytes it
  // is cut to "Update,sh".
  Append(buffer, size, ",");
  Append(buffer, size, NxDepthMode2String(spec->depth));
  return buffer;
}

char* NxLockSpec2String(const NxLockSpec* spec, char* buffer, u32 size) {
  if (buffer == nullptr || size == 0) return buffer;
  buffer[0] = '\0';
  if (spec == nullptr) {
    Append(buffer, size, "no lock spec");
    return buffer;
  }
  // The parts are mode, depth and type in that order, as in "WvW,flat,persistent" for type 1. When
  // space runs out, the end is lost first.
  Append(buffer, size, NxLockMode2String(spec->mode));
  Append(buffer, size, ",");
  Append(buffer, size, NxDepthMode2String(spec->depth));
  Append(buffer, size, ",");
  Append(buffer, size, NxLockType2String(static_cast<char>(spec->type)));
  return buffer;
}
