// A shared library for the module tests: code and string-table entries that
// lie in a module other than the program.
#include <span>

#include "vlt/resource.h"

namespace {
constexpr vlt::StringResource kLibraryStrings[] = {{7001, u"From the library"}};
}  // namespace

int VltTestLibraryFunction() { return 42; }

std::span<const vlt::StringResource> VltTestLibraryStrings() { return kLibraryStrings; }
