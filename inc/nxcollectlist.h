// The requests a client connection collects for one transaction resource
// and thread before it sends them to the server in one exchange.
//
// Not thread-safe, except TryToOccupy and ClearTLS, which change the owner
// atomically: a list is shared between threads only through them.
#ifndef NX_INC_NXCOLLECTLIST_H_
#define NX_INC_NXCOLLECTLIST_H_

#include <atomic>

#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "inc/tools/nxvarray.h"
#include "sys/nxplatform.h"

class NxTLS;
class NxTransactionResource;

// What a collected request does.
enum NxCollectKind : u8 {
  NxCL_FORGET = 1,
  NxCL_LOCK = 2,
  NxCL_UNLOCK = 3,
  NxCL_WATCH = 4,
  NxCL_UNWATCH = 5,
};

// One collected request, filled and sent by the client's administration
// proxy: the object, a watch's callback reference, the lock's or watch's
// mode, the kind and two flag bytes (the depth; a lock's type).
struct CLEnt {
  NxRef ref;
  NxRef other;
  u16 mode = 0;
  u8 kind = 0;
  u8 first = 0;
  u8 second = 0;
};

class NX_EXPORT NxCollectList : public NxLList {
 public:
  // The first construction in the process reads the expected number
  // ("collectedServerRequestExpectedNum", 500) and the shrink threshold
  // ("collectedServerRequestShrinkThresholdNum", 10649); negative values
  // count as 0. The list is sized to the expected number.
  NxCollectList(NxTransactionResource* resource, NxTLS* thread, u16 releaseAfterUse);

  // Opens a bracket: whether one was open already.
  u16 StartCollect();
  // Closes a bracket: 0 while brackets stay open. The outermost end has
  // the base's administration send the requests and answers its result;
  // with release the list goes back to its resource.
  int EndCollect(u16 release);

  int AppendEntry(CLEnt& entry);
  int InsertEntry(int index, CLEnt& entry);
  int GetEntry(int index, CLEnt& entry);
  // Empties the list, keeping at most the shrink threshold's capacity.
  int Clear() override;

  // Claims the list for the thread: 0, or all bits set when it was owned
  // (also by the same thread); a null thread claims nothing and gets 0.
  u32 TryToOccupy(NxTLS* thread);
  void ClearTLS() { owner_.store(nullptr, std::memory_order_release); }
  // Hands the list back to its resource.
  void Forget();

  NxTransactionResource* GetResource() const { return resource_; }
  NxTLS* GetOwner() const { return owner_.load(std::memory_order_acquire); }
  u16 ReleaseAfterUse() const { return releaseAfterUse_; }
  i16 GetDepth() const { return depth_; }

  // The process-wide values read at the first construction.
  static u32 ExpectedNum();
  static u32 ShrinkThreshold();

 private:
  NxTransactionResource* resource_;
  std::atomic<NxTLS*> owner_;
  u16 releaseAfterUse_;
  i16 depth_ = 0;
};

#endif  // NX_INC_NXCOLLECTLIST_H_
