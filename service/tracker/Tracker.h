// The Skerra handler object: bound by OnInitialize to one Message Timing or
// Message Counting definition and a qualifier, it hands every record that
// OnReceive delivers to the definition, each inside an exception guard.
#pragma once

#include <atomic>
#include <string>

#include "Globals.h"
#include "TECommon.h"
#include "qnlogmessage.h"
#include "vlt/atlbase.h"
#include "vlt/types.h"

// Made as a CComObject<CTracker>, by the class object or a test, which holds
// the module of the program for the object's lifetime.
// OnInitialize must not overlap another call on the same object; OnReceive
// calls may overlap each other (they only read the members). The bound
// definition belongs to g_globals.m_aptrEventDefs and outlives the object.
class CTracker : public CComObjectRootEx<CComMultiThreadModel>,
                 public CComCoClass<CTracker, &CLSID_Tracker>,
                 public IQNToMH {
 public:
  DECLARE_REGISTRY_RESOURCEID(102)
  BEGIN_COM_MAP(CTracker)
  COM_INTERFACE_ENTRY(IQNToMH)
  END_COM_MAP()

  CTracker(const CTracker&) = delete;
  CTracker& operator=(const CTracker&) = delete;

  // pszInitString: the type name, the definition's name and the qualifier,
  // separated by "\" or ":". S_OK when bound; E_FAIL (error 900, 901, 910 or
  // 920 reported) otherwise.
  HRESULT STDMETHODCALLTYPE OnInitialize(LPCWSTR pszName, LPCWSTR pszInitString) override;
  // Hands the records to the definition in order until the service stops:
  // S_OK, S_FALSE when stopping (*pusNumLogMessages: the records handled),
  // E_FAIL with 0 when the object is not bound.
  HRESULT STDMETHODCALLTYPE OnReceive(USHORT* pusNumLogMessages,
                                      const tagQN_LOG_MESSAGE* plms) override;

  // ProcessEvent inside a guard: an exception is reported (error 1) and the
  // record abandoned.
  static void GuardedProcessEvent(CEventDef* pEventDef, const tagQN_LOG_MESSAGE& lm,
                                  LPCWSTR pszQualifier);

 protected:
  CTracker() = default;
  ~CTracker() = default;

 private:
  std::u16string m_strName;
  CEventDef* m_pEventDef = nullptr;
  std::u16string m_strQualifier;
};
