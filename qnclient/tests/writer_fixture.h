// The buffer the writer tests write into: a buffer image in ordinary memory
// with the library state set up around it (unnamed mutex and events), or the
// real mapped file reached through the attach. The same test body runs
// against both (TEST_P over kBufferKinds).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "gtest/gtest.h"
#include "libstate.h"
#include "machine_root_test.h"
#include "paths.h"
#include "qnipc.h"
#include "qnreader.h"
#include "recordstate.h"
#include "writer.h"

namespace qnwriter {

enum class BufferKind { kImage, kMapped };
inline constexpr BufferKind kBufferKinds[] = {BufferKind::kImage, BufferKind::kMapped};
std::string BufferKindName(const ::testing::TestParamInfo<BufferKind>& info);

// A header as a reset leaves it, for a file of cbFile bytes.
void InitHeader(QN_IPC_HEADER* h, DWORD cbFile);

// Sets a protected header field with its complement.
inline void SetField(DWORD& dwValue, DWORD& dwComplement, DWORD v) {
  QNSetProtected(dwValue, dwComplement, v);
}

// Writes a value of the library's registry key.
void SetConfig(LPCSTR pszValueName, const std::string& value);

// Undoes whatever the library set up in this process (attach, image), so the
// next test of the same process starts from the state of a new program.
void ResetLibrary();

// The process and module paths that the writers copy into each record.
void SetPaths(std::u16string_view process, std::u16string_view module);

// TRUE when an auto-reset event was set since it was last taken.
BOOL TakeEvent(HANDLE hEvent);

class WriterTest : public vlt::testing::MachineRootTest,
                   public ::testing::WithParamInterface<BufferKind> {
 protected:
  // The file: a 64 KiB data area behind the header.
  static constexpr DWORD kFileSize = QN_IPC_HEADER_SIZE + 0x10000;
  static constexpr DWORD kDataSize = kFileSize - QN_IPC_HEADER_SIZE;

  void SetUp() override;
  void TearDown() override;

  QN_IPC_HEADER* Header() const { return g_qnState.pHeader; }
  BYTE* Data() const { return reinterpret_cast<BYTE*>(Header()) + Header()->dwDataOffset; }
  void SetWriteOffset(DWORD dwOffset) {
    SetField(Header()->dwWriteOffset, Header()->dwWriteOffsetComplement, dwOffset);
  }
  // The buffer's records, decoded by the shared reader.
  QNRecordBatch& Records();
  // The records committed from data offset dwFrom to the write offset.
  QNRecordBatch& RecordsFrom(DWORD dwFrom);
  // Takes both events, so that a test sees only what its own calls set.
  void TakeEvents();

  std::string m_directory;  // of the mapped file
  std::vector<DWORD> m_image;
  QNRecordBatch m_batch;
};

}  // namespace qnwriter
