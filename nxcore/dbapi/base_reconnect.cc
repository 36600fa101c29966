// Reconnecting a client base: the base moves to a restarted or another
// server without the application closing it. What it had (buckets,
// transaction resources, objects in memory) lives on through a reconnect
// context; a check base first makes sure the target holds the same
// database in a state not older than the base's.
#include <memory>
#include <new>
#include <string>

#include "inc/nxbase.h"
#include "inc/nxbaseimpl.h"
#include "inc/nxcallbackmgr.h"
#include "inc/nxerror.h"
#include "inc/nxexcept.h"
#include "inc/nxinit.h"
#include "inc/nxreconnect.h"
#include "inc/nxroot.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxmgr.h"

namespace {

const char* Text(const NxString& text) {
  const char* chars = text.StrGet();
  return chars != nullptr ? chars : "";
}

NxBaseReConnectContext* KeptContext(const NxBase& base) {
  NxBaseImpl* impl = base.GetBaseImpl();
  return impl != nullptr ? impl->reConnectContext : nullptr;
}

}  // namespace

int NxBase::Reconnect(const NxString& server) { return baseReConnect(server, nullptr); }

int NxBase::baseReConnect(const NxString& server, NxBaseReConnectContext* context) {
  if (pNIXO == nullptr) return ERR_NX_NOT_INITIALIZED;
  // No events while the base moves: the receiver in place now goes with
  // the old connection, the reopen's receiver starts delivering by itself.
  NxExcept* receiver = except_;
  if (receiver != nullptr) (void)receiver->DisableFurtherEvents();
  int rc = 0;
  {
    MTXChecker guard("NxBase::ReConnect", NxMTX_EXCLUSIVE, this);
    NxBaseReConnectContext* kept = KeptContext(*this);
    if (kept == nullptr && state_ != NxOPENED) {
      rc = ERR_NX_NOT_OPENED;
    } else if (kept == nullptr && commMode_ != NxCM_CLIENT) {
      rc = ERR_NX_ILLEGAL_USAGE;
    } else if (IsMasterDict() != 0) {
      rc = ERR_NX_UNAVAILABLE_AT_MASTERDICT;
    } else {
      const NxString target = server.IsEmpty() ? NxString(GetReconnectServer()) : server;
      NxClassDict* dict = state_ == NxOPENED ? GetDictionary()
                          : kept != nullptr  ? kept->dictionary
                                             : nullptr;
      if (IsDictionary() != 0) {
        rc = cast2NxClassDict()->Reconnect(target);
        if (rc > 0) rc = 0;
      } else if (dict == nullptr) {
        rc = ERR_NX_ILLEGAL_USE;
      } else {
        int required = dict->ReconnectRequired(target);
        if (required > 0) {
          SetMgrReConnectState(1);
          const int moved = dict->Reconnect(target);
          SetMgrReConnectState(0);
          required = moved < 0 ? moved : 1;
        }
        if (required < 0) {
          rc = required;
        } else {
          rc = ReConnectBase(target, context);
          if (rc > 0 && required > 0) rc = 0;
        }
      }
    }
  }
  if (receiver != nullptr && receiver == except_) (void)receiver->EnableFurtherEvents();
  return rc;
}

int NxBase::ReConnectBase(const NxString& server, NxBaseReConnectContext* context) {
  SetMgrReConnectState(1);
  SetLastBaseError(0);
  const int rc = _ReConnectBase(server, context);
  SetMgrReConnectState(0);
  if (rc >= 0) SetLastBaseError(0);
  return rc;
}

int NxBase::_ReConnectBase(const NxString& server, NxBaseReConnectContext* given) {
  NxBaseReConnectContext* context = nullptr;
  bool callers = false;
  bool checkFailed = false;
  int warning = 0;
  int rc = 0;
  std::unique_ptr<NxBase> check;
  if (NxBaseReConnectContext* kept = KeptContext(*this)) {
    // An earlier try passed the check: it goes on without a new one.
    if (given != nullptr && given != kept) return ERR_NX_ILLEGAL_USAGE;
    callers = given == kept || (kept->state & 2u) == 0;
    context = kept;
    (void)context->ReUse();
  } else {
    callers = given != nullptr;
    context = given != nullptr ? given : new (std::nothrow) NxBaseReConnectContext(this);
    if (context == nullptr) return ERR_NX_MEMORY;
    // A dictionary is checked by a dictionary handle of the same parent
    // and factory use.
    const bool dictionary = IsDictionary() != 0;
    if (dictionary) {
      check.reset(new (std::nothrow) NxClassDict());
    } else {
      check.reset(new (std::nothrow) NxBase());
    }
    rc = check != nullptr ? context->Init() : ERR_NX_MEMORY;
    if (rc >= 0) {
      const std::string name = dictionary ? "check4ReConnect+" + std::string(Text(logicalName_))
                                          : "check4ReConnect-" + std::string(Text(dbName_));
      check->SetClientName(NxString(name.c_str()));
      rc = check->Connect(server);
    }
    if (rc >= 0) {
      rc = dictionary ? check->cast2NxClassDict()->Open(logicalName_, NxOPEN_READ,
                                                        cast2NxClassDict()->GetParentDict(),
                                                        cast2NxClassDict()->GetUsesFactory())
                      : check->Open(dbName_, NxOPEN_READ, context->dictionary,
                                    openDictWithFactory_);
    }
    if (rc >= 0) rc = context->checkStamps(check.get());
    if (rc < 0) {
      checkFailed = true;
    } else {
      warning = rc;
      // Watches of the base end with its old connection: the objects are
      // registered with the new server again, their watches are not.
      if (NxCallbackMgr* watches = GetWatches()) (void)watches->Forget(this);
      rc = context->Collect();
      if (rc < 0) {
        checkFailed = true;  // nothing of the base moved yet
      } else if (warning == 0) {
        warning = rc;
      }
    }
  }
  if (rc >= 0) {
    rc = CloseOpenBase(server, IsDictionary() != 0 ? nullptr : context->dictionary, context);
    if (rc > 0 && warning == 0) warning = rc;
    if (rc >= 0) {
      rc = context->ReInstall();
      if (rc > 0 && warning == 0) warning = rc;
    }
  }
  if (rc >= 0 || checkFailed || rc == ERR_NX_FAILOVER_REGISTER_OBJECTS) {
    if (!callers) delete context;
    if (rc >= 0) rc = warning;
  } else {
    // The target was right but the reopen failed: what was saved waits for
    // the next try on this server.
    (void)context->CollectUserTransactionResources(0);
    (void)context->SafeForNextTry(callers ? 0 : 1, server);
  }
  if (check != nullptr) {
    if (check->GetState() == NxOPENED) (void)check->Close();
    if (check->GetState() != NxINITIALIZED) (void)check->Disconnect();
  }
  return rc;
}

int NxBase::CloseOpenBase(const NxString& server, NxClassDict* dict,
                          NxBaseReConnectContext* context) {
  if (IsDictionary() != 0) return cast2NxClassDict()->_ReConnect(server, context);
  const NxString name = dbName_;
  const u16 mode = openMode_;
  const u16 withFactory = openDictWithFactory_;
  if (state_ != NxINITIALIZED) (void)Disconnect();  // the old server may be gone
  int rc = Connect(server);
  if (rc < 0) return rc;
  rc = _Open(name, mode, dict, withFactory, context, nullptr);
  if (rc < 0 && state_ != NxINITIALIZED) (void)Disconnect();
  return rc;
}

void NxBase::SetReconnectServer(const NxString& server) {
  if (state_ == NxOPENED && admin_ != nullptr) {
    (void)admin_->SetReconnectServer(server, 0);  // always 0
  } else if (NxBaseReConnectContext* kept = KeptContext(*this)) {
    kept->reconnectServer = server;
  }
}

const NxString& NxBase::GetReconnectServer() const {
  if (state_ == NxOPENED && admin_ != nullptr) return admin_->GetReconnectServer();
  if (NxBaseReConnectContext* kept = KeptContext(*this)) return kept->reconnectServer;
  return NxString::EmptyString();
}

void NxBase::SetMgrReConnectState(u16 on) {
  if (nxMgr_ != nullptr) nxMgr_->SetReConnectingState(on);
}
