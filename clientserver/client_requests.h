// The payloads of the client-level requests and their replies: the jobs a
// client sends to its own process on the server (class-registration id
// 0xAA10, object 1) and the collection-store counts. Each request and
// reply is one struct whose Transfer lists its fields once, in wire
// order, with their version and presence conditions; the same list
// writes (NxFieldWriter) and reads (NxFieldReader), so the client's
// connection and the server's handlers cannot disagree on the bytes.
//
// On the wire: changing a Transfer changes what every partner sends.
//
// v is the protocol version the client sent in Connect (0 before). A
// [more] field is written when the struct says it is present and read
// when the request still has body left; the reader records whether it was.
//
// Every length and count read is held against the body before anything is
// sized (the payload reader's rules); a byte block is refused (-2504) when
// it claims more than the body holds. Not thread-safe: one job, one thread.
#ifndef NX_CLIENTSERVER_CLIENT_REQUESTS_H_
#define NX_CLIENTSERVER_CLIENT_REQUESTS_H_

#include <memory>
#include <vector>

#include "clientserver/nixo_com_job.h"
#include "clientserver/property_set.h"
#include "inc/nxblob.h"
#include "inc/nxdatime.h"
#include "inc/nxencdesc.h"
#include "inc/nxenckey.h"
#include "inc/nxerrordetails.h"
#include "inc/nxexport.h"
#include "inc/nxint64.h"
#include "inc/nxobjid.h"
#include "inc/nxparamset.h"
#include "inc/nxstring.h"
#include "inc/nxtypmgr.h"
#include "sys/nxplatform.h"


// The plain values, the same for both directions: each goes through the
// direction's Value (the payload's typed put or get). The first failure
// stays in rc and every later field is skipped.
template <class Direction>
class NxFieldIo {
 public:
  explicit NxFieldIo(NxNixoComJob* job) : job_(job) {}

  void I8(i8& v) { Self().Value(&v, NxCHAR_T); }
  void U8(u8& v) { Self().Value(&v, NxU1B_T); }
  void I16(i16& v) { Self().Value(&v, Nx2B_T); }
  void U16(u16& v) { Self().Value(&v, NxU2B_T); }
  void U32(u32& v) { Self().Value(&v, NxU4B_T); }
  void I32(i32& v) { Self().Value(&v, NxINT_T); }
  void Int64(NxInt64& v) { Self().Value(&v, NxINT64_T); }
  void Str(NxString& v) { Self().Value(&v, NxSTRING_T); }
  void ObjId(NxObjId& v) { Self().Value(&v, NxOBJID_T); }
  void Ref(NxRef& v) { Self().Value(&v, NxREF_T); }
  void DateTime(NxDateTime& v) { Self().Value(&v, NxDATIME_T); }
  NxNixoComJob* Job() const { return job_; }

  int rc = 0;

 protected:
  NxNixoComJob* job_;

 private:
  Direction& Self() { return static_cast<Direction&>(*this); }
};

// Writes the fields into a writable job.
class NX_EXPORT NxFieldWriter : public NxFieldIo<NxFieldWriter> {
 public:
  explicit NxFieldWriter(NxNixoComJob* job) : NxFieldIo(job) {}
  static constexpr bool kReading = false;

  void Value(const void* value, char type) {
    if (rc == 0) rc = job_->PutData(value, type, 1);
  }
  // The low word first.
  void U64(u64& v);
  // The blob's stored image: total, length (0xFFFFFFFF for null), bytes.
  void Blob(NxBlob& v);
  void Params(NxParameterSet& v) {
    if (rc == 0) rc = job_->PutData(&v);
  }
  void EncDesc(NxEncryptionDesc& v) {
    if (rc == 0) rc = job_->PutEncryptionDesc(&v);
  }
  // A u8 presence flag, then the description when there is one.
  void OptionalEncDesc(std::unique_ptr<NxEncryptionDesc>& v);
  void Key(NxEncryptionKey& v) {
    if (rc == 0) rc = job_->PutEncryptionKey(&v);
  }
  void ClientId(NxClientId& v) {
    if (rc == 0) rc = job_->PutDataCID(&v);
  }
  // The calling thread's error details (a count of 0 without any).
  void ErrorDetails();
  // A u32 length and the bytes.
  void Block(std::vector<u8>& v);
  // A [more] field: written when present.
  bool More(bool& present) { return rc == 0 && present; }
};

// Reads the fields from a received job.
class NX_EXPORT NxFieldReader : public NxFieldIo<NxFieldReader> {
 public:
  explicit NxFieldReader(NxNixoComJob* job) : NxFieldIo(job) {}
  static constexpr bool kReading = true;

  void Value(void* value, char type) {
    if (rc == 0) rc = job_->GetData(value, type, 1);
  }
  void U64(u64& v);
  // A total that does not match the length, or a length beyond the body,
  // is refused (ERR_NXC_DATA_LOST) before the blob is sized.
  void Blob(NxBlob& v);
  void Params(NxParameterSet& v) {
    if (rc == 0) rc = job_->GetData(&v);
  }
  void EncDesc(NxEncryptionDesc& v) {
    if (rc == 0) rc = job_->GetEncryptionDesc(&v);
  }
  void OptionalEncDesc(std::unique_ptr<NxEncryptionDesc>& v);
  void Key(NxEncryptionKey& v) {
    if (rc == 0) rc = job_->GetEncryptionKey(&v);
  }
  void ClientId(NxClientId& v) {
    if (rc == 0) rc = job_->GetDataCID(&v);
  }
  // Into the calling thread's error details.
  void ErrorDetails() {
    if (rc == 0) rc = job_->ReceiveErrorDetails();
  }
  void Block(std::vector<u8>& v);
  // A [more] field: read when body is left.
  bool More(bool& present);
};

// The database names block of many replies. `always`: the five fields
// without version conditions.
struct NX_EXPORT NxDatabaseNames {
  NxString physicalName;
  NxString dictionaryName;
  NxString logicalDictionaryName;
  NxString physicalDictionaryName;
  NxDateTime dictionaryTimestamp;
  template <class Io>
  int Transfer(Io& io, u16 v, bool always = false) {
    if (always || v >= 0x37) {
      io.Str(physicalName);
      io.Str(dictionaryName);
      io.Str(logicalDictionaryName);
      io.Str(physicalDictionaryName);
    }
    if (always || v >= 0x3A) io.DateTime(dictionaryTimestamp);
    return io.rc;
  }
};

// A request or reply of a single byte block (Echo, GetConfiguration,
// SetConfiguration).
struct NX_EXPORT NxBlockPayload {
  std::vector<u8> data;
  template <class Io>
  int Transfer(Io& io, u16 /*v*/) {
    io.Block(data);
    return io.rc;
  }
};

// A payload of one string (set client name, Map Name and its reply,
// IsNIXOFile).
struct NX_EXPORT NxNamePayload {
  NxString name;
  template <class Io>
  int Transfer(Io& io, u16 /*v*/) {
    io.Str(name);
    return io.rc;
  }
};

// 0x1001. The version is the request's first field, and its own condition.
struct NX_EXPORT NxConnectRequest {
  u16 version = 0;
  NxString clientName;
  u16 protocolType = 1;
  i16 connectionHandle = 0;
  u32 serverId = 0xFFFFFFFFu;
  u32 keepAliveInterval = 0;
  u32 keepAliveTimeout = 0;
  u32 useOSKeepAlive = 0;
  template <class Io>
  int Transfer(Io& io, u16 /*v*/) {
    io.U16(version);
    io.Str(clientName);
    const u16 v = version;
    if (v > 7) io.U16(protocolType);
    if (v >= 0x37) io.I16(connectionHandle);
    if (v >= 0x504) io.U32(serverId);
    if (v >= 0x803) {
      io.U32(keepAliveInterval);
      io.U32(keepAliveTimeout);
    }
    if (v >= 0x956) io.U32(useOSKeepAlive);
    return io.rc;
  }
};

struct NX_EXPORT NxConnectReply {
  u16 serverVersion = 0;
  u16 serverType = 0;
  i16 connectionHandle = 0;
  u32 keepAliveInterval = 0;
  u32 keepAliveTimeout = 0;
  u8 secureMandatory = 0;
  u32 useOSKeepAlive = 0;
  NxString servicePrincipalName;
  template <class Io>
  int Transfer(Io& io, u16 v) {
    if (v >= 5) io.U16(serverVersion);
    if (v >= 8) io.U16(serverType);
    if (v >= 0x37) io.I16(connectionHandle);
    if (v >= 0x803) {
      io.U32(keepAliveInterval);
      io.U32(keepAliveTimeout);
    }
    if (v >= 0x807) io.U8(secureMandatory);
    if (v >= 0x956) io.U32(useOSKeepAlive);
    if (v >= 0x1103) io.Str(servicePrincipalName);
    return io.rc;
  }
};

// 0x1003.
struct NX_EXPORT NxOpenDatabaseRequest {
  NxString databaseName;
  u8 openFlags = 0;
  u16 openMode = 0;
  bool hasRunningMode = false;
  u16 runningMode = 0;
  NxString dictionaryName;
  NxParameterSet params;
  std::unique_ptr<NxEncryptionDesc> encryption;
  std::unique_ptr<NxEncryptionDesc> recoding;
  template <class Io>
  int Transfer(Io& io, u16 v) {
    io.Str(databaseName);
    io.U8(openFlags);
    io.U16(openMode);
    // The fields after it need it: only an old client leaves it out, and
    // then nothing follows.
    if constexpr (!Io::kReading) {
      if (v >= 0x3C) hasRunningMode = true;
    }
    if (!io.More(hasRunningMode)) {
      runningMode = 0;
      return io.rc;
    }
    io.U16(runningMode);
    if (v >= 0x3C) io.Str(dictionaryName);
    if (v >= 0x46) io.Params(params);
    if (v >= 0x806) {
      io.OptionalEncDesc(encryption);
      io.OptionalEncDesc(recoding);
    }
    return io.rc;
  }
};

struct NX_EXPORT NxOpenDatabaseReply {
  i16 databaseId = -1;
  NxClientId clientId;
  NxString physicalName;
  NxString dictionaryName;
  NxString logicalDictionaryName;
  NxString physicalDictionaryName;
  NxDateTime dictionaryTimestamp;
  NxParameterSet params;
  template <class Io>
  int Transfer(Io& io, u16 v) {
    io.I16(databaseId);
    if (v >= 0x36) io.ClientId(clientId);
    if (v >= 6) io.Str(physicalName);
    if (v >= 0x37) {
      io.Str(dictionaryName);
      io.Str(logicalDictionaryName);
      io.Str(physicalDictionaryName);
    }
    if (v >= 0x3A) io.DateTime(dictionaryTimestamp);
    if (v >= 0x952) io.Params(params);
    return io.rc;
  }
};

// 0x1004 (database id) and 0x1016 (database id, new open mode).
struct NX_EXPORT NxDatabaseIdRequest {
  i16 databaseId = 0;
  template <class Io>
  int Transfer(Io& io, u16 /*v*/) {
    io.I16(databaseId);
    return io.rc;
  }
};

struct NX_EXPORT NxChangeOpenModeRequest {
  i16 databaseId = 0;
  u16 openMode = 0;
  template <class Io>
  int Transfer(Io& io, u16 /*v*/) {
    io.I16(databaseId);
    io.U16(openMode);
    return io.rc;
  }
};

// 0x1011.
struct NX_EXPORT NxCommitRequest {
  std::vector<NxObjId> consistentReads;
  template <class Io>
  int Transfer(Io& io, u16 v);
};

// The reply of 0x1011: the server's error details.
struct NX_EXPORT NxCommitReply {
  template <class Io>
  int Transfer(Io& io, u16 v) {
    if (v >= 0x950) io.ErrorDetails();
    return io.rc;
  }
};

// Model flags of Register Transaction.
constexpr u32 NxMODEL_DEFAULT_LOCK = 0x4;
constexpr u32 NxMODEL_DEFAULT_WATCH = 0x8;
constexpr u32 NxMODEL_START_STAMP = 0x20000;
constexpr u32 NxMODEL_TIME_STAMP_MS = 0x40000;

// 0x1013.
struct NX_EXPORT NxRegisterTransactionRequest {
  u64 clientTransactionId = 0;
  u32 transactionFlags = 0;
  u32 modelFlags = 0;
  u16 defaultLockMode = 0;
  u16 defaultWatchMode = 0;
  template <class Io>
  int Transfer(Io& io, u16 v) {
    if (v < 0x1100) {
      u32 narrow = static_cast<u32>(clientTransactionId);
      io.U32(narrow);
      if (Io::kReading) clientTransactionId = narrow;
    } else {
      io.U64(clientTransactionId);
    }
    if (v >= 0x605) io.U32(transactionFlags);
    if (v >= 0x607) {
      io.U32(modelFlags);
      if ((modelFlags & NxMODEL_DEFAULT_LOCK) != 0) io.U16(defaultLockMode);
      if ((modelFlags & NxMODEL_DEFAULT_WATCH) != 0) io.U16(defaultWatchMode);
    }
    return io.rc;
  }
};

// The reply of 0x1013; the model flags are the request's.
struct NX_EXPORT NxRegisterTransactionReply {
  u32 transactionId = 0;
  NxDateTime stampTime;
  u32 stampCounter = 0;
  NxInt64 startStamp;
  NxInt64 timeStamp;
  template <class Io>
  int Transfer(Io& io, u16 v, u32 modelFlags) {
    io.U32(transactionId);
    if (v >= 0x900) {
      io.DateTime(stampTime);
      io.U32(stampCounter);
    }
    if (v >= 0x953 && (modelFlags & NxMODEL_START_STAMP) != 0) io.Int64(startStamp);
    if (v >= 0x953 && (modelFlags & NxMODEL_TIME_STAMP_MS) != 0) io.Int64(timeStamp);
    return io.rc;
  }
};

// The maintenance requests that name a database: 0x1020 to 0x1026,
// 0x102A, 0x1040, 0x1041, 0x1075, 0x1077. Which fields a request carries
// is its code's; fields it does not carry stay as they are.
struct NX_EXPORT NxMaintenanceRequest {
  u16 code = 0;
  NxString databaseName;
  NxString targetDictionary;  // 0x1023
  u32 pendingRate = 0;
  bool hasFlags = false;      // a [more] flags field was there
  u8 flags = 0;               // open, convert or the ignored flags
  u32 defragmentFlags = 0;    // 0x102A
  bool hasIgnored = false;    // 0x1020's [more] u32
  u32 ignored = 0;
  NxParameterSet params;
  std::unique_ptr<NxEncryptionDesc> encryption;
  template <class Io>
  int Transfer(Io& io, u16 v);
};

// 0x1027.
struct NX_EXPORT NxExternalBackupRequest {
  NxString databaseName;
  u32 action = 0;
  template <class Io>
  int Transfer(Io& io, u16 /*v*/) {
    io.Str(databaseName);
    io.U32(action);
    return io.rc;
  }
};

struct NX_EXPORT NxTwoTexts {
  NxString first;
  NxString second;
  template <class Io>
  int Transfer(Io& io, u16 /*v*/) {
    io.Str(first);
    io.Str(second);
    return io.rc;
  }
};

// 0x1028 reply and 0x1029 request: one i16.
struct NX_EXPORT NxShortPayload {
  i16 value = 0;
  template <class Io>
  int Transfer(Io& io, u16 /*v*/) {
    io.I16(value);
    return io.rc;
  }
};

// 0x1029 reply.
struct NX_EXPORT NxClientNameReply {
  NxString name;
  NxClientId clientId;
  template <class Io>
  int Transfer(Io& io, u16 /*v*/) {
    io.Str(name);
    io.ClientId(clientId);
    return io.rc;
  }
};

// 0x1033.
struct NX_EXPORT NxCopyDatabaseRequest {
  NxString source;
  NxString destination;
  NxParameterSet params;
  template <class Io>
  int Transfer(Io& io, u16 v) {
    io.Str(source);
    io.Str(destination);
    if (v >= 0x904) io.Params(params);
    return io.rc;
  }
};

// One application line of a lock file and its protocol lines.
struct NX_EXPORT NxLockFileApplication {
  NxString texts[2];
  u16 number = 0;
  std::vector<std::vector<NxString>> protocols;  // five texts each
};

// The reply of 0x1040: names block always, then the applications.
struct NX_EXPORT NxLockFileInfoReply {
  NxDatabaseNames names;
  std::vector<NxLockFileApplication> applications;
  template <class Io>
  int Transfer(Io& io, u16 v);
};

// 0x1050.
struct NX_EXPORT NxAdjustThreadsRequest {
  i16 delta = 0;
  template <class Io>
  int Transfer(Io& io, u16 /*v*/) {
    u16 raw = static_cast<u16>(delta);
    io.U16(raw);
    if (Io::kReading) delta = static_cast<i16>(raw);
    return io.rc;
  }
};

// 0x1060 request.
struct NX_EXPORT NxAuthenticateRequest {
  NxBlob token;
  u32 flags = 0;
  template <class Io>
  int Transfer(Io& io, u16 /*v*/) {
    io.Blob(token);
    io.U32(flags);
    return io.rc;
  }
};

struct NX_EXPORT NxAuthenticateReply {
  NxBlob token;
  u32 flags = 0;
  u32 rawResult = 0;
  NxString accountName;
  template <class Io>
  int Transfer(Io& io, u16 /*v*/) {
    io.Blob(token);
    io.U32(flags);
    io.U32(rawResult);
    io.Str(accountName);
    return io.rc;
  }
};

// 0x1070: the head of a request (code, count, type) and of a reply
// (count, type); the elements follow in the element type's stored form
// (NxGetPropertyElements, NxPutPropertyElements).
struct NX_EXPORT NxPropertiesHead {
  u32 propertyCode = 0;
  u32 count = 0;
  i8 elementType = 0;
  template <class Io>
  int Transfer(Io& io, u16 /*v*/, bool request = true) {
    if (request) io.U32(propertyCode);
    io.U32(count);
    io.I8(elementType);
    return io.rc;
  }
};

// 0x1076.
struct NX_EXPORT NxRestoreBackupRequest {
  NxString databaseName;
  std::vector<u8> restoreDescription;
  std::unique_ptr<NxEncryptionDesc> encryption;
  template <class Io>
  int Transfer(Io& io, u16 v) {
    io.Str(databaseName);
    io.Block(restoreDescription);
    if (v >= 0x806) io.OptionalEncDesc(encryption);
    return io.rc;
  }
};

// 0x1079.
struct NX_EXPORT NxTransmitChunkRequest {
  i32 fileIndex = 0;  // -6 start marker, -2 end marker
  u32 blockNumber = 0;
  std::vector<u8> data;
  template <class Io>
  int Transfer(Io& io, u16 /*v*/) {
    u32 raw = static_cast<u32>(fileIndex);
    io.U32(raw);
    if (Io::kReading) fileIndex = static_cast<i32>(raw);
    io.U32(blockNumber);
    io.Block(data);
    return io.rc;
  }
};

// 0x1080 (both ways).
struct NX_EXPORT NxSecureChannelPayload {
  NxEncryptionDesc descriptor;
  template <class Io>
  int Transfer(Io& io, u16 /*v*/) {
    io.EncDesc(descriptor);
    return io.rc;
  }
};

// 0x1081.
struct NX_EXPORT NxSessionInfoRequest {
  NxEncryptionKey key;
  template <class Io>
  int Transfer(Io& io, u16 /*v*/) {
    io.Key(key);
    return io.rc;
  }
};

// The elements of a Properties request: `count` values of base type
// `type` into a new value set (a list set from 64000 bytes of elements
// on). ERR_NX_ILLEGAL_USE for a type the type manager does not know;
// ERR_NXC_DATA_LOST, before any set is made, when count values of the
// type's smallest stored size do not fit into the rest of the body.
NX_EXPORT int NxGetPropertyElements(NxNixoComJob* job, i8 type, u32 count, NxPropertySet& set);
// The reply of Properties: count and type (0 and 0 without a set), then
// the elements; ERR_NX_INTERNAL_ERROR for an element that is missing.
NX_EXPORT int NxPutPropertyElements(NxNixoComJob* job, i8 type, NxSet* set);

// Writes a payload into `job`: 0 or the first failure.
template <class Payload, class... More>
int NxPutPayload(NxNixoComJob* job, Payload& payload, u16 v, More... more) {
  NxFieldWriter io(job);
  return payload.Transfer(io, v, more...);
}

// Reads a payload from `job`: 0 or the first failure.
template <class Payload, class... More>
int NxGetPayload(NxNixoComJob* job, Payload& payload, u16 v, More... more) {
  NxFieldReader io(job);
  return payload.Transfer(io, v, more...);
}

#endif  // NX_CLIENTSERVER_CLIENT_REQUESTS_H_
