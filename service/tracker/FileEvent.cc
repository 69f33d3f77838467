// File Interception: the pipe thread of a definition and how it ends.
//
// The thread owns its pipe, its "TP" set, its counters and the text not yet
// ended by CR LF; the definition shares with it only the pipe's handle and a
// stop flag, under a mutex. At the definition's end the destructor sets the
// flag and cancels the pipe's wait or read (a cancel that comes between two
// calls fails the next one, so none is missed), then joins the thread. The
// thread looks at the flag after each connection: a read cancelled
// with a client connected ends that connection as the client's close would,
// after the thread has taken what that client wrote before the stop, its
// last line generated, and then the thread ends.
//
// Each read is converted from the ANSI code page (UTF-8) on its own, up to
// its first zero byte. A character whose bytes a read splits is not cut in
// two: the bytes of an unfinished sequence at the end of a read wait for the
// next read and are converted with it (at the client's end, as they are).
#include "FileEvent.h"

#include <string>
#include <system_error>
#include <vector>

#include "Conversions.h"
#include "Diagnostics.h"
#include "TSTQ.h"
#include "vlt/error.h"
#include "vlt/file.h"
#include "vlt/pipe.h"
#include "vlt/security.h"
#include "vlt/text.h"

namespace {

constexpr WCHAR THIS_FILE[] = u"EventFI";

constexpr DWORD kReadSize = 1000;
constexpr DWORD kPipeDefaultTimeoutMs = 5000;

// The pipe's security: full control for LocalSystem and the administrators,
// the right to connect and write for every other account; nobody is given
// the right to make another instance.
class CPipeSecurity {
 public:
  CPipeSecurity() = default;
  ~CPipeSecurity() {
    for (PSID pSid : {m_pSystem, m_pAdmins, m_pUsers})
      if (pSid != nullptr) FreeSid(pSid);
  }
  CPipeSecurity(const CPipeSecurity&) = delete;
  CPipeSecurity& operator=(const CPipeSecurity&) = delete;

  BOOL Build() {
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    if (!AllocateAndInitializeSid(&nt, 1, SECURITY_LOCAL_SYSTEM_RID, 0, 0, 0, 0, 0, 0, 0,
                                  &m_pSystem) ||
        !AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0,
                                  0, 0, 0, 0, 0, &m_pAdmins) ||
        !AllocateAndInitializeSid(&nt, 1, SECURITY_AUTHENTICATED_USER_RID, 0, 0, 0, 0, 0, 0, 0,
                                  &m_pUsers))
      return FALSE;
    const DWORD cbAcl = sizeof(ACL) + 3 * (sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD)) +
                        GetLengthSid(m_pSystem) + GetLengthSid(m_pAdmins) + GetLengthSid(m_pUsers);
    m_acl.resize((cbAcl + 3) / 4);
    PACL pAcl = reinterpret_cast<PACL>(m_acl.data());
    if (!InitializeAcl(pAcl, static_cast<DWORD>(m_acl.size() * 4), ACL_REVISION) ||
        !AddAccessAllowedAce(pAcl, ACL_REVISION, GENERIC_ALL, m_pSystem) ||
        !AddAccessAllowedAce(pAcl, ACL_REVISION, GENERIC_ALL, m_pAdmins) ||
        !AddAccessAllowedAce(pAcl, ACL_REVISION, GENERIC_WRITE, m_pUsers) ||
        !InitializeSecurityDescriptor(&m_sd, SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorDacl(&m_sd, TRUE, pAcl, FALSE))
      return FALSE;
    m_sa = {sizeof m_sa, &m_sd, FALSE};
    return TRUE;
  }

  LPSECURITY_ATTRIBUTES Attributes() { return &m_sa; }

 private:
  PSID m_pSystem = nullptr;
  PSID m_pAdmins = nullptr;
  PSID m_pUsers = nullptr;
  std::vector<DWORD> m_acl;  // DWORDs keep the ACL aligned
  SECURITY_DESCRIPTOR m_sd{};
  SECURITY_ATTRIBUTES m_sa{};
};

// The length of the bytes of P that end no UTF-8 sequence unfinished.
size_t CompleteUtf8Length(const char* p, size_t n) {
  for (size_t nBack = 1; nBack <= 3 && nBack <= n; ++nBack) {
    const auto ch = static_cast<unsigned char>(p[n - nBack]);
    if ((ch & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    const size_t nNeeded = ch >= 0xF0 ? 4 : ch >= 0xE0 ? 3 : ch >= 0xC0 ? 2 : 1;
    return nNeeded > nBack ? n - nBack : n;
  }
  return n;
}

// Appends the text of N bytes in the ANSI code page to STR.
void AppendAnsi(std::u16string& str, const char* p, size_t n) {
  if (n == 0) return;
  const size_t nOld = str.size();
  str.resize(nOld + n);  // never more units than bytes
  const int nUnits = MultiByteToWideChar(CP_ACP, 0, p, static_cast<int>(n), str.data() + nOld,
                                         static_cast<int>(n));
  str.resize(nOld + static_cast<size_t>(nUnits > 0 ? nUnits : 0));
}

// One connection's text: what a client wrote, cut into its lines.
class CLineAssembler {
 public:
  explicit CLineAssembler(CVariableSet& vs) : m_vs(vs) {}

  void Reset() {
    m_strPending.clear();
    m_strHeld.clear();
    m_nLine = 0;
  }

  // Takes the bytes of one read, up to its first zero byte, and generates a
  // record for every line they end.
  void Add(const char* pBytes, size_t cbRead) {
    size_t cb = 0;
    while (cb < cbRead && pBytes[cb] != '\0') ++cb;
    const bool bCut = cb < cbRead;  // a zero byte drops the rest of the read
    m_strHeld.append(pBytes, cb);
    const size_t cbComplete =
        bCut ? m_strHeld.size() : CompleteUtf8Length(m_strHeld.data(), m_strHeld.size());
    // A CR LF may straddle the old text and the new.
    const size_t nSearchFrom = m_strPending.empty() ? 0 : m_strPending.size() - 1;
    AppendAnsi(m_strPending, m_strHeld.data(), cbComplete);
    m_strHeld.erase(0, cbComplete);
    EmitLines(nSearchFrom);
  }

  // The client is gone: what is left without a line end is one more record.
  void Finish() {
    AppendAnsi(m_strPending, m_strHeld.data(), m_strHeld.size());
    m_strHeld.clear();
    if (!m_strPending.empty()) Emit(m_strPending);
    m_strPending.clear();
  }

 private:
  void EmitLines(size_t nSearchFrom) {
    size_t nStart = 0;
    for (size_t nEnd; (nEnd = m_strPending.find(u"\r\n", nSearchFrom)) != std::u16string::npos;
         nStart = nSearchFrom = nEnd + 2)
      Emit(m_strPending.substr(nStart, nEnd - nStart));
    m_strPending.erase(0, nStart);
  }

  void Emit(const std::u16string& strText) {
    WCHAR szNumber[12];
    m_vs.AddToken(u"Line", IntToText(++m_nLine, szNumber), TRUE);
    m_vs.AddToken(u"Text", strText.c_str(), TRUE);
    GenerateLogMessage(m_vs);
  }

  CVariableSet& m_vs;
  std::u16string m_strPending;  // text not yet ended by CR LF
  std::string m_strHeld;        // bytes of a character the last read split
  LONG m_nLine = 0;
};

}  // namespace

BOOL InitFileEventType() {
  static constexpr EventTypeDefault kDefaults[] = {
      {u"LMMT#", u"V"},
      {u"LMLine#", u"$Line$"},
      {u"LMMSG#", u"$Text:@$"},
  };
  return InitEventType(EDB_FI, kEventTypeNames[kFileInterception], kDefaults, std::size(kDefaults));
}

CFileEventDef::~CFileEventDef() {
  if (!m_thread.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(m_mutexPipe);
    m_bStopping = true;
    if (m_hPipe != nullptr) CancelIoEx(m_hPipe, nullptr);
  }
  m_thread.join();
}

BOOL CFileEventDef::Start() {
  try {
    m_thread = std::thread(ThreadProc, this);
  } catch (const std::system_error&) {
    LogEnsureFailure(THIS_FILE, __LINE__, u"AfxBeginThread(ThreadProc, this)");
    ReportError(THIS_FILE, __LINE__, MT_ERROR, 1, u"Could not create thread.");
    return FALSE;
  }
  return TRUE;
}

void CFileEventDef::PublishPipe(HANDLE hPipe) {
  std::lock_guard<std::mutex> lock(m_mutexPipe);
  m_hPipe = hPipe;
  // Stopped while the pipe was made: the cancel that found no pipe. A client
  // that came meanwhile is still served up to what it has written.
  if (m_bStopping) CancelIoEx(hPipe, nullptr);
}

void CFileEventDef::WithdrawPipe() {
  std::lock_guard<std::mutex> lock(m_mutexPipe);
  m_hPipe = nullptr;
}

BOOL CFileEventDef::IsStopping() {
  std::lock_guard<std::mutex> lock(m_mutexPipe);
  return m_bStopping;
}

UINT CFileEventDef::ThreadProc(CFileEventDef* pEventDef) {
  CObjectContext object(KIND_EVENT_TRACKER, pEventDef->TypeName(), pEventDef->m_strName.c_str());
  CServiceComponent component(
      ComponentName(KIND_EVENT_TRACKER, pEventDef->TypeName(), nullptr).c_str(), QN_DEFAULT_THREAD);
  CContextScope scope(u"#", nullptr, u"tp");

  CVariableSet vs(u"TP", &pEventDef->m_vars);
  LPCWSTR pszPipename = vs.GetToken(THIS_FILE, __LINE__, MT_CONFIG_ERROR, u"Pipename");
  std::u16string strPipename;
  if (pszPipename == nullptr || !vs.ExpandTokens(THIS_FILE, __LINE__, strPipename, pszPipename))
    return 0;
  const std::u16string strPipeName = FormatString(u"\\\\.\\Pipe\\%s", strPipename.c_str());

  CPipeSecurity security;
  if (!security.Build()) {
    ReportError(THIS_FILE, __LINE__, MT_ERROR, 1, u"Could not create security objects.");
    return 0;
  }
  HANDLE hPipe = CreateNamedPipeW(strPipeName.c_str(), PIPE_ACCESS_INBOUND,
                                  PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 0, kReadSize,
                                  kPipeDefaultTimeoutMs, security.Attributes());
  if (hPipe == INVALID_HANDLE_VALUE) {
    ReportError(THIS_FILE, __LINE__, MT_ERROR, 2100, u"Could not create pipe: <%s>",
                strPipeName.c_str());
    return 0;
  }
  pEventDef->PublishPipe(hPipe);

  CLineAssembler lines(vs);
  LONG nConnection = 0;
  char buffer[kReadSize];
  for (;;) {
    if (!(ConnectNamedPipe(hPipe, NULL) || GetLastError() == ERROR_PIPE_CONNECTED)) {
      if (!pEventDef->IsStopping()) {
        LogEnsureFailure(
            THIS_FILE, __LINE__,
            u"ConnectNamedPipe(hPipe, NULL) || GetLastError() == ERROR_PIPE_CONNECTED");
        ReportError(THIS_FILE, __LINE__, MT_ERROR, 2101, u"Could not connect pipe: <%s>",
                    strPipeName.c_str());
      }
      break;
    }
    lines.Reset();
    WCHAR szNumber[12];
    vs.AddToken(u"Connection", IntToText(++nConnection, szNumber), TRUE);
    // A failed read is the client's end (or the definition's): the
    // connection is over either way.
    DWORD cbRead;
    while (ReadFile(hPipe, buffer, kReadSize, &cbRead, nullptr) && cbRead > 0)
      lines.Add(buffer, cbRead);
    // Stopped with a client connected: what it wrote before is still taken.
    DWORD cbWaiting;
    while (pEventDef->IsStopping() &&
           PeekNamedPipe(hPipe, nullptr, 0, nullptr, &cbWaiting, nullptr) && cbWaiting > 0 &&
           ReadFile(hPipe, buffer, kReadSize, &cbRead, nullptr) && cbRead > 0)
      lines.Add(buffer, cbRead);
    lines.Finish();
    DisconnectNamedPipe(hPipe);
    if (pEventDef->IsStopping()) break;
  }
  pEventDef->WithdrawPipe();
  CloseHandle(hPipe);
  return 0;
}
