// A world for a dictionary's class ids and registry identity: a started
// kernel that finds the test schema registry module, a dictionary with a
// logical name and descriptions in its application table, and an
// administration that keeps the identity, version numbers and revision
// logs in memory and counts what it was asked.
#ifndef NX_NXCORE_TEST_SCHEMA_REGISTRY_FIXTURE_H_
#define NX_NXCORE_TEST_SCHEMA_REGISTRY_FIXTURE_H_

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "inc/nxbase.h"
#include "inc/nxdictversinfo.h"
#include "inc/nxerror.h"
#include "inc/nxmetatype.h"
#include "nxcore/inc/nxadmin.h"
#include "nxcore/inc/nxupdatelogs.h"
#include "nxcore/schema/meta_classes.h"
#include "nxcore/test/kernel/kernel_test_util.h"
#include "nxcore/test/schema/table_descs.h"

namespace nxtest {

constexpr const char* kRegistryModule = "KV120Fis44x64";

class RegistryAdmin : public NxAdmin {
 public:
  int GetDictId(NxString& registryId, NxString& registryAddress) override {
    if (idResult < 0) return idResult;
    registryId = NxString(id.c_str());
    registryAddress = NxString(address.c_str());
    return 0;
  }
  int SetDictId(const NxString& registryId, const NxString& registryAddress) override {
    ++idWrites;
    id = registryId.StrGet() != nullptr ? registryId.StrGet() : "";
    address = registryAddress.StrGet() != nullptr ? registryAddress.StrGet() : "";
    return 0;
  }
  int GetVersions(u16& a, u16& b, u16& c) override {
    ++versionReads;
    if (versionsResult < 0) return versionsResult;
    a = first;
    b = second;
    c = revision;
    return 0;
  }
  int GetDictVersInfo(NxDictVersInfo& info) override {
    info.creationTime = NxDateTime(2025, 6, 7, 8, 9, 10);
    info.revision = revision;
    info.indexVersion = second;
    info.layoutVersion = first;
    return 0;
  }
  int GetRevision(u16, NxRevisionLogs& revisions, NxUpdateLogs&) override {
    if (revisionsResult < 0) return revisionsResult;
    for (const NxRevisionLog& log : logs) (void)revisions.Append(log);
    return 0;
  }

  std::string id;
  std::string address;
  int idResult = 0;
  int idWrites = 0;
  u16 first = 3;
  u16 second = 5;
  u16 revision = 7;
  int versionsResult = 0;
  int versionReads = 0;
  std::vector<NxRevisionLog> logs;
  int revisionsResult = 0;
};

// A dictionary known by a logical name.
class NamedDict : public NxClassDict {
 public:
  explicit NamedDict(const char* name) { logicalName_ = NxString(name); }
};

class RegistryWorld : public ::testing::Test {
 protected:
  RegistryWorld() { dict_.SetAdmin(&admin_); }
  ~RegistryWorld() override { dict_.SetAdmin(nullptr); }
  void SetUp() override {
    ASSERT_EQ(kernel_.result(), 1);
    ModuleCalls::Clear();
  }

  NxMetaPersClass* AddClass(const char* name, u16 number, u16 version = 0) {
    NxMetaPersClass* d = descs_.Make(name, number, version);
    EXPECT_EQ(0, dict_.GetApplicationTable()->Append(d, nullptr, 0, 0));
    return d;
  }
  // The entries the registry module reported, in order.
  static std::vector<std::string> RegistryCalls() {
    std::vector<std::string> out;
    for (const ModuleCall& c : ModuleCalls::All()) {
      if (c.module == kRegistryModule) out.push_back(c.entry);
    }
    return out;
  }
  static void Answer(const std::string& entry, int value) {
    ModuleCalls::Answer(kRegistryModule, entry, value);
  }

  StartedKernel kernel_;
  RegistryAdmin admin_;
  NamedDict dict_{"schemas/app"};
  TableDescs descs_;
};

}  // namespace nxtest

#endif  // NX_NXCORE_TEST_SCHEMA_REGISTRY_FIXTURE_H_
