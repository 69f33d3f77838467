// Socket Interception: the relay's start, its accept and its two sides.
//
// Everything here runs on the thread that started the definition (the run
// thread), from its message loop. A chunk is forwarded with the blocking
// send, so the relay passes every byte on in order before it reads the next
// chunk. A chunk that the partner cannot take whole (its connection broke on
// the way, its peer took nothing for the send's bound, or the service's stop
// cancelled the send) is not sent again, and the pair is closed then and
// there: its record and error 2174 say what was lost, and neither peer goes
// on with a stream that has a hole in it.
#include "SocketEvent.h"

#include <string>

#include "Conversions.h"
#include "Diagnostics.h"
#include "TSTQ.h"

namespace {

constexpr WCHAR THIS_FILE[] = u"EventsSI";
// InitSocketEventType's records name the file of the type definitions.
constexpr WCHAR kTypeInitFile[] = u"Events";

constexpr long kAllNotifications = FD_ACCEPT | FD_READ | FD_WRITE | FD_CLOSE | FD_CONNECT | FD_OOB;
constexpr int kReceiveSize = 8191;  // one byte more stays free for a terminating zero

constexpr WCHAR kCloseText[] =
    u"Received 'close' notification - closing/deleting both client and server interceptor "
    u"sockets.";

// A required parameter of the definition's chain, expanded; FALSE when it
// is undefined or cannot be expanded (reported).
BOOL ExpandParameter(CVariableSet& vs, LPCWSTR pszName, std::u16string& strValue) {
  LPCWSTR pszTemplate = vs.GetToken(THIS_FILE, __LINE__, MT_CONFIG_ERROR, pszName);
  return pszTemplate != nullptr && vs.ExpandTokens(THIS_FILE, __LINE__, strValue, pszTemplate);
}

}  // namespace

BOOL InitSocketEventType() {
  if (!AfxSocketInit()) {
    LogEnsureFailureLastError(kTypeInitFile, __LINE__, u"AfxSocketInit()",
                              static_cast<DWORD>(WSAGetLastError()));
    ReportError(kTypeInitFile, __LINE__, MT_ERROR, 2150, u"Could not initialize socket subsystem.");
    return FALSE;
  }
  static constexpr EventTypeDefault kDefaults[] = {
      {u"ListenOnIP", u"127.0.0.1"},
      {u"ForwardToIP", u"127.0.0.1"},
      {u"ForwardToPort", u"$ListenOnPort$"},
      {u"Client", u"C"},
      {u"Server", u"S"},
      {u"Direction#CToS", u"$Client$==>$Server$"},
      {u"Direction#SToC", u"$Client$<==$Server$"},
      {u"LMMT#", u"V"},
      {u"LMPID#", u"$Connection$"},
      {u"LMTID#", u"$Transmission$"},
      {u"LMLine#", u"$TextLen$"},
      {u"LMMSG#", u"$Direction$[$TextLen$]:$Text:@$"},
  };
  return InitEventType(EDB_SI, kEventTypeNames[kSocketInterception], kDefaults,
                       std::size(kDefaults));
}

// ---------------------------------------------------------------------------
// The definition: the listening socket

BOOL CSocketEventDef::Start() {
  std::u16string strLOIP, strLOPort;
  if (!ExpandParameter(m_vars, u"ListenOnIP", strLOIP) ||
      !ExpandParameter(m_vars, u"ListenOnPort", strLOPort) ||
      !ExpandParameter(m_vars, u"ForwardToIP", m_strFTIP) ||
      !ExpandParameter(m_vars, u"ForwardToPort", m_strFTPort))
    return FALSE;
  const LONG nPort = ReadDecimal(strLOPort);
  if (!Create(static_cast<UINT>(nPort), SOCK_STREAM, kAllNotifications, strLOIP.c_str())) {
    LogEnsureFailureLastError(THIS_FILE, __LINE__,
                              u"Create(_wtoi(strLOPort), SOCK_STREAM, FD_ACCEPT | FD_READ | "
                              u"FD_WRITE | FD_CLOSE | FD_CONNECT | FD_OOB, strLOIP)",
                              static_cast<DWORD>(GetLastError()));
    ReportError(THIS_FILE, __LINE__, MT_ERROR, 2160,
                u"Could not create listening socket: IP=<%s> Port=<%d>.", strLOIP.c_str(), nPort);
    return FALSE;
  }
  if (!Listen(5)) {
    LogEnsureFailureLastError(THIS_FILE, __LINE__, u"Listen()", static_cast<DWORD>(GetLastError()));
    ReportError(THIS_FILE, __LINE__, MT_ERROR, 2161, u"Listen operation failed: IP=<%s> Port=<%d>.",
                strLOIP.c_str(), nPort);
    return FALSE;
  }
  return TRUE;
}

void CSocketEventDef::OnAccept(int nErrorCode) {
  CObjectContext object(KIND_EVENT_TRACKER, TypeName(), m_strName.c_str());
  CServiceComponent component(ComponentName(KIND_EVENT_TRACKER, TypeName(), nullptr).c_str(),
                              QN_DEFAULT_THREAD);
  CContextScope scope(Tag(), m_strName.c_str(), u"oa");
  const LONG nConnection = ++m_nConnection;
  if (nErrorCode != 0) {
    LogEnsureFailure(THIS_FILE, __LINE__, u"!iErrorCode");
    ReportError(THIS_FILE, __LINE__, MT_ERROR, 2170,
                u"Notification error on connection request accept operation.");
    return;
  }
  LogThroughDefaults(THIS_FILE, __LINE__, MT_INFO, u"Creating interceptor socket pair: %d",
                     nConnection);
  auto* psockClient = new CInterceptorSocket(nConnection, u"$Direction#CToS$", &m_vars);
  auto* psockServer = new CInterceptorSocket(nConnection, u"$Direction#SToC$", &m_vars);
  psockClient->m_pPartner = psockServer;
  psockServer->m_pPartner = psockClient;
  if (!Accept(*psockClient)) {
    LogEnsureFailureLastError(THIS_FILE, __LINE__, u"Accept(*psockClient)",
                              static_cast<DWORD>(GetLastError()));
    ReportError(THIS_FILE, __LINE__, MT_ERROR, 2162,
                u"Accept operation for client connection request failed.");
    delete psockServer;
    delete psockClient;
    return;
  }
  if (!psockServer->Create()) {
    LogEnsureFailureLastError(THIS_FILE, __LINE__, u"psockServer->Create()",
                              static_cast<DWORD>(GetLastError()));
    ReportError(THIS_FILE, __LINE__, MT_ERROR, 2160, u"Could not create server side socket.");
    psockClient->Close();
    delete psockServer;
    delete psockClient;
    return;
  }
  const LONG nForwardPort = ReadDecimal(m_strFTPort);
  if (!psockServer->Connect(m_strFTIP.c_str(), static_cast<UINT>(nForwardPort))) {
    LogEnsureFailureLastError(THIS_FILE, __LINE__,
                              u"psockServer->Connect(m_strFTIP, _wtoi(m_strFTPort))",
                              static_cast<DWORD>(GetLastError()));
    ReportError(THIS_FILE, __LINE__, MT_ERROR, 2163,
                u"Could not connect to server: IP=<%s> Port=<%d>.", m_strFTIP.c_str(),
                nForwardPort);
    psockClient->Close();
    psockServer->Close();
    delete psockServer;
    delete psockClient;
  }
}

// ---------------------------------------------------------------------------
// The two sides

CInterceptorSocket::CInterceptorSocket(LONG nConnection, LPCWSTR pszDirection,
                                       CVariableSet* pParent)
    : m_vars(u"IS", pParent) {
  WCHAR szNumber[12];
  m_vars.AddToken(u"Connection", IntToText(nConnection, szNumber), TRUE);
  m_vars.AddToken(u"Direction", pszDirection, TRUE);
}

void CInterceptorSocket::DeletePair() {
  m_pPartner->Close();
  delete m_pPartner;
  delete this;
}

void CInterceptorSocket::OnReceive(int nErrorCode) {
  if (nErrorCode != 0) {
    LogEnsureFailure(THIS_FILE, __LINE__, u"!iErrorCode");
    ReportError(THIS_FILE, __LINE__, MT_ERROR, 2171,
                u"Notification error on data receive operation.");
    return;
  }
  char buffer[kReceiveSize + 1];
  const int i = Receive(buffer, kReceiveSize);
  if (!(i && i != SOCKET_ERROR)) {
    LogEnsureFailureLastError(THIS_FILE, __LINE__, u"i && i!=SOCKET_ERROR",
                              static_cast<DWORD>(GetLastError()));
    ReportError(THIS_FILE, __LINE__, MT_ERROR, 2173, u"Could not receive incoming data.");
    return;
  }
  ++m_nTransmission;
  buffer[i] = '\0';
  // Each byte up to the first zero byte is the character of its code.
  std::u16string strText;
  for (const char* p = buffer; *p != '\0'; ++p)
    strText += static_cast<char16_t>(static_cast<unsigned char>(*p));
  WCHAR szNumber[12];
  m_vars.AddToken(u"Transmission", IntToText(m_nTransmission, szNumber), TRUE);
  m_vars.AddToken(u"Text", strText.c_str(), TRUE);
  m_vars.AddToken(u"TextLen", IntToText(i, szNumber), TRUE);
  GenerateLogMessage(m_vars);

  const int nSent = m_pPartner->Send(buffer, i);
  if (!(nSent && nSent != SOCKET_ERROR)) {
    LogEnsureFailureLastError(THIS_FILE, __LINE__, u"i && i!=SOCKET_ERROR",
                              static_cast<DWORD>(GetLastError()));
    ReportError(THIS_FILE, __LINE__, MT_ERROR, 2174, u"Could not forward outgoing data.");
    DeletePair();
  }
}

void CInterceptorSocket::OnClose(int nErrorCode) {
  if (nErrorCode != 0) {
    LogEnsureFailure(THIS_FILE, __LINE__, u"!iErrorCode");
    ReportError(THIS_FILE, __LINE__, MT_ERROR, 2172, u"Notification error on close operation.");
    DeletePair();
    return;
  }
  m_vars.AddToken(u"Transmission", u"0", TRUE);
  m_vars.AddToken(u"Text", kCloseText, TRUE);
  m_vars.AddToken(u"TextLen", u"0", TRUE);
  GenerateLogMessage(m_vars);
  DeletePair();
}
