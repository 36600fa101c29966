// Analysis of a whole block file: every cluster is mapped to its owners
// (free-store nodes, free entries, records and their continuations) with
// one bit per cluster, and a sorted list of findings records conflicts
// where owners overlap, the owners that cause them, damaged or cyclic
// free-store nodes, mergeable free areas and leaks (clusters nobody owns).
//
// Not thread-safe itself: the analysis holds the lock object it was given
// (the file's section) around single steps and phases and yields between
// them, so that the file stays usable during a long check.
#ifndef NX_INC_INTERNAL_NXBLKANALYSE_H_
#define NX_INC_INTERNAL_NXBLKANALYSE_H_

#include <vector>

#include "inc/internal/nxblk.h"

class NxMTObj;
class BlkAnalyseFree;
class BlkAnalyseMergeable;
class BlkAnalyseConflict;
class BlkAnalyseLeak;
class BlkAnalyseCause;
class BlkAnalyseFsmDefect;

// Area kinds entered into the map, and the kind bits of findings.
#define BLK_ANA_RESERVED 0x111u        // clusters beyond used
#define BLK_ANA_RECORD 0x114u          // a record with its continuation following
#define BLK_ANA_RECORD_HEAD 0x214u     // the first cluster of a split record
#define BLK_ANA_RECORD_TAIL 0x28u      // the separate continuation of a record
#define BLK_ANA_NODE 0x122u            // a free-store node
#define BLK_ANA_FREE 0x1121u           // a free entry of the free store
#define BLK_ANA_NODE_CYCLE 0x4102u     // a node met twice
#define BLK_ANA_NODE_CHECKSUM 0x8000102u
#define BLK_ANA_NODE_UNREADABLE 0x1000102u
#define BLK_ANA_CAUSE_RESERVED 0x2002u
#define BLK_ANA_CAUSE 0x2000u
#define BLK_ANA_CYCLE 0x4000u
#define BLK_ANA_UNREADABLE 0x1000000u
#define BLK_ANA_CHECKSUM 0x8000000u
#define BLK_ANA_UNCLOSED 0x10000000u
#define BLK_ANA_LEAK 0x20000000u
#define BLK_ANA_FREE_ENTRY 0x40000000u
#define BLK_ANA_CONFLICT 0x80000000u

// Options of the analysis.
#define BLK_ANA_OPT_FSP 0x1u
#define BLK_ANA_OPT_RECORDS 0x2u
#define BLK_ANA_OPT_LEAKS 0x4u
#define BLK_ANA_OPT_MERGEABLE 0x8u
#define BLK_ANA_OPT_FSP_DAMAGED 0x10000000u
#define BLK_ANA_OPT_INDEX_ONLY 0x20000000u

// One finding. Operations in slot order.
class NX_EXPORT BlkAnalyseItem {
 public:
  BlkAnalyseItem(u32 startIn, u32 countIn, u32 kindIn)
      : start(startIn), count(countIn), kind(kindIn) {}
  BlkAnalyseItem(const BlkAnalyseItem&) = default;
  BlkAnalyseItem& operator=(const BlkAnalyseItem&) = default;
  virtual ~BlkAnalyseItem();
  virtual BlkAnalyseFree* cast2BlkAnalyseFree();
  virtual BlkAnalyseMergeable* cast2BlkAnalyseMergeable();
  virtual BlkAnalyseConflict* cast2BlkAnalyseConflict();
  virtual BlkAnalyseLeak* cast2BlkAnalyseLeak();
  virtual BlkAnalyseCause* cast2BlkAnalyseCause();
  virtual BlkAnalyseFsmDefect* cast2BlkAnalyseFsmDefect();

  // Orders by start: 1 when this one starts later, -1 earlier, 0 equal.
  int operator!=(const BlkAnalyseItem& other) const;
  bool Overlaps(const BlkAnalyseItem& other) const;

  u32 start;
  u32 count;
  u32 kind;
};

class NX_EXPORT BlkAnalyseFree : public BlkAnalyseItem {
 public:
  BlkAnalyseFree(u32 startIn, u32 countIn, u32 kindIn, u32 nodeIn)
      : BlkAnalyseItem(startIn, countIn, kindIn | BLK_ANA_FREE_ENTRY), node(nodeIn) {}
  BlkAnalyseFree* cast2BlkAnalyseFree() override { return this; }
  u32 node;
};

class NX_EXPORT BlkAnalyseMergeable : public BlkAnalyseItem {
 public:
  BlkAnalyseMergeable(u32 startIn, u32 countIn, u32 kindIn)
      : BlkAnalyseItem(startIn, countIn, kindIn | BLK_ANA_FREE_ENTRY) {}
  BlkAnalyseMergeable* cast2BlkAnalyseMergeable() override { return this; }
};

class NX_EXPORT BlkAnalyseFsmDefect : public BlkAnalyseItem {
 public:
  BlkAnalyseFsmDefect(u32 startIn, u32 countIn, u32 kindIn, u32 relatedIn)
      : BlkAnalyseItem(startIn, countIn, kindIn), related(relatedIn) {}
  BlkAnalyseFsmDefect* cast2BlkAnalyseFsmDefect() override { return this; }
  u32 related;
};

// Clusters claimed by more than one owner. In a cause, the two extra
// fields hold the start and count of the conflict (or of the free entry
// the cause stands for).
class NX_EXPORT BlkAnalyseConflict : public BlkAnalyseItem {
 public:
  BlkAnalyseConflict(u32 startIn, u32 countIn, u32 kindIn, u32 extraStart = 0,
                     u32 extraCount = 0)
      : BlkAnalyseItem(startIn, countIn, kindIn | BLK_ANA_CONFLICT),
        otherStart(extraStart),
        otherCount(extraCount) {}
  BlkAnalyseConflict* cast2BlkAnalyseConflict() override { return this; }
  void AddOwner(u32 cluster) { owners.push_back(cluster); }

  u32 otherStart;
  u32 otherCount;
  std::vector<u32> owners;
};

class NX_EXPORT BlkAnalyseCause : public BlkAnalyseConflict {
 public:
  BlkAnalyseCause(u32 startIn, u32 countIn, u32 kindIn, u32 extraStart, u32 extraCount)
      : BlkAnalyseConflict(startIn, countIn, kindIn | BLK_ANA_CAUSE, extraStart, extraCount) {}
  BlkAnalyseCause* cast2BlkAnalyseCause() override { return this; }
};

class NX_EXPORT BlkAnalyseLeak : public BlkAnalyseItem {
 public:
  BlkAnalyseLeak(u32 startIn, u32 countIn, u32 kindIn)
      : BlkAnalyseItem(startIn, countIn, kindIn | BLK_ANA_LEAK) {}
  BlkAnalyseLeak* cast2BlkAnalyseLeak() override { return this; }
};

// The findings, sorted by start cluster; owns them.
class NX_EXPORT BlkAnaList {
 public:
  BlkAnaList() = default;
  ~BlkAnaList();
  BlkAnaList(const BlkAnaList&) = delete;
  BlkAnaList& operator=(const BlkAnaList&) = delete;

  // The first finding starting at `cluster` (0), or where it would go (1).
  int Search(u32 cluster, BlkAnalyseItem*& found, u32& index) const;
  // A finding overlapping `item`: the one before the search position or
  // the one at it; 0 when found.
  int SearchOverlap(const BlkAnalyseItem& item, BlkAnalyseItem*& found, u32& index) const;
  // Takes `item`. With `unique`, a second finding of the same start is
  // refused with -506 and `index` names the first.
  int SortInsert(BlkAnalyseItem* item, u32& index, bool unique);
  void Clear();
  u32 Num() const { return static_cast<u32>(items_.size()); }
  BlkAnalyseItem* At(u32 index) const { return items_[index]; }
  // Hands every finding over to `target` (sorted in).
  void MoveInto(BlkAnaList& target);

 private:
  std::vector<BlkAnalyseItem*> items_;
};

class BlkAnalyseObj;

// The cluster map: one bit per cluster.
class NX_EXPORT BlkAnalyseMgr {
 public:
  explicit BlkAnalyseMgr(u32 clusters);
  int InsertRecord(u32 start, u32 count, u32 kind, u32 owner, BlkAnalyseObj& analysis);
  int SearchLeaks(BlkAnalyseObj& analysis, blkh_t* blkh);
  void Clear();
  bool IsSet(u32 cluster) const;
  u32 Size() const { return size_; }
  void Grow(u32 clusters);

 private:
  void Set(u32 cluster);
  std::vector<u64> bits_;
  u32 size_;
  bool recordsEntered_ = false;
};

class NX_EXPORT BlkAnalyseObj {
 public:
  // `lock` (borrowed, may be null) is held around steps and phases.
  BlkAnalyseObj(u32 mapClusters, u32 options, NxMTObj* lock, NxTransactionContext* context);
  ~BlkAnalyseObj();
  BlkAnalyseObj(const BlkAnalyseObj&) = delete;
  BlkAnalyseObj& operator=(const BlkAnalyseObj&) = delete;

  int Analyse(blkh_t* blkh);
  int AnalyseFSP(blkh_t* blkh);
  int AnalyseRecords(blkh_t* blkh);
  int AnalyseConflicts(blkh_t* blkh);
  int HandleLeak(blkh_t* blkh, u32 start, u32 count);
  int Get(BlkAnalyseItem*& item, u32 index) const;
  u32 GetNum() const { return findings.Num(); }
  int Search(u32 cluster, BlkAnalyseItem*& item, u32& index) const {
    return findings.Search(cluster, item, index);
  }
  int SortInsert(BlkAnalyseItem* item, u32& index, bool unique) {
    return findings.SortInsert(item, index, unique);
  }
  // Sorted insert that allows equal starts.
  int AppendItem(BlkAnalyseItem* item);

  u32 clusterSize = 0;
  u32 twiceClusterSize = 0;
  u32 classLimit = 0;
  u32 cycles = 0;
  u32 conflictsMet = 0;
  u32 recordsInConflicts = 0;
  u32 conflicts = 0;
  u32 leaks = 0;
  u32 leakedClusters = 0;
  u32 freeClusters = 0;
  u32 intervalEntries = 0;
  u32 freeEntries = 0;
  u32 nodes = 0;
  u32 records = 0;
  u32 options;
  BlkAnalyseMgr* manager = nullptr;  // owned; only while analysing
  BlkAnaList findings;
  NxMTObj* lock;
  NxTransactionContext* context;

 private:
  u32 mapClusters_;
};

#endif  // NX_INC_INTERNAL_NXBLKANALYSE_H_
