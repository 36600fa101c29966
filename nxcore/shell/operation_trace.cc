// Operation traces on the server console: one field printed by its type
// code, and the lines before and after a server-side execution.
#include <cstring>
#include <type_traits>

#include "inc/nxbuffer.h"
#include "inc/nxbufinfo.h"
#include "inc/nxdictversinfo.h"
#include "inc/nxencdesc.h"
#include "inc/nxerrordetails.h"
#include "inc/nxindexstream.h"
#include "inc/nxlock.h"
#include "inc/nxobjid.h"
#include "inc/nxobjstate.h"
#include "inc/nxparamobj.h"
#include "inc/nxparamset.h"
#include "inc/nxpcbufcoll.h"
#include "inc/nxrecordheader.h"
#include "inc/nxseal.h"
#include "inc/nxstring.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/memfile.h"
#include "inc/tools/nxservcons.h"
#include "nxcore/inc/nxrefcoll.h"
#include "nxcore/inc/nxshellop.h"

namespace {

// Prints an operation's descriptor-driven fields to the server console, its request fields before
// the execution and its reply fields after it. DebugPreExecute and DebugPostExecute ask the
// operation for its descriptor arrays, add each descriptor's offset to the object's address and
// hand that with the type code to StreamPrint. StreamPrint strips the pointer flags held in this
// mask, follows the pointers they stand for and picks a format by the remaining code. A list goes
// to PrintList, which calls StreamPrint again for its elements. Nothing is stored between calls;
// missing data shows as a zero count, a placeholder or nothing.
constexpr u16 kIndirection = NxSTREAM_POINTER | NxSTREAM_POINTER2;
constexpr u32 kTextSize = 128;
// An index key prints at most this many of its bytes.
constexpr u32 kKeyBytesShown = 10;

// The elements that the record-identifier and seal-verification lists hold
// in place, read field by field from their bytes.
struct RecordIdentifierLayout {
  // The order and types of these members must match the stored element byte for byte, because
  // ReadLayout copies the bytes straight over them.
  u32 block;
  u16 type;
  NxRef ref;
  u32 stamp;
};
// A change in the size of NxRef or in the padding stops the build here instead of shifting the
// fields that the trace reads. Trivial copyability is what allows the memcpy in ReadLayout.
static_assert(sizeof(RecordIdentifierLayout) == 28 &&
                  std::is_trivially_copyable_v<RecordIdentifierLayout>,
              "a record identifier is 28 bytes: block, type, reference, stamp");

struct SealVerifyLayout {
  NxRef ref;
  NxSeal seal;
  u16 mode;
};
static_assert(sizeof(SealVerifyLayout) == 24 && std::is_trivially_copyable_v<SealVerifyLayout>,
              "a seal verification record is 24 bytes: reference, seal, mode");

// Bits of a seal verification record's mode, as the trace names them.
constexpr u16 kSealRead = 0x1;
// Read is tested before write, so a mode with both bits prints R. A mode of 0xA prints "W-Vfy",
// and 0x5 prints "R-Reg".
constexpr u16 kSealWrite = 0x2;
constexpr u16 kSealRegister = 0x4;
constexpr u16 kSealVerify = 0x8;

// Copies the bytes into a local object, so the member needs no particular alignment. The pointer
// must not be null; both callers in StreamPrint test it first.
template <class Layout>
Layout ReadLayout(const void* member) {
  Layout out;
  std::memcpy(static_cast<void*>(&out), member, sizeof(Layout));
  return out;
}

// A null stays null, so StreamPrint can apply this twice in a row for a pointer to a pointer
// without a test in between.
void* Follow(void* member) { return member != nullptr ? *static_cast<void**>(member) : nullptr; }

void PrintRef(NxServCons& console, const NxRef& ref) {
  NxString text;
  console << ref.PrintToNxString(text);
}

// " <reference>" for each element of the collection.
void PrintReferences(NxServCons& console, const _NxReferenceCollection& collection) {
  const u32 n = collection.GetNum();
  for (u32 i = 0; i < n; ++i) {
    const _NxReference* e = collection.GetElement(i);
    NxRef ref;
    // An element without a reference, or whose reference can't be read, is skipped. The line can
    // therefore show fewer references than the count printed in front of it.
    if (e == nullptr || e->GetPureReference() == nullptr ||
        e->GetPureReference()->GetNxRef(ref) != 0) {
      continue;
    }
    console << " ";
    PrintRef(console, ref);
  }
}

void PrintObjId(NxServCons& console, const NxObjId& id) {
  NxString text;
  console << id.PrintToNxString(text);
}

void PrintCodes(NxServCons& console, const _NxExecutableCollection& collection) {
  const u32 n = collection.GetNum();
  for (u32 i = 0; i < n; ++i) {
    const _NxExecutableReference* e = collection.GetExecElement(i);
    // A null element prints 0 rather than being skipped, so the position of a code in the line
    // stays the position of its element.
    console << " " << (e != nullptr ? e->GetErrCode() : 0);
  }
}

const char* ListNoun(u16 element) {
  switch (element) {
    case NxSTREAM_RECORD_ID: return " record identifiers";
    case NxSTREAM_DB_EVENT: return " database events";
    case NxSTREAM_PROCESS_INFO:
    case NxSTREAM_PROCESS_INFO1: return " process infos";
    case NxSTREAM_SEAL_VERIFY: return " seals";
    default: return " elements";
  }
}

// Expects the element code with the list and pointer flags already removed, as StreamPrint passes
// it. A null list prints as a count of 0.
void PrintList(NxServCons& console, NxLList* list, u16 element, NxTypeMgr* typeMgr) {
  const u32 n = list != nullptr ? list->GetCount() : 0;
  console << static_cast<int>(n) << ListNoun(element);
  // Lists of kinds hold pointers, except those of record identifiers and
  // seal verification records; lists of base types hold the values.
  const bool pointers =
      element >= 0x100 && element != NxSTREAM_RECORD_ID && element != NxSTREAM_SEAL_VERIFY;
  // The count printed above covers all slots, including those skipped here because the slot or the
  // pointer in it is null.
  for (u32 i = 0; i < n; ++i) {
    void* slot = list->Element(i);
    if (slot == nullptr || (pointers && Follow(slot) == nullptr)) continue;
    console << " ";
    // Adding the pointer flag makes the nested StreamPrint follow the slot once to reach the
    // object. Elements held in place are passed without it, since their slot is already the data.
    StreamPrint(pointers ? static_cast<u16>(element | NxSTREAM_POINTER) : element, slot, typeMgr,
                console);
  }
}

}  // namespace

// The member is the address of the field, not its value; each pointer flag in the type code costs
// one dereference. Null is tested per case below, because some kinds still print an empty count
// for it while others print nothing.
void StreamPrint(u16 typeCode, void* member, NxTypeMgr* typeMgr, NxServCons& console) {
  // With both flags set the member is followed twice, and the flags are then masked off so that
  // the switch compares bare codes.
  if ((typeCode & NxSTREAM_POINTER) != 0) member = Follow(member);
  if ((typeCode & NxSTREAM_POINTER2) != 0) member = Follow(member);
  u16 code = static_cast<u16>(typeCode & ~kIndirection);
  // The two plural codes are rewritten as a list of their element kind. This has to come before
  // the list test, which then sends them to PrintList like other lists.
  if (code == NxSTREAM_RECORD_IDS) code = NxSTREAM_LIST | NxSTREAM_RECORD_ID;
  if (code == NxSTREAM_DB_EVENTS) code = NxSTREAM_LIST | NxSTREAM_DB_EVENT;
  if ((code & NxSTREAM_LIST) != 0) {
    PrintList(console, static_cast<NxLList*>(member), static_cast<u16>(code & ~NxSTREAM_LIST),
              typeMgr);
    return;
  }
  // Scratch space for the lock and watch specifications, whose formatters get its size along with
  // it.
  char text[kTextSize];
  switch (code) {
    case NxSTREAM_MEMFILE: {
      const auto* file = static_cast<const MemFile*>(member);
      console << "memfile " << (file != nullptr ? file->SizeGet() : 0) << " bytes";
      return;
    }
    case NxSTREAM_PCBUFFER: {
      const auto* buffer = static_cast<const NxPersClassBuffer*>(member);
      if (buffer == nullptr) return;
      NxBufInfo* info = buffer->GetBufInfo();
      NxRecordHeader header;
      if (info != nullptr) (void)info->ReadHeader(header);  // no header: a null reference
      console << "PCB(";
      PrintRef(console, header.GetRef());
      console.printf("), len=%u)", info != nullptr ? info->GetDataLen() : 0u);
      return;
    }
    case NxSTREAM_CLIENTID: {
      const auto* id = static_cast<const NxClientId*>(member);
      if (id != nullptr) console.printf("ClientId(%llu)", static_cast<unsigned long long>(*id));
      return;
    }
    case NxSTREAM_OBJSTATE_OBJECTINFO: {
      const auto* info = static_cast<const NxObjStateObjectInfo*>(member);
      if (info == nullptr) return;
      console << "NxObjStateObjectInfo(";
      PrintRef(console, info->object);
      console << ", used by " << info->clients.GetCount() << " clients)";
      return;
    }
    case NxSTREAM_PCBUFS_READ:
    case NxSTREAM_PCBUFS_WRITE: {
      auto* buffers = static_cast<NxPCBufCollection*>(member);
      // A null collection gives a count of 0, so the loop below doesn't run and the pointer isn't
      // used.
      const int n = buffers != nullptr ? static_cast<int>(buffers->GetCount()) : 0;
      console << (code == NxSTREAM_PCBUFS_READ ? "pc buffer,read [" : "pc buffers,write [") << n
              << "]";
      for (int i = 0; i < n; ++i) {
        NxObjId id;
        if (buffers->GetSurrogate(i, id) != 0) continue;  // a record already taken out
        console << " ";
        PrintObjId(console, id);
      }
      return;
    }
    case NxSTREAM_DICTVERSINFO: {
      const auto* vers = static_cast<const NxDictVersInfo*>(member);
      if (vers == nullptr) return;
      // Two separate strings, because both texts must exist at the same time while the one printf
      // call reads them.
      NxString created;
      NxString modified;
      console.printf("VersInfo[created=%s, modified=%s, revision=%hu]",
                     vers->creationTime.PrintToNxString(created).StrGet(),
                     vers->modificationTime.PrintToNxString(modified).StrGet(),
                     static_cast<unsigned short>(vers->revision));
      return;
    }
    case NxSTREAM_RECORD_ID: {
      if (member == nullptr) return;
      const auto record = ReadLayout<RecordIdentifierLayout>(member);
      NxString ref;
      console.printf(" [stamp(%u) blk(%u) type(%u) %s] ", record.stamp, record.block,
                     static_cast<unsigned>(record.type), record.ref.PrintToNxString(ref).StrGet());
      return;
    }
    case NxSTREAM_SEAL_VERIFY: {
      if (member == nullptr) return;
      const auto record = ReadLayout<SealVerifyLayout>(member);
      NxString seal;
      // Prints the object id, the seal between slashes, then the mode. With neither read nor write
      // set, the whole mode appears as a number: 0xC prints "12-Reg-Vfy".
      PrintObjId(console, record.ref.oid);
      console << "/" << record.seal.PrintToNxString(seal) << "/";
      if ((record.mode & kSealRead) != 0) {
        console << "R";
      } else if ((record.mode & kSealWrite) != 0) {
        console << "W";
      } else {
        console << static_cast<int>(record.mode);
      }
      if ((record.mode & kSealRegister) != 0) console << "-Reg";
      if ((record.mode & kSealVerify) != 0) console << "-Vfy";
      return;
    }
    case NxSTREAM_LOCKSPEC:
      console << NxLockSpec2String(static_cast<const NxLockSpec*>(member), text, kTextSize);
      return;
    case NxSTREAM_WATCHSPEC:
      console << NxWatchSpec2String(static_cast<const NxWatchSpec*>(member), text, kTextSize);
      return;
    case NxSTREAM_DEPTHMODE:
      if (member != nullptr) console << NxDepthMode2String(*static_cast<NxDepthMode*>(member));
      return;
    case NxSTREAM_PARAMSET: {
      const auto* params = static_cast<const NxParameterSet*>(member);
      // Shows how many parameters there are, not their values.
      console << "NxParameterSet(" << static_cast<int>(params != nullptr ? params->GetNum() : 0)
              << " entries)";
      return;
    }
    case NxSTREAM_FILEINFO: {
      const auto* info = static_cast<const NxFileInfo*>(member);
      if (info == nullptr) return;
      console.printf("NxFileInfo(len:%lld, clusterSize:%hu)",
                     static_cast<long long>(info->fileSize.Get8b()),
                     static_cast<unsigned short>(info->clusterSize));
      return;
    }
    case NxSTREAM_ENCRYPTION_DESC: {
      const auto* desc = static_cast<const NxEncryptionDesc*>(member);
      if (desc != nullptr) console << desc->module << "/" << desc->type;
      return;
    }
    case NxSTREAM_OBJSTATE: console << "NxObjectState"; return;
    case NxSTREAM_OBJSTATE_WATCHENTRY: console << "NxObjStateWatchEntry"; return;
    case NxSTREAM_OBJSTATE_LOCKLIST: console << "NxObjStateLockList"; return;
    case NxSTREAM_OBJSTATE_WATCHLIST: console << "NxObjStateWatchList"; return;
    case NxSTREAM_OBJSTATE_MAXLOCK:
    case NxSTREAM_OBJSTATE_LOCKENTRY: {
      // Both kinds are read through NxObjStateMaxLock first, so a lock entry must begin with the
      // same client name, mode and persistence at the same address.
      const auto* lock = static_cast<const NxObjStateMaxLock*>(member);
      if (lock == nullptr) return;
      const bool entry = code == NxSTREAM_OBJSTATE_LOCKENTRY;
      console << (entry ? "NxObjStateLockEntry('" : "NxObjStateMaxLock('") << lock->clientName
              << "', " << NxLockMode2String(lock->mode) << ", "
              << NxLockType2String(static_cast<char>(lock->persistent));
      // Depth and count exist just in the lock entry, so the second cast is made under that code
      // alone.
      if (entry) {
        const auto* full = static_cast<const NxObjStateLockEntry*>(member);
        console << ", " << NxDepthMode2String(full->depth) << ", "
                << static_cast<int>(full->count) << "x";
      }
      console << ")";
      return;
    }
    case NxSTREAM_NOTHING: console << "<nothing>"; return;
    case NxSTREAM_REFCOLLECTION:
    case NxSTREAM_INDEXED_COLLECTION: {
      const auto* collection = static_cast<const _NxReferenceCollection*>(member);
      const int n = collection != nullptr ? static_cast<int>(collection->GetNum()) : 0;
      // The count is printed before the elements, and a null collection still prints as 0.
      console << (code == NxSTREAM_REFCOLLECTION ? "ref.coll[" : "unique.ref.coll [") << n << "]";
      if (collection != nullptr) PrintReferences(console, *collection);
      return;
    }
    case NxSTREAM_COLLECTION_RESULT:
    case NxSTREAM_INDEXED_RESULT: {
      const auto* collection = static_cast<const _NxExecutableCollection*>(member);
      const int n = collection != nullptr ? static_cast<int>(collection->GetNum()) : 0;
      console << (code == NxSTREAM_COLLECTION_RESULT ? "res.coll[" : "idx.res.coll[") << n << "]";
      if (collection != nullptr) PrintCodes(console, *collection);
      return;
    }
    case NxSTREAM_INDEX_STREAM: {
      // The field holds a pointer to the stream, so one more dereference is needed here than the
      // flags in the type code account for.
      auto* stream = member != nullptr ? *static_cast<NxIndexDataStream**>(member) : nullptr;
      void* key = nullptr;
      u32 length = 0;
      // The order of the tests matters: the stream is checked before it is asked for its count,
      // and the key is looked at after Get has succeeded.
      if (stream == nullptr || stream->GetCount() == 0 || stream->Get(key, length, 0) < 0 ||
          key == nullptr) {
        console << "idx key <empty>";
        return;
      }
      // The precision limits the print to the key's length or 10 bytes, whichever is less, so the
      // key needs no terminating zero. A key of 25 bytes shows 10, one of 4 shows 4. A zero byte
      // inside the key ends the text earlier.
      const int shown = static_cast<int>(length < kKeyBytesShown ? length : kKeyBytesShown);
      console.printf("idx key \"%.*s\"", shown, static_cast<const char*>(key));
      return;
    }
    // These kinds print no content of their own; in a list, the count and noun from PrintList are
    // what the trace shows of them.
    case NxSTREAM_DB_EVENT:
    case NxSTREAM_PROCESS_INFO:
    case NxSTREAM_PROCESS_INFO1: return;
    default: break;
  }
  // Codes below 0x100 are base types and are left to the type manager. A larger code that no case
  // handled, or a null member, prints nothing.
  if (code < 0x100 && member != nullptr) {
    // Strings are printed directly and ahead of the type manager test, so they appear even when
    // there is no type manager.
    if (code == NxSTRING_T) {
      console << *static_cast<const NxString*>(member);
      return;
    }
    if (typeMgr == nullptr) return;
    NxString out;
    console << typeMgr->PrintToNxString(static_cast<char>(code), out, member, nullptr, 1);
  }
}

// Prints the request fields as name(value) and ends the line. Without a type manager, or when
// StreamDescs fails, the name of the operation still appears between the brackets.
void NxShellOperation::DebugPreExecute(NxServCons* console, NxTypeMgr* typeMgr) {
  if (console == nullptr) return;
  *console << " [" << OpName();
  NxStreamDesc** reply = nullptr;
  NxStreamDesc** request = nullptr;
  if (typeMgr != nullptr && StreamDescs(reply, request) == 0 && request != nullptr) {
    // The descriptor array ends with a null pointer; there is no separate count.
    for (NxStreamDesc** d = request; *d != nullptr; ++d) {
      *console << " " << (*d)->name << "(";
      // The offset counts bytes from this NxShellOperation object, hence the cast to char* before
      // the addition.
      StreamPrint((*d)->type, reinterpret_cast<char*>(this) + (*d)->offset, typeMgr, *console);
      *console << ")";
    }
  }
  *console << "]";
  console->terminateLine();
}

// The counterpart of DebugPreExecute: it walks the reply descriptors, prints name{value} and
// closes with the execution's result, as in " -> 0]".
void NxShellOperation::DebugPostExecute(NxServCons* console, NxTypeMgr* typeMgr, int executed) {
  if (console == nullptr) return;
  // An asynchronous operation prints just its result code and leaves before the reply fields are
  // read.
  if (IsAsynchronous() != 0) {
    console->printf("[async -> %d]", executed);
    return;
  }
  *console << " [" << OpName();
  NxStreamDesc** reply = nullptr;
  NxStreamDesc** request = nullptr;
  if (typeMgr != nullptr && StreamDescs(reply, request) == 0 && reply != nullptr) {
    for (NxStreamDesc** d = reply; *d != nullptr; ++d) {
      *console << " " << (*d)->name << "{";
      // The type code must describe what really lies at this offset, since StreamPrint casts the
      // address on the strength of the code alone.
      StreamPrint((*d)->type, reinterpret_cast<char*>(this) + (*d)->offset, typeMgr, *console);
      *console << "}";
    }
  }
  console->printf(" -> %d]", executed);
}
