// Processes, their command lines, and the two quoting functions that keep a
// value one argument.
//
// A command line is one text, as on Windows. CreateProcess takes its program
// from the first token and splits the whole line into the argument vector by
// the rules of the Microsoft C run-time (see SplitCommandLine), so a program
// built here gets exactly the arguments a Windows program would; the child's
// GetCommandLine returns the line it was started with. No descriptor is
// inherited but standard input, output and error.
//
// Every process that links this library finds COMSPEC and COMPUTERNAME in its
// environment, as on Windows: when missing at start-up they are set, COMSPEC
// to the platform's command interpreter `vltcmd` (beside the program, else
// the one the build made) and COMPUTERNAME to the host name in upper case.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vlt/handle.h"
#include "vlt/security.h"

// Creation flags. CreateProcess accepts these and fails with
// ERROR_INVALID_PARAMETER for any other.
inline constexpr DWORD DETACHED_PROCESS = 0x00000008;  // own session, standard streams /dev/null
inline constexpr DWORD CREATE_UNICODE_ENVIRONMENT = 0x00000400;  // lpEnvironment is UTF-16
inline constexpr DWORD CREATE_DEFAULT_ERROR_MODE = 0x04000000;   // accepted; nothing to do here
inline constexpr DWORD CREATE_NO_WINDOW = 0x08000000;            // accepted; there are no windows

// GetExitCodeProcess of a process that still runs.
inline constexpr DWORD STILL_ACTIVE = 259;

inline constexpr DWORD STARTF_USESTDHANDLES = 0x00000100;

// Startup information: only cb is read. dwFlags with STARTF_USESTDHANDLES is
// refused (ERROR_INVALID_PARAMETER): standard handles cannot be given; the
// other fields are ignored (there is no desktop and no window).
struct STARTUPINFOA {
  DWORD cb;
  LPSTR lpReserved;
  LPSTR lpDesktop;
  LPSTR lpTitle;
  DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput, hStdOutput, hStdError;
};
struct STARTUPINFOW {
  DWORD cb;
  LPWSTR lpReserved;
  LPWSTR lpDesktop;
  LPWSTR lpTitle;
  DWORD dwX, dwY, dwXSize, dwYSize, dwXCountChars, dwYCountChars, dwFillAttribute;
  DWORD dwFlags;
  WORD wShowWindow;
  WORD cbReserved2;
  LPBYTE lpReserved2;
  HANDLE hStdInput, hStdOutput, hStdError;
};
using LPSTARTUPINFOA = STARTUPINFOA*;
using LPSTARTUPINFOW = STARTUPINFOW*;

// hProcess and hThread are both signalled when the process has ended (the
// first thread is the process here); dwThreadId equals dwProcessId.
struct PROCESS_INFORMATION {
  HANDLE hProcess;
  HANDLE hThread;
  DWORD dwProcessId;
  DWORD dwThreadId;
};
using LPPROCESS_INFORMATION = PROCESS_INFORMATION*;

// Starts a process and returns once it runs the program (or has failed to).
//
// The program: lpApplicationName when given (a path, not searched for), else
// the first token of lpCommandLine as the C run-time reads argv[0] (quotes
// group, no other escapes). A name with a slash or backslash is a path,
// relative to the caller's current directory; a bare name is looked for in
// the calling program's directory, then in the directories of PATH (not in
// the current directory: a program there could stand in for the one meant).
// Unlike Windows, an unquoted name with blanks is never tried piece by piece
// ("C:\Program Files\x" is "C:\Program" with arguments), and no ".exe" is
// appended.
//
// The arguments: lpCommandLine split by SplitCommandLine; with only
// lpApplicationName, that name quoted as one argument.
//
// lpEnvironment: null inherits the caller's environment; else a block of
// NAME=value strings each ending with a NUL, the block with one more NUL,
// 8-bit (UTF-8) text, or UTF-16 with CREATE_UNICODE_ENVIRONMENT.
// lpCurrentDirectory: null inherits the caller's; else the child's working
// directory (ERROR_DIRECTORY when it is not a directory).
// bInheritHandles and the security attributes are ignored: no handle is
// inherited. lpStartupInfo is required (see STARTUPINFOA).
//
// The child gets default signal dispositions and an empty signal mask. Both
// handles of lpProcessInformation may be closed at once; a child whose
// handles are all closed is reaped by the platform when it ends, so it never
// stays a zombie.
//
// Errors: ERROR_FILE_NOT_FOUND (no such program, or an empty command line),
// ERROR_PATH_NOT_FOUND (a directory on the way is missing),
// ERROR_ACCESS_DENIED (found but not executable, or a directory),
// ERROR_BAD_EXE_FORMAT (executable but no program the system can start),
// ERROR_DIRECTORY, ERROR_INVALID_PARAMETER (null command line and name,
// null startup information or process information, unsupported flags), or
// the error of the failed system call.
BOOL CreateProcessA(LPCSTR lpApplicationName, LPSTR lpCommandLine,
                    LPSECURITY_ATTRIBUTES lpProcessAttributes,
                    LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles,
                    DWORD dwCreationFlags, LPVOID lpEnvironment, LPCSTR lpCurrentDirectory,
                    LPSTARTUPINFOA lpStartupInfo, LPPROCESS_INFORMATION lpProcessInformation);
BOOL CreateProcessW(LPCWSTR lpApplicationName, LPWSTR lpCommandLine,
                    LPSECURITY_ATTRIBUTES lpProcessAttributes,
                    LPSECURITY_ATTRIBUTES lpThreadAttributes, BOOL bInheritHandles,
                    DWORD dwCreationFlags, LPVOID lpEnvironment, LPCWSTR lpCurrentDirectory,
                    LPSTARTUPINFOW lpStartupInfo, LPPROCESS_INFORMATION lpProcessInformation);

// The exit code of a process handle from CreateProcess: STILL_ACTIVE while it
// runs, its exit status once it has exited, 128 + the signal number when a
// signal ended it (as shells report it). The current process's
// pseudo-handle gives STILL_ACTIVE. FALSE with ERROR_INVALID_HANDLE for any
// other handle, ERROR_INVALID_PARAMETER for a null lpExitCode.
BOOL GetExitCodeProcess(HANDLE hProcess, LPDWORD lpExitCode);

// The command line of this process: the line CreateProcess was given when it
// started this process, else the program's arguments joined with
// QuoteArgument, so that a program started from a shell sees what Windows
// would show. The text lives as long as the process; callers must not change
// it.
LPSTR GetCommandLineA();
LPWSTR GetCommandLineW();

namespace vlt {

// The argument vector of a Windows command line by the rules of the
// Microsoft C run-time (the universal run-time's, as its documentation of
// "Parsing C command-line arguments" gives them):
//  - arguments are separated by blanks and tabs outside double quotes;
//  - the first argument is the program name: a double quote only switches
//    quoting on and off, a backslash is an ordinary character;
//  - in the others, 2n backslashes before a double quote give n backslashes
//    and the quote switches quoting; 2n+1 backslashes give n backslashes and
//    a literal quote; backslashes before anything else are literal;
//  - inside quotes, "" gives one literal quote and quoting goes on.
std::vector<std::string> SplitCommandLine(std::string_view line);

// The rest of a command line after its program name, without the blanks
// before it: what WinMain receives as its command line, and what `vltcmd /C`
// reads its command from.
std::string_view CommandLineTail(std::string_view line);

// The platform's command interpreter, the `vltcmd` that COMSPEC names:
//   vltcmd /C command   runs COMMAND, the rest of its command line taken raw
//                       (not as split arguments), as `/bin/sh -c COMMAND`
//                       and ends with the shell's exit status;
//   vltcmd /C           ends at once with 0;
//   anything else       is a usage error.
// CreateProcess of the platform's own vltcmd with a command starts that
// shell itself, with the environment vltcmd would give it, and so spares the
// interpreter's own start.
//
// The command vltcmd runs for its command line LINE: the text after a /C (or
// /c) that stands as a word, without the blanks before it. None when the
// switch is not there ("/K", "/Cecho", nothing).
std::optional<std::string_view> InterpreterCommand(std::string_view line);

// Whether a command line whose program name (its first token, without its
// quotes) is PROGRAM starts the platform's command interpreter: the program
// found as CreateProcess finds it is the very file of the vltcmd that COMSPEC
// names by default (the same device and inode), under whatever path, link or
// name. The rest of such a line is a shell command whenever it runs one, so
// every value that is data goes into it as a QuoteShellValue word. A copy of
// vltcmd is another file and cannot be told from any other program: false
// for it, as for a program that is not found.
bool IsCommandInterpreter(std::string_view program);

// The shell that runs an interpreter's command, and its argument vector.
inline constexpr char kShellProgram[] = "/bin/sh";
std::vector<std::string> ShellArguments(std::string_view command);

// Quotes VALUE as one argument (not the first) of a command line that
// SplitCommandLine (the C run-time) reads: it comes back as exactly one
// argument equal to VALUE. The value is enclosed in double quotes when it is
// empty or holds a blank, tab, line break or double quote, and stands as it
// is otherwise (as Windows shows command lines). Use it for each value in the
// command line of a program started directly, never for a line that a
// command interpreter reads: `vltcmd` hands its line to the POSIX shell,
// which would still expand $(...), backticks and $NAME inside double quotes.
std::string QuoteArgument(std::string_view value);
std::u16string QuoteArgument(std::u16string_view value);

// Quotes VALUE as one word of the POSIX shell: in single quotes, each single
// quote written as '\''. The rule for a caller of `vltcmd /C` (COMSPEC): the
// rest of the command line goes to /bin/sh -c unchanged, so every value that
// is data must be one QuoteShellValue word, and only text that the caller
// itself wrote may stand outside one; then no value can end its word, start
// a command, redirect, or expand anything.
//
// Neither function can carry a NUL: a value is taken up to its first NUL, as
// every C string is, and the result is still one whole argument.
std::string QuoteShellValue(std::string_view value);
std::u16string QuoteShellValue(std::u16string_view value);

}  // namespace vlt
