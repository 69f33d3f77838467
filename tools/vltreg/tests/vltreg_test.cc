// vltreg run as a person runs it: the real program, its output and exit code.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "machine_root_test.h"
#include "vlt/registry.h"

namespace {

struct Output {
  int code;
  std::string text;  // standard output and standard error
};

// Runs vltreg as a separate process through the shell, so each check covers argument parsing,
// prompting, output text and exit code together, the way a person at a terminal would see them.
class VltregTest : public vlt::testing::MachineRootTest {
 protected:
  // Runs vltreg with ARGS, INPUT on its standard input, and ENV added.
  static Output Run(std::vector<std::string> args, const std::string& input = "",
                    const std::vector<std::string>& env = {}) {
    // The script takes the input as $1 and shifts it off, leaving "$@" as the vltreg path and its
    // arguments; "sh" fills $0. printf '%s' writes the input without adding a newline, so an empty
    // input gives vltreg a standard input that ends at once. 2>&1 merges error text into the
    // captured output. For example, input "no\n" makes $1 = "no\n" and $@ = vltreg add ....
    std::vector<std::string> argv = {
        "/bin/sh", "-c",  "input=$1; shift; printf '%s' \"$input\" | \"$@\" 2>&1",
        "sh",      input, vlt::testing::ProgramPath("vltreg")};
    // Arguments follow the program path as separate argv words, so spaces and backslashes reach
    // vltreg without any shell splitting or quoting.
    argv.insert(argv.end(), args.begin(), args.end());
    vlt::testing::ProgramResult r = vlt::testing::RunProgram(argv, env);
    return {r.exit_code, r.out};
  }

  // Runs a command that must succeed.
  static void Ok(std::vector<std::string> args) {
    // No input is given, so a command that would prompt reads end of input, which vltreg treats as
    // No. Ok therefore only suits commands that pass /f or /y, or that have nothing to overwrite.
    Output o = Run(args);
    // ASSERT stops the test before the message check, and the failure shows what vltreg printed.
    ASSERT_EQ(o.code, 0) << o.text;
    EXPECT_EQ(o.text, "The operation completed successfully.\n");
  }

  // Keeps exported and imported .reg files inside the directory that Root() returns.
  std::string File(const std::string& name) const { return Root() + "/" + name; }

  // Binary mode keeps the UTF-16 byte order mark and every byte unchanged for comparison. A file
  // that cannot be opened reads as an empty string.
  static std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

constexpr char kQuillon[] = "HKLM\\SOFTWARE\\Veltrane\\Quillon";

// Query lists values in the order they were added, not sorted, and subkeys come after the values,
// each after a blank line. Roots are printed in their long form whatever form was typed.
TEST_F(VltregTest, AddThenQueryShowsTheLayoutOfReg) {
  // Without /t the value is REG_SZ.
  Ok({"add", kQuillon, "/v", "IPC buffer directory", "/d", "/var/lib/qn", "/f"});
  // 1000000 is printed back as 0xf4240, its hex form.
  Ok({"add", kQuillon, "/v", "IPC buffer size", "/t", "REG_DWORD", "/d", "1000000", "/f"});
  // Type names are matched ignoring case. /ve sets the default value, which query shows as
  // (Default).
  Ok({"add", kQuillon, "/ve", "/t", "reg_expand_sz", "/d", "%TEMP%", "/f"});
  // \0 in the data separates the strings, and query prints them back with the same separator.
  Ok({"add", kQuillon, "/v", "List", "/t", "REG_MULTI_SZ", "/d", "a\\0b", "/f"});
  // Lowercase hex is accepted; query prints the bytes in uppercase.
  Ok({"add", kQuillon, "/v", "Bin", "/t", "REG_BINARY", "/d", "00ff1A", "/f"});
  // Without /v only the key is made. Ok passes with no /f because there is nothing to overwrite.
  Ok({"add", "HKEY_LOCAL_MACHINE\\SOFTWARE\\Veltrane\\Quillon\\Sub"});
  Output o = Run({"query", "hklm\\SOFTWARE\\Veltrane\\Quillon"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.text,
            "\n"
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Veltrane\\Quillon\n"
            "    IPC buffer directory    REG_SZ    /var/lib/qn\n"
            "    IPC buffer size    REG_DWORD    0xf4240\n"
            "    (Default)    REG_EXPAND_SZ    %TEMP%\n"
            "    List    REG_MULTI_SZ    a\\0b\n"
            "    Bin    REG_BINARY    00FF1A\n"
            "\n"
            "HKEY_LOCAL_MACHINE\\SOFTWARE\\Veltrane\\Quillon\\Sub\n");

  // The value name is matched ignoring case, and the output uses the stored spelling.
  o = Run({"query", kQuillon, "/v", "ipc BUFFER size"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.text,
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Veltrane\\Quillon\n"
            "    IPC buffer size    REG_DWORD    0xf4240\n\n");

  // /s with /v searches every subkey below Veltrane and ends with a count. Veltrane itself has no
  // Bin, so one match is found.
  o = Run({"query", "HKLM\\SOFTWARE\\Veltrane", "/v", "Bin", "/s"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.text,
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Veltrane\\Quillon\n"
            "    Bin    REG_BINARY    00FF1A\n\n"
            "End of search: 1 match(es) found.\n");

  // With /s but no /v no count line is printed; a root with nothing in it prints only its header.
  o = Run({"query", "HKCR", "/s"});
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.text, "\nHKEY_CLASSES_ROOT\n\n");
}

// Every error exits with 1. A key with no default value still answers /ve with 0 and "(value not
// set)". 4294967296 is 2^32, one past the DWORD range. "abc" has an odd number of hex digits.
TEST_F(VltregTest, MissingKeysAndValuesFail) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* text;
  };
  const std::vector<Case> cases = {
      {{"query", "HKLM\\SOFTWARE\\Nowhere"},
       1,
       "ERROR: The system was unable to find the specified registry key or value.\n"},
      {{"query", "HKLM\\SOFTWARE", "/v", "nothing"},
       1,
       "ERROR: The system was unable to find the specified registry key or value.\n"},
      {{"query", "HKLM\\SOFTWARE", "/ve"},
       0,
       "\nHKEY_LOCAL_MACHINE\\SOFTWARE\n    (Default)    REG_SZ    (value not set)\n\n"},
      {{"delete", "HKLM\\SOFTWARE\\Nowhere", "/f"},
       1,
       "ERROR: The system was unable to find the specified registry key or value.\n"},
      {{"delete", "HKLM\\SOFTWARE", "/v", "nothing", "/f"},
       1,
       "ERROR: The system was unable to find the specified registry key or value.\n"},
      {{"query", "HKCU\\Software"},
       1,
       "ERROR: Invalid key name.\nType \"VLTREG QUERY /?\" for usage.\n"},
      {{"query", "HKLM\\a\\\\b"},
       1,
       "ERROR: Invalid key name.\nType \"VLTREG QUERY /?\" for usage.\n"},
      {{"delete", "HKLM", "/f"},
       1,
       "ERROR: Invalid key name.\nType \"VLTREG DELETE /?\" for usage.\n"},
      {{"delete", "HKLM\\SOFTWARE", "/f"}, 1, "ERROR: Access is denied.\n"},
      {{"query", "HKLM", "/v", "a", "/ve"},
       1,
       "ERROR: Invalid syntax.\nType \"VLTREG QUERY /?\" for usage.\n"},
      {{"add", "HKLM\\SOFTWARE\\X", "/y"},
       1,
       "ERROR: Invalid syntax.\nType \"VLTREG ADD /?\" for usage.\n"},
      {{"export", "HKLM\\SOFTWARE"},
       1,
       "ERROR: Invalid syntax.\nType \"VLTREG EXPORT /?\" for usage.\n"},
      {{"add", "HKLM\\SOFTWARE\\X", "/v", "n", "/t", "REG_DWORD", "/d", "4294967296", "/f"},
       1,
       "ERROR: Invalid data '4294967296' for REG_DWORD: a number is expected (decimal, or hex "
       "after "
       "0x).\n"},
      {{"add", "HKLM\\SOFTWARE\\X", "/v", "n", "/t", "REG_BINARY", "/d", "abc", "/f"},
       1,
       "ERROR: Invalid data 'abc' for REG_BINARY: hex digits are expected, two per byte.\n"},
      {{"add", "HKLM\\SOFTWARE\\X", "/v", "n", "/t", "REG_LINK", "/f"},
       1,
       "ERROR: Invalid type 'REG_LINK'. Use REG_SZ, REG_EXPAND_SZ, REG_MULTI_SZ, REG_DWORD, "
       "REG_QWORD, REG_BINARY or REG_NONE.\n"},
  };
  for (const Case& c : cases) {
    // Labels a failing case with its verb and key.
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    Output o = Run(c.args);
    EXPECT_EQ(o.code, c.code);
    EXPECT_EQ(o.text, c.text);
  }
  // Nothing of the refused adds was made.
  EXPECT_EQ(Run({"query", "HKLM\\SOFTWARE\\X"}).code, 1);
}

// /?, --help and -? all print the same usage with exit 0, even when they follow a verb.
TEST_F(VltregTest, HelpShowsTheUsage) {
  Output usage = Run({"/?"});
  ASSERT_EQ(usage.code, 0);
  EXPECT_TRUE(usage.text.starts_with("Usage:")) << usage.text;
  for (const char* ask : {"--help", "-?"}) {
    SCOPED_TRACE(ask);
    Output o = Run({ask});
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.text, usage.text);
    // A verb followed by a help switch prints the general usage, not a text for that verb.
    EXPECT_EQ(Run({"query", ask}).text, usage.text);
  }
}

// Reading a machine root that is not there says so and leaves nothing there.
TEST_F(VltregTest, MissingMachineRootIsReportedAndNotMade) {
  // A path under the root that this test never creates.
  const std::string missing = Root() + "/elsewhere";
  const std::string env = "VLT_ROOT=" + missing;
  // Reading, deleting and exporting each have to fail without creating the root. The check after
  // each run shows that none of them made it, including delete and export, which would write.
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{"query", "HKLM\\SOFTWARE"},
                                             {"delete", "HKLM\\SOFTWARE\\X", "/f"},
                                             {"export", "HKLM\\SOFTWARE", File("out.reg"), "/y"}}) {
    SCOPED_TRACE(args[0]);
    // VLT_ROOT is set for this run only.
    Output o = Run(args, "", {env});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.text,
              "ERROR: The machine root " + missing + " does not exist (VLT_ROOT names it).\n");
    EXPECT_FALSE(std::filesystem::exists(missing));
  }
}

TEST_F(VltregTest, ChangesAskFirstWithoutForce) {
  Ok({"add", kQuillon, "/v", "a", "/d", "1", "/f"});
  Ok({"add", kQuillon, "/v", "b", "/d", "2", "/f"});
  // The prompt has no newline, and the piped answer is not echoed, so the prompt and the outcome
  // share one line.
  Output o = Run({"add", kQuillon, "/v", "a", "/d", "changed"}, "no\n");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.text,
            "Value a exists, overwrite (Yes/No)? The operation was canceled by the user.\n");
  o = Run({"delete", kQuillon, "/v", "a"}, "");  // no answer at all is no
  EXPECT_EQ(o.code, 1);
  // After both refusals, a still holds its first data.
  EXPECT_EQ(Run({"query", kQuillon, "/v", "a"}).text,
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Veltrane\\Quillon\n    a    REG_SZ    1\n\n");

  // "y" is accepted as Yes.
  o = Run({"add", kQuillon, "/v", "a", "/d", "changed"}, "y\n");
  EXPECT_EQ(o.code, 0);
  EXPECT_EQ(o.text, "Value a exists, overwrite (Yes/No)? The operation completed successfully.\n");
  // /va removes every value of the key but keeps the key, as the next query shows. "Yes" is also
  // accepted.
  o = Run({"delete", kQuillon, "/va"}, "Yes\n");
  EXPECT_EQ(o.code, 0) << o.text;
  EXPECT_EQ(Run({"query", kQuillon}).text, "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Veltrane\\Quillon\n\n");
  // Deleting a key that has subkeys, once confirmed, removes the whole tree below it.
  o = Run({"delete", "HKLM\\SOFTWARE\\Veltrane"}, "y\n");
  EXPECT_EQ(o.text,
            "Permanently delete the registry key HKEY_LOCAL_MACHINE\\SOFTWARE\\Veltrane (Yes/No)? "
            "The operation completed successfully.\n");
  EXPECT_EQ(Run({"query", "HKLM\\SOFTWARE\\Veltrane"}).code, 1);
}

TEST_F(VltregTest, ExportThenImportElsewhereGivesTheSameFile) {
  // Backslash and quote characters in the data need escaping in the .reg text.
  Ok({"add", kQuillon, "/v", "Dir", "/d", "C:\\QN \"x\"", "/f"});
  // Hex data after 0x is accepted for REG_DWORD.
  Ok({"add", kQuillon, "/v", "Size", "/t", "REG_DWORD", "/d", "0x2710", "/f"});
  Ok({"add", kQuillon + std::string("\\Deeper"), "/v", "Q", "/t", "REG_QWORD", "/d", "1", "/f"});
  const std::string first = File("first.reg"), second = File("second.reg");
  Ok({"export", "HKLM\\SOFTWARE\\Veltrane", first});
  std::string bytes = Read(first);
  ASSERT_GE(bytes.size(), 2u);
  // The file starts with the UTF-16 little-endian byte order mark.
  EXPECT_EQ(bytes.substr(0, 2), "\xFF\xFE");

  // Asks before it overwrites a file.
  Output o = Run({"export", "HKLM\\SOFTWARE\\Veltrane", first}, "n\n");
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.text,
            "File " + first +
                " already exists. Overwrite (Yes/No)? The operation was canceled by the user.\n");

  // The whole tree is removed so that import has to rebuild it from the file.
  Ok({"delete", "HKLM\\SOFTWARE\\Veltrane", "/f"});
  Ok({"import", first});
  Ok({"export", "HKLM\\SOFTWARE\\Veltrane", second, "/y"});
  // Equal bytes show that import restored the same keys, values, types and order.
  EXPECT_EQ(Read(second), bytes);
}

// The registry calls allow line breaks in names; a .reg file cannot hold them.
TEST_F(VltregTest, NameWithLineBreakIsShownButNotExported) {
  // The key is made through the registry calls directly, because these calls accept a line break
  // in a value name.
  HKEY h;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Odd", 0, nullptr, 0, KEY_ALL_ACCESS,
                            nullptr, &h, nullptr),
            ERROR_SUCCESS);
  // A REG_NONE value with no data, so query prints an empty data field.
  ASSERT_EQ(RegSetValueExW(h, u"two\nlines", 0, REG_NONE, nullptr, 0), ERROR_SUCCESS);
  RegCloseKey(h);
  Output o = Run({"query", "HKLM\\SOFTWARE\\Odd"});
  EXPECT_EQ(o.code, 0);
  // Query prints the name raw, line break included.
  EXPECT_EQ(o.text, "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Odd\n    two\nlines    REG_NONE    \n\n");
  // The whole export fails with exit 1, and the error names the full path of the value.
  o = Run({"export", "HKLM\\SOFTWARE", File("odd.reg")});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.text,
            "ERROR: HKEY_LOCAL_MACHINE\\SOFTWARE\\Odd\\two\nlines: a name with a line break cannot "
            "be written to a .reg file.\n");
}

TEST_F(VltregTest, BadImportNamesFileAndLineAndChangesNothing) {
  Ok({"add", kQuillon, "/v", "Dir", "/d", "keep", "/f"});
  const std::string bad = File("bad.reg");
  std::ofstream(bad) << "Windows Registry Editor Version 5.00\n\n"
                        "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Veltrane\\Quillon]\n"
                        "\"Dir\"=\"changed\"\n"
                        "\"Size\"=dword:xyz\n";
  Output o = Run({"import", bad});
  EXPECT_EQ(o.code, 1);
  // Errors give file:line. Dir is left unchanged as well, because the bad line stops the import
  // before the earlier line takes effect.
  EXPECT_EQ(o.text, "ERROR: " + bad + ":5: dword: needs 1 to 8 hex digits\n");

  const std::string refused = File("refused.reg");
  // Every line here is well formed, but deleting HKLM\SOFTWARE is refused. The whole import is
  // then dropped, including the Dir change above it.
  std::ofstream(refused) << "Windows Registry Editor Version 5.00\n\n"
                            "[HKEY_LOCAL_MACHINE\\SOFTWARE\\Veltrane\\Quillon]\n"
                            "\"Dir\"=\"changed\"\n"
                            "[-HKEY_LOCAL_MACHINE\\SOFTWARE]\n";
  o = Run({"import", refused});
  EXPECT_EQ(o.code, 1);
  EXPECT_EQ(o.text, "ERROR: " + refused +
                        ": nothing imported: HKEY_LOCAL_MACHINE\\SOFTWARE: Access is denied.\n");
  // Neither import changed Dir.
  EXPECT_EQ(Run({"query", kQuillon, "/v", "Dir"}).text,
            "\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Veltrane\\Quillon\n    Dir    REG_SZ    keep\n\n");

  o = Run({"import", File("missing.reg")});
  EXPECT_EQ(o.code, 1);
  // The system's text for the failed open follows the file name.
  EXPECT_EQ(o.text, "ERROR: Cannot open " + File("missing.reg") + ": No such file or directory.\n");
}

}  // namespace
