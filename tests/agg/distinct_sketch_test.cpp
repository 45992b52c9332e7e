#include "agg/distinct_sketch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "agg/hash.h"

namespace kestrovan::agg {
namespace {

// The aggregator's values: hash64 of client addresses, here a..b of a
// numbered range of IPv4 addresses.
std::vector<uint64_t> addresses(uint32_t first, uint32_t last) {
  std::vector<uint64_t> v;
  v.reserve(last - first);
  for (uint32_t i = first; i < last; ++i) {
    const std::string ip = std::to_string(10 + (i >> 24)) + "." + std::to_string((i >> 16) & 255) +
                           "." + std::to_string((i >> 8) & 255) + "." + std::to_string(i & 255);
    v.push_back(hash64(ip));
  }
  return v;
}

double relError(int64_t got, int64_t want) {
  return std::abs(static_cast<double>(got - want)) / static_cast<double>(want);
}

TEST(DistinctSketch, ExactUpToItsLimit) {
  DistinctSketch s;
  EXPECT_EQ(s.Count(), 0);
  const auto v = addresses(0, DistinctSketch::kExactMax);
  s.Add(std::vector<uint64_t>(v.begin(), v.begin() + 100));
  s.Add(v);  // repeats count once
  EXPECT_TRUE(s.Exact());
  EXPECT_EQ(s.Count(), static_cast<int64_t>(DistinctSketch::kExactMax));
  s.Add(addresses(DistinctSketch::kExactMax, DistinctSketch::kExactMax + 1));
  EXPECT_FALSE(s.Exact());
  EXPECT_LT(relError(s.Count(), DistinctSketch::kExactMax + 1), 0.01);
}

// Within 1% of the true count, from the list's limit to far beyond what a
// site sees in a day, for one set and for unions of overlapping ones.
TEST(DistinctSketch, WithinOnePercent) {
  double worst = 0;
  for (uint32_t n : {16385u, 20000u, 50000u, 120000u, 300000u, 1000000u, 2500000u}) {
    DistinctSketch s;
    s.Add(addresses(0, n));
    const double e = relError(s.Count(), n);
    worst = std::max(worst, e);
    EXPECT_LE(e, 0.01) << n << ": " << s.Count();

    // Two days that share half their addresses, and their union.
    DistinctSketch a, b;
    a.Add(addresses(0, n));
    b.Add(addresses(n / 2, n / 2 + n));
    a.Merge(b);
    const double u = relError(a.Count(), n / 2 + n);
    worst = std::max(worst, u);
    EXPECT_LE(u, 0.01) << n << " merged: " << a.Count();
  }
  std::printf("largest relative error: %.3f%%\n", 100 * worst);
}

TEST(DistinctSketch, EncodeDecodeRoundTrip) {
  for (uint32_t n : {0u, 1u, 5000u, 40000u}) {
    DistinctSketch s;
    s.Add(addresses(0, n));
    auto back = DistinctSketch::Decode(s.Encode());
    ASSERT_TRUE(back.has_value()) << n;
    EXPECT_EQ(back->Exact(), s.Exact()) << n;
    EXPECT_EQ(back->Count(), s.Count()) << n;
    EXPECT_EQ(back->Encode(), s.Encode()) << n;
  }
}

TEST(DistinctSketch, DamagedBlobsAreRefused) {
  DistinctSketch s;
  s.Add(addresses(0, 3));
  const std::string list = s.Encode();  // 'L' and three sorted 8-byte values
  const std::string unsorted = "L" + list.substr(9, 8) + list.substr(1, 8) + list.substr(17);
  const std::string repeated = list.substr(0, 9) + list.substr(1, 8);
  const std::string cases[] = {
      "",
      "X",
      list.substr(0, list.size() - 1),  // a value cut short
      unsorted,
      repeated,
      std::string("H\x11", 2) + "abc",                                          // registers cut
      std::string("H\x0c", 2) + std::string(DistinctSketch::kRegisters, '\0'),  // other precision
  };
  for (const std::string& c : cases)
    EXPECT_FALSE(DistinctSketch::Decode(c).has_value()) << c.size();
}

TEST(DistinctUnion, ExactWithinItsBudgetThenEstimated) {
  DistinctSketch day1, day2, big;
  day1.Add(addresses(0, 1000));
  day2.Add(addresses(500, 1700));
  big.Add(addresses(0, 30000));

  DistinctUnion u;
  u.Add(day1);
  u.Add(day2);
  EXPECT_TRUE(u.Exact());
  EXPECT_EQ(u.Count(), 1700);

  DistinctUnion small(1500);  // the second list does not fit the budget
  small.Add(day1);
  small.Add(day2);
  EXPECT_FALSE(small.Exact());
  EXPECT_LT(relError(small.Count(), 1700), 0.01);

  // Lists read from their stored form, merged with a HyperLogLog.
  DistinctUnion mixed;
  std::vector<uint64_t> list;
  ASSERT_TRUE(DistinctUnion::ReadList(day2.Encode(), list));
  EXPECT_EQ(list.size(), 1200u);
  mixed.AddSorted(list);
  mixed.Add(big);
  EXPECT_FALSE(mixed.Exact());
  EXPECT_LT(relError(mixed.Count(), 30000), 0.01);
  // Only exact, well-formed lists are read; `list` stays as it was.
  for (const std::string& b : {std::string("garbage"), big.Encode(), std::string("L1234567")})
    EXPECT_FALSE(DistinctUnion::ReadList(b, list)) << b.size();
  EXPECT_EQ(list.size(), 1200u);
}

}  // namespace
}  // namespace kestrovan::agg
