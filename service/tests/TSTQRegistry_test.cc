// TSTQ registry helpers: results, values written and read, and the records
// of each failure in their order (the failed call's ENSURE record, the close,
// then the numbered error's two records).
#include <string>
#include <vector>

#include "RecordTest.h"
#include "TSTQ.h"
#include "gtest/gtest.h"
#include "vlt/registry.h"

namespace {

using tq::testing::ChildRole;
using tq::testing::kWriter;
using tq::testing::Messages;
using tq::testing::Record;
using tq::testing::RecordTest;
using tq::testing::SecondRecord;

// The writer runs of these tests expect this key to be absent when they start, and create it where
// they need it.
constexpr WCHAR kKey[] = u"SOFTWARE\\Veltrane\\Test";

// The two records of a numbered error with the debug switch on.
std::vector<std::string> ErrorRecords(const std::string& strError) {
  // The first record is the numbered error's text, and SecondRecord derives the second record from
  // it.
  return {strError, SecondRecord(strError)};
}

// a is taken by value so the copy can be extended and returned; for example, Concat({"x"}, {"y",
// "z"}) gives {"x", "y", "z"}.
std::vector<std::string> Concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class RegistryHelperTest : public RecordTest {
 protected:
  void SetUp() override {
    RecordTest::SetUp();
    // With the switch on, every test here expects each failed call's ENSURE record as well as both
    // records of its numbered error.
    SetDebugSwitch();
  }
};

TEST_F(RegistryHelperTest, ReadingFromAMissingKey) {
  // In the writer role the body makes the calls. Otherwise, RunChild returns the records that run
  // wrote.
  if (ChildRole() == kWriter) {
    std::u16string str = u"before";
    EXPECT_EQ(GetRegString(str, HKEY_LOCAL_MACHINE, kKey, u"Name"), LONG(ERROR_FILE_NOT_FOUND));
    // A failed read leaves the caller's output as it was; the same holds for the DWORD below.
    EXPECT_EQ(str, u"before");
    DWORD dw = 7;
    EXPECT_EQ(GetRegDword(&dw, HKEY_LOCAL_MACHINE, kKey, u"Count"), LONG(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(dw, 7u);
    return;
  }
  // Both reads fail at the same open with query access, so both failures share this ENSURE text.
  const std::string strOpen =
      "ENSURE(ERROR_SUCCESS == (lRC = RegOpenKeyEx(hKey, pszSubKey, 0, KEY_QUERY_VALUE, "
      "&hkSubKey))) == FALSE.";
  std::vector<Record> records = RunChild();
  EXPECT_EQ(
      Messages(records),
      Concat(Concat({strOpen}, ErrorRecords("#101: Error getting registry value <Name> under "
                                            "registry key <HKLM\\SOFTWARE\\Veltrane\\Test>.")),
             Concat({strOpen}, ErrorRecords("#101: Error getting registry value <Count> under "
                                            "registry key <HKLM\\SOFTWARE\\Veltrane\\Test>."))));
  // There are three records per failed read: the ENSURE record, then the error's two records.
  ASSERT_EQ(records.size(), 6u);
  EXPECT_EQ(records[0].file, "TSTQ");
  EXPECT_EQ(records[0].ulMsgType, 0x20u);
  EXPECT_EQ(records[1].file, "TSTQ");
  // The error's first record carries its number, 101, in the line field.
  EXPECT_EQ(records[2].ulLine, 101u);
}

TEST_F(RegistryHelperTest, StringsUpToTheirLimit) {
  if (ChildRole() == kWriter) {
    // 2047 characters plus the terminator fit the read; 2048 need one more, so that read fails
    // with ERROR_MORE_DATA.
    const std::u16string strLongest(2047, u'x');
    const std::u16string strTooLong(2048, u'y');
    EXPECT_EQ(SetRegString(HKEY_LOCAL_MACHINE, kKey, u"Longest", strLongest.c_str(), TRUE), 0);
    EXPECT_EQ(SetRegString(HKEY_LOCAL_MACHINE, kKey, u"TooLong", strTooLong.c_str(), TRUE), 0);
    // The key already exists from the writes above, so create can be FALSE.
    EXPECT_EQ(SetRegString(HKEY_LOCAL_MACHINE, kKey, u"Empty", u"", FALSE), 0);
    std::u16string str;
    EXPECT_EQ(GetRegString(str, HKEY_LOCAL_MACHINE, kKey, u"Longest"), 0);
    EXPECT_EQ(str, strLongest);
    EXPECT_EQ(GetRegString(str, HKEY_LOCAL_MACHINE, kKey, u"TooLong"), LONG(ERROR_MORE_DATA));
    // The failed read leaves str holding the previous value.
    EXPECT_EQ(str, strLongest);
    EXPECT_EQ(GetRegString(str, HKEY_LOCAL_MACHINE, kKey, u"Empty"), 0);
    EXPECT_EQ(str, u"");

    BYTE ab[8];
    DWORD cb = sizeof ab;
    EXPECT_EQ(GetRegValue(ab, HKEY_LOCAL_MACHINE, kKey, u"Empty", &cb), 0);
    // An empty string is stored as its UTF-16 terminator: one character of two bytes.
    EXPECT_EQ(cb, 2u);  // the terminator alone
    return;
  }
  // A value that does not fit has no ENSURE record of its own.
  EXPECT_EQ(Messages(RunChild()),
            ErrorRecords("#101: Error getting registry value <TooLong> under registry key "
                         "<HKLM\\SOFTWARE\\Veltrane\\Test>."));
}

TEST_F(RegistryHelperTest, WritingWithoutCreate) {
  if (ChildRole() == kWriter) {
    // Without create, writing under an absent key fails and does not create the key.
    EXPECT_EQ(SetRegString(HKEY_LOCAL_MACHINE, kKey, u"Name", u"v", FALSE),
              LONG(ERROR_FILE_NOT_FOUND));
    EXPECT_FALSE(RegKeyExists(HKEY_LOCAL_MACHINE, kKey));
    EXPECT_EQ(SetRegDword(HKEY_LOCAL_MACHINE, kKey, u"Count", 5, TRUE), 0);
    EXPECT_TRUE(RegKeyExists(HKEY_LOCAL_MACHINE, kKey));
    DWORD dw = 0;
    EXPECT_EQ(GetRegDword(&dw, HKEY_LOCAL_MACHINE, kKey, u"Count"), 0);
    EXPECT_EQ(dw, 5u);
    return;
  }
  EXPECT_EQ(Messages(RunChild()),
            Concat({"ENSURE(ERROR_SUCCESS == (lRC = RegOpenKeyEx(hKey, pszSubKey, 0, "
                    "KEY_SET_VALUE, &hkSubKey))) == FALSE."},
                   ErrorRecords("#102: Error setting registry value <Name> under registry key "
                                "<HKLM\\SOFTWARE\\Veltrane\\Test>.")));
}

TEST_F(RegistryHelperTest, CreatingKeys) {
  if (ChildRole() == kWriter) {
    // Creating a key that already exists succeeds and keeps its values.
    EXPECT_EQ(SetRegString(HKEY_LOCAL_MACHINE, kKey, u"Name", u"kept", TRUE), 0);
    EXPECT_EQ(CreateRegKey(HKEY_LOCAL_MACHINE, kKey), 0);
    std::u16string str;
    EXPECT_EQ(GetRegString(str, HKEY_LOCAL_MACHINE, kKey, u"Name"), 0);
    EXPECT_EQ(str, u"kept");
    // A path with an empty component is refused by the registry.
    EXPECT_EQ(CreateRegKey(HKEY_LOCAL_MACHINE, u"SOFTWARE\\\\Bad"), LONG(ERROR_INVALID_PARAMETER));
    return;
  }
  EXPECT_EQ(Messages(RunChild()),
            Concat({"ENSURE(ERROR_SUCCESS == (lRC = RegCreateKeyEx(hKey, pszSubKey, 0, szClass, "
                    "REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, NULL, &hkSubKey, &dw))) == FALSE."},
                   ErrorRecords("#100: Error creating registry key: <SOFTWARE\\\\Bad>.")));
}

TEST_F(RegistryHelperTest, EnumeratingNames) {
  if (ChildRole() == kWriter) {
    // The subkeys are created as b, A, c, but enumeration returns A, b, c, while values come back
    // in the order they were written.
    for (LPCWSTR psz : {u"b", u"A", u"c"})
      EXPECT_EQ(CreateRegKey(HKEY_LOCAL_MACHINE, (std::u16string(kKey) + u"\\" + psz).c_str()), 0);
    for (LPCWSTR psz : {u"Zeta", u"alpha", u""})
      EXPECT_EQ(SetRegString(HKEY_LOCAL_MACHINE, kKey, psz, u"v", FALSE), 0);

    // The four stale entries show that enumeration replaces the array's contents rather than
    // appending.
    std::vector<std::u16string> astr = {u"old", u"old", u"old", u"old"};
    EXPECT_EQ(EnumRegKeys(astr, HKEY_LOCAL_MACHINE, kKey), 0);
    EXPECT_EQ(astr, (std::vector<std::u16string>{u"A", u"b", u"c"}));
    // The At variants take three extra leading arguments and return the same results here; their
    // successful calls write no records.
    EXPECT_EQ(EnumRegValuesAt(u"Caller", 1, 0x20, astr, HKEY_LOCAL_MACHINE, kKey), 0);
    EXPECT_EQ(astr, (std::vector<std::u16string>{u"Zeta", u"alpha", u""}));

    // A key without subkeys empties the array.
    EXPECT_EQ(EnumRegKeysAt(u"Caller", 1, 0x20, astr, HKEY_LOCAL_MACHINE,
                            (std::u16string(kKey) + u"\\A").c_str()),
              0);
    EXPECT_TRUE(astr.empty());

    // A failed open leaves the array as it was.
    astr = {u"untouched"};
    // The open fails before the array is touched.
    EXPECT_EQ(EnumRegKeys(astr, HKEY_LOCAL_MACHINE, u"SOFTWARE\\Missing"),
              LONG(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(astr, (std::vector<std::u16string>{u"untouched"}));

    // A name longer than 260 characters ends the list at its index.
    const std::u16string strLong(261, u'n');
    EXPECT_EQ(SetRegString(HKEY_LOCAL_MACHINE, kKey, strLong.c_str(), u"v", FALSE), 0);
    EXPECT_EQ(SetRegString(HKEY_LOCAL_MACHINE, kKey, u"after", u"v", FALSE), 0);
    EXPECT_EQ(EnumRegValues(astr, HKEY_LOCAL_MACHINE, kKey), LONG(ERROR_MORE_DATA));
    // The array holds one entry per value, five in all; the entries from the long name's index on
    // stay empty, and the call returns ERROR_MORE_DATA.
    EXPECT_EQ(astr, (std::vector<std::u16string>{u"Zeta", u"alpha", u"", u"", u""}));
    return;
  }
  // Only the missing key and the long name are reported, each as its ENSURE record followed by the
  // numbered error's two records.
  EXPECT_EQ(
      Messages(RunChild()),
      Concat(Concat({"ENSURE(!(lRC = RegOpenKeyEx(hKey, pszSubKey, 0, KEY_READ, &hKey))) == "
                     "FALSE."},
                    ErrorRecords("#103: Error enumerating keys under registry key: "
                                 "<HKLM\\SOFTWARE\\Missing>")),
             Concat({"ENSURE(!(lRC = RegEnumValue(hKey, (DWORD)i, szValue, &dw, NULL, NULL, NULL, "
                     "NULL))) == FALSE."},
                    ErrorRecords("#104: Error enumerating values under registry key: "
                                 "<HKLM\\SOFTWARE\\Veltrane\\Test>"))));
}

TEST_F(RegistryHelperTest, AMissingKeyIsNoError) {
  if (ChildRole() == kWriter) {
    EXPECT_FALSE(RegKeyExists(HKEY_LOCAL_MACHINE, kKey));
    EXPECT_TRUE(RegKeyExists(HKEY_LOCAL_MACHINE, u"SOFTWARE"));
    std::u16string str;
    // This reads a value under a key that exists outside the test, and the read succeeds.
    EXPECT_EQ(GetRegStringAt(u"Caller", 1, 0x20, str, HKEY_LOCAL_MACHINE,
                             u"SOFTWARE\\Veltrane\\Quillon", u"IPC buffer directory"),
              0);
    EXPECT_FALSE(str.empty());
    return;
  }
  // Checking for a missing key writes no record, so the run leaves none.
  EXPECT_TRUE(RunChild().empty());
}

}  // namespace
