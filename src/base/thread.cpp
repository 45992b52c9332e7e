/*
 * SignalsBlocked blocks every signal except the synchronous fault signals, and the destructor puts
 * back the saved previous mask.
 */
#include "base/thread.h"

#include <pthread.h>

namespace kestrovan::threads {

SignalsBlocked::SignalsBlocked() {
  sigset_t outside;
  sigfillset(&outside);
  for (int sync : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP}) sigdelset(&outside, sync);
  pthread_sigmask(SIG_BLOCK, &outside, &old_);
}

SignalsBlocked::~SignalsBlocked() { pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

}  // namespace kestrovan::threads
