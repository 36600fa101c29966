// The B+-tree index service: one object serves one open database and keeps
// every index of it as a tree of the database's index file. Its open state
// is a session: OpenSession opens (or creates) the index file, CloseSession
// closes it. Indexes are handed out as NxDOZIndexSpec handles that carry
// the index's position in the file and its cursors.
//
// The service owns its index file manager while the session is open.
// OpenSession, CloseSession and CloseIndex run inside critical section 7
// of the base's thread manager; the other operations take no lock of the
// service and rely on the kernel's locks and those of the file manager.
// A spec's cursor cache is changed only by atomic exchange, so two threads
// working on one index never share a cursor.
#ifndef NX_INDEXSERVICE_SERVICE_H_
#define NX_INDEXSERVICE_SERVICE_H_

#include <atomic>
#include <functional>
#include <string>

#include "inc/internal/nxindexservice.h"
#include "inc/nxobjid.h"
#include "inc/nxstring.h"
#include "sys/nxplatform.h"

class BlkCreateParam;
class BlkStateParam;
class DOZ;
class TransactionDOZ;
class NxBPlusTreeIndexService;
class NxIndexService;
class NxIndexCompoundMP;
class NxIndexClassMP;
class NxIndexSearchSpec;
class NxLocalBucketCru;
class NxSelectRangeData;
class NxSrchSpec;
struct NxDozIdxSearchKey;
class NxIOCallback;
class NxIndexMemberMP;
class NxTransactionContext;
class NxTransactionResource;
class NxTypeMgr;
struct membdsc_t;
struct transaction_cru_t;

// The name the kernel knows this service by, and the module's identity.
inline constexpr const char kDOZServiceName[] = "DOZ-Index-Service";
inline constexpr const char kDOZModuleName[] = "KV120Fix44x64";
inline constexpr const char kDOZModuleTitle[] = "Karvelo DOZ Index Service";

// The index position of a spec that holds no index.
inline constexpr u16 kNoIndexPosition = 0xFFFF;
// Node sizes of a created index unless the configuration says otherwise.
inline constexpr u16 kDefaultNodeMinSize = 498;
// The type id of a compound key's header descriptor.
inline constexpr u8 kCompoundHeaderTypeId = 128;

// The cursor the service keeps for each index it serves.
using NxDOZCursor = transaction_cru_t;

// The handle of one open index. Owned by the caller between OpenIndex or
// CreateIndex and CloseIndex or DeleteIndex(spec). A spec made here and
// never opened designates no open index. Defined in this header alone, so
// that a program that loads the plug-in can hold one of its own.
class NxDOZIndexSpec : public NxIndexSpec {
 public:
  explicit NxDOZIndexSpec(NxIndexService* owner) : NxIndexSpec(owner, 0) {}
  ~NxDOZIndexSpec() override = default;
  int IsValid() const override { return 1; }

  u16 GetRunningMode() const { return runningMode; }
  u16 GetVersion() const { return version_; }
  u16 GetIM_Id() const { return imId_; }
  i16 GetIndexSpecId() const { return indexSpecId; }
  NxDOZCursor* GetGlobalCRU() const { return globalCru_; }
  u16* SetRunningMode() { return &runningMode; }
  u16* SetVersion() { return &version_; }
  u16* SetIM_Id() { return &imId_; }
  NxDOZCursor** GlobalCRU() { return &globalCru_; }

  // The cached private cursor, taken out (null when none is cached).
  NxDOZCursor* TakeCachedCRU() { return cachedCru_.exchange(nullptr); }
  // Puts a cursor into the cache; the one that was there comes back.
  NxDOZCursor* CacheCRU(NxDOZCursor* cursor) { return cachedCru_.exchange(cursor); }

  bool IsSurrogateIndex() const { return indexSpecId < 0; }

 private:
  NxDOZCursor* globalCru_ = nullptr;  // owned; null: the index is not open
  std::atomic<NxDOZCursor*> cachedCru_{nullptr};  // owned
  u16 imId_ = kNoIndexPosition;
  u16 version_ = 0;
};

class NX_EXPORT NxBPlusTreeIndexService : public NxPositionalIndexService {
 public:
  NxBPlusTreeIndexService();
  // Closes an open session first.
  ~NxBPlusTreeIndexService() override;

  NX_INDEX_SERVICE_OPERATIONS
  // The outermost commit's level-0 inserts are collected per index and
  // written by key order at its end (TransactionDOZ::EndCommitWrites).
  int BeginCommitWrites(NxTransactionResource* resource) override;
  int EndCommitWrites(NxTransactionResource* resource) override;
  // The object's entries kept at the commit are completed with the
  // record (TransactionDOZ::CompleteNewEntries).
  int CompleteNewEntries(NxTransactionResource* resource, const NxRef& written) override;
  // A store's changes of the overlays are noted under its mark and taken
  // back on its refusal (TransactionDOZ::TakeBackStoreEntries).
  int NotesStoreEntries() const override;
  int TakeBackStoreEntries(NxTransactionResource* resource) override;
  // The new object's id names it in the entries: not read back from them.
  int InsertNewObjectData(NxIndexSpec* spec, NxIndexDataStream* keys, NxIndexDataStream* data,
                          const NxObjId& object) override;

  // What a query's walk calls where it gives its locks up for a moment,
  // with the walk's running counter; null (the default) gives them up.
  // For tests that count the yields. Answers the previous one.
  using QueryYield = void (*)(u32 counter);
  static QueryYield SetQueryYield(QueryYield yield);
  // The next query reads "indexedQueryConcurrency" again, as after a new
  // configuration version (tests that set the key in place).
  static void ForgetQueryConcurrency();

  int Seek(const NxIndexSpec* spec, NxPositionSpec* position, int count, NxSeekMode mode,
           NxIndexDataStream* key, NxIndexDataStream* data, u16 flag) override;
  int SeekDuplicate(const NxIndexSpec* spec, NxPositionSpec* position, int count, NxSeekMode mode,
                    NxIndexDataStream* key, NxIndexDataStream* data) override;
  int SearchKey(const NxIndexSpec* spec, NxPositionSpec* position, const NxIndexDataStream* key,
                NxRef& ref) override;
  int SearchData(const NxIndexSpec* spec, NxPositionSpec* position, const NxIndexDataStream* key,
                 const NxRef& ref) override;
  int SearchKey(const NxIndexSpec* spec, NxPositionSpec* position,
                const NxIndexSearchSpec* search, NxRef& ref) override;
  int SelectRange(const NxIndexSpec* spec, NxPositionSpec* position,
                  const NxIndexSearchSpec* lower, const NxIndexSearchSpec* upper) override;
  int CreatePositionSpec(NxTransactionResource* resource, short indexId, const NxIndexSpec* spec,
                         NxPositionSpec*& position) const override;
  int DeletePositionSpec(NxPositionSpec*& position) const override;
  int AssignPositionSpec(NxPositionSpec*& target, const NxPositionSpec* source) const override;
  int ComparePositionSpec(const NxPositionSpec* a, const NxPositionSpec* b) const override;
  int CheckFilter(const NxBaseFilterData* filter, const NxPositionSpec* position) const override;
  // The kept step of a seek of one, without the streams of Seek.
  int StepKept(const NxIndexSpec* spec, NxPositionSpec* position, int direction, void* key, u32& keyLength,
               void* data, u32& dataLength) override;
  // The data ahead that StepKept's steps would answer one after the other
  // among the data of the place's key, and the move along them.
  int KeptRun(const NxIndexSpec* spec, NxPositionSpec* position, int direction, void* run, u32 stride,
              u32 room) override;
  int StepAlongRun(const NxIndexSpec* spec, NxPositionSpec* position, int steps) override;
  const std::atomic<u64>* RunGuard(const NxIndexSpec* spec, NxPositionSpec* position, u64& value) override;

  // ERR_NX_INDEX_SPEC_INVALID, ERR_NX_INDEX_SESSION_CLOSED,
  // ERR_NX_INDEX_NOT_OPEN, in this order, or 0.
  int CheckIndexSpec(const NxIndexSpec* spec) const;
  // A cursor for the spec's index: the cached one, given the resource, or
  // a new one (result gets the creation's result). Hand it back through
  // UngetPrivateCRU.
  NxDOZCursor* GetPrivateCRU(NxTransactionResource* resource, const NxIndexSpec* spec,
                             int& result);
  // Caches the cursor; a cursor that was cached already is deleted.
  void UngetPrivateCRU(const NxIndexSpec* spec, NxDOZCursor* cursor);
  // The directory and the file name of the index file (bit 0 of flags: a
  // configured name replaces the default file name).
  int GenIndexFileNames(u16 flags, NxString& directory, NxString& fileName) const;
  // The system's code of an index layer's code; records every nonzero
  // code as the base's last error.
  int MapErrorCodes(int code) const;

  // Appends the descriptors of a member path to the array (grown as
  // needed) and advances used.
  int FillIndexDesc(NxIndexMP* path, u16& allocated, membdsc_t*& array, int& used);
  int OpenOrCreateIndex(const NxString& name, const NxIndexOpenContext* context,
                        NxIndexSpec*& spec, u16 create);

  // The create parameters of a new index file for the context's base: the
  // defaults of param, then an old file's status, the configuration and
  // the data file's status. 0, or a negative code.
  int FillCreateParam(const NxIndexSessionContext* context, const BlkStateParam* oldStatus,
                      u32 physicalMode, BlkCreateParam& param) const;

  // ---- Status and information ----
  // The descriptors of the index's key (a compound key: its header first).
  // Without an array (descriptors null) one of `count` entries (5 for 0)
  // is made with new[], read again at the size the key needs, and handed
  // to the caller (delete[]); a caller's array is filled as far as it
  // goes (WRN 1002 when it is too short). The mapped result.
  int GetMemberDescs(const NxIndexSpec* spec, u16& count, membdsc_t*& descriptors) const;
  // The key's summary: whole length, the first member's length, type id
  // and item count, and for a compound key the lengths of its members
  // (new[], the caller's) and their number.
  int GetIndexInformation(const NxIndexSpec* spec, u16& firstMemberLength, u16& wholeKeyLength,
                          char& typeId, u16& itemCount, u16*& memberLengths,
                          u16& memberCount) const;
  // The index's name; "" when it cannot be read.
  NxString GetIndexName(const NxIndexSpec* spec) const;
  // The number of indexes of the file and, for 0 <= position < count,
  // the name and number of the index at that dictionary position.
  int GetIndexServiceInformation(u16& count, int position, NxString& name, int& figure) const;
  // The consistency check, and the conversion of duplicate lists into
  // duplicate trees, of the index of that number (the one the service
  // information gives); ERR_NX_INDEX_NOT_OPEN when no open index has it.
  // The callback receives the reports of this call.
  int CheckIndex(int imId, NxIOCallback* callback) const;
  int ConvertDupListToTree(int imId, NxIOCallback* callback) const;

  // ---- Keys and searches ----
  // A key of the index built from the search's member values into the
  // caller's buffer (capacity in key.length, the key's length out).
  int MapSearchSpec2Key(const NxIndexSpec* spec, const NxIndexSearchSpec* search,
                        NxDozIdxSearchKey& key) const;
  // Two stored keys in the order the descriptors give: negative, 0 or
  // positive. flags are the compare options of the members.
  static int _Compare(NxTypeMgr* types, u16 count, membdsc_t* descriptors, u32 length1, u8* key1,
                      u32 length2, u8* key2, u8 format, u16 flags);

  // ---- Positions ----
  // Where a positional seek starts and how many signed steps it makes.
  struct SeekWalk {
    enum Start { kCurrent, kFirst, kLast };
    Start start = kCurrent;
    long long steps = 0;
    long long target = 0;  // the entry number reached
  };
  // The cheapest walk to the seek's target among the current entry (when
  // its cached number is trusted), the first and the last entry; a range
  // starts at its first entry (mode 0) or its last (mode 2).
  static SeekWalk ChooseSeekWalk(u32 entries, u32 cached, bool trusted, bool positioned, NxSeekMode mode,
                                 int count, bool hasRange);
  // The body of Seek and SeekDuplicate, by the step mode of the walk.
  int _Seek(const NxIndexSpec* spec, NxPositionSpec* position, int count, NxSeekMode mode,
            NxIndexDataStream* key, NxIndexDataStream* data, u8 stepMode);

  // The index file manager of the open session, and the multi-index
  // manager below it; null without a session.
  TransactionDOZ* GetTransactionDOZ() const { return doz; }
  DOZ* GetDOZ() const;

 private:
  // One entry of a walk over an index: the object it names, its key and
  // the cursor on it. The visitor sets found for an object it was after.
  struct EntryVisit {
    NxTransactionContext* ctx;
    NxDOZCursor* cursor;
    const u8* key;
    u8 keyLength;
    NxRef ref;
    bool found;
  };
  // InsertData (insert) and DeleteData: the checks in their order, keys
  // paired with data, one entry changed per key. An insert given
  // `newObject` takes it as the object that names no record in each entry
  // (InsertNewObjectData); without it the entries tell.
  int ChangeEntries(NxIndexSpec* spec, NxIndexDataStream* keys, NxIndexDataStream* data,
                    bool insert, const NxObjId* newObject = nullptr);
  // DeleteData without keys: every entry whose datum names the object of
  // the first data string (a secondary reference's stored form).
  int DeleteEntriesOf(NxIndexSpec* spec, NxIndexDataStream* data);
  // Walks the index's entries with a cursor of its own until the index
  // ends (0), the visitor answers nonzero (mapped), or, in the surrogate
  // index, `count` objects were found.
  int WalkEntries(const NxIndexSpec* spec, u32 count,
                  const std::function<int(EntryVisit&)>& visit);
  int FillIndexDesc4MemberMP(NxIndexMemberMP* path, u16& allocated, membdsc_t*& array,
                             int& used);
  int FillIndexDesc4CompoundMP(NxIndexCompoundMP* path, u16& allocated, membdsc_t*& array,
                               int& used);
  int FillIndexDesc4ClassMP(NxIndexClassMP* path, u16& allocated, membdsc_t*& array, int& used);
  // _Compare; refsByObjectId compares reference members by their object
  // ids alone.
  static int CompareStored(NxTypeMgr* types, u16 count, const membdsc_t* descriptors, u32 length1,
                           const u8* key1, u32 length2, const u8* key2, u8 format, u16 flags,
                           bool refsByObjectId);
  // One value's part of a key: lower receives the lower bound (or the
  // value), upper (may be null) the upper bound; a value of fixed size
  // goes into both with fixedIntoBoth. room: the part's bytes.
  int PutValue(const membdsc_t& member, const NxSrchSpec& value, u8 searchFormat, u16 boundFlags,
               u8* lower, u8* upper, u32 room, bool fixedIntoBoth) const;
  // The keys of the search's values, at most capacity bytes and the
  // index's key length; length out.
  int BuildKeys(const NxIndexSpec* spec, const NxIndexSearchSpec* search, u16 boundFlags, u8 capacity,
                u8* lower, u8* upper, bool fixedIntoBoth, u8& length) const;
  // The reference an entry names: in the surrogate index the object id
  // from the key and the class id from the datum, elsewhere the datum.
  void LoadFound(const NxIndexSpec* spec, const u8* key, const u8* datum, NxRef& ref) const;
  // The four key-stream look-ups: exact names the reference of the entry
  // (SearchData), found receives the entry's (SearchKey).
  int LookUp(const NxIndexSpec* spec, NxPositionSpec* position, bool withPosition,
             const NxIndexDataStream* keys, const NxRef* exact, NxRef* found);
  // The scan of a search by values for the first entry the operator
  // accepts; onCopy scans a copy of the position's cursor, which takes
  // the cursor's place only on success.
  int ScanFor(const NxIndexSpec* spec, NxLocalBucketCru* local, u16 op, bool onCopy, const u8* searched,
              const u8* bound, u8 keyLength, u8* foundKey, u8& foundLength, u8* datum, u8& dataLength);
  // The walk of a seek in the call's context; the entry reached in key
  // and datum.
  int WalkFrom(NxTransactionContext* ctx, const NxIndexSpec* spec, NxLocalBucketCru* local, const SeekWalk& walk,
               u8 stepMode, u8* key, u8& keyLength, u8* datum, u8& dataLength);
  // Whether the cursor the walk reached lies outside the position's range.
  // A walk that left a place inside the range by steps towards one bound
  // compares with that bound only, where neither cursor stands on the
  // transaction's own entries, and not even with that one while it stays
  // on the key of the place it left (saved), which lay strictly inside the
  // bound's key. strict gets the bits of the bounds whose keys the reached
  // place lies strictly inside.
  bool OutsideRange(const NxLocalBucketCru* local, const NxSelectRangeData* range, const SeekWalk& walk,
                    bool fromInside, const NxDOZCursor* saved, u16 wasInside, u16& strict);
  // A step of one (direction +1 or -1) on from the position's place that
  // what its cursor kept of the nodes it read answers
  // (TransactionDOZ::StepInKept). In a range, only a step from a place
  // that the last seek left strictly inside the key of the bound the step
  // moves towards, among the data of the place's key or on to a key
  // strictly before the bound's (the kept step compares it): the place
  // stays inside the range, and a step that could fail declines before it
  // moves, so it needs no saved place. True with the entry
  // in key and datum and the position's place, range bits and number
  // where the ordinary step leaves them; false, with nothing changed, when
  // the step must go the ordinary way.
  bool StepInKept(NxTransactionContext* ctx, const NxIndexSpec* spec, NxLocalBucketCru* local,
                  const NxSelectRangeData* range, u8 stepMode, int direction, u8* key, u8& keyLength, u8* datum,
                  u8& dataLength);
  // Whether StepInKept's range rule lets a kept step in direction go from
  // the position's place; inside gets the range bits the step leaves,
  // towards the bound it goes towards (null: none, or no range).
  static bool KeptStepAllowed(const NxIndexSpec* spec, const NxLocalBucketCru* local,
                              const NxSelectRangeData* range, u8 stepMode, int direction, u16& inside,
                              const NxDOZCursor*& towards);
  // StepInKept where a seek of count from the place in mode tries it
  // first: a step of one from a positioned place of a file that no other
  // process changes. False, with nothing changed, otherwise.
  bool SeekInKept(NxTransactionContext* ctx, const NxIndexSpec* spec, NxLocalBucketCru* local, int count,
                  NxSeekMode mode, u8 stepMode, u8* key, u8& keyLength, u8* datum, u8& dataLength);
  // Frees a range's cursors (the range stays).
  void DropRange(NxSelectRangeData* range) const;
  // The position's spare cursor (made when missing) becomes a copy of its
  // cursor.
  int SavePosition(NxLocalBucketCru* local) const;
  // target becomes a copy of source (made when missing); a missing source
  // frees target.
  int CopyCursor(NxDOZCursor*& target, NxDOZCursor* source) const;
  // A new cursor placed on the first (lower) or last (upper) entry a
  // range bound admits.
  int PlaceBound(const NxIndexSpec* spec, const NxIndexSearchSpec* bound, bool upper, u16 prefix,
                 NxDOZCursor*& cursor);
  // CheckIndex (convert false) and ConvertDupListToTree.
  int RunOnTree(int imId, NxIOCallback* callback, bool convert) const;
  // The session's part of OpenSession, inside its section.
  int OpenIndexFile(const NxIndexSessionContext* context);
  // The context the index file manager's calls run in: the base's current
  // transaction resource, else the service's own.
  NxTransactionContext* CallContext() const;
  // The context of a call in the resource (null: the service's own).
  NxTransactionContext* ContextOf(NxTransactionResource* resource) const;
  NxTypeMgr* TypeMgr() const;
  // The type manager of the base that owns the path's class (a class of an
  // older dictionary compares its values as that dictionary does); the
  // service's own when the class or its base is not known.
  NxTypeMgr* OwnerTypeMgr(const NxIndexMP* path) const;

  TransactionDOZ* doz = nullptr;  // owned; set while the session is open
  // The base whose section guards the session, published inside that
  // section: a close finds the section to take without reading the
  // session's fields outside it. Null while no session is open.
  std::atomic<NxBase*> sessionBase_{nullptr};
  // The calls' context while the base runs no transaction resource.
  NxTransactionContext* ownContext_;  // owned
};

#endif  // NX_INDEXSERVICE_SERVICE_H_
