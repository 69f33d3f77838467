#include "buffer_fixture.h"

#include <filesystem>

#include "qnreader.h"
#include "qnstate.h"
#include "quillon.h"
#include "vlt/registry.h"
#include "vlt/text.h"

namespace qntest {
namespace {

std::string Text(LPCWSTR psz) { return psz != nullptr ? vlt::Utf16ToUtf8(psz) : std::string(); }

}  // namespace

void BufferTest::SetUp() {
  MachineRootTest::SetUp();
  const std::string directory = Root() + "/buffer";
  std::filesystem::create_directories(directory);
  ASSERT_EQ(QNRegWriteStringA(HKEY_LOCAL_MACHINE, QN_REG_KEY, QN_REG_BUFFER_DIRECTORY,
                              directory.c_str(), TRUE),
            ERROR_SUCCESS);
  ASSERT_TRUE(QNInitialize());
}

std::vector<Record> BufferTest::Drain() {
  QNBufferReader reader;
  EXPECT_EQ(reader.Open(nullptr), ERROR_SUCCESS);
  QNRecordBatch batch;
  EXPECT_TRUE(reader.Read(batch, TRUE));
  EXPECT_TRUE(batch.problems.empty());
  std::vector<Record> out;
  for (size_t i = 0; i < batch.records.size(); ++i) {
    const QN_LOG_MESSAGE& m = batch.records[i];
    out.push_back({Text(batch.details[i].pszKey), Text(m.pszComponent), Text(m.pszContext),
                   Text(m.pszFile), Text(m.pszMsg), m.ulLine, m.ulMsgType, m.dwTID});
  }
  return out;
}

const QN_IPC_HEADER& BufferTest::Header() { return *g_qnState.pHeader; }

}  // namespace qntest
