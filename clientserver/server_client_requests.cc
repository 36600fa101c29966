// The client-level requests of a client's process beyond the connection's
// own: Authenticate, the in-band secure channel, the client census, the
// client's name, name mapping and the file test, the configuration, the
// database properties and the asynchronous error event.
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "clientserver/client_requests.h"
#include "clientserver/client_server_comm.h"
#include "clientserver/comm_job.h"
#include "clientserver/db_mgr.h"
#include "clientserver/main_server.h"
#include "clientserver/nixo_com_job.h"
#include "clientserver/server_client.h"
#include "clientserver/service_codes.h"
#include "inc/nxdbproperties.h"
#include "inc/internal/nxserver.h"
#include "inc/nxbase.h"
#include "inc/nxconfig.h"
#include "inc/nxconfigtree.h"
#include "inc/tools/nxhooks.h"
#include "inc/nxencfactory.h"
#include "inc/nxerror.h"
#include "inc/nxparamset.h"
#include "inc/nxsecurity.h"
#include "inc/nxtransaction.h"
#include "inc/smartmemqueue.h"
#include "nxcore/inc/config_byte_form.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxcheckers.h"

namespace {

const NxString kServers("servers");
const NxString kNxServer("nxserver");
const NxString kSecurities("securities");
const NxString kUseSecurity("useSecurity");

// Property codes of 0x1070.
constexpr u32 kPropertyEcho = NxDBPROP_ECHO;
constexpr u32 kPropertyCheckIndex = NxDBPROP_CHECK_INDEX;
constexpr u32 kPropertyCheckIndexService = NxDBPROP_CHECK_INDEX_SERVICE;

// Raw results of the operating-system authentication; this platform has
// none.
int CheckNativeAuthentication(NxTypeMgr* /*types*/, const NxBlob& /*token*/, u32 /*flags*/,
                              NxString& /*accountName*/) {
  return -1;
}

// Keys a client may never set: they make the server load code.
bool NamesModules(const std::string& name) {
  // The comparison is exact and case-sensitive. SetConfiguration relies on this list by way of
  // ConfigHoldsModuleKeys, so a new key that makes the server load a module has to be added here
  // as well.
  return name == "factoryModules" || name == "factoryModule" || name == "loadModules";
}

// Walks the tree depth first and stops at the first hit. A name counts both as a key and as a
// section, so a child section called factoryModules is found even when it holds no keys. The name
// of the node passed in is not tested, which suits the roots the callers pass.
bool HoldsModuleKeys(const NxConfigTreeNode& node) {
  const NxParameterSet& keys = node.GetKeys();
  for (unsigned int i = 0; i < keys.GetNum(); ++i) {
    const std::string* key = nullptr;
    const std::string* value = nullptr;
    if (keys.Element(i, key, value) == 0 && key != nullptr && NamesModules(*key)) return true;
  }
  for (NxConfigTreeNode* c = node.GetFirstChild(); c != nullptr; c = c->GetNextSibling()) {
    if (NamesModules(c->GetName()) || HoldsModuleKeys(*c)) return true;
  }
  return false;
}

// Looks at the transient tree first and then at those configuration trees that are held in memory.
// The dynamic_cast passes over trees of another kind, since GetRoot is called on the memory type.
bool ConfigHoldsModuleKeys(NxConfig& config) {
  if (HoldsModuleKeys(config.GetTransientTree()->GetRoot())) return true;
  for (NxConfigTree* t = config.GetFirstConfigTree(); t != nullptr; t = config.GetNextConfigTree(t)) {
    auto* memory = dynamic_cast<NxConfigMemoryTree*>(t);
    if (memory != nullptr && HoldsModuleKeys(memory->GetRoot())) return true;
  }
  return false;
}

// Whether some tree of the configuration has the section databases\name
// with a "name" key of its own: only then is the name mapped, so that a
// lookup cannot resolve outwards to other keys.
bool HasDatabaseMapping(NxConfig& config, const std::string& name) {
  auto holds = [&](const NxConfigTreeNode& root) {
    const NxConfigTreeNode* databases = root.GetChild(std::string("databases"));
    // The name is matched as one direct child of the databases section, with no search in parent
    // sections. For sales to count as mapped, a tree must hold the section databases, in it the
    // section sales, and in that a key called name.
    const NxConfigTreeNode* section = databases != nullptr ? databases->GetChild(name) : nullptr;
    if (section == nullptr) return false;
    const std::string* value = nullptr;
    return section->GetKeys().Find("name", value, nullptr) == 0 && value != nullptr;
  };
  // The guard covers the whole walk, because the loop follows tree and node pointers that a writer
  // of the configuration could change meanwhile.
  NxConfigMutexObj guard(&config, 0);
  if (holds(config.GetTransientTree()->GetRoot())) return true;
  for (NxConfigTree* t = config.GetFirstConfigTree(); t != nullptr; t = config.GetNextConfigTree(t)) {
    auto* memory = dynamic_cast<NxConfigMemoryTree*>(t);
    if (memory != nullptr && holds(memory->GetRoot())) return true;
  }
  return false;
}

// The physical name a database name maps to, else the name itself.
NxString MappedDatabaseName(const NxString& given) {
  NxConfig* config = DefaultConfig();
  const std::string name = given.StrGet() != nullptr ? given.StrGet() : "";
  // The order of the tests matters: the null and empty cases are settled before the configuration
  // is touched. A name with a slash or backslash, such as a file path like data/sales, is taken as
  // a physical name already and comes back unchanged.
  if (config == nullptr || name.empty() || name.find_first_of("\\/") != std::string::npos ||
      !HasDatabaseMapping(*config, name)) {
    return given;
  }
  const std::string path[] = {"databases", name, ""};
  std::string value;
  // A failed lookup or an empty value falls back to the given name, so callers never get an empty
  // string in place of a name that was not empty.
  if (config->Get(std::string("name"), value, path) != 0 || value.empty()) return given;
  return NxString(value.c_str());
}

// A copy of the parameters without secret keys.
NxParameterSet* WithoutSecrets(const NxParameterSet* params) {
  if (params == nullptr) return nullptr;
  auto* copy = new (std::nothrow) NxParameterSet();
  if (copy == nullptr) return nullptr;
  for (unsigned int i = 0; i < params->GetNum(); ++i) {
    const std::string* key = nullptr;
    const std::string* value = nullptr;
    // Entries that cannot be read, or that lack a key or a value, are dropped, because both
    // pointers are dereferenced below.
    if (params->Element(i, key, value) != 0 || key == nullptr || value == nullptr) continue;
    if (!NxIsSecretConfigKey(*key)) copy->Append(key->c_str(), value->c_str(), 1);
  }
  return copy;
}

}  // namespace

// Shared by WithoutSecrets, for the descriptor sent back to a client, and by GetConfiguration, as
// the filter of the written form. A new secret key must be added here to be held back in both
// places. The match is case-sensitive, which is why passWord and password are both listed.
bool NxIsSecretConfigKey(const std::string& key) {
  return key == "channelKey" || key == "passWord" || key == "password" ||
         key == "privateKeyFile";
}

// Security is mandatory only if a description was found and its mandatory value is not zero; with
// no configuration the answer is false.
bool NxServerSecurityMandatory(NxConfig* config) {
  if (config == nullptr) return false;
  NxString module, type;
  NxParameterSet* params = nullptr;
  u16 mandatory = 0;
  u16 endSecure = 0;
  const u16 found = GetEncryptionDesc(config, kServers, kNxServer, kSecurities, kUseSecurity,
                                      NxENCDESC_READ_MANDATORY, module, type, params, mandatory,
                                      endSecure);
  // The parameter set comes back through a reference and belongs to this function, though only the
  // mandatory value is of interest. Deleting null is harmless, so no test is needed.
  delete params;
  return found != 0 && mandatory != 0;
}

// Sends the client an event message that is not the reply to a request. The body is the job id,
// the operation code and the error, in that order, and the receiver has to read them in the same
// order.
int NxClient::SendAsyncError(int error, u32 jobId, u32 opCode) {
  NxNixoComJob* event = nullptr;
  unsigned id = messaging->AsyncID();
  int rc = messaging->StartWriting(event, &id, 0, 1, 0);
  if (rc < 0) return rc;
  event->Job()->SetService(NxSERVICE_EVENT_RECEIVER, 1, NxSC_EVENT_ASYNCHRONOUS_ERROR);
  NxFieldWriter io(event);
  i32 code = error;
  io.U32(jobId);
  io.U32(opCode);
  io.I32(code);
  // The three writes are checked together here. Once StartWriting has succeeded the message must
  // be either written or given up, so a failed field ends the writing before the error is
  // returned.
  if (io.rc < 0) {
    messaging->EndWriting(event);
    return io.rc;
  }
  return messaging->WriteMessage(event, error, &id);
}

int NxClient::Authenticate(NxNixoComJob*& job, int& err) {
  NxAuthenticateRequest request;
  int rc = NxGetPayload(job, request, ProtocolVersion());
  if (rc != 0) return Undecodable(job, rc, err);
  (void)messaging->EndReading(job);
  NxAuthenticateReply fields;
  // A raw result of 0 means success. The check above returns -1 on this platform, so granted stays
  // false, loginState is left alone, and the reply carries 0xFFFFFFFF as its raw result together
  // with ERR_NX_AUTHENTICATION_FAILED.
  const int raw = CheckNativeAuthentication(messaging->GetTypeMgr(), request.token, request.flags,
                                            fields.accountName);
  if (NxMainServer::Verbose() > 2) {
    if (raw != 0) {
      NxMainServer::Line("failed with error 0x%xd in %s ", static_cast<unsigned>(raw),
                         fields.accountName.StrGet() != nullptr ? fields.accountName.StrGet() : "");
    } else if (request.flags == 1) {
      NxMainServer::Line("denied ");
    }
  }
  // Both conditions are needed: a request whose flags equal 1 is denied even when the operating
  // system accepted the token.
  const bool granted = raw == 0 && request.flags != 1;
  if (granted) loginState.store(2, std::memory_order_release);
  fields.token = request.token;
  fields.flags = request.flags;
  fields.rawResult = static_cast<u32>(raw);
  NxNixoComJob* reply = nullptr;
  rc = StartReply(NxSC_AUTHENTICATE, reply);
  // Two results are kept apart here and in the other requests: rc tells whether the reply could be
  // built, while the last value handed to FinishReply is the outcome the client gets.
  if (rc == 0) rc = NxPutPayload(reply, fields, ProtocolVersion());
  // A refusal is answered as one: the raw result alone would let a client
  // that does not read it take the refusal for a success.
  return FinishReply(reply, rc, granted ? 0 : ERR_NX_AUTHENTICATION_FAILED, err);
}

// First step of the in-band channel. It creates the server security from the server's own settings
// and hands it to the messaging layer, but does not activate it; SetSecureSessionInfo does that
// once the session key has arrived. The request's payload is reused for the reply, so fields not
// overwritten below go back as the client sent them.
int NxClient::StartSecureCommunication(NxNixoComJob*& job, int& err) {
  NxSecureChannelPayload payload;
  int rc = NxGetPayload(job, payload, ProtocolVersion());
  if (rc != 0) return Undecodable(job, rc, err);
  (void)messaging->EndReading(job);
  int result = 0;
  NxEncryptionDesc& desc = payload.descriptor;
  if (IsOverTls()) {
    // Inside TLS the channel is secure already: nothing is loaded.
    result = ERR_NX_SECURE_COMMUNICATION_IS_ALREADY_STARTED;
  } else {
    NxString module, kind;
    NxParameterSet* params = nullptr;
    u16 mandatory = 0;
    u16 endSecure = 0;
    const u16 found = GetEncryptionDesc(DefaultConfig(), kServers, kNxServer, kSecurities,
                                        kUseSecurity,
                                        NxENCDESC_READ_DESCRIPTION | NxENCDESC_READ_END_SECURE,
                                        module, kind, params, mandatory, endSecure);
    if (found == 0) {
      // The module a request names is never loaded: only the server's own
      // settings choose one.
      result = ERR_NXC_NO_SERVICE;
    } else {
      NxServerSecurity* security =
          NxEncryptionFactory::CreateServerSecurity(module, kind, params, result);
      // A security object is installed only when one exists and the result is not negative. The
      // flag serverSecurityMade is set along with it, and SetSecureSessionInfo needs that flag
      // before it may cast the object to a server security.
      if (security != nullptr && result >= 0) {
        messaging->SetSecurity(security);
        serverSecurityMade.store(true, std::memory_order_relaxed);
      } else {
        // An object that came with an error was never handed to the messaging layer, so it has to
        // be destroyed here.
        if (security != nullptr) security->CallDestructor(nullptr);
        // No object together with a result that is not an error would read as success to the
        // client, so it is turned into one.
        if (result >= 0) result = ERR_NX_ENCRYPTION_DESC_IS_NOT_SET;
      }
      // The client learns what the server settled, never its secrets.
      desc.module = module;
      desc.type = kind;
      // The descriptor gets a separate, filtered copy, because params itself is deleted below
      // while the payload is still needed for the reply.
      desc.SetParameterSet(WithoutSecrets(params));
      // The bit is set or cleared to follow the server's setting, whatever the client sent; the
      // other flag bits are kept.
      if (endSecure != 0) {
        desc.flags = static_cast<u16>(desc.flags | NxENCDESC_END_SECURE_CHANNEL);
      } else {
        desc.flags = static_cast<u16>(desc.flags & ~NxENCDESC_END_SECURE_CHANNEL);
      }
    }
    delete params;
  }
  NxNixoComJob* reply = nullptr;
  rc = StartReply(NxSC_START_SECURE_COMMUNICATION, reply);
  if (rc == 0) rc = NxPutPayload(reply, payload, ProtocolVersion());
  return FinishReply(reply, rc, result, err);
}

// Second step of the in-band channel: passes the client's session key to the security made by
// StartSecureCommunication. Any failure, from decoding to sending the reply, drops the security
// and clears serverSecurityMade, so the client has to begin again with StartSecureCommunication.
int NxClient::SetSecureSessionInfo(NxNixoComJob*& job, int& err) {
  NxSessionInfoRequest request;
  int rc = NxGetPayload(job, request, ProtocolVersion());
  if (rc != 0) {
    messaging->ClearSecurity();
    serverSecurityMade.store(false, std::memory_order_relaxed);
    return Undecodable(job, rc, err);
  }
  (void)messaging->EndReading(job);
  int result = ERR_NX_ENCRYPTION_DESC_IS_NOT_SET;
  NxSecurity* security = messaging->GetSecurity();
  if (security != nullptr && serverSecurityMade.load(std::memory_order_relaxed)) {
    // Only StartSecureCommunication puts a security here, and it makes
    // server securities only.
    result = static_cast<NxServerSecurity*>(security)->SetSessionInfo(&request.key);
  }
  NxNixoComJob* reply = nullptr;
  rc = StartReply(NxSC_SET_SECURE_SESSION_INFO, reply);
  // The reply is sent before the active flag is set, because the client learns from this very
  // reply that the key was accepted. Setting the flag earlier would change how this message is
  // sent.
  const int sent = FinishReply(reply, rc, result, err);
  if (sent == 0 && result >= 0 && security != nullptr) {
    security->flags |= NxSECURITY_ACTIVE;  // the replies from now on are encrypted
  } else {
    messaging->ClearSecurity();
    serverSecurityMade.store(false, std::memory_order_relaxed);
  }
  return sent;
}

int NxClient::EndSecureCommunication(NxNixoComJob*& job, int& err) {
  // The security is dropped before the answer is written, so the answer no longer passes through
  // it.
  messaging->ClearSecurity();
  serverSecurityMade.store(false, std::memory_order_relaxed);
  return Answer(job, 0, err);
}

// Answers a request with a result and no payload. Callers have already ended reading the job, and
// must pass the service code of the request they are serving.
int NxClient::ReplyWithout(u16 code, int result, int& err) {
  NxNixoComJob* reply = nullptr;
  const int rc = StartReply(code, reply);
  return FinishReply(reply, rc, result, err);
}

// Counts transactions, not connections: a client with 2 transactions and another with 3 on the
// same database give 5. GetClientNames numbers its positions over the same sum, so the filters in
// both loops must stay alike.
int NxClient::GetNumberOfClients(NxNixoComJob*& job, int& err) {
  (void)messaging->EndReading(job);
  NxShortPayload count;
  {
    // The server lock is taken before the critical section of the database manager, as in
    // GetClientNames and SetClientName. Keep that order in all three, since taking them the other
    // way round in one place could deadlock.
    NxServerLock lock(GetServer(), "NxClient::GetNumCls");
    if (dbManager != nullptr) dbManager->BeginCriticalSection();
    auto* owner = static_cast<NxServer*>(GetServer());
    u32 sum = 0;
    for (NxProcess* p = owner != nullptr ? owner->GetFirstProcess() : nullptr; p != nullptr;
         p = owner->GetNextProcess()) {
      auto* other = dynamic_cast<NxClient*>(p);
      // Processes that are not clients, or whose RunDoWork gives 0, are skipped; the next line
      // leaves out clients on another database than the caller's.
      if (other == nullptr || p->RunDoWork() == 0) continue;
      if (other->CurrentBase() != CurrentBase()) continue;
      sum += other->TransactionCount();
    }
    if (dbManager != nullptr) dbManager->EndCriticalSection();
    // The reply field is a signed 16-bit number. Larger sums are cut to 32767, as a plain cast of
    // 40000 would come out negative.
    count.value = static_cast<i16>(sum > 0x7FFF ? 0x7FFF : sum);
  }
  NxNixoComJob* reply = nullptr;
  int rc = StartReply(NxSC_GET_NUMBER_OF_CLIENTS, reply);
  if (rc == 0) rc = NxPutPayload(reply, count, ProtocolVersion());
  return FinishReply(reply, rc, 0, err);
}

int NxClient::GetClientNames(NxNixoComJob*& job, int& err) {
  NxShortPayload position;
  int rc = NxGetPayload(job, position, ProtocolVersion());
  if (rc != 0) return Undecodable(job, rc, err);
  (void)messaging->EndReading(job);
  NxClientNameReply fields;
  // This result stands unless the loop finds the position, so a negative position and one past the
  // last transaction both give a range error with empty fields.
  int result = ERR_NX_RANGE;
  if (position.value >= 0) {
    NxServerLock lock(GetServer(), "NxClient::GetClNames");
    if (dbManager != nullptr) dbManager->BeginCriticalSection();
    auto* owner = static_cast<NxServer*>(GetServer());
    u32 before = 0;
    const u32 wanted = static_cast<u32>(position.value);
    for (NxProcess* p = owner != nullptr ? owner->GetFirstProcess() : nullptr; p != nullptr;
         p = owner->GetNextProcess()) {
      auto* other = dynamic_cast<NxClient*>(p);
      if (other == nullptr || p->RunDoWork() == 0) continue;
      if (other->CurrentBase() != CurrentBase()) continue;
      const u32 held = other->TransactionCount();
      // Finds the client whose transactions cover the wanted position. With clients holding 2 and
      // 3 transactions, position 3 fails 3 < 2, before becomes 2, then 3 < 5 holds, and the second
      // client's transaction at position 1 is taken.
      if (wanted < before + held) {
        fields.name = NxString(other->GetProcessInfo(nullptr));
        const NxTransaction* at = other->transactions.GetTransactionByPos(wanted - before);
        // The id joins the client's slot with the server transaction at that position; 0 stands in
        // if no transaction is found there.
        fields.clientId =
            NxClientId(other->SlotId(), at != nullptr ? at->GetServerTransaction() : 0);
        result = 0;
        break;
      }
      before += held;
    }
    if (dbManager != nullptr) dbManager->EndCriticalSection();
  }
  NxNixoComJob* reply = nullptr;
  rc = StartReply(NxSC_GET_CLIENTNAMES, reply);
  if (rc == 0) rc = NxPutPayload(reply, fields, ProtocolVersion());
  return FinishReply(reply, rc, result, err);
}

int NxClient::SetClientName(NxNixoComJob*& job, int& err) {
  NxNamePayload name;
  const int rc = NxGetPayload(job, name, ProtocolVersion());
  if (rc != 0) return Undecodable(job, rc, err);
  {
    NxServerLock lock(GetServer(), "NxClient::SetClientName");
    if (dbManager != nullptr) dbManager->BeginCriticalSection();
    {
      // The innermost of the three locks, held just for the assignment. A missing name is stored
      // as an empty string, because a std::string must not be assigned from null.
      std::lock_guard<std::mutex> hold(nameLock);
      clientName = name.name.StrGet() != nullptr ? name.name.StrGet() : "";
    }
    if (dbManager != nullptr) dbManager->EndCriticalSection();
  }
  return Answer(job, 0, err);
}

int NxClient::MapName(NxNixoComJob*& job, int& err) {
  NxNamePayload name;
  int rc = NxGetPayload(job, name, ProtocolVersion());
  if (rc != 0) return Undecodable(job, rc, err);
  (void)messaging->EndReading(job);
  // Only database names are mapped: other keys of the configuration are
  // not the client's to read.
  name.name = MappedDatabaseName(name.name);
  NxNixoComJob* reply = nullptr;
  rc = StartReply(NxSC_MAP_NAME, reply);
  if (rc == 0) rc = NxPutPayload(reply, name, ProtocolVersion());
  return FinishReply(reply, rc, 0, err);
}

int NxClient::IsNIXOFile(NxNixoComJob*& job, int& err) {
  NxNamePayload name;
  const int rc = NxGetPayload(job, name, ProtocolVersion());
  if (rc != 0) return Undecodable(job, rc, err);
  (void)messaging->EndReading(job);
  // The name is mapped first, so the test looks at the same physical file that MapName would
  // report for it.
  const int result = NxAdmin::IsNIXOFile(MappedDatabaseName(name.name));
  return ReplyWithout(NxSC_IS_NIXOFILE, result, err);
}

int NxClient::GetConfiguration(NxNixoComJob*& job, int& err) {
  (void)messaging->EndReading(job);
  // The right is checked before the configuration is touched. Other processes get the permission
  // error without a payload.
  if (Type() != NxPROCESS_SUPERUSER) {
    return ReplyWithout(NxSC_GET_CONFIGURATION, ERR_NX_NO_PERMISSION, err);
  }
  NxConfig* config = DefaultConfig();
  if (config == nullptr) return ReplyWithout(NxSC_GET_CONFIGURATION, ERR_NX_CFG_NOT_FOUND, err);
  SmartMemQueue queue(messaging->GetTypeMgr());
  // Secrets stay on the server, for the superuser too.
  const int result = NxConfigByteForm<SmartMemQueue>::Write(*config, queue, NxIsSecretConfigKey);
  NxBlockPayload block;
  // If writing failed or gave nothing, the block stays empty; the reply still goes out and carries
  // the result.
  if (result == 0 && queue.SizeGet() > 0) {
    block.data.resize(static_cast<size_t>(queue.SizeGet()));
    (void)queue.MemFile::Get(block.data.data(), 0, queue.SizeGet());
  }
  NxNixoComJob* reply = nullptr;
  int rc = StartReply(NxSC_GET_CONFIGURATION, reply);
  if (rc == 0) rc = NxPutPayload(reply, block, ProtocolVersion());
  return FinishReply(reply, rc, result, err);
}

int NxClient::SetConfiguration(NxNixoComJob*& job, int& err) {
  NxBlockPayload block;
  int rc = NxGetPayload(job, block, ProtocolVersion());
  if (rc != 0) return Undecodable(job, rc, err);
  (void)messaging->EndReading(job);
  if (Type() != NxPROCESS_SUPERUSER) {
    return ReplyWithout(NxSC_SET_CONFIGURATION, ERR_NX_NO_PERMISSION, err);
  }
  NxConfig* config = DefaultConfig();
  if (config == nullptr) return ReplyWithout(NxSC_SET_CONFIGURATION, ERR_NX_CFG_NOT_FOUND, err);
  NxTypeMgr* types = messaging->GetTypeMgr();
  // Puts the received bytes into a queue. It is called once for the trial and once for the real
  // reading, so both start from a fresh queue with the complete form. An empty block adds nothing
  // and counts as success here.
  auto fill = [&](SmartMemQueue& queue) {
    return block.data.empty()
               ? 0
               : queue.MemQueue::Put(block.data.data(), static_cast<u32>(block.data.size()));
  };
  // The whole form is read apart first: a form that does not read, or that
  // names modules, changes nothing.
  int result = 0;
  {
    SmartMemQueue queue(types);
    // A throwaway configuration takes the trial reading, so the live one is still untouched when
    // the form proves unreadable or forbidden.
    NxConfig scratch;
    result = fill(queue);
    if (result == 0) result = scratch.FromMemQueue(&queue);
    if (result == 0 && ConfigHoldsModuleKeys(scratch)) result = ERR_NX_NO_PERMISSION;
  }
  if (result == 0) {
    SmartMemQueue queue(types);
    result = fill(queue);
    // Reading and commit happen in one writing section. Commit runs only after a successful read,
    // and EndWriting is reached whatever the result, so a failure does not leave the configuration
    // locked for writing.
    config->BeginWriting();
    if (result == 0) result = config->FromMemQueue(&queue);
    if (result == 0) result = config->Commit();
    config->EndWriting();
  }
  return ReplyWithout(NxSC_SET_CONFIGURATION, result, err);
}

// Serves one property on a database. On return, out is either null or the very set passed as in,
// so the caller must not free it separately and must keep in alive for as long as it uses out.
int NxServeProperty(NxBase* base, u32 code, i8 type, NxSet* in, NxSet*& out) {
  out = nullptr;
  const u32 n = NxPropertyCount(in);
  switch (code) {
    case kPropertyEcho:
      out = in;
      return 0;
    case kPropertyCheckIndex:
      // The type and count must be checked before the elements are touched: the casts below are
      // valid only for strings, and both positions 0 and 1 are read. A check index request with
      // one string is therefore refused as illegal use.
      if (type != NxSTRING_T || n != 2 || base == nullptr) return ERR_NX_ILLEGAL_USE;
      return base->CheckIndexAvailability(*static_cast<const NxString*>(NxPropertyElement(in, 0)),
                                          *static_cast<const NxString*>(NxPropertyElement(in, 1)));
    case kPropertyCheckIndexService:
      if (type != NxSTRING_T || n != 1 || base == nullptr) return ERR_NX_ILLEGAL_USE;
      return base->CheckIndexServiceAvailability(
          *static_cast<const NxString*>(NxPropertyElement(in, 0)));
    default:
      return ERR_NXC_NO_SERVICE;
  }
}

int NxClient::Properties(NxNixoComJob*& job, int& err) {
  NxPropertiesHead head;
  int rc = NxGetPayload(job, head, ProtocolVersion());
  NxPropertySet in;
  if (rc == 0) rc = NxGetPropertyElements(job, head.elementType, head.count, in);
  if (rc != 0) return Undecodable(job, rc, err);
  (void)messaging->EndReading(job);
  NxSet* out = nullptr;
  // Stays in place when the client has no current database, so even an echo needs an open one.
  int result = ERR_NX_NOT_OPENED;
  const char* word = "unknown";
  // The database stays open while it is asked: a close waits for the lock.
  std::unique_lock<std::mutex> hold(entryLock);
  NxClientDBEntry* entry = currentEntry.load(std::memory_order_acquire);
  NxBase* base = entry != nullptr ? entry->base : nullptr;
  if (base != nullptr) {
    // The checker lives to the end of this block and is therefore released before entryLock is
    // unlocked below.
    MTXChecker guard("DatabaseProperties", NxMTX_EXCLUSIVE, base);
    result = NxServeProperty(base, head.propertyCode, head.elementType, in.get(), out);
    word = head.propertyCode == kPropertyEcho                 ? "echo"
           : head.propertyCode == kPropertyCheckIndex        ? "check index"
           : head.propertyCode == kPropertyCheckIndexService ? "check index service"
                                                              : "unknown";
  }
  // The lock is given up before the log line and the reply, so a slow client does not hold up a
  // close. The reply needs just out, which points into the local set and not into the database.
  hold.unlock();
  if (NxMainServer::Verbose() > 2) NxMainServer::Line("%s ", word);
  NxNixoComJob* reply = nullptr;
  rc = StartReply(NxSC_PROPERTIES, reply);
  if (rc == 0) rc = NxPutPropertyElements(reply, head.elementType, out);
  // The elements could not be put into the reply, so the begun reply is given up and a fresh one
  // without payload carries the error. Other failures go through FinishReply.
  if (rc == ERR_NX_INTERNAL_ERROR) {
    messaging->EndWriting(reply);
    return ReplyWithout(NxSC_PROPERTIES, ERR_NX_INTERNAL_ERROR, err);
  }
  return FinishReply(reply, rc, result, err);
}
