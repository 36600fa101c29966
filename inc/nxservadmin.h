// The administration client of a database server: shut it down, list and
// kill its client processes, change its verbosity, log mode and worker
// threads, pass it debug commands, read its time, test the round trip,
// control its trace file, fetch a view of its state, and read or replace
// its configuration.
//
// The client owns a handle that is only connected, never opened, and an
// implementation: in process (server "LOCAL") one that refuses what only
// a server answers, otherwise the one the connection factory makes.
//
// Used by one thread at a time; each request is one synchronous
// operation on the handle's connection.
#ifndef NX_INC_NXSERVADMIN_H_
#define NX_INC_NXSERVADMIN_H_

#include "inc/nxbase.h"
#include "inc/nxexport.h"
#include "inc/nxstring.h"
#include "sys/nxplatform.h"

class NxConfig;
class NxDatabaseShell;
class NxDateTime;
class NxDateTimeN;
class NxProcessInfoItem;
class NxProcessInfoList;

// The longest text of a round-trip test.
constexpr unsigned NxSERVER_TEST_MAX_TEXT = 32500;

class NX_EXPORT _NxServerAdminClient {
 public:
  _NxServerAdminClient() = default;
  virtual ~_NxServerAdminClient();
  _NxServerAdminClient(const _NxServerAdminClient&) = delete;
  _NxServerAdminClient& operator=(const _NxServerAdminClient&) = delete;

  virtual int ShutDown(int mode) = 0;
  virtual int ListAllProcesses(NxProcessInfoList& list) = 0;
  virtual int ListProcess(unsigned pid, NxProcessInfoItem& item) = 0;
  virtual int KillProcess(unsigned pid) = 0;
  // The answer is the server's value or the error.
  virtual int SetVerbose(int value) = 0;
  virtual int ChangeThreadCount(unsigned count, int kind) = 0;
  virtual int Debug(const NxString& text) = 0;
  // Destroys this object.
  virtual void CallDestructor(void* unused) = 0;
  virtual int GetSystemTime(NxDateTime& time) = 0;
  virtual int GetSystemTime(NxDateTimeN& time) = 0;
  // Sends min(size, 32500) characters "T" `count` times through the
  // shell's test operation, stopping at the first error. seconds is the
  // time of one run, rate the bytes sent and received per millisecond
  // (both 0 when nothing ran or less than a millisecond passed).
  // ERR_NX_ILLEGAL_PARAMETER for count 0, ERR_NXC_DATA_LOST when the text
  // came back changed.
  virtual int TestServer(unsigned size, unsigned count, double& seconds, unsigned& rate);
  // action 1 starts (appending when asked), 2 stops, 3 answers the
  // current file's name in `name`.
  virtual int ControlTraceFile(NxString& name, unsigned short append, int action);
  virtual int GetServerView(NxString& view);

 protected:
  NxDatabaseShell* shell_ = nullptr;  // set by the concrete class
};

// The in-process implementation: every request only a server can answer
// is ERR_NX_ILLEGAL_USE.
class NX_EXPORT _NxLocalAdminClient : public _NxServerAdminClient {
 public:
  explicit _NxLocalAdminClient(NxBase* base);
  ~_NxLocalAdminClient() override;

  int ShutDown(int mode) override;
  int ListAllProcesses(NxProcessInfoList& list) override;
  int ListProcess(unsigned pid, NxProcessInfoItem& item) override;
  int KillProcess(unsigned pid) override;
  int SetVerbose(int value) override;
  int ChangeThreadCount(unsigned count, int kind) override;
  int Debug(const NxString& text) override;
  void CallDestructor(void* unused) override;
  int GetSystemTime(NxDateTime& time) override;
  int GetSystemTime(NxDateTimeN& time) override;
  int TestServer(unsigned size, unsigned count, double& seconds, unsigned& rate) override;
};

class NX_EXPORT NxServerAdminClient {
 public:
  NxServerAdminClient();
  virtual ~NxServerAdminClient();
  NxServerAdminClient(const NxServerAdminClient&) = delete;
  NxServerAdminClient& operator=(const NxServerAdminClient&) = delete;

  // An empty service means "nixo" unless the key "service" of the
  // server's section under "servers" (or the global key) names another.
  // clientName is not used. ERR_NX_NOT_IMPL when a server is named whose
  // connection cannot make an administration client.
  int Connect(const NxString& server, const NxString& service, const NxString& clientName);
  int Connect(const NxString& server);
  int Disconnect();

  // Every request is ERR_NX_NOT_CONNECTED without a connection.
  int ShutDown(int mode);
  int ListAllProcesses(NxProcessInfoList& list);
  int ListProcess(unsigned pid, NxProcessInfoItem& item);
  int KillProcess(unsigned pid);
  // The level's low 16 bits.
  int SetVerbose(int level);
  int GetVerbose(int& level);
  int SetLogMode(unsigned mode);
  int GetLogMode(unsigned& mode);
  int ChangeThreadCount(unsigned count, int kind);
  int Debug(const NxString& text);
  int GetSystemTime(NxDateTime& time);
  int GetSystemTime(NxDateTimeN& time);
  int TestServer(unsigned size, unsigned count, double& seconds, unsigned& rate);
  int GetServerView(NxString& view);
  int StartTraceFile(const NxString& name, int append);
  int StopTraceFile();
  int CurrentTraceFile(NxString& name);
  // Through the server connection of a client-mode handle only.
  int GetServerConfiguration(NxConfig& config);
  int SetServerConfiguration(const NxConfig& config);

 protected:
  NxBase base_;
  _NxServerAdminClient* impl_ = nullptr;  // owned; null while not connected
};

// Loads (action non-zero) or releases (0) the factory module of a schema
// on a server, through a handle connected for the call: the server's
// answer, or the connect's error.
NX_EXPORT int ControlFactoryModule(const NxString& module, const NxString& server,
                                   const NxString& schema, unsigned short action);

#endif  // NX_INC_NXSERVADMIN_H_
