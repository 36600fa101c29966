// The requests of NxCommClient with which a client has the server
// maintain a whole database: delete, recover, reorganise, convert,
// update, re-index, version all objects, defragment, copy, the external
// backup, name mapping and the file test, the lock file, the starts
// without recovery or replication, and the restore from a backup. Each
// is one client-level request; the replies that carry the names block
// give the handle the names the server's run ended with.
#include <functional>
#include <new>
#include <vector>

#include "clientserver/client_requests.h"
#include "clientserver/comm_client.h"
#include "clientserver/nixo_com_job.h"
#include "clientserver/service_codes.h"
#include "inc/nxbase.h"
#include "inc/nxbaseimpl.h"
#include "inc/nxerror.h"
#include "inc/nxparamset.h"
#include "nxcore/inc/nxrepldir.h"
#include "nxcore/inc/nxrootblock.h"

namespace {

// Serves as the reply reader where the request's return code is the whole answer. It takes nothing
// from the job and reports 0.
int NoFields(NxNixoComJob*) { return 0; }

// The handle's encryption description, so that the server can open an
// encrypted database (none without one).
NxEncryptionDesc* EncryptionOf(NxBase* base) {
  // Both steps are tested, so a client without a base handle and a base without its implementation
  // object both give null. The description stays with the implementation object; the callers here
  // only pass the pointer on to PutEncryptionDesc.
  NxBaseImpl* impl = base != nullptr ? base->GetBaseImpl() : nullptr;
  return impl != nullptr ? impl->encryptionDesc : nullptr;
}

u32 PendingRateOf(NxBase* base) {
  // Without a base handle the rate sent is 10.
  return base != nullptr ? static_cast<u32>(base->GetPendingRate()) : 10u;
}

// The lock file's applications of a reply, appended to `info`.
void AppendLockFileLines(const NxLockFileInfoReply& reply, NxLockFileInfo& info) {
  // Each line of the reply becomes one NxLF_Apps with its protocols. When memory runs out the copy
  // stops short: without an application object the list keeps the lines appended so far, and
  // without a protocol object the application is still appended with the protocols it already has.
  for (const NxLockFileApplication& line : reply.applications) {
    auto* app = new (std::nothrow) NxLF_Apps();
    if (app == nullptr) return;
    app->logicalName = line.texts[0];
    app->physicalName = line.texts[1];
    // The reply's number is narrowed to 16 bits here.
    app->openMode = static_cast<i16>(line.number);
    for (const std::vector<NxString>& texts : line.protocols) {
      auto* protocol = new (std::nothrow) NxLF_Protocol();
      if (protocol == nullptr) break;
      // The texts are positional, so they are taken over only when there are exactly five. With
      // another count the protocol is still appended, its fields as constructed, and the
      // application keeps one entry for each protocol of the reply.
      if (texts.size() == 5) {
        protocol->protocolName = texts[0];
        protocol->hostName = texts[1];
        protocol->third = texts[2];
        protocol->serviceName = texts[3];
        protocol->fifth = texts[4];
      }
      app->AppendProtocol(protocol);
    }
    info.Append(app);
  }
}

}  // namespace

// A partner protocol of 0 means there is no partner to talk to. The requests test this before they
// build a job and answer ERR_NXC_INACTIVE; ReadNames and GetLFInfo also use the same number as the
// version in which they read a reply.
bool NxCommClient::IsInactive() const { return GetPartnersProtocol() == 0; }

int NxCommClient::ReadNames(NxNixoComJob* /*reply*/) {
  // The job argument is not used, because both readers work through this client. The order is
  // fixed by the reply, where the time stamp follows the names; after a failed read of the names
  // the time stamp is not attempted.
  const u16 version = static_cast<u16>(GetPartnersProtocol());
  int rc = ReadMultipleNames(version, this, 1);
  if (rc == 0) rc = ReadDictTimeStamp(version, this);
  return rc;
}

// The common path of the requests that begin with a database name. It writes the name, then the
// service's own fields through `head`, then the blocks chosen by `tail`. This order is the layout
// of the message, so a changed head or tail must match what the server reads for that code. With
// `names` set, ReadNames reads the reply; otherwise only the return code comes back.
int NxCommClient::SendMaintenance(u16 code, const NxString& name,
                                  const std::function<void(NxFieldWriter&)>& head, Tail tail,
                                  const NxParameterSet* params, bool names) {
  if (IsInactive()) return ERR_NXC_INACTIVE;
  // The lambdas refer to the locals and parameters of this call, so they must not be kept beyond
  // it.
  auto put = [&](NxNixoComJob* job) {
    NxFieldWriter io(job);
    NxString sent = name;
    io.Str(sent);
    // A request with nothing between name and tail passes nullptr, which makes an empty function;
    // calling that would throw.
    if (head) head(io);
    auto encryption = [&] {
      // The block is skipped once a field has failed, so the first error is returned and not
      // overwritten by a later result. The parameters block follows the same rule.
      if (io.rc == 0) io.rc = job->PutEncryptionDesc(EncryptionOf(base_));
    };
    auto parameters = [&] {
      if (io.rc == 0) io.rc = job->PutData(params);
    };
    // The order of the two blocks depends on the service: FlaggedRequest sends the parameters
    // first, while RatedRequest, ConvertDatabase and DefragmentDatabase send the encryption
    // description first.
    switch (tail) {
      case Tail::kNothing:
        break;
      case Tail::kEncryption:
        encryption();
        break;
      case Tail::kParameters:
        parameters();
        break;
      case Tail::kParametersThenEncryption:
        parameters();
        encryption();
        break;
      case Tail::kEncryptionThenParameters:
        encryption();
        parameters();
        break;
    }
    return io.rc;
  };
  if (!names) return Request(code, put, NoFields);
  return Request(code, put, [&](NxNixoComJob* job) { return ReadNames(job); });
}

int NxCommClient::DeleteDatabase(NxString& name, u8 flag) {
  // Name and flag are the whole request; unlike a recovery, a delete sends no encryption
  // description.
  return SendMaintenance(NxSC_DELETE_DATABASE, name, [&](NxFieldWriter& io) { io.U8(flag); },
                         Tail::kNothing, nullptr, true);
}

int NxCommClient::RecoverDatabase(NxString& name, u8 flag) {
  return SendMaintenance(NxSC_RECOVER_DATABASE, name, [&](NxFieldWriter& io) { io.U8(flag); },
                         Tail::kEncryption, nullptr, true);
}

int NxCommClient::ReorgDatabase(NxString& name, u8 flag, const NxParameterSet* params) {
  return FlaggedRequest(NxSC_REORG_DATABASE, name, flag, params);
}

int NxCommClient::ReIndexDatabase(NxString& name, u8 flag, const NxParameterSet* params) {
  return FlaggedRequest(NxSC_RE_INDEX_DATABASE, name, flag, params);
}

int NxCommClient::FlaggedRequest(u16 code, NxString& name, u8 flag,
                                 const NxParameterSet* params) {
  // Reorganise and re-index share this layout and differ only in the service code: name, rate,
  // flag, parameters, encryption description. Without a base handle and with flag 1, the head is
  // the u32 10 followed by the u8 1.
  return SendMaintenance(
      code, name,
      [&](NxFieldWriter& io) {
        u32 rate = PendingRateOf(base_);
        io.U32(rate);
        io.U8(flag);
      },
      Tail::kParametersThenEncryption, params, true);
}

int NxCommClient::ConvertDatabase(NxString& name, NxString& dict, const NxParameterSet* params,
                                  u8 flag) {
  // The dictionary name comes directly after the database name, before rate and flag. The tail is
  // the reverse of FlaggedRequest's, so that helper cannot be used here.
  return SendMaintenance(
      NxSC_CONVERT_DATABASE, name,
      [&](NxFieldWriter& io) {
        io.Str(dict);
        u32 rate = PendingRateOf(base_);
        io.U32(rate);
        io.U8(flag);
      },
      Tail::kEncryptionThenParameters, params, true);
}

int NxCommClient::UpdateDatabase(NxString& name, const NxParameterSet* params) {
  return RatedRequest(NxSC_UPDATE_DATABASE, name, params);
}

int NxCommClient::VersAllDatabase(NxString& name, const NxParameterSet* params) {
  return RatedRequest(NxSC_VERS_ALL_DATABASE, name, params);
}

int NxCommClient::RatedRequest(u16 code, NxString& name, const NxParameterSet* params) {
  // Update and version-all share this layout. It has no flag, and the encryption description goes
  // before the parameters.
  return SendMaintenance(
      code, name,
      [&](NxFieldWriter& io) {
        u32 rate = PendingRateOf(base_);
        io.U32(rate);
      },
      Tail::kEncryptionThenParameters, params, true);
}

int NxCommClient::DefragmentDatabase(NxString& name, const NxParameterSet* params,
                                     unsigned option) {
  // This is RatedRequest's layout with one more u32, the option, between the rate and the
  // encryption description.
  return SendMaintenance(
      NxSC_DEFRAGMENT_DATABASE, name,
      [&](NxFieldWriter& io) {
        u32 rate = PendingRateOf(base_);
        io.U32(rate);
        u32 flags = option;
        io.U32(flags);
      },
      Tail::kEncryptionThenParameters, params, true);
}

int NxCommClient::CopyDatabase(NxString& from, NxString& to, const NxParameterSet* params) {
  // The source travels as the leading name and the target as the only head field. The names block
  // is not read, so the handle keeps the names it had.
  return SendMaintenance(NxSC_COPY_DATABASE, from, [&](NxFieldWriter& io) { io.Str(to); },
                         Tail::kParameters, params, false);
}

int NxCommClient::ExternalBackup(const NxString& name, NxString& dataFile, NxString& indexFile,
                                 int action) {
  if (IsInactive()) return ERR_NXC_INACTIVE;
  NxTwoTexts texts;
  const int rc = Request(
      NxSC_EXTERNAL_BACKUP,
      [&](NxNixoComJob* job) {
        NxExternalBackupRequest request;
        request.databaseName = name;
        request.action = static_cast<u32>(action);
        return NxPutPayload(job, request, 0);
      },
      [&](NxNixoComJob* job) { return NxGetPayload(job, texts, 0); });
  // Both texts are assigned whatever the result, so a caller has to look at the return code before
  // it uses them. Only an inactive client leaves them untouched.
  dataFile = texts.first;
  indexFile = texts.second;
  return rc;
}

int NxCommClient::MapDatabaseName(NxString& name, NxString& mapped) {
  if (IsInactive()) return ERR_NXC_INACTIVE;
  NxNamePayload answer;
  const int rc = Request(
      NxSC_MAP_NAME,
      [&](NxNixoComJob* job) {
        NxNamePayload request;
        request.name = name;
        return NxPutPayload(job, request, 0);
      },
      [&](NxNixoComJob* job) { return NxGetPayload(job, answer, 0); });
  // Results from 0 up count as success; on a negative one `mapped` keeps its old value.
  if (rc >= 0) mapped = answer.name;
  return rc;
}

int NxCommClient::IsNIXOFile(NxString& name) {
  if (IsInactive()) return ERR_NXC_INACTIVE;
  // The answer is the return code itself, passed to the caller unchanged; no payload is read.
  return Request(
      NxSC_IS_NIXOFILE,
      [&](NxNixoComJob* job) {
        NxNamePayload request;
        request.name = name;
        return NxPutPayload(job, request, 0);
      },
      NoFields);
}

int NxCommClient::GetLFInfo(const NxString& physicalName, u8 isDictionary,
                            NxLockFileInfo*& info) {
  // The caller gets a list also when the request fails.
  if (info == nullptr) info = new (std::nothrow) NxLockFileInfo();
  // This is the one return that leaves `info` null. A list the caller passed in is not replaced or
  // emptied: new lines are added to it.
  if (info == nullptr) return ERR_NX_MEMORY;
  if (IsInactive()) return ERR_NXC_INACTIVE;
  NxLockFileInfoReply reply;
  const u16 version = static_cast<u16>(GetPartnersProtocol());
  const int rc = Request(
      NxSC_GET_LOCK_FILE_INFO,
      [&](NxNixoComJob* job) {
        NxFieldWriter io(job);
        NxString sent = physicalName;
        io.Str(sent);
        io.U8(isDictionary);
        if (io.rc == 0) io.rc = job->PutEncryptionDesc(EncryptionOf(base_));
        return io.rc;
      },
      [&](NxNixoComJob* job) {
        const int got = NxGetPayload(job, reply, version);
        // The handle takes over names and time stamp only from a reply that was read without
        // error, so a failed read leaves it as it was. Without a handle the lines still reach the
        // caller's list.
        if (got == 0 && base_ != nullptr) {
          base_->SetPhysicalName(reply.names.physicalName);
          base_->SetDictNameAll(reply.names.dictionaryName, reply.names.logicalDictionaryName,
                                reply.names.physicalDictionaryName);
          base_->SetDictTimeStamp(reply.names.dictionaryTimestamp);
        }
        return got;
      });
  // This runs whatever the result was; a reply without applications adds nothing.
  AppendLockFileLines(reply, *info);
  return rc;
}

int NxCommClient::RemoveLF(const NxString& physicalName, u8 isDictionary) {
  // The layout is that of RecoverDatabase: name, one u8, encryption description, with the names
  // read back into the handle.
  return SendMaintenance(NxSC_REMOVE_DATABASE_LOCK_FILE, physicalName,
                         [&](NxFieldWriter& io) { io.U8(isDictionary); }, Tail::kEncryption,
                         nullptr, true);
}

int NxCommClient::ForceNoRecovery(const NxString& dbName) {
  // Only the name and the encryption description are sent, and the handle's names stay as they
  // are. ForceDisableReplication differs only in its service code.
  return SendMaintenance(NxSC_FORCE_NO_RECOVERY, dbName, nullptr, Tail::kEncryption, nullptr,
                         false);
}

int NxCommClient::ForceDisableReplication(const NxString& dbName) {
  return SendMaintenance(NxSC_FORCE_DISABLE_REPLICATION, dbName, nullptr, Tail::kEncryption,
                         nullptr, false);
}

int NxCommClient::RestoreBackup(const NxString& dbName, NxRestoreDesc& desc) {
  if (IsInactive()) return ERR_NXC_INACTIVE;
  std::vector<u8> stored;
  // The description is stored before a job is built, so one that cannot be stored fails here and
  // no request is sent. Only negative results count as failure.
  const int rc = desc.StoreToData(stored, 0);
  if (rc < 0) return rc;
  return SendMaintenance(NxSC_RESTORE_BACKUP, dbName, [&](NxFieldWriter& io) { io.Block(stored); },
                         Tail::kEncryption, nullptr, false);
}

int NxCommClient::CreateReplica(NxBase* /*source*/, NxReplicatorDesc* /*agent*/,
                                const NxParameterSet* /*params*/, NxActionCallback* /*progress*/,
                                NxExceptionCallback* /*information*/,
                                NxSlaveClientStateSaverInterface* /*saver*/,
                                NxReplicatorTargetInterface* /*target*/) {
  if (IsInactive()) return ERR_NXC_INACTIVE;
  // A replica's files travel to the replication plug-ins' target.
  return ERR_NX_NOT_IMPL;
}

int NxCommClient::SendTBChunk(u32 /*fileIndex*/, u32 /*firstBlock*/, u32 /*length*/,
                              const MemFile& /*data*/) {
  if (IsInactive()) return ERR_NXC_INACTIVE;
  return ERR_NX_NOT_IMPL;
}
