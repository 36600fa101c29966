// Error details of a thread, internal error chains and client ids, with
// their stream layouts.
#include "inc/nxerrordetails.h"

#include <new>

#include "inc/nxerror.h"
#include "inc/nxtypedstream.h"
#include "inc/tools/nxmemory.h"

// Only oid and clid are taken from the originator. D is set to 0 so that Write does not stream an
// unset value.
NxErrorDetail::NxErrorDetail(int code, const NxLocalRef& originator) : _errorcode(code) {
  _originator.oid = originator.oid;
  _originator.clid = originator.clid;
  _originator.D = 0;
}

// ---------------------------------------------------------------------------

NxErrorDetails::~NxErrorDetails() {
  Clear();
  // The slot is reset only while it still points here, so a deleted list leaves no dangling
  // pointer in the thread's storage and another list is not dropped from it.
  if (tls_ != nullptr && tls_->errorDetails == this) tls_->errorDetails = nullptr;
}

// A null tls means the calling thread's storage. With create 0 this is a pure lookup, and null
// then means that no list exists.
NxErrorDetails* NxErrorDetails::GetTLSErrorDetails(NxTLS* tls, u16 create) {
  if (tls == nullptr) tls = NxTLS::GetThreadLocalStorage();
  if (tls == nullptr) return nullptr;
  // The slot holds nothing but this list.
  auto* list = static_cast<NxErrorDetails*>(tls->errorDetails);
  if (list != nullptr || create == 0) return list;
  list = new (std::nothrow) NxErrorDetails();
  if (list == nullptr) {
    NxCallMemoryHandler(sizeof(NxErrorDetails));
    return nullptr;
  }
  list->tls_ = tls;
  tls->errorDetails = list;
  return list;
}

// The list takes ownership, and Clear deletes the detail later. Its old successor is cut off
// first, because tail must end the chain.
void NxErrorDetails::AddErrorDetail(NxErrorDetail* detail) {
  if (detail == nullptr) return;
  detail->SetNext(nullptr);
  if (tail == nullptr) {
    head = detail;
  } else {
    tail->SetNext(detail);
  }
  tail = detail;
  ++count;
}

// Compares with the newest detail only; an empty list answers false.
bool NxErrorDetails::HasDetail(const NxRef& object) const {
  return tail != nullptr && tail->_originator == object;
}

void NxErrorDetails::Clear() {
  while (head != nullptr) {
    NxErrorDetail* next = head->GetNext();
    delete head;
    head = next;
  }
  tail = nullptr;
  count = 0;
}

// The count goes first, then code, originator, specific text and detail text for each entry. Read
// expects exactly this order.
int NxErrorDetails::Write(NxTypedStream& stream) const {
  int rc = stream.Put(NxST_U32, &count);
  for (const NxErrorDetail* d = head; d != nullptr && rc == 0; d = d->GetNext()) {
    const int code = d->_errorcode;
    rc = stream.Put(NxST_INT, &code);
    if (rc == 0) rc = stream.Put(NxST_REF, &d->_originator);
    if (rc == 0) rc = stream.Put(NxST_STRING, &d->_specific);
    if (rc == 0) rc = stream.Put(NxST_STRING, &d->_detail);
  }
  return rc;
}

int NxErrorDetails::Read(NxTypedStream& stream) {
  u32 n = 0;
  int rc = stream.Get(NxST_U32, &n);
  if (rc < 0) return rc;
  if (n == 0) {
    Clear();
    return 0;
  }
  // An implausible count is refused before any detail is allocated.
  if (n > stream.Remaining()) return ERR_NX_ILLEGAL_PARAMETER;
  for (u32 i = 0; i < n; ++i) {
    int code = 0;
    NxRef object;
    rc = stream.Get(NxST_INT, &code);
    if (rc == 0) rc = stream.Get(NxST_REF, &object);
    if (rc < 0) return rc;
    NxErrorDetail* d = new (std::nothrow) NxErrorDetail(code, object);
    if (d == nullptr) {
      NxCallMemoryHandler(sizeof(NxErrorDetail));
      return ERR_NX_MEMORY;
    }
    rc = stream.Get(NxST_STRING, &d->_specific);
    if (rc == 0) rc = stream.Get(NxST_STRING, &d->_detail);
    if (rc < 0) {
      // The detail is not in the list yet, so it must be freed here. Details added in earlier
      // rounds stay in the list.
      delete d;
      return rc;
    }
    AddErrorDetail(d);
  }
  return 0;
}

// Hands the details over: the list is deleted even if writing failed. A thread without a list
// sends a count of 0, which makes the reader clear its own.
int NxWriteThreadErrorDetails(NxTypedStream& stream, NxTLS* tls) {
  NxErrorDetails* list = NxErrorDetails::GetTLSErrorDetails(tls, 0);
  if (list == nullptr) {
    const u32 none = 0;
    return stream.Put(NxST_U32, &none);
  }
  int rc = list->Write(stream);
  delete list;  // clears the thread's slot
  return rc;
}

int NxReadThreadErrorDetails(NxTypedStream& stream, NxTLS* tls) {
  NxErrorDetails* list = NxErrorDetails::GetTLSErrorDetails(tls, 1);
  if (list == nullptr) return ERR_NX_MEMORY;
  return list->Read(stream);
}

// ---------------------------------------------------------------------------

NxInternalError::NxInternalError(int c, const NxString& t1, const NxString& t2,
                                 NxInternalError* previous)
    : code(c), text1(t1), text2(t2) {
  // The previous error now owns this one and will delete it, so a chained error must be allocated
  // with new.
  if (previous != nullptr) previous->SetNext(this);
}

NxInternalError::~NxInternalError() { delete next_; }

void NxInternalError::SetNext(NxInternalError* next) {
  // Setting the same successor again must return early, or the node being kept would be deleted.
  // Any other call deletes the whole old rest of the chain.
  if (next == next_) return;
  delete next_;
  next_ = next;
}

// Blanks every error from here on but keeps the nodes linked.
void NxInternalError::Clear() {
  for (NxInternalError* e = this; e != nullptr; e = e->next_) {
    e->code = 0;
    e->text1 = "";
    e->text2 = "";
  }
}

// ---------------------------------------------------------------------------

int NxClientId::Write(NxTypedStream& stream) const {
  const u16 peer = stream.PeerVersion();
  int rc = 0;
  if (peer > 53) rc = stream.Put(NxST_U32, &processId);
  if (rc < 0) return rc;
  if (peer >= 4352) return stream.Put(NxST_U64, &transactionId);
  const u32 low = static_cast<u32>(transactionId);
  return stream.Put(NxST_U32, &low);
}

int NxClientId::Read(NxTypedStream& stream) {
  const u16 peer = stream.PeerVersion();
  // Both fields are zeroed first, so a process id the peer does not send reads as 0.
  processId = 0;
  transactionId = 0;
  int rc = 0;
  if (peer > 53) rc = stream.Get(NxST_U32, &processId);
  if (rc < 0) return rc;
  if (peer >= 4352) return stream.Get(NxST_U64, &transactionId);
  u32 low = 0;
  rc = stream.Get(NxST_U32, &low);
  transactionId = low;
  return rc;
}
