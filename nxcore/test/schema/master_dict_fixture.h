// A master dictionary for tests: its base directory lives in memory and
// its child bases are the test's sub-dictionaries, found by directory id.
#ifndef NX_NXCORE_TEST_SCHEMA_MASTER_DICT_FIXTURE_H_
#define NX_NXCORE_TEST_SCHEMA_MASTER_DICT_FIXTURE_H_

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxbasedirectory.h"
#include "inc/nxerror.h"
#include "inc/nxlinkerror.h"
#include "inc/nxroot.h"
#include "inc/tools/memfile.h"
#include "nxcore/inc/nxadmin.h"

namespace nxtest {

// Keeps the master's directory record in memory.
class DirectoryAdmin : public NxAdmin {
 public:
  int StoreBaseDirectory(MemFile* record, u16) override {
    stored.assign(static_cast<const u8*>(record->GetPtr(0)),
                  static_cast<const u8*>(record->GetPtr(0)) + record->SizeGet());
    return 0;
  }
  int LoadBaseDirectory(MemFile* record, u16) override {
    if (!stored.empty()) (void)record->Put(stored.data(), 0, static_cast<int>(stored.size()));
    return 0;
  }
  int LockBaseDirectory(u16) override { return 0; }
  std::vector<u8> stored;
};

// A sub-dictionary that knows its aliases by (alias, key) and by
// (class, key), or answers every lookup with `fail`.
class SubDict : public NxClassDict {
 public:
  explicit SubDict(const char* name) : name_(name) {}
  const NxString& GetLogicalName() const override { return name_; }
  int GetNIXOClassName(const NxString& alias, const NxString& key, NxString& cls) override {
    ++asked;
    if (fail != 0) return fail;
    auto found = byAlias.find({Text(alias), Text(key)});
    if (found == byAlias.end()) return ERR_NX_KEY_NOT_FOUND;
    cls = NxString(found->second.c_str());
    return 0;
  }
  int GetAliasClassName(const NxString& cls, const NxString& key, NxString& alias) override {
    for (const auto& [k, v] : byAlias) {
      if (v == Text(cls) && k.second == Text(key)) {
        alias = NxString(k.first.c_str());
        return 0;
      }
    }
    return ERR_NX_KEY_NOT_FOUND;
  }
  // Linking adds linkErrors general errors and answers linkAnswer.
  int Link() override {
    ++calls;
    for (int i = 0; i < linkErrors; ++i) {
      GetLinkErrorMgr()->AppendGeneral(ERR_NX_LINK_INDEX, NxString(GetLogicalName()));
    }
    return linkAnswer;
  }
  int OpenApplicationClasses(NxBase*, NxFactoryTab*, u16) override {
    ++calls;
    return classesAnswer;
  }
  int UpdateApplicationClasses(NxBase*, NxFactoryTab*) override {
    ++calls;
    return classesAnswer;
  }
  static std::string Text(const NxString& s) { return s.StrGet() != nullptr ? s.StrGet() : ""; }

  std::map<std::pair<std::string, std::string>, std::string> byAlias;
  int fail = 0;
  int asked = 0;
  int calls = 0;
  int linkErrors = 0;
  int linkAnswer = 0;
  int classesAnswer = 0;

 private:
  NxString name_;
};

// A master whose child bases are the test's sub-dictionaries, by
// directory id. Asking for one makes it a child, as opening it does,
// unless addsChildren is off (the test then lists the children itself).
class TestMaster : public NxMasterDict {
 public:
  TestMaster() { SetAdmin(&admin); }
  ~TestMaster() override { SetAdmin(nullptr); }
  using NxBase::GetBase;
  NxBase* GetBase(short id, int& rc) override {
    std::lock_guard<std::mutex> hold(mutex);
    ++childRequests;
    auto found = children.find(id);
    rc = found != children.end() ? 0 : ERR_NX_SUBSCHEMA_OPEN;
    if (found == children.end()) return nullptr;
    if (addsChildren) (void)AddChild(found->second);  // listed already: a duplicate
    return found->second;
  }
  // Lists the sub-dictionary in the directory; an unopened one is listed
  // without a child base.
  short Attach(SubDict* sub, bool open = true) {
    short id = 0;
    EXPECT_EQ(GetBaseDirectory()->GetId(NxString(), sub->GetLogicalName(), id, this, 1), 0);
    std::lock_guard<std::mutex> hold(mutex);
    if (open) children[id] = sub;
    return id;
  }
  // What removing the sub-dictionary does: out of the directory and no
  // longer a child.
  void Detach(short id) {
    EXPECT_EQ(GetBaseDirectory()->RemoveEntryById(id, this), 0);
    CloseChild(id);
  }
  // The child is closed: no longer a child and not to be had.
  void CloseChild(short id) {
    std::lock_guard<std::mutex> hold(mutex);
    auto found = children.find(id);
    if (found == children.end()) return;
    if (GetChildren() != nullptr) {
      (void)const_cast<NxBaseList*>(GetChildren())->Delete(found->second);  // -502: not a child
    }
    children.erase(found);
  }
  int Requests() {
    std::lock_guard<std::mutex> hold(mutex);
    return childRequests;
  }

  DirectoryAdmin admin;
  std::mutex mutex;
  std::map<short, NxBase*> children;
  bool addsChildren = true;
  int childRequests = 0;
};

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_SCHEMA_MASTER_DICT_FIXTURE_H_
