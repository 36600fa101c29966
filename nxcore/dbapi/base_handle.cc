// The database handle: construction, connection, the server-name mapping,
// kinds and accessors, and the makers the root makes its bases with.
#include <cstring>
#include <new>
#include <string>

#include "inc/nxbase.h"
#include "inc/nxadmprops.h"
#include "inc/nxbaseimpl.h"
#include "inc/nxbasedirectory.h"
#include "inc/nxconfig.h"
#include "inc/nxcomfac.h"
#include "inc/nxcrmgr.h"
#include "inc/nxerror.h"
#include "inc/nxerrordetails.h"
#include "inc/nxexcept.h"
#include "inc/nxrwmutex.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtypmgr.h"
#include "inc/nxroot.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "inc/tools/nxhooks.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxmgr.h"
#include "storage/file_transaction.h"
#include "nxcore/inc/nxrwtmutex.h"

namespace {
// Exact, case-sensitive name that selects local mode. _NxBaseMapServerToPhysical puts it in for a
// server name with nothing before the colon, and a configured "name" entry may also resolve to it.
const char kLocal[] = "LOCAL";

const NxString& Empty() { return NxString::EmptyString(); }

// Assumed when a server name has no storage prefix, and what GetStorageType answers while the base
// has no connection factory.
const char kNixoStorage[] = "NIXO";
const char kDefaultService[] = "nixo";
// The root's default client name; a base of that name takes a configured one.
const char kDefaultClientName[] = "client";

// Null both before the root exists and when the root has no configuration, so callers need only
// this one test.
NxConfig* RootConfig() { return pNIXO != nullptr ? pNIXO->config : nullptr; }

// The key in the section of `name` under "servers"; false when absent.
bool ServerSectionKey(const std::string& name, const char* key, std::string& value) {
  NxConfig* config = RootConfig();
  if (config == nullptr || name.empty()) return false;
  const std::string path[] = {"servers", name, ""};
  return config->Get(std::string(key), value, path) == 0;
}

bool GlobalKey(const char* key, std::string& value) {
  NxConfig* config = RootConfig();
  return config != nullptr &&
         config->Get(std::string(key), value, static_cast<const std::string*>(nullptr)) == 0;
}

// The four default makers answer null when memory for the object runs out, instead of throwing.
NxBase* MakeBase() { return new (std::nothrow) NxBase; }
NxClassDict* MakeDictionary() { return new (std::nothrow) NxClassDict; }
NxMasterDict* MakeMasterDict() { return new (std::nothrow) NxMasterDict; }
NxWorkspace* MakeWorkspace(NxBase* parent) { return new (std::nothrow) NxWorkspace(parent); }

}  // namespace

NxBaseMaker g_baseMaker = {MakeBase, MakeDictionary, MakeMasterDict, MakeWorkspace};

// A null member selects the default maker, not the one installed before: passing only makeBase
// resets the other three. The table therefore has no null function, and the returned copy lets the
// caller put the earlier makers back.
NxBaseMaker NxSetBaseMaker(const NxBaseMaker& maker) {
  NxBaseMaker previous = g_baseMaker;
  g_baseMaker.makeBase = maker.makeBase ? maker.makeBase : MakeBase;
  g_baseMaker.makeDictionary = maker.makeDictionary ? maker.makeDictionary : MakeDictionary;
  g_baseMaker.makeMasterDict = maker.makeMasterDict ? maker.makeMasterDict : MakeMasterDict;
  g_baseMaker.makeWorkspace = maker.makeWorkspace ? maker.makeWorkspace : MakeWorkspace;
  return previous;
}

// ---------------------------------------------------------------------------
// Construction.

namespace {

// The grow step of the directory's lists.
constexpr int kBaseDirectoryGrow = 10;

// The base's own thread manager follows the root's: its level (none where
// the root has one section for everything), disable mask and, with
// less-exclusive commits, a transaction-aware reader/writer mutex.
NxThreadMgr* MakeThreadMgr(NxBase* base) {
  // Without a root there is no level, mask or commit mode to follow, so the manager gets the none
  // level, mask 0 and no reader/writer mutex.
  NxThreadMgr* root = NxRoot::ThreadMgr();
  if (root == nullptr) {
    return new (std::nothrow) NxThreadMgr(base, NxThreadMgr::GetNoneCS(), 0, nullptr);
  }
  const unsigned level =
      root->HasOneCS() ? NxThreadMgr::GetNoneCS() : root->GetConcurrencyLevel();
  // Stays null without less-exclusive commits; Connect tests for that before it uses the mutex.
  NxRW_Mutex* mutex = nullptr;
  if (root->HasLessExclusiveCommit()) {
    int rc = 0;
    mutex = NxRW_Mutex::MakeT(&rc);
  }
  return new (std::nothrow) NxThreadMgr(base, level, root->GetDisableMask(), mutex);
}

}  // namespace

// The owned parts are allocated without throwing, so a pointer may be null after construction.
// That is why code such as Connect and UpdateTypeMgrVersion tests impl_ or typeMgr_ before using
// it.
NxBase::NxBase()
    : ownThreadMgr_(MakeThreadMgr(this)),
      typeMgr_(new (std::nothrow) NxTypeMgr(5)),
      impl_(new (std::nothrow) NxBaseImpl(this)),
      clientId_(new (std::nothrow) NxClientId()),
      baseDirectory_(new (std::nothrow) NxBaseDirectory(this, kBaseDirectoryGrow)) {
  // threadMgr_ is the manager in use and ownThreadMgr_ the one the destructor deletes. They start
  // as the same object, and deleting through the second alone frees it once.
  threadMgr_ = ownThreadMgr_;
}

NxBase::~NxBase() {
  // Must come before the deletes below: Disconnect still takes the base's guard and clears a flag
  // in impl_.
  if (state_ != NxINITIALIZED) (void)Disconnect();  // the base goes either way
  // A base whose close did not take it out of the root's list must not stay
  // there once it is gone. The list is read under the root's section: other
  // threads open bases meanwhile.
  if (pNIXO != nullptr) {
    NxRootSection section("NxBase::~NxBase");
    if (pNIXO->openBases.Find(this) != nullptr) (void)pNIXO->RemoveBase(this);
  }
  // The exchange hands the pointer to one caller only, so the transaction cannot be deleted twice
  // through this member.
  delete defaultTransaction_.exchange(nullptr, std::memory_order_acq_rel);
  delete impl_;
  delete typeMgr_;
  delete ownThreadMgr_;
  delete children_;
  delete clientId_;
  delete transactionResources_;
  delete baseDirectory_;
  delete internalTransaction_;
  delete ownNxMgr_;
  DropOwnRegistry();
}

// ---------------------------------------------------------------------------
// Connection.

int NxBase::Connect(const NxString& server) {
  // Resolves the server name, then either sets up a local base or opens a client connection. The
  // state becomes NxCONNECTED only after that succeeds, so a failed ConnectClient leaves the base
  // unconnected, though server_ and physicalServer_ already hold the new names.
  if (pNIXO == nullptr) return ERR_NX_NOT_INITIALIZED;
  MTXChecker guard("NxBase::Connect", NxMTX_EXCLUSIVE, this);
  if (state_ == NxCONNECTED) return ERR_NX_IS_CONNECTED;
  if (state_ == NxOPENED) return ERR_NX_IS_OPENED;
  // Details left on this thread by an earlier call would otherwise appear to belong to an error
  // from this one.
  if (NxErrorDetails* details = NxErrorDetails::GetTLSErrorDetails(nullptr, 0)) details->Clear();
  if (clientName_.IsEmpty()) clientName_ = pNIXO->defaultClientName.c_str();

  NxCommMode mode = NxCM_NONE;
  NxString storageType, host, service;
  NxBaseImpl* impl = GetBaseImpl();
  NxString qualified;
  (void)_NxBaseMapServerToPhysical(server, mode, storageType, server_, physicalServer_, host,
                                   service, qualified);
  // Kept for GetQualifiedPhysicalServer, which reads it back from here.
  if (impl != nullptr) impl->serverString = qualified;
  commMode_ = mode;
  if (mode == NxCM_LOCAL) {
    SetOwnExcept(new (std::nothrow) NxLocalExcept(this));
  } else {
    const int rc = ConnectClient(storageType, host, service);
    if (rc != 0) return rc;
  }
  // Set before the secure start because the failure path relies on it: Disconnect on a base still
  // in NxINITIALIZED returns ERR_NX_NOT_CONNECTED and would release nothing.
  state_ = NxCONNECTED;
  if (impl != nullptr && (impl->flags & kSecureAtConnect) != 0) {
    const int rc = StartSecureCommunication(NxString(), NxString(), nullptr);
    // Only negative codes fail here; a positive one leaves the base connected and Connect returns
    // 0.
    if (rc < 0) {
      guard.End();  // Disconnect takes the guard itself
      (void)Disconnect();
      return rc;
    }
  }
  if (threadMgr_ != nullptr && threadMgr_->GetRWMutex() != nullptr) {
    (void)threadMgr_->GetRWMutex()->SetUseWithoutTransaction();
  }
  return 0;
}

// Needs server_ and physicalServer_ already set, since the settings are looked up under those
// names. Every failure goes through DropClientObjects, which also discards a factory that was
// there before the call and sets the mode back to NxCM_NONE.
int NxBase::ConnectClient(const NxString& storageType, const NxString& host,
                          const NxString& service) {
  int rc = 0;
  if (connectionFactory_ == nullptr) {
    connectionFactory_ = NxClientFactoryLoader::LoadFactory(storageType, rc);
    if (rc != 0 || connectionFactory_ == nullptr) {
      // A loader that reports 0 but gives no factory must still count as a failure, or Connect
      // would mark the base connected.
      if (rc == 0) rc = ERR_NX_COULD_NOT_GET_ENTRY;
      DropClientObjects();
      return rc;
    }
  }
  if (std::strcmp(clientName_.StrGet(), kDefaultClientName) == 0) {
    (void)ConnectionSetting("clientName", clientName_);
  }
  // The values set here and below are starting values. The lookup results are ignored, so a
  // missing setting does not fail the connection.
  NxString protocol = "tcp";
  (void)ConnectionSetting("protocol", protocol);
  int timeOut = -9999;
  (void)ConnectionSetting("timeOut", timeOut);
  unsigned short useCheckSums = 0;
  (void)ConnectionSetting("useCheckSums", useCheckSums);

  connection_ = connectionFactory_->MakeBaseConnection(this);
  if (connection_ == nullptr) {
    DropClientObjects();
    return ERR_NX_MEMORY;
  }
  // The connection takes writable texts; they live for the call only.
  std::string hostText = host.StrGet();
  std::string serviceText = service.StrGet();
  std::string protocolText = protocol.StrGet();
  rc = connection_->Connect(clientName_, hostText.data(), serviceText.data(), protocolText.data(),
                            timeOut, useCheckSums);
  if (rc != 0) {
    DropClientObjects();
    return rc;
  }
  // Made only once the connection stands, so the failure paths above have no receiver to take
  // back.
  SetOwnExcept(connectionFactory_->MakeExcept(this));
  return 0;
}

// Looks under the logical server name, then the physical one, then among the global settings; the
// first hit wins. For "sales" mapped to "host1", an entry under servers/sales beats one under
// servers/host1. Returns 0 when found.
template <class T>
int NxBase::ConnectionSetting(const char* key, T& value) const {
  NxConfig* config = RootConfig();
  if (config == nullptr) return ERR_NX_CFG_NOT_FOUND;
  const NxString keyText(key);
  for (const NxString* name : {&server_, &physicalServer_}) {
    if (name->IsEmpty()) continue;
    const NxString path[] = {"servers", *name, ""};
    if (config->Get(keyText, value, path) == 0) return 0;
  }
  const NxString global[] = {""};
  return config->Get(keyText, value, global);
}

// Deletes the connection before the factory that made it. The pointers are nulled so that the next
// Connect loads a new factory and no later delete meets them again.
void NxBase::DropClientObjects() {
  delete connection_;
  connection_ = nullptr;
  delete connectionFactory_;
  connectionFactory_ = nullptr;
  commMode_ = NxCM_NONE;
}

// Takes ownership of the receiver and makes it the active one; null removes both. Do not pass the
// receiver already owned: it is deleted first, and both pointers would then refer to a dead
// object.
void NxBase::SetOwnExcept(NxExcept* receiver) {
  delete ownExcept_;
  ownExcept_ = receiver;
  except_ = receiver;
}

// Installs a receiver that the caller keeps owning. The base's own receiver is deleted unless it
// is the one passed, so passing null also drops it.
void NxBase::SetExcept(NxExcept* receiver) {
  if (receiver != ownExcept_) {
    delete ownExcept_;
    ownExcept_ = nullptr;
  }
  except_ = receiver;
}

int NxBase::Disconnect() {
  if (state_ == NxOPENED) (void)Close();  // closing may call back into the base
  MTXChecker guard("NxBase::Disconnect", NxMTX_EXCLUSIVE, this);
  // Tested under the guard, so of two threads disconnecting at once the second gets this error and
  // releases nothing twice.
  if (state_ == NxINITIALIZED) return ERR_NX_NOT_CONNECTED;
  state_ = NxINITIALIZED;
  delete connection_;  // ends the server connection
  connection_ = nullptr;
  // On a client or server base the receiver came from the factory, so it goes before the factory
  // does.
  SetOwnExcept(nullptr);
  except_ = nullptr;
  delete connectionFactory_;
  connectionFactory_ = nullptr;
  DropOwnRegistry();
  commMode_ = NxCM_NONE;
  // server_ is not cleared, so GetServer still answers the last logical name after a disconnect.
  physicalServer_ = Empty();
  // The request for a secure start ends with the connection; a later Connect starts securely only
  // if the flag is set again.
  if (NxBaseImpl* impl = GetBaseImpl()) impl->flags &= ~kSecureAtConnect;
  return 0;
}

// ---------------------------------------------------------------------------
// Server mode.

namespace {

// While either function in it is null, PrepareServe answers ERR_NX_NOT_IMPL.
NxServeMaker g_serveMaker;

}  // namespace

// Unlike NxSetBaseMaker this fills in no defaults: a table with null functions switches server
// mode off. The returned table allows the earlier one to be restored.
NxServeMaker NxSetServeMaker(const NxServeMaker& maker) {
  const NxServeMaker previous = g_serveMaker;
  g_serveMaker = maker;
  return previous;
}

void NxBase::DropOwnRegistry() {
  if (ownCrMgr_ == nullptr) return;
  // crMgr_ may point to a registry the base does not own; it is cleared only when it would be left
  // pointing at the one deleted here.
  if (crMgr_ == ownCrMgr_) crMgr_ = nullptr;
  delete ownCrMgr_;
  ownCrMgr_ = nullptr;
}

// Puts the base into server mode without contacting any server. The factory and registry are both
// obtained before a member changes, so a failure leaves the base as it was.
int NxBase::PrepareServe(NxString& serverName) {
  MTXChecker guard("NxBase::PrepareServe", NxMTX_EXCLUSIVE, this);
  if (state_ == NxCONNECTED) return ERR_NX_IS_CONNECTED;
  if (state_ == NxOPENED || state_ == NxOPENED_HIDDEN) return ERR_NX_IS_OPENED;
  if (g_serveMaker.makeFactory == nullptr || g_serveMaker.makeRegistry == nullptr) {
    return ERR_NX_NOT_IMPL;
  }
  NxConnectionFactory* factory = connectionFactory_;
  if (factory == nullptr) factory = g_serveMaker.makeFactory();
  // Without a factory no registry is made, so the one null test below covers both failures.
  NxCRMgr* registry = factory != nullptr ? g_serveMaker.makeRegistry(this) : nullptr;
  if (registry == nullptr) {
    // Deletes only a factory made in this call; one the base already held stays with it.
    if (factory != connectionFactory_) delete factory;
    return ERR_NX_MEMORY;
  }
  server_ = serverName;
  connectionFactory_ = factory;
  // Must precede the assignment to ownCrMgr_, which would otherwise lose the earlier registry.
  DropOwnRegistry();
  ownCrMgr_ = registry;
  crMgr_ = registry;
  delete connection_;
  connection_ = factory->MakeBaseConnection(this);  // a server's factory makes none
  // The server's receiver turns the base's events into event jobs.
  SetOwnExcept(factory->MakeExcept(this));
  commMode_ = NxCM_SERVER;
  state_ = NxCONNECTED;
  return 0;
}

// Disconnect is the same end: it closes an open base, drops the
// connection, the factory and the registry, and answers
// ERR_NX_NOT_CONNECTED for a base that was not connected.
int NxBase::TerminateServe() { return Disconnect(); }

// ---------------------------------------------------------------------------
// Kinds and accessors.

unsigned short NxBase::IsWorkspace() const {
  // Answers 0 while there is no administration, so a base is recognised as a workspace only once
  // admin_ is set.
  return admin_ != nullptr && (admin_->GetDBProperties() & NxADM_DBPROPS_WORKSPACE) != 0;
}
unsigned short NxBase::IsDictionary() const { return 0; }
unsigned short NxBase::IsMasterDict() const { return 0; }
NxWorkspace* NxBase::cast2NxWorkspace() { return nullptr; }
NxClassDict* NxBase::cast2NxClassDict() { return nullptr; }
NxMasterDict* NxBase::cast2NxMasterDict() { return nullptr; }
NxClassDict* NxBase::GetDictionary() const {
  return admin_ != nullptr ? admin_->GetDictionaryPtr() : nullptr;
}
// Callers read this without the guard. The acquire load means that whoever sees NxCONNECTED also
// sees what Connect wrote before it, such as commMode_.
NxBaseState NxBase::GetState() const { return state_.load(std::memory_order_acquire); }
int NxBase::GetLinkCount() const { return static_cast<int>(linkCount_); }
int NxBase::IncrementLinkCount() { return static_cast<int>(++linkCount_); }
int NxBase::DecrementLinkCount() {
  // Stops at zero: a surplus decrement returns 0 and does not wrap or go negative.
  if (linkCount_ > 0) --linkCount_;
  return static_cast<int>(linkCount_);
}
const NxString& NxBase::GetLogicalName() const { return logicalName_; }
const NxString& NxBase::GetPhysicalName() const { return physicalName_; }
const NxString& NxBase::GetDbName() const { return dbName_; }
const NxString& NxBase::GetServer() const { return server_; }
NxCommMode NxBase::GetCommMode() const { return commMode_; }
NxBaseImpl* NxBase::GetBaseImpl() const { return impl_; }
const NxString& NxBase::GetPhysicalServer() const { return physicalServer_; }
const NxString& NxBase::GetPhysicalDictName() const { return physicalDictName_; }
const NxString& NxBase::GetLogicalDictName() const { return logicalDictName_; }
const NxString& NxBase::GetDictName() const { return dictName_; }
NxDateTime NxBase::GetDictTimestamp() const { return dictTimestamp_; }
const NxString& NxBase::GetClientName() const { return clientName_; }
// Going through i32 keeps the sign, so an id of -1 comes out as 4294967295.
u32 NxBase::GetDBid() const { return static_cast<u32>(static_cast<i32>(dbId_)); }
const NxString& NxBase::GetQualifiedPhysicalServer() const {
  NxBaseImpl* impl = GetBaseImpl();
  return impl != nullptr ? impl->serverString : Empty();
}
void NxBase::GetStorageType(NxString& type) const {
  if (connectionFactory_ != nullptr) {
    connectionFactory_->GetStorageType(type);
  } else {
    type = kNixoStorage;
  }
}
const NxClientId& NxBase::GetClientId() const { return *clientId_; }
NxClientId& NxBase::GetNonConstClientId() { return *clientId_; }
void NxBase::SetDictNameAll(const NxString& dictName, const NxString& logicalDictName,
                            const NxString& physicalDictName) {
  dictName_ = dictName;
  logicalDictName_ = logicalDictName;
  physicalDictName_ = physicalDictName;
}
int NxBase::MapName(const NxString&, const NxString&, NxString&) { return ERR_NX_DISCONTINUED; }
unsigned short NxBase::GetOpenMode() const { return openMode_; }
void NxBase::SetOpenMode(unsigned short mode) {
  // Leaving exclusive-writer mode on a server base is reported to the local administration first,
  // while openMode_ still holds the old mode it needs. With no administration, or another kind,
  // the cast gives null and only the member changes.
  if (openMode_ == NxOPEN_EXCLUSIVE_WRITER && mode != openMode_ && commMode_ == NxCM_SERVER) {
    if (auto* local = dynamic_cast<NxLocalAdmin*>(admin_)) {
      (void)local->DegradeOpenMode(openMode_, mode);  // always 0
    }
  }
  openMode_ = mode;
}
int NxBase::ChangeOpenMode(u16 mode) {
  // Only an open client base can ask its server for another mode; otherwise nothing is sent.
  if (commMode_ != NxCM_CLIENT || state_ != NxOPENED || connection_ == nullptr) {
    return ERR_NX_NO_ACCESS;
  }
  const int rc = connection_->ChangeOpenMode(dbId_, mode);
  // The server receives the mode whole, but bit 0x0400 is not remembered: 0x0402 is stored as
  // 0x0002. A negative result leaves the old mode in place.
  if (rc >= 0) openMode_ = static_cast<u16>(mode & ~0x0400u);
  return rc;
}
unsigned short NxBase::GetRunningMode() const {
  return runningMode_.load(std::memory_order_relaxed);
}
void NxBase::SetRunningMode(unsigned short bits) {
  // One atomic step, so threads setting different bits do not lose each other's. The relaxed order
  // makes no promise about other data.
  runningMode_.fetch_or(bits, std::memory_order_relaxed);
}
void NxBase::ResetRunningMode(unsigned short bits) {
  // Clears only the given bits: 0x0004 becomes the mask 0xFFFB.
  runningMode_.fetch_and(static_cast<unsigned short>(~bits), std::memory_order_relaxed);
}
NxString NxBase::GetHostName() const {
  char name[256] = {};
  (void)NxGetHostname(name, static_cast<int>(sizeof(name)));  // always 0
  // Guarantees a terminated text even if the host name fills the whole buffer.
  name[sizeof(name) - 1] = '\0';
  return NxString(name);
}
int NxBase::UpdateTypeMgrVersion(u32 version) {
  // A version 0 tells nothing (an administration that does not know it):
  // the type manager keeps its table rather than fall back to the old one.
  if (version == 0 || typeMgr_ == nullptr) return 0;
  typeMgr_->SetFactory(version);
  return 0;
}
NxTypeMgr* NxBase::GetTypeMgr() const { return typeMgr_; }
int NxBase::GetDBVersion(u32& first, u32& second) const {
  // Cleared before the test, so a caller that ignores ERR_NX_NOT_OPENED reads 0 and 0.
  first = 0;
  second = 0;
  if (admin_ == nullptr) return ERR_NX_NOT_OPENED;
  admin_->GetDBVersion(first, second);
  return 0;
}
NxRoot** NxBase::NIXO() { return &pNIXO; }

// Gives the base exactly one kind and tests it against the mask, which may combine several. The
// order decides overlaps: a base that answers yes to both IsMasterDict and IsDictionary counts as
// a master dictionary only. A null base matches no mask.
int CheckKind(const NxBase* base, int mask) {
  if (base == nullptr) return 0;
  int kind;
  if (base->IsWorkspace()) {
    kind = NxKindWorkspace;
  } else if (base->IsMasterDict()) {
    kind = NxKindMasterDict;
  } else if (base->IsDictionary()) {
    kind = NxKindDictionary;
  } else {
    kind = NxKindDatabase;
  }
  return (kind & mask) != 0;
}

// Splits "name:service", maps the name through the configuration and derives mode, storage type,
// host and service. With nothing configured, "sales:5000" gives client mode, host "sales", service
// "5000" and qualified name "sales:5000". The result is always 0.
int _NxBaseMapServerToPhysical(const NxString& server, NxCommMode& mode, NxString& storageType,
                               NxString& logicalServer, NxString& physicalServer, NxString& host,
                               NxString& service, NxString& qualifiedServer) {
  const std::string given = server.StrGet();
  const size_t colon = given.find(':');
  const std::string afterColon = colon == std::string::npos ? std::string() : given.substr(colon + 1);
  const std::string logical = given.substr(0, colon);
  std::string physical = logical;
  std::string qualified;
  if (!physical.empty()) {
    std::string mapped;
    // Only the physical name changes; the logical one stays as given, so settings under
    // servers/<logical name> are still found.
    if (ServerSectionKey(logical, "name", mapped)) physical = mapped;
    qualified = physical;
  }
  if (physical.empty()) {
    physical = kLocal;
    qualified = kLocal;
  }
  std::string type = kNixoStorage;
  std::string hostText = physical;
  // '@' counts as the separator only when there is no '$' in the name.
  size_t sep = physical.find('$');
  if (sep == std::string::npos) sep = physical.find('@');
  if (sep != std::string::npos) {
    type = physical.substr(0, sep);
    hostText = physical.substr(sep + 1);
    // The default storage prefix is dropped, so "NIXO@LOCAL" still means local mode. Another type
    // keeps its prefix: "ABC$host1" remains the physical and qualified name, while the host is
    // "host1".
    if (type == kNixoStorage) {
      physical = hostText;
      qualified = hostText;
    }
  }
  std::string serviceText;
  if (physical == kLocal) {
    mode = NxCM_LOCAL;
  } else {
    mode = NxCM_CLIENT;
    serviceText = kDefaultService;
    // For other storage types the service stays at the default; neither the configuration nor the
    // text after the colon is used.
    if (type == kNixoStorage) {
      if (!afterColon.empty() && afterColon[0] == '_') {
        // An underscore service names a port relative to the transport's
        // base port; the whole given string is then the server's identity.
        qualified = given;
        serviceText = afterColon;
      } else {
        std::string configured;
        // The first hit wins: the logical name's section, the physical name's, then the global
        // key. The service in the given name comes last, so with a global service of 6000,
        // "host1:5000" yields service "6000" and qualified name "host1:6000".
        if (!ServerSectionKey(logical, "service", configured) &&
            !ServerSectionKey(physical, "service", configured) &&
            !GlobalKey("service", configured)) {
          configured = afterColon;
        }
        // With no service from any source the default one is used, and the qualified name carries
        // none.
        if (!configured.empty()) {
          qualified += ":" + configured;
          serviceText = configured;
        }
      }
    }
  }
  // The results are written only now, and the input was copied at the start, so `server` may be
  // the same object as an output, for example the base's own server_.
  storageType = type.c_str();
  logicalServer = logical.c_str();
  physicalServer = physical.c_str();
  host = hostText.c_str();
  service = serviceText.c_str();
  qualifiedServer = qualified.c_str();
  return 0;
}

