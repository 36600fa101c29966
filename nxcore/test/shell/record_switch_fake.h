// A replicator switch for tests that keeps internal records in memory by
// kind, so that records can be inspected byte for byte.
#ifndef NX_NXCORE_TEST_SHELL_RECORD_SWITCH_FAKE_H_
#define NX_NXCORE_TEST_SHELL_RECORD_SWITCH_FAKE_H_

#include <map>
#include <vector>

#include "inc/tools/memfile.h"
#include "nxcore/inc/nxrepswitch.h"

namespace nxtest {

class RecordSwitch : public NxReplicatorSwitch {
 public:
  u32 GetInternalRecordId(u32 kind) override { return records.count(kind) != 0 ? 100 + kind : 0; }
  int LoadInternalRecord(MemFile* record, u32& length, u16 kind) override {
    length = 0;
    if (loadResult < 0) return loadResult;
    if (records.count(kind) == 0) return 0;
    const std::vector<u8>& bytes = records.at(kind);
    (void)record->SizeSet(static_cast<int>(bytes.size()));
    (void)record->Put(bytes.data(), 0, static_cast<int>(bytes.size()));
    length = static_cast<u32>(bytes.size());
    return 0;
  }
  int nrp_StoreInternalRecord(MemFile* record, u32 length, u16 kind) override {
    std::vector<u8> bytes(length);
    (void)record->Get(bytes.data(), 0, static_cast<int>(length));
    records[kind] = bytes;
    ++stores;
    return storeResult;
  }

  std::map<u32, std::vector<u8>> records;
  int loadResult = 0;
  int storeResult = 0;
  int stores = 0;
};

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_SHELL_RECORD_SWITCH_FAKE_H_
