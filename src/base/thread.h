// Threads born with the outside world's signals blocked.
//
// A thread inherits the signal mask of the one that creates it. The commands
// that turn SIGINT and SIGTERM into a clean stop block them and read them
// from one place (agent/stop_signal.h), sometimes only after the first
// threads are running; a thread that left them unblocked could take such a
// signal instead, and its default action ends the process. Blocking them in
// the new thread itself leaves a moment, before it first runs, in which that
// can happen: so the mask is set around the thread's creation instead.
// Synchronous signals (a fault in the thread's own code) stay unblocked.
#pragma once

#include <signal.h>

#include <thread>
#include <utility>

namespace kestrovan::threads {

// While alive, the calling thread has every asynchronous signal blocked; the
// previous mask comes back at destruction. Not copyable.
class SignalsBlocked {
 public:
  SignalsBlocked();
  ~SignalsBlocked();
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

// std::thread(f), the new thread born with the asynchronous signals blocked.
// Throws what std::thread throws (std::system_error when no thread can be
// had); the caller's mask is restored either way.
template <class F>
std::thread StartWithSignalsBlocked(F&& f) {
  const SignalsBlocked blocked;
  return std::thread(std::forward<F>(f));
}

}  // namespace kestrovan::threads
