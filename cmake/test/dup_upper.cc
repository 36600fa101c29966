// An upper library of the duplicate-symbol check's fixture: it calls the
// lower library's function, makes the lower library's class and uses the
// C++ run time's shared blocks too.
#include <memory>

#include "cmake/test/dup_lower.h"

NX_EXPORT int NxDupFixtureUpperCount() {
  const std::shared_ptr<int> extra = std::make_shared<int>(1);
  return NxDupFixtureLowerCount() + *extra;
}

NX_EXPORT NxDupFixtureShape* NxDupFixtureUpperShape() { return new NxDupFixtureShape(); }
