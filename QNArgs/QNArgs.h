// The argument logger's whole work, apart from its entry point so that the
// tests can also run it with an empty environment (a process of its own
// cannot have one here: it finds the machine root through its environment).
#pragma once

// Logs the argument count, each argument and each environment string, and
// returns the exit code: 0, whether or not anything could be written.
int QNArgsMain(int argc, char* argv[], char* envp[]);
