// The event dispatcher with its family names and listener table, and the
// console listener.
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "inc/nxevent.h"
#include "inc/nxhash.h"
#include "inc/nxsmpio.h"
#include "inc/nxsynch.h"
#include "inc/tools/nxclock.h"
#include "threads/events_internal.h"
#include "threads/report.h"

namespace {

std::atomic<NxEventMessageDispatcher*> g_dispatcher{nullptr};

struct PredefinedFamily {
  const char* name;
  u32 id;
};

// Known to every dispatcher, before and in this order of the families it
// registers: they are looked up here rather than copied into each
// dispatcher (every database and dictionary opened makes one).
constexpr PredefinedFamily kPredefinedFamilies[] = {
    {"verboseMode", 0x100},         {"queryTrace", 0x200},
    {"oqlTrace", 0x300},            {"debugSocket", 0x400},
    {"debugConnection", 0x500},     {"debugRcvSnd", 0x600},
    {"debugMxPipe", 0x700},         {"debugServer", 0x800},
    {"debugThread", 0x900},         {"debugMisc", 0xa00},
    {"fTransLog", 0xb00},           {"corruptedBuffer", 0x10000},
    {"binaryLogFile", 0x10001},     {"dataDumper", 0x10002},
    {"repairedRecord", 0x10003},    {"corruptedObjectRecord", 0x10005},
    {"corruptedInternalRecord", 0x10006}, {"corruptedIndexRecord", 0x10007},
    {"dictError", 0x10008},         {"recoveryFile", 0x1000a},
    {"secErrMapped", 0x1000b},      {"recoveryAction", 0x1000c},
    {"restoreAction", 0x1000d},     {"replication", 0x1000e},
    {"backupAgent", 0x1000f},       {"baseScan", 0x10010},
};

// The number itself in the pointer type the table takes. It addresses no text, so it fits only a
// table made with NxHASH_POINTER, as the constructor makes it.
const char* TableKey(unsigned int key) {
  return reinterpret_cast<const char*>(static_cast<uintptr_t>(key));
}

char* CopyText(const char* text) {
  const size_t n = std::strlen(text);
  char* copy = new char[n + 1];
  std::memcpy(copy, text, n + 1);
  return copy;
}

}  // namespace

NxEventMessageDispatcher::NxEventMessageDispatcher()
    : listeners(new NxHashTable(NxHASH_POINTER, nullptr)),
      section(NxCritSect::Make("EventDispatcher")) {}

// Takes no lock, so no other thread may still be using the dispatcher. A table value is the head
// of a chain, hence the inner loop. A listener registered under several types holds one reference
// per registration, and they are given back one by one.
NxEventMessageDispatcher::~NxEventMessageDispatcher() {
  while (families != nullptr) {
    Family* next = families->next;
    delete[] families->name;
    delete families;
    families = next;
  }
  lastFamily = nullptr;
  NxHashIterator it;
  for (NxHashEntry* entry = listeners->FirstEntry(it); entry != nullptr;
       entry = listeners->NextEntry(it)) {
    Registration* r = static_cast<Registration*>(listeners->GetValue(*entry));
    while (r != nullptr) {
      Registration* next = r->next;
      r->listener->ReleaseReference();
      delete r;
      r = next;
    }
  }
  delete listeners;
  listeners = nullptr;
  delete section;
  section = nullptr;
}

// With an argument, runs the destructor on that object in place and leaves its memory to the
// caller; with null, destroys and frees this object.
void NxEventMessageDispatcher::CallDestructor(void* other) {
  if (other != nullptr) {
    static_cast<NxEventMessageDispatcher*>(other)->~NxEventMessageDispatcher();
  } else {
    delete this;
  }
}

NxEventMessageDispatcher* NxEventMessageDispatcher::GetDispatcher() {
  return g_dispatcher.load(std::memory_order_acquire);
}

// Hands back the dispatcher installed before and deletes neither, so ownership stays outside. The
// release half of the exchange lets a thread that gets the pointer from GetDispatcher see the
// object fully built.
NxEventMessageDispatcher* NxEventMessageDispatcher::SetDispatcher(
    NxEventMessageDispatcher* dispatcher) {
  return g_dispatcher.exchange(dispatcher, std::memory_order_acq_rel);
}

// Below the first database type the low byte is a level and not part of the key: 0x923 gives key
// 0x900. From that bound on the whole number is the key, so neighbouring types have separate
// lists.
unsigned int NxEventMessageDispatcher::RegistrationKey(unsigned int type) {
  return type < NxEVENT_FIRST_DATABASE_TYPE ? (type & ~0xFFu) : type;
}

NxEventMessageDispatcher::Registration* NxEventMessageDispatcher::FirstRegistration(
    unsigned int key) const {
  return static_cast<Registration*>(listeners->GetValueFast(TableKey(key)));
}

// Appends to the key's list, so listeners under one key are told in the order they registered. The
// reference is taken before the registration can be reached and is given back if the table refuses
// the new key.
int NxEventMessageDispatcher::RegisterListener(unsigned int categoryMask, unsigned int type,
                                               NxEventListener* listener) {
  if (listener == nullptr) return ERR_NX_ILLEGAL_USE;
  NxCritSectGuard guard(section);
  listener->AddReference();
  Registration* registration =
      new Registration{categoryMask, static_cast<u8>(type & 0xFFu), listener, nullptr};
  const unsigned int key = RegistrationKey(type);
  Registration* first = FirstRegistration(key);
  if (first == nullptr) {
    const int rc = listeners->ChangeValue(TableKey(key), registration, 1, 0, nullptr);
    if (rc < 0) {
      delete registration;
      listener->ReleaseReference();
      return rc;
    }
  } else {
    while (first->next != nullptr) first = first->next;
    first->next = registration;
  }
  // Bits are added and not taken back; TypeRequested uses the sum to answer no without a lookup.
  registeredCategories |= categoryMask;
  return 0;
}

void NxEventMessageDispatcher::NotifyList(Registration* first, const NxEvent* event) {
  const u32 category = event->GetCategory();
  const u32 type = event->GetType();
  const bool levelled = type < NxEVENT_FIRST_DATABASE_TYPE;
  // A listener may register from Notify: the walk reads each next link
  // after the call, so a registration appended meanwhile is seen.
  for (Registration* r = first; r != nullptr; r = r->next) {
    if ((r->categoryMask & category) == 0) continue;
    // The registered level is the lowest one wanted: a listener registered for 0x903 is told of
    // 0x903 and 0x9ff, but not of 0x902. For database types the stored level is ignored.
    if (levelled && r->level > (type & 0xFFu)) continue;
    r->listener->Notify(event);
  }
}

// The section stays held while listeners run, so a slow one delays other threads' events. The same
// thread may enter it again, which lets a listener register or dispatch from Notify. Listeners
// under key 0 are offered events of every type, before those under the event's own key.
int NxEventMessageDispatcher::Dispatch(const NxEvent* event) {
  if (event == nullptr) return 0;
  NxCritSectGuard guard(section);
  NotifyList(FirstRegistration(0), event);
  // Types below 0x100 have key 0 themselves: their listeners were told.
  const unsigned int key = RegistrationKey(event->GetType());
  if (key != 0) NotifyList(FirstRegistration(key), event);
  return 0;
}

// May say yes for an event that Dispatch then filters out, because levels are not compared here.
int NxEventMessageDispatcher::TypeRequested(unsigned int categoryMask, unsigned int type) {
  NxCritSectGuard guard(section);
  if ((registeredCategories & categoryMask) == 0) return 0;
  const unsigned int keys[2] = {0, RegistrationKey(type)};
  for (unsigned int key : keys) {
    for (Registration* r = FirstRegistration(key); r != nullptr; r = r->next) {
      if ((r->categoryMask & categoryMask) != 0) return 1;
    }
  }
  return 0;
}

int NxEventMessageDispatcher::InterestedListener(int code, unsigned int type) {
  return TypeRequested(NxEventCategoryOf(code), type);
}

// Gives an unknown name the next id and records it, so asking again returns the same number. The
// section is held from the search to the append; otherwise two threads could give one new name two
// ids. AddFamilyRegistration enters it a second time, which nests. An entry recorded with id 0 is
// passed over, as 0 is the answer for a null name.
unsigned int NxEventMessageDispatcher::GetEventFamilyId(const char* name) {
  if (name == nullptr) return 0;
  for (const PredefinedFamily& family : kPredefinedFamilies) {
    if (std::strcmp(family.name, name) == 0) return family.id;
  }
  NxCritSectGuard guard(section);
  for (Family* f = families; f != nullptr; f = f->next) {
    if (f->id != 0 && std::strcmp(f->name, name) == 0) return f->id;
  }
  const u32 id = nextFamilyId++;
  AddFamilyRegistration(name, id);
  return id;
}

const char* NxEventMessageDispatcher::GetEventFamilyName(unsigned int id) {
  for (const PredefinedFamily& family : kPredefinedFamilies) {
    if (family.id == id) return family.name;
  }
  NxCritSectGuard guard(section);
  for (Family* f = families; f != nullptr; f = f->next) {
    if (f->id == id) return f->name;
  }
  return nullptr;
}

// Duplicates are not looked for. Since entries go in at the tail, a search finds the oldest match.
int NxEventMessageDispatcher::AddFamilyRegistration(const char* name, unsigned int id) {
  if (name == nullptr) return ERR_NX_ILLEGAL_USE;
  NxCritSectGuard guard(section);
  Family* family = new Family{CopyText(name), id, nullptr};
  if (lastFamily == nullptr) {
    families = family;
  } else {
    lastFamily->next = family;
  }
  lastFamily = family;
  return 0;
}

void NxEventMessageDispatcher::BeginCritSect() { section->Begin(); }

void NxEventMessageDispatcher::ExitCritSect() { section->Exit(); }

// The console listener.

NxConsoleListener::NxConsoleListener(Clock clock)
    : clock_(clock != nullptr ? clock : &bksGetHiresTimeUTC) {}

// Picks the fewest of 0, 3, 6 or 9 decimals that drop no digits. The width counts two digits of
// seconds, the point and the decimals, so that zeros pad it: with 5 seconds, 250000000 nanoseconds
// divide evenly by 1000000, giving width 6, precision 3 and "05.250".
void NxConsoleListener::FormatTime(const bdate& date, const btime& time, int nanoseconds,
                                   char* buffer, int size) {
  int width = 12, precision = 9;
  if (nanoseconds == 0) {
    width = 2;
    precision = 0;
  } else if (nanoseconds % 1000000 == 0) {
    width = 6;
    precision = 3;
  } else if (nanoseconds % 1000 == 0) {
    width = 9;
    precision = 6;
  }
  const double seconds = time.second + nanoseconds / 1e9;
  std::snprintf(buffer, static_cast<size_t>(size), "%04d-%02d-%02dT%02d:%02d:%0*.*lf ",
                static_cast<int>(date.year), static_cast<int>(date.month),
                static_cast<int>(date.day), static_cast<int>(time.hour),
                static_cast<int>(time.minute), width, precision, seconds);
}

void NxConsoleListener::Notify(const NxEvent* event) {
  smp_io* console = nxthreads::GetConsoleStream();
  if (console == nullptr || event == nullptr) return;
  bdate date{};
  btime time{};
  int nanoseconds = 0;
  clock_(date, time, nanoseconds);
  char stamp[64];
  FormatTime(date, time, nanoseconds, stamp, sizeof stamp);
  *console << static_cast<const char*>(stamp);
  const int code = event->GetCode();
  if (code != 0) {
    *console << (code < 0 ? "Error: " : "Warning: ") << code << ' ';
  }
  *console << event->GetMessageText() << endl;
}

namespace nxthreads {

void RegisterConsoleListener(NxEventMessageDispatcher* dispatcher) {
  if (dispatcher == nullptr) return;
  static constexpr unsigned int kDatabaseTypes[] = {0x10005, 0x10006, 0x10007,
                                                    0x1000e, 0x1000f, 0x10012};
  static constexpr unsigned int kDebugFamilies[] = {0x400, 0x500, 0x600, 0x700,
                                                    0x800, 0x900, 0xA00};
  NxConsoleListener* listener = new NxConsoleListener;
  // Hold one reference while registering, so that a failed registration
  // does not destroy the listener under the next one.
  listener->AddReference();
  for (unsigned int type : kDatabaseTypes) {
    (void)dispatcher->RegisterListener(NxEVENT_ERROR, type, listener);  // failures: not shown
  }
  for (unsigned int type : kDebugFamilies) {
    (void)dispatcher->RegisterListener(NxEVENT_ALL, type, listener);
  }
  // From here on the registrations alone keep the listener; if none succeeded, this drops the last
  // reference.
  listener->ReleaseReference();
}

// Dispatch returns after the listeners have run, so the event can live on the stack; a listener
// that needs it later must copy what it wants.
void DispatchDebugText(u32 mask, const char* text) {
  NxEventMessageDispatcher* dispatcher = NxEventMessageDispatcher::GetDispatcher();
  if (dispatcher == nullptr) return;
  NxDebugEvent event(mask);
  event << text;
  dispatcher->Dispatch(&event);
}

}  // namespace nxthreads
