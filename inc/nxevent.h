// Events, listeners and the process-wide event dispatcher.
//
// Every diagnostic and operational message travels as an event with a
// code, a category mask and a type. The dispatcher hands it to every
// listener registered for its category and type. Types below 0x10000 are
// debug and trace types (the high bytes name the family, the low byte is a
// level); types from 0x10000 on are database event types, compared whole.
//
// Thread-safety: the dispatcher serialises registration, dispatch and its
// family list with its recursive section "EventDispatcher"; listeners run
// with that section held and may dispatch or register from Notify. Events
// themselves are not thread-safe.
#ifndef NX_INC_NXEVENT_H_
#define NX_INC_NXEVENT_H_

#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxLogDestination;
class NxStampedBinaryLoggable;
class NxCritSect;
class NxHashTable;
struct bdate;
struct btime;

// Category mask bits.
#define NxEVENT_ERROR 1u
#define NxEVENT_WARNING 2u
#define NxEVENT_INFORMATION 4u
#define NxEVENT_DEBUG 8u
#define NxEVENT_ALL 15u

// The category of a result code: negative codes are errors, positive ones
// warnings, 0 information.
inline unsigned int NxEventCategoryOf(int code) {
  return code < 0 ? NxEVENT_ERROR : (code > 0 ? NxEVENT_WARNING : NxEVENT_INFORMATION);
}

// The first database event type; below it the low byte is a level.
#define NxEVENT_FIRST_DATABASE_TYPE 0x10000u
// The id the first family registered by name receives.
#define NxEVENT_FIRST_NEW_FAMILY 0x20000u
// The type of the file transaction log events.
#define NxEVENT_TYPE_FTRANS_LOG 0xB00u

// The longest text of a simple event.
#define NxSIMPLE_EVENT_MAX_TEXT 255

class NX_EXPORT NxEvent {
 public:
  NxEvent(int code, unsigned int category, unsigned int type);
  virtual ~NxEvent();
  virtual const char* GetMessageText() const;
  // Writes the event to a log destination; the base writes nothing.
  virtual int Dump(NxLogDestination* destination) const;

  int GetCode() const { return code; }
  unsigned int GetCategory() const { return category; }
  unsigned int GetType() const { return type; }

 protected:
  int code;            // negative errors, positive warnings, 0 neither
  u32 category;        // NxEVENT_* bits
  u32 type;
};

// An event with a text of at most 255 characters built with stream
// operators. A piece that does not fit is dropped whole.
class NX_EXPORT NxSimpleEvent : public NxEvent {
 public:
  NxSimpleEvent(int code, unsigned int category, unsigned int type);
  ~NxSimpleEvent() override;
  const char* GetMessageText() const override;
  int Dump(NxLogDestination* destination) const override;

  using Manipulator = NxSimpleEvent& (*)(NxSimpleEvent&);
  virtual NxSimpleEvent& operator<<(const char* text);
  virtual NxSimpleEvent& operator<<(int value);
  virtual NxSimpleEvent& operator<<(unsigned int value);
  virtual NxSimpleEvent& operator<<(short value);
  virtual NxSimpleEvent& operator<<(unsigned short value);
  virtual NxSimpleEvent& operator<<(long long value);
  virtual NxSimpleEvent& operator<<(unsigned long long value);
  virtual NxSimpleEvent& operator<<(float value);
  virtual NxSimpleEvent& operator<<(double value);
  virtual NxSimpleEvent& operator<<(char value);
  virtual NxSimpleEvent& operator<<(void* value);
  virtual NxSimpleEvent& operator<<(Manipulator manipulator);

  // Appends length bytes of text (-1: up to its terminating zero): 0, or
  // -1 when the text would grow beyond 255 characters (nothing appended).
  int Print(const char* text, int length);
  u32 GetLength() const { return length; }

 private:
  char text[NxSIMPLE_EVENT_MAX_TEXT + 1];
  u32 length = 0;
};

NX_EXPORT NxSimpleEvent& endl(NxSimpleEvent& event);           // "\n"
NX_EXPORT NxSimpleEvent& ARROW(NxSimpleEvent& event);          // " --> "
NX_EXPORT NxSimpleEvent& UNKNOWN_ERROR(NxSimpleEvent& event);  // "unknown error"

// A debug event: code 0, type and category from the debug mask (see
// NxDebugEventType and NxDebugEventCategory).
class NX_EXPORT NxDebugEvent : public NxSimpleEvent {
 public:
  explicit NxDebugEvent(unsigned int mask);
};

// A file transaction log event (code 0, category 1, type 0xB00); it is
// dispatched through the process-wide dispatcher when it is destroyed, so
// that a text streamed into it is delivered when it goes out of scope.
class NX_EXPORT NxFtransLogEvent : public NxSimpleEvent {
 public:
  NxFtransLogEvent();
  ~NxFtransLogEvent() override;
};

// Base of the database events of the kernel and the storage library: an
// event that carries the record its listener writes into a database's
// event log, and owns the cached copy of its message text.
class NX_EXPORT NxLoggableEvent : public NxEvent {
 public:
  NxLoggableEvent(int code, unsigned int category, unsigned int type);
  ~NxLoggableEvent() override;
  // The record the event carries (null in the base). The listener gives
  // it its stamp before it writes it, so the record is not const.
  virtual NxStampedBinaryLoggable* GetLoggable() const;

  NxLoggableEvent(const NxLoggableEvent&) = delete;
  NxLoggableEvent& operator=(const NxLoggableEvent&) = delete;

 protected:
  // The cached message text (null until set).
  const char* CachedText() const { return cachedText; }
  // Takes ownership of a text made with new[]; frees the previous one.
  // Callable from const GetMessageText, which builds the cache lazily.
  void SetCachedText(char* text) const;

 private:
  mutable char* cachedText = nullptr;  // owned, new[]
};

// A receiver of events. Registrations count references: the dispatcher
// destroys a listener when its last registration goes. Listeners are
// therefore made with new.
class NX_EXPORT NxEventListener {
 public:
  NxEventListener();
  virtual ~NxEventListener();
  virtual void Notify(const NxEvent* event) = 0;

  u32 GetReferenceCount() const { return referenceCount; }
  void AddReference() { ++referenceCount; }
  // Counts one reference off and destroys the listener at 0.
  void ReleaseReference();

  NxEventListener(const NxEventListener&) = delete;
  NxEventListener& operator=(const NxEventListener&) = delete;

 private:
  u32 referenceCount = 0;  // guarded by the dispatcher's section
};

class NX_EXPORT NxGenericListener : public NxEventListener {
 public:
  // Does nothing: 0.
  virtual int RegisterForEvent(unsigned int category, unsigned int type);
};

// Writes each event as one line on the console stream: a UTC time stamp,
// "Error: " or "Warning: " with the code for a non-zero code, the text.
class NX_EXPORT NxConsoleListener : public NxGenericListener {
 public:
  using Clock = void (*)(bdate& date, btime& time, int& nanoseconds);
  // The clock is bksGetHiresTimeUTC unless one is given (tests).
  explicit NxConsoleListener(Clock clock = nullptr);
  void Notify(const NxEvent* event) override;

  // The time stamp "yyyy-mm-ddThh:mm:ss[.fff...] " into buffer (at least
  // 40 bytes): no decimals for 0 nanoseconds, 3 for whole milliseconds, 6
  // for whole microseconds, else 9.
  static void FormatTime(const bdate& date, const btime& time, int nanoseconds, char* buffer,
                         int size);

 private:
  Clock clock_;
};

class NX_EXPORT NxEventMessageDispatcher {
 public:
  // Registers nothing: the predefined families are known to every
  // dispatcher without being copied into it.
  NxEventMessageDispatcher();
  virtual ~NxEventMessageDispatcher();
  // With other: runs that dispatcher's destructor without freeing its
  // memory; with null deletes this dispatcher.
  virtual void CallDestructor(void* other);

  // The process-wide dispatcher (null while the threads context is
  // stopped). SetDispatcher installs one and returns the previous.
  static NxEventMessageDispatcher* GetDispatcher();
  static NxEventMessageDispatcher* SetDispatcher(NxEventMessageDispatcher* dispatcher);

  // 0, or the listener table's negative code.
  int RegisterListener(unsigned int categoryMask, unsigned int type, NxEventListener* listener);
  // Tells every matching listener once, in registration order (the
  // listeners of key 0 first): 0.
  int Dispatch(const NxEvent* event);
  // 1 when some registration would receive an event of that category and
  // type, the level not considered; else 0.
  int TypeRequested(unsigned int categoryMask, unsigned int type);
  // TypeRequested for the category of a result code: negative codes are
  // errors, positive ones warnings, 0 information.
  int InterestedListener(int code, unsigned int type);

  // The family's id; an unknown name is registered with the next id.
  unsigned int GetEventFamilyId(const char* name);
  // The family's name, or null for an unknown id.
  const char* GetEventFamilyName(unsigned int id);
  // Appends a family (the name is copied): 0.
  int AddFamilyRegistration(const char* name, unsigned int id);

  void BeginCritSect();
  void ExitCritSect();

  // The registration key of a type: below 0x10000 the type without its
  // low byte, else the type itself.
  static unsigned int RegistrationKey(unsigned int type);

  NxEventMessageDispatcher(const NxEventMessageDispatcher&) = delete;
  NxEventMessageDispatcher& operator=(const NxEventMessageDispatcher&) = delete;

 private:
  struct Family {
    char* name;  // owned
    u32 id;
    Family* next;
  };
  struct Registration {
    u32 categoryMask;
    u8 level;
    NxEventListener* listener;  // one reference held
    Registration* next;
  };

  Registration* FirstRegistration(unsigned int key) const;
  void NotifyList(Registration* first, const NxEvent* event);

  u32 nextFamilyId = NxEVENT_FIRST_NEW_FAMILY;  // guarded by section
  u32 registeredCategories = 0;                 // guarded by section
  Family* families = nullptr;                   // guarded by section
  Family* lastFamily = nullptr;                 // guarded by section
  NxHashTable* listeners;                       // owned; guarded by section
  NxCritSect* section;                          // "EventDispatcher", owned
};

// The QA hook: three operations whose meaning the kernel, the server and
// the replication agent fix where they call them. Null unless a test
// installs one.
class NX_EXPORT NxQaSemaphore {
 public:
  virtual ~NxQaSemaphore();
  virtual int Wait(int point) = 0;
  virtual int Signal(int point) = 0;
  virtual int Reset(int point) = 0;

  static NxQaSemaphore* GetSemaphore();
  // Installs one and returns the previous.
  static NxQaSemaphore* SetSemaphore(NxQaSemaphore* semaphore);
};

#endif  // NX_INC_NXEVENT_H_
