// The generic container instance of the container tests: its one member,
// then a list of numbers at the container offset.
#ifndef NX_NXCORE_TEST_OBJLAYOUT_NUMBERS_CONTAINER_H_
#define NX_NXCORE_TEST_OBJLAYOUT_NUMBERS_CONTAINER_H_

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "inc/nxbasiccontainer.h"
#include "inc/tools/nxmempool.h"

namespace nxtest {

class Numbers {
 public:
  Numbers() : list(&pool_) {}

  void Add(std::vector<i32> values) {
    for (i32 v : values) {
      void* data = nullptr;
      NxBasicNode* node = nullptr;
      ASSERT_EQ(list.PrepareInsert(data, node, nullptr), 0);
      *static_cast<i32*>(data) = v;
      (void)list.PostInsert(node);
    }
  }
  std::vector<i32> Values() const {
    std::vector<i32> out;
    std::unique_ptr<NxBasicIterator> it(list.Begin());
    for (; it->NotDone() != 0; (void)it->Next()) out.push_back(*static_cast<i32*>(it->Current()));
    return out;
  }
  // Where the member and the container part lie in an instance.
  static u32 LabelOffset() { return OffsetOf(&Sample().label); }
  static u32 ListOffset() { return OffsetOf(&Sample().list); }

 private:
  static const Numbers& Sample() {
    static const Numbers sample;
    return sample;
  }
  static u32 OffsetOf(const void* field) {
    return static_cast<u32>(static_cast<const char*>(field) -
                            reinterpret_cast<const char*>(&Sample()));
  }

  NxMemPool pool_{NxBASIC_LIST_NODE_HEADER + 8};  // before the list, which it outlives

 public:
  i32 label = 0;
  i32 padding = 0;
  NxBasicList list;
};

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_OBJLAYOUT_NUMBERS_CONTAINER_H_
