// The ranges of an indexed search: all key ranges on one index with the
// three pre-computed sub-trees that bound and filter the search
// (NxIdxTreeArgs), and the collection of those per index for one planning
// or filtering step (NxIdxTrees).
//
// Ownership: ranges refer to keys and elements owned by the query tree,
// which must outlive the args; the bucket and the pre-computed trees are
// borrowed. A collection owns the args it holds; args taken out with
// Get(n, 1) belong to the taker.
// Not thread-safe: used by the one thread that plans or filters.
#ifndef NX_INC_NXIDXTREEARGS_H_
#define NX_INC_NXIDXTREEARGS_H_

#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "inc/nxtreebounds.h"
#include "inc/tools/nxvarray.h"
#include "sys/nxplatform.h"

class NxBucket;
class NxMgr;
class NxQTree;
class NxTypeMgr;

// Element kinds used as boolean contexts.
inline constexpr i16 NxIDX_CTX_AND = 257;
inline constexpr i16 NxIDX_CTX_OR = 258;
inline constexpr i16 NxIDX_CTX_XOR = 260;
inline constexpr i16 NxIDX_CTX_NXOR = 264;
inline constexpr i16 NxIDX_CTX_COMPOUND = 520;  // counts as AND

class NX_EXPORT NxIdxTreeArgs {
 public:
  // Flag bits.
  static constexpr u16 kRequested = 0x0001;   // the creator asked for it
  static constexpr u16 kFilterMode = 0x0002;  // handed out in filter mode

  NxIdxTreeArgs(NxBucket* bucket, i16 indexId, char typeId, u32 elements);
  NxIdxTreeArgs(const NxIdxTreeArgs&) = delete;
  NxIdxTreeArgs& operator=(const NxIdxTreeArgs&) = delete;

  // The n-th range; ERR_NXC_BAD_INDEX when there is none.
  int Get(int n, NxTreeBounds& out);
  // Adds `range` in `context` (an element kind), merged into the last
  // range when `merge` and the context is AND; 0 or a container code.
  int SetBounds(NxTypeMgr* typeMgr, NxTreeBounds* range, int context, u16 merge);
  // Computes the lower, upper and filter trees of the n-th range; on a
  // failure all three are null and the code is returned.
  int CalcPreQTrees(int n);
  void GetPreQTrees(NxQTree*& lower, NxQTree*& upper, NxQTree*& filter) const;

  u32 GetNumRanges() const { return ranges.GetCount(); }

  NxBucket* bucket;  // not owned
  i16 indexId;
  char typeId;       // base type of the key's first member
  u32 elements;      // value elements of that member
  NxCList ranges;    // NxTreeBounds, in the order they were added
  NxQTree* lowerTree = nullptr;   // not owned
  NxQTree* upperTree = nullptr;   // not owned
  NxQTree* filterTree = nullptr;  // not owned
  u16 flags = 0;
};

class NX_EXPORT NxIdxTrees {
 public:
  // Flag bits.
  static constexpr u16 kOrContext = 0x0001;   // an enclosing OR keeps its kind
  static constexpr u16 kFilterMode = 0x0002;

  // Index in use.
  static constexpr i16 kNoIndex = -1;
  static constexpr i16 kSeveralIndexes = -2;
  // Current context.
  static constexpr i16 kNoContext = 0;
  static constexpr i16 kConflict = -1;

  NxIdxTrees(NxTypeMgr* typeMgr, NxMgr* mgr);
  NxIdxTrees(const NxIdxTrees&) = delete;
  NxIdxTrees& operator=(const NxIdxTrees&) = delete;
  // Deletes the args it still holds.
  ~NxIdxTrees();

  // Records the boolean kind of the element about to add its ranges; a
  // compound counts as AND. Returns the kind recorded.
  i16 SetMark(i16 kind);
  // Adds a condition's range on an index (see idx_tree_args.cc): 0, the
  // bucket lookup's code or a container code. The last argument is unused.
  int SetTreeArgs(const NxClassId& cid, i16 indexId, char typeId, u32 elements, i16 kind,
                  NxTreeBounds* range, u16 flag, u16 unused);
  // The last args of that index, or null.
  NxIdxTreeArgs* GetId(i16 indexId);
  // The n-th args, or null; with take non-zero they leave the collection
  // and belong to the caller.
  NxIdxTreeArgs* Get(int n, u16 take);

  u32 GetNum() const { return args.GetCount(); }
  i16 GetContext() const { return context; }
  i16 GetLastContext() const { return lastContext; }
  i16 GetIndexInUse() const { return indexInUse; }
  u16 GetFlags() const { return flags; }
  void SetFlags(u16 f) { flags = f; }

 private:
  NxIdxTreeArgs* At(u32 n) const;

  NxTypeMgr* typeMgr;  // not owned
  NxMgr* mgr;          // not owned; may be null
  NxCList args;        // NxIdxTreeArgs*, owned
  i16 context = kNoContext;
  i16 lastContext = 0;
  i16 indexInUse = kNoIndex;
  u16 flags = 0;
};

#endif  // NX_INC_NXIDXTREEARGS_H_
