// What process creation and the start-up of a process share.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace vlt::internal {

// The environment variable that carries a command line from CreateProcess to
// its child. The child takes it only when the line splits into exactly the
// argument vector it was started with (so a program that does not link the
// platform, such as /bin/sh, cannot pass a stale one on), and removes it.
inline constexpr char kCommandLineVariable[] = "VLT_COMMAND_LINE";

// The end of the program name that starts at START of a command line: the
// first blank or tab outside double quotes, or the end of the line.
size_t ProgramNameEnd(std::string_view line, size_t start);

// A program name as the first token of a command line: in double quotes when
// it is empty or holds a blank or tab (the first token knows no escapes).
std::string QuoteProgramName(std::string_view name);

// The interpreter COMSPEC names by default for a process of the program in
// PROGRAM_DIRECTORY: the vltcmd beside it, else the one the build made.
std::string DefaultInterpreter(const std::string& program_directory);

// The variables that Windows gives every process, for an environment that
// lacks them: COMSPEC, the DefaultInterpreter for the program's directory,
// and COMPUTERNAME, the host name in upper case. IS_SET tells whether the
// environment has a variable; PROGRAM_DIRECTORY is asked only when needed.
struct EnvironmentVariable {
  const char* name;
  std::string value;
};
std::vector<EnvironmentVariable> MissingWindowsVariables(
    const std::function<bool(const char*)>& is_set,
    const std::function<std::string()>& program_directory);

// The directory of the running program, without a trailing slash; empty
// when it cannot be read.
std::string ProgramDirectory();

}  // namespace vlt::internal
