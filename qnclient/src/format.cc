// The rules of the buffer format that do not depend on who writes: the
// header validity test, the body scramble and its inverse, the checksum, the
// record-time rule and the GMT offset of a time.
//
// Words are read and written with memcpy: a record is only 4-byte aligned
// inside a mapping that may hold anything, and the compiler turns each copy
// into one plain load or store.
#include <cstring>

#include "qnipc.h"
#include "qnstate.h"
#include "vlt/time.h"

namespace {

DWORD LoadWord(const BYTE* p) {
  DWORD v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

void StoreWord(BYTE* p, DWORD v) { std::memcpy(p, &v, sizeof v); }

}  // namespace

BOOL QNIsHeaderValid(const QN_IPC_HEADER* pHeader) {
  if (pHeader->dwSignature != QN_IPC_SIGNATURE) return FALSE;
  for (const QNProtectedField& field : QN_PROTECTED_FIELDS) {
    if (pHeader->*field.pComplement != ~(pHeader->*field.pValue)) return FALSE;
  }
  return (pHeader->dwHighestVersion & QN_IPC_MAJOR_VERSION_MASK) ==
         (pHeader->dwLowestVersion & QN_IPC_MAJOR_VERSION_MASK);
}

void QNScrambleRecord(BYTE* pBody, DWORD cbBody, WORD wEncoding) {
  if (wEncoding == QN_ENCODING_WORDS) {
    DWORD n = cbBody / 4;
    DWORD prev = n;
    // QNScrambleWordKey, arranged for the serial chain: the low 16 bits of
    // prev * MUL_LOW + ADD_LOW depend only on the low half of prev, so the
    // mask comes last, and the high half's term joins the word first.
    for (DWORD i = 0; i < n; ++i) {
      DWORD t =
          LoadWord(pBody + 4 * i) + (prev >> 16) * QN_SCRAMBLE_MUL_HIGH + QN_SCRAMBLE_ADD_HIGH;
      prev = t + static_cast<WORD>(prev * QN_SCRAMBLE_MUL_LOW + QN_SCRAMBLE_ADD_LOW);
      StoreWord(pBody + 4 * i, prev);
    }
  } else if (wEncoding == QN_ENCODING_BYTES) {
    BYTE prev = static_cast<BYTE>(cbBody);
    for (DWORD i = 0; i < cbBody; ++i) {
      prev = static_cast<BYTE>(pBody[i] + QNScrambleByteKey(prev));
      pBody[i] = prev;
    }
  }
}

void QNUnscrambleRecord(BYTE* pBody, DWORD cbBody, WORD wEncoding) {
  // Each key depends only on the count or on the previous stored unit, so
  // walking forward while keeping the stored value undoes the chain.
  if (wEncoding == QN_ENCODING_WORDS) {
    DWORD n = cbBody / 4;
    DWORD prev = n;
    for (DWORD i = 0; i < n; ++i) {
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
