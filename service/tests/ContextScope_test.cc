// Context scopes: the default context texts of nested scopes, as the records
// logged inside them carry them.
#include <string>

#include "RecordTest.h"
#include "TSTQ.h"
#include "gtest/gtest.h"
#include "vlt/text.h"

namespace {

using tq::testing::ChildRole;
using tq::testing::kWriter;
using tq::testing::Record;
using tq::testing::RecordTest;

// A record whose message is the context it should carry.
void LogExpected(const std::u16string& strContext) {
  // The context is passed as an argument to "%s", so characters in it are never read as format
  // directives.
  QNLogDefaultW(u"Test", 1, 0x2, u"%s", strContext.c_str());
}

class ContextScopeTest : public RecordTest {
 protected:
  // Each record of the child names the context it should have.
  void ExpectContextsAsLogged() {
    // Traces are written only with the debug switch set; without it the child logs nothing and the
    // ASSERT below fails.
    SetDebugSwitch();
    std::vector<Record> records = RunChild();
    ASSERT_FALSE(records.empty());
    for (const Record& r : records) EXPECT_EQ(r.context, r.msg);
  }
};

TEST_F(ContextScopeTest, NestedScopes) {
  if (ChildRole() == kWriter) {
    {
      CContextScope run(u"O", nullptr, u"r");
      LogExpected(u"O.r");
      {
        CContextScope expand(u"TS", u"LM", u"st");
        LogExpected(u"O.r\\TS<LM>.st");
        {
          // Same class and instance as the enclosing scope: only ".gv" is appended and no new
          // segment starts.
          CContextScope lookup(u"TS", u"LM", u"gv");
          LogExpected(u"O.r\\TS<LM>.st.gv");
          {
            // A different instance starts a new segment after a backslash, in the form
            // class<instance>.method.
            CContextScope parent(u"TS", u"T_CE", u"gv");
            LogExpected(u"O.r\\TS<LM>.st.gv\\TS<T_CE>.gv");
            CContextScope tokenizer(u"#", nullptr, u"st");
            LogExpected(u"O.r\\TS<LM>.st.gv\\TS<T_CE>.gv\\#st");
          }
          LogExpected(u"O.r\\TS<LM>.st.gv");
        }
      }
      {
        // Directly inside O.r the tokenizer scope adds only ".st", not the "\#st" segment it adds
        // inside TS<T_CE>.
        CContextScope tokenizer(u"#", nullptr, u"st");
        LogExpected(u"O.r.st");
      }
      // The method is a format: "or[%d]" with 3 gives "or[3]". A different class starts a segment
      // even though neither scope has an instance.
      CContextScope handler(u"TORVIK", nullptr, u"or[%d]", 3);
      LogExpected(u"O.r\\TORVIK.or[3]");
    }
    // Once every scope has closed, the default context is empty again.
    LogExpected(u"");
    return;
  }
  ExpectContextsAsLogged();
}

TEST_F(ContextScopeTest, StartsFromTheThreadsDefaultAndKeeps63Characters) {
  if (ChildRole() == kWriter) {
    // The thread's default context "Outer" is what the scopes start from and what remains after
    // they close.
    QNContext context(u"Outer", TRUE, 0, QN_DEFAULT_THREAD);
    {
      CContextScope scope(u"T_CE", u"Backup", u"do");
      LogExpected(u"Outer\\T_CE<Backup>.do");
    }
    LogExpected(u"Outer");

    // Ten scopes with long methods: the name is the first 63 characters.
    constexpr LPCWSTR kClasses[] = {u"C0", u"C1", u"C2", u"C3", u"C4",
                                    u"C5", u"C6", u"C7", u"C8", u"C9"};
    std::u16string strFull = u"Outer";
    std::vector<std::unique_ptr<CContextScope>> scopes;
    // Each scope adds 35 characters (backslash, "Ck", "<inst>" and ".method_with_a_long_name_k"),
    // so the full text is 5 + 350 = 355 characters, and only the first 63 remain.
    for (int i = 0; i < 10; ++i) {
      scopes.push_back(
          std::make_unique<CContextScope>(kClasses[i], u"inst", u"method_with_a_long_name_%d", i));
      strFull += u"\\" + std::u16string(kClasses[i]) + u"<inst>.method_with_a_long_name_" +
                 std::u16string(1, static_cast<char16_t>(u'0' + i));
    }
    LogExpected(strFull.substr(0, 63));
    while (!scopes.empty()) scopes.pop_back();
    LogExpected(u"Outer");
    return;
  }
  ExpectContextsAsLogged();
}

}  // namespace
