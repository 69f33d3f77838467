// Process-wide state of the service: the type-name tables and their codes,
// and the static objects of the service core.
#pragma once

#include <atomic>
#include <string>
#include <vector>

#include "TECommon.h"
#include "qnlogmessage.h"
#include "vlt/types.h"

// Task and event type names, in their fixed order (loading order, the
// console's table order, the order of the codes).
inline constexpr int kNumTaskTypes = 4;
inline constexpr int kNumEventTypes = 4;
inline constexpr LPCWSTR kTaskTypeNames[kNumTaskTypes] = {u"Command Execution", u"SQL Execution",
                                                          u"Event Logging", u"Email Notification"};
inline constexpr LPCWSTR kEventTypeNames[kNumEventTypes] = {
    u"Message Timing", u"Message Counting", u"File Interception", u"Socket Interception"};

// The code of a task or event type name (found without regard to case) that
// names its logging components: CE, SE, EL, EN, SW, CTR, FI, SI. Null for a
// text that is no type name.
LPCWSTR TypeCode(LPCWSTR pszTypeName);

// Static objects of the service core and its engines are built in this order
// before main, whichever files define them, and destroyed in reverse (GCC's
// init_priority: lower is earlier; every object without one comes after).
// So the root set exists before anything can look up through a set whose
// parent it is, and lives until the last such set is gone.
inline constexpr int kInitEventTypeBaseSets = 1001;
inline constexpr int kInitServiceComponent = 1002;
inline constexpr int kInitGlobals = 1003;
inline constexpr int kInitTaskTypeBaseSets = 1004;
#define TQ_INIT_ORDER(order) __attribute__((init_priority(order)))

// The abstract bases of tasks and event definitions.
class CTask {
 public:
  // A task named pszName whose own set, named pszTag, has its type's base
  // set as parent.
  CTask(LPCWSTR pszName, LPCWSTR pszTag, CVariableSet* pBaseSet)
      : m_strName(pszName), m_vars(pszTag, pBaseSet) {}
  virtual ~CTask() = default;
  CTask(const CTask&) = delete;
  CTask& operator=(const CTask&) = delete;

  virtual LPCWSTR TypeName() const = 0;
  // The type name, a backslash and the task's name.
  virtual std::u16string FullName() const = 0;
  virtual BOOL Load() = 0;
  virtual void Execute(const tagQN_LOG_MESSAGE& lm) = 0;

  const std::u16string m_strName;  // the name of its registry key
  CVariableSet m_vars;             // TaskName and the values of its key
};

// One configured event: its name (the registry subkey's) and its parameters,
// in a set named by the type's tag whose parent is the type base set.
class CEventDef {
 public:
  virtual ~CEventDef() = default;
  CEventDef(const CEventDef&) = delete;
  CEventDef& operator=(const CEventDef&) = delete;

  virtual LPCWSTR TypeName() const = 0;
  // The type name, a backslash and the definition's name.
  virtual std::u16string FullName() const = 0;
  virtual BOOL Load() = 0;
  // One delivered record and the handler's qualifier. Types that take no
  // records keep this one, which reports error 1 and does nothing else.
  virtual void ProcessEvent(const tagQN_LOG_MESSAGE& lm, LPCWSTR pszQualifier);

  const std::u16string m_strName;  // the name of its registry key
  CVariableSet m_vars;             // EventName and the values of its key

 protected:
  CEventDef(LPCWSTR pszName, LPCWSTR pszTag, CVariableSet* pTypeBase)
      : m_strName(pszName), m_vars(pszTag, pTypeBase) {}
};

// Lists that own their elements: DeleteAll destroys them (the list's own
// destructor frees only the array).
class CTaskList : public std::vector<CTask*> {
 public:
  void DeleteAll();
};

class CEventDefList : public std::vector<CEventDef*> {
 public:
  void DeleteAll();
};

// The process-wide state of the service, g_globals. The lists are filled
// once on the run thread at start-up and only read while handlers run.
class CGlobals {
 public:
  CGlobals();
  ~CGlobals();
  CGlobals(const CGlobals&) = delete;
  CGlobals& operator=(const CGlobals&) = delete;

  const LPCWSTR* m_apszTaskTypes;   // kNumTaskTypes names
  const LPCWSTR* m_apszEventTypes;  // kNumEventTypes names
  // "TRK": the defaults of the generated-record templates, parent of the
  // event type base sets.
  CVariableSet m_vsRoot;
  CTaskList m_aptrTasks;
  CEventDefList m_aptrEventDefs;
  // Set once by the STOP control; handler threads poll it between records.
  std::atomic<BOOL> m_bStop;
};

// "VLT.TZ": the process's default component, made when the program starts.
extern CServiceComponent g_compService;
extern CGlobals g_globals;
