// Message tables and FormatMessage; message modules loaded as data files;
// LocalAlloc and LocalFree for the buffers FormatMessage allocates.
//
// Three sources of message texts:
// - The system's: the texts of the Win32 codes the platform produces
//   (vlt/error.h), in English, each ending in "\r\n" as on Windows.
// - A module's table declared in code, like a string table:
//
//     constexpr vlt::MessageResource kMessages[] = {
//         {0xC0000066, u"The mutex of %1 cannot be created.\r\n"},
//     };
//     const vlt::MessageTable g_messages(kMessages);
//
//   Each text is the message as a message table stores it: lines end in
//   "\r\n" and the escapes below are still in it. Its language is English
//   (United States).
// - A message module file loaded with LoadLibraryExA(path, NULL,
//   LOAD_LIBRARY_AS_DATAFILE). The file is the message compiler's source text
//   (.mc), of which this subset is read; nothing in it is run:
//
//     ; a comment line (outside message texts)
//     SeverityNames=(Success=0x0 Informational=0x1 Warning=0x2 Error=0x3)
//     FacilityNames=(System=0x0FF Application=0xFFF)
//     LanguageNames=(English=0x409:MSG00409)
//     MessageIdTypedef=DWORD              (accepted and ignored, as OutputBase)
//
//     MessageId=0x65
//     Severity=Error
//     Facility=System
//     SymbolicName=QN_MUTEX_FAILED        (ignored)
//     Language=English
//     The mutex of %1 cannot be created.
//     .
//
//   The text is UTF-8 (a leading byte-order mark is skipped), lines end in LF
//   or CRLF. Keywords are case-insensitive; blanks around "=" are allowed; a
//   name list in parentheses may span lines, each item name=number[:symbol]
//   and replacing the defaults shown above (LanguageNames adds to English).
//   Numbers are decimal or 0x-hexadecimal. A message begins with MessageId:
//   a number, +n (the previous number plus n) or nothing (the previous number
//   plus one; the previous number before the first message is 0). Severity
//   and Facility default to the previous message's, at first 0 (Success, no
//   facility). Each Language block's text runs to a line holding only "."
//   and is stored with "\r\n" after each line. The message id is
//   severity << 30 | facility << 16 | number. Anything else (an unknown
//   keyword or name, a number out of range, a text without its ".", a
//   message without text, an id given twice for one language) makes
//   LoadLibraryExA fail with ERROR_BAD_FORMAT; the file name, line and reason
//   go to the debug output (vlt/debug.h).
//
// Every call may be made from any thread.
#pragma once

#include <cstdarg>
#include <span>

#include "vlt/types.h"

inline constexpr DWORD FORMAT_MESSAGE_ALLOCATE_BUFFER = 0x00000100;
inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x00000200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_STRING = 0x00000400;
inline constexpr DWORD FORMAT_MESSAGE_FROM_HMODULE = 0x00000800;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x00001000;
inline constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x00002000;
inline constexpr DWORD FORMAT_MESSAGE_MAX_WIDTH_MASK = 0x000000FF;

// Language ids.
inline constexpr WORD LANG_NEUTRAL = 0x00;
inline constexpr WORD LANG_ENGLISH = 0x09;
inline constexpr WORD SUBLANG_NEUTRAL = 0x00;
inline constexpr WORD SUBLANG_DEFAULT = 0x01;
inline constexpr WORD SUBLANG_SYS_DEFAULT = 0x02;
inline constexpr WORD SUBLANG_ENGLISH_US = 0x01;
inline constexpr WORD MAKELANGID(WORD p, WORD s) { return static_cast<WORD>((s << 10) | p); }
inline constexpr WORD PRIMARYLANGID(WORD lgid) { return static_cast<WORD>(lgid & 0x3FF); }
inline constexpr WORD SUBLANGID(WORD lgid) { return static_cast<WORD>(lgid >> 10); }

// Formats message dwMessageId.
//
// Source: FORMAT_MESSAGE_FROM_HMODULE searches the module lpSource (null:
// the program), FORMAT_MESSAGE_FROM_SYSTEM the system's texts; with both,
// the module first. FORMAT_MESSAGE_FROM_STRING is not supported
// (ERROR_INVALID_PARAMETER, as for neither source). No such message: 0 with
// ERROR_MR_MID_NOT_FOUND; a module without a message table:
// ERROR_RESOURCE_TYPE_NOT_FOUND.
//
// Language: dwLanguageId 0, or LANG_NEUTRAL with any sublanguage (the user's
// or the system's default), takes the message's English (United States) text
// when it has one, else its first; any other id must be one of the message's
// languages exactly (else ERROR_RESOURCE_LANG_NOT_FOUND).
//
// Escapes in the text: %1 to %99 insert an argument, as a string by default
// or as %n!fmt! says (a printf conversion of vlt/text.h for one argument;
// floating-point conversions and * are not supported:
// ERROR_INVALID_PARAMETER); %0 ends the message there; %n is a hard line
// break ("\r\n"), %r a carriage return, %t a tab; any other character after
// % stands for itself (%% %. %! and "% "). With FORMAT_MESSAGE_IGNORE_INSERTS
// the inserts are copied as they stand and Arguments is not used.
//
// Arguments: with FORMAT_MESSAGE_ARGUMENT_ARRAY, (va_list*) of an array of
// DWORD_PTR values, insert %n taking element n - 1; otherwise a va_list of
// which the values up to the highest insert are read as DWORD_PTR, as 64-bit
// Windows reads them. String inserts are const char* in the A form and
// const WCHAR* in the W form (a null one prints "(null)"). The caller must
// supply every insert the text uses; a text with inserts and null Arguments
// fails with ERROR_INVALID_PARAMETER.
//
// Lines: the low byte of dwFlags 0 keeps the text's own line breaks. Any
// other value turns each of the text's own line breaks into a blank (a text
// ending in "\r\n" then ends in a blank) and keeps only the hard breaks;
// FORMAT_MESSAGE_MAX_WIDTH_MASK breaks nothing more, a width of 1 to 254
// breaks each line at its last blank within that many characters (the blanks
// at a break are dropped; a word longer than the width stands alone on its
// line, unbroken). Characters are UTF-16 code units in both forms.
//
// Output: the result is the length of the text without its terminator, or 0
// on failure. Without FORMAT_MESSAGE_ALLOCATE_BUFFER the text and its
// terminator must fit in nSize characters (else ERROR_INSUFFICIENT_BUFFER);
// with it, lpBuffer is really an LPSTR* / LPWSTR* that receives a buffer of
// at least nSize characters from LocalAlloc, to be freed with LocalFree. The
// A form converts the formatted text to the ANSI code page (UTF-8) and
// counts bytes.
DWORD FormatMessageA(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                     LPSTR lpBuffer, DWORD nSize, va_list* Arguments);
DWORD FormatMessageW(DWORD dwFlags, LPCVOID lpSource, DWORD dwMessageId, DWORD dwLanguageId,
                     LPWSTR lpBuffer, DWORD nSize, va_list* Arguments);

// ---------------------------------------------------------------------------
// Message modules as data files.
inline constexpr DWORD DONT_RESOLVE_DLL_REFERENCES = 0x00000001;
inline constexpr DWORD LOAD_LIBRARY_AS_DATAFILE = 0x00000002;
inline constexpr DWORD LOAD_LIBRARY_AS_IMAGE_RESOURCE = 0x00000020;
inline constexpr DWORD LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE = 0x00000040;

// Loads the message module file lpLibFileName (format above) when dwFlags
// holds LOAD_LIBRARY_AS_DATAFILE, LOAD_LIBRARY_AS_DATAFILE_EXCLUSIVE or
// LOAD_LIBRARY_AS_IMAGE_RESOURCE; the file is read whole and closed again.
// Loading code is not supported (ERROR_NOT_SUPPORTED); hFile must be null
// (ERROR_INVALID_PARAMETER). A missing file: ERROR_MOD_NOT_FOUND; a file that
// cannot be read: the error of the read; a bad file: ERROR_BAD_FORMAT. The
// handle serves FormatMessage and is released with FreeLibrary; it is no
// module for GetModuleFileName or LoadString (no string table).
HMODULE LoadLibraryExA(LPCSTR lpLibFileName, HANDLE hFile, DWORD dwFlags);

// Releases a module of LoadLibraryExA. Any other handle: FALSE with
// ERROR_INVALID_HANDLE.
BOOL FreeLibrary(HMODULE hLibModule);

// ---------------------------------------------------------------------------
// Local memory: fixed blocks only (the handle is the pointer).
inline constexpr UINT LMEM_FIXED = 0x0000;
inline constexpr UINT LMEM_ZEROINIT = 0x0040;
inline constexpr UINT LPTR = LMEM_FIXED | LMEM_ZEROINIT;

// Allocates uBytes (at least one byte is allocated for 0). Flags other than
// LMEM_ZEROINIT: NULL with ERROR_INVALID_PARAMETER; no memory: NULL with
// ERROR_NOT_ENOUGH_MEMORY.
HLOCAL LocalAlloc(UINT uFlags, SIZE_T uBytes);
// Frees a block of LocalAlloc (NULL does nothing); returns NULL.
HLOCAL LocalFree(HLOCAL hMem);

namespace vlt {

struct MessageResource {
  DWORD dwMessageId;
  const WCHAR* pszText;  // NUL-terminated, as a message table stores it
};

// Registers a message table for the module that holds its entries; the
// rules of vlt::StringTable (vlt/resource.h) apply.
class MessageTable {
 public:
  explicit MessageTable(std::span<const MessageResource> entries);
  ~MessageTable();
  MessageTable(const MessageTable&) = delete;
  MessageTable& operator=(const MessageTable&) = delete;

  HMODULE module() const { return module_; }

 private:
  HMODULE module_;
};

}  // namespace vlt
