// The mail component "Geocel.Mailer": an in-process COM class offering the
// automation interface Imailer, called late-bound through IDispatch with
// these fixed dispatch ids (GetIDsOfNames knows the member names too).
//
//   Body            put  0x01  BSTR
//   AddRecipient    call 0x02  BSTR address, BSTR display name -> I4
//   Send            call 0x08  -> I4, non-zero when a server took the mail
//   FromAddress     put  0x0C  BSTR
//   FromName        put  0x0D  BSTR
//   Subject         put  0x0E  BSTR
//   AddServer       call 0x12  BSTR host, I4 port
//   Priority        put  0x13  I4
//   AddAttachment   call 0x17  BSTR path -> I4
//   LogLevel        put  0x18  I4
//   LogFile         put  0x19  BSTR
//   QueueDirectory  put  0x1E  BSTR
//   Queued          get  0x28  -> I4, after a failed Send non-zero when the
//                              mail was queued; before any Send non-zero
//                              when the queue directory holds mail
//   FlushQueue      call 0x29  -> I4, the number of queued mails sent
//
// One object serves one mail or one flush, from one thread at a time.
#pragma once

#include "vlt/oleauto.h"

// {25D6DA49-0780-4282-9774-F1159A20DDB8}
DEFINE_GUID(CLSID_Mailer, 0x25D6DA49, 0x0780, 0x4282, 0x97, 0x74, 0xF1, 0x15, 0x9A, 0x20, 0xDD,
            0xB8);
inline constexpr WCHAR kMailerProgID[] = u"Geocel.Mailer";

inline constexpr DISPID DISPID_MAILER_BODY = 0x01;
inline constexpr DISPID DISPID_MAILER_ADDRECIPIENT = 0x02;
inline constexpr DISPID DISPID_MAILER_SEND = 0x08;
inline constexpr DISPID DISPID_MAILER_FROMADDRESS = 0x0C;
inline constexpr DISPID DISPID_MAILER_FROMNAME = 0x0D;
inline constexpr DISPID DISPID_MAILER_SUBJECT = 0x0E;
inline constexpr DISPID DISPID_MAILER_ADDSERVER = 0x12;
inline constexpr DISPID DISPID_MAILER_PRIORITY = 0x13;
inline constexpr DISPID DISPID_MAILER_ADDATTACHMENT = 0x17;
inline constexpr DISPID DISPID_MAILER_LOGLEVEL = 0x18;
inline constexpr DISPID DISPID_MAILER_LOGFILE = 0x19;
inline constexpr DISPID DISPID_MAILER_QUEUEDIRECTORY = 0x1E;
inline constexpr DISPID DISPID_MAILER_QUEUED = 0x28;
inline constexpr DISPID DISPID_MAILER_FLUSHQUEUE = 0x29;

// Installs the component: its ProgID and class under HKEY_CLASSES_ROOT, so
// that CLSIDFromProgID finds it. The class itself is compiled into every
// program that links the component. Uninstalling removes both keys.
HRESULT MailerRegisterServer();
HRESULT MailerUnregisterServer();
