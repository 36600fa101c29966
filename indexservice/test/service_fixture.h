// The world of the index service's tests: a configuration of their own, a
// database handle and an administration that answer what the service
// reads, a data file under a file transaction manager with recovery (the
// base's storage transactions), and helpers for key streams, member paths
// and index contents.
#ifndef NX_INDEXSERVICE_TEST_SERVICE_FIXTURE_H_
#define NX_INDEXSERVICE_TEST_SERVICE_FIXTURE_H_

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "inc/internal/nxblk.h"
#include "inc/internal/nxindexservice.h"
#include "inc/internal/nxziro.h"
#include "inc/nxbase.h"
#include "inc/nxconfig.h"
#include "inc/nxindexmp.h"
#include "inc/nxindexstream.h"
#include "inc/nxthreadmgr.h"
#include "inc/nxtransres.h"
#include "inc/nxtypmgr.h"
#include "indexservice/service.h"
#include "nxcore/inc/nxlocaladmin.h"
#include "indexservice/test/test_base.h"
#include "storage/file_transaction.h"

namespace service_test {

// A database directory: the data file "objects.dat" with the manager and
// recovery, and a service over it.
class ServiceWorld {
 public:
  explicit ServiceWorld(const std::string& directory, bool dictionary = false);
  ~ServiceWorld();
  ServiceWorld(const ServiceWorld&) = delete;
  ServiceWorld& operator=(const ServiceWorld&) = delete;

  // The data file, created with kCreated, or opened.
  int CreateDataFile();
  int OpenDataFile();
  // Recovery over the files attached so far (the data file and the index
  // file): a recovery file counts its files once.
  int EnableRecovery();
  // Moves the data file's modification stamp on, as a read-write open does.
  int TouchDataFile();
  // The session's context: the base, the flag and the data file's status.
  NxIndexSessionContext Context(u16 create);
  int OpenSession(u16 create);
  // Closes the indexes, the session, the data file and the manager.
  void Close();

  // Storage transactions of the base's context (the current resource, or
  // the world's own context).
  int Begin();
  int Commit();
  int Abort();
  NxTransactionContext* Ctx();

  // An index over one 4-byte integer member (keys Key(n), 14-byte data D(n)),
  // or the surrogate index (object ids to class ids).
  int CreateMemberIndex(const std::string& name, NxIndexSpec*& spec, bool unique = false);
  int OpenMemberIndex(const std::string& name, NxIndexSpec*& spec);
  int CreateSurrogateIndex(NxIndexSpec*& spec);
  // The entries of an index by a walk of the file: key bytes to data.
  std::multimap<std::string, std::string> Entries(NxIndexSpec* spec, int& rc);
  // The file's entry count of the index.
  int Count(NxIndexSpec* spec);

  std::string directory;
  TestBase base;

 private:
  template <class Param>
  int AttachDataFile(Param* param, int (ZIRO::*attach)(const char*, Param*&, TransactionManager*));

 public:
  std::unique_ptr<FileTransactionManager> manager;
  std::unique_ptr<ZIRO> data;
  BlkStateParam* dataStatus = nullptr;  // owned
  std::unique_ptr<NxBPlusTreeIndexService> service;
  std::vector<std::unique_ptr<NxIndexMP>> paths;
  std::vector<NxIndexSpec*> specs;  // closed by Close
  NxTransactionContext ownContext;
};

// Stored forms of test keys and data.
std::string Key(i32 n);
std::string Datum(u64 n);

// A stream that owns copies of the given strings.
class Strings {
 public:
  explicit Strings(const std::vector<std::string>& items);
  NxIndexDataStream* get() { return &stream_; }

 private:
  NxMultipleIndexDataStream stream_;
};

}  // namespace service_test

#endif  // NX_INDEXSERVICE_TEST_SERVICE_FIXTURE_H_
