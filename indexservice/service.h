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
class NxIndexCompoundMP;
class NxIndexClassMP;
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
// CreateIndex and CloseIndex or DeleteIndex(spec).
class NxDOZIndexSpec : public NxIndexSpec {
 public:
  explicit NxDOZIndexSpec(NxBPlusTreeIndexService* owner);
  ~NxDOZIndexSpec() override;
  int IsValid() const override;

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
  // paired with data, one entry changed per key.
  int ChangeEntries(NxIndexSpec* spec, NxIndexDataStream* keys, NxIndexDataStream* data,
                    bool insert);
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
  // The session's part of OpenSession, inside its section.
  int OpenIndexFile(const NxIndexSessionContext* context);
  // The context the index file manager's calls run in: the base's current
  // transaction resource, else the service's own.
  NxTransactionContext* CallContext() const;
  NxTypeMgr* TypeMgr() const;

  TransactionDOZ* doz = nullptr;  // owned; set while the session is open
  // The calls' context while the base runs no transaction resource.
  NxTransactionContext* ownContext_;  // owned
};

#endif  // NX_INDEXSERVICE_SERVICE_H_
