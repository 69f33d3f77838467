// libcurl's SMTP client does the dialogue, STARTTLS and dot-stuffing; this
// file gives it a checked server address and tells a refusal from an
// outage, which decides whether a mail is worth queueing.
#include "SmtpSession.h"

#include <algorithm>
#include <cstring>

namespace mailer {

namespace {

// Passed as CURLOPT_CONNECTTIMEOUT. A timeout before any reply code arrives counts as unreachable
// in Send, so a silent host is skipped for the rest of a flush.
constexpr long kConnectTimeoutSeconds = 15;
// The longest wait for any one reply of the server.
constexpr long kReplyTimeoutSeconds = 60;

bool IsHostName(const std::string& strHost) {
  if (strHost.empty() || strHost.size() > 253 || strHost.front() == '.' || strHost.back() == '.')
    return false;
  size_t nLabel = 0;
  for (size_t i = 0; i < strHost.size(); ++i) {
    const char c = strHost[i];
    if (c == '.') {
      // An empty label, or a label that ends in a hyphen, is refused when its closing dot is
      // reached.
      if (nLabel == 0 || strHost[i - 1] == '-') return false;
      nLabel = 0;
      continue;
    }
    const bool bDigitOrLetter =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    // A hyphen is accepted only after at least one character of its label, so no label starts with
    // one.
    if (!bDigitOrLetter && !(c == '-' && nLabel != 0)) return false;
    if (++nLabel > 63) return false;
  }
  // The dot check covers only inner labels, so the last label's final character is checked here.
  return strHost.back() != '-';
}

}  // namespace

bool IsUsableServer(const SmtpServer& server) {
  return server.nPort >= 1 && server.nPort <= 65535 && IsHostName(server.strHost);
}

// curl_easy_init may give null. Send reports that as an error instead of using the handle. The
// handle lives as long as the client so that libcurl can keep the connection for the next mail.
SmtpClient::SmtpClient(const MailLog* pLog) : m_hCurl(curl_easy_init()), m_pLog(pLog) {}

SmtpClient::~SmtpClient() {
  if (m_hCurl != nullptr) curl_easy_cleanup(m_hCurl);
}

// libcurl read callback, valid only while Send's perform runs with m_pstrMessage set. It copies at
// most size*count bytes from the current offset. A 100-byte message read through a 64-byte buffer
// yields 64, then 36, then 0, and the 0 ends the upload.
size_t SmtpClient::ReadMessage(char* buffer, size_t size, size_t count, void* pvClient) {
  auto* client = static_cast<SmtpClient*>(pvClient);
  const size_t cbLeft = client->m_pstrMessage->size() - client->m_cbSent;
  const size_t cb = size * count < cbLeft ? size * count : cbLeft;
  std::memcpy(buffer, client->m_pstrMessage->data() + client->m_cbSent, cb);
  client->m_cbSent += cb;
  return cb;
}

// Server replies are kept for the log (the last one) and, at level 2, the
// commands too. Message data never passes here: libcurl reports it as
// CURLINFO_DATA_OUT, which is left out.
int SmtpClient::Trace(CURL*, curl_infotype type, char* data, size_t size, void* pvClient) {
  auto* client = static_cast<SmtpClient*>(pvClient);
  // For SMTP these two types carry the commands sent and the replies received. Every other type,
  // message data included, is dropped.
  if (type != CURLINFO_HEADER_IN && type != CURLINFO_HEADER_OUT) return 0;
  std::string_view line(data, size);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (type == CURLINFO_HEADER_OUT && line == "QUIT") client->m_bQuitting = true;
  if (type == CURLINFO_HEADER_IN && !client->m_bQuitting) client->m_strLastReply = line;
  if (client->m_pLog != nullptr)
    client->m_pLog->Write(
        2, std::string(type == CURLINFO_HEADER_IN ? "< " : "> ") + std::string(line));
  return 0;
}

SmtpResult SmtpClient::Send(const SmtpServer& server, const std::string& strFrom,
                            const std::vector<std::string>& astrRecipients,
                            const std::string& strMessage) {
  SmtpResult result;
  if (m_hCurl == nullptr) {
    result.strError = "libcurl could not start a session";
    return result;
  }
  // The client is reused, so the state the callbacks read is reset for each session.
  m_pstrMessage = &strMessage;
  m_cbSent = 0;
  m_strLastReply.clear();
  m_bQuitting = false;

  curl_slist* pRecipients = nullptr;
  for (const std::string& strRecipient : astrRecipients)
    pRecipients = curl_slist_append(pRecipients, ("<" + strRecipient + ">").c_str());
  // The host goes into the URL unchanged, which is why the server must have passed IsUsableServer
  // first.
  const std::string strUrl = "smtp://" + server.strHost + ":" + std::to_string(server.nPort);
  const std::string strMailFrom = "<" + strFrom + ">";
  // libcurl writes its failure text here. The buffer is a local, so the option is cleared after
  // perform to leave no dangling pointer on the reused handle.
  char szError[CURL_ERROR_SIZE] = "";

  CURL* h = m_hCurl;
  curl_easy_setopt(h, CURLOPT_URL, strUrl.c_str());
  // The handle may use only smtp; TLS comes from STARTTLS below.
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "smtp");
  // A proxy from the environment has no business with the service's mail.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  // Tells libcurl not to use signals, for example for name-resolution timeouts.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // TRY upgrades with STARTTLS when the server offers it and otherwise goes on in clear.
  curl_easy_setopt(h, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_TRY));
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_SERVER_RESPONSE_TIMEOUT, kReplyTimeoutSeconds);
  // Together with LOW_SPEED_TIME, aborts a transfer that moves under 1 byte per second for 60
  // seconds, which the reply timeout alone does not cover during the upload.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, kReplyTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_MAIL_FROM, strMailFrom.c_str());
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, pRecipients);
  curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(strMessage.size()));
  curl_easy_setopt(h, CURLOPT_READFUNCTION, &SmtpClient::ReadMessage);
  curl_easy_setopt(h, CURLOPT_READDATA, this);
  curl_easy_setopt(h, CURLOPT_DEBUGFUNCTION, &SmtpClient::Trace);
  curl_easy_setopt(h, CURLOPT_DEBUGDATA, this);
  // Without VERBOSE, libcurl never calls the debug function, and no reply would be kept.
  curl_easy_setopt(h, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, szError);

  const CURLcode code = curl_easy_perform(h);
  long nReply = 0;
  // Holds the last reply code, or 0 when the server never answered.
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &nReply);
  // These options point at locals that die on return, so they are unset before the handle is used
  // again.
  curl_easy_setopt(h, CURLOPT_MAIL_RCPT, nullptr);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(pRecipients);
  m_pstrMessage = nullptr;

  result.bSent = code == CURLE_OK;
  result.strLastReply = m_strLastReply;
  if (!result.bSent) {
    result.strError = szError[0] != '\0' ? szError : curl_easy_strerror(code);
    // A 554 sets bRefused. A 451 sets neither flag, so Deliver keeps the mail for a retry. A
    // timeout after some reply is not counted as unreachable.
    result.bRefused = nReply >= 500 && nReply < 600;
    result.bUnreachable = code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST ||
                          (code == CURLE_OPERATION_TIMEDOUT && nReply == 0);
  }
  return result;
}

// Servers are keyed as "host:port". Skipped unreachable servers still set bRetry. On success the
// returned bRetry may already be true from an earlier server's failure.
Delivery Deliver(SmtpClient& client, const std::vector<SmtpServer>& aServers,
                 const std::string& strFrom, const std::vector<std::string>& astrRecipients,
                 const std::string& strMessage, const MailLog& log,
                 std::vector<std::string>* pUnreachable) {
  Delivery delivery;
  for (const SmtpServer& server : aServers) {
    const std::string strServer = server.strHost + ":" + std::to_string(server.nPort);
    if (pUnreachable != nullptr &&
        std::find(pUnreachable->begin(), pUnreachable->end(), strServer) != pUnreachable->end()) {
      delivery.bRetry = true;
      continue;
    }
    const SmtpResult result = client.Send(server, strFrom, astrRecipients, strMessage);
    if (result.bSent) {
      log.Write(1, "smtp " + strServer + " sent; last reply: " + result.strLastReply);
      delivery.bSent = true;
      return delivery;
    }
    log.Write(1, "smtp " + strServer + " failed: " + result.strError +
                     "; last reply: " + result.strLastReply);
    if (!result.bRefused) delivery.bRetry = true;
    // Only silent servers are recorded, so later mails of the same flush skip them without waiting
    // out the timeouts again.
    if (result.bUnreachable && pUnreachable != nullptr) pUnreachable->push_back(strServer);
  }
  return delivery;
}

}  // namespace mailer
