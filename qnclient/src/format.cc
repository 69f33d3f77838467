// The rules of the buffer format that do not depend on who writes: the
// header validity test, the body scramble and its inverse, the checksum, the
// record-time rule and the GMT offset of a time.
//
// Words are read and written with memcpy: a record is only 4-byte aligned
// inside a mapping that may hold anything, and the compiler turns each copy
// into one plain load or store.
#include <cstddef>
#include <cstring>
#include <iterator>

#include "qnipc.h"
#include "vlt/time.h"
#include "writer.h"

namespace {

DWORD LoadWord(const BYTE* p) {
  DWORD v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void StoreWord(BYTE* p, DWORD v) { std::memcpy(p, &v, sizeof v); }

// The word chain over the n words at p, returning the sum of the words as
// stored. Each key waits for the word before it, so the loop body is only
// the chain and the sum beside it: four links a round, no call and no bounds
// work between them.
DWORD ScrambleWords(BYTE* p, DWORD n) {
  BYTE* const pEnd = p + size_t{4} * n;
  DWORD prev = n;
  DWORD sum = 0;
  auto link = [&](BYTE* pWord) {
    prev = LoadWord(pWord) + QNScrambleWordKey(prev);
    StoreWord(pWord, prev);
    sum += prev;
  };
  for (; pEnd - p >= 16; p += 16) {
    link(p);
    link(p + 4);
    link(p + 8);
    link(p + 12);
  }
  for (; p != pEnd; p += 4) link(p);
  return sum;
}

}  // namespace

BOOL QNIsHeaderValid(const QN_IPC_HEADER* pHeader) {
  // The protected fields open the header, each value followed by its
  // complement: every value XOR its complement is all ones, tested at once.
  constexpr size_t kFields = std::size(QN_PROTECTED_FIELDS);
  static_assert(offsetof(QN_IPC_HEADER, ftLastRecord) == kFields * 2 * sizeof(DWORD));
  const BYTE* p = reinterpret_cast<const BYTE*>(pHeader);
  DWORD dwPairs = 0xFFFFFFFF;
#pragma GCC unroll 16
  for (size_t i = 0; i < kFields; ++i) dwPairs &= LoadWord(p + 8 * i) ^ LoadWord(p + 8 * i + 4);
  // Every record starts at the write offset, so an unaligned one would make
  // the writer's stores misaligned, and a data offset inside the header
  // would put records over it.
  const DWORD dwMisaligned = (pHeader->dwDataOffset | pHeader->dwWriteOffset) & 3;
  return pHeader->dwSignature == QN_IPC_SIGNATURE && dwPairs == 0xFFFFFFFF &&
         (pHeader->dwHighestVersion & QN_IPC_MAJOR_VERSION_MASK) ==
             (pHeader->dwLowestVersion & QN_IPC_MAJOR_VERSION_MASK) &&
         dwMisaligned == 0 && pHeader->dwDataOffset >= QN_IPC_HEADER_SIZE &&
         pHeader->dwWriteOffset <= pHeader->dwDataSize;
}

DWORD QNScrambleAndChecksum(BYTE* pBody, DWORD cbBody, WORD wEncoding) {
  if (wEncoding == QN_ENCODING_WORDS) return ScrambleWords(pBody, cbBody / 4);
  if (wEncoding == QN_ENCODING_BYTES) {
    BYTE prev = static_cast<BYTE>(cbBody);
    for (DWORD i = 0; i < cbBody; ++i) {
      prev = static_cast<BYTE>(pBody[i] + QNScrambleByteKey(prev));
      pBody[i] = prev;
    }
  }
  return QNChecksum(pBody, cbBody);
}

void QNScrambleRecord(BYTE* pBody, DWORD cbBody, WORD wEncoding) {
  QNScrambleAndChecksum(pBody, cbBody, wEncoding);
}

void QNUnscrambleRecord(BYTE* pBody, DWORD cbBody, WORD wEncoding) {
  // Each key depends only on the count or on the previous stored unit, so
  // walking forward while keeping the stored value undoes the chain, and
  // every word can be undone on its own: four at a time, each beside the
  // four stored words that come one word before them.
  if (wEncoding == QN_ENCODING_WORDS) {
    using Words = DWORD __attribute__((vector_size(16)));
    DWORD n = cbBody / 4;
    DWORD prev = n;
    DWORD i = 0;
    Words carry = {0, 0, 0, prev};
    for (; i + 4 <= n; i += 4) {
      Words stored;
      std::memcpy(&stored, pBody + 4 * i, sizeof stored);
      const Words before = __builtin_shufflevector(carry, stored, 3, 4, 5, 6);
      const Words plain = stored - QNScrambleWordKeys(before);
      std::memcpy(pBody + 4 * i, &plain, sizeof plain);
      carry = stored;
    }
    prev = carry[3];
    for (; i < n; ++i) {
      DWORD stored = LoadWord(pBody + 4 * i);
      StoreWord(pBody + 4 * i, stored - QNScrambleWordKey(prev));
      prev = stored;
    }
  } else if (wEncoding == QN_ENCODING_BYTES) {
    BYTE prev = static_cast<BYTE>(cbBody);
    for (DWORD i = 0; i < cbBody; ++i) {
      BYTE stored = pBody[i];
      pBody[i] = static_cast<BYTE>(stored - QNScrambleByteKey(prev));
      prev = stored;
    }
  }
}

DWORD QNChecksum(const BYTE* pBlock, DWORD cb) {
  // Four independent sums, so that the additions do not wait on each other.
  DWORD n = cb / 4;
  DWORD s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  DWORD i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += LoadWord(pBlock + 4 * i);
    s1 += LoadWord(pBlock + 4 * i + 4);
    s2 += LoadWord(pBlock + 4 * i + 8);
    s3 += LoadWord(pBlock + 4 * i + 12);
  }
  for (; i < n; ++i) s0 += LoadWord(pBlock + 4 * i);
  return s0 + s1 + s2 + s3;
}

ULONGLONG QNStampTime(const QN_IPC_HEADER* pHeader) {
  FILETIME ftNow;
  GetSystemTimeAsFileTime(&ftNow);
  ULONGLONG now = vlt::ToU64(ftNow);
  ULONGLONG last = vlt::ToU64(pHeader->ftLastRecord);
  if (now <= last && last - now < QN_TIME_BACKSTEP_LIMIT) return last + QN_TIME_STEP;
  return now;
}

SHORT QNGmtOffset(ULONGLONG ft) {
  // UTC minus local; integer division truncates toward zero, as the rule asks.
  LONGLONG utcMinusLocal = -vlt::LocalMinusUtc(ft);
  return static_cast<SHORT>(utcMinusLocal / QN_FILETIME_UNITS_PER_MINUTE);
}

void QNResetHeader(QN_IPC_HEADER* h, DWORD cbFile, DWORD dwReason) {
  QNSetProtected(h->dwSignature, h->dwSignatureComplement, QN_IPC_SIGNATURE);
  QNSetProtected(h->dwHighestVersion, h->dwHighestVersionComplement, QN_VERSION);
  QNSetProtected(h->dwLowestVersion, h->dwLowestVersionComplement, QN_VERSION);
  QNSetProtected(h->dwResetReason, h->dwResetReasonComplement, dwReason);
  QNSetProtected(h->dwDataOffset, h->dwDataOffsetComplement, QN_IPC_HEADER_SIZE);
  QNSetProtected(h->dwDataSize, h->dwDataSizeComplement, cbFile - QN_IPC_HEADER_SIZE);
  QNSetProtected(h->dwWriteOffset, h->dwWriteOffsetComplement, 0);
  QNSetProtected(h->dwChecksum, h->dwChecksumComplement, 0);
  QNSetProtected(h->dwNoRoomCount, h->dwNoRoomCountComplement, 0);
  QNSetProtected(h->dwMutexFailureCount, h->dwMutexFailureCountComplement, 0);
  QNSetProtected(h->dwExceptionCount, h->dwExceptionCountComplement, 0);
  h->ftLastRecord = FILETIME{0, 0};
  h->dwLastMutexError = 0;
}

void QNTakeVersion(QN_IPC_HEADER* h) {
  if (h->dwHighestVersion < QN_VERSION)
    QNSetProtected(h->dwHighestVersion, h->dwHighestVersionComplement, QN_VERSION);
  else if (h->dwLowestVersion > QN_VERSION)
    QNSetProtected(h->dwLowestVersion, h->dwLowestVersionComplement, QN_VERSION);
}
