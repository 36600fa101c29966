// Writing a query's operation queue: operation ids with the implicit AND
// of infix queues, the records of member conditions, full-text arguments,
// sort members and sub-queries, operators, brackets, constants, copied
// payloads, and the combination of two queries.
//
// Every writer is all or nothing: the first failure is answered and the
// queue is cut back to its length before the call, so that no operation id
// is left without its record.
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxbucket.h"
#include "inc/nxerror.h"
#include "inc/nxobject.h"
#include "inc/nxondemand.h"
#include "inc/nxparamset.h"
#include "inc/nxquery.h"
#include "inc/nxstring.h"
#include "inc/nxtypmgr.h"
#include "nxcore/query/query_format.h"

using nxquery::FieldWriter;

// What a failed write puts back.
struct NxQuery::WriteMark {
  // Has to be made before the first append of an operation. Marks may nest: the one in Add spans
  // those of the writers it calls and restores the older state.
  explicit WriteMark(NxQuery& q)
      : query(q),
        size(q.queue_.SizeGet()),
        attributes(q.attributes_),
        last(q.lastOperation_),
        brackets(q.bracketCount_) {}
  // Passes rc on; a failure restores the queue and the writer's state.
  int Settle(int rc) {
    if (rc < 0) {
      (void)query.queue_.SetLogicalSize(size);  // shrinking never reallocates
      query.attributes_ = attributes;
      query.lastOperation_ = last;
      query.bracketCount_ = brackets;
    }
    return rc;
  }
  NxQuery& query;
  int size;
  u32 attributes;
  NxOpId last;
  u16 brackets;
};

namespace {

// Keeps a queue that cannot grow distinct from every other failed append.
int MapPutError(int rc) {
  if (rc == ERR_MEMQ_CANNOT_GROW) return ERR_NX_QUEUE_FULL;
  return rc < 0 ? ERR_NX_QUEUE : 0;
}

}  // namespace

// Tells the operations that act as operands, constants included, from operators and brackets;
// PutOpId places the implicit AND by it.
bool NxQuery::IsMemberOp(NxOpId op) {
  return op == NxQOP_MEMBER || op == NxQOP_ARGUMENT || op == NxQOP_SORT ||
         op == NxQOP_SUBQUERY || op == NxQOP_CONSTANT;
}

int NxQuery::Append(const void* bytes, u32 length) {
  // Without this, a member condition without a value could hand Put the null data pointer of an
  // empty buffer.
  if (length == 0) return 0;
  return MapPutError(queue_.Put(const_cast<void*>(bytes), length));
}

// Appends an operation id and, in infix queues, decides from the previous operation what may or
// must stand before it. The attributes and the last operation change only after the append
// succeeded.
int NxQuery::PutOpId(NxOpId op) {
  // Room for the longest case: an operator id of 4 bytes, its operator byte and the new id of 4
  // bytes.
  u8 bytes[9];
  FieldWriter w(bytes);
  u32 attributes = attributes_;
  const bool infix = !IsPrefix();
  if (infix) {
    // An operand or a closing bracket ends an operand; another operand or an opening bracket
    // starts one. Two members in a row therefore become member, AND, member, while a member after
    // an explicit operator gets nothing in between.
    const bool lastJoins = IsMemberOp(lastOperation_) || lastOperation_ == NxQOP_CLOSE;
    const bool newJoins = IsMemberOp(op) || op == NxQOP_OPEN;
    if (lastJoins && newJoins) {
      // The implicit AND goes in front of the id, in the same append.
      w.U32(NxQOP_BOOLOP);
      w.U8(NxAND);
      attributes |= NxQATTR_FIXED_TYPE;
    } else if ((op == NxQOP_BOOLOP && lastOperation_ == NxQOP_SORT) ||
               (op == NxQOP_SORT && lastOperation_ == NxQOP_BOOLOP)) {
      // Sort members join other operands by implicit ANDs only.
      return ERR_NX_SYNTAX;
    }
    // An explicit operator or bracket fixes the type as the implicit AND does; a single member
    // condition leaves the flag as it was.
    if (op == NxQOP_BOOLOP || op == NxQOP_OPEN) attributes |= NxQATTR_FIXED_TYPE;
  }
  w.U32(op);
  const int rc = Append(bytes, w.Size());
  if (rc < 0) return rc;
  attributes_ = attributes;
  // Prefix queues do not track the last operation here, since they have no implicit AND.
  if (infix) lastOperation_ = op;
  return 0;
}

// The record must already have the form ReadPayload expects for op: operators and constants are a
// single byte, the others start with their own length.
int NxQuery::PutRecord(NxOpId op, const u8* record, u32 length) {
  WriteMark mark(*this);
  int rc = PutOpId(op);
  if (rc == 0) rc = Append(record, length);
  return mark.Settle(rc);
}

// The value is converted to its stored form before the queue is touched, so a value that cannot be
// stored fails without a rollback. A null value or zero elements gives a condition with value
// length 0.
int NxQuery::PutMember(const NxClassId& cid, u16 memberIndex, char type, u16 elements,
                       const void* value, u16 cmpOp, u32 count, u16 countCmpOp) {
  u32 valueLength = 0;
  if (value != nullptr && elements != 0) {
    NxTypeMgr* types = Types();
    valueLength = types->DiskLenGet(type, value, NX_FORMAT_RECORD, elements, NX_FORMAT_MEMORY);
    // The value length is a u16 field (failed measures come back as huge
    // unsigned values too).
    if (valueLength > 0xFFFF) return ERR_NX_ILLEGAL_PARAMETER;
    // The buffer is kept between calls and only grows here, so it may be longer than this value;
    // later steps must go by valueLength, not by its size.
    if (valueBuffer_.size() < valueLength) valueBuffer_.resize(valueLength);
    if (types->Store(type, valueBuffer_.data(), value, NX_FORMAT_RECORD, elements) != valueLength) {
      return ERR_NX_ILLEGAL_PARAMETER;
    }
  }
  // The two extra bytes hold the value length. It lies outside the length written at the start of
  // the record, and the reader fetches it separately.
  u8 record[nxquery::kMemberRecord + 2];
  FieldWriter w(record);
  w.U32(nxquery::kMemberRecord);
  w.ClassId(cid);
  w.U16(memberIndex);
  w.U8(static_cast<u8>(type));
  w.U16(elements);
  w.U16(cmpOp);
  w.U32(count);
  w.U16(countCmpOp);
  w.U16(static_cast<u16>(valueLength));
  WriteMark mark(*this);
  int rc = PutOpId(NxQOP_MEMBER);
  if (rc == 0) rc = Append(record, w.Size());
  if (rc == 0) rc = Append(valueBuffer_.data(), valueLength);
  return mark.Settle(rc);
}

int NxQuery::PutMember(const NxClassIdentifier& cls, u16 memberIndex, char type, u16 elements,
                       const void* value, u16 cmpOp, u32 count, u16 countCmpOp) {
  NxClassId cid;
  const int rc = ResolveClass(cls, cid);
  if (rc < 0) return rc;
  return PutMember(cid, memberIndex, type, elements, value, cmpOp, count, countCmpOp);
}

// Sets the reference's database number to the one base_ gives for the holder. The reference stays
// as it is when either base is missing, both are the same or the reference is null.
int NxQuery::AdjustDatabaseId(NxRef& ref, NxBase* holder) const {
  if (base_ == nullptr || holder == nullptr || holder == base_ || ref.IsNull()) return 0;
  short id = 0;
  const int rc = base_->GetDatabaseId(holder, id, 1);
  if (rc < 0) return rc;
  // A database number of -1 counts as not found; as u16 it is 0xFFFF.
  if (static_cast<u16>(id) == 0xFFFF) return ERR_NX_BASE_DIRECTORY_NO_DATABASE;
  ref.D = static_cast<u16>(id);
  return 0;
}

// Object conditions end up here as an equality test on one reference. The reference comes by
// value, so the new database number does not reach the caller's copy. An element count of 0 is
// treated as 1, a larger one is refused.
int NxQuery::PutReference(const NxClassId& cid, u16 memberIndex, u16 elements, NxRef ref,
                          NxBase* holder, u32 count, u16 countCmpOp) {
  if (elements > 1) return ERR_NX_NOT_IMPL;
  const int rc = AdjustDatabaseId(ref, holder);
  if (rc < 0) return rc;
  return PutMember(cid, memberIndex, NxREF_T, 1, &ref, NxCMP_EQ, count, countCmpOp);
}

int NxQuery::PutObjId(const NxClassId& cid, u16 memberIndex, u16 elements, const NxOnDemand& ref,
                      u32 count, u16 countCmpOp) {
  return PutReference(cid, memberIndex, elements, ref.GetRef(), ref.GetTargetBase(), count,
                      countCmpOp);
}

int NxQuery::PutObjId(const NxClassId& cid, u16 memberIndex, u16 elements, const NxObject* object,
                      u32 count, u16 countCmpOp) {
  // For a null object these stay as constructed, and with no holder the database number is not
  // adjusted.
  NxRef ref;
  NxBase* holder = nullptr;
  if (object != nullptr) {
    (void)object->GetRef(ref);  // answers ref
    holder = object->GetBase();
  }
  return PutReference(cid, memberIndex, elements, ref, holder, count, countCmpOp);
}

int NxQuery::PutObjId(const NxClassIdentifier& cls, u16 memberIndex, u16 elements,
                      const NxOnDemand& ref, u32 count, u16 countCmpOp) {
  NxClassId cid;
  const int rc = ResolveClass(cls, cid);
  if (rc < 0) return rc;
  return PutObjId(cid, memberIndex, elements, ref, count, countCmpOp);
}

int NxQuery::PutObjId(const NxClassIdentifier& cls, u16 memberIndex, u16 elements,
                      const NxObject* object, u32 count, u16 countCmpOp) {
  NxClassId cid;
  const int rc = ResolveClass(cls, cid);
  if (rc < 0) return rc;
  return PutObjId(cid, memberIndex, elements, object, count, countCmpOp);
}

// Builds the whole record in memory first, so an error from the parameter set or from measuring
// comes before anything is queued.
int NxQuery::PutArgument(const NxClassId& cid, u16 memberIndex, const NxString& argument,
                         const NxParameterSet* params) {
  NxTypeMgr* types = Types();
  // The argument is entry 0, followed by name and value in turn: pair i lies at entries 2i + 1 and
  // 2i + 2.
  std::vector<NxString> texts{argument};
  const u32 pairs = params != nullptr ? params->GetNum() : 0;
  for (u32 i = 0; i < pairs; ++i) {
    const std::string* name = nullptr;
    const std::string* value = nullptr;
    const int rc = params->Element(i, name, value);
    if (rc < 0) return rc;
    texts.emplace_back(name->c_str());
    texts.emplace_back(value->c_str());
  }
  // The fixed part is 14 bytes: record length, class id, member index and pair count. The texts
  // are added to it; with two pairs there are five.
  u32 length = 4 + 4 + 2 + 4;
  for (NxString& t : texts) length += types->DiskLenGet(NxSTRING_T, &t, NX_FORMAT_RECORD, 1);
  std::vector<u8> record(length);
  FieldWriter w(record.data());
  w.U32(length);
  w.ClassId(cid);
  w.U16(memberIndex);
  w.Skip(types->Store(NxSTRING_T, w.Here(), &texts[0], NX_FORMAT_RECORD, 1));
  // The pair count stands between the argument and the pairs, where ParseArgument looks for it
  // before it reads any pair.
  w.U32(pairs);
  for (size_t i = 1; i < texts.size(); ++i) {
    w.Skip(types->Store(NxSTRING_T, w.Here(), &texts[i], NX_FORMAT_RECORD, 1));
  }
  // What Store wrote must add up to what was measured, or the length in the record would be wrong
  // for the reader.
  if (w.Size() != length) return ERR_NX_ILLEGAL_PARAMETER;
  return PutRecord(NxQOP_ARGUMENT, record.data(), length);
}

int NxQuery::PutArgument(const NxClassIdentifier& cls, u16 memberIndex, const NxString& argument,
                         const NxParameterSet* params) {
  NxClassId cid;
  const int rc = ResolveClass(cls, cid);
  if (rc < 0) return rc;
  return PutArgument(cid, memberIndex, argument, params);
}

// In an old-format queue the two lengths and the flags are dropped, which makes the record 6 bytes
// shorter; GetSortMember then answers -1, -1 and 0 for them.
int NxQuery::PutSortMember(const NxClassId& cid, u16 memberIndex, char type, u16 elements,
                           NxSortOp op, i16 firstLength, i16 secondLength, u16 flags) {
  // A queue of an old peer keeps its short sort records.
  const bool old = (attributes_ & NxQATTR_OLDSORT) != 0;
  u8 record[nxquery::kSortRecord];
  FieldWriter w(record);
  w.U32(old ? nxquery::kOldSortRecord : nxquery::kSortRecord);
  w.ClassId(cid);
  w.U16(memberIndex);
  w.U8(static_cast<u8>(type));
  w.U16(elements);
  w.U32(static_cast<u32>(op));
  if (!old) {
    w.U16(static_cast<u16>(firstLength));
    w.U16(static_cast<u16>(secondLength));
    w.U16(flags);
  }
  return PutRecord(NxQOP_SORT, record, w.Size());
}

int NxQuery::PutSortMember(const NxClassIdentifier& cls, u16 memberIndex, char type, u16 elements,
                           NxSortOp op, i16 firstLength, i16 secondLength, u16 flags) {
  NxClassId cid;
  const int rc = ResolveClass(cls, cid);
  if (rc < 0) return rc;
  return PutSortMember(cid, memberIndex, type, elements, op, firstLength, secondLength, flags);
}

// The record names the sub-query by id only; the query itself joins this query's chain, where
// GetSubQuery looks it up. An id of 0 stands for no sub-query. If the call fails, sub has not been
// linked.
int NxQuery::PutSubQuery(const NxClassId& cid, u16 memberIndex, NxQuery* sub, u32 count,
                         u16 countCmpOp, const NxClassId* subClass) {
  if (sub != nullptr) {
    // Checked before the record is written, because linking comes last and a refusal there would
    // leave a record whose id finds no query.
    const int rc = CheckChain(sub);
    if (rc < 0) return rc;
  }
  // An explicit subClass wins over the class of the sub-query; with neither, the no-class id is
  // written.
  NxClassId subCid = _NxNoClassId;
  if (subClass != nullptr) {
    subCid = *subClass;
  } else if (sub != nullptr) {
    subCid = sub->GetClassId();
  }
  u8 record[nxquery::kSubQueryRecord];
  FieldWriter w(record);
  w.U32(nxquery::kSubQueryRecord);
  w.ClassId(subCid);
  w.ClassId(cid);
  w.U16(memberIndex);
  w.U32(sub != nullptr ? sub->GetQueryId() : 0);
  w.U32(count);
  w.U16(countCmpOp);
  const int rc = PutRecord(NxQOP_SUBQUERY, record, w.Size());
  if (rc < 0) return rc;
  if (sub != nullptr) (void)SetNext(sub);  // checked above: cannot fail
  return 0;
}

int NxQuery::PutSubQuery(const NxClassIdentifier& cls, u16 memberIndex, NxQuery* sub, u32 count,
                         u16 countCmpOp, const NxClassId* subClass) {
  NxClassId cid;
  const int rc = ResolveClass(cls, cid);
  if (rc < 0) return rc;
  return PutSubQuery(cid, memberIndex, sub, count, countCmpOp, subClass);
}

int NxQuery::SetBoolOp(u8 op) { return PutRecord(NxQOP_BOOLOP, &op, 1); }

int NxQuery::SetConstant(u16 value) {
  // Reduced to 0 or 1 before narrowing: a plain cast to u8 would turn 256 into 0, that is false.
  const u8 truth = value != 0 ? 1 : 0;
  return PutRecord(NxQOP_CONSTANT, &truth, 1);
}

int NxQuery::OpenBracket() {
  // In a prefix queue the order of operators and operands already gives the grouping, so brackets
  // are accepted and leave no trace.
  if (IsPrefix()) return 0;
  const int rc = PutOpId(NxQOP_OPEN);
  if (rc == 0) ++bracketCount_;
  return rc;
}

int NxQuery::CloseBracket() {
  if (IsPrefix()) return 0;
  // A closing bracket needs one opened earlier through OpenBracket, which the count shows.
  if (bracketCount_ == 0) return ERR_NX_ILLEGAL_USE;
  const int rc = PutOpId(NxQOP_CLOSE);
  if (rc == 0) --bracketCount_;
  return rc;
}

// The buffer is written as it stands, so it must hold a payload in the form GetMemBuf answers for
// the same op, its length fields included.
int NxQuery::PutMemBuf(void* buffer, u16 length, NxOpId op) {
  return PutRecord(op, static_cast<const u8*>(buffer), length);
}

// Combines this query with a copy of the other's operations. The other query keeps its own content
// and stays with the caller, but its chained sub-queries move to this one.
int NxQuery::Add(u8 op, NxQuery* other) {
  // The bytes are spliced in unchanged, so both queries must use the same notation. Refusing the
  // query itself also means that growing this queue cannot move the bytes being copied.
  if (other == nullptr || other == this || IsPrefix() != other->IsPrefix()) {
    return ERR_NX_ILLEGAL_PARAMETER;
  }
  // The other's chain moves here; a second query of one of its ids would
  // make sub-query records find the wrong query.
  if (other->next_ != nullptr) {
    const int rc = CheckChain(other->next_);
    if (rc < 0) return rc;
  }
  const u8* otherBytes = other->queue_.GetPtr(0);
  const u32 otherLength = static_cast<u32>(other->queue_.SizeGet());
  if (IsPrefix()) {
    // One operator over two operands: op, this content, the other's.
    MemQueue combined(0);
    u8 head[5];
    FieldWriter w(head);
    w.U32(NxQOP_BOOLOP);
    w.U8(op);
    int rc = MapPutError(combined.Put(head, w.Size()));
    const u32 ownLength = static_cast<u32>(queue_.SizeGet());
    // The operator goes in front, so contents A and B become op A B. Building this in a separate
    // queue leaves the old content whole if a step fails.
    if (rc == 0 && ownLength != 0) rc = MapPutError(combined.Put(queue_.GetPtr(0), ownLength));
    if (rc == 0 && otherLength != 0) {
      rc = MapPutError(combined.Put(const_cast<u8*>(otherBytes), otherLength));
    }
    if (rc < 0) return rc;
    queue_.Exchange(&combined);
    // The read offset belonged to the old content.
    Rewind();
  } else {
    // Infix content A and B becomes A op ( B ); the brackets keep B's operators from mixing with
    // what stands around it. This mark also takes back the parts whose own writers succeeded.
    WriteMark mark(*this);
    int rc = SetBoolOp(op);
    if (rc == 0) rc = OpenBracket();
    // These bytes bypass PutOpId, so the last operation stays the opening bracket until
    // CloseBracket records the closing one, after which a further operand gets its implicit AND.
    if (rc == 0) rc = Append(otherBytes, otherLength);
    if (rc == 0) rc = CloseBracket();
    if (mark.Settle(rc) < 0) return rc;
  }
  if (other->next_ != nullptr) {
    (void)SetNext(other->next_);  // checked above: cannot fail
    // Leaves the moved chain reachable from one query only.
    other->next_ = nullptr;
  }
  return 0;
}

// Unlinks the chained queries without deleting them. The attributes stay, so a queue with old sort
// records goes on writing them after it is cleared.
void NxQuery::Clear() {
  queue_.SetSizeZeroAndShrink(4096);
  Rewind();
  bracketCount_ = 0;
  next_ = nullptr;
}
