// Index key extractors: named producers of index keys, listed by the root.
// The built-in one is named "generic".
#ifndef NX_INC_NXINDEXEXTRACTOR_H_
#define NX_INC_NXINDEXEXTRACTOR_H_

#include <string>

#include "inc/nxexport.h"

class NX_EXPORT NxIndexKeyExtractor {
 public:
  explicit NxIndexKeyExtractor(const std::string& name) : name_(name) {}
  NxIndexKeyExtractor(const NxIndexKeyExtractor&) = delete;
  NxIndexKeyExtractor& operator=(const NxIndexKeyExtractor&) = delete;
  virtual ~NxIndexKeyExtractor();
  virtual const std::string& GetName() const { return name_; }

 private:
  std::string name_;
};

// A new built-in extractor named "generic"; the caller owns it.
NX_EXPORT NxIndexKeyExtractor* GenericIndexExtractor();

#endif  // NX_INC_NXINDEXEXTRACTOR_H_
