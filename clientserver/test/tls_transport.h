// The transport speaking TLS for a test's scope: the server's section
// ("nxserver") with the test certificate, every other client trusting the
// test CA.
#ifndef NX_CLIENTSERVER_TEST_TLS_TRANSPORT_H_
#define NX_CLIENTSERVER_TEST_TLS_TRANSPORT_H_

#include <cstdio>
#include <string>

#include "inc/nxerror.h"
#include "inc/tools/nxhooks.h"
#include "transport/test/tls_test_files.h"

namespace nxtest {

// Answers configuration lookups from the test's own values for as long as one of these objects
// lives. The constructor installs a table of three static functions and keeps the table it
// replaced, which the destructor puts back. Static functions have no object to ask, so they reach
// the file paths through one shared pointer: two scopes must not overlap, and the files must
// outlive the scope.
class TlsTransport {
 public:
  explicit TlsTransport(const sectest::TlsFiles& files) {
    Files() = &files;
    // Comes after the pointer is set because Text dereferences it; the destructor undoes both
    // steps in reverse order.
    previous_ = NxSetConfigAccess(&kAccess);
  }
  ~TlsTransport() {
    NxSetConfigAccess(previous_);
    Files() = nullptr;
  }
  TlsTransport(const TlsTransport&) = delete;
  TlsTransport& operator=(const TlsTransport&) = delete;

 private:
  static const sectest::TlsFiles*& Files() {
    static const sectest::TlsFiles* files = nullptr;
    return files;
  }
  static int Absent(NxConfig*, const char*, int&, const char**) { return ERR_NX_CFG_NOT_FOUND; }
  static int AbsentU16(NxConfig*, const char*, u16&, const char**) { return ERR_NX_CFG_NOT_FOUND; }
  // The second section name decides the role: certificateFile under "nxserver" yields the server's
  // certificate, while caFile there ends as not found.
  static int Text(NxConfig*, const char* key, char* value, int size, const char** sections) {
    const bool server = sections != nullptr && sections[0] != nullptr && sections[1] != nullptr &&
                        std::string(sections[1]) == "nxserver";
    std::string answer;
    const std::string name = key;
    if (name == "transportSecurity") answer = "tls";
    if (server && name == "certificateFile") answer = Files()->server.certificate;
    if (server && name == "privateKeyFile") answer = Files()->server.privateKey;
    if (!server && name == "caFile") answer = Files()->caFile;
    if (answer.empty()) return ERR_NX_CFG_NOT_FOUND;
    std::snprintf(value, static_cast<size_t>(size), "%s", answer.c_str());
    return 0;
  }
  static constexpr NxConfigAccess kAccess = {&Absent, &AbsentU16, &Text};
  const NxConfigAccess* previous_ = nullptr;
};

}  // namespace nxtest

#endif  // NX_CLIENTSERVER_TEST_TLS_TRANSPORT_H_
