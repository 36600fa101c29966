// Address resolution and naming of the TCP protocol, with name look-ups
// answered by the test.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <cstring>
#include <string>

#include "inc/internal/nxprotocol.h"
#include "inc/nxerror.h"
#include "transport/test/transport_test_support.h"

namespace {

sockaddr_in Blank() {
  sockaddr_in address;
  // A field left unwritten reads 0xEEEE, which is neither AF_INET nor a port expected in these
  // tests.
  std::memset(&address, 0xEE, sizeof address);  // every field must be written
  return address;
}

sockaddr* Sa(sockaddr_in& address) { return reinterpret_cast<sockaddr*>(&address); }

std::string Dotted(const sockaddr_in& address) {
  // INET_ADDRSTRLEN has room for the longest dotted address and its terminating zero.
  char text[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return text;
}

// Takes the port in host byte order and the host as dotted text; inet_pton does no name look-up,
// so FakeNames is not needed here.
sockaddr_in Address(const char* host, int port) {
  sockaddr_in address;
  std::memset(&address, 0, sizeof address);
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<u16>(port));
  inet_pton(AF_INET, host, &address.sin_addr);
  return address;
}

// A leading underscore means one port higher: "_6001" gives 6002. Numbers follow C notation, so
// "0x1771" is 6001 and "010" is 8, and reading stops at the first character that does not fit, as
// in "6001abc". The highest port accepted is 65534, tested after the underscore has added its one:
// "_65533" passes and "_65534" is refused. Larger numbers are refused, not cut to 16 bits, which
// would turn 70001 into 4465.
TEST(ServiceTable, PortsAndRefusals) {
  nxtest::FakeNames names;  // the machine's services file never answers
  struct Case {
    const char* service;
    int expected;  // a port, or the result code
  } cases[] = {
      {"6001", 6001},  {"nixo", 6001},  {"karvelo", 6001}, {"NIXO", 6001},
      {"_nixo", 6002}, {"_karvelo", 6002}, {"_6001", 6002}, {"VORQ", 6066},
      {"0x1771", 6001}, {"010", 8},     {"", 0},           {"6001abc", 6001},
      {"65534", 65534}, {"_65533", 65534},
      {"65535", ERR_NXC_SERVICE},   {"_65534", ERR_NXC_SERVICE},
      {"65536", ERR_NXC_SERVICE},   {"70001", ERR_NXC_SERVICE},
      {"_70000", ERR_NXC_SERVICE},  {"99999999999999999999", ERR_NXC_SERVICE},
      {"nosuchservice", ERR_NXC_SERVICE}, {"_", ERR_NXC_SERVICE}, {"_x", ERR_NXC_SERVICE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.service);
    sockaddr_in address = Blank();
    const int rc = ProtoTCP.ResolveService(c.service, Sa(address));
    // The family is expected on refused services too, so this check stands before the branch.
    EXPECT_EQ(address.sin_family, AF_INET);
    // Result codes are negative and ports are not, so one column can hold either. After a refusal
    // the port is not looked at.
    if (c.expected < 0) {
      EXPECT_EQ(rc, c.expected);
    } else {
      ASSERT_EQ(rc, 0);
      EXPECT_EQ(ntohs(address.sin_port), c.expected);
    }
  }
  sockaddr_in address = Blank();
  EXPECT_EQ(ProtoTCP.ResolveService(nullptr, Sa(address)), ERR_NXC_INVALID_PARAM);
}

TEST(ServiceTable, ServicesDatabaseComesFirst) {
  nxtest::FakeNames names;
  // "nixo" also has the built-in port 6001; getting 7100 shows that the database is asked first.
  names.services["nixo"] = 7100;
  names.services["billing"] = 7200;
  names.services["maxed"] = 65535;  // a database port of 65535 is passed over
  sockaddr_in address = Blank();
  ASSERT_EQ(ProtoTCP.ResolveService("nixo", Sa(address)), 0);
  EXPECT_EQ(ntohs(address.sin_port), 7100);
  ASSERT_EQ(ProtoTCP.ResolveService("billing", Sa(address)), 0);
  EXPECT_EQ(ntohs(address.sin_port), 7200);
  // With the database port passed over, "maxed" is neither a built-in name nor a number, so
  // nothing is left to resolve it.
  EXPECT_EQ(ProtoTCP.ResolveService("maxed", Sa(address)), ERR_NXC_SERVICE);
}

TEST(HostTable, DottedNamesAndLookups) {
  nxtest::FakeNames names;
  names.hosts["dbhost"] = "10.1.2.3";
  names.hosts["0.0.0.0"] = "10.9.9.9";
  struct Case {
    const char* host;
    int rc;
    const char* address;
    int lookups;  // host look-ups the case makes
  } cases[] = {
      {"127.0.0.1", 0, "127.0.0.1", 0},
      {" 192.168 . 1 .20 ", 0, "192.168.1.20", 0},
      {"255.255.255.255", 0, "255.255.255.255", 0},
      {"dbhost", 0, "10.1.2.3", 1},
      {"0.0.0.0", 0, "10.9.9.9", 1},  // all zero: asked of the host database
      {"LOCALHOST", 0, "127.0.0.1", 1},
      {"localhost", 0, "127.0.0.1", 1},
      {"256.1.1.1", ERR_NXC_HOSTNAME, nullptr, 1},
      {"nosuchhost", ERR_NXC_HOSTNAME, nullptr, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    // One FakeNames serves all rows, so the counter is reset to count the look-ups of this row
    // alone.
    names.hostLookups = 0;
    sockaddr_in address = Blank();
    EXPECT_EQ(ProtoTCP.ResolveHost(c.host, Sa(address)), c.rc);
    EXPECT_EQ(names.hostLookups, c.lookups);
    EXPECT_EQ(address.sin_family, AF_INET);
    // Failing rows hold a null address text, which must not reach the string comparison.
    if (c.rc == 0) {
      EXPECT_EQ(Dotted(address), c.address);
    }
  }
  sockaddr_in address = Blank();
  EXPECT_EQ(ProtoTCP.ResolveHost(nullptr, Sa(address)), ERR_NXC_INVALID_PARAM);
}

TEST(HostTable, ALocalhostEntryWinsOverTheBuiltInAddress) {
  nxtest::FakeNames names;
  names.hosts["localhost"] = "127.0.1.1";
  sockaddr_in address = Blank();
  ASSERT_EQ(ProtoTCP.ResolveHost("localhost", Sa(address)), 0);
  EXPECT_EQ(Dotted(address), "127.0.1.1");
}

TEST(Naming, HostAndServiceIntoExactAndShortBuffers) {
  sockaddr_in address = Address("192.168.100.200", 6001);
  const std::string host = "192.168.100.200";
  // 15 characters and the terminating zero: 16 bytes is the smallest buffer that works, and the
  // call below with 15 must fail.
  std::string buffer(host.size() + 1, 'x');
  ASSERT_EQ(ProtoTCP.NameHost(Sa(address), buffer.data(), static_cast<int>(buffer.size())), 0);
  EXPECT_STREQ(buffer.c_str(), host.c_str());
  EXPECT_EQ(ProtoTCP.NameHost(Sa(address), buffer.data(), static_cast<int>(host.size())),
            ERR_NXC_INVALID_PARAM);

  char service[5];
  ASSERT_EQ(ProtoTCP.NameService(Sa(address), service, 5), 0);
  EXPECT_STREQ(service, "6001");
  EXPECT_EQ(ProtoTCP.NameService(Sa(address), service, 4), ERR_NXC_INVALID_PARAM);
  EXPECT_EQ(ProtoTCP.NameService(nullptr, service, 5), ERR_NXC_INVALID_PARAM);

  // NumericService asks for room for the widest port, five digits and the zero. A size of 5 is
  // refused although "6001" would fit, whereas NameService accepts 5 for the same port.
  char numeric[6];
  EXPECT_EQ(ProtoTCP.NumericService(Sa(address), numeric, 6), 0);
  EXPECT_STREQ(numeric, "6001");
  EXPECT_EQ(ProtoTCP.NumericService(Sa(address), numeric, 5), ERR_NXC_INVALID_PARAM);
  EXPECT_EQ(ProtoTCP.NumericService(nullptr, numeric, 6), ERR_NXC_INVALID_PARAM);
}

TEST(Naming, PartnerTextFitsExactlyOrAnswersOne) {
  sockaddr_in address = Address("10.0.0.7", 6002);
  const std::string expected = "6002@10.0.0.7/tcp";
  std::string buffer(expected.size() + 1, 'x');
  ASSERT_EQ(ProtoTCP.NamePartner(Sa(address), buffer.data(), static_cast<int>(buffer.size())), 0);
  EXPECT_STREQ(buffer.c_str(), expected.c_str());

  // 17 bytes hold the text but not its terminating zero. The answer is then 1, not an ERR_NXC
  // code, and the fill of 'x' shows that no shortened text was written.
  std::string shorter(expected.size(), 'x');
  EXPECT_EQ(ProtoTCP.NamePartner(Sa(address), shorter.data(), static_cast<int>(shorter.size())), 1);
  EXPECT_EQ(shorter, std::string(expected.size(), 'x'));  // left alone
}

TEST(Addresses, EqualMeansSameFamilyHostAndPort) {
  sockaddr_in a = Address("10.0.0.1", 6001);
  sockaddr_in sameHostAndPort = Address("10.0.0.1", 6001);
  sockaddr_in otherHost = Address("10.0.0.2", 6001);
  sockaddr_in otherPort = Address("10.0.0.1", 6002);
  // Copied from `a`, so the family is the only difference.
  sockaddr_in otherFamily = a;
  otherFamily.sin_family = AF_UNIX;
  EXPECT_TRUE(ProtoTCP.IsEqual(Sa(a), Sa(sameHostAndPort)));
  EXPECT_FALSE(ProtoTCP.IsEqual(Sa(a), Sa(otherHost)));
  EXPECT_FALSE(ProtoTCP.IsEqual(Sa(a), Sa(otherPort)));
  EXPECT_FALSE(ProtoTCP.IsEqual(Sa(a), Sa(otherFamily)));
  EXPECT_FALSE(ProtoTCP.IsEqual(Sa(a), nullptr));
}

// MakeAddress hands the caller an allocated address, already set to AF_INET with port and host
// zero. FreeAddress takes the pointer's address so that it can null it, and a second call then
// finds null and answers ERR_NXC_INVALID_PARAM.
TEST(Addresses, MakeFreeAndInitialize) {
  sockaddr* address = nullptr;
  ASSERT_EQ(ProtoTCP.MakeAddress(&address), 0);
  ASSERT_NE(address, nullptr);
  const auto* in = reinterpret_cast<const sockaddr_in*>(address);
  EXPECT_EQ(in->sin_family, AF_INET);
  EXPECT_EQ(in->sin_port, 0);
  EXPECT_EQ(in->sin_addr.s_addr, 0u);
  EXPECT_EQ(ProtoTCP.FreeAddress(&address), 0);
  EXPECT_EQ(address, nullptr);
  EXPECT_EQ(ProtoTCP.FreeAddress(&address), ERR_NXC_INVALID_PARAM);
  EXPECT_EQ(ProtoTCP.FreeAddress(nullptr), ERR_NXC_INVALID_PARAM);
  EXPECT_EQ(ProtoTCP.MakeAddress(nullptr), ERR_NXC_INVALID_PARAM);
}

// Find ignores case but compares the whole name, so "tcpx" does not match. TCP is the only
// protocol, at index 0; other indexes give null, and the count pointer may be null.
TEST(Protocols, FindGetAndOptions) {
  EXPECT_EQ(Protocol::Find("tcp"), &ProtoTCP);
  EXPECT_EQ(Protocol::Find("TcP"), &ProtoTCP);
  EXPECT_EQ(Protocol::Find("udp"), nullptr);
  EXPECT_EQ(Protocol::Find("tcpx"), nullptr);
  EXPECT_EQ(Protocol::Find(nullptr), nullptr);
  int count = 0;
  EXPECT_EQ(Protocol::Get(0, &count), &ProtoTCP);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(Protocol::Get(1, nullptr), nullptr);
  EXPECT_EQ(Protocol::Get(2, nullptr), nullptr);
  EXPECT_EQ(Protocol::Get(-1, nullptr), nullptr);
  EXPECT_EQ(ProtoTCP.MTU(), 1400);
  EXPECT_EQ(ProtoTCP.AddressSize(), 16);
  EXPECT_STREQ(ProtoTCP.Device(), "/dev/tcp");
  EXPECT_TRUE(ProtoTCP.UnderstandsOption(6, 1));
  EXPECT_TRUE(ProtoTCP.UnderstandsOption(6, 9));
  EXPECT_FALSE(ProtoTCP.UnderstandsOption(1, 9));
  EXPECT_FALSE(ProtoTCP.HasAdvertising());
  // Starts at 7 so that the 0 expected below proves the refused call cleared it.
  int handle = 7;
  EXPECT_EQ(ProtoTCP.AdvertiseService("nixo", 0, nullptr, &handle), ERR_NXC_NO_ADVERTISING);
  EXPECT_EQ(handle, 0);
}

TEST(CaseInsensitiveCompare, Table) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  } cases[] = {
      {nullptr, nullptr, 0}, {"a", nullptr, 1}, {nullptr, "a", -1}, {"TCP", "tcp", 0},
      {"", "", 0},           {"tc", "tcp", -1}, {"tcpx", "tcp", 1}, {"abc", "ABD", -1},
      {"b", "A", 1},
  };
  for (const Case& c : cases) {
    // A std::string must not be built from a null pointer, hence the substitute text.
    SCOPED_TRACE(std::string(c.a ? c.a : "(null)") + " / " + (c.b ? c.b : "(null)"));
    const int rc = __COMM_stricmp(c.a, c.b);
    // Reduces the result to -1, 0 or 1, since the table fixes only the sign. Null sorts before a
    // string, and two nulls are equal.
    EXPECT_EQ((rc > 0) - (rc < 0), c.sign);
  }
  // The value is the difference of the lower-case letters, -1 here; without folding, 'c' - 'D'
  // would be 31.
  EXPECT_EQ(__COMM_stricmp("abc", "ABD"), 'c' - 'd');
}

}  // namespace
