// Parses arbitrary bytes as a .reg file; whatever parses must write back to
// a file that parses to the same contents.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "vlt/regfile.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vlt::RegFile;
  using vlt::RegFileError;
  RegFile file;
  RegFileError error;
  if (!vlt::ParseRegFile(std::string_view(reinterpret_cast<const char*>(data), size), &file,
                         &error))
    return 0;
  RegFile again;
  if (!vlt::ParseRegFile(vlt::WriteRegFile(file), &again, &error)) {
    std::fprintf(stderr, "written file does not parse: line %zu: %s\n", error.line,
                 error.message.c_str());
    std::abort();
  }
  if (!(again == file)) {
    std::fprintf(stderr, "written file parses to other contents\n");
    std::abort();
  }
  return 0;
}
