// Shared pieces of the file-log and event-log tests: a fixture with a
// temporary folder and the process's default type manager,
// a small numbered record, and a scan handler that collects records.
#ifndef NX_NXCORE_TEST_LOGS_LOG_TEST_UTIL_H_
#define NX_NXCORE_TEST_LOGS_LOG_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inc/internal/nxfilelog.h"
#include "inc/nxtypmgr.h"
#include "nxcore/test/kernel/default_types.h"
#include "storage/test/storage_test_util.h"

namespace nxtest {

constexpr u32 kNumberType = 77;

// A record of one u32.
class Numbered : public NxBinaryLoggable {
 public:
  explicit Numbered(u32 v = 0) : value(v) {}
  u32 EntityType() const override { return kNumberType; }
  void* CreateOperation() override { return nullptr; }
  void GetDesc(NxBinaryLoggableDesc**& list) const override {
    static const Numbered probe;
    static NxBinaryLoggableDesc field{NX_LOG_FIELD_U32, NxLoggableMember(probe, &probe.value)};
    static NxBinaryLoggableDesc* fields[] = {&field, nullptr};
    list = fields;
  }
  u32 value;
};

// Restores every Numbered entity it is handed; answers `result`.
class CollectNumbers : public NxLogDestinationScanHandler {
 public:
  int HandleEntity(nx_log_entity_header_t* /*header*/, NxLogDestination* log) override {
    Numbered n;
    int rc = log->Restore(&n);
    if (rc < 0) return rc;
    values.push_back(n.value);
    return result;
  }
  std::vector<u32> values;
  int result = 0;
};


class LogTest : public ::testing::Test {
 protected:
  LogTest() { EnsureDefaultTypeMgr(); }

  std::string Path(const std::string& name) const { return dir_.File(name); }
  static NxString S(const std::string& text) { return NxString(text.c_str()); }
  static std::string Numbered7(u32 n) {
    char name[16];
    std::snprintf(name, sizeof name, "f%07u.nxd", n);
    return name;
  }

  NxTempDir dir_;
};

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_LOGS_LOG_TEST_UTIL_H_
