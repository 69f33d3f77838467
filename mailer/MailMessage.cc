// Building the message by hand rather than with libcurl's MIME API: a mail
// that cannot be sent is queued as the very bytes that were offered, so that
// a later attempt sends the same Message-ID and the same attachments even
// when the files have changed since; libcurl can stream a MIME structure
// into a transfer but not hand it back as bytes.
#include "MailMessage.h"

#include <ctime>
#include <random>

namespace mailer {

namespace {

constexpr size_t kMaxAddress = 254;
constexpr size_t kMaxLocalPart = 64;
constexpr size_t kMaxLabel = 63;
// A line of a message may hold 998 characters; a longer one must be encoded.
constexpr size_t kMaxLine = 998;
// Raw header text is kept well inside one line.
constexpr size_t kMaxRawHeaderText = 900;
// An encoded word may be 75 characters long: "=?UTF-8?B?" and "?=" leave 63
// for base64, which carries 45 bytes.
constexpr size_t kEncodedWordBytes = 45;

bool IsAtext(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

bool IsDotAtom(std::string_view text) {
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '.') {
      if (text[i + 1] == '.') return false;
    } else if (!IsAtext(text[i])) {
      return false;
    }
  }
  return true;
}

bool IsDomainLabel(std::string_view label) {
  if (label.empty() || label.size() > kMaxLabel || label.front() == '-' || label.back() == '-')
    return false;
  for (char c : label)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-'))
      return false;
  return true;
}

bool IsIpv4Literal(std::string_view text) {
  if (text.size() < 9 || text.front() != '[' || text.back() != ']') return false;
  text = text.substr(1, text.size() - 2);
  int nParts = 0;
  while (true) {
    size_t n = 0;
    int value = 0;
    while (n < text.size() && n < 4 && text[n] >= '0' && text[n] <= '9')
      value = value * 10 + (text[n++] - '0');
    if (n == 0 || n > 3 || value > 255) return false;
    ++nParts;
    text.remove_prefix(n);
    if (text.empty()) return nParts == 4;
    if (text.front() != '.') return false;
    text.remove_prefix(1);
  }
}

bool IsDomain(std::string_view domain) {
  if (IsIpv4Literal(domain)) return true;
  while (true) {
    const size_t dot = domain.find('.');
    if (!IsDomainLabel(domain.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    domain.remove_prefix(dot + 1);
  }
}

bool IsPrintableAscii(std::string_view text) {
  for (char c : text)
    if (c < 0x20 || c > 0x7E) return false;
  return true;
}

// One header line never holds a control character of the value.
std::string WithoutControls(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if ((c >= 0 && c < 0x20) || c == 0x7F) c = ' ';
  return out;
}

// The length of the longest start of TEXT of at most MAX bytes that does not
// cut a UTF-8 sequence.
size_t Utf8Prefix(std::string_view text, size_t max) {
  if (text.size() <= max) return text.size();
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return n == 0 ? max : n;
}

// Encoded words of TEXT, separated by a folding line end.
std::string EncodedWords(std::string_view text) {
  std::string out;
  do {
    const size_t n = Utf8Prefix(text, kEncodedWordBytes);
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + Base64(text.substr(0, n)) + "?=";
    text.remove_prefix(n);
  } while (!text.empty());
  return out;
}

// A display name as a phrase: atoms as they are, other printable ASCII as a
// quoted string, anything else as encoded words.
std::string EncodePhrase(std::string_view name) {
  const std::string text = WithoutControls(name);
  if (!IsPrintableAscii(text) || text.size() > kMaxRawHeaderText ||
      text.find("=?") != std::string::npos)
    return EncodedWords(text);
  bool bAtoms = !text.empty() && text.front() != ' ' && text.back() != ' ';
  for (char c : text) bAtoms = bAtoms && (IsAtext(c) || c == ' ');
  if (bAtoms) return text;
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string Mailbox(const std::string& strName, const std::string& strAddress) {
  if (strName.empty() || strName == strAddress) return strAddress;
  return EncodePhrase(strName) + " <" + strAddress + ">";
}

std::string DateField(std::chrono::system_clock::time_point now) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  const long nOffset = tm.tm_gmtoff / 60;
  const long nAbs = nOffset < 0 ? -nOffset : nOffset;
  char text[64];
  std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d %c%02ld%02ld",
                kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour,
                tm.tm_min, tm.tm_sec, nOffset < 0 ? '-' : '+', nAbs / 60, nAbs % 60);
  return text;
}

// Every line end of TEXT (CRLF, CR or LF) as CRLF, and one at the end.
std::string CrlfLines(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32 + 2);
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\r\n";
    } else {
      out += text[i];
    }
  }
  if (out.size() < 2 || out.compare(out.size() - 2, 2, "\r\n") != 0) out += "\r\n";
  return out;
}

// Plain ASCII in lines of legal length goes as it is; anything else as
// base64, which no receiver and no relay changes.
bool IsSevenBit(std::string_view lines) {
  size_t nLine = 0;
  for (char c : lines) {
    if (c == 0 || (c & 0x80) != 0) return false;
    nLine = c == '\n' ? 0 : nLine + 1;
    if (nLine > kMaxLine) return false;
  }
  return true;
}

std::string TextPart(const std::string& strBody) {
  const std::string strLines = CrlfLines(strBody);
  std::string out = "Content-Type: text/plain; charset=UTF-8\r\n";
  if (IsSevenBit(strLines)) return out + "Content-Transfer-Encoding: 7bit\r\n\r\n" + strLines;
  return out + "Content-Transfer-Encoding: base64\r\n\r\n" + Base64(strLines, 76);
}

// A file name parameter: quoted when it is plain ASCII, else in the
// extended form of RFC 2231.
std::string FileNameParameter(const char* pszName, const std::string& strFileName) {
  const std::string strText = WithoutControls(strFileName);
  bool bPlain = IsPrintableAscii(strText);
  for (char c : strText) bPlain = bPlain && c != '"' && c != '\\';
  if (bPlain) return std::string(pszName) + "=\"" + strText + "\"";
  std::string out = std::string(pszName) + "*=UTF-8''";
  for (unsigned char c : strText) {
    if (IsAtext(static_cast<char>(c)) && c != '%' && c != '\'' && c != '*') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

std::string RandomBoundary() {
  std::random_device random;
  char text[40];
  std::snprintf(text, sizeof text, "=_%08x%08x%08x", random(), random(), random());
  return text;
}

}  // namespace

bool IsMailboxAddress(std::string_view address) {
  if (address.size() > kMaxAddress) return false;
  const size_t at = address.rfind('@');
  if (at == std::string_view::npos || at > kMaxLocalPart) return false;
  return IsDotAtom(address.substr(0, at)) && IsDomain(address.substr(at + 1));
}

std::string EncodeHeaderText(std::string_view text) {
  const std::string strText = WithoutControls(text);
  if (IsPrintableAscii(strText) && strText.size() <= kMaxRawHeaderText &&
      strText.find("=?") == std::string::npos)
    return strText;
  return EncodedWords(strText);
}

std::string Base64(std::string_view data, size_t line) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4 + (line != 0 ? data.size() / line * 2 + 2 : 0));
  size_t nLine = 0;
  for (size_t i = 0; i < data.size(); i += 3) {
    const size_t n = data.size() - i < 3 ? data.size() - i : 3;
    unsigned value = static_cast<unsigned char>(data[i]) << 16;
    if (n > 1) value |= static_cast<unsigned char>(data[i + 1]) << 8;
    if (n > 2) value |= static_cast<unsigned char>(data[i + 2]);
    const char quad[4] = {kDigits[(value >> 18) & 63], kDigits[(value >> 12) & 63],
                          n > 1 ? kDigits[(value >> 6) & 63] : '=',
                          n > 2 ? kDigits[value & 63] : '='};
    for (char c : quad) {
      out += c;
      if (line != 0 && ++nLine == line) {
        out += "\r\n";
        nLine = 0;
      }
    }
  }
  if (line != 0 && nLine != 0) out += "\r\n";
  return out;
}

std::string BuildMessage(const MailContent& mail, std::chrono::system_clock::time_point now,
                         std::string_view strUniqueId) {
  std::string out = "From: " + Mailbox(mail.strFromName, mail.strFromAddress) + "\r\n";
  std::string strTo;
  for (const MailRecipient& r : mail.aRecipients)
    strTo += (strTo.empty() ? "" : ",\r\n ") + Mailbox(r.strDisplayName, r.strAddress);
  if (!strTo.empty()) out += "To: " + strTo + "\r\n";
  out += "Subject: " + EncodeHeaderText(mail.strSubject) + "\r\n";
  out += "Date: " + DateField(now) + "\r\n";
  const std::string& strFrom = mail.strFromAddress;
  out += "Message-ID: <" + std::string(strUniqueId) + strFrom.substr(strFrom.rfind('@')) + ">\r\n";
  if (mail.nPriority >= 1 && mail.nPriority <= 5)
    out += "X-Priority: " + std::to_string(mail.nPriority) + "\r\n";
  out += "MIME-Version: 1.0\r\n";
  if (mail.aAttachments.empty()) return out + TextPart(mail.strBody);

  const std::string strBoundary = RandomBoundary();
  out += "Content-Type: multipart/mixed; boundary=\"" + strBoundary + "\"\r\n\r\n";
  // The line end before a delimiter belongs to the delimiter: each part
  // gets one of its own, so the text keeps its last line end.
  out += "--" + strBoundary + "\r\n" + TextPart(mail.strBody);
  for (const MailAttachment& a : mail.aAttachments) {
    out += "\r\n--" + strBoundary + "\r\n";
    out += "Content-Type: application/octet-stream; " + FileNameParameter("name", a.strFileName) +
           "\r\n";
    out +=
        "Content-Disposition: attachment; " + FileNameParameter("filename", a.strFileName) + "\r\n";
    out += "Content-Transfer-Encoding: base64\r\n\r\n" + Base64(a.strData, 76);
  }
  return out + "\r\n--" + strBoundary + "--\r\n";
}

}  // namespace mailer
