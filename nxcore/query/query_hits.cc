// The query specification of an index search, progress forwarding and the
// grading of index estimates.
#include <cstdio>

#include "inc/nxerror.h"
#include "inc/nxidxtreeargs.h"
#include "inc/nxqestimation.h"
#include "inc/nxqlist.h"
#include "inc/nxqhits.h"
#include "inc/nxstring.h"

// Routes the hits of one index search into its result list or its full list, relays section
// progress to an optional progress object, and rates how far an estimate lay from the hits found.
// Without a progress object the three progress calls answer 0.
NxQProgress::~NxQProgress() = default;

NxQSpec::NxQSpec(NxTypeMgr* types, u16 count, NxQSortValueDesc* descs, const NxClassId& cid)
    : typeMgr(types), sortCount(count), sortDescs(descs), classId(cid) {}

// Frees the tree arguments and the full list; the result list, type manager and sort descriptors
// are not deleted here.
NxQSpec::~NxQSpec() {
  delete treeArgs;
  delete fullList;
}

namespace {

// Alters the caller's own entry, which comes by reference: a nonzero unverified clears its
// verified mark before the list gets it.
int AddTo(NxQList* list, NxQListEntry& entry, int unverified) {
  if (unverified != 0) {
    entry.SetVerified(false);
    ++list->unverifiedCount;
  }
  return list->Add(entry);
}

}  // namespace

int NxQSpec::Add(NxQListEntry& entry, int unverified) {
  if (resultList == nullptr) return ERR_NX_ILLEGAL_USE;
  return AddTo(resultList, entry, unverified);
}

int NxQSpec::Add2Full(NxQListEntry& entry, int unverified) {
  if (fullList == nullptr) return ERR_NX_ILLEGAL_USAGE;
  return AddTo(fullList, entry, unverified);
}

int NxQSpec::SetTotalOfSection(u32 total) {
  return progress != nullptr ? progress->SetTotalOfSection(total) : 0;
}

int NxQSpec::SetProgressOfSection(u32 done) {
  return progress != nullptr ? progress->SetProgressOfSection(done) : 0;
}

int NxQSpec::EnterNextSection() { return progress != nullptr ? progress->EnterNextSection() : 0; }

const char* NxQEstimation::CalcQuality(u32 found, NxString& text) const {
  // Truncated to u32; a negative or not-a-number estimate counts as 0.
  const u32 e = !(estimate > 0.0) ? 0u : (estimate >= 4294967295.0 ? 0xFFFFFFFFu : static_cast<u32>(estimate));
  const u32 d = e > found ? e - found : found - e;
  char buffer[96];
  if ((e == 0 && found == 0) || d <= 10) {
    std::snprintf(buffer, sizeof buffer, "(%u/%u) ", e, found);
    text = buffer;
    return "excellent";
  }
  // Adding 1 keeps the division defined for an estimate of 0. With e = 100 and found = 120, d is
  // 20 and q is 20/101, about 0.198, so the grade is "sufficient" and the text starts with
  // 100/120=19.80%.
  const double q = static_cast<double>(d) / (static_cast<double>(e) + 1.0);
  const char* grade = "good";
  if (q > 10.0) grade = "really bad";
  else if (q > 2.0) grade = "poor";
  else if (q > 0.25) grade = "not ideal";
  else if (q > 0.125) grade = "sufficient";
  std::snprintf(buffer, sizeof buffer, "(%u/%u=%.2lf%%) ", e, found, q * 100.0);
  text = buffer;
  return grade;
}
