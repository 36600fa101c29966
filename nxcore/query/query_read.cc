// Reading a query's operation queue: the state machine of NextOperation and
// the Get operations, and the checks that make a damaged or hostile queue
// read as an error instead of past a buffer. Every length a queue carries
// (record lengths, value lengths, pair counts, text lengths) is checked
// against what the record can hold before it is used; a failed read
// consumes nothing and leaves the reading state as it was.
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "inc/nxbucket.h"
#include "inc/nxerror.h"
#include "inc/nxparamset.h"
#include "inc/nxquery.h"
#include "inc/nxstring.h"
#include "inc/nxtypmgr.h"
#include "nxcore/query/query_format.h"

using nxquery::FieldReader;

namespace {

// Whether v bytes are exactly the stored form of `elements` values of the
// type: the type manager measures them without reading past them.
bool ValueFits(NxTypeMgr* types, char type, u16 elements, const u8* v, u32 length) {
  if (elements == 0) return false;
  // A reference held by an object-id condition has the reference's form.
  if (type == NxOBJID_T && length == nxquery::kStoredRef * elements) return true;
  MemFile file;
  // Measured from the file's position, which Put leaves at 0.
  if (file.Put(v, 0, static_cast<int>(length)) != static_cast<int>(length)) return false;
  return types->DiskLenGetFromMemFile(type, &file, NX_FORMAT_RECORD, elements) == length;
}

// One stored text at the reader's position, within the record.
int ParseText(FieldReader& r, NxTypeMgr* types, NxString* out) {
  if (!r.Has(nxquery::kTextMin)) return ERR_NX_QUEUE;
  const u8* at = r.Here();
  const u32 length = nxquery::kTextMin + (static_cast<u32>(at[0]) | static_cast<u32>(at[1]) << 8);
  if (!r.Has(length)) return ERR_NX_QUEUE;
  if (out != nullptr && types->Load(NxSTRING_T, out, at, NX_FORMAT_RECORD, 1) != length) {
    return ERR_NX_QUEUE;
  }
  r.Skip(length);
  return 0;
}

using TextPairs = std::vector<std::pair<NxString, NxString>>;

// The argument record in payload; with null outputs it is only checked.
int ParseArgument(const std::vector<u8>& payload, NxTypeMgr* types, NxClassId* cid,
                  u16* memberIndex, NxString* argument, TextPairs* pairs) {
  FieldReader r(payload.data(), static_cast<u32>(payload.size()));
  if (!r.Has(4 + 4 + 2)) return ERR_NX_QUEUE;
  r.Skip(4);
  const NxClassId id = r.ClassId();
  const u16 index = r.U16();
  int rc = ParseText(r, types, argument);
  if (rc < 0) return rc;
  if (!r.Has(4)) return ERR_NX_QUEUE;
  const u32 count = r.U32();
  // Every pair takes two texts of at least their length field.
  if (count > r.Left() / (2 * nxquery::kTextMin)) return ERR_NX_QUEUE;
  for (u32 i = 0; i < count; ++i) {
    NxString name;
    NxString value;
    const bool keep = pairs != nullptr;
    rc = ParseText(r, types, keep ? &name : nullptr);
    if (rc == 0) rc = ParseText(r, types, keep ? &value : nullptr);
    if (rc < 0) return rc;
    if (keep) pairs->emplace_back(name, value);
  }
  if (r.Left() != 0) return ERR_NX_QUEUE;
  if (cid != nullptr) *cid = id;
  if (memberIndex != nullptr) *memberIndex = index;
  return 0;
}

}  // namespace

struct NxQuery::ReadMark {
  explicit ReadMark(NxQuery& q) : query(q), offset(q.readOffset_) {}
  int Settle(int rc) {
    if (rc < 0) query.readOffset_ = offset;
    return rc;
  }
  NxQuery& query;
  u32 offset;
};

void NxQuery::Rewind() {
  readOffset_ = 0;
  currentOperation_ = NxQOP_NONE;
  lastOperation_ = 0;
}

// Reads as the byte queue does, without consuming the bytes: fewer bytes
// than asked for (none at all included) is an early end of the queue.
int NxQuery::ReadBytes(void* out, u32 length) {
  if (length == 0) return 0;
  const u32 size = static_cast<u32>(queue_.SizeGet());
  if (readOffset_ > size || size - readOffset_ < length) return ERR_NX_QUEUE_EMPTY;
  if (static_cast<u32>(queue_.MemFile::Get(static_cast<u8*>(out), static_cast<int>(readOffset_),
                                           static_cast<int>(length))) != length) {
    return ERR_NX_QUEUE;
  }
  readOffset_ += length;
  return 0;
}

int NxQuery::NextOperation(NxOpId& op) {
  if (currentOperation_ > NxQOP_NONE) return ERR_NX_ILLEGAL_USE;
  const u32 size = static_cast<u32>(queue_.SizeGet());
  const u32 at = readOffset_;
  if (at == size) {
    if (currentOperation_ == NxQOP_NONE) {
      // Nothing was read: an empty query is the constant true.
      op = NxQOP_CONSTANT;
      lastOperation_ = currentOperation_;
      currentOperation_ = op;
    } else {
      op = NxQOP_END;
    }
    return 0;
  }
  if (size - at < 4) return ERR_NX_QUEUE_EMPTY;
  const NxOpId id = nxquery::LoadU32(queue_.GetPtr(static_cast<int>(at)));
  if (id < NxQOP_MEMBER || id > NxQOP_CONSTANT) return ERR_NX_QUEUE;
  readOffset_ = at + 4;
  if (id != NxQOP_OPEN && id != NxQOP_CLOSE) {
    lastOperation_ = currentOperation_;
    currentOperation_ = id;
  }
  op = id;
  return 0;
}

int NxQuery::ReadRecord(std::vector<u8>& payload, u32 exactLength) {
  u8 head[4];
  int rc = ReadBytes(head, 4);
  if (rc < 0) return rc;
  const u32 length = nxquery::LoadU32(head);
  if (length < 4 || (exactLength != 0 && length != exactLength)) return ERR_NX_QUEUE;
  if (length - 4 > static_cast<u32>(queue_.SizeGet()) - readOffset_) {
    return ERR_NX_QUEUE_EMPTY;
  }
  payload.assign(head, head + 4);
  payload.resize(length);
  return ReadBytes(payload.data() + 4, length - 4);
}

int NxQuery::ReadPayload(NxOpId op, std::vector<u8>& payload) {
  if (currentOperation_ != op) return ERR_NX_ILLEGAL_USE;
  ReadMark mark(*this);
  int rc = 0;
  switch (op) {
    case NxQOP_BOOLOP:
    case NxQOP_CONSTANT:
      payload.resize(1);
      rc = ReadBytes(payload.data(), 1);
      break;
    case NxQOP_MEMBER: {
      rc = ReadRecord(payload, nxquery::kMemberRecord);
      u8 lengthField[2];
      if (rc == 0) rc = ReadBytes(lengthField, 2);
      if (rc < 0) break;
      const u32 length = static_cast<u32>(lengthField[0]) | static_cast<u32>(lengthField[1]) << 8;
      if (length > static_cast<u32>(queue_.SizeGet()) - readOffset_) {
        rc = ERR_NX_QUEUE_EMPTY;
        break;
      }
      payload.push_back(lengthField[0]);
      payload.push_back(lengthField[1]);
      const size_t valueAt = payload.size();
      payload.resize(valueAt + length);
      rc = ReadBytes(payload.data() + valueAt, length);
      if (rc < 0 || length == 0) break;
      FieldReader r(payload.data(), static_cast<u32>(payload.size()));
      r.Skip(4 + 4 + 2);
      const char type = static_cast<char>(r.U8());
      const u16 elements = r.U16();
      const u8* value = payload.data() + valueAt;
      if ((attributes_ & NxQATTR_OLDSORT) != 0 && type == NxOBJID_T) {
        if (length != nxquery::kStoredObjId * elements) rc = ERR_NX_QUEUE;
      } else if (!ValueFits(Types(), type, elements, value, length)) {
        rc = ERR_NX_QUEUE;
      }
      break;
    }
    case NxQOP_ARGUMENT:
      rc = ReadRecord(payload, 0);
      if (rc == 0) rc = ParseArgument(payload, Types(), nullptr, nullptr, nullptr, nullptr);
      break;
    case NxQOP_SORT:
      rc = ReadRecord(payload, (attributes_ & NxQATTR_OLDSORT) != 0 ? nxquery::kOldSortRecord
                                                                   : nxquery::kSortRecord);
      break;
    case NxQOP_SUBQUERY:
      rc = ReadRecord(payload, nxquery::kSubQueryRecord);
      break;
    default:
      rc = ERR_NX_ILLEGAL_USE;
      break;
  }
  return mark.Settle(rc);
}

int NxQuery::GetMember(NxClassId& cid, u16& memberIndex, char& type, u16& elements, void** value,
                       u16& cmpOp, u32& count, u16& countCmpOp) {
  ReadMark mark(*this);
  std::vector<u8> payload;
  int rc = ReadPayload(NxQOP_MEMBER, payload);
  if (rc < 0) return rc;
  FieldReader r(payload.data(), static_cast<u32>(payload.size()));
  r.Skip(4);
  const NxClassId id = r.ClassId();
  const u16 index = r.U16();
  const char t = static_cast<char>(r.U8());
  const u16 n = r.U16();
  const u16 op = r.U16();
  const u32 c = r.U32();
  const u16 countOp = r.U16();
  const u32 length = r.U16();
  u8* copy = nullptr;
  if (length != 0 && value != nullptr) {
    const bool widen = (attributes_ & NxQATTR_OLDSORT) != 0 && t == NxOBJID_T;
    const u32 size = widen ? length / nxquery::kStoredObjId * nxquery::kStoredRef : length;
    copy = new (std::nothrow) u8[size];
    if (copy == nullptr) return mark.Settle(ERR_NX_MEMORY);
    if (widen) {
      // Object ids of an old peer become references of database part 0
      // and class number 0.
      std::memset(copy, 0, size);
      for (u32 i = 0; i < length / nxquery::kStoredObjId; ++i) {
        std::memcpy(copy + i * nxquery::kStoredRef, r.Here() + i * nxquery::kStoredObjId,
                    nxquery::kStoredObjId);
      }
    } else {
      std::memcpy(copy, r.Here(), length);
    }
  }
  cid = id;
  memberIndex = index;
  type = t;
  elements = n;
  if (value != nullptr) *value = copy;
  cmpOp = op;
  count = c;
  countCmpOp = countOp;
  currentOperation_ = NxQOP_END;
  return 0;
}

int NxQuery::GetArgument(NxClassId& cid, u16& memberIndex, NxString& argument,
                         NxParameterSet*& params) {
  ReadMark mark(*this);
  std::vector<u8> payload;
  int rc = ReadPayload(NxQOP_ARGUMENT, payload);
  if (rc < 0) return rc;
  NxClassId id;
  u16 index = 0;
  NxString text;
  TextPairs pairs;
  rc = ParseArgument(payload, Types(), &id, &index, &text, &pairs);
  if (rc < 0) return mark.Settle(rc);
  if (!pairs.empty()) {
    if (params == nullptr) params = new (std::nothrow) NxParameterSet(static_cast<u32>(pairs.size()));
    if (params == nullptr) return mark.Settle(ERR_NX_MEMORY);
    for (auto& [name, value] : pairs) {
      rc = params->Append(std::string(name.StrGet()), std::string(value.StrGet()), 1);
      if (rc < 0) return mark.Settle(rc);
    }
  }
  cid = id;
  memberIndex = index;
  argument = text;
  currentOperation_ = NxQOP_END;
  return 0;
}

int NxQuery::GetSortMember(NxClassId& cid, u16& memberIndex, char& type, u16& elements,
                           NxSortOp& op, i16& firstLength, i16& secondLength, u16& flags) {
  std::vector<u8> payload;
  const int rc = ReadPayload(NxQOP_SORT, payload);
  if (rc < 0) return rc;
  FieldReader r(payload.data(), static_cast<u32>(payload.size()));
  r.Skip(4);
  cid = r.ClassId();
  memberIndex = r.U16();
  type = static_cast<char>(r.U8());
  elements = r.U16();
  op = static_cast<NxSortOp>(static_cast<i32>(r.U32()));
  if ((attributes_ & NxQATTR_OLDSORT) != 0) {
    firstLength = -1;
    secondLength = -1;
    flags = 0;
  } else {
    firstLength = static_cast<i16>(r.U16());
    secondLength = static_cast<i16>(r.U16());
    flags = r.U16();
  }
  currentOperation_ = NxQOP_END;
  return 0;
}

int NxQuery::GetSubQuery(NxClassId& subClass, NxClassId& cid, u16& memberIndex, NxQuery*& sub,
                         u32& count, u16& countCmpOp) {
  ReadMark mark(*this);
  std::vector<u8> payload;
  const int rc = ReadPayload(NxQOP_SUBQUERY, payload);
  if (rc < 0) return rc;
  FieldReader r(payload.data(), static_cast<u32>(payload.size()));
  r.Skip(4);
  const NxClassId subId = r.ClassId();
  const NxClassId id = r.ClassId();
  const u16 index = r.U16();
  const u32 queryId = r.U32();
  NxQuery* found = nullptr;
  if (queryId != 0) {
    found = Find(queryId);
    if (found == nullptr) return mark.Settle(ERR_NX_INTERNAL_ERROR);
  }
  subClass = subId;
  cid = id;
  memberIndex = index;
  sub = found;
  count = r.U32();
  countCmpOp = r.U16();
  currentOperation_ = NxQOP_END;
  return 0;
}

int NxQuery::GetBoolOp(u8& op) {
  std::vector<u8> payload;
  const int rc = ReadPayload(NxQOP_BOOLOP, payload);
  if (rc < 0) return rc;
  op = payload[0];
  currentOperation_ = NxQOP_END;
  return 0;
}

int NxQuery::GetConstant(u16& value) {
  const u32 at = readOffset_;
  // The constant NextOperation answered at the end of a query of nothing
  // but brackets (or nothing at all); a constant whose id was read has its
  // byte in the queue, and a missing one is an error.
  const bool implied = at == static_cast<u32>(queue_.SizeGet()) &&
                       (at < 4 || nxquery::LoadU32(queue_.GetPtr(static_cast<int>(at - 4))) !=
                                      NxQOP_CONSTANT);
  if (currentOperation_ == NxQOP_CONSTANT && lastOperation_ == NxQOP_NONE && implied) {
    value = 1;
    currentOperation_ = NxQOP_END;
    return 0;
  }
  std::vector<u8> payload;
  const int rc = ReadPayload(NxQOP_CONSTANT, payload);
  if (rc < 0) return rc;
  value = payload[0];
  currentOperation_ = NxQOP_END;
  return 0;
}

int NxQuery::GetMemBuf(void*& buffer, u16& length, NxOpId op) {
  ReadMark mark(*this);
  std::vector<u8> payload;
  const int rc = ReadPayload(op, payload);
  if (rc < 0) return rc;
  if (payload.size() > 0xFFFF) return mark.Settle(ERR_NX_QUEUE);
  u8* copy = new (std::nothrow) u8[payload.size()];
  if (copy == nullptr) return mark.Settle(ERR_NX_MEMORY);
  std::memcpy(copy, payload.data(), payload.size());
  buffer = copy;
  length = static_cast<u16>(payload.size());
  currentOperation_ = NxQOP_END;
  return 0;
}
