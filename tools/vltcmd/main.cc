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
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "vlt/process.h"

int main() {
  std::string_view rest = vlt::CommandLineTail(GetCommandLineA());
  bool switch_c = rest.size() >= 2 && rest[0] == '/' && (rest[1] == 'C' || rest[1] == 'c') &&
                  (rest.size() == 2 || rest[2] == ' ' || rest[2] == '\t');
  if (!switch_c) {
    std::fputs("usage: vltcmd /C command\n", stderr);
    return 1;
  }
  rest.remove_prefix(2);
  rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
  if (rest.empty()) return 0;
  std::string command(rest);
  execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
  std::fprintf(stderr, "vltcmd: cannot run /bin/sh: %s\n", std::strerror(errno));
  return 1;
}
