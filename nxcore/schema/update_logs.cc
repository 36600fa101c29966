// The list algorithms of the revision and update logs: merging, removing
// redundant update-log entries, and peeling one branch out of a history.
#include "nxcore/inc/nxupdatelogs.h"

#include <algorithm>

#include "inc/nxdictset.h"

namespace {

// A two-way merge by revision number that needs both lists in ascending order. Revisions 1, 3, 5
// merged with 3, 4 give 1, 3, 4, 5, where the 3 is the second list's entry. A null second list
// counts as empty. The first negative Append result ends the merge and is returned, leaving in
// target what was appended before it.
template <class List>
int Merge(List& first, List* second, List& target) {
  u32 i = 0;
  u32 j = 0;
  const u32 n = first.GetNum();
  const u32 m = second != nullptr ? second->GetNum() : 0;
  int rc = 0;
  while (rc >= 0 && i < n && j < m) {
    const auto* a = first.Element(i);
    const auto* b = second->Element(j);
    if (a->revision == b->revision) {
      rc = target.Append(*b);
      ++i;
      ++j;
    } else if (a->revision > b->revision) {
      rc = target.Append(*b);
      ++j;
    } else {
      rc = target.Append(*a);
      ++i;
    }
  }
  for (; rc >= 0 && i < n; ++i) rc = target.Append(*first.Element(i));
  for (; rc >= 0 && j < m; ++j) rc = target.Append(*second->Element(j));
  return rc;
}

// The default index service may be named or left empty.
bool SameService(const NxString& a, const NxString& b) {
  const NxString defaultName(DEFINDEXNAME);
  const NxString& x = a.IsEmpty() ? defaultName : a;
  const NxString& y = b.IsEmpty() ? defaultName : b;
  return x == y;
}

// A nonzero ignoreRevisions matches entries on class, index name and service alone; with 0 both
// revision numbers must agree as well.
bool SameThing(const NxUpdateLogEntry& e, const NxUpdateLogEntry& p, unsigned short ignoreRevisions) {
  if (e.classid != p.classid || !(e.idxname == p.idxname) || !SameService(e.svname, p.svname)) {
    return false;
  }
  return ignoreRevisions != 0 || (e.revision == p.revision && e.revision_predec == p.revision_predec);
}

}  // namespace

int MergeRevisionLogs(NxRevisionLogs& first, NxRevisionLogs* second, NxRevisionLogs& target) {
  return Merge(first, second, target);
}

int MergeUpdateLogs(NxUpdateLogs& first, NxUpdateLogs* second, NxUpdateLogs& target) {
  return Merge(first, second, target);
}

// Takes entries from the end of the log and compares each with the nearest earlier match, reducing
// the pair to its net effect. The log must be in chronological order, since the position alone
// says which change came later.
int NxUpdateLogs::DeleteDulicate(unsigned short ignoreRevisions) {
  if (GetNum() < 2) return 0;
  u32 i = GetNum() - 1;
  while (i >= 1 && i < GetNum()) {
    NxUpdateLogEntry* e = Element(i);
    bool removed = false;
    // The decrement inside the test lets the unsigned j reach 0 without wrapping. The scan stops
    // after a removal because the indexes and the pointers e and p no longer hold.
    for (u32 j = i; j-- > 0 && !removed;) {
      NxUpdateLogEntry* p = Element(j);
      if (!SameThing(*e, *p, ignoreRevisions)) continue;
      if (e->IsUpdated()) {
        // The insertion covers the update; a later update covers an
        // earlier change.
        (void)Delete(p->IsInserted() ? i : j, 0);
        removed = true;
      } else if (e->IsDeleted()) {
        // A deletion makes an earlier update pointless and cancels an earlier insertion entirely.
        // In the second case i goes first: as i is above j, removing it leaves j valid.
        if (p->IsUpdated()) {
          (void)Delete(j, 0);
          removed = true;
        } else if (p->IsInserted()) {
          (void)Delete(i, 0);
          (void)Delete(j, 0);
          removed = true;
        }
      } else if (e->IsInserted()) {
        if (p->IsDeleted()) {
          // Deleted and then inserted again with everything set is no net change, so both entries
          // go. Otherwise the insertion survives as an update, and attr is written before the
          // removal at j shifts the entry.
          if (e->IsAllSet()) {
            (void)Delete(i, 0);
          } else {
            e->attr = NxUPDLOG_UPDATED;
          }
          (void)Delete(j, 0);
          removed = true;
        } else if (p->IsInserted()) {
          (void)Delete(j, 0);
          removed = true;
        }
      }
    }
    // When only j was removed, e now sits at i - 1 and the decrement below examines it again. If
    // the last two entries cancelled each other, i becomes 0 and the break keeps the decrement
    // from wrapping.
    if (removed) i = std::min(i, GetNum());
    if (i == 0) break;
    --i;
  }
  return 0;
}

// Follows the chain of predecessors from start and drops update entries of side branches. With
// start 1 and revisions 2 on 1, 3 on 1 and 4 on 3, the path is 3, 4, and the update entry for 2 on
// 1 is deleted.
int NxUpdateLogs::PeelBranch(unsigned short start, unsigned short,
                             const NxRevisionLogs& revisions) {
  if (version == 0) return 0;
  u16 current = start;
  u16 changes = 0;
  u32 read = 0;
  int rc = 0;
  const u32 n = revisions.GetNum();
  for (u32 k = 0; k < n;) {
    const NxRevisionLog* r = revisions.Element(k);
    if (r->revision_predec != current || (r->changes & NxREVLOG_BRANCH_IMPORTED) != 0) {
      // Changes of skipped revisions are kept, so an index change among them still triggers the
      // pruning at the next revision taken.
      changes |= r->changes;
      ++k;
      continue;
    }
    // Of several revisions on one predecessor the branch follows the last.
    u32 taken = k;
    for (u32 m = k + 1; m < n; ++m) {
      if (revisions.Element(m)->revision_predec == current) taken = m;
    }
    k = taken + 1;
    const NxRevisionLog* t = revisions.Element(taken);
    changes |= t->changes;
    if ((changes & SAME_DESCS_INDEX_CHANGED) != 0) {
      while (read < GetNum()) {
        const NxUpdateLogEntry* u = Element(read);
        // Entries above the taken revision wait for a later step, which relies on the update log
        // ascending by revision.
        if (u->revision > t->revision) break;
        if (u->revision == t->revision && u->revision_predec == t->revision_predec) {
          ++read;
          continue;
        }
        // Deleting moves the next entry into this position, so read stays where it is.
        rc = Delete(read, 0);
        if (rc < 0) return rc;
      }
      changes = 0;
    }
    current = t->revision;
  }
  return rc;
}
