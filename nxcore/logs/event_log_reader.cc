// Reading the database event log into lists of events.
#include <algorithm>
#include <iterator>

#include "inc/internal/nxeventlogreader.h"
#include "inc/nxerror.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/logs/stamped_record_types.h"

namespace {

// As fromStamp of an NxEventLogReader, this value switches off the stop by stamp. The reading ends
// at the first system info record it meets instead.
constexpr u32 kNoStampLimit = 0xFFFFFFFFu;
// No nonzero stamp is below 1, so this limit cannot end the reading by stamp either.
constexpr u32 kWholeLog = 1;

// Restores a record of class R and hands it to the typed operation.
template <class R>
int RestoreAndHandle(NxEventLogScanHandler* handler, NxLogDestination* log) {
  // The record lives in this stack frame, so a HandleLoggable must copy out whatever it wants to
  // keep. Its static type R selects the overload at compile time. If the restore fails, its code
  // is returned and the handler never sees a partly filled record.
  R record;
  int rc = log->Restore(&record);
  if (rc < 0) return rc;
  return handler->HandleLoggable(&record);
}

}  // namespace

// The first negative result of a series of registrations, else the first
// positive one, else 0.
int NxRegisterForTypes(NxLogDestination* log, const u32* types, size_t count,
                       NxLogDestinationScanHandler* handler) {
  if (log == nullptr) return ERR_NX_ILLEGAL_USE;
  int negative = 0, positive = 0;
  // The loop goes on after a failure, so that cancelling with a null handler still reaches the
  // remaining types. Results 0, 3, -5, -7 give -5; results 0, 3, 7 give 3.
  for (size_t i = 0; i < count; ++i) {
    int rc = log->RegisterScanHandler(types[i], handler);
    if (rc < 0 && negative == 0) negative = rc;
    if (rc > 0 && positive == 0) positive = rc;
  }
  return negative != 0 ? negative : positive;
}

NxEventLogScanHandler::NxEventLogScanHandler(NxLogDestination* destination) : log(destination) {}

// Cancels the registrations so that the log keeps no pointer to a destroyed handler. The log,
// unless null, must therefore outlive the handler. With a null log the call just yields an error
// code, which is dropped.
NxEventLogScanHandler::~NxEventLogScanHandler() { (void)FinishScan(); }

namespace {

// Registers the handler for every entity type of the event log, or with
// null cancels: first the corrupted-record types, then the stamped ones.
int RegisterForEventLog(NxLogDestination* log, NxLogDestinationScanHandler* handler) {
  using nx_logs::kCorruptedScanTypes;
  using nx_logs::kStampedRecordTypes;
  int first =
      NxRegisterForTypes(log, kCorruptedScanTypes, std::size(kCorruptedScanTypes), handler);
  // Runs whatever the first series returned, so a failure there does not leave the stamped types
  // untouched.
  int second =
      NxRegisterForTypes(log, kStampedRecordTypes, std::size(kStampedRecordTypes), handler);
  return nx_logs::CombineRegistrations(first, second);
}

}  // namespace

// A failure does not undo the registrations that succeeded; they stay in place until FinishScan,
// which the destructor calls as well.
int NxEventLogScanHandler::PrepareScan() { return RegisterForEventLog(log, this); }

int NxEventLogScanHandler::FinishScan() { return RegisterForEventLog(log, nullptr); }

int NxEventLogScanHandler::HandleUnknownEntity(nx_log_entity_header_t* /*header*/) { return 0; }

int NxEventLogScanHandler::HandleEntity(nx_log_entity_header_t* header, NxLogDestination* from) {
  switch (header->type) {
    case NX_LOG_ENTITY_REPAIRED_RECORD:
      return RestoreAndHandle<NxRepairedRecordLoggable>(this, from);
    case NX_LOG_ENTITY_REORG:
      return RestoreAndHandle<NxReorgLoggable>(this, from);
    // Corrupted records are read without their attached entity, which a
    // forward scan then steps over.
    case NX_LOG_ENTITY_CORRUPTED_RECORD:
      return RestoreAndHandle<NxCorruptedRecordLoggable>(this, from);
    case NX_LOG_ENTITY_CORRUPTED_OBJECT_RECORD:
      return RestoreAndHandle<NxCorruptedObjectRecordLoggable>(this, from);
    default: {
      bool known = false;
      // The visitor calls the lambda with the record class that belongs to the type as R, and
      // reports through known whether there is one. rc counts only in that case; otherwise
      // HandleUnknownEntity decides, and its 0 lets the scan continue.
      int rc = nx_logs::VisitStampedRecordType(
          header->type, known, [&]<class R>() { return RestoreAndHandle<R>(this, from); });
      return known ? rc : HandleUnknownEntity(header);
    }
  }
}

// ---------------------------------------------------------------------------

NxDatabaseEvent::NxDatabaseEvent(const char* formatOrText, const NxStampedBinaryLoggable* record) {
  // The constructor has two uses. Without a record the first argument is the finished text, and
  // the group, id, error code, caller and time keep their initial values. With a record it is a
  // format handed to the record, which supplies the other values too.
  if (record == nullptr) {
    if (formatOrText != nullptr) text = formatOrText;
    return;
  }
  eventGroup = record->GetEventGroup();
  eventId = record->EntityType();
  errorCode = record->GetErrorCode();
  (void)record->GetCaller(caller);
  timeStamp = record->GetTimeStamp();
  (void)record->PrintToNxString(formatOrText, text);
}

NxDatabaseEvent::~NxDatabaseEvent() = default;

// The list takes over the event, which must come from new because Clear deletes it. Appending the
// same event twice would make Clear delete it twice.
int NxDatabaseEventList::Append(NxDatabaseEvent* event) {
  events.push_back(event);
  return 0;
}

// The event still belongs to the list, so the pointer is good until Clear. An index out of range
// also sets the pointer to null, so that a caller does not go on with an old one: with 3 events,
// index 3 gives null and ERR_NX_RANGE.
int NxDatabaseEventList::Get(unsigned index, NxDatabaseEvent*& event) const {
  if (index >= events.size()) {
    event = nullptr;
    return ERR_NX_RANGE;
  }
  event = events[index];
  return 0;
}

// Turns round the part of the list from first on, leaving earlier events in place. With events A B
// C D E and first = 2 the result is A B E D C. If first is the last index or beyond it, nothing
// moves.
void NxDatabaseEventList::Reverse(unsigned first) {
  // Without this, size() - 1 would wrap to a huge index for an empty list.
  if (events.empty()) return;
  size_t low = first;
  size_t high = events.size() - 1;
  while (high > low) std::swap(events[low++], events[high--]);
}

void NxDatabaseEventList::Clear() {
  for (NxDatabaseEvent* event : events) delete event;
  events.clear();
}

// ---------------------------------------------------------------------------

NxEventLogReader::NxEventLogReader(NxLogDestination* destination, NxLocalAdmin* administration,
                                   unsigned from, const NxDateTime& startTime,
                                   const NxDateTime& endTime, unsigned mask, unsigned spare,
                                   unsigned& highest, NxDatabaseEventList* target)
    : NxEventLogScanHandler(destination),
      admin(administration),
      fromStamp(from),
      start(startTime),
      end(endTime),
      groupMask(mask),
      unused(spare),
      highestStamp(highest),
      list(target),
      waiting(startTime.IsDaTime()) {
  (void)admin;
  (void)end;
  (void)unused;
}

// Stops a reading that goes back through falling stamps. With fromStamp 100, stamp 100 passes and
// stamp 99 yields ERR_NX_LOGMGR_POS. A stamp of 0 never stops the reading.
int NxEventLogReader::CheckStop(const NxStampedBinaryLoggable* record) {
  const u32 stamp = record->GetStamp();
  // Raised before the stop test, so the record that ends the reading is counted as well.
  if (highestStamp < stamp) highestStamp = stamp;
  if (fromStamp != kNoStampLimit && fromStamp != kWholeLog && stamp != 0 && stamp < fromStamp) {
    return ERR_NX_LOGMGR_POS;
  }
  return 0;
}

// A record passes if its group shares at least one bit with the mask: mask 6 accepts group 2 but
// not group 1.
bool NxEventLogReader::PrintIt(const NxStampedBinaryLoggable* record) const {
  return !waiting && (groupMask & record->GetEventGroup()) != 0;
}

// The common path of the stamped records. The stop test comes first, so the record beyond the
// limit is not added to the list. Without a list the stamps are still followed, which allows a run
// that just finds the highest one.
int NxEventLogReader::HandleLoggableBase(const NxStampedBinaryLoggable* record) {
  int rc = CheckStop(record);
  if (rc < 0) return rc;
  if (PrintIt(record) && list != nullptr) (void)list->Append(new NxDatabaseEvent(nullptr, record));
  return 0;
}

// A repaired record skips CheckStop, so its stamp neither ends the reading nor raises
// highestStamp. It has no event group to ask for, hence the fixed administration bit, and the
// event is built from ready text without a record.
int NxEventLogReader::HandleLoggable(const NxRepairedRecordLoggable* record) {
  if (!waiting && (groupMask & NX_LOG_GROUP_ADMINISTRATION) != 0 && list != nullptr) {
    NxString text;
    (void)NxPrintLoggable(text, NX_EVENT_LOG_PRINT_BUFFER, "repaired; stamp: %d",
                          static_cast<int>(record->repairedStamp));
    (void)list->Append(new NxDatabaseEvent(text.StrGet(), nullptr));
  }
  return 0;
}

int NxEventLogReader::HandleLoggable(const NxCorruptedRecordLoggable* record) {
  return HandleLoggableBase(record);
}
int NxEventLogReader::HandleLoggable(const NxCorruptedObjectRecordLoggable* record) {
  return HandleLoggableBase(record);
}
int NxEventLogReader::HandleLoggable(const NxReorgLoggable* record) {
  return HandleLoggableBase(record);
}
int NxEventLogReader::HandleLoggable(const NxRecoveryLoggable* record) {
  return HandleLoggableBase(record);
}
int NxEventLogReader::HandleLoggable(const NxRestoreLoggable* record) {
  return HandleLoggableBase(record);
}
// With a real stamp limit the reading goes on past a log start, and CheckStop ends it later.
int NxEventLogReader::HandleLoggable(const NxSystemInfoLoggable* record) {
  int rc = HandleLoggableBase(record);
  if (rc < 0) return rc;
  // Reading back from the newest log start: it was just collected.
  return fromStamp == kNoStampLimit ? ERR_NX_LOGMGR_POS : 0;
}
int NxEventLogReader::HandleLoggable(const NxReplicationErrorLoggable* record) {
  return HandleLoggableBase(record);
}
int NxEventLogReader::HandleLoggable(const NxAdministrationActionLoggable* record) {
  return HandleLoggableBase(record);
}
int NxEventLogReader::HandleLoggable(const NxResourceFailureLoggable* record) {
  return HandleLoggableBase(record);
}
int NxEventLogReader::HandleLoggable(const NxIndexActionLoggable* record) {
  return HandleLoggableBase(record);
}

// ---------------------------------------------------------------------------

namespace {

// Separates prefix and text in the browser's lines.
const NxString& Blank() {
  // Built on the first call and then reused, so it does not depend on the initialization order of
  // other static objects.
  static const NxString blank(" ");
  return blank;
}

}  // namespace

NxEventLogBrowser::NxEventLogBrowser(NxLogDestination* destination, NxLocalAdmin* administration,
                                     const NxDateTime& startTime, const NxDateTime& endTime,
                                     unsigned spare1, unsigned spare2)
    : NxEventLogScanHandler(destination),
      admin(administration),
      start(startTime),
      end(endTime),
      unused1(spare1),
      unused2(spare2),
      waiting(startTime.IsDaTime()) {
  (void)admin;
  (void)end;
  (void)unused1;
  (void)unused2;
}

// Without an administration object there is nowhere to write, which is reported as
// ERR_NX_NOT_IMPL; the callers here drop that result and go on.
int NxEventLogBrowser::Trace(const NxString& line, int code) {
  return admin != nullptr ? admin->Trace(line, code) : ERR_NX_NOT_IMPL;
}

// Stamp 17 without a time gives "[17]"; with a time it gives a prefix such as
// "[17]@2024-05-01T08:30:00".
NxString NxEventLogBrowser::Prefix(const NxStampedBinaryLoggable* record) const {
  NxString prefix;
  const NxDateTime& written = record->GetTimeStamp();
  if (written.IsNullValue()) {
    (void)NxPrintLoggable(prefix, NX_EVENT_LOG_PRINT_BUFFER, "[%d]",
                          static_cast<int>(record->GetStamp()));
  } else {
    (void)NxPrintLoggable(prefix, NX_EVENT_LOG_PRINT_BUFFER, "[%d]@%s",
                          static_cast<int>(record->GetStamp()),
                          NxPrintLogDateTime(written).StrGet());
  }
  return prefix;
}

// The null format leaves the wording to the record. Stamp 17, no time and the text "Index event:
// rebuilt" make the line "[17] Index event: rebuilt".
int NxEventLogBrowser::PrintRecord(const NxStampedBinaryLoggable* record) {
  if (!PrintIt(0)) return 0;
  NxString text;
  (void)record->PrintToNxString(nullptr, text);
  NxString line = Prefix(record);
  line += Blank();
  line += text;
  (void)Trace(line, 0);  // a trace line that goes nowhere does not stop the scan
  return 0;
}

int NxEventLogBrowser::HandleLoggable(const NxRepairedRecordLoggable* record) {
  if (!PrintIt(0)) return 0;
  NxString line;
  (void)NxPrintLoggable(line, NX_EVENT_LOG_PRINT_BUFFER, "repaired; stamp: %d",
                        static_cast<int>(record->repairedStamp));
  (void)Trace(line, 0);
  return 0;
}

int NxEventLogBrowser::HandleLoggable(const NxSystemInfoLoggable* record) {
  // The wait ends at the log start whose time equals the requested one exactly; a start that is
  // merely later does not end it. It is cleared before PrintIt is asked, so that the test already
  // sees the new state for this record.
  if (waiting && record->startTime == start) waiting = false;
  if (!PrintIt(0)) return 0;
  NxString line;
  (void)NxPrintLoggable(line, NX_EVENT_LOG_PRINT_BUFFER, "%s Event log started at %s",
                        Prefix(record).StrGet(), NxPrintLogDateTime(record->startTime).StrGet());
  (void)Trace(line, 0);
  (void)NxPrintLoggable(line, NX_EVENT_LOG_PRINT_BUFFER, "Karvelo version: %s",
                        record->versionText.StrGet());
  (void)Trace(line, 0);
  (void)NxPrintLoggable(line, NX_EVENT_LOG_PRINT_BUFFER, "System info: %s",
                        record->systemInfo.StrGet());
  (void)Trace(line, 0);
  return 0;
}

// This and the following overloads exist because RestoreAndHandle selects by record class; the
// work is the same for each and sits in PrintRecord.
int NxEventLogBrowser::HandleLoggable(const NxCorruptedRecordLoggable* record) {
  return PrintRecord(record);
}
int NxEventLogBrowser::HandleLoggable(const NxCorruptedObjectRecordLoggable* record) {
  return PrintRecord(record);
}
int NxEventLogBrowser::HandleLoggable(const NxReorgLoggable* record) { return PrintRecord(record); }
int NxEventLogBrowser::HandleLoggable(const NxRecoveryLoggable* record) {
  return PrintRecord(record);
}
int NxEventLogBrowser::HandleLoggable(const NxRestoreLoggable* record) {
  return PrintRecord(record);
}
int NxEventLogBrowser::HandleLoggable(const NxReplicationErrorLoggable* record) {
  return PrintRecord(record);
}
int NxEventLogBrowser::HandleLoggable(const NxAdministrationActionLoggable* record) {
  return PrintRecord(record);
}
int NxEventLogBrowser::HandleLoggable(const NxResourceFailureLoggable* record) {
  return PrintRecord(record);
}
int NxEventLogBrowser::HandleLoggable(const NxIndexActionLoggable* record) {
  return PrintRecord(record);
}
