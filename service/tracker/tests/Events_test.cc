// Start-up of the event tracker: the root and type defaults, the registry's
// values over them, the order of the definitions and what a failure leaves.
#include "Events.h"

#include <stdlib.h>

#include <string>
#include <vector>

#include "EventCTR.h"
#include "FileEvent.h"
#include "TrackerTest.h"
#include "gtest/gtest.h"

namespace {

using tq::testing::ChildRole;
using tq::testing::ErrorMessages;
using tq::testing::kWriter;
using tq::testing::SecondRecord;
using tq::testing::TokenValue;
using tq::testing::TrackerTest;
using tq::testing::WriteEventKey;

std::vector<std::u16string> FullNames() {
  std::vector<std::u16string> astr;
  for (CEventDef* pEventDef : g_globals.m_aptrEventDefs) astr.push_back(pEventDef->FullName());
  return astr;
}

using LoadingTest = TrackerTest;

TEST_F(LoadingTest, WithoutConfigurationOnlyTheDefaults) {
  ASSERT_TRUE(InitEventTracker());
  EXPECT_TRUE(g_globals.m_aptrEventDefs.empty());
  EXPECT_EQ(TokenValue(g_globals.m_vsRoot, u"LMPROC#"), u"Skerra");
  EXPECT_EQ(TokenValue(g_globals.m_vsRoot, u"LMPID#"), u"0x00000000");
  EXPECT_EQ(TokenValue(g_globals.m_vsRoot, u"LMMK#"), u"");
  EXPECT_EQ(TokenValue(g_globals.m_vsRoot, u"LMMT#"), u"<undefined>");
  EXPECT_EQ(TokenValue(EDB_CTR, u"EventType"), u"Message Counting");
  EXPECT_EQ(TokenValue(EDB_CTR, u"LMMT#Ceiling"), u"W");
  EXPECT_EQ(TokenValue(EDB_CTR, u"LMCX#"), u"$EventName$");
  EXPECT_EQ(TokenValue(EDB_SW, u"EventType"), u"Message Timing");
  EXPECT_EQ(TokenValue(EDB_SW, u"timespanfmt"), u"%H:%M:%S.%s");
  EXPECT_EQ(TokenValue(EDB_FI, u"LMMSG#"), u"$Text:@$");
  EXPECT_EQ(TokenValue(EDB_SI, u"ForwardToPort"), u"$ListenOnPort$");
}

TEST_F(LoadingTest, RegistryValuesOverTheDefaults) {
  // A type key without definitions still gives its values to the type.
  WriteEventKey(u"Message Timing", {{u"LMMT#Timeout", u"W"}});
  WriteEventKey(u"Message Counting",
                {{u"LMMT#Ceiling", u"E"}, {u"Floor", u"-5"}, {u"EventType", u"Counting"}});
  WriteEventKey(u"Message Counting\\Disk", {{u"Floor", u"-2"}, {u"EventName", u"Volume"}});
  WriteEventKey(u"Message Counting\\Net", {{u"Ceiling", u"4"}});
  ASSERT_TRUE(InitEventTracker());
  EXPECT_EQ(TokenValue(EDB_SW, u"LMMT#Timeout"), u"W");
  ASSERT_EQ(FullNames(),
            (std::vector<std::u16string>{u"Message Counting\\Disk", u"Message Counting\\Net"}));
  auto* pDisk = static_cast<CCountingEventDef*>(g_globals.m_aptrEventDefs[0]);
  auto* pNet = static_cast<CCountingEventDef*>(g_globals.m_aptrEventDefs[1]);
  EXPECT_EQ(pDisk->m_nFloor, -2);
  EXPECT_EQ(pDisk->m_nCeiling, 0x7FFFFFFF);
  EXPECT_EQ(pNet->m_nFloor, -5);
  EXPECT_EQ(pNet->m_nCeiling, 4);
  // The key's value replaces the token; the name stays the subkey's.
  EXPECT_EQ(TokenValue(pDisk->m_vars, u"EventName"), u"Volume");
  EXPECT_EQ(pDisk->m_strName, u"Disk");
  EXPECT_EQ(TokenValue(pNet->m_vars, u"EventName"), u"Net");
  EXPECT_EQ(TokenValue(pNet->m_vars, u"EventType"), u"Counting");
  EXPECT_EQ(TokenValue(pNet->m_vars, u"LMMT#Ceiling"), u"E");
}

TEST_F(LoadingTest, DefinitionsInTheRegistrysOrder) {
  for (LPCWSTR pszName : {u"Gamma", u"alpha", u"Beta"})
    WriteEventKey(std::u16string(u"Message Counting\\") + pszName, {{u"Ceiling", u"1"}});
  ASSERT_TRUE(InitEventTracker());
  EXPECT_EQ(FullNames(),
            (std::vector<std::u16string>{u"Message Counting\\alpha", u"Message Counting\\Beta",
                                         u"Message Counting\\Gamma"}));
}

TEST_F(LoadingTest, TheEnvironmentKeepsDefaultsOut) {
  ASSERT_EQ(setenv("LMPROC#", "Watcher", 1), 0);
  ASSERT_EQ(setenv("LMMT#Floor", "S", 1), 0);
  ASSERT_TRUE(InitEventTracker());
  EXPECT_EQ(g_globals.m_vsRoot.GetCount(), 9u);
  EXPECT_EQ(TokenValue(g_globals.m_vsRoot, u"LMPROC#"), u"Watcher");
  EXPECT_EQ(TokenValue(EDB_CTR, u"LMMT#Floor"), u"S");
  EXPECT_EQ(TokenValue(EDB_CTR, u"LMMT#Ceiling"), u"W");
  unsetenv("LMPROC#");
  unsetenv("LMMT#Floor");
}

TEST_F(LoadingTest, AFailedDefinitionEndsTheStartUp) {
  if (ChildRole() == kWriter) {
    EXPECT_FALSE(InitEventTracker());
    EXPECT_EQ(FullNames(),
              (std::vector<std::u16string>{u"Message Counting\\A", u"Message Counting\\B"}));
    return;
  }
  for (LPCWSTR pszName : {u"A", u"B", u"D", u"E"})
    WriteEventKey(std::u16string(u"Message Counting\\") + pszName, {{u"Ceiling", u"1"}});
  WriteEventKey(u"Message Counting\\C", {{u"Celing", u"1"}});
  // Would fail too, but is never built.
  WriteEventKey(u"File Interception\\Pipe");
  EXPECT_EQ(ErrorMessages(RunChild()),
            std::vector<std::string>{SecondRecord("#2050: Floor and ceiling both undefined.")});
}

// A definition of a type that takes no records says so when handed one.
TEST_F(LoadingTest, ADefinitionThatTakesNoRecordsSaysSo) {
  if (ChildRole() == kWriter) {
    CFileEventDef pipe(u"Pipe");
    tq::testing::RecordBatch batch;
    batch.Add(u"Volume", u"full");
    pipe.ProcessEvent(batch.Data()[0], u"INC");
    return;
  }
  EXPECT_EQ(ErrorMessages(RunChild()),
            std::vector<std::string>{
                SecondRecord("#1: Virtual method called for event: <File Interception\\Pipe>.")});
}

}  // namespace
