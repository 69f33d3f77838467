// QNArgs: logs what it was started with (argument count, arguments,
// environment strings) as Quillon records, with the default component and
// context. Arguments and environment strings go in only as arguments of
// "%s", so a percent sign in them comes out unchanged.
#include "QNArgs.h"

#include "quillon.h"

namespace {
constexpr ULONG kMsgTypeV = 0x2;
}

int QNArgsMain(int argc, char* argv[], char* envp[]) {
  QNLogDefaultA("Main", 10, kMsgTypeV, "argc = %d", argc);
  for (int i = 0; i < argc; ++i)
    QNLogDefaultA("Main", 13, kMsgTypeV, "argv[%d] = '%s'", i, argv[i]);
  for (int i = 0; envp[i] != nullptr; ++i)
    QNLogDefaultA("Main", 16, kMsgTypeV, "envp[%d] = '%s'", i, envp[i]);
  return 0;
}
