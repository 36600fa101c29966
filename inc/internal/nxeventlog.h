// The records of a database's event log: one class per kind of entry,
// each with its entity type, its stored fields in order, its event group
// (the filter bit readers select on), its error code and its one-line print
// form. Entity types, field orders and groups are stored in every event log:
// never change them.
//
// Records are plain values; not thread-safe.
#ifndef NX_INC_INTERNAL_NXEVENTLOG_H_
#define NX_INC_INTERNAL_NXEVENTLOG_H_

#include "inc/internal/nxbinlog.h"
#include "inc/internal/nxsecevent.h"
#include "inc/nxobjid.h"
#include "inc/nxstring.h"
#include "inc/tools/memfile.h"

// Entity types.
#define NX_LOG_ENTITY_REPAIRED_RECORD 4u
#define NX_LOG_ENTITY_REORG 5u
#define NX_LOG_ENTITY_RECOVERY 7u
#define NX_LOG_ENTITY_RESTORE 8u
#define NX_LOG_ENTITY_SYSTEM_INFO 9u
#define NX_LOG_ENTITY_REPLICATION_ERROR_V0 10u
#define NX_LOG_ENTITY_ADMINISTRATION_ACTION_V0 11u
#define NX_LOG_ENTITY_REPLICATION_ERROR 12u
#define NX_LOG_ENTITY_REPLICATION_ERROR_V2 15u
#define NX_LOG_ENTITY_INDEX_ACTION 16u
#define NX_LOG_ENTITY_CORRUPTED_RECORD 0x80000001u
#define NX_LOG_ENTITY_CORRUPTED_OBJECT_RECORD 0x80000006u
#define NX_LOG_ENTITY_CORRUPTED_DATA 0x40000002u  // the attached entity

// Event groups.
#define NX_LOG_GROUP_SYSTEM_INFO 1u
#define NX_LOG_GROUP_REPLICATION 4u
#define NX_LOG_GROUP_CORRUPTED_RECORD 8u
#define NX_LOG_GROUP_INDEX_ACTION 32u

// Record types of corrupted records.
#define NX_RECORD_TYPE_OBJECT_BUFFER 65534u
#define NX_RECORD_TYPE_OBJECT_RECORD 65535u

// Reorganisation actions with a meaning for the corrupted-record scan.
#define NX_REORG_FINISHED 2u
#define NX_REINDEX_FINISHED 5u

// The kernel's print forms are built in a buffer of this many bytes.
#define NX_EVENT_LOG_PRINT_BUFFER 16384

// The name of a record type ("unknown" outside the table).
NX_EXPORT const char* GetRecordTypeFromId(unsigned short recordType);

// "yyyy-mm-ddThh:mm:ss".
NX_EXPORT NxString NxPrintLogDateTime(const NxDateTime& time);

// Marks a corrupted-record entry as repaired: the stamp of that entry and
// the repair action. It takes no stamp of its own.
class NX_EXPORT NxRepairedRecordLoggable : public NxBinaryLoggable {
 public:
  NxRepairedRecordLoggable() = default;
  NxRepairedRecordLoggable(unsigned stamp, unsigned short repairAction)
      : repairedStamp(stamp), action(repairAction) {}
  u32 EntityType() const override { return NX_LOG_ENTITY_REPAIRED_RECORD; }
  void* CreateOperation() override { return nullptr; }
  void GetDesc(NxBinaryLoggableDesc**& list) const override;
  void CallDestructor(void* at) { NxDestroyLoggable(this, at); }

  u32 repairedStamp = 0;
  u16 action = 0;
};

class NX_EXPORT NxReorgLoggable : public NxStampedBinaryLoggable {
 public:
  NxReorgLoggable() = default;
  explicit NxReorgLoggable(unsigned short reorgAction) : action(reorgAction) {}
  u32 EntityType() const override { return NX_LOG_ENTITY_REORG; }
  void GetDesc(NxBinaryLoggableDesc**& list) const override;
  int GetErrorCode() const override { return 0; }
  u32 GetEventGroup() const override { return NX_LOG_GROUP_ADMINISTRATION; }
  int PrintToNxString(const char* format, NxString& text) const override;
  void CallDestructor(void* at) override { NxDestroyLoggable(this, at); }
  // The action's text ("unknown" outside the table).
  const char* GetActionText() const;

  u16 action = 0;
};

class NX_EXPORT NxRecoveryLoggable : public NxStampedBinaryLoggable {
 public:
  NxRecoveryLoggable() = default;
  NxRecoveryLoggable(const NxDateTime& state, const NxDateTime& recovered)
      : stateTime(state), recoveryTime(recovered) {}
  u32 EntityType() const override { return NX_LOG_ENTITY_RECOVERY; }
  void GetDesc(NxBinaryLoggableDesc**& list) const override;
  int GetErrorCode() const override { return 0; }
  u32 GetEventGroup() const override { return NX_LOG_GROUP_ADMINISTRATION; }
  int PrintToNxString(const char* format, NxString& text) const override;
  void CallDestructor(void* at) override { NxDestroyLoggable(this, at); }

  NxDateTime stateTime{0, 0, 0, 0, 0, 0};
  NxDateTime recoveryTime{0, 0, 0, 0, 0, 0};
};

class NX_EXPORT NxRestoreLoggable : public NxStampedBinaryLoggable {
 public:
  NxRestoreLoggable() = default;
  explicit NxRestoreLoggable(const NxDateTime& restored) : restoreTime(restored) {}
  u32 EntityType() const override { return NX_LOG_ENTITY_RESTORE; }
  void GetDesc(NxBinaryLoggableDesc**& list) const override;
  int GetErrorCode() const override { return 0; }
  u32 GetEventGroup() const override { return NX_LOG_GROUP_ADMINISTRATION; }
  int PrintToNxString(const char* format, NxString& text) const override;
  void CallDestructor(void* at) override { NxDestroyLoggable(this, at); }

  NxDateTime restoreTime{0, 0, 0, 0, 0, 0};
};

// The first entry a listener writes into a log it opened.
class NX_EXPORT NxSystemInfoLoggable : public NxStampedBinaryLoggable {
 public:
  // The start time is now.
  NxSystemInfoLoggable();
  u32 EntityType() const override { return NX_LOG_ENTITY_SYSTEM_INFO; }
  void GetDesc(NxBinaryLoggableDesc**& list) const override;
  int GetErrorCode() const override { return 0; }
  u32 GetEventGroup() const override { return NX_LOG_GROUP_SYSTEM_INFO; }
  int PrintToNxString(const char* format, NxString& text) const override;
  void CallDestructor(void* at) override { NxDestroyLoggable(this, at); }
  // Fills the system information and the kernel's version text.
  void SetData();

  NxDateTime startTime{0, 0, 0, 0, 0, 0};
  NxString systemInfo;
  NxString versionText;
};

// Replication errors: tid, sid, err, qos behind the stamp.
class NX_EXPORT NxReplicationErrorLoggable : public NxStampedBinaryLoggable {
 public:
  NxReplicationErrorLoggable() = default;
  u32 EntityType() const override { return NX_LOG_ENTITY_REPLICATION_ERROR; }
  void GetDesc(NxBinaryLoggableDesc**& list) const override;
  int GetErrorCode() const override { return err; }
  u32 GetEventGroup() const override { return NX_LOG_GROUP_REPLICATION; }
  int PrintToNxString(const char* format, NxString& text) const override;
  void CallDestructor(void* at) override { NxDestroyLoggable(this, at); }

  u32 tid = 0;
  u32 sid = 0;
  i32 err = 0;
  u32 qos = 0;
};

// The oldest form, read only: no stamp.
class NX_EXPORT NxReplicationErrorLoggableV0 : public NxReplicationErrorLoggable {
 public:
  u32 EntityType() const override { return NX_LOG_ENTITY_REPLICATION_ERROR_V0; }
  void GetDesc(NxBinaryLoggableDesc**& list) const override;
  void CallDestructor(void* at) override { NxDestroyLoggable(this, at); }
};

// The form the kernel writes: the agent name is the last stored field.
class NX_EXPORT NxReplicationErrorLoggableV2 : public NxReplicationErrorLoggable {
 public:
  // The replica modification time is now.
  NxReplicationErrorLoggableV2();
  u32 EntityType() const override { return NX_LOG_ENTITY_REPLICATION_ERROR_V2; }
  void GetDesc(NxBinaryLoggableDesc**& list) const override;
  int PrintToNxString(const char* format, NxString& text) const override;
  int GetCaller(NxString& out) const override;
  void CallDestructor(void* at) override { NxDestroyLoggable(this, at); }

  u32 ignoreReason = 0;
  NxString caller;
  u32 agentId = 0;
  u32 replicaId = 0;
  NxString replicaServer;
  NxString replicaBase;
  u32 replicaTid = 0;
  u32 replicaSid = 0;
  NxDateTime replicaModification{0, 0, 0, 0, 0, 0};
  NxString agentName;
};

// The older administration text, read only: no code (reads back as 0).
class NX_EXPORT NxAdministrationActionLoggableV0 : public NxAdministrationActionLoggable {
 public:
  u32 EntityType() const override { return NX_LOG_ENTITY_ADMINISTRATION_ACTION_V0; }
  void GetDesc(NxBinaryLoggableDesc**& list) const override;
  int GetErrorCode() const override { return 0; }
  void CallDestructor(void* at) override { NxDestroyLoggable(this, at); }
};

class NX_EXPORT NxIndexActionLoggable : public NxAdministrationActionLoggable {
 public:
  NxIndexActionLoggable() = default;
  NxIndexActionLoggable(const NxString& message, int result)
      : NxAdministrationActionLoggable(message, result) {}
  u32 EntityType() const override { return NX_LOG_ENTITY_INDEX_ACTION; }
  u32 GetEventGroup() const override { return NX_LOG_GROUP_INDEX_ACTION; }
  int PrintToNxString(const char* format, NxString& text) const override;
  void CallDestructor(void* at) override { NxDestroyLoggable(this, at); }
};

// A damaged record found in a database. The record's contents never go
// into the log: they can hold user data and stored credentials. Its
// identity does: block, record type, and, as the attached entity, the
// damaged bytes' length and CRC-32 (u32 each, little-endian).
class NX_EXPORT NxCorruptedRecordLoggable : public NxStampedBinaryLoggable {
 public:
  // The detection time is now.
  NxCorruptedRecordLoggable();
  NxCorruptedRecordLoggable(int code, unsigned block, unsigned short recordType, MemFile* data);
  u32 EntityType() const override { return NX_LOG_ENTITY_CORRUPTED_RECORD; }
  void GetDesc(NxBinaryLoggableDesc**& list) const override;
  void GetMemFile(MemFile*& file, unsigned& type) const override;
  int GetErrorCode() const override { return code; }
  u32 GetEventGroup() const override { return NX_LOG_GROUP_CORRUPTED_RECORD; }
  int PrintToNxString(const char* format, NxString& text) const override;
  void CallDestructor(void* at) override { NxDestroyLoggable(this, at); }

  // The damaged bytes whose identity is attached (the reporter's; null:
  // nothing attached); a reader sets a target for the identity instead.
  void SetData(MemFile* bytes) { data = bytes; }
  void SetIdentityTarget(MemFile* target) { identityTarget = target; }

  i32 code = 0;
  u32 block = 0;
  u16 recordType = 0;
  NxDateTime detectionTime{0, 0, 0, 0, 0, 0};

 private:
  MemFile* data = nullptr;            // not owned
  MemFile* identityTarget = nullptr;  // not owned; for reading
  mutable MemFile identity{8, 8};     // length and checksum of data
};

class NX_EXPORT NxCorruptedObjectRecordLoggable : public NxCorruptedRecordLoggable {
 public:
  NxCorruptedObjectRecordLoggable() = default;
  NxCorruptedObjectRecordLoggable(int code, unsigned block, unsigned short recordType,
                                  const NxRef& ref, MemFile* data);
  u32 EntityType() const override { return NX_LOG_ENTITY_CORRUPTED_OBJECT_RECORD; }
  void GetDesc(NxBinaryLoggableDesc**& list) const override;
  int PrintToNxString(const char* format, NxString& text) const override;
  void CallDestructor(void* at) override { NxDestroyLoggable(this, at); }

  NxRef ref;
};

// The printed form of a reference (the type manager's print of type 17).
NX_EXPORT NxString NxPrintLogRef(const NxRef& ref);

#endif  // NX_INC_INTERNAL_NXEVENTLOG_H_
