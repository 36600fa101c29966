/*
 * Runs writing workloads in forked children and turns what they report into the fates a later
 * check expects. The child's workload sends fixed-size reports down a pipe, and the parent gathers
 * them until the pipe ends, then reads how the child died. Each transaction is reported as stored
 * before its commit and as acknowledged after it, so a death in between leaves it stored only. The
 * fate functions read that gap from a model that has already taken in the reports.
 */
#include "indexservice/test/local_database_harness.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <latch>
#include <thread>
#include <vector>

#include "storage/test/killed_child.h"

namespace local_crash {

Ended RunWriter(const std::function<void(int fd)>& body,
                const std::function<bool(const Report&)>& onReport) {
  Ended ended;
  // Fork copies unwritten stdio buffers, so pending text is flushed first to keep the child from
  // printing it again.
  std::fflush(nullptr);
  int ends[2];
  const pid_t child = ForkReporting(ends);
  if (child == 0) {
    body(ends[1]);
    _exit(3);  // a body ends the process itself
  }
  if (child < 0) {
    ADD_FAILURE() << "fork failed";
    return ended;
  }
  Report report;
  bool sent = false;
  // Reading goes on after the kill: reports already in the pipe still count, and a commit
  // acknowledged there must be found later. A short read or the end of the pipe stops the loop.
  while (read(ends[0], &report, sizeof report) == static_cast<ssize_t>(sizeof report)) {
    ended.reports.push_back(report);
    if (!sent && onReport && onReport(report)) {
      (void)kill(child, SIGKILL);
      sent = true;
    }
  }
  ::close(ends[0]);
  int status = 0;
  if (waitpid(child, &status, 0) != child) {
    ADD_FAILURE() << "no child";
    return ended;
  }
  // This holds for a child that raised SIGKILL itself as well as for one the parent killed; the
  // exit code is then -1.
  ended.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  ended.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ended;
}


void Send(int fd, Event event, int txn, int value, const NxRef* refs) {
  Report report;
  report.event = event;
  report.txn = txn;
  report.value = value;
  // A caller that passes refs must supply kObjectsPerTxn entries, even if only the first one
  // matters.
  if (refs != nullptr) {
    for (int i = 0; i < kObjectsPerTxn; ++i) report.refs[i] = refs[i];
  }
  ReportToParent(fd, report);
}


[[noreturn]] void Quit(const Session& session) {
  const Failure& f = session.failure();
  std::fprintf(stderr, "child: %s returned %d\n", f.call != nullptr ? f.call : "?", f.rc);
  _exit(2);
}


bool RunPlan(Session& session, const Plan& plan, const NxRef& counter, int fd,
             const SyncBoundaryTable* table) {
  const int end = plan.first + plan.count;
  for (int txn = plan.first; txn < end; ++txn) {
    NxRef refs[kObjectsPerTxn];
    // One pass uses two numbers: with first 1, count 5 and outerAbortAt 2, it stores 2 and 3,
    // aborts both, and the loop resumes at 4.
    if (txn == plan.outerAbortAt) {
      NxRef inner[kObjectsPerTxn];
      bool ok = session.Begin() >= 0 && session.StoreTransaction(txn, counter, refs) >= 0;
      if (ok) Send(fd, Event::kStored, txn);
      ok = ok && session.Begin() >= 0 && session.StoreTransaction(txn + 1, counter, inner) >= 0;
      if (ok) Send(fd, Event::kStored, txn + 1);
      ok = ok && session.Commit() >= 0;
      const int aborted = session.Abort();
      session.ForgetStored();
      if (!ok || aborted < 0) return false;
      Send(fd, Event::kAborted, txn);
      Send(fd, Event::kAborted, txn + 1);
      ++txn;
      continue;
    }
    if (session.Begin() < 0) return false;
    if (session.StoreTransaction(txn, counter, refs) < 0) {
      (void)session.Abort();  // the store's failure is the answer
      session.ForgetStored();
      Send(fd, Event::kCommitFailed, txn, session.failure().rc);
      return false;
    }
    Send(fd, Event::kStored, txn, table != nullptr ? table->RecoverySyncs() : 0);
    // The stored report is already sent, so the parent sees this transaction as in flight.
    if (txn == plan.killBeforeCommitOf) raise(SIGKILL);
    const int rc = session.Commit();
    // The ids are final once the commit wrote the objects.
    session.StoredRefs(refs);
    session.ForgetStored();
    if (rc < 0) {
      Send(fd, Event::kCommitFailed, txn, rc);
      return false;
    }
    // A kill between the commit's return and this report leaves a committed transaction
    // unacknowledged.
    Send(fd, Event::kAcked, txn, 0, refs);
  }
  return true;
}


bool RunThreads(Session& session, const Model& model, int threads, int perThread, int fd,
                const SyncBoundaryTable* table) {
  NxBase* base = session.base();
  std::atomic<bool> failed{false};
  std::latch start(threads);
  auto commits = [&](int thread) {
    ThreadTransaction mine(base);
    start.arrive_and_wait();  // every thread's transaction is made: they commit at once
    // Tested only after the latch, since a thread that returned without arriving would leave the
    // others waiting forever.
    if (mine.registered() < 0) {
      failed = true;
      return;
    }
    StoredObjects stored;
    for (int k = 1; k <= perThread; ++k) {
      const int txn = ThreadTxn(thread, k);
      NxRef refs[kObjectsPerTxn];
      int rc = mine.txn().Begin();
      if (rc >= 0) {
        rc = stored.Store(base, txn, model.CounterOf(txn), refs);
        if (rc < 0) (void)mine.txn().Abort();  // the store's failure is the answer
      }
      if (rc >= 0) {
        Send(fd, Event::kStored, txn, table != nullptr ? table->RecoverySyncs() : 0);
        rc = mine.txn().Commit();
        stored.Refs(refs);  // final once the commit wrote them
      }
      stored.Forget();
      if (rc < 0) {
        Send(fd, Event::kCommitFailed, txn, rc);
        failed = true;
        return;
      }
      Send(fd, Event::kAcked, txn, 0, refs);
    }
  };
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) running.emplace_back(commits, t);
  for (std::thread& thread : running) thread.join();
  return !failed;
}


Fates AckedThere(const Model& model, Fate inFlight) {
  Fates fates;
  for (const auto& [number, txn] : model.txns) {
    // Aborted transactions get no entry at all, whatever `inFlight` says.
    if (txn.aborted) continue;
    fates[number] = txn.acked ? Fate::kThere : inFlight;
  }
  return fates;
}

// Answers the first match only, so it suits runs that leave at most one transaction
// unacknowledged.
int InFlight(const Model& model) {
  for (const auto& [number, txn] : model.txns) {
    if (txn.stored && !txn.acked && !txn.aborted) return number;
  }
  return 0;
}

}  // namespace local_crash
