// Reconnecting a client/server dictionary: the dictionary moves to its
// restarted or another server before a base of it does, keeping its loaded
// descriptions (the application's objects in memory point at them).
#include <cstring>

#include "inc/nxbase.h"
#include "inc/nxbaseimpl.h"
#include "inc/nxcomfac.h"
#include "inc/nxerror.h"
#include "inc/nxreconnect.h"
#include "inc/nxroot.h"
#include "nxcore/inc/nxcheckers.h"

int NxClassDict::Reconnect(const NxString& server) {
  MTXChecker guard("NxClassDict::Reconnect", NxMTX_EXCLUSIVE, this);
  if (pNIXO == nullptr) return ERR_NX_NOT_INITIALIZED;
  NxBaseImpl* impl = GetBaseImpl();
  const bool hasContext = impl != nullptr && impl->reConnectContext != nullptr;
  if (state_ != NxOPENED && !hasContext) return ERR_NX_NOT_OPENED;
  if (IsMasterDict() != 0) return ERR_NX_UNAVAILABLE_AT_MASTERDICT;
  if (!hasContext && commMode_ != NxCM_CLIENT) return ERR_NX_ILLEGAL_USAGE;
  return ReConnectBase(server.IsEmpty() ? NxString(GetReconnectServer()) : server, nullptr);
}

int NxClassDict::_ReConnect(const NxString& server, NxBaseReConnectContext* context) {
  const NxString name = logicalName_;
  const u16 mode = openMode_;
  // The descriptions stay loaded: the close keeps them, and the open with
  // a context does not load them again.
  int closed = state_ == NxOPENED ? _Close(1) : 0;
  if (closed == ERR_NXC_DISCONNECT) closed = 0;  // the old server is gone
  if (state_ != NxINITIALIZED) (void)Disconnect();
  int rc = Connect(server);
  if (rc < 0) return rc;
  rc = _Open(name, mode, parentDict_, usesFactory_, context, nullptr);
  if (rc < 0) {
    if (state_ == NxOPENED) (void)_Close(1);
    if (state_ != NxINITIALIZED) (void)Disconnect();
    return rc;
  }
  return rc != 0 ? rc : (closed > 0 ? closed : 0);
}

int NxClassDict::ReconnectRequired(const NxString& server) {
  NxBaseImpl* impl = GetBaseImpl();
  if (impl != nullptr && impl->reConnectContext != nullptr) return 1;
  // A dictionary in the application's own process stays where it is.
  if (state_ == NxOPENED && commMode_ != NxCM_CLIENT) return 0;
  const char* name = server.StrGet();
  if (state_ != NxOPENED || (name != nullptr && std::strcmp(name, "LOCAL") == 0)) {
    return ERR_NX_ILLEGAL_USAGE;
  }
  if (lastBaseError_ == ERR_NXC_DISCONNECT) return 1;
  // A round trip tells whether the dictionary's server is still there.
  if (connection_ == nullptr) return 1;
  short clients = 0;
  const int asked = connection_->GetNumClients(clients);
  if (asked == ERR_NXC_DISCONNECT) return 1;
  if (asked < 0) return asked;
  const char* current = server_.StrGet();
  if (name != nullptr && name[0] != '\0' &&
      std::strcmp(name, current != nullptr ? current : "") != 0) {
    return 1;
  }
  return 0;
}
