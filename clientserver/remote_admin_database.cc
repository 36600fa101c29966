// NxRemoteAdmin's requests about the database as a whole: object-id
// blocks and settings, internal records and the base directory, creation
// time, dictionary versions and record, file-size limit, replication
// switches. Each is one request with the fields the server's
// administration reads.
#include "clientserver/remote_admin.h"

#include <cstring>
#include <vector>

#include "clientserver/client_requests.h"
#include "clientserver/serv_admin.h"
#include "clientserver/service_codes.h"
#include "inc/nxdictversinfo.h"
#include "inc/nxerror.h"
#include "inc/tools/memfile.h"
#include "nxcore/inc/nxupdatelogs.h"

namespace {

std::vector<u8> BytesOf(MemFile* file) {
  std::vector<u8> bytes;
  if (file == nullptr || file->SizeGet() <= 0) return bytes;
  const auto* at = static_cast<const u8*>(file->GetPtr(0));
  bytes.assign(at, at + file->SizeGet());
  return bytes;
}

void FillFrom(const std::vector<u8>& bytes, MemFile* file) {
  if (file == nullptr) return;
  file->SizeSet(static_cast<int>(bytes.size()));
  if (!bytes.empty()) std::memcpy(file->GetPtr(0), bytes.data(), bytes.size());
}

}  // namespace

int NxRemoteAdmin::FetchSurrs(NxObjId& first, short count) {
  NxShortPayload request;
  request.value = count;
  NxAdminObjId reply;
  const int rc = Ask(NxSC_ADMIN_FETCH, request, reply);
  if (rc >= 0) first = reply.id;
  return rc;
}

int NxRemoteAdmin::SetFirstUserSurr(NxObjId& id) {
  NxAdminObjId request;
  request.id = id;
  NxAdminNoFields none;
  return Ask(NxSC_SET_SURROGATE, request, none);
}

int NxRemoteAdmin::InitializeObjectIdSettings(const NxObjId& first, const NxObjId& last) {
  NxAdminObjIdPair request;
  request.first = first;
  request.last = last;
  NxAdminNoFields none;
  return Ask(NxSC_INITIALIZE_OBJECT_ID_SETTINGS, request, none);
}

int NxRemoteAdmin::GetCurrentObjectIdSettings(NxObjId& first, NxObjId& last) {
  NxAdminNoFields none;
  NxAdminObjIdPair reply;
  const int rc = Ask(NxSC_GET_CURRENT_OBJECT_ID_SETTINGS, none, reply);
  if (rc >= 0) {
    first = reply.first;
    last = reply.last;
  }
  return rc;
}

int NxRemoteAdmin::LoadInternalRecord(MemFile* record, u16 slot) {
  NxAdminU16 request;
  request.value = slot;
  NxAdminRecord reply;
  const int rc = Ask(NxSC_LOAD_INTERNAL_RECORD, request, reply);
  // A refused load leaves the caller's record as it was.
  if (rc >= 0) FillFrom(reply.data, record);
  return rc;
}

int NxRemoteAdmin::StoreInternalRecord(MemFile* record, u16 slot) {
  NxAdminModeRecord request;
  request.mode = slot;
  request.data = BytesOf(record);
  NxAdminNoFields none;
  return Ask(NxSC_STORE_INTERNAL_RECORD, request, none);
}

int NxRemoteAdmin::LockBaseDirectory(u16 mode) {
  NxAdminU16 request;
  request.value = mode;
  NxAdminNoFields none;
  return Ask(NxSC_LOCK_BASE_DIR, request, none);
}

int NxRemoteAdmin::LoadBaseDirectory(MemFile* directory, u16 mode) {
  NxAdminU16 request;
  request.value = mode;
  NxAdminRecord reply;
  const int rc = Ask(NxSC_LOAD_BASE_DIR, request, reply);
  if (rc >= 0) FillFrom(reply.data, directory);
  return rc;
}

int NxRemoteAdmin::StoreBaseDirectory(MemFile* directory, u16 mode) {
  NxAdminModeRecord request;
  request.mode = mode;
  request.data = BytesOf(directory);
  NxAdminNoFields none;
  return Ask(NxSC_STORE_BASE_DIR, request, none);
}

int NxRemoteAdmin::GetCreationTime(NxDateTime& time) {
  NxAdminNoFields none;
  NxAdminDateTime reply;
  const int rc = Ask(NxSC_GET_CREATION, none, reply);
  if (rc >= 0) time = reply.time;
  return rc;
}

int NxRemoteAdmin::GetVersions(u16& a, u16& b, u16& c) {
  NxAdminNoFields none;
  NxAdminVersions reply;
  const int rc = Ask(NxSC_GET_VERSIONS, none, reply);
  if (rc >= 0) {
    a = reply.a;
    b = reply.b;
    c = reply.c;
  }
  return rc;
}

int NxRemoteAdmin::GetDictVersInfo(NxDictVersInfo& info) {
  (void)NxAdmin::GetDictVersInfo(info);  // always 0
  if (!(info == NxDictVersInfo())) return 0;
  // Built once from the initialisation's stamps and the server's versions.
  info.creationTime = dictTime_;
  info.modificationTime = modifyTime_;
  u16 a = 0, b = 0, c = 0;
  const int rc = GetVersions(a, b, c);
  info.indexVersion = a;
  info.layoutVersion = b;
  info.revision = c;
  (void)NxAdmin::SetDictVersInfo(info);  // always 0
  return rc;
}

int NxRemoteAdmin::ExamineRevLog(NxDictVersInfo& info, u16) {
  NxAdminDictVersions request;
  request.info = info;
  NxAdminNoFields none;
  return Ask(NxSC_EXAMINE_REV_LOG, request, none);
}

int NxRemoteAdmin::SetDBDictionary(const NxString& logical, const NxString& physical,
                                   const NxDateTime& stamp) {
  // The cache takes the names first: they stand even when the server
  // refuses.
  dictLogical_ = logical;
  dictPhysical_ = physical;
  dictTime_ = stamp;
  NxAdminDictionary request;
  request.logical = logical;
  request.physical = physical;
  request.time = stamp;
  NxAdminNoFields none;
  return Ask(NxSC_ADMIN_301A, request, none);
}

int NxRemoteAdmin::SetFileSizeLimit(int dataLimit, int indexLimit) {
  NxAdminFileSizeLimit request;
  request.data = static_cast<u32>(dataLimit);
  request.index = static_cast<u32>(indexLimit);
  NxAdminNoFields none;
  return Ask(NxSC_SET_FILE_SIZE_LIMIT, request, none);
}

u16 NxRemoteAdmin::IsReplicationEnabled() {
  NxAdminNoFields none;
  const int rc = Ask(NxSC_IS_REPLICATION_ENABLED, none, none);
  return rc > 0 ? static_cast<u16>(rc) : 0;
}

int NxRemoteAdmin::EnableReplication() {
  NxAdminNoFields none;
  return Ask(NxSC_ENABLE_REPLICATION, none, none);
}

int NxRemoteAdmin::DisableReplication() {
  NxAdminNoFields none;
  return Ask(NxSC_DISABLE_REPLICATION, none, none);
}

int NxRemoteAdmin::SetDictVersInfo(const NxDictVersInfo&) { return ERR_NX_NOT_IMPL; }
int NxRemoteAdmin::RestoreBackup(NxRestoreDesc&) { return ERR_NX_ILLEGAL_USE; }
int NxRemoteAdmin::GetDictId(NxString&, NxString&) { return ERR_NX_REMOTE_NOT_ALLOWED; }
int NxRemoteAdmin::SetDictId(const NxString&, const NxString&) { return ERR_NX_REMOTE_NOT_ALLOWED; }

// ---- Dictionary versions and their logs ---------------------------------------

namespace {

// What SetVersions sends: bit 1 update logs, bits 0 and 2 revision logs.
constexpr u8 kUpdatesSent = 0x2;
constexpr u8 kRevisionsSent = 0x1 | 0x4;

// A log's header and its room: the count is held against the rest of the
// reply before the list is sized by it.
template <class Logs>
void ReadLogHeader(NxFieldReader& io, NxNixoComJob* reply, Logs& logs, u32 smallest, u32& count) {
  u32 format = 0, kept = 0;
  NxReadLogHeader(io, reply, smallest, format, count, kept);
  if (io.rc != 0) return;
  logs.SetVersion(format);
  logs.SetTotalNum(kept);
  io.rc = logs.SizeSet(logs.GetNum() + count);
}

// An entry's previous version travels only with a format flag; without,
// it must be the one before the entry's revision.
int PutPrevious(NxFieldWriter& io, u32 format, u16 revision, u16 previous) {
  if (format != 0) {
    io.U16(previous);
  } else if (previous != static_cast<u16>(revision - 1)) {
    return ERR_NXC_PROTOCOL_VERSION;
  }
  return io.rc;
}

}  // namespace

int NxRemoteAdmin::SetVersions(u16 a, u16 b, u16 c, NxRevisionLogs* revisions,
                               NxUpdateLogs* updates) {
  u8 mask = 0;
  if (updates != nullptr) mask |= kUpdatesSent;
  if (revisions != nullptr) mask |= kRevisionsSent;
  // A first revision without its number takes the revision set here.
  if (revisions != nullptr && revisions->GetNum() > 0 && revisions->Element(0)->revision == 0xFFFF) {
    revisions->Element(0)->revision = c;
  }
  return Call(
      NxSC_SET_VERSIONS,
      [&](NxNixoComJob* job) {
        NxFieldWriter io(job);
        io.U16(a);
        io.U16(b);
        io.U16(c);
        io.U8(mask);
        if (updates != nullptr) {
          u32 format = updates->GetVersion(), count = updates->GetNum(),
              total = updates->GetTotalNum();
          io.U32(format);
          io.U32(count);
          io.U32(total);
          for (u32 i = 0; io.rc == 0 && i < count; ++i) {
            NxUpdateLogEntry* entry = updates->Element(i);
            io.U16(entry->revision);
            io.U16(entry->attr);
            io.U16(entry->classid);
            io.rc = PutPrevious(io, format, entry->revision, entry->revision_predec);
            io.Str(entry->svname);
            io.Str(entry->idxname);
          }
        }
        if (revisions != nullptr) {
          u32 format = revisions->GetVersion(), count = revisions->GetNum(),
              total = revisions->GetTotalNum();
          io.U32(format);
          io.U32(count);
          io.U32(total);
          for (u32 i = 0; io.rc == 0 && i < count; ++i) {
            NxRevisionLog* entry = revisions->Element(i);
            io.U16(entry->revision);
            io.U16(entry->changes);
            io.rc = PutPrevious(io, format, entry->revision, entry->revision_predec);
            io.DateTime(entry->revtime);
          }
        }
        return io.rc;
      },
      [](NxNixoComJob*) { return 0; });
}

int NxRemoteAdmin::GetRevision(u16 revision, NxRevisionLogs& revisions, NxUpdateLogs& updates) {
  NxAdminU16 request;
  request.value = revision;
  const u16 v = static_cast<u16>(client_->GetPartnersProtocol());
  return Call(
      NxSC_ADMIN_3019, [&](NxNixoComJob* job) { return NxPutPayload(job, request, v); },
      [&](NxNixoComJob* reply) {
        // The server sends each log from its last entry to its first: each
        // entry read goes before those read so far, so that the lists hold
        // the database's order, as a local read gives it. Entries read
        // before a failure are kept.
        NxFieldReader io(reply);
        u32 count = 0;
        const u32 firstRevision = revisions.GetNum();
        ReadLogHeader(io, reply, revisions, NxLOG_SMALLEST_REVISION_ENTRY, count);
        for (u32 i = 0; io.rc == 0 && i < count; ++i) {
          NxRevisionLog entry;
          NxReadLogEntry(io, revisions.GetVersion(), entry);
          if (io.rc == 0) io.rc = revisions.Insert(firstRevision, entry);
        }
        const u32 firstUpdate = updates.GetNum();
        if (io.rc == 0) ReadLogHeader(io, reply, updates, NxLOG_SMALLEST_UPDATE_ENTRY, count);
        for (u32 i = 0; io.rc == 0 && i < count; ++i) {
          NxUpdateLogEntry entry;
          NxReadLogEntry(io, updates.GetVersion(), entry);
          if (io.rc == 0) io.rc = updates.Insert(firstUpdate, entry);
        }
        return io.rc;
      });
}
