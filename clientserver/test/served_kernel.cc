// The started kernel of the job-layer tests.
#include "clientserver/test/served_kernel.h"

#include <dlfcn.h>

#include "inc/nxroot.h"
#include "nxcore/inc/nxrootblock.h"
#include "nxcore/test/dbapi/local_db_fixture.h"

namespace nxtest {

namespace {

// The fixture's parts, reached without being a test.
class Kernel : public LocalDbTest {
 public:
  void TestBody() override {}
  using LocalDbTest::Create;
  using LocalDbTest::Exists;
  using LocalDbTest::kernel_;
  using LocalDbTest::Path;
};

}  // namespace

struct ServedKernel::Parts {
  Kernel kernel;
};

ServedKernel::ServedKernel() : parts_(std::make_unique<Parts>()) {}
ServedKernel::~ServedKernel() = default;
int ServedKernel::result() const { return parts_->kernel.kernel_.result(); }
std::string ServedKernel::Path(const std::string& relative) const {
  return parts_->kernel.Path(relative);
}
bool ServedKernel::Exists(const std::string& relative) const {
  return parts_->kernel.Exists(relative);
}
int ServedKernel::Create(const std::string& name) { return parts_->kernel.Create(name); }

int ServedKernel::CreateWithDictionary(const std::string& database,
                                       const std::string& dictionary) {
  // A dictionary's files take the configured index service, whose module
  // is found by its plain name: loaded here from the test modules' folder,
  // that name finds it. It stays loaded for the process.
  static void* const memoryIndexes =
      dlopen(NX_KERNEL_TEST_MODULE_DIR "/libKV120Fzx44x64.so", RTLD_NOW | RTLD_GLOBAL);
  if (memoryIndexes == nullptr) return ERR_NX_COULD_NOT_LOAD_MODULE;
  auto* dict = new NxClassDict();
  int rc = dict->Connect(NxString("LOCAL"));
  if (rc >= 0) rc = dict->Create(NxString(dictionary.c_str()), NxOPEN_EXCLUSIVE, 0, nullptr);
  if (rc < 0) {
    delete dict;  // never opened: nothing else refers to it
    return rc;
  }
  rc = dict->CreateDatabase(NxString(database.c_str()), NxLOCAL, nullptr);
  const int closed = (*NxBase::NIXO())->UngetDictionary(dict);
  return rc < 0 ? rc : closed < 0 ? closed : 0;
}

int ServedKernel::OpenDictionaryExclusively(const std::string& dictionary) {
  auto* dict = new NxClassDict();
  int rc = dict->Connect(NxString("LOCAL"));
  if (rc >= 0) rc = dict->Open(NxString(dictionary.c_str()), NxOPEN_EXCLUSIVE,
                                static_cast<NxMasterDict*>(nullptr), 0);
  if (rc < 0) {
    delete dict;  // not opened: nothing else refers to it
    return rc;
  }
  const int closed = (*NxBase::NIXO())->UngetDictionary(dict);
  return closed < 0 ? closed : rc;
}

}  // namespace nxtest
