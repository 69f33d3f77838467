// Reads arbitrary bytes as a buffer file with the shared reader. It must not
// read outside them, and what it delivers must be records: written back into
// a buffer of their own, they read back the same and without a problem.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "qnipc.h"
#include "qnreader.h"

namespace {

// A null string reads as empty, so a missing string compares equal to an empty one and is written
// back as just a terminator.
std::u16string Text(LPCWSTR psz) { return psz != nullptr ? std::u16string(psz) : std::u16string(); }

// Callers size OUT first: r holds cbRecord bytes, and data has already grown by cbRecord at AT.
void Put(std::vector<BYTE>& out, size_t at, const void* p, size_t cb) {
  std::memcpy(out.data() + at, p, cb);
}

// One record in the layout and encoding it was read with.
void AppendRecord(std::vector<BYTE>& data, const QN_LOG_MESSAGE& m, const QNRecordDetail& d) {
  const bool bLayout2 = d.wLayout == QN_LAYOUT_2;
  const DWORD cbFixed = bLayout2 ? QN_RECORD2_FIXED_SIZE : QN_RECORD1_FIXED_SIZE;
  // The string order of the record: key, component, context, process, module, machine (layout 2
  // only), file, message.
  std::vector<std::u16string> strings = {Text(d.pszKey), Text(m.pszComponent), Text(m.pszContext),
                                         Text(m.pszProcess), Text(m.pszModule)};
  if (bLayout2) strings.push_back(Text(m.pszMachine));
  strings.push_back(Text(m.pszFile));
  strings.push_back(Text(m.pszMsg));
  DWORD cbStrings = 0;
  for (const auto& s : strings) cbStrings += static_cast<DWORD>(2 * (s.size() + 1));
  // Each string takes two bytes per unit plus a two-byte terminator, and the total is rounded up
  // to a multiple of 4: 0x4E bytes become (0x51 & ~3) = 0x50.
  const DWORD cbRecord = (cbFixed + cbStrings + 3) & ~DWORD{3};
  const size_t at = data.size();
  data.resize(at + cbRecord);
  std::vector<BYTE> r(cbRecord);
  // The low word holds the layout and the high word the encoding.
  const DWORD dwLayout = d.wLayout | (DWORD{d.wEncoding} << 16);
  const DWORD fixed[] = {m.ulMsgType, m.ulLine, m.dwPID, m.dwTID};
  Put(r, 0, &cbRecord, 4);
  Put(r, 4, &dwLayout, 4);
  Put(r, 8, &m.dwlTime, 8);
  Put(r, 0x10, fixed, sizeof fixed);
  DWORD off = cbFixed;
  for (size_t i = 0; i < strings.size(); ++i) {
    // The offset table starts at 0x20, one DWORD per string, and the strings are laid out in order
    // from cbFixed.
    Put(r, 0x20 + 4 * i, &off, 4);
    Put(r, off, strings[i].c_str(), 2 * (strings[i].size() + 1));
    off += static_cast<DWORD>(2 * (strings[i].size() + 1));
  }
  // The stored GMT offset follows the offset table: 0x20 + 7 * 4 = 0x3C for layout 1, and 0x20 + 8
  // * 4 = 0x40 for layout 2 with its extra machine string.
  Put(r, bLayout2 ? 0x40 : 0x3C, &d.sStoredGMTOffset, 2);
  // Only the part after the plain prefix is scrambled, with the record's own encoding, so it
  // decodes the same way it was read.
  QNScrambleRecord(r.data() + QN_RECORD_PLAIN_SIZE, cbRecord - QN_RECORD_PLAIN_SIZE, d.wEncoding);
  Put(data, at, r.data(), cbRecord);
}

std::vector<BYTE> WriteBack(const QNRecordBatch& batch) {
  std::vector<BYTE> data;
  for (size_t i = 0; i < batch.records.size(); ++i)
    AppendRecord(data, batch.records[i], batch.details[i]);
  std::vector<BYTE> file(QN_IPC_HEADER_SIZE + data.size());
  // The decoded header is kept; only the size, data offset, write offset and checksum are
  // replaced, each with its complement field, so the header describes exactly the new data placed
  // right after it.
  QN_IPC_HEADER h = batch.header;
  QNSetProtected(h.dwDataSize, h.dwDataSizeComplement, static_cast<DWORD>(data.size()));
  QNSetProtected(h.dwDataOffset, h.dwDataOffsetComplement, QN_IPC_HEADER_SIZE);
  QNSetProtected(h.dwWriteOffset, h.dwWriteOffsetComplement, static_cast<DWORD>(data.size()));
  QNSetProtected(h.dwChecksum, h.dwChecksumComplement,
                 QNChecksum(data.data(), static_cast<DWORD>(data.size())));
  Put(file, 0, &h, sizeof h);
  // An empty vector may have no storage, so it is not passed to memcpy.
  if (!data.empty()) Put(file, QN_IPC_HEADER_SIZE, data.data(), data.size());
  return file;
}

// The key is not a message field and is compared next to this, in the loop below.
bool SameRecord(const QN_LOG_MESSAGE& a, const QN_LOG_MESSAGE& b) {
  return a.dwlTime == b.dwlTime && a.sGMTOffset == b.sGMTOffset && a.ulMsgType == b.ulMsgType &&
         a.dwPID == b.dwPID && a.dwTID == b.dwTID && a.ulLine == b.ulLine &&
         Text(a.pszComponent) == Text(b.pszComponent) && Text(a.pszContext) == Text(b.pszContext) &&
         Text(a.pszMachine) == Text(b.pszMachine) && Text(a.pszProcess) == Text(b.pszProcess) &&
         Text(a.pszModule) == Text(b.pszModule) && Text(a.pszFile) == Text(b.pszFile) &&
         Text(a.pszMsg) == Text(b.pszMsg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  QNRecordBatch batch;
  batch.DecodeFile(data, size);
  if (!batch.bHeaderValid && !batch.records.empty()) Fail("records from an invalid header");
  if (batch.records.size() != batch.details.size()) Fail("records and details differ in number");
  for (const QNReadProblem& p : batch.problems) {
    // For input shorter than the header, offsets up to QN_IPC_HEADER_SIZE are still allowed.
    if (p.pszReason == nullptr || p.dwFileOffset >= std::max<size_t>(size, QN_IPC_HEADER_SIZE))
      Fail("problem without a reason or outside the file");
  }
  // Only a batch with a valid header has records to write back.
  if (!batch.bHeaderValid) return 0;

  std::vector<BYTE> file = WriteBack(batch);
  QNRecordBatch again;
  again.DecodeFile(file.data(), file.size());
  // The written-back file must read with no problems at all, not merely the same records.
  if (!again.bHeaderValid || !again.problems.empty()) Fail("written-back records do not read");
  if (again.records.size() != batch.records.size()) Fail("written-back records differ in number");
  for (size_t i = 0; i < batch.records.size(); ++i) {
    if (!SameRecord(batch.records[i], again.records[i]) ||
        Text(batch.details[i].pszKey) != Text(again.details[i].pszKey))
      Fail("a written-back record reads differently");
  }
  return 0;
}
