// The Skerra handler object: bound by OnInitialize to one Message Timing or
// Message Counting definition and a qualifier, it hands every record that
// OnReceive delivers to the definition, each inside an exception guard.
#pragma once

#include <atomic>
#include <string>

#include "Globals.h"
#include "TECommon.h"
#include "qnlogmessage.h"
#include "vlt/types.h"

// Made with new and a reference count of 0; the first QueryInterface or
// AddRef takes the creator's reference, and the last Release deletes it.
// OnInitialize must not overlap another call on the same object; OnReceive
// calls may overlap each other (they only read the members). The bound
// definition belongs to g_globals.m_aptrEventDefs and outlives the object.
class CTracker final : public IQNToMH {
 public:
  CTracker() = default;
  CTracker(const CTracker&) = delete;
  CTracker& operator=(const CTracker&) = delete;

  // IUnknown and IQNToMH only.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppvObject) override;
  ULONG STDMETHODCALLTYPE AddRef() override;
  ULONG STDMETHODCALLTYPE Release() override;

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

 private:
  ~CTracker() = default;

  std::atomic<ULONG> m_cRef{0};
  std::u16string m_strName;
  CEventDef* m_pEventDef = nullptr;
  std::u16string m_strQualifier;
};
