// Object state records: who uses an object right now. Its strongest lock,
// its lock and watch lists, and the object information (clients,
// sub-objects, locks and watches at the level of the asking transaction).
// The storage manager fills them from the object's descriptor; in
// client/server work the server fills them and the reply carries them.
// References to objects are held as references (their base is the
// connection's), not as loaded objects.
//
// Not thread-safe: a record belongs to the call that fills or reads it.
#ifndef NX_INC_NXOBJSTATE_H_
#define NX_INC_NXOBJSTATE_H_

#include <new>

#include "inc/nxerror.h"
#include "inc/nxerrordetails.h"
#include "inc/nxexport.h"
#include "inc/nxlock.h"
#include "inc/nxobjid.h"
#include "inc/nxstring.h"
#include "inc/nxwatch.h"
#include "inc/tools/nxvarray.h"
#include "sys/nxplatform.h"

class NxBase;
class NxLockListEntry;
class NxObjDesc;
class NxTypedStream;
class NxWatchListEntry;

// Type codes; sent on the wire.
#define NxOBJSTAT_MAXLOCK 0x01u
#define NxOBJSTAT_LOCKLISTENT 0x02u
#define NxOBJSTAT_WATCHLISTENT 0x04u
#define NxOBJSTAT_OBJECTINFO 0x40u
#define NxOBJSTAT_LOCKLIST 0x82u
#define NxOBJSTAT_WATCHLIST 0x84u

// The first peer version that carries persistence and user names, watch
// lists and object information.
constexpr u16 NxOBJSTAT_PEER_EXTENDED = 52;

class NX_EXPORT NxObjectState {
 public:
  virtual ~NxObjectState();
  virtual u16 GetType() const = 0;
  // Fills the record from the object's descriptor (the base's fill does
  // nothing).
  virtual int FillWithDataFrom(NxObjDesc* desc, const NxClientId* clientId);
  // The record's stream layout for the stream's peer.
  virtual int Write(NxTypedStream& stream) const = 0;
  virtual int Read(NxTypedStream& stream) = 0;
};

class NX_EXPORT NxObjStateMaxLock : public NxObjectState {
 public:
  NxObjStateMaxLock() = default;
  NxObjStateMaxLock(const NxClientId& id, const NxString& name, u16 m, u8 pers, i16 c,
                    const NxString& user)
      : clientId(id), clientName(name), mode(m), persistent(pers), client(c), userName(user) {}
  u16 GetType() const override { return NxOBJSTAT_MAXLOCK; }
  // The level-0 descriptor's strongest lock (ERR_NX_NO_OBJDESC without a
  // descriptor).
  int FillWithDataFrom(NxObjDesc* desc, const NxClientId* id) override;
  int Write(NxTypedStream& stream) const override;
  int Read(NxTypedStream& stream) override;

  NxClientId clientId;
  NxString clientName;
  u16 mode = 0;
  u8 persistent = 0;
  i16 client = -3;
  NxString userName;
};

class NX_EXPORT NxObjStateLockEntry : public NxObjStateMaxLock {
 public:
  NxObjStateLockEntry() = default;
  NxObjStateLockEntry(const NxClientId& id, const NxString& name, u16 m, u8 pers, i16 c,
                      const NxString& user, NxDepthMode d, u32 n)
      : NxObjStateMaxLock(id, name, m, pers, c, user), depth(d), count(n) {}
  u16 GetType() const override { return NxOBJSTAT_LOCKLISTENT; }
  // Mode, persistence, client, depth and count of the entry; the owner's
  // identity is that of the base's own client: (0, 0) and the base's
  // client name (none without a base).
  void FillWithData(const NxLockListEntry* entry, const NxBase* base);
  int Write(NxTypedStream& stream) const override;
  int Read(NxTypedStream& stream) override;

  NxDepthMode depth = NxFLAT;
  u32 count = 0;
};

class NX_EXPORT NxObjStateWatchEntry : public NxObjectState {
 public:
  u16 GetType() const override { return NxOBJSTAT_WATCHLISTENT; }
  void FillWithData(const NxWatchListEntry* entry, const NxBase* base);
  int Write(NxTypedStream& stream) const override;
  int Read(NxTypedStream& stream) override;

  NxClientId clientId;
  NxString clientName;
  u16 mode = 0;
  NxDepthMode depth = NxFLAT;
  NxRef originid;
  NxRef target;                  // the object on which the watch was set
  NxBase* targetBase = nullptr;  // the base target belongs to; not owned
  u32 count = 0;
};

// A list of owned records of one kind.
template <class T>
class NxObjStateList {
 public:
  NxObjStateList() : list_(sizeof(T*), 4, nullptr) {}
  NxObjStateList(const NxObjStateList& other) : NxObjStateList() { (void)CopyFrom(other); }
  NxObjStateList& operator=(const NxObjStateList&) = delete;
  ~NxObjStateList() { Clear(); }

  // The i-th entry, null out of range.
  T* Get(int i) const {
    T* e = nullptr;
    if (i < 0 || const_cast<NxCList&>(list_).Get(static_cast<u32>(i), &e) < 0) return nullptr;
    return e;
  }
  // Takes the entry; ERR_NX_RANGE (the entry not taken) when the list
  // refuses it.
  int Append(T* entry) {
    return list_.Insert(list_.GetCount(), &entry) < 0 ? ERR_NX_RANGE : 0;
  }
  // Destroys the entries from the last to the first.
  void Clear() {
    for (u32 i = list_.GetCount(); i > 0; --i) delete Get(static_cast<int>(i - 1));
    (void)list_.Clear();
  }
  int GetCount() const { return static_cast<int>(list_.GetCount()); }
  int CopyFrom(const NxObjStateList& other);

 private:
  NxCList list_;
};

template <class T>
int NxObjStateList<T>::CopyFrom(const NxObjStateList& other) {
  for (int i = 0; i < other.GetCount(); ++i) {
    T* copy = new (std::nothrow) T(*other.Get(i));
    if (copy == nullptr) return ERR_NX_MEMORY;
    if (Append(copy) < 0) {
      delete copy;
      return ERR_NX_RANGE;
    }
  }
  return 0;
}

class NX_EXPORT NxObjStateLockList : public NxObjectState {
 public:
  u16 GetType() const override { return NxOBJSTAT_LOCKLIST; }
  // One entry per lock of the level-0 descriptor, in list order.
  int FillWithDataFrom(NxObjDesc* desc, const NxClientId* id) override;
  NxObjStateLockEntry* GetLockEntry(int i) const { return entries.Get(i); }
  int Append(NxObjStateLockEntry* entry) { return entries.Append(entry); }
  void Clear() { entries.Clear(); }
  int Write(NxTypedStream& stream) const override;
  int Read(NxTypedStream& stream) override;

  NxObjStateList<NxObjStateLockEntry> entries;
};

class NX_EXPORT NxObjStateWatchList : public NxObjectState {
 public:
  u16 GetType() const override { return NxOBJSTAT_WATCHLIST; }
  // One entry per watch of the level-0 descriptor, in list order.
  int FillWithDataFrom(NxObjDesc* desc, const NxClientId* id) override;
  NxObjStateWatchEntry* GetWatchEntry(int i) const { return entries.Get(i); }
  int Append(NxObjStateWatchEntry* entry) { return entries.Append(entry); }
  void Clear() { entries.Clear(); }
  // ERR_NXC_NO_SERVICE, nothing written, for peers before version 52.
  int Write(NxTypedStream& stream) const override;
  int Read(NxTypedStream& stream) override;

  NxObjStateList<NxObjStateWatchEntry> entries;
};

class NX_EXPORT NxObjStateObjectInfo : public NxObjectState {
 public:
  struct Client {
    NxClientId id;
    NxString name;
  };

  NxObjStateObjectInfo() = default;
  NxObjStateObjectInfo(const NxObjStateObjectInfo&) = delete;
  NxObjStateObjectInfo& operator=(const NxObjStateObjectInfo&) = delete;
  ~NxObjStateObjectInfo() override;

  u16 GetType() const override { return NxOBJSTAT_OBJECTINFO; }
  // The object's clients, locks and watches, and the sub-objects at the
  // level of the transaction the client id names (level 0 without one).
  int FillWithDataFrom(NxObjDesc* desc, const NxClientId* id) override;
  // The i-th client's name and id: 0, or ERR_NX_RANGE.
  int GetClientName(NxString& name, NxClientId& id, short i) const;
  // ERR_NXC_NO_SERVICE, nothing written, for peers before version 52.
  int Write(NxTypedStream& stream) const override;
  int Read(NxTypedStream& stream) override;
  // Takes the client record.
  int AppendClient(Client* c) { return clients.Append(c); }
  // ERR_NX_ILLEGAL_USE: the record streams its lists itself.
  int WriteLists(NxTypedStream&) const;
  int ReadLists(NxTypedStream&);

  NxRef object;
  NxObjStateList<Client> clients;
  NxObjStateList<NxRef> subObjects;
  NxObjStateLockList locks;
  NxObjStateWatchList watches;
  u16 level = 0;
  u16 storageValue = 0;  // copied from the descriptor
};

// A state record sent at the top level of a reply: by its type code, of
// which 0x01, 0x40, 0x82 and 0x84 are accepted; any other gives
// ERR_NX_ILLEGAL_USE and nothing is written or read.
NX_EXPORT int NxWriteObjectState(NxTypedStream& stream, const NxObjectState& state);
NX_EXPORT int NxReadObjectState(NxTypedStream& stream, NxObjectState& state);

#endif  // NX_INC_NXOBJSTATE_H_
