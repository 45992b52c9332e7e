// Metrics in the Prometheus text format (version 0.0.4): counters, gauges
// and histograms kept by the process, and collectors that read a figure at
// scrape time (a file's size, a queue's depth, an agent's line counts).
//
// Names and labels follow Prometheus conventions: snake_case names with the
// prefix "kestrovan_", a unit suffix in base units (_seconds, _bytes),
// counters ending in _total. Label values are the operator's own words
// (a followed file's path, the socket's path, a route pattern, a status
// code), never text of log lines: a hostile line must not be able to grow
// the number of series or write into the exposition.
//
// Ownership: a Registry owns its families; a family owns its children. A
// reference returned by a family (With) stays valid as long as the registry.
//
// Threads: everything may be called from any thread. Adding to a counter,
// setting a gauge and observing into a histogram are single atomic
// operations (no lock), so they may sit on hot paths once the child is
// looked up; With takes the family's mutex (children_mu_). The registry's
// mutex (mu_) guards the list of families and collectors; Render holds it
// while it writes, and calls the collectors under it, so a collector must
// not call the registry.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kestrovan::metrics {

// A whole number of events that only grows.
class Counter {
 public:
  void Add(uint64_t n = 1) { v_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> v_{0};
};

// A value that goes up and down.
class Gauge {
 public:
  void Set(double v) { v_.store(v, std::memory_order_relaxed); }
  void Add(double d) { v_.fetch_add(d, std::memory_order_relaxed); }
  double Value() const { return v_.load(std::memory_order_relaxed); }

 private:
  std::atomic<double> v_{0};
};

// Observations counted into buckets with upper bounds (le), plus their sum
// and count.
class Histogram {
 public:
  explicit Histogram(const std::vector<double>& bounds);
  void Observe(double v);

  // Cumulative counts per bound (the last one is +Inf), the sum and count.
  struct Snapshot {
    std::vector<uint64_t> cumulative;
    double sum = 0;
    uint64_t count = 0;
  };
  Snapshot Read() const;
  const std::vector<double>& bounds() const { return bounds_; }

 private:
  const std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> buckets_;  // per bound, plus +Inf
  std::atomic<double> sum_{0};
  std::atomic<uint64_t> count_{0};
};

// Upper bounds for latencies in seconds, 1 ms to 10 s.
const std::vector<double>& LatencyBuckets();

enum class Type { kCounter, kGauge, kHistogram };

// One sample a collector reports: label values in the order of the family's
// label names, and the value.
struct Sample {
  std::vector<std::string> label_values;
  double value = 0;
};

// A family of series of one name: one child per combination of label values.
template <class T>
class Family {
 public:
  // The child for these label values (as many as the family has names),
  // made on first use.
  T& With(const std::vector<std::string>& label_values);
  // A family without labels has one child.
  T& Get() { return With({}); }

 private:
  friend class Registry;
  Family(std::string name, std::string help, std::vector<std::string> label_names,
         std::vector<double> bounds)
      : name_(std::move(name)),
        help_(std::move(help)),
        label_names_(std::move(label_names)),
        bounds_(std::move(bounds)) {}

  const std::string name_;
  const std::string help_;
  const std::vector<std::string> label_names_;
  const std::vector<double> bounds_;  // histograms only
  std::mutex children_mu_;            // guards children_
  // Label values -> child; a std::map keeps the exposition in a stable order.
  std::map<std::vector<std::string>, std::unique_ptr<T>> children_;
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Families kept by the process. `name` without the type's suffixes
  // (a counter's name ends in _total already; a histogram's _bucket, _sum
  // and _count are added). A name registered twice is a programming error
  // (aborts).
  Family<Counter>& AddCounter(std::string name, std::string help,
                              std::vector<std::string> label_names = {});
  Family<Gauge>& AddGauge(std::string name, std::string help,
                          std::vector<std::string> label_names = {});
  Family<Histogram>& AddHistogram(std::string name, std::string help,
                                  std::vector<std::string> label_names,
                                  std::vector<double> bounds = LatencyBuckets());

  // A family whose samples a function gives at each scrape (a counter or a
  // gauge). The function runs under the registry's lock.
  void AddCollector(std::string name, std::string help, Type type,
                    std::vector<std::string> label_names,
                    std::function<std::vector<Sample>()> collect);

  // The exposition of every family, in the order they were added.
  std::string Render() const;

 private:
  struct Entry {
    std::string name;
    std::string help;
    Type type;
    std::vector<std::string> label_names;
    std::unique_ptr<Family<Counter>> counter;
    std::unique_ptr<Family<Gauge>> gauge;
    std::unique_ptr<Family<Histogram>> histogram;
    std::function<std::vector<Sample>()> collect;
  };
  Entry& add(std::string name, std::string help, Type type, std::vector<std::string> labels);

  mutable std::mutex mu_;      // guards entries_
  std::deque<Entry> entries_;  // a deque: entries never move
};

// The content type of the exposition.
inline constexpr const char* kContentType = "text/plain; version=0.0.4; charset=utf-8";

// A label value as the text format writes it between quotes (\\, \" and \n
// escaped), and a help text (\\ and \n escaped).
std::string EscapeLabelValue(std::string_view v);
std::string EscapeHelp(std::string_view v);
// A sample value as the text format writes it: integers without a decimal
// point, +Inf, -Inf, NaN.
std::string FormatValue(double v);

}  // namespace kestrovan::metrics
