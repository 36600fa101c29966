// The login's look-up over the users a database stores: individuals (or
// groups) by their exact login name, queried over the user extent, with
// the individual's verifier and effective rights, or the group's members.
#include <atomic>
#include <memory>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxrights.h"
#include "inc/nxuser.h"
#include "nxcore/dbapi/user_extent_query.h"
#include "inc/tools/nxlinkedlist.h"
#include "nxcore/inc/nxuserlookup.h"

namespace {

// The rights of the user as the login hands them to the buckets.
int RightsOf(NxUser* user, NxUserEntry& entry) {
  NxLinkedList list;
  const int rc = user->AccumulateRights(&list);
  while (NxLinkedListItem* item = list.RemoveFirst()) {
    // Only class rights are ever put into the list.
    entry.rights.emplace_back(static_cast<NxClientClassRight*>(item));
  }
  return rc;
}

int MembersOf(NxGroup* group, NxUserEntry& entry) {
  for (int pos = 0;; ++pos) {
    NxUser* member = nullptr;
    const int rc = group->members.Get(member, pos, NxSTART, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    if (rc == ERR_NX_RANGE) return 0;
    if (rc < 0) return rc;
    if (member == nullptr) continue;
    entry.members.push_back(NxUserMember{static_cast<u16>(member->userId), member->loginName});
    (void)group->members.Unget(member);
  }
}

int FindStoredUsers(NxBase* base, NxUserKind kind, const NxString& loginName,
                    std::vector<NxUserEntry>& found) {
  if (base == nullptr) return ERR_NX_NOT_ASSIGNED;
  std::unique_ptr<NxUserQuery> query;
  if (kind == NxUSER_KIND_GROUP) {
    query = std::make_unique<NxGroupQuery>(base);
  } else {
    query = std::make_unique<NxIndividualQuery>(base);
  }
  // Exact characters: a "*" or "?" in a name matches only itself.
  int rc = query->SetloginName(loginName, NxCMP_EQ | NxCMP_IGNOREWILDCARDS);
  if (rc < 0) return rc;
  NxUserAllSet extent(base);
  std::vector<NxRef> refs;
  rc = NxQueryUsers(extent, *query, refs);
  if (rc < 0) return rc;
  for (const NxRef& ref : refs) {
    NxUser* user = nullptr;
    rc = NxLoadUser(base, ref, user);
    if (rc == ERR_NX_ILLEGAL_PARAMETER) continue;
    if (rc < 0) return rc;
    NxUserEntry entry;
    entry.loginName = user->loginName;
    entry.name = user->loginName;
    entry.number = static_cast<u16>(user->userId);
    if (auto* individual = dynamic_cast<NxIndividual*>(user)) {
      const char* verifier = individual->password.StrGet();
      entry.verifier = verifier != nullptr ? verifier : "";
      rc = RightsOf(user, entry);
    } else if (auto* group = dynamic_cast<NxGroup*>(user)) {
      rc = MembersOf(group, entry);
    }
    (void)user->Forget();
    if (rc < 0) return rc;
    found.push_back(std::move(entry));
  }
  return 0;
}

}  // namespace

void NxInstallStoredUserLookup() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  NxUserLookup previous = NxSetUserLookup(&FindStoredUsers);
  // A look-up installed before (a test's) stays.
  if (previous) (void)NxSetUserLookup(std::move(previous));
}
