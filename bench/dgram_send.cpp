// Sends the lines of a file as datagrams to a unix socket, the way nginx's
// syslog output does, from several threads at once: the load of the listen
// benchmark.
//
//   dgram_send -sock PATH [-threads N] [-rate LINES_PER_S] FILE
//
// Line i goes out from thread i mod N. Sends block while the receiver's queue
// is full (nginx would drop the line instead), so every line arrives and the
// time taken is the receiver's sustained rate. With -rate the lines go out
// paced instead, each thread sending its share one line at a time on a fixed
// schedule (the way requests reach a web server one by one), so the receiver
// sees single datagrams at that rate rather than a flood; a thread that falls
// behind its schedule sends at once until it is back on it. Prints the lines
// sent and the seconds taken.
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
  std::string sock, file;
  int threads = 4;
  double rate = 0;  // lines per second over all threads; 0: as fast as possible
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "-sock" && i + 1 < argc) {
      sock = argv[++i];
    } else if (a == "-threads" && i + 1 < argc) {
      threads = std::max(1, std::atoi(argv[++i]));
    } else if (a == "-rate" && i + 1 < argc) {
      rate = std::max(0.0, std::atof(argv[++i]));
    } else {
      file = a;
    }
  }
  if (sock.empty() || file.empty()) {
    std::fprintf(stderr, "usage: dgram_send -sock PATH [-threads N] [-rate LINES_PER_S] FILE\n");
    return 2;
  }
  std::ifstream in(file);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", file.c_str());
    return 1;
  }
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(std::move(l));

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (sock.size() >= sizeof addr.sun_path) {
    std::fprintf(stderr, "socket path too long\n");
    return 2;
  }
  std::memcpy(addr.sun_path, sock.data(), sock.size());

  std::vector<std::thread> pool;
  std::vector<int> failed(threads, 0);
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      // Wakes close to each line's time rather than up to 50 us late in
      // groups, which would hand the receiver ready-made batches.
      if (rate > 0) prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
      const int fd = socket(AF_UNIX, SOCK_DGRAM, 0);
      if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        failed[t] = errno;
        return;
      }
      for (size_t i = t; i < lines.size(); i += threads) {
        if (rate > 0) {
          // Line i is due at i / rate seconds after the start.
          std::this_thread::sleep_until(start + std::chrono::nanoseconds(static_cast<long long>(
                                                    static_cast<double>(i) / rate * 1e9)));
        }
        while (send(fd, lines[i].data(), lines[i].size(), 0) < 0) {
          if (errno != EINTR && errno != EAGAIN && errno != ENOBUFS) {
            failed[t] = errno;
            close(fd);
            return;
          }
        }
      }
      close(fd);
    });
  }
  for (auto& th : pool) th.join();
  const double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (int e : failed) {
    if (e != 0) {
      std::fprintf(stderr, "send: %s\n", std::strerror(e));
      return 1;
    }
  }
  std::printf("%zu %.3f\n", lines.size(), secs);
  return 0;
}
