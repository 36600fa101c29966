// The receiver of the events an index file sends (corrupted records). The
// file manager owns the one it is given and deletes it when the file closes
// or fails to open. Operations in slot order.
#ifndef NX_INDEXSERVICE_EVENT_CALLBACK_H_
#define NX_INDEXSERVICE_EVENT_CALLBACK_H_

#include "sys/nxplatform.h"

class NxEvent;

class NxEventCallback {
 public:
  virtual ~NxEventCallback();
  // The event stays the caller's.
  virtual int Dispatch(const NxEvent* event) = 0;
  // Nonzero when events of the category and type are wanted.
  virtual int InterestedListener(u32 category, u32 type) = 0;
  virtual int InterestedListener(int listener, u32 type) = 0;
};

#endif  // NX_INDEXSERVICE_EVENT_CALLBACK_H_
