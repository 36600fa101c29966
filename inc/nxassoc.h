// Factory associations: each application schema's factory table enters the
// process's association list when it is constructed. The kernel makes its
// own association (no schema, no table) when its library is loaded, so the
// list is never empty while the kernel is loaded.
//
// Thread-safe: the list only grows, under its own lock.
#ifndef NX_INC_NXASSOC_H_
#define NX_INC_NXASSOC_H_

#include <string>

#include "inc/nxexport.h"

class NxFactoryTab;

class NX_EXPORT NxAssoc {
 public:
  // Enters the association into the process list.
  NxAssoc(const std::string* schema, NxFactoryTab* factories, const char* created,
          const char* modified);
  NxAssoc(const NxAssoc&) = delete;
  NxAssoc& operator=(const NxAssoc&) = delete;
  virtual ~NxAssoc();

  // The first association of the process, or null.
  static NxAssoc* GetFirstAssoc();
  NxAssoc* GetNext() const { return next_; }

 private:
  NxAssoc* next_ = nullptr;
  NxFactoryTab* factories_;
};

// The kernel's own association.
NX_EXPORT extern NxAssoc NxRootAssocInstance;

#endif  // NX_INC_NXASSOC_H_
