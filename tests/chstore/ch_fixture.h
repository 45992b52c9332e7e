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

template <int kShards>
class ClickHouseSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testing::TempDir();
    ch_ = testing::ClickHouseCluster::Start(dir_->path(), kShards).release();
  }
  static void TearDownTestSuite() {
    delete ch_;
    ch_ = nullptr;
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(ch_, nullptr);
    static std::atomic<int> n{0};
    db_ = "t" + std::to_string(++n);
  }

  // The endpoint of this case's database (a Distributed table on a cluster).
  Endpoint Ep() const {
    const std::string url = kShards == 1 ? ch_->URL(db_) : ch_->ClusterURL(db_);
    auto ep = ParseEndpoint(url, [](const char*) { return std::optional<std::string>(); });
    EXPECT_TRUE(ep) << ep.error().message;
    return ep ? *ep : Endpoint();
  }

  static testing::TempDir* dir_;
  static testing::ClickHouseCluster* ch_;
  std::string db_;
};

template <int kShards>
testing::TempDir* ClickHouseSuite<kShards>::dir_ = nullptr;
template <int kShards>
testing::ClickHouseCluster* ClickHouseSuite<kShards>::ch_ = nullptr;

}  // namespace kestrovan::chstore::testutil
