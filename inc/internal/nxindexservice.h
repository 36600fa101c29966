// The index-service interface: every index of a database (the per-class
// object-id index, called the surrogate index, and every member index)
// lives in an index service, an object of a loadable module that
// implements NxIndexService or its positional form with cursors. The
// kernel names one open index of a service through an NxIndexSpec that the
// service makes and takes back, and hands its parameters over in the
// context and request records below.
//
// The virtual operations keep their slot order: modules built apart from
// the kernel rely on it.
//
// The interface takes no lock of its own; calls arrive under the locks of
// the calling code (the base's reader/writer lock, the bucket's section).
#ifndef NX_INC_INTERNAL_NXINDEXSERVICE_H_
#define NX_INC_INTERNAL_NXINDEXSERVICE_H_

#include <atomic>
#include <string>

#include "inc/nxexport.h"
#include "inc/nxset.h"
#include "inc/nxstring.h"
#include "inc/tools/nxvarray.h"
#include "sys/nxplatform.h"

class BlkStateParam;
class NxBase;
class NxBaseFilterData;
class NxBaseLocation;
class NxEncryption;
class NxEvalIndexSpec;
class NxIOCallback;
class NxIndexDataStream;
class NxIndexDataStreamContainer;
class NxIndexMP;
class NxIndexSearchSpec;
class NxIndexService;
class NxObjId;
class NxParameterSet;
class NxPositionSpec;
class NxPositionalIndexService;
class NxQSpec;
class NxRef;
class NxString;
class NxTransactionResource;
class ZIRO;

// The longest key a service accepts unless it tells otherwise.
inline constexpr u16 NxINDEX_MAX_KEYLEN = 254;
// The index spec id the kernel gives a class's surrogate index; a negative
// id marks a surrogate index to the service.
inline constexpr i16 NxINDEX_SURROGATE_SPEC_ID = -2;

// Printed in traces for a session context without a database: "???".
NX_EXPORT extern const NxString unknownName;
// The service name of the full-text index service: "verity".
NX_EXPORT extern const NxString _C_VERITY;

// The handle of one index opened or created in a service. Services derive
// their own spec classes and own the specs they hand out until CloseIndex
// or DeleteIndex takes them back.
class NX_EXPORT NxIndexSpec {
 public:
  NxIndexSpec(NxIndexService* owner, u16 mode)
      : service(owner), reserved(nullptr), runningMode(mode), indexSpecId(0) {}
  // Copies service, running mode and id; the reserved word starts null.
  NxIndexSpec(const NxIndexSpec& other)
      : service(other.service), reserved(nullptr), runningMode(other.runningMode),
        indexSpecId(other.indexSpecId) {}
  NxIndexSpec& operator=(const NxIndexSpec&) = delete;

  virtual ~NxIndexSpec();
  // True once the spec designates a usable index; false in the base.
  virtual int IsValid() const;

  // The service's IsIndexOpen of this spec; false without a service.
  int IsIndexOpened() const;
  bool IsSurrogate() const { return indexSpecId < 0; }

  NxIndexService* service;
  void* reserved;
  u16 runningMode;
  i16 indexSpecId;
};

// A list of spec pointers. Clear and the positional Delete delete the
// spec objects; destroying the list does not.
class NX_EXPORT NxIndexSpecList : private NxCList {
 public:
  NxIndexSpecList() : NxCList(sizeof(NxIndexSpec*), 0, nullptr) {}
  ~NxIndexSpecList() override;
  NxIndexSpecList(const NxIndexSpecList&) = delete;
  NxIndexSpecList& operator=(const NxIndexSpecList&) = delete;

  using NxCList::GetCount;
  // The spec at pos, null past the end.
  NxIndexSpec* GetSpec(u32 pos) const;
  // An existing element: the spec stored there is deleted and spec takes
  // its place (storing the spec that is already there changes nothing);
  // past the end spec is appended with the list's insert result.
  int Replace(unsigned int pos, const NxIndexSpec* spec);
  // Removes the first element equal to spec without deleting it; 0, or
  // ERR_NXC_BAD_INDEX when spec is not listed.
  int Delete(const NxIndexSpec* spec);
  // Deletes the spec at pos (if any) and removes the element.
  int Delete(u32 pos, int shrink) override;
  // Deletes every spec, last to first (null elements skipped), then
  // empties the list.
  int Clear() override;
};

// Parameters of a service call. The session, open and update contexts are
// plain records whose FindParameter reads the parameters they carry.
class NX_EXPORT NxIndexContext {
 public:
  NxIndexContext() = default;
  virtual ~NxIndexContext();
};

struct NX_EXPORT NxIndexSessionContext {
  NxBase* base = nullptr;
  // The open data file when the database keeps its indexes in it.
  ZIRO* sharedDataFile = nullptr;
  // Non-zero when the session is opened to create the index storage.
  u16 forCreation = 0;
  BlkStateParam* dataFileStatus = nullptr;
  // "indexConvert2DupTree" and its decimal value.
  NxParameterSet* parameters = nullptr;
  NxBaseLocation* location = nullptr;
  NxIOCallback* ioCallback = nullptr;
  // The encryption of separate index files; null when the indexes live in
  // the data file.
  NxEncryption* fileEncryption = nullptr;

  // The parameter's value from the set; ERR_NX_KEY_NOT_FOUND without a set
  // or without the name.
  int FindParameter(const std::string& name, const std::string*& value) const;
};

struct NX_EXPORT NxIndexOpenContext {
  // The key description: class, members, flags and parameters.
  NxIndexMP* keyDescription = nullptr;
  // The stored length of an entry's data part.
  u16 dataLength = 0;
  // A hint for the index's node cache.
  u16 expectedSize = 0;

  // From the key description's parameters; ERR_NX_KEY_NOT_FOUND without a
  // description or parameters.
  int FindParameter(const std::string& name, const std::string*& value) const;
};

struct NX_EXPORT NxIndexUpdateContext {
  // The key description the stored definition is compared with.
  NxIndexMP* keyDescription = nullptr;
  // The service's id of the stored index; -1 until known.
  i16 storedIndexId = -1;

  int FindParameter(const std::string& name, const std::string*& value) const;
};

struct NX_EXPORT NxCoreContext {
  // ERR_NX_NOT_IMPL.
  int FindParameter(const std::string& name, const std::string*& value) const;
};

// The request of a status call that names one index.
struct NX_EXPORT NxIndexStatusRequest {
  // 0 when the request names one index.
  u32 selector = 0;
  // Type 4: the position in the service's list; types 6 and 7: the id.
  i32 indexNumber = 0;
  NxIOCallback* ioCallback = nullptr;
};

// Status records: the service makes them, the caller deletes them through
// the virtual destructor.
class NX_EXPORT NxIndexStatus {
 public:
  // The status types a caller asks for.
  enum Type : int {
    NxIS_FILTER = 0,
    NxIS_INDEX = 1,
    NxIS_INDEX_KEY = 2,
    NxIS_KEY_INFORMATION = 3,  // with a null spec: the longest key accepted
    NxIS_SERVICE = 4,
    NxIS_FILE = 5,
    NxIS_CHECK = 6,
    NxIS_CONVERT_DUP_TREE = 7,
    NxIS_TYPE_COUNT = 8,  // this type and beyond: ERR_NX_INDEX_INVALID_STATUS_TYPE
  };
  // The record kinds.
  static constexpr u32 kIndexInformation = 2;
  static constexpr u32 kServiceInformation = 4;
  static constexpr u32 kFileInformation = 5;
  static constexpr u32 kCheckResult = 6;

  explicit NxIndexStatus(u32 k) : kind(k) {}
  NxIndexStatus(const NxIndexStatus&) = delete;
  NxIndexStatus& operator=(const NxIndexStatus&) = delete;
  virtual ~NxIndexStatus();

  u32 kind;
};

class NX_EXPORT NxIndexInformation : public NxIndexStatus {
 public:
  NxIndexInformation() : NxIndexStatus(kIndexInformation) {}
  // Frees the member lengths (made with new[]).
  ~NxIndexInformation() override;

  u16 wholeKeyLength = 0;
  u16 firstMemberKeyLength = 0;
  u16 firstMemberItemCount = 0;
  u8 firstMemberTypeId = 100;
  // The longest key the service accepts: the only field the kernel reads.
  u16 maxKeyLength = NxINDEX_MAX_KEYLEN;
  u16* memberLengths = nullptr;  // owned
  u16 memberCount = 0;
};

// The answer to type 0. Query execution keeps it in its filter.
class NX_EXPORT NxIndexFilterData : public NxIndexInformation {
 public:
  NxIndexFilterData() = default;

  // The length of the search keys built for the filtered index; a search
  // through the filter sets it when it is still 0.
  u16 keyLength = 0;
  // Where a filtered walk stopped: its index tree and bound (-2 none),
  // the most key bytes its bounds compare, and the key type and flags of
  // that tree.
  i32 currentTree = -2;
  i32 currentBound = -2;
  u16 comparedLength = 0;
  u8 keyType = 0;
  u16 treeFlags = 0;
};

class NX_EXPORT NxIndexServiceInformation : public NxIndexStatus {
 public:
  NxIndexServiceInformation() : NxIndexStatus(kServiceInformation) {}
  ~NxIndexServiceInformation() override;

  u32 indexCount = 0;
  i32 position = -1;
  NxString name;  // the index at that position
  i32 indexId = 0;
};

class NX_EXPORT NxIndexFileInformation : public NxIndexStatus {
 public:
  NxIndexFileInformation() : NxIndexStatus(kFileInformation) {}
  ~NxIndexFileInformation() override;
  ZIRO* file = nullptr;  // not owned
};

class NX_EXPORT NxIndexCheckResult : public NxIndexStatus {
 public:
  NxIndexCheckResult() : NxIndexStatus(kCheckResult) {}
  ~NxIndexCheckResult() override;
  i32 result = 0;
};

// The abstract index service. Results are 0 or positive on success and
// negative codes otherwise, unless an operation says it answers a truth
// value, a count or an order. ERR_NX_NOT_IMPL marks an operation a service
// does not offer; callers that loop over services treat it as success.
//
// Lifecycle: the kernel gives a new service its database at once, opens a
// session, creates or opens specs, closes the session and hands the
// service back to its module, which deletes it.
class NX_EXPORT NxIndexService {
 public:
  NxIndexService();
  NxIndexService(const NxIndexService&) = delete;
  NxIndexService& operator=(const NxIndexService&) = delete;

  virtual ~NxIndexService();
  virtual int OpenSession(const NxIndexSessionContext* context) = 0;
  virtual int CloseSession(const NxIndexSessionContext* context) = 0;
  virtual int CreateIndex(const NxString& name, const NxIndexOpenContext* context,
                          NxIndexSpec*& spec) = 0;
  // Deletes the spec and nulls the caller's pointer.
  virtual int DeleteIndex(NxIndexSpec*& spec) = 0;
  virtual int DeleteIndex(const NxString& name, int forUpdate) = 0;
  virtual int OpenIndex(const NxString& name, const NxIndexOpenContext* context,
                        NxIndexSpec*& spec) = 0;
  // Deletes the spec and nulls the caller's pointer.
  virtual int CloseIndex(NxIndexSpec*& spec) = 0;
  virtual int IsIndexChanged(const NxString& name, const NxIndexUpdateContext* context,
                             u16& changed) = 0;
  virtual int IsSessionOpen() const = 0;
  virtual int IsIndexOpen(const NxIndexSpec* spec) const = 0;
  // The entries the current transaction sees, or a negative code.
  virtual int GetNum(const NxIndexSpec* spec) const = 0;
  virtual int SetStatus() = 0;
  virtual int GetStatus(const NxIndexSpec* spec, NxIndexStatus::Type type,
                        NxIndexStatus*& status, NxIndexStatusRequest* request) const = 0;
  virtual int InsertData(NxIndexSpec* spec, NxIndexDataStream* keys,
                         NxIndexDataStream* data) = 0;
  // data may be null.
  virtual int DeleteData(NxIndexSpec* spec, NxIndexDataStream* keys,
                         NxIndexDataStream* data) = 0;
  virtual int SearchKey(const NxIndexSpec* spec, const NxIndexDataStream* key, NxRef& ref) = 0;
  virtual int SearchData(const NxIndexSpec* spec, const NxIndexDataStream* key,
                         const NxRef& ref) = 0;
  // The order of the two keys (negative, 0, positive), or a code.
  virtual int CompareKeys(const NxIndexSpec* spec, const NxIndexDataStream* a,
                          const NxIndexDataStream* b) = 0;
  virtual int EvaluateIndex(const NxIndexSpec* spec, NxEvalIndexSpec* evalSpec,
                            float& cost) = 0;
  virtual int Flush() = 0;
  virtual int Query(const NxIndexSpec* spec, NxQSpec* qspec) = 0;
  virtual int DeleteKeys(NxIndexSpec* spec, NxIndexDataStreamContainer& container) = 0;
  virtual int FindKeys(NxIndexDataStreamContainer& container) = 0;
  // A new container the caller owns.
  virtual int MakeDataContainer(const NxIndexSpec* spec,
                                NxIndexDataStreamContainer*& container) = 0;
  // A null resource brackets a collect phase.
  virtual int BeginTransaction(NxTransactionResource* resource) = 0;
  virtual int PrepareTransaction(NxTransactionResource* resource) = 0;
  virtual int CommitTransaction(NxTransactionResource* resource) = 0;
  virtual int AbortTransaction(NxTransactionResource* resource) = 0;
  virtual int DeleteTransaction(NxTransactionResource* resource) = 0;
  virtual int HasTransactions() = 0;
  virtual int HasNestedTransactions() = 0;
  virtual int HasTransactionCommit() = 0;
  virtual int CanCollect() = 0;
  // The write pass of the resource's outermost commit begins and ends: a
  // service may collect the entries the pass inserts and write them into
  // its indexes by key order at the end. The end answers what writing them
  // answered (a code as InsertData would give it); the resource's abort or
  // clean drops what was collected. 0 in the base: each insert is written
  // when it is made.
  virtual int BeginCommitWrites(NxTransactionResource* resource);
  virtual int EndCommitWrites(NxTransactionResource* resource);
  // In that pass, the record of a new object was written: `written` names
  // it. A service that holds the object's entries from the nested levels
  // (made under its reference without a record) may complete them with
  // the record and write them at the pass's end; it answers 1, and the
  // kernel then makes none of the object's extent or index entries. 0
  // (the base) leaves them to the kernel. The kernel asks only for an
  // object whose last nested store made every one of its entries, when the
  // transaction's index changes went to this service alone.
  virtual int CompleteNewEntries(NxTransactionResource* resource, const NxRef& written);
  // One store's changes of its entries without a nested level of the
  // services (the kernel's first store of a new object): a service that
  // answers 1 to NotesStoreEntries notes what each change of a resource
  // does while an NxStoreEntriesMark of it stands on the calling thread,
  // and TakeBackStoreEntries, under that mark, takes exactly those changes
  // back, newest first (1 when it did). 0 in the base: the caller then
  // ends the store's entries with a nested level. The kernel asks only
  // when the database has loaded this service alone.
  virtual int NotesStoreEntries() const;
  virtual int TakeBackStoreEntries(NxTransactionResource* resource);
  // InsertData of the entries of an object that has no record yet (the
  // kernel's store of a new object): `object` is the object's id, from
  // which the kernel made what names the object in them (an extent's key,
  // a member index's datum). The answer is InsertData's; a service may take
  // the id from here instead of reading it back out of the entries. The
  // base calls InsertData.
  virtual int InsertNewObjectData(NxIndexSpec* spec, NxIndexDataStream* keys,
                                  NxIndexDataStream* data, const NxObjId& object);
  // Null in the base.
  virtual NxPositionalIndexService* cast2NxPositionalIndexService() const;
  // Null in the base; no delivered service answers otherwise.
  virtual void* cast2NxStreamIndexService() const;

  // Records the code as the database's last error when the service has a
  // database.
  void SetLastErrorOnBase(int code) const;

  NxBase* GetBase() const { return database; }
  void SetBase(NxBase* base) { database = base; }

 protected:
  NxBase* database = nullptr;
  // The service's own bookkeeping; the interface never fills it.
  NxIndexSpecList specs;
};

// The longest key the service accepts, from its key information (status
// of kind 3 without a spec); NxINDEX_MAX_KEYLEN without a service or when
// it answers no such status.
NX_EXPORT u16 NxMaxKeyLengthOf(const NxIndexService* service);

// The operations every index service overrides, OpenSession to
// CanCollect in the interface's slot order: a service class names them
// all at once.
#define NX_INDEX_SERVICE_OPERATIONS                                                             \
  int OpenSession(const NxIndexSessionContext* context) override;                               \
  int CloseSession(const NxIndexSessionContext* context) override;                              \
  int CreateIndex(const NxString& name, const NxIndexOpenContext* context,                      \
                  NxIndexSpec*& spec) override;                                                 \
  int DeleteIndex(NxIndexSpec*& spec) override;                                                 \
  int DeleteIndex(const NxString& name, int forUpdate) override;                                \
  int OpenIndex(const NxString& name, const NxIndexOpenContext* context,                        \
                NxIndexSpec*& spec) override;                                                   \
  int CloseIndex(NxIndexSpec*& spec) override;                                                  \
  int IsIndexChanged(const NxString& name, const NxIndexUpdateContext* context,                 \
                     u16& changed) override;                                                    \
  int IsSessionOpen() const override;                                                           \
  int IsIndexOpen(const NxIndexSpec* spec) const override;                                      \
  int GetNum(const NxIndexSpec* spec) const override;                                           \
  int SetStatus() override;                                                                     \
  int GetStatus(const NxIndexSpec* spec, NxIndexStatus::Type type, NxIndexStatus*& status,      \
                NxIndexStatusRequest* request) const override;                                  \
  int InsertData(NxIndexSpec* spec, NxIndexDataStream* keys, NxIndexDataStream* data) override; \
  int DeleteData(NxIndexSpec* spec, NxIndexDataStream* keys, NxIndexDataStream* data) override; \
  int SearchKey(const NxIndexSpec* spec, const NxIndexDataStream* key, NxRef& ref) override;    \
  int SearchData(const NxIndexSpec* spec, const NxIndexDataStream* key,                         \
                 const NxRef& ref) override;                                                    \
  int CompareKeys(const NxIndexSpec* spec, const NxIndexDataStream* a,                          \
                  const NxIndexDataStream* b) override;                                         \
  int EvaluateIndex(const NxIndexSpec* spec, NxEvalIndexSpec* evalSpec, float& cost) override;  \
  int Flush() override;                                                                         \
  int Query(const NxIndexSpec* spec, NxQSpec* qspec) override;                                  \
  int DeleteKeys(NxIndexSpec* spec, NxIndexDataStreamContainer& container) override;            \
  int FindKeys(NxIndexDataStreamContainer& container) override;                                 \
  int MakeDataContainer(const NxIndexSpec* spec,                                                \
                        NxIndexDataStreamContainer*& container) override;                       \
  int BeginTransaction(NxTransactionResource* resource) override;                               \
  int PrepareTransaction(NxTransactionResource* resource) override;                             \
  int CommitTransaction(NxTransactionResource* resource) override;                              \
  int AbortTransaction(NxTransactionResource* resource) override;                               \
  int DeleteTransaction(NxTransactionResource* resource) override;                              \
  int HasTransactions() override;                                                               \
  int HasNestedTransactions() override;                                                         \
  int HasTransactionCommit() override;                                                          \
  int CanCollect() override;

// Marks the calling thread's changes of a resource's index entries, for
// its life, as those of one store (NxIndexService::NotesStoreEntries).
// Each mark has a number no other mark of the process had. Scoped: marks
// nest, the innermost stands.
class NX_EXPORT NxStoreEntriesMark {
 public:
  explicit NxStoreEntriesMark(NxTransactionResource* resource);
  ~NxStoreEntriesMark();
  NxStoreEntriesMark(const NxStoreEntriesMark&) = delete;
  NxStoreEntriesMark& operator=(const NxStoreEntriesMark&) = delete;

  // The number of the mark of `resource` standing on the calling thread;
  // 0 when none does.
  static u64 Of(const NxTransactionResource* resource);
  // The resource of the mark standing on the calling thread when it is one
  // of `base`; null when none stands or it is another database's. The
  // store under the mark makes its entries in that resource: a service
  // called for them need not look the database's current one up.
  static NxTransactionResource* StandingIn(const NxBase* base);

 private:
  NxTransactionResource* resource_;
  u64 number_;
  NxStoreEntriesMark* previous_;
};

// A service with cursors (position specs) and range selection.
class NX_EXPORT NxPositionalIndexService : public NxIndexService {
 public:
  NxPositionalIndexService() = default;

  // The service itself.
  NxPositionalIndexService* cast2NxPositionalIndexService() const override;

  using NxIndexService::SearchData;
  using NxIndexService::SearchKey;
  virtual int Seek(const NxIndexSpec* spec, NxPositionSpec* position, int count, NxSeekMode mode,
                   NxIndexDataStream* key, NxIndexDataStream* data, u16 flag) = 0;
  virtual int SeekDuplicate(const NxIndexSpec* spec, NxPositionSpec* position, int count,
                            NxSeekMode mode, NxIndexDataStream* key,
                            NxIndexDataStream* data) = 0;
  virtual int SearchKey(const NxIndexSpec* spec, NxPositionSpec* position,
                        const NxIndexDataStream* key, NxRef& ref) = 0;
  virtual int SearchData(const NxIndexSpec* spec, NxPositionSpec* position,
                         const NxIndexDataStream* key, const NxRef& ref) = 0;
  virtual int SearchKey(const NxIndexSpec* spec, NxPositionSpec* position,
                        const NxIndexSearchSpec* search, NxRef& ref) = 0;
  virtual int SelectRange(const NxIndexSpec* spec, NxPositionSpec* position,
                          const NxIndexSearchSpec* lower, const NxIndexSearchSpec* upper) = 0;
  // The new position belongs to the caller, who returns it through
  // DeletePositionSpec.
  virtual int CreatePositionSpec(NxTransactionResource* resource, short indexId,
                                 const NxIndexSpec* spec, NxPositionSpec*& position) const = 0;
  // Frees the position and nulls the pointer.
  virtual int DeletePositionSpec(NxPositionSpec*& position) const = 0;
  virtual int AssignPositionSpec(NxPositionSpec*& target,
                                 const NxPositionSpec* source) const = 0;
  virtual int ComparePositionSpec(const NxPositionSpec* a, const NxPositionSpec* b) const = 0;
  virtual int CheckFilter(const NxBaseFilterData* filter, const NxPositionSpec* position) const = 0;
  // A step of one (direction 1 or -1) from the position's place, taken
  // without the data streams of Seek where the service can answer it from
  // what the position already holds: 0 with the reached entry as
  // Seek(spec, position, direction, NxCURRENT, ..., 0) would give it, its
  // key and data copied into the buffers when both fit (the capacities
  // in, the entry's full lengths out; a null buffer takes nothing, and
  // one too small leaves both as they were). 1, with nothing changed,
  // when the step must go through Seek. 1 in the base.
  virtual int StepKept(const NxIndexSpec* spec, NxPositionSpec* position, int direction, void* key,
                       u32& keyLength, void* data, u32& dataLength);
  // The run ahead of the position's place: the data of the entries that
  // the next steps of one in direction (1 or -1) would reach, one after the
  // other, from what the position already holds without another key, each
  // as StepKept would answer it now. Their number (0: none), of which the
  // first `room` are copied into run, `stride` bytes apart (none when an
  // entry's data are longer). The position does not move. 0 in the base.
  virtual int KeptRun(const NxIndexSpec* spec, NxPositionSpec* position, int direction, void* run,
                      u32 stride, u32 room);
  // Moves the position `steps` entries along the run KeptRun last counted
  // (signed: towards the steps' direction), as that many steps of one
  // would have moved it while the run stood, whatever changed since: the
  // caller answered those steps from the run. 0; an error, with nothing
  // changed, when the position holds no run that long (always in the
  // base).
  virtual int StepAlongRun(const NxIndexSpec* spec, NxPositionSpec* position, int steps);
  // The word the run KeptRun just counted for the position stands by, and
  // its value now (out): while the word keeps that value, the run stands
  // as KeptRun would find it, for as long as the position is used for
  // nothing but steps answered from the run and the reading transaction
  // stays in the same resource at the same level, serial, shadow form and
  // model flags (which the caller compares itself). The word moves with
  // every change of the service's indexes, every overlay opened, every
  // index or session closed and every commit pass that starts keeping its
  // writes. Null where the run has no such word (none counted, or one the
  // service counts afresh at every look): KeptRun then answers each
  // look. Null in the base.
  virtual const std::atomic<u64>* RunGuard(const NxIndexSpec* spec, NxPositionSpec* position, u64& value);
};

#endif  // NX_INC_INTERNAL_NXINDEXSERVICE_H_
