// The order of the static objects across files: a set built before the
// service's globals may have the root set as parent, and an object built
// after them may look up through such a set while it is built. (A program of
// its own: these objects run in every process of the program.)
#include <string>

#include "Globals.h"
#include "gtest/gtest.h"

namespace {

TQ_INIT_ORDER(kInitEventTypeBaseSets) CVariableSet g_vsEarlyBase(u"EDB_T", &g_globals.m_vsRoot);

struct LateLookup {
  LateLookup() {
    g_globals.m_vsRoot.AddToken(u"LMPROC#", u"Skerra", TRUE);
    pszFound = g_vsEarlyBase.GetToken(u"Test", 1, MT_OPTIONAL, u"LMPROC#");
  }
  LPCWSTR pszFound;
};
TQ_INIT_ORDER(kInitTaskTypeBaseSets) LateLookup g_lateLookup;

TEST(StaticOrderTest, TheRootSetIsBuiltBeforeTheSetsAfterIt) {
  ASSERT_NE(g_lateLookup.pszFound, nullptr);
  EXPECT_EQ(std::u16string(g_lateLookup.pszFound), u"Skerra");
}

}  // namespace
