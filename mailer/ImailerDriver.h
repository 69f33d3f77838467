// A client's wrapper of Imailer: each member one late-bound call through
// IDispatch with its fixed dispatch id, as a class wizard's wrapper over a
// dispatch driver makes them. A call that the object fails throws
// CDispatchError; the wrapper releases its object when it is destroyed, so
// the object goes with the exception.
#pragma once

#include <initializer_list>
#include <stdexcept>
#include <string>

#include "Imailer.h"

class CDispatchError : public std::runtime_error {
 public:
  CDispatchError(DISPID dispid, HRESULT hr);
  HRESULT Result() const { return m_hr; }

 private:
  HRESULT m_hr;
};

class Imailer {
 public:
  Imailer() = default;
  ~Imailer() { ReleaseDispatch(); }
  Imailer(const Imailer&) = delete;
  Imailer& operator=(const Imailer&) = delete;

  // Creates the component of pszProgID in process, asking for IDispatch:
  // the failure of CLSIDFromProgID or CoCreateInstance, or S_OK.
  HRESULT CreateDispatch(LPCWSTR pszProgID);
  void ReleaseDispatch();

  void SetBody(const std::u16string& strBody);
  LONG AddRecipient(const std::u16string& strAddress, const std::u16string& strDisplayName);
  LONG Send();
  void SetFromAddress(const std::u16string& strAddress);
  void SetFromName(const std::u16string& strName);
  void SetSubject(const std::u16string& strSubject);
  void AddServer(const std::u16string& strHost, LONG nPort);
  void SetPriority(LONG nPriority);
  LONG AddAttachment(const std::u16string& strPath);
  void SetLogLevel(LONG nLevel);
  void SetLogFile(const std::u16string& strPath);
  void SetQueueDirectory(const std::u16string& strPath);
  LONG GetQueued();
  LONG FlushQueue();

 private:
  // The arguments in their declared order; they are cleared afterwards.
  // The I4 result of a member that has one.
  LONG InvokeHelper(DISPID dispid, WORD wFlags, std::initializer_list<VARIANT> args);
  void PutString(DISPID dispid, const std::u16string& strValue);
  void PutLong(DISPID dispid, LONG nValue);

  IDispatch* m_lpDispatch = nullptr;
};
