// The bases a database handle opens itself to resolve references into other
// databases, and the directory ids under which it knows them.
#include <cstring>
#include <new>

#include "inc/nxbase.h"
#include "inc/nxbasedirectory.h"
#include "inc/nxerror.h"
#include "inc/nxobjspace.h"
#include "inc/nxroot.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtransres.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxcheckers.h"
#include "nxcore/dbapi/base_children.h"

namespace {

// Every kind of base can be a child.
constexpr int kAnyKind = NxKindDatabase | NxKindDictionary | NxKindWorkspace | NxKindMasterDict;

bool SameText(const NxString& a, const NxString& b) {
  return std::strcmp(a.StrGet(), b.StrGet()) == 0;
}

// Whether no transaction resource of the base holds objects.
bool HoldsNoObjects(NxBase* base) {
  NxTransactionResource* resource = nullptr;
  for (int i = 0; base->GetTransactionResource(resource, i) == 0 && resource != nullptr; ++i) {
    NxObjectSpace* space = resource->GetObjectSpace();
    if (space != nullptr && space->GetNum() != 0) return false;
  }
  return true;
}

}  // namespace

namespace nxdbapi {

// The walks that use it hold the base's writer side, and only its holders
// drop entries; AddChild may append meanwhile.
NxBaseListItem* ChildAfter(const NxBase* base, NxBaseList* const& list, NxBaseListItem* item,
                           bool drop) {
  CSChecker lists("NxBase::ChildAfter", NxCS_NX_BASE_LISTS, base);
  if (list == nullptr) return nullptr;
  if (item == nullptr) return list->GetFirst();
  NxBaseListItem* next = NxBaseList::GetNext(item);
  if (drop) (void)list->Delete(item->base);
  return next;
}

void DropChild(const NxBase* base, NxBaseList* const& list, NxBase* child) {
  CSChecker lists("NxBase::DropChild", NxCS_NX_BASE_LISTS, base);
  if (list != nullptr && child != nullptr) (void)list->Delete(child);  // absent: nothing to drop
}

}  // namespace nxdbapi

using nxdbapi::ChildAfter;

// The children list is read and changed under the base's list section:
// GetBase adds a child after leaving the reader side (and callers such as
// the master dictionary call it while holding the reader side, so the
// writer side cannot be taken there), while other threads search it.
int NxBase::GetBaseSearch(const NxString& server, const NxString& name, NxBase*& base) {
  base = nullptr;
  CSChecker lists("NxBase::GetBaseSearch", NxCS_NX_BASE_LISTS, this);
  if (children_ == nullptr) return ERR_NX_RANGE;
  return children_->Search(server, name, kAnyKind, &base, nullptr, nullptr);
}

int NxBase::GetBaseFromAdmin(const NxString& server, const NxString& name, NxBase*& base) {
  base = nullptr;
  if (pNIXO == nullptr) return ERR_NX_NOT_INITIALIZED;
  // A failed open hands back no base.
  return pNIXO->GetBase(server, name, openDictWithFactory_, base, openMode_, nullptr);
}

NxBase* NxBase::GetBase(NxString server, NxString name, int& answer) {
  answer = 0;
  if (pNIXO == nullptr) return nullptr;
  NxBase* base = nullptr;
  {
    MTXChecker guard("NxBase::GetBase1", NxMTX_SHARED, this);
    if (GetBaseSearch(server, name, base) == 0 && base != nullptr) return base;
  }
  answer = 1;
  while (answer == 1) {
    int rc = GetBaseFromAdmin(server, name, base);
    if (rc >= 0) {
      answer = 0;
      if (rc == 1) {
        rc = AddChild(base);
        if (rc < 0 && rc != ERR_NX_DUPLICATE_ENTRY) {
          (void)pNIXO->UngetBase(base);
          return nullptr;
        }
      } else {
        // Open elsewhere already: its user keeps it; this base holds no link.
        (void)pNIXO->UngetBase(base);
      }
      return base;
    }
    const NxString oldServer = server;
    const NxString oldName = name;
    answer = pNIXO->RepairLinkFunction != nullptr ? pNIXO->RepairLinkFunction(server, name, rc)
                                                  : NxRoot::RepairLink(server, name, rc);
    while (answer == 1) {
      const int moved = MoveBase(oldName, oldServer, name, server);
      if (moved == 0 || moved == ERR_NX_BASE_DIRECTORY_NO_DATABASE) break;
      answer = pNIXO->RepairLinkFunction != nullptr
                   ? pNIXO->RepairLinkFunction(server, name, moved)
                   : NxRoot::RepairLink(server, name, moved);
    }
    base = nullptr;
  }
  return nullptr;
}

NxBase* NxBase::GetBase(short id, int& rc) {
  NxString server, name;
  rc = GetNames(id, server, name);
  if (rc != 0) return nullptr;
  int answer = 0;  // the repair-link answer is not part of this form's result
  return GetBase(server, name, answer);
}

int NxBase::GetNames(short id, NxString& server, NxString& name) {
  MTXChecker guard("NxBaseDirectory::GetNames", NxMTX_SHARED, this);
  if (baseDirectory_ == nullptr) return ERR_NX_MEMORY;
  return baseDirectory_->GetNames(id, server, name);
}

int NxBase::MoveBase(const NxString& oldName, const NxString& oldServer, const NxString& newName,
                     const NxString& newServer) {
  if (baseDirectory_ == nullptr) return ERR_NX_MEMORY;
  return baseDirectory_->MoveBase(oldName, oldServer, newName, newServer, this);
}

int NxBase::MoveServer(const NxString& oldServer, const NxString& newServer) {
  if (baseDirectory_ == nullptr) return ERR_NX_MEMORY;
  return baseDirectory_->MoveServer(oldServer, newServer, this);
}

int NxBase::LockBaseDirectory(const u16& mode) {
  if (baseDirectory_ == nullptr) return ERR_NX_MEMORY;
  return baseDirectory_->Lock(CurrentTransaction(), mode);
}

NxIdSortedBaseList* NxBase::GetIdTable() {
  return baseDirectory_ != nullptr ? baseDirectory_->GetIdTable(this) : nullptr;
}

int NxBase::SaveIdTable() {
  if (baseDirectory_ == nullptr) return ERR_NX_MEMORY;
  return baseDirectory_->UngetIdTable(NxBD_SAVE, this);
}

int NxBase::RestoreIdTable() {
  if (baseDirectory_ == nullptr) return ERR_NX_MEMORY;
  return baseDirectory_->UngetIdTable(NxBD_RESTORE, this);
}

int NxBase::AddChild(NxBase* child) {
  if (child == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  child->SetDefaultLock(const_cast<NxLockSpec*>(GetDefaultLock()));
  child->SetDefaultWatch(const_cast<NxWatchSpec*>(GetDefaultWatch()));
  // Two first look-ups of one child race here: the second finds the first's
  // entry and answers a duplicate.
  CSChecker lists("NxBase::AddChild", NxCS_NX_BASE_LISTS, this);
  if (children_ == nullptr) {
    children_ = new (std::nothrow) NxBaseList();
    if (children_ == nullptr) return ERR_NX_MEMORY;
  }
  NxBaseListItem* item = nullptr;
  return children_->Insert(child, item);
}

int NxBase::CloseAllChildren() {
  MTXChecker guard("NxBase::CloseAllChildren", NxMTX_EXCLUSIVE, this);
  NxBaseListItem* item = ChildAfter(this, children_, nullptr, false);
  while (item != nullptr) {
    NxBase* child = item->base;
    int rc = 0;
    if (child != nullptr && child->GetAdmin() != nullptr) rc = child->GetAdmin()->CloseBase();
    item = ChildAfter(this, children_, item, true);
    if (rc != 0 && rc != ERR_NX_RANGE) return rc;
  }
  return 0;
}

int NxBase::DeleteUnusedChildren(short& count) {
  MTXChecker guard("NxBase::DeleteUnusedChildren", NxMTX_EXCLUSIVE, this);
  count = 0;
  if (pNIXO == nullptr) return 0;
  NxBaseListItem* item = ChildAfter(this, children_, nullptr, false);
  while (item != nullptr) {
    NxBase* child = item->base;
    if (child == nullptr || !HoldsNoObjects(child)) {
      item = ChildAfter(this, children_, item, false);
      continue;
    }
    item = ChildAfter(this, children_, item, true);
    ++count;
    // The child's remaining users keep it (a positive count).
    const int rc = pNIXO->UngetBase(child);
    if (rc < 0) return rc == ERR_NX_RANGE ? 0 : rc;
  }
  return 0;
}

int NxBase::GetDatabaseId(NxBase* other, short& id, u16 create) {
  id = 0;
  if (other == nullptr || other == this) return 0;
  if (SameText(other->GetServer(), GetServer()) &&
      SameText(other->GetLogicalName(), GetLogicalName())) {
    return 0;
  }
  if (baseDirectory_ == nullptr) return ERR_NX_MEMORY;
  return baseDirectory_->GetId(other->GetServer(), other->GetLogicalName(), id, this, create);
}
