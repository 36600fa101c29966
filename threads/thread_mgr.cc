// The thread manager and the process-wide threading mode.
#include <atomic>
#include <cstdio>

#include "inc/nxrwmutex.h"
#include "inc/nxsmpio.h"
#include "inc/nxsynch.h"
#include "inc/nxthreadmgr.h"
#include "threads/report.h"

namespace {

// Names of the numbered sections as GetInfo and PrintStatus show them.
constexpr const char* kSectionNames[NxCS_COUNT] = {
    "NxCSRootObject",    "NxCSLoadCD",        "NxCSCallbackMgr",     "NxCSCrypt",
    "NxCSBuildQTree",    "NxCSLBucketLists",  "NxCSReg",             "NxCSLBucketIndex",
    "NxCSBufferColl",    "NxCSObjMgr",        "NxCSOnDemand",        "NxCSNxMgr",
    "NxCSNxObject",      "NxCSAdmin",         "NxCSDefaults",        "NxCSReserved",
    "NxCSNixoCfg",       "NxCSBucketMap",     "NxCSCompareObject",   "NxCSOql",
    "NxCSTransIDX",      "NxCSAccessPaths",   "NxCSBaseInternals",   "NxCSCallbackID",
    "NxCSNxBaseLists",   "NxCSServerWriter",  "NxCSUnLockWatchTree",
};

// Passed to each StartRW call in the manager.
constexpr unsigned int kNoTimeout = 0xFFFFFFFFu;
constexpr int kInfoSize = 256;

std::atomic<NxThreadMgr*> g_mainManager{nullptr};
// Starts at 0, which NxIsSingleThreaded reports as single-threaded. Relaxed access is enough for
// the value itself, but storing it publishes no other data to other threads.
std::atomic<unsigned short> g_threadingMode{0};

// The do-nothing section GetCriticalSection answers at level 0, made when
// the library is loaded and destroyed when it is unloaded.
struct DummySection {
  DummySection() : section(NxCritSect::MakeDummy("")) {}
  ~DummySection() { delete section; }
  NxCritSect* section;
};
DummySection g_dummySection;

}  // namespace

NxThreadMgr::NxThreadMgr(NxBase* managedBase, unsigned int level)
    : rwMutex(nullptr), base(managedBase), concurrencyLevel(level), disableMask(0) {
  Init();
}

NxThreadMgr::NxThreadMgr(NxBase* managedBase, unsigned int level, unsigned int mask,
                         NxRW_Mutex* mutex)
    : rwMutex(mutex), base(managedBase), concurrencyLevel(level), disableMask(mask) {
  Init();
}

NxThreadMgr::NxThreadMgr()
    : rwMutex(nullptr), base(nullptr), concurrencyLevel(NxTHREADMGR_ALL_CS), disableMask(0) {
  Init();
}

// Builds the sections for the concurrency level: none, one shared by all numbers, or one for each
// number. The constructors set rwMutex, concurrencyLevel and disableMask first, since all three
// are read here.
void NxThreadMgr::Init() {
  // A mutex passed to the constructor is kept instead of making one, and the destructor deletes it
  // either way, so the manager owns it.
  if (rwMutex == nullptr) rwMutex = NxRW_Mutex::Make(nullptr);
  if (concurrencyLevel == NxTHREADMGR_NONE_CS) {
    sectionCount = 0;
    sections = nullptr;
  } else if (concurrencyLevel == NxTHREADMGR_ONE_CS) {
    sectionCount = 1;
    sections = new NxCritSect*[1];
    sections[0] = NxCritSect::MakeLight("NxCSTheOnlyOne");
  } else {
    sectionCount = NxCS_COUNT;
    sections = new NxCritSect*[NxCS_COUNT];
    for (u32 n = 0; n < NxCS_COUNT; ++n) {
      const char* name = kSectionNames[n];
      // Bit n of the mask turns section n into a dummy: mask 0x2 disables only section 1,
      // NxCSLoadCD. The mask has no effect at the two levels above.
      if ((disableMask & (1u << n)) != 0) {
        sections[n] = NxCritSect::MakeDummy(name);
      } else if (n == NxCS_NX_MGR) {
        sections[n] = NxCritSect::Make(name);
      } else {
        sections[n] = NxCritSect::MakeLight(name);
      }
    }
  }
  // numbered_ gives lookup by number without regard to the level. With one section, numbers 0 and
  // 25 both lead to sections[0]; with no sections the loop is skipped, as there is no array to
  // read.
  for (i32 n = 0; sectionCount != 0 && n < NxCS_COUNT; ++n) {
    numbered_[n] = sections[sectionCount == 1 ? 0 : n];
  }
  NxThreadMgr* none = nullptr;
  // Only the first manager built becomes the main one; for later ones the exchange fails and the
  // pointer stays as it is.
  g_mainManager.compare_exchange_strong(none, this, std::memory_order_acq_rel);
}

NxThreadMgr::~NxThreadMgr() {
  delete rwMutex;
  rwMutex = nullptr;
  // Deletes through sections, not numbered_, because at the one-section level many numbers share
  // the same object and it must be deleted once.
  for (i32 n = sectionCount - 1; n >= 0; --n) delete sections[n];
  delete[] sections;
  sections = nullptr;
  for (NxCritSect*& section : numbered_) section = nullptr;
}

// n is used as an index without a check, so it must be below NxCS_COUNT. A null entry is answered
// with the shared dummy, so callers always get a section they can enter.
NxCritSect* NxThreadMgr::GetCriticalSection(unsigned int n, unsigned long long) {
  NxCritSect* section = numbered_[n];
  return section != nullptr ? section : g_dummySection.section;
}

int NxThreadMgr::BeginReader(const char*, const NxTransaction* t, NxTransactionResource** r) {
  // Without the reader/writer mutex nothing is locked and the level is returned in place of a lock
  // result; the other begin and end methods do the same.
  if (!UsesRWMutex()) return static_cast<int>(concurrencyLevel);
  return rwMutex->StartRW(NxRW_READER, 0, base, t, r, kNoTimeout);
}

int NxThreadMgr::EndReader(const char*, NxTransactionResource* r) {
  if (!UsesRWMutex()) return static_cast<int>(concurrencyLevel);
  return rwMutex->EndRW(NxRW_READER, 0, r);
}

int NxThreadMgr::BeginWriter(const char*, unsigned short flag, const NxTransaction* t,
                             NxTransactionResource** r) {
  if (concurrencyLevel == NxTHREADMGR_NONE_CS) return static_cast<int>(concurrencyLevel);
  // Section 25 before the reader/writer mutex.
  if (UsesServerWriter()) sections[NxCS_SERVER_WRITER]->Begin();
  if (!UsesRWMutex()) return static_cast<int>(concurrencyLevel);
  // A writer with a nonzero flag enters the mutex only as a reader: section 25 keeps other writers
  // out while readers go on. UpgradeWriter can later ask for more.
  if (UsesServerWriter() && flag != 0) {
    return rwMutex->StartRW(NxRW_READER, flag, base, t, r, kNoTimeout);
  }
  return rwMutex->StartRW(NxRW_WRITER, 0, nullptr, nullptr, nullptr, kNoTimeout);
}

// flag must be the one given to BeginWriter, since it decides whether the reader or the writer
// side of the mutex is left.
int NxThreadMgr::EndWriter(const char*, unsigned short flag, NxTransactionResource* r) {
  if (!UsesRWMutex()) return static_cast<int>(concurrencyLevel);
  const int rc = UsesServerWriter() && flag != 0 ? rwMutex->EndRW(NxRW_READER, flag, r)
                                                 : rwMutex->EndRW(NxRW_WRITER, 0, nullptr);
  // Left after the mutex, the reverse of the order in BeginWriter, so the next writer gets through
  // section 25 only once this one has left the mutex.
  if (UsesServerWriter()) sections[NxCS_SERVER_WRITER]->Exit();
  return rc;
}

int NxThreadMgr::BeginAdmin(const char*) {
  if (concurrencyLevel == NxTHREADMGR_NONE_CS) return static_cast<int>(concurrencyLevel);
  if (UsesServerWriter()) sections[NxCS_SERVER_WRITER]->Begin();
  if (!UsesRWMutex()) return static_cast<int>(concurrencyLevel);
  // Admin work takes the writer side whatever the level, with no flag to enter as a reader.
  return rwMutex->StartRW(NxRW_WRITER, 0, nullptr, nullptr, nullptr, kNoTimeout);
}

int NxThreadMgr::EndAdmin(const char*) {
  if (!UsesRWMutex()) return static_cast<int>(concurrencyLevel);
  const int rc = rwMutex->EndRW(NxRW_WRITER, 0, nullptr);
  if (UsesServerWriter()) sections[NxCS_SERVER_WRITER]->Exit();
  return rc;
}

int NxThreadMgr::UpgradeWriter(const char*, NxTransactionResource* r) {
  if (!UsesServerWriter()) return static_cast<int>(concurrencyLevel);
  // StartRW takes the address of a resource pointer. A local copy is passed, so anything stored
  // through it does not reach the caller.
  NxTransactionResource* copy = r;
  return rwMutex->StartRW(NxRW_UPGRADE, 0, nullptr, nullptr, &copy, kNoTimeout);
}

int NxThreadMgr::UpgradeToRealWriter(const char*, NxTransactionResource* r) {
  if (!UsesServerWriter()) return static_cast<int>(concurrencyLevel);
  NxTransactionResource* copy = r;
  // Differs from UpgradeWriter only in the mode; DowngradeWriter ends NxRW_UPGRADE, not this
  // permanent one.
  return rwMutex->StartRW(NxRW_UPGRADE_PERMANENT, 0, nullptr, nullptr, &copy, kNoTimeout);
}

int NxThreadMgr::DowngradeWriter(const char*, NxTransactionResource* r) {
  if (!UsesServerWriter()) return static_cast<int>(concurrencyLevel);
  return rwMutex->EndRW(NxRW_UPGRADE, 0, r);
}

bool NxThreadMgr::IsWriter() const {
  // With no locking there is nobody to exclude, so each caller counts as the writer.
  if (concurrencyLevel == NxTHREADMGR_NONE_CS) return true;
  return rwMutex->IsWriter();
}

void NxThreadMgr::PrintStatus() {
  if (concurrencyLevel == NxTHREADMGR_NONE_CS) return;
  smp_io* console = nxthreads::GetConsoleStream();
  if (console == nullptr) return;
  *console << "NxThread Status Report for Manager (" << static_cast<const void*>(this) << ")\n";
  char info[kInfoSize];
  info[0] = '\0';
  if (rwMutex != nullptr) rwMutex->GetInfo(info, sizeof info);
  *console << "  Reader/Writer Mutex:\n" << "    " << static_cast<const char*>(info) << endl;
  *console << "  Critical Sections:\n";
  for (i32 n = 0; n < sectionCount; ++n) {
    NxCritSect* section = sections[n];
    if (section == nullptr) continue;
    // Emptied for each section, so a GetInfo that writes nothing does not repeat the previous
    // section's text.
    info[0] = '\0';
    section->GetInfo(info, sizeof info);
    // The 64 extra bytes hold the fixed part of the line: 4 + 2 + 3 + 18 + 3 characters before the
    // info text, then the newline and the terminator.
    char line[kInfoSize + 64];
    std::snprintf(line, sizeof line, "    %2.2d : %-18.18s : %s\n", static_cast<int>(n),
                  section->GetName(), info);
    *console << static_cast<const char*>(line);
  }
}

// Null until a first manager has been built. The acquire load pairs with the exchange in Init, so
// a thread that sees the pointer also sees the sections set up before it.
NxThreadMgr* MainThreadMgr() { return g_mainManager.load(std::memory_order_acquire); }

void NxSetThreadingMode(unsigned short mode) {
  g_threadingMode.store(mode, std::memory_order_relaxed);
}

unsigned short NxGetThreadingMode() { return g_threadingMode.load(std::memory_order_relaxed); }

bool NxIsSingleThreaded() { return NxGetThreadingMode() == 0; }
