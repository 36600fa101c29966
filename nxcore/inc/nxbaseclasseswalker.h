// A walk over a class and its base classes: each class is handled before
// its bases. A base whose inheritance entry carries flag bit 0 is left out
// unless it is the persistent root class (class number 0). When a class
// with more than one base carries the meta-class flag 0x40, the walk keeps
// a list of the classes it handled, so that a base reached twice is
// handled once; the level that made the list drops it.
//
// Not thread-safe: one walk at a time per walker.
#ifndef NX_NXCORE_INC_NXBASECLASSESWALKER_H_
#define NX_NXCORE_INC_NXBASECLASSESWALKER_H_

#include "inc/nxexport.h"

class NxClidList;
class NxMetaClass;

class NX_EXPORT _NxBaseClassesWalker {
 public:
  _NxBaseClassesWalker();
  virtual ~_NxBaseClassesWalker();
  _NxBaseClassesWalker(const _NxBaseClassesWalker&) = delete;
  _NxBaseClassesWalker& operator=(const _NxBaseClassesWalker&) = delete;

  // A negative result ends the walk with it; a positive one skips the
  // class's bases.
  virtual int Handle(NxMetaClass* cls) = 0;

  // Walks cls and its bases: 0, or the first negative result of Handle.
  int Walk(NxMetaClass* cls);

  // The classes handled so far; null unless a walk needs it. Borrowed
  // when the caller sets it.
  NxClidList* visited = nullptr;
};

#endif  // NX_NXCORE_INC_NXBASECLASSESWALKER_H_
