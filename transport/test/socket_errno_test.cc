// Every errno of the socket calls becomes its transport code: each call is
// made to fail once through the socket table, on a real loopback socket.
#include <gtest/gtest.h>
#include <sys/ioctl.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <utility>
#include <string>

#include "base/test/syslog_test.h"
#include "inc/internal/nxprotocol.h"
#include "inc/internal/nxsocket.h"
#include "inc/nxerror.h"
#include "transport/socket_calls.h"
#include "transport/test/failing_calls.h"
#include "transport/test/transport_test_support.h"

namespace {

using nxtest::FailingCalls;

// `call` names the call that FailingCalls breaks and also selects the operation the test runs, so
// its spelling must suit both. `code` is the return value expected from that operation, 0 where
// the errno is tolerated or the call is retried.
struct Row {
  const char* call;
  int error;
  int code;
  bool logged = false;  // an errno the tables do not list: logged as unhandled
};

std::string RowName(const Row& row) {
  return std::string(row.call) + " errno " + std::to_string(row.error);
}

// The unhandled-error line of the system log for a call.
std::string UnhandledLine(const char* operation, int error) {
  // The errno appears twice, in hex and in decimal: for ENOMEM, 12 on Linux, during bind the text
  // is "COMM: unhandled error 0xc (12) during bind()". snprintf cuts a longer text at 127
  // characters instead of overrunning the array.
  char line[128];
  std::snprintf(line, sizeof line, "COMM: unhandled error 0x%x (%d) during %s", error, error,
                operation);
  return line;
}

bool Logged(const RecordingSink& sink, const std::string& text) {
  for (const auto& entry : sink.entries) {
    // A substring match, so other text around the line within the entry does not matter.
    if (entry.second.find(text) != std::string::npos) return true;
  }
  return false;
}

// Runs the operation that reaches `call` once and answers its result.
int RunReaching(const char* call, const std::string& port) {
  // As a std::string the name is compared by its characters; == on two const char* would compare
  // addresses.
  const std::string which = call;
  if (which == "socket") {
    BSDSocket socket;
    return socket.CreatePhysical(&ProtoTCP);
  }
  if (which == "connect") {
    Socket* socket = nullptr;
    return Socket::Connect("127.0.0.1", port.c_str(), "tcp", socket);
  }
  // Socket::Listen reaches both calls, so one branch serves both names; the caller's FailingCalls
  // decides which of the two fails.
  if (which == "bind" || which == "listen") {
    Socket* socket = nullptr;
    const int rc = Socket::Listen(nxtest::FreePort().c_str(), "tcp", socket);
    // The listen row with EOPNOTSUPP expects success, so a socket can exist here and must be
    // destroyed.
    if (socket != nullptr) Socket::Destroy(socket);
    return rc;
  }
  Socket* listening = nullptr;
  std::string listenPort;
  // The value 1 marks a failed setup. No row expects it, so it cannot be mistaken for the result
  // of the tested call.
  if (nxtest::ListenOnFreePort(listening, listenPort) != 0) return 1;
  int rc = 1;
  if (which == "accept") {
    // Starts as a non-null value that is never dereferenced: null afterwards proves that Accept
    // stored it. This also covers the EOPNOTSUPP row, where Accept answers 0 and still hands out
    // no socket.
    Socket* accepted = reinterpret_cast<Socket*>(1);
    rc = listening->Accept(accepted);
    if (accepted != nullptr) rc = 2;  // a failed accept leaves no socket
  } else if (which == "ioctl") {
    rc = listening->Block(0);
  } else if (which == "close") {
    rc = listening->Close();
  }
  // The caller's FailingCalls is still alive here, so a second injected failure during this
  // cleanup would be counted and would break the check for exactly one.
  Socket::Destroy(listening);
  return rc;
}

TEST(SocketErrors, EachErrnoOfMakingListeningAndAccepting) {
  const Row rows[] = {
      {"socket", EMFILE, ERR_NXC_NO_MORE_SOCKETS},
      {"socket", ENFILE, ERR_NXC_NO_MORE_SOCKETS},
      {"socket", EACCES, ERR_NXC_UNKNOWN_ERROR},
      {"socket", EPROTONOSUPPORT, ERR_NXC_PROTOCOL_UNAVAILABLE},
      {"socket", ENOBUFS, ERR_NX_MEMORY},
      {"socket", EPERM, ERR_NXC_UNKNOWN_ERROR, true},
      {"connect", ENOENT, ERR_NXC_ADDRESS_INVALID},
      {"connect", EINVAL, ERR_NXC_ADDRESS_INVALID},
      {"connect", EADDRNOTAVAIL, ERR_NXC_ADDRESS_INVALID},
      {"connect", EAFNOSUPPORT, ERR_NXC_ADDRESS_INVALID},
      {"connect", EBADF, ERR_NXC_SOCK_NOT_VALID},
      {"connect", ENOTSOCK, ERR_NXC_SOCK_NOT_VALID},
      {"connect", EISCONN, ERR_NXC_UNKNOWN_ERROR},
      {"connect", EADDRINUSE, ERR_NXC_ADDRESS_IN_USE},
      {"connect", ENETUNREACH, ERR_NXC_NOCONNECTION},
      {"connect", ECONNABORTED, ERR_NXC_DISCONNECT},
      {"connect", ETIMEDOUT, ERR_NXC_TIMEOUT},
      {"connect", ECONNREFUSED, ERR_NXC_NO_PARTNER},
      {"connect", EINPROGRESS, ERR_NXC_WOULD_BLOCK},
      {"connect", EHOSTDOWN, ERR_NXC_UNKNOWN_ERROR, true},
      {"bind", EADDRNOTAVAIL, ERR_NXC_ADDRESS_INVALID},
      {"bind", EROFS, ERR_NXC_ADDRESS_INVALID},
      {"bind", EIO, ERR_NXC_UNKNOWN_ERROR},
      {"bind", EACCES, ERR_NXC_UNKNOWN_ERROR},
      {"bind", EINVAL, ERR_NXC_SOCK_NOT_VALID},
      {"bind", EADDRINUSE, ERR_NXC_ADDRESS_IN_USE},
      {"bind", ENOMEM, ERR_NXC_UNKNOWN_ERROR, true},
      {"listen", ENOTSOCK, ERR_NXC_SOCK_NOT_VALID},
      {"listen", EBADF, ERR_NXC_SOCK_NOT_VALID},
      {"listen", EOPNOTSUPP, 0},
      {"listen", EADDRINUSE, ERR_NXC_UNKNOWN_ERROR, true},
      {"accept", EFAULT, ERR_NXC_UNKNOWN_ERROR},
      {"accept", EOPNOTSUPP, 0},
      {"accept", ECONNABORTED, ERR_NXC_DISCONNECT},
      {"accept", EBADF, ERR_NXC_SOCK_NOT_VALID},
      {"accept", EAGAIN, ERR_NXC_WOULD_BLOCK},
      {"accept", EINTR, ERR_NXC_INTERRUPTED},
      {"accept", EPROTO, ERR_NXC_UNKNOWN_ERROR, true},
      {"ioctl", EBADF, ERR_NXC_SOCK_NOT_VALID},
      {"ioctl", EINVAL, ERR_NXC_MODE_UNAVAILABLE},
      {"ioctl", ENOTTY, ERR_NXC_UNKNOWN_ERROR, true},
      {"close", EBADF, ERR_NXC_SOCK_NOT_VALID},
      {"close", EPIPE, ERR_NXC_SOCK_NOT_VALID},
      {"close", EINTR, ERR_NXC_INTERRUPTED},
      {"close", EIO, ERR_NXC_UNKNOWN_ERROR, true},
  };
  // Only the connect rows use this port. Nothing listens on it, so a connect that escaped the
  // injection would be refused for real; the ECONNREFUSED row would then still see its expected
  // code, and only the failure count would show the difference.
  const std::string closedPort = nxtest::FreePort();
  for (const Row& row : rows) {
    SCOPED_TRACE(RowName(row));
    // A new sink for each row, so that a line logged by an earlier row cannot satisfy this one.
    RecordingSink sink;
    // The counter is not reset between rows, so the check below works with the difference.
    const int before = FailingCalls::Failures();
    int rc;
    {
      // The inner block ends the life of `failing` before the results are checked.
      FailingCalls failing(row.call, row.error);
      rc = RunReaching(row.call, closedPort);
    }
    EXPECT_EQ(FailingCalls::Failures(), before + 1) << "the call was not reached";
    EXPECT_EQ(rc, row.code);
    const std::string operation = std::string(row.call) + "()";
    // Checked in both directions: an unlisted errno must write the line, and a listed one must
    // not.
    EXPECT_EQ(Logged(sink, UnhandledLine(operation.c_str(), row.error)), row.logged);
  }
}

TEST(SocketErrors, EachErrnoOfReadingAndWriting) {
  const Row rows[] = {
      {"recv", ESPIPE, ERR_NXC_DISCONNECT},
      {"recv", EPIPE, ERR_NXC_DISCONNECT},
      {"recv", ENETRESET, ERR_NXC_DISCONNECT},
      {"recv", ECONNABORTED, ERR_NXC_DISCONNECT},
      {"recv", ECONNRESET, ERR_NXC_DISCONNECT},
      {"recv", EBADF, ERR_NXC_SOCK_NOT_VALID},
      {"recv", ENOTSOCK, ERR_NXC_SOCK_NOT_VALID},
      {"recv", EINTR, ERR_NXC_INTERRUPTED},
      {"recv", EAGAIN, ERR_NXC_WOULD_BLOCK},  // with timeout 0
      {"recv", ENOMEM, ERR_NXC_UNKNOWN_ERROR, true},
      {"send", EBADF, ERR_NXC_SOCK_NOT_VALID},
      {"send", ENOTSOCK, ERR_NXC_SOCK_NOT_VALID},
      {"send", EAGAIN, ERR_NXC_WOULD_BLOCK},  // with timeout 0
      {"send", EFAULT, ERR_NXC_UNKNOWN_ERROR},
      {"send", EPIPE, ERR_NXC_DISCONNECT},
      {"send", ECONNRESET, ERR_NXC_DISCONNECT},
      {"send", EMSGSIZE, ERR_NXC_MESSAGE_TOO_LARGE},
      {"send", ENOBUFS, ERR_NX_MEMORY},
      {"send", EINTR, 0},  // retried: the bytes go out
      {"send", EDESTADDRREQ, ERR_NXC_UNKNOWN_ERROR, true},
  };
  // One pair serves all rows. An injected disconnect must therefore not mark the socket as closed,
  // or the rows after it would not get their own codes.
  nxtest::SocketPair pair;
  ASSERT_EQ(pair.rc, 0);
  // With a timeout of 0, EAGAIN comes back as "would block" at once; with a longer one the call
  // would wait for the descriptor and try again.
  pair.client->SetDefaultTimeout(0);
  pair.server->SetDefaultTimeout(0);
  for (const Row& row : rows) {
    SCOPED_TRACE(RowName(row));
    RecordingSink sink;
    char byte = 'x';
    // Starts at -1, so the 0 expected after a failure has to be written by Read or Write itself.
    int count = -1;
    int rc;
    {
      FailingCalls failing(row.call, row.error);
      if (std::string(row.call) == "recv") {
        rc = pair.server->Read(&byte, 1, &count);
      } else {
        rc = pair.client->Write(&byte, 1, 0, &count);
      }
    }
    EXPECT_EQ(rc, row.code);
    // The EINTR row of send is the only one with result 0, so it alone reports one byte.
    EXPECT_EQ(count, rc == 0 ? 1 : 0);
    const std::string operation = std::string(row.call) + "()";
    EXPECT_EQ(Logged(sink, UnhandledLine(operation.c_str(), row.error)), row.logged);
  }
  // The one byte that went out arrives.
  char byte = 0;
  int count = 0;
  // Starting with "would block" lets the loop begin. The server's timeout is still 0, so each
  // round waits for input first and then reads; any other result ends the loop.
  int rc = ERR_NXC_WOULD_BLOCK;
  for (int i = 0; i < 100 && rc == ERR_NXC_WOULD_BLOCK; ++i) {
    int elapsed = 0;
    pair.server->WaitForInput(5, &elapsed);
    rc = pair.server->Read(&byte, 1, &count);
  }
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(byte, 'x');
}

TEST(SocketErrors, AnInterruptedWaitIsRepeated) {
  nxtest::SocketPair pair;
  ASSERT_EQ(pair.rc, 0);
  // Must not be 0, because Read would then answer "would block" instead of entering the wait this
  // test interrupts.
  pair.server->SetDefaultTimeout(5);
  char byte = 'y';
  int count = 0;
  // Written before the failures are set up, so the byte is on its way and the third poll can end
  // the wait.
  ASSERT_EQ(pair.client->Write(&byte, 1, 0, &count), 0);
  // The first recv finds nothing yet, so the read waits; its wait is
  // interrupted twice and still ends with the byte.
  FailingCalls failing("recv", EAGAIN, 1);
  failing.Also("poll", EINTR, 2);
  const int before = FailingCalls::Failures();
  byte = 0;
  EXPECT_EQ(pair.server->Read(&byte, 1, &count), 0);
  // One failed recv and two failed polls make three.
  EXPECT_EQ(FailingCalls::Failures(), before + 3);
  EXPECT_EQ(byte, 'y');
  EXPECT_EQ(count, 1);
}

TEST(SocketErrors, FailedOptionsDoNotFailTheSocket) {
  BSDSocket socket;
  {
    // Three failures are enough for each of the three default options to fail once, and the socket
    // must still be created with a valid descriptor.
    FailingCalls failing("setsockopt", ENOPROTOOPT, 3);
    EXPECT_EQ(socket.CreatePhysical(&ProtoTCP), 0);
    EXPECT_GE(socket.Descriptor(), 0);
  }
  FailingCalls failing("setsockopt", ENOPROTOOPT, 2);
  EXPECT_EQ(socket.SetDefaultOptions(), 2);  // counted, the third option set
  // The two failures were used up by the call before, so now no option fails and the count is 0.
  EXPECT_EQ(socket.SetDefaultOptions(), 0);
}

}  // namespace
