/*
 * Runs a Python SMTP server as a child process for tests and reads back the mails it stored. Start
 * spawns the script with its standard output on one pipe, whose first line "port N" gives the
 * port. Its standard input is a second pipe, whose write end the object keeps. Stop closes that
 * end, then kills and reaps the child. ReservedPort's bound socket reaches the child as descriptor
 * 3, and ReceivedMails parses every ".txt" record in path order.
 */
#include "SmtpTestServer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace mailer::testing {

namespace {

// Generous: a loaded machine starts Python slowly.
constexpr auto kStartTimeout = std::chrono::seconds(60);

// A backslash before r or n gives CR or LF, and before any other character gives that character,
// so a doubled backslash becomes one; a backslash at the very end is kept.
std::string Unescaped(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    out += c == 'r' ? '\r' : c == 'n' ? '\n' : c;
  }
  return out;
}

// Each pair of hex digits becomes one byte, so "4142" gives "AB"; a last odd digit is ignored.
std::string FromHex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Each line is a key, a space and a value: "from" and "body" set a field, "to" appends a
// recipient, "header" splits at the first ": ", and "attachment" splits the file name from its hex
// data at the last space; other keys are skipped.
ReceivedMail ParseMail(const std::filesystem::path& txt) {
  ReceivedMail mail;
  std::istringstream in(ReadText(txt.string()));
  std::string line;
  while (std::getline(in, line)) {
    const size_t space = line.find(' ');
    const std::string key = line.substr(0, space);
    const std::string value = space == std::string::npos ? "" : line.substr(space + 1);
    if (key == "from") {
      mail.strFrom = Unescaped(value);
    } else if (key == "to") {
      mail.astrTo.push_back(Unescaped(value));
    } else if (key == "header") {
      const size_t colon = value.find(": ");
      mail.aHeaders.emplace_back(Unescaped(value.substr(0, colon)),
                                 Unescaped(value.substr(colon + 2)));
    } else if (key == "body") {
      mail.strBody = Unescaped(value);
    } else if (key == "attachment") {
      const size_t sep = value.rfind(' ');
      mail.aAttachments.emplace_back(Unescaped(value.substr(0, sep)),
                                     FromHex(value.substr(sep + 1)));
    }
  }
  // The raw message lies beside the record under the same stem, so "0001.txt" pairs with
  // "0001.eml"; it is empty when that file is absent.
  std::filesystem::path eml = txt;
  mail.strRaw = ReadText(eml.replace_extension(".eml").string());
  return mail;
}

}  // namespace

std::string ReadText(const std::string& strPath) {
  std::ifstream in(strPath, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> FileNames(const std::string& strDirectory) {
  std::vector<std::string> astrNames;
  std::error_code ec;
  // The error_code overload makes a missing directory yield no names instead of throwing.
  for (const auto& entry : std::filesystem::directory_iterator(strDirectory, ec))
    astrNames.push_back(entry.path().filename().string());
  std::sort(astrNames.begin(), astrNames.end());
  return astrNames;
}

ReservedPort::ReservedPort() {
  m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t cb = sizeof address;
  // Port 0 lets the system pick a free port, which getsockname then reads; on any failure m_nPort
  // stays 0.
  if (m_fd < 0 || bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &cb) != 0)
    return;
  m_nPort = ntohs(address.sin_port);
}

ReservedPort::~ReservedPort() {
  if (m_fd >= 0) close(m_fd);
}

// SameName compares byte by byte, ignoring ASCII case, so "subject" finds "Subject"; the first
// match wins.
std::string ReceivedMail::Header(std::string_view name) const {
  for (const auto& [strName, strValue] : aHeaders)
    if (SameName(strName, name)) return strValue;
  return "<none>";
}

size_t ReceivedMail::HeaderCount(std::string_view name) const {
  return std::count_if(aHeaders.begin(), aHeaders.end(),
                       [&](const auto& header) { return SameName(header.first, name); });
}

SmtpTestServer::SmtpTestServer(std::string strDirectory, std::string_view mode, int nPort,
                               bool bTls)
    : m_strDirectory(std::move(strDirectory)) {
  Start(mode, nPort, bTls, -1);
}

SmtpTestServer::SmtpTestServer(std::string strDirectory, std::string_view mode,
                               const ReservedPort& port)
    : m_strDirectory(std::move(strDirectory)) {
  Start(mode, port.Port(), false, port.Socket());
}

void SmtpTestServer::Start(std::string_view mode, int nPort, bool bTls, int fdSocket) {
  std::filesystem::create_directories(m_strDirectory);
  // Both pipes are close-on-exec, so the child keeps only the copies that dup2 makes, which do not
  // carry the flag; this also lets the SOCK_CLOEXEC reserved socket survive as descriptor 3.
  int fds[2], fdsLife[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  if (pipe2(fdsLife, O_CLOEXEC) != 0) {
    close(fds[0]);
    close(fds[1]);
    return;
  }
  m_fdLife = fdsLife[1];
  const std::string strPort = std::to_string(nPort);
  const std::string strMode(mode);
  std::vector<std::string> argv = {"/usr/bin/python3",
                                   MAILER_SMTP_SERVER_SCRIPT,
                                   m_strDirectory,
                                   "--mode",
                                   strMode,
                                   "--port",
                                   strPort};
  if (bTls) argv.push_back("--tls");
  // The reserved socket is the server's descriptor 3.
  constexpr int kSocketFd = 3;
  if (fdSocket >= 0) {
    argv.push_back("--fd");
    argv.push_back(std::to_string(kSocketFd));
  }
  std::vector<char*> apsz;
  // apsz is filled only once argv is complete, since a later push_back could move the strings and
  // leave these pointers dangling.
  for (std::string& arg : argv) apsz.push_back(arg.data());
  apsz.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fdsLife[0], STDIN_FILENO);
  if (fdSocket >= 0) posix_spawn_file_actions_adddup2(&actions, fdSocket, kSocketFd);
  const int err = posix_spawn(&m_pid, apsz[0], &actions, nullptr, apsz.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's copies of the child's ends are closed so that read sees end of file once the
  // child exits, instead of waiting out the whole timeout.
  close(fds[1]);
  close(fdsLife[0]);
  if (err != 0) {
    m_pid = -1;
    close(fds[0]);
    return;
  }
  // Its first line tells the port, once it listens.
  std::string strLine;
  const auto deadline = std::chrono::steady_clock::now() + kStartTimeout;
  // Stops at a newline, a timeout or the pipe's end; "port 2525\n" gives stoi("2525\n") = 2525,
  // and anything else leaves m_nPort at 0.
  while (strLine.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd pfd = {fds[0], POLLIN, 0};
    if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[64];
    const ssize_t n = read(fds[0], buffer, sizeof buffer);
    if (n <= 0) break;
    strLine.append(buffer, static_cast<size_t>(n));
  }
  close(fds[0]);
  if (strLine.starts_with("port ")) m_nPort = std::stoi(strLine.substr(5));
}

void SmtpTestServer::Stop() {
  if (m_fdLife >= 0) close(m_fdLife);
  m_fdLife = -1;
  // SIGKILL ends the child regardless, and waitpid reaps it, retrying when a signal interrupts; a
  // second Stop does nothing, as both fields are reset.
  if (m_pid <= 0) return;
  kill(m_pid, SIGKILL);
  int status;
  while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
  }
  m_pid = -1;
}

std::vector<ReceivedMail> ReceivedMails(const std::string& strDirectory) {
  std::vector<std::filesystem::path> aPaths;
  // Unlike FileNames, this iterator throws std::filesystem::filesystem_error when the directory
  // does not exist.
  for (const auto& entry : std::filesystem::directory_iterator(strDirectory))
    if (entry.path().extension() == ".txt") aPaths.push_back(entry.path());
  std::sort(aPaths.begin(), aPaths.end());
  std::vector<ReceivedMail> aMails;
  for (const auto& path : aPaths) aMails.push_back(ParseMail(path));
  return aMails;
}

}  // namespace mailer::testing
