// A backup agent module for tests, loaded by the agent's module name from
// a test module folder, by the server program and by a test's own kernel
// alike. Its backup is one file, "backup.refs" in the restore's location:
// the references of the objects that one transaction of the backup
// deleted, as raw NxRef values. A restore plays that transaction into the
// inlet after the database's last one and counts the file as read. Every
// other event of an agent is accepted and ignored.
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <string>
#include <vector>

#include "inc/nxerror.h"
#include "inc/nxmodule.h"
#include "inc/nxwatch.h"
#include "nxcore/inc/nxinlet.h"
#include "nxcore/inc/nxrepldir.h"
#include "nxcore/inc/nxreplinterface.h"

namespace {

const char kModuleName[] = "KV120Fib44x64";
const char kModuleTitle[] = "Karvelo Test Backup Agent";

// The deletions a backup file holds; false when it cannot be read or is
// not a whole number of references.
bool ReadDeletions(const std::string& file, std::vector<NxRef>& refs) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  const std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
  if (bytes.size() % sizeof(NxRef) != 0) return false;
  refs.resize(bytes.size() / sizeof(NxRef));
  for (size_t i = 0; i < refs.size(); ++i) {
    std::memcpy(&refs[i], bytes.data() + i * sizeof(NxRef), sizeof(NxRef));
  }
  return true;
}

class TestBackupAgent : public NxBackupInterface {
 public:
  int Init(NxReplicatorSwitch*, NxReplicatorDesc*, u32, u32, const NxDateTime&,
           const NxDateTime&, u32, u32) override {
    return 0;
  }
  int Deinit() override { return 0; }
  int Reinit(NxReplicatorDesc*) override { return 0; }
  int StartedTransaction(u32, u32) override { return 0; }
  int StartCommittingTransaction(u32, u32) override { return 0; }
  int CommittedTransaction(u32, u32) override { return 0; }
  int AbortedTransaction(u32, u32) override { return 0; }
  int StoreBuffer(u32, u32, const NxRef&, MemFile&, u32) override { return 0; }
  int DeleteBuffer(u32, u32, const NxRef&, NxDepthMode) override { return 0; }
  int IndexMember(u32, u32, const NxRef&, const NxString&, NxIndexDataStream*,
                  NxIndexDataStream*) override {
    return 0;
  }
  int UnIndexMember(u32, u32, const NxRef&, const NxString&, NxIndexDataStream*) override {
    return 0;
  }
  int RepairUpdate(u32, u32, const NxRef&, MemFile&, u32) override { return 0; }
  int RepairDelete(u32, u32, const NxRef&) override { return 0; }
  int UpdateDBIdxDescList(u32, u32, NxDBIdxDescList&, u32) override { return 0; }
  int SetFirstUserSurr(u32, u32, const NxObjId&) override { return 0; }
  int StoreInternalRecord(u32, u32, u16, MemFile&, u32) override { return 0; }
  int SetModifyStamp(u32, u32, const NxDateTime&) override { return 0; }

  int RestoreBackup(NxRestoreDesc& desc, NxRestoreInlet* inlet) override {
    if (inlet == nullptr) return ERR_NX_ILLEGAL_PARAMETER;
    std::vector<NxRef> refs;
    if (!ReadDeletions(std::string(desc.location.StrGet()) + "/backup.refs", refs)) {
      return ERR_NX_BUFFER_CORRUPTED;
    }
    const u32 tid = inlet->GetLastTid() + 1;
    u32 sid = 1;
    int rc = inlet->StartedTransaction(tid, sid++);
    for (const NxRef& ref : refs) {
      if (rc == 0) rc = inlet->DeleteBuffer(tid, sid++, ref, NxFLAT);
    }
    if (rc == 0) rc = inlet->StartCommittingTransaction(tid, sid++);
    if (rc == 0) rc = inlet->CommittedTransaction(tid, sid++);
    desc.fileNumber += 1;
    return rc;
  }
};

}  // namespace

NX_DEFINE_MODULE_ENTRIES(kModuleName, kModuleTitle)

extern "C" NX_EXPORT NxReplicatorInterface* CreateAgent() {
  return new (std::nothrow) TestBackupAgent();
}
