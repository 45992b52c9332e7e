// The small containers under the aggregator's tables.
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "agg/hash.h"
#include "agg/hash_set64.h"
#include "agg/small_counter.h"
#include "agg/string_pool.h"

namespace kestrovan::agg {
namespace {

TEST(HashSet64, CountsDistinctValuesInlineAndInTable) {
  HashSet64 s;
  std::set<uint64_t> want;
  uint64_t x = 1;
  for (int i = 0; i < 20000; ++i) {
    // Repeats, the value 0, and values that differ only in high or low bits.
    const uint64_t v = i % 7 == 0   ? 0
                       : i % 5 == 0 ? (uint64_t{1} << 63) | (i % 300)
                                    : (x = x * 6364136223846793005ULL + 1) % 5000;
    EXPECT_EQ(s.Insert(v), want.insert(v).second) << i;
    ASSERT_EQ(s.size(), want.size());
  }
  HashSet64 moved = std::move(s);
  EXPECT_EQ(moved.size(), want.size());
  EXPECT_EQ(s.size(), 0u);
  EXPECT_FALSE(moved.Insert(0));
  moved.clear();
  EXPECT_EQ(moved.size(), 0u);
  EXPECT_TRUE(moved.Insert(0));
}

TEST(SmallCounter, ScansFewKeysAndIndexesMany) {
  SmallCounter<std::string> c;
  // Texts that agree in their first seven bytes or differ only in length.
  const std::string keys[] = {"GET", "GETX", "PROPFIND", "PROPFINE", "", "abcdefg", "abcdefgh"};
  for (int round = 0; round < 3; ++round)
    for (const auto& k : keys) c.Add(k);
  ASSERT_EQ(c.size(), std::size(keys));
  for (const auto& [k, n] : c.items()) EXPECT_EQ(n, 3) << k;

  for (int i = 0; i < 40; ++i) c.Add("M" + std::to_string(i % 20), 2);  // past the scan
  c.Add("GET", -1);
  auto items = c.Take();
  EXPECT_EQ(items.size(), std::size(keys) + 20);
  for (const auto& [k, n] : items) EXPECT_EQ(n, k == "GET" ? 2 : k[0] == 'M' ? 4 : 3) << k;
  EXPECT_TRUE(c.empty());
  c.Add("GET");
  EXPECT_EQ(c.items().at(0).second, 1);
}

TEST(StringPool, InternsOnceAndSurvivesGrowth) {
  StringPool p;
  std::string_view first = p.Intern("Mozilla/5.0");
  for (int i = 0; i < 5000; ++i)
    p.Intern(std::string(100, static_cast<char>('a' + i % 26)) + std::to_string(i));
  EXPECT_EQ(p.Intern("Mozilla/5.0").data(), first.data());
  EXPECT_EQ(first, "Mozilla/5.0");
  EXPECT_EQ(p.Intern(std::string(70000, 'x')).size(), 70000u);  // larger than a block
  EXPECT_TRUE(p.Intern("").empty());
  p.Clear();
  EXPECT_EQ(p.MemoryBytes(), 0u);
}

}  // namespace
}  // namespace kestrovan::agg
