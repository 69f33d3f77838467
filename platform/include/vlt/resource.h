// String resources: each program and library declares its string table in
// code, and LoadString finds it by module handle.
//
//   namespace {
//   constexpr vlt::StringResource kStrings[] = {
//       {IDS_SERVICENAME, u"Torvik And Skerra"},
//       {IDS_DISPLAYNAME, u"Torvik And Skerra"},
//   };
//   const vlt::StringTable g_strings(kStrings);
//   }  // namespace
//
// The table belongs to the module that holds the entries (the program, or
// the shared library they are compiled into): LoadString with that module's
// handle, or with a null handle in the program, finds them. A module may
// declare several tables; string ids must be unique within a module (the
// first table registered wins otherwise).
#pragma once

#include <span>

#include "vlt/text.h"
#include "vlt/types.h"

namespace vlt {

struct StringResource {
  UINT uID;
  const WCHAR* pszText;  // NUL-terminated
};

class StringTable {
 public:
  // Registers ENTRIES, which must have static storage duration (an array at
  // namespace scope), for the module that holds them. A table whose entries
  // lie in no module (on the stack or the heap) registers nothing.
  explicit StringTable(std::span<const StringResource> entries);
  ~StringTable();  // unregisters, for a library that is unloaded
  StringTable(const StringTable&) = delete;
  StringTable& operator=(const StringTable&) = delete;

  // The module the table belongs to: the hInstance to load from.
  HMODULE module() const { return module_; }

 private:
  HMODULE module_;
};

}  // namespace vlt

// Loads string uID of hInstance (null: the program) into lpBuffer: at most
// cchBufferMax - 1 characters and a terminator; returns the characters
// copied. cchBufferMax 0 stores in *(LPCWSTR*)lpBuffer a read-only pointer
// to the string itself (terminated here; use the returned length) and
// returns its length. A missing or empty string gives 0: with
// ERROR_RESOURCE_NAME_NOT_FOUND, or ERROR_RESOURCE_DATA_NOT_FOUND when the
// module has no string table (or is no module); the buffer then holds the
// empty string when cchBufferMax is 1 or more. A null lpBuffer or a negative
// cchBufferMax: 0 with ERROR_INVALID_PARAMETER.
int LoadStringW(HINSTANCE hInstance, UINT uID, LPWSTR lpBuffer, int cchBufferMax);

// The same string converted to the ANSI code page (UTF-8): at most
// cchBufferMax - 1 bytes, cut at a character boundary, and a terminator;
// returns the bytes copied. cchBufferMax 0 is ERROR_INVALID_PARAMETER here.
int LoadStringA(HINSTANCE hInstance, UINT uID, LPSTR lpBuffer, int cchBufferMax);

namespace vlt {

// LoadStringA's text handed on a character at a time, pieces.limit bytes at
// most, without a terminator; returns the bytes handed on (0 for a missing
// string). For a destination only the caller may write to (see
// FormatInPieces).
int LoadStringAInPieces(HINSTANCE hInstance, UINT uID, const TextPieces<char>& pieces);

}  // namespace vlt
