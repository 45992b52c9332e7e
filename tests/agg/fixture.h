// Shared set-up of the aggregator tests: a fixed time zone, the built-in
// rules and crawler table, and a compact way to write requests.
#pragma once

// Tests name only the request fields that matter (designated initializers);
// the rest keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cstdlib>
#include <ctime>
#include <string>

#include <gtest/gtest.h>

#include "agg/aggregator.h"
#include "filter/rules.h"
#include "model/access_record.h"
#include "spider/matcher.h"

namespace kestrovan::agg::testing {

inline void SetTZ(const char* tz) {
  setenv("TZ", tz, 1);
  tzset();
}

// 2024-03-10 10:05:00 in Asia/Shanghai (UTC+8, no daylight saving).
inline constexpr int64_t kT0 = 1710036300;
inline constexpr int kDay0 = 20240310;

inline constexpr const char* kChrome =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36";
inline constexpr const char* kIPhone =
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
    "Gecko) Version/17.2 Mobile/15E148 Safari/604.1";
inline constexpr const char* kBaidu =
    "Mozilla/5.0 (compatible; Baiduspider/2.0; +http://www.baidu.com/search/spider.html)";

// A request; fields not given take everyday values.
struct Req {
  int64_t t = kT0;
  std::string ip = "1.1.1.1";
  std::string uri = "/";
  int status = 200;
  std::string ua = kChrome;
  double take = 0.01;
  int64_t sent = 100;
  int64_t recv = 10;
  std::string method = "GET";
  std::string referer;
  std::string real_ip;  // empty: same as ip

  model::AccessRecord Record() const {
    model::AccessRecord r;
    r.time = t;
    r.msec = static_cast<double>(t);
    r.remote_addr = ip;
    r.real_ip = real_ip.empty() ? ip : real_ip;
    r.uri = uri;
    size_t q = uri.find('?');
    r.path = uri.substr(0, q);
    if (q != std::string::npos) r.query = uri.substr(q + 1);
    r.status = status;
    r.user_agent = ua;
    r.take_time = take;
    r.resp_bytes = r.sent_bytes = sent;
    r.req_bytes = recv;
    r.method = method;
    r.referer = referer;
    r.proto = "HTTP/1.1";
    return r;
  }
};

class AggTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { SetTZ("Asia/Shanghai"); }

  Aggregator Make(Config cfg = {}) {
    if (cfg.site_id == 0) cfg.site_id = 7;
    return Aggregator::New(cfg, rules_, matcher_);
  }
  static Classified Feed(Aggregator& a, const Req& q) {
    model::AccessRecord r = q.Record();
    Classified c = a.Classify(r);
    a.FeedClassified(r, c);
    return c;
  }

  filter::Rules rules_ = filter::Rules::New();
  spider::Matcher matcher_{spider::BuiltinDefs()};
};

// Finders over a snapshot's keyed vectors; nullptr when absent.
template <class V, class Pred>
const typename V::value_type* Find(const V& v, Pred p) {
  for (const auto& e : v)
    if (p(e)) return &e;
  return nullptr;
}
inline const MinuteDelta* MinuteOf(const Snapshot& s, int hour, int minute) {
  return Find(s.minutes,
              [&](const MinuteDelta& d) { return d.hour == hour && d.minute == minute; });
}
inline const URIDimDelta* URIOf(const Snapshot& s, const std::string& uri) {
  return Find(s.uris, [&](const URIDimDelta& d) { return d.uri == uri; });
}
inline const IPDimSnap* IPOf(const Snapshot& s, const std::string& ip) {
  return Find(s.ips, [&](const IPDimSnap& d) { return d.ip == ip; });
}
template <class K>
int64_t CountOf(const std::vector<std::pair<K, int64_t>>& v, const K& k) {
  for (const auto& [key, n] : v)
    if (key == k) return n;
  return 0;
}

}  // namespace kestrovan::agg::testing
