/*
 * Process entry point: passes its arguments and environment straight to QNArgsMain.
 */
#include "QNArgs.h"

int main(int argc, char* argv[], char* envp[]) { return QNArgsMain(argc, argv, envp); }
