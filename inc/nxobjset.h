// Object sets: the sets of persistent objects an application works with.
// So far only the process-wide remember switch is here: the set operations,
// and the callback side a set has as a watch target, come with the
// application object interface.
#ifndef NX_INC_NXOBJSET_H_
#define NX_INC_NXOBJSET_H_

#include <atomic>

#include "inc/nxexport.h"

class NX_EXPORT NxObjectSet {
 public:
  // Switches every set to the behaviour of the earlier major version:
  // appended and inserted objects are remembered unless told otherwise.
  static void AlwaysRememberObjects();

  // Added to every remember argument of Append and Insert; 0 until
  // AlwaysRememberObjects sets it to kAlwaysRememberOffset. Process-wide,
  // read without a lock.
  static std::atomic<int> do_remember_offset;
  static constexpr int kAlwaysRememberOffset = 4242;
};

#endif  // NX_INC_NXOBJSET_H_
