// A benchmark database of its own: a new dictionary with descriptions made
// by hand, bound to compiled classes or left without them, and a new
// database of it, opened.
#ifndef NX_BENCH_BENCH_DICTIONARY_H_
#define NX_BENCH_BENCH_DICTIONARY_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "examples/local_database/classes.h"
#include "inc/nxassoc.h"
#include "inc/nxdictversinfo.h"
#include "inc/nxfactorytab.h"

#include "inc/nxbase.h"
#include "inc/nxmetatype.h"
#include "inc/nxroot.h"
#include "inc/nxstring.h"

namespace bench {

// The steps of a creation: the first failing call's code and name.
class Steps {
 public:
  explicit Steps(const char*& failed) : failed_(failed) {}
  // False once a step has failed; a failure after the first is not kept.
  bool operator()(const char* call, int result) {
    if (rc_ >= 0 && result < 0) {
      rc_ = result;
      failed_ = call;
    }
    return rc_ >= 0;
  }
  int rc() const { return rc_; }

 private:
  const char*& failed_;
  int rc_ = 0;
};

// Creates the dictionary `name`; `bind` (when given) binds it to a factory
// table before the descriptions that `descriptions` makes are added (the
// dictionary takes them over); then the database `database`, opened. 0 or
// the first failing call's code with its name in `failed`.
inline int CreateDictionaryAndDatabase(NxRoot* root, const NxString& name,
                                       const std::function<bool(NxClassDict*, Steps&)>& bind,
                                       std::vector<NxMetaType*> (*descriptions)(),
                                       const char* database, NxClassDict*& dict, NxBase*& base,
                                       const char*& failed) {
  dict = nullptr;
  base = nullptr;
  Steps step(failed);
  auto* made = new NxClassDict();
  if (!step("NxClassDict::Connect", made->Connect(NxString("LOCAL"))) ||
      !step("NxClassDict::Create", made->Create(name, NxOPEN_EXCLUSIVE, 0, nullptr))) {
    delete made;  // never opened: nothing else refers to it
    return step.rc();
  }
  dict = made;
  if ((bind && !bind(dict, step)) || !step("NxClassDict::BeginModify", dict->BeginModify())) {
    return step.rc();
  }
  for (NxMetaType* desc : descriptions()) {
    u16 changes = 0;
    if (!step("NxClassDict::AddDesc", dict->AddDesc(desc, changes, 0, nullptr))) {
      (void)dict->AbortModify();  // the add's error is the answer
      return step.rc();
    }
  }
  if (!step("NxClassDict::EndModify", dict->EndModify()) ||
      !step("NxClassDict::CreateDatabase",
            dict->CreateDatabase(NxString(database), NxLOCAL, nullptr))) {
    return step.rc();
  }
  (void)step("NxRoot::GetBase",
             root->GetBase(NxString("LOCAL"), NxString(database), base, NxOPEN_RW, dict));
  return step.rc();
}

// Binds a dictionary just made to the compiled classes of `table`: an
// association under the schema name with the dictionary's stamps (kept in
// `stamps`, owned by `assoc`), found and applied. False once a step failed.
inline bool BindFactoryTable(NxClassDict* made, Steps& step, const NxString* schema, const NxFactoryTab* table,
                             std::unique_ptr<NxAssoc>& assoc, std::string stamps[2]) {
  NxDictVersInfo info;
  if (!step("NxBase::GetDictVersInfo", made->GetDictVersInfo(info))) return false;
  stamps[0] = example::StampText(info.creationTime);
  stamps[1] = example::StampText(info.modificationTime);
  assoc = std::make_unique<NxAssoc>(schema, const_cast<NxFactoryTab*>(table),
                                    stamps[0].empty() ? nullptr : stamps[0].c_str(),
                                    stamps[1].empty() ? nullptr : stamps[1].c_str());
  const NxFactoryTab* factories = nullptr;
  if (!step("NxClassDict::FindAndCheckAssoc", made->FindAndCheckAssoc(factories)) ||
      !step("NxClassDict::UpdateApplicationClasses",
            made->UpdateApplicationClasses(nullptr, const_cast<NxFactoryTab*>(factories)))) {
    return false;
  }
  made->SetUsesFactory(1);
  return true;
}

}  // namespace bench

#endif  // NX_BENCH_BENCH_DICTIONARY_H_
