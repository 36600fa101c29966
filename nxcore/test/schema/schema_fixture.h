// Small builders for schema tests: descriptions with handles, members with
// parameters, and a fake dictionary.
#ifndef NX_NXCORE_TEST_SCHEMA_SCHEMA_FIXTURE_H_
#define NX_NXCORE_TEST_SCHEMA_SCHEMA_FIXTURE_H_

#include <atomic>
#include <memory>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxidxdesc.h"
#include "inc/nxindexmp.h"
#include "inc/nxmember.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "nxcore/schema/linking_scope.h"

namespace nxtest {

// Keeps the handles of a test's descriptions (the description table's job
// in a dictionary). The handles belong to a dictionary of their own, and
// the test runs as a link run of it: handles hand out the descriptions as
// they are, without linking or preparing them.
class Handles {
 public:
  Handles() : run_(&dict_) {}

  // Gives the description a handle of its own.
  template <class T>
  T* Bind(T* desc, u16 number, u16 version = 0) {
    desc->SetDescId(NxClassId(number, version));
    desc->SetHandle(Make(desc));
    return desc;
  }
  NxMetaTypeHandle* Make(NxMetaType* desc) {
    handles_.push_back(std::make_unique<NxMetaTypeHandle>(desc));
    handles_.back()->SetDictionary(&dict_);
    return handles_.back().get();
  }
  NxClassDict* GetDictionary() { return &dict_; }

 private:
  NxClassDict dict_;
  NxDictLinkingScope run_;
  std::vector<std::unique_ptr<NxMetaTypeHandle>> handles_;
};

inline NxTypeMember* TypeMember(const char* name, char type, u32 memSize = 4) {
  auto* m = new NxTypeMember();
  m->SetMemberName(name);
  m->SetTypeId(static_cast<u8>(type));
  m->SetMemSize(memSize);
  return m;
}

// Member parameters for the class's members at the given offsets.
inline void SetParams(NxMetaClass* cls, const std::vector<std::pair<NxMember*, u32>>& members,
                      u32 firstOwn = 0) {
  auto** params = new NxMemberParam*[members.size() + 1]();
  for (size_t k = 0; k < members.size(); ++k) {
    params[k] = new NxMemberParam(members[k].first, members[k].second);
  }
  cls->SetMemberParams(params, static_cast<u32>(members.size()), firstOwn);
  cls->SetState(NxREADYFORWORK);
}

// A dictionary that answers look-ups from a table of handles and access
// paths from a list.
class SchemaDict : public NxClassDict {
 public:
  int Get(NxMetaTypeHandle*& handle, const NxClassId& id) override {
    for (NxMetaTypeHandle* h : table) {
      if (h->GetDescId().classNumber == id.classNumber && h->GetDescId().version == id.version) {
        handle = h;
        return 0;
      }
    }
    return ERR_NX_NO_CLASSDESC;
  }
  using NxClassDict::Get;
  using NxClassDict::GetClassDesc;
  int GetClassDesc(NxMetaTypeHandle*& handle, const NxString& name) override {
    for (NxMetaTypeHandle* h : table) {
      if (h->GetLoaded() != nullptr && h->GetLoaded()->GetTypeName() == name) {
        handle = h;
        return 0;
      }
    }
    return ERR_NX_NO_CLASSDESC;
  }
  int GetAccessPathItems(NxMetaPersClass*, unsigned short patternId, NxMember*,
                         std::vector<NxAccessPathItem>& items) override {
    ++pathWalks;
    if (patternId == pattern) items = paths;
    return walkResult;
  }
  unsigned short AllowsGenericAccess() const override { return generic; }

  std::vector<NxMetaTypeHandle*> table;
  unsigned short pattern = 0;
  std::vector<NxAccessPathItem> paths;
  int walkResult = 0;
  std::atomic<int> pathWalks{0};
  unsigned short generic = 0;
};

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_SCHEMA_SCHEMA_FIXTURE_H_
