// The server's own shell operations: shutdown (asynchronous, and
// synchronous run again after its reply), verbose mode, kill a process,
// change a process's thread count, a debug command, the system time in
// both forms, whether an operation is known, and the load of the module
// that provides one. Each forwards its fields to one call of the server
// shell; every factory is registered by this library's static
// initialiser.
#ifndef NX_CLIENTSERVER_SERVER_SHELL_OPS_H_
#define NX_CLIENTSERVER_SERVER_SHELL_OPS_H_

#include "inc/nxdatime.h"
#include "inc/nxexport.h"
#include "inc/nxstring.h"
#include "nxcore/inc/nxshellop.h"

constexpr u32 NxOP_SHUTDOWN = 0x88000002u;
constexpr u32 NxOP_SHUTDOWN_SYNC = 0x82000002u;
constexpr u32 NxOP_VERBOSE = 0x8000002Fu;
constexpr u32 NxOP_KILL_PROCESS = 0x80000030u;
constexpr u32 NxOP_CHANGE_THREAD_COUNT = 0x80000031u;
constexpr u32 NxOP_DEBUG_SERVER = 0x88000032u;
constexpr u32 NxOP_GET_SYSTEM_TIME = 0x80000033u;
constexpr u32 NxOP_GET_SYSTEM_TIME_N = 0x8000004Au;
constexpr u32 NxOP_TEST_OPERATION = 0x80000038u;
constexpr u32 NxOP_LOAD_OPERATIONS = 0x80000039u;

class NX_EXPORT NxShellShutdownOperation : public NxShellOperation {
 public:
  // The asynchronous form.
  explicit NxShellShutdownOperation(int seconds) : waitSeconds(seconds), asynchronous(1) {}
  NxShellShutdownOperation(int seconds, u16 async) : waitSeconds(seconds), asynchronous(async) {}
  // Always the asynchronous form.
  NxShellOperation* Clone(u16 deep) override;
  u32 OpCode() override { return asynchronous != 0 ? NxOP_SHUTDOWN : NxOP_SHUTDOWN_SYNC; }
  const char* OpName() override { return "Shutdown"; }
  int StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) override;
  // The synchronous form's first run only clears its first-run flag: the
  // shutdown itself runs after the reply.
  int Execute(NxServerAdminShell* serverShell, NxDatabaseShell* dbShell) override;

  int waitSeconds;
  u16 asynchronous;
  u16 firstRun = 1;
};

class NX_EXPORT NxShellVerboseOperation : public NxShellOperation {
 public:
  explicit NxShellVerboseOperation(int level) : value(level) {}
  NxShellOperation* Clone(u16 deep) override;
  u32 OpCode() override { return NxOP_VERBOSE; }
  const char* OpName() override { return "Verbose"; }
  int StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) override;
  // value becomes what the server shell answers; 0 unless it failed.
  int Execute(NxServerAdminShell* serverShell, NxDatabaseShell* dbShell) override;

  int value;
};

class NX_EXPORT NxShellKillProcessOperation : public NxShellOperation {
 public:
  explicit NxShellKillProcessOperation(u32 process) : pid(process) {}
  NxShellOperation* Clone(u16 deep) override;
  u32 OpCode() override { return NxOP_KILL_PROCESS; }
  const char* OpName() override { return "KillProcess"; }
  int StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) override;
  int Execute(NxServerAdminShell* serverShell, NxDatabaseShell* dbShell) override;

  u32 pid;
};

class NX_EXPORT NxShellChangeThreadCountOperation : public NxShellOperation {
 public:
  NxShellChangeThreadCountOperation(u32 process, int change) : pid(process), num(change) {}
  NxShellOperation* Clone(u16 deep) override;
  u32 OpCode() override { return NxOP_CHANGE_THREAD_COUNT; }
  const char* OpName() override { return "ChangeThreadCount"; }
  int StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) override;
  int Execute(NxServerAdminShell* serverShell, NxDatabaseShell* dbShell) override;

  u32 pid;
  int num;  // the change; the new requested count after the call
};

class NX_EXPORT NxShellDebugServerOperation : public NxShellOperation {
 public:
  explicit NxShellDebugServerOperation(const NxString& text) : command(text) {}
  NxShellOperation* Clone(u16 deep) override;
  u32 OpCode() override { return NxOP_DEBUG_SERVER; }
  const char* OpName() override { return "DebugServer"; }
  int StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) override;
  int Execute(NxServerAdminShell* serverShell, NxDatabaseShell* dbShell) override;

  NxString command;
};

class NX_EXPORT NxShellGetSystemTimeOperation : public NxShellOperation {
 public:
  NxShellGetSystemTimeOperation() { (void)systime.SetNullValue(); }
  NxShellOperation* Clone(u16 deep) override;
  u32 OpCode() override { return NxOP_GET_SYSTEM_TIME; }
  const char* OpName() override { return "GetSystemTime"; }
  int StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) override;
  int Execute(NxServerAdminShell* serverShell, NxDatabaseShell* dbShell) override;

  NxDateTime systime;
};

class NX_EXPORT NxShellGetSystemTimeNOperation : public NxShellOperation {
 public:
  NxShellGetSystemTimeNOperation() = default;
  NxShellOperation* Clone(u16 deep) override;
  u32 OpCode() override { return NxOP_GET_SYSTEM_TIME_N; }
  const char* OpName() override { return "GetSystemTime(N)"; }
  int StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) override;
  int Execute(NxServerAdminShell* serverShell, NxDatabaseShell* dbShell) override;

  NxDateTimeN systime;
};

class NX_EXPORT NxShellTestOpOperation : public NxShellOperation {
 public:
  explicit NxShellTestOpOperation(u32 code) : opId(code) {}
  NxShellOperation* Clone(u16 deep) override;
  u32 OpCode() override { return NxOP_TEST_OPERATION; }
  const char* OpName() override { return "TestOperation"; }
  int StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) override;
  // available: 1 when the server knows opId, else 0. 0.
  int Execute(NxServerAdminShell* serverShell, NxDatabaseShell* dbShell) override;

  u32 opId;
  int available = 0;
};

class NX_EXPORT NxShellLoadOpOperation : public NxShellOperation {
 public:
  NxShellLoadOpOperation(u32 code, const NxString& module) : opId(code), moduleName(module) {}
  NxShellOperation* Clone(u16 deep) override;
  u32 OpCode() override { return NxOP_LOAD_OPERATIONS; }
  const char* OpName() override { return "LoadOperations"; }
  int StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) override;
  // 0 when opId is known already. Otherwise only for the superuser and a
  // module on the server's allowed list (ERR_NX_NO_PERMISSION, nothing
  // loaded): the module registers its operations; ERR_NX_ILLEGAL_USE when
  // it did not register opId.
  int Execute(NxServerAdminShell* serverShell, NxDatabaseShell* dbShell) override;

  u32 opId;
  NxString moduleName;
};

// The number of the server's own operations. Their factories are
// registered by static rows of this library; a program that makes a
// server calls this so that the rows are linked into it.
NX_EXPORT int NxServerShellOperationCount();

// The factories, one per op code, with the kernel's factory signature.
#define NX_DECLARE_SERVER_OP_FACTORY(name)                                                  \
  NX_EXPORT int name(u32 opCode, NxServerAdminShell* serverShell, NxDatabaseShell* dbShell, \
                     NxJobAdapter& in, NxJobAdapter& out, NxShellOperation** pp)
NX_DECLARE_SERVER_OP_FACTORY(Factory_NxShutdownOperation);
NX_DECLARE_SERVER_OP_FACTORY(Factory_NxShutdownOperationSync);
NX_DECLARE_SERVER_OP_FACTORY(Factory_NxVerboseOperation);
NX_DECLARE_SERVER_OP_FACTORY(Factory_NxKillProcessOperation);
NX_DECLARE_SERVER_OP_FACTORY(Factory_NxChangeThreadCountOperation);
NX_DECLARE_SERVER_OP_FACTORY(Factory_NxDebugServerOperation);
NX_DECLARE_SERVER_OP_FACTORY(Factory_NxGetSystemTimeOperation);
NX_DECLARE_SERVER_OP_FACTORY(Factory_NxGetSystemTimeNOperation);
NX_DECLARE_SERVER_OP_FACTORY(Factory_NxShellTestOpOperation);
NX_DECLARE_SERVER_OP_FACTORY(Factory_NxShellLoadOpOperation);
#undef NX_DECLARE_SERVER_OP_FACTORY

#endif  // NX_CLIENTSERVER_SERVER_SHELL_OPS_H_
