// Named pipes "\\.\pipe\name": the inbound byte pipe of one instance that a
// server reads and one client at a time writes.
//
// Names: "\\.\pipe\" (any case) and then the pipe's own name, which is
// compared without regard to case, as on Windows. The name may have parts
// separated by backslashes, as "\\.\pipe\App\Feed" (a slash is read as a
// backslash, as Windows reads it), but it is a name, never a path: it stays
// one pipe of the machine root's pipe directory, and a name with an empty
// part, or a part "." or "..", fails with ERROR_INVALID_NAME. A name too long
// to be kept under the machine root (more than 80 bytes once every character
// but letters, digits, '-', '_' and a '.' not first is escaped as three)
// fails with ERROR_FILENAME_EXCED_RANGE. Another prefix is no pipe name
// (ERROR_INVALID_NAME).
//
// Pipes are machine-wide: a client of any process of any account opens the
// pipe by its name with CreateFile (vlt/file.h) for GENERIC_WRITE and
// writes to it with WriteFile; the server reads with ReadFile. CloseHandle
// closes either end. No handle of a pipe is inherited by a child.
//
// Who may connect is decided by the server's security attributes: with
// default security (none given, or no descriptor) only the creator's account
// (and root); a null DACL, or a DACL that allows GENERIC_WRITE, GENERIC_ALL
// or FILE_WRITE_DATA to Everyone (S-1-1-0) or to the authenticated users
// (S-1-5-11), lets every account connect. Other entries of a DACL widen
// nothing. A second instance of a live pipe can be made by nobody: the
// creator's account gets ERROR_PIPE_BUSY (its one instance is taken), any
// other account ERROR_ACCESS_DENIED.
#pragma once

#include "vlt/file.h"
#include "vlt/handle.h"
#include "vlt/security.h"
#include "vlt/types.h"

inline constexpr DWORD PIPE_ACCESS_INBOUND = 0x00000001;
inline constexpr DWORD PIPE_ACCESS_OUTBOUND = 0x00000002;
inline constexpr DWORD PIPE_ACCESS_DUPLEX = 0x00000003;

inline constexpr DWORD PIPE_TYPE_BYTE = 0x00000000;
inline constexpr DWORD PIPE_TYPE_MESSAGE = 0x00000004;
inline constexpr DWORD PIPE_READMODE_BYTE = 0x00000000;
inline constexpr DWORD PIPE_READMODE_MESSAGE = 0x00000002;
inline constexpr DWORD PIPE_WAIT = 0x00000000;
inline constexpr DWORD PIPE_NOWAIT = 0x00000001;

inline constexpr DWORD PIPE_UNLIMITED_INSTANCES = 255;

inline constexpr DWORD NMPWAIT_USE_DEFAULT_WAIT = 0x00000000;
inline constexpr DWORD NMPWAIT_WAIT_FOREVER = 0xFFFFFFFF;

// The access right to write a pipe's (or a file's) data.
inline constexpr DWORD FILE_WRITE_DATA = 0x0002;

// Creates the one instance of a pipe. Returns INVALID_HANDLE_VALUE with the
// last error on failure:
//   dwOpenMode: PIPE_ACCESS_INBOUND (the only direction here); any other
//     value ERROR_INVALID_PARAMETER.
//   dwPipeMode: PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, which is 0;
//     anything else ERROR_INVALID_PARAMETER.
//   nMaxInstances: 1 (else ERROR_INVALID_PARAMETER).
//   nOutBufferSize, nInBufferSize: advisory, as on Windows; the system sizes
//     the socket's buffers.
//   nDefaultTimeOut: what WaitNamedPipe with NMPWAIT_USE_DEFAULT_WAIT waits
//     for, in ms; 0 is 50 ms.
//   lpSecurityAttributes: validated (vlt/security.h); decides who may
//     connect (above).
// Further errors: the name's (above), ERROR_PIPE_BUSY or ERROR_ACCESS_DENIED
// when the pipe exists (above), the system's for a machine root it cannot
// write. The new instance is listening at once: a client may connect before
// ConnectNamedPipe.
HANDLE CreateNamedPipeA(LPCSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances,
                        DWORD nOutBufferSize, DWORD nInBufferSize, DWORD nDefaultTimeOut,
                        LPSECURITY_ATTRIBUTES lpSecurityAttributes);
HANDLE CreateNamedPipeW(LPCWSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances,
                        DWORD nOutBufferSize, DWORD nInBufferSize, DWORD nDefaultTimeOut,
                        LPSECURITY_ATTRIBUTES lpSecurityAttributes);

// Server: waits until a client has connected. TRUE when one did during the
// call; FALSE with ERROR_PIPE_CONNECTED when one had connected already (after
// the creation or since DisconnectNamedPipe and before this call), which
// counts as connected. FALSE with ERROR_OPERATION_ABORTED when CancelIoEx
// ended the wait, ERROR_INVALID_HANDLE for a handle that is no server end.
// lpOverlapped must be null (ERROR_INVALID_PARAMETER).
BOOL ConnectNamedPipe(HANDLE hNamedPipe, LPOVERLAPPED lpOverlapped);

// Server: closes the client's end, whatever it has not yet read is dropped,
// and the instance takes no client until the next ConnectNamedPipe (clients
// meanwhile get ERROR_PIPE_BUSY). TRUE also when no client was connected.
BOOL DisconnectNamedPipe(HANDLE hNamedPipe);

// Server: what the client has written and the server not yet read, without
// waiting and without taking it: up to nBufferSize bytes copied into lpBuffer
// (*lpBytesRead), and the count of all of them (*lpTotalBytesAvail); each
// pointer may be null. With no client connected the counts are 0; a client
// that has closed leaves what it wrote and the server has not read counted
// (until DisconnectNamedPipe drops it). *lpBytesLeftThisMessage is 0: pipes
// here are byte pipes.
// ERROR_INVALID_HANDLE for a handle that is no server end.
BOOL PeekNamedPipe(HANDLE hNamedPipe, LPVOID lpBuffer, DWORD nBufferSize, LPDWORD lpBytesRead,
                   LPDWORD lpTotalBytesAvail, LPDWORD lpBytesLeftThisMessage);

// Client: waits until the pipe's instance takes a client (it is listening),
// at most nTimeOut ms (NMPWAIT_USE_DEFAULT_WAIT: the server's default
// time-out; NMPWAIT_WAIT_FOREVER: no limit). TRUE when it does; another
// client may still take it first, so CreateFile can then fail with
// ERROR_PIPE_BUSY, as on Windows. FALSE with ERROR_SEM_TIMEOUT when the time
// passed, ERROR_FILE_NOT_FOUND when there is no such pipe (or it went away
// during the wait), and the name's errors.
BOOL WaitNamedPipeA(LPCSTR lpNamedPipeName, DWORD nTimeOut);
BOOL WaitNamedPipeW(LPCWSTR lpNamedPipeName, DWORD nTimeOut);

// Ends the waits of ConnectNamedPipe and the reads of ReadFile on the server
// end hPipe that other threads are making: they fail with
// ERROR_OPERATION_ABORTED (a ConnectNamedPipe that finds a client there
// already waits for nothing and answers ERROR_PIPE_CONNECTED). Where Windows cancels only calls in
// progress (and fails with ERROR_NOT_FOUND when there is none), here a cancel that finds no call in
// progress fails the next such call on the handle instead, so that a thread told to stop just
// before it starts a wait cannot miss it. lpOverlapped must be null (ERROR_INVALID_PARAMETER); a
// handle that is no server end: ERROR_INVALID_HANDLE.
BOOL CancelIoEx(HANDLE hFile, LPOVERLAPPED lpOverlapped);

// What CreateFile, ReadFile and WriteFile do with pipes:
//   CreateFile of a pipe name opens the client end: dwDesiredAccess must be
//     GENERIC_WRITE (GENERIC_READ: ERROR_ACCESS_DENIED, the pipe is
//     inbound), dwCreationDisposition OPEN_EXISTING (else
//     ERROR_INVALID_PARAMETER); share mode and flags are ignored. Fails with
//     ERROR_PIPE_BUSY while the instance has a client or is not listening,
//     ERROR_FILE_NOT_FOUND when there is no such pipe, ERROR_ACCESS_DENIED
//     when the server's security does not let this account connect.
//   ReadFile on the server end returns as soon as some data is there, at
//     most nNumberOfBytesToRead bytes; FALSE with ERROR_BROKEN_PIPE when the
//     client has closed and everything it wrote is read,
//     ERROR_PIPE_LISTENING when no client has connected yet,
//     ERROR_PIPE_NOT_CONNECTED after DisconnectNamedPipe,
//     ERROR_OPERATION_ABORTED after CancelIoEx. On the client end:
//     ERROR_ACCESS_DENIED.
//   WriteFile on the client end writes all bytes, waiting while the pipe is
//     full; FALSE with ERROR_NO_DATA when the server has closed its end or
//     disconnected the client. On the server end: ERROR_ACCESS_DENIED.
