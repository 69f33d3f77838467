// The message-handler interface: the Quillon message server binds a handler
// object with OnInitialize, then hands it batches of records with OnReceive
// (*pusNumLogMessages: in, the records in plms; out, the number taken). With
// the identities under which the service's two handlers are registered.
#pragma once

#include "qnlogmessage.h"
#include "vlt/com.h"
#include "vlt/types.h"

struct IQNToMH : public IUnknown {
  virtual HRESULT STDMETHODCALLTYPE OnInitialize(LPCWSTR pszName, LPCWSTR pszInitString) = 0;
  virtual HRESULT STDMETHODCALLTYPE OnReceive(USHORT* pusNumLogMessages,
                                              const tagQN_LOG_MESSAGE* plms) = 0;
};

// {7E21A3C4-5B9D-4F1A-9C2E-61D8B04F7A11}
DEFINE_GUID(APPID_TQ, 0x7E21A3C4, 0x5B9D, 0x4F1A, 0x9C, 0x2E, 0x61, 0xD8, 0xB0, 0x4F, 0x7A, 0x11);
// Torvik_And_Tracker_Lib 1.0, locale 0x409. {7E21A3C4-5B9D-4F1A-9C2E-61D8B04F7A10}
DEFINE_GUID(LIBID_Torvik_And_Tracker_Lib, 0x7E21A3C4, 0x5B9D, 0x4F1A, 0x9C, 0x2E, 0x61, 0xD8, 0xB0,
            0x4F, 0x7A, 0x10);
// {C93B5E02-1A7F-4D6B-8E40-2F5A9D13B6C8}
DEFINE_GUID(IID_IQNToMH, 0xC93B5E02, 0x1A7F, 0x4D6B, 0x8E, 0x40, 0x2F, 0x5A, 0x9D, 0x13, 0xB6,
            0xC8);
// {7E21A3C4-5B9D-4F1A-9C2E-61D8B04F7A1E}
DEFINE_GUID(CLSID_Torvik, 0x7E21A3C4, 0x5B9D, 0x4F1A, 0x9C, 0x2E, 0x61, 0xD8, 0xB0, 0x4F, 0x7A,
            0x1E);
// {7E21A3C4-5B9D-4F1A-9C2E-61D8B04F7A20}
DEFINE_GUID(CLSID_Tracker, 0x7E21A3C4, 0x5B9D, 0x4F1A, 0x9C, 0x2E, 0x61, 0xD8, 0xB0, 0x4F, 0x7A,
            0x20);

inline constexpr WCHAR kAppIdName[] = u"TQ";
inline constexpr WCHAR kLibraryHelpString[] = u"Torvik / Skerra 1.0 Type Library";
inline constexpr WCHAR kTorvikHelpString[] = u"Torvik";
inline constexpr WCHAR kTorvikProgId[] = u"Torvik.1";
inline constexpr WCHAR kTorvikVersionIndependentProgId[] = u"Torvik";
inline constexpr WCHAR kTrackerHelpString[] = u"Skerra";
inline constexpr WCHAR kTrackerProgId[] = u"Skerra.1";
inline constexpr WCHAR kTrackerVersionIndependentProgId[] = u"Skerra";

// One IQNToMH call of a handler object, for its lifetime. The run function's
// teardown waits for every call in progress before it deletes the tasks and
// definitions the calls use; a call that comes after the teardown has begun
// is not let in and must return at once without touching them.
class CHandlerCall {
 public:
  CHandlerCall();
  ~CHandlerCall();
  CHandlerCall(const CHandlerCall&) = delete;
  CHandlerCall& operator=(const CHandlerCall&) = delete;

  BOOL Entered() const { return m_bEntered; }

  // Lets no further call in and waits until every call let in has returned.
  static void CloseAndWait();

 private:
  BOOL m_bEntered;
};
