// File Interception: the pipe thread of a definition and how it ends.
//
// The thread owns its pipe, its "TP" set, its counters and the text not yet
// ended by CR LF; the definition shares with it only the pipe's handle and a
// stop flag, under a mutex. At the definition's end the destructor sets the
// flag and cancels the pipe's wait or read (a cancel that comes between two
// calls fails the next one, so none is missed), then joins the thread. The
// thread looks at the flag after each connection: a read cancelled
// with a client connected ends that connection as the client's close would,
// after the thread has taken what that client had written when the stop
// came (no more, so a client that keeps writing cannot hold the stop), its
// last line generated, and then the thread ends.
#include "FileEvent.h"

#include <algorithm>
#include <string>
#include <system_error>
#include <vector>

#include "Conversions.h"
#include "Diagnostics.h"
#include "LineAssembler.h"
#include "TSTQ.h"
#include "vlt/error.h"
#include "vlt/file.h"
#include "vlt/pipe.h"
#include "vlt/security.h"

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
    WCHAR szNumber[12];
    vs.AddToken(u"Connection", IntToText(++nConnection, szNumber), TRUE);
    LONG nLine = 0;
    CLineAssembler lines([&](const std::u16string& strLine) {
      vs.AddToken(u"Line", IntToText(++nLine, szNumber), TRUE);
      vs.AddToken(u"Text", strLine.c_str(), TRUE);
      GenerateLogMessage(vs);
    });
    // A failed read is the client's end (or the definition's): the
    // connection is over either way.
    DWORD cbRead;
    while (ReadFile(hPipe, buffer, kReadSize, &cbRead, nullptr) && cbRead > 0)
      lines.Add(buffer, cbRead);
    // Stopped with a client connected: what it had written when the stop
    // came is still taken, what it writes since is not.
    DWORD cbLeft;
    if (pEventDef->IsStopping() && PeekNamedPipe(hPipe, nullptr, 0, nullptr, &cbLeft, nullptr)) {
      while (cbLeft > 0 && ReadFile(hPipe, buffer, std::min(cbLeft, kReadSize), &cbRead, nullptr) &&
             cbRead > 0) {
        lines.Add(buffer, cbRead);
        cbLeft -= cbRead;
      }
    }
    lines.Finish();
    DisconnectNamedPipe(hPipe);
    if (pEventDef->IsStopping()) break;
  }
  pEventDef->WithdrawPipe();
  CloseHandle(hPipe);
  return 0;
}
