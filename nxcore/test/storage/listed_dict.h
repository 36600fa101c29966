// A dictionary whose persistent classes a test lists, for the storage
// manager's tests on real files: it counts as open, and its classes are
// walked in the order listed (a class may be listed twice in a row, as a
// dictionary's versions are).
#ifndef NX_NXCORE_TEST_STORAGE_LISTED_DICT_H_
#define NX_NXCORE_TEST_STORAGE_LISTED_DICT_H_

#include <memory>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxidxdesc.h"
#include "inc/nxmetatype.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxrootblock.h"

namespace nxtest {

// The administration of the listed dictionary: every database's version
// record matches it, and it has the current formats.
class ListedDictAdmin : public NxAdmin {
 public:
  ListedDictAdmin() { SetDBVersion(NxDBVERSION, 0); }
  int ExamineRevLog(NxDictVersInfo&, u16) override { return 0; }
  u16 GetTypeMgrVersion() override { return 5; }
};

// A dictionary whose persistent classes the test lists (a class may be
// listed twice in a row, as a dictionary's versions are).
class ListedDict : public NxClassDict {
 public:
  ListedDict() { SetAdmin(&admin_); }
  ~ListedDict() override { SetAdmin(nullptr); }
  NxMetaPersClass* Add(u16 number, const char* name, u16 attributes = 0) {
    classes_.push_back(std::make_unique<NxMetaPersClass>());
    NxMetaPersClass* cls = classes_.back().get();
    cls->SetDescId(NxClassId(number, 0));
    cls->SetTypeName(NxString(name));
    cls->SetClassAttr(attributes);
    order_.push_back(cls);
    return cls;
  }
  void ListAgain(NxMetaPersClass* cls) { order_.push_back(cls); }
  // Lists a class the test owns (it outlives the dictionary's use).
  void Adopt(NxMetaPersClass* cls) { order_.push_back(cls); }
  // An index of the class with one member entry.
  static void Index(NxMetaPersClass* cls, const char* name, const char* service, bool unique) {
    auto* index = new NxIndexDesc;
    index->indexname = NxString(name);
    index->desc = new NxIdxDesc;
    index->desc->indexname = NxString(name);
    index->desc->serviceName = NxString(service);
    auto* entry = new NxIdxMemberEntry;
    if (unique) entry->SetUnique();
    (void)index->desc->AppendIdxEntry(entry);
    (void)cls->AppendIdxDesc(index);
  }

  int Get(NxMetaPersClass** desc, NxSeekMode, short count) override {
    *desc = nullptr;
    if (count < 0 || static_cast<size_t>(count) >= order_.size()) return ERR_NX_RANGE;
    *desc = order_[static_cast<size_t>(count)];
    return 0;
  }
  int Get(NxMetaType** desc, unsigned int number) override {
    *desc = nullptr;
    for (NxMetaPersClass* cls : order_) {
      if (cls->GetDescId().classNumber == number) *desc = cls;
    }
    return *desc != nullptr ? 0 : ERR_NX_NO_CLASSDESC;
  }
  using NxClassDict::Get;
  NxBaseState GetState() const override { return state; }
  NxBaseState state = NxOPENED;

 private:
  std::vector<std::unique_ptr<NxMetaPersClass>> classes_;
  std::vector<NxMetaPersClass*> order_;
  ListedDictAdmin admin_;
};

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_STORAGE_LISTED_DICT_H_
