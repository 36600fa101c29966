// The kernel's database events: each has an event type, a category and a
// message text for listeners, and carries the event-log record that the
// database's corrupted-record listener writes.
//
// An event is built by its reporter, dispatched once and destroyed; the
// message text is built at most once. Not thread-safe.
#ifndef NX_INC_INTERNAL_NXDBEVENT_H_
#define NX_INC_INTERNAL_NXDBEVENT_H_

#include "inc/internal/nxeventlog.h"
#include "inc/nxevent.h"

class NxBase;
class NxTypeMgr;

// Event types of the database event log.
#define NX_EVENT_TYPE_CORRUPTED_BUFFER 0x10000u
#define NX_EVENT_TYPE_RECORD_REPAIRED 0x10003u
#define NX_EVENT_TYPE_REORG_ACTION 0x10004u
#define NX_EVENT_TYPE_CORRUPTED_OBJECT_RECORD 0x10005u
#define NX_EVENT_TYPE_CORRUPTED_INTERNAL_RECORD 0x10006u
#define NX_EVENT_TYPE_CORRUPTED_INDEX_RECORD 0x10007u
#define NX_EVENT_TYPE_RECOVERY_ACTION 0x1000Cu
#define NX_EVENT_TYPE_RESTORE_ACTION 0x1000Du
#define NX_EVENT_TYPE_REPLICATION 0x1000Eu
#define NX_EVENT_TYPE_INDEX_ACTION 0x10013u

// Base of the events that carry a corrupted-record entry; the damaged
// bytes stay with the reporter, which keeps them alive until the event is
// gone, and only their identity reaches the log.
class NX_EXPORT NxCorruptedRecordEvent : public NxEvent {
 public:
  // base may be null (the index service reports without one).
  NxCorruptedRecordEvent(NxBase* owner, int result, unsigned block, unsigned short recordType,
                         unsigned eventType, MemFile* data);
  ~NxCorruptedRecordEvent() override;
  const char* GetMessageText() const override;
  int Dump(NxLogDestination* log) const override;
  // The record the listener stamps and writes.
  NxCorruptedRecordLoggable* GetRecord() const { return &record; }

  NxCorruptedRecordEvent(const NxCorruptedRecordEvent&) = delete;
  NxCorruptedRecordEvent& operator=(const NxCorruptedRecordEvent&) = delete;

 private:
  NxBase* base;
  mutable NxCorruptedRecordLoggable record;
  mutable char* text = nullptr;  // owned, new[]
};

class NX_EXPORT NxCorruptedRecordEventI : public NxCorruptedRecordEvent {
 public:
  NxCorruptedRecordEventI(NxBase* owner, int result, unsigned block, unsigned short recordType,
                          MemFile* data)
      : NxCorruptedRecordEvent(owner, result, block, recordType,
                               NX_EVENT_TYPE_CORRUPTED_INDEX_RECORD, data) {}
};

class NX_EXPORT NxCorruptedRecordEventInt : public NxCorruptedRecordEvent {
 public:
  NxCorruptedRecordEventInt(NxBase* owner, int result, unsigned block, unsigned short recordType,
                            MemFile* data)
      : NxCorruptedRecordEvent(owner, result, block, recordType,
                               NX_EVENT_TYPE_CORRUPTED_INTERNAL_RECORD, data) {}
};

class NX_EXPORT NxCorruptedObjectEvent : public NxEvent {
 public:
  NxCorruptedObjectEvent(NxBase* owner, int result, unsigned block, unsigned short recordType,
                         const NxRef& ref, unsigned eventType, MemFile* data);
  ~NxCorruptedObjectEvent() override;
  const char* GetMessageText() const override;
  int Dump(NxLogDestination* log) const override;
  NxCorruptedObjectRecordLoggable* GetRecord() const { return &record; }

  NxCorruptedObjectEvent(const NxCorruptedObjectEvent&) = delete;
  NxCorruptedObjectEvent& operator=(const NxCorruptedObjectEvent&) = delete;

 private:
  NxBase* base;
  mutable NxCorruptedObjectRecordLoggable record;
  mutable char* text = nullptr;  // owned, new[]
};

// A damaged object buffer: record type 65534, block = the reference's
// first 32-bit word.
class NX_EXPORT NxCorruptedBufferEvent : public NxCorruptedObjectEvent {
 public:
  NxCorruptedBufferEvent(NxBase* owner, int result, const NxRef& ref, MemFile* data);
};

// A damaged object record: record type 65535.
class NX_EXPORT NxCorruptedRecordEventO : public NxCorruptedObjectEvent {
 public:
  NxCorruptedRecordEventO(NxBase* owner, int result, unsigned block, const NxRef& ref,
                          MemFile* data);
};

class NX_EXPORT NxRecordRepairedEvent : public NxEvent {
 public:
  NxRecordRepairedEvent(unsigned block, unsigned short recordType, unsigned stamp,
                        unsigned short action);
  ~NxRecordRepairedEvent() override;
  const char* GetMessageText() const override;
  int Dump(NxLogDestination* log) const override;
  NxRepairedRecordLoggable* GetRecord() const { return &record; }
  unsigned GetBlock() const { return block; }
  unsigned short GetRecordType() const { return recordType; }

  NxRecordRepairedEvent(const NxRecordRepairedEvent&) = delete;
  NxRecordRepairedEvent& operator=(const NxRecordRepairedEvent&) = delete;

 private:
  u32 block;
  u16 recordType;
  mutable NxRepairedRecordLoggable record;
  mutable char* text = nullptr;  // owned, new[]
};

class NX_EXPORT NxReorgActionEvent : public NxLoggableEvent {
 public:
  explicit NxReorgActionEvent(unsigned short action);
  const char* GetMessageText() const override;
  int Dump(NxLogDestination* log) const override;
  NxStampedBinaryLoggable* GetLoggable() const override { return &record; }

 private:
  mutable NxReorgLoggable record;
};

class NX_EXPORT NxRecoveryActionEvent : public NxLoggableEvent {
 public:
  // The time of the recovery is now.
  explicit NxRecoveryActionEvent(const NxDateTime& stateTime);
  const char* GetMessageText() const override;
  int Dump(NxLogDestination* log) const override;
  NxStampedBinaryLoggable* GetLoggable() const override { return &record; }

 private:
  mutable NxRecoveryLoggable record;
};

class NX_EXPORT NxRestoreActionEvent : public NxLoggableEvent {
 public:
  // The time of the restore is now.
  NxRestoreActionEvent();
  const char* GetMessageText() const override;
  int Dump(NxLogDestination* log) const override;
  NxStampedBinaryLoggable* GetLoggable() const override { return &record; }

 private:
  mutable NxRestoreLoggable record;
};

class NX_EXPORT NxReplicationEvent : public NxLoggableEvent {
 public:
  // Category 1 for a negative err, else 4. The scenario and the media
  // sequence number stay in the event; they are not stored.
  NxReplicationEvent(const NxString& caller, const NxString& agentName, unsigned agentId,
                     unsigned tid, unsigned sid, int err, unsigned ignoreReason,
                     const NxString& replicaServer, const NxString& replicaBase, unsigned qos,
                     unsigned replicaId, const char* scenario, unsigned mediaSequenceNumber,
                     unsigned replicaTid, unsigned replicaSid,
                     const NxDateTime& replicaModification);
  const char* GetMessageText() const override;
  int Dump(NxLogDestination* log) const override;
  NxStampedBinaryLoggable* GetLoggable() const override { return &record; }
  const char* GetScenario() const { return scenario; }
  unsigned GetMediaSequenceNumber() const { return mediaSequenceNumber; }

 private:
  mutable NxReplicationErrorLoggableV2 record;
  const char* scenario;  // the caller's, for the event's lifetime
  u32 mediaSequenceNumber;
};

class NX_EXPORT NxIndexActionEvent : public NxLoggableEvent {
 public:
  // Category 2 for a nonzero code, else 4; the text is copied at once.
  NxIndexActionEvent(const NxString& text, int result);
  const char* GetMessageText() const override { return CachedText(); }
  int Dump(NxLogDestination* log) const override;
  NxStampedBinaryLoggable* GetLoggable() const override { return &record; }

 private:
  mutable NxIndexActionLoggable record;
};

// Switches the type manager's date and time print formats to the ISO-like
// forms of the event tools. 0; the string is not used.
NX_EXPORT int NxSetFormatStrings(NxTypeMgr* typeMgr, const NxString& unused);

// The longest message text of a database event, zero included.
#define NX_DB_EVENT_TEXT_BUFFER 512

#endif  // NX_INC_INTERNAL_NXDBEVENT_H_
