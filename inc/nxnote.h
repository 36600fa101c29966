// The notes that events carry to the application: NxObjectNote for
// watches, NxInformation and NxDBBroadcast for messages (NxVersionInfo,
// the conversion note, has its own header). Each note class has an ID.
//
// The objects of an object note are held as references with their base;
// they become on-demand references once those exist.
//
// Not thread-safe: plain values, made for one delivery.
#ifndef NX_INC_NXNOTE_H_
#define NX_INC_NXNOTE_H_

#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "inc/nxstring.h"
#include "inc/nxwatch.h"
#include "sys/nxplatform.h"

class NxBase;
class NxClientId;
class NxTransaction;

class NX_EXPORT NxNote {
 public:
  NxNote() = default;
  NxNote(const NxNote&) = default;
  NxNote& operator=(const NxNote&) = default;
  virtual ~NxNote();
  virtual u16 GetID() const = 0;
};

class NX_EXPORT NxObjectNote : public NxNote {
 public:
  static constexpr u16 ID = 1;
  NxObjectNote() = default;
  // An in-process note: no trigger.
  NxObjectNote(const NxRef& objectRef, const NxRef& targetRef, u16 noteKind, NxDepthMode noteDepth,
               u16 noteLockMode, NxBase* noteBase = nullptr)
      : object(objectRef), target(targetRef), kind(noteKind), depth(noteDepth),
        lockMode(noteLockMode), base(noteBase) {}
  u16 GetID() const override { return ID; }

  // ERR_NX_ILLEGAL_USE without a trigger, ERR_NXC_PROTOCOL_VERSION when
  // the sender gave no transaction id; else 1 when the base's own client
  // has the trigger's process id, 0 when not.
  int TriggeredBySameClient() const;
  // As above; then 1 when the transaction (null: the base's current one)
  // is the trigger's transaction.
  int TriggeredBySameTransaction(NxTransaction* t) const;

  NxRef object;  // the object
  NxRef target;  // the object on which the watch was set
  u16 kind = 0;  // the watch event; NxWATCH_UPDATE for an update
  NxDepthMode depth = NxFLAT;
  u16 lockMode = 0;
  // The client that caused the event; null for in-process events. Not
  // owned.
  const NxClientId* trigger = nullptr;
  NxBase* base = nullptr;  // where the references resolve
};

class NX_EXPORT NxInformation : public NxNote {
 public:
  static constexpr u16 ID = 2;
  NxInformation() = default;
  u16 GetID() const override { return ID; }

  NxString message;
  NxString argument;
  i32 code = 0;
  void* reserved = nullptr;
};

// Bits of NxDBBroadcast::flags.
#define NxBROADCAST_APPLY 0x1u       // apply `action` at the receiver
#define NxBROADCAST_NOT_LOCAL 0x2u   // not delivered locally
#define NxBROADCAST_TO_BASE 0x4u     // to the base's exception manager
#define NxBROADCAST_PER_TRANSACTION 0x8u  // once for every transaction of the base
// Actions of a broadcast.
#define NxBROADCAST_RECONNECT 1u  // reconnect to the server named in `argument`

class NX_EXPORT NxDBBroadcast : public NxInformation {
 public:
  static constexpr u16 ID = 4;
  NxDBBroadcast(u32 broadcastFlags, u32 broadcastAction)
      : flags(broadcastFlags), action(broadcastAction) {}
  u16 GetID() const override { return ID; }

  NxString origin;
  u32 flags;
  u32 action;
};

#endif  // NX_INC_NXNOTE_H_
