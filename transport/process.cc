// Processes of the server and the slot table.
#include <cstring>

#include "inc/internal/nxcomm.h"
#include "inc/internal/nxprocess.h"
#include "inc/internal/nxserver.h"
#include "inc/nxerror.h"
#include "transport/trace.h"

namespace {
// A slot-table entry: link, value and the 8-byte key.
constexpr u32 kSlotEntrySize = 24;
// CreateHashEntryX writes the key behind the entry, into memory of exactly this size. If
// NxHashEntry grew unnoticed, the key would run into the next entry.
static_assert(sizeof(NxHashEntry) + sizeof(u64) == kSlotEntrySize, "a slot entry is 24 bytes");
constexpr u32 kSlotEntriesPerBlock = 4096;
constexpr u32 kSlotTableSize = 4096;
constexpr u8 kMaxThreads = 255;

// The id itself travels as the pointer's value. The result points at no text and must not be
// dereferenced.
const char* SlotKey(unsigned slotId) {
  return reinterpret_cast<const char*>(static_cast<uintptr_t>(slotId));
}
}  // namespace

NxProcess::NxProcess(Communication* processCommunication, Server* owningServer, unsigned id,
                     NxProcessType processType)
    : server(owningServer), slotId(id), type(processType), communication(processCommunication) {
  bksgettime(&startTime);
  bksgetdate(&startDate);
  if (communication != nullptr) communication->SetOwner(this);
}

// The order matters: the owner is cleared first, so that nobody reaches this process through the
// communication while it is being torn down. The lock ends with the inner block and is no longer
// held by this scope when DoDisconnect is called. A process without a communication has nothing to
// undo.
NxProcess::~NxProcess() {
  if (communication == nullptr) return;
  nxtransport::Trace(NX_TRACE_PROCESS, "NxProcess::~NxProcess with UserPipe");
  {
    // The owner is read under the server's lock by the poll and the
    // disconnect path; it never points at a destroyed process.
    NxServerLock lock(server, "~NxProcess");
    communication->SetOwner(nullptr);
  }
  if (server != nullptr) server->DoDisconnect(communication);
  communication = nullptr;
}

// Work is done only when the server is an NxServer. With another kind of server, or none, the cast
// gives null and the result is still 0.
int NxProcess::FlushAllPipes() {
  if (auto* owner = dynamic_cast<NxServer*>(server)) {
    NxProcess* self = this;
    owner->DoWork(self, nullptr);
  }
  return 0;
}

int NxProcess::HandleEvent() { return Exec(server); }

int NxProcess::RunDoWork() { return 1; }

int NxProcess::Exec(Server* /*server*/) { return 0; }

const char* NxProcess::GetProcessInfo(const char* key) {
  return key == nullptr ? "Generic User" : "<N/A>";
}

NxClientDBEntry* NxProcess::GetClientDBEntry() { return nullptr; }

const char* NxProcess::NamePartnersHost() {
  return communication != nullptr ? communication->NamePartnersHost() : "not connected";
}

// These four read 0 when there is no communication, so callers need no check of their own.
u32 NxProcess::GetMessagesR() { return communication != nullptr ? communication->MessagesReceived() : 0; }
u32 NxProcess::GetMessagesS() { return communication != nullptr ? communication->MessagesSent() : 0; }
u32 NxProcess::GetBytesR() { return communication != nullptr ? communication->BytesReceived() : 0; }
u32 NxProcess::GetBytesS() { return communication != nullptr ? communication->BytesSent() : 0; }

int NxProcess::ReallyKill() {
  if (communication != nullptr) communication->ForceClose();
  return 0;
}

void NxProcess::RunAsThread(Server* /*server*/) {}

int NxProcess::CheckAlive() { return 1; }

// Counts up and returns the new value, staying at 255 once there: 254 gives 255, and 255 gives 255
// again. Load and store are two separate steps, so it is the server's lock, not the atomic type,
// that keeps two callers from losing an update.
u8 NxProcess::IncThreadCount() {
  NxServerLock lock(server, "IncThreadCount");
  const u8 count = runningCount.load(std::memory_order_relaxed);
  const u8 next = count < kMaxThreads ? static_cast<u8>(count + 1) : count;
  runningCount.store(next, std::memory_order_relaxed);
  return next;
}

// Stops at 0, since a byte counted down from 0 would wrap to 255.
u8 NxProcess::DecThreadCount() {
  NxServerLock lock(server, "DecThreadCount");
  const u8 count = runningCount.load(std::memory_order_relaxed);
  const u8 next = count > 0 ? static_cast<u8>(count - 1) : 0;
  runningCount.store(next, std::memory_order_relaxed);
  return next;
}

// Changes the wanted number of threads by delta and keeps it between 1 and `most`, where a `most`
// of 0 counts as 1. From 3, a delta of +5 with most 6 gives 6, and a delta of -4 gives 1. A delta
// of 0 still lowers a count that lies above `most`.
u8 NxProcess::AdjustThreadCount(short delta, u8 most) {
  NxServerLock lock(server, "AdjustThreadCount");
  const int sum = static_cast<i16>(requestedCount.load(std::memory_order_relaxed) + delta);
  const int top = most == 0 ? 1 : most > kMaxThreads ? kMaxThreads : most;
  const u8 next = sum <= 0 ? 1 : sum > top ? static_cast<u8>(top) : static_cast<u8>(sum);
  requestedCount.store(next, std::memory_order_relaxed);
  return next;
}

// Moves the booked count one step towards the requested one and returns that step: 1 for one
// thread more, -1 for one less, 0 when they agree. With 2 booked and 5 requested, three calls
// return 1 and the fourth returns 0. The step is booked before any thread has started, so a start
// that fails must be taken back with HandleFailedThreadStart.
int NxProcess::HowToAdjustThreadCount() {
  // Most calls find the counts equal: they take no lock.
  if (bookedCount.load(std::memory_order_relaxed) == requestedCount.load(std::memory_order_relaxed)) {
    return 0;
  }
  // Both counts are read again under the lock, because the values compared above may have changed
  // since.
  NxServerLock lock(server, "HowToAdjustThreadCount");
  const u8 booked = bookedCount.load(std::memory_order_relaxed);
  const u8 requested = requestedCount.load(std::memory_order_relaxed);
  if (booked > requested) {
    bookedCount.store(static_cast<u8>(booked - 1), std::memory_order_relaxed);
    return -1;
  }
  if (booked < requested) {
    bookedCount.store(static_cast<u8>(booked + 1), std::memory_order_relaxed);
    return 1;
  }
  return 0;
}

// Takes back the booking and lowers the request with it. From 3 booked and 3 requested it goes to
// 2 and 2, so HowToAdjustThreadCount returns 0; lowering only the booking would make it ask for
// the same thread again at once.
void NxProcess::HandleFailedThreadStart() {
  NxServerLock lock(server, "HandleFailedThreadStart");
  const u8 booked = bookedCount.load(std::memory_order_relaxed);
  const u8 requested = requestedCount.load(std::memory_order_relaxed);
  // The counts stay in range: a wrapped byte would ask for 255 threads.
  if (booked > 0) bookedCount.store(static_cast<u8>(booked - 1), std::memory_order_relaxed);
  // The request never drops from 1 to 0 here, the same lower limit that AdjustThreadCount keeps.
  if (requested > 1) requestedCount.store(static_cast<u8>(requested - 1), std::memory_order_relaxed);
}

NxProcessSlotTable::NxProcessSlotTable()
    : NxHashTable(NxHASH_POINTER, nullptr), entries(kSlotEntrySize, kSlotEntriesPerBlock, 8) {
  (void)SetExpectedSize(kSlotTableSize);  // a table that could not grow yet still works
}

NxProcessSlotTable::~NxProcessSlotTable() {
  // This has to happen here and not in the base class: `entries` is a member and is destroyed
  // before the base destructor runs.
  EmptyTable(nullptr);  // the entries go back to the cache, which frees its blocks
}

NxHashEntry* NxProcessSlotTable::CreateHashEntry(const char* key, void* value) {
  return CreateHashEntryX(key, value, 0);
}

// Stores the key pointer's value, not anything it points at, and ignores the last argument.
// Returns null when the cache has no entry to give.
NxHashEntry* NxProcessSlotTable::CreateHashEntryX(const char* key, void* value, unsigned int) {
  auto* entry = static_cast<NxHashEntry*>(entries.GetEntry());
  if (entry == nullptr) return nullptr;
  entry->next = nullptr;
  entry->value = value;
  const u64 stored = static_cast<u64>(reinterpret_cast<uintptr_t>(key));
  std::memcpy(entry->KeyArea(), &stored, sizeof stored);
  return entry;
}

void NxProcessSlotTable::DestroyHashEntry(NxHashEntry* entry) { entries.PutEntry(entry); }

// A negative result of ChangeValue is reported as ERR_NX_MEMORY, and any other result as 0.
int NxProcessSlotTable::Insert(unsigned slotId, NxProcess* process) {
  const int rc = ChangeValue(SlotKey(slotId), process, 1, 1, nullptr);
  return rc < 0 ? ERR_NX_MEMORY : 0;
}

int NxProcessSlotTable::Delete(unsigned slotId) { return DeleteValue(SlotKey(slotId), nullptr); }

// Null means either that the id is absent or that it is still being filled; Contains tells the two
// apart.
NxProcess* NxProcessSlotTable::Get(unsigned slotId) const {
  NxHashEntry* entry = LookUp(SlotKey(slotId));
  return entry != nullptr ? static_cast<NxProcess*>(entry->value) : nullptr;
}

bool NxProcessSlotTable::Contains(unsigned slotId) const { return LookUp(SlotKey(slotId)) != nullptr; }

// These two share the table's own iterator, so only one such walk can be under way at a time.
// Nested or parallel walks need the overloads that take an iterator.
NxProcess* NxProcessSlotTable::First() { return First(iterator); }
NxProcess* NxProcessSlotTable::Next() { return Next(iterator); }

// An id that is being filled holds no process yet; a walk passes it by.
NxProcess* NxProcessSlotTable::First(NxHashIterator& it) const {
  // Since entries without a process are skipped, a null result always means that the walk has
  // ended.
  NxHashEntry* entry = FirstEntry(it);
  while (entry != nullptr && entry->value == nullptr) entry = NextEntry(it);
  return entry != nullptr ? static_cast<NxProcess*>(entry->value) : nullptr;
}

NxProcess* NxProcessSlotTable::Next(NxHashIterator& it) const {
  NxHashEntry* entry = NextEntry(it);
  while (entry != nullptr && entry->value == nullptr) entry = NextEntry(it);
  return entry != nullptr ? static_cast<NxProcess*>(entry->value) : nullptr;
}
