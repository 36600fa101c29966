// The database handle's operations as far as the root needs them. The
// handle's own work answers ERR_NX_NOT_IMPL until it is built.
#include <new>
#include <string>

#include "inc/nxbase.h"
#include "inc/nxbaseimpl.h"
#include "inc/nxconfig.h"
#include "inc/nxerror.h"
#include "inc/nxroot.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "inc/tools/nxhooks.h"
#include "nxcore/inc/nxadmin.h"

namespace {
const char kLocal[] = "LOCAL";

const NxString& Empty() { return NxString::EmptyString(); }

const char kNixoStorage[] = "NIXO";
const char kDefaultService[] = "nixo";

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

NxBase* MakeBase() { return new (std::nothrow) NxBase; }
NxClassDict* MakeDictionary() { return new (std::nothrow) NxClassDict; }
NxMasterDict* MakeMasterDict() { return new (std::nothrow) NxMasterDict; }
NxWorkspace* MakeWorkspace(NxBase* parent) { return new (std::nothrow) NxWorkspace(parent); }

}  // namespace

NxBaseMaker g_baseMaker = {MakeBase, MakeDictionary, MakeMasterDict, MakeWorkspace};

NxBaseMaker NxSetBaseMaker(const NxBaseMaker& maker) {
  NxBaseMaker previous = g_baseMaker;
  g_baseMaker.makeBase = maker.makeBase ? maker.makeBase : MakeBase;
  g_baseMaker.makeDictionary = maker.makeDictionary ? maker.makeDictionary : MakeDictionary;
  g_baseMaker.makeMasterDict = maker.makeMasterDict ? maker.makeMasterDict : MakeMasterDict;
  g_baseMaker.makeWorkspace = maker.makeWorkspace ? maker.makeWorkspace : MakeWorkspace;
  return previous;
}

NxBase::NxBase() = default;
NxBase::~NxBase() { delete transactionResources_; }
int NxBase::Connect(const NxString&) { return ERR_NX_NOT_IMPL; }
int NxBase::Open(const NxString&, unsigned short, NxClassDict*, unsigned short) {
  return ERR_NX_NOT_IMPL;
}
unsigned short NxBase::IsWorkspace() const { return 0; }
unsigned short NxBase::IsDictionary() const { return 0; }
unsigned short NxBase::IsMasterDict() const { return 0; }
NxWorkspace* NxBase::cast2NxWorkspace() { return nullptr; }
NxClassDict* NxBase::cast2NxClassDict() { return nullptr; }
NxClassDict* NxBase::GetDictionary() const { return nullptr; }
int NxBase::Disconnect() { return ERR_NX_NOT_IMPL; }
NxBaseState NxBase::GetState() const { return NxINITIALIZED; }
int NxBase::GetLinkCount() const { return 0; }
int NxBase::IncrementLinkCount() { return ERR_NX_NOT_IMPL; }
int NxBase::DecrementLinkCount() { return ERR_NX_NOT_IMPL; }
const NxString& NxBase::GetLogicalName() const { return Empty(); }
const NxString& NxBase::GetPhysicalName() const { return Empty(); }
const NxString& NxBase::GetDbName() const { return Empty(); }
const NxString& NxBase::GetServer() const { return Empty(); }
NxCommMode NxBase::GetCommMode() const { return NxCM_NONE; }
int NxBase::DeleteUnusedChildren(short& count) {
  count = 0;
  return ERR_NX_NOT_IMPL;
}
NxBaseImpl* NxBase::GetBaseImpl() const { return nullptr; }
const NxString& NxBase::GetPhysicalServer() const { return Empty(); }
const NxString& NxBase::GetPhysicalDictName() const { return Empty(); }
const NxString& NxBase::GetLogicalDictName() const { return Empty(); }
const NxString& NxBase::GetDictName() const { return Empty(); }
NxDateTime NxBase::GetDictTimestamp() const { return NxDateTime(0, 0, 0, 0, 0, 0); }
const NxString& NxBase::GetClientName() const { return Empty(); }
u32 NxBase::GetDBid() const { return 0xFFFFFFFFu; }
unsigned short NxBase::GetOpenMode() const { return openMode_; }
void NxBase::SetOpenMode(unsigned short mode) { openMode_ = mode; }
unsigned short NxBase::GetRunningMode() const { return runningMode_; }
void NxBase::SetRunningMode(unsigned short bits) { runningMode_ |= bits; }
void NxBase::ResetRunningMode(unsigned short bits) {
  runningMode_ = static_cast<unsigned short>(runningMode_ & ~bits);
}
NxString NxBase::GetHostName() const {
  char name[256] = {};
  (void)NxGetHostname(name, static_cast<int>(sizeof(name)));  // always 0
  name[sizeof(name) - 1] = '\0';
  return NxString(name);
}
int NxBase::UpdateTypeMgrVersion(u32) { return 0; }
NxTransactionResource* NxBase::CurrentTransactionResource() const { return nullptr; }
NxTransactionResource* NxBase::GetTransactionResource(u32 index) const {
  NxTransactionResource* resource = nullptr;
  if (transactionResources_ == nullptr) return nullptr;
  return transactionResources_->GetTransaction(index, resource) == 0 ? resource : nullptr;
}
int NxBase::AddTransactionResource(NxTransactionResource* resource) {
  if (transactionResources_ == nullptr) {
    transactionResources_ = new (std::nothrow) NxTransactionResourceList();
    if (transactionResources_ == nullptr) return ERR_NX_MEMORY;
  }
  return transactionResources_->Add(resource);
}
int NxBase::RemoveTransactionResource(NxTransactionResource* resource) {
  return transactionResources_ != nullptr ? transactionResources_->Remove(resource) : 0;
}
const NxLockSpec* NxBase::GetDefaultLock() const { return nullptr; }
int NxBase::_BeginTransaction() { return ERR_NX_NOT_IMPL; }
int NxBase::_CommitTransaction() { return ERR_NX_NOT_IMPL; }
int NxBase::_AbortTransaction() { return ERR_NX_NOT_IMPL; }
NxExcMgr* NxBase::GetExcMgr(u16 useTransaction) const {
  NxTransactionResource* current = useTransaction != 0 ? CurrentTransactionResource() : nullptr;
  NxExcMgr* own = current != nullptr ? current->GetExcMgr() : nullptr;
  return own != nullptr ? own : GetThisExcMgr();
}
const NxWatchSpec* NxBase::GetDefaultWatch() const { return nullptr; }
NxTypeMgr* NxBase::GetTypeMgr() const { return nullptr; }
TransactionManager* NxBase::InternalTransaction() const { return nullptr; }
int NxBase::GetDatabaseId(NxBase* other, short& id, u16) {
  id = 0;
  if (other == nullptr || other == this) return 0;
  return ERR_NX_NOT_IMPL;
}
int NxBase::GetDBVersion(u32& first, u32& second) const {
  first = 0;
  second = 0;
  if (admin_ == nullptr) return ERR_NX_NOT_OPENED;
  admin_->GetDBVersion(first, second);
  return 0;
}
NxRoot** NxBase::NIXO() { return &pNIXO; }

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
    if (ServerSectionKey(logical, "name", mapped)) physical = mapped;
    qualified = physical;
  }
  if (physical.empty()) {
    physical = kLocal;
    qualified = kLocal;
  }
  std::string type = kNixoStorage;
  std::string hostText = physical;
  size_t sep = physical.find('$');
  if (sep == std::string::npos) sep = physical.find('@');
  if (sep != std::string::npos) {
    type = physical.substr(0, sep);
    hostText = physical.substr(sep + 1);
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
    if (type == kNixoStorage) {
      if (!afterColon.empty() && afterColon[0] == '_') {
        // An underscore service names a port relative to the transport's
        // base port; the whole given string is then the server's identity.
        qualified = given;
        serviceText = afterColon;
      } else {
        std::string configured;
        if (!ServerSectionKey(logical, "service", configured) &&
            !ServerSectionKey(physical, "service", configured) &&
            !GlobalKey("service", configured)) {
          configured = afterColon;
        }
        if (!configured.empty()) {
          qualified += ":" + configured;
          serviceText = configured;
        }
      }
    }
  }
  storageType = type.c_str();
  logicalServer = logical.c_str();
  physicalServer = physical.c_str();
  host = hostText.c_str();
  service = serviceText.c_str();
  qualifiedServer = qualified.c_str();
  return 0;
}

int _NxBaseMapLogicalToPhysical(const NxString& name, NxString& physical, NxString& service,
                                NxCommMode, int, const NxString&) {
  physical = name;
  service = Empty();
  return 0;
}

