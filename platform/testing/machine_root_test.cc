/*
 * Starts and watches helper processes for tests. Each child is spawned with posix_spawn and gets
 * the parent's environment merged with extra settings. A child of the test binary reruns only the
 * current test, with its role and the number of a pipe descriptor in its environment. Signal
 * writes newline-ended lines into that pipe, and WaitFor splits and matches them. ChildProcess
 * keeps the pid, the read end and the wait status, so waiting and reaping happen once.
 * MachineRootTest creates the temporary root in the parent and publishes it in VLT_ROOT, which
 * children adopt in their own SetUp.
 */
#include "machine_root_test.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "internal/syscall.h"

extern char** environ;

namespace vlt::testing {
namespace {

constexpr char kRoleVar[] = "VLT_TEST_CHILD";
constexpr char kSignalFdVar[] = "VLT_TEST_SIGNAL_FD";
// The pipe's write end is dup2'd to this number in the child, and kSignalFdVar carries the number
// so that Signal finds it.
constexpr int kChildSignalFd = 3;

std::string SelfPath() {
  char buf[PATH_MAX];
  // readlink adds no terminator, so the string is built from the returned length; a failure gives
  // an empty path.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

std::string CurrentTestName() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // Outside a running test the filter "*" matches every test.
  if (info == nullptr) return "*";
  return std::string(info->test_suite_name()) + "." + info->name();
}

// The environment of this process with ENV added, later entries winning.
std::vector<std::string> MergedEnvironment(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  // The name is the text before the first '='; a string without '=' is its own name.
  auto name_of = [](const std::string& s) { return s.substr(0, s.find('=')); };
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    bool replaced = false;
    // With environ holding "PATH=/bin" and ENV holding "PATH=/x", the inherited entry is dropped
    // and "PATH=/x" is appended below.
    for (const std::string& extra : env) replaced |= name_of(extra) == name_of(entry);
    if (!replaced) out.push_back(entry);
  }
  out.insert(out.end(), env.begin(), env.end());
  return out;
}

std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  // The pointers point into the strings of v, so v must outlive the result and must not change
  // size while it is used.
  for (std::string& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Spawns ARGV with ENV; DUPS maps descriptors of ours to numbers in the child.
pid_t Spawn(std::vector<std::string> argv, const std::vector<std::string>& env,
            const std::vector<std::pair<int, int>>& dups) {
  std::vector<std::string> envs = MergedEnvironment(env);
  std::vector<char*> cargv = CStrings(argv);
  std::vector<char*> cenv = CStrings(envs);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The original descriptors are O_CLOEXEC and vanish at exec; the dup2'd copy is open at its new
  // number, free of that flag.
  for (auto [from, to] : dups) posix_spawn_file_actions_adddup2(&actions, from, to);
  pid_t pid = -1;
  // posix_spawn does not search PATH, so argv[0] must be a path.
  int rc = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn reports its error as the return value, not through errno.
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0] << ": " << std::strerror(rc);
    return -1;
  }
  return pid;
}

}  // namespace

std::string_view ChildRole() {
  const char* role = std::getenv(kRoleVar);
  return role == nullptr ? std::string_view() : std::string_view(role);
}

void Signal(std::string_view line) {
  const char* fd = std::getenv(kSignalFdVar);
  if (fd == nullptr) return;
  std::string text(line);
  text += '\n';
  // Each line goes out in a single write; a failed write is ignored.
  ssize_t ignored = write(std::atoi(fd), text.data(), text.size());
  (void)ignored;
}

std::string ProgramPath(std::string_view name) {
  const char* dir = std::getenv("VLT_BIN_DIR");
  // VLT_BIN_DIR takes precedence; otherwise the program is looked for beside this test binary.
  std::string base =
      dir != nullptr ? dir : std::filesystem::path(SelfPath()).parent_path().string();
  return base + "/" + std::string(name);
}

// Members start at their defaults (pid_ -1), so the destructor run inside the assignment finds
// nothing to kill or close.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // Kills and reaps any child this object still held and closes its pipe before taking over the
    // other's.
    this->~ChildProcess();
    pid_ = std::exchange(other.pid_, -1);
    signal_fd_ = std::exchange(other.signal_fd_, -1);
    pending_ = std::move(other.pending_);
    // reaped_ and status_ travel with the pid, so the new owner never waits twice; other keeps
    // pid_ -1 and its destructor does nothing.
    reaped_ = other.reaped_;
    status_ = other.status_;
  }
  return *this;
}

ChildProcess::~ChildProcess() {
  // Killing and then reaping leaves no zombie behind.
  if (pid_ > 0 && !reaped_) {
    kill(pid_, SIGKILL);
    Wait();
  }
  if (signal_fd_ >= 0) close(signal_fd_);
  pid_ = -1;
  signal_fd_ = -1;
}

bool ChildProcess::WaitFor(std::string_view line, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    size_t nl;
    // Lines already received are checked first. Lines that do not match are dropped: with
    // "a\nready\nb" buffered, waiting for "ready" drops "a", returns true and keeps "b".
    while ((nl = pending_.find('\n')) != std::string::npos) {
      std::string got = pending_.substr(0, nl);
      pending_.erase(0, nl + 1);
      if (got == line) return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // The time left is recomputed on each turn, so several partial reads still respect one
    // deadline.
    if (signal_fd_ < 0 || left.count() <= 0) return false;
    pollfd pfd{signal_fd_, POLLIN, 0};
    if (poll(&pfd, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[256];
    ssize_t n = read(signal_fd_, buf, sizeof buf);
    // 0 means end of file: every write end is closed, which happens when the child ends, since the
    // parent closed its own copy.
    if (n <= 0) return false;
    pending_.append(buf, static_cast<size_t>(n));
  }
}

int ChildProcess::Wait() {
  if (pid_ <= 0) return -1;
  if (!reaped_) {
    // RetryOnInterrupt repeats waitpid when a signal interrupts it; later calls return the stored
    // status.
    vlt::internal::RetryOnInterrupt([&] { return waitpid(pid_, &status_, 0); });
    reaped_ = true;
  }
  return status_;
}

int ChildProcess::WaitExitCode() {
  int status = Wait();
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by SIGKILL gives -9.
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

void ChildProcess::Kill(int sig) {
  // Once reaped, the pid may belong to another process, so no signal is sent.
  if (pid_ > 0 && !reaped_) kill(pid_, sig);
}

ChildProcess StartChild(std::string_view role, const std::vector<std::string>& env) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return {};
  }
  std::vector<std::string> child_env = env;
  child_env.push_back(std::string(kRoleVar) + "=" + std::string(role));
  child_env.push_back(std::string(kSignalFdVar) + "=" + std::to_string(kChildSignalFd));
  ChildProcess child;
  // The filter limits the child to the current test, so it runs the same test body in the given
  // role.
  child.pid_ = Spawn({SelfPath(), "--gtest_filter=" + CurrentTestName()}, child_env,
                     {{fds[1], kChildSignalFd}});
  // Closing the parent's write end lets WaitFor see end of file when the child exits. If the spawn
  // failed, pid_ stays -1 and the destructor still closes fds[0].
  close(fds[1]);
  child.signal_fd_ = fds[0];
  return child;
}

ChildProcess StartProgram(const std::vector<std::string>& argv,
                          const std::vector<std::string>& env) {
  ChildProcess child;
  child.pid_ = Spawn(argv, env, {});
  return child;
}

ProgramResult RunProgram(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env) {
  ProgramResult result;
  int fds[2];
  // A failed pipe gives the default result: exit code -1 and empty output.
  if (pipe2(fds, O_CLOEXEC) != 0) return result;
  ChildProcess child;
  child.pid_ = Spawn(argv, env, {{fds[1], STDOUT_FILENO}});
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  // Output is drained before waiting, so a child that fills the pipe is never left blocked while
  // the parent waits for it.
  while ((n = vlt::internal::RetryOnInterrupt([&] { return read(fds[0], buf, sizeof buf); })) > 0) {
    result.out.append(buf, static_cast<size_t>(n));
  }
  close(fds[0]);
  // The child is reaped here, so its destructor later sends no kill.
  result.exit_code = child.WaitExitCode();
  return result;
}

void WaitUntilAsleep(pid_t pid, pid_t tid) {
  // The syscall file names the call a blocked thread sleeps in, and says
  // "running" while it runs.
  std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(tid) + "/syscall";
  // Polls the file every millisecond for up to 20 seconds.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream in(path);
    long nr = -1;
    // The first field is the syscall number; "running" fails to parse as a number, so the loop
    // keeps polling.
    if (in >> nr && (nr == SYS_futex || nr == SYS_futex_waitv)) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // FAIL() records a fatal failure and returns from this function only; the caller keeps running
  // unless it checks for the failure.
  FAIL() << "thread " << tid << " of process " << pid << " never slept in a futex";
}

bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    // The condition is tested before the deadline, so even a zero timeout checks it once.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void MachineRootTest::SetUp() {
  // A child adopts the parent's root without owning it, so its TearDown never removes the
  // directory the parent is still using.
  if (!ChildRole().empty()) {
    const char* inherited = std::getenv("VLT_ROOT");
    root_ = inherited != nullptr ? inherited : "";
    return;
  }
  // mkdtemp replaces XXXXXX in place, which is why it is given the writable buffer of tmpl.
  std::string tmpl = (std::filesystem::temp_directory_path() / "vlt-root-XXXXXX").string();
  ASSERT_NE(mkdtemp(tmpl.data()), nullptr) << std::strerror(errno);
  root_ = tmpl;
  owns_root_ = true;
  // Set in this process's environment so that every child spawned later inherits it through
  // MergedEnvironment.
  setenv("VLT_ROOT", root_.c_str(), 1);
}

void MachineRootTest::TearDown() {
  if (!owns_root_) return;
  // Setting VLT_KEEP_ROOT keeps the directory for inspection after the test.
  if (std::getenv("VLT_KEEP_ROOT") == nullptr) {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing out of
    // TearDown.
    std::filesystem::remove_all(root_, ec);
  }
  unsetenv("VLT_ROOT");
}

}  // namespace vlt::testing
