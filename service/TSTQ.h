// TSTQ: the utility module that the service and the console share.
//
// The in-place tokenizer every parser of the system uses, small text helpers,
// the one-letter names of the message types, hexadecimal text, the registry
// helpers, the ENSURE check and the diagnostic context scope.
//
// Records written here carry the source file "TSTQ". Failed checks are
// logged as ENSURE records (type 0x20, no component and no context, so the
// thread's defaults apply); numbered errors go through ReportError, which
// every program that links this module defines for itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "quillon.h"
#include "vlt/error.h"
#include "vlt/registry.h"
#include "vlt/types.h"

// Message types of the system's own records (letters: MsgTypeToLetter).
inline constexpr ULONG MT_OPTIONAL = 0x1;  // never written: asks for no report
inline constexpr ULONG MT_TRACE = 0x2;
inline constexpr ULONG MT_INFO = 0x4;
inline constexpr ULONG MT_STATUS = 0x8;
inline constexpr ULONG MT_WARNING = 0x10;
inline constexpr ULONG MT_ERROR = 0x20;
inline constexpr ULONG MT_CONFIG_ERROR = 0x40;

// ---------------------------------------------------------------------------
// Records through the defaults

// Writes a record through the calling thread's and the process's default
// component and context (QNLogDefaultW), as traces, ENSURE records and the
// first record of a numbered error are written; pszFormat is a format.
void LogThroughDefaults(LPCWSTR pszFile, int nLine, ULONG ulMsgType, LPCWSTR pszFormat, ...);
// A program whose every logging component is switched off (the service
// without its debug switch) says so once as it starts, before its threads:
// records through the defaults could never pass, and then cost no call to
// the library; context scopes, which only name such records, do nothing.
void SetDefaultRecordsEnabled(BOOL bEnabled);
BOOL AreDefaultRecordsEnabled();

// ---------------------------------------------------------------------------
// Error reports and checks

// The program's numbered error report: pszFormat and its arguments give the
// text. Defined by each program (the service's in Globals.cc). Never fails
// towards its caller.
void ReportError(LPCWSTR pszFile, int nLine, ULONG ulMsgType, DWORD dwMsgId, LPCWSTR pszFormat,
                 ...);

// Write "ENSURE(<expression>) == FALSE." (or with ", last error %d." added)
// at type 0x20 through the thread's defaults and return FALSE. The thread's
// last error is kept.
BOOL LogEnsureFailure(LPCWSTR pszFile, int nLine, LPCWSTR pszExpression);
BOOL LogEnsureFailureLastError(LPCWSTR pszFile, int nLine, LPCWSTR pszExpression,
                               DWORD dwLastError);

// ENSURE(expr) is TRUE when expr holds; otherwise it logs the check as
// written in the source and is FALSE. The caller takes its own failure path.
// Each source file names itself in THIS_FILE, as records carry it.
#define ENSURE(expr) ((expr) ? TRUE : LogEnsureFailure(THIS_FILE, __LINE__, u"" #expr))
#define ENSURE_LASTERROR(expr) \
  ((expr) ? TRUE : LogEnsureFailureLastError(THIS_FILE, __LINE__, u"" #expr, GetLastError()))

// ---------------------------------------------------------------------------
// Tokenizer

// Produces the token that starts at pchBegin, terminated in place: escape
// characters make the next character literal, quote characters open and
// close quoted regions (any quote closes a region that any other opened),
// and both are dropped; the first unquoted delimiter ends the token. Each set
// may be null (empty). *ppchNext (when given) receives the start of the next
// token, or null at the end of the text. With bAllowEnd clear every token
// must end in a delimiter. Errors 200 to 203 are reported; FALSE ends the
// parsing (the text may be partly rewritten by then).
BOOL TSstrtok(LPWSTR pchBegin, LPWSTR* ppchNext, LPCWSTR pszDelimiters, LPCWSTR pszEscapes,
              LPCWSTR pszQuotes, BOOL bAllowEnd);

// Appends every token of pszText (which is not changed) to astrTokens;
// returns the result of the last TSstrtok call.
BOOL TSstrtokArray(std::vector<std::u16string>& astrTokens, LPCWSTR pszText, LPCWSTR pszDelimiters,
                   LPCWSTR pszEscapes, LPCWSTR pszQuotes, BOOL bAllowEnd);

// ---------------------------------------------------------------------------
// Text helpers

// Index of the first of nCount entries equal to psz without regard to case;
// a null entry ends the table. -1 when there is none.
int FindStringIndex(LPCWSTR psz, const LPCWSTR* apsz, int nCount);
// The same over the texts that follow psz, up to a null pointer.
int FindStringIndexV(LPCWSTR psz, ...);

std::u16string FormatString(LPCWSTR pszFormat, ...);

// Letters X N V I S W E B R C P U (read without regard to case). A letter
// outside the table gives FALSE and leaves *pulMsgType alone.
BOOL MsgTypeFromLetter(ULONG* pulMsgType, WCHAR ch);
// 1 and every value without a letter give U.
WCHAR MsgTypeToLetter(ULONG ulMsgType);

// Two upper-case digits per byte, in memory order. Without pszBuffer the text
// goes into the next of ten buffers of the calling thread, and at most 8 bytes
// are converted; such a text stays valid for the thread's next nine calls.
LPWSTR BytesToHex(const BYTE* pb, int cb, LPWSTR pszBuffer = nullptr);

// The bytes of iStrlen hexadecimal digits (-1: the whole text); a last odd
// digit is ignored. pbBuffer must hold iStrlen / 2 bytes. Without it the bytes
// go into the next of five buffers of 8 bytes that the whole process shares,
// unguarded: at most 16 digits are converted, and a caller on more than one
// thread passes its own buffer.
BYTE* HexToBytes(LPCWSTR pszText, BYTE* pbBuffer = nullptr, int iStrlen = -1);

// Logs the system's text of the calling thread's last error as
// "%s = GetLastError()." (type 0x20, as an ENSURE record).
void LogLastError();

// ---------------------------------------------------------------------------
// Registry helpers. Each opens its own subkey of hKey, does one thing and
// closes it again; a failure logs the ENSURE record of the failed call, then
// the numbered error (100 to 104), and the system's status is returned as it
// came.

LONG CreateRegKey(HKEY hKey, LPCWSTR pszSubKey);
// *pcbData: in, the room in pbData; out, the bytes read. The type is not asked.
LONG GetRegValue(BYTE* pbData, HKEY hKey, LPCWSTR pszSubKey, LPCWSTR pszValueName, DWORD* pcbData);
LONG GetRegDword(DWORD* pdwValue, HKEY hKey, LPCWSTR pszSubKey, LPCWSTR pszValueName);
// Without bCreate the key must exist.
LONG SetRegString(HKEY hKey, LPCWSTR pszSubKey, LPCWSTR pszValueName, LPCWSTR pszValue,
                  BOOL bCreate);
LONG SetRegDword(HKEY hKey, LPCWSTR pszSubKey, LPCWSTR pszValueName, DWORD dwValue, BOOL bCreate);
// At most 2047 characters (4096 bytes with the terminator); strValue is
// assigned only on success.
LONG GetRegString(std::u16string& strValue, HKEY hKey, LPCWSTR pszSubKey, LPCWSTR pszValueName);
// The names of the subkeys (values) in the registry's order, names of at most
// 260 characters. On success astrNames holds exactly them; after a failure of
// the n-th name it holds the names before it and empty strings after; a failed
// open or count leaves it as it was.
LONG EnumRegKeys(std::vector<std::u16string>& astrNames, HKEY hKey, LPCWSTR pszSubKey);
LONG EnumRegValues(std::vector<std::u16string>& astrNames, HKEY hKey, LPCWSTR pszSubKey);
// TRUE when the key can be opened for reading; a missing key is no error.
BOOL RegKeyExists(HKEY hKey, LPCWSTR pszSubKey);

// Forwarders for callers that pass their location; it is not used.
LONG EnumRegKeysAt(LPCWSTR pszFile, int nLine, ULONG ulMsgType,
                   std::vector<std::u16string>& astrNames, HKEY hKey, LPCWSTR pszSubKey);
LONG EnumRegValuesAt(LPCWSTR pszFile, int nLine, ULONG ulMsgType,
                     std::vector<std::u16string>& astrNames, HKEY hKey, LPCWSTR pszSubKey);
LONG GetRegStringAt(LPCWSTR pszFile, int nLine, ULONG ulMsgType, std::u16string& strValue,
                    HKEY hKey, LPCWSTR pszSubKey, LPCWSTR pszValueName);
LONG SetRegStringAt(LPCWSTR pszFile, int nLine, ULONG ulMsgType, HKEY hKey, LPCWSTR pszSubKey,
                    LPCWSTR pszValueName, LPCWSTR pszValue, BOOL bCreate);

// ---------------------------------------------------------------------------
// Context scope: for its lifetime the calling thread's default logging
// context names the path of the scopes open on the thread, as
// Class<Instance>.method steps joined by backslashes (a step of the same class
// and instance as the enclosing scope adds only ".method"; class "#" writes
// "#method" and joins any enclosing scope of the same instance). At most 63
// characters are kept. Scopes nest like the blocks that hold them. While no
// record can go through the defaults (SetDefaultRecordsEnabled), a scope
// does nothing.
class CContextScope {
 public:
  // pszInstance may be null (none); pszMethodFormat is a printf format. The
  // class and instance texts are kept by pointer and must outlive the scope.
  CContextScope(LPCWSTR pszClass, LPCWSTR pszInstance, LPCWSTR pszMethodFormat, ...);
  ~CContextScope();
  CContextScope(const CContextScope&) = delete;
  CContextScope& operator=(const CContextScope&) = delete;

 private:
  bool m_bNamed;           // with records through the defaults on
  CContextScope* m_pPrev;  // enclosing scope of the thread
  // Outermost scope: the thread's default context before it.
  QN_CONTEXT* m_pcxPrev;
  // Nested scope: the length of the thread's context name before it, which
  // the scope only extends.
  size_t m_nNamePrev;
  std::u16string_view m_strClass;
  std::u16string_view m_strInstance;
};
