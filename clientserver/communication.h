// Messaging over one multiplexed pipe: the layer between the jobs and the
// transport. It makes the jobs of a request, a reply or a read, writes
// their headers, encrypts and decrypts their payload through the security
// of an encrypted channel, sends and receives them, and keeps for each
// thread the job it works on and the id of the last message it read.
//
// Thread-safe without a lock of its own: many threads use one
// communication at once, each with its own current job and last read id
// (thread-local), and the transport pairs replies with requests by job id.
// A thread must end one job before it starts the next. The partner's
// version, the security and the dispatcher are set before threads share
// the communication.
#ifndef NX_CLIENTSERVER_COMMUNICATION_H_
#define NX_CLIENTSERVER_COMMUNICATION_H_

#include "inc/internal/nxcomm.h"
#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxBase;
class NxComReg;
class NxCommJob;
class NxNixoComJob;
class NxSecurity;
class NxString;
class NxTypeMgr;
enum NxEventType : int;

// The job protocol this side speaks, and its type.
constexpr int NxJOB_PROTOCOL_VERSION = 0x1103;
constexpr int NxJOB_PROTOCOL_TYPE = 1;
// Partners below this version send no transaction id that means anything.
constexpr int NxJOB_PROTOCOL_TRANSACTION_ID = 0x500;

// Serves the events read outside a request (the server's and the client's
// event receivers). Execute takes the job over and ends its reading.
class NX_EXPORT NxEventDispatcher {
 public:
  virtual ~NxEventDispatcher();
  virtual int Execute(NxNixoComJob*& job) = 0;
};

class NX_EXPORT NxCommunication : public NxCommUser {
 public:
  // No database handle and no transport.
  NxCommunication();
  // The type manager comes from the handle (borrowed; may be null).
  explicit NxCommunication(NxBase* base);
  NxCommunication(const NxCommunication&) = delete;
  NxCommunication& operator=(const NxCommunication&) = delete;

  // Virtual operations in slot order. The two owner operations have no
  // behaviour here: reaching them is a programming error.
  int FlushAllPipes() override;
  int HandleEvent() override;
  // Destroys the security.
  ~NxCommunication() override;
  // Reading is the derived classes' (ERR_NX_ILLEGAL_USE here).
  virtual int ReadMessage(NxNixoComJob*& job, unsigned* id, unsigned secondId);
  // Clears the thread's current job and destroys the job: the reply's
  // return code (sign-extended), 0 without a job.
  virtual int EndReading(NxNixoComJob*& job);
  // A request or event job, writable behind the header area, with room for
  // size bytes (216 when 0). Its id is *id, else the thread's last read id;
  // 0 takes a fresh one from the transport; *id receives the id used. The
  // job becomes the thread's current job. ERR_NXC_INACTIVE without pipe.
  virtual int StartWriting(NxNixoComJob*& job, unsigned* id, unsigned secondId, int async,
                           unsigned size);
  // A writable job with the request's id; the thread's slots stay.
  virtual int PrepareReplyFor(NxNixoComJob* request, NxNixoComJob*& reply);
  // Encrypts, writes the header and sends; the job is gone afterwards in
  // every case (null). WriteMessage needs a registered addressee.
  virtual int WriteMessage(NxNixoComJob*& job, int returnCode, unsigned* id);
  virtual int Reply(NxNixoComJob*& job, int returnCode, unsigned* id);
  // Look-ups of the server side (ERR_NX_ILLEGAL_USE here).
  virtual int GetService(u64 id, NxComReg*& service);
  virtual int GetServiceId(u16 classRegistrationId, NxString& name, u64& id);
  // 0 while the partner's version is not known yet.
  virtual int GetPartnersProtocol() const;
  virtual int GetPartnersProtocolType() const;
  // The local host's name.
  virtual int GetHostname(char* buffer, int size);
  virtual void CheckForEvent();

  // A job with a buffer of size bytes (none for 0) and the id pair; the
  // fields come from the model job, else from this communication. A job
  // for nobody to wait on (async, or a buffer for the asynchronous id) is
  // deleted by the transport once sent.
  NxNixoComJob* GenerateNewJob(unsigned* id, unsigned size, unsigned secondId, NxCommJob* model,
                               int async);
  // Clears the thread's current job; a job still held is destroyed.
  void EndWriting(NxNixoComJob*& job);
  // A job without buffer for the id pair, the thread's current job,
  // waiting (stage 1).
  int StartReading(NxNixoComJob*& job, unsigned* id, unsigned secondId);
  // ERR_NXC_STATUS for a writable job; records the job's id as the
  // thread's last read id.
  int ReadHeader(NxCommJob* job, NxEventType& type);
  int ReadBody(NxCommJob* job);
  // A message for the id pair that has arrived, without waiting:
  // ERR_NXC_EMPTY when there is none. It is decrypted like a read one.
  int PeekMessage(NxNixoComJob*& job, unsigned* id, unsigned secondId);
  // Direction 1 encrypts the body before sending, 2 decrypts it after
  // receiving; nothing without an active security.
  int _Encrypt(NxCommJob* job, int direction);

  bool IsPipeActive() const;
  // 0 without pipe, 2 over a listening connection, else 1.
  int GetCommType() const;
  static int GetProtocolVersion() { return NxJOB_PROTOCOL_VERSION; }
  static int GetProtocolType() { return NxJOB_PROTOCOL_TYPE; }
  u32 AsyncID() const;
  // Timeout 0xFFFFFFFF changes nothing; useOSKeepAlive nonzero asks the
  // connection's own keep-alive instead of the pipe's pings.
  int SetKeepAliveTimes(unsigned interval, unsigned timeout, unsigned useOSKeepAlive);
  int GetKeepAliveTimes(unsigned& interval, unsigned& timeout) const;
  // Takes the security over (null clears).
  void SetSecurity(NxSecurity* security);
  NxSecurity* GetSecurity() const { return security_; }
  void ClearSecurity();
  // Borrowed; must outlive the communication's use.
  void SetEventDispatcher(NxEventDispatcher* dispatcher) { dispatcher_ = dispatcher; }
  NxEventDispatcher* GetEventDispatcher() const { return dispatcher_; }

  // The calling thread's current job (null when none).
  static NxNixoComJob* Job();
  // Makes job the thread's current job without destroying the one held:
  // that one is answered, for the caller to put back.
  static NxNixoComJob* SwapCurrentJob(NxNixoComJob* job);
  // Stores a nonzero id as the thread's last read id; the last read id.
  static u32 LastID(unsigned id);
  void SetDatabaseid(short id);
  short GetDatabaseid() const { return databaseId_; }
  // The stored length of count values of the type (format 1).
  u32 CalculateSpaceFor(char typeId, const void* value, unsigned count) const;

  void SetPartnersProtocol(int version) { partnersProtocol_ = version; }
  void SetPartnersProtocolType(int type) { partnersProtocolType_ = type; }
  void SetCheckSums(u16 on) { checkSums_ = on; }
  u16 GetCheckSums() const { return checkSums_; }
  // Borrowed; null when the jobs concern no database.
  NxBase* GetBase() const { return base_; }
  void SetBase(NxBase* base) { base_ = base; }
  NxTypeMgr* GetTypeMgr() const { return typeManager_; }
  Communication* GetTransport() const { return transport_; }

 protected:
  static void SetCurrentJob(NxNixoComJob* job);
  // Destroys a job and its payload object.
  static void Destroy(NxNixoComJob*& job);
  // Records code as the handle's last error while it is open or
  // connecting.
  void RecordReadFailure(int code);
  // The handle's last error, read under the same lock as the records.
  int RecordedReadFailure() const;
  // The common part of WriteMessage and Reply after their own checks.
  int Send(NxNixoComJob*& job, int returnCode);

  NxTypeMgr* typeManager_ = nullptr;      // borrowed
  NxBase* base_ = nullptr;                // borrowed
  Communication* transport_ = nullptr;    // borrowed; the owner releases it
  NxSecurity* security_ = nullptr;        // owned
  NxEventDispatcher* dispatcher_ = nullptr;  // borrowed
  short databaseId_ = -1;
  u16 checkSums_ = 0;
  int partnersProtocol_ = 0;
  int partnersProtocolType_ = 0;
};

#endif  // NX_CLIENTSERVER_COMMUNICATION_H_
