// Query objects. A query is a queue of typed operations (member
// conditions, full-text arguments, sort members, sub-queries, boolean
// operators, brackets and constants) in the queue format below; the queue
// is its only content: it is copied byte for byte, carried unchanged
// between client and server, and read back by the query processing.
//
// NxBasicQuery is the root of every query object: it holds a query it made
// (with the queries chained after it) and the base it is bound to. NxQuery
// is the operation queue with its writers, its reader and the chain of
// sub-queries that sub-query records name by id.
//
// Ownership: a query owns its queue and value buffer, not the queries
// chained after it (FreeSubQueries deletes them); a basic query owns its
// held query and that query's chain.
//
// Not thread-safe: a query is used by one thread at a time.
#ifndef NX_INC_NXQUERY_H_
#define NX_INC_NXQUERY_H_

#include <vector>

#include "inc/nxclassidentifier.h"
#include "inc/nxconst.h"
#include "inc/nxexport.h"
#include "inc/nxobjid.h"
#include "inc/tools/memfile.h"
#include "sys/nxplatform.h"

class NxBase;
class NxEmbeddedOql;
class NxGenericQuery;
class NxMetaPersClass;
class NxMetaType;
class NxMetaTypeHandle;
class NxObject;
class NxOnDemand;
class NxParameterSet;
class NxQTree;
class NxQuery;
class NxString;
class NxTypeMgr;
enum NxSortOp : i32;

enum NxQueryType : i32 {
  NxINFIX = 0,
  NxPREFIX = 1,
};

// Operation ids. Stored in every queue and sent to peers: changing them
// breaks every client and server of another build.
using NxOpId = u32;
inline constexpr NxOpId NxQOP_END = 0;        // returned by NextOperation only
inline constexpr NxOpId NxQOP_NONE = 1;       // state value: nothing read yet
inline constexpr NxOpId NxQOP_MEMBER = 2;     // member record, value length, value
inline constexpr NxOpId NxQOP_ARGUMENT = 3;   // full-text argument record
inline constexpr NxOpId NxQOP_SORT = 4;       // sort record
inline constexpr NxOpId NxQOP_SUBQUERY = 5;   // sub-query record
inline constexpr NxOpId NxQOP_BOOLOP = 6;     // u8 operator
inline constexpr NxOpId NxQOP_OPEN = 7;       // open bracket
inline constexpr NxOpId NxQOP_CLOSE = 8;      // close bracket
inline constexpr NxOpId NxQOP_CONSTANT = 9;   // u8 truth value

// Boolean operator bytes (stored).
inline constexpr u8 NxAND = 0x01;
inline constexpr u8 NxOR = 0x02;
inline constexpr u8 NxXOR = 0x04;
inline constexpr u8 NxNOT = 0x10;
inline constexpr u8 NxNAND = 0x11;
inline constexpr u8 NxNOR = 0x12;
inline constexpr u8 NxNXOR = 0x14;

// Bits of a query's attribute word; the low byte travels to peers.
inline constexpr u32 NxQATTR_PREFIX = 0x0001;      // the queue is in prefix order
inline constexpr u32 NxQATTR_OLDSORT = 0x0002;     // came from a peer of an old version
inline constexpr u32 NxQATTR_FIXED_TYPE = 0x0004;  // carries operators, brackets or ANDs

// Sort flags.
inline constexpr u16 NX_SRT_USE_CODESET = 0x0001;

// The compare operator of a member condition that every value matches.
inline constexpr NxCmpOp NxCMP_ANY = NxCMP_EQ | NxCMP_LT | NxCMP_GT;

// The class id of a query or sub-query without a class, and the class
// identifier that carries it.
NX_EXPORT extern const NxClassId _NxNoClassId;
NX_EXPORT extern const NxClassIdentifier _NxNoClassIdentifier;

class NX_EXPORT NxBasicQuery {
 public:
  NxBasicQuery() = default;
  explicit NxBasicQuery(NxBase* base) : base_(base) {}
  NxBasicQuery(const NxBasicQuery&) = delete;
  NxBasicQuery& operator=(const NxBasicQuery&) = delete;
  // Destroys the held query with its chain.
  virtual ~NxBasicQuery();

  // The query to run. The caller does not own it (see GiveQuery).
  virtual int GetQuery(NxQuery*& query, NxBase* base, const NxClassId& cid) = 0;
  virtual NxBasicQuery* cast2NxBasicQuery() { return this; }
  virtual NxQuery* cast2NxQuery() { return nullptr; }
  virtual NxGenericQuery* cast2NxGenericQuery() { return nullptr; }
  virtual NxEmbeddedOql* cast2NxEmbeddedOql() { return nullptr; }

  // 0 when unbound or bound to the same base; ERR_NX_ALREADY_ASSIGNED for
  // another one.
  int SetBase(NxBase* base);
  NxBase* GetBase() const { return base_; }
  // Hands the held query (made through GetQuery when none is held) over
  // to the caller, who then owns it and its chain; holds nothing after.
  int GiveQuery(NxQuery*& query, NxBase* base, const NxClassId& cid);
  // Deletes the held query and every query chained after it.
  void DestroyQuery();

 protected:
  NxQuery* heldQuery_ = nullptr;  // owned with its chain
  NxBase* base_ = nullptr;        // not owned
};

class NX_EXPORT NxQuery : public NxBasicQuery {
 public:
  // An empty queue. Id 0 takes the next id of the process-wide counter.
  explicit NxQuery(NxQueryType type = NxINFIX, u32 id = 0);
  NxQuery(NxBase* base, NxQueryType type, u32 id);
  // A copy of the source's state and whole queue, without its chain.
  explicit NxQuery(NxQuery* source);
  // Deletes the queue and value buffer, not the chain.
  ~NxQuery() override;

  int GetQuery(NxQuery*& query, NxBase* base, const NxClassId& cid) override;
  NxQuery* cast2NxQuery() override { return this; }
  virtual const NxClassIdentifier& GetClassIdentifier() const;

  // ---- Writing ----------------------------------------------------------
  // Each answers 0 or the first error; a failed write leaves the queue
  // and the writer's state as they were before the call.
  int PutMember(const NxClassId& cid, u16 memberIndex, char type, u16 elements, const void* value,
                u16 cmpOp, u32 count, u16 countCmpOp);
  int PutMember(const NxClassIdentifier& cls, u16 memberIndex, char type, u16 elements,
                const void* value, u16 cmpOp, u32 count, u16 countCmpOp);
  int PutObjId(const NxClassId& cid, u16 memberIndex, u16 elements, const NxOnDemand& ref,
               u32 count, u16 countCmpOp);
  int PutObjId(const NxClassId& cid, u16 memberIndex, u16 elements, const NxObject* object,
               u32 count, u16 countCmpOp);
  int PutObjId(const NxClassIdentifier& cls, u16 memberIndex, u16 elements,
               const NxOnDemand& ref, u32 count, u16 countCmpOp);
  int PutObjId(const NxClassIdentifier& cls, u16 memberIndex, u16 elements,
               const NxObject* object, u32 count, u16 countCmpOp);
  int PutArgument(const NxClassId& cid, u16 memberIndex, const NxString& argument,
                  const NxParameterSet* params);
  int PutArgument(const NxClassIdentifier& cls, u16 memberIndex, const NxString& argument,
                  const NxParameterSet* params);
  int PutSortMember(const NxClassId& cid, u16 memberIndex, char type, u16 elements, NxSortOp op,
                    i16 firstLength, i16 secondLength, u16 flags);
  int PutSortMember(const NxClassIdentifier& cls, u16 memberIndex, char type, u16 elements,
                    NxSortOp op, i16 firstLength, i16 secondLength, u16 flags);
  // A non-null sub-query joins this query's chain; ERR_NX_ILLEGAL_USE when
  // another query of its id (or of its chain's ids) is in the chain.
  int PutSubQuery(const NxClassId& cid, u16 memberIndex, NxQuery* sub, u32 count, u16 countCmpOp,
                  const NxClassId* subClass);
  int PutSubQuery(const NxClassIdentifier& cls, u16 memberIndex, NxQuery* sub, u32 count,
                  u16 countCmpOp, const NxClassId* subClass);
  int SetBoolOp(u8 op);
  int OpenBracket();
  int CloseBracket();
  int SetConstant(u16 value);
  int PutOpId(NxOpId op);
  int PutMemBuf(void* buffer, u16 length, NxOpId op);
  // Combines: prefix queries become op, this, other; infix ones this, op,
  // (, other, ). The other query's chain moves into this one's.
  int Add(u8 op, NxQuery* other);
  void Clear();

  // ---- Reading ----------------------------------------------------------
  // Back to the start and to the nothing-read-yet state.
  void Rewind();
  int NextOperation(NxOpId& op);
  // *value: a copy of the value in stored form (free it with delete[] of
  // u8), or null for a value of length 0.
  int GetMember(NxClassId& cid, u16& memberIndex, char& type, u16& elements, void** value,
                u16& cmpOp, u32& count, u16& countCmpOp);
  // With pairs and a null params, a new set is made for the caller.
  int GetArgument(NxClassId& cid, u16& memberIndex, NxString& argument, NxParameterSet*& params);
  int GetSortMember(NxClassId& cid, u16& memberIndex, char& type, u16& elements, NxSortOp& op,
                    i16& firstLength, i16& secondLength, u16& flags);
  int GetSubQuery(NxClassId& subClass, NxClassId& cid, u16& memberIndex, NxQuery*& sub, u32& count,
                  u16& countCmpOp);
  int GetBoolOp(u8& op);
  int GetConstant(u16& value);
  // The current operation's payload (free it with delete[] of u8).
  int GetMemBuf(void*& buffer, u16& length, NxOpId op);
  bool IsEmpty() const { return queue_.SizeGet() == 0; }
  static bool IsMemberOp(NxOpId op);

  // ---- Chain and class --------------------------------------------------
  // Appends q (with its own chain) at the end of the chain; null detaches
  // the chain without deleting it. ERR_NX_ILLEGAL_USE when q would bring a
  // second query of an id into the chain, or this query itself.
  int SetNext(const NxQuery* q);
  NxQuery* GetNext() const { return next_; }
  // This query or the first chained one with the id, else null.
  NxQuery* Find(u32 id);
  void FreeSubQueries();
  NxMetaTypeHandle* GetMetaTypeHandle();
  int SetMetaTypeHandle(const NxMetaTypeHandle* handle);
  NxMetaType* GetMetaType();
  NxClassId GetClassId();

  // ---- Trees ------------------------------------------------------------
  // The query's tree for the class; count gets the number of sort
  // members. The caller holds the root's tree-building section.
  int BuildQTree(NxBase* base, NxMetaPersClass* cls, u16& count, NxQTree*& tree);
  // The same under the root's tree-building section, rewritten by the
  // optimizer without indexes (prepared on the base). On an error the
  // tree is null and count 0; a warning of the build is answered with the
  // tree.
  int BuildOptimizedQTree(NxBase* base, NxMetaPersClass* cls, u16& count, NxQTree*& tree);
  // Writes this infix query in prefix order into target, an empty prefix
  // query without a chain; sub-queries are converted into prefix queries
  // of the base that join target's chain (FreeSubQueries frees them). 0;
  // ERR_NX_ILLEGAL_USE for a prefix source or an unfit target;
  // ERR_NX_QUEUE_FULL past the depth limit; ERR_NX_QUEUE for a damaged
  // queue; ERR_NX_SYNTAX for every other failure, which leaves target
  // partly written and without a chain. Callers serialise through the
  // root's critical section 4.
  int Convert2Prefix(NxQuery* target);

  // ---- State ------------------------------------------------------------
  u32 GetQueryId() const { return queryId_; }
  u32 GetAttributes() const { return attributes_; }
  void SetAttributes(u32 attributes) { attributes_ = attributes; }
  bool IsPrefix() const { return (attributes_ & NxQATTR_PREFIX) != 0; }
  NxOpId GetLastOperation() const { return lastOperation_; }
  NxOpId GetCurrentOperation() const { return currentOperation_; }
  u16 GetBracketCount() const { return bracketCount_; }
  // The queue's bytes from its start (transport, copies).
  const MemQueue& GetQueue() const { return queue_; }
  // Where the reader stands in the queue.
  u32 GetReadOffset() const { return readOffset_; }
  // Replaces the queue's content with the bytes and rewinds.
  int SetQueueContent(const u8* bytes, u32 length);

 private:
  struct WriteMark;
  struct ReadMark;

  void internalCreate(NxQueryType type, u32 id);
  NxTypeMgr* Types() const;
  // Appends bytes, mapping the queue's codes.
  int Append(const void* bytes, u32 length);
  // The class id of a class identifier: through the base's dictionary,
  // else its local id.
  int ResolveClass(const NxClassIdentifier& cls, NxClassId& cid) const;
  // The reference's database part as this query's base numbers the base
  // holding the object.
  int AdjustDatabaseId(NxRef& ref, NxBase* holder) const;
  int PutReference(const NxClassId& cid, u16 memberIndex, u16 elements, NxRef ref,
                   NxBase* holder, u32 count, u16 countCmpOp);
  int PutRecord(NxOpId op, const u8* record, u32 length);
  // Whether q and its chain may join the chain (see SetNext).
  int CheckChain(const NxQuery* q) const;
  // Reads and checks the current operation's payload; on any failure
  // nothing is consumed.
  int ReadPayload(NxOpId op, std::vector<u8>& payload);
  int ReadRecord(std::vector<u8>& payload, u32 exactLength);
  int ReadBytes(void* out, u32 length);

  // Appended to only; the reader keeps its own offset, so that the same
  // bytes can be read again after Rewind.
  MemQueue queue_{0};
  u32 readOffset_ = 0;
  u32 attributes_ = 0;
  NxOpId lastOperation_ = 0;
  NxOpId currentOperation_ = NxQOP_NONE;
  u16 bracketCount_ = 0;
  std::vector<u8> valueBuffer_;
  u32 queryId_ = 0;
  NxQuery* next_ = nullptr;              // not owned through this link
  NxMetaTypeHandle* classHandle_ = nullptr;  // not owned
};

#endif  // NX_INC_NXQUERY_H_
