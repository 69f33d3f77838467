// A running `qndump` for the message server's tests: its output is read as
// it comes, its standard error kept apart and read once it has ended.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "vlt/types.h"

namespace qntest {

class Follower {
 public:
  explicit Follower(const std::vector<std::string>& args);
  ~Follower();  // kills it when it still runs
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  // Reads until the output so far holds TEXT; false after TIMEOUT or at the
  // end of the output.
  bool WaitFor(const std::string& text,
               std::chrono::milliseconds timeout = std::chrono::seconds(30));
  bool WaitUntil(const std::function<bool(const std::string&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(30));
  const std::string& Output() const { return m_out; }

  // Sends SIG and returns the exit code (-signal when one ended it).
  int Stop(int nSignal);

  // Reads the rest of the output, waits for the end and returns the exit
  // code (-signal when one ended it).
  int WaitExit();

  // What it wrote on standard error; once it has ended.
  std::string Errors();

 private:
  pid_t m_pid = -1;
  int m_fd = -1;
  int m_errFd = -1;
  std::string m_out;
};

// The problem qndump and the server report for a record at data offset
// dwDamaged whose layout was damaged, the data area starting at dwDataOffset,
// with what went with it up to the write offset dwEnd: cRecords records.
std::string DamagedLayoutProblem(DWORD dwDataOffset, DWORD dwDamaged, DWORD dwEnd, DWORD cRecords);

// The messages that start with PREFIX, in the order OUT shows them, from
// lines that end "msg=..." in either format.
std::vector<std::string> Messages(const std::string& out, const std::string& prefix);

}  // namespace qntest
