// The .reg file format (REGEDIT5, "Windows Registry Editor Version 5.00"):
// parsing, writing, and moving a file's contents into and out of the
// registry.
//
// Accepted input: UTF-16LE with a byte-order mark, or UTF-8 with or without
// one; lines ending in CRLF or LF. After the header line come key lines
// ("[HKEY_LOCAL_MACHINE\path]", "[-path]" to delete a key tree), value lines
// ('@' or a quoted name, '=', then a quoted string, dword:XXXXXXXX, hex:...,
// hex(N):..., or '-' to delete the value), blank lines and ';' comments.
// Quoted texts escape '\' and '"' with a backslash; hex lists may go on over
// lines that end in a backslash. Roots are HKEY_LOCAL_MACHINE and
// HKEY_CLASSES_ROOT. Names are checked against the registry's rules while
// parsing, so a file that parses fails on import only for reasons of the
// registry itself (access, a protected key).
//
// Parsing and writing are pure functions of their input, safe on any thread
// and for any bytes (the fuzzer's contract); import and export use the
// registry calls and return their codes without setting the last error.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vlt/registry.h"

namespace vlt {

struct RegFileValue {
  std::u16string name;  // empty: the key's default value ('@')
  bool remove = false;  // "name"=-
  DWORD type = REG_NONE;
  std::string data;  // the bytes as the registry stores them
  bool operator==(const RegFileValue&) const = default;
};

struct RegFileKey {
  std::u16string path;  // HKEY_LOCAL_MACHINE or HKEY_CLASSES_ROOT, then \subkey...
  bool remove = false;  // [-path]: delete the key and everything below it
  std::vector<RegFileValue> values;
  bool operator==(const RegFileKey&) const = default;
};

struct RegFile {
  std::vector<RegFileKey> keys;
  bool operator==(const RegFile&) const = default;
};

struct RegFileError {
  size_t line = 0;  // 1 is the first line
  std::string message;
};

// Parses BYTES; on failure *ERROR says where and why.
bool ParseRegFile(std::string_view bytes, RegFile* file, RegFileError* error);

// The file as regedit writes it: UTF-16LE with a byte-order mark, CRLF line
// ends, strings quoted, dwords as dword:, everything else as hex lists
// wrapped at 80 columns. Names must not hold line breaks (see below).
std::string WriteRegFile(const RegFile& file);

// The first key path or value name of FILE that a .reg file cannot hold (one
// with a line break, which only the registry calls can make); empty when
// every name can be written.
std::u16string UnwritableName(const RegFile& file);

// Splits a full key path into its root and the path below it. The root is
// HKEY_LOCAL_MACHINE or HKEY_CLASSES_ROOT in any letter case, and with
// SHORT_NAMES also HKLM or HKCR. *ROOT_NAME receives the root's full name.
bool SplitRootKey(std::u16string_view path, bool short_names, HKEY* root,
                  std::u16string_view* root_name, std::u16string_view* sub_key);

// Reads the key at PATH (a full path) and the keys below it down to
// MAX_DEPTH levels (0: the key alone), as one consistent view, into FILE:
// each key with its values, then its subkeys in order. On failure *WHERE
// names the key that failed.
LSTATUS ExportRegTree(std::u16string_view path, RegFile* file, std::u16string* where,
                      size_t max_depth);

// Applies FILE to the registry in one transaction: all of it or, when any
// part fails, nothing. Deleting a key or value that is missing is no failure.
// On failure *WHERE names the key (and value) that failed.
LSTATUS ImportRegFile(const RegFile& file, std::u16string* where);

}  // namespace vlt
