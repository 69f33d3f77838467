// The task handler class and the task engine's start-up.
#include <vector>

#include "Tasks.h"
#include "vlt/seh.h"
#include "vlt/text.h"

namespace {

constexpr WCHAR THIS_FILE[] = u"Torvik";
constexpr WCHAR kClassTag[] = u"TORVIK";

// Ownership of the new task passes to the caller: AddTasksOfType deletes it when Load fails and
// otherwise appends it to the global list.
template <class Task>
CTask* NewTask(LPCWSTR pszName) {
  return new Task(pszName);
}

// The task classes by type, in the order of the type-name table.
using TaskFactory = CTask* (*)(LPCWSTR pszName);
// Entry i must build the class of g_globals.m_apszTaskTypes[i]; reordering one table without the
// other would give a subkey the wrong task class.
constexpr TaskFactory kTaskFactories[kNumTaskTypes] = {
    &NewTask<CCommandTask>, &NewTask<CSqlTask>, &NewTask<CEventLogTask>, &NewTask<CEmailTask>};

// Builds and loads the tasks of one type; FALSE ends the start-up.
BOOL AddTasksOfType(int iType) {
  LPCWSTR pszTypeName = g_globals.m_apszTaskTypes[iType];
  CObjectContext currentType(KIND_TASK_ENGINE, pszTypeName, nullptr);
  CServiceComponent componentType(ComponentName(KIND_TASK_ENGINE, pszTypeName, nullptr).c_str(),
                                  QN_DEFAULT_THREAD);
  const std::u16string strKey = TaskTypeKey(pszTypeName);
  // A type without a key simply has no tasks; start-up goes on with the next type.
  if (!RegKeyExists(HKEY_LOCAL_MACHINE, strKey.c_str())) return TRUE;
  std::vector<std::u16string> astrNames;
  if (EnumRegKeys(astrNames, HKEY_LOCAL_MACHINE, strKey.c_str()) != ERROR_SUCCESS) return FALSE;
  for (const std::u16string& strName : astrNames) {
    CObjectContext current(KIND_TASK_ENGINE, pszTypeName, strName.c_str());
    CServiceComponent component(
        ComponentName(KIND_TASK_ENGINE, pszTypeName, strName.c_str()).c_str(), QN_DEFAULT_THREAD);
    CTask* pTask = kTaskFactories[iType](strName.c_str());
    // A failed Load stops the whole start-up: later subkeys and types are skipped, while tasks
    // appended before stay listed.
    if (!pTask->Load()) {
      delete pTask;
      return FALSE;
    }
    g_globals.m_aptrTasks.push_back(pTask);
  }
  return TRUE;
}

}  // namespace

// ---------------------------------------------------------------------------
// Start-up

BOOL InitTaskEngine() {
  CObjectContext current(KIND_TASK_ENGINE, nullptr, nullptr);
  CServiceComponent component(ComponentName(KIND_TASK_ENGINE, nullptr, nullptr).c_str(),
                              QN_DEFAULT_THREAD);
  CContextScope scope(kClassTag, nullptr, u"i");
  LogThroughDefaults(THIS_FILE, __LINE__, MT_STATUS, u"Initializing Torvik...");
  // The chain stops at the first type whose defaults fail, before any task exists.
  if (!InitCommandType() || !InitSqlType() || !InitEventLogType() || !InitEmailType()) return FALSE;
  LogThroughDefaults(THIS_FILE, __LINE__, MT_STATUS, u"Adding tasks...");
  for (int iType = 0; iType < kNumTaskTypes; ++iType)
    if (!AddTasksOfType(iType)) return FALSE;
  return TRUE;
}

// ---------------------------------------------------------------------------
// The handler object

HRESULT CTorvik::OnInitialize(LPCWSTR pszName, LPCWSTR pszInitString) {
  const CHandlerCall call;
  // When the call is not entered, neither the handler name nor the bound task changes.
  if (!call.Entered()) return E_FAIL;
  m_strName = pszName != nullptr ? pszName : u"";
  // An empty init string can match no task, since every full name contains a backslash.
  if (pszInitString == nullptr) pszInitString = u"";
  CObjectContext current(KIND_TASK_ENGINE, nullptr, m_strName.c_str());
  CServiceComponent component(HandlerComponentName(KIND_TASK_ENGINE, m_strName.c_str()).c_str(),
                              QN_DEFAULT_THREAD);
  CContextScope scope(kClassTag, nullptr, u"oi");
  LogThroughDefaults(THIS_FILE, __LINE__, MT_STATUS, u"Initializing message handler: <%s>",
                     pszInitString);

  // Every backslash splits, empty parts included.
  std::vector<std::u16string> astrParts;
  // Example: "SQL Execution\Orders" gives two parts; "SQL Execution\a\b" gives three and triggers
  // error 800.
  TSstrtokArray(astrParts, pszInitString, u"\\", nullptr, nullptr, TRUE);
  // Error 800 is only reported; the lookup below still runs and decides the result.
  if (astrParts.size() != 2 ||
      FindStringIndex(astrParts[0].c_str(), g_globals.m_apszTaskTypes, kNumTaskTypes) < 0)
    ReportError(THIS_FILE, __LINE__, MT_ERROR, 800, u"Invalid task type: <%s>",
                astrParts.empty() ? u"" : astrParts[0].c_str());

  for (CTask* pTask : g_globals.m_aptrTasks) {
    // The first task in list order whose full name matches wins; m_pTask changes only here, so a
    // failed lookup keeps the earlier binding.
    if (vlt::EqualsIgnoreCase(pTask->FullName(), pszInitString)) {
      m_pTask = pTask;
      return S_OK;
    }
  }
  ReportError(THIS_FILE, __LINE__, MT_ERROR, 801, u"Task not found: <%s>", pszInitString);
  return E_FAIL;
}

HRESULT CTorvik::OnReceive(USHORT* pusNumLogMessages, const tagQN_LOG_MESSAGE* plms) {
  if (pusNumLogMessages == nullptr) return E_POINTER;
  const CHandlerCall call;
  if (!call.Entered()) {
    *pusNumLogMessages = 0;
    return S_FALSE;
  }
  if (m_pTask == nullptr) {
    *pusNumLogMessages = 0;
    return E_FAIL;
  }
  // The count is an input here and is replaced below by the number of records actually run.
  const USHORT usReceived = *pusNumLogMessages;
  // A zero count with a null array is accepted: no record runs and the count stays 0.
  if (usReceived != 0 && plms == nullptr) {
    *pusNumLogMessages = 0;
    return E_POINTER;
  }
  CObjectContext current(KIND_TASK_ENGINE, m_pTask->TypeName(), m_pTask->m_strName.c_str());
  CServiceComponent component(
      ComponentName(KIND_TASK_ENGINE, m_pTask->TypeName(), m_pTask->m_strName.c_str()).c_str(),
      QN_DEFAULT_THREAD);
  const std::u16string strScope =
      FormatString(u"TORVIK<%s>.OnReceive(%d)", m_strName.c_str(), static_cast<int>(usReceived));
  QNScope scope(THIS_FILE, __LINE__, MT_TRACE, strScope.c_str());

  USHORT usHandled = 0;
  // The stop flag is read before each record: with 5 received and a stop set during the third, the
  // loop ends at usHandled 3 and returns S_FALSE.
  while (usHandled < usReceived && !g_globals.m_bStop) {
    CContextScope recordScope(kClassTag, nullptr, u"or[%d]", static_cast<int>(usHandled));
    // An exception ends only this record; the loop moves on to the next.
    GuardedExecute(m_pTask, plms[usHandled]);
    ++usHandled;
  }
  *pusNumLogMessages = usHandled;
  // Read again: a stop that came during the last record still counts.
  return g_globals.m_bStop ? S_FALSE : S_OK;
}

void CTorvik::GuardedExecute(CTask* pTask, const tagQN_LOG_MESSAGE& lm) {
  // Only a nonzero code is reported; 0 leaves nothing to report.
  const DWORD dwCode = vlt::RunGuarded([&] { pTask->Execute(lm); });
  if (dwCode != 0) ReportGuardedException(THIS_FILE, __LINE__, dwCode);
}
