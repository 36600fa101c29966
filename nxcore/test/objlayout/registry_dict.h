// A dictionary that records the descriptions added to it (AddDesc, as
// types made on the fly are added) and can refuse them.
#ifndef NX_NXCORE_TEST_OBJLAYOUT_REGISTRY_DICT_H_
#define NX_NXCORE_TEST_OBJLAYOUT_REGISTRY_DICT_H_

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxmetatype.h"
#include "nxcore/test/schema/link_dict.h"

namespace nxtest {

class RegistryDict : public LinkDict {
 public:
  int AddDesc(NxMetaType* desc, u16& changes, int temporary, NxConfig*) override {
    changes = 0;
    ++addCalls;
    if (temporary != 1) return ERR_NX_ILLEGAL_PARAMETER;  // made outside any transaction
    if (refuse != 0) return refuse;
    added.push_back(desc->GetTypeName().StrGet());
    numbersBrought.push_back(desc->GetDescId().classNumber);
    Add(desc, added.back().c_str(), nextNumber++);
    return 0;
  }
  std::vector<std::string> added;
  std::vector<u16> numbersBrought;  // before the dictionary numbers them
  int addCalls = 0;
  int refuse = 0;
  u16 nextNumber = 500;
};

// Runs body(t) on `threads` threads that all start together, so that they
// meet what is missing at once; returns when every one has ended.
template <class Body>
void RunTogether(int threads, Body body) {
  std::atomic<int> ready{0};
  std::vector<std::thread> running;
  for (int t = 0; t < threads; ++t) {
    running.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < threads) std::this_thread::yield();
      body(t);
    });
  }
  for (auto& thread : running) thread.join();
}

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_OBJLAYOUT_REGISTRY_DICT_H_
