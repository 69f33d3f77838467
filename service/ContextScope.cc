// The diagnostic context scope.
//
// Each thread keeps its own stack of open scopes (the innermost is the
// thread-local top) and one context record of its own, which the outermost
// scope installs as the thread's default context and gives back when it
// ends. A scope's name extends the name before it, so a nested scope
// appends its step to that record's name and cuts it back when it ends: the
// library keeps a pointer to the record, not a copy, so every record logged
// in a scope names it, and nested scopes cost no call to the library.
// (Nothing else in a program that uses scopes sets the thread's default
// context while one is open.) Only the first 63 characters are kept. When
// no record can go through the defaults, no record can carry a scope's
// name either, and scopes do nothing.
#include <cstdarg>
#include <string_view>

#include "TSTQ.h"
#include "vlt/text.h"

namespace {

thread_local CContextScope* t_pScopeTop = nullptr;
thread_local QN_CONTEXT t_cxScope = {{0}, TRUE, 0};
thread_local size_t t_nScopeName = 0;  // the length of t_cxScope's name

constexpr size_t kNameMax = QN_NAME_CHARS - 1;

// Steps are short: a plain loop beats a call of memcpy.
void AppendToName(std::u16string_view text) {
  size_t n = t_nScopeName;
  for (auto it = text.begin(); it != text.end() && n < kNameMax; ++it) t_cxScope.szName[n++] = *it;
  t_cxScope.szName[n] = 0;
  t_nScopeName = n;
}

void CutName(size_t nLength) {
  t_nScopeName = nLength;
  t_cxScope.szName[nLength] = 0;
}

}  // namespace

CContextScope::CContextScope(LPCWSTR pszClass, LPCWSTR pszInstance, LPCWSTR pszMethodFormat, ...)
    : m_bNamed(AreDefaultRecordsEnabled()),
      m_pPrev(t_pScopeTop),
      m_pcxPrev(nullptr),
      m_nNamePrev(t_nScopeName) {
  if (!m_bNamed) return;
  m_strClass = pszClass != nullptr ? pszClass : u"";
  m_strInstance = pszInstance != nullptr ? pszInstance : u"";
  // A method without conversions is used as it is; nothing of a formatted
  // one beyond 63 characters can reach the name.
  WCHAR szMethod[QN_NAME_CHARS];
  std::u16string_view method;
  if (pszMethodFormat != nullptr) {
    method = pszMethodFormat;
    if (method.find(u'%') != std::u16string_view::npos) {
      va_list args;
      va_start(args, pszMethodFormat);
      _vsnwprintf(szMethod, QN_NAME_CHARS, pszMethodFormat, args);
      va_end(args);
      szMethod[kNameMax] = 0;
      method = szMethod;
    }
  }

  // The name starts as the thread's default context's name.
  if (m_pPrev == nullptr) {
    m_pcxPrev = QNSetDefaultContext(&t_cxScope, QN_DEFAULT_THREAD);
    CutName(0);
    if (m_pcxPrev != nullptr) AppendToName(m_pcxPrev->szName);
  }
  t_pScopeTop = this;

  const bool bFirst = t_nScopeName == 0;
  if (m_strClass == u"#") {
    if (m_pPrev != nullptr && m_pPrev->m_strInstance == m_strInstance) {
      AppendToName(u".");
    } else {
      AppendToName(bFirst ? u"#" : u"\\#");
    }
  } else if (m_pPrev != nullptr && m_pPrev->m_strClass == m_strClass &&
             m_pPrev->m_strInstance == m_strInstance) {
    AppendToName(u".");
  } else {
    if (!bFirst) AppendToName(u"\\");
    AppendToName(m_strClass);
    if (!m_strInstance.empty()) {
      AppendToName(u"<");
      AppendToName(m_strInstance);
      AppendToName(u">");
    }
    AppendToName(u".");
  }
  AppendToName(method);
}

CContextScope::~CContextScope() {
  if (!m_bNamed) return;
  if (m_pPrev == nullptr)
    QNSetDefaultContext(m_pcxPrev, QN_DEFAULT_THREAD);
  else
    CutName(m_nNamePrev);
  t_pScopeTop = m_pPrev;
}
