// loggen: writes a realistic, deterministic access log for benchmarks, the
// sample job and exactness tests.
//
//   loggen [-n lines] [-format combined|main|json] [-days D] [-start YYYY-MM-DD]
//          [-ips N] [-paths N] [-seed S] [-o file]
//
// The same arguments always give the same bytes. Traffic: a few thousand
// clients (about a tenth IPv6), about two thousand paths with Zipf-like
// popularity (pages and static assets), a realistic status mix, referers,
// desktop, mobile and in-app browsers, and about 15% crawler requests, spread
// evenly over the days with a daily rhythm. Times are written with the fixed
// offset +0800, as a server in that zone would.
//
// Formats: "combined" is nginx's standard combined layout; "main" adds
// nginx's "$http_x_forwarded_for" at the end; "json" writes one object per
// line with the keys nginx users configure with escape=json.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "random.h"

namespace {

using kestrovan::bench::Rng;
using kestrovan::bench::Zipf;

// Status uses missing to answer 404 or 403, main uses page to choose POST and gzip, and size is
// the base to which a random 0..511 bytes is added.
struct Path {
  std::string uri;
  bool page;
  bool missing;  // answers 404
  int64_t size;  // typical body size
};

// Index i here is paired with kBrowserWeights[i]. Both hold 26 entries. Pick reads its count from
// the weights array, so an agent without a weight would never be chosen.
const char* const kBrowsers[] = {
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/119.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36 Edg/120.0.2210.91",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:121.0) Gecko/20100101 Firefox/121.0",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36",
    "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.2 Safari/605.1.15",
    "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 "
    "Safari/537.36",
    "Mozilla/5.0 (X11; Ubuntu; Linux x86_64; rv:121.0) Gecko/20100101 Firefox/121.0",
    "Mozilla/5.0 (Windows NT 6.1; WOW64; Trident/7.0; rv:11.0) like Gecko",
    "Mozilla/5.0 (Windows NT 10.0; WOW64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/108.0.5359.95 Safari/537.36 QIHU 360SE",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
    "Gecko) Version/17.2 Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 16_6 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
    "Gecko) Version/16.6 Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (iPad; CPU OS 17_2 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) "
    "Version/17.2 Mobile/15E148 Safari/604.1",
    "Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.6099.144 Mobile Safari/537.36",
    "Mozilla/5.0 (Linux; Android 13; SM-S918B) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.6099.144 Mobile Safari/537.36",
    "Mozilla/5.0 (Linux; Android 12; M2012K11AC) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Version/4.0 Chrome/89.0.4389.72 MQQBrowser/6.2 TBS/046011 Mobile Safari/537.36 "
    "MicroMessenger/8.0.40.2420(0x28002837) NetType/WIFI Language/zh_CN",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 17_1 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
    "Gecko) Mobile/15E148 MicroMessenger/8.0.42(0x18002a2f) NetType/4G Language/zh_CN",
    "Mozilla/5.0 (Linux; U; Android 12; zh-CN; V2148A Build/SP1A.210812.003) AppleWebKit/537.36 "
    "(KHTML, like Gecko) Version/4.0 Chrome/100.0.4896.58 UCBrowser/15.5.2.1242 Mobile "
    "Safari/537.36",
    "Mozilla/5.0 (Linux; Android 13; 22081212C) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/98.0.4758.102 MQQBrowser/14.0 Mobile Safari/537.36",
    "Mozilla/5.0 (Linux; Android 10; HarmonyOS; ELS-AN00) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/99.0.4844.88 Mobile Safari/537.36",
    "Mozilla/5.0 (Linux; Android 13; V2227A) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/87.0.4280.141 Mobile Safari/537.36 Quark/6.7.5.531",
    "Mozilla/5.0 (iPhone; CPU iPhone OS 16_0 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like "
    "Gecko) Mobile/15E148 DingTalk/7.0.40",
    "curl/8.4.0",
    "python-requests/2.31.0",
    "Go-http-client/1.1",
    "okhttp/4.12.0",
};
// The weights total 105, so the first agent is drawn 22 times in 105 and each agent with weight 1
// about once in 105.
const int kBrowserWeights[] = {22, 8, 7, 5, 5, 4, 2, 1, 1, 2, 10, 5, 2,
                               7,  5, 4, 3, 2, 2, 2, 1, 1, 1, 1,  1, 1};

const char* const kCrawlers[] = {
    "Mozilla/5.0 (compatible; Baiduspider/2.0; +http://www.baidu.com/search/spider.html)",
    "Mozilla/5.0 (compatible; Googlebot/2.1; +http://www.google.com/bot.html)",
    "Mozilla/5.0 (compatible; bingbot/2.0; +http://www.bing.com/bingbot.htm)",
    "Mozilla/5.0 (Linux; Android 5.0) AppleWebKit/537.36 (KHTML, like Gecko) Mobile Safari/537.36 "
    "(compatible; Bytespider; spider-feedback@bytedance.com)",
    "Mozilla/5.0 (compatible; YandexBot/3.0; +http://yandex.com/bots)",
    "Sogou web spider/4.0(+http://www.sogou.com/docs/help/webmasters.htm#07)",
    "Mozilla/5.0 (compatible; AhrefsBot/7.0; +http://ahrefs.com/robot/)",
    "Mozilla/5.0 (compatible; SemrushBot/7~bl; +http://www.semrush.com/bot.html)",
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/50.0.2661.102 Safari/537.36; 360Spider",
    "facebookexternalhit/1.1 (+http://www.facebook.com/externalhit_uatext.php)",
};
// These ten weights total 100, so each is a percentage: the first crawler gets 30% of crawler
// clients and the last two get 2% each.
const int kCrawlerWeights[] = {30, 25, 12, 10, 5, 5, 5, 4, 2, 2};

const char* const kWords[] = {"news",    "blog",    "docs",   "shop",    "help",
                              "about",   "product", "guide",  "release", "team",
                              "pricing", "faq",     "events", "careers", "story"};

struct Options {
  int64_t lines = 100000;
  std::string format = "combined";
  int days = 3;
  std::string start = "2024-03-01";
  int ips = 5000;
  int paths = 2000;
  uint64_t seed = 1;
  std::string out;
};

// Returns the number of days since the Unix epoch. The year is shifted to start in March, so a
// leap day falls at the end of it, and years are grouped into 400-year eras of 146097 days. For
// month 1, day 1 of year 1970, y becomes 1969, doy is 306, era is 4, yoe is 369 and doe is 135080.
// Then 4 * 146097 + 135080 - 719468 gives 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Subtracting 399 before dividing rounds negative years down instead of toward zero, so yoe
  // stays in 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil. It splits a day count into an era, a day of era and a year of era,
// then recovers the March-based month and day.
void CivilFromDays(int64_t z, int& y, int& m, int& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Removes the leap days counted so far (one every 4 years, none every 100, one every 400), so
  // that dividing by 365 gives the year within the era.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // March-based months 0..9 are March through December and 10..11 are January and February. Those
  // last two belong to the next calendar year, so y gains 1 for them.
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  y = static_cast<int>(yoe + era * 400 + (m <= 2));
}

// Draws x uniformly below the total weight, then walks the weights and subtracts each until x
// falls inside one. With the browser weights, x = 25 is not below 22, leaves 3, and 3 < 8 picks
// index 1. The final return is reached only if the loop runs out.
size_t Pick(Rng& r, const int* weights, size_t n) {
  int total = 0;
  for (size_t i = 0; i < n; ++i) total += weights[i];
  int x = static_cast<int>(r.Below(static_cast<uint64_t>(total)));
  for (size_t i = 0; i < n; ++i) {
    if (x < weights[i]) return i;
    x -= weights[i];
  }
  return n - 1;
}

// Always starts with "/" and the favicon, then adds paths until there are n. kind is drawn from
// 0..99: 40 static assets, 20 word-word-id pages, 10 .html pages, 8 API paths, 6 searches, 4
// index.php, 4 section roots and 8 missing probes. Every round draws kind, w and id even when one
// is unused, which keeps later draws, and so the output, fixed for a seed. Two paths come back
// even when n is below 2.
std::vector<Path> MakePaths(Rng& r, int n) {
  std::vector<Path> paths;
  paths.push_back({"/", true, false, 18000});
  paths.push_back({"/favicon.ico", false, false, 4286});
  const char* static_kinds[][2] = {
      {"/static/js/app.", ".js"}, {"/static/css/main.", ".css"},      {"/img/photo-", ".jpg"},
      {"/img/icon-", ".png"},     {"/static/fonts/inter-", ".woff2"}, {"/img/banner-", ".webp"}};
  while (static_cast<int>(paths.size()) < n) {
    const uint64_t kind = r.Below(100);
    const char* w = kWords[r.Below(std::size(kWords))];
    const uint64_t id = r.Below(100000);
    // Static ids are written in hex and sized 2000..301999 bytes; these are not pages.
    if (kind < 40) {  // static asset
      const auto& sk = static_kinds[r.Below(std::size(static_kinds))];
      paths.push_back({fmt::format("{}{:x}{}", sk[0], id, sk[1]), false, false,
                       static_cast<int64_t>(2000 + r.Below(300000))});
    } else if (kind < 60) {
      paths.push_back({fmt::format("/{}/{}-{}", w, w, id), true, false,
                       static_cast<int64_t>(8000 + r.Below(60000))});
    } else if (kind < 70) {
      paths.push_back({fmt::format("/{}/{}.html", w, id), true, false,
                       static_cast<int64_t>(8000 + r.Below(60000))});
    } else if (kind < 78) {
      paths.push_back({fmt::format("/api/v1/{}/{}", w, id), true, false,
                       static_cast<int64_t>(200 + r.Below(5000))});
    } else if (kind < 84) {
      paths.push_back({fmt::format("/search?q={}&page={}", w, 1 + r.Below(5)), true, false,
                       static_cast<int64_t>(12000 + r.Below(30000))});
    } else if (kind < 88) {
      paths.push_back({fmt::format("/{}/index.php?id={}", w, id), true, false,
                       static_cast<int64_t>(9000 + r.Below(30000))});
    } else if (kind < 92) {
      paths.push_back(
          {fmt::format("/{}/", w), true, false, static_cast<int64_t>(15000 + r.Below(20000))});
    } else {
      // Probes ending in '-' get the id appended and so spread over many URIs; the other probes
      // can repeat as identical entries. All probes are marked page and missing.
      static const char* probes[] = {
          "/wp-login.php",     "/.env",       "/old/page-",    "/xmlrpc.php",
          "/admin/config.php", "/backup.zip", "/deleted-post-"};
      const char* p = probes[r.Below(std::size(probes))];
      std::string uri = p;
      if (uri.back() == '-') uri += std::to_string(id);
      paths.push_back({uri, true, true, 150 + static_cast<int64_t>(r.Below(400))});
    }
  }
  return paths;
}

// Missing paths answer 404 nine times in ten, otherwise 403. Other paths map x in 0..999 to 200
// (86%), 304 (6%), 301 or 302 (2.5%), 404 (2%), 499 (1%), 500 (0.7%), 502 (0.6%), 504 (0.3%), 206
// (0.5%) and 403 (0.4%).
int Status(Rng& r, const Path& p) {
  if (p.missing) return r.Chance(0.9) ? 404 : 403;
  const uint64_t x = r.Below(1000);
  if (x < 860) return 200;
  if (x < 920) return 304;
  if (x < 945) return 301 + static_cast<int>(r.Below(2));
  if (x < 965) return 404;
  if (x < 975) return 499;
  if (x < 982) return 500;
  if (x < 988) return 502;
  if (x < 991) return 504;
  if (x < 996) return 206;
  return 403;
}

// ua points into the static agent arrays. crawler decides which draws in main this client may
// serve.
struct Client {
  std::string ip;
  const char* ua;
  bool crawler;
};

std::vector<Client> MakeClients(Rng& r, int n) {
  std::vector<Client> clients;
  for (int i = 0; i < n; ++i) {
    Client c;
    // Clients 0, 20, 40 and so on are crawlers, one address in twenty. Client 0 is one of them,
    // which matters for the fallback in main.
    c.crawler = i % 20 == 0;  // a few crawler addresses that make many requests
    // One client in ten gets an address in the IPv6 documentation prefix. IPv4 first octets run
    // 1..223 and last octets 1..254, so 0 and 255 never end an address.
    if (r.Chance(0.1)) {
      c.ip = fmt::format("2001:db8:{:x}:{:x}::{:x}", r.Below(0x10000), r.Below(0x10000),
                         1 + r.Below(0xfff));
    } else {
      c.ip = fmt::format("{}.{}.{}.{}", 1 + r.Below(223), r.Below(256), r.Below(256),
                         1 + r.Below(254));
    }
    c.ua = c.crawler ? kCrawlers[Pick(r, kCrawlerWeights, std::size(kCrawlerWeights))]
                     : kBrowsers[Pick(r, kBrowserWeights, std::size(kBrowserWeights))];
    clients.push_back(std::move(c));
  }
  return clients;
}

// Writes s as a quoted JSON string. Only '"' and '\\' are escaped, by a preceding backslash; every
// other byte is copied as is.
void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

// A flag without a following value, or any unknown argument, returns false and main prints the
// usage. Days and ips are raised to at least 1 and paths to at least 2; -n is taken as given, and
// a value of zero or less writes nothing.
bool ParseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    // Consumes the next argument by advancing i, so the outer loop does not read the value as a
    // flag.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "-n" && (v = value()))
      o.lines = std::atoll(v);
    else if (a == "-format" && (v = value()))
      o.format = v;
    else if (a == "-days" && (v = value()))
      o.days = std::max(1, std::atoi(v));
    else if (a == "-start" && (v = value()))
      o.start = v;
    else if (a == "-ips" && (v = value()))
      o.ips = std::max(1, std::atoi(v));
    else if (a == "-paths" && (v = value()))
      o.paths = std::max(2, std::atoi(v));
    else if (a == "-seed" && (v = value()))
      o.seed = std::strtoull(v, nullptr, 10);
    else if (a == "-o" && (v = value()))
      o.out = v;
    else
      return false;
  }
  // The format is checked only after all arguments are read, so an unknown value is rejected even
  // when it is given before other flags.
  return o.format == "combined" || o.format == "main" || o.format == "json";
}

}  // namespace

// Parses options, converts -start into the UTC second of local midnight, then builds paths and
// clients from one generator. For each line it draws time, client, path, status and fields,
// appends the text to a buffer and writes the buffer out in blocks of about 1 MiB.
int main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, o)) {
    std::fprintf(
        stderr,
        "usage: loggen [-n lines] [-format combined|main|json] [-days D] [-start YYYY-MM-DD]\n"
        "              [-ips N] [-paths N] [-seed S] [-o file]\n");
    return 2;
  }
  int y = 0, m = 0, d = 0;
  // Only checks that three integers are present; their ranges are not checked here.
  if (std::sscanf(o.start.c_str(), "%d-%d-%d", &y, &m, &d) != 3) {
    std::fprintf(stderr, "loggen: bad -start %s\n", o.start.c_str());
    return 2;
  }
  constexpr int64_t kOffset = 8 * 3600;  // +0800
  // Local midnight at +0800 is 8 hours earlier in UTC, so the offset is subtracted from the day's
  // UTC midnight.
  const int64_t start =
      DaysFromCivil(y, static_cast<unsigned>(m), static_cast<unsigned>(d)) * 86400 - kOffset;
  const int64_t span = static_cast<int64_t>(o.days) * 86400;

  // Without -o the log goes to stdout, which is never closed here.
  FILE* out = o.out.empty() ? stdout : std::fopen(o.out.c_str(), "wb");
  if (!out) {
    std::perror(o.out.c_str());
    return 1;
  }

  // Every random choice comes from this one generator in a fixed order: paths, clients, then per
  // line. Adding, removing or reordering a draw anywhere changes every byte after it for the same
  // seed.
  Rng rng{o.seed};
  const std::vector<Path> paths = MakePaths(rng, o.paths);
  const std::vector<Client> clients = MakeClients(rng, o.ips);
  const Zipf path_pop(paths.size(), 1.0);
  const Zipf client_pop(clients.size(), 0.8);
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

  std::string buf;
  buf.reserve(1 << 20);
  // -1 never equals a real day, so the first line always formats the date text. After that it is
  // rebuilt only when the local day changes.
  int64_t cached_day = -1;
  char day_text[32] = {};
  for (int64_t i = 0; i < o.lines; ++i) {
    // Even spread over the span, bent into a daily rhythm (quiet nights),
    // with an occasional request logged a second or two late.
    const double frac = (static_cast<double>(i) + 0.5) / static_cast<double>(o.lines);
    const double day_pos = frac * o.days;
    const double in_day = day_pos - std::floor(day_pos);
    // This mapping is increasing, since its slope 1 - 0.16π cos(2π in_day) stays between about 0.5
    // and 1.5, and it keeps 0 at 0 and 1 at 1. in_day 0.25 maps to 0.17 (local 04:05) and 0.75
    // maps to 0.83 (local 19:55).
    const double bent = in_day - 0.08 * std::sin(2 * M_PI * in_day);
    int64_t t = start + static_cast<int64_t>((std::floor(day_pos) + bent) * 86400);
    if (rng.Chance(0.02)) t -= 1 + static_cast<int64_t>(rng.Below(2));
    // The clamp stops the two-second step back from putting an early line before the span, and
    // keeps every time inside it.
    t = std::clamp<int64_t>(t, start, start + span - 1);

    // Fifteen in a hundred lines are crawler turns. Up to 64 popularity-weighted draws look for a
    // client of the wanted kind; if none is found, clients[0], a crawler, is used.
    const bool crawl_turn = rng.Chance(0.15);
    const Client* c = nullptr;
    for (int tries = 0; tries < 64; ++tries) {
      const Client& cand = clients[client_pop.Sample(rng)];
      if (cand.crawler == crawl_turn) {
        c = &cand;
        break;
      }
    }
    if (!c) c = &clients[0];
    const Path& p = paths[path_pop.Sample(rng)];
    const int status = Status(rng, p);
    // The short-circuit draws the 4% POST chance only for page paths. Other requests are HEAD one
    // time in a hundred and GET otherwise.
    const char* method = p.page && rng.Chance(0.04) ? "POST" : (rng.Chance(0.01) ? "HEAD" : "GET");
    // A 304 carries no body. Other responses send the path's size plus up to 511 bytes.
    const int64_t bytes = status == 304 ? 0 : p.size + static_cast<int64_t>(rng.Below(512));
    const int64_t req_len = 300 + static_cast<int64_t>(rng.Below(900));
    // One request in a hundred takes 1..5 seconds. The rest take the product of two uniform draws
    // times 0.4, which leans toward short times.
    const double take = rng.Chance(0.01) ? 1.0 + rng.Unit() * 4 : rng.Unit() * rng.Unit() * 0.4;
    std::string referer = "-";
    // rk is drawn for crawlers too but ignored, so they always send "-". Browsers with rk 0..4
    // send none, 5..7 send an internal referer from another popular path, 8 sends a search engine
    // and 9 sends the other search engine.
    const uint64_t rk = rng.Below(10);
    if (!c->crawler && rk >= 5) {
      if (rk < 8)
        referer = fmt::format("https://www.example.com{}", paths[path_pop.Sample(rng)].uri);
      else if (rk == 8)
        referer = "https://www.google.com/";
      else
        referer = "https://www.baidu.com/s?wd=kestrovan";
    }

    // t is never below start, so local is positive and the division and remainder give the local
    // day and second of day, for example sod 45296 is 12:34:56.
    const int64_t local = t + kOffset;
    const int64_t day = local / 86400;
    const int64_t sod = local % 86400;
    if (day != cached_day) {
      int yy, mm, dd;
      CivilFromDays(day, yy, mm, dd);
      // mm runs 1..12, hence the - 1 when indexing month names.
      std::snprintf(day_text, sizeof day_text, "%02d/%s/%04d", dd, kMonths[mm - 1], yy);
      cached_day = day;
    }
    // sent_bytes is the body plus a fixed 250 bytes of headers. msec appends random milliseconds
    // to t. gzip is named only for pages that sent a body.
    if (o.format == "json") {
      buf += "{\"host\":\"www.example.com\",\"remote_addr\":\"";
      buf += c->ip;
      buf += "\",\"method\":\"";
      buf += method;
      buf += "\",\"uri\":";
      AppendJSONString(buf, p.uri);
      fmt::format_to(
          std::back_inserter(buf),
          ",\"proto\":\"HTTP/1.1\",\"status\":{},\"body_bytes_sent\":{},\"sent_bytes\":{},"
          "\"req_length\":{},\"take_time\":{:.3f},\"msec\":{}.{:03d},\"https\":\"on\","
          "\"content_encoding\":\"{}\",\"referer\":",
          status, bytes, bytes + 250, req_len, take, t, static_cast<int>(rng.Below(1000)),
          p.page && bytes > 0 ? "gzip" : "");
      AppendJSONString(buf, referer);
      buf += ",\"user_agent\":";
      AppendJSONString(buf, c->ua);
      buf += "}\n";
    } else {
      // The URI, referer and agent go between quotes unescaped; none of the generated values
      // contains a quote.
      fmt::format_to(
          std::back_inserter(buf),
          "{} - - [{}:{:02d}:{:02d}:{:02d} +0800] \"{} {} HTTP/1.1\" {} {} \"{}\" \"{}\"", c->ip,
          day_text, sod / 3600, sod / 60 % 60, sod % 60, method, p.uri, status, bytes, referer,
          c->ua);
      if (o.format == "main") {
        if (rng.Chance(0.2))
          fmt::format_to(std::back_inserter(buf), " \"{}, 10.0.0.1\"", c->ip);
        else
          buf += " \"-\"";
      }
      buf += '\n';
    }
    // Writing once the buffer is within 4 KiB of 1 MiB keeps it inside its reserved capacity for
    // the next line.
    if (buf.size() > (1 << 20) - 4096) {
      std::fwrite(buf.data(), 1, buf.size(), out);
      buf.clear();
    }
  }
  // Writes whatever remains, which is everything when the log is smaller than one block.
  std::fwrite(buf.data(), 1, buf.size(), out);
  if (out != stdout && std::fclose(out) != 0) {
    std::perror(o.out.c_str());
    return 1;
  }
  return 0;
}
