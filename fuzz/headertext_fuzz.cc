// Builds a mail whose subject, sender name, recipient name and file name
// are arbitrary text. The header block never holds a line end but those that
// end a field or fold one (CRLF and a blank), so no text starts a header of
// its own, and it names exactly the fields the builder writes.
//
// Input: four texts separated by zero bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "MailMessage.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> astrParts(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0 && astrParts.size() < 4)
      astrParts.emplace_back();
    else
      astrParts.back() += static_cast<char>(data[i]);
  }
  astrParts.resize(4);
  mailer::MailContent mail;
  mail.strSubject = astrParts[0];
  mail.strFromName = astrParts[1];
  mail.strFromAddress = "torvik@example.org";
  mail.aRecipients = {{"ops@example.org", astrParts[2]}};
  mail.strBody = "body";
  mail.aAttachments = {{astrParts[3], "data"}};
  const std::string strMessage = mailer::BuildMessage(mail, {}, "id");
  const std::string strHeaders = strMessage.substr(0, strMessage.find("\r\n\r\n") + 2);
  std::vector<std::string> astrFields;
  for (size_t pos = 0; pos < strHeaders.size();) {
    const size_t end = strHeaders.find("\r\n", pos);
    if (end == std::string::npos) Fail("a header line does not end in CRLF");
    const std::string strLine = strHeaders.substr(pos, end - pos);
    if (strLine.find_first_of("\r\n") != std::string::npos) Fail("a bare CR or LF in a header");
    if (strLine.empty()) Fail("an empty line inside the header block");
    if (strLine[0] == ' ') {
      if (astrFields.empty()) Fail("a folded line before any field");
    } else {
      astrFields.push_back(strLine.substr(0, strLine.find(':')));
    }
    pos = end + 2;
  }
  const std::vector<std::string> astrExpected = {
      "From", "To", "Subject", "Date", "Message-ID", "MIME-Version", "Content-Type"};
  if (astrFields != astrExpected) Fail("the fields are not the builder's own");
  return 0;
}
