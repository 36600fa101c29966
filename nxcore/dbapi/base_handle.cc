// The database handle's operations as far as the root needs them. The
// handle's own work answers ERR_NX_NOT_IMPL until it is built.
#include <new>

#include "inc/nxbase.h"
#include "inc/nxbaseimpl.h"
#include "inc/nxerror.h"
#include "inc/nxroot.h"
#include "inc/nxtransaction.h"
#include "inc/nxtransres.h"
#include "inc/tools/nxhooks.h"
#include "nxcore/inc/nxadmin.h"

namespace {
const std::string kEmpty;
const char kLocal[] = "LOCAL";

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
int NxBase::Connect(const std::string&) { return ERR_NX_NOT_IMPL; }
int NxBase::Open(const std::string&, unsigned short, NxClassDict*, unsigned short) {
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
const std::string& NxBase::GetLogicalName() const { return kEmpty; }
const std::string& NxBase::GetPhysicalName() const { return kEmpty; }
const std::string& NxBase::GetDbName() const { return kEmpty; }
const std::string& NxBase::GetServer() const { return kEmpty; }
NxCommMode NxBase::GetCommMode() const { return NxCM_NONE; }
int NxBase::DeleteUnusedChildren(short& count) {
  count = 0;
  return ERR_NX_NOT_IMPL;
}
NxBaseImpl* NxBase::GetBaseImpl() const { return nullptr; }
const std::string& NxBase::GetPhysicalServer() const { return kEmpty; }
const std::string& NxBase::GetPhysicalDictName() const { return kEmpty; }
const std::string& NxBase::GetLogicalDictName() const { return kEmpty; }
const std::string& NxBase::GetDictName() const { return kEmpty; }
NxDateTime NxBase::GetDictTimestamp() const { return NxDateTime(0, 0, 0, 0, 0, 0); }
const std::string& NxBase::GetClientName() const { return kEmpty; }
u32 NxBase::GetDBid() const { return 0xFFFFFFFFu; }
unsigned short NxBase::GetOpenMode() const { return openMode_; }
void NxBase::SetOpenMode(unsigned short mode) { openMode_ = mode; }
unsigned short NxBase::GetRunningMode() const { return runningMode_; }
void NxBase::SetRunningMode(unsigned short bits) { runningMode_ |= bits; }
void NxBase::ResetRunningMode(unsigned short bits) {
  runningMode_ = static_cast<unsigned short>(runningMode_ & ~bits);
}
std::string NxBase::GetHostName() const {
  char name[256] = {};
  (void)NxGetHostname(name, static_cast<int>(sizeof(name)));  // always 0
  name[sizeof(name) - 1] = '\0';
  return name;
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

int _NxBaseMapServerToPhysical(const std::string& server, NxCommMode& mode, std::string& type,
                               std::string& host, std::string& mapped, std::string& rest,
                               std::string& service, std::string& full) {
  type.clear();
  service.clear();
  if (server.empty() || server == kLocal) {
    mode = NxCM_LOCAL;
    host.clear();
    mapped = kLocal;
    rest = kLocal;
    full.clear();
  } else {
    mode = NxCM_CLIENT;
    host = server;
    mapped = server;
    rest = server;
    full = server;
  }
  return 0;
}

int _NxBaseMapLogicalToPhysical(const std::string& name, std::string& physical,
                                std::string& service, NxCommMode, int, const std::string&) {
  physical = name;
  service.clear();
  return 0;
}

