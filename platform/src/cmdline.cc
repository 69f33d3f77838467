// Command lines: the C run-time's splitting, the two quoting functions, and
// the start-up of every process of the platform.
//
// Start-up runs from the executable's initialisers, before main and before
// any thread exists, so it may set environment variables. It keeps the
// process's command line in plain pointers that static initialisation never
// touches (initialisers of other files may run before or after this one). The
// line comes from CreateProcess through kCommandLineVariable when it still
// describes this process's arguments, else it is the arguments joined the way
// Windows would show them.
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/process.h"
#include "internal/utf.h"
#include "vlt/process.h"

namespace vlt::internal {
namespace {

constexpr bool IsBlank(char c) { return c == ' ' || c == '\t'; }

template <class Char>
std::basic_string_view<Char> UpToNul(std::basic_string_view<Char> value) {
  return value.substr(0, value.find(Char{0}));
}

template <class Char>
bool NeedsQuotes(std::basic_string_view<Char> value) {
  if (value.empty()) return true;
  for (Char c : value)
    if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\r' || c == '"') return true;
  return false;
}

template <class Char>
std::basic_string<Char> QuoteArgumentT(std::basic_string_view<Char> value) {
  value = UpToNul(value);
  if (!NeedsQuotes(value)) return std::basic_string<Char>(value);
  std::basic_string<Char> out(1, Char('"'));
  size_t backslashes = 0;
  for (Char c : value) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are doubled only where a quote follows them; the quote
    // itself gets one more.
    size_t count = c == '"' ? 2 * backslashes + 1 : backslashes;
    out.append(count, Char('\\'));
    out.push_back(c);
    backslashes = 0;
  }
  out.append(2 * backslashes, Char('\\'));  // before the closing quote
  out.push_back(Char('"'));
  return out;
}

template <class Char>
std::basic_string<Char> QuoteShellValueT(std::basic_string_view<Char> value) {
  value = UpToNul(value);
  std::basic_string<Char> out(1, Char('\''));
  for (Char c : value) {
    if (c == '\'') {
      for (char q : std::string_view("'\\''")) out.push_back(Char(q));
    } else {
      out.push_back(c);
    }
  }
  out.push_back(Char('\''));
  return out;
}

// The process's command line, set once at start-up.
char* g_command_line_a = nullptr;
WCHAR* g_command_line_w = nullptr;

std::string JoinArguments(int argc, char** argv) {
  std::string line;
  for (int i = 0; i < argc; ++i) {
    if (i > 0) line += ' ';
    line += i == 0 ? QuoteProgramName(argv[0]) : QuoteArgument(std::string_view(argv[i]));
  }
  return line;
}

bool DescribesArguments(const char* line, int argc, char** argv) {
  std::vector<std::string> args = SplitCommandLine(line);
  if (args.size() != static_cast<size_t>(argc)) return false;
  for (int i = 0; i < argc; ++i)
    if (args[static_cast<size_t>(i)] != argv[i]) return false;
  return true;
}

WCHAR* Utf16Copy(std::string_view utf8) {
  std::u16string out;
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  for (size_t pos = 0; pos < utf8.size();) {
    size_t used = 0;
    char32_t cp = DecodeUtf8(s + pos, utf8.size() - pos, &used);
    if (cp == kInvalidChar) cp = kReplacementChar;
    char16_t units[2];
    out.append(units, EncodeUtf16(cp, units));
    pos += used;
  }
  auto* copy = new WCHAR[out.size() + 1];
  std::memcpy(copy, out.c_str(), (out.size() + 1) * sizeof(WCHAR));
  return copy;
}

void CaptureCommandLine(int argc, char** argv) {
  const char* carried = std::getenv(kCommandLineVariable);
  std::string line =
      carried != nullptr && argv != nullptr && DescribesArguments(carried, argc, argv)
          ? std::string(carried)
          : JoinArguments(argv != nullptr ? argc : 0, argv);
  unsetenv(kCommandLineVariable);  // it describes this process only
  g_command_line_a = strdup(line.c_str());
  g_command_line_w = Utf16Copy(line);
}

// COMSPEC and COMPUTERNAME, as Windows gives them to every process.
void SetWindowsEnvironment() {
  auto is_set = [](const char* name) { return std::getenv(name) != nullptr; };
  for (const EnvironmentVariable& variable : MissingWindowsVariables(is_set, ProgramDirectory))
    setenv(variable.name, variable.value.c_str(), 1);
}

// glibc passes the program's arguments to the executable's initialisers.
__attribute__((constructor)) void StartProcess(int argc, char** argv, char** /*envp*/) {
  CaptureCommandLine(argc, argv);
  SetWindowsEnvironment();
}

}  // namespace

std::string DefaultInterpreter(const std::string& program_directory) {
  std::string beside = program_directory + "/vltcmd";
  return access(beside.c_str(), X_OK) == 0 ? beside : VLT_VLTCMD_PATH;
}

std::vector<EnvironmentVariable> MissingWindowsVariables(
    const std::function<bool(const char*)>& is_set,
    const std::function<std::string()>& program_directory) {
  std::vector<EnvironmentVariable> missing;
  if (!is_set("COMSPEC")) missing.push_back({"COMSPEC", DefaultInterpreter(program_directory())});
  char host[HOST_NAME_MAX + 1] = {};
  if (!is_set("COMPUTERNAME") && gethostname(host, sizeof host - 1) == 0) {
    for (char* c = host; *c != '\0'; ++c)
      if (*c >= 'a' && *c <= 'z') *c = static_cast<char>(*c - 'a' + 'A');
    missing.push_back({"COMPUTERNAME", host});
  }
  return missing;
}

size_t ProgramNameEnd(std::string_view line, size_t start) {
  bool quoted = false;
  size_t i = start;
  for (; i < line.size() && (quoted || !IsBlank(line[i])); ++i)
    if (line[i] == '"') quoted = !quoted;
  return i;
}

std::string QuoteProgramName(std::string_view name) {
  bool quote = name.empty() || name.find_first_of(" \t") != std::string_view::npos;
  return quote ? "\"" + std::string(name) + "\"" : std::string(name);
}

std::string ProgramDirectory() {
  char buf[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string_view path(buf, static_cast<size_t>(n));
  return std::string(path.substr(0, path.rfind('/')));
}

}  // namespace vlt::internal

LPSTR GetCommandLineA() { return vlt::internal::g_command_line_a; }
LPWSTR GetCommandLineW() { return vlt::internal::g_command_line_w; }

namespace vlt {

std::vector<std::string> SplitCommandLine(std::string_view line) {
  using internal::IsBlank;
  std::vector<std::string> args;
  size_t i = 0;
  const size_t n = line.size();
  while (i < n && IsBlank(line[i])) ++i;
  if (i == n) return args;

  // The program name: quotes group, nothing escapes.
  std::string arg;
  const size_t end = internal::ProgramNameEnd(line, i);
  for (; i < end; ++i)
    if (line[i] != '"') arg += line[i];
  args.push_back(std::move(arg));
  bool quoted;

  for (;;) {
    while (i < n && IsBlank(line[i])) ++i;
    if (i == n) break;
    arg.clear();
    quoted = false;
    while (i < n && (quoted || !IsBlank(line[i]))) {
      char c = line[i];
      if (c == '\\') {
        size_t end = std::min(line.find_first_not_of('\\', i), n);
        size_t run = end - i;
        i = end;
        if (i < n && line[i] == '"') {
          arg.append(run / 2, '\\');
          if (run % 2 == 1) {  // an escaped quote
            arg += '"';
            ++i;
          }
        } else {
          arg.append(run, '\\');
        }
      } else if (c == '"') {
        if (quoted && i + 1 < n && line[i + 1] == '"') {
          arg += '"';  // "" inside quotes: one quote, still quoted
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        arg += c;
        ++i;
      }
    }
    args.push_back(arg);
  }
  return args;
}

std::string_view CommandLineTail(std::string_view line) {
  size_t i = std::min(line.find_first_not_of(" \t"), line.size());
  i = internal::ProgramNameEnd(line, i);
  return line.substr(std::min(line.find_first_not_of(" \t", i), line.size()));
}

std::optional<std::string_view> InterpreterCommand(std::string_view line) {
  std::string_view rest = CommandLineTail(line);
  bool switch_c = rest.size() >= 2 && rest[0] == '/' && (rest[1] == 'C' || rest[1] == 'c') &&
                  (rest.size() == 2 || internal::IsBlank(rest[2]));
  if (!switch_c) return std::nullopt;
  rest.remove_prefix(2);
  return rest.substr(std::min(rest.find_first_not_of(" \t"), rest.size()));
}

std::vector<std::string> ShellArguments(std::string_view command) {
  return {"sh", "-c", std::string(command)};
}

std::string QuoteArgument(std::string_view value) { return internal::QuoteArgumentT(value); }
std::u16string QuoteArgument(std::u16string_view value) { return internal::QuoteArgumentT(value); }
std::string QuoteShellValue(std::string_view value) { return internal::QuoteShellValueT(value); }
std::u16string QuoteShellValue(std::u16string_view value) {
  return internal::QuoteShellValueT(value);
}

}  // namespace vlt
