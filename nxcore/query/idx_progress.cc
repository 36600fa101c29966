// The sectioned progress of an indexed query run.
#include "nxcore/inc/nxidxprogress.h"

#include "inc/nxerror.h"
#include "inc/nxexcept.h"
#include "inc/tools/nxhooks.h"

// At least one section is kept because SetProgressOfSection divides by the number of sections.
NxIdxProgress::NxIdxProgress(NxExcept* receiver, i16 count)
    : except(receiver), sections(count > 0 ? count : 1) {}

NxIdxProgress::~NxIdxProgress() = default;

int NxIdxProgress::SetTotalOfSection(u32 total) {
  sectionTotal = cascades > 1 ? total * static_cast<u32>(cascades) : total;
  return 0;
}

int NxIdxProgress::SetProgressOfSection(u32 done) {
  if (sectionTotal == 0 || done > sectionTotal) return 0;
  progress = done;
  // The product is formed in 64 bits; in 32 bits it would overflow once done passes about 42.9
  // million.
  const i16 percent = static_cast<i16>(static_cast<u64>(done) * 100 / sectionTotal);
  const u32 step = except != nullptr ? except->pendingLimit : 2000;
  // A step back is never reported; a long run reports at least every step.
  const bool stepped = done > lastReported && done - lastReported > step;
  if (percent <= lastPercent && !stepped) return 0;
  lastPercent = percent;
  lastReported = done;
  int rc = 0;
  if (except != nullptr) {
    // Example: 4 sections, sectionStart 1, one cascade and 50 percent give 50 * 1 / 4 = 12 plus
    // 100 / 4 = 25, so 37 is reported.
    const int value = percent * cascades / sections + sectionStart * 100 / sections;
    if (except->ActionPending(static_cast<short>(value)) != 0) rc = ERR_NX_BREAK;
  }
  if (NIXO_Service_hasStopped() != 0) rc = ERR_NX_BREAK;
  return rc;
}

int NxIdxProgress::EnterNextSection() {
  if (sectionStart + cascades >= sections) return 0;
  int rc = 0;
  if (lastPercent != 100) rc = SetProgressOfSection(sectionTotal);
  sectionStart = static_cast<i16>(sectionStart + cascades);
  // Starting at -1 lets the new section report 0 percent, which would not exceed a last value of
  // 0.
  lastPercent = -1;
  sectionTotal = 0;
  progress = 0;
  lastReported = 0;
  cascades = 1;
  return rc;
}

int NxIdxProgress::AddCascade() {
  if (sectionTotal != 0 && cascades > 1) {
    // The total grows in proportion: 600 for 3 cascades becomes 800 for 4.
    sectionTotal = static_cast<u32>(static_cast<u64>(sectionTotal) * (cascades + 1) / cascades);
  }
  ++cascades;
  return 0;
}

int NxIdxProgress::SetProgressOfCascade() {
  const int rc = SetProgressOfSection(progress);
  progress += static_cast<u32>(cascades);
  return rc;
}
