/*
 * Keeps metric values, their labelled families and the registry, and writes them out in the text
 * exposition format. Counters, gauges and histogram buckets are atomics updated without a lock,
 * while Family::With creates children under the family's own mutex. Registry::add appends entries
 * to a deque under mu_ and aborts on a repeated name. Render walks the entries in the order they
 * were added, holding mu_ and then each family's children_mu_. For each entry it writes the HELP
 * and TYPE lines, then one line per child or collector sample, and expands each histogram into
 * _bucket, _sum and _count lines.
 */
#include "metrics/registry.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace kestrovan::metrics {
namespace {

// Only histograms use the family's bounds; counters and gauges get default-built children, and
// their families carry empty bounds.
template <class T>
std::unique_ptr<T> makeChild(const std::vector<double>& bounds) {
  if constexpr (std::is_same_v<T, Histogram>) {
    return std::make_unique<Histogram>(bounds);
  } else {
    return std::make_unique<T>();
  }
}

// `{a="x",b="y"}` (with `extra` appended as one more label), or "" for none.
std::string labelText(const std::vector<std::string>& names, const std::vector<std::string>& values,
                      std::string_view extra_name = {}, std::string_view extra_value = {}) {
  // With no labels and no le there is no brace block, so the value follows the name after one
  // space. For example, names {"path"}, values {"/a"}, extra "le"="0.5" gives
  // {path="/a",le="0.5"}.
  if (names.empty() && extra_name.empty()) return {};
  std::string out = "{";
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ',';
    out += names[i];
    out += "=\"";
    // A missing value is written as "", so every label name still appears when fewer values than
    // names were given.
    out += EscapeLabelValue(i < values.size() ? values[i] : std::string());
    out += '"';
  }
  if (!extra_name.empty()) {
    // The comma before le is needed only when family labels come first.
    if (!names.empty()) out += ',';
    out += fmt::format("{}=\"{}\"", extra_name, extra_value);
  }
  out += '}';
  return out;
}

const char* typeName(Type t) {
  switch (t) {
    case Type::kCounter:
      return "counter";
    case Type::kGauge:
      return "gauge";
    case Type::kHistogram:
      return "histogram";
  }
  // Reached only when t holds a value outside the three enumerators.
  return "untyped";
}

}  // namespace

// ---- Values ----

Histogram::Histogram(const std::vector<double>& bounds)
    : bounds_(bounds), buckets_(new std::atomic<uint64_t>[bounds.size() + 1]) {
  // There is one slot per bound plus one at index bounds_.size() for +Inf, and each starts at
  // zero.
  for (size_t i = 0; i <= bounds_.size(); ++i) buckets_[i].store(0, std::memory_order_relaxed);
}

void Histogram::Observe(double v) {
  // The first bound with v <= bound wins, because the test is a strict >. With bounds {0.1,0.5,1},
  // v=0.5 lands in slot 1, and v=2 passes every bound and lands in slot 3, the +Inf slot.
  size_t i = 0;
  while (i < bounds_.size() && v > bounds_[i]) ++i;
  // Buckets hold per-bucket counts, not cumulative ones; Read adds them up.
  buckets_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(v, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
}

Histogram::Snapshot Histogram::Read() const {
  Snapshot s;
  uint64_t running = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    // Per-bucket counts {2,0,3,1} become cumulative {2,2,5,6}.
    running += buckets_[i].load(std::memory_order_relaxed);
    s.cumulative.push_back(running);
  }
  // The count is the +Inf bucket, so that a scrape between an observation's
  // bucket and its count never shows the two apart.
  s.count = running;
  s.sum = sum_.load(std::memory_order_relaxed);
  return s;
}

const std::vector<double>& LatencyBuckets() {
  // A function-local static is initialised once, on first call, even with concurrent callers.
  static const std::vector<double> kBounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                              0.25,  0.5,    1,     2.5,  5,     10};
  return kBounds;
}

template <class T>
T& Family<T>::With(const std::vector<std::string>& label_values) {
  // The lock spans both lookup and creation, so two threads asking for the same new label values
  // get the same child.
  std::lock_guard lock(children_mu_);
  // operator[] inserts an empty pointer on first use. Keys are whole vectors, so {"a"} and
  // {"a","b"} are separate children.
  auto& slot = children_[label_values];
  if (!slot) slot = makeChild<T>(bounds_);
  // Children are never erased, so this reference stays valid as long as the family.
  return *slot;
}

// With is defined in this file, so only these three instantiations exist for other files to link
// against.
template class Family<Counter>;
template class Family<Gauge>;
template class Family<Histogram>;

// ---- Registry ----

Registry::Entry& Registry::add(std::string name, std::string help, Type type,
                               std::vector<std::string> labels) {
  // The duplicate check and the append happen under one lock, so two racing registrations of one
  // name cannot both pass.
  std::lock_guard lock(mu_);
  for (const Entry& e : entries_) {
    if (e.name == name) {
      std::fprintf(stderr, "metric registered twice: %s\n", name.c_str());
      std::abort();
    }
  }
  // emplace_back on a deque never moves existing entries, so references returned by earlier Add
  // calls stay valid.
  Entry& e = entries_.emplace_back();
  e.name = std::move(name);
  e.help = std::move(help);
  e.type = type;
  e.label_names = std::move(labels);
  return e;
}

Family<Counter>& Registry::AddCounter(std::string name, std::string help,
                                      std::vector<std::string> label_names) {
  // name, help and label_names are passed to add as lvalues, so add gets copies and they can still
  // be moved into the family afterwards.
  Entry& e = add(name, help, Type::kCounter, label_names);
  e.counter.reset(
      new Family<Counter>(std::move(name), std::move(help), std::move(label_names), {}));
  return *e.counter;
}

Family<Gauge>& Registry::AddGauge(std::string name, std::string help,
                                  std::vector<std::string> label_names) {
  Entry& e = add(name, help, Type::kGauge, label_names);
  e.gauge.reset(new Family<Gauge>(std::move(name), std::move(help), std::move(label_names), {}));
  return *e.gauge;
}

Family<Histogram>& Registry::AddHistogram(std::string name, std::string help,
                                          std::vector<std::string> label_names,
                                          std::vector<double> bounds) {
  Entry& e = add(name, help, Type::kHistogram, label_names);
  e.histogram.reset(new Family<Histogram>(std::move(name), std::move(help), std::move(label_names),
                                          std::move(bounds)));
  return *e.histogram;
}

void Registry::AddCollector(std::string name, std::string help, Type type,
                            std::vector<std::string> label_names,
                            std::function<std::vector<Sample>()> collect) {
  // A collector entry has no family; Render checks collect before the family pointers.
  Entry& e = add(std::move(name), std::move(help), type, std::move(label_names));
  e.collect = std::move(collect);
}

std::string Registry::Render() const {
  // mu_ is held for the whole render, including collector calls.
  std::lock_guard lock(mu_);
  std::string out;
  for (const Entry& e : entries_) {
    // HELP and TYPE are written even for a family with no children yet.
    out += fmt::format("# HELP {} {}\n# TYPE {} {}\n", e.name, EscapeHelp(e.help), e.name,
                       typeName(e.type));
    // le is non-empty only for bucket lines, and only then is the le label added.
    const auto line = [&](std::string_view suffix, const std::vector<std::string>& values, double v,
                          std::string_view le = {}) {
      out += e.name;
      out += suffix;
      out += labelText(e.label_names, values, le.empty() ? "" : "le", le);
      out += ' ';
      out += FormatValue(v);
      out += '\n';
    };
    if (e.collect) {
      // Each sample's label values must follow the order of the entry's label names.
      for (const Sample& s : e.collect()) line("", s.label_values, s.value);
    } else if (e.counter) {
      // The lock order is mu_ then children_mu_. With takes only children_mu_, so the two never
      // wait on each other in reverse.
      std::lock_guard children(e.counter->children_mu_);
      for (const auto& [values, c] : e.counter->children_)
        line("", values, static_cast<double>(c->Value()));
    } else if (e.gauge) {
      std::lock_guard children(e.gauge->children_mu_);
      for (const auto& [values, g] : e.gauge->children_) line("", values, g->Value());
    } else if (e.histogram) {
      std::lock_guard children(e.histogram->children_mu_);
      for (const auto& [values, h] : e.histogram->children_) {
        const Histogram::Snapshot s = h->Read();
        for (size_t i = 0; i < s.cumulative.size(); ++i) {
          // With bounds {0.1,0.5}, the snapshot has three entries, labelled le "0.1", "0.5" and
          // "+Inf".
          const std::string le = i < h->bounds().size() ? FormatValue(h->bounds()[i]) : "+Inf";
          line("_bucket", values, static_cast<double>(s.cumulative[i]), le);
        }
        line("_sum", values, s.sum);
        // The count is the +Inf bucket's total, so the two always agree within a scrape.
        line("_count", values, static_cast<double>(s.count));
      }
    }
  }
  return out;
}

// ---- Text ----

std::string EscapeLabelValue(std::string_view v) {
  std::string out;
  // The reserve covers the unescaped length; each escape adds one more character.
  out.reserve(v.size());
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

// A quote is left as it is here, unlike in label values.
std::string EscapeHelp(std::string_view v) {
  std::string out;
  for (char c : v) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::string FormatValue(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // Whole values within this bound print without a decimal point: 3.0 gives "3", 2.5 falls through
  // and gives "2.5". The bound keeps the int64_t conversion in range.
  if (v == std::floor(v) && std::fabs(v) < 9.007199254740992e15) {
    return fmt::format("{}", static_cast<int64_t>(v));
  }
  return fmt::format("{}", v);
}

}  // namespace kestrovan::metrics
