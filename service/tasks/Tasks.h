// Torvik, the task engine: the handler class that the message server binds to
// a task, the task classes of the four types, their base sets and the
// engine's start-up.
//
// A task is one registry subkey under its type's key; InitTaskEngine builds
// and loads every one of them into the global task list on the run thread,
// before any handler exists. Afterwards tasks and base sets are only read:
// any number of handler threads may run one task's Execute at once, each
// with a record set of its own.
#pragma once

#include <atomic>
#include <string>

#include "Globals.h"
#include "TECommon.h"
#include "qnlogmessage.h"
#include "vlt/atlbase.h"
#include "vlt/types.h"

// Under HKEY_LOCAL_MACHINE: one key per task type, named by it, one subkey
// per task below.
inline constexpr WCHAR kTaskRootKey[] = u"SOFTWARE\\Veltrane\\Torvik\\Tasks";
// The key of a task type: the root, a backslash and the type name.
std::u16string TaskTypeKey(LPCWSTR pszTypeName);

// The type base sets: built-in defaults and then the type key's values,
// shared by the type's tasks. "TB_PT" belongs to a type that has no tasks.
extern CVariableSet TB_CE;
extern CVariableSet TB_SE;
extern CVariableSet TB_EL;
extern CVariableSet TB_EN;
extern CVariableSet TB_PT;

// Starts the task engine on the run thread: the four types' defaults, then
// one task per subkey of each type key, appended to g_globals.m_aptrTasks in
// type order and, within a type, in registry order. FALSE when a type's
// defaults or a task cannot be loaded; the tasks appended before stay.
BOOL InitTaskEngine();

// A built-in default of a task type.
struct CTaskDefault {
  LPCWSTR pszName;
  LPCWSTR pszValue;
};

// The common part of the types' defaults routines: adds the pairs to the
// base set without overwrite (an environment variable of the name wins),
// then every value of the type key with overwrite.
BOOL InitTaskType(CVariableSet& vsBase, LPCWSTR pszTypeName, const CTaskDefault* pDefaults,
                  int nDefaults);

BOOL InitCommandType();
BOOL InitSqlType();
BOOL InitEventLogType();
BOOL InitEmailType();

// What fixes one task type for the generic layer.
struct CTaskType {
  LPCWSTR pszTypeName;
  LPCWSTR pszTag;
  CVariableSet* pBaseSet;
};

inline constexpr CTaskType kCommandTaskType = {u"Command Execution", u"T_CE", &TB_CE};
inline constexpr CTaskType kSqlTaskType = {u"SQL Execution", u"T_SE", &TB_SE};
inline constexpr CTaskType kEventLogTaskType = {u"Event Logging", u"T_EL", &TB_EL};
inline constexpr CTaskType kEmailTaskType = {u"Email Notification", u"T_EN", &TB_EN};

// The generic layer of tasks, the same for every type: naming, loading the
// task's key and turning each record into the record set that the type's
// DoTask works on.
class CTaskImpl : public CTask {
 public:
  LPCWSTR TypeName() const override { return m_type.pszTypeName; }
  std::u16string FullName() const override;
  BOOL Load() override;
  void Execute(const tagQN_LOG_MESSAGE& lm) override;
  // The type's action for one record, whose tokens vsRecord holds ("LM").
  virtual void DoTask(CLogVariableSet& vsRecord) = 0;

 protected:
  CTaskImpl(const CTaskType& type, LPCWSTR pszName);

 private:
  const CTaskType& m_type;
};

// Starts ExecCmd and CmdLine as one command line per record, and leaves the
// process to itself. Values from the record enter the line quoted for the
// program that reads them.
class CCommandTask : public CTaskImpl {
 public:
  explicit CCommandTask(LPCWSTR pszName) : CTaskImpl(kCommandTaskType, pszName) {}
  void DoTask(CLogVariableSet& vsRecord) override;
};

// Executes SQLCmd once per record on a connection of its own opened from
// ConnectStr. Values from the record reach the database as bound parameters.
class CSqlTask : public CTaskImpl {
 public:
  explicit CSqlTask(LPCWSTR pszName) : CTaskImpl(kSqlTaskType, pszName) {}
  void DoTask(CLogVariableSet& vsRecord) override;
};

// Writes one entry per record into the event log under the source "Torvik".
class CEventLogTask : public CTaskImpl {
 public:
  explicit CEventLogTask(LPCWSTR pszName) : CTaskImpl(kEventLogTaskType, pszName) {}
  void DoTask(CLogVariableSet& vsRecord) override;
};

// Sends one mail per record through the mail component "Geocel.Mailer".
class CEmailTask : public CTaskImpl {
 public:
  explicit CEmailTask(LPCWSTR pszName) : CTaskImpl(kEmailTaskType, pszName) {}
  void DoTask(CLogVariableSet& vsRecord) override;
};

// Tries the mail component's queue of unsent mail again, on the run thread
// once a minute, whether or not Email Notification tasks are configured.
void FlushEmailQueue();

// The handler object behind the coclass Torvik: bound to one task by
// OnInitialize, it hands that task every record OnReceive delivers, in
// order, each inside an exception guard, until the service stops. It takes
// no lock: the message server initialises an object before, and not during,
// its OnReceive calls; objects run concurrently, also on one task.
//
// Made as a CComObject<CTorvik>, by the class object or a test, which holds
// the module of the program for the object's lifetime.
class CTorvik : public CComObjectRootEx<CComMultiThreadModel>,
                public CComCoClass<CTorvik, &CLSID_Torvik>,
                public IQNToMH {
 public:
  DECLARE_REGISTRY_RESOURCEID(101)
  BEGIN_COM_MAP(CTorvik)
  COM_INTERFACE_ENTRY(IQNToMH)
  END_COM_MAP()

  CTorvik(const CTorvik&) = delete;
  CTorvik& operator=(const CTorvik&) = delete;

  // pszInitString: a task type name, a backslash and a task name, compared
  // with the tasks' full names without regard to case. E_FAIL when no task
  // has that name; the task bound before stays bound.
  HRESULT STDMETHODCALLTYPE OnInitialize(LPCWSTR pszName, LPCWSTR pszInitString) override;
  // S_OK, or S_FALSE when the service is stopping as the call ends: no
  // record is started once the stop flag is set. E_FAIL with a count of 0
  // while no task is bound.
  HRESULT STDMETHODCALLTYPE OnReceive(USHORT* pusNumLogMessages,
                                      const tagQN_LOG_MESSAGE* plms) override;

  // Runs the task on one record; an exception that leaves it is reported
  // (code 1) and ends only that record.
  static void GuardedExecute(CTask* pTask, const tagQN_LOG_MESSAGE& lm);

 protected:
  CTorvik() = default;
  ~CTorvik() = default;

 private:
  std::u16string m_strName;  // the handler name of the last OnInitialize
  CTask* m_pTask = nullptr;  // borrowed from the global task list
};
