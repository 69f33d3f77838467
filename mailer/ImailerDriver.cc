/*
 * Carries each wrapper member as one IDispatch::Invoke on the object that CreateDispatch made.
 * CreateDispatch looks up the ProgID and creates the object in process; the other members pass
 * their dispatch id, call kind and arguments to InvokeHelper, which turns a failed HRESULT into a
 * CDispatchError. The object pointer m_lpDispatch is the only state they share; any call made
 * before CreateDispatch succeeds throws with E_POINTER.
 */
#include "ImailerDriver.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

// The longest text is about 45 characters, well within 64; dispid 0x08 with hr 0x80004005 gives
// "dispatch id 0x8 failed with 0x80004005".
std::string DispatchErrorText(DISPID dispid, HRESULT hr) {
  char text[64];
  std::snprintf(text, sizeof text, "dispatch id 0x%X failed with 0x%08X",
                static_cast<unsigned>(dispid), static_cast<unsigned>(hr));
  return text;
}

}  // namespace

CDispatchError::CDispatchError(DISPID dispid, HRESULT hr)
    : std::runtime_error(DispatchErrorText(dispid, hr)), m_hr(hr) {}

HRESULT Imailer::CreateDispatch(LPCWSTR pszProgID) {
  // Any earlier object is released first, so if CLSIDFromProgID fails the wrapper holds no object.
  ReleaseDispatch();
  CLSID clsid;
  HRESULT hr = CLSIDFromProgID(pszProgID, &clsid);
  if (FAILED(hr)) return hr;
  return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch,
                          reinterpret_cast<void**>(&m_lpDispatch));
}

void Imailer::ReleaseDispatch() {
  if (m_lpDispatch != nullptr) m_lpDispatch->Release();
  m_lpDispatch = nullptr;
}

LONG Imailer::InvokeHelper(DISPID dispid, WORD wFlags, std::initializer_list<VARIANT> args) {
  // Invoke takes the arguments last first.
  std::vector<VARIANT> aArgs(args.begin(), args.end());
  // Invoke wants the arguments last first: AddRecipient(address, name) arrives as rgvarg[0] =
  // name, rgvarg[1] = address.
  std::reverse(aArgs.begin(), aArgs.end());
  DISPID dispidPut = DISPID_PROPERTYPUT;
  // A property put must name its single value DISPID_PROPERTYPUT, so it gets one named argument;
  // methods and gets get none.
  DISPPARAMS params = {aArgs.data(), wFlags == DISPATCH_PROPERTYPUT ? &dispidPut : nullptr,
                       static_cast<UINT>(aArgs.size()), wFlags == DISPATCH_PROPERTYPUT ? 1u : 0u};
  VARIANT result;
  VariantInit(&result);
  // Without an object the call is not made, and the E_POINTER that stands in its place is thrown
  // below like any other failure.
  const HRESULT hr =
      m_lpDispatch == nullptr
          ? E_POINTER
          : m_lpDispatch->Invoke(dispid, IID_NULL, 0, wFlags, &params, &result, nullptr, nullptr);
  // The argument BSTRs are freed whether or not Invoke succeeded, and before the throw, so neither
  // path leaks them.
  for (VARIANT& v : aArgs) VariantClear(&v);
  // Any result that is not VT_I4, including the empty result of a put or a void method, reads as
  // 0.
  const LONG nResult = result.vt == VT_I4 ? result.lVal : 0;
  VariantClear(&result);
  if (FAILED(hr)) throw CDispatchError(dispid, hr);
  return nResult;
}

void Imailer::PutString(DISPID dispid, const std::u16string& strValue) {
  InvokeHelper(dispid, DISPATCH_PROPERTYPUT, {vlt::BstrArg(strValue)});
}

void Imailer::PutLong(DISPID dispid, LONG nValue) {
  InvokeHelper(dispid, DISPATCH_PROPERTYPUT, {vlt::LongArg(nValue)});
}

void Imailer::SetBody(const std::u16string& strBody) { PutString(DISPID_MAILER_BODY, strBody); }

LONG Imailer::AddRecipient(const std::u16string& strAddress, const std::u16string& strDisplayName) {
  return InvokeHelper(DISPID_MAILER_ADDRECIPIENT, DISPATCH_METHOD,
                      {vlt::BstrArg(strAddress), vlt::BstrArg(strDisplayName)});
}

LONG Imailer::Send() { return InvokeHelper(DISPID_MAILER_SEND, DISPATCH_METHOD, {}); }

void Imailer::SetFromAddress(const std::u16string& strAddress) {
  PutString(DISPID_MAILER_FROMADDRESS, strAddress);
}

void Imailer::SetFromName(const std::u16string& strName) {
  PutString(DISPID_MAILER_FROMNAME, strName);
}

void Imailer::SetSubject(const std::u16string& strSubject) {
  PutString(DISPID_MAILER_SUBJECT, strSubject);
}

void Imailer::AddServer(const std::u16string& strHost, LONG nPort) {
  InvokeHelper(DISPID_MAILER_ADDSERVER, DISPATCH_METHOD,
               {vlt::BstrArg(strHost), vlt::LongArg(nPort)});
}

void Imailer::SetPriority(LONG nPriority) { PutLong(DISPID_MAILER_PRIORITY, nPriority); }

LONG Imailer::AddAttachment(const std::u16string& strPath) {
  return InvokeHelper(DISPID_MAILER_ADDATTACHMENT, DISPATCH_METHOD, {vlt::BstrArg(strPath)});
}

void Imailer::SetLogLevel(LONG nLevel) { PutLong(DISPID_MAILER_LOGLEVEL, nLevel); }

void Imailer::SetLogFile(const std::u16string& strPath) {
  PutString(DISPID_MAILER_LOGFILE, strPath);
}

void Imailer::SetQueueDirectory(const std::u16string& strPath) {
  PutString(DISPID_MAILER_QUEUEDIRECTORY, strPath);
}

LONG Imailer::GetQueued() { return InvokeHelper(DISPID_MAILER_QUEUED, DISPATCH_PROPERTYGET, {}); }

LONG Imailer::FlushQueue() { return InvokeHelper(DISPID_MAILER_FLUSHQUEUE, DISPATCH_METHOD, {}); }
