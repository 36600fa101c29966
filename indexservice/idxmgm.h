// The index manager: what one open index tree knows of its index (key
// description, node sizes, lengths, flags, root) and the key comparison
// with the file's type manager and format byte. One per open index tree,
// owned by it.
//
// Not thread-safe; the index's owner serialises access.
#ifndef NX_INDEXSERVICE_IDXMGM_H_
#define NX_INDEXSERVICE_IDXMGM_H_

#include "indexservice/index_key.h"
#include "indexservice/xobjmgr.h"
#include "sys/nxplatform.h"

class NxThreadMgr;
class NxTransactionContext;
class filemgm_t;

// Index flags.
#define IDX_FLAG_VARIABLE_KEY 0x01u  // the key has variable length
#define IDX_FLAG_DUPLICATES 0x04u    // duplicates allowed
#define IDX_FLAG_EQUAL_DATA 0x08u    // equal data allowed under one key

// Node kinds of GetIndexNodeCapacity.
#define IDX_NODE_LEAF 0
#define IDX_NODE_INNER 1
#define IDX_NODE_DUPLICATE 2
#define IDX_NODE_DUPLICATE_INNER 3

// Content bytes of a node until the index sets its own.
constexpr u16 kIdxDefaultNodeSize = 498;

class idxmgm_t {
 public:
  // Both borrowed for the manager's life.
  idxmgm_t(NxThreadMgr* threads, filemgm_t* file);
  ~idxmgm_t();
  idxmgm_t(const idxmgm_t&) = delete;
  idxmgm_t& operator=(const idxmgm_t&) = delete;

  // Takes a copy of the key description; ERR_IDX_NO_MEMORY when memory is
  // short.
  int SetMembers(const membdsc_t* members, u16 count);
  const membdsc_t* Members() const { return members_; }
  u16 MemberCount() const { return memberCount_; }
  // The length byte of the description's entry 0.
  u8 KeyLength() const { return memberCount_ > 0 ? members_[0].length : 0; }

  // Entries that fit into a node of the kind; 0 for an unknown kind.
  u16 GetIndexNodeCapacity(u8 kind) const;
  // The index's key comparison (see membdsc_t::Compare) with the file's
  // type manager and format byte with 0x80 set.
  int Compare(u8 length1, const void* key1, u8 length2, const void* key2, u16 prefix);
  int Compare(NxCompareArguments& args);
  // The member of a key of one integer or id member the index has
  // (membdsc_t::InlineMember, with the format byte of KeyFormat); nullptr
  // when Compare must order its keys.
  const membdsc_t* InlineMember() const;
  // The file's format byte with 0x80 set, as its keys are compared.
  u8 KeyFormat() const;
  // ERR_IDX_TXN_TOO_LARGE once the file's storage transaction holds more
  // memory than "adminCacheSize" allows, else 0.
  int CheckPoint(NxTransactionContext* ctx);
  // An estimate of the data under the key of a leaf entry: 1 for one
  // datum, the node capacity for a list, the tree's last position + 2.
  int CalcNumOfDuplicateValues(NxTransactionContext* ctx, Item* entry, u32& count);

  NxThreadMgr* threadMgr;
  filemgm_t* fileMgr;
  u32 rootNode = 0;
  u16 indexNumber = 0;
  u16 nodeSize = kIdxDefaultNodeSize;
  u16 dupNodeSize = kIdxDefaultNodeSize;
  u16 dupNodeCapacity = 0;
  u8 fieldLength = 0;
  u8 dataLength = 0;
  u8 indexFlags = 0;
  // Data fields rewritten in place (TM::DatPut). Such a rewrite need not
  // move the tree version: a field a cursor keeps is good only while this
  // count stands.
  u32 fieldWrites = 0;
  XObjMgr nodeCache;
  // The index's last key as read at a tree version of the node cache
  // (DOZ::IsBehindLastKey): a key behind it is not in the tree of that
  // version.
  struct LastKey {
    bool known = false;
    bool writer = false;  // read in the view of the file's writer
    u32 version = 0;
    u8 length = 0;
    u8 key[255] = {};
  };
  LastKey lastKey;
  // A key that no key of the tree lies behind, in any view and in any
  // state the tree can return to (DOZ::IsBehindLastKey). It is taken from
  // the last key read while no storage transaction runs on a file that no
  // other process changes; from then on every new key raises it
  // (RaiseKeyBound, before the key goes in), so it holds through commits,
  // aborts and nested aborts alike: each returns the tree to a state made
  // since it was taken. A delete leaves it as it is: it only bounds keys.
  // Guarded as the tree is (the file's section of its transaction index).
  struct KeyBound {
    bool known = false;
    u8 length = 0;
    u8 key[255] = {};
  };
  KeyBound keyBound;
  void RaiseKeyBound(u8 keyLength, const void* key);

 private:
  membdsc_t* members_ = nullptr;
  u16 memberCount_ = 0;
  // The description's inline member (membdsc_t::InlineMember), found once
  // when it is set, so that a search's comparisons do not walk the
  // description each: it is the same for every key format (the file's
  // format byte with 0x80 set is never the memory format, the one format
  // that changes it). Never written by a comparison.
  const membdsc_t* inline_ = nullptr;
};

#endif  // NX_INDEXSERVICE_IDXMGM_H_
