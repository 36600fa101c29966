// The database events of the kernel and their message texts.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>

#include "inc/internal/nxdbevent.h"
#include "inc/internal/nxlogdest.h"
#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxtypmgr.h"

namespace {

// Bits of ignoreReason that NxReplicationEvent::GetMessageText tests. The mask covers 0x4000000,
// 0x2000000 and 0x1000000; if one of them is set, the agent's state is added to the text, and the
// bit 0x2000000 decides its wording.
constexpr u32 kAgentDisabledBits = 0x7000000;
constexpr u32 kPermanentlyDisabled = 0x2000000;

// A message text in a fixed buffer; a longer one is cut to fit.
char* MakeText(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The caller owns the result and must free it with delete[]. vsnprintf gets the full buffer size
// and keeps the last place for the terminating zero, so a text has at most NX_DB_EVENT_TEXT_BUFFER
// - 1 characters. The arguments are variadic, so strings must come in as char pointers, never as
// NxString objects.
char* MakeText(const char* format, ...) {
  char* text = new char[NX_DB_EVENT_TEXT_BUFFER];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, NX_DB_EVENT_TEXT_BUFFER, format, args);
  va_end(args);
  return text;
}

// Sized to the source, so nothing is cut: "abc" takes 4 bytes, as the terminating zero is copied
// too. The source must not be null, because strlen reads it at once. It allocates with new[] as
// MakeText does, so both results are freed in the same way.
char* CopyText(const char* source) {
  size_t length = std::strlen(source);
  char* text = new char[length + 1];
  std::memcpy(text, source, length + 1);
  return text;
}

// A missing log becomes an error code here, which lets the Dump methods pass their argument on
// unchecked.
int DumpTo(NxLogDestination* log, NxBinaryLoggable* record) {
  return log != nullptr ? log->Dump(record) : ERR_NX_ILLEGAL_USE;
}

const char* Str(const NxString& s) { return s.StrGet(); }

// This is a threshold and not a match: any type below NX_RECORD_TYPE_OBJECT_RECORD is called a
// buffer. NxCorruptedObjectRecordLoggable::PrintToNxString applies the same rule, so the two have
// to change together.
const char* ObjectKind(unsigned short recordType) {
  return recordType < NX_RECORD_TYPE_OBJECT_RECORD ? "buffer" : "record";
}

}  // namespace

NxCorruptedRecordEvent::NxCorruptedRecordEvent(NxBase* owner, int result, unsigned block,
                                               unsigned short recordType, unsigned eventType,
                                               MemFile* data)
    : NxEvent(result, NxEVENT_ERROR, eventType),
      base(owner),
      record(result, block, recordType, data) {}

// An event whose message was never requested still has a null text, and delete[] accepts null.
NxCorruptedRecordEvent::~NxCorruptedRecordEvent() { delete[] text; }

// The text is built on the first call and kept, so later calls return the same pointer, which is
// valid until the event is destroyed. A name change of the base after that first call does not
// show in the message.
const char* NxCorruptedRecordEvent::GetMessageText() const {
  if (text == nullptr) {
    if (base != nullptr) {
      text = MakeText("Corrupted record [%s] blk: %u %s", base->GetLogicalName().StrGet(),
                      record.block, GetRecordTypeFromId(record.recordType));
    } else {
      // Without a base the bracketed name is left out. Block 12 with type 65280 gives "Corrupted
      // record blk: 12 index node".
      text = MakeText("Corrupted record blk: %u %s", record.block,
                      GetRecordTypeFromId(record.recordType));
    }
  }
  return text;
}

int NxCorruptedRecordEvent::Dump(NxLogDestination* log) const { return DumpTo(log, &record); }

NxCorruptedObjectEvent::NxCorruptedObjectEvent(NxBase* owner, int result, unsigned block,
                                               unsigned short recordType, const NxRef& ref,
                                               unsigned eventType, MemFile* data)
    : NxEvent(result, NxEVENT_ERROR, eventType),
      base(owner),
      record(result, block, recordType, ref, data) {}

NxCorruptedObjectEvent::~NxCorruptedObjectEvent() { delete[] text; }

const char* NxCorruptedObjectEvent::GetMessageText() const {
  if (text == nullptr) {
    // Held in a local because Str hands out a pointer obtained from this string, which has to stay
    // alive through whichever MakeText call runs.
    NxString ref = NxPrintLogRef(record.ref);
    if (base != nullptr) {
      text = MakeText("Corrupted object %s [%s] blk: %u %s", ObjectKind(record.recordType),
                      base->GetLogicalName().StrGet(), record.block, Str(ref));
    } else {
      text = MakeText("Corrupted object %s blk: %u %s", ObjectKind(record.recordType),
                      record.block, Str(ref));
    }
  }
  return text;
}

int NxCorruptedObjectEvent::Dump(NxLogDestination* log) const { return DumpTo(log, &record); }

// The block is not passed separately but taken from the object id in ref, so the block number and
// the reference in the message always belong together.
NxCorruptedBufferEvent::NxCorruptedBufferEvent(NxBase* owner, int result, const NxRef& ref,
                                               MemFile* data)
    : NxCorruptedObjectEvent(owner, result, ref.oid.B, NX_RECORD_TYPE_OBJECT_BUFFER, ref,
                             NX_EVENT_TYPE_CORRUPTED_BUFFER, data) {}

// Unlike the buffer event, this one takes the block from the caller, as the record may be reported
// under a block other than the one in ref.
NxCorruptedRecordEventO::NxCorruptedRecordEventO(NxBase* owner, int result, unsigned block,
                                                 const NxRef& ref, MemFile* data)
    : NxCorruptedObjectEvent(owner, result, block, NX_RECORD_TYPE_OBJECT_RECORD, ref,
                             NX_EVENT_TYPE_CORRUPTED_OBJECT_RECORD, data) {}

// The block and type stay in the event while the record gets just the stamp and action. The
// message therefore shows four values, but Dump hands only the record to the log.
NxRecordRepairedEvent::NxRecordRepairedEvent(unsigned repairedBlock, unsigned short repairedType,
                                             unsigned stamp, unsigned short action)
    : NxEvent(0, NxEVENT_INFORMATION, NX_EVENT_TYPE_RECORD_REPAIRED),
      block(repairedBlock),
      recordType(repairedType),
      record(stamp, action) {}

NxRecordRepairedEvent::~NxRecordRepairedEvent() { delete[] text; }

const char* NxRecordRepairedEvent::GetMessageText() const {
  if (text == nullptr) {
    text = MakeText("Record repaired blk: %u type: %s, stamp %x, action %x", block,
                    GetRecordTypeFromId(recordType), record.repairedStamp, record.action);
  }
  return text;
}

int NxRecordRepairedEvent::Dump(NxLogDestination* log) const { return DumpTo(log, &record); }

NxReorgActionEvent::NxReorgActionEvent(unsigned short action)
    : NxLoggableEvent(0, NxEVENT_INFORMATION, NX_EVENT_TYPE_REORG_ACTION), record(action) {}

const char* NxReorgActionEvent::GetMessageText() const {
  // The wording comes from the record, so the message and the printed log record use the same
  // action names. It is copied because GetActionText returns a string literal, which must never be
  // freed, while the cache is otherwise given memory from new[].
  if (CachedText() == nullptr) SetCachedText(CopyText(record.GetActionText()));
  return CachedText();
}

int NxReorgActionEvent::Dump(NxLogDestination* log) const { return DumpTo(log, &record); }

NxRecoveryActionEvent::NxRecoveryActionEvent(const NxDateTime& stateTime)
    : NxLoggableEvent(0, NxEVENT_INFORMATION, NX_EVENT_TYPE_RECOVERY_ACTION),
      record(stateTime, NxLogTimeNow()) {}

const char* NxRecoveryActionEvent::GetMessageText() const {
  if (CachedText() == nullptr) {
    // The temporary strings behind both Str calls live until the end of this statement, and
    // MakeText has copied their characters by then. Keeping a Str result in a variable for a later
    // statement would leave it dangling.
    SetCachedText(MakeText("Recovery performed at %s for %s",
                           Str(NxPrintLogDateTime(record.recoveryTime)),
                           Str(NxPrintLogDateTime(record.stateTime))));
  }
  return CachedText();
}

int NxRecoveryActionEvent::Dump(NxLogDestination* log) const { return DumpTo(log, &record); }

NxRestoreActionEvent::NxRestoreActionEvent()
    : NxLoggableEvent(0, NxEVENT_INFORMATION, NX_EVENT_TYPE_RESTORE_ACTION),
      record(NxLogTimeNow()) {}

const char* NxRestoreActionEvent::GetMessageText() const {
  if (CachedText() == nullptr) {
    SetCachedText(
        MakeText("Restore performed at %s", Str(NxPrintLogDateTime(record.restoreTime))));
  }
  return CachedText();
}

int NxRestoreActionEvent::Dump(NxLogDestination* log) const { return DumpTo(log, &record); }

// The sign of err sets the severity: -10 makes an error event, while 0 and 100 make informational
// ones. The scenario and media sequence number are kept in the event and not in the record, so
// Dump does not pass them to the log.
NxReplicationEvent::NxReplicationEvent(const NxString& caller, const NxString& agentName,
                                       unsigned agentId, unsigned tid, unsigned sid, int err,
                                       unsigned ignoreReason, const NxString& replicaServer,
                                       const NxString& replicaBase, unsigned qos,
                                       unsigned replicaId, const char* scenarioName,
                                       unsigned mediaSequence, unsigned replicaTid,
                                       unsigned replicaSid,
                                       const NxDateTime& replicaModification)
    : NxLoggableEvent(err, err < 0 ? NxEVENT_ERROR : NxEVENT_INFORMATION,
                      NX_EVENT_TYPE_REPLICATION),
      scenario(scenarioName),
      mediaSequenceNumber(mediaSequence) {
  record.tid = tid;
  record.sid = sid;
  record.err = err;
  record.ignoreReason = ignoreReason;
  record.caller = caller;
  record.qos = qos;
  record.agentId = agentId;
  record.replicaId = replicaId;
  record.replicaServer = replicaServer;
  record.replicaBase = replicaBase;
  record.replicaTid = replicaTid;
  record.replicaSid = replicaSid;
  // Replaces the current time that the record's default constructor filled in.
  record.replicaModification = replicaModification;
  record.agentName = agentName;
}

const char* NxReplicationEvent::GetMessageText() const {
  if (CachedText() != nullptr) return CachedText();
  const NxReplicationErrorLoggableV2& r = record;
  std::string text;
  char line[NX_DB_EVENT_TEXT_BUFFER];
  if (r.ignoreReason == 0) {
    std::snprintf(line, sizeof line, "%s of %s %u. (tid=%u,sid=%u,server=%s)\n", Str(r.caller),
                  Str(r.agentName), r.agentId, r.tid, r.sid, Str(r.replicaServer));
    text = line;
  } else {
    std::snprintf(line, sizeof line, "%s of %s %u ignored. (qos=0x%x,tid=%u,sid=%u,server=%s)",
                  Str(r.caller), Str(r.agentName), r.agentId, r.qos, r.tid, r.sid,
                  Str(r.replicaServer));
    text = line;
    // 0x1000000 adds "temporarily", 0x2000000 and 0x3000000 add "permanently", since that bit wins
    // over the others. A reason outside the mask, such as 0x10, adds no agent state.
    if (r.ignoreReason & kAgentDisabledBits) {
      text += " Agent ";
      text += (r.ignoreReason & kPermanentlyDisabled) ? "permanently" : "temporarily";
      text += " disabled.\n";
    }
  }
  // The line was already cut to the buffer, but the agent suffix adds 29 characters and can push
  // the text past the limit again. Cutting here keeps the same maximum length that MakeText gives.
  if (text.size() >= NX_DB_EVENT_TEXT_BUFFER) text.resize(NX_DB_EVENT_TEXT_BUFFER - 1);
  SetCachedText(CopyText(text.c_str()));
  return CachedText();
}

int NxReplicationEvent::Dump(NxLogDestination* log) const { return DumpTo(log, &record); }

// The message is known from the start, so it is cached here and not on request. A nonzero result
// raises the severity to a warning, but the event itself is created with code 0; the result is
// kept in the record.
NxIndexActionEvent::NxIndexActionEvent(const NxString& text, int result)
    : NxLoggableEvent(0, result != 0 ? NxEVENT_WARNING : NxEVENT_INFORMATION,
                      NX_EVENT_TYPE_INDEX_ACTION),
      record(text, result) {
  SetCachedText(CopyText(text.StrGet()));
}

int NxIndexActionEvent::Dump(NxLogDestination* log) const { return DumpTo(log, &record); }

// A null type manager means there is nothing to set and counts as success. The ids are stored as
// char, so a new entry should stay at or below 127 to fit where char is signed.
int NxSetFormatStrings(NxTypeMgr* typeMgr, const NxString& /*unused*/) {
  if (typeMgr == nullptr) return 0;
  static const struct {
    char id;
    const char* format;
  } kFormats[] = {
      {12, "%Y-%m-%d"},          {13, "%H:%M:%S"}, {19, "%Y-%m-%dT%H:%M:%S"},
      {40, "%Y-%m-%dT%H:%M:%S.%N"}, {22, "%Y-%m-%d"}, {23, "%H:%M:%S"},
      {24, "%Y-%m-%dT%H:%M:%S"},
  };
  for (const auto& f : kFormats) (void)typeMgr->ExchangeFormat(f.id, f.format);
  return 0;
}
