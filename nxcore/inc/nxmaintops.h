// The database maintenance operations: each forwards its fields to one
// call of the database shell (check, truncate, recovery control and
// settings, event-log scan, modification stamps, re-encryption).
#ifndef NX_NXCORE_INC_NXMAINTOPS_H_
#define NX_NXCORE_INC_NXMAINTOPS_H_

#include <memory>

#include "inc/nxdatime.h"
#include "inc/nxexport.h"
#include "inc/nxparamset.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxshellop.h"

// Carries maintenance requests as objects: the constructor stores the arguments in public fields,
// StreamDescs hands out descriptors for the request and the reply, and Execute is given both a
// server shell and a database shell. An answer comes back through the same object, either in a
// field such as highestStamp or in a caller's object that a field points to. Parameter sets and
// event lists are borrowed, so they must outlive the operation; a recoding clone is the exception,
// holding its own copy. The factory functions at the end have one shared signature and hand an
// operation back through pp.
class NxDatabaseEventList;

// Each operation class returns its own one of these codes from OpCode(), so the values must stay
// distinct.
constexpr u32 NxOP_DATABASE_CHECK = 0x40000011u;
constexpr u32 NxOP_CONTROL_RECOVERY = 0x40000012u;
constexpr u32 NxOP_CONFIGURE_RECOVERY = 0x40000013u;
constexpr u32 NxOP_SCAN_EVENT_LOG_V0 = 0x40000015u;
constexpr u32 NxOP_DATABASE_RECODING = 0x40000016u;
constexpr u32 NxOP_DATABASE_TRUNCATE = 0x40000017u;
constexpr u32 NxOP_SET_MOD_STAMPS = 0x4000002du;
// Differs from NxOP_SCAN_EVENT_LOG_V0 in one bit: 0x40000015 | 0x00010000 = 0x40010015. The
// separate codes keep the two stream forms apart.
constexpr u32 NxOP_SCAN_EVENT_LOG = 0x40010015u;

// No format chosen yet: the storage manager refuses it.
constexpr u32 NxEVENTLOG_NO_FORMAT = 128000u;

class NX_EXPORT NxShellDatabaseCheckOperation : public NxShellOperation {
 public:
  // Keeps the pointer and copies nothing, so the set has to stay alive as long as this operation
  // or a clone sharing it.
  explicit NxShellDatabaseCheckOperation(const NxParameterSet* checkParams) : params(checkParams) {}
  // Null unless deep is 0: a copy sharing the parameters.
  NxShellOperation* Clone(u16 deep) override;
  u32 OpCode() override { return NxOP_DATABASE_CHECK; }
  const char* OpName() override { return "DatabaseCheck"; }
  int StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) override;
  int PreCall(NxDatabaseShell* shell) override;
  int PostCall(NxDatabaseShell* shell) override;
  int Execute(NxServerAdminShell* serverShell, NxDatabaseShell* dbShell) override;

  const NxParameterSet* params;  // not owned
};

// Has the same shape as the check operation, including its own PreCall and PostCall; the code and
// name tell the two apart.
class NX_EXPORT NxShellDatabaseTruncateOperation : public NxShellOperation {
 public:
  explicit NxShellDatabaseTruncateOperation(const NxParameterSet* truncateParams)
      : params(truncateParams) {}
  NxShellOperation* Clone(u16 deep) override;
  u32 OpCode() override { return NxOP_DATABASE_TRUNCATE; }
  const char* OpName() override { return "DatabaseTruncate"; }
  int StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) override;
  int PreCall(NxDatabaseShell* shell) override;
  int PostCall(NxDatabaseShell* shell) override;
  int Execute(NxServerAdminShell* serverShell, NxDatabaseShell* dbShell) override;

  const NxParameterSet* params;  // not owned
};

class NX_EXPORT NxShellControlRecoveryOperation : public NxShellOperation {
 public:
  // The value is kept as given, not reduced to 0 or 1.
  explicit NxShellControlRecoveryOperation(int on) : enable(on) {}
  // A copy whatever deep is.
  NxShellOperation* Clone(u16 deep) override;
  u32 OpCode() override { return NxOP_CONTROL_RECOVERY; }
  const char* OpName() override { return "ControlRecovery"; }
  int StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) override;
  int Execute(NxServerAdminShell* serverShell, NxDatabaseShell* dbShell) override;

  int enable;
};

class NX_EXPORT NxShellConfigureRecoveryOperation : public NxShellOperation {
 public:
  // The set is not const here, unlike in the check and truncate operations, because with write 0
  // it receives the settings. It must therefore live until the answer has been read from it.
  NxShellConfigureRecoveryOperation(int write, NxParameterSet* params) : set(write), pParams(params) {}
  NxShellOperation* Clone(u16 deep) override;
  u32 OpCode() override { return NxOP_CONFIGURE_RECOVERY; }
  const char* OpName() override { return "ConfigureRecovery"; }
  int StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) override;
  int Execute(NxServerAdminShell* serverShell, NxDatabaseShell* dbShell) override;

  int set;                   // 0 reads the settings into pParams
  NxParameterSet* pParams;   // not owned
};

class NX_EXPORT NxShellScanEventLogOperation : public NxShellOperation {
 public:
  // The two dates are copied into the filters, while the list is held by pointer and must outlive
  // the scan that fills it.
  NxShellScanEventLogOperation(u32 fromStamp, const NxDateTime& start, const NxDateTime& stop,
                               u32 include, u32 exclude, NxEventLogFormat format,
                               NxDatabaseEventList* list);
  // Every event from the beginning, no format chosen.
  explicit NxShellScanEventLogOperation(NxDatabaseEventList* list);
  NxShellOperation* Clone(u16 deep) override;
  // The V0 subclass overrides this, so code holding a base pointer can tell from it which stream
  // form it has.
  u32 OpCode() override { return NxOP_SCAN_EVENT_LOG; }
  const char* OpName() override { return "ScanEventLog"; }
  int StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) override;
  int Execute(NxServerAdminShell* serverShell, NxDatabaseShell* dbShell) override;

  NxDateTime startFilter;
  NxDateTime stopFilter;
  u32 includeFilter;
  u32 excludeFilter;
  NxEventLogFormat requestedFormat;
  u32 startStamp;
  // Stays 0 until an answer sets it, so 0 alone does not prove that a scan has run.
  u32 highestStamp = 0;              // answer
  NxDatabaseEventList* eventList;    // answer; not owned
};

// The older stream form: the filters only, from stamp 0, answering no
// fields.
class NX_EXPORT NxShellScanEventLogOperationV0 : public NxShellScanEventLogOperation {
 public:
  // Takes neither a start stamp nor a list, unlike the base class constructor.
  NxShellScanEventLogOperationV0(const NxDateTime& start, const NxDateTime& stop, u32 include,
                                 u32 exclude, NxEventLogFormat format);
  NxShellScanEventLogOperationV0();
  // Needs its own override: a copy made as the base class would change to the newer code and
  // stream form.
  NxShellOperation* Clone(u16 deep) override;
  // OpName and Execute are inherited, so this form also reports "ScanEventLog" and runs the same
  // call; only the code, the stream descriptors and the cloning differ.
  u32 OpCode() override { return NxOP_SCAN_EVENT_LOG_V0; }
  int StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) override;
};

class NX_EXPORT NxShellSetModificationStampsOperation : public NxShellOperation {
 public:
  // All three values are copied, so nothing of the caller's has to outlive the operation.
  NxShellSetModificationStampsOperation(const NxDateTime& stamp, u32 stampTid, u32 stampSid)
      : mStamp(stamp), tid(stampTid), sid(stampSid) {}
  NxShellOperation* Clone(u16 deep) override;
  u32 OpCode() override { return NxOP_SET_MOD_STAMPS; }
  const char* OpName() override { return "SetModStamps"; }
  int StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) override;
  // The stamps are set under the writer side of the base's lock.
  int PreCall(NxDatabaseShell* shell) override;
  // The other half of PreCall: a change to the locking in one must be matched in the other.
  int PostCall(NxDatabaseShell* shell) override;
  int Execute(NxServerAdminShell* serverShell, NxDatabaseShell* dbShell) override;

  NxDateTime mStamp;
  u32 tid;
  u32 sid;
};

class NX_EXPORT NxShellDatabaseRecodingOperation : public NxShellOperation {
 public:
  // Only borrows the set; ownParams_ stays null in an operation built this way.
  explicit NxShellDatabaseRecodingOperation(const NxParameterSet* recodingParams)
      : params(recodingParams) {}
  // Frees the set held in ownParams_, if there is one. A set that was merely borrowed through
  // params is left to its owner.
  ~NxShellDatabaseRecodingOperation() override;
  // A copy with its own copy of the parameters.
  NxShellOperation* Clone(u16 deep) override;
  u32 OpCode() override { return NxOP_DATABASE_RECODING; }
  const char* OpName() override { return "DatabaseRecoding"; }
  int StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) override;
  int PreCall(NxDatabaseShell* shell) override;
  int PostCall(NxDatabaseShell* shell) override;
  int Execute(NxServerAdminShell* serverShell, NxDatabaseShell* dbShell) override;

  // Read the parameters through this pointer in originals and clones alike; ownParams_ only
  // settles who frees them.
  const NxParameterSet* params;  // not owned, unless a clone's

 private:
  // Being a unique_ptr, it rules out the implicit copy constructor, so Clone has to build the copy
  // and its parameter set explicitly.
  std::unique_ptr<NxParameterSet> ownParams_;
};

// Keeps the factory signatures identical, so a change to the parameter list is made here once and
// must be followed by every definition. The macro is undefined after the last use and does not
// leak into including files.
#define NX_DECLARE_SHELL_FACTORY(name)                                                   \
  NX_EXPORT int name(u32 opCode, NxServerAdminShell* serverShell, NxDatabaseShell* dbShell, \
                     NxJobAdapter& in, NxJobAdapter& out, NxShellOperation** pp)
NX_DECLARE_SHELL_FACTORY(Factory_NxDatabaseCheckOperation);
NX_DECLARE_SHELL_FACTORY(Factory_NxDatabaseTruncateOperation);
NX_DECLARE_SHELL_FACTORY(Factory_NxShellControlRecoveryOperation);
NX_DECLARE_SHELL_FACTORY(Factory_NxShellConfigureRecoveryOperation);
NX_DECLARE_SHELL_FACTORY(Factory_NxShellScanEventLogOperation);
NX_DECLARE_SHELL_FACTORY(Factory_NxShellScanEventLogOperationV0);
NX_DECLARE_SHELL_FACTORY(Factory_NxSetModificationStampsOperation);
NX_DECLARE_SHELL_FACTORY(Factory_NxDatabaseRecodingOperation);
#undef NX_DECLARE_SHELL_FACTORY

#endif  // NX_NXCORE_INC_NXMAINTOPS_H_
