// Parses an arbitrary queue file of the mail component. What parses has
// usable servers and plain mailbox addresses only, and written back it
// parses again to the same mail.
//
// Input: the file's bytes.
#include <cstddef>
#include <cstdint>
#include <string>

#include "MailMessage.h"
#include "MailQueue.h"
#include "fuzz_support.h"

namespace {

bool Same(const mailer::QueuedMail& a, const mailer::QueuedMail& b) {
  if (a.aServers.size() != b.aServers.size()) return false;
  for (size_t i = 0; i < a.aServers.size(); ++i)
    if (a.aServers[i].strHost != b.aServers[i].strHost ||
        a.aServers[i].nPort != b.aServers[i].nPort)
      return false;
  return a.strFrom == b.strFrom && a.astrRecipients == b.astrRecipients &&
         a.nLogLevel == b.nLogLevel && a.strLogPath == b.strLogPath && a.nQueuedAt == b.nQueuedAt &&
         a.strMessage == b.strMessage;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string strText(reinterpret_cast<const char*>(data), size);
  mailer::QueuedMail mail;
  if (!mailer::ParseQueuedMail(strText, &mail)) return 0;
  for (const mailer::SmtpServer& server : mail.aServers)
    if (!mailer::IsUsableServer(server)) Fail("an unusable server was read");
  if (!mailer::IsMailboxAddress(mail.strFrom)) Fail("a sender that is not an address was read");
  for (const std::string& strRecipient : mail.astrRecipients)
    if (!mailer::IsMailboxAddress(strRecipient))
      Fail("a recipient that is not an address was read");
  mailer::QueuedMail again;
  if (!mailer::ParseQueuedMail(mailer::SerializeQueuedMail(mail), &again) || !Same(mail, again))
    Fail("the mail written back does not read as the same mail");
  return 0;
}
