// Sends the lines of a file as syslog messages over UDP or TCP, the way
// nginx (UDP, one line per datagram) and rsyslog (TCP, octet-counted) do,
// from several threads at once, each from a source address of its own
// (127.0.0.10, 127.0.0.11, ...): the load of bench/net_bench.sh, where each
// thread is one sending server.
//
//   net_send (-udp PORT | -tcp PORT) [-threads N] [-rate LINES_PER_S] FILE
//
// Each line goes out behind an RFC 3164 header ("<190>Dec 18 00:15:00
// web<N> nginx: "); line i from thread i mod N. UDP sends never wait (the
// receiver's kernel drops what its socket has no room for, as it does for
// nginx); TCP sends wait while the receiver does not read (flow control).
// With -rate the lines go out paced, each thread sending its share on a
// fixed schedule; a thread that falls behind sends at once until it is
// back on it. Prints the lines sent and the seconds taken.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

sockaddr_in loopback(const std::string& ip, int port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  return a;
}

}  // namespace

int main(int argc, char** argv) {
  std::string file;
  int port = 0;
  bool tcp = false;
  int threads = 1;
  double rate = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if ((a == "-udp" || a == "-tcp") && i + 1 < argc) {
      tcp = a == "-tcp";
      port = std::atoi(argv[++i]);
    } else if (a == "-threads" && i + 1 < argc) {
      threads = std::max(1, std::atoi(argv[++i]));
    } else if (a == "-rate" && i + 1 < argc) {
      rate = std::max(0.0, std::atof(argv[++i]));
    } else {
      file = a;
    }
  }
  if (port <= 0 || file.empty()) {
    std::fprintf(stderr, "usage: net_send (-udp PORT | -tcp PORT) [-threads N] [-rate R] FILE\n");
    return 2;
  }
  std::ifstream in(file);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return 1;
  }
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(std::move(l));

  std::vector<long> sent(static_cast<size_t>(threads), 0);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      const std::string header = "<190>Dec 18 00:15:00 web" + std::to_string(t) + " nginx: ";
      const int fd = ::socket(AF_INET, (tcp ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
      const sockaddr_in from = loopback("127.0.0." + std::to_string(10 + t), 0);
      const sockaddr_in to = loopback("127.0.0.1", port);
      if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
          ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        std::perror("net_send: socket");
        return;
      }
      // TCP: messages gathered into writes of about 64 KiB, as a forwarder's
      // queue sends them.
      std::string buf;
      const auto period = rate > 0 ? std::chrono::duration<double>(threads / rate)
                                   : std::chrono::duration<double>(0);
      auto due = std::chrono::steady_clock::now();
      long n = 0;
      for (size_t i = static_cast<size_t>(t); i < lines.size(); i += static_cast<size_t>(threads)) {
        if (rate > 0) {
          due += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
          if (due > std::chrono::steady_clock::now()) std::this_thread::sleep_until(due);
        }
        const std::string m = header + lines[i];
        if (tcp) {
          buf += std::to_string(m.size());
          buf += ' ';
          buf += m;
          if (buf.size() < 65536 && rate == 0 && i + static_cast<size_t>(threads) < lines.size())
            continue;
          for (size_t off = 0; off < buf.size();) {
            const ssize_t w = ::send(fd, buf.data() + off, buf.size() - off, MSG_NOSIGNAL);
            if (w <= 0) return;
            off += static_cast<size_t>(w);
          }
          n = static_cast<long>((i - static_cast<size_t>(t)) / static_cast<size_t>(threads) + 1);
          buf.clear();
        } else if (::send(fd, m.data(), m.size(), 0) == static_cast<ssize_t>(m.size())) {
          ++n;
        }
      }
      sent[static_cast<size_t>(t)] = n;
      ::close(fd);
    });
  }
  for (auto& th : pool) th.join();
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long total = 0;
  for (long n : sent) total += n;
  std::printf("%ld %.3f\n", total, secs);
  return 0;
}
