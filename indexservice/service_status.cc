// The index service's answers about its indexes: entry counts live in
// service_data.cc; here the member descriptors and their summary, the
// names, the index file, checks, conversions, flushes and the status
// records that carry them to the caller.
#include <cstring>
#include <new>

#include "inc/nxbase.h"
#include "inc/nxerror.h"
#include "inc/nxindexmp.h"
#include "inc/nxtransres.h"
#include "indexservice/doz.h"
#include "indexservice/im.h"
#include "indexservice/index_codes.h"
#include "indexservice/index_key.h"
#include "indexservice/service.h"
#include "indexservice/transaction_doz.h"
#include "inc/nxsynch.h"

namespace {

// The descriptors an array made here holds when the caller names no size.
constexpr u16 kDefaultDescriptors = 5;
// Name buffers of the dictionary's status and of GetIndexName.
constexpr int kDictionaryName = 30;
constexpr int kIndexNameBuffer = 256;

u16 IndexPosition(const NxIndexSpec* spec) {
  return static_cast<const NxDOZIndexSpec*>(spec)->GetIM_Id();
}

// The figures of GetIndexInformation in a record, which takes over the
// member lengths.
void FillInformation(NxIndexInformation& record, u16 first, u16 whole, char typeId, u16 items,
                     u16* lengths, u16 members) {
  record.wholeKeyLength = whole;
  record.firstMemberKeyLength = first;
  record.firstMemberItemCount = items;
  record.firstMemberTypeId = static_cast<u8>(typeId);
  record.maxKeyLength = NxINDEX_MAX_KEYLEN;
  record.memberLengths = lengths;
  record.memberCount = members;
}

}  // namespace

int NxBPlusTreeIndexService::GetMemberDescs(const NxIndexSpec* spec, u16& count,
                                            membdsc_t*& descriptors) const {
  if (spec == nullptr || !IsSessionOpen()) {
    count = 0;
    descriptors = nullptr;  // an array the caller passed stays the caller's
    return MapErrorCodes(spec == nullptr ? ERR_NX_INDEX_SPEC_INVALID : ERR_NX_INDEX_SESSION_CLOSED);
  }
  const bool allocated = descriptors == nullptr;
  if (allocated) {
    if (count == 0) count = kDefaultDescriptors;
    descriptors = new (std::nothrow) membdsc_t[count]();
    if (descriptors == nullptr) {
      count = 0;
      return MapErrorCodes(ERR_IDX_NO_MEMORY);
    }
  }
  const i16 position = static_cast<i16>(IndexPosition(spec));
  u16 capacity = count;
  int rc = doz->ImStatus(CallContext(), position, nullptr, nullptr, nullptr, &capacity, descriptors, -1);
  if (rc < 0) {
    if (allocated) delete[] descriptors;
    descriptors = nullptr;
    count = 0;
    return MapErrorCodes(rc);
  }
  if (rc != 0 && allocated) {
    // Too small: a key of several members says in its header how many
    // descriptors it has.
    const u16 needed = descriptors[0].IsGroupHeader() ? descriptors[0].flags : capacity;
    delete[] descriptors;
    count = needed > capacity ? needed : capacity;
    descriptors = new (std::nothrow) membdsc_t[count]();
    if (descriptors == nullptr) {
      count = 0;
      return MapErrorCodes(ERR_IDX_NO_MEMORY);
    }
    capacity = count;
    rc = doz->ImStatus(CallContext(), position, nullptr, nullptr, nullptr, &capacity, descriptors, -1);
    if (rc < 0) {
      delete[] descriptors;
      descriptors = nullptr;
      count = 0;
      return MapErrorCodes(rc);
    }
  }
  // A short array the caller passed keeps its size; the full one gives
  // the descriptors it holds.
  if (rc == 0 || capacity < count) count = capacity;
  return MapErrorCodes(rc);
}

int NxBPlusTreeIndexService::GetIndexInformation(const NxIndexSpec* spec, u16& firstMemberLength,
                                                 u16& wholeKeyLength, char& typeId, u16& itemCount,
                                                 u16*& memberLengths, u16& memberCount) const {
  memberLengths = nullptr;
  memberCount = 0;
  int rc = CheckIndexSpec(spec);
  if (rc < 0) return MapErrorCodes(rc);
  u16 count = 0;
  membdsc_t* descriptors = nullptr;
  rc = GetMemberDescs(spec, count, descriptors);
  if (rc >= 0 && (descriptors == nullptr || count == 0)) rc = ERR_NX_INTERNAL_ERROR;
  if (rc >= 0) {
    wholeKeyLength = descriptors[0].length;
    const membdsc_t& first = count > 1 ? descriptors[1] : descriptors[0];
    firstMemberLength = first.length;
    typeId = static_cast<char>(first.typeId);
    itemCount = first.count;
    if (count > 1) {
      memberLengths = new (std::nothrow) u16[count - 1];
      if (memberLengths == nullptr) {
        rc = ERR_NX_MEMORY;
      } else {
        for (u16 i = 1; i < count; ++i) memberLengths[i - 1] = descriptors[i].length;
        memberCount = static_cast<u16>(count - 1);
      }
    }
  }
  delete[] descriptors;
  // The descriptors' result is mapped already; a positive one is no error.
  return rc < 0 ? rc : 0;
}

NxString NxBPlusTreeIndexService::GetIndexName(const NxIndexSpec* spec) const {
  if (CheckIndexSpec(spec) != 0) return NxString("");
  char name[kIndexNameBuffer + 1] = {};
  int capacity = kIndexNameBuffer;
  // A failed read leaves the buffer empty: the name is then "".
  (void)doz->ImStatus(CallContext(), static_cast<i16>(IndexPosition(spec)), &capacity, name, nullptr,
                      nullptr, nullptr, -1);
  return NxString(name);
}

int NxBPlusTreeIndexService::GetIndexServiceInformation(u16& count, int position, NxString& name,
                                                        int& figure) const {
  if (!IsSessionOpen()) return MapErrorCodes(ERR_NX_INDEX_SESSION_CLOSED);
  doz_stat_t status;
  int rc = 0;
  {
    NxCritSectGuard file(doz->FileSection());
    rc = doz->GetDOZ()->Status(&status);
  }
  if (rc < 0) return MapErrorCodes(rc);
  count = status.indexCount;
  if (position >= 0 && position < count) {
    char buffer[kDictionaryName + 1] = {};
    int capacity = kDictionaryName;
    im_stat_t index;
    rc = doz->ImStatus(CallContext(), -1, &capacity, buffer, &index, nullptr, nullptr,
                       static_cast<i16>(position));
    if (rc >= 0) {
      name = NxString(buffer);
      figure = index.indexNumber;
      rc = 0;
    }
  }
  return MapErrorCodes(rc);
}

int NxBPlusTreeIndexService::RunOnTree(int imId, NxIOCallback* callback, bool convert) const {
  if (!IsSessionOpen()) return MapErrorCodes(ERR_NX_INDEX_SESSION_CLOSED);
  NxTransactionContext* ctx = CallContext();
  NxCritSectGuard file(doz->FileSection());
  DOZ* file_manager = doz->GetDOZ();
  // The callback is the caller's for this call only: the one before comes
  // back afterwards, so that no later report reaches a callback that is
  // gone.
  // The caller names the index by the number the service information
  // gave it; the file manager works on the slot that holds it. An index
  // with no slot is not open in this process.
  if (imId <= 0 || imId > 0xFFFF) return ERR_NX_INDEX_NOT_OPEN;
  const int slot = file_manager->_PosFind(static_cast<u16>(imId));
  if (slot < 0) return ERR_NX_INDEX_NOT_OPEN;
  NxIOCallback* previous = file_manager->SetIOCallback(callback);
  const i16 position = static_cast<i16>(slot);
  const int rc = convert ? file_manager->ConvertDupListToTree(ctx, position)
                         : file_manager->CheckTree(ctx, position);
  (void)file_manager->SetIOCallback(previous);  // hands back the caller's, nothing to report
  return MapErrorCodes(rc);
}

int NxBPlusTreeIndexService::CheckIndex(int imId, NxIOCallback* callback) const {
  return RunOnTree(imId, callback, false);
}

int NxBPlusTreeIndexService::ConvertDupListToTree(int imId, NxIOCallback* callback) const {
  return RunOnTree(imId, callback, true);
}

int NxBPlusTreeIndexService::Flush() {
  if (!IsSessionOpen()) return ERR_NX_INDEX_SESSION_CLOSED;
  // A flush that did not reach the disk must say so: the caller relies on
  // the cached changes being written.
  return MapErrorCodes(doz->Flush());
}

int NxBPlusTreeIndexService::GetStatus(const NxIndexSpec* spec, NxIndexStatus::Type type,
                                       NxIndexStatus*& status, NxIndexStatusRequest* request) const {
  status = nullptr;
  const bool oneIndex = request != nullptr && request->selector == 0;
  switch (type) {
    case NxIndexStatus::NxIS_FILTER:
    case NxIndexStatus::NxIS_INDEX:
    case NxIndexStatus::NxIS_INDEX_KEY: {
      u16 first = 0, whole = 0, items = 0, members = 0;
      char typeId = 0;
      u16* lengths = nullptr;
      int rc = GetIndexInformation(spec, first, whole, typeId, items, lengths, members);
      if (rc != 0) {
        delete[] lengths;
        return rc;
      }
      NxIndexInformation* record = nullptr;
      if (type == NxIndexStatus::NxIS_FILTER) {
        // The filter's record has the figures without the member lengths.
        delete[] lengths;
        lengths = nullptr;
        members = 0;
        record = new (std::nothrow) NxIndexFilterData();
      } else {
        record = new (std::nothrow) NxIndexInformation();
      }
      if (record == nullptr) {
        delete[] lengths;
        return ERR_NX_MEMORY;
      }
      FillInformation(*record, first, whole, typeId, items, lengths, members);
      status = record;
      return 0;
    }
    case NxIndexStatus::NxIS_KEY_INFORMATION: {
      // The same record for every index, with or without a session.
      auto* record = new (std::nothrow) NxIndexInformation();
      if (record == nullptr) return ERR_NX_MEMORY;
      FillInformation(*record, 0, 0, static_cast<char>(NxIMP_NO_TYPE), 0, nullptr, 0);
      status = record;
      return 0;
    }
    case NxIndexStatus::NxIS_SERVICE: {
      const int position = oneIndex ? request->indexNumber : -1;
      u16 count = 0;
      NxString name("");
      int figure = 0;
      const int rc = GetIndexServiceInformation(count, position, name, figure);
      if (rc != 0) return rc;
      auto* record = new (std::nothrow) NxIndexServiceInformation();
      if (record == nullptr) return ERR_NX_MEMORY;
      record->indexCount = count;
      record->position = position;
      record->name = name;
      record->indexId = figure;
      status = record;
      return 0;
    }
    case NxIndexStatus::NxIS_FILE: {
      if (!IsSessionOpen()) return MapErrorCodes(ERR_NX_INDEX_SESSION_CLOSED);
      auto* record = new (std::nothrow) NxIndexFileInformation();
      if (record == nullptr) return ERR_NX_MEMORY;
      NxCritSectGuard file(doz->FileSection());
      record->file = doz->GetDOZ()->GetDataFile();
      status = record;
      return 0;
    }
    case NxIndexStatus::NxIS_CHECK:
    case NxIndexStatus::NxIS_CONVERT_DUP_TREE: {
      if (!oneIndex) return IsSessionOpen() ? ERR_NX_ILLEGAL_USE : MapErrorCodes(ERR_NX_INDEX_SESSION_CLOSED);
      const int result = type == NxIndexStatus::NxIS_CHECK ? CheckIndex(request->indexNumber, request->ioCallback)
                                                           : ConvertDupListToTree(request->indexNumber,
                                                                                  request->ioCallback);
      // The record carries the check's failure; the call itself succeeded.
      auto* record = new (std::nothrow) NxIndexCheckResult();
      if (record == nullptr) return ERR_NX_MEMORY;
      record->result = result;
      status = record;
      return 0;
    }
    default:
      return ERR_NX_INDEX_INVALID_STATUS_TYPE;
  }
}
