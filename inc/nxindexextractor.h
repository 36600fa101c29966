// Index key extractors: named producers of index keys, listed by the root.
// Index definitions select one by name; the built-in one is named
// "generic". An extractor fills a key stream either from a live object or
// from a stored record, as FillsFromObject and FillsFromBuffer tell.
//
// Thread-safe as far as the extractor's own state allows: the base keeps
// only its name.
#ifndef NX_INC_NXINDEXEXTRACTOR_H_
#define NX_INC_NXINDEXEXTRACTOR_H_

#include <string>

#include "inc/nxexport.h"

class NxIndexDataStream;
class NxMemberPath;
class NxMetaTypeHandle;
class NxObject;
class NxParameterSet;
class NxPersClassBuffer;

class NX_EXPORT NxIndexKeyExtractor {
 public:
  explicit NxIndexKeyExtractor(const std::string& name) : name_(name) {}
  NxIndexKeyExtractor(const NxIndexKeyExtractor&) = delete;
  NxIndexKeyExtractor& operator=(const NxIndexKeyExtractor&) = delete;

  // Slots in this order.
  virtual ~NxIndexKeyExtractor();
  virtual const std::string& GetName() const { return name_; }
  // A new responsible multiple stream in `stream`, which the caller
  // deletes: 0, or ERR_NX_MEMORY with a null stream.
  virtual int CreateKeyStream(NxIndexDataStream*& stream);
  // Fills the stream from a live object; ERR_NX_NOT_IMPL here.
  virtual int FillKeyStream(NxObject* object, NxMetaTypeHandle* handle, NxMemberPath* path,
                            NxIndexDataStream* stream, NxParameterSet* parameters,
                            NxParameterSet* options);
  // Fills the stream from a stored record; ERR_NX_NOT_IMPL here.
  virtual int FillKeyStream(NxPersClassBuffer* record, NxMetaTypeHandle* handle,
                            NxMemberPath* path, NxIndexDataStream* stream,
                            NxParameterSet* parameters, NxParameterSet* options);
  virtual bool FillsFromBuffer() const = 0;
  virtual bool FillsFromObject() const = 0;

 private:
  std::string name_;
};

// A new built-in extractor named "generic"; the caller owns it.
NX_EXPORT NxIndexKeyExtractor* GenericIndexExtractor();

#endif  // NX_INC_NXINDEXEXTRACTOR_H_
