// The key server's socket helpers: address and port texts, the host-name
// cache, and listening, accepting and connecting over loopback. Every
// look-up is answered by the test's table.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "encryption/socket_helpers.h"
#include "encryption/test/security_test_util.h"

namespace {

using sectest::TableResolver;

// Needed because init_server is called with port 0, which leaves the choice to the system.
u16 BoundPort(int sock) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  getsockname(sock, reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

class SocketHelpers : public ::testing::Test {
 protected:
  TableResolver resolver;
};

TEST_F(SocketHelpers, PortTexts) {
  struct Case {
    const char* text;
    int ok;
    unsigned short port;
  } cases[] = {
      {"6061", 1, 6061},
      {"1", 1, 1},
      {"65535", 1, 65535},
      {"karvelo-ssl", 1, 6061},  // a service the table knows
      {"0", 0, 0},               // looked up as a service name: unknown
      {"65536", 0, 0},
      {"60x", 0, 0},
      {"nosuchservice", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // 7 is none of the expected ports, so a call that reports success without storing a port is
    // caught.
    unsigned short port = 7;
    EXPECT_EQ(extract_port(c.text, &port), c.ok);
    if (c.ok) {
      EXPECT_EQ(port, c.port);
    }
  }
}

TEST_F(SocketHelpers, AddressTexts) {
  struct Case {
    const char* text;
    int ok;
    std::vector<u8> ip;
    bool looksUp;  // whether the resolver is asked
  } cases[] = {
      {"10.0.0.1", 1, {10, 0, 0, 1}, false}, {"255.255.255.255", 1, {255, 255, 255, 255}, false},
      {"10.0.0.256", 0, {}, false},          {"localhost", 1, {127, 0, 0, 1}, true},
      {"h9.test", 1, {10, 0, 0, 9}, true},   {"v6only.test", 0, {}, true},  // no IPv4 address
      {"unknown.test", 0, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Only the change in the counter matters. Each name occurs once in the cases, because a
    // repeated one could come from the name cache and ask nobody.
    const int before = TableResolver::lookups.load();
    unsigned char ip[4] = {};
    EXPECT_EQ(host_ip(c.text, ip), c.ok);
    if (c.ok) {
      EXPECT_EQ(std::vector<u8>(ip, ip + 4), c.ip);
    }
    EXPECT_EQ(TableResolver::lookups.load() != before, c.looksUp);
  }
}

TEST_F(SocketHelpers, HostAndPortTexts) {
  // The texts are writable arrays because extract_host_port splits them in place: on success the
  // host is the start of the caller's own buffer, ended where the colon was. Without a colon the
  // text must stay as it is.
  char noColon[] = "db-host";
  char* host = nullptr;
  unsigned short port = 0;
  EXPECT_EQ(extract_host_port(noColon, &host, nullptr, &port), 0);
  EXPECT_STREQ(noColon, "db-host");

  char both[] = "localhost:6061";
  unsigned char ip[4] = {};
  ASSERT_EQ(extract_host_port(both, &host, ip, &port), 1);
  EXPECT_EQ(host, both);
  EXPECT_STREQ(host, "localhost");
  EXPECT_EQ(std::vector<u8>(ip, ip + 4), (std::vector<u8>{127, 0, 0, 1}));
  EXPECT_EQ(port, 6061);

  char service[] = "10.0.0.1:karvelo-ssl";
  // A null address pointer is allowed when the caller wants only the host text and the port.
  ASSERT_EQ(extract_host_port(service, &host, nullptr, &port), 1);
  EXPECT_EQ(port, 6061);
  char badHost[] = "10.0.0.300:1";
  EXPECT_EQ(extract_host_port(badHost, &host, ip, &port), 0);
  char badPort[] = "localhost:nosuchservice";
  EXPECT_EQ(extract_host_port(badPort, &host, ip, &port), 0);
}

// Four names are kept; the one used longest ago gives way.
TEST_F(SocketHelpers, TheNameCacheKeepsTheFourLatestNames) {
  unsigned char ip[4];
  // Returns the running total of look-ups, so a hit leaves it equal to `asked` and a miss raises
  // it by one.
  auto lookUp = [&](const char* name) {
    EXPECT_EQ(host_ip(name, ip), 1) << name;
    return TableResolver::lookups.load();
  };
  for (const char* name : {"h1.test", "h2.test", "h3.test", "h4.test"}) lookUp(name);
  int asked = TableResolver::lookups.load();
  EXPECT_EQ(lookUp("h1.test"), asked) << "a hit asks nobody";
  // A hit must also deliver the stored address, not just avoid the look-up.
  EXPECT_EQ(ip[3], 1);
  EXPECT_EQ(lookUp("h5.test"), asked + 1);  // h2 gives way: h1 was used since
  EXPECT_EQ(lookUp("h1.test"), asked + 1);
  EXPECT_EQ(lookUp("h2.test"), asked + 2);
  EXPECT_EQ(ip[3], 2);
  u32 hits = 0;
  u32 misses = 0;
  NxHostCacheCounts(hits, misses);
  // The hits are the two repeats of h1. The misses are the four first names, then h5, then h2,
  // which h5 had pushed out.
  EXPECT_EQ(hits, 2u);
  EXPECT_EQ(misses, 6u);
}

TEST_F(SocketHelpers, ListenAcceptAndConnectOverLoopback) {
  int listener = -1;
  ASSERT_EQ(init_server(&listener, 0), 1);
  const u16 port = BoundPort(listener);
  ASSERT_NE(port, 0);

  struct Case {
    int reverse;
    int accepted;
    const char* name;  // null: no name
  } cases[] = {
      {TableResolver::kLocalhost, 1, "localhost"},
      {TableResolver::kNoName, 1, nullptr},
      {TableResolver::kUnresolvable, 0, nullptr},  // its name gives no address
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reverse);
    // The table reads this mode at each reverse look-up, so it has to be set before do_accept
    // runs.
    TableResolver::reverse.store(c.reverse);
    int client = -1;
    // The system completes the connection from the listener's queue, so connecting succeeds before
    // do_accept is called and one thread can play both ends.
    ASSERT_EQ(init_client(&client, "127.0.0.1", port), 1);
    int sock = -1;
    // A pointer that is not null at the start proves that do_accept itself stores null when there
    // is no name.
    char* host = reinterpret_cast<char*>(1);
    EXPECT_EQ(do_accept(listener, &sock, &host), c.accepted);
    char byte = 0;
    if (c.accepted) {
      if (c.name == nullptr) {
        EXPECT_EQ(host, nullptr);
      } else {
        ASSERT_NE(host, nullptr);
        EXPECT_STREQ(host, c.name);
        // The name belongs to the caller and comes from OpenSSL's allocator, so plain free would
        // not match it.
        OPENSSL_free(host);
      }
      // One byte sent across shows that the accepted socket really is the other end of this
      // client.
      ASSERT_EQ(write(sock, "k", 1), 1);
      EXPECT_EQ(read(client, &byte, 1), 1);
      close(sock);
    } else {
      // The test closes no accepted socket here: the end of stream shows that do_accept closed the
      // refused connection itself.
      EXPECT_EQ(read(client, &byte, 1), 0) << "the refused peer sees the end";
    }
    close(client);
  }

  // The port is taken while the listener holds it; nothing listens once it
  // is gone.
  int second = -1;
  EXPECT_EQ(init_server(&second, port), 0);
  close(listener);
  int client = -1;
  EXPECT_EQ(init_client(&client, "127.0.0.1", port), 0);
  // This fails whatever the port, since the name has only an IPv6 address.
  EXPECT_EQ(init_client(&client, "v6only.test", port), 0);
}

}  // namespace
