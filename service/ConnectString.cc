/*
 * Splits a connect string into attribute spans and masks password values. ParseConnectAttributes
 * cuts the text at each ';', except one inside a braced value. ConnectAttributeName trims and
 * upper-cases a span's name, which IsPasswordName then tests. MaskPasswords writes the text back
 * with each password value replaced.
 */
#include "ConnectString.h"

#include "vlt/text.h"

namespace {

bool IsPasswordName(const std::u16string& strName) {
  // Callers pass names already upper-cased by ConnectAttributeName, so matching ignores case.
  return strName == u"PWD" || strName.ends_with(u"PWD") ||
         strName.find(u"PASSWORD") != std::u16string::npos ||
         strName.find(u"PASSWD") != std::u16string::npos;
}

}  // namespace

std::vector<CConnectAttribute> ParseConnectAttributes(std::u16string_view conn) {
  std::vector<CConnectAttribute> aAttributes;
  size_t i = 0;
  while (i < conn.size()) {
    CConnectAttribute attribute = {i, std::u16string_view::npos, conn.size()};
    while (i < conn.size() && conn[i] != u'=' && conn[i] != u';') ++i;
    if (i < conn.size() && conn[i] == u'=') {
      attribute.nEquals = i++;
      // A braced value runs to its closing brace; "}}" is a brace within.
      size_t iValue = i;
      while (iValue < conn.size() && conn[iValue] == u' ') ++iValue;
      if (iValue < conn.size() && conn[iValue] == u'{') {
        // A brace with no closing brace lets the value run to the end of the text.
        for (i = iValue + 1; i < conn.size(); ++i) {
          if (conn[i] != u'}') continue;
          if (i + 1 < conn.size() && conn[i + 1] == u'}') {
            ++i;
            continue;
          }
          break;
        }
      }
      while (i < conn.size() && conn[i] != u';') ++i;
    }
    attribute.nEnd = i;
    aAttributes.push_back(attribute);
    // A trailing ';' adds no empty attribute, but ";;" adds one without '=' that spans nothing.
    if (i < conn.size()) ++i;  // the ';'
  }
  return aAttributes;
}

std::u16string ConnectAttributeName(std::u16string_view conn, const CConnectAttribute& attribute) {
  std::u16string_view name = conn.substr(attribute.nStart, attribute.nEquals - attribute.nStart);
  while (!name.empty() && name.front() == u' ') name.remove_prefix(1);
  while (!name.empty() && name.back() == u' ') name.remove_suffix(1);
  return vlt::ToUpper(std::u16string(name));
}

std::u16string MaskPasswords(std::u16string_view conn) {
  std::u16string strOut;
  size_t iCopied = 0;
  for (const CConnectAttribute& attribute : ParseConnectAttributes(conn)) {
    if (attribute.nEquals == std::u16string_view::npos ||
        !IsPasswordName(ConnectAttributeName(conn, attribute)))
      continue;
    // Keeps the text through '=' and masks the rest of the value, blanks included:
    // "UID=u;PWD={a;b}" becomes "UID=u;PWD=********".
    strOut += conn.substr(iCopied, attribute.nEquals + 1 - iCopied);
    strOut += u"********";
    iCopied = attribute.nEnd;
  }
  strOut += conn.substr(iCopied);
  return strOut;
}
