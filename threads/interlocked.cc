/*
 * Supplies atomic exchange, compare-and-exchange and add in two ways: with atomic built-ins, or
 * with plain memory access inside a critical section. The operations return the value held before
 * them. Make creates the lock-free kind, and GetNxInterlocked hands out the instance kept in the
 * library state.
 */
#include "threads/interlocked.h"

#include "threads/threads_state.h"

NxInterlocked::~NxInterlocked() = default;

// Retries until no other thread has changed the target in between. To add 3 to 5 it offers 8 for
// 5; if CompareExchange returns 6, it reads again. Relies on pointers being as wide as long long.
long long NxInterlocked::ExchangeAdd(long long* target, long long value) {
  void** slot = reinterpret_cast<void**>(target);
  for (;;) {
    const long long old = __atomic_load_n(target, __ATOMIC_RELAXED);
    void* expected = reinterpret_cast<void*>(old);
    void* wanted = reinterpret_cast<void*>(static_cast<long long>(
        static_cast<unsigned long long>(old) + static_cast<unsigned long long>(value)));
    if (CompareExchange(slot, wanted, expected) == expected) return old;
  }
}

NxInterlocked* NxInterlocked::Make() { return new LinInterlocked; }

NxInterlocked* GetNxInterlocked() {
  return nxthreads::State().interlocked.load(std::memory_order_acquire);
}

void* LinInterlocked::Exchange(void** target, void* value) {
  // A sequentially consistent exchange is a full barrier.
  return __atomic_exchange_n(target, value, __ATOMIC_SEQ_CST);
}

void* LinInterlocked::CompareExchange(void** target, void* value, void* compare) {
  // On failure the built-in writes the current value into compare; on success compare already
  // equals the old value.
  __atomic_compare_exchange_n(target, &compare, value, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return compare;  // the value before the operation
}

int LinInterlocked::ExchangeAdd(int* target, int value) {
  return __atomic_fetch_add(target, value, __ATOMIC_SEQ_CST);
}

bool LinInterlocked::IsGenericInterlocked() { return false; }

GenericInterlocked::GenericInterlocked() : section(NxCritSect::MakeImplementation("Interlocked")) {}

GenericInterlocked::~GenericInterlocked() { delete section; }

void* GenericInterlocked::Exchange(void** target, void* value) {
  NxCritSectGuard guard(section);
  void* old = *target;
  *target = value;
  return old;
}

void* GenericInterlocked::CompareExchange(void** target, void* value, void* compare) {
  // Atomic only towards operations that enter the same section, not towards direct access to the
  // target.
  NxCritSectGuard guard(section);
  void* old = *target;
  if (old == compare) *target = value;
  return old;
}

int GenericInterlocked::ExchangeAdd(int* target, int value) {
  NxCritSectGuard guard(section);
  const int old = *target;
  *target = static_cast<int>(static_cast<unsigned>(old) + static_cast<unsigned>(value));
  return old;
}

long long GenericInterlocked::ExchangeAdd(long long* target, long long value) {
  NxCritSectGuard guard(section);
  const long long old = *target;
  *target = static_cast<long long>(static_cast<unsigned long long>(old) +
                                   static_cast<unsigned long long>(value));
  return old;
}

bool GenericInterlocked::IsGenericInterlocked() { return true; }
