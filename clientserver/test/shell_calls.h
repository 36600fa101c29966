// Shell operations a test's client sends through its connection, kept
// apart from the example's classes (whose set header and the shell
// operations' header name NxEND each their own way). Each returns one
// line per call: the call's name (where a table has many) and its answer.
#ifndef NX_CLIENTSERVER_TEST_SHELL_CALLS_H_
#define NX_CLIENTSERVER_TEST_SHELL_CALLS_H_

#include <string>
#include <vector>

#include "sys/nxplatform.h"

class NxBase;
class NxBaseConnection;

namespace nxtest {

// An unknown operation (and whether its reply was read), a known and an
// unknown code asked for by the test operation (bit 28 set on the
// known one), an asynchronous operation that works and one that is
// refused, and the asynchronous errors the base's exception callback got.
std::vector<std::string> RunExecutionRows(NxBase* base);

// The server-wide operations, each with its answer ("name answer"); the
// trace file named is the one ControlTraceFile asks the server to write.
// With `shutdown` first the synchronous shutdown in 0 seconds.
std::vector<std::string> RunRightsTable(NxBaseConnection* connection,
                                        const std::string& traceFile, bool shutdown);

// The asynchronous shutdown in 0 seconds: the answer of sending it.
int AsynchronousShutdown(NxBaseConnection* connection);

// LoadOperations of names off the list, with a path, on the list, and of
// an operation the server knows already.
std::vector<std::string> RunModuleRows(NxBaseConnection* connection);

// What the server tells of the database `name`: "answer path schema".
std::string DatabaseInformation(NxBaseConnection* connection, const std::string& name);

// User versioning of the database `name` by module `module` at each of
// the steps: their answers, one line.
std::string UserVersioningSteps(NxBaseConnection* connection, const std::string& name,
                                const std::string& module, const std::vector<u32>& steps);

// The test operation of a known code: its answer.
int PingServer(NxBaseConnection* connection);

}  // namespace nxtest

#endif  // NX_CLIENTSERVER_TEST_SHELL_CALLS_H_
