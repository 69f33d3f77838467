// What the file calls hand to the named pipes (vlt/pipe.h).
#pragma once

#include "vlt/file.h"
#include "vlt/types.h"

namespace vlt::internal {

// True when the path begins with "\\.\pipe\" (any case): CreateFile then
// opens the client end of a pipe, whatever follows.
bool IsPipePath(LPCSTR path);
bool IsPipePath(LPCWSTR path);

// The client end of the pipe of PATH (UTF-8), with the checks of CreateFile
// for pipes; INVALID_HANDLE_VALUE with the last error on failure.
HANDLE OpenPipe(LPCSTR path, DWORD dwDesiredAccess, DWORD dwCreationDisposition,
                LPSECURITY_ATTRIBUTES lpSecurityAttributes);

// True when H is an end of a pipe; ReadFile and WriteFile then hand the call
// to ReadPipe and WritePipe.
bool IsPipeHandle(HANDLE h);
BOOL ReadPipe(HANDLE h, LPVOID lpBuffer, DWORD nNumberOfBytesToRead, LPDWORD lpNumberOfBytesRead,
              LPOVERLAPPED lpOverlapped);
BOOL WritePipe(HANDLE h, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);

}  // namespace vlt::internal
