// NT event log, written to syslog.
//
// Each ReportEvent is one RFC 5424 datagram to the system log socket
// (/dev/log; the setting VLT_EVENTLOG_SOCKET names another, read when the
// source is registered):
//
//   <PRI>1 TIMESTAMP HOSTNAME SOURCE PID - [event@32473 type="4" id="1000"
//       category="3" string1="..." string2="..." data="0A1B"] STRINGS
//
// - PRI is the facility user (1) times 8 plus the severity of the event
//   type: error 3, warning 4, information and success 6, audit success 5,
//   audit failure 4. The type itself is kept in `type`.
// - TIMESTAMP is UTC with microseconds; HOSTNAME the machine's name; SOURCE
//   the event source's name, each character outside printable ASCII and
//   beyond the 48th replaced by '_' or dropped (syslog's APP-NAME rules).
// - The structured data holds the event type, the event id (unsigned
//   decimal), the category, every insertion string in UTF-8 with ", \ and ]
//   escaped by a backslash, and the raw data in hexadecimal when there is
//   any. 32473 is the enterprise number that RFC 5612 sets aside for
//   documentation: this private format is not registered anywhere.
// - The message text is the insertion strings joined by one blank, preceded
//   by a UTF-8 byte order mark when it is not plain ASCII; no strings, no
//   text.
//
// Where no system log is behind the socket's path (no socket there, or
// nobody receiving), the entry is kept in the event-log file of
// vlt/eventlogfile.h instead, and the process says once on standard error
// where its entries go.
//
// There is no message file: a reader sees the insertion strings, as the
// Event Viewer shows an event whose source has no message table.
#pragma once

#include "vlt/security.h"
#include "vlt/types.h"

inline constexpr WORD EVENTLOG_SUCCESS = 0x0000;
inline constexpr WORD EVENTLOG_ERROR_TYPE = 0x0001;
inline constexpr WORD EVENTLOG_WARNING_TYPE = 0x0002;
inline constexpr WORD EVENTLOG_INFORMATION_TYPE = 0x0004;
inline constexpr WORD EVENTLOG_AUDIT_SUCCESS = 0x0008;
inline constexpr WORD EVENTLOG_AUDIT_FAILURE = 0x0010;

// Opens a handle for the event source lpSourceName on the local machine
// (lpUNCServerName null or empty; a remote server fails with
// ERROR_NOT_SUPPORTED). As on Windows, the source need not be registered in
// the registry. Null with ERROR_INVALID_PARAMETER for a null or empty name,
// or with the error of the socket that could not be made. The log socket is
// not contacted yet: an entry that cannot be delivered fails its ReportEvent.
HANDLE RegisterEventSourceA(LPCSTR lpUNCServerName, LPCSTR lpSourceName);
HANDLE RegisterEventSourceW(LPCWSTR lpUNCServerName, LPCWSTR lpSourceName);

// Closes a handle of RegisterEventSource; FALSE with ERROR_INVALID_HANDLE
// for any other value. Not a kernel handle: CloseHandle does not take it.
BOOL DeregisterEventSource(HANDLE hEventLog);

// Writes one entry, sent before the call returns; safe to call from several
// threads on one handle. lpUserSid is not recorded (no user identity is
// kept). The ANSI form converts its strings from the ANSI code page. FALSE
// with the last error:
//   ERROR_INVALID_HANDLE     hEventLog is not an open event source;
//   ERROR_INVALID_PARAMETER  an event type outside the six above, strings
//                            counted but missing (a null array or entry),
//                            raw data counted but missing, or an entry
//                            larger than 65,536 bytes as a datagram;
//   the error of the send    nothing receives at the socket
//                            (ERROR_FILE_NOT_FOUND when there is no such
//                            socket), or the receiver left its queue full
//                            for a second (ERROR_BUSY).
BOOL ReportEventA(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID lpUserSid,
                  WORD wNumStrings, DWORD dwDataSize, LPCSTR* lpStrings, LPVOID lpRawData);
BOOL ReportEventW(HANDLE hEventLog, WORD wType, WORD wCategory, DWORD dwEventID, PSID lpUserSid,
                  WORD wNumStrings, DWORD dwDataSize, LPCWSTR* lpStrings, LPVOID lpRawData);
