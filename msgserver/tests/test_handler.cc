// A handler server for the message server's tests, run as a service. Its
// objects write what they get to $VLT_ROOT/handler.log, one line each:
// "init NAME|INIT STRING" for OnInitialize; for each OnReceive "call
// NAME|COUNT" with the count it was given, then "NAME|MESSAGE|MACHINE" for
// each record taken (one write per call, so lines of concurrent calls never
// mix). Init strings: "fail" fails OnInitialize with E_FAIL; "hold" makes
// OnReceive wait until the event kTestHandlerRelease is set; "take N"
// takes at most N records of each call, with S_OK; "fields" writes each
// record taken as "NAME|TYPE|PID|TID|COMPONENT|CONTEXT|MACHINE|PROCESS|
// MODULE|FILE|LINE|MESSAGE"; anything else takes every record. While the service stops, OnReceive
// takes nothing and returns S_FALSE, and the service reports STOPPED only after the calls in
// progress have returned, as the service TQ does.
#include "test_handler.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>

#include "MessageHandler.h"
#include "vlt/atlbase.h"
#include "vlt/service.h"
#include "vlt/sync.h"
#include "vlt/text.h"

namespace {

SERVICE_STATUS_HANDLE g_hStatus = nullptr;
std::mutex g_mutex;
std::condition_variable g_changed;
bool g_bStopping = false;
int g_nCalls = 0;          // OnReceive calls in progress
bool g_bReleased = false;  // kTestHandlerRelease was set

void Append(const std::string& text) {
  const char* root = std::getenv("VLT_ROOT");
  const std::string path = std::string(root != nullptr ? root : ".") + "/handler.log";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
  if (fd < 0) return;
  ssize_t ignored = write(fd, text.data(), text.size());
  (void)ignored;
  close(fd);
}

std::string Utf8(LPCWSTR psz) { return psz != nullptr ? vlt::Utf16ToUtf8(psz) : "<null>"; }

void WaitForRelease() {
  {
    std::lock_guard lock(g_mutex);
    if (g_bReleased) return;
  }
  HANDLE hRelease = CreateEventW(nullptr, FALSE, FALSE, kTestHandlerRelease);
  WaitForSingleObject(hRelease, INFINITE);
  CloseHandle(hRelease);
  std::lock_guard lock(g_mutex);
  g_bReleased = true;
}

class CTestHandler : public CComObjectRootEx<CComMultiThreadModel>,
                     public CComCoClass<CTestHandler, &CLSID_TestHandler>,
                     public IQNToMH {
 public:
  BEGIN_COM_MAP(CTestHandler)
  COM_INTERFACE_ENTRY(IQNToMH)
  END_COM_MAP()

  HRESULT STDMETHODCALLTYPE OnInitialize(LPCWSTR pszName, LPCWSTR pszInitString) override {
    Append("init " + Utf8(pszName) + "|" + Utf8(pszInitString) + "\n");
    m_strName = Utf8(pszName);
    m_strInit = Utf8(pszInitString);
    return m_strInit == "fail" ? E_FAIL : S_OK;
  }

  HRESULT STDMETHODCALLTYPE OnReceive(USHORT* pusNumLogMessages,
                                      const tagQN_LOG_MESSAGE* plms) override {
    {
      std::lock_guard lock(g_mutex);
      if (g_bStopping) {
        *pusNumLogMessages = 0;
        return S_FALSE;
      }
      ++g_nCalls;
    }
    if (m_strInit == "hold") WaitForRelease();
    std::string lines = "call " + m_strName + "|" + std::to_string(*pusNumLogMessages) + "\n";
    if (m_strInit.starts_with("take "))
      *pusNumLogMessages =
          std::min<USHORT>(*pusNumLogMessages, static_cast<USHORT>(std::stoi(m_strInit.substr(5))));
    for (USHORT i = 0; i < *pusNumLogMessages; ++i) {
      const tagQN_LOG_MESSAGE& m = plms[i];
      lines += m_strName + "|";
      if (m_strInit == "fields")
        lines += std::to_string(m.ulMsgType) + "|" + std::to_string(m.dwPID) + "|" +
                 std::to_string(m.dwTID) + "|" + Utf8(m.pszComponent) + "|" + Utf8(m.pszContext) +
                 "|" + Utf8(m.pszMachine) + "|" + Utf8(m.pszProcess) + "|" + Utf8(m.pszModule) +
                 "|" + Utf8(m.pszFile) + "|" + std::to_string(m.ulLine) + "|" + Utf8(m.pszMsg) +
                 "\n";
      else
        lines += Utf8(m.pszMsg) + "|" + Utf8(m.pszMachine) + "\n";
    }
    Append(lines);
    std::lock_guard lock(g_mutex);
    --g_nCalls;
    g_changed.notify_all();
    return S_OK;
  }

 private:
  std::string m_strName;
  std::string m_strInit;
};

void Report(DWORD dwState, DWORD dwAccepted) {
  SERVICE_STATUS status = {SERVICE_WIN32_OWN_PROCESS, dwState, dwAccepted, 0, 0, 0, 0};
  SetServiceStatus(g_hStatus, &status);
}

void WINAPI Handler(DWORD dwControl) {
  if (dwControl != SERVICE_CONTROL_STOP) return;
  Report(SERVICE_STOP_PENDING, 0);
  std::lock_guard lock(g_mutex);
  g_bStopping = true;
  g_changed.notify_all();
}

void WINAPI ServiceMain(DWORD, LPWSTR*) {
  g_hStatus = RegisterServiceCtrlHandlerW(kTestHandlerService, Handler);
  if (g_hStatus == nullptr) return;
  CoInitializeEx(nullptr, COINIT_MULTITHREADED);
  DWORD dwCookie = 0;
  auto* pFactory = new CComClassFactory(&CTestHandler::_CreatorClass::CreateInstance);
  const HRESULT hr = CoRegisterClassObject(CLSID_TestHandler, pFactory, CLSCTX_LOCAL_SERVER,
                                           REGCLS_MULTIPLEUSE, &dwCookie);
  pFactory->Release();
  if (SUCCEEDED(hr)) {
    Report(SERVICE_RUNNING, SERVICE_ACCEPT_STOP);
    std::unique_lock lock(g_mutex);
    g_changed.wait(lock, [] { return g_bStopping; });
    lock.unlock();
    CoRevokeClassObject(dwCookie);
    lock.lock();
    g_changed.wait(lock, [] { return g_nCalls == 0; });
  }
  CoUninitialize();
  Report(SERVICE_STOPPED, 0);
}

}  // namespace

int main() {
  WCHAR szName[] = u"QN Test Handler";
  SERVICE_TABLE_ENTRYW table[] = {{szName, ServiceMain}, {nullptr, nullptr}};
  return StartServiceCtrlDispatcherW(table) ? 0 : 3;
}
