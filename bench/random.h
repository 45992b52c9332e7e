// Deterministic random numbers for the log generator and the benchmarks: the
// same seed gives the same stream on every machine, so generated logs and
// benchmark inputs can be compared across runs.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrovan::bench {

// splitmix64: small, fast and identical everywhere.
struct Rng {
  uint64_t s;
  uint64_t Next() {
    uint64_t z = (s += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  double Unit() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
  uint64_t Below(uint64_t n) { return Next() % n; }
  bool Chance(double p) { return Unit() < p; }
};

// Samples index i in [0, n) with probability proportional to 1/(i+1)^s.
class Zipf {
 public:
  Zipf(size_t n, double s) : cdf_(n) {
    double sum = 0;
    for (size_t i = 0; i < n; ++i) cdf_[i] = (sum += 1.0 / std::pow(static_cast<double>(i + 1), s));
    for (double& c : cdf_) c /= sum;
  }
  size_t Sample(Rng& r) const {
    return static_cast<size_t>(std::lower_bound(cdf_.begin(), cdf_.end(), r.Unit()) -
                               cdf_.begin()) %
           cdf_.size();
  }

 private:
  std::vector<double> cdf_;
};

}  // namespace kestrovan::bench
