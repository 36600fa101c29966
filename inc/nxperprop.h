// Persistent properties: stored facts about an object that outlive the
// transaction that made them. Each names its object in `obj`:
//   NxPersistentLock    a lock kept beyond the transaction (restored when
//                       the object is loaded);
//   NxCheckOutProperty  a check-out into a workspace, guarding itself with
//                       a persistent lock that goes with it when deleted;
//   NxDeletedProperty   a marker left for a deleted object.
// Two bits of the object's record header (nxproperties.h) tell whether a
// persistent lock and a check-out property are stored for it. A database
// from which workspaces were made also stores one NxPersistentWorkspace
// per workspace.
//
// The companions are the extents, references and queries of these
// classes. Not thread-safe: a property is used by the thread that loaded
// it.
#ifndef NX_INC_NXPERPROP_H_
#define NX_INC_NXPERPROP_H_

#include <functional>
#include <vector>

#include "inc/nxallset.h"
#include "inc/nxdatime.h"
#include "inc/nxexport.h"
#include "inc/nxgenqry.h"
#include "inc/nxobject.h"
#include "inc/nxobjset.h"
#include "inc/nxondemand.h"
#include "inc/nxondemandset.h"
#include "inc/nxstring.h"
#include "sys/nxplatform.h"

class NxPersistentLock;

// Abstract: no instance is made for a stored record of this class.
class NX_EXPORT NxPersistentProperty : public NxObject {
 public:
  explicit NxPersistentProperty(NxRef& object);
  NxPersistentProperty(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple)
      : NxObject(base, id, tuple) {}
  ~NxPersistentProperty() override;
  NxPersistentProperty(const NxPersistentProperty&) = delete;
  NxPersistentProperty& operator=(const NxPersistentProperty&) = delete;

  NX_OBJECT_CLASS_IDENTITY

  NxRef GetObjRef() const { return obj; }
  // A reference to the object, bound to the property's own base.
  NxOnDemand Obj() const;

  NxRef obj;  // stored: the object the property belongs to
};

class NX_EXPORT NxPersistentLock : public NxPersistentProperty {
 public:
  // A lock on the object itself: origin = obj, depth NxFLAT.
  NxPersistentLock(NxRef& object, unsigned short lockMode, const NxString& user, short id,
                   const NxString& client);
  // A lock reached from another object at a depth.
  NxPersistentLock(NxRef& object, unsigned short lockMode, NxDepthMode lockDepth,
                   NxRef& lockOrigin, const NxString& user, short id, const NxString& client);
  NxPersistentLock(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple)
      : NxPersistentProperty(base, id, tuple) {}
  ~NxPersistentLock() override;

  NX_OBJECT_CLASS_IDENTITY

  u16 mode = 0;        // stored: the lock mode
  i16 userId = 0;      // stored
  NxString userName;   // stored
  NxString clientName;  // stored
  NxRef origin;        // stored: the object the lock was requested on
  u16 depth = 0;       // stored: an NxDepthMode
};

class NX_EXPORT NxCheckOutProperty : public NxPersistentProperty {
 public:
  // Takes a link on the lock when one is given; the destructor gives it
  // back.
  NxCheckOutProperty(NxRef& object, NxDateTime& workspace, const NxString& user,
                     NxPersistentLock* lock);
  // A loaded property starts without a lock in memory.
  NxCheckOutProperty(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple)
      : NxPersistentProperty(base, id, tuple) {}
  ~NxCheckOutProperty() override;

  NX_OBJECT_CLASS_IDENTITY

  // The lock with a further link the caller gives back (UngetPersLock),
  // null when there is none: 0.
  int GetPersLock(NxPersistentLock*& lock);
  // Gives one link of the lock back: 0.
  int UngetPersLock();

  NxDateTime workspaceId;  // stored: the workspace that holds the copy
  NxString userName;       // stored
  NxPersistentLock* pPersLock = nullptr;  // stored, depends on the property (one link)
};

class NX_EXPORT NxDeletedProperty : public NxPersistentProperty {
 public:
  explicit NxDeletedProperty(NxRef& object) : NxPersistentProperty(object) {}
  NxDeletedProperty(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple)
      : NxPersistentProperty(base, id, tuple) {}
  ~NxDeletedProperty() override;

  NX_OBJECT_CLASS_IDENTITY
};

class NX_EXPORT NxPersistentWorkspace : public NxObject {
 public:
  NxPersistentWorkspace(NxDateTime& id, const NxString& name, const NxString& server,
                        const NxString& creator);
  NxPersistentWorkspace(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple)
      : NxObject(base, id, tuple) {}
  ~NxPersistentWorkspace() override;
  NxPersistentWorkspace(const NxPersistentWorkspace&) = delete;
  NxPersistentWorkspace& operator=(const NxPersistentWorkspace&) = delete;

  NX_OBJECT_CLASS_IDENTITY

  NxDateTime workspaceId;    // stored
  NxString workspaceName;    // stored
  NxString workspaceServer;  // stored
  NxString creatorName;      // stored
};

// ---- References and sets --------------------------------------------------

class NX_EXPORT NxPersistentPropertyOnDemand : public NxOnDemand {
 public:
  NxPersistentPropertyOnDemand() = default;
  explicit NxPersistentPropertyOnDemand(NxBase* base) : NxOnDemand(base) {}
  const NxClassIdentifier& GetClassIdentifier() const override { return ClassIdentifier; }
  const NxClassIdentifier& GetDescIdentifier() const override;
  static NxClassIdentifier ClassIdentifier;
  using NxOnDemand::Get;
  int Get(NxPersistentProperty*& out, const NxLockSpec* lock = nullptr,
          const NxWatchSpec* watch = nullptr);
};

class NX_EXPORT NxPersistentPropertyOnDemandLSet : public NxOnDemandSet {
 public:
  NxPersistentPropertyOnDemandLSet(NxBase* base, int expectedNum)
      : NxOnDemandSet(NxLSET, base, expectedNum) {}
  const NxClassIdentifier& GetClassIdentifier() const override { return ClassIdentifier; }
  const NxClassIdentifier& GetDescIdentifier() const override;
  static NxClassIdentifier ClassIdentifier;
  using NxObjectSet::Get;
  int Get(NxPersistentProperty*& out, int offset, NxSeekMode mode,
          const NxLockSpec* lock = nullptr, const NxWatchSpec* watch = nullptr);
  int Get(NxPersistentPropertyOnDemand& out, int offset, NxSeekMode mode,
          const NxLockSpec* lock = nullptr, const NxWatchSpec* watch = nullptr);
};

// The extents: each typed Get answers ERR_NX_TYPE_MISMATCH (the object
// given back) for an object of another class.
#define NX_PROPERTY_ALLSET(SET, ELEMENT)                                                  \
  class NX_EXPORT SET : public NxAllSet {                                                \
   public:                                                                               \
    explicit SET(NxBase* base) : NxAllSet(base, nullptr) {}                              \
    const NxClassIdentifier& GetClassIdentifier() const override { return ClassIdentifier; } \
    const NxClassIdentifier& GetDescIdentifier() const override;                         \
    static NxClassIdentifier ClassIdentifier;                                            \
    using NxObjectSet::Get;                                                              \
    int Get(ELEMENT*& out, int pos, NxSeekMode mode, const NxLockSpec* lock = nullptr,   \
            const NxWatchSpec* watch = nullptr);                                         \
  };

NX_PROPERTY_ALLSET(NxPersistentLockAllSet, NxPersistentLock)
NX_PROPERTY_ALLSET(NxCheckOutPropertyAllSet, NxCheckOutProperty)
NX_PROPERTY_ALLSET(NxDeletedPropertyAllSet, NxDeletedProperty)
NX_PROPERTY_ALLSET(NxPersistentWorkspaceAllSet, NxPersistentWorkspace)
#undef NX_PROPERTY_ALLSET

class NX_EXPORT NxPersistentWorkspaceIndirectCSet : public NxObjectSet {
 public:
  NxPersistentWorkspaceIndirectCSet(NxBase* base, int expectedNum)
      : NxObjectSet(NxINDIRECT, NxCSET, base, expectedNum, nullptr) {}
  const NxClassIdentifier& GetClassIdentifier() const override { return ClassIdentifier; }
  const NxClassIdentifier& GetDescIdentifier() const override;
  static NxClassIdentifier ClassIdentifier;
  using NxObjectSet::Get;
  int Get(NxPersistentWorkspace*& out, int offset, NxSeekMode mode,
          const NxLockSpec* lock = nullptr, const NxWatchSpec* watch = nullptr);
};

// ---- Queries ----------------------------------------------------------------
// Each Set puts a condition on a member of the class, each SortBy makes it
// the sort member; the results are those of NxGenericQuery.

class NX_EXPORT NxPersistentPropertyQuery : public NxGenericQuery {
 public:
  NxPersistentPropertyQuery(NxBase* base, const NxClassId& cid, NxQueryType type = NxINFIX)
      : NxGenericQuery(base, cid, type) {}
  explicit NxPersistentPropertyQuery(NxBase* base, NxQueryType type = NxINFIX);
  NxPersistentPropertyQuery(NxBase* base, NxMetaTypeHandle* handle, NxQueryType type = NxINFIX)
      : NxGenericQuery(base, handle, type) {}
  int Setobj(const NxRef& ref);
  int Setobj(const NxOnDemand* ref);
  int Setobj(const NxObject* object);
};

class NX_EXPORT NxPersistentLockQuery : public NxPersistentPropertyQuery {
 public:
  NxPersistentLockQuery(NxBase* base, const NxClassId& cid, NxQueryType type = NxINFIX)
      : NxPersistentPropertyQuery(base, cid, type) {}
  explicit NxPersistentLockQuery(NxBase* base, NxQueryType type = NxINFIX);
  NxPersistentLockQuery(NxBase* base, NxMetaTypeHandle* handle, NxQueryType type = NxINFIX)
      : NxPersistentPropertyQuery(base, handle, type) {}
  int Setmode(u16 value, u16 cmpOp = NxCMP_EQ);
  int SortBymode(NxSortOp op = NxSORT_FORWARD);
  int SetuserId(short value, u16 cmpOp = NxCMP_EQ);
  int SortByuserId(NxSortOp op = NxSORT_FORWARD);
  int SetuserName(const NxString& value, u16 cmpOp = NxCMP_EQ);
  int SortByuserName(NxSortOp op = NxSORT_FORWARD);
  int SetclientName(const NxString& value, u16 cmpOp = NxCMP_EQ);
  int SortByclientName(NxSortOp op = NxSORT_FORWARD);
  int Setorigin(const NxRef& ref);
  int Setorigin(const NxOnDemand* ref);
  int Setorigin(const NxObject* object);
  int Setdepth(u16 value, u16 cmpOp = NxCMP_EQ);
  int SortBydepth(NxSortOp op = NxSORT_FORWARD);
};

class NX_EXPORT NxCheckOutPropertyQuery : public NxPersistentPropertyQuery {
 public:
  NxCheckOutPropertyQuery(NxBase* base, const NxClassId& cid, NxQueryType type = NxINFIX)
      : NxPersistentPropertyQuery(base, cid, type) {}
  explicit NxCheckOutPropertyQuery(NxBase* base, NxQueryType type = NxINFIX);
  NxCheckOutPropertyQuery(NxBase* base, NxMetaTypeHandle* handle, NxQueryType type = NxINFIX)
      : NxPersistentPropertyQuery(base, handle, type) {}
  int SetworkspaceId(const NxDateTime& value, u16 cmpOp = NxCMP_EQ);
  int SortByworkspaceId(NxSortOp op = NxSORT_FORWARD);
  int SetuserName(const NxString& value, u16 cmpOp = NxCMP_EQ);
  int SortByuserName(NxSortOp op = NxSORT_FORWARD);
  // The property whose lock is that lock object.
  int SetpPersLock(const NxPersistentLock* lock);
  // The properties whose lock the sub-query selects.
  int SetpPersLock(const NxPersistentLockQuery* sub);
};

class NX_EXPORT NxDeletedPropertyQuery : public NxPersistentPropertyQuery {
 public:
  NxDeletedPropertyQuery(NxBase* base, const NxClassId& cid, NxQueryType type = NxINFIX)
      : NxPersistentPropertyQuery(base, cid, type) {}
  explicit NxDeletedPropertyQuery(NxBase* base, NxQueryType type = NxINFIX);
  NxDeletedPropertyQuery(NxBase* base, NxMetaTypeHandle* handle, NxQueryType type = NxINFIX)
      : NxPersistentPropertyQuery(base, handle, type) {}
};

class NX_EXPORT NxPersistentWorkspaceQuery : public NxGenericQuery {
 public:
  NxPersistentWorkspaceQuery(NxBase* base, const NxClassId& cid, NxQueryType type = NxINFIX)
      : NxGenericQuery(base, cid, type) {}
  explicit NxPersistentWorkspaceQuery(NxBase* base, NxQueryType type = NxINFIX);
  NxPersistentWorkspaceQuery(NxBase* base, NxMetaTypeHandle* handle, NxQueryType type = NxINFIX)
      : NxGenericQuery(base, handle, type) {}
  int SetworkspaceId(const NxDateTime& value, u16 cmpOp = NxCMP_EQ);
  int SortByworkspaceId(NxSortOp op = NxSORT_FORWARD);
  int SetworkspaceName(const NxString& value, u16 cmpOp = NxCMP_EQ);
  int SortByworkspaceName(NxSortOp op = NxSORT_FORWARD);
  int SetworkspaceServer(const NxString& value, u16 cmpOp = NxCMP_EQ);
  int SortByworkspaceServer(NxSortOp op = NxSORT_FORWARD);
  int SetcreatorName(const NxString& value, u16 cmpOp = NxCMP_EQ);
  int SortBycreatorName(NxSortOp op = NxSORT_FORWARD);
};

// ---- Lookups over the extents -----------------------------------------------

// The stored properties of the extent's class (and its subclasses) whose
// member `member` ("obj" or, for locks, "origin") equals ref, loaded with
// one link each that NxReleaseProperties gives back. Reads answer
// ERR_NX_RANGE at the end of the extent, which is no error here.
NX_EXPORT int NxFindProperties(NxAllSet& extent, const NxRef& ref, bool byOrigin,
                               std::vector<NxPersistentProperty*>& found);
// The same properties found by a query over the extent (a condition on
// "obj", or on "origin" for locks) in place of a walk: the query's answer,
// or the first load's error. A positive warning of the query (an object
// it could not read, left out) is answered with the properties found.
NX_EXPORT int NxQueryProperties(NxAllSet& extent, const NxRef& ref, bool byOrigin,
                                std::vector<NxPersistentProperty*>& found);
// Walks the extent from its start and hands each object with the
// extent's link to visit, which gives the link back or keeps it. The walk
// ends at the extent's end (0), at a read error, or with visit's first
// non-zero answer.
NX_EXPORT int NxWalkExtent(NxAllSet& extent, const std::function<int(NxObject*)>& visit);
NX_EXPORT void NxReleaseProperties(std::vector<NxPersistentProperty*>& found);

// Make functions of the class factories; MakeNxPersistentProperty makes
// nothing, the class being abstract.
NX_EXPORT void* MakeNxPersistentProperty(NxBase*, NxObjId*, NxPtr2SurrTuple*&, void*);
NX_EXPORT void* MakeNxPersistentLock(NxBase*, NxObjId*, NxPtr2SurrTuple*&, void*);
NX_EXPORT void* MakeNxCheckOutProperty(NxBase*, NxObjId*, NxPtr2SurrTuple*&, void*);
NX_EXPORT void* MakeNxDeletedProperty(NxBase*, NxObjId*, NxPtr2SurrTuple*&, void*);
NX_EXPORT void* MakeNxPersistentWorkspace(NxBase*, NxObjId*, NxPtr2SurrTuple*&, void*);

#endif  // NX_INC_NXPERPROP_H_
