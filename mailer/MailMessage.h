// The mail as it goes on the wire: an RFC 5322 message with a MIME body in
// UTF-8, built from the values a client set, and the checks that keep those
// values from changing anything but their own field.
//
// Every text here is UTF-8. Header text that came from a client (a subject,
// a display name, a file name) is written as one field on one line: control
// characters become spaces and anything but plain printable ASCII is written
// as RFC 2047 encoded words, so no value can end its line and start a header
// of its own. Addresses are never encoded: one that is not a plain mailbox is
// refused before anything is built.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace mailer {

// True for a plain mailbox "local@domain" in printable ASCII: a dot-atom
// local part of at most 64 characters and a domain of letter, digit and
// hyphen labels (or an IPv4 literal in brackets), 254 characters in all.
// Quoted local parts, comments, spaces, line ends and non-ASCII text are not
// addresses here.
bool IsMailboxAddress(std::string_view address);

struct MailRecipient {
  std::string strAddress;
  std::string strDisplayName;  // empty, or the same as the address: none
};

struct MailAttachment {
  std::string strFileName;  // the name the receiver sees, without a directory
  std::string strData;
};

struct MailContent {
  std::string strFromName;
  std::string strFromAddress;
  std::vector<MailRecipient> aRecipients;
  long nPriority = 0;  // 1 (highest) to 5 give an X-Priority field; others none
  std::string strSubject;
  std::string strBody;
  std::vector<MailAttachment> aAttachments;
};

// The whole message with CRLF line ends: From, To, Subject, Date (local time
// of NOW), Message-ID (<strUniqueId@the sender's domain>), X-Priority, the
// MIME fields and the body; with attachments a multipart/mixed of the text
// and one base64 part per file. The addresses must have passed
// IsMailboxAddress.
std::string BuildMessage(const MailContent& mail, std::chrono::system_clock::time_point now,
                         std::string_view strUniqueId);

// Unstructured header text (a subject) as it follows "Name: ": the text
// itself when it is short printable ASCII, else encoded words, folded.
std::string EncodeHeaderText(std::string_view text);

// Base64 (RFC 4648) of DATA, with a CRLF after every LINE characters when
// LINE is not 0.
std::string Base64(std::string_view data, size_t line = 0);

}  // namespace mailer
