// The storage library's database events and their records.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

#include "inc/internal/nxlogdest.h"
#include "inc/internal/nxsecevent.h"
#include "inc/nxerror.h"

namespace {

// Type manager ids of the stored fields.
constexpr u32 kI16 = 1;
constexpr u32 kU16 = 5;
constexpr u32 kI32 = 7;
constexpr u32 kString = 11;
// A two-byte code set: printed after conversion to the default one.
constexpr u8 kWideCodeSet = 253;

// The tables have no end mark; NameOf takes the row count from the array type, so rows can be
// added freely.
struct NumberName {
  unsigned number;
  const char* name;
};

// These texts follow "by" in the printed record and those of kActions follow "when", as in
// "Resource failure 5 when grow by writing".
constexpr NumberName kCallers[] = {
    {1, "reading from ft"},
    {2, "writing"},
    {3, "commiting ft"},
    {4, "commiting u txn logical"},
    {5, "commiting u txn physical"},
    {6, "commiting ext backup logical"},
    {7, "commiting ext backup physical"},
    {8, "commiting group commit logical"},
    {9, "commiting group commit physical"},
    {10, "writing consistency point"},
};

// The numbers form two groups, 6 to 11 and 4097 to 4101; a number outside them prints as
// "unknown".
constexpr NumberName kActions[] = {
    {6, "ft abort"},
    {7, "cb commited"},
    {8, "cb aborted"},
    {9, "systen txn begin"},
    {10, "systen txn commit"},
    {11, "systen txn abort"},
    {4097, "cache"},
    {4098, "grow"},
    {4099, "write db"},
    {4100, "write pevious level"},
    {4101, "write recovery"},
};

template <size_t N>
const char* NameOf(const NumberName (&table)[N], unsigned number) {
  for (const NumberName& row : table) {
    if (row.number == number) return row.name;
  }
  return "unknown";
}

// Copies the text with its closing zero into a new[] array, which then belongs to the caller.
char* CopyText(const char* text) {
  size_t length = std::strlen(text);
  char* copy = new char[length + 1];
  std::memcpy(copy, text, length + 1);
  return copy;
}

}  // namespace

// bufferSize counts the closing zero, so 10 keeps 9 characters and longer text is cut. It must be
// at least 1, because the buffer is read back as terminated text. The result is 0 even when text
// was cut.
int NxPrintLoggable(NxString& text, size_t bufferSize, const char* format, ...) {
  std::vector<char> buffer(bufferSize);
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer.data(), bufferSize, format, args);
  va_end(args);
  text = buffer.data();
  return 0;
}

NxResourceFailureLoggable::NxResourceFailureLoggable() = default;

NxResourceFailureLoggable::NxResourceFailureLoggable(int error, int storage, short isFatal,
                                                     unsigned short callerNumber,
                                                     unsigned short actionNumber, int memory,
                                                     unsigned number)
    : errorCode(error),
      storageCode(storage),
      fatal(isFatal),
      caller(callerNumber),
      action(actionNumber),
      value(number),
      memoryOnly(memory) {}

// Describes the members by their place in a static probe object. The tables are built on the first
// call and shared by all records, so a caller must not change them. memoryOnly is not listed, so
// it is not among the described fields.
void NxResourceFailureLoggable::GetDesc(NxBinaryLoggableDesc**& list) const {
  static const NxResourceFailureLoggable probe;
  static NxBinaryLoggableDesc fields[] = {
      {NX_LOG_FIELD_U32, NxLoggableMember(probe, &probe.stamp)},
      {kI32, NxLoggableMember(probe, &probe.errorCode)},
      {kI32, NxLoggableMember(probe, &probe.storageCode)},
      {kI16, NxLoggableMember(probe, &probe.fatal)},
      {kU16, NxLoggableMember(probe, &probe.caller)},
      {kU16, NxLoggableMember(probe, &probe.action)},
      {NX_LOG_FIELD_U32, NxLoggableMember(probe, &probe.value)},
  };
  // The null pointer ends the list. A new field needs an entry here as well as in fields, ahead of
  // the null.
  static NxBinaryLoggableDesc* descs[] = {&fields[0], &fields[1], &fields[2], &fields[3],
                                          &fields[4], &fields[5], &fields[6], nullptr};
  list = descs;
}

const char* NxResourceFailureLoggable::CallerName(unsigned short caller) {
  return NameOf(kCallers, caller);
}

const char* NxResourceFailureLoggable::GetCallerString() const { return CallerName(caller); }

const char* NxResourceFailureLoggable::GetActionString() const { return NameOf(kActions, action); }

int NxResourceFailureLoggable::PrintToNxString(const char* /*format*/, NxString& text) const {
  // The prefix supplies the first letter of "resource", which the formats below leave out: "FATAL
  // resource failure" or "Resource failure".
  const char* prefix = fatal != 0 ? "FATAL r" : "R";
  // The storage code is shown only if it adds something: error 5 with storage code 9 prints "5
  // (9)", while storage code 0 or 5 prints just "5".
  if (storageCode != 0 && storageCode != errorCode) {
    return NxPrintLoggable(text, NX_SEC_PRINT_BUFFER, "%sesource failure %d (%d) when %s by %s",
                           prefix, errorCode, storageCode, GetActionString(), GetCallerString());
  }
  return NxPrintLoggable(text, NX_SEC_PRINT_BUFFER, "%sesource failure %d when %s by %s", prefix,
                         errorCode, GetActionString(), GetCallerString());
}

NxAdministrationActionLoggable::NxAdministrationActionLoggable(const NxString& message, int result)
    : text(message), code(result) {}

// Works like the description of the failure record: static tables around a probe object, closed by
// a null pointer.
void NxAdministrationActionLoggable::GetDesc(NxBinaryLoggableDesc**& list) const {
  static const NxAdministrationActionLoggable probe;
  static NxBinaryLoggableDesc fields[] = {
      {NX_LOG_FIELD_U32, NxLoggableMember(probe, &probe.stamp)},
      {kString, NxLoggableMember(probe, &probe.text)},
      {kI32, NxLoggableMember(probe, &probe.code)},
  };
  static NxBinaryLoggableDesc* descs[] = {&fields[0], &fields[1], &fields[2], nullptr};
  list = descs;
}

// Conversion happens by appending to an empty string that already has the default code set and
// language. Text in other code sets is returned as it is.
NxString NxAdministrationActionLoggable::PrintableText() const {
  if (text.GetCodeSet() != kWideCodeSet) return text;
  NxString converted(NxString::GetDefaultCodeSet(), NxString::GetDefaultLanguage());
  converted += text;
  return converted;
}

// A result of 0 is left out: "Backup" with code 5 prints "Administration event: Backup --> 5",
// with code 0 only "Administration event: Backup".
int NxAdministrationActionLoggable::PrintToNxString(const char* /*format*/, NxString& out) const {
  NxString printable = PrintableText();
  if (code != 0) {
    return NxPrintLoggable(out, NX_SEC_PRINT_BUFFER, "Administration event: %s --> %d",
                           printable.StrGet(), code);
  }
  return NxPrintLoggable(out, NX_SEC_PRINT_BUFFER, "Administration event: %s", printable.StrGet());
}

NxResourceFailureEvent::NxResourceFailureEvent(int errorCode, int storageCode, short fatal,
                                               unsigned short caller, unsigned short action,
                                               int memoryOnly, unsigned value)
    : NxLoggableEvent(0, NxEVENT_ERROR, NX_EVENT_TYPE_RESOURCE_FAILURE),
      record(errorCode, storageCode, fatal, caller, action, memoryOnly, value) {}

// The text is formatted on the first call and cached in the event; later calls return the cached
// pointer.
const char* NxResourceFailureEvent::GetMessageText() const {
  if (CachedText() == nullptr) {
    NxString text;
    (void)record.PrintToNxString(nullptr, text);  // always 0
    // The cache needs a copy of its own, since the local string ends with this block.
    SetCachedText(CopyText(text.StrGet()));
  }
  return CachedText();
}

// The destination receives the record with its fields, not the formatted message text.
int NxResourceFailureEvent::Dump(NxLogDestination* log) const {
  if (log == nullptr) return ERR_NX_ILLEGAL_USE;
  return log->Dump(&record);
}

NxTextMessageEvent::NxTextMessageEvent(const NxString& text, int result)
    : NxLoggableEvent(0, NxEVENT_INFORMATION, NX_EVENT_TYPE_TEXT_MESSAGE), record(text, result) {
  // The cache is filled at once with the bare text, so GetMessageText shows neither the result
  // code nor the "Administration event" wording of the record.
  SetCachedText(CopyText(text.StrGet()));
}

const char* NxTextMessageEvent::GetMessageText() const { return CachedText(); }

int NxTextMessageEvent::Dump(NxLogDestination* log) const {
  if (log == nullptr) return ERR_NX_ILLEGAL_USE;
  return log->Dump(&record);
}

NxSecErrMappedEvent::NxSecErrMappedEvent()
    : NxSimpleEvent(0, NxEVENT_DEBUG, NX_EVENT_TYPE_SEC_ERR_MAPPED) {}
