// The settings value: a snapshot pinned by a call stays what it was while
// other threads publish, and concurrent edits are applied one after the
// other, none lost.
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

TEST(Settings, PinnedSnapshotOutlivesLaterPublications) {
  tolvex::publish_config(with_host("old-hsm", 1500));
  {
    tolvex::ConfigScope scope;
    tolvex::publish_config(with_host("new-hsm", 1600));
    // This thread's call keeps its snapshot, whole.
    EXPECT_STREQ(tolvex::active_config()->hsmHost, "old-hsm");
    EXPECT_EQ(tolvex::active_config()->hsmPort, 1500);
    {
      tolvex::ConfigScope inner(with_host("inner", 1700));
      EXPECT_STREQ(tolvex::active_config()->hsmHost, "inner");
    }
    EXPECT_STREQ(tolvex::active_config()->hsmHost, "old-hsm");
    // Another thread without a scope sees what is published.
    std::string seen;
    std::thread([&] { seen = tolvex::active_config()->hsmHost; }).join();
    EXPECT_EQ(seen, "new-hsm");
  }
  EXPECT_STREQ(tolvex::active_config()->hsmHost, "new-hsm");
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
        tolvex::ConfigScope scope;
        const TolvexConfig &c = scope.config();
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
