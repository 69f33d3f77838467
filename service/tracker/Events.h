// The event tracker Skerra: event definitions and their loading, the
// records they generate, and the handler objects that hand them records.
//
// At start-up InitEventTracker builds one definition per subkey of each type
// key under the event root, loads the subkey's values into the definition's
// set and starts it; the definitions stay in g_globals.m_aptrEventDefs until
// the run function deletes the list. Handler objects (CTracker) bind to a
// definition by its full name and feed it records from COM worker threads.
#pragma once

#include <string>

#include "Globals.h"
#include "TECommon.h"
#include "qnlogmessage.h"
#include "vlt/types.h"

// Under HKEY_LOCAL_MACHINE: a subkey per event type (named by the type name),
// in it a subkey per definition.
inline constexpr WCHAR kEventRootKey[] = u"SOFTWARE\\Veltrane\\Skerra\\Events";

// Positions of the event types in kEventTypeNames.
inline constexpr int kMessageTiming = 0;
inline constexpr int kMessageCounting = 1;
inline constexpr int kFileInterception = 2;
inline constexpr int kSocketInterception = 3;

// The type base sets "EDB_SW", "EDB_CTR", "EDB_FI" and "EDB_SI": parent the
// root set "TRK"; filled by InitEventType with EventType, the type's built-in
// defaults and the values of its type key.
extern CVariableSet EDB_SW;
extern CVariableSet EDB_CTR;
extern CVariableSet EDB_FI;
extern CVariableSet EDB_SI;

// The generic layer of the definitions of one event type (by its position in
// kEventTypeNames): the type name, the tag "ED_SW", "ED_CTR", "ED_FI" or
// "ED_SI" that names the definition's set, and the type base set.
template <int nType>
class CEventDefImpl : public CEventDef {
 public:
  // Adds EventName = pszName to the definition's set.
  explicit CEventDefImpl(LPCWSTR pszName);

  LPCWSTR TypeName() const override { return kEventTypeNames[nType]; }
  std::u16string FullName() const override;
  // Loads every value of the definition's key into its set (with overwrite),
  // then Start; FALSE when either fails (the failure is reported).
  BOOL Load() override;
  // What the type does once its parameters are in the set.
  virtual BOOL Start() { return TRUE; }

  static LPCWSTR Tag();

 protected:
  // How a record starts its processing: reported, tokenized into VS (only
  // the tokens the expansion asks for, when it can) and its EventId
  // expanded into *PSTREVENTID; FALSE when a step fails (reported). The
  // reports name the type's own source file and line, PSZFILE and NLINE.
  BOOL ExpandEventId(LPCWSTR pszFile, int nLine, CLogVariableSet& vs, const tagQN_LOG_MESSAGE& lm,
                     std::u16string* pstrEventId);
};

extern template class CEventDefImpl<kMessageTiming>;
extern template class CEventDefImpl<kMessageCounting>;
extern template class CEventDefImpl<kFileInterception>;
extern template class CEventDefImpl<kSocketInterception>;

// A name and value pair of a type's built-in defaults.
struct EventTypeDefault {
  LPCWSTR pszName;
  LPCWSTR pszValue;
};

// Starts the event tracker: the root defaults of the generated-record
// templates, the four event types, then every definition in type order and
// the registry's order within a type. FALSE at the first type or definition
// that fails (reported); the definitions appended before it stay in the list.
BOOL InitEventTracker();

// Fills a type base set: EventType = the type name, the defaults (each kept
// out by an environment variable of its name), then the values of the type
// key when it exists. FALSE when the type key cannot be read.
BOOL InitEventType(CVariableSet& vsTypeBase, LPCWSTR pszTypeName, const EventTypeDefault* pDefaults,
                   int nDefaults);

BOOL InitTimingEventType();
BOOL InitCountingEventType();
BOOL InitFileEventType();
BOOL InitSocketEventType();

// Validates the record templates (LMMT#, LMMSG#, ...) along the chain of vs
// and posts one record with them; a fault is reported and nothing is posted.
// vs is the caller's own, used by no other thread during the call.
void GenerateLogMessage(CVariableSet& vs);

// The numeric text of a generated record's PID, TID or line: only the
// characters of "x0123456789abcdefABCDEF", read as "%i" reads (a leading "0x"
// hexadecimal, a leading "0" octal, else decimal; the reading ends at the
// first character that does not fit). The value is taken modulo 2^32, so a
// hexadecimal text of any 32-bit id reads back as that id. FALSE for a text
// that gives no number.
BOOL ReadRecordNumber(LPCWSTR pszText, DWORD* pdwValue);
