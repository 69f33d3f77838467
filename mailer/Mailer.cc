// The COM class of the mail component: its dispatch table, the checks of
// what a client sets, and Send and FlushQueue over the message builder, the
// SMTP client and the queue.
//
// A client's values are kept as they were set and judged at Send, when the
// log file is known whatever order the client set things in: a server that
// cannot be one is passed over, an empty recipient (an empty item of a list)
// is left out, and any other address that is not a mailbox stops the mail.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "Imailer.h"
#include "MailLog.h"
#include "MailMessage.h"
#include "MailQueue.h"
#include "SmtpSession.h"
#include "vlt/atlbase.h"
#include "vlt/drivepath.h"
#include "vlt/module.h"
#include "vlt/text.h"

namespace {

using mailer::MailLog;
using mailer::SmtpServer;

// The ID that ties kRegistryRows to ApplyRegistration's call of ApplyRegistrarScript.
constexpr UINT kRegistryScriptId = 2406;

std::string Utf8(BSTR bstr) {
  // A null BSTR is read as empty text: SysStringLen gives 0 for it.
  return vlt::Utf16ToUtf8(std::u16string_view(bstr != nullptr ? bstr : u"", SysStringLen(bstr)));
}

std::string Trimmed(std::string text) {
  // Only spaces and tabs at both ends go: "  a b\t" gives "a b", and all-blank text gives "".
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return {};
  return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// The POSIX path of a path as the client wrote it; empty for none or for
// text that cannot be a path.
std::string NativePath(BSTR bstrPath) {
  std::string strPath;
  // An empty value or one that does not convert gives an empty path, which Log and the queue calls
  // treat as none.
  if (SysStringLen(bstrPath) == 0 || !vlt::GetNativePathW(bstrPath, &strPath)) return {};
  return strPath;
}

// 32 random hexadecimal digits: the local part of a Message-ID and of a
// queue file's name.
std::string UniqueId() {
  std::random_device random;
  char text[40];
  // Four 32-bit values, each padded to 8 digits, give exactly 32 digits.
  std::snprintf(text, sizeof text, "%08x%08x%08x%08x", random(), random(), random(), random());
  return text;
}

bool ReadFile(const std::string& strPath, std::string* pstrData, std::string* pstrWhy) {
  const int fd = open(strPath.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st;
  // A directory or device opens but is refused as "not a file"; a failed open reports strerror of
  // its errno.
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *pstrWhy = fd < 0 ? std::strerror(errno) : "not a file";
    if (fd >= 0) close(fd);
    return false;
  }
  char buffer[65536];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) != 0) {
    // A read interrupted by a signal is made again instead of ending the file early.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *pstrWhy = std::strerror(errno);
      close(fd);
      return false;
    }
    pstrData->append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return true;
}

// Made as a CComObjectNoLock<CMailer>: an in-process object in the client's
// program, which keeps no server of that program running.
class CMailer : public CComObjectRootEx<CComMultiThreadModel>,
                public vlt::IDispatchTableImpl<CMailer> {
 public:
  BEGIN_COM_MAP(CMailer)
  COM_INTERFACE_ENTRY(IDispatch)
  END_COM_MAP()

  static const vlt::DispatchMember<CMailer> kDispatchMembers[14];

  // libcurl is set up once, before the first mail.
  HRESULT FinalConstruct() {
    // Every later object gets the stored result of the one call, so a failed curl_global_init
    // makes each construction fail with E_FAIL.
    static std::once_flag curlReady;
    static CURLcode curlInit = CURLE_OK;
    std::call_once(curlReady, [] { curlInit = curl_global_init(CURL_GLOBAL_DEFAULT); });
    return curlInit == CURLE_OK ? S_OK : E_FAIL;
  }

  HRESULT PutBody(VARIANT* args, VARIANT*) { return Keep(args, &m_strBody); }
  HRESULT PutFromAddress(VARIANT* args, VARIANT*) { return Keep(args, &m_strFromAddress); }
  HRESULT PutFromName(VARIANT* args, VARIANT*) { return Keep(args, &m_strFromName); }
  HRESULT PutSubject(VARIANT* args, VARIANT*) { return Keep(args, &m_strSubject); }
  HRESULT PutPriority(VARIANT* args, VARIANT*) {
    // Any value is kept; BuildMessage writes X-Priority only for 1 to 5.
    m_nPriority = args[0].lVal;
    return S_OK;
  }
  HRESULT PutLogLevel(VARIANT* args, VARIANT*) {
    m_nLogLevel = args[0].lVal;
    return S_OK;
  }
  HRESULT PutLogFile(VARIANT* args, VARIANT*) {
    // Converted when set; a path that does not convert leaves no log.
    m_strLogPath = NativePath(args[0].bstrVal);
    return S_OK;
  }
  HRESULT PutQueueDirectory(VARIANT* args, VARIANT*) {
    m_strQueueDirectory = NativePath(args[0].bstrVal);
    return S_OK;
  }
  HRESULT AddServer(VARIANT* args, VARIANT*) {
    // Kept as given apart from trimming the host; Compose passes over an unusable one at Send.
    m_aServers.push_back({Trimmed(Utf8(args[0].bstrVal)), static_cast<long>(args[1].lVal)});
    return S_OK;
  }
  HRESULT AddRecipient(VARIANT* args, VARIANT* result) {
    std::string strAddress = Trimmed(Utf8(args[0].bstrVal));
    result->vt = VT_I4;
    // 1 when the address is kept, 0 for a blank one, which is dropped without error; the display
    // name is trimmed too.
    result->lVal = strAddress.empty() ? 0 : 1;
    if (!strAddress.empty())
      m_aRecipients.push_back({std::move(strAddress), Trimmed(Utf8(args[1].bstrVal))});
    return S_OK;
  }
  HRESULT AddAttachment(VARIANT* args, VARIANT* result) {
    BSTR bstrPath = args[0].bstrVal;
    // The path is kept as UTF-16 and read only in Compose, so the file's content at Send time is
    // what goes out; the result is 1 whatever the path.
    m_astrAttachments.emplace_back(bstrPath != nullptr ? bstrPath : u"", SysStringLen(bstrPath));
    result->vt = VT_I4;
    result->lVal = 1;
    return S_OK;
  }
  HRESULT Send(VARIANT*, VARIANT* result) {
    result->vt = VT_I4;
    // 1 only for a mail delivered now; a queued mail gives 0, and Queued tells it apart.
    result->lVal = SendMail() ? 1 : 0;
    return S_OK;
  }
  // After a Send: whether that mail was queued. Before any: whether the
  // queue directory holds mail, which tells a flush whether it is due.
  HRESULT GetQueued(VARIANT*, VARIANT* result) {
    result->vt = VT_I4;
    const bool bQueued =
        m_bSendCalled ? m_bQueued
                      : !m_strQueueDirectory.empty() && mailer::HasQueuedMail(m_strQueueDirectory);
    result->lVal = bQueued ? 1 : 0;
    return S_OK;
  }
  HRESULT FlushQueue(VARIANT*, VARIANT* result) {
    result->vt = VT_I4;
    // With no queue directory the result is 0 and nothing is touched.
    result->lVal =
        m_strQueueDirectory.empty() ? 0 : mailer::FlushMailQueue(m_strQueueDirectory, Log());
    return S_OK;
  }

 protected:
  // Protected so the object is destroyed only through its COM wrapper's Release.
  ~CMailer() = default;

 private:
  static HRESULT Keep(VARIANT* args, std::string* pstrValue) {
    *pstrValue = Utf8(args[0].bstrVal);
    return S_OK;
  }

  // Built from the current values at each call, so a LogFile set after other properties still
  // applies.
  MailLog Log() const { return MailLog(m_strLogPath, m_nLogLevel); }

  // The mail from what the client set; false with the reason when it cannot
  // be sent as it stands.
  bool Compose(mailer::MailContent* pContent, std::vector<SmtpServer>* paServers,
               std::string* pstrWhy) const {
    const MailLog log = Log();
    // Every unusable server is logged and passed over; the mail fails only when none is left.
    for (const SmtpServer& server : m_aServers) {
      if (mailer::IsUsableServer(server))
        paServers->push_back(server);
      else
        log.Write(1, "server \"" + server.strHost + "\" port " + std::to_string(server.nPort) +
                         " passed over: not a host name and port");
    }
    if (paServers->empty()) {
      *pstrWhy = "no usable server";
      return false;
    }
    const std::string strFrom = Trimmed(m_strFromAddress);
    if (!mailer::IsMailboxAddress(strFrom)) {
      *pstrWhy = "the sender \"" + strFrom + "\" is not an address";
      return false;
    }
    // A recipient that is not a mailbox stops the mail even if other recipients are good.
    for (const mailer::MailRecipient& r : m_aRecipients) {
      if (!mailer::IsMailboxAddress(r.strAddress)) {
        *pstrWhy = "the recipient \"" + r.strAddress + "\" is not an address";
        return false;
      }
    }
    if (m_aRecipients.empty()) {
      *pstrWhy = "no recipient";
      return false;
    }
    // Values are copied only after every check passed.
    pContent->strFromName = m_strFromName;
    pContent->strFromAddress = strFrom;
    pContent->aRecipients = m_aRecipients;
    pContent->nPriority = m_nPriority;
    pContent->strSubject = m_strSubject;
    pContent->strBody = m_strBody;
    for (const std::u16string& strPath : m_astrAttachments) {
      std::string strNative, strWhy = "not a path";
      mailer::MailAttachment attachment;
      // STRWHY starts as "not a path" so a failed conversion has a reason; ReadFile overwrites it
      // on its own failures.
      if (!vlt::GetNativePathW(strPath.c_str(), &strNative) ||
          !ReadFile(strNative, &attachment.strData, &strWhy)) {
        *pstrWhy = "the attachment \"" + vlt::Utf16ToUtf8(strPath) + "\" cannot be read: " + strWhy;
        return false;
      }
      // The name after the last '/', or the whole path when there is none (rfind's npos plus 1
      // wraps to 0).
      attachment.strFileName = strNative.substr(strNative.rfind('/') + 1);
      pContent->aAttachments.push_back(std::move(attachment));
    }
    return true;
  }

  bool SendMail() {
    // Both flags are set first so Queued answers for this Send even when it fails early.
    m_bSendCalled = true;
    m_bQueued = false;
    const MailLog log = Log();
    mailer::MailContent content;
    mailer::QueuedMail mail;
    std::string strWhy;
    if (!Compose(&content, &mail.aServers, &strWhy)) {
      log.Write(1, "mail not sent: " + strWhy);
      return false;
    }
    // The same ID goes into the Message-ID and the queue file's name.
    const std::string strId = UniqueId();
    mail.strMessage = mailer::BuildMessage(content, std::chrono::system_clock::now(), strId);
    mail.strFrom = content.strFromAddress;
    for (const mailer::MailRecipient& r : content.aRecipients)
      mail.astrRecipients.push_back(r.strAddress);

    mailer::SmtpClient client(&log);
    const mailer::Delivery delivery = mailer::Deliver(client, mail.aServers, mail.strFrom,
                                                      mail.astrRecipients, mail.strMessage, log);
    if (delivery.bSent) return true;
    // bRetry false means every server refused the mail, so it is not queued.
    if (!delivery.bRetry || m_strQueueDirectory.empty()) {
      log.Write(1, delivery.bRetry ? "mail not sent and not queued: no queue directory"
                                   : "mail not sent: refused by every server");
      return false;
    }
    mail.nLogLevel = m_nLogLevel;
    mail.strLogPath = m_strLogPath;
    mail.nQueuedAt = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    // The built message bytes are queued as they are, so a later flush sends this Message-ID and
    // these attachment contents.
    const std::string strName = mailer::QueueMail(m_strQueueDirectory, mail, strId);
    if (strName.empty()) {
      log.Write(1, "mail not sent and not queued in " + m_strQueueDirectory + ": " +
                       std::strerror(errno));
      return false;
    }
    m_bQueued = true;
    log.Write(1, "mail queued for a later attempt as " + m_strQueueDirectory + "/" + strName);
    // A queued mail still gives false from Send; Queued reports it.
    return false;
  }

  std::vector<SmtpServer> m_aServers;
  std::string m_strFromName;
  std::string m_strFromAddress;
  std::vector<mailer::MailRecipient> m_aRecipients;
  long m_nPriority = 0;
  std::string m_strSubject;
  std::string m_strBody;
  std::vector<std::u16string> m_astrAttachments;
  long m_nLogLevel = 0;
  std::string m_strLogPath;
  std::string m_strQueueDirectory;
  bool m_bSendCalled = false;
  bool m_bQueued = false;
};

using Member = vlt::DispatchMember<CMailer>;
// Each row gives the name, DISPID, call kind, argument count and types, result type and handler;
// the count must match the declared 14.
const Member CMailer::kDispatchMembers[14] = {
    {u"Body", DISPID_MAILER_BODY, DISPATCH_PROPERTYPUT, 1, {VT_BSTR}, VT_EMPTY, &CMailer::PutBody},
    {u"AddRecipient",
     DISPID_MAILER_ADDRECIPIENT,
     DISPATCH_METHOD,
     2,
     {VT_BSTR, VT_BSTR},
     VT_I4,
     &CMailer::AddRecipient},
    {u"Send", DISPID_MAILER_SEND, DISPATCH_METHOD, 0, {}, VT_I4, &CMailer::Send},
    {u"FromAddress",
     DISPID_MAILER_FROMADDRESS,
     DISPATCH_PROPERTYPUT,
     1,
     {VT_BSTR},
     VT_EMPTY,
     &CMailer::PutFromAddress},
    {u"FromName",
     DISPID_MAILER_FROMNAME,
     DISPATCH_PROPERTYPUT,
     1,
     {VT_BSTR},
     VT_EMPTY,
     &CMailer::PutFromName},
    {u"Subject",
     DISPID_MAILER_SUBJECT,
     DISPATCH_PROPERTYPUT,
     1,
     {VT_BSTR},
     VT_EMPTY,
     &CMailer::PutSubject},
    {u"AddServer",
     DISPID_MAILER_ADDSERVER,
     DISPATCH_METHOD,
     2,
     {VT_BSTR, VT_I4},
     VT_EMPTY,
     &CMailer::AddServer},
    {u"Priority",
     DISPID_MAILER_PRIORITY,
     DISPATCH_PROPERTYPUT,
     1,
     {VT_I4},
     VT_EMPTY,
     &CMailer::PutPriority},
    {u"AddAttachment",
     DISPID_MAILER_ADDATTACHMENT,
     DISPATCH_METHOD,
     1,
     {VT_BSTR},
     VT_I4,
     &CMailer::AddAttachment},
    {u"LogLevel",
     DISPID_MAILER_LOGLEVEL,
     DISPATCH_PROPERTYPUT,
     1,
     {VT_I4},
     VT_EMPTY,
     &CMailer::PutLogLevel},
    {u"LogFile",
     DISPID_MAILER_LOGFILE,
     DISPATCH_PROPERTYPUT,
     1,
     {VT_BSTR},
     VT_EMPTY,
     &CMailer::PutLogFile},
    {u"QueueDirectory",
     DISPID_MAILER_QUEUEDIRECTORY,
     DISPATCH_PROPERTYPUT,
     1,
     {VT_BSTR},
     VT_EMPTY,
     &CMailer::PutQueueDirectory},
    {u"Queued", DISPID_MAILER_QUEUED, DISPATCH_PROPERTYGET, 0, {}, VT_I4, &CMailer::GetQueued},
    {u"FlushQueue", DISPID_MAILER_FLUSHQUEUE, DISPATCH_METHOD, 0, {}, VT_I4, &CMailer::FlushQueue},
};

HRESULT GetMailerClassObject(REFCLSID rclsid, REFIID riid, LPVOID* ppv) {
  // Created once; CComObjectNoLock objects do not hold the module's lock count.
  static CComClassFactory factory(&CComCreator<CComObjectNoLock<CMailer>>::CreateInstance);
  // Any CLSID but CLSID_Mailer is refused before the factory is queried.
  if (rclsid != CLSID_Mailer) return CLASS_E_CLASSNOTAVAILABLE;
  return factory.QueryInterface(riid, ppv);
}

// Registers GetMailerClassObject as the source of CLSID_Mailer objects.
const vlt::InprocServerRegistration kMailerServer(CLSID_Mailer, GetMailerClassObject);

#define MAILER_CLSID_TEXT u"{25D6DA49-0780-4282-9774-F1159A20DDB8}"
// Rows for the ProgID, its CLSID link and the CLSID key, with ThreadingModel "Both" on
// InprocServer32.
constexpr vlt::RegistrarRow kRegistryRows[] = {
    {u"Geocel.Mailer", vlt::RegKeyRule::kNormal, nullptr, u"Geocel Mailer"},
    {u"Geocel.Mailer\\CLSID", vlt::RegKeyRule::kNormal, nullptr, MAILER_CLSID_TEXT},
    {u"CLSID\\" MAILER_CLSID_TEXT, vlt::RegKeyRule::kNormal, nullptr, u"Geocel Mailer"},
    {u"CLSID\\" MAILER_CLSID_TEXT u"\\ProgID", vlt::RegKeyRule::kNormal, nullptr, kMailerProgID},
    {u"CLSID\\" MAILER_CLSID_TEXT u"\\InprocServer32", vlt::RegKeyRule::kNormal, nullptr,
     u"%MODULE%"},
    {u"CLSID\\" MAILER_CLSID_TEXT u"\\InprocServer32", vlt::RegKeyRule::kNormal, u"ThreadingModel",
     u"Both"},
};
#undef MAILER_CLSID_TEXT
constexpr vlt::RegistrarScript kRegistryScripts[] = {{kRegistryScriptId, kRegistryRows}};
const vlt::RegistrarScripts kMailerScripts(kRegistryScripts);

HRESULT ApplyRegistration(BOOL bRegister) {
  WCHAR szModule[MAX_PATH + 1];
  const DWORD cch = GetModuleFileNameW(nullptr, szModule, MAX_PATH + 1);
  // A truncated name makes GetModuleFileNameW return the buffer size, MAX_PATH + 1, so an empty
  // path is passed then, as on failure.
  if (cch == 0 || cch > MAX_PATH) szModule[0] = 0;
  return vlt::ApplyRegistrarScript(kRegistryScriptId, bRegister, szModule);
}

}  // namespace

// Both apply the same registrar script; the flag chooses between writing and removing its rows.
HRESULT MailerRegisterServer() { return ApplyRegistration(TRUE); }
HRESULT MailerUnregisterServer() { return ApplyRegistration(FALSE); }
