// Diagnostics of the service core: the calling thread's current object, the
// service's logging components and the debug switch that enables them.
#pragma once

#include <string>

#include "quillon.h"
#include "vlt/types.h"

// Kinds of current object: which engine an error report concerns.
inline constexpr int KIND_SERVICE = 0;
inline constexpr int KIND_TASK_ENGINE = 1;
inline constexpr int KIND_EVENT_TRACKER = 2;

// Under HKEY_LOCAL_MACHINE: its existence at the process's start turns on
// every trace of the service.
inline constexpr WCHAR kDebugSwitchKey[] =
    u"SYSTEM\\CurrentControlSet\\Services\\Torvik And Skerra\\Debug";

// The key of every logging component of the service.
inline constexpr WCHAR kServiceComponentKey[] = u"TZMK";

// For its lifetime, the calling thread's current object: the engine (kind),
// a task or event type name and a task, definition, handler or instance
// name (either may be null). It keeps the pointers, which must outlive it.
class CObjectContext {
 public:
  CObjectContext(int nKind, LPCWSTR pszType, LPCWSTR pszName);
  ~CObjectContext();
  CObjectContext(const CObjectContext&) = delete;
  CObjectContext& operator=(const CObjectContext&) = delete;

 private:
  int m_nKindPrev;
  LPCWSTR m_pszTypePrev;
  LPCWSTR m_pszNamePrev;
};

// Whether the debug switch key existed when the process first asked; asked
// once, while the static component "VLT.TZ" is built. Every component of the
// service is made with the answer, so it also decides whether records
// through the defaults can be written at all (SetDefaultRecordsEnabled).
BOOL IsDebugEnabled();

// Component names of the service: the kind's prefix ("VLT.TZ", "VLT.TORVIK",
// "VLT.SK"); with a type, a dot and its code ("%s.%s"); with a name as well,
// a dot and the name ("%s.%s.%s"). pszType must be a task or event type name.
std::u16string ComponentName(int nKind, LPCWSTR pszType, LPCWSTR pszName);
// The prefix, a dot and the handler's name in angle brackets ("%s.<%s>").
std::u16string HandlerComponentName(int nKind, LPCWSTR pszHandlerName);

// The report of the exception guard around every delivered record: level
// 32, code 1, with the code of the exception that ended the record.
void ReportGuardedException(LPCWSTR pszFile, int nLine, DWORD dwExceptionCode);

// A logging component of the service: key "TZMK", suppress mask 0, enabled
// exactly when the debug switch is on; installed as the default that
// ulOption names (QN_DEFAULT_THREAD or QN_DEFAULT_PROCESS) for its lifetime.
class CServiceComponent : public QNComponent {
 public:
  CServiceComponent(LPCWSTR pszName, ULONG ulOption);
};
