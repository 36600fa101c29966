// The progress of an indexed query run: the plan's work is split into
// sections (one per node search and the final loop), each with its own
// total; cascades stretch a section when one search feeds several more.
// Reports go to the base's event receiver as percentages of the whole run.
//
// Not thread-safe: one query thread owns it for one run.
#ifndef NX_NXCORE_INC_NXIDXPROGRESS_H_
#define NX_NXCORE_INC_NXIDXPROGRESS_H_

#include "inc/nxexport.h"
#include "inc/nxqhits.h"
#include "sys/nxplatform.h"

class NxExcept;

class NX_EXPORT NxIdxProgress : public NxQProgress {
 public:
  // The receiver is borrowed for the progress's life (may be null: nothing
  // is reported); 0 sections count as 1.
  NxIdxProgress(NxExcept* receiver, i16 sections);
  ~NxIdxProgress() override;

  int SetTotalOfSection(u32 total) override;
  // ERR_NX_BREAK when the receiver cancels or the service stopped.
  int SetProgressOfSection(u32 done) override;
  int EnterNextSection() override;
  int AddCascade() override;
  int SetProgressOfCascade() override;

 private:
  NxExcept* except;
  i16 sections;
  i16 sectionStart = 0;
  u32 sectionTotal = 0;
  i16 lastPercent = -1;
  i16 cascades = 1;
  u32 progress = 0;
  u32 lastReported = 0;
};

#endif  // NX_NXCORE_INC_NXIDXPROGRESS_H_
