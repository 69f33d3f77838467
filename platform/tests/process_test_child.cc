// The program that the process tests start. It writes what it was started
// with to the file named by VLT_TEST_REPORT, as NUL-terminated fields: the
// argument count, each argument, GetCommandLineA, GetCommandLineW in UTF-8,
// the working directory, "1" when it leads its own session, the targets of
// descriptors 0 to 2, its other open descriptors (blank-separated), then
// NAME=value (or NAME alone when unset) for
// each name listed, blank-separated, in VLT_TEST_REPORT_VARS. With
// VLT_TEST_HOLD it then reads that file (a FIFO) to its end before it exits.
// It exits with VLT_TEST_EXIT_CODE, 0 when that is unset.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "vlt/process.h"
#include "vlt/text.h"

int main(int argc, char** argv) {
  if (const char* report = std::getenv("VLT_TEST_REPORT")) {
    std::ofstream out(report, std::ios::binary);
    auto field = [&out](const std::string& s) { out << s << '\0'; };
    field(std::to_string(argc));
    for (int i = 0; i < argc; ++i) field(argv[i]);
    field(GetCommandLineA());
    field(vlt::Utf16ToUtf8(GetCommandLineW()));
    char cwd[PATH_MAX];
    field(getcwd(cwd, sizeof cwd) != nullptr ? cwd : "");
    field(getsid(0) == getpid() ? "1" : "0");
    for (int fd = 0; fd <= 2; ++fd) {
      char target[PATH_MAX] = {};
      std::string link = "/proc/self/fd/" + std::to_string(fd);
      field(readlink(link.c_str(), target, sizeof target - 1) > 0 ? target : "");
    }
    std::string others;
    DIR* dir = opendir("/proc/self/fd");
    while (dirent* entry = dir != nullptr ? readdir(dir) : nullptr) {
      int fd = std::atoi(entry->d_name);
      if (fd > 2 && fd != dirfd(dir))
        others += std::string(others.empty() ? "" : " ") + entry->d_name;
    }
    if (dir != nullptr) closedir(dir);
    field(others);
    std::istringstream names(
        std::getenv("VLT_TEST_REPORT_VARS") ? std::getenv("VLT_TEST_REPORT_VARS") : "");
    for (std::string name; names >> name;) {
      const char* value = std::getenv(name.c_str());
      field(value != nullptr ? name + "=" + value : name);
    }
  }
  if (const char* hold = std::getenv("VLT_TEST_HOLD")) {
    int fd = open(hold, O_RDONLY);
    char buf[64];
    while (fd >= 0 && read(fd, buf, sizeof buf) > 0) {
    }
  }
  const char* code = std::getenv("VLT_TEST_EXIT_CODE");
  return code != nullptr ? std::atoi(code) : 0;
}
