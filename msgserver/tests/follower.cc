/*
 * Runs qndump as a child process and lets a test read its standard output as it arrives, with
 * standard error on a separate pipe. WaitFor and WaitUntil append each read to m_out, which grows
 * across calls, so every predicate sees all output so far. WaitExit reads standard output to its
 * end before reaping the child. Errors reads standard error to its end, so it belongs after the
 * child has ended.
 */
#include "follower.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "gtest/gtest.h"
#include "machine_root_test.h"

// The child gets this process's environment, so it sees the same variables as the test.
extern char** environ;

namespace qntest {

Follower::Follower(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {vlt::testing::ProgramPath("qndump")};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (std::string& arg : argv) cargv.push_back(arg.data());
  cargv.push_back(nullptr);
  int out[2], err[2];
  // With O_CLOEXEC the original pipe ends close in the child at exec; the dup2 copies onto
  // standard output and error do not carry the flag, so only they survive.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe";
    return;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  if (posix_spawn(&m_pid, cargv[0], &actions, nullptr, cargv.data(), environ) != 0) {
    ADD_FAILURE() << "cannot start qndump";
    m_pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write ends so that a read returns 0 once the child has closed its own.
  close(out[1]);
  close(err[1]);
  m_fd = out[0];
  m_errFd = err[0];
}

Follower::~Follower() {
  if (m_pid > 0) {
    kill(m_pid, SIGKILL);
    waitpid(m_pid, nullptr, 0);
  }
  if (m_fd >= 0) close(m_fd);
  if (m_errFd >= 0) close(m_errFd);
}

bool Follower::WaitFor(const std::string& text, std::chrono::milliseconds timeout) {
  return WaitUntil([&](const std::string& out) { return out.find(text) != std::string::npos; },
                   timeout);
}

bool Follower::WaitUntil(const std::function<bool(const std::string&)>& done,
                         std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The predicate is tested before any read, so output gathered by an earlier call can satisfy it
  // at once.
  while (!done(m_out)) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd pfd = {m_fd, POLLIN, 0};
    // poll returns 0 on timeout and -1 on error; either one ends the wait with false, as does a
    // deadline already past.
    if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = read(m_fd, buf, sizeof buf);
    if (n <= 0) return false;
    m_out.append(buf, static_cast<size_t>(n));
  }
  return true;
}

int Follower::Stop(int nSignal) {
  kill(m_pid, nSignal);
  return WaitExit();
}

int Follower::WaitExit() {
  // The predicate never holds, so this reads until end of output or 60 seconds, keeping what it
  // read in m_out.
  WaitUntil([](const std::string&) { return false; }, std::chrono::seconds(60));
  int status = 0;
  waitpid(m_pid, &status, 0);
  m_pid = -1;
  // Example: a child ended by SIGTERM gives -15, one that exits with status 1 gives 1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

std::string Follower::Errors() {
  std::string errors;
  char buf[4096];
  for (ssize_t n; (n = read(m_errFd, buf, sizeof buf)) > 0;)
    errors.append(buf, static_cast<size_t>(n));
  return errors;
}

std::string DamagedLayoutProblem(DWORD dwDataOffset, DWORD dwDamaged, DWORD dwEnd, DWORD cRecords) {
  char sz[200];
  // Example: dwDataOffset 0x400, dwDamaged 0x54, dwEnd 0x200 give offset 0x458 (the byte 4 past
  // the record's start), 428 bytes lost, from 0x454.
  std::snprintf(sz, sizeof sz,
                "bad input at offset 0x%X: unknown layout; %u bytes lost from offset 0x%X to the "
                "write offset (%u records)",
                static_cast<unsigned>(dwDataOffset + dwDamaged + 4),
                static_cast<unsigned>(dwEnd - dwDamaged),
                static_cast<unsigned>(dwDataOffset + dwDamaged), static_cast<unsigned>(cRecords));
  return sz;
}

std::vector<std::string> Messages(const std::string& out, const std::string& prefix) {
  std::vector<std::string> messages;
  // All matches in the text form are collected before any in the JSON form.
  for (const std::string& key : {"msg=\"" + prefix, "\"msg\":\"" + prefix}) {
    for (size_t at = out.find(key); at != std::string::npos; at = out.find(key, at + 1)) {
      // begin is where the prefix starts, so each message keeps its prefix and runs to the next
      // double quote.
      const size_t begin = at + key.size() - prefix.size();
      messages.push_back(out.substr(begin, out.find('"', begin) - begin));
    }
  }
  return messages;
}

}  // namespace qntest
