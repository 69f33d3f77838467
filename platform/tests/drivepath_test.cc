/*
 * Checks that paths on drive C:, in either letter case, with either slash and with or without a
 * separator after the colon, are mapped into drive_c under the test's machine root. Other drives,
 * relative paths and POSIX paths only have their backslashes turned into slashes. The file calls
 * are checked to accept C: paths in both widths. GetNativePathW is checked to refuse text that is
 * not valid UTF-16 and a null path, each with its own last error.
 */
#include "vlt/drivepath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <array>
#include <string>

#include "machine_root_test.h"
#include "vlt/error.h"
#include "vlt/file.h"

namespace {

using vlt::testing::MachineRootTest;

class DrivePathTest : public MachineRootTest {};

TEST_F(DrivePathTest, DriveCLiesUnderTheMachineRoot) {
  struct Case {
    const char16_t* pszPath;
    std::string strUnderRoot;  // empty: the path is not on drive C:
    std::string strNative;     // when it is not
  };
  const auto kCases = std::to_array<Case>({
      {u"C:\\TORVIKEmailNotification.txt", "/drive_c/TORVIKEmailNotification.txt", ""},
      {u"c:/queue/", "/drive_c/queue/", ""},
      {u"C:\\", "/drive_c/", ""},
      {u"C:", "/drive_c", ""},
      {u"C:file", "/drive_c/file", ""},
      {u"D:\\x", "", "D:/x"},
      {u"dir\\QNIPC.qnd", "", "dir/QNIPC.qnd"},
      {u"/var/C:\\x", "", "/var/C:/x"},
  });
  for (const Case& c : kCases) {
    // The trace names the case by whichever expected string it holds, since every row leaves one
    // of the two empty.
    SCOPED_TRACE(c.strUnderRoot + c.strNative);
    std::string strNative;
    ASSERT_TRUE(vlt::GetNativePathW(c.pszPath, &strNative));
    EXPECT_EQ(strNative, c.strUnderRoot.empty() ? c.strNative : Root() + c.strUnderRoot);
  }
  struct stat st;
  // Whatever made it, drive_c must be a directory under the root once C: paths have been
  // converted.
  ASSERT_EQ(stat((Root() + "/drive_c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST_F(DrivePathTest, FileCallsUnderstandDriveC) {
  HANDLE hFile = CreateFileW(u"C:\\log.txt", GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(hFile, INVALID_HANDLE_VALUE);
  CloseHandle(hFile);
  struct stat st;
  EXPECT_EQ(stat((Root() + "/drive_c/log.txt").c_str(), &st), 0);
  // Deletes through a lowercase letter with the ANSI call after creating with the wide one, so the
  // mapping is checked to ignore case in both widths.
  EXPECT_TRUE(DeleteFileA("c:\\log.txt"));
  EXPECT_NE(stat((Root() + "/drive_c/log.txt").c_str(), &st), 0);
}

TEST_F(DrivePathTest, InvalidTextIsRefused) {
  std::string strNative = "kept";
  // 0xD800 is a high surrogate with no low one after it, so the text has no UTF-8 form.
  const char16_t szLoneSurrogate[] = {u'C', u':', 0xD800, 0};
  EXPECT_FALSE(vlt::GetNativePathW(szLoneSurrogate, &strNative));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_UNICODE_TRANSLATION));
  EXPECT_FALSE(vlt::GetNativePathW(nullptr, &strNative));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
}

}  // namespace
