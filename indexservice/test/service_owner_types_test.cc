// The compare function of a member's key comes from the type manager of
// the base that owns the member path's class, not from the service's base:
// a class of a dictionary with older stored forms compares its strings as
// that dictionary's type manager does.
#include <gtest/gtest.h>

#include <cstdlib>

#include "inc/nxindexmp.h"
#include "inc/nxmetatype.h"
#include "inc/nxmetatypehandle.h"
#include "inc/nxbase.h"
#include "inc/nxtypmgr.h"
#include "indexservice/index_key.h"
#include "indexservice/test/service_fixture.h"
#include "storage/test/storage_test_util.h"

namespace service_test {
namespace {

// A dictionary of the oldest stored forms.
class OldDictionary : public NxClassDict {
 public:
  NxTypeMgr* GetTypeMgr() const override { return const_cast<NxTypeMgr*>(&types); }
  NxTypeMgr types{3};
};

NxTypeCmpFunc CompareOf(NxBPlusTreeIndexService& service, NxIndexMP* path) {
  u16 allocated = 0;
  membdsc_t* array = nullptr;
  int used = 0;
  NxTypeCmpFunc compare = nullptr;
  if (service.FillIndexDesc(path, allocated, array, used) >= 0 && used == 1) {
    compare = array[0].compare;
  }
  std::free(static_cast<void*>(array));
  return compare;
}

TEST(ServiceOwnerTypes, TheKeyComparesAsTheBaseOfThePathsClassDoes) {
  ConfigScope config;
  NxTempDir dir;
  ServiceWorld world(dir.path());
  ASSERT_EQ(world.CreateDataFile(), 0);
  ASSERT_EQ(world.OpenSession(1), 0);
  OldDictionary dictionary;
  NxMetaPersClass cls;
  NxMetaTypeHandle handle(&cls);
  handle.SetDictionary(&dictionary);
  NxTypeMgr* serviceTypes = world.base.GetTypeMgr();
  ASSERT_NE(dictionary.types.CmpFuncPtrGet(NxSTRING_T), serviceTypes->CmpFuncPtrGet(NxSTRING_T))
      << "the two type managers compare strings differently";

  NxIndexTypeMP path(nullptr, NxSTRING_T);
  path.significance = 20;
  EXPECT_EQ(CompareOf(*world.service, &path), serviceTypes->CmpFuncPtrGet(NxSTRING_T))
      << "a path without a class takes the service's base's";
  path.classHandle = &handle;
  EXPECT_EQ(CompareOf(*world.service, &path), dictionary.types.CmpFuncPtrGet(NxSTRING_T));
}

}  // namespace
}  // namespace service_test
