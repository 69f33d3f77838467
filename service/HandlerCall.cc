// The gate of the handler calls: a count of the calls in progress under one
// lock, and the teardown's wait for it to reach 0 once the gate is closed.
#include <condition_variable>
#include <mutex>

#include "MessageHandler.h"

namespace {

struct CallGate {
  std::mutex mutex;
  std::condition_variable idle;
  int nCalls = 0;
  bool bClosed = false;
};

CallGate& Gate() {
  static CallGate gate;
  return gate;
}

}  // namespace

CHandlerCall::CHandlerCall() {
  CallGate& gate = Gate();
  std::lock_guard lock(gate.mutex);
  m_bEntered = !gate.bClosed;
  if (m_bEntered) ++gate.nCalls;
}

CHandlerCall::~CHandlerCall() {
  if (!m_bEntered) return;
  CallGate& gate = Gate();
  std::lock_guard lock(gate.mutex);
  if (--gate.nCalls == 0) gate.idle.notify_all();
}

void CHandlerCall::CloseAndWait() {
  CallGate& gate = Gate();
  std::unique_lock lock(gate.mutex);
  gate.bClosed = true;
  gate.idle.wait(lock, [&] { return gate.nCalls == 0; });
}
