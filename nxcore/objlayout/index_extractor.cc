// The index key extractor base and the built-in "generic" extractor.
#include <new>

#include "inc/nxindexextractor.h"
#include "inc/tools/nxmemory.h"

NxIndexKeyExtractor::~NxIndexKeyExtractor() = default;

NxIndexKeyExtractor* GenericIndexExtractor() {
  NxIndexKeyExtractor* x = new (std::nothrow) NxIndexKeyExtractor("generic");
  if (x == nullptr) NxCallMemoryHandler(sizeof(NxIndexKeyExtractor));
  return x;
}
