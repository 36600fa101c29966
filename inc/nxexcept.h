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
// delivery also the object manager's section 11 ("NxMgr::CS"). Several
// threads may run actions on one base at once: the in-process receiver
// keeps the progress answer of each thread's action apart, and a thread
// silences its own action events with NxQuietActions, so that no thread's
// action sees or changes another's.
#ifndef NX_INC_NXEXCEPT_H_
#define NX_INC_NXEXCEPT_H_

#include <atomic>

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
  // The base's exception manager's pending answer, and the calling
  // thread's, become 0; pendingId becomes id.
  void ResetPending(u32 id);

  u32 GetFlags() const { return flags.load(std::memory_order_relaxed); }
  void SetFlags(u32 f) { flags.store(f, std::memory_order_relaxed); }
  // Whether action events reach the application on the calling thread:
  // bit 0 of the flags is set and the thread holds no NxQuietActions of
  // this receiver.
  bool ActionEventsDelivered() const;
  // Takes ownership of the source.
  void SetEventSource(NxEventSource* source);

  // Written by every action's start, on whichever thread runs it.
  std::atomic<u32> pendingId{0};
  u32 reserved = 0;
  // The application's choice (bit 0); kernel paths that must not report
  // progress use NxQuietActions and leave the word alone.
  std::atomic<u32> flags{NxEXCEPT_ACTION_EVENTS};
  NxEventSource* eventSource = nullptr;  // owned
  u32 pendingLimit = 2000;

 protected:
  // The last answer of an action pending event on the calling thread for
  // this receiver (0 when the thread's last answer was for another one).
  u32 ThreadPendingAnswer() const;
  void SetThreadPendingAnswer(u32 answer) const;

 private:
  // Tells this receiver's per-thread answers from those of a receiver
  // that once lived at the same address.
  const u64 serial_;
};

// While alive, the receiver delivers no action events on the constructing
// thread; its flags, and other threads' events, are left as they are.
// Scopes nest. A null receiver is allowed and silences nothing.
class NX_EXPORT NxQuietActions {
 public:
  explicit NxQuietActions(const NxExcept* receiver);
  ~NxQuietActions();
  NxQuietActions(const NxQuietActions&) = delete;
  NxQuietActions& operator=(const NxQuietActions&) = delete;

  // Whether the calling thread holds a scope of receiver.
  static bool Silences(const NxExcept* receiver);

 private:
  const NxExcept* receiver_;
  NxQuietActions* outer_;  // the thread's enclosing scope
};

class NX_EXPORT NxLocalExcept : public NxExcept {
 public:
  explicit NxLocalExcept(NxBase* base) : NxExcept(base) {}
  ~NxLocalExcept() override;

  int ActionStarting() override;
  // 4 again without a call after an answer 4 on this thread (until its
  // next ActionStarting); 0 without a call while the manager's pending
  // rate is 0; else the manager's answer.
  int ActionPending(short progress) override;
  int ActionTerminated() override;
  // Makes t current and calls the watching application's callbacks.
  int Watch(const NxTransaction* t, NxObjectNote* note, NxWatchSpec* spec,
            NxPersClassBuffer* buffer) override;
  int Information(NxInformation& info) override;
  int Broadcast(NxDBBroadcast& broadcast) override;
};

#endif  // NX_INC_NXEXCEPT_H_
