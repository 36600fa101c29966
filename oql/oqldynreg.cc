// Run-time registration of result and projection set descriptions.
#include "oql/oqldynreg.h"

#include <mutex>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxbasiccontainer.h"
#include "inc/nxclassbyname.h"
#include "inc/nxerror.h"
#include "inc/nxmetatype.h"
#include "inc/nxtypmgr.h"
#include "nxcore/inc/nxcheckers.h"

namespace {

// Look-up and registration of one thread end before another's begin. The
// dictionary's writer lock does that too, except at the concurrency
// levels where it takes nothing.
std::recursive_mutex& RegistrationMutex() {
  static auto* mutex = new std::recursive_mutex();  // outlives every caller
  return *mutex;
}

// Both locks for one look-up and registration.
class RegistrationHold {
 public:
  explicit RegistrationHold(NxClassDict* dict)
      : process_(RegistrationMutex()),
        writer_("NxDynamicReg::CreateDesc", NxMTX_EXCLUSIVE, static_cast<NxBase*>(dict)) {}

 private:
  // Members are built in this order and destroyed in reverse, so the process mutex is taken before
  // the writer lock and released after it. Swapping the two declarations would change the lock
  // order.
  std::lock_guard<std::recursive_mutex> process_;
  MTXChecker writer_;
};

std::string Text(const NxString& s) {
  const char* text = s.StrGet();
  return text != nullptr ? text : "";
}

// The value set description stem + "LSet", "HSet" or "CSet" that the
// dictionary has, of the kind `as` takes it for; null when none.
template <class As>
auto FindValueSet(NxDynamicReg* reg, const std::string& stem, As as)
    -> decltype(as(static_cast<NxMetaType*>(nullptr))) {
  for (const char* word : {"LSet", "HSet", "CSet"}) {
    NxMetaType* found = reg->Find(stem + word);
    // A description with a matching name but of another kind is passed over, and the next suffix
    // is tried.
    if (auto* desc = found != nullptr ? as(found) : nullptr) return desc;
  }
  return nullptr;
}

// The set types in the order they are looked up.
constexpr NxSetType kLookupKinds[] = {NxLSET, NxHSET, NxCSET};

}  // namespace

NxMetaType* NxDynamicReg::Find(const std::string& name) {
  NxMetaType* found = nullptr;
  // A failed look-up and a missing name both come back as null.
  if (dict->Get(&found, NxString(name.c_str())) != 0) return nullptr;
  return found;
}

// Takes over the description: on success it belongs to the dictionary, on failure it is deleted
// here. Callers must therefore not touch their pointer after a nonzero answer. Each step runs only
// if the one before did not fail, and positive codes count as success and are answered as 0.
int NxDynamicReg::Register(NxMetaType* desc, const std::string& name,
                           const std::string& linkName) {
  if (desc == nullptr) return ERR_NX_MEMORY;
  desc->SetTypeName(NxString(name.c_str()));
  NxString link(linkName.c_str());
  desc->SetLinkName(link);
  int rc = desc->Assign(dict, nullptr);
  if (rc >= 0) rc = desc->Link(0);
  if (rc >= 0) rc = desc->Prepare();
  u16 changes = 0;
  if (rc >= 0) rc = dict->AddDesc(desc, changes, 1, nullptr);
  if (rc >= 0) return 0;
  // What failed is not the dictionary's: it goes, and the dictionary
  // keeps only what earlier successful additions gave it.
  if (desc->GetBase() != nullptr) (void)desc->UnAssign();
  delete desc;
  return rc;
}

int NxDynamicReg::CreateDesc(NxMetaTypeSet*& out, const char& typeId) {
  out = nullptr;
  if (dict == nullptr) return -1;
  NxTypeMgr* tm = dict->GetTypeMgr() != nullptr ? dict->GetTypeMgr() : DefaultTypeMgr(nullptr);
  char buffer[64] = "";
  const char* typeName = tm != nullptr ? tm->NameGet(typeId, buffer) : nullptr;
  const std::string stem = typeName != nullptr ? typeName : "";
  // Held from the look-up to the end of the registration. Otherwise two threads could both miss
  // the same name and both try to register it.
  RegistrationHold hold(dict);
  out = FindValueSet(this, stem, [](NxMetaType* d) { return d->cast2NxMetaTypeSet(); });
  if (out != nullptr) return 0;
  auto* desc = new NxMetaTypeSet();
  desc->SetSetType(NxLSET);
  desc->SetTypeId(static_cast<u8>(typeId));
  desc->SetItemAccMeth(NxDIRECT);
  const int rc = Register(desc, stem + "LSet", "");
  if (rc == 0) out = desc;
  return rc;
}

int NxDynamicReg::CreateDesc(NxMetaNonPersClassSet*& out, const NxString& className) {
  out = nullptr;
  if (dict == nullptr) return -1;
  const std::string stem = Text(className);
  RegistrationHold hold(dict);
  out = FindValueSet(this, stem, [](NxMetaType* d) { return d->cast2NxMetaNonPersClassSet(); });
  if (out != nullptr) return 0;
  auto* desc = new NxMetaNonPersClassSet();
  desc->SetSetType(NxLSET);
  desc->SetItemAccMeth(NxDIRECT);
  // A class X gets the set name "XLSet" with X itself as the link name.
  const int rc = Register(desc, stem + "LSet", stem);
  if (rc == 0) out = desc;
  return rc;
}

int NxDynamicReg::CreateDesc(NxMetaPersClassSet*& out, const NxString& className) {
  out = nullptr;
  if (dict == nullptr) return -1;
  RegistrationHold hold(dict);
  // Any existing set kind will do, in the order of the table; a new list set is made only when all
  // three are missing.
  for (NxSetType kind : kLookupKinds) {
    out = GetMetaPersClassSet(dict, className, kind);
    if (out != nullptr) return 0;
  }
  auto* desc = new NxMetaPersClassSet();
  desc->SetSetType(NxLSET);
  desc->SetItemAccMeth(NxINDIRECT);
  // The name matches the indirect item access set above and keeps this set apart from the value
  // set: X gives "XIndirectLSet" here, not "XLSet".
  const int rc = Register(desc, Text(className) + "IndirectLSet", Text(className));
  if (rc == 0) out = desc;
  return rc;
}

// Takes no lock and does not test dict, so the caller must have done both. This lets the on-demand
// set registration use it under the hold it already has.
int NxDynamicReg::ReferenceDesc(NxMetaOnDemand*& out, const NxString& className) {
  out = GetMetaOnDemand(dict, className);
  if (out != nullptr) return 0;
  auto* desc = new NxMetaOnDemand();
  const int rc = Register(desc, Text(className) + "OnDemand", Text(className));
  if (rc == 0) out = desc;
  return rc;
}

int NxDynamicReg::CreateDesc(NxMetaOnDemand*& out, const NxString& className) {
  out = nullptr;
  if (dict == nullptr) return -1;
  RegistrationHold hold(dict);
  return ReferenceDesc(out, className);
}

int NxDynamicReg::CreateDesc(NxMetaOnDemandSet*& out, const NxString& className) {
  out = nullptr;
  if (dict == nullptr) return -1;
  RegistrationHold hold(dict);
  for (NxSetType kind : kLookupKinds) {
    out = GetMetaOnDemandSet(dict, className, kind);
    if (out != nullptr) return 0;
  }
  // The set links to the name "XOnDemand", so that description is found or made first. If
  // registering the set then fails, the reference description stays in the dictionary.
  NxMetaOnDemand* reference = nullptr;
  int rc = ReferenceDesc(reference, className);
  if (rc != 0) return rc;
  auto* desc = new NxMetaOnDemandSet();
  desc->SetSetType(NxLSET);
  desc->SetItemAccMeth(NxDIRECT);
  rc = Register(desc, Text(className) + "OnDemandLSet", Text(className) + "OnDemand");
  if (rc == 0) out = desc;
  return rc;
}

int NxDynamicReg::CreateDesc(NxMetaPersContainer*& out, const NxString& name,
                             NxBasicContainer* container) {
  out = nullptr;
  if (dict == nullptr) return -1;
  const u32 kind = container != nullptr ? container->GetKind() : 0;
  std::vector<std::string> kinds;
  if (kind == 3) kinds = {"d_Varray"};
  if (kind == 1) kinds = {"d_List"};
  // Kind 2 has two candidates, and d_Set is tried before d_Bag.
  if (kind == 2) kinds = {"d_Set", "d_Bag"};
  if (kinds.empty()) kinds = {""};
  RegistrationHold hold(dict);
  for (const std::string& word : kinds) {
    // The element name plays no part in this look-up: kind 1 asks for "d_List < d_Ref < d_Object >
    // >" whatever `name` is. Only when nothing fits does `name` decide, through the d_Collection
    // name below.
    NxMetaType* found = Find(word + " < d_Ref < d_Object > >");
    if (found != nullptr && found->cast2NxMetaPersContainer() != nullptr) {
      out = found->cast2NxMetaPersContainer();
      return 0;
    }
  }
  // The name a registration gives is looked up too: the container names
  // above never find it, and registering it a second time fails.
  const std::string made = "d_Collection < " + Text(name) + " >";
  NxMetaType* found = Find(made);
  if (found != nullptr && found->cast2NxMetaPersContainer() != nullptr) {
    out = found->cast2NxMetaPersContainer();
    return 0;
  }
  auto* desc = new NxMetaPersContainer();
  const int rc = Register(desc, made, Text(name));
  if (rc == 0) out = desc;
  return rc;
}
