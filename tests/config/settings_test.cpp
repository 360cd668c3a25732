// The settings value: a snapshot is one whole value whatever other threads
// publish, and concurrent edits are applied one after the other, none lost.
// (That a call keeps its snapshot is proved through the exports, e2e.)
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "settings/Settings.h"

namespace {

tolvex::ConfigPtr with_host(const char *host, int port) {
  auto c = std::make_shared<TolvexConfig>();
  std::snprintf(c->hsmHost, sizeof c->hsmHost, "%s", host);
  c->hsmPort = static_cast<std::int16_t>(port);
  return c;
}

// Readers on many threads while one publishes values whose host and port
// belong together: no reader ever sees a host with another value's port.
TEST(Settings, ReadersNeverSeeAMixtureOfTwoValues) {
  tolvex::publish_config(with_host("hsm-0", 1000));
  std::atomic<bool> stop{false};
  std::atomic<int> mixed{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t) {
    readers.emplace_back([&] {
      while (!stop) {
        const tolvex::ConfigPtr snapshot = tolvex::published_config();
        const TolvexConfig &c = *snapshot;
        if (std::string(c.hsmHost) != "hsm-" + std::to_string(c.hsmPort - 1000)) ++mixed;
      }
    });
  }
  for (int i = 1; i <= 2000; ++i)
    tolvex::publish_config(with_host(("hsm-" + std::to_string(i % 500)).c_str(), 1000 + i % 500));
  stop = true;
  for (auto &r : readers) r.join();
  EXPECT_EQ(mixed.load(), 0);
}

TEST(Settings, ConcurrentEditsAreAllApplied) {
  tolvex::publish_config(std::make_shared<TolvexConfig>());
  std::vector<std::thread> pool;
  for (int t = 0; t < 8; ++t) {
    pool.emplace_back([] {
      for (int i = 0; i < 100; ++i) tolvex::edit_config([](TolvexConfig &c) { ++c.connectionType; });
    });
  }
  for (auto &th : pool) th.join();
  EXPECT_EQ(tolvex::published_config()->connectionType, 800);
}

}  // namespace
