// Prints a type library as text, one line per library, type and member, for
// tests that read a program's type library back:
//
//   library Name {GUID} 1.0 lcid 409 "help"
//   interface IName {GUID}
//     method 3 OnInitialize params 2
//   record tagNAME size 56
//     field 0 dwlTime vt 21
//   coclass Name {GUID} "help"
#pragma once

#include <string>

#include "vlt/typelib.h"

namespace vlt::testing {

std::string DumpTypeLib(ITypeLib* lib);

}  // namespace vlt::testing
