// The module entries of the transport library.
#include <cstring>
#include <mutex>
#include <string>

#include "inc/internal/nxprotocol.h"
#include "inc/internal/nxtransport.h"
#include "inc/nxmodule.h"

namespace {
const char kModuleName[] = "KV120Flc44x64";
const char kModuleTitle[] = "Karvelo BSD Sockets";
// The host name text handed out; the value the name takes when the host
// has none.
constexpr size_t kHostnameBuffer = 256;
constexpr size_t kProtocolsBuffer = 40;
}  // namespace

NX_DEFINE_MODULE_ENTRIES(kModuleName, kModuleTitle)

NX_DEFINE_MODULE_INFO(GETNXDRIVERINFO, kModuleName, kModuleTitle)

void GetNxHostname(const char*& text) {
  static char hostname[kHostnameBuffer];
  static std::once_flag once;
  // Callers arriving together wait for the one that fills the buffer. The text handed out is
  // static: it stays valid and must not be freed.
  std::call_once(once, [] {
    if (Protocol::GetHostname(hostname, sizeof hostname) != 0 || hostname[0] == '\0') {
      std::strcpy(hostname, "unknown_host");
    }
    hostname[sizeof hostname - 1] = '\0';
  });
  text = hostname;
}

void GetNxProtocol(const char*& text) {
  static char names[kProtocolsBuffer];
  static std::once_flag once;
  std::call_once(once, [] {
    std::string joined;
    // Indexes run from 0 up to the first one without a protocol; the names are joined with single
    // spaces.
    for (int i = 0; Protocol* protocol = Protocol::Get(i, nullptr); ++i) {
      if (!joined.empty()) joined += ' ';
      joined += protocol->Name();
    }
    if (joined.empty()) joined = "none";
    // At most 39 characters are copied, so the last byte of the zeroed static array still ends the
    // text; a longer list is cut.
    std::strncpy(names, joined.c_str(), sizeof names - 1);
  });
  text = names;
}

void NetWorkInit(int /*start*/) {}
void SetCritSect() {}
void InitializeCommunication() {}
