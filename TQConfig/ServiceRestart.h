// The restart of the service after a save, so that it reads the new
// configuration (it reads it only at start).
#pragma once

#include "Prompts.h"

class CServiceRestart {
 public:
  virtual ~CServiceRestart() = default;

  // Stops the service, waits for it to stop and starts it again; what fails
  // is told through PROMPTS.
  virtual void Restart(QWidget* pParent, CPrompts& prompts) = 0;
};
