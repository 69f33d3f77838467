// Handles of kernel objects (mutexes, events, threads, processes, files,
// mappings, pipes), and the calls every kind of handle shares.
//
// A handle is a small number, as on Windows, valid in the process that got
// it. Each handle holds one reference to its object; the object goes away
// with its last handle. Closing a handle that another thread is still using
// is the caller's error (the object may go away under the other thread).
#pragma once

#include "vlt/types.h"

inline constexpr DWORD DUPLICATE_CLOSE_SOURCE = 0x00000001;
inline constexpr DWORD DUPLICATE_SAME_ACCESS = 0x00000002;

// Generic and standard access rights, accepted wherever a call takes them.
inline constexpr DWORD DELETE = 0x00010000;
inline constexpr DWORD READ_CONTROL = 0x00020000;
inline constexpr DWORD WRITE_DAC = 0x00040000;
inline constexpr DWORD WRITE_OWNER = 0x00080000;
inline constexpr DWORD SYNCHRONIZE = 0x00100000;
inline constexpr DWORD STANDARD_RIGHTS_REQUIRED = 0x000F0000;
inline constexpr DWORD STANDARD_RIGHTS_READ = READ_CONTROL;
inline constexpr DWORD STANDARD_RIGHTS_WRITE = READ_CONTROL;
inline constexpr DWORD STANDARD_RIGHTS_EXECUTE = READ_CONTROL;
inline constexpr DWORD STANDARD_RIGHTS_ALL = 0x001F0000;
inline constexpr DWORD GENERIC_READ = 0x80000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
inline constexpr DWORD GENERIC_EXECUTE = 0x20000000;
inline constexpr DWORD GENERIC_ALL = 0x10000000;
inline constexpr DWORD MAXIMUM_ALLOWED = 0x02000000;

// Closes a handle. FALSE with ERROR_INVALID_HANDLE for a handle that is not
// open; TRUE, doing nothing, for the pseudo-handles.
BOOL CloseHandle(HANDLE hObject);

// Makes a new handle to the object of hSourceHandle. Only the current process
// is supported as source and target (ERROR_INVALID_PARAMETER otherwise).
// The pseudo-handle of the current thread becomes a real handle to the
// thread, signalled when the thread has ended. bInheritHandle is ignored:
// no handle is ever inherited by a child process.
BOOL DuplicateHandle(HANDLE hSourceProcessHandle, HANDLE hSourceHandle, HANDLE hTargetProcessHandle,
                     LPHANDLE lpTargetHandle, DWORD dwDesiredAccess, BOOL bInheritHandle,
                     DWORD dwOptions);

// Pseudo-handles: they stand for the calling process or thread and are not
// entries of the handle table.
HANDLE GetCurrentProcess();
HANDLE GetCurrentThread();
DWORD GetCurrentProcessId();
DWORD GetCurrentThreadId();
