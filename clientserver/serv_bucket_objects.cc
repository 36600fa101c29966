// The server bucket's index, object, lock and check-out requests: opening
// the index file and trees, index entries, one object stored, deleted or
// read through the database's administration, class locks and watches,
// class conversion, footprints, check-out and its release.
#include <functional>
#include <memory>
#include <vector>

#include "clientserver/com_reg_mgr.h"
#include "clientserver/main_server.h"
#include "clientserver/serv_admin.h"
#include "clientserver/serv_bucket_frame.h"
#include "clientserver/server_client.h"
#include "clientserver/service_codes.h"
#include "inc/internal/nxtxnmgr.h"
#include "inc/nxbase.h"
#include "inc/nxbuffer.h"
#include "inc/nxbufinfo.h"
#include "inc/nxerror.h"
#include "inc/nxfootprint.h"
#include "inc/nxindexstream.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxondemand.h"
#include "inc/nxpcbufcoll.h"
#include "inc/nxsecref.h"
#include "inc/nxservbucket.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "inc/nxtxnmodel.h"
#include "inc/tools/nxstatistics.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxlocalbucket.h"

namespace nxservbucket {

namespace {

// Body bytes one reference is taken to need when a count from the wire is checked. GetOne uses it
// once per reference, a footprint list twice per footprint.
constexpr u32 kSmallestRef = 8;
constexpr u16 kRegisterToRead = 4;
constexpr u16 kRegisterToStore = 2;
constexpr NxDepthMode kBufferDepth = NxDEEP;

// Null when the call has no database and also when its administration is not a local one, since
// the cast then fails. StoreOne, DeleteOne and GetOne answer both cases with ERR_NX_NOT_OPENED.
NxLocalAdmin* AdminOf(const Call& c) {
  return c.base != nullptr ? dynamic_cast<NxLocalAdmin*>(c.base->GetAdmin()) : nullptr;
}

// One change of a client in the call's transaction (NxRunClientChange).
int RunChange(const Call& c, const std::function<int()>& operation) {
  // The administration goes on unchecked here, so a caller tests it before handing over its
  // operation.
  return NxRunClientChange(c.transaction, c.resource, AdminOf(c), operation);
}

// A footprint list: a count, then two references per footprint.
void ReadFootPrints(NxFieldReader& io, NxFootPrintList& list) {
  // Starts at 0, so a count that cannot be read leaves nothing to walk.
  u32 n = 0;
  io.U32(n);
  // The count comes from the client and bounds the loop, so it is first held against the body at
  // 16 bytes per footprint: a count of 10 is checked as 160 bytes.
  if (io.rc == 0) io.rc = CheckCount(n, 2 * kSmallestRef, io.Job());
  // The first error ends the loop. The footprints appended before it stay in the list, so the list
  // is complete only when io.rc is 0.
  for (u32 i = 0; io.rc == 0 && i < n; ++i) {
    NxRef from, to;
    io.Ref(from);
    io.Ref(to);
    if (io.rc != 0) break;
    NxFootPrint print(from, to);
    if (list.Append(print) < 0) io.rc = ERR_NX_MEMORY;
  }
}

// A lock in three fields (mode, depth, type) and a check-out
// specification.
void ReadCheckOutLock(NxFieldReader& io, NxLockSpec& lock, std::unique_ptr<NxCheckOutSpec>& spec) {
  // Neither output is touched unless every field was read, so after an error spec is still null.
  // CheckOut and UnCheck dereference it and therefore depend on running only after a clean
  // reading.
  u16 mode = 0;
  NxDepthMode depth = NxFLAT;
  i8 type = 0;
  io.U16(mode);
  // The depth is fetched from the job directly, past the reader's own error handling. The test
  // keeps an earlier error from being overwritten by this result.
  if (io.rc == 0) io.rc = io.Job()->GetData(depth);
  io.I8(type);
  NxDateTime time{};
  NxString clientName, userName;
  io.DateTime(time);
  io.Str(clientName);
  io.Str(userName);
  if (io.rc != 0) return;
  lock = NxLockSpec(static_cast<NxLockMode>(mode), depth, static_cast<NxLockType>(type));
  spec = std::make_unique<NxCheckOutSpec>(time, clientName, userName);
}

// The writer for requests that have nothing to send besides the result.
void NoFields(NxFieldWriter&, int) {}

}  // namespace

// ---- Index files and trees -------------------------------------------------------

int OpenIndexFile(Call& c) {
  // The flag is read and not used; the index service is registered even
  // when the request does not read.
  u8 flag = 0;
  // The flag is taken off the body ahead of Frame, which is why the reader given to Frame below
  // has no fields left to fetch.
  NxFieldReader io(c.job);
  io.U8(flag);
  (void)c.bucket->RegisterIndexService(nullptr);
  // A failed read is answered here, after the registration; Frame is entered only without an error
  // and then merely answers 0.
  if (io.rc < 0) return Answer(c, io.rc);
  return Frame(c, [](NxFieldReader&) {}, [] { return 0; }, NoFields);
}

// Looks up an index by two names. The id always goes into the answer, and the number of trees
// follows it on request.
int OpenIndexTree(Call& c) {
  NxString first, second;
  u8 flag = 0;
  i16 id = 0;
  u16 trees = 0;
  return Frame(
      c,
      [&](NxFieldReader& io) {
        io.Str(first);
        io.U8(flag);
        io.Str(second);
      },
      [&] {
        // Held to the end of the operation, so the id and the number of trees are taken within one
        // section.
        CSChecker section("NxServBucket::OpenIndexTree", 7, c.base);
        short found = 0;
        const int rc = c.bucket->GetLogicalIndexId(first, second, found);
        // Both values are set whatever the lookup returned, because the writer sends them without
        // looking at the code.
        id = found;
        trees = static_cast<u16>(c.bucket->NumberOfTrees());
        return rc;
      },
      [&](NxFieldWriter& w, int) {
        w.I16(id);
        // A request with flag 1 gets the id and the number of trees; with flag 0 or 2 the answer
        // is the id alone.
        if (flag == 1) w.U16(trees);
      });
}

// Serves insertion and deletion, which share one request form. They differ in the keys: insertion
// needs them, while deletion passes the pointer on even when it is null.
int ChangeIndex(Call& c) {
  const bool inserting = c.code == NxSC_INSERT_INDEX;
  i16 index = 0;
  NxIndexDataStream* keys = nullptr;
  NxSecRef secondary;
  // Declared outside Frame's steps because the keys are read in the first step and used in the
  // second; they are freed when the handler returns.
  std::unique_ptr<NxIndexDataStream> ownedKeys;
  return Frame(
      c,
      [&](NxFieldReader& io) {
        io.I16(index);
        if (io.rc == 0) io.rc = io.Job()->GetDataStream(keys);
        // Taken over before any test of the result, so a stream delivered together with an error
        // is freed as well.
        ownedKeys.reset(keys);
        // The form of the secondary reference depends on the client's version: 0x904 sends it as a
        // reference, 0x903 as a stream of bytes. Reading the wrong form would misread the rest of
        // the body.
        if (c.v > 0x903) {
          NxRef ref;
          io.Ref(ref);
          if (io.rc == 0) io.rc = secondary.Init(c.base->GetTypeMgr(), ref);
        } else {
          NxIndexDataStream* bytes = nullptr;
          if (io.rc == 0) io.rc = io.Job()->GetDataStream(bytes);
          std::unique_ptr<NxIndexDataStream> ownedBytes(bytes);
          // Without a stream the secondary reference stays as it was constructed, and this is not
          // an error.
          if (io.rc == 0 && bytes != nullptr) {
            void* first = nullptr;
            u32 length = 0;
            io.rc = bytes->Get(first, length, 0);
            // Get may return a positive value; Init's result then replaces it, so that value does
            // not end up as the reader's code.
            if (io.rc >= 0) io.rc = secondary.Init(c.base->GetTypeMgr(), first, length);
          }
        }
      },
      [&] {
        if (c.resource == nullptr) return ERR_NX_TRANSACTION_NO_RESOURCE;
        // Insertion dereferences the keys below, so a request without them has to end here.
        if (inserting && keys == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
        MTXCheckerT scope(inserting ? "NxServBucket::InsertIndex" : "NxServBucket::DeleteIndex",
                          1, c.base, c.transaction, c.resource);
        return inserting ? c.bucket->InsertIndex(c.resource, index, *keys, secondary)
                         : c.bucket->DeleteIndex(c.resource, index, keys, secondary);
      },
      NoFields);
}

// ---- One object -----------------------------------------------------------------------

int StoreOne(Call& c) {
  // Filled from the request, handed to StoreBuffer and sent back by the writer with whatever the
  // store left in it.
  NxRef ref;
  std::unique_ptr<NxPersClassBuffer> buffer;
  return Frame(
      c,
      [&](NxFieldReader& io) {
        io.Ref(ref);
        if (io.rc != 0) return;
        if (NxMainServer::Verbose() > 2) ShowRef(ref);
        // Without a transaction the record is not read: the reading ends
        // and the reference goes back as received.
        if (c.resource == nullptr) return;
        u16 usable = 0;
        u16 found = 0;
        NxObjId id = ref.oid;
        // The buffer is built on the transaction's resource and must exist before GetDataBuf can
        // fill it. The two numbers only serve the constructor; nothing here looks at them
        // afterwards.
        buffer = std::make_unique<NxPersClassBuffer>(usable, c.resource, id, found,
                                                     kRegisterToStore, kBufferDepth);
        // A buffer without its info block could not be set up, which is reported as lack of memory
        // instead of reading into it.
        io.rc = buffer->GetBufInfo() != nullptr ? io.Job()->GetDataBuf(buffer.get())
                                                : ERR_NX_MEMORY;
      },
      [&] {
        // The reader stops without an error when there is no resource, and buffer is then null.
        // This test keeps StoreBuffer from being given that null buffer.
        if (c.resource == nullptr) return ERR_NX_TRANSACTION_NO_RESOURCE;
        NxLocalAdmin* admin = AdminOf(c);
        if (admin == nullptr) return ERR_NX_NOT_OPENED;
        MTXCheckerT scope("NxServBucket::Store", 1, c.base, c.transaction, c.resource);
        return RunChange(c, [&] {
          // The call gets a local copy of the pointer, so c.bucket stays the same whatever happens
          // to the argument.
          NxBucket* bucket = c.bucket;
          return admin->StoreBuffer(c.resource, buffer.get(), ref, nullptr, nullptr, nullptr, 0,
                                    bucket);
        });
      },
      [&](NxFieldWriter& w, int) { w.Ref(ref); });
}

int DeleteOne(Call& c) {
  NxRef ref;
  NxDepthMode depth = NxFLAT;
  // The value used for clients up to version 0x509, which do not send an option; from 0x50A on it
  // is read from the body.
  u16 option = 1;
  return Frame(
      c,
      [&](NxFieldReader& io) {
        io.Ref(ref);
        if (io.rc == 0) io.rc = io.Job()->GetData(depth);
        if (c.v > 0x509) io.U16(option);
      },
      [&] {
        if (NxMainServer::Verbose() > 2) ShowRef(ref, depth);
        if (c.resource == nullptr) return ERR_NX_TRANSACTION_NO_RESOURCE;
        NxLocalAdmin* admin = AdminOf(c);
        if (admin == nullptr) return ERR_NX_NOT_OPENED;
        MTXCheckerT scope("NxServBucket::Delete", 1, c.base, c.transaction, c.resource);
        // Set outside the operation, so the transaction is current for all that RunChange does
        // around the deletion too.
        CurrentTransaction current(c.transaction);
        return RunChange(c, [&] {
          NxBucket* bucket = c.bucket;
          return admin->DeleteBuffer(c.resource, ref, depth, nullptr, nullptr, nullptr, option,
                                     bucket);
        });
      },
      NoFields);
}

// Reads one main object together with further ones reached through a list of references. GetBuf
// fills buffer with the main object and records with the collection; the writer then sends the
// main object first and empties the collection. The lock and watch in own apply to the main
// object, those in further to the others.
int GetOne(Call& c) {
  NxRef ref;
  LockAndWatch own, further;
  i16 count = 0;
  u32 value = 0;
  NxRef single;
  // Points at the one local reference to begin with; BatchArray settles where the list goes before
  // the loop stores count entries through it.
  NxRef* refs = &single;
  std::vector<int> results;
  std::unique_ptr<NxPersClassBuffer> buffer;
  NxPCBufCollection records(4);
  return Frame(
      c,
      [&](NxFieldReader& io) {
        io.Ref(ref);
        own.Read(io);
        further.Read(io);
        io.I16(count);
        if (io.rc == 0) io.rc = CheckCount(count, kSmallestRef, io.Job());
        // The field is present only with a further watch whose mode is not 0 and a version above
        // 0x502. Read in any other case it would swallow the start of the reference list.
        if (further.watch != nullptr && further.watch->mode != 0 && c.v > 0x502) io.U32(value);
        BatchArray(io, count, refs);
        for (i16 i = 0; io.rc == 0 && i < count; ++i) io.Ref(refs[i]);
      },
      [&] {
        if (NxMainServer::Verbose() > 2) ShowRef(ref);
        // Level 3 traces the main reference only; level 4 adds the list.
        if (NxMainServer::Verbose() >= 4) {
          for (i16 i = 0; i < count; ++i) ShowRef(refs[i]);
        }
        // Without a transaction the reference goes back as received.
        if (c.resource == nullptr) return ERR_NX_TRANSACTION_NO_RESOURCE;
        NxLocalAdmin* admin = AdminOf(c);
        if (admin == nullptr) return ERR_NX_NOT_OPENED;
        MTXCheckerT scope("NxServBucket::Get", 0, c.base, c.transaction, c.resource);
        const bool dictionary = c.base->cast2NxClassDict() != nullptr;
        std::unique_ptr<CSChecker> objects, administration;
        // When the database is itself a class dictionary, two sections are entered, objects before
        // administration. The declaration order makes an early return leave them in reverse.
        if (dictionary) {
          objects = std::make_unique<CSChecker>("NxServBucket::Get", 11, c.base);
          administration = std::make_unique<CSChecker>("NxServBucket::Get", 1, c.base);
        }
        u16 usable = 0;
        u16 found = 0;
        NxObjId id = ref.oid;
        buffer = std::make_unique<NxPersClassBuffer>(usable, c.resource, id, found,
                                                     kRegisterToRead, kBufferDepth);
        // The constructor sets usable; 0 afterwards is answered as an object already deleted,
        // before anything is locked or read.
        if (usable == 0) return ERR_NX_ALREADY_DELETED;
        // Only clients above 0x502 receive a result per reference. For the others the vector stays
        // empty, GetBuf gets null, and the writer's loop over it sends nothing.
        const bool withResults = c.v > 0x502 && count > 0;
        if (withResults) results.assign(static_cast<size_t>(count), 0);
        CurrentTransaction current(c.transaction);
        NxBucket* bucket = c.bucket;
        const int rc = admin->GetBuf(c.resource, buffer.get(), ref, own.lock, own.watch, 1, found,
                                     &records, count, count > 0 ? refs : nullptr,
                                     withResults ? results.data() : nullptr, further.lock,
                                     further.watch, value, 0x400, bucket, nullptr);
        // Left explicitly, the inner section first, so that both end before the transaction stops
        // being current.
        administration.reset();
        objects.reset();
        return rc;
      },
      [&](NxFieldWriter& w, int answer) {
        // These clients get the references back even with an error, ahead of the object's data.
        if (c.v > 0x502) {
          w.Ref(ref);
          for (i16 i = 0; i < count; ++i) w.Ref(refs[i]);
          for (int& result : results) w.I32(result);
        }
        if (answer < 0) {
          // An older client gets the reference only when the class id differs; a newer one has
          // already received it above.
          if (c.v <= 0x502 && answer == ERR_NX_DIFFERENT_CLID) w.Ref(ref);
          // On an error no record is sent, so the collection gives up its records here through the
          // resource.
          records.Clear(c.resource);
          return;
        }
        NxBufInfo* info = buffer != nullptr ? buffer->GetBufInfo() : nullptr;
        i16 state = info != nullptr ? static_cast<i16>(info->GetFlags()) : 0;
        w.I16(state);
        if (w.rc == 0) w.rc = w.Job()->PutDataBuf(buffer.get());
        // Counted before the walk below starts to take records out.
        Statistics()->AddDeliveredObjects(static_cast<int>(records.GetCount()));
        unsigned first = 0;
        // Only the exact answer 0 has the main object in front. After a positive answer the walk
        // starts at 0, so no record is dropped.
        if (answer == 0) {
          // The collection's first record is the main object, already sent.
          NxPersClassBuffer main(c.resource, kBufferDepth);
          if (records.Get_Del(0, main) >= 0) first = 1;
        }
        int walked = 0;
        // There is no upper bound: the walk ends with Get_Del's negative code or a failed write.
        // With 3 records and answer 0, record 0 is dropped, 1 and 2 are sent, and asking for 3
        // gives ERR_NX_RANGE.
        for (unsigned i = first; w.rc == 0; ++i) {
          NxPersClassBuffer record(c.resource, kBufferDepth);
          walked = records.Get_Del(i, record);
          if (walked < 0) break;
          NxBufInfo* recordInfo = record.GetBufInfo();
          // A record without its info block has neither id nor state to send and is passed over.
          if (recordInfo == nullptr) continue;
          NxObjId id = recordInfo->GetOID();
          i16 furtherState = static_cast<i16>(recordInfo->GetFlags());
          w.ObjId(id);
          w.I16(furtherState);
          if (w.rc == 0) w.rc = w.Job()->PutDataBuf(&record);
        }
        // ERR_NX_RANGE without a write error means the walk went past the last record, so the
        // quick clearing is enough. After any other end, records may be left that must be released
        // through the resource.
        if (walked == ERR_NX_RANGE && w.rc == 0) {
          records.FastClear();
        } else {
          records.Clear(c.resource);
        }
      });
}

// ---- Class locks and watches, conversion ----------------------------------------

int LockWatchClass(Call& c) {
  // Every code but the releasing one sets the lock and watch.
  const bool releasing = c.code == NxSC_UN_LOCK_WATCH_CLASS;
  LockAndWatch lw;
  return Frame(
      c, [&](NxFieldReader& io) { lw.Read(io); },
      [&] {
        // Traced before the transaction is tested, so a refused request shows as well. A class
        // numbered 12 with both parts gives "[12] Lock+Watch", or "[12] ULk+UWtch" on release;
        // without a handle the number is 0.
        if (NxMainServer::Verbose() >= 4) {
          NxMetaTypeHandle* handle = c.bucket->GetClassHandle();
          std::string line =
              "[" + std::to_string(handle != nullptr ? handle->GetDescId().classNumber : 0) + "]";
          if (lw.lock != nullptr) {
            line += releasing ? " ULk" : " Lock";
            if (lw.watch != nullptr) line += releasing ? "+UWtch" : "+Watch";
          } else if (lw.watch != nullptr) {
            line += releasing ? " UWtch" : " Watch";
          }
          NxMainServer::Line("%s", line.c_str());
        }
        if (c.resource == nullptr) return ERR_NX_TRANSACTION_NO_RESOURCE;
        MTXCheckerT scope(releasing ? "NxServBucket::UnLockWatch" : "NxServBucket::LockWatch", 1,
                          c.base, c.transaction, c.resource);
        // The class lock belongs to the job's transaction.
        CurrentTransaction current(c.transaction);
        return releasing ? c.bucket->UnsetLockWatch(lw.lock, lw.watch)
                         : c.bucket->SetLockWatch(lw.lock, lw.watch);
      },
      NoFields);
}

// Converts the call's bucket with the help of a second one, which the client names by its service
// id.
int ConvertClass(Call& c) {
  u64 other = 0;
  return Frame(
      c,
      [&](NxFieldReader& io) {
        // The service id is read with the cursor id's reader, which takes the client's version
        // into account.
        ReadCursorId(io, c.v, other);
        ReadPendingRate(io, c.base);
      },
      [&] {
        auto* registry =
            c.base != nullptr ? dynamic_cast<NxComRegMgr*>(c.base->GetNxCRMgr()) : nullptr;
        if (registry == nullptr) return ERR_NXC_DISCONNECT;
        NxComReg* found = nullptr;
        const int rc = registry->GetService(other, found, 1, 0, c.transaction);
        if (rc < 0) return rc;
        // The static_cast below is not checked at run time, so the kind must be tested here: the
        // id could name a service that is no bucket.
        if (found == nullptr || found->GetServiceKind() != NxSERVICE_BUCKET) {
          return ERR_NXC_NO_SERVICE;
        }
        // Entered only after the lookup succeeded, so a wrong id does not take the database
        // exclusively.
        MTXChecker scope("NxServBucket::Convert", NxMTX_EXCLUSIVE, c.base);
        CurrentTransaction current(c.transaction);
        return c.bucket->Convert(static_cast<NxBucket*>(found));
      },
      NoFields);
}

// ---- Footprints and check-out ----------------------------------------------------

int FootPrint(Call& c) {
  // Filled completely by the reading step and passed to the bucket as one list.
  NxFootPrintList list;
  return Frame(
      c, [&](NxFieldReader& io) { ReadFootPrints(io, list); },
      [&] {
        MTXChecker scope("NxServBucket::FootPrint", NxMTX_EXCLUSIVE, c.base);
        CurrentTransaction current(c.transaction);
        return c.bucket->FootPrint(list);
      },
      NoFields);
}

// Checks out a single object; the lock and the specification come from the same helper that
// UnCheck uses.
int CheckOut(Call& c) {
  NxRef ref;
  NxLockSpec lock;
  std::unique_ptr<NxCheckOutSpec> spec;
  return Frame(
      c,
      [&](NxFieldReader& io) {
        io.Ref(ref);
        ReadCheckOutLock(io, lock, spec);
      },
      [&] {
        MTXChecker scope("NxServBucket::CheckOut", NxMTX_EXCLUSIVE, c.base);
        // The check-out is stored in a session collection of its own, which
        // a server refuses to begin while a thread names a transaction as
        // its current one: it is not made the job's here.
        return c.bucket->CheckOut(ref, lock, *spec);
      },
      NoFields);
}

int UnCheck(Call& c) {
  NxFootPrintList list;
  NxLockSpec lock;
  std::unique_ptr<NxCheckOutSpec> spec;
  return Frame(
      c,
      [&](NxFieldReader& io) {
        // The footprints come first in the body and their count tells where the lock fields begin,
        // so the two reads cannot be exchanged.
        ReadFootPrints(io, list);
        ReadCheckOutLock(io, lock, spec);
      },
      [&] {
        MTXChecker scope("NxServBucket::UnCheck", NxMTX_EXCLUSIVE, c.base);
        // Unlike CheckOut, the release runs with the job's transaction as the current one.
        CurrentTransaction current(c.transaction);
        return c.bucket->UnCheck(list, lock, *spec);
      },
      NoFields);
}

}  // namespace nxservbucket
