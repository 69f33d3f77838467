/*
 * Restarts the installed service through the service control manager. It opens the manager and
 * then the service, and logs each open that fails. It sends the stop and then polls the status
 * until the service has stopped or kPolls polls have passed. It then starts the service and closes
 * the handles it opened.
 */
#include "ServiceRestart.h"

#include <QApplication>

#include "ConsoleDiag.h"
#include "vlt/service.h"
#include "vlt/time.h"

namespace {

// The name under which the service installs itself.
constexpr WCHAR kServiceName[] = u"Torvik And Skerra";

// The checks as the records quote them.
constexpr WCHAR kOpenManagerCheck[] = u"hscSCM = OpenSCManager(NULL, NULL, GENERIC_EXECUTE)";
constexpr WCHAR kOpenServiceCheck[] =
    u"hscTQ = OpenService(hscSCM, L\"Torvik And Skerra\", SERVICE_QUERY_STATUS | SERVICE_STOP | "
    u"SERVICE_START)";

}  // namespace

void CScmServiceRestart::Restart(QWidget* pParent, CPrompts& prompts) {
  SC_HANDLE hscSCM = OpenSCManagerW(nullptr, nullptr, GENERIC_EXECUTE);
  if (hscSCM == nullptr) {
    LogEnsureFailure(THIS_FILE, __LINE__, kOpenManagerCheck);
    LogLastError();
  }
  // Tried also without the manager: the stop then fails and says so.
  SC_HANDLE hscTQ =
      OpenServiceW(hscSCM, kServiceName, SERVICE_QUERY_STATUS | SERVICE_STOP | SERVICE_START);
  if (hscTQ == nullptr) {
    LogEnsureFailure(THIS_FILE, __LINE__, kOpenServiceCheck);
    LogLastError();
  }

  SERVICE_STATUS ss;
  // A service that was not running counts as stopped, so the start still follows; any other stop
  // failure skips the start and reports.
  if (!ControlService(hscTQ, SERVICE_CONTROL_STOP, &ss) &&
      GetLastError() != ERROR_SERVICE_NOT_ACTIVE) {
    prompts.AppMessageBox(pParent, u"Could not stop service."_qs);
  } else {
    QApplication::setOverrideCursor(Qt::WaitCursor);
    for (int i = 0; i < kPolls; ++i) {
      // A failed status query ends the wait too; with the defaults the loop sleeps at most 10
      // times 3000 ms, that is 30 seconds.
      if (!QueryServiceStatus(hscTQ, &ss) || ss.dwCurrentState == SERVICE_STOPPED) break;
      Sleep(m_dwPollWaitMs);
    }
    QApplication::restoreOverrideCursor();
    if (!StartServiceW(hscTQ, 0, nullptr))
      prompts.AppMessageBox(pParent, u"Could not start service."_qs);
  }

  // Only the handles whose open succeeded are closed.
  if (hscTQ != nullptr) CloseServiceHandle(hscTQ);
  if (hscSCM != nullptr) CloseServiceHandle(hscSCM);
}
