// The replicator directory of a database (internal record 7) and the
// descriptors of its agents. The record, little-endian:
//   0..13   the block file's record-header area
//   14      u32 format version 1
//   18      u32 last assigned agent id
//   22      u32 number of descriptors
//   26      the descriptors in list order
//   then filler 0x49 up to 512 bytes (none when the descriptors reach past)
// A descriptor: u32 agent id, u32 qos, u32 file number, agent name, server
// name, location (strings in the type manager's record form), u32 number of
// parameters, then the name/value pairs. Changing these layouts breaks every
// existing database and the exchange of descriptors with a server.
//
// Not thread-safe: owned and used by the replicator switch.
#ifndef NX_NXCORE_INC_NXREPLDIR_H_
#define NX_NXCORE_INC_NXREPLDIR_H_

#include <memory>
#include <vector>

#include "inc/nxexport.h"
#include "inc/nxparamobj.h"
#include "inc/nxstring.h"
#include "sys/nxplatform.h"

class MemFile;
class NxParameterSet;
class NxReplicatorSwitch;

#define NxREPL_DIRECTORY_KIND 7
#define NxREPL_DIRECTORY_SIZE 512
#define NxREPL_DIRECTORY_FILLER 0x49
// The qos bit of an agent that is permanently disabled.
#define NxREPL_QOS_DISABLED 0x80000000u

// The description of a restore from a backup or a replica.
class NX_EXPORT NxRestoreDesc : public NxParamObject {
 public:
  explicit NxRestoreDesc(unsigned int revision = 0);
  NxRestoreDesc(const NxRestoreDesc& other);
  NxRestoreDesc& operator=(const NxRestoreDesc& other);
  ~NxRestoreDesc() override;
  unsigned int GetType() const override { return 8; }

  void SetReplicationScenario(u32 scenario) { qos = scenario; }
  u32 GetReplicationScenario() const;

  // The stored form appended to out; read back from data at pos (which
  // moves behind it). A form that runs past length gives
  // ERR_NX_BUFFER_CORRUPTED and changes nothing.
  int StoreToData(std::vector<u8>& out, u32 version) const;
  int LoadFromData(const u8* data, u32 length, u32& pos, u32 version);

  NxString location;
  u32 fileNumber = 0xFFFFFFFFu;
  u32 qos = 0;
  NxParameterSet* parameters = nullptr;  // owned, may be null

 protected:
  // Replaces the parameters by a loaded set (null: the present set stays).
  void TakeParameters(std::unique_ptr<NxParameterSet>& set);
};

// The description of one replication or backup agent.
class NX_EXPORT NxReplicatorDesc : public NxRestoreDesc {
 public:
  explicit NxReplicatorDesc(unsigned int revision = 0);
  explicit NxReplicatorDesc(const NxRestoreDesc& restore);
  NxReplicatorDesc(const NxReplicatorDesc& other);
  // Copies the restore part, agent id and the names; not the state.
  NxReplicatorDesc& operator=(const NxReplicatorDesc& other);
  ~NxReplicatorDesc() override;
  unsigned int GetType() const override { return 4; }

  bool IsEqual(const NxReplicatorDesc& other) const;

  int StoreToData(std::vector<u8>& out, u32 version) const;
  int LoadFromData(const u8* data, u32 length, u32& pos, u32 version);

  u32 agentId = 0;
  NxString agentName;
  NxString serverName;
  u32 state = 0;  // the agent modules' value; neither stored nor assigned
};

// A descriptor with the agent's status text.
class NX_EXPORT NxReplicatorStatus : public NxReplicatorDesc {
 public:
  NxReplicatorStatus();
  explicit NxReplicatorStatus(const NxReplicatorDesc& desc);
  unsigned int GetType() const override { return 6; }

  NxString physicalServerName;  // of serverName; filled by the administration
  NxString statusText;
};

// The agents of a database, kept in internal record 7.
class NX_EXPORT NxReplicatorDirectory {
 public:
  // The switch is borrowed and outlives the directory.
  explicit NxReplicatorDirectory(NxReplicatorSwitch* owner);
  ~NxReplicatorDirectory();
  NxReplicatorDirectory(const NxReplicatorDirectory&) = delete;
  NxReplicatorDirectory& operator=(const NxReplicatorDirectory&) = delete;

  // Loads the stored directory (none stored: empty). A damaged record
  // leaves the directory empty and gives its error.
  int Open();
  int Close() { return 0; }

  int GetAgent(u32 index, NxReplicatorDesc& out) const;
  int FindAgent(u32 agentId, u32& index) const;
  bool HasEnabledAgent() const;
  u32 Count() const { return static_cast<u32>(agents_.size()); }
  // Raises the last assigned id, stores the directory and returns the id.
  u32 NextAgentId();
  // Appends a copy of desc after the checks and stores the directory: 0 or
  // WRN_NX_DEFAULT_STANDBY_CHANGED, else the first error (nothing added).
  int AddAgent(NxReplicatorDesc& desc);
  // Replaces the entry of desc's agent id after the checks, stored at once
  // with flush set: as AddAgent; ERR_NX_ILLEGAL_PARAMETER for an unknown id.
  int ModAgent(NxReplicatorDesc& desc, u16 flush);
  // Removes the entry of that id (the agent cleans up first when
  // permanently is set) and stores the directory: 0, or
  // WRN_NX_DEFAULT_STANDBY_CHANGED when it was the default standby;
  // ERR_NX_ILLEGAL_PARAMETER for an unknown id.
  int DelAgent(u32 agentId, u16 permanently);
  // Disables every agent permanently and stores the directory.
  int ForceDisableAllAgents();
  // Stores the directory as internal record 7.
  int Flush();

  // The directory's record image, header area included.
  std::vector<u8> StoreToData() const;
  // Takes the descriptors of a record image of length bytes; a record that
  // runs short gives ERR_NX_BUFFER_CORRUPTED and leaves the directory empty.
  int LoadFromData(const u8* data, u32 length);

 private:
  // The checks of a new or changed descriptor: its module loads; a replica
  // is described once (same server and location: refused); at most one
  // backup agent; the default standby moves to desc when desc asks for it,
  // and a replica of the database's own name becomes the default standby
  // when there is none. 0, WRN_NX_DEFAULT_STANDBY_CHANGED or the error.
  int _CheckAgents(NxReplicatorDesc& desc, u32 mode);

  NxReplicatorSwitch* owner_;  // borrowed
  u32 lastAgentId_ = 0;
  std::vector<std::unique_ptr<NxReplicatorDesc>> agents_;
};

#endif  // NX_NXCORE_INC_NXREPLDIR_H_
