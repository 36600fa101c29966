// The started kernel of the job-layer tests.
#include "clientserver/test/served_kernel.h"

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

}  // namespace nxtest
