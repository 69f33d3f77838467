// Modules: the program and the shared libraries loaded into the process.
//
// An HMODULE is the module's load base, the lowest address of its mapping,
// as on Windows: the handle of the program is where the program's file is
// mapped, and the handle of a shared library where that library is. So the
// allocation base that VirtualQuery reports for an address inside a module is
// that module's handle. Message modules loaded as data files (vlt/message.h)
// have handles of their own that are no module of the process here.
//
// Every call may be made from any thread.
#pragma once

#include "vlt/types.h"

// The full path of the module's file: the program's (/proc/self/exe) for a
// null hModule or the program's handle, else the shared library's. A path
// that does not fit in nSize characters with its terminator is cut to
// nSize - 1 characters and terminated; the result is then nSize with
// ERROR_INSUFFICIENT_BUFFER (nSize 0: 0, nothing written). Otherwise the
// result is the path's length without the terminator. A handle that is no
// module of the process: 0 with ERROR_MOD_NOT_FOUND. The A form gives the
// path's bytes (UTF-8), the W form its UTF-16 code units; both cut by units.
DWORD GetModuleFileNameA(HMODULE hModule, LPSTR lpFilename, DWORD nSize);
DWORD GetModuleFileNameW(HMODULE hModule, LPWSTR lpFilename, DWORD nSize);

// The handle of a loaded module: the program for a null name; else the
// module whose file has that full path or that file name
// ("libexample.so.1"), compared exactly. Not loaded: NULL with
// ERROR_MOD_NOT_FOUND. No reference is taken, as on Windows.
HMODULE GetModuleHandleA(LPCSTR lpModuleName);
HMODULE GetModuleHandleW(LPCWSTR lpModuleName);

// ---------------------------------------------------------------------------
// Memory regions.
struct MEMORY_BASIC_INFORMATION {
  PVOID BaseAddress;     // start of the region of pages holding the address
  PVOID AllocationBase;  // the module's handle for an address in a module,
                         // else the start of the mapping; NULL when free
  DWORD AllocationProtect;
  WORD PartitionId;
  SIZE_T RegionSize;  // bytes from BaseAddress to the end of the region
  DWORD State;        // MEM_COMMIT or MEM_FREE
  DWORD Protect;      // PAGE_* of the region; 0 when free
  DWORD Type;         // MEM_IMAGE (a module), MEM_MAPPED (a file), MEM_PRIVATE
};
using PMEMORY_BASIC_INFORMATION = MEMORY_BASIC_INFORMATION*;

inline constexpr DWORD MEM_COMMIT = 0x00001000;
inline constexpr DWORD MEM_RESERVE = 0x00002000;
inline constexpr DWORD MEM_FREE = 0x00010000;
inline constexpr DWORD MEM_PRIVATE = 0x00020000;
inline constexpr DWORD MEM_MAPPED = 0x00040000;
inline constexpr DWORD MEM_IMAGE = 0x01000000;

inline constexpr DWORD PAGE_NOACCESS = 0x01;
inline constexpr DWORD PAGE_READONLY = 0x02;
inline constexpr DWORD PAGE_READWRITE = 0x04;
inline constexpr DWORD PAGE_WRITECOPY = 0x08;
inline constexpr DWORD PAGE_EXECUTE = 0x10;
inline constexpr DWORD PAGE_EXECUTE_READ = 0x20;
inline constexpr DWORD PAGE_EXECUTE_READWRITE = 0x40;
inline constexpr DWORD PAGE_EXECUTE_WRITECOPY = 0x80;

// Describes the region of pages that holds lpAddress, from the process's
// memory map. Returns the bytes written, sizeof(MEMORY_BASIC_INFORMATION),
// or 0 with ERROR_INVALID_PARAMETER when dwLength is smaller or lpBuffer is
// null. An address outside every mapping is reported as a free region
// reaching to the next mapping (MEM_FREE, no allocation base).
SIZE_T VirtualQuery(LPCVOID lpAddress, PMEMORY_BASIC_INFORMATION lpBuffer, SIZE_T dwLength);
