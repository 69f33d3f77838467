// The console's ReportError hook: one record per error, "number: text", with
// the text passed as data so that a percent sign in a key or value name is
// written as it stands.
#include <cstdarg>

#include "TSTQ.h"
#include "quillon.h"
#include "vlt/text.h"

void ReportError(LPCWSTR pszFile, int nLine, ULONG ulMsgType, DWORD dwMsgId, LPCWSTR pszFormat,
                 ...) {
  va_list args;
  va_start(args, pszFormat);
  const std::u16string strText = vlt::FormatV(pszFormat, args);
  va_end(args);
  const std::u16string strMessage = vlt::Format(u"%d: %s", dwMsgId, strText.c_str());
  QNLogDefaultW(pszFile, static_cast<ULONG>(nLine), ulMsgType, u"%s", strMessage.c_str());
}
