// transport_test.cpp - the pieces of the TCP layer that the exchange tests
// do not reach: the local address of the audit rows and the edge results.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "Tcp/tcp_racal.h"
#include "helpers.h"

namespace {

TEST(Transport, LocalAddressAndName) {
  char address[46];
  char name[81];
  std::memset(address, 'x', sizeof address);
  std::memset(name, 'x', sizeof name);
  char expected[256] = {0};
  ASSERT_EQ(0, gethostname(expected, sizeof expected - 1));
  addrinfo *res = nullptr;
  if (getaddrinfo(expected, nullptr, nullptr, &res) != 0) {
    // A machine whose own name does not resolve: the lookup must fail too.
    EXPECT_EQ(-1, getLocalIP(address, name));
    GTEST_SKIP() << "host name " << expected << " does not resolve here";
  }
  freeaddrinfo(res);
  ASSERT_EQ(0, getLocalIP(address, name));
  EXPECT_EQ(std::string(expected).substr(0, 80), std::string(name));
  // A numeric address of either family.
  unsigned char raw[16];
  EXPECT_TRUE(inet_pton(AF_INET, address, raw) == 1 || inet_pton(AF_INET6, address, raw) == 1)
      << address;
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
