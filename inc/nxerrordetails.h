// Error details: the objects at which an operation failed. Every thread
// owns one list of (result code, object) entries, hung on its thread
// record; the kernel fills it while it works, the application reads it
// through its transaction or exception callbacks, and in client/server
// work every reply carries the server thread's list to the client thread.
// Also the chain of internal error records and the client identity of a
// server transaction.
//
// Not thread-safe: a list belongs to its thread.
#ifndef NX_INC_NXERRORDETAILS_H_
#define NX_INC_NXERRORDETAILS_H_

#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "inc/nxstring.h"
#include "inc/nxthread.h"
#include "sys/nxplatform.h"

class NxTypedStream;

class NX_EXPORT NxErrorDetail {
 public:
  NxErrorDetail(int code, const NxRef& originator) : _errorcode(code), _originator(originator) {}
  // A reference within one database: database part 0.
  NxErrorDetail(int code, const NxLocalRef& originator);
  NxErrorDetail(const NxErrorDetail&) = delete;
  NxErrorDetail& operator=(const NxErrorDetail&) = delete;

  void SetNext(NxErrorDetail* next) { _pNext = next; }
  NxErrorDetail* GetNext() const { return _pNext; }

  i32 _errorcode;
  NxRef _originator;
  NxString _specific;  // empty unless received from a server
  NxString _detail;
  NxErrorDetail* _pNext = nullptr;
};

class NX_EXPORT NxErrorDetails : public NxExtendedBase {
 public:
  NxErrorDetails() = default;
  NxErrorDetails(const NxErrorDetails&) = delete;
  NxErrorDetails& operator=(const NxErrorDetails&) = delete;
  // Destroys the entries; a thread's current list also clears its slot.
  ~NxErrorDetails() override;

  // The list of the thread (null: the calling thread), made when `create`
  // is set; else null when the thread has none. Null without memory.
  static NxErrorDetails* GetTLSErrorDetails(NxTLS* tls, u16 create);

  // Appends the entry and takes it.
  void AddErrorDetail(NxErrorDetail* detail);
  // Whether the most recently added entry names the object (only that
  // entry is compared).
  bool HasDetail(const NxRef& object) const;
  void Clear();
  u32 GetCount() const { return count; }
  NxErrorDetail* GetFirst() const { return head; }

  // Stream layout: count (u32); per entry code (int), object (NxRef),
  // specific and detail texts.
  int Write(NxTypedStream& stream) const;
  // Appends the received entries (texts included); a count of 0 clears
  // the list. A count the payload cannot hold is refused before anything
  // is made (ERR_NX_ILLEGAL_PARAMETER); an entry that cannot be read
  // leaves the entries read so far and answers its code.
  int Read(NxTypedStream& stream);

  u32 count = 0;
  NxErrorDetail* head = nullptr;  // owned chain
  NxErrorDetail* tail = nullptr;

 private:
  NxTLS* tls_ = nullptr;  // the thread whose slot holds the list, or null
};

// Server side of a reply: writes the thread's list (none: count 0) and
// destroys it. Client side: reads the reply's details into the thread's
// list (made when needed; a count of 0 clears it).
NX_EXPORT int NxWriteThreadErrorDetails(NxTypedStream& stream, NxTLS* tls);
NX_EXPORT int NxReadThreadErrorDetails(NxTypedStream& stream, NxTLS* tls);

// A chain of internal error records; a record owns the rest of its chain.
class NX_EXPORT NxInternalError {
 public:
  // Appended to `previous` when one is given.
  NxInternalError(int c, const NxString& t1, const NxString& t2, NxInternalError* previous);
  NxInternalError(const NxInternalError&) = delete;
  NxInternalError& operator=(const NxInternalError&) = delete;
  virtual ~NxInternalError();

  // Destroys the chain that followed and takes `next` in its place.
  void SetNext(NxInternalError* next);
  NxInternalError* GetNext() const { return next_; }
  // Code 0 and empty texts along the whole chain.
  void Clear();

  i32 code;
  NxString text1;
  NxString text2;

 private:
  NxInternalError* next_ = nullptr;  // owned
};

// The identity of a client's transaction in the server.
class NX_EXPORT NxClientId {
 public:
  NxClientId() = default;
  NxClientId(u32 process, u64 transaction) : processId(process), transactionId(transaction) {}
  operator u64() const { return transactionId; }  // NOLINT: the id is the transaction
  NxClientId& operator=(u64 transaction) {
    transactionId = transaction;
    return *this;
  }
  bool operator==(const NxClientId& o) const {
    return processId == o.processId && transactionId == o.transactionId;
  }

  // Stream layout: processId (u32) for peers above 53; the transaction id
  // as u64 for peers from 4352 on, else its low 32 bits as u32. Parts an
  // older peer does not send read as 0.
  int Write(NxTypedStream& stream) const;
  int Read(NxTypedStream& stream);

  u32 processId = 0;
  u64 transactionId = 0;
};

#endif  // NX_INC_NXERRORDETAILS_H_
