// Reading a database's event log: a scan handler that turns each entity
// into its record and calls one typed operation per record kind, the
// reader that collects NxDatabaseEvent values, and the list they travel
// in.
//
// Handlers live for one scan on the caller's stack and take no lock: the
// caller holds the database dispatcher's section around the scan.
#ifndef NX_INC_INTERNAL_NXEVENTLOGREADER_H_
#define NX_INC_INTERNAL_NXEVENTLOGREADER_H_

#include <vector>

#include "inc/internal/nxeventlog.h"
#include "inc/internal/nxlogdest.h"

class NxLocalAdmin;

// Registers `handler` (null: de-registers) with the log for each type;
// every registration is tried: the first negative result, else the first
// positive one, else 0.
NX_EXPORT int NxRegisterForTypes(NxLogDestination* log, const u32* types, size_t count,
                                 NxLogDestinationScanHandler* handler);

class NX_EXPORT NxEventLogScanHandler : public NxLogDestinationScanHandler {
 public:
  explicit NxEventLogScanHandler(NxLogDestination* log);
  // De-registers the handler (FinishScan).
  ~NxEventLogScanHandler() override;
  // Restores the entity as its record and calls the typed operation; an
  // unknown type goes to HandleUnknownEntity.
  int HandleEntity(nx_log_entity_header_t* header, NxLogDestination* log) override;
  virtual int HandleUnknownEntity(nx_log_entity_header_t* header);
  virtual int HandleLoggable(const NxRepairedRecordLoggable* record) = 0;
  virtual int HandleLoggable(const NxCorruptedRecordLoggable* record) = 0;
  virtual int HandleLoggable(const NxCorruptedObjectRecordLoggable* record) = 0;
  virtual int HandleLoggable(const NxReorgLoggable* record) = 0;
  virtual int HandleLoggable(const NxRecoveryLoggable* record) = 0;
  virtual int HandleLoggable(const NxRestoreLoggable* record) = 0;
  virtual int HandleLoggable(const NxSystemInfoLoggable* record) = 0;
  virtual int HandleLoggable(const NxReplicationErrorLoggable* record) = 0;
  virtual int HandleLoggable(const NxAdministrationActionLoggable* record) = 0;
  virtual int HandleLoggable(const NxResourceFailureLoggable* record) = 0;
  virtual int HandleLoggable(const NxIndexActionLoggable* record) = 0;

  // Registers (de-registers) the handler for the fourteen entity types;
  // every registration is tried: the first negative result, else the
  // first positive one, else 0.
  int PrepareScan();
  int FinishScan();

 protected:
  NxLogDestination* log;
};

// One event-log entry as handed to clients and tools.
class NX_EXPORT NxDatabaseEvent {
 public:
  // With a record, everything comes from the record (the text is its print
  // form); without one, the text is formatOrText and the rest is empty.
  NxDatabaseEvent(const char* formatOrText, const NxStampedBinaryLoggable* record);
  // An event as a partner sent it: it names no caller.
  NxDatabaseEvent(u32 group, u32 id, int code, const NxString& errorText, const NxDateTime& stamp)
      : eventGroup(group), eventId(id), errorCode(code), text(errorText), timeStamp(stamp) {}
  virtual ~NxDatabaseEvent();

  u32 GetEventGroup() const { return eventGroup; }
  u32 GetEventId() const { return eventId; }
  int GetErrorCode() const { return errorCode; }
  const NxString& GetErrorText() const { return text; }
  const NxString& GetCaller() const { return caller; }
  const NxDateTime& GetTimestamp() const { return timeStamp; }

 private:
  u32 eventGroup = 0;
  u32 eventId = 0;
  i32 errorCode = 0;
  NxString text;
  NxString caller;
  NxDateTime timeStamp = NxDateTime::NullValue();
};

// A list of events that owns them.
class NX_EXPORT NxDatabaseEventList {
 public:
  NxDatabaseEventList() = default;
  ~NxDatabaseEventList() { Clear(); }
  NxDatabaseEventList(const NxDatabaseEventList&) = delete;
  NxDatabaseEventList& operator=(const NxDatabaseEventList&) = delete;

  // Takes the event. 0.
  int Append(NxDatabaseEvent* event);
  // 0, or ERR_NX_RANGE for an index beyond the list (event null).
  int Get(unsigned index, NxDatabaseEvent*& event) const;
  unsigned GetCount() const { return static_cast<unsigned>(events.size()); }
  // Reverses the order of the entries from index `first` on; the ones
  // before keep their places.
  void Reverse(unsigned first);
  void Clear();

 private:
  std::vector<NxDatabaseEvent*> events;
};

// Collects the entries of a log into a list: entries with a stamp from
// fromStamp on (1 and 0xFFFFFFFF: no limit), of the groups in the mask.
class NX_EXPORT NxEventLogReader : public NxEventLogScanHandler {
 public:
  // start: a valid date-time makes the reader wait (collect nothing); end
  // and `unused` play no part. highestStamp is raised to every stamp met.
  NxEventLogReader(NxLogDestination* log, NxLocalAdmin* admin, unsigned fromStamp,
                   const NxDateTime& start, const NxDateTime& end, unsigned groupMask,
                   unsigned unused, unsigned& highestStamp, NxDatabaseEventList* list);

  int HandleLoggable(const NxRepairedRecordLoggable* record) override;
  int HandleLoggable(const NxCorruptedRecordLoggable* record) override;
  int HandleLoggable(const NxCorruptedObjectRecordLoggable* record) override;
  int HandleLoggable(const NxReorgLoggable* record) override;
  int HandleLoggable(const NxRecoveryLoggable* record) override;
  int HandleLoggable(const NxRestoreLoggable* record) override;
  int HandleLoggable(const NxSystemInfoLoggable* record) override;
  int HandleLoggable(const NxReplicationErrorLoggable* record) override;
  int HandleLoggable(const NxAdministrationActionLoggable* record) override;
  int HandleLoggable(const NxResourceFailureLoggable* record) override;
  int HandleLoggable(const NxIndexActionLoggable* record) override;

  // Raises the highest stamp; ERR_NX_LOGMGR_POS for a stamp below the
  // from-stamp (the scan stops), else 0.
  int CheckStop(const NxStampedBinaryLoggable* record);
  bool PrintIt(const NxStampedBinaryLoggable* record) const;
  int HandleLoggableBase(const NxStampedBinaryLoggable* record);

 private:
  NxLocalAdmin* admin;  // not used by the reader itself
  u32 fromStamp;
  const NxDateTime& start;
  const NxDateTime& end;
  u32 groupMask;
  u32 unused;
  unsigned& highestStamp;
  NxDatabaseEventList* list;
  bool waiting;
};

// Prints a log line by line to the database's trace channel: "[stamp]"
// or "[stamp]@write-time", a blank and the record's print form. Run
// forwards from the start of the log.
class NX_EXPORT NxEventLogBrowser : public NxEventLogScanHandler {
 public:
  // start: a valid date-time makes the browser wait for the log start
  // with that start time; end and the two u32 values play no part.
  NxEventLogBrowser(NxLogDestination* log, NxLocalAdmin* admin, const NxDateTime& start,
                    const NxDateTime& end, unsigned unused1, unsigned unused2);

  int HandleLoggable(const NxRepairedRecordLoggable* record) override;
  int HandleLoggable(const NxCorruptedRecordLoggable* record) override;
  int HandleLoggable(const NxCorruptedObjectRecordLoggable* record) override;
  int HandleLoggable(const NxReorgLoggable* record) override;
  int HandleLoggable(const NxRecoveryLoggable* record) override;
  int HandleLoggable(const NxRestoreLoggable* record) override;
  int HandleLoggable(const NxSystemInfoLoggable* record) override;
  int HandleLoggable(const NxReplicationErrorLoggable* record) override;
  int HandleLoggable(const NxAdministrationActionLoggable* record) override;
  int HandleLoggable(const NxResourceFailureLoggable* record) override;
  int HandleLoggable(const NxIndexActionLoggable* record) override;

  bool PrintIt(unsigned /*unused*/) const { return !waiting; }

 protected:
  // Sends one line to the administration's trace (ERR_NX_NOT_IMPL, the
  // line going nowhere, without an administration).
  virtual int Trace(const NxString& line, int code);

 private:
  int PrintRecord(const NxStampedBinaryLoggable* record);
  NxString Prefix(const NxStampedBinaryLoggable* record) const;

  NxLocalAdmin* admin;
  const NxDateTime& start;
  const NxDateTime& end;
  u32 unused1;
  u32 unused2;
  bool waiting;
};

#endif  // NX_INC_INTERNAL_NXEVENTLOGREADER_H_
