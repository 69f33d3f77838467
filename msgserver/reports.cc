/*
 * Writes the server's event log entries and formats HRESULTs for them. QNReportEvent registers the
 * event source on first use and serializes every writer on one mutex, and ReportError sends the
 * TSTQ helpers' numbered errors through it.
 */
#include "reports.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>

#include "TSTQ.h"
#include "vlt/error.h"
#include "vlt/eventlog.h"
#include "vlt/message.h"
#include "vlt/text.h"

namespace {

WORD EventType(QNServerEvent event) {
  // The id's top two bits pick the type: kBufferNotice, 0x8000044C, shifts down to 2 and is logged
  // as a warning.
  switch (static_cast<DWORD>(event) >> 30) {
    case 3:
      return EVENTLOG_ERROR_TYPE;
    case 2:
      return EVENTLOG_WARNING_TYPE;
    default:
      return EVENTLOG_INFORMATION_TYPE;
  }
}

}  // namespace

void QNReportEvent(QNServerEvent event, const std::u16string& text) {
  static std::mutex mutex;
  static HANDLE hSource = nullptr;
  std::lock_guard lock(mutex);
  // A failed registration leaves the handle null, so the next call tries again.
  if (hSource == nullptr) hSource = RegisterEventSourceW(nullptr, u"Quillon");
  LPCWSTR apsz[] = {text.c_str()};
  if (hSource == nullptr || !ReportEventW(hSource, EventType(event), 0, static_cast<DWORD>(event),
                                          nullptr, 1, 0, apsz, nullptr))
    std::fprintf(stderr, "qnserver: %s\n", vlt::Utf16ToUtf8(text).c_str());
}

std::u16string QNResultText(HRESULT hr) {
  WCHAR sz[512];
  // The hex code always leads; the system's text is added only when FormatMessageW knows the code.
  std::u16string text = vlt::Format(u"0x%08X", static_cast<unsigned>(hr));
  if (FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                         FORMAT_MESSAGE_MAX_WIDTH_MASK,
                     nullptr, static_cast<DWORD>(hr), 0, sz, 512, nullptr) != 0) {
    std::u16string message = sz;
    while (!message.empty() && message.back() == u' ') message.pop_back();
    text += u" (" + message + u")";
  }
  return text;
}

// The numbered error report of the TSTQ helpers the server links: to the
// event log, since the server's own records would come back through it.
void ReportError(LPCWSTR /*pszFile*/, int /*nLine*/, ULONG /*ulMsgType*/, DWORD dwMsgId,
                 LPCWSTR pszFormat, ...) {
  va_list args;
  va_start(args, pszFormat);
  const std::u16string strText = vlt::FormatV(pszFormat, args);
  va_end(args);
  // Whatever type the helper passes, the entry is logged as kServerFailed, an error; id 42 gives
  // "42: text".
  QNReportEvent(QNServerEvent::kServerFailed, vlt::Format(u"%u: %s", dwMsgId, strText.c_str()));
}
