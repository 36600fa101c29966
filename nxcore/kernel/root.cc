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
#include <optional>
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
// while it still names its base),
// nor one whose open another thread has not ended yet.
bool BeingOpenedElsewhere(const NxBase* base);

bool Linkable(const NxBaseListItem* item) {
  return item->state != NxOPENED_HIDDEN && item->state != NxDELETED &&
         !BeingOpenedElsewhere(item->base);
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
  departures_.fetch_add(1, std::memory_order_acq_rel);
  (void)list_.DeleteItem(item);  // found above: always in the list
  return 0;
}

int NxBaseList::SetInvalid(NxBase* base) {
  NxBaseListItem* item = base ? Find(base) : nullptr;
  if (count_ > 0) --count_;
  if (item == nullptr) return kNotInList;
  departures_.fetch_add(1, std::memory_order_acq_rel);
  // Base handles read the item without the root's section (an object's
  // base, looked up on every call): null from here on.
  __atomic_store_n(&item->base, static_cast<NxBase*>(nullptr), __ATOMIC_RELEASE);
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
  int kind = 0;  // the kind bit the base answers to (those asked for, reserved)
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

  // The names an open of this request reserves: they answer Matches
  // as a base opened by it would.
  BaseNames AsNames() const {
    BaseNames names;
    names.kind = kind_;
    names.server = qualified_;
    names.db = physicalDb_;
    names.logical = name_;
    names.dictionary = (kind_ & (NxKindDictionary | NxKindMasterDict)) != 0;
    names.master = master_;
    return names;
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

// Bases that a look-up of their names must not link and must not open a
// second time: those whose last unget destroys them outside the root's
// section, and those being opened outside it. Each entry has a key (the
// base, or the opener's reservation), the thread at work on it and the
// names it answers to. A look-up that matches an entry of another thread
// leaves the section and waits here until the entry went, then searches
// again: it never opens a second base over files that are still being
// closed, never links a base whose open has not ended, and two opens of
// one base still share one. The keys are only compared, never used: a
// base may be gone already.
class WaitList {
 public:
  void Add(const void* key, BaseNames names) {
    std::lock_guard<std::mutex> lock(mutex_);
    items_.push_back({key, std::this_thread::get_id(), std::move(names), nullptr});
  }
  // The base the entry's open made.
  void SetBase(const void* key, const NxBase* base) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (Item& i : items_) {
      if (i.key == key) i.base = base;
    }
  }
  // The key of another thread's entry that holds the base, or null.
  const void* KeyOfOther(const NxBase* base) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Item& i : items_) {
      if (i.base == base && i.by != std::this_thread::get_id()) return i.key;
    }
    return nullptr;
  }
  // The first entry that the search matches, or null; the calling
  // thread's own entries are passed over when `othersOnly`.
  const void* Find(const BaseMatch& match, bool othersOnly) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Item& i : items_) {
      if (othersOnly && i.by == std::this_thread::get_id()) continue;
      if (match.Matches(i.names)) return i.key;
    }
    return nullptr;
  }
  void Remove(const void* key) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto it = std::find_if(items_.begin(), items_.end(),
                             [key](const Item& i) { return i.key == key; });
      if (it != items_.end()) items_.erase(it);
    }
    changed_.notify_all();
  }
  bool AddedHere(const void* key) {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const Item& i : items_) {
      if (i.key == key && i.by == std::this_thread::get_id()) return true;
    }
    return false;
  }
  void WaitGone(const void* key) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] {
      return std::none_of(items_.begin(), items_.end(),
                          [key](const Item& i) { return i.key == key; });
    });
  }

 private:
  struct Item {
    const void* key;
    std::thread::id by;
    BaseNames names;
    const NxBase* base;  // an open's new base, once made
  };
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Item> items_;
};

WaitList& Closing() {
  static WaitList closing;
  return closing;
}

WaitList& Opening() {
  static WaitList opening;
  return opening;
}

bool BeingOpenedElsewhere(const NxBase* base) {
  return base != nullptr && Opening().KeyOfOther(base) != nullptr;
}

// The dying base a look-up under the root's section waits for: one that
// matched, that another thread destroys, while the caller holds the section
// once only, so that leaving it lets the destruction end. Else null, and
// the look-up goes on at once (waiting then could never end).
const NxBase* ToWaitFor(const void* dying) {
  if (dying == nullptr || t_rootSectionDepth != 1 || Closing().AddedHere(dying)) {
    return nullptr;
  }
  return static_cast<const NxBase*>(dying);
}

// The base being destroyed by another thread that the search matches and
// the caller is to wait for, or null.
const NxBase* DyingMatch(const BaseMatch& match) {
  return ToWaitFor(Closing().Find(match, false));
}

const NxBase* DyingMatch(const NxString& server, const NxString& name, int kind,
                         const NxString* physicalName, const NxMasterDict* master) {
  return DyingMatch(BaseMatch(server, name, kind, physicalName, master));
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

// Whether a new base opens outside the root's section. Its open takes the
// base's and its dictionary's locks, and a close or a schema change holds
// those while it takes the root's section: the root's section comes last,
// so it is never held while a base's lock is awaited. With one section
// for everything, without threads, or when the caller holds the root's
// section already, the open runs inside it as before.
bool OpensOutsideSection() {
  NxThreadMgr* manager = NxRoot::ThreadMgr();
  return manager != nullptr && !manager->HasOneCS() && !manager->HasNoneCS() &&
         t_rootSectionDepth == 0;
}

// What a look-up holds between its steps: an open it reserved under its
// names, or what it has to wait for outside the section.
struct LookUp {
  const void* closing = nullptr;  // a base another thread destroys
  const void* opening = nullptr;  // another thread's open of these names
  bool reserved = false;          // this look-up's reservation (its own address)

  // Whether the look-up must wait for another thread's close or open that
  // `match` meets. Under the root's section.
  bool MustWait(const BaseMatch& match) {
    closing = DyingMatch(match);
    if (closing == nullptr && t_rootSectionDepth == 1) opening = Opening().Find(match, true);
    return Waits();
  }
  bool Waits() const { return closing != nullptr || opening != nullptr; }
  // Outside the root's section.
  void Wait() {
    if (closing != nullptr) Closing().WaitGone(closing);
    if (opening != nullptr) Opening().WaitGone(opening);
    closing = opening = nullptr;
  }
  void Reserve(const BaseMatch& match) {
    Opening().Add(this, match.AsNames());
    reserved = true;
  }
  // Ends the reservation: a look-up waiting for it searches again.
  void Release() {
    if (reserved) Opening().Remove(this);
    reserved = false;
  }
  ~LookUp() { Release(); }
  LookUp() = default;
  LookUp(const LookUp&) = delete;
  LookUp& operator=(const LookUp&) = delete;
};

// Marks a base that will be destroyed outside the root's section: no
// search links it again, and a look-up of its names waits until it is
// gone. Under the root's section.
void MarkClosing(NxRoot* root, NxBase* base) {
  if (NxBaseListItem* item = root->openBases.Find(base)) item->state = NxDELETED;
  Closing().Add(base, NamesOf(base));
}

// Destroys a base marked by MarkClosing, outside the root's section.
void DestroyClosing(NxRoot* root, NxBase* base) {
  root->DestroyBase(base);
  Closing().Remove(base);
}

// The base a new open made and that goes again. Opened outside the root's
// section, it is destroyed after the section, marked closing meanwhile;
// opened inside, it goes at once, as nothing waits outside for it then.
class Discard {
 public:
  Discard(NxRoot* root, bool afterSection) : root_(root), afterSection_(afterSection) {}
  ~Discard() { Destroy(); }
  // Under the root's section.
  void Take(NxBase* base) {
    if (!afterSection_) {
      root_->DestroyBase(base);
      return;
    }
    MarkClosing(root_, base);
    base_ = base;
  }
  // After the root's section.
  void Destroy() {
    if (base_ != nullptr) DestroyClosing(root_, base_);
    base_ = nullptr;
  }
  Discard(const Discard&) = delete;
  Discard& operator=(const Discard&) = delete;

 private:
  NxRoot* root_;
  bool afterSection_;
  NxBase* base_ = nullptr;
};

// Makes, connects and opens a new base: the open's code. No other thread
// links it while the open of a reservation runs.
int OpenBaseFiles(const NxString& server, const NxString& name, NxBase*& base, NxOpenMode mode,
                  unsigned short useFactory, NxClassDict* dict, const void* reservation) {
  base = g_baseMaker.makeBase();
  if (base == nullptr) {
    NxCallMemoryHandler(sizeof(NxBase));
    return ERR_NX_MEMORY;
  }
  if (reservation != nullptr) Opening().SetBase(reservation, base);
  int rc = base->Connect(server);
  if (rc >= 0) rc = base->Open(name, mode, dict, useFactory);
  return rc;
}

// Under the root's section: the reservation of another thread's open
// whose new base, listed already, `meets` accepts; or null.
template <class Meets>
const void* OpenedElsewhere(NxRoot* root, Meets meets) {
  if (t_rootSectionDepth != 1) return nullptr;  // the caller's section: no waiting
  for (NxBaseListItem* i = root->openBases.GetFirst(); i != nullptr;
       i = NxBaseList::GetNext(i)) {
    if (i->base == nullptr || i->state == NxOPENED_HIDDEN || i->state == NxDELETED) continue;
    if (!meets(i->base)) continue;
    if (const void* key = Opening().KeyOfOther(i->base)) return key;
  }
  return nullptr;
}

// Under the root's section, after a new base's open answered rc. A failed
// base goes (into `discard`). When its physical name is that of a base
// another thread is destroying or still opening (under another name), the
// new base goes again
// and `lookUp` names the other for the caller to wait for outside the
// section and try again. When another base with its physical name was
// opened under another name, that one is linked and the new base goes.
int SettleNewBase(NxRoot* root, const NxString& server, const NxString& name, NxBase*& base,
                  int rc, LookUp& lookUp, Discard& discard) {
  if (base == nullptr) return rc;
  const NxString physical = base->GetPhysicalName();
  if (!physical.IsEmpty()) {
    lookUp.closing = DyingMatch(server, name, NxKindDatabase, &physical, nullptr);
    if (lookUp.closing != nullptr) {
      discard.Take(base);
      base = nullptr;
      return 0;
    }
  }
  if (rc < 0) {
    // A failed open (a refused login, say) leaves nothing to the caller:
    // the base is closed and freed, and none is handed back.
    discard.Take(base);
    base = nullptr;
    return rc;
  }
  // Another base with this physical name was opened under another name.
  auto samePhysical = [&](const NxBase* other) {
    return other != base && CheckKind(other, NxKindDatabase) &&
           ServerStringOf(other) == ServerStringOf(base) &&
           CmpBaseNames(other->GetPhysicalName(), physical, 2);
  };
  lookUp.opening = OpenedElsewhere(root, samePhysical);
  if (lookUp.opening != nullptr) {
    discard.Take(base);
    base = nullptr;
    return 0;
  }
  NxBase* other = nullptr;
  for (NxBaseListItem* i = root->openBases.GetFirst(); i != nullptr;
       i = NxBaseList::GetNext(i)) {
    if (i->base != nullptr && Linkable(i) && samePhysical(i->base)) {
      other = i->base;
      break;
    }
  }
  // A new base holds its first link from its construction; only the base
  // that was open already gains one.
  if (other != nullptr) {
    discard.Take(base);
    base = other;
    return base->IncrementLinkCount();
  }
  return base->GetLinkCount();
}

// Makes and opens a new dictionary (a master dictionary when the name is
// one): the open's code. As OpenBaseFiles, no other thread links it while
// the open of a reservation runs.
int OpenDictionaryFiles(NxRoot* root, const NxString& server, const NxString& name,
                        NxClassDict*& dict, NxOpenMode mode, unsigned short useFactory,
                        NxMasterDict* master, const void* reservation) {
  dict = g_baseMaker.makeDictionary();
  if (dict == nullptr) {
    NxCallMemoryHandler(sizeof(NxClassDict));
    return ERR_NX_MEMORY;
  }
  if (reservation != nullptr) Opening().SetBase(reservation, dict);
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
    if (reservation != nullptr) Opening().SetBase(reservation, dict);
    rc = dict->Connect(server);
    if (rc < 0) return rc;
    rc = dict->Open(name, mode, static_cast<NxMasterDict*>(nullptr), useFactory);
  }
  return rc;
}

// As SettleNewBase, for a new dictionary: one whose physical name is that
// of a dictionary another thread destroys or opens goes again and `lookUp`
// names the other; one opened meanwhile under another name is linked
// instead.
int SettleNewDictionary(NxRoot* root, const NxString& server, const NxString& name,
                        NxClassDict*& dict, int rc, NxMasterDict* master, LookUp& lookUp,
                        Discard& discard) {
  const int kinds = NxKindDictionary | NxKindMasterDict;
  if (dict == nullptr) return rc;
  const NxString physical = dict->GetPhysicalName();
  if (!physical.IsEmpty()) {
    lookUp.closing = DyingMatch(server, name, kinds, &physical, master);
    if (lookUp.closing != nullptr) {
      discard.Take(dict);
      dict = nullptr;
      return 0;
    }
  }
  if (rc < 0) {
    // As for a base: a failed dictionary is closed and freed.
    discard.Take(dict);
    dict = nullptr;
    return rc;
  }
  const BaseMatch samePhysical(server, name, kinds, &physical, master);
  lookUp.opening = OpenedElsewhere(root, [&](const NxBase* other) {
    return other != dict && CheckKind(other, kinds) && samePhysical.Matches(NamesOf(other));
  });
  if (lookUp.opening != nullptr) {
    discard.Take(dict);
    dict = nullptr;
    return 0;
  }
  NxBase* other = nullptr;
  if (root->openBases.Search(server, name, kinds, &other, &physical, master) == 0 &&
      other != dict) {
    discard.Take(dict);
    dict = other->cast2NxClassDict();
    return dict->IncrementLinkCount();
  }
  return dict->GetLinkCount();
}

// Under the root's section, after a new workspace's open answered rc: a
// failed one goes again.
int SettleNewWorkspace(NxWorkspace*& ws, int rc, Discard& discard) {
  if (ws == nullptr) return rc;
  if (rc < 0) {
    discard.Take(ws);
    ws = nullptr;
    return rc;
  }
  return ws->GetLinkCount();
}

// A look-up or creation through the root. Under the root's section it
// links a listed base (`find` answers true then, with the links in its
// argument), waits for a base of its names that another thread destroys
// or opens, or opens a new base (`open`, then `settle`): outside the
// section, reserved under its names (`open` is given the reservation),
// where OpensOutsideSection allows;
// else inside. A look-up (`clearTransaction`) runs without the thread's
// current transaction.
template <class Find, class Open, class Settle>
int LinkOrOpen(NxRoot* root, const char* label, bool clearTransaction, const BaseMatch& match,
               Find find, Open open, Settle settle) {
  std::optional<NoCurrentTransaction> none;
  if (clearTransaction) none.emplace(root);
  for (;;) {
    const bool outside = OpensOutsideSection();
    LookUp lookUp;
    Discard discard(root, outside);
    int rc = 0;
    {
      NxRootSection section(label);
      if (lookUp.MustWait(match)) {
        // waits below, outside the section
      } else if (find(rc)) {
        return rc;
      } else if (!outside) {
        rc = settle(open(nullptr), lookUp, discard);
        if (!lookUp.Waits()) return rc;
      } else {
        lookUp.Reserve(match);
      }
    }
    if (lookUp.reserved) {
      rc = open(&lookUp);
      {
        NxRootSection section(label);
        rc = settle(rc, lookUp, discard);
        Opening().SetBase(&lookUp, nullptr);  // settled: listed for all, or gone
      }
      discard.Destroy();
      if (!lookUp.Waits()) return rc;
      lookUp.Release();
    }
    lookUp.Wait();
  }
}

}  // namespace

int NxRoot::GetBase(const NxString& server, const NxString& name,
                    unsigned short useFactory, NxBase*& base, NxOpenMode mode,
                    NxClassDict* dict) {
  base = nullptr;
  return LinkOrOpen(
      this, "NxRoot::GetBase", true, BaseMatch(server, name, NxKindDatabase, nullptr, nullptr),
      [&](int& links) {
        NxBase* found = nullptr;
        if (openBases.Search(server, name, NxKindDatabase, &found, nullptr, nullptr) != 0) {
          return false;
        }
        base = found;
        links = base->IncrementLinkCount();
        return true;
      },
      [&](const void* reservation) {
        return OpenBaseFiles(server, name, base, mode, useFactory, dict, reservation);
      },
      [&](int rc, LookUp& lookUp, Discard& discard) {
        return SettleNewBase(this, server, name, base, rc, lookUp, discard);
      });
}

int NxRoot::GetBase(const NxString& server, const NxString& name, NxBase*& base,
                    NxOpenMode mode, NxClassDict* dict) {
  return GetBase(server, name, GetAssoc() != nullptr ? 1 : 0, base, mode, dict);
}

int NxRoot::CreateNewBase(const NxString& server, const NxString& name, NxBase*& base,
                          NxOpenMode mode, unsigned short useFactory, NxClassDict* dict) {
  base = nullptr;
  return LinkOrOpen(
      this, "NxRoot::CreateNewBase", false,
      BaseMatch(server, name, NxKindDatabase, nullptr, nullptr),
      [](int&) { return false; },
      [&](const void* reservation) {
        return OpenBaseFiles(server, name, base, mode, useFactory, dict, reservation);
      },
      [&](int rc, LookUp& lookUp, Discard& discard) {
        return SettleNewBase(this, server, name, base, rc, lookUp, discard);
      });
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
    MarkClosing(root, base);
  }
  DestroyClosing(root, base);
  return 0;
}

}  // namespace

int NxRoot::UngetBase(NxBase* base) {
  NoCurrentTransaction none(this);
  if (base == nullptr) return 0;
  if (base->IsDictionary()) return UngetDictionary(base->cast2NxClassDict());
  return DropLink(this, base, "NxRoot::UngetBase");
}

// As GetBase, for dictionaries and master dictionaries.
int NxRoot::GetDictionary(const NxString& server, const NxString& name,
                          unsigned short useFactory, NxClassDict*& dict, NxOpenMode mode,
                          NxMasterDict* master) {
  const int kinds = NxKindDictionary | NxKindMasterDict;
  dict = nullptr;
  return LinkOrOpen(
      this, "NxRoot::GetDictionary", true, BaseMatch(server, name, kinds, nullptr, master),
      [&](int& links) {
        NxBase* found = nullptr;
        if (openBases.Search(server, name, kinds, &found, nullptr, master) != 0) return false;
        dict = found->cast2NxClassDict();
        if (dict == nullptr) NIXO_assert("od != 0", "src/nxbsroot", 1832);
        links = dict->IncrementLinkCount();
        if (!dict->UsesFactory() && useFactory) links = ERR_NX_DICTIONARY_NO_FACTORIES;
        return true;
      },
      [&](const void* reservation) {
        return OpenDictionaryFiles(this, server, name, dict, mode, useFactory, master,
                                   reservation);
      },
      [&](int rc, LookUp& lookUp, Discard& discard) {
        return SettleNewDictionary(this, server, name, dict, rc, master, lookUp, discard);
      });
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
  const int kinds = NxKindDictionary | NxKindMasterDict;
  dict = nullptr;
  return LinkOrOpen(
      this, "NxRoot::CreateNewDictionary", false, BaseMatch(server, name, kinds, nullptr, master),
      [](int&) { return false; },
      [&](const void* reservation) {
        return OpenDictionaryFiles(this, server, name, dict, mode, useFactory, master,
                                   reservation);
      },
      [&](int rc, LookUp& lookUp, Discard& discard) {
        return SettleNewDictionary(this, server, name, dict, rc, master, lookUp, discard);
      });
}

int NxRoot::UngetDictionary(NxClassDict* dict) {
  NoCurrentTransaction none(this);
  if (dict == nullptr) return 0;
  return DropLink(this, dict, "NxRoot::UngetDictionary");
}

void NxRoot::DestroyDictionary(NxClassDict* dict) { DestroyBase(dict); }

namespace {

// Makes, connects and opens a new workspace of the parent: the open's code.
// As OpenBaseFiles, no other thread links it while the open of a
// reservation runs.
int OpenWorkspaceFiles(NxBase* parent, const NxString& server, const NxString& name,
                       NxWorkspace*& ws, const void* reservation) {
  ws = g_baseMaker.makeWorkspace(parent);
  if (ws == nullptr) {
    NxCallMemoryHandler(sizeof(NxWorkspace));
    return ERR_NX_MEMORY;
  }
  if (reservation != nullptr) Opening().SetBase(reservation, ws);
  int rc = ws->Connect(server);
  if (rc >= 0) rc = ws->Open(name, NxOPEN_RW, nullptr, 1);
  return rc;
}

}  // namespace

int NxRoot::GetWorkspace(NxBase* parent, const NxString& server, const NxString& name,
                         NxWorkspace*& ws) {
  ws = nullptr;
  return LinkOrOpen(
      this, "NxRoot::GetWorkspace", true,
      BaseMatch(server, name, NxKindWorkspace, nullptr, nullptr),
      [&](int& links) {
        NxBase* found = nullptr;
        if (openBases.Search(server, name, NxKindWorkspace, &found, nullptr, nullptr) != 0) {
          return false;
        }
        NxWorkspace* tmpWs = found->cast2NxWorkspace();
        if (tmpWs == nullptr) NIXO_assert("tmpWs != 0", "src/nxbsroot", 2030);
        if (!tmpWs->ParentIsValid(parent)) {
          links = ERR_NX_WRONG_PARENT;
        } else {
          ws = tmpWs;
          links = ws->IncrementLinkCount();
        }
        return true;
      },
      [&](const void* reservation) {
        return OpenWorkspaceFiles(parent, server, name, ws, reservation);
      },
      [&](int rc, LookUp&, Discard& discard) { return SettleNewWorkspace(ws, rc, discard); });
}

int NxRoot::CreateNewWorkspace(NxBase* parent, const NxString& server,
                               const NxString& name, NxWorkspace*& ws) {
  ws = nullptr;
  return LinkOrOpen(
      this, "NxRoot::CreateNewWorkspace", false,
      BaseMatch(server, name, NxKindWorkspace, nullptr, nullptr), [](int&) { return false; },
      [&](const void* reservation) {
        return OpenWorkspaceFiles(parent, server, name, ws, reservation);
      },
      [&](int rc, LookUp&, Discard& discard) { return SettleNewWorkspace(ws, rc, discard); });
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

// Each base is linked under the root's section and cleaned after it: the
// clean takes the base's writer lock, which comes before the root's section.
int NxRoot::DeleteUnusedBases() {
  std::vector<NxBase*> bases;
  {
    NxRootSection section("NxRoot::DeleteUnusedBases");
    for (NxBaseListItem* i = openBases.GetFirst(); i != nullptr; i = NxBaseList::GetNext(i)) {
      // Not one being destroyed or still being opened by another thread.
      if (i->base == nullptr || i->state == NxDELETED || BeingOpenedElsewhere(i->base)) continue;
      (void)i->base->IncrementLinkCount();
      bases.push_back(i->base);
    }
  }
  int result = 0;
  for (NxBase* base : bases) {
    short count = 0;
    const int rc = base->DeleteUnusedChildren(count);
    if (result == 0 && rc != 0) result = rc;
    (void)UngetBase(base);  // the clean's code is the answer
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
