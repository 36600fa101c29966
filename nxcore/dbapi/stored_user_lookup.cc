// The login's look-up over the users a database stores: individuals (or
// groups) by their exact login name, walked in the user extent, with the
// individual's verifier and effective rights, or the group's members.
#include <atomic>
#include <cstring>
#include <memory>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxrights.h"
#include "inc/nxuser.h"
#include "inc/tools/nxlinkedlist.h"
#include "nxcore/inc/nxuserlookup.h"

namespace {

bool SameName(const NxString& a, const NxString& b) {
  const char* x = a.StrGet();
  const char* y = b.StrGet();
  // Exact characters: a "*" or "?" in a name matches only itself.
  return std::strcmp(x != nullptr ? x : "", y != nullptr ? y : "") == 0;
}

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
  NxUserAllSet extent(base);
  for (NxSeekMode mode = NxSTART;; mode = NxCURRENT) {
    NxUser* user = nullptr;
    int rc = extent.Get(user, mode == NxSTART ? 0 : 1, mode, NxNIL_LOCKSPEC, NxNIL_WATCHSPEC);
    if (rc == ERR_NX_RANGE) return 0;
    if (rc < 0) return rc;
    if (user == nullptr) continue;
    auto* individual = dynamic_cast<NxIndividual*>(user);
    auto* group = dynamic_cast<NxGroup*>(user);
    const bool wanted = kind == NxUSER_KIND_GROUP ? group != nullptr : individual != nullptr;
    if (wanted && SameName(user->loginName, loginName)) {
      NxUserEntry entry;
      entry.loginName = user->loginName;
      entry.name = user->loginName;
      entry.number = static_cast<u16>(user->userId);
      if (individual != nullptr) {
        const char* verifier = individual->password.StrGet();
        entry.verifier = verifier != nullptr ? verifier : "";
        rc = RightsOf(user, entry);
      } else {
        rc = MembersOf(group, entry);
      }
      if (rc >= 0) found.push_back(std::move(entry));
    }
    (void)extent.Unget(user);
    if (rc < 0) return rc;
  }
}

}  // namespace

void NxInstallStoredUserLookup() {
  static std::atomic<bool> installed{false};
  if (installed.exchange(true)) return;
  NxUserLookup previous = NxSetUserLookup(&FindStoredUsers);
  // A look-up installed before (a test's) stays.
  if (previous) (void)NxSetUserLookup(std::move(previous));
}
