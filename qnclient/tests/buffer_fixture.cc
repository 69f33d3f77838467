/*
 * Test helpers point the library at a buffer directory under the test's machine root, attach to
 * the shared buffer, and read records back through the buffer reader. BufferTest::SetUp writes the
 * directory setting before calling QNInitialize. DrainBuffer reads every waiting record and
 * converts its UTF-16 texts into UTF-8 Records.
 */
#include "buffer_fixture.h"

#include <filesystem>

#include "libstate.h"
#include "paths.h"
#include "qnreader.h"
#include "quillon.h"
#include "vlt/registry.h"
#include "vlt/text.h"

namespace qntest {
namespace {

// A null text becomes an empty string, so an absent field compares equal to "".
std::string Text(LPCWSTR psz) { return psz != nullptr ? vlt::Utf16ToUtf8(psz) : std::string(); }

}  // namespace

bool ConfigureBufferDirectory(const std::string& root) {
  const std::string directory = root + "/buffer";
  std::filesystem::create_directories(directory);
  return QNRegWriteStringA(HKEY_LOCAL_MACHINE, QN_REG_KEY, QN_REG_BUFFER_DIRECTORY,
                           directory.c_str(), TRUE) == ERROR_SUCCESS;
}

std::vector<Record> DrainBuffer() {
  QNBufferReader reader;
  EXPECT_EQ(reader.Open(nullptr), ERROR_SUCCESS);
  QNRecordBatch batch;
  // EXPECT failures are recorded without stopping, so whatever was decoded is still returned.
  EXPECT_TRUE(reader.Read(batch, TRUE));
  EXPECT_TRUE(batch.problems.empty());
  std::vector<Record> records;
  for (size_t i = 0; i < batch.records.size(); ++i) {
    const QN_LOG_MESSAGE& m = batch.records[i];
    // The key comes from batch.details at the same index, because details run parallel to records.
    records.push_back({Text(m.pszComponent), Text(m.pszContext), Text(batch.details[i].pszKey),
                       Text(m.pszMachine), Text(m.pszProcess), Text(m.pszModule), Text(m.pszFile),
                       Text(m.pszMsg), m.ulLine, m.ulMsgType, m.dwPID, m.dwTID, m.dwlTime,
                       m.sGMTOffset});
  }
  return records;
}

void BufferTest::SetUp() {
  MachineRootTest::SetUp();
  ASSERT_TRUE(ConfigureBufferDirectory(Root()));
  ASSERT_TRUE(QNInitialize());
}

// This is valid only after SetUp attached; before that, pHeader is not set by this fixture.
const QN_IPC_HEADER& BufferTest::Header() { return *g_qnState.pHeader; }

}  // namespace qntest
