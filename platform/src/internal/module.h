// Module handles for the other parts of the module area (string tables,
// message tables).
#pragma once

#include "vlt/module.h"

namespace vlt::internal {

// The handle of the loaded module whose mapping holds ADDRESS (code, data or
// bss of the program or of a shared library); null for any other address.
HMODULE ModuleContaining(const void* address);

// The handle of the program.
HMODULE ProgramModule();

}  // namespace vlt::internal
