#include "internal/error.h"

#include <array>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "internal/syscall.h"

namespace {

// Every ERROR_* code the public headers declare, by name.
std::map<std::string, DWORD> DeclaredErrorCodes() {
  static const std::regex kDeclaration(
      R"(inline constexpr \w+ (ERROR_[A-Z0-9_]+) = (0x[0-9A-Fa-f]+|[0-9]+)L?;)");
  std::map<std::string, DWORD> codes;
  for (const auto& entry : std::filesystem::directory_iterator(VLT_PUBLIC_HEADERS)) {
    std::ifstream in(entry.path());
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (auto it = std::sregex_iterator(text.begin(), text.end(), kDeclaration);
         it != std::sregex_iterator(); ++it)
      codes[(*it)[1]] = static_cast<DWORD>(std::stoul((*it)[2], nullptr, 0));
  }
  return codes;
}

// Every declared code has the system's text, and every errno value maps to a
// declared code (ERROR_GEN_FAILURE when the table has no row for it).
TEST(ErrorTest, EveryDeclaredCodeHasATextAndEveryErrnoADeclaredCode) {
  const std::map<std::string, DWORD> declared = DeclaredErrorCodes();
  ASSERT_EQ(declared.at("ERROR_ACCESS_DENIED"), 5u) << "the headers were not read";
  std::set<DWORD> codes;
  for (const auto& [name, code] : declared) {
    SCOPED_TRACE(name);
    EXPECT_NE(vlt::internal::SystemMessageText(code), nullptr);
    codes.insert(code);
  }
  for (int err = 0; err < 4096; ++err) {
    SCOPED_TRACE(err);
    EXPECT_EQ(codes.count(vlt::internal::ErrorFromErrno(err)), 1u);
  }
  EXPECT_EQ(vlt::internal::ErrorFromErrno(EHWPOISON), ERROR_GEN_FAILURE);  // not in the table
  EXPECT_EQ(vlt::internal::ErrorFromErrno(0), ERROR_SUCCESS);
}

TEST(ErrorTest, LastErrorIsPerThread) {
  SetLastError(ERROR_ACCESS_DENIED);
  std::thread([] {
    EXPECT_EQ(GetLastError(), ERROR_SUCCESS);
    vlt::internal::SetLastErrorFromErrno(ENOENT);
    EXPECT_EQ(GetLastError(), ERROR_FILE_NOT_FOUND);
  }).join();
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(ErrorTest, MessageTexts) {
  EXPECT_STREQ(vlt::internal::SystemMessageText(ERROR_ACCESS_DENIED), "Access is denied.");
  EXPECT_STREQ(vlt::internal::SystemMessageText(ERROR_MORE_DATA), "More data is available.");
  EXPECT_EQ(vlt::internal::SystemMessageText(0xDEAD), nullptr);
}

// A call is made again only while it fails with EINTR; any other result,
// a failure with another errno too, is the result.
TEST(ErrorTest, RetryOnInterruptRetriesOnlyInterruptedCalls) {
  struct Case {
    const char* what;
    std::vector<std::pair<int, int>> results;  // of each call: value, errno
    int expected;
    size_t calls;
  };
  const auto kCases = std::to_array<Case>({
      {"first succeeds", {{7, 0}}, 7, 1},
      {"interrupted twice", {{-1, EINTR}, {-1, EINTR}, {0, 0}}, 0, 3},
      {"other failure", {{-1, EAGAIN}, {5, 0}}, -1, 1},
      {"interrupted then failed", {{-1, EINTR}, {-1, EIO}, {5, 0}}, -1, 2},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    size_t calls = 0;
    const int result = vlt::internal::RetryOnInterrupt([&] {
      const auto [value, err] = c.results[calls++];
      errno = err;
      return value;
    });
    EXPECT_EQ(result, c.expected);
    EXPECT_EQ(calls, c.calls);
  }
}

}  // namespace
