// NxRemoteAdmin's maintenance requests: the dictionary's link, the check of
// a client's object id, new databases of a dictionary, the parent
// database, backup switches, replication agents, the index descriptor
// list, access patterns, file information and repair resources.
#include "clientserver/remote_admin.h"

#include <cstring>
#include <vector>

#include "clientserver/client_requests.h"
#include "clientserver/nixo_com_job.h"
#include "clientserver/serv_admin.h"
#include "clientserver/service_codes.h"
#include "inc/nxerror.h"
#include "inc/nxparamobj.h"
#include "inc/nxtransres.h"
#include "inc/tools/memfile.h"
#include "nxcore/inc/nxdbidxdesc.h"
#include "nxcore/inc/nxrepairresource.h"
#include "nxcore/inc/nxrepldir.h"

namespace {

// The parameter object types the file-information selection names.
constexpr unsigned int kExtendedFileInfo = 2;
constexpr unsigned int kRootBlockFileInfo = 5;

// Copies the block out, so the request owns its bytes independently of the MemFile. A size of zero
// or less gives an empty vector without asking for a pointer into the block.
std::vector<u8> BytesOfFile(MemFile& file) {
  const int size = file.SizeGet();
  if (size <= 0) return {};
  const auto* at = static_cast<const u8*>(file.GetPtr(0));
  return std::vector<u8>(at, at + size);
}

// Whatever negative code SizeSet gives, the caller sees ERR_NX_MEMORY. Empty input leaves a block
// of size 0 and skips the copy, since the vector's data pointer may then be null.
int FileOfBytes(const std::vector<u8>& bytes, MemFile& file) {
  const int rc = file.SizeSet(static_cast<int>(bytes.size()));
  if (rc < 0) return ERR_NX_MEMORY;
  if (!bytes.empty()) std::memcpy(file.GetPtr(0), bytes.data(), bytes.size());
  return 0;
}

// Which records the server fills and in which format revision.
u32 FileInfoSelection(const NxFileInfo* data, const NxFileInfo* index) {
  // The low byte selects the records, the top byte carries the revision. An extended data record
  // and a plain index record, both of revision 3, give 0x1 | 0x2 | 0x10 = 0x13 and so 0x03000013.
  u32 mask = 0;
  if (data != nullptr) {
    mask |= 0x1;
    if (data->GetType() == kExtendedFileInfo) {
      mask |= 0x2;
    } else if (data->GetType() == kRootBlockFileInfo) {
      mask |= 0x4;
    }
  }
  if (index != nullptr) {
    mask |= 0x10;
    if (index->GetType() == kExtendedFileInfo) mask |= 0x20;
  }
  // Zero means that neither record was given; DatabaseFileInfo then returns without a request.
  if (mask == 0) return 0;
  // One revision field serves both records, so data's speaks for the two. This relies on
  // DatabaseFileInfo having refused a pair whose revisions differ.
  const NxFileInfo* named = data != nullptr ? data : index;
  return mask | ((named->GetRevision() & 0xFFu) << 24);
}

}  // namespace

int NxRemoteAdmin::LinkDictionary() {
  NxAdminNoFields none;
  return Ask(NxSC_ADMIN_LINK_DICT, none, none);
}

// The verdict comes back as the return code alone; id is sent and stays unchanged.
int NxRemoteAdmin::CompareSurrOfClientWithServer(NxObjId& id) {
  NxAdminObjId request;
  request.id = id;
  NxAdminNoFields none;
  return Ask(NxSC_CHECK_CLIENT_SURROGATE, request, none);
}

int NxRemoteAdmin::CreateDatabase(const NxString& physical, const NxString& dictName,
                                  const NxString& server, NxParameterSet* params) {
  NxAdminCreateDatabase request;
  request.physical = physical;
  request.dictionary = dictName;
  request.server = server;
  // Without params the request goes out with the parameter set it was constructed with.
  if (params != nullptr) request.params = *params;
  NxAdminNoFields none;
  return Ask(NxSC_CREATE_DATABASE, request, none);
}

int NxRemoteAdmin::GetParentBase(NxString& name, NxDateTime& time) {
  NxAdminNoFields none;
  NxAdminParent reply;
  const int rc = Ask(NxSC_GET_PARENT, none, reply);
  // The caller's name and time are replaced together, and stay untouched when the request fails.
  if (rc >= 0) {
    name = reply.name;
    time = reply.time;
  }
  return rc;
}

int NxRemoteAdmin::SetParentBase(const NxString& name, const NxDateTime& time) {
  NxAdminParent request;
  request.name = name;
  request.time = time;
  NxAdminNoFields none;
  return Ask(NxSC_SET_PARENT, request, none);
}

int NxRemoteAdmin::SwitchBackup(NxString& first, NxString& second, u16 mode) {
  NxAdminU16 request;
  // Every nonzero mode travels as 1, so a mode of 4 and a mode of 1 make the same request.
  request.value = mode != 0 ? 1 : 0;
  NxTwoTexts reply;
  const int rc = Ask(NxSC_SWITCH_BACKUP, request, reply);
  if (rc >= 0) {
    first = reply.first;
    second = reply.second;
  }
  return rc;
}

int NxRemoteAdmin::AddReplicationAgent(NxReplicatorDesc& desc, u32 mode) {
  NxAdminAgent request;
  const u16 v = static_cast<u16>(client_->GetPartnersProtocol());
  // The descriptor is written in the form of the partner's protocol version. If that fails,
  // nothing has been sent yet.
  int rc = desc.StoreToData(request.data, v);
  if (rc < 0) return rc;
  request.mode = mode;
  NxAdminAgentId reply;
  // Must be cleared before Ask, because the reply is read inside it. DelReplicationAgent uses the
  // same payload with a force value; here just the id is taken from it.
  reply.withForce = false;
  rc = Ask(NxSC_ADD_REPLICATION_AGENT, request, reply);
  if (rc >= 0) desc.agentId = reply.id;
  return rc;
}

int NxRemoteAdmin::ModReplicationAgent(NxReplicatorDesc& desc, u32 mode) {
  NxAdminAgent request;
  const u16 v = static_cast<u16>(client_->GetPartnersProtocol());
  const int rc = desc.StoreToData(request.data, v);
  if (rc < 0) return rc;
  request.mode = mode;
  NxAdminNoFields none;
  return Ask(NxSC_MOD_REPLICATION_AGENT, request, none);
}

int NxRemoteAdmin::DelReplicationAgent(u32 agentId, u32 force) {
  NxAdminAgentId request;
  request.id = agentId;
  request.force = force;
  NxAdminNoFields none;
  return Ask(NxSC_DEL_REPLICATION_AGENT, request, none);
}

int NxRemoteAdmin::GetReplicationAgent(u32& id, NxReplicatorDesc& desc) {
  const u16 v = static_cast<u16>(client_->GetPartnersProtocol());
  NxAdminAgentQuery request;
  request.id = id;
  request.type = desc.GetType();
  // Type 6 is handled as a status descriptor: its present content goes along with the query, and
  // the cast to NxReplicatorStatus further down depends on this test.
  const bool status = request.type == 6;
  if (status) {
    const int rc = desc.StoreToData(request.status, v);
    if (rc < 0) return rc;
  }
  NxAdminAgentReply reply;
  int rc = Ask(NxSC_GET_REPLICATION_AGENT, request, reply);
  if (rc < 0) return rc;
  // Set before the descriptor is loaded, so the caller's id is already the server's even when the
  // load then fails.
  id = reply.id;
  u32 position = 0;
  const int loaded = desc.LoadFromData(reply.data.data(), static_cast<u32>(reply.data.size()),
                                       position, v);
  if (loaded < 0) return loaded;
  // A status's stored form leaves out the server's physical name.
  if (status && !desc.serverName.IsEmpty()) {
    static_cast<NxReplicatorStatus&>(desc).physicalServerName = reply.physicalServer;
  }
  // The server's own nonnegative answer is returned, not the result of the load.
  return rc;
}

// The reply's bytes pass through a MemFile because the list loads itself from one, in the
// partner's protocol version. A failed request returns before the list is touched.
int NxRemoteAdmin::FillDBIdxDescList(NxDBIdxDescList& list) {
  const u16 v = static_cast<u16>(client_->GetPartnersProtocol());
  NxAdminNoFields none;
  NxAdminRecord reply;
  const int rc = Ask(NxSC_FILL_DBIDX_DESC_LIST, none, reply);
  if (rc < 0) return rc;
  MemFile block(0, 512);
  const int copied = FileOfBytes(reply.data, block);
  if (copied < 0) return copied;
  const int loaded = list.LoadFromMemFile(this, block, v, 0);
  return loaded < 0 ? loaded : rc;
}

// The reverse of FillDBIdxDescList: the list is stored to a block in the partner's version, and
// the block's bytes travel with mode. A failed store ends the call before anything is sent.
int NxRemoteAdmin::UpdateDBIdxDescList(NxDBIdxDescList& list, u32 mode) {
  const u16 v = static_cast<u16>(client_->GetPartnersProtocol());
  MemFile block(0, 512);
  const int stored = list.StoreToMemFile(this, block, v);
  if (stored < 0) return stored;
  NxAdminIndexList request;
  request.mode = mode;
  request.data = BytesOfFile(block);
  NxAdminNoFields none;
  return Ask(NxSC_UPDATE_DBIDX_DESC_LIST, request, none);
}

int NxRemoteAdmin::ActivateAccessPattern(NxTransactionResource* resource, const NxString& name) {
  NxNamePayload request;
  request.name = name;
  NxAdminU16 reply;
  const int rc = Ask(NxSC_ACTIVATE_ACCESS_PATTERN, request, reply);
  // Also set after a failure, so that a pattern activated earlier does not stay on the resource.
  // The request is made even without a resource.
  if (resource != nullptr) resource->SetActiveAccessPatternId(rc < 0 ? 0 : reply.value);
  return rc;
}

int NxRemoteAdmin::DatabaseFileInfo(NxFileInfo* data, NxFileInfo* index) {
  // The request has room for a single revision, so two records can share it only when theirs
  // agree.
  if (data != nullptr && index != nullptr && data->GetRevision() != index->GetRevision()) {
    return ERR_NX_ILLEGAL_PARAMETER;
  }
  NxAdminU32 request;
  request.value = FileInfoSelection(data, index);
  if (request.value == 0) return 0;
  const u16 v = static_cast<u16>(client_->GetPartnersProtocol());
  // Taken back from the word being sent, so the reply is read with exactly the revision the server
  // was told: 0x03000013 gives 3.
  const u8 revision = static_cast<u8>(request.value >> 24);
  return Call(
      NxSC_DATABASE_FILE_INFO, [&](NxNixoComJob* job) { return NxPutPayload(job, request, v); },
      [&](NxNixoComJob* reply) {
        // The records are read from the reply in a fixed order, data before index, and a failed
        // data record stops the reading. Nonnegative results become 0.
        int rc = 0;
        if (data != nullptr) rc = reply->GetDataFI(data, revision);
        if (rc >= 0 && index != nullptr) rc = reply->GetDataFI(index, revision);
        return rc < 0 ? rc : 0;
      });
}

// Works locally, without a request to the server. The new resource is handed out as a raw pointer
// that the proxy does not keep.
int NxRemoteAdmin::MakeRepairResource(NxTransactionResource*& resource, NxBase* base,
                                      NxObjectSpace* space) {
  resource = new NxRepairTransactionResource(base, space);
  return 0;
}
