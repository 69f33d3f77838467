// vltcmd: the platform's command interpreter, the program COMSPEC names.
//
//   vltcmd /C command    runs COMMAND, the rest of the command line exactly
//                        as it stands, with /bin/sh -c, and ends with its
//                        exit status
//   vltcmd /C            ends at once with 0
//
// The command is taken raw from GetCommandLine, never from the split
// arguments, so what the caller wrote after /C is what the shell reads; a
// caller puts data into it only as QuoteShellValue words (vlt/process.h).
// The rules live in the platform, which CreateProcess follows as well when it
// starts the shell for this program itself.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vlt/process.h"

int main() {
  std::optional<std::string_view> command = vlt::InterpreterCommand(GetCommandLineA());
  if (!command) {
    std::fputs("usage: vltcmd /C command\n", stderr);
    return 1;
  }
  if (command->empty()) return 0;
  std::vector<std::string> args = vlt::ShellArguments(*command);
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  execv(vlt::kShellProgram, argv.data());
  std::fprintf(stderr, "vltcmd: cannot run %s: %s\n", vlt::kShellProgram, std::strerror(errno));
  return 1;
}
