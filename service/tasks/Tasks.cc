// The generic layer of tasks, the type base sets and the defaults of the
// types whose actions live elsewhere.
#include "Tasks.h"

#include <cstddef>
#include <iterator>

namespace {

constexpr WCHAR THIS_FILE[] = u"Tasks";
// InitTaskType logs as the core's common part of the types.
constexpr WCHAR kTypeFile[] = u"TECommon";

}  // namespace

// With "SQL Execution" this yields kTaskRootKey, a backslash and "SQL Execution"; CTaskImpl::Load
// appends a further backslash and the task name.
std::u16string TaskTypeKey(LPCWSTR pszTypeName) {
  return std::u16string(kTaskRootKey) + u"\\" + pszTypeName;
}

// ---------------------------------------------------------------------------
// Type base sets (see the order in Globals.h)

TQ_INIT_ORDER(kInitTaskTypeBaseSets) CVariableSet TB_CE(u"TB_CE", nullptr);
TQ_INIT_ORDER(kInitTaskTypeBaseSets) CVariableSet TB_SE(u"TB_SE", nullptr);
TQ_INIT_ORDER(kInitTaskTypeBaseSets) CVariableSet TB_EL(u"TB_EL", nullptr);
TQ_INIT_ORDER(kInitTaskTypeBaseSets) CVariableSet TB_EN(u"TB_EN", nullptr);
TQ_INIT_ORDER(kInitTaskTypeBaseSets) CVariableSet TB_PT(u"TB_PT", nullptr);

// InitTaskEngine calls this for each type before any task of that type is built.
BOOL InitTaskType(CVariableSet& vsBase, LPCWSTR pszTypeName, const CTaskDefault* pDefaults,
                  int nDefaults) {
  CObjectContext current(KIND_TASK_ENGINE, pszTypeName, nullptr);
  CServiceComponent component(ComponentName(KIND_TASK_ENGINE, pszTypeName, nullptr).c_str(),
                              QN_DEFAULT_THREAD);
  const std::u16string strKey = TaskTypeKey(pszTypeName);
  LogThroughDefaults(kTypeFile, __LINE__, MT_INFO, u"Initializing %s...", pszTypeName);
  // Built-in pairs go in first so that the registry values loaded next, with overwrite, take their
  // place.
  for (int i = 0; i < nDefaults; ++i)
    vsBase.AddToken(pDefaults[i].pszName, pDefaults[i].pszValue, FALSE);
  // A missing type key is no error: the base set keeps just the built-in defaults, and for SQL
  // Execution, which passes none, stays as constructed.
  if (!RegKeyExists(HKEY_LOCAL_MACHINE, strKey.c_str())) return TRUE;
  return vsBase.LoadFromRegistry(kTypeFile, __LINE__, strKey.c_str());
}

// ---------------------------------------------------------------------------
// The generic layer

CTaskImpl::CTaskImpl(const CTaskType& type, LPCWSTR pszName)
    : CTask(pszName, type.pszTag, type.pBaseSet), m_type(type) {
  CContextScope scope(m_type.pszTag, m_strName.c_str(), u"!");
  if (AreDefaultRecordsEnabled())
    LogThroughDefaults(THIS_FILE, __LINE__, MT_STATUS, u"Adding task: <%s>", FullName().c_str());
  // Added with overwrite at construction, before Load reads the task's key.
  m_vars.AddToken(u"TaskName", m_strName.c_str(), TRUE);
}

// This is the text OnInitialize compares, case aside, with its init string, for example "SQL
// Execution\Orders".
std::u16string CTaskImpl::FullName() const {
  return std::u16string(m_type.pszTypeName) + u"\\" + m_strName;
}

BOOL CTaskImpl::Load() {
  CObjectContext current(KIND_TASK_ENGINE, m_type.pszTypeName, m_strName.c_str());
  CContextScope scope(m_type.pszTag, m_strName.c_str(), u"i");
  const std::u16string strKey = TaskTypeKey(m_type.pszTypeName) + u"\\" + m_strName;
  return m_vars.LoadFromRegistry(THIS_FILE, __LINE__, strKey.c_str());
}

void CTaskImpl::Execute(const tagQN_LOG_MESSAGE& lm) {
  CContextScope scope(m_type.pszTag, m_strName.c_str(), u"do");
  // A set of its own per call, given the task's variables, so concurrent Execute calls on one task
  // share no record state.
  CLogVariableSet vsRecord(u"LM", &m_vars);
  if (AreDefaultRecordsEnabled())
    LogThroughDefaults(THIS_FILE, __LINE__, MT_STATUS, u"Executing task: <%s>", FullName().c_str());
  // A record that cannot be tokenized has no effect; the tokenizer said why.
  if (!vsRecord.TokenizeLogMessage(THIS_FILE, __LINE__, lm, nullptr)) return;
  // Reached only for a record that tokenized; DoTask returns nothing, so any failure must be
  // reported inside it.
  DoTask(vsRecord);
}
