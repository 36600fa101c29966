// A lower library of the duplicate-symbol check's fixture: a function and
// the static it counts in, as every library of the system has statics; it
// holds its count in a shared block, so that the C++ run time's headers put
// their entities in it as they do in the system's libraries.
#include <memory>

#include "cmake/test/dup_lower.h"

namespace {
std::shared_ptr<int> calls;
}  // namespace

NX_EXPORT int NxDupFixtureLowerCount() {
  if (calls == nullptr) calls = std::make_shared<int>(0);
  return ++*calls;
}

NX_EXPORT NxDupFixtureShape* NxDupFixtureLowerShape() { return new NxDupFixtureShape(); }
