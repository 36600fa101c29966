// The client/server job: a transport job whose buffer starts with a header
// area (40 bytes) and goes on with the payload. The header says which
// server object a request is for, which service it asks, the reply's
// result and the client transaction it runs in; it is written in one of
// three forms chosen by the partner's protocol version and read in any.
//
// Owns its buffer; a job and its payload object (NxNixoComJob) own each
// other. Not thread-safe: a job belongs to one thread at a time.
#ifndef NX_CLIENTSERVER_COMM_JOB_H_
#define NX_CLIENTSERVER_COMM_JOB_H_

#include "inc/internal/nxcommjob.h"
#include "inc/nxcomreg.h"
#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxNixoComJob;
class NxTypeMgr;

// Class-registration ids beside the service kinds of inc/nxcomreg.h: the
// client's own process on the server, the information events sent while
// a client waits, and one more kind. On the wire.
constexpr u16 NxSERVICE_CLIENT_PROCESS = 0xAA10;
constexpr u16 NxSERVICE_INFORMATION = 0xAA70;
constexpr u16 NxSERVICE_KIND_2 = 0xAA00;

// Header magics, one per form. On the wire.
constexpr u16 NxJOB_MAGIC_CAFE = 0xCAFE;  // partners 1 to 9
constexpr u16 NxJOB_MAGIC_FACE = 0xFACE;  // every other partner, 0 (not yet known) too
constexpr u16 NxJOB_MAGIC_EAFC = 0xEAFC;  // partners from 0x1100 on
constexpr u32 NxJOB_HEADER_LENGTH = 40;
constexpr u32 NxJOB_CAFE_FORM_LENGTH = 24;
// From this partner version on only the 0xEAFC form is written and read.
constexpr int NxJOB_PROTOCOL_EAFC = 0x1100;

// The kind of a read message, from its class-registration id.
enum NxEventType : int {
  NxEVENT_ASYNCHRONOUS = 0,  // sent by the server without a request
  NxEVENT_ORDINARY = 1,      // a request or a reply
  NxEVENT_KIND_2 = 2,        // class-registration id 0xAA00
  NxEVENT_INFORMATION = 3,   // sent while a client waits for a reply
};

NX_EXPORT NxEventType NxEventTypeOf(u16 classRegistrationId);

// Job stages.
constexpr u32 NxJOB_STAGE_IDLE = 0;
constexpr u32 NxJOB_STAGE_READING = 1;
constexpr u32 NxJOB_STAGE_READABLE = 2;
constexpr u32 NxJOB_STAGE_WRITABLE = 3;

class NX_EXPORT NxCommJob : public CommJob {
 public:
  // With size nonzero a buffer of size bytes (granule 64), else none.
  NxCommJob(Condition* condition, unsigned size);
  // No buffer; the first job id is id, the flags 0.
  explicit NxCommJob(unsigned id);
  ~NxCommJob() override;
  NxCommJob(const NxCommJob&) = delete;
  NxCommJob& operator=(const NxCommJob&) = delete;

  // Null: destroys this job. Otherwise runs the destructor in place and
  // leaves the memory to the caller. The payload object goes first.
  virtual void CallDestructor(void* object);

  void SetService(u16 classRegistrationId, u64 registeredObjectId, u16 serviceCode);
  void GetComRegId(u16& classRegistrationId, u64& registeredObjectId) const;
  // The bytes at position (which becomes the buffer's); null without a
  // buffer or beyond its end.
  u8* SetPos(unsigned offset);
  // CRC-32 over length bytes from start.
  u32 CalcCRC(unsigned start, unsigned length) const;
  // Stores the return code (16 bits), sizes the buffer to header plus body
  // and writes the header in the partner's form. 0, or ERR_NXC_PROTOCOL
  // without a buffer or with a header area too small for the form.
  int WriteHeader(NxTypeMgr* typeManager, int partnerProtocol, int returnCode, int headerLength);
  // Parses the header at 0 and positions the buffer at the body: 0,
  // ERR_NXC_PROTOCOL (nothing of the job changed) or ERR_NXC_CHECKSUM.
  int ReadHeader(NxEventType& type, NxTypeMgr* typeManager, int headerLength);
  // One line (text holds at least 200 bytes). 0.
  int Dump(char* text) const;

  u32 BodyLength() const { return bodyLength_; }
  void SetBodyLength(u32 value) { bodyLength_ = value; }
  u64 RegisteredObjectId() const { return registeredObjectId_; }
  i16 ReturnCode() const { return returnCode_; }
  void SetReturnCode(i16 value) { returnCode_ = value; }
  i16 DatabaseId() const { return databaseId_; }
  void SetDatabaseId(i16 value) { databaseId_ = value; }
  u16 ClassRegistrationId() const { return classRegistrationId_; }
  u16 ServiceCode() const { return serviceCode_; }
  u32 Stage() const { return stage_; }
  void SetStage(u32 value) { stage_ = value; }
  u32 TransactionId() const { return transactionId_; }
  void SetTransactionId(u32 value) { transactionId_ = value; }
  u64 ProfilingValue(int i) const { return profiling_[i]; }
  void SetProfilingValue(int i, u64 value) { profiling_[i] = value; }
  u32 Checksum() const { return checksum_; }
  void SetChecksum(u32 value) { checksum_ = value; }
  NxNixoComJob* PayloadObject() const { return payload_; }
  void SetPayloadObject(NxNixoComJob* payload) { payload_ = payload; }

 private:
  u32 bodyLength_ = 0;
  u64 registeredObjectId_ = 0;
  i16 returnCode_ = 0;
  i16 databaseId_ = 0;
  u16 classRegistrationId_ = 0;
  u16 serviceCode_ = 0;
  u32 stage_ = NxJOB_STAGE_IDLE;
  u32 transactionId_ = 0;
  u64 profiling_[4] = {0, 0, 0, 0};  // never travel
  u32 checksum_ = 0;
  NxNixoComJob* payload_ = nullptr;  // owned
};

#endif  // NX_CLIENTSERVER_COMM_JOB_H_
