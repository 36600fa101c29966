// Server names mapped to the communication mode, storage type, physical
// server, host, service and qualified server, through the "servers"
// sections of the configuration.
#include <gtest/gtest.h>

#include <string>

#include "inc/nxbase.h"
#include "nxcore/test/kernel/kernel_test_util.h"

namespace {

struct Mapped {
  NxCommMode mode = NxCM_NONE;
  std::string type, logical, physical, host, service, qualified;
};

Mapped Map(const NxString& server) {
  Mapped m;
  NxString type, logical, physical, host, service, qualified;
  EXPECT_EQ(_NxBaseMapServerToPhysical(server, m.mode, type, logical, physical, host, service,
                                       qualified),
            0);
  m.type = type.StrGet();
  m.logical = logical.StrGet();
  m.physical = physical.StrGet();
  m.host = host.StrGet();
  m.service = service.StrGet();
  m.qualified = qualified.StrGet();
  return m;
}

TEST(ServerMapping, NamesMapThroughTheServersSections) {
  struct Case {
    const char* config;  // lines after the module folder
    const char* server;
    NxCommMode mode;
    const char* type;
    const char* logical;
    const char* physical;
    const char* host;
    const char* service;
    const char* qualified;
  } cases[] = {
      {"", "", NxCM_LOCAL, "NIXO", "", "LOCAL", "LOCAL", "", "LOCAL"},
      {"", "LOCAL", NxCM_LOCAL, "NIXO", "LOCAL", "LOCAL", "LOCAL", "", "LOCAL"},
      {"", "srv", NxCM_CLIENT, "NIXO", "srv", "srv", "srv", "nixo", "srv"},
      {"", "srv:7000", NxCM_CLIENT, "NIXO", "srv", "srv", "srv", "7000", "srv:7000"},
      // An underscore service is taken as given, whatever is configured.
      {"[servers\\srv]\nservice=9000\n", "srv:_5", NxCM_CLIENT, "NIXO", "srv", "srv", "srv", "_5",
       "srv:_5"},
      {"[servers\\srv]\nservice=9000\n", "srv:7000", NxCM_CLIENT, "NIXO", "srv", "srv", "srv",
       "9000", "srv:9000"},
      // The physical server's section and then the global key are asked next.
      {"[servers\\host2]\nservice=9100\n[servers\\srv]\nname=host2\n", "srv", NxCM_CLIENT, "NIXO",
       "srv", "host2", "host2", "9100", "host2:9100"},
      {"service=9200\n", "srv:7000", NxCM_CLIENT, "NIXO", "srv", "srv", "srv", "9200",
       "srv:9200"},
      {"[servers\\srv]\nname=LOCAL\n", "srv", NxCM_LOCAL, "NIXO", "srv", "LOCAL", "LOCAL", "",
       "LOCAL"},
      {"", "NIXO@h", NxCM_CLIENT, "NIXO", "NIXO@h", "h", "h", "nixo", "h"},
      {"", "NIXO$h:7000", NxCM_CLIENT, "NIXO", "NIXO$h", "h", "h", "7000", "h:7000"},
      {"", "NIXO$LOCAL", NxCM_LOCAL, "NIXO", "NIXO$LOCAL", "LOCAL", "LOCAL", "", "LOCAL"},
      // Another storage type keeps the whole name and no service of its own.
      {"", "X$h", NxCM_CLIENT, "X", "X$h", "X$h", "h", "nixo", "X$h"},
      {"[servers\\alias]\nname=db2$prod\n", "alias:5", NxCM_CLIENT, "db2", "alias", "db2$prod",
       "prod", "nixo", "db2$prod"},
      // No logical server before the colon is in-process work.
      {"", ":7000", NxCM_LOCAL, "NIXO", "", "LOCAL", "LOCAL", "", "LOCAL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.config) + " | " + c.server);
    nxtest::StartedKernel kernel(nxtest::ModuleConfig(c.config));
    ASSERT_EQ(kernel.result(), 1);
    const Mapped m = Map(c.server);
    EXPECT_EQ(m.mode, c.mode);
    EXPECT_EQ(m.type, c.type);
    EXPECT_EQ(m.logical, c.logical);
    EXPECT_EQ(m.physical, c.physical);
    EXPECT_EQ(m.host, c.host);
    EXPECT_EQ(m.service, c.service);
    EXPECT_EQ(m.qualified, c.qualified);
  }
}

TEST(ServerMapping, WithoutAStartedKernelNothingIsConfigured) {
  const Mapped m = Map("srv:7000");
  EXPECT_EQ(m.mode, NxCM_CLIENT);
  EXPECT_EQ(m.qualified, "srv:7000");
}

TEST(ServerMapping, LongNamesMapWhole) {
  nxtest::StartedKernel kernel(nxtest::ModuleConfig());
  ASSERT_EQ(kernel.result(), 1);
  const std::string name(5000, 's');
  Mapped m = Map((name + ":7000").c_str());
  EXPECT_EQ(m.logical, name);
  EXPECT_EQ(m.qualified, name + ":7000");
  EXPECT_EQ(m.service, "7000");
  m = Map(("X$" + name).c_str());
  EXPECT_EQ(m.host, name);
  EXPECT_EQ(m.physical, "X$" + name);
}

}  // namespace
