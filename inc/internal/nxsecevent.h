// The storage library's database events: a resource failure of the file
// transaction manager, and free-text administration messages. Each event
// carries a stamped record that the database's event-log listener gives a
// stamp and writes into the event log; event-log readers read the records
// back and print them.
//
// Records and events are plain values, built by their reporter, dispatched
// once and destroyed; not thread-safe.
#ifndef NX_INC_INTERNAL_NXSECEVENT_H_
#define NX_INC_INTERNAL_NXSECEVENT_H_

#include "inc/internal/nxbinlog.h"
#include "inc/nxevent.h"
#include "inc/nxstring.h"

// Stored entity types and event groups: part of every event log on disk.
#define NX_LOG_ENTITY_RESOURCE_FAILURE 13u
#define NX_LOG_ENTITY_ADMINISTRATION_ACTION 14u
#define NX_LOG_GROUP_ADMINISTRATION 2u
#define NX_LOG_GROUP_RESOURCE_FAILURE 16u

// Event types.
#define NX_EVENT_TYPE_SEC_ERR_MAPPED 0x1000Bu
#define NX_EVENT_TYPE_TEXT_MESSAGE 0x10011u
#define NX_EVENT_TYPE_RESOURCE_FAILURE 0x10012u

// The print forms are cut to this many bytes, zero included.
#define NX_SEC_PRINT_BUFFER 1024

// A failed write, grow or commit step of the file transaction manager.
// Stored fields: stamp, error code, storage code, fatal, caller, action,
// value.
class NX_EXPORT NxResourceFailureLoggable : public NxStampedBinaryLoggable {
 public:
  NxResourceFailureLoggable();
  NxResourceFailureLoggable(int errorCode, int storageCode, short fatal, unsigned short caller,
                            unsigned short action, int memoryOnly, unsigned value);

  u32 EntityType() const override { return NX_LOG_ENTITY_RESOURCE_FAILURE; }
  void GetDesc(NxBinaryLoggableDesc**& list) const override;
  int GetErrorCode() const override { return errorCode; }
  u32 GetEventGroup() const override { return NX_LOG_GROUP_RESOURCE_FAILURE; }
  int PrintToNxString(const char* format, NxString& text) const override;
  void CallDestructor(void* at) override { NxDestroyLoggable(this, at); }

  // The names of the step that failed and of what was being done;
  // "unknown" for numbers outside the tables.
  const char* GetCallerString() const;
  const char* GetActionString() const;
  // The name of a caller number, as GetCallerString gives it.
  static const char* CallerName(unsigned short caller);

  int GetStorageCode() const { return storageCode; }
  short GetFatal() const { return fatal; }
  unsigned short GetCallerNumber() const { return caller; }
  unsigned short GetAction() const { return action; }
  int GetMemoryOnly() const { return memoryOnly; }
  unsigned GetValue() const { return value; }

 private:
  i32 errorCode = 0;
  i32 storageCode = 0;
  i16 fatal = 0;
  u16 caller = 0;
  u16 action = 0;
  u32 value = 0;
  i32 memoryOnly = 0;  // not stored
};

// A free-text administration line. Stored fields: stamp, text, code.
class NX_EXPORT NxAdministrationActionLoggable : public NxStampedBinaryLoggable {
 public:
  NxAdministrationActionLoggable() = default;
  NxAdministrationActionLoggable(const NxString& text, int code);

  u32 EntityType() const override { return NX_LOG_ENTITY_ADMINISTRATION_ACTION; }
  void GetDesc(NxBinaryLoggableDesc**& list) const override;
  int GetErrorCode() const override { return code; }
  u32 GetEventGroup() const override { return NX_LOG_GROUP_ADMINISTRATION; }
  int PrintToNxString(const char* format, NxString& text) const override;
  void CallDestructor(void* at) override { NxDestroyLoggable(this, at); }

  const NxString& GetText() const { return text; }

 protected:
  // The text as printed: a 16-bit text is converted to the default code
  // set first.
  NxString PrintableText() const;

  NxString text;
  i32 code = 0;
};

// Event 0x10012, category error: a resource failure with its record.
class NX_EXPORT NxResourceFailureEvent : public NxLoggableEvent {
 public:
  NxResourceFailureEvent(int errorCode, int storageCode, short fatal, unsigned short caller,
                         unsigned short action, int memoryOnly, unsigned value);
  // The record's print form, built on the first call.
  const char* GetMessageText() const override;
  // Asks the log to write the record: the log's result.
  int Dump(NxLogDestination* log) const override;
  NxStampedBinaryLoggable* GetLoggable() const override { return &record; }

 private:
  mutable NxResourceFailureLoggable record;
};

// Event 0x10011, category information: an administration text.
class NX_EXPORT NxTextMessageEvent : public NxLoggableEvent {
 public:
  NxTextMessageEvent(const NxString& text, int code);
  const char* GetMessageText() const override;
  int Dump(NxLogDestination* log) const override;
  NxStampedBinaryLoggable* GetLoggable() const override { return &record; }

 private:
  mutable NxAdministrationActionLoggable record;
};

// Event 0x1000B, category debug: one mapping of NxSecMapErrorCodes.
class NX_EXPORT NxSecErrMappedEvent : public NxSimpleEvent {
 public:
  NxSecErrMappedEvent();
};

// Sets `text` to a printf-style line built in a buffer of bufferSize
// bytes; a longer line is cut to fit. 0.
NX_EXPORT int NxPrintLoggable(NxString& text, size_t bufferSize, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

#endif  // NX_INC_INTERNAL_NXSECEVENT_H_
