// Distinct counts over spans of days: the client addresses or visitors of one
// site and day as a mergeable set, stored beside the day's figures, so that a
// span of days (one site or many) counts each address once instead of adding
// up the daily counts.
//
// A DistinctSketch holds 64-bit hashes (the aggregator's hash64 values):
//   - exactly, as a sorted list, up to kExactMax values;
//   - beyond that as a HyperLogLog of 2^kPrecision one-byte registers, whose
//     estimate has a relative standard error of 1.04 / sqrt(2^17) = 0.29%
//     (a 1% error is 3.5 standard errors: about one estimate in 2,000).
// Both forms take 128 KiB at most. Merging two exact sets is exact; merging
// anything with a HyperLogLog gives one.
//
// DistinctUnion counts the union of many stored sketches (a span): exactly
// while the exact lists add up to at most a budget of values, else through
// the registers. A single exact sketch is always counted exactly.
//
// The encoded form (Encode, Decode) is what databases hold: one format byte,
// 'L' then the sorted values as little-endian 64-bit words, or 'H' then the
// precision byte and the registers. Decode refuses anything else.
//
// Not thread-safe; values, freely copied and moved.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kestrovan::agg {

class DistinctSketch {
 public:
  static constexpr size_t kExactMax = 16384;
  static constexpr int kPrecision = 17;
  static constexpr size_t kRegisters = size_t{1} << kPrecision;

  // Adds the hashes (any order, repeats allowed).
  void Add(std::span<const uint64_t> hashes);
  // Adds every value of `o`.
  void Merge(const DistinctSketch& o);

  // True while the sketch is the exact list.
  bool Exact() const { return regs_.empty(); }
  // The number of distinct values: exact, or the HyperLogLog estimate.
  int64_t Count() const;
  // The sorted values of an exact sketch (empty otherwise).
  std::span<const uint64_t> Values() const { return list_; }

  std::string Encode() const;
  static Result<DistinctSketch> Decode(std::string_view blob);

 private:
  friend class DistinctUnion;
  void toRegisters();
  static void addToRegisters(std::vector<uint8_t>& regs, uint64_t hash);

  std::vector<uint64_t> list_;  // sorted, no repeats; unused once regs_ is set
  std::vector<uint8_t> regs_;   // kRegisters registers, or empty while exact
};

// The HyperLogLog estimate of `regs` (kRegisters values of 0..65-kPrecision),
// by Ertl's improved estimator: no bias correction tables, accurate from a
// few values to far beyond what a site sees.
double EstimateRegisters(std::span<const uint8_t> regs);

class DistinctUnion {
 public:
  // Exact lists up to `budget` values in all are counted exactly.
  explicit DistinctUnion(size_t budget = kDefaultBudget) : budget_(budget) {}

  static constexpr size_t kDefaultBudget = 1 << 20;

  void Add(const DistinctSketch& s);
  // Adds sorted values without repeats (an exact sketch's list, or one read
  // by ReadList); the values must stay alive and unchanged until the last
  // Count.
  void AddSorted(std::span<const uint64_t> values);

  bool Exact() const { return regs_.empty(); }
  // Exact: the lists are merged (a tree of pairwise merges, which reads
  // memory in order, unlike a hash table of a few million slots).
  int64_t Count() const;

  // The values of an encoded exact list, appended to `out` after checking
  // they are sorted without repeats; false for anything else (a HyperLogLog,
  // a damaged blob), `out` then unchanged.
  static bool ReadList(std::string_view blob, std::vector<uint64_t>& out);

 private:
  void toRegisters();

  size_t budget_;
  std::vector<std::span<const uint64_t>> lists_;  // while exact
  std::vector<std::vector<uint64_t>> owned_;      // lists copied from sketches
  size_t values_ = 0;                             // in lists_, repeats included
  std::vector<uint8_t> regs_;                     // once not exact
};

}  // namespace kestrovan::agg
