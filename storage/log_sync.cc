// Shared syncs of a recovery file and the commit scope of a thread.
#include "storage/log_sync.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <ctime>

#include "inc/nxerror.h"
#include "inc/nxlockwaits.h"

namespace {

// The acknowledgement that let this thread's last commit return, for the
// gathering of the next sync.
struct Returned {
  const NxSharedLogSync* sync = nullptr;
  u64 acknowledgement = 0;
};
thread_local Returned returned __attribute__((tls_model("initial-exec")));

// A waiter for the end of a sync sleeps in the kernel at once while the
// epoch is the one it saw. The library's atomic wait first spins and
// yields the processor a dozen times: on a loaded machine a yield hands
// the processor to another process, and the waiter whose sync ended (or
// who is to run the next one) only sees it when it is scheduled again.
// The epoch is the atomic's own storage.
static_assert(sizeof(std::atomic<u32>) == sizeof(u32), "the epoch is a plain 32-bit word");

void SleepWhileEpoch(std::atomic<u32>& epoch, u32 seen) {
  (void)syscall(SYS_futex, reinterpret_cast<u32*>(&epoch), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

// The same, for at most `span`.
void SleepWhileEpochFor(std::atomic<u32>& epoch, u32 seen, std::chrono::nanoseconds span) {
  const long long ns = std::max<long long>(span.count(), 0);
  const timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  (void)syscall(SYS_futex, reinterpret_cast<u32*>(&epoch), FUTEX_WAIT_PRIVATE, seen, &timeout, nullptr, 0);
}

void WakeEveryone(std::atomic<u32>& epoch) {
  (void)syscall(SYS_futex, reinterpret_cast<u32*>(&epoch), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

}  // namespace

NxSharedLogSync::NxSharedLogSync(std::function<int()> sync, std::function<void()> after_sync,
                                 std::function<Clock::time_point()> now)
    : sync_(std::move(sync)), after_sync_(std::move(after_sync)), now_(std::move(now)) {}

u64 NxSharedLogSync::Logged() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (returned.sync == this && returned.acknowledgement == acknowledgement_.load(std::memory_order_relaxed) &&
      awaited_ > 0) {
    // The group still comes in: the next sync waits as long again.
    --awaited_;
    if (gathers_) gather_until_ = Now() + gather_;
  }
  returned.sync = nullptr;
  return ++logged_;
}

void NxSharedLogSync::Acknowledged(u64 covered, Clock::time_point now) {
  acknowledgement_.fetch_add(1, std::memory_order_relaxed);
  awaited_ = covered;
  acknowledged_at_ = now;
  gathers_ = covered > 0 && GatherNext();
  gather_ = std::min<Clock::duration>(last_sync_, kMaxGather);
  gather_until_ = now + gather_;
}

void NxSharedLogSync::Measured(u64 covered, Clock::time_point began, Clock::time_point ended) {
  // A sync that began long after the last acknowledgement followed a
  // pause of the committers, not a wait of its own.
  const bool paused = began - acknowledged_at_ > 2 * Clock::duration(kMaxGather);
  if (acknowledgement_.load(std::memory_order_relaxed) == 0 || paused || uncounted_) return;
  const double us = std::max(1.0, std::chrono::duration<double, std::micro>(ended - acknowledged_at_).count());
  const double rate = static_cast<double>(covered) / us;
  double& average = running_gathered_ ? gathered_rate_ : direct_rate_;
  average = average == 0 ? rate : average + (rate - average) / 8;
}

bool NxSharedLogSync::GatherNext() {
  // Gathering is the way taken only once both were measured and it
  // covered more.
  const bool chosen = direct_rate_ > 0 && gathered_rate_ > direct_rate_;
  if (trial_left_ > 0) {
    --trial_left_;
    return !chosen;
  }
  if (++since_trial_ >= kGatherProbe) {
    since_trial_ = 0;
    trial_left_ = chosen ? 1 : 0;
    return !chosen;
  }
  return chosen;
}

void NxSharedLogSync::WakeAll(std::unique_lock<std::mutex>& lock) {
  epoch_.fetch_add(1, std::memory_order_release);
  lock.unlock();
  WakeEveryone(epoch_);
}

void NxSharedLogSync::SyncedByHolder() {
  std::unique_lock<std::mutex> lock(mutex_);
  const u64 synced = synced_.load(std::memory_order_relaxed);
  if (logged_ > synced) Acknowledged(logged_ - synced, Now());
  synced_.store(logged_, std::memory_order_release);
  WakeAll(lock);
}

void NxSharedLogSync::FailedByHolder(int code) {
  std::unique_lock<std::mutex> lock(mutex_);
  int none = 0;
  (void)failure_.compare_exchange_strong(none, code, std::memory_order_acq_rel);
  WakeAll(lock);
}

int NxSharedLogSync::WaitFor(u64 ticket) {
  for (;;) {
    // The epoch before the tests: a wake-up after them changes it, and the
    // wait below returns at once.
    const u32 epoch = epoch_.load(std::memory_order_acquire);
    const int failure = Failure();
    if (failure < 0) return failure;
    if (synced_.load(std::memory_order_acquire) >= ticket) {
      // The thread's next commit counts for the gathering.
      returned = {this, acknowledgement_.load(std::memory_order_relaxed)};
      return 0;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (epoch_.load(std::memory_order_relaxed) != epoch) continue;  // something ended meanwhile
    if (running_) {
      // Covered by the running sync, or logged after it began and covered
      // by the next: either way the end of this one comes first.
      lock.unlock();
      waiting_.fetch_add(1, std::memory_order_relaxed);
      SleepWhileEpoch(epoch_, epoch);
      waiting_.fetch_sub(1, std::memory_order_relaxed);
      continue;
    }
    if (!sync_) return ERR_NX_NEED_RECOVERY;
    const Clock::time_point now = Now();
    if (gathers_ && awaited_ > 0 && now < gather_until_) {
      // Gathering: the commit that completes the group starts the sync,
      // or the waiter that keeps the time does once the wait runs out.
      // The others sleep until the end of that sync: its start wakes
      // nobody, so the sync begins at once.
      // The timed waiter is one of this gathering: a timed waiter of the
      // last one may return (covered) without keeping time for this one.
      const u64 gathering = acknowledgement_.load(std::memory_order_relaxed) + 1;
      const bool timed = gather_timer_ != gathering;
      const Clock::duration left = gather_until_ - now;
      if (timed) gather_timer_ = gathering;
      lock.unlock();
      waiting_.fetch_add(1, std::memory_order_relaxed);
      if (timed) {
        SleepWhileEpochFor(epoch_, epoch, left);
      } else {
        SleepWhileEpoch(epoch_, epoch);
      }
      waiting_.fetch_sub(1, std::memory_order_relaxed);
      if (timed) {
        lock.lock();
        if (gather_timer_ == gathering) gather_timer_ = 0;
      }
      continue;
    }
    uncounted_ = running_gathered_ && !gathers_;
    running_gathered_ = gathers_;
    gathers_ = false;
    // Every ticket handed out so far belongs to a commit whose records are
    // written: this sync covers them all.
    const u64 target = logged_;
    running_ = true;
    const std::function<int()> sync = sync_;
    lock.unlock();
    const Clock::time_point began = Now();
    const int rc = sync();
    const Clock::time_point ended = Now();
    // Still running: a retirement waits for the hook too.
    if (rc >= 0 && after_sync_) after_sync_();
    lock.lock();
    running_ = false;
    last_sync_ = ended - began;
    if (rc < 0) {
      int none = 0;
      (void)failure_.compare_exchange_strong(none, rc, std::memory_order_acq_rel);
    } else if (target > synced_.load(std::memory_order_relaxed)) {
      Measured(target - synced_.load(std::memory_order_relaxed), began, ended);
      Acknowledged(target - synced_.load(std::memory_order_relaxed), ended);
      synced_.store(target, std::memory_order_release);
    }
    WakeAll(lock);
  }
}

void NxSharedLogSync::Retire() {
  std::unique_lock<std::mutex> lock(mutex_);
  // A running sync holds the recovery file: bounded by that one sync.
  while (running_) {
    const u32 epoch = epoch_.load(std::memory_order_relaxed);
    lock.unlock();
    SleepWhileEpoch(epoch_, epoch);
    lock.lock();
  }
  sync_ = nullptr;
  WakeAll(lock);
}

u64 NxSharedLogSync::LastLogged() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return logged_;
}

u64 NxSharedLogSync::LastSynced() const { return synced_.load(std::memory_order_acquire); }

int NxSharedLogSync::Waiting() const { return waiting_.load(std::memory_order_relaxed); }

namespace {

thread_local NxDeferredLogSync* current_scope __attribute__((tls_model("initial-exec"))) = nullptr;
// Outermost scopes open in the process.
std::atomic<int> open_scopes{0};
// Top-level transactions running in the process.
std::atomic<int> running_transactions{0};

// The committing processor of the process, -1 until the first thread that
// moves there picks its own.
std::atomic<int> committing_processor{-1};

// A transaction that used more of its thread's processor time than this
// from its begin to its commit did the application's own work, which the
// committing processor would serialize with every other moved thread's:
// the next transaction of the thread is not moved. (A one-object
// transaction's own part, its begin and store, takes 15-40 us; 8 threads
// each working 50 us in every transaction still gained on one processor;
// working 200 us, they lost a quarter to a half of their rate.)
constexpr long kOwnWorkNs = 100'000;
// One transaction in this many is timed, and decides until the next timed
// one: reading a thread's processor time is a system call that takes the
// processor's run queue lock, which every moved thread shares (two a
// transaction cost a3 on tmpfs a tenth of its rate).
constexpr unsigned kTimedEvery = 4;
// A commit's wait for its syncs longer than this slept: its thread comes
// back to a processor whose caches other work took meanwhile. Shorter
// waits (syncs that cost no device time, as on a memory file system) leave
// the thread warm where it is, and its next transaction is not moved: on
// one processor, eight threads committing without device time ran at
// about two thirds of their rate on their own processors.
constexpr long kSleptNs = 50'000;

// After its transaction ends, a moved thread lingers on the committing
// processor (see the header): its next transaction usually begins
// microseconds later, and each change of its processors is a system call
// that takes the run queue lock every moved thread shares. A pause longer
// than kPauseNs between two moved transactions (on the clock: a preempted
// thread's pause counts the other threads' time) gives the thread its own
// processors back at its next end; the restorer looks every kRestoreTick.
constexpr long kPauseNs = 100'000;
constexpr std::chrono::microseconds kRestoreTick{1000};

// A moved thread as the restorer sees it: kOwn while it has its own
// processors, kMoved while a transaction of it runs on the committing one,
// kLingering after its end, kRestoring while the restorer gives it its own
// back. Its thread changes it from kOwn (to kMoved) and from kMoved; the
// restorer only from kLingering, and the thread takes a lingering pin back
// to kMoved through the same exchange. The rest is written by its thread
// while kOwn and read by the restorer once it took a kLingering.
enum PinState : int { kOwn, kMoved, kLingering, kRestoring };
struct Pin {
  std::atomic<int> state{kOwn};
  std::atomic<u64> lingers{0};  // counted by its thread, at each start of a lingering
  u64 seen = 0;                 // the restorer's: the lingering it saw at its last look
  pid_t thread = 0;
  bool known = false;  // in the restorer's list (its thread's view)
  cpu_set_t own;
};

// The restorer and the pins it looks at; made once, never destroyed. The
// restorer starts at the first move and runs until the process ends,
// asleep while no thread is moved. A fork stops it first unless a thread
// other than the forking one is moved, so that the child of a process
// whose other threads all have their own processors is forked from one
// thread.
struct Restorer {
  std::mutex mutex;
  std::vector<Pin*> pins;            // guarded by mutex
  std::atomic<bool> started{false};  // written under mutex
  bool stop = false;                 // guarded by mutex
  bool stopped_for_fork = false;     // guarded by mutex
  pthread_t thread{};
  // Set before a look that may find nothing moved: a thread moved meanwhile
  // wakes the restorer, through `wake`.
  std::atomic<bool> idle{false};
  std::atomic<u32> wake{0};
};
Restorer& TheRestorer();

void WakeRestorer(Restorer& r) {
  r.wake.fetch_add(1, std::memory_order_release);
  WakeEveryone(r.wake);
}

void Restore(Pin& pin) {
  (void)sched_setaffinity(pin.thread, sizeof pin.own, &pin.own);  // its own set: allowed before
  pin.state.store(kOwn, std::memory_order_release);
}

// REQUIRES: r.mutex. Gives back the processors of every pin lingering
// since the last look; whether any thread is moved.
bool LookAtPins(Restorer& r) {
  bool any = false;
  for (Pin* pin : r.pins) {
    int state = pin->state.load(std::memory_order_seq_cst);
    if (state == kOwn) continue;
    any = true;
    const u64 lingers = pin->lingers.load(std::memory_order_relaxed);
    if (state != kLingering || pin->seen != lingers) {
      pin->seen = state == kLingering ? lingers : 0;
      continue;
    }
    // The same lingering as at the last look.
    if (pin->state.compare_exchange_strong(state, kRestoring, std::memory_order_acq_rel)) Restore(*pin);
  }
  return any;
}

void* RunRestorer(void* arg) {
  Restorer& r = *static_cast<Restorer*>(arg);
  for (;;) {
    const u32 wake = r.wake.load(std::memory_order_acquire);
    bool any = false;
    {
      std::lock_guard<std::mutex> lock(r.mutex);
      if (r.stop) return nullptr;
      // Idle, then the look: a thread moved meanwhile sees the flag, or
      // the look sees the thread.
      r.idle.store(true, std::memory_order_seq_cst);
      any = LookAtPins(r);
      if (any) r.idle.store(false, std::memory_order_relaxed);
    }
    if (any) {
      SleepWhileEpochFor(r.wake, wake, kRestoreTick);
    } else {
      SleepWhileEpoch(r.wake, wake);
    }
  }
}

// REQUIRES: r.mutex. `own`: the processors of a moved caller, for the
// restorer (else it takes the caller's): it does not tick on the
// committing processor.
void StartRestorer(Restorer& r, const cpu_set_t* own) {
  if (r.started.load(std::memory_order_relaxed)) return;
  r.stop = false;
  pthread_attr_t attributes;
  if (pthread_attr_init(&attributes) != 0) return;
  if (own != nullptr) (void)pthread_attr_setaffinity_np(&attributes, sizeof *own, own);
  r.started.store(pthread_create(&r.thread, &attributes, RunRestorer, &r) == 0, std::memory_order_relaxed);
  (void)pthread_attr_destroy(&attributes);
  if (r.started.load(std::memory_order_relaxed)) (void)pthread_setname_np(r.thread, "AffinityRestore");
}

// A thread's place: whether a commit of its current transaction slept in
// its wait for a shared sync and whether its last transaction's did;
// whether the last timed transaction did more of its own work than
// kOwnWorkNs (only transactions after a commit that slept are counted and
// timed), whether the current one is being timed, with the thread's
// processor time at its begin; the processor it was moved to, its pin,
// when its last moved transaction ended and whether the pause after it
// was long.
struct Place {
  bool slept_now = false;
  bool slept_last = false;
  bool busy = false;
  bool timed = false;
  bool paused_long = false;
  unsigned turn = 0;
  timespec begun{};
  int moved_to = -1;
  std::chrono::steady_clock::time_point moved_end{};
  Pin pin;

  Place() = default;
  Place(const Place&) = delete;
  Place& operator=(const Place&) = delete;
  // A thread that ends leaves the restorer's list.
  ~Place() {
    if (!pin.known) return;
    Restorer& r = TheRestorer();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.pins.erase(std::find(r.pins.begin(), r.pins.end(), &pin));
  }
};
thread_local Place own_place;
// The thread's place in static thread storage, set on its first use: each
// commit reads the place several times, and own_place itself is found
// through a call that also checks that it was made.
thread_local Place* known_place __attribute__((tls_model("initial-exec"))) = nullptr;

Place& ThePlace() {
  Place* known = known_place;
  if (known == nullptr) known = known_place = &own_place;
  return *known;
}

// Whether a thread other than the calling one is moved.
bool OthersMoved(Restorer& r) {
  Place& place = ThePlace();
  for (const Pin* pin : r.pins) {
    if (pin != &place.pin && pin->state.load(std::memory_order_acquire) != kOwn) return true;
  }
  return false;
}

// Before a fork: the restorer stops where no other thread needs it, and
// the forking thread holds its mutex through the fork.
void BeforeFork() {
  Restorer& r = TheRestorer();
  r.mutex.lock();
  r.stopped_for_fork = false;
  if (!r.started.load(std::memory_order_relaxed) || OthersMoved(r)) return;
  r.stop = true;
  r.mutex.unlock();
  WakeRestorer(r);
  (void)pthread_join(r.thread, nullptr);
  r.mutex.lock();
  r.started.store(false, std::memory_order_relaxed);
  r.stopped_for_fork = true;
}

// In the parent: the restorer runs again where a thread is moved, the
// forking one or one that moved while the restorer stopped.
void AfterForkInParent() {
  Place& place = ThePlace();
  Restorer& r = TheRestorer();
  const bool moved = place.pin.state.load(std::memory_order_relaxed) != kOwn;
  if (r.stopped_for_fork && (moved || OthersMoved(r))) StartRestorer(r, moved ? &place.pin.own : nullptr);
  r.mutex.unlock();
}

// A child of fork has only the thread that forked, whose processors are
// its own again: the other threads and the restorer stay in the parent.
void AfterForkInChild() {
  Place& place = ThePlace();
  Restorer& r = TheRestorer();
  r.pins.clear();
  r.started.store(false, std::memory_order_relaxed);
  r.idle.store(false, std::memory_order_relaxed);
  if (place.pin.state.load(std::memory_order_relaxed) != kOwn) {
    (void)sched_setaffinity(0, sizeof place.pin.own, &place.pin.own);
    place.pin.state.store(kOwn, std::memory_order_relaxed);
  }
  place.pin.known = false;
  r.mutex.unlock();  // taken by the forking thread before the fork
}

Restorer& TheRestorer() {
  static Restorer* const r = [] {
    auto* made = new Restorer;
    (void)pthread_atfork(BeforeFork, AfterForkInParent, AfterForkInChild);
    return made;
  }();
  return *r;
}

// The thread's processor time since the current transaction's begin.
long OwnWorkNs() {
  Place& place = ThePlace();
  timespec now{};
  (void)clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return (now.tv_sec - place.begun.tv_sec) * 1'000'000'000L + (now.tv_nsec - place.begun.tv_nsec);
}

// A thread just moved: the restorer gets it in its list, and is started
// or woken.
void Known(Pin& pin) {
  Restorer& r = TheRestorer();
  if (!pin.known || !r.started.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(r.mutex);
    if (!pin.known) {
      r.pins.push_back(&pin);
      pin.known = true;
    }
    StartRestorer(r, &pin.own);
  }
  if (r.idle.exchange(false, std::memory_order_seq_cst)) WakeRestorer(r);
}

void MoveToCommittingProcessor() {
  Place& place = ThePlace();
  if (place.pin.state.load(std::memory_order_acquire) != kOwn) return;
  Pin& pin = place.pin;
  if (sched_getaffinity(0, sizeof pin.own, &pin.own) != 0) return;
  int processor = committing_processor.load(std::memory_order_relaxed);
  if (processor < 0) {
    const int mine = sched_getcpu();
    if (mine < 0) return;
    (void)committing_processor.compare_exchange_strong(processor, mine, std::memory_order_relaxed);
    processor = committing_processor.load(std::memory_order_relaxed);
  }
  // Never onto a processor the thread may not use.
  if (processor >= CPU_SETSIZE || !CPU_ISSET(processor, &pin.own)) return;
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(processor, &one);
  if (sched_setaffinity(0, sizeof one, &one) != 0) {
    // Gone from the process's processors: the next thread picks anew.
    (void)committing_processor.compare_exchange_strong(processor, -1, std::memory_order_relaxed);
    return;
  }
  place.moved_to = processor;
  pin.thread = static_cast<pid_t>(syscall(SYS_gettid));
  pin.state.store(kMoved, std::memory_order_seq_cst);
  Known(pin);
}

// REQUIRES: the pin is kMoved.
void MoveBack() {
  Place& place = ThePlace();
  (void)sched_setaffinity(0, sizeof place.pin.own, &place.pin.own);  // its own set: allowed before
  place.pin.state.store(kOwn, std::memory_order_release);
}

// At a begin: a lingering thread takes its pin back, or waits for the
// restorer that took it. Whether it is moved now.
bool Reclaimed() {
  Place& place = ThePlace();
  int state = place.pin.state.load(std::memory_order_acquire);
  if (state == kLingering &&
      place.pin.state.compare_exchange_strong(state, kMoved, std::memory_order_acq_rel)) {
    return true;
  }
  if (state == kRestoring) {
    // The restorer gives the thread its own processors under its mutex.
    std::lock_guard<std::mutex> lock(TheRestorer().mutex);
  }
  return state == kMoved;
}

}  // namespace

NxDeferredLogSync::NxDeferredLogSync() : outermost_(current_scope == nullptr) {
  if (!outermost_) return;
  current_scope = this;
  open_scopes.fetch_add(1, std::memory_order_acq_rel);
  // The transaction's own work ends where its commit begins.
  Place& place = ThePlace();
  if (place.timed) {
    place.busy = OwnWorkNs() > kOwnWorkNs;
    place.timed = false;
  }
}

NxDeferredLogSync::~NxDeferredLogSync() {
  // A scope left without Finish still returns only after its syncs.
  (void)Finish(0);  // the result went nowhere: the caller returned already
  if (!outermost_) return;
  current_scope = nullptr;
  open_scopes.fetch_sub(1, std::memory_order_acq_rel);
}

int NxDeferredLogSync::Finish(int result) {
  if (waits_.empty()) return result;
  Place& place = ThePlace();
  const auto start = std::chrono::steady_clock::now();
  int first = 0;
  for (const auto& [sync, ticket] : waits_) {
    const int rc = sync->WaitFor(ticket);
    if (rc < 0 && first == 0) first = rc;
  }
  waits_.clear();
  if (std::chrono::steady_clock::now() - start > std::chrono::nanoseconds(kSleptNs)) {
    place.slept_now = true;
  }
  return result >= 0 && first < 0 ? first : result;
}

bool NxDeferredLogSync::MayDefer() {
  return current_scope != nullptr && (open_scopes.load(std::memory_order_acquire) > 1 ||
                                      running_transactions.load(std::memory_order_acquire) > 1 ||
                                      NxLockWaitingThreads() > 0);
}

void NxDeferredLogSync::TransactionBegun() {
  Place& place = ThePlace();
  running_transactions.fetch_add(1, std::memory_order_acq_rel);
  const bool move = place.slept_last && !place.busy;
  const bool moved = Reclaimed();
  if (place.moved_end != std::chrono::steady_clock::time_point{}) {
    place.paused_long = std::chrono::steady_clock::now() - place.moved_end > std::chrono::nanoseconds(kPauseNs);
    place.moved_end = {};
  }
  if (move) {
    MoveToCommittingProcessor();
  } else if (moved) {
    MoveBack();
  }
  // The transaction's own work begins after the move.
  place.timed = place.slept_last && place.turn++ % kTimedEvery == 0 &&
                clock_gettime(CLOCK_THREAD_CPUTIME_ID, &place.begun) == 0;
  place.slept_now = false;
}

void NxDeferredLogSync::TransactionEnded() {
  Place& place = ThePlace();
  running_transactions.fetch_sub(1, std::memory_order_acq_rel);
  place.slept_last = place.slept_now;
  place.slept_now = false;
  place.timed = false;
  // Only the thread moves its pin from kMoved.
  if (place.pin.state.load(std::memory_order_relaxed) != kMoved) return;
  place.moved_end = std::chrono::steady_clock::now();
  // No lingering without a restorer (one that could not start).
  if (!place.slept_last || place.busy || place.paused_long ||
      !TheRestorer().started.load(std::memory_order_relaxed)) {
    MoveBack();
    return;
  }
  place.pin.lingers.fetch_add(1, std::memory_order_relaxed);
  place.pin.state.store(kLingering, std::memory_order_release);
}

int NxDeferredLogSync::MovedToProcessor() {
  Place& place = ThePlace();
  return place.pin.state.load(std::memory_order_acquire) == kOwn ? -1 : place.moved_to;
}

int NxDeferredLogSync::RunningTransactions() { return running_transactions.load(std::memory_order_acquire); }

void NxDeferredLogSync::Defer(const std::shared_ptr<NxSharedLogSync>& sync, u64 ticket) {
  for (auto& [known, last] : current_scope->waits_) {
    if (known == sync) {
      last = std::max(last, ticket);
      return;
    }
  }
  current_scope->waits_.emplace_back(sync, ticket);
}
