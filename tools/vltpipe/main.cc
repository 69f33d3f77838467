// vltpipe: writes its standard input to a named pipe, so that a shell can
// feed a pipe's server ("echo text | vltpipe name").
//
//   vltpipe NAME    NAME is the pipe's name, or its whole "\\.\pipe\NAME"
//
// A pipe that is busy with another client is waited for, as long as the
// server's default time-out each time, for as long as it stays there. Exit
// code 0 when everything was written, 1 with the reason on standard error
// otherwise, 2 for a wrong command line.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "vlt/error.h"
#include "vlt/file.h"
#include "vlt/message.h"
#include "vlt/pipe.h"
#include "vlt/text.h"

namespace {

constexpr char kUsage[] =
    "Usage: vltpipe NAME\n"
    "Writes standard input to the named pipe \\\\.\\pipe\\NAME.\n";

int Fail(const std::string& what, DWORD error) {
  char text[512] = "";
  FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0,
                 text, sizeof text, nullptr);
  size_t n = std::strlen(text);
  while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) text[--n] = '\0';
  std::fprintf(stderr, "vltpipe: %s: %s (error %lu)\n", what.c_str(),
               n > 0 ? text : "unknown error", static_cast<unsigned long>(error));
  return 1;
}

// The client end of the pipe; waits while another client has it.
HANDLE Open(const std::string& path) {
  for (;;) {
    HANDLE pipe = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (pipe != INVALID_HANDLE_VALUE || GetLastError() != ERROR_PIPE_BUSY) return pipe;
    if (!WaitNamedPipeA(path.c_str(), NMPWAIT_USE_DEFAULT_WAIT) &&
        GetLastError() != ERROR_SEM_TIMEOUT)
      return INVALID_HANDLE_VALUE;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::strcmp(argv[1], "/?") == 0 || std::strcmp(argv[1], "--help") == 0) {
    std::fputs(kUsage, argc == 2 ? stdout : stderr);
    return argc == 2 ? 0 : 2;
  }
  const std::string prefix = "\\\\.\\pipe\\";
  std::string path = argv[1];
  if (path.size() < prefix.size() ||
      lstrcmpiA(path.substr(0, prefix.size()).c_str(), prefix.c_str()) != 0)
    path = prefix + path;
  HANDLE pipe = Open(path);
  if (pipe == INVALID_HANDLE_VALUE) return Fail(path, GetLastError());
  // What comes in goes on at once, so a pipe fed line by line sees each line
  // when it is written.
  char buffer[65536];
  for (;;) {
    ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      CloseHandle(pipe);
      return Fail("standard input", ERROR_READ_FAULT);
    }
    if (n == 0) break;
    DWORD written;
    if (!WriteFile(pipe, buffer, static_cast<DWORD>(n), &written, nullptr)) {
      DWORD error = GetLastError();
      CloseHandle(pipe);
      return Fail(path, error);
    }
  }
  CloseHandle(pipe);
  return 0;
}
