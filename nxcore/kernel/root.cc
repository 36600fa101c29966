// The root object: the list of open bases with their link counts, the
// locked bases, the index key extractors, the hooks and the process
// defaults.
#include "inc/nxroot.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "inc/internal/nxfilelog.h"
#include "inc/nxbaseimpl.h"
#include "inc/nxconfig.h"
#include "inc/nxdllmgr.h"
#include "inc/nxdatime.h"
#include "inc/nxerror.h"
#include "inc/tools/nxconsole.h"
#include "inc/tools/nxhooks.h"
#include "inc/tools/nxmemory.h"
#include "inc/nxassert.h"
#include "inc/nxassoc.h"
#include "inc/nxconfigtree.h"
#include "inc/nxindexextractor.h"
#include "inc/nxinit.h"
#include "inc/nxreplicamgr.h"
#include "inc/nxsmpio.h"
#include "inc/nxthread.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtransres.h"
#include "nxcore/kernel/root_internal.h"

NxRoot* pNIXO = nullptr;

// The base makers of the database handle (base_handle.cc).
extern NxBaseMaker g_baseMaker;

namespace {

// Not found in a base list.
constexpr int kNotInList = -502;

// Clears the thread's current transaction for a get or unget call and
// restores it afterwards.
class NoCurrentTransaction {
 public:
  explicit NoCurrentTransaction(NxRoot* root)
      : root_(root), previous_(root->SetCurrentTransaction(nullptr)) {}
  ~NoCurrentTransaction() { (void)root_->SetCurrentTransaction(previous_); }
  NoCurrentTransaction(const NoCurrentTransaction&) = delete;
  NoCurrentTransaction& operator=(const NoCurrentTransaction&) = delete;

 private:
  NxRoot* root_;
  NxTransaction* previous_;
};

const NxString& ServerStringOf(const NxBase* base) {
  NxBaseImpl* impl = base->GetBaseImpl();
  return impl ? impl->serverString : NxString::EmptyString();
}

// Names and servers compare byte for byte, whatever the default collation.
bool SameText(const NxString& a, const NxString& b) {
  return std::strcmp(a.StrGet(), b.StrGet()) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------
// Name comparison.

namespace {

// The offset at which the data-file marker starts the last path component
// of `name`, or npos.
size_t MarkerOffset(const std::string& name, const std::string& marker) {
  size_t slash = name.rfind('/');
  size_t start = slash == std::string::npos ? 0 : slash + 1;
  if (name.compare(start, marker.size(), marker) == 0) return start;
  return std::string::npos;
}

void ToUpper(std::string& s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}

}  // namespace

int CmpBaseNames(const NxString& a, const NxString& b, unsigned short flags) {
  std::string x = a.StrGet();
  std::string y = b.StrGet();
  std::string marker = (flags & 1) ? "_objects" : "objects";
  if (flags & 2) {
    ToUpper(x);
    ToUpper(y);
    ToUpper(marker);
  }
  for (std::string* s : {&x, &y}) {
    size_t d = MarkerOffset(*s, marker);
    if (d != std::string::npos) s->erase(d == 0 ? 0 : d - 1);
  }
  return std::strcmp(x.c_str(), y.c_str()) == 0 ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Base lists.

NxBaseListItem::NxBaseListItem(NxBase* b) : base(b), state(b ? b->GetState() : NxDELETED) {}
NxBaseListItem::~NxBaseListItem() = default;

NxBaseList::~NxBaseList() = default;

namespace {

// Whether a search may hand out the entry's base: not a hidden one, nor
// one whose last link went and which is being destroyed (marked deleted
// while it still names its base).
bool Linkable(const NxBaseListItem* item) {
  return item->state != NxOPENED_HIDDEN && item->state != NxDELETED;
}

}  // namespace

NxBaseListItem* NxBaseList::Find(const NxBase* base) const {
  for (NxBaseListItem* i = GetFirst(); i != nullptr; i = GetNext(i)) {
    if (i->base == base) return i;
  }
  return nullptr;
}

int NxBaseList::Insert(NxBase* base, NxBaseListItem*& item) {
  item = nullptr;
  if (Find(base) != nullptr) return ERR_NX_DUPLICATE_ENTRY;
  item = new (std::nothrow) NxBaseListItem(base);
  if (item == nullptr) {
    NxCallMemoryHandler(sizeof(NxBaseListItem));
    return ERR_NX_MEMORY;
  }
  list_.Append(item);
  if (base != nullptr) ++count_;
  return 0;
}

int NxBaseList::Delete(NxBase* base) {
  NxBaseListItem* item = base ? Find(base) : nullptr;
  if (count_ > 0) --count_;
  if (item == nullptr) return kNotInList;
  (void)list_.DeleteItem(item);  // found above: always in the list
  return 0;
}

int NxBaseList::SetInvalid(NxBase* base) {
  NxBaseListItem* item = base ? Find(base) : nullptr;
  if (count_ > 0) --count_;
  if (item == nullptr) return kNotInList;
  item->base = nullptr;
  item->state = NxDELETED;
  return 0;
}

NxBaseListItem* NxBaseList::FindLockedBase(const NxBase* base) const {
  for (NxBaseListItem* i = GetFirst(); i != nullptr; i = GetNext(i)) {
    if (i->base == nullptr) continue;
    if (i->base == base || SameText(i->base->GetPhysicalName(), base->GetPhysicalName()) ||
        SameText(i->base->GetLogicalName(), base->GetLogicalName())) {
      return i;
    }
  }
  return nullptr;
}

namespace {

// What a search compares of a base: read from a listed base, or kept for a
// base being destroyed, whose own names may be gone meanwhile.
struct BaseNames {
  int kind = 0;  // the one kind bit the base answers to
  NxString server, physical, db, logical;
  bool dictionary = false;
  const NxMasterDict* master = nullptr;  // a dictionary's master dictionary
};

BaseNames NamesOf(const NxBase* base) {
  BaseNames names;
  for (int kind : {NxKindDatabase, NxKindDictionary, NxKindWorkspace, NxKindMasterDict}) {
    if (CheckKind(base, kind)) names.kind = kind;
  }
  names.server = ServerStringOf(base);
  names.physical = base->GetPhysicalName();
  names.db = base->GetDbName();
  names.logical = base->GetLogicalName();
  names.dictionary = base->IsDictionary() != 0;
  if (names.dictionary) {
    if (const NxClassDict* dict = const_cast<NxBase*>(base)->cast2NxClassDict()) {
      names.master = dict->GetMasterDict();
    }
  }
  return names;
}

// One search's request: the server and name mapped once, then compared
// with each candidate.
class BaseMatch {
 public:
  BaseMatch(const NxString& server, const NxString& name, int kind,
            const NxString* physicalName, const NxMasterDict* master)
      : name_(name), kind_(kind), physicalName_(physicalName), master_(master) {
    NxCommMode mode = NxCM_NONE;
    NxString type, logical, physical, host, service;
    (void)_NxBaseMapServerToPhysical(server, mode, type, logical, physical, host, service,
                                     qualified_);
    if (physicalName == nullptr) {
      NxString dbService;
      (void)_NxBaseMapLogicalToPhysical(name, physicalDb_, dbService, mode, kind, type);
    }
    local_ = std::strcmp(physical.StrGet(), "LOCAL") == 0;
  }

  bool Matches(const BaseNames& base) const {
    if ((base.kind & kind_) == 0) return false;
    if (master_ != nullptr && base.dictionary && base.master != master_) return false;
    if (!SameText(base.server, qualified_) && !(base.server.IsEmpty() && local_)) return false;
    if (physicalName_ != nullptr) return CmpBaseNames(base.physical, *physicalName_, 2);
    if (local_) {
      return CmpBaseNames(base.db, physicalDb_, 2) || CmpBaseNames(base.logical, name_, 0);
    }
    return CmpBaseNames(base.db, physicalDb_, 0);
  }

 private:
  const NxString& name_;
  int kind_;
  const NxString* physicalName_;
  const NxMasterDict* master_;
  NxString qualified_, physicalDb_;
  bool local_ = false;
};

// How often the calling thread holds the root's section.
thread_local int t_rootSectionDepth = 0;

// The bases whose last unget destroys them outside the root's section,
// each with the thread destroying it. A look-up that matches one of them
// leaves the section and waits here until the destruction ended, so that
// it never opens a second base over files that are still being closed.
// The bases are only compared, never used: they may be gone already.
class ClosingBases {
 public:
  void Add(const NxBase* base, BaseNames names) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back({base, std::this_thread::get_id(), std::move(names)});
  }
  // The first base being destroyed that the search matches, or null.
  const NxBase* Find(const BaseMatch& match) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Item& i : items_) {
      if (match.Matches(i.names)) return i.base;
    }
    return nullptr;
  }
  void Remove(const NxBase* base) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = std::find_if(items_.begin(), items_.end(),
                             [base](const Item& i) { return i.base == base; });
      if (it != items_.end()) items_.erase(it);
    }
    changed_.notify_all();
  }
  bool DestroyedHere(const NxBase* base) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Item& i : items_) {
      if (i.base == base && i.by == std::this_thread::get_id()) return true;
    }
    return false;
  }
  void WaitGone(const NxBase* base) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] {
      return std::none_of(items_.begin(), items_.end(),
                          [base](const Item& i) { return i.base == base; });
    });
  }

 private:
  struct Item {
    const NxBase* base;
    std::thread::id by;
    BaseNames names;
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Item> items_;
};

ClosingBases& Closing() {
  static ClosingBases closing;
  return closing;
}

// The dying base a look-up under the root's section waits for: one that
// matched, that another thread destroys, while the caller holds the section
// once only, so that leaving it lets the destruction end. Else null, and
// the look-up goes on at once (waiting then could never end).
const NxBase* ToWaitFor(const NxBase* dying) {
  if (dying == nullptr || t_rootSectionDepth != 1 || Closing().DestroyedHere(dying)) {
    return nullptr;
  }
  return dying;
}

// The base being destroyed by another thread that the search matches and
// the caller is to wait for, or null.
const NxBase* DyingMatch(const NxString& server, const NxString& name, int kind,
                         const NxString* physicalName, const NxMasterDict* master) {
  return ToWaitFor(Closing().Find(BaseMatch(server, name, kind, physicalName, master)));
}

}  // namespace

int NxBaseList::Search(const NxString& server, const NxString& name, int kind, NxBase** found,
                       const NxString* physicalName, const NxMasterDict* master) {
  if (found != nullptr) *found = nullptr;
  if (GetFirst() == nullptr) return kNotInList;
  const BaseMatch match(server, name, kind, physicalName, master);
  for (NxBaseListItem* i = GetFirst(); i != nullptr; i = GetNext(i)) {
    NxBase* base = i->base;
    if (base == nullptr || !Linkable(i) || !CheckKind(base, kind)) continue;
    if (match.Matches(NamesOf(base))) {
      if (found != nullptr) *found = base;
      return 0;
    }
  }
  return kNotInList;
}

void NxBaseList::CloseBases() {
  // Databases first: they may still use their dictionaries.
  for (int pass = 0; pass < 2; ++pass) {
    NxBaseListItem* i = GetFirst();
    while (i != nullptr) {
      NxBaseListItem* next = GetNext(i);
      NxBase* base = i->base;
      if (base != nullptr && (pass == 1 || CheckKind(base, NxKindDatabase))) {
        // The base may remove its item itself while it closes.
        if (pNIXO != nullptr) {
          pNIXO->DestroyBase(base);
        } else {
          (void)base->Disconnect();
          delete base;
        }
        NxBaseListItem* still = Find(base);
        if (still != nullptr) {
          next = GetNext(still);
          (void)Delete(base);
        }
      }
      i = next;
    }
  }
}

// ---------------------------------------------------------------------------
// Construction.

NxRoot::NxRoot(NxConfig* c)
    : RepairLinkFunction(NxRoot::RepairLink),
      UserNameFunction(NxRoot::GetUserName),
      defaultClientName("client"),
      config(c),
      dllManager(new (std::nothrow) NxDllManager) {
  if (dllManager == nullptr) NxCallMemoryHandler(sizeof(NxDllManager));
  // The shared file logs of the process live as long as the root.
  fileLogMgr = new (std::nothrow) NxFileLogMgr;
  if (fileLogMgr == nullptr) NxCallMemoryHandler(sizeof(NxFileLogMgr));
}

NxRoot::~NxRoot() {
  openBases.CloseBases();
  if (pReplicaManager != nullptr) {
    pReplicaManager->CallDestructor(nullptr);
    pReplicaManager = nullptr;
  }
  delete fileLogMgr;  // closes every shared log
  fileLogMgr = nullptr;
  flags = 0;
  RepairLinkFunction = nullptr;
  UserNameFunction = nullptr;
  LoginObject = nullptr;
  initCount = 0;
  if (config != nullptr) {
    (void)NxInstallDefaultConfig(nullptr);
    delete config;
    config = nullptr;
  }
  schemasWithLoadedFactories.clear();
  // Locked-base items only refer to bases.
  while (NxBaseListItem* i = lockedBases.GetFirst()) {
    i->base = nullptr;
    (void)lockedBases.Delete(nullptr);
    delete i;
  }
}

void NxRoot::BeginCriticalSection(const char* label) {
  ++t_rootSectionDepth;
  if (globalThreadMgr == nullptr) return;
  (void)globalThreadMgr->BeginCriticalSection(
      NxCS_ROOT_OBJECT, label != nullptr ? label : "NxRoot::BeginCriticalSection");
}

void NxRoot::EndCriticalSection(const char* label) {
  --t_rootSectionDepth;
  if (globalThreadMgr == nullptr) return;
  (void)globalThreadMgr->EndCriticalSection(
      NxCS_ROOT_OBJECT, label != nullptr ? label : "NxRoot::EndCriticalSection");
}
NxThreadMgr* NxRoot::ThreadMgr() { return globalThreadMgr; }

// ---------------------------------------------------------------------------
// Bases.

namespace {

// Makes and opens a new base under the root's section. When its physical
// name is that of a base another thread is destroying, the new base goes
// again and `dying` names the other for the caller to wait for outside the
// section and try again.
int OpenNewBase(NxRoot* root, const NxString& server, const NxString& name, NxBase*& base,
                NxOpenMode mode, unsigned short useFactory, NxClassDict* dict,
                const NxBase*& dying) {
  dying = nullptr;
  base = g_baseMaker.makeBase();
  if (base == nullptr) {
    NxCallMemoryHandler(sizeof(NxBase));
    return ERR_NX_MEMORY;
  }
  int rc = base->Connect(server);
  if (rc >= 0) rc = base->Open(name, mode, dict, useFactory);
  const NxString physical = base->GetPhysicalName();
  if (!physical.IsEmpty()) {
    dying = DyingMatch(server, name, NxKindDatabase, &physical, nullptr);
    if (dying != nullptr) {
      root->DestroyBase(base);
      base = nullptr;
      return 0;
    }
  }
  if (rc < 0) {
    // The failed base goes back to the caller, who releases it.
    if (base->GetState() == NxCONNECTED) (void)base->Disconnect();
    return rc;
  }
  NxBase* other = nullptr;
  for (NxBaseListItem* i = root->openBases.GetFirst(); i != nullptr;
       i = NxBaseList::GetNext(i)) {
    // Another base with this physical name was opened under another name.
    if (i->base != nullptr && i->base != base && CheckKind(i->base, NxKindDatabase) &&
        Linkable(i) && ServerStringOf(i->base) == ServerStringOf(base) &&
        CmpBaseNames(i->base->GetPhysicalName(), physical, 2)) {
      other = i->base;
      break;
    }
  }
  // A new base holds its first link from its construction; only the base
  // that was open already gains one.
  if (other != nullptr) {
    root->DestroyBase(base);
    base = other;
    return base->IncrementLinkCount();
  }
  return base->GetLinkCount();
}

}  // namespace

// A look-up that matches a base being destroyed waits outside the section
// until it is gone, then searches again.
int NxRoot::GetBase(const NxString& server, const NxString& name,
                    unsigned short useFactory, NxBase*& base, NxOpenMode mode,
                    NxClassDict* dict) {
  for (;;) {
    base = nullptr;
    const NxBase* dying = nullptr;
    {
      NxRootSection section("NxRoot::GetBase");
      NoCurrentTransaction none(this);
      dying = DyingMatch(server, name, NxKindDatabase, nullptr, nullptr);
      if (dying == nullptr) {
        NxBase* found = nullptr;
        if (openBases.Search(server, name, NxKindDatabase, &found, nullptr, nullptr) == 0) {
          base = found;
          return base->IncrementLinkCount();
        }
        const int rc = OpenNewBase(this, server, name, base, mode, useFactory, dict, dying);
        if (dying == nullptr) return rc;
      }
    }
    Closing().WaitGone(dying);
  }
}

int NxRoot::GetBase(const NxString& server, const NxString& name, NxBase*& base,
                    NxOpenMode mode, NxClassDict* dict) {
  return GetBase(server, name, GetAssoc() != nullptr ? 1 : 0, base, mode, dict);
}

int NxRoot::CreateNewBase(const NxString& server, const NxString& name, NxBase*& base,
                          NxOpenMode mode, unsigned short useFactory, NxClassDict* dict) {
  for (;;) {
    const NxBase* dying = nullptr;
    {
      NxRootSection section("NxRoot::CreateNewBase");
      const int rc = OpenNewBase(this, server, name, base, mode, useFactory, dict, dying);
      if (dying == nullptr) return rc;
    }
    Closing().WaitGone(dying);
  }
}

namespace {

// Drops one link of a base under the root's section (labelled for the
// caller); the last link destroys the base. The remaining count, or 0.
// The base is destroyed after the section: its close takes the base's
// locks and sections, inside which other paths take the root's section.
// Its entry in the open bases is marked closing first, so that no search
// links the base again while it is destroyed; a look-up of its name waits
// until the destruction ended.
int DropLink(NxRoot* root, NxBase* base, const char* label) {
  NxThreadMgr* manager = NxRoot::ThreadMgr();
  if (manager != nullptr && manager->HasOneCS()) {
    // One section serves all: no order of sections to keep, and a look-up
    // waiting for the destruction outside the root's section would still
    // hold that one section through its caller. The base goes inside it.
    NxRootSection section(label);
    const int count = base->DecrementLinkCount();
    if (count > 0) return count;
    root->DestroyBase(base);
    return 0;
  }
  {
    NxRootSection section(label);
    const int count = base->DecrementLinkCount();
    if (count > 0) return count;
    if (NxBaseListItem* item = root->openBases.Find(base)) item->state = NxDELETED;
    Closing().Add(base, NamesOf(base));
  }
  root->DestroyBase(base);
  Closing().Remove(base);
  return 0;
}

}  // namespace

int NxRoot::UngetBase(NxBase* base) {
  NoCurrentTransaction none(this);
  if (base == nullptr) return 0;
  if (base->IsDictionary()) return UngetDictionary(base->cast2NxClassDict());
  return DropLink(this, base, "NxRoot::UngetBase");
}

namespace {

// Makes and opens a new dictionary under the root's section; as
// OpenNewBase, one whose physical name is that of a dictionary another
// thread destroys goes again and `dying` names the other.
int OpenNewDictionary(NxRoot* root, const NxString& server, const NxString& name,
                      NxClassDict*& dict, NxOpenMode mode, unsigned short useFactory,
                      NxMasterDict* master, const NxBase*& dying) {
  dying = nullptr;
  dict = g_baseMaker.makeDictionary();
  if (dict == nullptr) {
    NxCallMemoryHandler(sizeof(NxClassDict));
    return ERR_NX_MEMORY;
  }
  int rc = dict->Connect(server);
  if (rc < 0) return rc;
  // The dictionary opens its files by absolute path under its master
  // dictionary's directory: the process's working directory stays as it is.
  rc = dict->Open(name, mode, master, useFactory);
  if (rc == ERR_NX_IS_MASTERDICT) {
    root->DestroyDictionary(dict);
    dict = g_baseMaker.makeMasterDict();
    if (dict == nullptr) {
      NxCallMemoryHandler(sizeof(NxMasterDict));
      return ERR_NX_MEMORY;
    }
    rc = dict->Connect(server);
    if (rc < 0) return rc;
    rc = dict->Open(name, mode, static_cast<NxMasterDict*>(nullptr), useFactory);
  }
  const NxString physical = dict->GetPhysicalName();
  if (!physical.IsEmpty()) {
    dying = DyingMatch(server, name, NxKindDictionary | NxKindMasterDict, &physical, master);
    if (dying != nullptr) {
      root->DestroyDictionary(dict);
      dict = nullptr;
      return 0;
    }
  }
  if (rc < 0) {
    (void)dict->Disconnect();  // the open's code is the one reported
    return rc;
  }
  NxBase* other = nullptr;
  if (root->openBases.Search(server, name, NxKindDictionary | NxKindMasterDict, &other, &physical,
                       master) == 0 &&
      other != dict) {
    root->DestroyDictionary(dict);
    dict = other->cast2NxClassDict();
    return dict->IncrementLinkCount();
  }
  return dict->GetLinkCount();
}

}  // namespace

// As GetBase, a look-up that matches a dictionary being destroyed waits
// outside the section until it is gone.
int NxRoot::GetDictionary(const NxString& server, const NxString& name,
                          unsigned short useFactory, NxClassDict*& dict, NxOpenMode mode,
                          NxMasterDict* master) {
  const int kinds = NxKindDictionary | NxKindMasterDict;
  for (;;) {
    dict = nullptr;
    const NxBase* dying = nullptr;
    {
      NxRootSection section("NxRoot::GetDictionary");
      NoCurrentTransaction none(this);
      dying = DyingMatch(server, name, kinds, nullptr, master);
      if (dying == nullptr) {
        NxBase* found = nullptr;
        if (openBases.Search(server, name, kinds, &found, nullptr, master) == 0) {
          dict = found->cast2NxClassDict();
          if (dict == nullptr) NIXO_assert("od != 0", "src/nxbsroot", 1832);
          int count = dict->IncrementLinkCount();
          if (!dict->UsesFactory() && useFactory) return ERR_NX_DICTIONARY_NO_FACTORIES;
          return count;
        }
        const int rc = OpenNewDictionary(this, server, name, dict, mode, useFactory, master, dying);
        if (dying == nullptr) return rc;
      }
    }
    Closing().WaitGone(dying);
  }
}

int NxRoot::GetDictionary(const NxString& server, const NxString& name,
                          unsigned short useFactory, NxClassDict*& dict) {
  return GetDictionary(server, name, useFactory, dict, NxOPEN_READ, nullptr);
}

int NxRoot::GetDictionary(const NxString& server, const NxString& name,
                          NxClassDict*& dict) {
  return GetDictionary(server, name, GetAssoc() != nullptr ? 1 : 0, dict, NxOPEN_READ, nullptr);
}

int NxRoot::GetDictionary(NxClassDict* dict) {
  if (dict == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  NxRootSection section("NxRoot::GetDictionary");
  return dict->IncrementLinkCount();
}

int NxRoot::CreateNewDictionary(const NxString& server, const NxString& name,
                                NxClassDict*& dict, NxOpenMode mode, unsigned short useFactory,
                                NxMasterDict* master) {
  for (;;) {
    const NxBase* dying = nullptr;
    {
      NxRootSection section("NxRoot::CreateNewDictionary");
      const int rc = OpenNewDictionary(this, server, name, dict, mode, useFactory, master, dying);
      if (dying == nullptr) return rc;
    }
    Closing().WaitGone(dying);
  }
}

int NxRoot::UngetDictionary(NxClassDict* dict) {
  NoCurrentTransaction none(this);
  if (dict == nullptr) return 0;
  return DropLink(this, dict, "NxRoot::UngetDictionary");
}

void NxRoot::DestroyDictionary(NxClassDict* dict) { DestroyBase(dict); }

int NxRoot::GetWorkspace(NxBase* parent, const NxString& server, const NxString& name,
                         NxWorkspace*& ws) {
  ws = nullptr;
  NxRootSection section("NxRoot::GetWorkspace");
  NoCurrentTransaction none(this);
  NxBase* found = nullptr;
  if (openBases.Search(server, name, NxKindWorkspace, &found, nullptr, nullptr) == 0) {
    NxWorkspace* tmpWs = found->cast2NxWorkspace();
    if (tmpWs == nullptr) NIXO_assert("tmpWs != 0", "src/nxbsroot", 2030);
    if (!tmpWs->ParentIsValid(parent)) return ERR_NX_WRONG_PARENT;
    ws = tmpWs;
    return ws->IncrementLinkCount();
  }
  return CreateNewWorkspace(parent, server, name, ws);
}

int NxRoot::CreateNewWorkspace(NxBase* parent, const NxString& server,
                               const NxString& name, NxWorkspace*& ws) {
  NxRootSection section("NxRoot::CreateNewWorkspace");
  ws = g_baseMaker.makeWorkspace(parent);
  if (ws == nullptr) {
    NxCallMemoryHandler(sizeof(NxWorkspace));
    return ERR_NX_MEMORY;
  }
  int rc = ws->Connect(server);
  if (rc >= 0) rc = ws->Open(name, NxOPEN_RW, nullptr, 1);
  if (rc < 0) {
    DestroyWorkspace(ws);
    ws = nullptr;
    return rc;
  }
  return ws->GetLinkCount();
}

int NxRoot::UngetWorkspace(NxWorkspace* ws) {
  NoCurrentTransaction none(this);
  if (ws == nullptr) return 0;
  return DropLink(this, ws, "NxRoot::UngetWorkspace");
}

void NxRoot::DestroyWorkspace(NxWorkspace* ws) { DestroyBase(ws); }

void NxRoot::DestroyBase(NxBase* base) {
  if (base == nullptr) return;
  (void)base->Disconnect();  // the base goes whatever its close answers
  delete base;
}

int NxRoot::AddBase(NxBase* base, NxBaseListItem*& item) {
  NxRootSection section("NxRoot::AddBase");
  return openBases.Insert(base, item);
}

int NxRoot::RemoveBase(NxBase* base) {
  NxRootSection section("NxRoot::RemoveBase");
  if (base == nullptr) return kNotInList;
  if (base->GetCommMode() == NxCM_SERVER || destroyHandleItems != 0) {
    return openBases.Delete(base);
  }
  return openBases.SetInvalid(base);
}

// ---------------------------------------------------------------------------
// Transaction resources.

namespace {

// Holds section 24 of the global thread manager for a scope (none while
// the kernel is not started).
class BaseListsSection {
 public:
  explicit BaseListsSection(const char* label) : label_(label) {
    if (globalThreadMgr != nullptr) {
      (void)globalThreadMgr->BeginCriticalSection(NxCS_NX_BASE_LISTS, label_);
    }
  }
  ~BaseListsSection() {
    if (globalThreadMgr != nullptr) {
      (void)globalThreadMgr->EndCriticalSection(NxCS_NX_BASE_LISTS, label_);
    }
  }
  BaseListsSection(const BaseListsSection&) = delete;
  BaseListsSection& operator=(const BaseListsSection&) = delete;

 private:
  const char* label_;
};

}  // namespace

int NxRoot::AddTransRes(NxTransactionResource* resource, NxTransResListItem*& item) {
  item = nullptr;
  if (resource == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  // Made outside the section: the item's base handle may take section 0.
  NxTransResListItem* made = new (std::nothrow) NxTransResListItem(resource);
  if (made == nullptr) {
    NxCallMemoryHandler(sizeof(NxTransResListItem));
    return ERR_NX_MEMORY;
  }
  int rc;
  {
    BaseListsSection section("NxRoot::AddTransRes");
    rc = transResources_.Insert(made);
  }
  if (rc < 0) {
    delete made;
    return rc;
  }
  item = made;
  return 0;
}

int NxRoot::RemoveTransRes(NxTransactionResource* resource, unsigned short keepHandle) {
  if (resource == nullptr) return kNotInList;
  BaseListsSection section("NxRoot::RemoveTransRes");
  NxTransResListItem* item = transResources_.Find(resource);
  if (keepHandle != 0 || destroyHandleItems == 0) return transResources_.SetInvalid(resource);
  // The resource must not keep a pointer to the freed item.
  if (item != nullptr && resource->GetTransResListItem() == item) {
    resource->SetTransResListItem(nullptr);
  }
  return transResources_.Delete(resource);
}

NxTransResListItem* NxRoot::GetTransResListItem(const NxTransactionResource* resource) {
  BaseListsSection section("NxRoot::GetTransResListItem");
  return transResources_.Find(resource);
}

void NxRoot::IncrementNumTransactions() {
  BaseListsSection section("NxRoot::IncrementNumTransactions");
  transResources_.IncrementNumTransactions();
}

unsigned short NxRoot::TransactionIsValid(NxTransaction* transaction) {
  // Under the section as well: the list may change on another thread.
  BaseListsSection section("NxRoot::TransactionIsValid");
  return transResources_.Contains(transaction);
}

unsigned short NxRoot::IsOpen(const NxString& logicalName, NxBase** base) {
  return IsOpen(logicalName, 0, base);
}

unsigned short NxRoot::IsOpen(const NxString& logicalName, int kind, NxBase** base) {
  NxRootSection section("NxRoot::IsOpen");
  if (base != nullptr) *base = nullptr;
  for (NxBaseListItem* i = openBases.GetFirst(); i != nullptr; i = NxBaseList::GetNext(i)) {
    if (i->base == nullptr || i->state != NxOPENED) continue;
    if (kind != 0 && !CheckKind(i->base, kind)) continue;
    if (SameText(i->base->GetLogicalName(), logicalName)) {
      if (base != nullptr) *base = i->base;
      return 1;
    }
  }
  return 0;
}

unsigned short NxRoot::IsOpen(const NxString& server, const NxString& name,
                              NxBase** base) {
  return IsOpen(server, name, NxKindDatabase, base);
}

unsigned short NxRoot::IsOpen(const NxString& server, const NxString& name, int kind,
                              NxBase** base) {
  NxRootSection section("NxRoot::IsOpen");
  NxBase* found = nullptr;
  if (base != nullptr) *base = nullptr;
  if (openBases.Search(server, name, kind, &found, nullptr, nullptr) != 0) return 0;
  NxBaseListItem* item = openBases.Find(found);
  if (item == nullptr || item->state != NxOPENED) return 0;
  if (base != nullptr) *base = found;
  return 1;
}

unsigned short NxRoot::IsOpen(const NxDateTime& created, NxBase** base) {
  NxRootSection section("NxRoot::IsOpen");
  if (base != nullptr) *base = nullptr;
  // Creation times count in seconds, so a workspace made right after its
  // parent shares the parent's; the workspace is the one asked for then.
  NxBase* found = nullptr;
  for (NxBaseListItem* i = openBases.GetFirst(); i != nullptr; i = NxBaseList::GetNext(i)) {
    if (i->base == nullptr || i->state != NxOPENED) continue;
    NxDateTime time;
    if (i->base->GetCreationTime(time) < 0 || !(time == created)) continue;
    if (found == nullptr || i->base->IsWorkspace() != 0) found = i->base;
    if (found->IsWorkspace() != 0) break;
  }
  if (base != nullptr) *base = found;
  return found != nullptr ? 1 : 0;
}

int NxRoot::DeleteUnusedBases() {
  NxRootSection section("NxRoot::DeleteUnusedBases");
  int result = 0;
  for (NxBaseListItem* i = openBases.GetFirst(); i != nullptr; i = NxBaseList::GetNext(i)) {
    if (i->base == nullptr || i->state == NxDELETED) continue;  // being destroyed
    short count = 0;
    int rc = i->base->DeleteUnusedChildren(count);
    if (result == 0 && rc != 0) result = rc;
  }
  return result;
}

std::string NxLinkCountsText(const NxBaseList& list) {
  std::string text = "*** Linkcounts for bases: ****************\n";
  for (NxBaseListItem* i = list.GetFirst(); i != nullptr; i = NxBaseList::GetNext(i)) {
    switch (i->state) {
      case NxINITIALIZED: text += "initial  : "; break;
      case NxCONNECTED: text += "connected: "; break;
      case NxOPENED: text += "opened   : "; break;
      case NxDELETED: text += "deleted  : "; break;
      default: text += "unknown  : "; break;
    }
    if (i->base != nullptr && i->state != NxDELETED) {
      NxBase* b = i->base;
      text += " opened=" + std::to_string(b->GetLinkCount());
      text += " logical= " + std::string(b->GetLogicalName().StrGet());
      text += " physical= " + std::string(b->GetPhysicalName().StrGet());
      text += b->IsDictionary() ? " D " : " B ";
      text += " server= " + std::string(b->GetServer().StrGet()) + " ";
    } else {
      text += " NULL ";
    }
    text += "\n";
  }
  return text;
}

int NxRoot::ShowLinkCounts() {
  std::string text;
  {
    NxRootSection section("NxRoot::ShowLinkCounts");
    text = NxLinkCountsText(openBases);
  }
  smp_io* console = GetConsole();
  if (console != nullptr) *console << text.c_str() << flush;
  return 0;
}

int NxRoot::LockBase(NxBase* base) {
  NxRootSection section("LockBase");
  if (base == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
  if (lockedBases.IsLocked(base)) return ERR_NX_NO_ACCESS;
  NxBaseListItem* item = new (std::nothrow) NxBaseListItem(base);
  if (item == nullptr) {
    NxCallMemoryHandler(sizeof(NxBaseListItem));
    return ERR_NX_MEMORY;
  }
  lockedBases.Append(item);
  return 0;
}

int NxRoot::UnlockBase(NxBase* base) {
  NxRootSection section("UnlockBase");
  NxBaseListItem* item = base ? lockedBases.FindLockedBase(base) : nullptr;
  if (item == nullptr) return ERR_NX_RANGE;
  return lockedBases.Delete(item->base);
}

unsigned short NxRoot::IsBaseLocked(NxBase* base) {
  NxRootSection section("IsBaseLocked");
  return base != nullptr && lockedBases.IsLocked(base);
}

// ---------------------------------------------------------------------------
// Transactions.

// The slot lives in the thread's record of the threads library.
NxTransaction* NxRoot::SetCurrentTransaction(const NxTransaction* t) {
  if (transactionBehavior == NxTransactionByBase) return nullptr;
  NxTLS* record = NxTLS::GetThreadLocalStorage();
  void* previous = record->currentTransaction;
  record->currentTransaction = const_cast<NxTransaction*>(t);
  return static_cast<NxTransaction*>(previous);
}

NxTransaction* NxRoot::CurrentTransaction() {
  return static_cast<NxTransaction*>(NxTLS::GetThreadLocalStorage()->currentTransaction);
}

// ---------------------------------------------------------------------------
// Configuration and services.

NxConfig* NxRoot::MergeConfig(NxConfig* c) {
  if (config == nullptr) {
    config = c;
    (void)NxInstallDefaultConfig(config);
    return config;
  }
  NxConfigMutexObj writer(config, 1);
  NxConfigTree* mine = config->GetFirstConfigTree();
  NxConfigTree* theirs = c ? c->GetFirstConfigTree() : nullptr;
  if (mine != nullptr && theirs != nullptr && theirs->GetConfigSource() != nullptr) {
    NxConfigSource* newSource = theirs->GetConfigSource();
    NxConfigSource* oldSource = mine->GetConfigSource();
    const bool keep = oldSource != nullptr && oldSource->GetState() == NxConfigSourceReadable &&
                      oldSource->GetFileName() == newSource->GetFileName() &&
                      oldSource->GetPath() == newSource->GetPath();
    if (!keep) {
      if (oldSource != nullptr) {
        (void)config->DeleteConfigTree(oldSource);
      } else {
        (void)config->RemoveConfigTree(mine);
        delete mine;
      }
      (void)config->MakeConfigTree(
          new NxConfigFileSource(newSource->GetFileName(), newSource->GetPath(), 1));
    }
  }
  return config;
}

std::string NxRoot::GetConfigFileName() { return config ? config->GetFileName() : ""; }

NxBackend NxRoot::GetBackendType(const std::string& serverName) {
  std::string server = serverName.empty() ? std::string("LOCAL") : serverName;
  if (server != "LOCAL" && config != nullptr) {
    const std::string path[] = {"servers", server, ""};
    std::string mapped;
    if (config->Get(std::string("name"), mapped, path) == 0) server = mapped;
  }
  if (server == "LOCAL") return NxBackend_NIXO;
  size_t sep = server.find('$');
  if (sep == std::string::npos) sep = server.find('@');
  if (sep == std::string::npos) return NxBackend_NIXO | NxBackend_Server;
  std::string prefix = server.substr(0, sep);
  if (prefix == "NIXO") {
    return server.substr(sep + 1) == "LOCAL" ? NxBackend_NIXO
                                              : (NxBackend_NIXO | NxBackend_Server);
  }
  ToUpper(prefix);
  if (prefix == "DB2") return NxBackend_SQL | NxBackend_DB2;
  if (prefix == "MSSQL") return NxBackend_SQL | NxBackend_MSSQL;
  if (prefix == "ORACLE") return NxBackend_SQL | NxBackend_ORACLE;
  return 0;
}

int NxRoot::SetDefaultClientName(const std::string& name) {
  defaultClientName = name;
  return 0;
}

unsigned short NxRoot::UsesOldNullValues() { return usesOldNullValues; }

NxAssoc* NxRoot::GetAssoc() { return (flags & 1) ? NxAssoc::GetFirstAssoc() : nullptr; }

NxRoot::RepairLinkFunc NxRoot::SetRepairLink(RepairLinkFunc f) {
  RepairLinkFunc previous = RepairLinkFunction;
  RepairLinkFunction = f;
  return previous;
}

NxRoot::UserNameFunc NxRoot::SetUserNameFunction(UserNameFunc f) {
  UserNameFunc previous = UserNameFunction;
  UserNameFunction = f;
  return previous;
}

NxLogin* NxRoot::RegisterLoginCallback(NxLogin* login) {
  NxLogin* previous = LoginObject;
  LoginObject = login;
  return previous;
}

int NxRoot::RepairLink(NxString&, NxString&, int) { return 6; }

int NxRoot::MapName(const std::string&, const std::string&, std::string&) {
  return ERR_NX_DISCONTINUED;
}

int NxRoot::AppendIndexExtractor(NxIndexKeyExtractor& x) {
  for (NxIndexKeyExtractor* e : indexExtractors) {
    if (e->GetName() == x.GetName()) return ERR_NX_DUPLICATE_ENTRY;
  }
  indexExtractors.push_back(&x);
  return 0;
}

NxIndexKeyExtractor* NxRoot::GetIndexExtractor(const std::string& name) {
  for (auto i = indexExtractors.rbegin(); i != indexExtractors.rend(); ++i) {
    if ((*i)->GetName() == name) return *i;
  }
  return nullptr;
}

int NxRoot::RemoveIndexExtractor(NxIndexKeyExtractor& x) {
  for (auto i = indexExtractors.rbegin(); i != indexExtractors.rend(); ++i) {
    if (*i == &x) {
      indexExtractors.erase(std::next(i).base());
      return 0;
    }
  }
  return ERR_NX_RANGE;
}

unsigned short NxRoot::FindSchemaWithLoadedFactory(const std::string& name) {
  for (const std::string& s : schemasWithLoadedFactories) {
    if (s == name) return 1;
  }
  return 0;
}

int NxRoot::AddSchemaWithLoadedFactory(std::string& name) {
  if (!FindSchemaWithLoadedFactory(name)) schemasWithLoadedFactories.push_back(name);
  return 0;
}
