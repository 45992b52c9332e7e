/*
 * Counts distinct 64-bit hashes. A DistinctSketch holds a sorted, repeat-free list of the values
 * until it has more than kExactMax of them, then folds them into registers: each mixed hash picks
 * a register by its top kPrecision bits and keeps the largest leading-zero rank of its remaining
 * bits. EstimateRegisters turns the registers into a count. Encode and Decode store either form as
 * a tagged blob. DistinctUnion counts the union of many lists and sketches, keeping them as lists
 * within its budget and switching to registers once past it.
 */
#include "agg/distinct_sketch.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

namespace kestrovan::agg {
namespace {

// A rank runs from 1 to kTailBits + 1; the top value marks a tail whose bits are all zero.
constexpr int kTailBits = 64 - DistinctSketch::kPrecision;  // bits left after the index
constexpr uint8_t kMaxRank = kTailBits + 1;

// The aggregator's values are FNV-1a hashes, whose bits are not equally
// mixed; the registers need every bit to depend on every input bit.
uint64_t mix(uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// Ertl's sigma and tau series (both converge in a few dozen steps).
double sigma(double x) {
  // x is the share of registers still at zero, so 1.0 means an empty set and has no finite value.
  // The loop adds x^(2^k)·2^k until a term no longer changes the sum.
  if (x == 1.0) return std::numeric_limits<double>::infinity();
  double y = 1, z = x;
  for (;;) {
    x *= x;
    const double before = z;
    z += x * y;
    y += y;
    if (z == before) return z;
  }
}

double tau(double x) {
  // Both ends give 0, so a rank at kMaxRank adds nothing when no register has reached it.
  if (x == 0.0 || x == 1.0) return 0;
  double y = 1, z = 1 - x;
  for (;;) {
    x = std::sqrt(x);
    const double before = z;
    y *= 0.5;
    z -= (1 - x) * (1 - x) * y;
    if (z == before) return z / 3;
  }
}

// Writes little-endian on any host; getWord swaps on big-endian hosts, so a blob reads back the
// same everywhere.
void putWord(std::string& out, uint64_t v) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>(v >> (8 * i));
  out.append(b, 8);
}

uint64_t getWord(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
  return v;
}

}  // namespace

// Example: when the tail's top bit is set, countl_zero is 0 and the rank is 1. A register only
// rises, so adding a hash again changes nothing.
void DistinctSketch::addToRegisters(std::vector<uint8_t>& regs, uint64_t hash) {
  const uint64_t h = mix(hash);
  const size_t index = h >> kTailBits;
  const uint64_t tail = h << kPrecision;  // the remaining bits, at the top
  const int rank = tail == 0 ? kMaxRank : std::countl_zero(tail) + 1;
  if (regs[index] < rank) regs[index] = static_cast<uint8_t>(rank);
}

void DistinctSketch::toRegisters() {
  regs_.assign(kRegisters, 0);
  for (uint64_t v : list_) addToRegisters(regs_, v);
  list_ = {};
}

// Example: list_ {2,5} plus {5,3,3} sorts and dedups to {3,5}, and set_union gives {2,3,5}. The
// union keeps the list sorted and free of repeats, which Decode and DistinctUnion rely on.
void DistinctSketch::Add(std::span<const uint64_t> hashes) {
  if (hashes.empty()) return;
  if (!Exact()) {
    for (uint64_t v : hashes) addToRegisters(regs_, v);
    return;
  }
  std::vector<uint64_t> add(hashes.begin(), hashes.end());
  std::sort(add.begin(), add.end());
  add.erase(std::unique(add.begin(), add.end()), add.end());
  std::vector<uint64_t> merged;
  merged.reserve(list_.size() + add.size());
  std::set_union(list_.begin(), list_.end(), add.begin(), add.end(), std::back_inserter(merged));
  list_ = std::move(merged);
  if (list_.size() > kExactMax) toRegisters();
}

// Taking the per-register maximum gives the same registers as adding both sets' hashes to one
// sketch.
void DistinctSketch::Merge(const DistinctSketch& o) {
  if (o.Exact()) {
    Add(o.list_);
    return;
  }
  if (Exact()) toRegisters();
  for (size_t i = 0; i < kRegisters; ++i) regs_[i] = std::max(regs_[i], o.regs_[i]);
}

int64_t DistinctSketch::Count() const {
  if (Exact()) return static_cast<int64_t>(list_.size());
  return std::llround(EstimateRegisters(regs_));
}

// c[k] counts the registers at rank k, clamped to kMaxRank so the index stays in range. Halving
// from the top rank down weights rank k by 2^-k, and the sigma term adds the empty registers.
double EstimateRegisters(std::span<const uint8_t> regs) {
  const double m = static_cast<double>(regs.size());
  int64_t c[kMaxRank + 1] = {};
  for (uint8_t r : regs) ++c[std::min<uint8_t>(r, kMaxRank)];
  if (c[0] == static_cast<int64_t>(regs.size())) return 0;
  double z = m * tau(1 - static_cast<double>(c[kMaxRank]) / m);
  for (int k = kTailBits; k >= 1; --k) z = 0.5 * (z + static_cast<double>(c[k]));
  z += m * sigma(static_cast<double>(c[0]) / m);
  return m * m / (2 * std::log(2.0) * z);
}

std::string DistinctSketch::Encode() const {
  std::string out;
  if (Exact()) {
    out.reserve(1 + 8 * list_.size());
    out.push_back('L');
    for (uint64_t v : list_) putWord(out, v);
  } else {
    out.reserve(2 + regs_.size());
    out.push_back('H');
    out.push_back(static_cast<char>(kPrecision));
    out.append(reinterpret_cast<const char*>(regs_.data()), regs_.size());
  }
  return out;
}

Result<DistinctSketch> DistinctSketch::Decode(std::string_view blob) {
  DistinctSketch s;
  // A list whose size is a multiple of 8 bytes after the tag. A list longer than kExactMax is read
  // and then turned into registers, as Add would do.
  if (!blob.empty() && blob[0] == 'L' && (blob.size() - 1) % 8 == 0) {
    const size_t n = (blob.size() - 1) / 8;
    s.list_.resize(n);
    for (size_t i = 0; i < n; ++i) s.list_[i] = getWord(blob.data() + 1 + 8 * i);
    // Sorted and without repeats, or not a list this code wrote.
    for (size_t i = 1; i < n; ++i)
      if (s.list_[i - 1] >= s.list_[i]) return Fail("去重集合已损坏（次序）");
    if (n > kExactMax) s.toRegisters();
    return s;
  }
  // Only a register blob of this precision and exact size is accepted; ranks above kMaxRank are
  // clamped so the estimate's histogram stays in bounds.
  if (blob.size() == 2 + kRegisters && blob[0] == 'H' && blob[1] == kPrecision) {
    s.regs_.resize(kRegisters);
    std::memcpy(s.regs_.data(), blob.data() + 2, kRegisters);
    for (uint8_t& r : s.regs_) r = std::min(r, kMaxRank);
    return s;
  }
  return Fail("去重集合已损坏（格式）");
}

// Once the lists are in the registers, their views and the owned copies are released.
void DistinctUnion::toRegisters() {
  regs_.assign(DistinctSketch::kRegisters, 0);
  for (std::span<const uint64_t> l : lists_)
    for (uint64_t v : l) DistinctSketch::addToRegisters(regs_, v);
  lists_ = {};
  owned_ = {};
  values_ = 0;
}

// Keeps a view, not a copy: the values must stay alive until Count or a switch to registers. They
// must be sorted and free of repeats, because Count merges them with set_union.
void DistinctUnion::AddSorted(std::span<const uint64_t> values) {
  if (values.empty()) return;
  if (Exact() && values_ + values.size() <= budget_) {
    lists_.push_back(values);
    values_ += values.size();
    return;
  }
  if (Exact()) toRegisters();
  for (uint64_t v : values) DistinctSketch::addToRegisters(regs_, v);
}

// A list that fits is copied into owned_ first, so the view stays valid after the sketch is gone.
void DistinctUnion::Add(const DistinctSketch& s) {
  if (s.Exact()) {
    if (Exact() && values_ + s.list_.size() <= budget_) {
      owned_.push_back(s.list_);
      AddSorted(owned_.back());
    } else {
      AddSorted(s.list_);  // into the registers: nothing kept
    }
    return;
  }
  if (Exact()) toRegisters();
  for (size_t i = 0; i < regs_.size(); ++i) regs_[i] = std::max(regs_[i], s.regs_[i]);
}

// Appends to `out` and, on any failure, shrinks it back to its former size. A list larger than
// kExactMax, out of order or with repeats is refused.
bool DistinctUnion::ReadList(std::string_view blob, std::vector<uint64_t>& out) {
  if (blob.empty() || blob[0] != 'L' || (blob.size() - 1) % 8 != 0) return false;
  const size_t n = (blob.size() - 1) / 8;
  if (n > DistinctSketch::kExactMax) return false;
  const size_t at = out.size();
  out.resize(at + n);
  const char* p = blob.data() + 1;
  for (size_t i = 0; i < n; ++i) {
    out[at + i] = getWord(p + 8 * i);
    if (i > 0 && out[at + i - 1] >= out[at + i]) {
      out.resize(at);
      return false;
    }
  }
  return true;
}

// Example with 5 lists: the first level merges pairs 0–1 and 2–3 and copies list 4, which gives 3
// lists; the next level gives 2, then 1, whose size is the count.
int64_t DistinctUnion::Count() const {
  if (!Exact()) return std::llround(EstimateRegisters(regs_));
  if (lists_.empty()) return 0;
  if (lists_.size() == 1) return static_cast<int64_t>(lists_[0].size());
  // Pairwise merges, level by level, each output sorted without repeats.
  std::vector<std::vector<uint64_t>> level;
  level.reserve((lists_.size() + 1) / 2);
  for (size_t i = 0; i < lists_.size(); i += 2) {
    std::vector<uint64_t> m;
    if (i + 1 == lists_.size()) {
      m.assign(lists_[i].begin(), lists_[i].end());
    } else {
      m.reserve(lists_[i].size() + lists_[i + 1].size());
      std::set_union(lists_[i].begin(), lists_[i].end(), lists_[i + 1].begin(), lists_[i + 1].end(),
                     std::back_inserter(m));
    }
    level.push_back(std::move(m));
  }
  while (level.size() > 1) {
    std::vector<std::vector<uint64_t>> next;
    next.reserve((level.size() + 1) / 2);
    for (size_t i = 0; i < level.size(); i += 2) {
      if (i + 1 == level.size()) {
        next.push_back(std::move(level[i]));
        continue;
      }
      std::vector<uint64_t> m;
      m.reserve(level[i].size() + level[i + 1].size());
      std::set_union(level[i].begin(), level[i].end(), level[i + 1].begin(), level[i + 1].end(),
                     std::back_inserter(m));
      next.push_back(std::move(m));
    }
    level = std::move(next);
  }
  return static_cast<int64_t>(level[0].size());
}

}  // namespace kestrovan::agg
