// Event Logging: one event-log entry per record under the source "Torvik",
// and the source's registration at every start.
#include <iterator>
#include <string>

#include "Tasks.h"
#include "vlt/eventlog.h"
#include "vlt/module.h"

namespace {

constexpr WCHAR THIS_FILE[] = u"Tasks";
constexpr WCHAR kTypeName[] = u"Event Logging";
constexpr WCHAR kEventSource[] = u"Torvik";
constexpr WCHAR kSourceKey[] =
    u"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Torvik";

// The letters of Type and the event types they write, by index.
constexpr LPCWSTR kTypeLetters[] = {u"S", u"I", u"W", u"E", u"AS", u"AF"};
// Parallel to kTypeLetters: the index FindStringIndex returns for a letter picks the event type,
// so "W" at index 2 writes EVENTLOG_WARNING_TYPE.
constexpr WORD kEventTypes[] = {EVENTLOG_SUCCESS,       EVENTLOG_INFORMATION_TYPE,
                                EVENTLOG_WARNING_TYPE,  EVENTLOG_ERROR_TYPE,
                                EVENTLOG_AUDIT_SUCCESS, EVENTLOG_AUDIT_FAILURE};
// Keeps the two tables the same length, so any index found among the letters is valid for
// kEventTypes.
static_assert(std::size(kTypeLetters) == std::size(kEventTypes));

constexpr DWORD kTypesSupported = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE |
                                  EVENTLOG_INFORMATION_TYPE | EVENTLOG_AUDIT_SUCCESS |
                                  EVENTLOG_AUDIT_FAILURE;

// The path of the service's program file.
std::u16string ProgramPath() {
  WCHAR szPath[MAX_PATH + 1];
  // GetModuleFileNameW returns the buffer's size when the path was cut short and 0 when it failed,
  // so either case gives an empty path here rather than a partial one.
  const DWORD cch = GetModuleFileNameW(nullptr, szPath, std::size(szPath));
  return std::u16string(szPath, cch < std::size(szPath) ? cch : 0);
}

}  // namespace

BOOL InitEventLogType() {
  CObjectContext current(KIND_TASK_ENGINE, kTypeName, nullptr);
  // The registration never stops the start: a value that cannot be written
  // is reported by the helper, and the next one is tried.
  const std::u16string strProgram = ProgramPath();
  // Both message files name the service's own program file, so the event viewer looks up category
  // and message texts there.
  SetRegDword(HKEY_LOCAL_MACHINE, kSourceKey, u"CategoryCount", 0, TRUE);
  SetRegString(HKEY_LOCAL_MACHINE, kSourceKey, u"CategoryMessageFile", strProgram.c_str(), TRUE);
  SetRegString(HKEY_LOCAL_MACHINE, kSourceKey, u"EventMessageFile", strProgram.c_str(), TRUE);
  // EVENTLOG_SUCCESS is zero, so leaving it out of this mask changes no bit.
  SetRegDword(HKEY_LOCAL_MACHINE, kSourceKey, u"TypesSupported", kTypesSupported, TRUE);

  static constexpr CTaskDefault kDefaults[] = {
      {u"Category", u"0"},
      {u"Id", u"0"},
      {u"Message", u"$LMMSG:@$"},
  };
  return InitTaskType(TB_EL, kTypeName, kDefaults, std::size(kDefaults));
}

void CEventLogTask::DoTask(CLogVariableSet& vsRecord) {
  std::u16string strType;
  if (!vsRecord.ExpandTokens(THIS_FILE, __LINE__, strType, u"$Type$")) return;
  const int iType = FindStringIndex(strType.c_str(), kTypeLetters, std::size(kTypeLetters));
  // A negative index means Type matched none of the letters, and nothing is logged for the record.
  if (iType < 0) {
    ReportError(THIS_FILE, __LINE__, MT_CONFIG_ERROR, 1100, u"Invalid event log type: <%s>",
                strType.c_str());
    return;
  }
  std::u16string strCategory, strId, strMessage;
  if (!vsRecord.ExpandTokens(THIS_FILE, __LINE__, strCategory, u"$Category$") ||
      !vsRecord.ExpandTokens(THIS_FILE, __LINE__, strId, u"$Id$") ||
      !vsRecord.ExpandTokens(THIS_FILE, __LINE__, strMessage, u"$Message$"))
    return;

  // The source is registered for each record and released at the end, so no handle is kept between
  // records.
  HANDLE hEventLog = RegisterEventSourceW(nullptr, kEventSource);
  if (hEventLog == nullptr) {
    ReportError(THIS_FILE, __LINE__, MT_ERROR, 1, u"Registration of event source failed.");
    return;
  }
  LPCWSTR apszStrings[] = {strMessage.c_str()};
  // Category is narrowed to a WORD, so 65537 is written as category 1. The message goes as the
  // single insertion string, with no user SID and no raw data.
  if (!ReportEventW(hEventLog, kEventTypes[iType], static_cast<WORD>(ReadDecimal(strCategory)),
                    static_cast<DWORD>(ReadDecimal(strId)), nullptr, 1, 0, apszStrings, nullptr))
    ReportError(THIS_FILE, __LINE__, MT_ERROR, 1101,
                u"Logging of event failed: type=<%s> category=<%s> id=<%s> msg=<%s>.",
                strType.c_str(), strCategory.c_str(), strId.c_str(), strMessage.c_str());
  // Reached whether ReportEventW succeeded or failed, so the handle is released either way.
  DeregisterEventSource(hEventLog);
}
