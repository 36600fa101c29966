// The replicator directory and the agent descriptors with their stored
// forms.
#include "nxcore/inc/nxrepldir.h"

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxparamset.h"
#include "inc/nxtypmgr.h"
#include "inc/tools/memfile.h"
#include "nxcore/inc/nxreplagent.h"
#include "nxcore/inc/nxreplinterface.h"
#include "nxcore/inc/nxrepswitch.h"

namespace {

// Keeps a list of agent descriptors in memory and carries it to and from one internal record of
// the owning switch. Open reads the record through a bounded reader into descriptors; Flush turns
// the whole list back into bytes and hands them to the switch, so each stored change rewrites the
// complete image. Additions and modifications first pass _CheckAgents, which may also move the
// default standby bit between entries. The list and the last issued id are the shared state and
// travel in the same record.
constexpr u32 kHeaderArea = 14;
constexpr u32 kFormatVersion = 1;
// Clears bits 16 to 19 and 28 to 31 of the quality-of-service word, so flags there do not
// influence which scenario is recognised.
constexpr u32 kScenarioMask = 0x0FF0FFFFu;
constexpr u32 kOtherScenario = 128000;

const NxTypeMgr& TypeMgr() {
  static const NxTypeMgr manager(5);
  return manager;
}

// Writes the lowest byte first whatever the machine's byte order: 0x00001F40 goes out as 40 1F 00
// 00. Reader::U32 is the inverse.
void PutU32(std::vector<u8>& out, u32 v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<u8>(v >> (8 * i)));
}

void PutString(std::vector<u8>& out, const NxString& s) {
  const u32 size = TypeMgr().DiskLenGet(NxSTRING_T, &s, NX_FORMAT_RECORD, 1);
  // The offset is kept instead of a pointer, since resize may move the vector's memory.
  const size_t at = out.size();
  out.resize(at + size);
  (void)TypeMgr().Store(NxSTRING_T, out.data() + at, &s, NX_FORMAT_RECORD, 1);
}

// Reads bounded by the record: every field is checked against its end
// before it is taken.
class Reader {
 public:
  // Borrows the bytes, which must outlive the reader. A start position beyond the length is
  // allowed: the first read then fails.
  Reader(const u8* data, u32 length, u32 pos) : data_(data), length_(length), pos_(pos) {}
  bool U32(u32& v) {
    // The length is compared with 4 before the subtraction because both are unsigned: with a
    // length of 2, length_ - 4 would wrap to 4294967294 and let nearly any position pass.
    if (length_ < 4 || pos_ > length_ - 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<u32>(data_[pos_ + i]) << (8 * i);
    pos_ += 4;
    return true;
  }
  // Takes a two-byte size, lowest byte first, and that many bytes after it. Load is not told where
  // the record ends, so the framing is checked before it is called. A size of 4 at position 10
  // needs a record of at least 16 bytes and leaves the position at 16; on failure the position
  // does not move.
  bool String(NxString& s) {
    if (length_ < 2 || pos_ > length_ - 2) return false;
    const u32 follows = static_cast<u32>(data_[pos_] | (data_[pos_ + 1] << 8));
    if (follows < 4 || follows > length_ - pos_ - 2) return false;
    const u8* end = data_ + pos_ + 2 + follows;
    if (end[-2] != 0x00 || end[-1] != 0xFF) return false;
    if (data_[pos_ + 2] >= 225 && (follows - 4) % 2 != 0) return false;
    const u32 read = TypeMgr().Load(NxSTRING_T, &s, data_ + pos_, NX_FORMAT_RECORD, 1);
    // The loader must have used exactly the framed size, otherwise the next field would be read
    // from the wrong place.
    if (read != 2 + follows) return false;
    pos_ += read;
    return true;
  }
  u32 Position() const { return pos_; }

 private:
  const u8* data_;
  u32 length_;
  u32 pos_;
};

// A null text becomes an empty string, since std::string cannot be built from a null pointer.
std::string Text(const NxString& s) { return s.StrGet() != nullptr ? std::string(s.StrGet()) : std::string(); }

void PutParameters(std::vector<u8>& out, const NxParameterSet* parameters) {
  const u32 n = parameters != nullptr ? parameters->GetNum() : 0;
  PutU32(out, n);
  for (u32 i = 0; i < n; ++i) {
    const std::string* name = nullptr;
    const std::string* value = nullptr;
    // The count is already written, so leaving a pair out would make the reader take the bytes
    // that follow for the absent pair.
    if (parameters->Element(i, name, value) < 0 || name == nullptr || value == nullptr) {
      PutString(out, NxString(""));  // a pair that cannot be read is stored empty
      PutString(out, NxString(""));
      continue;
    }
    PutString(out, NxString(name->c_str()));
    PutString(out, NxString(value->c_str()));
  }
}

// Reads n pairs into a new set (null for n 0); false when the record runs
// short.
bool GetParameters(Reader& r, std::unique_ptr<NxParameterSet>& out) {
  // The count is not used to reserve memory: one that is too large simply fails at the first pair
  // the record does not hold.
  u32 n = 0;
  if (!r.U32(n)) return false;
  if (n == 0) return true;
  auto set = std::make_unique<NxParameterSet>();
  for (u32 i = 0; i < n; ++i) {
    NxString name, value;
    if (!r.String(name) || !r.String(value)) return false;
    (void)set->Append(Text(name), Text(value), 1);
  }
  out = std::move(set);
  return true;
}

// A missing set equals an empty one, in line with the stored form, where both are a count of 0.
bool SameParameters(const NxParameterSet* a, const NxParameterSet* b) {
  const NxParameterSet empty;
  return (a != nullptr ? *a : empty) == (b != nullptr ? *b : empty);
}

}  // namespace

NxRestoreDesc::NxRestoreDesc(unsigned int revision) : NxParamObject(revision) {}

// The parameter set is duplicated, not shared, because each descriptor deletes its own.
NxRestoreDesc::NxRestoreDesc(const NxRestoreDesc& other)
    : NxParamObject(other),
      location(other.location),
      fileNumber(other.fileNumber),
      qos(other.qos),
      parameters(other.parameters != nullptr ? new NxParameterSet(*other.parameters) : nullptr) {}

NxRestoreDesc& NxRestoreDesc::operator=(const NxRestoreDesc& other) {
  // Without this test a self-assignment would delete the set and then copy from the freed memory.
  if (this == &other) return *this;
  NxParamObject::operator=(other);
  location = other.location;
  fileNumber = other.fileNumber;
  qos = other.qos;
  delete parameters;
  parameters = other.parameters != nullptr ? new NxParameterSet(*other.parameters) : nullptr;
  return *this;
}

NxRestoreDesc::~NxRestoreDesc() { delete parameters; }

// Reduces the quality-of-service word to one of the listed scenarios, or to kOtherScenario. For
// example 0x05120000 is masked to 0x05100000, which is listed and returned, while 0x05100001 keeps
// its low bit, matches no case and gives 128000.
u32 NxRestoreDesc::GetReplicationScenario() const {
  const u32 scenario = qos & kScenarioMask;
  switch (scenario) {
    case 0: case 0x100000: case 0x5000000: case 0xD000000: case 0x5100000: case 0x5200000:
    case 0xD200000: case 0x10FFFF:
      return scenario;
    default: return kOtherScenario;
  }
}

int NxRestoreDesc::StoreToData(std::vector<u8>& out, u32) const {
  PutU32(out, qos);
  PutU32(out, fileNumber);
  PutString(out, location);
  PutParameters(out, parameters);
  return 0;
}

// Reads into locals first and assigns only when the whole descriptor was readable, so a failure
// leaves both the object and pos as they were. The order of reads must mirror StoreToData.
int NxRestoreDesc::LoadFromData(const u8* data, u32 length, u32& pos, u32) {
  Reader r(data, length, pos);
  u32 q = 0, file = 0;
  NxString where;
  std::unique_ptr<NxParameterSet> set;
  if (!r.U32(q) || !r.U32(file) || !r.String(where) || !GetParameters(r, set)) {
    return ERR_NX_BUFFER_CORRUPTED;
  }
  qos = q;
  fileNumber = file;
  location = where;
  TakeParameters(set);
  pos = r.Position();
  return 0;
}

// GetParameters yields null for a count of 0, so loading such a record into a descriptor that has
// parameters keeps them. Otherwise ownership moves to the raw pointer that the destructor deletes.
void NxRestoreDesc::TakeParameters(std::unique_ptr<NxParameterSet>& set) {
  // Only a stored set replaces the present one.
  if (set == nullptr) return;
  delete parameters;
  parameters = set.release();
}

NxReplicatorDesc::NxReplicatorDesc(unsigned int revision) : NxRestoreDesc(revision) {}

NxReplicatorDesc::NxReplicatorDesc(const NxRestoreDesc& restore) : NxRestoreDesc(restore) {}

NxReplicatorDesc::NxReplicatorDesc(const NxReplicatorDesc& other)
    : NxRestoreDesc(other),
      agentId(other.agentId),
      agentName(other.agentName),
      serverName(other.serverName),
      state(other.state) {}

NxReplicatorDesc& NxReplicatorDesc::operator=(const NxReplicatorDesc& other) {
  if (this == &other) return *this;
  NxRestoreDesc::operator=(other);
  agentId = other.agentId;
  serverName = other.serverName;
  agentName = other.agentName;
  return *this;
}

NxReplicatorDesc::~NxReplicatorDesc() = default;

// Compares the type and the fields that StoreToData writes; state belongs to neither.
bool NxReplicatorDesc::IsEqual(const NxReplicatorDesc& other) const {
  return GetType() == other.GetType() && agentId == other.agentId && qos == other.qos &&
         fileNumber == other.fileNumber && agentName == other.agentName &&
         serverName == other.serverName && location == other.location &&
         SameParameters(parameters, other.parameters);
}

// A layout of its own, not the base layout with additions: the id comes first and two names
// precede the location. A new field has to be added here and in LoadFromData at the same place.
int NxReplicatorDesc::StoreToData(std::vector<u8>& out, u32) const {
  PutU32(out, agentId);
  PutU32(out, qos);
  PutU32(out, fileNumber);
  PutString(out, agentName);
  PutString(out, serverName);
  PutString(out, location);
  PutParameters(out, parameters);
  return 0;
}

int NxReplicatorDesc::LoadFromData(const u8* data, u32 length, u32& pos, u32) {
  Reader r(data, length, pos);
  u32 id = 0, q = 0, file = 0;
  NxString agent, server, where;
  std::unique_ptr<NxParameterSet> set;
  if (!r.U32(id) || !r.U32(q) || !r.U32(file) || !r.String(agent) || !r.String(server) ||
      !r.String(where) || !GetParameters(r, set)) {
    return ERR_NX_BUFFER_CORRUPTED;
  }
  agentId = id;
  qos = q;
  fileNumber = file;
  agentName = agent;
  serverName = server;
  location = where;
  TakeParameters(set);
  pos = r.Position();
  return 0;
}

NxReplicatorStatus::NxReplicatorStatus() : NxReplicatorDesc(0u) {}

NxReplicatorStatus::NxReplicatorStatus(const NxReplicatorDesc& desc) : NxReplicatorDesc(desc) {}

NxReplicatorDirectory::NxReplicatorDirectory(NxReplicatorSwitch* owner) : owner_(owner) {}

NxReplicatorDirectory::~NxReplicatorDirectory() = default;

int NxReplicatorDirectory::Open() {
  MemFile record;
  u32 length = 0;
  const int rc = owner_->LoadInternalRecord(&record, length, NxREPL_DIRECTORY_KIND);
  // An empty record is no error; the list then stays as it is.
  if (rc < 0 || length == 0) return rc;
  std::vector<u8> bytes(length);
  const int got = record.Get(bytes.data(), 0, static_cast<int>(length));
  return LoadFromData(bytes.data(), static_cast<u32>(got));
}

// Hands out a copy, so a caller's changes reach the directory only through ModAgent.
int NxReplicatorDirectory::GetAgent(u32 index, NxReplicatorDesc& out) const {
  if (index >= agents_.size() || agents_[index] == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  out = *agents_[index];
  return 0;
}

// The position found holds only until an entry is removed. A miss sets it to 0, which is also a
// valid position, so the return code has to be tested.
int NxReplicatorDirectory::FindAgent(u32 agentId, u32& index) const {
  for (u32 i = 0; i < agents_.size(); ++i) {
    if (agents_[i]->agentId == agentId) {
      index = i;
      return 0;
    }
  }
  index = 0;
  return ERR_NX_ILLEGAL_PARAMETER;
}

bool NxReplicatorDirectory::HasEnabledAgent() const {
  for (const auto& agent : agents_) {
    if ((agent->qos & NxREPL_QOS_DISABLED) == 0) return true;
  }
  return false;
}

// The counter is stored apart from the entries, so deleting the agent with the highest id does not
// free that id. After loading a last id of 7 the next one is 8.
u32 NxReplicatorDirectory::NextAgentId() {
  ++lastAgentId_;
  (void)Flush();  // the id counts even when it could not be stored: never reused here
  return lastAgentId_;
}

// The descriptor does not tell whether its agent is a backup agent, so one is created from the
// name just to be asked and is destroyed again. The caller's descriptor can come back with the
// default standby bit added.
int NxReplicatorDirectory::_CheckAgents(NxReplicatorDesc& desc, u32) {
  int rc = 0;
  NxReplicatorInterface* agent = NxReplicatorAgentFactory::CreateAgent(desc.agentName, rc);
  if (agent == nullptr) return rc;
  const bool backup = agent->cast2NxBackupInterface() != nullptr;
  agent->CallDestructor(nullptr);
  if (!backup) {
    const bool wantsStandby = (desc.qos & NxQOS_DEFAULT_STANDBY) != 0;
    bool standbyExists = false;
    bool changed = false;
    for (const auto& entry : agents_) {
      if (entry->agentId != desc.agentId) continue;
      const bool was = (entry->qos & NxQOS_DEFAULT_STANDBY) != 0;
      // The agent's old bit counts as an existing standby, so an agent that gives up the role in
      // this change is not handed it straight back below.
      standbyExists = standbyExists || was;
      changed = changed || was != wantsStandby;
    }
    for (const auto& entry : agents_) {
      if (entry->agentId == desc.agentId) continue;
      // A replica is described by its server and database: only once.
      if (!desc.serverName.IsEmpty() && desc.serverName == entry->serverName &&
          desc.location == entry->location) {
        return ERR_NX_REPLICATION_AGENT_NOT_ACCEPTED;
      }
      // If agent 1 holds the bit and agent 3 is modified to want it, entry 1 loses it here and the
      // caller gets the standby warning.
      if ((entry->qos & NxQOS_DEFAULT_STANDBY) != 0) {
        standbyExists = true;
        if (wantsStandby) {
          entry->qos &= ~NxQOS_DEFAULT_STANDBY;  // there is one default standby
          changed = true;
        }
      }
    }
    NxBase* base = owner_ != nullptr ? owner_->GetBase() : nullptr;
    if (!standbyExists && (desc.qos & 0x0003FFFFu) == 0 && base != nullptr &&
        std::string(desc.location.StrGet()) == base->GetLogicalName().StrGet()) {
      desc.qos |= NxQOS_DEFAULT_STANDBY;
      return WRN_NX_DEFAULT_STANDBY_CHANGED;
    }
    return changed ? WRN_NX_DEFAULT_STANDBY_CHANGED : 0;
  }
  // A database has at most one backup agent.
  for (const auto& entry : agents_) {
    if (entry->agentId == desc.agentId) continue;
    NxReplicatorInterface* other = NxReplicatorAgentFactory::CreateAgent(entry->agentName, rc);
    if (other == nullptr) return rc;
    const bool otherBackup = other->cast2NxBackupInterface() != nullptr;
    other->CallDestructor(nullptr);
    if (otherBackup) return ERR_NX_REPLICATION_AGENT_NOT_ACCEPTED;
  }
  return 0;
}

int NxReplicatorDirectory::AddAgent(NxReplicatorDesc& desc) {
  const int checked = _CheckAgents(desc, 0);
  if (checked < 0) return checked;
  // The copy is taken after the check, so it includes a standby bit that the check has added.
  agents_.push_back(std::make_unique<NxReplicatorDesc>(desc));
  const int rc = Flush();
  if (rc < 0) {
    agents_.pop_back();  // not stored: not added
    return rc;
  }
  // Can be the standby warning instead of 0.
  return checked;
}

int NxReplicatorDirectory::ModAgent(NxReplicatorDesc& desc, u16 flush) {
  const int checked = _CheckAgents(desc, 0);
  if (checked < 0) return checked;
  u32 index = 0;
  const int found = FindAgent(desc.agentId, index);
  if (found < 0) return found;
  *agents_[index] = desc;
  // With 0 the change stays in memory until a later Flush, which writes the full image anyway.
  if (flush != 0) {
    const int rc = Flush();
    if (rc < 0) return rc;
  }
  return checked;
}

int NxReplicatorDirectory::DelAgent(u32 agentId, u16 permanently) {
  u32 index = 0;
  if (agents_.empty()) return ERR_NX_ILLEGAL_PARAMETER;
  const int found = FindAgent(agentId, index);
  if (found < 0) return found;
  // The bit is read now because the erase below destroys the entry.
  int result = (agents_[index]->qos & NxQOS_DEFAULT_STANDBY) != 0 ? WRN_NX_DEFAULT_STANDBY_CHANGED : 0;
  if (permanently != 0 && owner_ != nullptr) {
    (void)owner_->DelAgentPermanent(*agents_[index]);  // the entry goes whatever the agent says
  }
  agents_.erase(agents_.begin() + index);
  const int rc = Flush();
  if (rc < 0) result = rc;
  return result;
}

int NxReplicatorDirectory::ForceDisableAllAgents() {
  for (auto& agent : agents_) agent->qos |= NxREPL_QOS_DISABLED;
  return Flush();
}

// The version lies at offset 14, the last id at 18, the count at 22 and the first descriptor at
// 26. Padding only lengthens a short image; the loader goes by the count and does not read the
// filler as entries.
std::vector<u8> NxReplicatorDirectory::StoreToData() const {
  std::vector<u8> out(kHeaderArea, 0);
  PutU32(out, kFormatVersion);
  PutU32(out, lastAgentId_);
  PutU32(out, static_cast<u32>(agents_.size()));
  for (const auto& agent : agents_) (void)agent->StoreToData(out, kFormatVersion);
  if (out.size() < NxREPL_DIRECTORY_SIZE) out.resize(NxREPL_DIRECTORY_SIZE, NxREPL_DIRECTORY_FILLER);
  return out;
}

int NxReplicatorDirectory::LoadFromData(const u8* data, u32 length) {
  // The old contents go first, so a refused record leaves no agents and a last id of 0.
  agents_.clear();
  lastAgentId_ = 0;
  Reader r(data, length, kHeaderArea);
  u32 version = 0, last = 0, n = 0;
  if (!r.U32(version) || !r.U32(last) || !r.U32(n)) return ERR_NX_BUFFER_CORRUPTED;
  std::vector<std::unique_ptr<NxReplicatorDesc>> loaded;
  u32 pos = r.Position();
  for (u32 i = 0; i < n; ++i) {
    // Each descriptor needs at least its three numbers: a count beyond the
    // record is refused before anything is allocated for it.
    if (pos > length || length - pos < 12) return ERR_NX_BUFFER_CORRUPTED;
    auto desc = std::make_unique<NxReplicatorDesc>(0u);
    // Moves pos past this descriptor to where the next one starts.
    if (desc->LoadFromData(data, length, pos, version) < 0) return ERR_NX_BUFFER_CORRUPTED;
    loaded.push_back(std::move(desc));
  }
  lastAgentId_ = last;
  agents_ = std::move(loaded);
  return 0;
}

int NxReplicatorDirectory::Flush() {
  std::vector<u8> image = StoreToData();
  MemFile record(static_cast<int>(image.size()));
  (void)record.Put(image.data(), 0, static_cast<int>(image.size()));
  // The directory is the switch's own bookkeeping: it never goes to agents.
  owner_->SetDirectoryFlush(true);
  const int rc =
      owner_->nrp_StoreInternalRecord(&record, static_cast<u32>(image.size()), NxREPL_DIRECTORY_KIND);
  // Cleared whether or not the store succeeded, which is why the code is held in rc until here.
  owner_->SetDirectoryFlush(false);
  return rc;
}
