// The records of the database event log.
#include <cstdio>
#include <string>

#include "inc/internal/nxeventlog.h"
#include "inc/nxtypmgr.h"

// The C linkage must match that of the definition, or the linker will not find it.
extern "C" void GetNxVersionInfo(const char** compilerText, u32* compilerNumber,
                                 const char** versionText, const char** buildDate);
int GetRuntimeVersionInfo(std::string& text);

namespace {

// Type manager ids of the stored fields.
constexpr u32 kU16 = 5;
constexpr u32 kI32 = 7;
constexpr u32 kString = 11;
constexpr u32 kRef = 17;
constexpr u32 kU32 = NX_LOG_FIELD_U32;
constexpr u32 kDateTime = NX_LOG_FIELD_DATE_TIME;
constexpr u32 kReplicationAgentBits = 0x7000000;
constexpr u32 kPermanentlyDisabled = 0x2000000;

// The ids jump from 10 to 65280, so the table cannot be indexed by id and is searched row by row.
struct RecordTypeName {
  unsigned short id;
  const char* name;
};

constexpr RecordTypeName kRecordTypes[] = {
    {0, "rootblock"},
    {1, "basedir"},
    {2, "revision log"},
    {3, "dictionary stub"},
    {4, "revision change log"},
    {5, "class id mapping table"},
    {6, "runtime record"},
    {7, "replication registry"},
    {8, "index description"},
    {9, "scheduler description"},
    {10, "auto value"},
    {65280, "index node"},
    {65281, "index dup node"},
    {65282, "index dictionary"},
    {65283, "index file header"},
    {65284, "unknown index node"},
    {65534, "object buffer"},
    {65535, "object record"},
};

// Indexed by action - 1.
const char* const kReorgActions[] = {
    "reorg started",      "reorg finished",
    "reorg aborted",      "reindex started",
    "reindex finished",   "reindex aborted",
    "defragment started", "defragment finished",
    "defragment aborted", "convert succeeded, starting defragment ...",
    "versall started",    "versall finished",
    "versall aborted",    "update started",
    "update finished",    "update aborted",
    "backup started",     "backup finished",
    "enable recovery",    "disable recovery",
    "force no recovery",  "enable replication",
    "disable replication", "force disable finished",
    "recoding started",   "recoding restarted",
    "recoding aborted",   "recoding finished",
};

// A descriptor list of a record: built once per class from a probe.
#define NX_FIELDS(Class, ...)                                            \
  static const Class probe;                                              \
  static NxBinaryLoggableDesc fields[] = {__VA_ARGS__};                  \
  static NxBinaryLoggableDesc* descs[sizeof fields / sizeof *fields + 1] = {}; \
  static const bool built = [] {                                         \
    for (size_t i = 0; i < sizeof fields / sizeof *fields; ++i) descs[i] = &fields[i]; \
    return true;                                                         \
  }();                                                                   \
  (void)built;                                                           \
  list = descs

// Usable only inside NX_FIELDS, because it refers to the static probe declared there. The member
// is named through the probe and not through the record being described, so one descriptor serves
// all objects of the class.
#define NX_FIELD(type, member) \
  NxBinaryLoggableDesc { type, NxLoggableMember(probe, &probe.member) }

const char* Str(const NxString& s) { return s.StrGet(); }

}  // namespace

// Never returns null, so the result can go straight to a %s. Type 65281 gives "index dup node";
// 11, which is not in the table, gives "unknown". The strings are literals and must not be freed.
const char* GetRecordTypeFromId(unsigned short recordType) {
  for (const RecordTypeName& row : kRecordTypes) {
    if (row.id == recordType) return row.name;
  }
  return "unknown";
}

// The string is returned by value. Callers that pass it through Str must use the pointer within
// the same expression, as the temporary is gone afterwards.
NxString NxPrintLogDateTime(const NxDateTime& time) {
  NxString text;
  (void)time.PrintToNxString(text, "%Y-%m-%dT%H:%M:%S");  // hands back text itself
  return text;
}

NxString NxPrintLogRef(const NxRef& ref) {
  NxString out;
  NxTypeMgr* types = DefaultTypeMgr(nullptr);
  // Without a type manager the reference prints as an empty string, so a log line can still be
  // written.
  if (types == nullptr) return out;
  const NxTypeDescriptor* d = types->Descriptor(static_cast<char>(kRef));
  // The type's own print function and print format are used, so references look here as they do
  // wherever else that descriptor prints them.
  d->printToNxString(out, &ref, d->printFormat, 1);
  return out;
}

// The descriptor array is static: it is built on the first call, shared by all records of the
// class and must not be freed by the caller. It has one more slot than there are fields, and that
// last one stays null to mark the end. The other GetDesc methods work in the same way.
void NxRepairedRecordLoggable::GetDesc(NxBinaryLoggableDesc**& list) const {
  NX_FIELDS(NxRepairedRecordLoggable, NX_FIELD(kU32, repairedStamp), NX_FIELD(kU16, action));
}

// The action is stored as a number; its name is looked up when the record is printed, so rewording
// the table also changes how existing records read.
void NxReorgLoggable::GetDesc(NxBinaryLoggableDesc**& list) const {
  NX_FIELDS(NxReorgLoggable, NX_FIELD(kU32, stamp), NX_FIELD(kU16, action));
}

const char* NxReorgLoggable::GetActionText() const {
  constexpr size_t count = sizeof kReorgActions / sizeof *kReorgActions;
  // The table has 28 entries. Action 1 gives "reorg started" and 28 gives "recoding finished",
  // while 0 and 29 give "unknown". The lower bound is needed because 0 - 1 would index before the
  // table. Inserting a name in the middle would shift the meaning of stored numbers.
  return action >= 1 && action <= count ? kReorgActions[action - 1] : "unknown";
}

int NxReorgLoggable::PrintToNxString(const char* /*format*/, NxString& text) const {
  return NxPrintLoggable(text, NX_EVENT_LOG_PRINT_BUFFER, "Database administration: %s",
                         GetActionText());
}

// The time of the restored state comes before the time of the recovery, while the printed text
// names them the other way round.
void NxRecoveryLoggable::GetDesc(NxBinaryLoggableDesc**& list) const {
  NX_FIELDS(NxRecoveryLoggable, NX_FIELD(kU32, stamp), NX_FIELD(kDateTime, stateTime),
            NX_FIELD(kDateTime, recoveryTime));
}

int NxRecoveryLoggable::PrintToNxString(const char* /*format*/, NxString& text) const {
  return NxPrintLoggable(text, NX_EVENT_LOG_PRINT_BUFFER, "Recovery performed at %s for %s",
                         Str(NxPrintLogDateTime(recoveryTime)), Str(NxPrintLogDateTime(stateTime)));
}

void NxRestoreLoggable::GetDesc(NxBinaryLoggableDesc**& list) const {
  NX_FIELDS(NxRestoreLoggable, NX_FIELD(kU32, stamp), NX_FIELD(kDateTime, restoreTime));
}

int NxRestoreLoggable::PrintToNxString(const char* /*format*/, NxString& text) const {
  return NxPrintLoggable(text, NX_EVENT_LOG_PRINT_BUFFER, "Restore performed at %s",
                         Str(NxPrintLogDateTime(restoreTime)));
}

// Sets only the start time. The two texts are filled by SetData, which has to run before a new
// record is written if they are to hold anything.
NxSystemInfoLoggable::NxSystemInfoLoggable() : startTime(NxLogTimeNow()) {}

void NxSystemInfoLoggable::GetDesc(NxBinaryLoggableDesc**& list) const {
  NX_FIELDS(NxSystemInfoLoggable, NX_FIELD(kU32, stamp), NX_FIELD(kDateTime, startTime),
            NX_FIELD(kString, systemInfo), NX_FIELD(kString, versionText));
}

// One short line without the system and version texts; NxEventLogBrowser prints those on lines of
// their own.
int NxSystemInfoLoggable::PrintToNxString(const char* /*format*/, NxString& text) const {
  return NxPrintLoggable(text, NX_EVENT_LOG_PRINT_BUFFER, "Event log started at %s",
                         Str(NxPrintLogDateTime(startTime)));
}

void NxSystemInfoLoggable::SetData() {
  std::string info;
  (void)GetRuntimeVersionInfo(info);  // a text also when none is available
  systemInfo = info.c_str();
  // Preset to empty strings so that a value GetNxVersionInfo leaves alone still prints through %s.
  // The resulting text has the form "version (build date), compiler number".
  const char* compiler = "";
  u32 compilerNumber = 0;
  const char* version = "";
  const char* built = "";
  GetNxVersionInfo(&compiler, &compilerNumber, &version, &built);
  (void)NxPrintLoggable(versionText, NX_EVENT_LOG_PRINT_BUFFER, "%s (%s), %s %d", version, built,
                        compiler, static_cast<int>(compilerNumber));
}

// The type ids must fit the members: err is signed and uses kI32, so that a negative code keeps
// its sign, while the others are unsigned.
void NxReplicationErrorLoggable::GetDesc(NxBinaryLoggableDesc**& list) const {
  NX_FIELDS(NxReplicationErrorLoggable, NX_FIELD(kU32, stamp), NX_FIELD(kU32, tid),
            NX_FIELD(kU32, sid), NX_FIELD(kI32, err), NX_FIELD(kU32, qos));
}

int NxReplicationErrorLoggable::PrintToNxString(const char* /*format*/, NxString& text) const {
  return NxPrintLoggable(text, NX_EVENT_LOG_PRINT_BUFFER,
                         "Replication Error! tid: %u sid: %u err: %d qos: %x", tid, sid, err, qos);
}

// The same fields without the stamp. Adding one here would change the description by which such
// records are read.
void NxReplicationErrorLoggableV0::GetDesc(NxBinaryLoggableDesc**& list) const {
  NX_FIELDS(NxReplicationErrorLoggableV0, NX_FIELD(kU32, tid), NX_FIELD(kU32, sid),
            NX_FIELD(kI32, err), NX_FIELD(kU32, qos));
}

// The current time is a default for a new record; NxReplicationEvent overwrites it with the time
// it was given.
NxReplicationErrorLoggableV2::NxReplicationErrorLoggableV2()
    : replicaModification(NxLogTimeNow()) {}

// The agent name stands at the end and not beside agentId. The list defines the stored form, so
// fields should not be reordered to match the printed text, which uses an order of its own.
void NxReplicationErrorLoggableV2::GetDesc(NxBinaryLoggableDesc**& list) const {
  NX_FIELDS(NxReplicationErrorLoggableV2, NX_FIELD(kU32, stamp), NX_FIELD(kU32, tid),
            NX_FIELD(kU32, sid), NX_FIELD(kI32, err), NX_FIELD(kU32, ignoreReason),
            NX_FIELD(kString, caller), NX_FIELD(kU32, qos), NX_FIELD(kU32, agentId),
            NX_FIELD(kU32, replicaId), NX_FIELD(kString, replicaServer),
            NX_FIELD(kString, replicaBase), NX_FIELD(kU32, replicaTid),
            NX_FIELD(kU32, replicaSid), NX_FIELD(kDateTime, replicaModification),
            NX_FIELD(kString, agentName));
}

int NxReplicationErrorLoggableV2::PrintToNxString(const char* /*format*/, NxString& text) const {
  return NxPrintLoggable(
      text, NX_EVENT_LOG_PRINT_BUFFER,
      "Replication Information tid: %u sid: %u err: %d ignreason: 0x%x qos: 0x%x agentId: %u "
      "agentName: %s replicaId: %u replicaServer: %s replicaBase: %s replicaTid: %u "
      "replicaSid: %u replicaModification: %s caller: %s",
      tid, sid, err, ignoreReason, qos, agentId, Str(agentName), replicaId, Str(replicaServer),
      Str(replicaBase), replicaTid, replicaSid, Str(NxPrintLogDateTime(replicaModification)),
      Str(caller));
}

// NxDatabaseEvent asks for the caller separately, so that it is available as a value of its own
// besides being part of the printed text.
int NxReplicationErrorLoggableV2::GetCaller(NxString& out) const {
  out = caller;
  return 0;
}

void NxAdministrationActionLoggableV0::GetDesc(NxBinaryLoggableDesc**& list) const {
  NX_FIELDS(NxAdministrationActionLoggableV0, NX_FIELD(kU32, stamp), NX_FIELD(kString, text));
}

// A code of 0 is left out of the text: "rebuilt" with code 0 prints as "Index event: rebuilt",
// with code 3 as "Index event: rebuilt --> 3".
int NxIndexActionLoggable::PrintToNxString(const char* /*format*/, NxString& out) const {
  if (code != 0) {
    return NxPrintLoggable(out, NX_EVENT_LOG_PRINT_BUFFER, "Index event: %s --> %d", Str(text),
                           code);
  }
  return NxPrintLoggable(out, NX_EVENT_LOG_PRINT_BUFFER, "Index event: %s", Str(text));
}

NxCorruptedRecordLoggable::NxCorruptedRecordLoggable() : detectionTime(NxLogTimeNow()) {}

// The detection time is the moment of construction. The bytes are not examined here but in
// GetMemFile, so they must still be available when the record is written.
NxCorruptedRecordLoggable::NxCorruptedRecordLoggable(int result, unsigned blockNumber,
                                                     unsigned short type, MemFile* bytes)
    : code(result),
      block(blockNumber),
      recordType(type),
      detectionTime(NxLogTimeNow()),
      data(bytes) {}

void NxCorruptedRecordLoggable::GetDesc(NxBinaryLoggableDesc**& list) const {
  NX_FIELDS(NxCorruptedRecordLoggable, NX_FIELD(kU32, stamp), NX_FIELD(kI32, code),
            NX_FIELD(kU32, block), NX_FIELD(kU16, recordType),
            NX_FIELD(kDateTime, detectionTime));
}

// Supplies the entity attached to the record. It does not hold the corrupted bytes themselves but
// 8 bytes that identify them: their length and their checksum. The type is set in both branches,
// so the caller can rely on it with or without data.
void NxCorruptedRecordLoggable::GetMemFile(MemFile*& file, unsigned& type) const {
  type = NX_LOG_ENTITY_CORRUPTED_DATA;
  if (data == nullptr) {
    file = identityTarget;
    return;
  }
  const u32 length = static_cast<u32>(data->SizeGet());
  // Empty data has no range to sum up, so its checksum is set to 0.
  const u32 checksum = length > 0 ? data->CheckSum(0, length, nullptr) : 0;
  u8 bytes[8];
  // Writes both numbers with the lowest byte first, independent of the byte order of the machine.
  // A length of 300, which is 0x12C, becomes 2C 01 00 00 in bytes 0 to 3; the checksum follows in
  // bytes 4 to 7.
  for (int i = 0; i < 4; ++i) {
    bytes[i] = static_cast<u8>(length >> (8 * i));
    bytes[4 + i] = static_cast<u8>(checksum >> (8 * i));
  }
  // Emptied first, so that a second call does not build on what an earlier one left.
  identity.SetSizeZeroAndShrink(8);
  (void)identity.Put(bytes, 0, sizeof bytes);
  // Points to a member of this record, so the file is usable only as long as the record exists,
  // and the next call rewrites its content.
  file = &identity;
}

int NxCorruptedRecordLoggable::PrintToNxString(const char* /*format*/, NxString& text) const {
  return NxPrintLoggable(text, NX_EVENT_LOG_PRINT_BUFFER,
                         "corrupted record; blk: %d type: %s stamp: %d time: %s",
                         static_cast<int>(block), GetRecordTypeFromId(recordType),
                         static_cast<int>(stamp), Str(NxPrintLogDateTime(detectionTime)));
}

NxCorruptedObjectRecordLoggable::NxCorruptedObjectRecordLoggable(int result, unsigned blockNumber,
                                                                 unsigned short type,
                                                                 const NxRef& reference,
                                                                 MemFile* bytes)
    : NxCorruptedRecordLoggable(result, blockNumber, type, bytes), ref(reference) {}

// The fields of NxCorruptedRecordLoggable are listed again because each class has its own static
// array and nothing is taken over from the base method. A field added there must be added here too
// if this record is to store it.
void NxCorruptedObjectRecordLoggable::GetDesc(NxBinaryLoggableDesc**& list) const {
  NX_FIELDS(NxCorruptedObjectRecordLoggable, NX_FIELD(kU32, stamp), NX_FIELD(kI32, code),
            NX_FIELD(kU32, block), NX_FIELD(kU16, recordType),
            NX_FIELD(kDateTime, detectionTime), NX_FIELD(kRef, ref));
}

// Differs from the base text in naming the object's reference and in reducing the record type to
// "buffer" or "record".
int NxCorruptedObjectRecordLoggable::PrintToNxString(const char* /*format*/, NxString& text) const {
  return NxPrintLoggable(text, NX_EVENT_LOG_PRINT_BUFFER,
                         "corrupted object %s; blk: %d stamp %d ref: %s time: %s",
                         recordType < NX_RECORD_TYPE_OBJECT_RECORD ? "buffer" : "record",
                         static_cast<int>(block), static_cast<int>(stamp),
                         Str(NxPrintLogRef(ref)), Str(NxPrintLogDateTime(detectionTime)));
}
