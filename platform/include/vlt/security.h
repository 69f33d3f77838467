// Security descriptors and attributes of kernel objects and files.
//
// Objects, files and pipes are created so that every account can use them,
// whatever the process's umask; a descriptor is validated as the real calls
// validate it and decides nothing finer (see platform/README.md).
#pragma once

#include "vlt/types.h"

struct SECURITY_ATTRIBUTES {
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
};
using PSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
