// Users, individuals and groups as stored objects of every database. An
// individual logs in with a password; a group is a named set of users and
// is itself a user, so it may belong to other groups. Each user holds its
// access rights (nxright.h) and the groups it belongs to; membership is
// kept on both sides (memberOf of the user, members of the group).
//
// The store and delete hooks keep login names and user ids unique among
// all users, give a user stored with id 0 the next free id, let a new
// individual without a group join the default group (id 1), take the user
// out of its groups when it is deleted, and delete every group with the
// last individual. They hold an NxLK_WRITEvWRITE lock on the user extent
// from the pre-hook to the post-hook, so users are made and deleted one at
// a time across all clients of a database.
//
// The password member holds a salted one-way verifier (nxpassword.h),
// never the password. Not thread-safe: a user is used by one thread at a
// time; the membership calls run under the base's share guard.
#ifndef NX_INC_NXUSER_H_
#define NX_INC_NXUSER_H_

#include "inc/nxallset.h"
#include "inc/nxexport.h"
#include "inc/nxgenqry.h"
#include "inc/nxobject.h"
#include "inc/nxobjset.h"
#include "inc/nxondemand.h"
#include "inc/nxondemandset.h"
#include "inc/nxright.h"
#include "inc/nxstring.h"
#include "sys/nxplatform.h"

class NxGroup;
class NxIndividual;
class NxLinkedList;
class NxUser;

// User ids with a meaning of their own.
#define NxUSERID_AUTOMATIC 0
#define NxUSERID_DEFAULT_GROUP 1
#define NxUSERID_ADMINISTRATOR (-1)
#define NxUSERID_ADMINISTRATOR_GROUP (-2)

// The longest clear password, in bytes.
#define NxPASSWORD_MAX_CLEAR_BYTES 1024u

// The extent of NxUser: every user, individual and group of a base.
class NX_EXPORT NxUserAllSet : public NxAllSet {
 public:
  explicit NxUserAllSet(NxBase* base) : NxAllSet(base, nullptr) {}
  const NxClassIdentifier& GetClassIdentifier() const override { return ClassIdentifier; }
  const NxClassIdentifier& GetDescIdentifier() const override;
  static NxClassIdentifier ClassIdentifier;
  using NxObjectSet::Get;
  int Get(NxUser*& out, int pos, NxSeekMode mode, const NxLockSpec* lock = nullptr,
          const NxWatchSpec* watch = nullptr);
};

class NX_EXPORT NxUserOnDemand : public NxOnDemand {
 public:
  NxUserOnDemand() = default;
  explicit NxUserOnDemand(NxBase* base) : NxOnDemand(base) {}
  const NxClassIdentifier& GetClassIdentifier() const override { return ClassIdentifier; }
  const NxClassIdentifier& GetDescIdentifier() const override;
  static NxClassIdentifier ClassIdentifier;
  using NxOnDemand::Get;
  int Get(NxUser*& out, const NxLockSpec* lock = nullptr, const NxWatchSpec* watch = nullptr);
};

class NX_EXPORT NxUserOnDemandCSet : public NxOnDemandSet {
 public:
  NxUserOnDemandCSet(NxBase* base, int expectedNum) : NxOnDemandSet(NxCSET, base, expectedNum) {}
  const NxClassIdentifier& GetClassIdentifier() const override { return ClassIdentifier; }
  const NxClassIdentifier& GetDescIdentifier() const override;
  static NxClassIdentifier ClassIdentifier;
  using NxObjectSet::Get;
  int Get(NxUser*& out, int offset, NxSeekMode mode, const NxLockSpec* lock = nullptr,
          const NxWatchSpec* watch = nullptr);
};

class NX_EXPORT NxGroupOnDemand : public NxUserOnDemand {
 public:
  NxGroupOnDemand() = default;
  explicit NxGroupOnDemand(NxBase* base) : NxUserOnDemand(base) {}
  const NxClassIdentifier& GetClassIdentifier() const override { return ClassIdentifier; }
  const NxClassIdentifier& GetDescIdentifier() const override;
  static NxClassIdentifier ClassIdentifier;
  using NxUserOnDemand::Get;
  int Get(NxGroup*& out, const NxLockSpec* lock = nullptr, const NxWatchSpec* watch = nullptr);
};

class NX_EXPORT NxGroupOnDemandCSet : public NxUserOnDemandCSet {
 public:
  NxGroupOnDemandCSet(NxBase* base, int expectedNum) : NxUserOnDemandCSet(base, expectedNum) {}
  const NxClassIdentifier& GetClassIdentifier() const override { return ClassIdentifier; }
  const NxClassIdentifier& GetDescIdentifier() const override;
  static NxClassIdentifier ClassIdentifier;
  using NxUserOnDemandCSet::Get;
  int Get(NxGroup*& out, int offset, NxSeekMode mode, const NxLockSpec* lock = nullptr,
          const NxWatchSpec* watch = nullptr);
};

// Individuals held by pointer, as a login's search collects them.
class NX_EXPORT NxIndividualIndirectCSet : public NxObjectSet {
 public:
  NxIndividualIndirectCSet(NxBase* base, int expectedNum)
      : NxObjectSet(NxINDIRECT, NxCSET, base, expectedNum, nullptr) {}
  const NxClassIdentifier& GetClassIdentifier() const override { return ClassIdentifier; }
  const NxClassIdentifier& GetDescIdentifier() const override;
  static NxClassIdentifier ClassIdentifier;
  using NxObjectSet::Get;
  int Get(NxIndividual*& out, int offset, NxSeekMode mode, const NxLockSpec* lock = nullptr,
          const NxWatchSpec* watch = nullptr);
};

class NX_EXPORT NxUser : public NxObject {
 public:
  NxUser(const NxString& loginName, short userId, const NxString& realName);
  NxUser(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple);
  ~NxUser() override;
  NxUser(const NxUser&) = delete;
  NxUser& operator=(const NxUser&) = delete;

  NX_OBJECT_CLASS_IDENTITY

  // Checks the user before its record is written: ERR_NX_NOT_ASSIGNED
  // without base or id; ERR_NX_AUTHORIZATION_NOT_ENABLED for any id but -1
  // and -2 while the base has no authorization; then, with the user
  // extent locked, the next free id for id 0 and ERR_NX_USERNAME_NOT_UNIQUE
  // when another user has the login name or the id (the id goes back to
  // 0 and nothing is stored). Also run for a stored user, whose name or id
  // may have changed.
  int PreStore(NxDepthMode depth, const NxLockSpec* lock, const NxWatchSpec* watch,
               void** user) override;
  void PostStore(int result, NxDepthMode depth, const NxLockSpec* lock, const NxWatchSpec* watch,
                 void* user) override;
  // Takes the user out of every group it belongs to, storing each group.
  int PreDelete(NxDepthMode depth, const NxLockSpec* lock, const NxWatchSpec* watch,
                void** user) override;

  // Membership on both sides; nothing is stored. AddToGroup answers 0
  // when the user is a member already; RemoveFromGroup ERR_NX_KEY_NOT_FOUND
  // when it is none.
  int IsInGroup(NxGroup* group);
  int AddToGroup(NxGroup* group);
  int RemoveFromGroup(NxGroup* group);

  // Appends the effective rights of the user to list as NxClientClassRight
  // items: its own first, then those of its groups, depth first in set
  // order, each group walked once however the groups nest: 0 or the first
  // error.
  int AccumulateRights(NxLinkedList* list);

  short userId = 0;             // stored
  NxString loginName;           // stored; a group's name
  NxString realName;            // stored
  NxGroupOnDemandCSet memberOf;  // stored: the groups of the user
  NxRightOnDemandCSet rights;   // stored, depends on the user

 protected:
  // The store checks with the extent the caller holds (or null):
  // ERR_NX_... as PreStore; `made` tells whether the check locked an extent
  // of its own, which it then hands back in `extent`.
  int CheckStore(NxUserAllSet*& extent, bool& made);
};

class NX_EXPORT NxIndividual : public NxUser {
 public:
  // The password is kept as its verifier; an empty one stays empty (and
  // the individual cannot be stored). A password longer than
  // NxPASSWORD_MAX_CLEAR_BYTES or one that cannot be made into a verifier
  // leaves the member empty and is reported by the store
  // (ERR_NX_ILLEGAL_PARAMETER).
  NxIndividual(const NxString& loginName, short userId, const NxString& password,
               const NxString& realName);
  NxIndividual(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple);
  ~NxIndividual() override;

  NX_OBJECT_CLASS_IDENTITY

  // ERR_NX_PASSWORD_EMPTY without a password, before any lock; the user
  // checks; then a new individual without a group joins the default group
  // (ERR_NX_RANGE when there is none), which is stored.
  int PreStore(NxDepthMode depth, const NxLockSpec* lock, const NxWatchSpec* watch,
               void** user) override;
  void PostStore(int result, NxDepthMode depth, const NxLockSpec* lock, const NxWatchSpec* watch,
                 void* user) override;
  // With the last individual every group is deleted too, all in one
  // base-level transaction that the post-hook commits, or aborts when
  // anything failed.
  int PreDelete(NxDepthMode depth, const NxLockSpec* lock, const NxWatchSpec* watch,
                void** user) override;
  void PostDelete(int result, NxDepthMode depth, const NxLockSpec* lock, const NxWatchSpec* watch,
                  void* user) override;

  // Non-zero when given is the clear password the verifier was made from;
  // the stored verifier itself is no password.
  int IsPassword(const NxString& given) const;
  // ERR_NX_WRONG_PASSWORD when a password is kept and old is not it; else
  // the new password's verifier is kept: 0, ERR_NX_ILLEGAL_PARAMETER for a
  // password longer than NxPASSWORD_MAX_CLEAR_BYTES (nothing changed).
  int SetPassword(const NxString& oldPassword, const NxString& newPassword);

  NxString password;  // stored: the verifier ("pbkdf2-sha256$...")

 private:
  int passwordError_ = 0;  // why the constructor kept no verifier
};

class NX_EXPORT NxGroup : public NxUser {
 public:
  NxGroup(const NxString& name, short userId, const NxString& realName);
  NxGroup(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple);
  ~NxGroup() override;

  NX_OBJECT_CLASS_IDENTITY

  int PreDelete(NxDepthMode depth, const NxLockSpec* lock, const NxWatchSpec* watch,
                void** user) override;
  void PostDelete(int result, NxDepthMode depth, const NxLockSpec* lock, const NxWatchSpec* watch,
                  void* user) override;

  int IsMember(NxUser* user);
  // ERR_NX_ALREADY_IN_GROUP when the user is a member already.
  int AddMember(NxUser* user);
  // The find's error when the user is no member.
  int DeleteMember(NxUser* user);

  NxUserOnDemandCSet members;  // stored: the users of the group
};

// Typed queries over the users: each Set... puts a condition on the
// member, each SortBy... makes the member a sort key (first call first).
// The answers are those of NxGenericQuery. Without a class the query is on
// its own class (NxUser, NxIndividual or NxGroup), so an NxIndividualQuery
// run over the user extent finds individuals only.
class NX_EXPORT NxUserQuery : public NxGenericQuery {
 public:
  explicit NxUserQuery(NxBase* base, NxQueryType type = NxINFIX);
  NxUserQuery(NxBase* base, const NxClassId& cid, NxQueryType type = NxINFIX)
      : NxGenericQuery(base, cid, type) {}
  NxUserQuery(NxBase* base, NxMetaTypeHandle* handle, NxQueryType type = NxINFIX)
      : NxGenericQuery(base, handle, type) {}
  int SetuserId(short value, u16 cmpOp = NxCMP_EQ);
  int SortByuserId(NxSortOp op = NxSORT_FORWARD);
  int SetloginName(const NxString& value, u16 cmpOp = NxCMP_EQ);
  int SortByloginName(NxSortOp op = NxSORT_FORWARD);
  int SetrealName(const NxString& value, u16 cmpOp = NxCMP_EQ);
  int SortByrealName(NxSortOp op = NxSORT_FORWARD);
};

class NX_EXPORT NxIndividualQuery : public NxUserQuery {
 public:
  explicit NxIndividualQuery(NxBase* base, NxQueryType type = NxINFIX);
  NxIndividualQuery(NxBase* base, const NxClassId& cid, NxQueryType type = NxINFIX)
      : NxUserQuery(base, cid, type) {}
  NxIndividualQuery(NxBase* base, NxMetaTypeHandle* handle, NxQueryType type = NxINFIX)
      : NxUserQuery(base, handle, type) {}
  // The condition is on the stored member, which holds the password's
  // verifier: a clear password finds no one.
  int Setpassword(const NxString& value, u16 cmpOp = NxCMP_EQ);
  int SortBypassword(NxSortOp op = NxSORT_FORWARD);
};

class NX_EXPORT NxGroupQuery : public NxUserQuery {
 public:
  explicit NxGroupQuery(NxBase* base, NxQueryType type = NxINFIX);
  NxGroupQuery(NxBase* base, const NxClassId& cid, NxQueryType type = NxINFIX)
      : NxUserQuery(base, cid, type) {}
  NxGroupQuery(NxBase* base, NxMetaTypeHandle* handle, NxQueryType type = NxINFIX)
      : NxUserQuery(base, handle, type) {}
  // Groups with `count` members (compared by countCmpOp) that meet the
  // sub-query, which joins this query's chain (and so is not const);
  // ERR_NX_ILLEGAL_PARAMETER for a null query.
  int Setmembers(u32 count, u16 countCmpOp, NxUserQuery* sub);
  // Groups whose members hold the user; ERR_NX_ILLEGAL_PARAMETER for null.
  int Setmembers(u32 count, u16 countCmpOp, const NxUserOnDemand* user);
};

NX_EXPORT void* MakeNxUser(NxBase*, NxObjId*, NxPtr2SurrTuple*&, void*);
NX_EXPORT void* MakeNxIndividual(NxBase*, NxObjId*, NxPtr2SurrTuple*&, void*);
NX_EXPORT void* MakeNxGroup(NxBase*, NxObjId*, NxPtr2SurrTuple*&, void*);

#endif  // NX_INC_NXUSER_H_
