// The index service's data maintenance: entries of one object inserted and
// deleted, the entry count, and the index side of a transaction's end.
#include <algorithm>
#include <functional>
#include <memory>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxindexstream.h"
#include "inc/nxsecref.h"
#include "inc/nxtransres.h"
#include "indexservice/doz.h"
#include "indexservice/index_codes.h"
#include "indexservice/service.h"
#include "indexservice/service_container.h"
#include "indexservice/transaction_doz.h"
#include "inc/nxtypmgr.h"

namespace {

// Which data string goes with key i of n keys and m data strings; -1 when
// the numbers do not pair.
int DataIndexFor(u32 i, u32 keys, u32 data) {
  if (keys == 1 || data == 1) return 0;
  return data == keys ? static_cast<int>(i) : -1;
}

u8 CutLength(u32 length) { return static_cast<u8>(std::min<u32>(length, NxINDEX_MAX_KEYLEN)); }

// The i-th string of a stream with its length cut to what an entry holds.
struct Part {
  void* bytes = nullptr;
  u32 length = 0;
  int Read(const NxIndexDataStream* stream, u32 i) { return stream->Get(bytes, length, i); }
  u8 Length() const { return CutLength(length); }
};

// A member index's datum is the object's stored reference. One that names
// no record (block id 0 or 1) belongs to a new object whose entries are made
// at a nested level before the commit writes its record: the index file
// holds no entry of that object yet.
bool NamesNoRecord(const NxTypeMgr* types, const Part& datum, NxObjId& id) {
  NxSecRef owner;
  if (types == nullptr || datum.bytes == nullptr || owner.Init(types, datum.bytes, datum.length) != 0) return false;
  id = owner.ref.oid;
  return id.B <= 1;
}

}  // namespace

int NxBPlusTreeIndexService::InsertData(NxIndexSpec* spec, NxIndexDataStream* keys,
                                        NxIndexDataStream* data) {
  if (spec != nullptr && keys != nullptr && data == nullptr) return ERR_NX_INDEX_DATASTREAM_INVALID;
  return ChangeEntries(spec, keys, data, true);
}

int NxBPlusTreeIndexService::DeleteData(NxIndexSpec* spec, NxIndexDataStream* keys,
                                        NxIndexDataStream* data) {
  // An object's explicit unindexing names no keys, only the object: every
  // entry of that object in a member index goes. The extent keeps one
  // entry per object, removed by its key.
  if (spec != nullptr && keys != nullptr && keys->GetCount() == 0 && data != nullptr &&
      data->GetCount() > 0) {
    const int rc = CheckIndexSpec(spec);
    if (rc < 0) return rc;
    if (!static_cast<NxDOZIndexSpec*>(spec)->IsSurrogateIndex()) return DeleteEntriesOf(spec, data);
  }
  return ChangeEntries(spec, keys, data, false);
}

int NxBPlusTreeIndexService::DeleteEntriesOf(NxIndexSpec* spec, NxIndexDataStream* data) {
  void* stored = nullptr;
  u32 length = 0;
  const int read = data->Get(stored, length, 0);
  if (read != 0) return read;  // as the stream gave it
  NxSecRef owner;
  if (stored == nullptr || owner.Init(TypeMgr(), stored, length) != 0) {
    return ERR_NX_ILLEGAL_PARAMETER;
  }
  NxIndexDataStreamContainerImpl objects(spec, NxHValLValFind);
  const int rc = objects.AddData(owner.ref, nullptr);
  return rc < 0 ? rc : DeleteKeys(spec, objects);
}

int NxBPlusTreeIndexService::InsertNewObjectData(NxIndexSpec* spec, NxIndexDataStream* keys,
                                                 NxIndexDataStream* data, const NxObjId& object) {
  if (spec != nullptr && keys != nullptr && data == nullptr) return ERR_NX_INDEX_DATASTREAM_INVALID;
  return ChangeEntries(spec, keys, data, true, &object);
}

int NxBPlusTreeIndexService::ChangeEntries(NxIndexSpec* spec, NxIndexDataStream* keys,
                                           NxIndexDataStream* data, bool insert,
                                           const NxObjId* newObject) {
  if (spec == nullptr) return ERR_NX_INDEX_SPEC_INVALID;
  if (keys == nullptr) return ERR_NX_INDEX_DATASTREAM_INVALID;
  int rc = CheckIndexSpec(spec);
  if (rc < 0) return rc;
  const u32 n = keys->GetCount(), m = data != nullptr ? data->GetCount() : 0;
  if (data != nullptr && n > 1 && DataIndexFor(0, n, m) < 0) return ERR_NX_INTERNAL_ERROR;
  auto* own = static_cast<NxDOZIndexSpec*>(spec);
  // The current resource, looked up once: the call's context and its
  // cursor. Under a store's mark the kernel named it.
  NxTransactionResource* resource = NxStoreEntriesMark::StandingIn(database);
  if (resource == nullptr && database != nullptr) resource = database->CurrentTransactionResource();
  NxTransactionContext* ctx = ContextOf(resource);
  // One cursor serves every key of the call. Inserts that stay in the
  // transaction (a store inside a level) take none: the place an overlay
  // insert would record is read by nobody, since every later use of the
  // private cursor places it first.
  const bool staying = insert && TransactionDOZ::InsertStaysInTransaction(resource);
  NxDOZCursor* cursor = staying ? nullptr : GetPrivateCRU(resource, spec, rc);
  bool streamFailed = false;
  const i16 position = static_cast<i16>(own->GetIM_Id());
  // Only an overlay insert searches the file for its datum. A new
  // object's entries there are marked so, for the commit to complete; an
  // extent's key is the object's id, which the commit reads.
  const bool nestedInsert = insert && resource != nullptr && resource->GetLevel() > 0;
  const bool nestedMemberInsert = nestedInsert && !own->IsSurrogateIndex();
  const bool nestedExtentInsert = nestedInsert && own->IsSurrogateIndex();
  // The caller's id of an object without a record is the one its entries
  // name: the same as reading it back from each entry.
  const bool known = insert && newObject != nullptr && newObject->B <= 1;
  for (u32 i = 0; rc == 0 && i < n; ++i) {
    Part key, datum;
    rc = key.Read(keys, i);
    if (rc == 0 && data != nullptr) rc = datum.Read(data, static_cast<u32>(DataIndexFor(i, n, m)));
    if (rc != 0) {
      streamFailed = true;
      break;
    }
    if (insert) {
      auto probe = TransactionDOZ::FileProbe::kSearch;
      NxObjId id;
      if (known) id = *newObject;
      if (nestedMemberInsert && (known || NamesNoRecord(TypeMgr(), datum, id))) {
        probe = TransactionDOZ::FileProbe::kDatumNotInFile;
      } else if (nestedExtentInsert) {
        probe = known || TransactionDOZ::NewObjectOfKey(TypeMgr(), key.Length(), key.bytes, id)
                    ? TransactionDOZ::FileProbe::kNewObjectKey
                    : TransactionDOZ::FileProbe::kObjectKey;
      }
      // The new object's number goes with its entry, for the commit.
      const u64 object = probe == TransactionDOZ::FileProbe::kDatumNotInFile ||
                                 probe == TransactionDOZ::FileProbe::kNewObjectKey
                             ? TransactionDOZ::NewObjectNumber(id)
                             : kNoNewObjectNumber;
      rc = staying ? doz->InsertInTransaction(ctx, resource, position, cursor, key.Length(), key.bytes,
                                              datum.Length(), datum.bytes, probe, object)
                   : doz->Insert(ctx, position, cursor, key.Length(), key.bytes, datum.Length(), datum.bytes,
                                 probe, object);
    } else if (data == nullptr) {
      // The first entry of the key goes.
      rc = doz->_SearchData(ctx, position, cursor, key.Length(), key.bytes, nullptr, nullptr, 0, 0, 0);
      if (rc == 0) rc = doz->Delete(ctx, cursor, 0);
      if (rc == ERR_IDX_NOT_FOUND) rc = ERR_NX_ALREADY_DELETED;
    } else {
      // The entry of exactly that key and datum is found and deleted.
      u8 length = datum.Length();
      rc = doz->_SearchData(ctx, position, cursor, key.Length(), key.bytes, &length, datum.bytes,
                            2, 0, 0);
    }
  }
  UngetPrivateCRU(spec, cursor);
  if (rc == 0) ++*own->SetVersion();
  return streamFailed ? rc : MapErrorCodes(rc);
}

int NxBPlusTreeIndexService::GetNum(const NxIndexSpec* spec) const {
  int rc = CheckIndexSpec(spec);
  if (rc < 0) return rc;
  return doz->NumberOfEntries(CallContext(),
                              static_cast<i16>(static_cast<const NxDOZIndexSpec*>(spec)->GetIM_Id()));
}

// The resource's current level of its overlays ends; the index file gets
// a shadow-form transaction's changes only through the kernel's replay
// after the outermost commit. Unmapped.
int NxBPlusTreeIndexService::CommitTransaction(NxTransactionResource* resource) {
  if (!IsSessionOpen()) return ERR_NX_INDEX_SESSION_CLOSED;
  return doz->Commit(resource, TypeMgr());
}

int NxBPlusTreeIndexService::NotesStoreEntries() const { return 1; }

int NxBPlusTreeIndexService::TakeBackStoreEntries(NxTransactionResource* resource) {
  if (!IsSessionOpen()) return 0;
  const int rc = doz->TakeBackStoreEntries(resource);
  return rc < 0 ? MapErrorCodes(rc) : rc;
}

int NxBPlusTreeIndexService::CompleteNewEntries(NxTransactionResource* resource, const NxRef& written) {
  if (!IsSessionOpen()) return ERR_NX_INDEX_SESSION_CLOSED;
  if (!doz->AnyKeepsCommitWrites()) return 0;
  // The entries as the kernel would make them for the written record: an
  // extent's key is the object's id and its datum the class id, an
  // index's datum the stored reference.
  const NxTypeMgr* types = TypeMgr();
  u8 key[16] = {};
  u8 keyDatum[8] = {};
  const u32 keyLength = types->Store(NxOBJID_T, key, &written.oid, NX_FORMAT_RECORD, 1);
  const u32 keyDatumLength = types->Store(NxCLID_T, keyDatum, &written.clid, NX_FORMAT_RECORD, 1);
  NxSecRef owner;
  (void)owner.Init(types, written);  // always 0
  if (keyLength == 0 || keyLength > sizeof key || keyDatumLength == 0 || keyDatumLength > sizeof keyDatum ||
      owner.storedLength != NxSecRef::kStoredSize) {
    return 0;
  }
  const int rc = doz->CompleteNewEntries(resource, TransactionDOZ::NewObjectNumber(written.oid),
                                         static_cast<u8>(keyLength), key, static_cast<u8>(keyDatumLength), keyDatum,
                                         static_cast<u8>(owner.storedLength), owner.stored);
  return rc < 0 ? MapErrorCodes(rc) : rc;
}

int NxBPlusTreeIndexService::BeginCommitWrites(NxTransactionResource* resource) {
  if (!IsSessionOpen()) return ERR_NX_INDEX_SESSION_CLOSED;
  return doz->BeginCommitWrites(resource);
}

int NxBPlusTreeIndexService::EndCommitWrites(NxTransactionResource* resource) {
  if (!IsSessionOpen()) return ERR_NX_INDEX_SESSION_CLOSED;
  return MapErrorCodes(doz->EndCommitWrites(resource));
}

int NxBPlusTreeIndexService::AbortTransaction(NxTransactionResource* resource) {
  if (!IsSessionOpen()) return ERR_NX_INDEX_SESSION_CLOSED;
  return doz->Abort(resource);
}

int NxBPlusTreeIndexService::DeleteTransaction(NxTransactionResource* resource) {
  if (!IsSessionOpen()) return ERR_NX_INDEX_SESSION_CLOSED;
  return doz->DelTransaction(resource);
}

int NxBPlusTreeIndexService::WalkEntries(const NxIndexSpec* spec, u32 count,
                                         const std::function<int(EntryVisit&)>& visit) {
  const auto* own = static_cast<const NxDOZIndexSpec*>(spec);
  const bool surrogate = own->IsSurrogateIndex();
  const i16 position = static_cast<i16>(own->GetIM_Id());
  NxTransactionContext* ctx = CallContext();
  NxTypeMgr* types = TypeMgr();
  NxDOZCursor* cursor = nullptr;
  int rc = doz->CruCreate(database->CurrentTransactionResource(), &cursor, position);
  u8 key[NxINDEX_MAX_KEYLEN], datum[NxINDEX_MAX_KEYLEN];
  u8 keyLength = NxINDEX_MAX_KEYLEN, dataLength = NxINDEX_MAX_KEYLEN;
  if (rc >= 0) rc = doz->First(ctx, position, cursor, &keyLength, key, &dataLength, datum);
  while (rc == 0) {
    EntryVisit entry{ctx, cursor, key, keyLength, NxRef(), false};
    // The object of the entry: in the surrogate index the key is its id
    // and the datum its class id, elsewhere the datum is its reference.
    if (surrogate) {
      (void)types->Load(NxOBJID_T, &entry.ref.oid, key, 1, 1);  // the stored form's length
      (void)types->Load(NxCLID_T, &entry.ref.clid, datum, 1, 1);
    } else {
      (void)types->Load(NxREF_T, &entry.ref, datum, 1, 1);
    }
    rc = visit(entry);
    if (rc != 0) break;
    // Each object has one entry in the surrogate index: the walk ends when
    // every object was found.
    if (surrogate && entry.found && --count == 0) break;
    i16 one = 1;
    keyLength = dataLength = NxINDEX_MAX_KEYLEN;
    rc = doz->Step(ctx, cursor, surrogate ? 1 : 0, one, &keyLength, key, &dataLength, datum);
  }
  if (cursor != nullptr) (void)doz->CruDelete(&cursor);  // always 0
  if (rc == IDX_CURSOR_BEFORE_FIRST || rc == IDX_CURSOR_BEHIND_LAST) return 0;
  return MapErrorCodes(rc);
}

int NxBPlusTreeIndexService::DeleteKeys(NxIndexSpec* spec, NxIndexDataStreamContainer& container) {
  int rc = CheckIndexSpec(spec);
  if (rc < 0) return rc;
  const u32 n = container.GetNumData();
  if (n == 0) return 0;
  auto* own = static_cast<NxDOZIndexSpec*>(spec);
  // A container made for the other kind of index finds its references by
  // other parts: a copy finds them as this index's entries name them.
  const NxIndexSpec* made = container.GetIndexSpec();
  std::unique_ptr<NxIndexDataStreamContainerImpl> copy;
  NxIndexDataStreamContainer* objects = &container;
  if (made == nullptr || made->IsSurrogate() != own->IsSurrogateIndex()) {
    copy = std::make_unique<NxIndexDataStreamContainerImpl>(spec, NxHValLValFind);
    for (u32 i = 0; i < n; ++i) {
      const NxRef* ref = container.GetData(i);
      if (ref == nullptr) continue;
      rc = copy->AddData(*ref, nullptr);
      if (rc < 0) return rc;
    }
    objects = copy.get();
  }
  return WalkEntries(spec, objects->GetNumData(), [&](EntryVisit& entry) {
    if (objects->GetData(entry.ref) == nullptr) return 0;
    entry.found = true;
    int deleted = doz->Delete(entry.ctx, entry.cursor, 0);
    if (deleted == 0) ++*own->SetVersion();
    return deleted;
  });
}

int NxBPlusTreeIndexService::FindKeys(NxIndexDataStreamContainer& container) {
  const NxIndexSpec* spec = container.GetIndexSpec();
  int rc = CheckIndexSpec(spec);
  if (rc < 0) return rc;
  if (container.GetNumData() == 0) return 0;
  const bool surrogate = static_cast<const NxDOZIndexSpec*>(spec)->IsSurrogateIndex();
  return WalkEntries(spec, container.GetNumData(), [&](EntryVisit& entry) {
    if (surrogate) {
      NxRef* held = container.GetData(entry.ref);
      if (held == nullptr) return 0;
      entry.found = true;
      // Completes the reference the container was given by its block id.
      held->oid = entry.ref.oid;
      held->clid = entry.ref.clid;
      return 0;
    }
    NxIndexDataStream* stream = nullptr;
    if (container.FindData(entry.ref, stream) == 0 && stream != nullptr) {
      return stream->Append(entry.key, entry.keyLength);
    }
    return 0;
  });
}

int NxBPlusTreeIndexService::MakeDataContainer(const NxIndexSpec* spec,
                                               NxIndexDataStreamContainer*& container) {
  if (spec == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  container = new NxIndexDataStreamContainerImpl(
      spec, spec->IsSurrogate() ? NxBlkIdFind : NxHValLValFind);
  return 0;
}
