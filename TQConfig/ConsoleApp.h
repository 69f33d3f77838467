// What the console program decides before its dialog opens.
#pragma once

#include "ConsoleDlg.h"
#include "Prompts.h"

// TRUE when this process may change the machine's configuration: the
// registry refuses every change to an account that cannot write its
// database (only root can, in production).
BOOL CanWriteConfiguration();

// The dialog's settings for this process: read-only, after saying so, for
// an account that cannot change the configuration; the help installed
// beside the program, as the program's path with ".help" added.
CConsoleSettings ConsoleSettings(CPrompts& prompts);
