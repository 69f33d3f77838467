/*
 * Test support for the record writer: each WriterTest runs against one of two buffers. The first
 * is a zeroed in-memory image that the test wires into the library's globals by hand. The second
 * is a real buffer that QNInitialize creates from registry settings under the machine root. SetUp
 * resets every library global, builds the chosen buffer, pins short process and module paths and
 * drops pending event signals, and TearDown resets again so no handle or default carries into the
 * next test. Records and RecordsFrom decode the buffer, or a copy of part of it, into the shared
 * m_batch and return it by reference.
 */
#include "writer_fixture.h"

#include <cstring>
#include <filesystem>

#include "vlt/file.h"
#include "vlt/registry.h"
#include "vlt/sync.h"
#include "vlt/text.h"

namespace qnwriter {

// Suffix for parameterized test names.
std::string BufferKindName(const ::testing::TestParamInfo<BufferKind>& info) {
  return info.param == BufferKind::kImage ? "Image" : "Mapped";
}

// Zeroes the whole header first so fields QNResetHeader leaves alone start at zero.
void InitHeader(QN_IPC_HEADER* h, DWORD cbFile) {
  *h = QN_IPC_HEADER{};
  QNResetHeader(h, cbFile, QN_RESET_NONE);
}

// A fatal assertion in a void helper returns only from the helper, so the calling test keeps
// running after a failed write.
void SetConfig(LPCSTR pszValueName, const std::string& value) {
  ASSERT_EQ(QNRegWriteStringA(HKEY_LOCAL_MACHINE, QN_REG_KEY, pszValueName, value.c_str(), TRUE),
            ERROR_SUCCESS);
}

// Zero timeout: reports whether the event is signaled and, for an auto-reset event, consumes that
// signal.
BOOL TakeEvent(HANDLE hEvent) { return WaitForSingleObject(hEvent, 0) == WAIT_OBJECT_0; }

namespace {

// Closes only real handles (neither null nor INVALID_HANDLE_VALUE) and nulls the variable so a
// second reset cannot close it again.
void CloseAndClear(HANDLE& h) {
  if (h != nullptr && h != INVALID_HANDLE_VALUE) CloseHandle(h);
  h = nullptr;
}

}  // namespace

// The view is unmapped only when a mapping exists, because in image mode pHeader points into the
// test's own vector.
void ResetLibrary() {
  if (g_qnState.hMapping != nullptr && g_qnState.pHeader != nullptr)
    UnmapViewOfFile(g_qnState.pHeader);
  g_qnState.pHeader = nullptr;
  g_qnState.dwViewSize = 0;
  CloseAndClear(g_qnState.hMapping);
  CloseAndClear(g_qnState.hFile);
  CloseAndClear(g_qnState.hNewMsgsEvent);
  CloseAndClear(g_qnState.hLowMemEvent);
  CloseAndClear(g_qnState.hMutex);
  // These are atomics, so exchange takes the value and clears it in one step.
  HANDLE hTerminate = g_qnState.hTerminateEvent.exchange(nullptr);
  CloseAndClear(hTerminate);
  LPTOP_LEVEL_EXCEPTION_FILTER pfnSaved = g_qnState.pfnSavedFilter.exchange(nullptr);
  // Puts back the unhandled-exception filter that was replaced, unless the marker says none was.
  if (pfnSaved != QN_NO_SAVED_FILTER) SetUnhandledExceptionFilter(pfnSaved);
  g_qnState.pfnCallFilter.store(nullptr);
  g_qnState.lState.store(QN_STATE_NOT_STARTED);
  g_qnState.lActiveCallers.store(0);
  g_qnState.lTerminateOnce.store(0);
  g_qnState.lWarnAfterTerminate.store(0);
  g_qnState.bIsNT.store(FALSE);
  g_qnState.bGlobalNames.store(FALSE);

  QNCloseThreadDefaults();
  g_qnProcess.pcpDefault = nullptr;
  g_qnProcess.pcxDefault = nullptr;
  g_qnProcess.lFailureCount.store(0);
  g_qnProcess.szModulePath[0] = 0;
  g_qnProcess.szProcessPath[0] = 0;
  g_qnProcess.cchModulePath = 0;
  g_qnProcess.cchProcessPath = 0;
  g_qnProcess.cpLibrary = QN_COMPONENT{};
  g_qnProcess.cxLibrary = QN_CONTEXT{};
  g_qnCursor = QNRecordCursor{};
}

// Each view must fit its buffer with room for the terminator; the lengths are set to match the
// copied text.
void SetPaths(std::u16string_view process, std::u16string_view module) {
  std::char_traits<WCHAR>::copy(g_qnProcess.szProcessPath, process.data(), process.size());
  g_qnProcess.szProcessPath[process.size()] = 0;
  g_qnProcess.cchProcessPath = static_cast<DWORD>(process.size());
  std::char_traits<WCHAR>::copy(g_qnProcess.szModulePath, module.data(), module.size());
  g_qnProcess.szModulePath[module.size()] = 0;
  g_qnProcess.cchModulePath = static_cast<DWORD>(module.size());
}

void WriterTest::SetUp() {
  MachineRootTest::SetUp();
  ResetLibrary();
  if (GetParam() == BufferKind::kImage) {
    // Sized in DWORDs so the header is DWORD-aligned; the image starts all zero.
    m_image.assign(kFileSize / sizeof(DWORD), 0);
    g_qnState.pHeader = reinterpret_cast<QN_IPC_HEADER*>(m_image.data());
    g_qnState.dwViewSize = kFileSize;
    InitHeader(g_qnState.pHeader, kFileSize);
    // Unnamed mutex and auto-reset, initially unsignaled events, made here instead of by
    // QNInitialize.
    g_qnState.hMutex = CreateMutexA(nullptr, FALSE, nullptr);
    g_qnState.hNewMsgsEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    g_qnState.hLowMemEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    g_qnState.pfnCallFilter.store(&QNDefaultExceptionFilter);
    g_qnState.pfnSavedFilter.store(QN_NO_SAVED_FILTER);
    g_qnState.bIsNT.store(TRUE);
    g_qnState.bGlobalNames.store(TRUE);
    QNInitProcessInfo(TRUE);
    // The ready state is stored last, once every handle and field above is in place.
    g_qnState.lState.store(QN_STATE_READY);
  } else {
    // Points the registry at a buffer directory and size, then lets QNInitialize create the real
    // buffer; dwDataSize must equal kDataSize for the tests' offsets to hold.
    m_directory = Root() + "/buffer";
    std::filesystem::create_directories(m_directory);
    SetConfig(QN_REG_BUFFER_DIRECTORY, m_directory);
    SetConfig(QN_REG_BUFFER_SIZE, std::to_string(kFileSize));
    ASSERT_TRUE(QNInitialize());
    ASSERT_EQ(Header()->dwDataSize, kDataSize);
  }
  // Short, known paths make record sizes predictable.
  SetPaths(u"p", u"m");
  // Drops signals raised during setup, so tests see only events from their own writes.
  TakeEvents();
}

void WriterTest::TearDown() {
  ResetLibrary();
  MachineRootTest::TearDown();
}

// Decodes the whole view from its header, covering every record written so far.
QNRecordBatch& WriterTest::Records() {
  m_batch.DecodeFile(reinterpret_cast<const BYTE*>(Header()), g_qnState.dwViewSize);
  return m_batch;
}

// Copies the data from offset dwFrom up to the write offset into a fresh file; a write offset of
// 164 with dwFrom 100 copies 64 bytes. The file is allocated in DWORDs, so header size plus
// cbRecords must be a multiple of four. Its write offset and checksum are set with their
// complements for exactly those bytes, so the decoder accepts the file.
QNRecordBatch& WriterTest::RecordsFrom(DWORD dwFrom) {
  // A file of its own holding just those records, so that the reader walks
  // from them.
  DWORD cbRecords = Header()->dwWriteOffset - dwFrom;
  std::vector<DWORD> file((QN_IPC_HEADER_SIZE + cbRecords) / sizeof(DWORD));
  auto* h = reinterpret_cast<QN_IPC_HEADER*>(file.data());
  InitHeader(h, QN_IPC_HEADER_SIZE + cbRecords);
  BYTE* pData = reinterpret_cast<BYTE*>(file.data()) + QN_IPC_HEADER_SIZE;
  std::memcpy(pData, Data() + dwFrom, cbRecords);
  SetField(h->dwWriteOffset, h->dwWriteOffsetComplement, cbRecords);
  SetField(h->dwChecksum, h->dwChecksumComplement, QNChecksum(pData, cbRecords));
  m_batch.DecodeFile(reinterpret_cast<const BYTE*>(file.data()), QN_IPC_HEADER_SIZE + cbRecords);
  return m_batch;
}

void WriterTest::TakeEvents() {
  TakeEvent(g_qnState.hNewMsgsEvent);
  TakeEvent(g_qnState.hLowMemEvent);
}

}  // namespace qnwriter
