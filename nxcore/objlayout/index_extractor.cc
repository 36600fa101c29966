// The index key extractor base and the built-in "generic" extractor.
#include <new>

#include "inc/nxerror.h"
#include "inc/nxindexextractor.h"
#include "inc/nxindexstream.h"
#include "inc/tools/nxmemory.h"

NxIndexKeyExtractor::~NxIndexKeyExtractor() = default;

int NxIndexKeyExtractor::CreateKeyStream(NxIndexDataStream*& stream) {
  stream = new (std::nothrow) NxMultipleIndexDataStream(1);
  if (stream == nullptr) {
    NxCallMemoryHandler(sizeof(NxMultipleIndexDataStream));
    return ERR_NX_MEMORY;
  }
  return 0;
}

int NxIndexKeyExtractor::FillKeyStream(NxObject*, NxMetaTypeHandle*, NxMemberPath*,
                                       NxIndexDataStream*, NxParameterSet*, NxParameterSet*) {
  return ERR_NX_NOT_IMPL;
}

int NxIndexKeyExtractor::FillKeyStream(NxPersClassBuffer*, NxMetaTypeHandle*, NxMemberPath*,
                                       NxIndexDataStream*, NxParameterSet*, NxParameterSet*) {
  return ERR_NX_NOT_IMPL;
}

namespace {

// The generic extractor walks a live object; its filling comes with the
// full-text keys and answers ERR_NX_NOT_IMPL until then.
class GenericIndexKeyExtractor : public NxIndexKeyExtractor {
 public:
  GenericIndexKeyExtractor() : NxIndexKeyExtractor("generic") {}
  bool FillsFromBuffer() const override { return false; }
  bool FillsFromObject() const override { return true; }
};

}  // namespace

NxIndexKeyExtractor* GenericIndexExtractor() {
  NxIndexKeyExtractor* x = new (std::nothrow) GenericIndexKeyExtractor();
  if (x == nullptr) NxCallMemoryHandler(sizeof(GenericIndexKeyExtractor));
  return x;
}
