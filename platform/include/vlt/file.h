// Files and file mappings.
//
// File handles and mapping handles are kernel handles (vlt/handle.h):
// CloseHandle closes them, and no handle or descriptor is ever inherited by
// a child process. Every call may be made from any thread; calls on one
// handle share its file pointer, as on Windows.
//
// Paths: a backslash is a path separator here, like the slash, because the
// system's code joins directories and file names with one ("dir\QNIPC.qnd"
// is dir/QNIPC.qnd). A path that begins with "\\.\pipe\" names a named
// pipe (vlt/pipe.h says what these calls do with it). A path on drive C:
// lies under the machine root (vlt/drivepath.h); other drive letters, UNC
// names and other device names are not understood: a path is an absolute or
// relative POSIX path after that replacement. ANSI paths are UTF-8; a UTF-16
// path that is not valid UTF-16 fails with ERROR_NO_UNICODE_TRANSLATION.
//
// Security: a file created with a security descriptor gets mode 0666
// whatever the umask (see vlt/security.h); one created with default security
// (no attributes, or no descriptor in them) gets 0666 less the umask. An
// existing file keeps its mode.
//
// Share modes are accepted and not enforced: POSIX has no mandatory sharing,
// so an open never fails with ERROR_SHARING_VIOLATION, and a file that
// others have open may be deleted (as if everyone passed FILE_SHARE_DELETE).
//
// Failure injection (vlt/testhooks.h): the names this area checks, each once
// per call, just before the system call:
//   "open"       CreateFileA/W
//   "fstat"      GetFileSize, CreateFileMappingA/W (the file's size)
//   "ftruncate"  SetEndOfFile (growing and cutting alike)
//   "read"       ReadFile
//   "write"      WriteFile
//   "mmap"       MapViewOfFile
//   "msync"      FlushViewOfFile
//   "munmap"     UnmapViewOfFile
#pragma once

#include "vlt/handle.h"
#include "vlt/security.h"
#include "vlt/types.h"

struct OVERLAPPED;  // overlapped I/O is not supported: pass null
using LPOVERLAPPED = OVERLAPPED*;

inline constexpr DWORD FILE_SHARE_READ = 0x00000001;
inline constexpr DWORD FILE_SHARE_WRITE = 0x00000002;
inline constexpr DWORD FILE_SHARE_DELETE = 0x00000004;

inline constexpr DWORD CREATE_NEW = 1;
inline constexpr DWORD CREATE_ALWAYS = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD OPEN_ALWAYS = 4;
inline constexpr DWORD TRUNCATE_EXISTING = 5;

inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x00000080;
inline constexpr DWORD FILE_FLAG_RANDOM_ACCESS = 0x10000000;
inline constexpr DWORD FILE_FLAG_OPEN_REPARSE_POINT = 0x00200000;

inline constexpr DWORD FILE_BEGIN = 0;
inline constexpr DWORD FILE_CURRENT = 1;
inline constexpr DWORD FILE_END = 2;

inline constexpr DWORD INVALID_SET_FILE_POINTER = 0xFFFFFFFF;
inline constexpr DWORD INVALID_FILE_SIZE = 0xFFFFFFFF;

// ---------------------------------------------------------------------------
// Files.

// Opens or creates a file. Returns INVALID_HANDLE_VALUE with the last error
// on failure.
//   dwDesiredAccess: GENERIC_READ, GENERIC_WRITE or both; anything else
//     (0 included) fails with ERROR_INVALID_PARAMETER. ReadFile needs
//     GENERIC_READ; WriteFile, SetEndOfFile and FlushFileBuffers need
//     GENERIC_WRITE (ERROR_ACCESS_DENIED otherwise).
//   dwShareMode: any combination of the FILE_SHARE_* bits (not enforced,
//     above); other bits: ERROR_INVALID_PARAMETER.
//   lpSecurityAttributes: validated (vlt/security.h); null is default
//     security.
//   dwCreationDisposition, and the last error on success:
//     CREATE_NEW         creates; ERROR_FILE_EXISTS when the file is there.
//     CREATE_ALWAYS      creates, or empties the file that is there: then
//                        ERROR_ALREADY_EXISTS, else 0.
//     OPEN_EXISTING      opens; ERROR_FILE_NOT_FOUND when it is not there.
//     OPEN_ALWAYS        opens the file that is there (ERROR_ALREADY_EXISTS),
//                        else creates it (0).
//     TRUNCATE_EXISTING  opens and empties; needs GENERIC_WRITE
//                        (ERROR_INVALID_PARAMETER otherwise);
//                        ERROR_FILE_NOT_FOUND when it is not there.
//     The other dispositions end with last error 0. A missing directory
//     gives ERROR_PATH_NOT_FOUND. Only a regular file opens, as on Windows,
//     where a path names a file or a directory: a directory, FIFO, socket
//     or device gives ERROR_ACCESS_DENIED, and the open never waits (for a
//     FIFO's other end).
//   dwFlagsAndAttributes: 0, FILE_ATTRIBUTE_NORMAL, FILE_FLAG_RANDOM_ACCESS
//     (a read-ahead hint to the system), FILE_FLAG_OPEN_REPARSE_POINT, or
//     any of them together; anything else fails with
//     ERROR_INVALID_PARAMETER. FILE_FLAG_OPEN_REPARSE_POINT follows no
//     symbolic link in the last part of the path: where Windows would open
//     the link itself, a link there gives ERROR_ACCESS_DENIED (a link cannot
//     be read or mapped as a file here).
//   hTemplateFile: must be null (ERROR_INVALID_PARAMETER otherwise).
HANDLE CreateFileA(LPCSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);
HANDLE CreateFileW(LPCWSTR lpFileName, DWORD dwDesiredAccess, DWORD dwShareMode,
                   LPSECURITY_ATTRIBUTES lpSecurityAttributes, DWORD dwCreationDisposition,
                   DWORD dwFlagsAndAttributes, HANDLE hTemplateFile);

// Reads up to nNumberOfBytesToRead bytes at the file pointer and moves it on.
// At the end of the file: TRUE with 0 bytes read. lpOverlapped must be null
// (ERROR_INVALID_PARAMETER); lpNumberOfBytesRead may be null.
BOOL ReadFile(HANDLE hFile, LPVOID lpBuffer, DWORD nNumberOfBytesToRead,
              LPDWORD lpNumberOfBytesRead, LPOVERLAPPED lpOverlapped);

// Writes all nNumberOfBytesToWrite bytes at the file pointer and moves it on.
// On failure *lpNumberOfBytesWritten holds what was written before it.
// lpOverlapped must be null; lpNumberOfBytesWritten may be null.
BOOL WriteFile(HANDLE hFile, LPCVOID lpBuffer, DWORD nNumberOfBytesToWrite,
               LPDWORD lpNumberOfBytesWritten, LPOVERLAPPED lpOverlapped);

// Waits until the file's data and metadata are on the disk (fsync).
BOOL FlushFileBuffers(HANDLE hFile);

// The low 32 bits of the file's size, the high ones in *lpFileSizeHigh when
// it is not null. Failure: INVALID_FILE_SIZE with the last error; on success
// the last error is 0, so a size whose low part is 0xFFFFFFFF can be told
// apart.
DWORD GetFileSize(HANDLE hFile, LPDWORD lpFileSizeHigh);

// Moves the file pointer by a distance from FILE_BEGIN, FILE_CURRENT or
// FILE_END (other methods: ERROR_INVALID_PARAMETER) and returns the low 32
// bits of the new position. With lpDistanceToMoveHigh null the distance is
// the signed 32-bit lDistanceToMove and the new position must fit in 32 bits
// (ERROR_INVALID_PARAMETER otherwise); else the distance is the signed 64-bit
// value of both parts and *lpDistanceToMoveHigh receives the new high part.
// A position before the start fails with ERROR_NEGATIVE_SEEK; beyond the end
// is allowed. Failure: INVALID_SET_FILE_POINTER with the last error, the
// pointer unchanged; on success the last error is 0.
DWORD SetFilePointer(HANDLE hFile, LONG lDistanceToMove, PLONG lpDistanceToMoveHigh,
                     DWORD dwMoveMethod);

// Makes the file pointer the end of the file, cutting or growing it (new
// bytes read as zeros). Growing allocates the new blocks, as Windows does, so
// a full file system fails here (ERROR_DISK_FULL) and not at a later write
// through a mapped view. Cutting a file below the end of a mapped view makes
// access to the view past the new end fault, where Windows refuses the cut.
BOOL SetEndOfFile(HANDLE hFile);

// Deletes a file: ERROR_FILE_NOT_FOUND when it is not there,
// ERROR_PATH_NOT_FOUND when its directory is not, ERROR_ACCESS_DENIED for a
// directory.
BOOL DeleteFileA(LPCSTR lpFileName);
BOOL DeleteFileW(LPCWSTR lpFileName);

// The temporary directory, ending with a separator: TMPDIR, or /tmp when it
// is unset or empty ("/tmp/"). Like GetCurrentDirectory below.
DWORD GetTempPathA(DWORD nBufferLength, LPSTR lpBuffer);
DWORD GetTempPathW(DWORD nBufferLength, LPWSTR lpBuffer);

// The process's current directory. Sizes count characters (bytes, or UTF-16
// units). When the text and its terminator fit in nBufferLength, copies them
// and returns the length without the terminator; otherwise leaves the buffer
// alone and returns the size needed, terminator included (lpBuffer may be
// null when nBufferLength is 0). 0 with the last error on failure.
DWORD GetCurrentDirectoryA(DWORD nBufferLength, LPSTR lpBuffer);
DWORD GetCurrentDirectoryW(DWORD nBufferLength, LPWSTR lpBuffer);

// ---------------------------------------------------------------------------
// File mappings. A view is the file's own pages, mapped shared: every process
// that maps the file sees every write at once, before any flush. A view
// stays valid after its mapping and file handles are closed, until
// UnmapViewOfFile or the end of the process.

inline constexpr DWORD PAGE_READONLY = 0x02;
inline constexpr DWORD PAGE_READWRITE = 0x04;

inline constexpr DWORD FILE_MAP_WRITE = 0x0002;
inline constexpr DWORD FILE_MAP_READ = 0x0004;
inline constexpr DWORD FILE_MAP_ALL_ACCESS = 0x000F001F;

// A mapping of the whole file hFile as it is now: dwMaximumSizeHigh and
// dwMaximumSizeLow must be 0 (ERROR_INVALID_PARAMETER otherwise), and a file
// of size 0 fails with ERROR_FILE_INVALID. flProtect: PAGE_READWRITE (the
// file opened with GENERIC_READ and GENERIC_WRITE) or PAGE_READONLY
// (GENERIC_READ); a file opened without that access: ERROR_ACCESS_DENIED;
// other values: ERROR_INVALID_PARAMETER. lpSecurityAttributes is validated
// (vlt/security.h). lpName may be null or any name; it is not recorded,
// since processes share a mapping by mapping the same file: every call makes
// a new mapping and none sets ERROR_ALREADY_EXISTS (the last error is 0 on
// success). Returns null with the last error on failure.
HANDLE CreateFileMappingA(HANDLE hFile, LPSECURITY_ATTRIBUTES lpFileMappingAttributes,
                          DWORD flProtect, DWORD dwMaximumSizeHigh, DWORD dwMaximumSizeLow,
                          LPCSTR lpName);
HANDLE CreateFileMappingW(HANDLE hFile, LPSECURITY_ATTRIBUTES lpFileMappingAttributes,
                          DWORD flProtect, DWORD dwMaximumSizeHigh, DWORD dwMaximumSizeLow,
                          LPCWSTR lpName);

// Maps a view of the mapping from its start. dwDesiredAccess: FILE_MAP_READ,
// FILE_MAP_WRITE (read and write), both, or FILE_MAP_ALL_ACCESS; other
// values: ERROR_INVALID_PARAMETER; writing to a PAGE_READONLY mapping:
// ERROR_ACCESS_DENIED. The offset must be 0 (ERROR_INVALID_PARAMETER);
// dwNumberOfBytesToMap 0 maps the whole mapping, more than its size fails
// with ERROR_ACCESS_DENIED. Returns null with the last error on failure.
LPVOID MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess, DWORD dwFileOffsetHigh,
                     DWORD dwFileOffsetLow, SIZE_T dwNumberOfBytesToMap);

// Hands the dirty pages of a range of a view (0 bytes: to the end of the
// view) to the system's write-back and returns without waiting for the disk,
// as on Windows; FlushFileBuffers waits. An address in no view:
// ERROR_INVALID_ADDRESS.
BOOL FlushViewOfFile(LPCVOID lpBaseAddress, SIZE_T dwNumberOfBytesToFlush);

// Unmaps the view that MapViewOfFile returned at lpBaseAddress; any other
// address: ERROR_INVALID_ADDRESS.
BOOL UnmapViewOfFile(LPCVOID lpBaseAddress);
