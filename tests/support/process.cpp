/*
 * Runs a program with posix_spawn, with standard input on /dev/null and standard output and error
 * on two pipes. A reader thread for each child drains both pipes into the shared result under mu_.
 * It notifies cv_ on every chunk and once at end of output, and WaitForOutput and Output read what
 * it stored. Wait reaps the child and then joins the reader, so the exit code and all output
 * become final together. RunKestrovan and StartKestrovan only rewrite the argument list before
 * taking the same two paths.
 */
#include "support/process.h"

#include <cstdlib>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

extern char** environ;

namespace kestrovan::testing {

std::unique_ptr<ChildProcess> ChildProcess::Start(const std::vector<std::string>& argv,
                                                  const std::vector<std::string>& env) {
  int out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the parent's pipe ends out of any program spawned meanwhile. The dup2
  // copies that become descriptors 1 and 2 in the child do not carry the flag, so only those
  // survive exec.
  if (pipe2(out_pipe, O_CLOEXEC) != 0) return nullptr;
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    return nullptr;
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Descriptor 0 is on /dev/null, so a child that reads input sees end of file at once instead of
  // the test's input.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err_pipe[1], 2);
  // The child starts with no blocked signals, whatever the test thread blocks.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<std::string> env_store;
  // Inherited entries come first and `env` entries are appended after them, with nothing removed,
  // so a name already set appears twice.
  for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
  for (const auto& e : env) env_store.push_back(e);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::unique_ptr<ChildProcess> child(new ChildProcess());
  // posix_spawn does not search PATH, so argv[0] must be a path to the program.
  const int rc = posix_spawn(&child->pid_, args[0], &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  // The parent's write ends must close here: while they stay open the reader thread never sees end
  // of file, and eof_ would never be set.
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(out_pipe[0]);
    close(err_pipe[0]);
    return nullptr;
  }
  child->reader_ = std::thread(&ChildProcess::readLoop, child.get(), out_pipe[0], err_pipe[0]);
  return child;
}

// Blocks in poll with no timeout until both pipes report end of file, which happens once the child
// and anything it started have closed them.
void ChildProcess::readLoop(int out_fd, int err_fd) {
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        std::lock_guard lock(mu_);
        (i == 0 ? result_.out : result_.err).append(buf, static_cast<size_t>(n));
        cv_.notify_all();
      } else if (n == 0 || errno != EINTR) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open_fds;
      }
    }
  }
  std::lock_guard lock(mu_);
  eof_ = true;
  cv_.notify_all();
}

bool ChildProcess::WaitForOutput(std::string_view needle, std::chrono::milliseconds timeout,
                                 bool in_stderr) {
  std::unique_lock lock(mu_);
  auto found = [&] {
    const std::string& s = in_stderr ? result_.err : result_.out;
    return s.find(needle) != std::string::npos;
  };
  // The whole buffer is searched each time, so a needle split across two reads is still found.
  // found() is checked again after the wait because the wait may end on the timeout or at end of
  // output.
  cv_.wait_for(lock, timeout, [&] { return found() || eof_; });
  return found();
}

std::string ChildProcess::Output(bool in_stderr) {
  std::lock_guard lock(mu_);
  return in_stderr ? result_.err : result_.out;
}

void ChildProcess::Signal(int sig) {
  if (!waited_) kill(pid_, sig);
}

ProcessResult ChildProcess::Wait() {
  if (!waited_) {
    int status = 0;
    waitpid(pid_, &status, 0);
    waited_ = true;
    if (reader_.joinable()) reader_.join();
    // This is written without the lock because the reader has been joined and nothing else touches
    // result_. A child ending with exit(3) gives 3, and one killed by SIGTERM (15) gives 143.
    result_.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  std::lock_guard lock(mu_);
  return result_;
}

ChildProcess::~ChildProcess() {
  if (!waited_) {
    kill(pid_, SIGKILL);
    Wait();
  }
}

ProcessResult RunProcess(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env) {
  auto child = ChildProcess::Start(argv, env);
  if (!child) {
    ProcessResult r;
    r.err = std::string("cannot start ") + argv.at(0);
    return r;
  }
  return child->Wait();
}

namespace {
// The executable under test: the one just built, or another build named by
// KV_TEST_KESTROVAN (to run the process tests against an older binary).
std::string kestrovanPath() {
  const char* other = std::getenv("KV_TEST_KESTROVAN");
  return other != nullptr && *other != '\0' ? other : KESTROVAN_BIN;
}

// `tail` and `listen` check crawler claims with DNS unless told otherwise.
// A test that says nothing about it gets a resolver on a loopback port where
// nothing answers: the verifier and its threads run as in production, every
// lookup fails at once and so every crawler counts as genuine, and no test
// query leaves the machine or depends on what outside DNS answers.
constexpr const char* kNoAnswerDNS = "-dns=127.0.0.1:1";

std::vector<std::string> kestrovanArgv(const std::vector<std::string>& args) {
  std::vector<std::string> argv{kestrovanPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  if (argv[0] != KESTROVAN_BIN || args.empty() || (args[0] != "tail" && args[0] != "listen"))
    return argv;
  for (const std::string& a : args) {
    // One or two leading dashes are stripped and the rest is matched as a prefix, so "--dns=x",
    // "-dns" and "-verify-spider=false" all count.
    const std::string_view f = std::string_view(a).substr(a.starts_with("--") ? 2 : 1);
    if (a.starts_with("-") && (f.starts_with("dns") || f.starts_with("verify-spider"))) return argv;
  }
  argv.insert(argv.begin() + 2, kNoAnswerDNS);
  return argv;
}

}  // namespace

ProcessResult RunKestrovan(const std::vector<std::string>& args,
                           const std::vector<std::string>& env) {
  return RunProcess(kestrovanArgv(args), env);
}

std::unique_ptr<ChildProcess> StartKestrovan(const std::vector<std::string>& args,
                                             const std::vector<std::string>& env) {
  return ChildProcess::Start(kestrovanArgv(args), env);
}

}  // namespace kestrovan::testing
