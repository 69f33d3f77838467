// Variable sets: names, the lookup chain and the environment, token pairs,
// loading from the registry, template expansion with its errors, and the
// nesting depth per thread and per expansion.
#include <stdlib.h>

#include <array>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "RecordTest.h"
#include "TECommon.h"
#include "gtest/gtest.h"
#include "vlt/registry.h"
#include "vlt/text.h"

namespace {

using tq::testing::ChildRole;
using tq::testing::ErrorMessages;
using tq::testing::kWriter;
using tq::testing::Record;
using tq::testing::RecordTest;
using tq::testing::SecondRecord;
using tq::testing::TokenValue;
using tq::testing::Utf8;

// A record set LM under a task set T_CE, as a task's chain has them.
struct Chain {
  // The task set holds x and the template Tmpl, and the record set redefines x, so $Tmpl$ expanded
  // through the record gives [value], not [parent-x]: a parent's template looks its references up
  // from the set that expands it.
  Chain() {
    task.AddToken(u"x", u"parent-x", TRUE);
    task.AddToken(u"Tmpl", u"[$x$]", TRUE);
    record.AddToken(u"x", u"value", TRUE);
    // The caret in this value makes a plain $v$ reference fail with #201, while $v:@$ inserts a^b
    // as it stands.
    record.AddToken(u"v", u"a^b", TRUE);
  }
  CVariableSet task{u"T_CE", nullptr};
  // task is declared before record so that the parent pointer refers to an already constructed
  // set, and the parent outlives its child when the struct is destroyed.
  CVariableSet record{u"LM", &task};
};

struct ExpandCase {
  const char16_t* pszTemplate;
  BOOL bResult;
  const char16_t* pszOutput;  // also what a failure leaves appended
  const char* pszError;       // the numbered error, or null
};

// Failing cases keep what was appended before the error: abc$ leaves abc, and a$undefined$b leaves
// a. Quotes make $ literal, ^ escapes a quote or $, and names match without regard to case, so $X$
// finds x.
constexpr auto kExpandCases = std::to_array<ExpandCase>({
    {u"", TRUE, u"", nullptr},
    {u"cost ^$5", TRUE, u"cost $5", nullptr},
    {u"\"a$b\"", TRUE, u"a$b", nullptr},
    {u"\"^$\"", FALSE, u"", "#201: Invalid escape char at $\"."},
    {u"^\"$x$^\"", TRUE, u"\"value\"", nullptr},
    {u"pre $X$ $x$ $X:@$ post", TRUE, u"pre value value value post", nullptr},
    {u"$x:r$", FALSE, u"", "#212: Invalid modifier: <r>"},
    {u"$x:@@$", FALSE, u"", "#212: Invalid modifier: <@@>"},
    {u"abc$", FALSE, u"abc", "#203: Unexpectedly reached end of string."},
    {u"abc$name", FALSE, u"abc", "#203: Unexpectedly reached end of string."},
    {u"$v$", FALSE, u"", "#201: Invalid escape char at b."},
    {u"$v:@$", TRUE, u"a^b", nullptr},
    {u"$Tmpl$", TRUE, u"[value]", nullptr},
    {u"a$undefined$b", FALSE, u"a", "#210: Token not defined: <undefined>"},
    {u"$$", FALSE, u"", "#210: Token not defined: <>"},
    {u"x^", FALSE, u"", "#200: Orphaned escape character at end of string."},
    {u"\"open", FALSE, u"", "#202: Reached end of string in quoted region."},
});

class ExpandTest : public RecordTest {};

TEST_F(ExpandTest, TemplatesAndTheirErrors) {
  // In the writer role the body performs the expansions; otherwise it runs the writer and checks
  // the records it wrote.
  if (ChildRole() == kWriter) {
    Chain chain;
    for (const ExpandCase& c : kExpandCases) {
      SCOPED_TRACE(Utf8(c.pszTemplate));
      std::u16string strOut;
      // strOut starts empty for each case, so the comparison sees exactly what this one expansion
      // appended.
      EXPECT_EQ(chain.record.ExpandTokens(u"Test", 1, strOut, c.pszTemplate), c.bResult);
      EXPECT_EQ(strOut, c.pszOutput);
    }
    return;
  }
  std::vector<std::string> astrExpected;
  for (const ExpandCase& c : kExpandCases)
    if (c.pszError != nullptr) astrExpected.push_back(SecondRecord(c.pszError));
  std::vector<Record> records = RunChild();
  EXPECT_EQ(ErrorMessages(records), astrExpected);
  for (const Record& r : records) {
    // References that find nothing are configuration errors.
    if (r.msg.starts_with("#210")) {
      // The lookup test below shows that a lookup asking for MT_WARNING records 0x10 instead, so
      // this type belongs to the expansion's own report.
      EXPECT_EQ(r.ulMsgType, 0x40u);
    } else if (r.msg.starts_with("#212")) {
      EXPECT_EQ(r.ulMsgType, 0x20u);
    }
  }
}

TEST_F(ExpandTest, ANullTemplate) {
  if (ChildRole() == kWriter) {
    CVariableSet vs(u"LM", nullptr);
    std::u16string strOut = u"kept";
    // A null template fails without touching the output string.
    EXPECT_FALSE(vs.ExpandTokens(u"Test", 1, strOut, nullptr));
    EXPECT_EQ(strOut, u"kept");
    return;
  }
  // With the debug switch set, exactly one record is expected from the null template.
  SetDebugSwitch();
  std::vector<Record> records = RunChild();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].msg, "ENSURE(pszIn) == FALSE.");
  EXPECT_EQ(records[0].file, "Parsing");
  // The context names the set in angle brackets and adds .st for the single expansion level.
  EXPECT_EQ(records[0].context, "TS<LM>.st");
}

TEST_F(ExpandTest, CircularTokensFailAtTheBoundAndTheNextExpansionStartsAfresh) {
  if (ChildRole() == kWriter) {
    CVariableSet vs(u"S", nullptr);
    vs.AddToken(u"a", u"$b$", TRUE);
    vs.AddToken(u"b", u"$a$", TRUE);
    std::u16string strOut;
    EXPECT_FALSE(vs.ExpandTokens(u"Test", 7, strOut, u"$a$"));
    // Three levels are allowed in a set of two tokens: $a$, $b$, end.
    vs.AddToken(u"b", u"end", TRUE);
    // This succeeds only if the failed expansion above left no depth behind on the set.
    EXPECT_TRUE(vs.ExpandTokens(u"Test", 8, strOut, u"$a$"));
    EXPECT_EQ(strOut, u"end");
    return;
  }
  SetDebugSwitch();
  std::vector<Record> records = RunChild();
  std::vector<Record> errors;
  for (const Record& r : records)
    if (r.msg.starts_with("#211")) errors.push_back(r);
  // The error appears twice: as its own record and in its second record's form.
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].msg, "#211: Tokens recursively defined.");
  EXPECT_EQ(errors[1].msg, SecondRecord("#211: Tokens recursively defined."));
  EXPECT_EQ(errors[0].ulMsgType, 0x40u);
  EXPECT_EQ(errors[0].ulLine, 7u);
  // The fourth expansion failed: four nested expansions of the set.
  EXPECT_EQ(errors[0].context, "TS<S>.st.st.st.st");
  // The dump follows the error.
  bool bDumped = false;
  // The dump counts both tokens of S.
  for (const Record& r : records) bDumped |= r.msg == "Dumping 2 tokens for <S>...";
  EXPECT_TRUE(bDumped);
}

// The spans of an expansion that values of the record set produced: each
// reference found there is one span, however its value expands; values of
// the parent and of the environment are none.
struct SpanCase {
  const char16_t* pszTemplate;
  std::u16string strOutput;
  std::vector<std::u16string> astrSpans;  // the spanned texts, in order
};

TEST(ExpandSpansTest, ValuesOfTheSourceSetAreMarked) {
  Chain chain;
  // Wrap lives in the parent, but its x and v are found in the record set, so each of those values
  // is a span of its own.
  chain.task.AddToken(u"Wrap", u"<$x$|$v:@$>", TRUE);
  chain.record.AddToken(u"Nested", u"{$Tmpl$ $HOME$}", TRUE);
  // An empty value still yields a span, of length zero.
  chain.record.AddToken(u"Empty", u"", TRUE);
  // $HOME$ is expected to come from the environment, which gives no span.
  ASSERT_NE(getenv("HOME"), nullptr);
  const std::u16string strHome = vlt::Utf8ToUtf16(getenv("HOME"));
  const auto kCases = std::to_array<SpanCase>({
      {u"plain text", u"plain text", {}},
      {u"a $x$ b $x:@$ c", u"a value b value c", {u"value", u"value"}},
      {u"$Wrap$", u"<value|a^b>", {u"value", u"a^b"}},
      {u"[$Empty$]", u"[]", {u""}},
      {u"$HOME$", strHome, {}},
      // Whatever the record's value refers to belongs to its one span.
      {u"$Nested$!", u"{[value] " + strHome + u"}!", {u"{[value] " + strHome + u"}"}},
  });
  for (const SpanCase& c : kCases) {
    SCOPED_TRACE(Utf8(c.pszTemplate));
    // Starting with > checks that span starts are offsets into the whole output string, not into
    // the part this expansion appended.
    std::u16string strOut = u">";
    CTokenSpans spans(chain.record);
    ASSERT_TRUE(chain.record.ExpandTokens(u"Test", 1, strOut, c.pszTemplate, &spans));
    EXPECT_EQ(strOut, u">" + c.strOutput);
    std::vector<std::u16string> astrSpans;
    for (const CTokenSpans::Span& span : spans.Spans())
      astrSpans.push_back(strOut.substr(span.nStart, span.nLength));
    EXPECT_EQ(astrSpans, c.astrSpans);
  }
  // A set further up the chain can be the source as well.
  std::u16string strOut;
  // With the task set as the source, $Tmpl$ is one span covering its expanded text, while $x$,
  // found in the record set, is none.
  CTokenSpans spans(chain.task);
  ASSERT_TRUE(chain.record.ExpandTokens(u"Test", 1, strOut, u"$Tmpl$ $x$", &spans));
  ASSERT_EQ(spans.Spans().size(), 1u);
  EXPECT_EQ(strOut.substr(spans.Spans()[0].nStart, spans.Spans()[0].nLength), u"[value]");
}

TEST(ExpandDepthTest, ThreadsExpandingOnOneSetKeepTheirOwnDepth) {
  // The chain reaches exactly the bound (three tokens: four levels).
  CVariableSet vs(u"TB_EN", nullptr);
  vs.AddToken(u"a", u"$b$", TRUE);
  vs.AddToken(u"b", u"$c$", TRUE);
  vs.AddToken(u"c", u"end", TRUE);
  std::atomic<int> nReady = 0;
  std::atomic<int> nFailures = 0;
  auto expand = [&] {
    ++nReady;
    // Spins until both threads are running, so that their expansions overlap.
    while (nReady < 2) {
    }
    // Since the chain already reaches the bound, any level that one thread added to the other's
    // depth would make an expansion fail and be counted.
    for (int i = 0; i < 20000; ++i) {
      std::u16string strOut;
      if (!vs.ExpandTokens(u"Test", 1, strOut, u"$a$") || strOut != u"end") ++nFailures;
    }
  };
  std::thread first(expand);
  std::thread second(expand);
  first.join();
  second.join();
  EXPECT_EQ(nFailures, 0);
}

TEST(VariableSetTest, NamesAreUpperCasedAndValuesKept) {
  CVariableSet vs(u"LM", nullptr);
  vs.AddToken(u"EventName", u"Mixed Case", TRUE);
  vs.AddToken(u"Empty", u"", TRUE);
  EXPECT_EQ(TokenValue(vs, u"EVENTNAME"), u"Mixed Case");
  EXPECT_EQ(TokenValue(vs, u"eventname"), u"Mixed Case");
  EXPECT_EQ(TokenValue(vs, u"empty"), u"");
  // A token with an empty value still counts.
  EXPECT_EQ(vs.GetCount(), 2u);
  // Without overwrite an entry of the set is still replaced.
  vs.AddToken(u"EVENTNAME", u"replaced", FALSE);
  EXPECT_EQ(TokenValue(vs, u"EventName"), u"replaced");
  EXPECT_EQ(vs.GetCount(), 2u);
}

TEST(VariableSetTest, TheEnvironmentEndsTheChain) {
  setenv("TQ_TEST_ENV_ONLY", "from the environment", 1);
  setenv("TQ_TEST_DEFAULT", "environment wins", 1);
  CVariableSet base(u"TB_CE", nullptr);
  CVariableSet task(u"T_CE", &base);
  EXPECT_EQ(TokenValue(task, u"TQ_TEST_ENV_ONLY"), u"from the environment");

  // A built-in default gives way to the environment; a value with overwrite wins.
  base.AddToken(u"TQ_TEST_DEFAULT", u"built in", FALSE);
  // Without overwrite, a name that the environment defines is not stored at all.
  EXPECT_EQ(base.GetCount(), 0u);
  EXPECT_EQ(TokenValue(task, u"TQ_TEST_DEFAULT"), u"environment wins");
  // The task set is searched before the environment, so an overwritten value wins.
  task.AddToken(u"TQ_TEST_DEFAULT", u"configured", TRUE);
  EXPECT_EQ(TokenValue(task, u"TQ_TEST_DEFAULT"), u"configured");
  // Names match the environment's without regard to case, as on Windows
  // ($ComputerName$ finds COMPUTERNAME); an exact match comes first.
  EXPECT_EQ(TokenValue(task, u"tq_test_env_only"), u"from the environment");
  setenv("tq_test_env_only", "exact", 1);
  EXPECT_EQ(TokenValue(task, u"tq_test_env_only"), u"exact");
  EXPECT_EQ(TokenValue(task, u"TQ_TEST_ENV_ONLY"), u"from the environment");
  // A prefix of an environment name does not match, and TokenValue reports a missing token as
  // <undefined>.
  EXPECT_EQ(TokenValue(task, u"TQ_TEST_ENV"), u"<undefined>");
  unsetenv("tq_test_env_only");
}

TEST(VariableSetTest, TokenPairs) {
  CVariableSet vs(u"LM", nullptr);
  // An empty name is accepted; the split is at the first =, so a==b gives A the value =b.
  EXPECT_TRUE(vs.AddTokenPair(u"Test", 1, u"=x"));
  EXPECT_EQ(TokenValue(vs, u""), u"x");
  EXPECT_TRUE(vs.AddTokenPair(u"Test", 1, u"a==b"));
  EXPECT_EQ(TokenValue(vs, u"A"), u"=b");
  EXPECT_TRUE(vs.AddTokenPair(u"Test", 1, u"Drive="));
  EXPECT_EQ(TokenValue(vs, u"drive"), u"");
  // A pair without = fails and adds nothing, leaving the three tokens above.
  EXPECT_FALSE(vs.AddTokenPair(u"Test", 1, u"ab"));
  EXPECT_EQ(vs.GetCount(), 3u);
}

class LookupRecordTest : public RecordTest {};

TEST_F(LookupRecordTest, UndefinedTokens) {
  if (ChildRole() == kWriter) {
    CVariableSet base(u"TB_CE", nullptr);
    base.AddToken(u"Comspec", u"/bin/sh", TRUE);
    CVariableSet task(u"T_CE", &base);
    task.AddToken(u"TaskName", u"Backup", TRUE);
    // MT_OPTIONAL returns null silently; MT_WARNING on the next line reports #210 and dumps the
    // chain.
    EXPECT_EQ(task.GetToken(u"Caller", 5, MT_OPTIONAL, u"Missing"), nullptr);
    EXPECT_EQ(task.GetToken(u"Caller", 6, MT_WARNING, u"Missing"), nullptr);
    EXPECT_FALSE(task.AddTokenPair(u"Caller", 9, u"no equals sign"));
    return;
  }
  SetDebugSwitch();
  std::vector<std::string> astrMessages;
  std::vector<Record> records = RunChild();
  for (const Record& r : records) astrMessages.push_back(r.msg);
  // The optional lookup writes nothing; the next one its error and the dump,
  // the outermost set first.
  const std::vector<std::string> astrExpected = {
      "Adding token: <Comspec>=</bin/sh>",
      "Adding token: <TaskName>=<Backup>",
      "#210: Token not defined: <Missing>",
      SecondRecord("#210: Token not defined: <Missing>"),
      "Dumping 1 tokens for <TB_CE>...",
      "<COMSPEC>=</bin/sh>",
      "Dumping 1 tokens for <T_CE>...",
      "<TASKNAME>=<Backup>",
      "#204: Token name=value pair must contain '=' symbol: <no equals sign>",
      SecondRecord("#204: Token name=value pair must contain '=' symbol: <no equals sign>"),
  };
  EXPECT_EQ(astrMessages, astrExpected);
  ASSERT_EQ(records.size(), astrExpected.size());
  // The first record comes from AddToken on the base set, filed under Globals with context .+.
  EXPECT_EQ(records[0].file, "Globals");
  EXPECT_EQ(records[0].context, "TS<TB_CE>.+");
  EXPECT_EQ(records[2].file, "Caller");
  EXPECT_EQ(records[2].ulLine, 6u);
  // The record's type follows the MT_WARNING the lookup asked for.
  EXPECT_EQ(records[2].ulMsgType, 0x10u);
  EXPECT_EQ(records[2].context, "TS<T_CE>.gv");
  EXPECT_EQ(records[4].file, "Parsing");
  // The parent's dump is nested inside the child's lookup and dump contexts.
  EXPECT_EQ(records[4].context, "TS<T_CE>.gv.dp\\TS<TB_CE>.dp");
}

class LoadFromRegistryTest : public RecordTest {};

constexpr WCHAR kTypeKey[] = u"SOFTWARE\\Veltrane\\Torvik\\Tasks\\Command Execution";

// Creates the key if it is absent; the byte count includes the terminating null character.
void SetValue(LPCWSTR pszName, const std::u16string& strValue) {
  HKEY hKey;
  // ASSERT_EQ in a void function returns from SetValue on failure, so no value is written then.
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kTypeKey, 0, nullptr, REG_OPTION_NON_VOLATILE,
                            KEY_ALL_ACCESS, nullptr, &hKey, nullptr),
            ERROR_SUCCESS);
  EXPECT_EQ(
      RegSetValueExW(hKey, pszName, 0, REG_SZ, reinterpret_cast<const BYTE*>(strValue.c_str()),
                     static_cast<DWORD>((strValue.size() + 1) * sizeof(WCHAR))),
      ERROR_SUCCESS);
  RegCloseKey(hKey);
}

TEST_F(LoadFromRegistryTest, ValuesInOrderUpToAValueTooLong) {
  if (ChildRole() == kWriter) {
    CVariableSet vs(u"TB_CE", nullptr);
    vs.AddToken(u"CommandLine", u"built in", TRUE);
    // Loading reports failure at the first value that is too long: 2047 characters load and 2048
    // do not. After, set after TooLong, is expected to stay unread, and the registry value
    // replaces the built-in CommandLine.
    EXPECT_FALSE(vs.LoadFromRegistry(u"Caller", 3, kTypeKey));
    EXPECT_EQ(TokenValue(vs, u"CommandLine"), u"from the registry");
    EXPECT_EQ(TokenValue(vs, u"Longest"), std::u16string(2047, u'x'));
    EXPECT_EQ(TokenValue(vs, u"TooLong"), u"<undefined>");
    EXPECT_EQ(TokenValue(vs, u"After"), u"<undefined>");
    // A missing key gives #104 and FALSE.
    EXPECT_FALSE(vs.LoadFromRegistry(u"Caller", 4, u"SOFTWARE\\Veltrane\\Missing"));
    return;
  }
  // The values are written before the writer runs, so the writer finds them under the key.
  SetValue(u"CommandLine", u"from the registry");
  SetValue(u"Longest", std::u16string(2047, u'x'));
  SetValue(u"TooLong", std::u16string(2048, u'y'));
  SetValue(u"After", u"never read");
  EXPECT_EQ(ErrorMessages(RunChild()),
            (std::vector<std::string>{
                SecondRecord("#101: Error getting registry value <TooLong> under registry key "
                             "<HKLM\\SOFTWARE\\Veltrane\\Torvik\\Tasks\\Command Execution>."),
                SecondRecord("#104: Error enumerating values under registry key: "
                             "<HKLM\\SOFTWARE\\Veltrane\\Missing>")}));
}

}  // namespace
