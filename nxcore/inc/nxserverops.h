// The server-wide operations: the client process list in two stream
// versions, a block of object ids, the phases of a user-defined
// versioning, a schema's factory module, what is stored about a
// database, server facts and timing tests, and the trace file. Each
// forwards its fields to one call of the server-administration shell.
#ifndef NX_NXCORE_INC_NXSERVEROPS_H_
#define NX_NXCORE_INC_NXSERVEROPS_H_

#include "inc/nxdatime.h"
#include "inc/nxdictversinfo.h"
#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "inc/nxparamset.h"
#include "inc/nxstring.h"
#include "nxcore/inc/nxshellop.h"

class NxEncryptionDesc;
class NxProcessInfoList;

constexpr u32 NxOP_LIST_PROCESSES = 0xc001002eu;
constexpr u32 NxOP_LIST_PROCESSES_V0 = 0xc000002eu;
constexpr u32 NxOP_FETCH_SURROGATES = 0x80000041u;
constexpr u32 NxOP_USER_VERSIONING = 0x80000042u;
constexpr u32 NxOP_CONTROL_FACTORY_MODULE = 0x80000043u;
constexpr u32 NxOP_DATABASE_INFORMATION = 0x80000044u;
constexpr u32 NxOP_SERVER_INFO = 0x80000046u;
constexpr u32 NxOP_CONTROL_TRACE_FILE = 0x80000048u;

// The longest a timing test of the server-information operation holds
// its lock, in milliseconds: a longer "duration" is cut to it, so that
// one request cannot stop the server's other clients for long.
constexpr i64 NxSERVER_TEST_MAX_DURATION_MS = 10000;

// The duration a timing test runs for: the integer "duration" of the
// request's parameters, 0 when absent or not positive, cut to the cap.
NX_EXPORT i64 NxServerTestDuration(const NxParameterSet& params);

class NX_EXPORT NxShellListProcessesOperation : public NxShellOperation {
 public:
  NxShellListProcessesOperation(i16 database, NxProcessInfoList* list)
      : dbid(database), processList(list) {}
  // Null: the list is the caller's.
  NxShellOperation* Clone(u16 deep) override;
  u32 OpCode() override { return NxOP_LIST_PROCESSES; }
  const char* OpName() override { return "ListProcesses"; }
  int StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) override;
  int Execute(NxServerAdminShell* serverShell, NxDatabaseShell* dbShell) override;

  i16 dbid;
  NxProcessInfoList* processList;  // not owned
};

// The older stream form of the list.
class NX_EXPORT NxShellListProcessesOperationV0 : public NxShellListProcessesOperation {
 public:
  NxShellListProcessesOperationV0(i16 database, NxProcessInfoList* list)
      : NxShellListProcessesOperation(database, list) {}
  NxShellOperation* Clone(u16 deep) override;
  u32 OpCode() override { return NxOP_LIST_PROCESSES_V0; }
  int StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) override;
};

class NX_EXPORT NxShellFetchSurrogatesOperation : public NxShellOperation {
 public:
  NxShellFetchSurrogatesOperation(const NxString& name, i16 count)
      : baseName(name), number(count) {}
  // The name and the count, with the null object id.
  NxShellOperation* Clone(u16 deep) override;
  u32 OpCode() override { return NxOP_FETCH_SURROGATES; }
  const char* OpName() override { return "fetch surrogates"; }
  int StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) override;
  int Execute(NxServerAdminShell* serverShell, NxDatabaseShell* dbShell) override;

  NxString baseName;
  i16 number;
  NxObjId surrogate;  // answer
};

class NX_EXPORT NxShellUserVersioningOperation : public NxShellOperation {
 public:
  NxShellUserVersioningOperation(const NxString& baseName, NxEncryptionDesc* desc,
                                 const NxString& moduleName)
      : encryption(desc), base(baseName), module(moduleName) {}
  // Name, module and encryption; the phase and the answer start at 0.
  NxShellUserVersioningOperation(const NxShellUserVersioningOperation& other)
      : NxShellOperation(), encryption(other.encryption), base(other.base), module(other.module) {}
  NxShellUserVersioningOperation& operator=(const NxShellUserVersioningOperation&) = delete;
  // Null.
  NxShellOperation* Clone(u16 deep) override;
  u32 OpCode() override { return NxOP_USER_VERSIONING; }
  const char* OpName() override { return "user defined versioning"; }
  int StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) override;
  int Execute(NxServerAdminShell* serverShell, NxDatabaseShell* dbShell) override;

  NxEncryptionDesc* encryption;  // not owned
  NxString base;
  NxString module;  // in and out
  u32 action = 0;
  u16 convert = 0;  // answer
};

class NX_EXPORT NxShellControlFactoryModuleOperation : public NxShellOperation {
 public:
  NxShellControlFactoryModuleOperation(const NxString& moduleName, const NxString& schemaName,
                                       int what)
      : module(moduleName), schema(schemaName), action(what) {}
  NxShellOperation* Clone(u16 deep) override;
  u32 OpCode() override { return NxOP_CONTROL_FACTORY_MODULE; }
  const char* OpName() override { return "control factory module"; }
  int StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) override;
  int Execute(NxServerAdminShell* serverShell, NxDatabaseShell* dbShell) override;

  NxString module;
  NxString schema;
  int action;
};

class NX_EXPORT NxShellGetDBInfoOperation : public NxShellOperation {
 public:
  NxShellGetDBInfoOperation(const NxString& baseName, NxEncryptionDesc* desc);
  // Null.
  NxShellOperation* Clone(u16 deep) override;
  u32 OpCode() override { return NxOP_DATABASE_INFORMATION; }
  const char* OpName() override { return "database information"; }
  int StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) override;
  int Execute(NxServerAdminShell* serverShell, NxDatabaseShell* dbShell) override;

  NxString base;
  NxEncryptionDesc* encryption;  // not owned
  NxString path;
  NxDateTime created;
  u32 tid = 0;
  u32 sid = 0;
  NxDateTime modified;
  NxDictVersInfo versionInfo;
  NxString schema;
  u32 openCount = 0;
};

class NX_EXPORT NxShellServerInfoOperation : public NxShellOperation {
 public:
  explicit NxShellServerInfoOperation(const NxString& kind) : which(kind) {}
  // The kind, with an empty parameter set.
  NxShellOperation* Clone(u16 deep) override;
  u32 OpCode() override { return NxOP_SERVER_INFO; }
  const char* OpName() override { return "ServerInfo"; }
  int StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) override;
  int Execute(NxServerAdminShell* serverShell, NxDatabaseShell* dbShell) override;

  NxString which;
  NxParameterSet params;  // the request's, to which the answer is appended
};

class NX_EXPORT NxControlTraceFileOperation : public NxShellOperation {
 public:
  NxControlTraceFileOperation(const NxString& name, u16 appendTo, int what)
      : fileName(name), append(appendTo), action(what) {}
  NxShellOperation* Clone(u16 deep) override;
  u32 OpCode() override { return NxOP_CONTROL_TRACE_FILE; }
  const char* OpName() override { return "ControlTraceFile"; }
  int StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) override;
  int Execute(NxServerAdminShell* serverShell, NxDatabaseShell* dbShell) override;

  NxString fileName;  // in and out
  u16 append;
  int action;  // 1 start, 2 stop, 3 ask
};

#define NX_DECLARE_SHELL_FACTORY(name)                                                   \
  NX_EXPORT int name(u32 opCode, NxServerAdminShell* serverShell, NxDatabaseShell* dbShell, \
                     NxJobAdapter& in, NxJobAdapter& out, NxShellOperation** pp)
NX_DECLARE_SHELL_FACTORY(Factory_NxListProcessesOperation);
NX_DECLARE_SHELL_FACTORY(Factory_NxListProcessesOperationV0);
NX_DECLARE_SHELL_FACTORY(Factory_NxFetchSurrogatesOperation);
NX_DECLARE_SHELL_FACTORY(Factory_NxUserVersOperation);
NX_DECLARE_SHELL_FACTORY(Factory_NxControlFactoryOperation);
NX_DECLARE_SHELL_FACTORY(Factory_NxGetDBInfoOperation);
NX_DECLARE_SHELL_FACTORY(Factory_NxShellServerInfoOperation);
NX_DECLARE_SHELL_FACTORY(Factory_NxControlTraceFileOperation);
#undef NX_DECLARE_SHELL_FACTORY

#endif  // NX_NXCORE_INC_NXSERVEROPS_H_
