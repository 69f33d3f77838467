// OutputDebugString: one write(2) of the whole text to the debug output.
#include "vlt/debug.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "internal/syscall.h"
#include "vlt/error.h"
#include "vlt/text.h"

namespace {

// The file is reopened in append mode on every call, so each text goes at the end even when other
// writers share the file. An unset or empty variable selects stderr. A failed open drops the text
// silently, and a failed write stops the loop.
void WriteDebugOutput(const char* text, size_t length) {
  const char* path = std::getenv("VLT_DEBUG_OUTPUT");
  bool to_file = path != nullptr && *path != '\0';
  int fd = to_file ? open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644) : STDERR_FILENO;
  if (fd < 0) return;
  while (length > 0) {
    const ssize_t n = vlt::internal::RetryOnInterrupt([&] { return write(fd, text, length); });
    if (n <= 0) break;
    text += n;
    length -= static_cast<size_t>(n);
  }
  if (to_file) close(fd);
}

// Keeps the caller's last error and errno across the output.
class PreservedErrors {
 public:
  // Captured before any open or write, so the destructor can undo whatever error state those calls
  // leave behind.
  PreservedErrors() : last_error_(GetLastError()), errno_(errno) {}
  ~PreservedErrors() {
    SetLastError(last_error_);
    errno = errno_;
  }
  PreservedErrors(const PreservedErrors&) = delete;
  PreservedErrors& operator=(const PreservedErrors&) = delete;

 private:
  DWORD last_error_;
  int errno_;
};

}  // namespace

void OutputDebugStringA(LPCSTR lpOutputString) {
  if (lpOutputString == nullptr) return;
  PreservedErrors keep;
  WriteDebugOutput(lpOutputString, std::strlen(lpOutputString));
}

// Converted to UTF-8 first, so both entry points write the same bytes for the same text.
void OutputDebugStringW(LPCWSTR lpOutputString) {
  if (lpOutputString == nullptr) return;
  PreservedErrors keep;
  std::string text = vlt::Utf16ToUtf8(lpOutputString);
  WriteDebugOutput(text.data(), text.size());
}
