// The per-object critical section of a level-0 descriptor.
//
// The section is an owner word (NxBusyWaitCS): one compare-and-swap when
// nobody contends. Mode 1 busy-waits on it. Modes 2 to 4 lend contended
// descriptors a pooled operating-system section: the waiters queue on it,
// and the one that holds it spins on the owner word (modes 2 and 3) or
// takes the owner word at once (mode 4, where the pooled section is the
// lock). CSUsedCount keeps a contended descriptor on the pooled path for
// a number of further entries; it is changed only by the owner, so the
// owner knows at leaving whether it holds the pooled section.
#include "inc/nxerror.h"
#include "inc/nxobjdesc.h"
#include "inc/nxsynch.h"
#include "inc/nxthread.h"
#include "inc/tools/nxhooks.h"
#include "nxcore/inc/nxobjmgr.h"

namespace {

constexpr const char* kName = "NxObjectDesc::BeginCritical";
constexpr int kSpinChecks = 1001;
constexpr u16 kWaiterLimit = 0xFFFE;

NxTLS* ThreadOf(NxTLS* t) { return t != nullptr ? t : NxTLS::GetThreadLocalStorage(); }

bool PlainOwnerWord(const NxObjMgr* m, u16 csFlags) {
  if ((csFlags & NxOD_CS_EXCLUSIVE) != 0 || m == nullptr) return true;
  const u32 level = m->ConcurrencyLevel();
  return level == 0 || level == 4;
}

}  // namespace

bool NxObjectDesc::IsCriticalOwner(NxTLS* tls) const { return critSect.Owner() == ThreadOf(tls); }

int NxObjectDesc::BeginCritical(NxTLS* tls, int timeoutMs, u16 csFlags) {
  tls = ThreadOf(tls);
  NxObjMgr* m = objMgr_;
  // With csFlags 2 and 4 the caller's section 9 is released before returning
  // (by the contended path itself, which may block).
  bool holds9 = (csFlags & NxOD_CS_HOLDS_9) != 0;
  auto finish = [&](int rc) {
    if (holds9 && (csFlags & NxOD_CS_RELEASE_9) != 0) m->EndCriticalSection(kName);
    return rc;
  };
  if (critSect.Owner() == tls) return finish(1);
  if (PlainOwnerWord(m, csFlags)) {
    critSect.owningThread.store(tls, std::memory_order_release);
    return finish(0);
  }
  const u16 mode = m->GetObjectDescCSMode();
  if (mode == 1) {
    const int rc = critSect.Begin(tls, timeoutMs);
    return finish(rc < 0 ? rc : 0);
  }
  if (CSUsedCount.load(std::memory_order_relaxed) == 0 &&
      WaitForCSCount.load(std::memory_order_acquire) == 0) {
    if (critSect.TryBegin(tls) == nullptr) {
      if (WaitForCSCount.load(std::memory_order_acquire) == 0) return finish(0);
      critSect.Exit();  // a waiter came meanwhile: it goes first
    }
  }
  // The contended path.
  if (!holds9) m->BeginCriticalSection(kName);
  const bool fetched = WaitForCSCount.load(std::memory_order_relaxed) == 0;
  if (fetched) {
    pCS = m->nts_GetCS();
    if (pCS == nullptr) {
      if (!holds9 || (csFlags & NxOD_CS_RELEASE_9) != 0) m->EndCriticalSection(kName);
      return ERR_NX_MEMORY;
    }
  } else {
    m->CountWait(0);
  }
  const u16 waiters = WaitForCSCount.load(std::memory_order_relaxed);
  if (waiters < kWaiterLimit) WaitForCSCount.store(static_cast<u16>(waiters + 1));
  NxCritSect* pooled = pCS;
  if (!holds9 || (csFlags & NxOD_CS_RELEASE_9) != 0) m->EndCriticalSection(kName);
  holds9 = false;  // released, or kept on the caller's request
  pooled->Begin();
  if (mode == 4) {
    critSect.owningThread.store(tls, std::memory_order_release);
    CSUsedCount.store(static_cast<u16>(CSUsedCount.load(std::memory_order_relaxed) + 1),
                      std::memory_order_relaxed);
    return 0;
  }
  u32 yields = 0;
  for (;;) {
    for (int i = 0; i < kSpinChecks && !critSect.IsAvail(); ++i) {
    }
    if (critSect.TryBegin(tls) == nullptr) break;
    if (NIXO_Service_hasStopped() != 0) {
      // Give the pooled section and the waiter count back as leaving does.
      if ((csFlags & NxOD_CS_HOLDS_9) == 0 || (csFlags & NxOD_CS_RELEASE_9) != 0) {
        m->BeginCriticalSection(kName);
      }
      pooled->Exit();
      ReleasePooled();
      if ((csFlags & NxOD_CS_HOLDS_9) == 0 || (csFlags & NxOD_CS_RELEASE_9) != 0) {
        m->EndCriticalSection(kName);
      }
      return ERR_NX_BREAK;
    }
    ++yields;
    NxThreadSwitch();
  }
  if (yields != 0) m->CountWait(yields);
  const u16 used = CSUsedCount.load(std::memory_order_relaxed);
  if (fetched) {
    if (used == 0) CSUsedCount.store(m->GetInitCSUsedCount(), std::memory_order_relaxed);
  } else {
    u32 raised = static_cast<u32>(used) + m->GetIncCSUsedCount();
    if (raised > m->GetMaxCSUsedCount()) raised = m->GetMaxCSUsedCount();
    CSUsedCount.store(static_cast<u16>(raised), std::memory_order_relaxed);
  }
  return 0;
}

void NxObjectDesc::ReleasePooled() {
  const u16 waiters = WaitForCSCount.load(std::memory_order_relaxed);
  if (waiters > 0) WaitForCSCount.store(static_cast<u16>(waiters - 1), std::memory_order_release);
  if (waiters <= 1 && pCS != nullptr) {
    objMgr_->nts_UngetCS(pCS);
    pCS = nullptr;
  }
}

int NxObjectDesc::ExitCritical(NxTLS* tls, u16 csFlags) {
  tls = ThreadOf(tls);
  NxObjMgr* m = objMgr_;
  if (critSect.Owner() != tls) return ERR_NX_ILLEGAL_USE;
  const bool holds9 = (csFlags & NxOD_CS_HOLDS_9) != 0;
  const bool keep9 = (csFlags & NxOD_CS_KEEP_9) != 0;
  if (PlainOwnerWord(m, csFlags) || CSUsedCount.load(std::memory_order_relaxed) == 0) {
    critSect.Exit();
    if (keep9 && !holds9 && m != nullptr) m->BeginCriticalSection(kName);
    return 0;
  }
  CSUsedCount.store(static_cast<u16>(CSUsedCount.load(std::memory_order_relaxed) - 1),
                    std::memory_order_relaxed);
  critSect.Exit();
  // Section 9 is held from before the pooled section is handed on until
  // this thread's wait is no longer counted: the next owner decides under
  // 9 whether the descriptor is left unused and free, and must not count
  // a thread that already left.
  if (!holds9) m->BeginCriticalSection(kName);
  pCS->Exit();
  ReleasePooled();
  if (!holds9 && !keep9) m->EndCriticalSection(kName);
  return 0;
}

int NxObjectDesc::TryCritical(NxTLS* tls, u16 csFlags) {
  tls = ThreadOf(tls);
  NxObjMgr* m = objMgr_;
  if (critSect.Owner() == tls) return 1;
  if (PlainOwnerWord(m, csFlags)) {
    if (critSect.TryBegin(tls) != nullptr) return ERR_NX_CS_TIMEOUT;
    return 0;
  }
  if (CSUsedCount.load(std::memory_order_relaxed) == 0 &&
      WaitForCSCount.load(std::memory_order_acquire) == 0) {
    if (critSect.TryBegin(tls) != nullptr) return ERR_NX_CS_TIMEOUT;
    if (WaitForCSCount.load(std::memory_order_acquire) == 0) return 0;
    critSect.Exit();
    return ERR_NX_CS_TIMEOUT;
  }
  // On the pooled path nobody holds or waits while the waiter count is 0
  // (read under section 9), so entering cannot block.
  if (m->GetObjectDescCSMode() != 1 && (csFlags & NxOD_CS_HOLDS_9) != 0 &&
      WaitForCSCount.load(std::memory_order_relaxed) == 0) {
    return BeginCritical(tls, 0, static_cast<u16>(NxOD_CS_HOLDS_9));
  }
  return ERR_NX_CS_TIMEOUT;
}
