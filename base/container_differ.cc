#include "tools/nxcontainerdiffer.h"

#include <algorithm>

namespace {

constexpr u64 kSmallBudget = 10;

// One side of a comparison: its iterator, its output container and what the
// working list holds of it.
struct Side {
  NxVIterator* it;
  NxVContainer* out;
  u64 sideBit;    // the low bit of the output's parameter block
  i32 sign;       // a counts down, b counts up
  bool live;      // the iterator stands on an element
  u32 entries;    // working-list entries whose counter is of this side
};

class DiffRun {
 public:
  explicit DiffRun(NxDiffListIteratorInterface* workList) : work_(workList) {}

  int Run(NxVIterator* a, NxVIterator* b, NxVContainer* onlyInA, NxVContainer* onlyInB,
          double ratio);

 private:
  int Start(Side& s);
  int Advance(Side& s);
  int Emit(Side& s, NxVIterator* from);
  // Passes s's current element to the working list; cancelled tells whether
  // it met an entry of the other side.
  int Pass(Side& s, Side& other, bool& cancelled);
  int EmitLeftovers(Side& a, Side& b);

  NxDiffListIteratorInterface* work_;
  bool inserted_ = false;
};

bool IsEnd(int rc) { return rc == NxVIT_BEFORE_FIRST || rc == NxVIT_AFTER_LAST; }

int DiffRun::Start(Side& s) {
  const int rc = s.it->First();
  s.live = rc == 0;
  return IsEnd(rc) ? 0 : rc;
}

int DiffRun::Advance(Side& s) {
  const int rc = s.it->Next();
  s.live = rc == 0;
  return IsEnd(rc) ? 0 : rc;
}

int DiffRun::Emit(Side& s, NxVIterator* from) {
  if (s.out == nullptr) return NxVIT_NO_CONTAINER;
  NxVParameter side(s.sideBit);
  const int rc = s.out->InsertElement(from, nullptr, 0, &side);
  if (rc < 0) return rc;
  inserted_ = true;
  return 0;
}

int DiffRun::Pass(Side& s, Side& other, bool& cancelled) {
  cancelled = false;
  int rc = work_->SearchElement(s.it, 0, nullptr);
  if (rc == 0) {
    int status = 0;
    i32* counter = work_->GetCounter(status);
    if (counter == nullptr) return status < 0 ? status : ERR_NX_NOT_IMPL;
    cancelled = (*counter < 0) != (s.sign < 0);
    *counter += s.sign;
    if (*counter == 0) {
      rc = work_->DeleteElement(0, nullptr);
      if (rc < 0) return rc;
      --other.entries;
    }
    return 0;
  }
  if (rc != ERR_NXC_NOT_FOUND) return rc;
  if (!other.live) return Emit(s, s.it);
  rc = work_->InsertElement(s.it, 0, nullptr);
  if (rc < 0) return rc;
  int status = 0;
  i32* counter = work_->GetCounter(status);
  if (counter == nullptr) return status < 0 ? status : ERR_NX_NOT_IMPL;
  *counter = s.sign;
  ++s.entries;
  return 0;
}

int DiffRun::EmitLeftovers(Side& a, Side& b) {
  int rc = work_->First();
  while (rc == 0) {
    int status = 0;
    i32* counter = work_->GetCounter(status);
    if (counter == nullptr) return status < 0 ? status : ERR_NX_NOT_IMPL;
    Side& side = *counter < 0 ? a : b;
    for (i32 n = *counter < 0 ? -*counter : *counter; n > 0; --n) {
      rc = Emit(side, work_);
      if (rc < 0) return rc;
    }
    rc = work_->Next();
  }
  if (!IsEnd(rc)) return rc;
  // Leave the working list empty for the next run; a list that cannot be
  // cleared is the caller's to empty.
  NxVContainer* list = work_->GetContainer();
  if (list != nullptr) {
    rc = list->Clear(work_->GetContext(), nullptr, nullptr);
    if (rc < 0 && rc != ERR_NX_NOT_IMPL) return rc;
  }
  return 0;
}

int DiffRun::Run(NxVIterator* a, NxVIterator* b, NxVContainer* onlyInA, NxVContainer* onlyInB,
                 double ratio) {
  if (a == nullptr || b == nullptr || work_ == nullptr) return NxVIT_NO_CONTAINER;
  const u32 countA = a->GetContainer() != nullptr ? a->GetContainer()->GetCount() : 0;
  const u32 countB = b->GetContainer() != nullptr ? b->GetContainer()->GetCount() : 0;
  const double product = static_cast<double>(std::max(countA, countB)) * ratio;
  bool unlimited = false;
  u64 budget = 0;
  if (product >= 4294967296.0) {
    unlimited = true;
  } else if (product > 0) {
    budget = static_cast<u32>(product);
    if (budget == 0) budget = kSmallBudget;
  }

  Side sa{a, onlyInA, 0, -1, false, 0};
  Side sb{b, onlyInB, 1, +1, false, 0};
  int rc = Start(sa);
  if (rc == 0) rc = Start(sb);
  if (rc < 0) return rc;

  // Walk both in step while the budget lasts.
  while (rc == 0 && sa.live && sb.live && (unlimited || budget > 0)) {
    int keys = 0;
    int full = 0;
    rc = a->CompareElement(b, nullptr, keys, full, nullptr);
    if (rc < 0) return rc;
    if (full == 0) {
      rc = Advance(sa);
      if (rc == 0) rc = Advance(sb);
      continue;
    }
    if (!unlimited) --budget;
    bool cancelled = false;
    rc = Pass(sa, sb, cancelled);
    if (rc == 0 && !cancelled) {
      rc = Pass(sb, sa, cancelled);
      if (rc == 0) rc = Advance(sb);
    }
    if (rc == 0) rc = Advance(sa);
  }
  // Budget used up: the rest goes through the working list, alternating.
  bool turnA = true;
  while (rc == 0 && sa.live && sb.live) {
    Side& s = turnA ? sa : sb;
    bool cancelled = false;
    rc = Pass(s, turnA ? sb : sa, cancelled);
    if (rc == 0) rc = Advance(s);
    turnA = !turnA;
  }
  // One side is exhausted: the other's rest goes straight to its output
  // unless the working list still holds entries it could cancel.
  for (Side* s : {&sa, &sb}) {
    Side& other = s == &sa ? sb : sa;
    while (rc == 0 && s->live) {
      bool cancelled = false;
      rc = other.entries == 0 ? Emit(*s, s->it) : Pass(*s, other, cancelled);
      if (rc == 0) rc = Advance(*s);
    }
  }
  if (rc < 0) return rc;
  rc = EmitLeftovers(sa, sb);
  if (rc < 0) return rc;
  return inserted_ ? 1 : 0;
}

}  // namespace

int NxVContainerDiffer::Diff(NxVIterator* a, NxVIterator* b, NxVContainer* onlyInA,
                             NxVContainer* onlyInB, double ratio) {
  DiffRun run(workList_);
  return run.Run(a, b, onlyInA, onlyInB, ratio);
}
