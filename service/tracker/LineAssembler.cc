// Each read is converted from the ANSI code page (UTF-8) on its own, up to
// its first zero byte. A character whose bytes a read splits is not cut in
// two: the bytes of an unfinished sequence at the end of a read wait for the
// next read and are converted with it (at the client's end, as they are).
#include "LineAssembler.h"

#include "vlt/text.h"

namespace {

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

}  // namespace

void CLineAssembler::Add(const char* pBytes, size_t cbRead) {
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

void CLineAssembler::Finish() {
  AppendAnsi(m_strPending, m_strHeld.data(), m_strHeld.size());
  m_strHeld.clear();
  if (!m_strPending.empty()) m_sink(m_strPending);
  m_strPending.clear();
}

void CLineAssembler::EmitLines(size_t nSearchFrom) {
  size_t nStart = 0;
  for (size_t nEnd; (nEnd = m_strPending.find(u"\r\n", nSearchFrom)) != std::u16string::npos;
       nStart = nSearchFrom = nEnd + 2)
    m_sink(m_strPending.substr(nStart, nEnd - nStart));
  m_strPending.erase(0, nStart);
}
