// The restart of the service after a save, so that it reads the new
// configuration (it reads it only at start).
#pragma once

#include "Prompts.h"
#include "vlt/types.h"

class CServiceRestart {
 public:
  virtual ~CServiceRestart() = default;

  // Stops the service, waits for it to stop and starts it again; what fails
  // is told through PROMPTS.
  virtual void Restart(QWidget* pParent, CPrompts& prompts) = 0;
};

// The service "Torvik And Skerra" of this machine, through the service
// control manager: the stop, up to ten polls of its status a wait apart
// while the wait cursor shows, then the start, tried also when it has not
// stopped by then.
class CScmServiceRestart : public CServiceRestart {
 public:
  static constexpr DWORD kPollWaitMs = 3000;
  static constexpr int kPolls = 10;

  explicit CScmServiceRestart(DWORD dwPollWaitMs = kPollWaitMs) : m_dwPollWaitMs(dwPollWaitMs) {}

  void Restart(QWidget* pParent, CPrompts& prompts) override;

 private:
  DWORD m_dwPollWaitMs;
};
