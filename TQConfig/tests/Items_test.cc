// The console's item model against real registry contents: read, change,
// write back, read again; types whose reading fails part way; the records
// of its errors.
#include "Items.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "RegistryContents.h"
#include "TSTQ.h"
#include "buffer_fixture.h"
#include "vlt/registry.h"
#include "vlt/text.h"

namespace {

using qntest::Record;

using tqconsole::testing::Dump;
using tqconsole::testing::kCommandKey;
using tqconsole::testing::kTimingKey;
using tqconsole::testing::PutKey;
using tqconsole::testing::PutValue;
using tqconsole::testing::Utf8;

// The model of a type as lines in the form Dump uses.
std::vector<std::string> ModelLines(const CTEType& type) {
  std::vector<std::string> lines = {":"};
  for (const auto& pParam : type.m_params)
    lines.push_back(": " + Utf8(pParam->m_strName) + "=" + Utf8(pParam->m_strValue));
  for (const auto& pElement : type.m_elements) {
    const std::string strPath = "\\" + Utf8(pElement->m_strName);
    lines.push_back(strPath + ":");
    for (const auto& pParam : pElement->m_params)
      lines.push_back(strPath + ": " + Utf8(pParam->m_strName) + "=" + Utf8(pParam->m_strValue));
  }
  return lines;
}

std::vector<std::string> Messages(const std::vector<Record>& records) {
  std::vector<std::string> out;
  for (const Record& r : records) out.push_back(r.msg);
  return out;
}

class ModelTest : public qntest::BufferTest {};

TEST_F(ModelTest, KeysOfTheTypesAndElements) {
  CTEType command(u'T', 0, 100);
  CTEType socket(u'E', 3, 203);
  CTEElement element(&socket, u"Relay 1");
  EXPECT_EQ(command.GetRegKey(), kCommandKey);
  EXPECT_EQ(Utf8(element.GetRegKey()),
            "SOFTWARE\\Veltrane\\Skerra\\Events\\Socket Interception\\Relay 1");
  EXPECT_EQ(element.m_chKind, u'E');
  EXPECT_EQ(element.m_chLevel, u'E');
  EXPECT_EQ(command.m_chLevel, u'T');
}

TEST_F(ModelTest, ReadChangeWriteBackReadAgain) {
  const std::u16string strKey = kCommandKey;
  PutValue(strKey, u"Path", u"C:\\Tools");
  PutValue(strKey, u"Args", u"100% $LMMSG$");
  PutValue(strKey + u"\\Beta", u"Cmd", u"beta.exe");
  PutValue(strKey + u"\\alpha", u"Cmd", u"alpha.exe");
  PutValue(strKey + u"\\alpha", u"Dir", u"C:\\");
  PutKey(strKey + u"\\Empty");

  CTEType type(u'T', 0, 100);
  ASSERT_TRUE(type.GetFromReg());
  EXPECT_FALSE(type.IsIncomplete());
  // Values in the registry's order (creation), subkeys in its name order.
  const std::vector<std::string> read = {
      ":",        ": Path=C:\\Tools",       ": Args=100% $LMMSG$",
      "\\alpha:", "\\alpha: Cmd=alpha.exe", "\\alpha: Dir=C:\\",
      "\\Beta:",  "\\Beta: Cmd=beta.exe",   "\\Empty:"};
  EXPECT_EQ(ModelLines(type), read);
  for (const auto& pElement : type.m_elements) EXPECT_EQ(pElement->m_pType, &type);

  // Unchanged, the tree is written back as it was.
  ASSERT_TRUE(type.PutToReg());
  EXPECT_EQ(Dump(strKey), read);

  // Remove an element, add one, change values; the model's order is kept.
  type.m_elements.erase(type.m_elements.begin() + 1);
  type.m_elements.front()->m_params.front()->m_strValue = u"other.exe";
  type.m_params.DeleteAll();
  type.m_params.Add(u"Zeta", u"1");
  type.m_params.Add(u"Alpha", u"2");
  auto pNew = std::make_unique<CTEElement>(&type, u"Gamma");
  pNew->m_params.Add(u"Cmd", u"gamma.exe");
  type.m_elements.push_back(std::move(pNew));
  ASSERT_TRUE(type.PutToReg());
  const std::vector<std::string> written = {":",
                                            ": Zeta=1",
                                            ": Alpha=2",
                                            "\\alpha:",
                                            "\\alpha: Cmd=other.exe",
                                            "\\alpha: Dir=C:\\",
                                            "\\Empty:",
                                            "\\Gamma:",
                                            "\\Gamma: Cmd=gamma.exe"};
  EXPECT_EQ(Dump(strKey), written);

  CTEType again(u'T', 0, 100);
  ASSERT_TRUE(again.GetFromReg());
  EXPECT_EQ(ModelLines(again), written);
  EXPECT_TRUE(Messages(Drain()).empty());
}

TEST_F(ModelTest, ATypeLeftEmptyHasNoKey) {
  CTEType missing(u'E', 0, 200);
  ASSERT_TRUE(missing.GetFromReg());
  EXPECT_TRUE(missing.m_params.empty());
  EXPECT_TRUE(missing.m_elements.empty());
  ASSERT_TRUE(missing.PutToReg());
  EXPECT_EQ(Dump(kTimingKey), std::vector<std::string>{"<none>"});

  const std::u16string strKey = kTimingKey;
  PutValue(strKey, u"Timeout", u"60");
  PutValue(strKey + u"\\Watch", u"EventId", u"7");
  CTEType type(u'E', 0, 200);
  ASSERT_TRUE(type.GetFromReg());
  type.m_params.DeleteAll();
  type.m_elements.DeleteAll();
  ASSERT_TRUE(type.PutToReg());
  EXPECT_EQ(Dump(strKey), std::vector<std::string>{"<none>"});
}

// A value longer than GetRegString takes (2047 characters) fails the reading
// of its key; the model then holds only part of the type's tree, and the
// save leaves the whole tree as it is.
TEST_F(ModelTest, ATypeWhoseReadingFailsKeepsItsTree) {
  struct Case {
    const char* name;
    const char16_t* pszLongValueKey;  // under the type key
    std::vector<std::string> model;
  };
  const std::u16string strLong(2100, u'x');
  const auto kCases = std::to_array<Case>({
      {"in the type key", u"", {":", ": First=1"}},
      {"in an element's key", u"\\B", {":", ": First=1", ": Second=2", "\\A:", "\\A: Cmd=a"}},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::u16string strKey = kCommandKey;
    SHDeleteKeyW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Veltrane\\Torvik");  // the previous case
    PutValue(strKey, u"First", u"1");
    PutValue(strKey + c.pszLongValueKey, u"Long", strLong);
    PutValue(strKey, u"Second", u"2");
    PutValue(strKey + u"\\A", u"Cmd", u"a");
    PutValue(strKey + u"\\B", u"Cmd", u"b");
    PutValue(strKey + u"\\C", u"Cmd", u"c");
    const std::vector<std::string> tree = Dump(strKey);

    CTEType type(u'T', 0, 100);
    EXPECT_FALSE(type.GetFromReg());
    EXPECT_TRUE(type.IsIncomplete());
    EXPECT_EQ(ModelLines(type), c.model);
    const std::string strFailedKey = "HKLM\\" + Utf8(strKey + c.pszLongValueKey);
    EXPECT_EQ(Messages(Drain()),
              std::vector<std::string>{"101: Error getting registry value <Long> under registry "
                                       "key <" +
                                       strFailedKey + ">."});

    type.m_params.Add(u"Added", u"3");
    EXPECT_FALSE(type.PutToReg());
    EXPECT_EQ(Dump(strKey), tree);
    EXPECT_EQ(Messages(Drain()),
              std::vector<std::string>{"Not saved: the configuration under <HKLM\\" + Utf8(strKey) +
                                       "> could not be read completely, so it is left as it is."});
  }
}

// The console's ReportError writes "number: text" once, with no component
// and no context, at the caller's place and type; the text is data.
TEST_F(ModelTest, AFailedWriteIsReportedOnceWithItsPercentSigns) {
  CTEType type(u'T', 1, 101);
  // A key name longer than 255 characters cannot be created.
  const std::u16string strName = u"100%s %d " + std::u16string(260, u'n');
  type.m_elements.push_back(std::make_unique<CTEElement>(&type, strName));
  type.m_elements.push_back(std::make_unique<CTEElement>(&type, u"Later"));
  EXPECT_FALSE(type.PutToReg());
  EXPECT_EQ(Dump(u"SOFTWARE\\Veltrane\\Torvik\\Tasks\\SQL Execution\\Later"),
            std::vector<std::string>{"<none>"});

  std::vector<Record> records = Drain();
  ASSERT_EQ(records.size(), 2u);  // the failed call's ENSURE record, then the error
  EXPECT_TRUE(records[0].msg.starts_with("ENSURE(")) << records[0].msg;
  const Record& error = records[1];
  EXPECT_EQ(error.msg,
            "100: Error creating registry key: <SOFTWARE\\Veltrane\\Torvik\\Tasks\\SQL "
            "Execution\\" +
                Utf8(strName) + ">.");
  EXPECT_EQ(error.ulMsgType, MT_ERROR);
  EXPECT_EQ(error.file, "TSTQ");
  EXPECT_NE(error.ulLine, 0u);
  EXPECT_EQ(error.component, "");
  EXPECT_EQ(error.context, "");

  ReportError(u"Dlg", 42, MT_ERROR, 7, u"%s and %d", u"50%", 3);
  records = Drain();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].msg, "7: 50% and 3");
  EXPECT_EQ(records[0].file, "Dlg");
  EXPECT_EQ(records[0].ulLine, 42u);
}

}  // namespace
