// Object sets.
#include "inc/nxobjset.h"

std::atomic<int> NxObjectSet::do_remember_offset{0};

void NxObjectSet::AlwaysRememberObjects() {
  do_remember_offset.store(kAlwaysRememberOffset, std::memory_order_relaxed);
}
