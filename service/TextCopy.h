// A writable, NUL-terminated copy of a text for in-place parsing and for
// upper-cased names: on the stack up to kInline units, on the heap beyond.
#pragma once

#include <string>
#include <string_view>

#include "vlt/text.h"
#include "vlt/types.h"

// Upper-cases cch units in place by the platform's case rules; ASCII text,
// as names usually are, needs no case tables.
inline void ToUpperInPlace(LPWSTR psz, size_t cch) {
  for (size_t i = 0; i < cch; ++i) {
    const WCHAR ch = psz[i];
    if (ch >= 0x80) {
      CharUpperBuffW(psz + i, static_cast<DWORD>(cch - i));
      return;
    }
    if (ch >= u'a' && ch <= u'z') psz[i] = static_cast<WCHAR>(ch - u'a' + u'A');
  }
}

class CTextCopy {
 public:
  explicit CTextCopy(std::u16string_view text) : m_nSize(text.size()) {
    if (m_nSize < kInline) {
      m_pszText = m_szInline;
    } else {
      m_strHeap.resize(m_nSize);
      m_pszText = m_strHeap.data();
    }
    text.copy(m_pszText, m_nSize);
    m_pszText[m_nSize] = 0;
  }
  CTextCopy(const CTextCopy&) = delete;
  CTextCopy& operator=(const CTextCopy&) = delete;

  LPWSTR Data() { return m_pszText; }
  // The terminator's position.
  LPWSTR End() { return m_pszText + m_nSize; }
  std::u16string_view View() const { return {m_pszText, m_nSize}; }

  CTextCopy& ToUpper() {
    ToUpperInPlace(m_pszText, m_nSize);
    return *this;
  }

 private:
  static constexpr size_t kInline = 128;
  size_t m_nSize;
  LPWSTR m_pszText;
  WCHAR m_szInline[kInline];
  std::u16string m_strHeap;
};
