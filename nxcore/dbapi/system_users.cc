// The stored users, individuals and groups: identities, member layout,
// companions, membership on both sides, passwords and the rights walk.
#include <cstring>
#include <new>
#include <string>
#include <unordered_set>

#include "inc/nxerror.h"
#include "inc/nxright.h"
#include "inc/nxrights.h"
#include "inc/nxuser.h"
#include "inc/tools/nxlinkedlist.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/dbapi/system_class_util.h"
#include "nxcore/inc/nxpassword.h"

// Implements the stored users and their two kinds, individuals and groups. Membership is recorded
// twice, in the user's memberOf and in the group's members: AddToGroup and RemoveFromGroup change
// both sides, AddMember and DeleteMember only the group's. These changes are made in memory, and
// storing the objects is left to the caller. AccumulateRights follows memberOf upwards and lets
// each right merge itself into the login's list. Individuals keep a password verifier instead of
// the clear text, and an error met while constructing one waits in passwordError_ until the store
// hook returns it.
NxClassIdentifier NxUser::ClassIdentifier(0, 79, nullptr);
NxClassIdentifier NxIndividual::ClassIdentifier(0, 75, nullptr);
NxClassIdentifier NxGroup::ClassIdentifier(0, 73, nullptr);
NxClassIdentifier NxUserAllSet::ClassIdentifier(0, 76, nullptr);
NxClassIdentifier NxUserOnDemand::ClassIdentifier(0, 78, nullptr);
NxClassIdentifier NxUserOnDemandCSet::ClassIdentifier(0, 77, nullptr);
NxClassIdentifier NxIndividualIndirectCSet::ClassIdentifier(0, 74, nullptr);
NxClassIdentifier NxGroupOnDemand::ClassIdentifier(0, 72, nullptr);
NxClassIdentifier NxGroupOnDemandCSet::ClassIdentifier(0, 71, nullptr);

namespace {

using nxdbapi::Typed;

// A null id becomes 0xFFFF, which matches none of the classes here, so the NxOffsets methods need
// no null check of their own.
u16 NumberOf(const NxClassIdentifier* id) { return nxdbapi::ClassNumberOf(id); }

// A password's verifier: ERR_NX_ILLEGAL_PARAMETER for one longer than the
// longest clear password.
int VerifierOf(const NxString& password, NxString& stored) {
  const char* text = password.StrGet();
  // An empty password succeeds with an empty verifier; it is the store hook of NxIndividual that
  // refuses it, with ERR_NX_PASSWORD_EMPTY.
  if (text == nullptr || *text == '\0') {
    stored = NxString("");
    return 0;
  }
  // The limit counts bytes, not characters, and a password of exactly that length still passes. On
  // any error the caller's stored string is left untouched.
  if (std::strlen(text) > NxPASSWORD_MAX_CLEAR_BYTES) return ERR_NX_ILLEGAL_PARAMETER;
  std::string verifier;
  const int rc = NxMakePasswordVerifier(password, verifier);
  if (rc < 0) return rc;
  stored = NxString(verifier.c_str());
  return 0;
}

bool HasText(const NxString& text) {
  const char* bytes = text.StrGet();
  return bytes != nullptr && *bytes != '\0';
}

}  // namespace

// ---------------------------------------------------------------------------
// Companions

const NxClassIdentifier& NxUserAllSet::GetDescIdentifier() const { return NxUser::ClassIdentifier; }
int NxUserAllSet::Get(NxUser*& out, int pos, NxSeekMode mode, const NxLockSpec* lock,
                      const NxWatchSpec* watch) {
  NxObject* object = nullptr;
  const int rc = baseGet(&object, pos, mode, lock, watch);
  // Typed gives back an object of another class and reports ERR_NX_TYPE_MISMATCH with out null, so
  // the caller has nothing to release in that case. The other Get methods below follow the same
  // pattern.
  return Typed(rc, object, out);
}

const NxClassIdentifier& NxUserOnDemand::GetDescIdentifier() const {
  return NxUser::ClassIdentifier;
}
int NxUserOnDemand::Get(NxUser*& out, const NxLockSpec* lock, const NxWatchSpec* watch) {
  NxObject* object = nullptr;
  const int rc = NxOnDemand::Get(object, lock, watch, 1);
  return Typed(rc, object, out);
}

const NxClassIdentifier& NxUserOnDemandCSet::GetDescIdentifier() const {
  return NxUser::ClassIdentifier;
}
int NxUserOnDemandCSet::Get(NxUser*& out, int offset, NxSeekMode mode, const NxLockSpec* lock,
                            const NxWatchSpec* watch) {
  NxObject* object = nullptr;
  const int rc = baseGet(&object, offset, mode, lock, watch);
  return Typed(rc, object, out);
}

const NxClassIdentifier& NxGroupOnDemand::GetDescIdentifier() const {
  return NxGroup::ClassIdentifier;
}
int NxGroupOnDemand::Get(NxGroup*& out, const NxLockSpec* lock, const NxWatchSpec* watch) {
  NxObject* object = nullptr;
  const int rc = NxOnDemand::Get(object, lock, watch, 1);
  // The cast asks for a group, so a reference that leads to an individual ends in
  // ERR_NX_TYPE_MISMATCH although both are users.
  return Typed(rc, object, out);
}

const NxClassIdentifier& NxGroupOnDemandCSet::GetDescIdentifier() const {
  return NxGroup::ClassIdentifier;
}
int NxGroupOnDemandCSet::Get(NxGroup*& out, int offset, NxSeekMode mode, const NxLockSpec* lock,
                             const NxWatchSpec* watch) {
  NxObject* object = nullptr;
  const int rc = baseGet(&object, offset, mode, lock, watch);
  return Typed(rc, object, out);
}

const NxClassIdentifier& NxIndividualIndirectCSet::GetDescIdentifier() const {
  return NxIndividual::ClassIdentifier;
}
int NxIndividualIndirectCSet::Get(NxIndividual*& out, int offset, NxSeekMode mode,
                                  const NxLockSpec* lock, const NxWatchSpec* watch) {
  NxObject* object = nullptr;
  const int rc = baseGet(&object, offset, mode, lock, watch);
  return Typed(rc, object, out);
}

// ---------------------------------------------------------------------------
// NxUser

NxUser::NxUser(const NxString& login, short id, const NxString& real)
    : userId(id), loginName(login), realName(real), memberOf(nullptr, 0), rights(nullptr, 0) {}

// Used by the factories for a user that comes from the base: both collections are tied to that
// base at once, while a newly made user starts them with null.
NxUser::NxUser(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple)
    : NxObject(base, id, tuple), memberOf(base, 0), rights(base, 0) {}

NxUser::~NxUser() = default;

const NxClassIdentifier& NxUser::GetClassIdentifier() const { return ClassIdentifier; }

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winvalid-offsetof"
u32 NxUser::NxOffsets(NxClassIdentifier* id, int, int index, void*) {
  // Only the members NxUser itself declares are answered here; the derived classes handle their
  // own number first and pass other ids down.
  if (NumberOf(id) != NumberOf(&ClassIdentifier)) return 0xFFFFFFFFu;
  switch (index) {
    case 0: return static_cast<u32>(offsetof(NxUser, userId));
    case 1: return static_cast<u32>(offsetof(NxUser, loginName));
    case 2: return static_cast<u32>(offsetof(NxUser, realName));
    case 3: return static_cast<u32>(offsetof(NxUser, memberOf));
    case 4: return static_cast<u32>(offsetof(NxUser, rights));
    default: return 0xFFFFFFFFu;
  }
}

u32 NxIndividual::NxOffsets(NxClassIdentifier* id, int x, int index, void* instance) {
  if (NumberOf(id) != NumberOf(&ClassIdentifier)) return NxUser::NxOffsets(id, x, index, instance);
  // password is the only member mapped at this level, so every index but 0 is refused. The
  // inherited members are reached by asking with the class id of NxUser.
  return index == 0 ? static_cast<u32>(offsetof(NxIndividual, password)) : 0xFFFFFFFFu;
}

u32 NxGroup::NxOffsets(NxClassIdentifier* id, int x, int index, void* instance) {
  if (NumberOf(id) != NumberOf(&ClassIdentifier)) return NxUser::NxOffsets(id, x, index, instance);
  return index == 0 ? static_cast<u32>(offsetof(NxGroup, members)) : 0xFFFFFFFFu;
}
#pragma GCC diagnostic pop

// Asks the group's side of the membership; the user's own memberOf is not consulted.
int NxUser::IsInGroup(NxGroup* group) { return group != nullptr ? group->IsMember(this) : 0; }

int NxUser::AddToGroup(NxGroup* group) {
  if (group == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // The guard lives until the method returns and so spans the change to both sides.
  ShareExclusiveChecker guard("NxUser::AddToGroup", GetBase(), GetTransactionResource(), 1, 0);
  // Joining twice is a success that changes nothing, whereas AddMember answers a duplicate with
  // ERR_NX_ALREADY_IN_GROUP.
  if (group->IsMember(this) != 0) return 0;
  int rc = group->AddMember(this);
  if (rc < 0) return rc;
  // Neither side holds a link on the other: the two would keep each other
  // in memory for ever.
  rc = memberOf.Append(group, 0);
  if (rc < 0) (void)group->DeleteMember(this);  // both sides or neither
  // Returns the error of the append, not the outcome of the undo.
  return rc;
}

int NxUser::RemoveFromGroup(NxGroup* group) {
  if (group == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  ShareExclusiveChecker guard("NxUser::RemoveFromGroup", GetBase(), GetTransactionResource(), 1,
                              0);
  // Find also sets the position that memberOf.Delete works on below, as that call names no group.
  // Nothing in between may seek in memberOf. If the group is not found, its error returns before
  // either side has changed.
  int rc = memberOf.Find(group);
  if (rc < 0) return rc;
  rc = group->DeleteMember(this);
  if (rc < 0) return rc;
  return memberOf.Delete(1);
}

namespace {

// Step 1 of the walk: the user's own rights.
int MergeOwnRights(NxUser* user, NxLinkedList* list) {
  for (int pos = 0;; ++pos) {
    NxRight* right = nullptr;
    int rc = user->rights.Get(right, pos, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    // Running past the last position is the normal end of the walk, not an error.
    if (rc == ERR_NX_RANGE) return 0;
    if (rc < 0) return rc;
    if (right == nullptr) continue;
    rc = right->AddToList(list);
    (void)user->rights.Unget(right);
    // Checked only after Unget, so the right is given back on failure too. Any nonzero result ends
    // the walk, not just a negative one.
    if (rc != 0) return rc;
  }
}

// The rights of the user and, depth first, of its groups; a group met a
// second time (groups may nest in a cycle) is passed over.
int MergeRights(NxUser* user, NxLinkedList* list, std::unordered_set<u32>& visited) {
  int rc = MergeOwnRights(user, list);
  if (rc != 0) return rc;
  for (int pos = 0;; ++pos) {
    NxGroup* group = nullptr;
    rc = user->memberOf.Get(group, pos, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    if (rc == ERR_NX_RANGE) return 0;
    if (rc < 0) return rc;
    if (group == nullptr) continue;
    // The id is entered before the descent, which is what ends a cycle. With a user in G1, G1 in
    // G2 and G2 in G1, the walk merges the user, G1 and G2, then meets G1 again, fails to insert
    // it and turns back. A group reached by two paths is likewise merged once.
    if (visited.insert(group->GetObjId().L).second) rc = MergeRights(group, list, visited);
    (void)user->memberOf.Unget(group);
    if (rc != 0) return rc;
  }
}

}  // namespace

int NxUser::AccumulateRights(NxLinkedList* list) {
  if (list == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // The starting user counts as visited, so a group that contains itself through others is not
  // merged a second time. When the walk fails, the list keeps what was merged up to then.
  std::unordered_set<u32> visited{GetObjId().L};
  return MergeRights(this, list, visited);
}

// ---------------------------------------------------------------------------
// NxIndividual

NxIndividual::NxIndividual(const NxString& login, short id, const NxString& clear,
                           const NxString& real)
    : NxUser(login, id, real) {
  // A constructor cannot return an error, so it is kept for NxIndividual::PreStore, which refuses
  // the store with it.
  passwordError_ = VerifierOf(clear, password);
}

NxIndividual::NxIndividual(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple)
    : NxUser(base, id, tuple) {}

NxIndividual::~NxIndividual() = default;

const NxClassIdentifier& NxIndividual::GetClassIdentifier() const { return ClassIdentifier; }

int NxIndividual::IsPassword(const NxString& given) const {
  const char* stored = password.StrGet();
  // Without a stored verifier no password matches, not even an empty one.
  if (stored == nullptr || *stored == '\0') return 0;
  // Only a result of 0 counts as a match; an error from the check reads as a wrong password.
  return NxCheckPassword(given, std::string(stored)) == 0 ? 1 : 0;
}

int NxIndividual::SetPassword(const NxString& oldPassword, const NxString& newPassword) {
  // The old password is asked for only when one is set, so a first password can be given with any
  // oldPassword.
  if (HasText(password) && IsPassword(oldPassword) == 0) return ERR_NX_WRONG_PASSWORD;
  // The verifier is built aside, so a refused new password leaves the current one in force.
  NxString made;
  const int rc = VerifierOf(newPassword, made);
  if (rc < 0) return rc;
  password = made;
  // A valid new password also clears an error left by the constructor, after which the individual
  // can be stored.
  passwordError_ = 0;
  return 0;
}

// ---------------------------------------------------------------------------
// NxGroup

NxGroup::NxGroup(const NxString& name, short id, const NxString& real)
    : NxUser(name, id, real), members(nullptr, 0) {}

NxGroup::NxGroup(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple)
    : NxUser(base, id, tuple), members(base, 0) {}

NxGroup::~NxGroup() = default;

const NxClassIdentifier& NxGroup::GetClassIdentifier() const { return ClassIdentifier; }

int NxGroup::IsMember(NxUser* user) {
  // A user without an object id is never a member, and the collection is not searched for it.
  if (user == nullptr || user->GetObjId().IsNull()) return 0;
  return members.Find(user) >= 0 ? 1 : 0;
}

int NxGroup::AddMember(NxUser* user) {
  if (user == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (IsMember(user) != 0) return ERR_NX_ALREADY_IN_GROUP;
  // Fills the group's side only; NxUser::AddToGroup is the call that keeps memberOf in step.
  return members.Append(user, 0);
}

int NxGroup::DeleteMember(NxUser* user) {
  if (user == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  ShareExclusiveChecker guard("NxGroup::DeleteMember", GetBase(), GetTransactionResource(), 1, 0);
  // Find sets the position for the Delete that follows, and its error is the answer for a user who
  // is not a member. The user's memberOf stays as it is, which both RemoveFromGroup and the delete
  // hook of NxUser count on while they work through it.
  const int rc = members.Find(user);
  if (rc < 0) return rc;
  return members.Delete(1);
}

void* MakeNxUser(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple, void*) {
  // As with the rights, a failed allocation yields null rather than an exception.
  return new (std::nothrow) NxUser(base, id, tuple);
}
void* MakeNxIndividual(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple, void*) {
  return new (std::nothrow) NxIndividual(base, id, tuple);
}
void* MakeNxGroup(NxBase* base, NxObjId* id, NxPtr2SurrTuple*& tuple, void*) {
  return new (std::nothrow) NxGroup(base, id, tuple);
}
