/*
 * Sets up and tears down a database directory for the index service's tests. Creating or opening
 * the data file makes the transaction manager, so that step comes before recovery and
 * transactions, which go straight to the manager. The index helpers build a member path, hand it
 * to the service and keep both path and spec in the world, so that Close can still reach the
 * specs. Transactions and the walk in Entries share the context that Ctx picks.
 */
#include "indexservice/test/service_fixture.h"

#include <cstring>

#include "inc/nxerror.h"
#include "indexservice/doz.h"
#include "indexservice/im.h"
#include "indexservice/index_codes.h"
#include "indexservice/test/dup_fixture.h"

namespace service_test {

ServiceWorld::ServiceWorld(const std::string& dir, bool dictionary) : directory(dir) {
  // Member paths size their keys with the process's type manager, which
  // the kernel's start-up makes.
  static NxTypeMgr processTypes(NxRECENT_TMGR_VERSION);
  // Set only when the process has no default yet, so later worlds keep the first one. The manager
  // is static because the default outlives the world that registered it.
  if (DefaultTypeMgr(nullptr) == nullptr) (void)DefaultTypeMgr(&processTypes);
  base.physical = dir.c_str();
  base.dictionary = dictionary ? 1 : 0;
  service = std::make_unique<NxBPlusTreeIndexService>();
}

// Close leaves the pointers null and the list of specs empty, so a test may call it early and the
// destructor then finds nothing more to do.
ServiceWorld::~ServiceWorld() { Close(); }

// A new manager, as a new process would have, and the data file made or
// opened with it; its header follows its transactions through its
// callback.
template <class Param>
int ServiceWorld::AttachDataFile(Param* param, int (ZIRO::*attach)(const char*, Param*&, TransactionManager*)) {
  manager = std::make_unique<FileTransactionManager>();
  const std::string indexName = directory + (base.dictionary ? "/_objects.idx" : "/objects.idx");
  manager->RecoveryFileNameEx(directory.c_str(), 1, 0, indexName.c_str());
  base.manager = manager.get();
  param->mode = MODE_RW;
  data = std::make_unique<ZIRO>(ZIRO_DATAFILE);
  const std::string name = directory + (base.dictionary ? "/_objects.dat" : "/objects.dat");
  int rc = ((*data).*attach)(name.c_str(), param, manager.get());
  // The parameter block is freed whether or not the attach succeeded, so callers hand over a new
  // block and forget it. A failed attach keeps its code and skips the callback.
  BlkParam* plain = param;
  BlkFreeParam(nullptr, plain);
  if (rc >= 0) rc = data->SetCallback(nullptr);
  return rc;
}

int ServiceWorld::CreateDataFile() {
  auto* param = new BlkCreateParam();
  param->kindFlags = ZIRO_DATAFILE | ZIRO_NIXOFILE | NIXO_DATABASE;
  param->creationStamp = kCreated;
  return AttachDataFile(param, &ZIRO::Create);
}

int ServiceWorld::OpenDataFile() { return AttachDataFile(new BlkOpenParam(), &ZIRO::Open); }

// Needs the manager that AttachDataFile makes, so a data file has to be created or opened first.
int ServiceWorld::EnableRecovery() { return manager->EnableRecovery(64, 0, "", 0, 0, 0, 2326); }

int ServiceWorld::TouchDataFile() { return manager->IncreaseModificationStamp(); }

// Each call frees the status of the call before and reads a new one. The returned context only
// borrows it, so it must not be used after the next Context or Close. Without a data file the
// status stays null.
NxIndexSessionContext ServiceWorld::Context(u16 create) {
  if (dataStatus != nullptr) {
    BlkParam* plain = dataStatus;
    BlkFreeParam(nullptr, plain);
    dataStatus = nullptr;
  }
  // The first call makes the record, the second fills it; checked by the
  // callers' results.
  if (data != nullptr && data->Status(nullptr, dataStatus) >= 0) (void)data->Status(nullptr, dataStatus);
  NxIndexSessionContext context;
  context.base = &base;
  context.forCreation = create;
  context.dataFileStatus = dataStatus;
  return context;
}

int ServiceWorld::OpenSession(u16 create) {
  NxIndexSessionContext context = Context(create);
  return service->OpenSession(&context);
}

// The order matters: indexes go before their session, the session before the data file, and the
// manager last, because the data file was attached with its address.
void ServiceWorld::Close() {
  for (NxIndexSpec*& spec : specs) {
    // CloseIndex resets the pointer it is given, which here is the list's own copy. A spec on this
    // list must therefore not be closed through another copy, or it would be closed a second time
    // here.
    if (spec != nullptr && service != nullptr) (void)service->CloseIndex(spec);
  }
  specs.clear();
  if (service != nullptr && service->IsSessionOpen()) (void)service->CloseSession(nullptr);
  if (dataStatus != nullptr) {
    BlkParam* plain = dataStatus;
    BlkFreeParam(nullptr, plain);
    dataStatus = nullptr;
  }
  if (data != nullptr) (void)data->Close();
  data.reset();
  base.manager = nullptr;
  manager.reset();
}

// The choice is made anew on each call, so base.current must not change between Begin and its
// Commit or Abort, or they would act on different contexts.
NxTransactionContext* ServiceWorld::Ctx() {
  return base.current != nullptr ? static_cast<NxTransactionContext*>(base.current) : &ownContext;
}

int ServiceWorld::Begin() { return manager->Begin(Ctx(), 0, 1); }
int ServiceWorld::Commit() { return manager->Commit(Ctx(), 0, 1); }
int ServiceWorld::Abort() { return manager->Abort(Ctx(), 0, 1); }

int ServiceWorld::CreateMemberIndex(const std::string& name, NxIndexSpec*& spec, bool unique) {
  auto path = std::make_unique<NxIndexTypeMP>(nullptr, NxLONG_T);
  if (unique) path->flags &= static_cast<u8>(~NxIMP_NOT_UNIQUE);
  NxIndexOpenContext context;
  context.keyDescription = path.get();
  context.dataLength = 14;
  context.expectedSize = 11;
  // The context already holds the raw pointer; moving the unique_ptr leaves the path itself where
  // it is. The path is kept even when the creation fails.
  paths.push_back(std::move(path));
  int rc = service->CreateIndex(NxString(name.c_str()), &context, spec);
  if (rc >= 0) specs.push_back(spec);
  return rc;
}

int ServiceWorld::OpenMemberIndex(const std::string& name, NxIndexSpec*& spec) {
  auto path = std::make_unique<NxIndexTypeMP>(nullptr, NxLONG_T);
  NxIndexOpenContext context;
  context.keyDescription = path.get();
  context.dataLength = 14;
  context.expectedSize = 11;
  paths.push_back(std::move(path));
  int rc = service->OpenIndex(NxString(name.c_str()), &context, spec);
  if (rc >= 0) specs.push_back(spec);
  return rc;
}

int ServiceWorld::CreateSurrogateIndex(NxIndexSpec*& spec) {
  auto path = std::make_unique<NxIndexTypeMP>(nullptr, NxOBJID_T);
  path->flags &= static_cast<u8>(~NxIMP_NOT_UNIQUE);
  NxIndexOpenContext context;
  context.keyDescription = path.get();
  context.dataLength = 4;
  context.expectedSize = 11;
  paths.push_back(std::move(path));
  int rc = service->CreateIndex(NxString("NxObjId"), &context, spec);
  // The spec is touched only after a success, since a refused creation may leave it null.
  if (rc >= 0) {
    spec->indexSpecId = NxINDEX_SURROGATE_SPEC_ID;  // the kernel marks it
    specs.push_back(spec);
  }
  return rc;
}

// A multimap keeps duplicates, so a key with three data gives three entries. On a failure rc holds
// the code and the result has what was read until then.
std::multimap<std::string, std::string> ServiceWorld::Entries(NxIndexSpec* spec, int& rc) {
  std::multimap<std::string, std::string> entries;
  DOZ* doz = service->GetDOZ();
  const i16 position = static_cast<i16>(static_cast<NxDOZIndexSpec*>(spec)->GetIM_Id());
  mimcru_t* cursor = nullptr;
  rc = doz->CruCreate(&cursor, position);
  if (rc < 0) return entries;
  u8 key[255], datum[255];
  u8 keyLength = 254, dataLength = 254;
  rc = doz->First(Ctx(), position, cursor, &keyLength, key, &dataLength, datum);
  while (rc == 0) {
    entries.insert({std::string(reinterpret_cast<char*>(key), keyLength),
                    std::string(reinterpret_cast<char*>(datum), dataLength)});
    i16 one = 1;
    // The lengths go in as room and come back as the entry's sizes, so they are reset before each
    // step; otherwise a short entry would limit the next one.
    keyLength = dataLength = 254;
    rc = doz->Step(Ctx(), cursor, IM_STEP_DATA, &one, &keyLength, key, &dataLength, datum);
  }
  // Running off an end is how a full walk finishes, so it is reported as 0.
  if (rc == IDX_CURSOR_BEHIND_LAST || rc == IDX_CURSOR_BEFORE_FIRST) rc = 0;
  (void)doz->CruDelete(&cursor);
  return entries;
}

int ServiceWorld::Count(NxIndexSpec* spec) { return service->GetNum(spec); }

std::string Key(i32 n) {
  // Has a type manager of its own, so keys can be made before any world exists.
  static NxTypeMgr types(NxRECENT_TMGR_VERSION);
  std::string key(4, '\0');
  types.Store(NxLONG_T, key.data(), &n, static_cast<u8>(1 | 0x80), 1);
  return key;
}

std::string Datum(u64 n) {
  dup_test::Datum d = dup_test::D(n);
  return std::string(reinterpret_cast<const char*>(d.data()), d.size());
}

Strings::Strings(const std::vector<std::string>& items) : stream_(1) {
  // The size is passed along, so zero bytes inside a stored key are kept.
  for (const std::string& s : items) (void)stream_.Append(s.data(), static_cast<u32>(s.size()));
}

}  // namespace service_test
