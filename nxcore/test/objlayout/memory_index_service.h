// Test support: an in-memory positional index service. Each index is a
// sorted set of (key, data) entries; each transaction resource above level
// 0 has an overlay of its changes per nesting level, which only that
// resource sees: an inner commit moves a level's changes one level down,
// an abort drops them, and the end of the outermost level empties the
// overlay (the kernel's pending operations write the changes then). At
// level 0, and without a resource, changes go straight to the index.
//
// Entries are ordered by key bytes, then data bytes. A surrogate index
// (negative spec id) holds one entry per key: the stored object id as key
// and the stored class id as data. Key containers hold references alone:
// DeleteKeys removes every entry whose reference one holds. A query walks
// every entry of its intervals (by key bytes) and evaluates its tree on
// each key; an evaluation counts exactly. Ranges and filters are not
// offered (ERR_NX_NOT_IMPL).
//
// Not thread-safe.
#ifndef NX_NXCORE_TEST_OBJLAYOUT_MEMORY_INDEX_SERVICE_H_
#define NX_NXCORE_TEST_OBJLAYOUT_MEMORY_INDEX_SERVICE_H_

#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "inc/internal/nxindexservice.h"
#include "inc/nxindexstream.h"
#include "inc/nxobjid.h"
#include "inc/nxerror.h"

namespace nxtest {

class MemoryIndexService;

// One index entry: key bytes and data bytes.
using MemoryEntry = std::pair<std::string, std::string>;

class MemoryIndexSpec : public NxIndexSpec {
 public:
  MemoryIndexSpec(MemoryIndexService* owner, const std::string& name, bool open);
  int IsValid() const override { return open_ ? 1 : 0; }
  const std::string& name() const { return name_; }
  bool open() const { return open_; }

 private:
  std::string name_;
  bool open_;
};

// The references whose entries DeleteKeys removes from an index: found
// by object id and database part, in the order added. Streams are not
// kept.
class MemoryDataContainer : public NxIndexDataStreamContainer {
 public:
  explicit MemoryDataContainer(const NxIndexSpec* spec) : spec_(spec) {}
  int AddData(const NxRef& ref, NxIndexDataStream*) override {
    if (GetData(ref) == nullptr) refs_.push_back(std::make_unique<NxRef>(ref));
    return 0;
  }
  NxRef* GetData(const NxRef& ref) const override {
    for (const auto& held : refs_) {
      if (*held == ref) return held.get();
    }
    return nullptr;
  }
  u32 GetNumData() const override { return static_cast<u32>(refs_.size()); }
  NxRef* GetData(u32 position) const override {
    return position < refs_.size() ? refs_[position].get() : nullptr;
  }
  const NxIndexSpec* GetIndexSpec() const override { return spec_; }

 private:
  const NxIndexSpec* spec_;
  std::vector<std::unique_ptr<NxRef>> refs_;
};

class MemoryIndexService : public NxPositionalIndexService {
 public:
  MemoryIndexService() = default;
  ~MemoryIndexService() override;

  NX_INDEX_SERVICE_OPERATIONS

  int Seek(const NxIndexSpec* spec, NxPositionSpec* position, int count, NxSeekMode mode,
           NxIndexDataStream* key, NxIndexDataStream* data, u16 flag) override;
  int SeekDuplicate(const NxIndexSpec* spec, NxPositionSpec* position, int count,
                    NxSeekMode mode, NxIndexDataStream* key, NxIndexDataStream* data) override;
  int SearchKey(const NxIndexSpec* spec, NxPositionSpec* position, const NxIndexDataStream* key,
                NxRef& ref) override;
  int SearchData(const NxIndexSpec* spec, NxPositionSpec* position, const NxIndexDataStream* key,
                 const NxRef& ref) override;
  // Equal, greater (or equal) and less (or equal) than the search's key
  // bytes; the cursor stands on the entry found.
  int SearchKey(const NxIndexSpec* spec, NxPositionSpec* position,
                const NxIndexSearchSpec* search, NxRef& ref) override;
  int SelectRange(const NxIndexSpec*, NxPositionSpec*, const NxIndexSearchSpec*,
                  const NxIndexSearchSpec*) override {
    return ERR_NX_NOT_IMPL;
  }
  int CreatePositionSpec(NxTransactionResource* resource, short indexId, const NxIndexSpec* spec,
                         NxPositionSpec*& position) const override;
  int DeletePositionSpec(NxPositionSpec*& position) const override;
  int AssignPositionSpec(NxPositionSpec*& target, const NxPositionSpec* source) const override;
  int ComparePositionSpec(const NxPositionSpec* a, const NxPositionSpec* b) const override;
  int CheckFilter(const NxBaseFilterData*, const NxPositionSpec*) const override {
    return ERR_NX_NOT_IMPL;
  }

  // Null spec, no session, index not open: the codes in that order.
  int CheckIndexSpec(const NxIndexSpec* spec) const;

  int evaluations = 0;          // EvaluateIndex calls that reached an index
  u32 lastEvaluationFlag = 0;   // the flag of the last of them

 private:
  struct Change {
    bool insert;
    MemoryEntry entry;
  };
  // One resource's changes of one index, by level (index 0: level 1).
  using Levels = std::vector<std::vector<Change>>;
  struct Index {
    bool surrogate = false;
    bool unique = false;
    std::multiset<MemoryEntry> entries;
    std::map<const NxTransactionResource*, Levels> overlays;
  };
  struct Cursor;

  Index* IndexOf(const NxIndexSpec* spec) const;
  // Before a create or open: no session, then no key description, give
  // their codes; otherwise 0 with the index's name in `key`.
  int CheckOpen(const NxString& name, const NxIndexOpenContext* context, std::string& key) const;
  NxTransactionResource* Current() const;
  // The entries the resource sees, in order.
  std::vector<MemoryEntry> View(const Index& index, const NxTransactionResource* resource) const;
  // Applies one change for the current resource: at its level, or to the
  // index itself at level 0.
  void Apply(Index& index, bool insert, const MemoryEntry& entry);
  // Pairs keys with data: ERR_NX_INTERNAL_ERROR when the counts do not fit.
  static int Pair(NxIndexDataStream* keys, NxIndexDataStream* data,
                  std::vector<MemoryEntry>& out);
  int EndLevel(NxTransactionResource* resource, bool commit);
  int Locate(const NxIndexSpec* spec, NxPositionSpec* position, const NxIndexDataStream* key,
             const std::string* data, NxRef& ref);
  // The reference an entry of the index gives.
  static NxRef RefOf(const NxIndexSpec* spec, const MemoryEntry& entry);

  bool session_ = false;
  std::map<std::string, Index> indexes_;
};

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_OBJLAYOUT_MEMORY_INDEX_SERVICE_H_
