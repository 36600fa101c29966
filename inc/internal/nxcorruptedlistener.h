// The corrupted-record listener of a database: it numbers every event-log
// entry with a running stamp, writes the records of the database events
// into the database's event log, and keeps the set of records known to be
// corrupted, so that a damaged record is logged once until a repair removes
// it. A backward scan of the existing log at start-up restores the stamp
// counter and the set.
//
// Notify runs inside the dispatcher's section, and the storage manager
// holds the same section around its own scans of the log: the set and the
// counter need no lock of their own.
#ifndef NX_INC_INTERNAL_NXCORRUPTEDLISTENER_H_
#define NX_INC_INTERNAL_NXCORRUPTEDLISTENER_H_

#include <unordered_set>

#include "inc/internal/nxdbevent.h"
#include "inc/internal/nxlogdest.h"
#include "inc/nxevent.h"

class NxConfig;

// The records known to be corrupted, by block and record type.
class NX_EXPORT NxKnownCorruptedRecords {
 public:
  // 0, or ERR_NX_RANGE when the record is already known.
  int RegisterRecord(unsigned block, unsigned short recordType);
  // 0, or ERR_NX_RANGE when the record is not known.
  int DeregisterRecord(unsigned block, unsigned short recordType);
  bool IsKnown(unsigned block, unsigned short recordType) const;
  size_t GetCount() const { return keys.size(); }

 private:
  static u64 Key(unsigned block, unsigned short recordType) {
    return static_cast<u64>(block) | static_cast<u64>(recordType) << 32;
  }
  std::unordered_set<u64> keys;
};

class NX_EXPORT NxCorruptedRecordListener : public NxEventListener {
 public:
  explicit NxCorruptedRecordListener(const NxString& databaseName);
  ~NxCorruptedRecordListener() override;

  // Reads the "dump" settings of the corrupted-record event families and
  // registers the listener with the dispatcher; registerFlag is the
  // database's open-mode bits that ask for the log. The last
  // registration's result, or WRN_NX_NOT_RESPONSIBLE when nothing was
  // registered (an error met on the way instead, when there was one).
  int EvalConfigAndRegister(NxConfig* config, NxEventMessageDispatcher* dispatcher,
                            unsigned short registerFlag);
  void Notify(const NxEvent* event) override;
  // Writes the event's entry: the log's result.
  int WriteEntry(const NxEvent* event);

  // Gives the listener the open event log (not owned; it outlives the
  // listener's use), scans it backwards for the newest stamp and the
  // records still known to be corrupted, and positions it at its end.
  // runningModeBits: the base's running mode masked with 0x12; set bits
  // restore the counter only.
  int InitializeFromLog(NxLogDestination* log, unsigned short runningModeBits);

  void SetLogDestination(NxLogDestination* destination) { log = destination; }
  NxLogDestination* GetLogDestination() const { return log; }
  NxKnownCorruptedRecords& GetKnownRecords() { return known; }
  u32 GetStampCounter() const { return counter; }
  void SetStampCounter(u32 value) { counter = value; }
  const NxString& GetDatabaseName() const { return databaseName; }

 private:
  NxString databaseName;
  NxLogDestination* log = nullptr;
  NxKnownCorruptedRecords known;
  u32 counter = 0;
};

// Walks the corrupted-record entries of a log (backwards: a repaired mark
// comes before the entry it repairs) and hands each unrepaired one to
// HandleRecord; a finished reorganisation or reindexing ends the scan.
class NX_EXPORT NxCorruptedRecordScanHandler : public NxLogDestinationScanHandler {
 public:
  explicit NxCorruptedRecordScanHandler(NxLogDestination* log);
  // De-registers the handler's four types.
  ~NxCorruptedRecordScanHandler() override;
  int HandleEntity(nx_log_entity_header_t* header, NxLogDestination* log) override;
  virtual int HandleStamp(unsigned stamp) = 0;
  virtual int HandleRecord(unsigned block, unsigned stamp, unsigned short recordType,
                           const NxRef& ref) = 0;
  virtual int PrepareScan();
  virtual int FinishScan();

 protected:
  NxLogDestination* log;
  std::unordered_set<u32> repaired;  // stamps of repaired entries
};

// Restores a listener's counter and known set from its log.
class NX_EXPORT NxInitializeListenerHandler : public NxCorruptedRecordScanHandler {
 public:
  NxInitializeListenerHandler(NxCorruptedRecordListener* listener, NxLogDestination* log,
                              unsigned short runningModeBits);
  ~NxInitializeListenerHandler() override;
  int HandleEntity(nx_log_entity_header_t* header, NxLogDestination* log) override;
  int HandleStamp(unsigned stamp) override;
  int HandleRecord(unsigned block, unsigned stamp, unsigned short recordType,
                   const NxRef& ref) override;
  int PrepareScan() override;
  int FinishScan() override;

 private:
  NxCorruptedRecordListener* listener;
  u16 runningModeBits;
};

#endif  // NX_INC_INTERNAL_NXCORRUPTEDLISTENER_H_
