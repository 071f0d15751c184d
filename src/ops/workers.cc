/*
 * Starts a pool of threads with all signals blocked: the caller blocks them first, since a new
 * thread inherits its creator's mask, and restores its own afterwards.
 */
#include "src/ops/workers.h"

#include <pthread.h>
#include <signal.h>

#include <system_error>

std::vector<std::thread> start_workers(unsigned count, const std::function<void(unsigned)> &body) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  std::vector<std::thread> workers;
  workers.reserve(count);
  for (unsigned i = 0; i < count; i++) {
    try {
      workers.emplace_back(body, i);
    } catch (const std::system_error &) {
      // The threads already started are kept and returned.
      break;
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return workers;
}
