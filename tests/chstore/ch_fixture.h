// One ClickHouse server (or a two-shard cluster) for a whole test suite,
// and a database of its own for each case, so cases never see each other's
// rows and the server starts once per suite.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "chstore/endpoint.h"
#include "support/clickhouse.h"
#include "support/temp_dir.h"

namespace kestrovan::chstore::testutil {

template <int ShardCount>
class ClickHouseSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    suite_dir = new testing::TempDir();
    cluster = testing::ClickHouseCluster::Start(suite_dir->path(), ShardCount).release();
  }
  static void TearDownTestSuite() {
    delete cluster;
    cluster = nullptr;
    delete suite_dir;
    suite_dir = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(cluster, nullptr);
    static std::atomic<int> n{0};
    db_ = "t" + std::to_string(++n);
  }

  // The endpoint of this case's database (a Distributed table on a cluster).
  Endpoint Ep() const {
    const std::string url = ShardCount == 1 ? cluster->URL(db_) : cluster->ClusterURL(db_);
    auto ep = ParseEndpoint(url, [](const char*) { return std::optional<std::string>(); });
    EXPECT_TRUE(ep) << ep.error().message;
    return ep ? *ep : Endpoint();
  }

  static testing::TempDir* suite_dir;
  static testing::ClickHouseCluster* cluster;
  std::string db_;
};

template <int ShardCount>
testing::TempDir* ClickHouseSuite<ShardCount>::suite_dir = nullptr;
template <int ShardCount>
testing::ClickHouseCluster* ClickHouseSuite<ShardCount>::cluster = nullptr;

}  // namespace kestrovan::chstore::testutil
