// Raw records of a local database for tests that plant damage: a record as
// the data file holds it, rewritten or written anew with its checksum made
// as for any record, each in one transaction of the session.
#ifndef NX_INDEXSERVICE_TEST_RAW_RECORDS_H_
#define NX_INDEXSERVICE_TEST_RAW_RECORDS_H_

#include <string>

#include "inc/internal/nxziro.h"
#include "inc/nxtransres.h"
#include "inc/tools/memfile.h"
#include "indexservice/test/local_database_session.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "nxcore/inc/nxrepswitch.h"

namespace local_crash {

inline NxLocalAdmin* AdminOf(Session& session) { return dynamic_cast<NxLocalAdmin*>(session.base()->GetAdmin()); }

// The record of ref as the data file holds it (prefix and header first);
// empty when it cannot be read.
inline std::string RawRecord(Session& session, const NxRef& ref) {
  MemFile record;
  u32 length = 0;
  if (AdminOf(session)->RecordRead(session.base()->CurrentTransactionResource(), ref.oid.B, length, &record,
                                   nullptr) < 0) {
    return "";
  }
  return std::string(reinterpret_cast<const char*>(record.GetPtr(0)), static_cast<size_t>(record.SizeGet()));
}

// Rewrites the record of ref with bytes, checksummed as any record, in one
// transaction.
inline int RewriteRecord(Session& session, const NxRef& ref, const std::string& bytes) {
  int rc = session.Begin();
  if (rc < 0) return rc;
  MemFile record;
  (void)record.SizeSet(static_cast<int>(bytes.size()));
  (void)record.Put(reinterpret_cast<const u8*>(bytes.data()), 0, static_cast<int>(bytes.size()));
  rc = AdminOf(session)->RepairUpdate(session.base()->CurrentTransactionResource(), ref.oid.B, ref,
                                      static_cast<u32>(bytes.size()), &record, nullptr);
  if (rc < 0) {
    (void)session.Abort();  // the rewrite's error is the answer
    return rc;
  }
  return session.Commit();
}

// Writes bytes as a new record of the data file, in one transaction; its
// id goes to id.
inline int NewRawRecord(Session& session, const std::string& bytes, u32& id) {
  int rc = session.Begin();
  if (rc < 0) return rc;
  MemFile record;
  (void)record.SizeSet(static_cast<int>(bytes.size()));
  (void)record.Put(reinterpret_cast<const u8*>(bytes.data()), 0, static_cast<int>(bytes.size()));
  ZIRO* file = AdminOf(session)->GetReplicatorSwitch()->GetDataFile();
  id = 0;
  file->BeginSync();
  rc = file->New(session.base()->CurrentTransactionResource(), id, static_cast<u32>(bytes.size()), &record);
  file->EndSync();
  if (rc < 0) {
    (void)session.Abort();  // the write's error is the answer
    return rc;
  }
  return session.Commit();
}

// The bytes in front of a record's header: the storage's record prefix.
inline u16 RecordPrefix(Session& session) {
  u32 clusterSize = 0;
  u16 prefix = 0;
  AdminOf(session)->GetDiskParms(clusterSize, prefix);
  return prefix;
}

}  // namespace local_crash

#endif  // NX_INDEXSERVICE_TEST_RAW_RECORDS_H_
