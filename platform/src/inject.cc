// Failure injection: a short list of pending failures, checked with one
// relaxed load on the fast path so production calls pay nothing noticeable.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "vlt/testhooks.h"

namespace {

using vlt::internal::InjectableCall;
using vlt::internal::kInjectableCallNames;

struct Pending {
  InjectableCall call;
  unsigned remaining;  // calls still to pass before this one fails
  int err;
};

std::atomic<bool> g_any{false};

std::mutex& Lock() {
  static std::mutex m;
  return m;
}

std::vector<Pending>& Failures() {
  static std::vector<Pending> v;
  return v;
}

// A failure the test asked for that can never come: the test is wrong.
[[noreturn]] void Refuse(const char* what, std::string_view text) {
  std::string known;
  for (const char* name : kInjectableCallNames)
    known += std::string(known.empty() ? "" : ", ") + name;
  std::fprintf(stderr, "failure injection: %s \"%.*s\" (calls: %s)\n", what,
               static_cast<int>(text.size()), text.data(), known.c_str());
  std::abort();
}

InjectableCall CallNamed(std::string_view name) {
  for (size_t i = 0; i < kInjectableCallNames.size(); ++i)
    if (name == kInjectableCallNames[i]) return static_cast<InjectableCall>(i);
  Refuse("no such call", name);
}

void AddLocked(std::string_view name, unsigned nth, int err) {
  if (nth == 0) nth = 1;
  Failures().push_back({CallNamed(name), nth - 1, err});
  g_any.store(true, std::memory_order_release);
}

void LoadFromEnvironment() {
  const char* spec = std::getenv("VLT_FAIL_CALLS");
  if (spec == nullptr) return;
  std::lock_guard<std::mutex> lock(Lock());
  std::string all(spec);
  size_t pos = 0;
  while (pos <= all.size()) {
    size_t end = all.find(',', pos);
    if (end == std::string::npos) end = all.size();
    std::string item = all.substr(pos, end - pos);
    pos = end + 1;
    if (item.empty()) continue;
    size_t c1 = item.find(':');
    size_t c2 = c1 == std::string::npos ? c1 : item.find(':', c1 + 1);
    if (c2 == std::string::npos) Refuse("VLT_FAIL_CALLS item is not NAME:NTH:ERRNO:", item);
    std::string err = item.substr(c2 + 1);
    AddLocked(
        std::string_view(item).substr(0, c1),
        static_cast<unsigned>(std::strtoul(item.substr(c1 + 1, c2 - c1 - 1).c_str(), nullptr, 10)),
        err == "FAULT" ? vlt::test::kFault : std::atoi(err.c_str()));
  }
}

// A write to a page that allows no access: a real fault, and one the
// undefined-behaviour sanitizer lets through (a null store it would report).
// A function-local static: its guard costs one load on every later call,
// which matters on the wait path of every log record.
void LoadFromEnvironmentOnce() {
  static const bool loaded = (LoadFromEnvironment(), true);
  (void)loaded;
}

[[gnu::noinline]] void Fault() {
  static void* const page = mmap(nullptr, static_cast<size_t>(sysconf(_SC_PAGESIZE)), PROT_NONE,
                                 MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  *static_cast<volatile int*>(page) = 0;
}

}  // namespace

namespace vlt::test {

void FailCall(const char* name, unsigned nth, int err) {
  LoadFromEnvironmentOnce();
  std::lock_guard<std::mutex> lock(Lock());
  AddLocked(name, nth, err);
}

void ClearFailures() {
  LoadFromEnvironmentOnce();
  std::lock_guard<std::mutex> lock(Lock());
  Failures().clear();
  g_any.store(false, std::memory_order_release);
}

}  // namespace vlt::test

namespace vlt::internal {

int InjectedFailure(InjectableCall call) {
  LoadFromEnvironmentOnce();
  if (!g_any.load(std::memory_order_acquire)) return 0;
  int err = 0;
  {
    std::lock_guard<std::mutex> lock(Lock());
    auto& failures = Failures();
    for (auto it = failures.begin(); it != failures.end(); ++it) {
      if (it->call != call) continue;
      if (it->remaining > 0) {
        --it->remaining;
        continue;
      }
      err = it->err;
      failures.erase(it);
      break;
    }
    if (failures.empty()) g_any.store(false, std::memory_order_release);
  }
  if (err == vlt::test::kFault) {
    Fault();
    return EFAULT;  // only when nothing turned the fault into an exception
  }
  return err;
}

}  // namespace vlt::internal
