// The debug event that reports a scan result a maintenance run ignored:
// the run's name, ": ", the result and " from baseScan ignored.".
#ifndef NX_INC_NXBASESCANEVENT_H_
#define NX_INC_NXBASESCANEVENT_H_

#include "inc/nxevent.h"
#include "inc/nxexport.h"

class NX_EXPORT NxBaseScanEvent : public NxSimpleEvent {
 public:
  NxBaseScanEvent();
  ~NxBaseScanEvent() override;
};

#endif  // NX_INC_NXBASESCANEVENT_H_
