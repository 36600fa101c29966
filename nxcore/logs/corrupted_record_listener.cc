// The corrupted-record listener and its start-up scan.
#include <iterator>
#include <string>

#include "inc/internal/nxcorruptedlistener.h"
#include "inc/internal/nxeventlogreader.h"
#include "inc/nxconfig.h"
#include "inc/nxerror.h"
#include "nxcore/logs/stamped_record_types.h"

namespace {

// Logs corrupted records reported as events, leaving out those already known, and rebuilds that
// knowledge from the log at start-up. EvalConfigAndRegister subscribes the listener at the
// dispatcher, and Notify hands each event to WriteEntry, which checks the known records, stamps
// new entries and dumps them. InitializeFromLog has to run before the first event, because it sets
// the log WriteEntry needs. Its handler scans the log backward, gathers repair marks and feeds the
// unrepaired records and the newest stamp back into the listener.
constexpr u32 kCorruptedEventTypes[] = {
    NX_EVENT_TYPE_CORRUPTED_BUFFER,
    NX_EVENT_TYPE_CORRUPTED_OBJECT_RECORD,
    NX_EVENT_TYPE_CORRUPTED_INTERNAL_RECORD,
    NX_EVENT_TYPE_CORRUPTED_INDEX_RECORD,
};

// The further subscriptions once a corrupted-record type is registered.
constexpr struct {
  // Bit mask, so one row can subscribe to several categories of the same event type.
  u32 categories;
  u32 type;
} kFurtherEvents[] = {
    {NxEVENT_INFORMATION, NX_EVENT_TYPE_RECORD_REPAIRED},
    {NxEVENT_INFORMATION, NX_EVENT_TYPE_REORG_ACTION},
    {NxEVENT_INFORMATION, NX_EVENT_TYPE_RECOVERY_ACTION},
    {NxEVENT_INFORMATION, NX_EVENT_TYPE_RESTORE_ACTION},
    {NxEVENT_ERROR | NxEVENT_INFORMATION, NX_EVENT_TYPE_REPLICATION},
    {NxEVENT_INFORMATION, NX_EVENT_TYPE_TEXT_MESSAGE},
    {NxEVENT_ERROR | NxEVENT_DEBUG, NX_EVENT_TYPE_RESOURCE_FAILURE},
    {NxEVENT_INFORMATION, NX_EVENT_TYPE_INDEX_ACTION},
};

using nx_logs::kCorruptedScanTypes;
using nx_logs::kStampedRecordTypes;

// Restores the whole entry as an R just to reach its stamp; a failed restore is returned and
// leaves the stamp counter alone.
template <class R>
int RestoreStamp(NxCorruptedRecordScanHandler* handler, NxLogDestination* log) {
  R record;
  int rc = log->Restore(&record);
  if (rc < 0) return rc;
  return handler->HandleStamp(record.GetStamp());
}

}  // namespace

// ---------------------------------------------------------------------------

int NxKnownCorruptedRecords::RegisterRecord(unsigned block, unsigned short recordType) {
  // The insert itself is the duplicate test: a pair already in the set is left as it is and
  // answered with ERR_NX_RANGE, which callers treat as "known already".
  return keys.insert(Key(block, recordType)).second ? 0 : ERR_NX_RANGE;
}

int NxKnownCorruptedRecords::DeregisterRecord(unsigned block, unsigned short recordType) {
  // Once erased, the same record can be registered and logged again if it is corrupted anew.
  return keys.erase(Key(block, recordType)) != 0 ? 0 : ERR_NX_RANGE;
}

bool NxKnownCorruptedRecords::IsKnown(unsigned block, unsigned short recordType) const {
  return keys.count(Key(block, recordType)) != 0;
}

// ---------------------------------------------------------------------------

NxCorruptedRecordListener::NxCorruptedRecordListener(const NxString& name) : databaseName(name) {}

// The log is not deleted here; whoever passed it to InitializeFromLog must keep it alive while
// events arrive.
NxCorruptedRecordListener::~NxCorruptedRecordListener() = default;

int NxCorruptedRecordListener::EvalConfigAndRegister(NxConfig* config,
                                                     NxEventMessageDispatcher* dispatcher,
                                                     unsigned short registerFlag) {
  if (dispatcher == nullptr) return ERR_NX_ILLEGAL_USE;
  const std::string database = databaseName.StrGet();
  // Set once before the loop and carried from type to type. With registerFlag 0 and a setting of 1
  // found only for the first type, the later types are registered too.
  unsigned short dump = registerFlag;
  int running = 0;
  bool registered = false;
  int last = 0;
  for (u32 type : kCorruptedEventTypes) {
    const char* family = dispatcher->GetEventFamilyName(type);
    const std::string name = family != nullptr ? family : "";
    // Tried from the most specific to the most general: the event within this database, the event
    // for all databases, then the database as a whole.
    const std::string paths[][7] = {
        {"databases", database, "eventListener", "eventLog", "events", name, ""},
        {"eventListener", "eventLog", "events", name, "", "", ""},
        {"databases", database, "", "", "", "", ""},
    };
    // A family without a setting of its own keeps the previous value.
    if (config != nullptr) {
      int rc = ERR_NX_CFG_NOT_FOUND;
      for (const auto& path : paths) {
        rc = config->Get(std::string("dump"), dump, path);
        if (rc == 0) break;
        // A missing or wrongly typed value just moves the search on. Other errors are remembered,
        // but the search still continues and a later registration overwrites them.
        if (rc != ERR_NX_CFG_NOT_FOUND && rc != ERR_NX_CFG_WRONG_TYPE) running = rc;
      }
      // The last resort is the setting without a path, read only if none of the three paths gave a
      // value.
      if (rc != 0) {
        rc = config->Get(std::string("dump"), dump, nullptr);
        if (rc != 0 && rc != ERR_NX_CFG_NOT_FOUND && rc != ERR_NX_CFG_WRONG_TYPE) running = rc;
      }
    }
    if (dump != 0) {
      last = dispatcher->RegisterListener(NxEVENT_ERROR, type, this);
      running = last;
      if (last == 0) registered = true;
    }
  }
  // Without a registered type the further events are not subscribed either. If every dump value is
  // 0 and no error was noted, running is still 0 and the caller gets the warning.
  if (!registered) return running < 0 ? running : WRN_NX_NOT_RESPONSIBLE;
  for (const auto& further : kFurtherEvents) {
    last = dispatcher->RegisterListener(further.categories, further.type, this);
  }
  return last;
}

void NxCorruptedRecordListener::Notify(const NxEvent* event) {
  (void)WriteEntry(event);  // the dispatcher has no use for the result
}

int NxCorruptedRecordListener::WriteEntry(const NxEvent* event) {
  if (log == nullptr || event == nullptr) return ERR_NX_ILLEGAL_USE;
  // A clean log first receives a system information entry, which uses up a stamp: with the counter
  // at 0 it gets 1 and the event's own entry gets 2.
  if (log->IsClean()) {
    NxSystemInfoLoggable started;
    started.SetData();
    started.SetStamp(++counter);
    int rc = log->Dump(&started);
    if (rc < 0) return rc;
  }
  switch (event->GetType()) {
    case NX_EVENT_TYPE_RECORD_REPAIRED: {
      auto* repaired = dynamic_cast<const NxRecordRepairedEvent*>(event);
      if (repaired == nullptr) return 0;
      // The record is forgotten before the mark is written; if this yields an error, no mark goes
      // into the log.
      int rc = known.DeregisterRecord(repaired->GetBlock(), repaired->GetRecordType());
      if (rc < 0) return rc;
      return repaired->Dump(log);  // the mark keeps the stamp it repairs
    }
    case NX_EVENT_TYPE_REORG_ACTION:
    case NX_EVENT_TYPE_RECOVERY_ACTION:
    case NX_EVENT_TYPE_RESTORE_ACTION:
    case NX_EVENT_TYPE_REPLICATION:
    case NX_EVENT_TYPE_TEXT_MESSAGE:
    case NX_EVENT_TYPE_RESOURCE_FAILURE:
    case NX_EVENT_TYPE_INDEX_ACTION: {
      auto* loggable = dynamic_cast<const NxLoggableEvent*>(event);
      NxStampedBinaryLoggable* record = loggable != nullptr ? loggable->GetLoggable() : nullptr;
      if (record == nullptr) return 0;
      // The stamp is set on the loggable inside the event, so it must precede the Dump that writes
      // it out.
      record->SetStamp(++counter);
      return event->Dump(log);
    }
    default:
      break;
  }
  NxCorruptedRecordLoggable* record = nullptr;
  if (auto* object = dynamic_cast<const NxCorruptedObjectEvent*>(event)) {
    record = object->GetRecord();
  } else if (auto* plain = dynamic_cast<const NxCorruptedRecordEvent*>(event)) {
    record = plain->GetRecord();
  }
  if (record == nullptr) return 0;
  // Registering doubles as the check for a repeat, so a record already known uses no stamp and
  // writes nothing.
  int rc = known.RegisterRecord(record->block, record->recordType);
  if (rc == ERR_NX_RANGE) return 0;  // logged already
  if (rc < 0) return rc;
  record->SetStamp(++counter);
  return event->Dump(log);
}

int NxCorruptedRecordListener::InitializeFromLog(NxLogDestination* destination,
                                                 unsigned short runningModeBits) {
  log = destination;
  if (log == nullptr) return ERR_NX_ILLEGAL_USE;
  int rc;
  {
    // The inner block ends the handler's life before EndPos is called; its destructors take it off
    // the log, which would otherwise keep a pointer to a dead object.
    NxInitializeListenerHandler handler(this, log, runningModeBits);
    rc = handler.PrepareScan();
    // Backward order matters twice: the newest stamp is met first, and a repair mark is met before
    // the older entry it refers to.
    if (rc >= 0) rc = log->Scan(NxLogScanBackwardFromEnd);
  }
  int end = log->EndPos();
  return rc < 0 ? rc : end;
}

// ---------------------------------------------------------------------------

NxCorruptedRecordScanHandler::NxCorruptedRecordScanHandler(NxLogDestination* destination)
    : log(destination) {}

// The qualified call removes this class's own types; a derived handler's destructor has already
// removed its own by then.
NxCorruptedRecordScanHandler::~NxCorruptedRecordScanHandler() {
  (void)NxCorruptedRecordScanHandler::FinishScan();
}

int NxCorruptedRecordScanHandler::PrepareScan() {
  return NxRegisterForTypes(log, kCorruptedScanTypes, std::size(kCorruptedScanTypes), this);
}

int NxCorruptedRecordScanHandler::FinishScan() {
  return NxRegisterForTypes(log, kCorruptedScanTypes, std::size(kCorruptedScanTypes), nullptr);
}

int NxCorruptedRecordScanHandler::HandleEntity(nx_log_entity_header_t* header,
                                               NxLogDestination* from) {
  switch (header->type) {
    case NX_LOG_ENTITY_REPAIRED_RECORD: {
      NxRepairedRecordLoggable mark;
      int rc = from->Restore(&mark);
      if (rc < 0) return rc;
      // Entries with this stamp, met later in the backward scan, count as repaired. After a mark
      // for stamp 4, the corrupted entry stamped 4 yields only its stamp and is not registered.
      repaired.insert(mark.repairedStamp);
      return rc;
    }
    case NX_LOG_ENTITY_REORG: {
      NxReorgLoggable reorg;
      int rc = from->Restore(&reorg);
      if (rc < 0) return rc;
      // Taken before the position code is returned, as this entry may hold the newest stamp of the
      // log.
      rc = HandleStamp(reorg.GetStamp());
      // Older entries describe records the reorganisation has rewritten.
      if (reorg.action == NX_REORG_FINISHED || reorg.action == NX_REINDEX_FINISHED) {
        return ERR_NX_LOGMGR_POS;
      }
      return rc;
    }
    case NX_LOG_ENTITY_CORRUPTED_RECORD: {
      NxCorruptedRecordLoggable record;
      int rc = from->Restore(&record);
      if (rc < 0) return rc;
      // A repaired record still passes on its stamp, so that new entries do not reuse it.
      if (repaired.count(record.GetStamp()) != 0) return HandleStamp(record.GetStamp());
      return HandleRecord(record.block, record.GetStamp(), record.recordType, NxRef());
    }
    case NX_LOG_ENTITY_CORRUPTED_OBJECT_RECORD: {
      NxCorruptedObjectRecordLoggable record;
      int rc = from->Restore(&record);
      if (rc < 0) return rc;
      if (repaired.count(record.GetStamp()) != 0) return HandleStamp(record.GetStamp());
      return HandleRecord(record.block, record.GetStamp(), record.recordType, record.ref);
    }
    default:
      return 0;
  }
}

// ---------------------------------------------------------------------------

NxInitializeListenerHandler::NxInitializeListenerHandler(NxCorruptedRecordListener* target,
                                                         NxLogDestination* destination,
                                                         unsigned short bits)
    : NxCorruptedRecordScanHandler(destination), listener(target), runningModeBits(bits) {}

NxInitializeListenerHandler::~NxInitializeListenerHandler() {
  (void)NxInitializeListenerHandler::FinishScan();
}

int NxInitializeListenerHandler::PrepareScan() {
  // Both type lists lead to this one handler; HandleEntity sorts them out again.
  int base = NxCorruptedRecordScanHandler::PrepareScan();
  int own = NxRegisterForTypes(log, kStampedRecordTypes, std::size(kStampedRecordTypes), this);
  return nx_logs::CombineRegistrations(base, own);
}

int NxInitializeListenerHandler::FinishScan() {
  return NxRegisterForTypes(log, kStampedRecordTypes, std::size(kStampedRecordTypes), nullptr);
}

int NxInitializeListenerHandler::HandleEntity(nx_log_entity_header_t* header,
                                              NxLogDestination* from) {
  bool known = false;
  // The visitor reports through known whether the type is one of the stamped ones; all others go
  // to the base class, which handles repairs, reorganisations and corrupted records.
  int rc = nx_logs::VisitStampedRecordType(
      header->type, known, [&]<class R>() { return RestoreStamp<R>(this, from); });
  return known ? rc : NxCorruptedRecordScanHandler::HandleEntity(header, from);
}

int NxInitializeListenerHandler::HandleStamp(unsigned stamp) {
  // Only the first stamp sticks while the counter is 0. Reading 7, 6, 5 backward leaves 7, and the
  // next entry written gets 8.
  if (listener->GetStampCounter() == 0) listener->SetStampCounter(stamp);
  return 0;
}

int NxInitializeListenerHandler::HandleRecord(unsigned block, unsigned stamp,
                                              unsigned short recordType, const NxRef& /*ref*/) {
  int rc = 0;
  // With any running-mode bit set the record stays unknown to the listener, and only its stamp is
  // used.
  if (runningModeBits == 0) rc = listener->GetKnownRecords().RegisterRecord(block, recordType);
  (void)HandleStamp(stamp);
  // A second unrepaired entry of a known record (left by a start with
  // running-mode bits) is passed over: stopping here would forget every
  // older record of the log.
  return rc == ERR_NX_RANGE ? 0 : rc;
}
