/*
 * Runs shell operations over a base connection and turns what comes back into text lines or return
 * codes that a test can compare. Each function builds its operations, passes them to Execute of
 * the connection, and reads any reply fields out of the same operation object once the call has
 * returned. A failed call does not end a sequence; its code becomes part of the text. Asynchronous
 * failures take another path: an exception callback collects them under a mutex while further
 * requests are made.
 */
#include "clientserver/test/shell_calls.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "clientserver/server_shell_ops.h"
#include "inc/nxbase.h"
#include "inc/nxcallback.h"
#include "inc/nxencdesc.h"
#include "inc/nxcomfac.h"
#include "inc/nxerror.h"
#include "inc/nxexcmgr.h"
#include "nxcore/inc/nxcollops.h"
#include "nxcore/inc/nxserverops.h"

namespace nxtest {
namespace {

// Serves both as the opcode of an operation of its own and as the argument of operations that ask
// for or load an opcode.
constexpr u32 kUnknownCode = 0x8000F00Du;

// An operation the server does not know, with a reply table that records
// whether it was read.
class UnknownOperation : public NxShellOperation {
 public:
  NxShellOperation* Clone(u16) override { return nullptr; }
  u32 OpCode() override { return kUnknownCode; }
  const char* OpName() override { return "Unknown"; }
  // One null-terminated table describes both request and reply. It is static and so shared by all
  // instances, which works because the offset written on each call is the same for every object of
  // this class.
  int StreamDescs(NxStreamDesc**& reply, NxStreamDesc**& request) override {
    static NxStreamDesc field{0x7, 0, "value"};
    // Measured from the NxShellOperation part of the object, not from UnknownOperation, hence the
    // cast before the subtraction.
    field.offset = static_cast<i32>(reinterpret_cast<char*>(&value) -
                                    reinterpret_cast<char*>(static_cast<NxShellOperation*>(this)));
    static NxStreamDesc* table[] = {&field, nullptr};
    reply = table;
    request = table;
    return 0;
  }
  int StreamR(NxJobAdapter& adapter, int serverSide) override {
    // Set before the base class reads, so the flag records the attempt even if the reading then
    // fails.
    read = true;
    return NxShellOperation::StreamR(adapter, serverSide);
  }
  int Execute(NxServerAdminShell*, NxDatabaseShell*) override { return 0; }
  int value = 7;
  bool read = false;
};

// The asynchronous errors an application is told of, in order.
class Errors : public NxExceptionCallback {
 public:
  int Error(int code) override {
    std::lock_guard<std::mutex> hold(lock);
    codes.push_back(code);
    return 0;
  }
  // Codes joined by single blanks, so -3 followed by 5 gives "-3 5". An empty text means that
  // nothing was reported so far, which the wait in RunExecutionRows relies on.
  std::string Told() {
    std::lock_guard<std::mutex> hold(lock);
    std::string text;
    for (int code : codes) text += (text.empty() ? "" : " ") + std::to_string(code);
    return text;
  }
  std::mutex lock;
  std::vector<int> codes;  // guarded by lock
};

std::string Row(const char* name, int rc) { return std::string(name) + " " + std::to_string(rc); }

}  // namespace

int PingServer(NxBaseConnection* connection) {
  NxShellTestOpOperation ping(NxOP_VERBOSE);
  return connection->Execute(nullptr, &ping);
}

// Returns six lines in a fixed order: the unknown operation, two availability questions, two
// asynchronous calls, and the errors reported later. The base must already have a connection.
std::vector<std::string> RunExecutionRows(NxBase* base) {
  NxBaseConnection* connection = base->GetBaseConnection();
  std::vector<std::string> lines;
  UnknownOperation unknown;
  int rc = connection->Execute(nullptr, &unknown);
  lines.push_back(std::to_string(rc) + (unknown.read ? " read" : " not read"));
  // The next request of the client is read whole.
  NxShellTestOpOperation known(NxOP_VERBOSE | NxSHELLOP_ALL_OR_NOTHING);
  rc = connection->Execute(nullptr, &known);
  lines.push_back(std::to_string(rc) + " " + std::to_string(known.available));
  NxShellTestOpOperation none(kUnknownCode);
  rc = connection->Execute(nullptr, &none);
  lines.push_back(std::to_string(rc) + " " + std::to_string(none.available));
  // Asynchronous: answered at once; only a failure comes back, later, as
  // an event (a client may not send debug commands).
  Errors errors;
  NxExcMgr* manager = base->GetExcMgr(0);
  // Without a manager no callback is set: the wait below then runs its full ten seconds and the
  // last line stays empty.
  if (manager != nullptr) manager->SetExceptionCallback(&errors);
  NxString text("async");
  NxShellTestAsyncOperation fine(&text);
  lines.push_back(std::to_string(connection->Execute(nullptr, &fine)));
  NxShellDebugServerOperation refused(NxString("close=0"));
  lines.push_back(std::to_string(connection->Execute(nullptr, &refused)));
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Ends at the first reported error or at the deadline, so a missing event yields an empty last
  // line instead of a hang.
  while (errors.Told().empty() && std::chrono::steady_clock::now() < end) {
    (void)PingServer(connection);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Whatever else would come has come by the next replies.
  (void)PingServer(connection);
  (void)PingServer(connection);
  lines.push_back(errors.Told());
  // The callback object is a local of this function, so the manager must drop its pointer before
  // the return.
  if (manager != nullptr) manager->SetExceptionCallback(nullptr);
  return lines;
}

// Uses the one-argument form of the operation; RunRightsTable uses the two-argument form for the
// synchronous one.
int AsynchronousShutdown(NxBaseConnection* connection) {
  NxShellShutdownOperation shutdown(0);
  return connection->Execute(nullptr, &shutdown);
}

// Gives seven rows of name and return code, or eight with the shutdown, which goes first so that
// the other calls follow it.
std::vector<std::string> RunRightsTable(NxBaseConnection* connection,
                                        const std::string& traceFile, bool shutdown) {
  struct Call {
    const char* name;
    // Makes a new operation that the caller owns; the loop below frees each one before making the
    // next.
    std::function<NxShellOperation*()> make;
  };
  const Call table[] = {
      {"SetVerbose", [] { return new NxShellVerboseOperation(3); }},
      {"KillProcess", [] { return new NxShellKillProcessOperation(999999); }},
      {"ChangeThreadCount", [] { return new NxShellChangeThreadCountOperation(999999, 1); }},
      {"LoadOperations", [] { return new NxShellLoadOpOperation(kUnknownCode, NxString("ops")); }},
      {"ControlTraceFile",
       [&] { return new NxControlTraceFileOperation(NxString(traceFile.c_str()), 0, 1); }},
      {"ControlFactoryModule",
       [] {
         return new NxShellControlFactoryModuleOperation(NxString("factories"), NxString("x"), 0);
       }},
      {"test-writer", [] { return new NxShellServerInfoOperation(NxString("test-writer")); }},
  };
  std::vector<std::string> lines;
  if (shutdown) {
    NxShellShutdownOperation sync(0, 0);
    lines.push_back(Row("Shutdown", connection->Execute(nullptr, &sync)));
  }
  for (const Call& call : table) {
    std::unique_ptr<NxShellOperation> op(call.make());
    lines.push_back(Row(call.name, connection->Execute(nullptr, op.get())));
  }
  return lines;
}

std::string DatabaseInformation(NxBaseConnection* connection, const std::string& name) {
  NxEncryptionDesc none;
  NxShellGetDBInfoOperation info(NxString(name.c_str()), &none);
  const int rc = connection->Execute(nullptr, &info);
  // A null string is printed as nothing but its blank stays: code 0 with neither path nor schema
  // gives "0" and two blanks.
  const char* path = info.path.StrGet();
  const char* schema = info.schema.StrGet();
  return std::to_string(rc) + " " + (path != nullptr ? path : "") + " " +
         (schema != nullptr ? schema : "");
}

// Each step gets a fresh operation, so no reply state carries over. Two steps returning 0 and -5
// give "0 -5"; no steps give an empty line.
std::string UserVersioningSteps(NxBaseConnection* connection, const std::string& name,
                                const std::string& module, const std::vector<u32>& steps) {
  std::string line;
  for (u32 step : steps) {
    NxEncryptionDesc none;
    NxShellUserVersioningOperation op(NxString(name.c_str()), &none, NxString(module.c_str()));
    op.action = step;
    line += (line.empty() ? "" : " ") + std::to_string(connection->Execute(nullptr, &op));
  }
  return line;
}

std::vector<std::string> RunModuleRows(NxBaseConnection* connection) {
  std::vector<std::string> lines;
  // A plain name, one that climbs a directory, an absolute path, and another plain name, each with
  // the unknown code so that the module matters.
  for (const char* name : {"elsewhere", "../ops", "/tmp/ops", "ops"}) {
    NxShellLoadOpOperation op(kUnknownCode, NxString(name));
    lines.push_back(Row(name, connection->Execute(nullptr, &op)));
  }
  // An operation the server knows needs no module.
  NxShellLoadOpOperation known(NxOP_VERBOSE, NxString("/anything"));
  lines.push_back(Row("known", connection->Execute(nullptr, &known)));
  return lines;
}

}  // namespace nxtest
