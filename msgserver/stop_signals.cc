/*
 * Blocks SIGINT and SIGTERM in the calling thread, then starts a detached thread that takes the
 * first of them with sigwait and calls the callback.
 */
#include "stop_signals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>
#include <utility>

void QNCallOnStopSignal(std::function<void()> onStop) {
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([signals, onStop = std::move(onStop)] {
    int nSignal = 0;
    sigwait(&signals, &nSignal);
    onStop();
  }).detach();
}
