#include "agent/retention.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "agent/agent.h"
#include "base/calendar.h"
#include "base/fs.h"

namespace kestrovan::agent {
namespace {

// A window wider than this reaches before year 1; nothing can be that old.
constexpr int kMaxKeepDays = 700000;
// The thread looks at the date at least this often, whatever the clock
// did (a jump, a suspended machine, a zone change), and at most once a
// second when midnight is due but the date has not turned yet.
constexpr std::chrono::minutes kMaxSleep{10};
constexpr std::chrono::seconds kMinSleep{1};

std::string errnoText(int err) { return std::strerror(err); }

// Closes a directory stream (and with it the descriptor it was opened on).
struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

}  // namespace

int DetailFileDate(std::string_view name) {
  constexpr std::string_view kPrefix = "detail-";
  constexpr std::string_view kSuffix = ".db";
  if (!name.starts_with(kPrefix)) return 0;
  name.remove_prefix(kPrefix.size());
  if (name.size() < 8) return 0;
  int date = 0;
  for (int i = 0; i < 8; ++i) {
    if (name[i] < '0' || name[i] > '9') return 0;
    date = date * 10 + (name[i] - '0');
  }
  std::string_view rest = name.substr(8);
  if (rest != kSuffix && rest != ".db-wal" && rest != ".db-shm") return 0;
  const int y = date / 10000, m = date / 100 % 100, d = date % 100;
  if (y < 1 || m < 1 || m > 12 || d < 1 || d > cal::DaysInMonth(y, m)) return 0;
  return date;
}

int RetentionCutoff(int today, int keep_days) {
  if (keep_days <= 0 || today <= 0 || keep_days > kMaxKeepDays) return 0;
  const int cutoff = cal::AddDays(today, -keep_days);
  return cutoff >= 10101 ? cutoff : 0;  // 0001-01-01
}

int SweepDetailDir(const std::string& dir, int cutoff, const std::set<int>& spare,
                   const SayFn& say) {
  if (cutoff <= 0) return 0;
  // Listed and deleted relative to one descriptor of the directory, so a
  // rename of the directory meanwhile cannot redirect a deletion elsewhere.
  const int fd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    if (errno != ENOENT) Say(say, fmt::format("读取明细库目录失败({}): {}", dir, errnoText(errno)));
    return 0;
  }
  std::unique_ptr<DIR, DirCloser> d(fdopendir(fd));
  if (!d) {
    Say(say, fmt::format("读取明细库目录失败({}): {}", dir, errnoText(errno)));
    close(fd);
    return 0;
  }

  std::vector<std::string> doomed;
  while (const dirent* e = readdir(d.get())) {
    const int date = DetailFileDate(e->d_name);
    if (date == 0 || date >= cutoff || spare.contains(date)) continue;
    struct stat st;
    // lstat: a symbolic link is judged as a link (and left alone), never by
    // what it points at.
    if (fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    doomed.emplace_back(e->d_name);
  }
  // The database before its -shm and -wal companions: should a deletion fail
  // half-way, the day is still visibly there instead of a database without
  // its log.
  std::sort(doomed.begin(), doomed.end());

  int removed = 0;
  for (const std::string& name : doomed) {
    const std::string path = fs::Join(dir, name);
    // unlinkat removes the entry itself; it never follows a link.
    if (unlinkat(fd, name.c_str(), 0) != 0) {
      if (errno != ENOENT)
        Say(say, fmt::format("删除过期明细库失败({}): {}", path, errnoText(errno)));
      continue;
    }
    Say(say, fmt::format("删除过期明细库: {}", path));
    ++removed;
  }
  return removed;
}

int SweepExpiredDetail(Agent& agent, const RetentionOptions& opts) {
  if (opts.keep_days <= 0) return 0;
  const int today = opts.today ? opts.today() : cal::Today();
  const int cutoff = RetentionCutoff(today, opts.keep_days);
  if (cutoff == 0) return 0;
  int removed = 0;
  agent.WithDetailDaysInUse([&](const std::set<int>& in_use) {
    removed = SweepDetailDir(agent.config().detail_dir, cutoff, in_use, opts.say);
  });
  return removed;
}

Retention::Retention(Agent& agent, RetentionOptions opts) : agent_(agent), opts_(std::move(opts)) {
  if (opts_.keep_days <= 0) return;
  CheckDay();
  thread_ = std::thread([this] { run(); });
}

Retention::~Retention() { Stop(); }

int Retention::today() const { return opts_.today ? opts_.today() : cal::Today(); }

bool Retention::CheckDay() {
  const int now = today();
  {
    std::lock_guard lock(mu_);
    if (now == 0 || now == swept_day_) return false;
    swept_day_ = now;
  }
  (void)SweepExpiredDetail(agent_, opts_);
  {
    std::lock_guard lock(mu_);
    ++sweeps_;
  }
  cv_.notify_all();
  return true;
}

void Retention::Wake() {
  {
    std::lock_guard lock(mu_);
    wake_ = true;
  }
  cv_.notify_all();
}

void Retention::Stop() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

int Retention::Sweeps() const {
  std::lock_guard lock(mu_);
  return sweeps_;
}

void Retention::WaitSweeps(int n) const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return stop_ || sweeps_ >= n; });
}

void Retention::run() {
  for (;;) {
    // Sleep until the next local midnight by the real clock, bounded both
    // ways (see kMaxSleep).
    const int64_t now = std::time(nullptr);
    const int64_t midnight = cal::LocalMidnight(cal::AddDays(cal::LocalDate(now), 1));
    std::chrono::seconds sleep = midnight > now ? std::chrono::seconds(midnight - now) : kMinSleep;
    sleep = std::clamp<std::chrono::seconds>(sleep, kMinSleep, kMaxSleep);
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, sleep, [this] { return stop_ || wake_; });
      if (stop_) return;
      wake_ = false;
    }
    CheckDay();
  }
}

}  // namespace kestrovan::agent
