// transport_test.cpp - the pieces of the TCP layer that the exchange tests
// do not reach: the local address of the audit rows and the edge results.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "Tcp/tcp_racal.h"
#include "helpers.h"
#include "net.h"

namespace {

TEST(Transport, LocalAddressAndName) {
  char address[46];
  char name[81];
  std::memset(address, 'x', sizeof address);
  std::memset(name, 'x', sizeof name);
  char expected[256] = {0};
  int err = 0;
  bool badVersion = false;
  ASSERT_EQ(0, platform::sock_startup(&badVersion));  // Winsock before gethostname
  ASSERT_EQ(0, platform::sock_hostname(expected, sizeof expected, &err));
  std::vector<platform::SockAddress> addrs;
  if (platform::sock_resolve(expected, "0", &addrs) != 0) {
    // A machine whose own name does not resolve: the lookup must fail too.
    EXPECT_EQ(-1, getLocalIP(address, name));
    GTEST_SKIP() << "host name " << expected << " does not resolve here";
  }
  ASSERT_EQ(0, getLocalIP(address, name));
  EXPECT_EQ(std::string(expected).substr(0, 80), std::string(name));
  // A numeric address of either family: it resolves to itself.
  std::vector<platform::SockAddress> self;
  ASSERT_EQ(0, platform::sock_resolve(address, "0", &self)) << address;
  ASSERT_FALSE(self.empty());
  EXPECT_EQ(platform::sock_address_text(self[0]), std::string(address));
}

TEST(Transport, EdgeResults) {
  EXPECT_EQ(-1, tcp_close(platform::kNoSocket));
  // A direction that is neither readable nor writable does not wait.
  EXPECT_EQ(0, tcp_chksock(platform::kNoSocket, 3));
  // A host that does not resolve, and a port nothing listens on.
  tcp_conn_t c = platform::kNoSocket;
  EXPECT_EQ(-2, call_tcp_racal("host.invalid", 1, &c));
  EXPECT_EQ(platform::kNoSocket, c);
}

}  // namespace
