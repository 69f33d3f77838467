// vltsc: services from the command line, with the verbs, output layout and
// exit codes of the Windows service tool.
//
//   vltsc query NAME          the status
//   vltsc queryex NAME        the status with the process id
//   vltsc qc NAME             the configuration
//   vltsc start NAME [ARG...] starts the service, with ARGs for ServiceMain
//   vltsc stop NAME           sends the STOP control
//   vltsc delete NAME         deletes the service (when it stops, if it runs)
//
// Everything goes to standard output, as the Windows tool writes it. The
// exit status is the Win32 error of the failed call (0 on success); as a
// process's status keeps only its low eight bits, an error whose low eight
// bits are 0 ends with 1 instead, so that no failure reads as success.
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "vlt/message.h"
#include "vlt/service.h"
#include "vlt/text.h"

namespace {

// Printed to standard error for a bad command line, and to standard output only for a lone /?.
constexpr char kUsage[] =
    "Usage:\n"
    "  vltsc query NAME\n"
    "  vltsc queryex NAME\n"
    "  vltsc qc NAME\n"
    "  vltsc start NAME [ARGUMENT...]\n"
    "  vltsc stop NAME\n"
    "  vltsc delete NAME\n";

// For example, 1056 is 0x420 and ends with 32, and 87 ends with 87, while an error of 0x100 ends
// with 1.
int ExitStatus(DWORD error) {
  if (error == ERROR_SUCCESS) return 0;
  return (error & 0xFF) != 0 ? static_cast<int>(error & 0xFF) : 1;
}

// "[SC] CALL FAILED CODE:" and the system's text, as the Windows tool
// reports a failure; the exit status for it.
int Failed(const char* call) {
  // Read before printf or FormatMessage can change the thread's last error.
  DWORD error = GetLastError();
  std::printf("[SC] %s FAILED %u:\n\n", call, static_cast<unsigned>(error));
  char* text = nullptr;
  // ALLOCATE_BUFFER makes the system allocate the text, so the address of the pointer is passed
  // cast to LPSTR, and the buffer is freed with LocalFree once copied. IGNORE_INSERTS leaves
  // placeholders such as %1 unexpanded, since no arguments are given.
  if (FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ALLOCATE_BUFFER |
                         FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, error, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr) != 0) {
    // The system's text ends with the Windows line end; this output's lines
    // end with \n.
    std::string line = text;
    LocalFree(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::printf("%s\n\n", line.c_str());
  } else {
    // With no system text, only the blank line that ends the block is printed.
    std::printf("\n");
  }
  return ExitStatus(error);
}

// Indexed by the SERVICE_* state values 1 to 7. Index 0 and anything out of range give an empty
// name.
const char* StateName(DWORD state) {
  static const char* const kNames[] = {
      "",        "STOPPED",          "START_PENDING", "STOP_PENDING",
      "RUNNING", "CONTINUE_PENDING", "PAUSE_PENDING", "PAUSED"};
  return state < std::size(kNames) ? kNames[state] : "";
}

const char* TypeName(DWORD type) {
  // The interactive flag is masked off so that, for example, an interactive own-process service
  // still prints WIN32_OWN_PROCESS; PrintType adds the flag separately.
  switch (type & ~SERVICE_INTERACTIVE_PROCESS) {
    case SERVICE_KERNEL_DRIVER:
      return "KERNEL_DRIVER";
    case SERVICE_FILE_SYSTEM_DRIVER:
      return "FILE_SYSTEM_DRIVER";
    case SERVICE_WIN32_OWN_PROCESS:
      return "WIN32_OWN_PROCESS";
    case SERVICE_WIN32_SHARE_PROCESS:
      return "WIN32_SHARE_PROCESS";
    default:
      return "";
  }
}

void PrintType(DWORD type) {
  // The type is printed in hex, so SERVICE_WIN32_OWN_PROCESS shows as "10".
  std::printf("        TYPE               : %x  %s%s\n", static_cast<unsigned>(type),
              TypeName(type), (type & SERVICE_INTERACTIVE_PROCESS) ? " (interactive)" : "");
}

void PrintStatus(const std::string& name, const SERVICE_STATUS_PROCESS& s, bool extended) {
  std::printf("\nSERVICE_NAME: %s\n", name.c_str());
  PrintType(s.dwServiceType);
  std::printf("        STATE              : %u  %s\n", static_cast<unsigned>(s.dwCurrentState),
              StateName(s.dwCurrentState));
  // The controls line appears only for a service that is not stopped.
  if (s.dwCurrentState != SERVICE_STOPPED) {
    std::printf(
        "                                (%s, %s, %s)\n",
        (s.dwControlsAccepted & SERVICE_ACCEPT_STOP) ? "STOPPABLE" : "NOT_STOPPABLE",
        (s.dwControlsAccepted & SERVICE_ACCEPT_PAUSE_CONTINUE) ? "PAUSABLE" : "NOT_PAUSABLE",
        (s.dwControlsAccepted & SERVICE_ACCEPT_SHUTDOWN) ? "ACCEPTS_SHUTDOWN" : "IGNORES_SHUTDOWN");
  }
  std::printf("        WIN32_EXIT_CODE    : %u  (0x%x)\n", static_cast<unsigned>(s.dwWin32ExitCode),
              static_cast<unsigned>(s.dwWin32ExitCode));
  std::printf("        SERVICE_EXIT_CODE  : %u  (0x%x)\n",
              static_cast<unsigned>(s.dwServiceSpecificExitCode),
              static_cast<unsigned>(s.dwServiceSpecificExitCode));
  std::printf("        CHECKPOINT         : 0x%x\n", static_cast<unsigned>(s.dwCheckPoint));
  std::printf("        WAIT_HINT          : 0x%x\n", static_cast<unsigned>(s.dwWaitHint));
  if (extended) {
    std::printf("        PID                : %u\n", static_cast<unsigned>(s.dwProcessId));
    std::printf("        FLAGS              :\n");
  }
  // An extended status of a service that is running or pending ends after the FLAGS line, with no
  // blank line. Every other status ends with one.
  if (!extended || s.dwCurrentState == SERVICE_STOPPED) std::printf("\n");
}

// The struct has a fixed size, so needed is unused. On failure the last error is left for Failed
// to report.
bool QueryStatus(SC_HANDLE service, SERVICE_STATUS_PROCESS* status) {
  DWORD needed = 0;
  return QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(status),
                              sizeof *status, &needed) != FALSE;
}

// Indexed by start type 0 to 4, from SERVICE_BOOT_START to SERVICE_DISABLED; any other value
// prints empty.
const char* StartTypeName(DWORD start) {
  static const char* const kNames[] = {"BOOT_START", "SYSTEM_START", "AUTO_START", "DEMAND_START",
                                       "DISABLED"};
  return start < std::size(kNames) ? kNames[start] : "";
}

const char* ErrorControlName(DWORD control) {
  static const char* const kNames[] = {"IGNORE", "NORMAL", "SEVERE", "CRITICAL"};
  return control < std::size(kNames) ? kNames[control] : "";
}

int PrintConfig(const std::string& name, SC_HANDLE service) {
  DWORD needed = 0;
  // The first call, with no buffer, is made only to learn the size the configuration needs.
  QueryServiceConfigA(service, nullptr, 0, &needed);
  std::vector<BYTE> buffer(needed);
  auto* config = reinterpret_cast<QUERY_SERVICE_CONFIGA*>(buffer.data());
  // needed == 0 means the first call failed for some reason other than size, and Failed reports
  // that error. The config strings point into buffer, so they are valid only until this function
  // returns.
  if (needed == 0 || !QueryServiceConfigA(service, config, needed, &needed))
    return Failed("QueryServiceConfig");
  std::printf("[SC] QueryServiceConfig SUCCESS\n\nSERVICE_NAME: %s\n", name.c_str());
  PrintType(config->dwServiceType);
  std::printf("        START_TYPE         : %u   %s\n", static_cast<unsigned>(config->dwStartType),
              StartTypeName(config->dwStartType));
  std::printf("        ERROR_CONTROL      : %u   %s\n",
              static_cast<unsigned>(config->dwErrorControl),
              ErrorControlName(config->dwErrorControl));
  std::printf("        BINARY_PATH_NAME   : %s\n", config->lpBinaryPathName);
  std::printf("        LOAD_ORDER_GROUP   : %s\n", config->lpLoadOrderGroup);
  std::printf("        TAG                : %u\n", static_cast<unsigned>(config->dwTagId));
  std::printf("        DISPLAY_NAME       : %s\n", config->lpDisplayName);
  const char* dependency = config->lpDependencies;
  std::printf("        DEPENDENCIES       : %s\n", dependency);
  // lpDependencies is a list of strings, each ended by a null, with an extra null after the last.
  // The first name goes on the DEPENDENCIES line and each later one on a continuation line. For
  // example, "RPCSS\0Other\0\0" prints RPCSS and then Other.
  if (*dependency != '\0') {
    for (dependency += std::strlen(dependency) + 1; *dependency != '\0';
         dependency += std::strlen(dependency) + 1)
      std::printf("                           : %s\n", dependency);
  }
  std::printf("        SERVICE_START_NAME : %s\n", config->lpServiceStartName);
  return 0;
}

int Run(const std::string& verb, const std::string& name, const std::vector<std::string>& args) {
  struct Verb {
    const char* name;
    DWORD access;
  };
  // Each verb opens the service with only the rights it uses. start also asks to query the status
  // because it reads the status after starting.
  static const Verb kVerbs[] = {
      {"query", SERVICE_QUERY_STATUS},
      {"queryex", SERVICE_QUERY_STATUS},
      {"qc", SERVICE_QUERY_CONFIG},
      {"start", SERVICE_START | SERVICE_QUERY_STATUS},
      {"stop", SERVICE_STOP | SERVICE_QUERY_STATUS},
      {"delete", DELETE},
  };
  const Verb* v = nullptr;
  // The match is exact, so it relies on main having lowercased the verb.
  for (const Verb& candidate : kVerbs)
    if (verb == candidate.name) v = &candidate;
  // Only start takes extra arguments. A bad line prints usage to standard error and exits with 87.
  if (v == nullptr || ((verb != "start") && !args.empty())) {
    std::fputs(kUsage, stderr);
    return ExitStatus(ERROR_INVALID_PARAMETER);
  }
  // The manager is opened with connect rights only; the per-verb rights come from OpenService.
  SC_HANDLE scm = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
  if (scm == nullptr) return Failed("OpenSCManager");
  SC_HANDLE service = OpenServiceA(scm, name.c_str(), v->access);
  if (service == nullptr) {
    int status = Failed("OpenService");
    CloseServiceHandle(scm);
    return status;
  }
  int status = 0;
  SERVICE_STATUS_PROCESS s = {};
  if (verb == "query" || verb == "queryex") {
    status = QueryStatus(service, &s) ? 0 : Failed("QueryService");
    if (status == 0) PrintStatus(name, s, verb == "queryex");
  } else if (verb == "qc") {
    status = PrintConfig(name, service);
  } else if (verb == "start") {
    // The pointers point into args, which outlives the StartServiceA call.
    std::vector<LPCSTR> argv;
    for (const std::string& arg : args) argv.push_back(arg.c_str());
    if (!StartServiceA(service, static_cast<DWORD>(argv.size()), argv.data())) {
      status = Failed("StartService");
    } else if (QueryStatus(service, &s)) {
      PrintStatus(name, s, true);
    }
  } else if (verb == "stop") {
    // The SERVICE_STATUS reply has no process id or flags. It is copied into the extended struct
    // with those set to 0 and printed without the PID line.
    SERVICE_STATUS stopped;
    if (!ControlService(service, SERVICE_CONTROL_STOP, &stopped)) {
      status = Failed("ControlService");
    } else {
      s = {stopped.dwServiceType,
           stopped.dwCurrentState,
           stopped.dwControlsAccepted,
           stopped.dwWin32ExitCode,
           stopped.dwServiceSpecificExitCode,
           stopped.dwCheckPoint,
           stopped.dwWaitHint,
           0,
           0};
      PrintStatus(name, s, false);
    }
  } else if (!DeleteService(service)) {
    status = Failed("DeleteService");
  } else {
    std::printf("[SC] DeleteService SUCCESS\n");
  }
  // Every path that opened the service reaches these closes.
  CloseServiceHandle(service);
  CloseServiceHandle(scm);
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  // "vltsc /?" alone succeeds. Any other short line, such as "vltsc query" (argc 2), prints usage
  // to standard error and exits with 87.
  if (argc < 3) {
    std::fputs(kUsage, argc == 2 && std::strcmp(argv[1], "/?") == 0 ? stdout : stderr);
    return argc == 2 && std::strcmp(argv[1], "/?") == 0 ? 0 : ExitStatus(ERROR_INVALID_PARAMETER);
  }
  std::string verb = argv[1];
  // Only the verb is lowercased; the service name is passed as typed.
  for (char& c : verb) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  int status = Run(verb, argv[2], std::vector<std::string>(argv + 3, argv + argc));
  std::fflush(stdout);
  return status;
}
