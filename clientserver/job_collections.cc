// The payload forms of a collection operation: the references it is sent
// with and the per-entry results that come back, plain and indexed.
#include <vector>

#include "clientserver/comm_job.h"
#include "clientserver/nixo_com_job.h"
#include "inc/nxerror.h"
#include "inc/nxobjid.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/memfile.h"
#include "nxcore/inc/nxrefcoll.h"

namespace {

// Bytes a reference and an integer take in the body, used to reserve space and as the least size
// per entry given to GetCount.
constexpr u32 kRef = 14, kInt = 4;

// Entries that failed before or are to be skipped do not travel.
bool IsSent(const _NxExecutableReference* e) {
  // Both codes must be non-negative and other than WRN_NX_SKIP_THIS; other warnings still travel.
  // GetDataCollectionResult repeats this test to pair results with entries, so the codes must not
  // change between sending and receiving.
  return e != nullptr && e->GetErrCode() >= 0 && e->GetErrCode() != WRN_NX_SKIP_THIS &&
         e->GetPreErrCode() >= 0 && e->GetPreErrCode() != WRN_NX_SKIP_THIS;
}

int RefOf(const _NxReference* e, NxRef& ref) {
  const _NxPureReference* pure = e != nullptr ? e->GetPureReference() : nullptr;
  return pure != nullptr ? pure->GetNxRef(ref) : ERR_NX_INTERNAL_ERROR;
}

// Objects from MakeData are disposed of through their own CallDestructor, not with delete.
void DestroyData(_NxExecutableReferenceData* data) {
  if (data != nullptr) data->CallDestructor(nullptr);
}

}  // namespace

int NxNixoComJob::PutDataReferenceCollection(_NxExecutableCollection* collection,
                                             NxShellOperation* /*op*/) {
  if (collection == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const u32 n = collection->GetCount();
  u32 sent = 0;
  // Summed in 64 bits so that many large entries cannot wrap round before the limit is tested.
  // Three entries without data need 4 + 3 * 14 = 46 bytes.
  u64 space = kInt;
  for (u32 i = 0; i < n; ++i) {
    const _NxExecutableReference* e = collection->GetExecElement(i);
    if (!IsSent(e)) continue;
    ++sent;
    space += kRef + (e->GetData() != nullptr ? e->GetData()->GetSpaceRequired() : 0);
  }
  // Tested before the cast and before the first byte is written, so a collection that is too large
  // leaves the message as it was.
  if (space > 0x7FFFFFFFu) return ERR_NXC_MESSAGE_TOO_LARGE;
  int rc = AssureMoreSpace(static_cast<u32>(space));
  if (rc == 0) rc = PutData(&sent, NxU4B_T, 1);
  u32 skipped = 0, written = 0;
  for (u32 i = 0; rc == 0 && i < n; ++i) {
    _NxExecutableReference* e = collection->GetExecElement(i);
    if (!IsSent(e)) {
      ++skipped;
      continue;
    }
    NxRef ref;
    rc = RefOf(e, ref);
    if (rc == 0) rc = PutData(&ref, NxREF_T, 1);
    // The second argument tells the direction apart: requests are written with 0 and read with 1,
    // results written with 1 and read with 0. Both ends must keep to this pairing.
    if (rc == 0 && e->GetData() != nullptr) rc = e->GetData()->StreamW(*this, 0);
    if (rc == 0) ++written;
  }
  if (rc == 0 && skipped + written != n) rc = ERR_NX_INTERNAL_ERROR;
  return rc;
}

int NxNixoComJob::GetDataReferenceCollection(_NxExecutableCollection* collection,
                                             NxShellOperation* op) {
  if (collection == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  u32 count = 0;
  int rc = GetCount(kRef, count);
  if (rc != 0) return rc;
  // Arriving entries are added to those already there: 2 present and 3 arriving ask for a size of
  // 5.
  rc = collection->SizeSet(collection->GetCount() + count);
  if (rc < 0) return rc;
  for (u32 i = 0; i < count; ++i) {
    NxRef ref;
    rc = GetData(&ref, NxREF_T, 1);
    if (rc != 0) return rc;
    _NxReference* added = nullptr;
    rc = collection->Add(ref, &added);
    if (rc < 0) return rc;
    // The body does not say whether data follows a reference. The reader goes by what op makes, so
    // it must make data exactly where the sender's entries had some.
    _NxExecutableReferenceData* data = op != nullptr ? op->MakeData() : nullptr;
    if (data != nullptr) {
      auto* e = static_cast<_NxExecutableReference*>(added);
      // Attached before it is read, so that a failed read leaves the data with an owner. Entries
      // added up to then stay in the collection.
      e->SetData(data);  // the entry owns it from here
      rc = data->StreamR(*this, 1);
      if (rc != 0) return rc;
    }
  }
  return 0;
}

int NxNixoComJob::PutDataCollectionResult(_NxExecutableCollection* collection,
                                          NxShellOperation* /*op*/) {
  if (collection == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const u32 n = collection->GetCount();
  // Every entry gets a result, without the IsSent test. No reference goes with it: the receiver
  // pairs results with its sent entries by order alone.
  int rc = PutData(&n, NxU4B_T, 1);
  for (u32 i = 0; rc == 0 && i < n; ++i) {
    _NxExecutableReference* e = collection->GetExecElement(i);
    if (e == nullptr) return ERR_NX_INTERNAL_ERROR;
    const i32 code = e->GetErrCode();
    rc = PutData(&code, NxINT_T, 1);
    // A negative code ends the entry's result; the reader makes the same test and expects no data
    // after it.
    if (rc == 0 && code >= 0 && e->GetData() != nullptr) rc = e->GetData()->StreamW(*this, 1);
  }
  return rc;
}

int NxNixoComJob::GetDataCollectionResult(_NxExecutableCollection* collection,
                                          NxShellOperation* /*op*/) {
  if (collection == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // The entries this side sent, fixed before any result is stored.
  std::vector<_NxExecutableReference*> sent;
  const u32 n = collection->GetCount();
  for (u32 i = 0; i < n; ++i) {
    _NxExecutableReference* e = collection->GetExecElement(i);
    // With five entries of which 1 and 3 were not sent, the three results belong to entries 0, 2
    // and 4. Testing IsSent later would go wrong, as a stored negative code turns its answer
    // round.
    if (IsSent(e)) sent.push_back(e);
  }
  u32 count = 0;
  int rc = GetCount(kInt, count);
  if (rc != 0) return rc;
  // Pairing by order needs equal numbers, so a different count is refused before any entry
  // changes.
  if (count != sent.size()) return ERR_NXC_PROTOCOL;
  for (_NxExecutableReference* e : sent) {
    i32 code = 0;
    rc = GetData(&code, NxINT_T, 1);
    if (rc != 0) return rc;
    if (code >= 0 && e->GetData() != nullptr) {
      rc = e->GetData()->StreamR(*this, 0);
      if (rc != 0) return rc;
    }
    // Stored after the data, so an entry whose data cannot be read keeps its former code. Entries
    // before it already have their results.
    e->SetErrCode(code);
  }
  return 0;
}

int NxNixoComJob::PutDataIndexedCollection(_NxIndexedExecutableCollection* collection,
                                           NxShellOperation* /*op*/) {
  if (collection == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const u32 n = collection->GetNumEntries();
  int rc = PutData(&n, NxU4B_T, 1);
  int* slot = nullptr;
  u32 written = 0;
  // slot is the cursor of the walk, handed from FirstEntry to NextEntry. IsSent is not asked here:
  // each entry the walk yields is written.
  for (const _NxExecutableReference* e = collection->FirstEntry(slot); rc == 0 && e != nullptr;
       e = collection->NextEntry(slot)) {
    NxRef ref;
    rc = RefOf(e, ref);
    if (rc == 0) rc = PutData(&ref, NxREF_T, 1);
    if (rc == 0 && e->GetData() != nullptr) rc = e->GetData()->StreamW(*this, 0);
    ++written;
  }
  // The count went out ahead of the entries. Had the walk yielded 4 after 5 were announced, the
  // reader would look for a fifth, so the message is given up.
  if (rc == 0 && written != n) rc = ERR_NX_INTERNAL_ERROR;
  return rc;
}

int NxNixoComJob::GetDataIndexedCollection(_NxIndexedExecutableCollection* collection,
                                           NxShellOperation* op) {
  // The body has the plain form, a count and then references with their data, so the plain reader
  // serves. The index is rebuilt once, after the last entry is in.
  int rc = GetDataReferenceCollection(collection, op);
  if (rc != 0) return rc;
  rc = collection->ReIndex(1);
  return rc < 0 ? rc : 0;
}

int NxNixoComJob::PutDataIndexedCollectionResult(_NxIndexedExecutableCollection* collection,
                                                 NxShellOperation* /*op*/) {
  if (collection == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  const u32 n = collection->GetNumEntries();
  int rc = PutData(&n, NxU4B_T, 1);
  int* slot = nullptr;
  for (const _NxExecutableReference* e = collection->FirstEntry(slot); rc == 0 && e != nullptr;
       e = collection->NextEntry(slot)) {
    NxRef ref;
    rc = RefOf(e, ref);
    const i32 code = e->GetErrCode();
    // Unlike the plain result, each code travels with its reference, so the receiver finds the
    // entry by Find and the order does not matter. A result without data takes 14 + 4 = 18 bytes.
    if (rc == 0) rc = PutData(&ref, NxREF_T, 1);
    if (rc == 0) rc = PutData(&code, NxINT_T, 1);
    if (rc == 0 && code >= 0 && e->GetData() != nullptr) rc = e->GetData()->StreamW(*this, 1);
  }
  return rc;
}

// A trial pass over the results: it reads them as the real pass will, checks that each reference
// is known, and then rewinds.
int NxNixoComJob::CheckIndexedResult(_NxIndexedExecutableCollection* collection,
                                     NxShellOperation* op, u32 count) {
  MemFile* f = job_->Data();
  // Both values are kept because the real pass must start at the same place with the same body
  // length.
  const u32 position = f->Position();
  const u32 body = job_->BodyLength();
  int rc = 0;
  for (u32 i = 0; rc == 0 && i < count; ++i) {
    NxRef ref;
    i32 code = 0;
    rc = GetData(&ref, NxREF_T, 1);
    if (rc == 0) rc = GetData(&code, NxINT_T, 1);
    if (rc != 0) break;
    int* slot = nullptr;
    const _NxExecutableReference* e = collection->Find(ref, slot);
    // A reference this side does not have means the answer does not belong to this collection.
    if (e == nullptr) {
      rc = ERR_NXC_PROTOCOL;
    } else if (code >= 0 && e->GetData() != nullptr) {
      // The entry's result part is read into a scratch object of the same
      // kind, so that the entry itself is touched only by the real pass.
      _NxExecutableReferenceData* scratch = op != nullptr ? op->MakeData() : nullptr;
      if (scratch == nullptr) {
        rc = ERR_NXC_PROTOCOL;  // the result part cannot be passed over
      } else {
        rc = scratch->StreamR(*this, 0);
        DestroyData(scratch);
      }
    }
  }
  u32 none = 0;
  // Reached after a failure as well, since the loop is left by its condition or by break and not
  // by return.
  f->Seek(static_cast<int>(position), NxMF_START, &none);
  job_->SetBodyLength(body);
  return rc;
}

int NxNixoComJob::GetDataIndexedCollectionResult(_NxIndexedExecutableCollection* collection,
                                                 NxShellOperation* op) {
  if (collection == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  u32 count = 0;
  int rc = GetCount(kRef + kInt, count);
  if (rc != 0) return rc;
  if (count != collection->GetNumEntries()) return ERR_NXC_PROTOCOL;
  // Entries change only after the whole answer has passed the trial; a bad last result leaves the
  // earlier entries as they were.
  rc = CheckIndexedResult(collection, op, count);
  if (rc != 0) return rc;
  for (u32 i = 0; i < count; ++i) {
    NxRef ref;
    i32 code = 0;
    rc = GetData(&ref, NxREF_T, 1);
    if (rc == 0) rc = GetData(&code, NxINT_T, 1);
    if (rc != 0) return rc;
    int* slot = nullptr;
    // Find hands out a const entry; the collection itself came in as non-const, so its entries may
    // be changed here.
    auto* e = const_cast<_NxExecutableReference*>(collection->Find(ref, slot));
    if (e == nullptr) return ERR_NXC_PROTOCOL;
    if (code >= 0 && e->GetData() != nullptr) {
      rc = e->GetData()->StreamR(*this, 0);
      if (rc != 0) return rc;
    }
    e->SetErrCode(code);
  }
  return 0;
}
