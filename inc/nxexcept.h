// The event receiver of a base: how a database reports asynchronous events
// to the application (progress of long actions, watch notifications,
// information messages and broadcasts). Each base has one, made when it
// connects; NxLocalExcept serves in-process work and passes events to the
// base's exception manager and the watch registry. The client/server
// subsystems derive their own receivers and use the event source and the
// pending fields.
//
// The virtual operations are declared in their slot order after those of
// NxComReg. Thread-safety: events run on the thread that causes them;
// watch notes and broadcasts take the base's reader lock, and watch
// delivery also the object manager's section 11 ("NxMgr::CS").
#ifndef NX_INC_NXEXCEPT_H_
#define NX_INC_NXEXCEPT_H_

#include "inc/nxcomreg.h"
#include "inc/nxexport.h"
#include "sys/nxplatform.h"

class NxDBBroadcast;
class NxInformation;
class NxObjectNote;
class NxPersClassBuffer;
class NxTransaction;
class NxWatchSpec;

// The source of a client's events (client/server work).
class NX_EXPORT NxEventSource {
 public:
  virtual ~NxEventSource();
  virtual int DisableFurtherEvents(int how) = 0;
  virtual int EnableFurtherEvents() = 0;
};

// Bit of NxExcept::flags: action events are delivered.
#define NxEXCEPT_ACTION_EVENTS 0x1u

class NX_EXPORT NxExcept : public NxComReg {
 public:
  explicit NxExcept(NxBase* base);
  // Destroys the event source.
  ~NxExcept() override;

  int GetName1(NxString& name) override;
  virtual int ActionStarting() = 0;
  virtual int ActionPending(short progress) = 0;
  virtual int ActionTerminated() = 0;
  virtual int Watch(const NxTransaction* t, NxObjectNote* note, NxWatchSpec* spec,
                    NxPersClassBuffer* buffer) = 0;
  virtual int Information(NxInformation& info) = 0;
  virtual int Broadcast(NxDBBroadcast& broadcast) = 0;

  // Forwarded to the event source; 0 without one.
  int DisableFurtherEvents();
  int EnableFurtherEvents();
  // The base's exception manager's pending answer becomes 0, pendingId id.
  void ResetPending(u32 id);

  u32 GetFlags() const { return flags; }
  void SetFlags(u32 f) { flags = f; }
  // Takes ownership of the source.
  void SetEventSource(NxEventSource* source);

  u32 pendingId = 0;
  u32 reserved = 0;
  u32 flags = NxEXCEPT_ACTION_EVENTS;
  NxEventSource* eventSource = nullptr;  // owned
  u32 pendingLimit = 2000;
};

class NX_EXPORT NxLocalExcept : public NxExcept {
 public:
  explicit NxLocalExcept(NxBase* base) : NxExcept(base) {}
  ~NxLocalExcept() override;

  int ActionStarting() override;
  // 4 again without a call after an answer 4; 0 without a call while the
  // manager's pending rate is 0; else the manager's answer.
  int ActionPending(short progress) override;
  int ActionTerminated() override;
  // Makes t current and calls the watching application's callbacks.
  int Watch(const NxTransaction* t, NxObjectNote* note, NxWatchSpec* spec,
            NxPersClassBuffer* buffer) override;
  int Information(NxInformation& info) override;
  int Broadcast(NxDBBroadcast& broadcast) override;
};

#endif  // NX_INC_NXEXCEPT_H_
