// The shared buffer file "QNIPC.qnd": its header, its two record layouts and
// the operations that writer and readers must agree on. qnclient/FORMAT.md
// describes the same bytes in prose.
//
// Everything in the file is little-endian. Times are FILETIME values (UTC);
// a GMT offset is UTC minus local time in minutes. The header is 0x400 bytes
// of value-and-complement pairs and unprotected fields; the data area behind
// it holds the committed records from data offset 0 up to dwWriteOffset.
#pragma once

#include <atomic>
#include <cstddef>

#include "vlt/time.h"
#include "vlt/types.h"

inline constexpr char QN_IPC_FILE_NAME[] = "QNIPC.qnd";
inline constexpr WCHAR QN_IPC_FILE_NAME_W[] = u"QNIPC.qnd";

// Kernel objects that guard and signal the buffer. Stored with the "Global\"
// prefix; on platforms without the global namespace the name goes without it.
inline constexpr char QN_MUTEX_NAME[] = "Global\\QN_MTX";
inline constexpr char QN_NEW_MSGS_EVENT_NAME[] = "Global\\QN_EVT_NEW_MSGS";
inline constexpr char QN_LOW_MEM_EVENT_NAME[] = "Global\\QN_EVT_LOW_MEM";
inline constexpr char QN_MAPPING_NAME[] = "Global\\QN_MAP";
inline constexpr size_t QN_GLOBAL_PREFIX_CHARS = 7;  // "Global\"

// ---------------------------------------------------------------------------
// Header

inline constexpr DWORD QN_IPC_SIGNATURE = 0x004E0051;  // the UTF-16 characters "QN"
inline constexpr DWORD QN_IPC_HEADER_SIZE = 0x400;     // also the data offset of a reset
inline constexpr DWORD QN_IPC_MAJOR_VERSION_MASK = 0xFF000000;

// Why the buffer's first user last reset the header (dwResetReason).
inline constexpr DWORD QN_RESET_NONE = 0;
inline constexpr DWORD QN_RESET_SHRUNK = 1;          // cut to a smaller size with records waiting
inline constexpr DWORD QN_RESET_INVALID_HEADER = 2;  // the existing header was invalid
inline constexpr DWORD QN_RESET_NEW_FILE = 4;

// Indexes of asFailureGMTOffset.
inline constexpr int QN_GMT_FIRST_NO_ROOM = 0;
inline constexpr int QN_GMT_LAST_NO_ROOM = 1;
inline constexpr int QN_GMT_FIRST_MUTEX_FAILURE = 2;
inline constexpr int QN_GMT_LAST_MUTEX_FAILURE = 3;
inline constexpr int QN_GMT_FIRST_EXCEPTION = 4;
inline constexpr int QN_GMT_LAST_EXCEPTION = 5;

// Each protected value is followed by its bitwise complement; whoever changes
// a value writes its complement with it (QNSetProtected).
struct QN_IPC_HEADER {
  DWORD dwSignature;
  DWORD dwSignatureComplement;
  DWORD dwHighestVersion;  // highest library version since the last reset
  DWORD dwHighestVersionComplement;
  DWORD dwLowestVersion;  // lowest; same major version as the highest
  DWORD dwLowestVersionComplement;
  DWORD dwResetReason;  // QN_RESET_*
  DWORD dwResetReasonComplement;
  DWORD dwDataOffset;  // start of the data area, from the start of the file
  DWORD dwDataOffsetComplement;
  DWORD dwDataSize;  // length of the data area
  DWORD dwDataSizeComplement;
  DWORD dwWriteOffset;  // next record, relative to the data area; 0: none
  DWORD dwWriteOffsetComplement;
  DWORD dwChecksum;  // wrapping sum of the stored words of the records since it was 0
  DWORD dwChecksumComplement;
  DWORD dwNoRoomCount;  // records dropped since the last reset
  DWORD dwNoRoomCountComplement;
  DWORD dwMutexFailureCount;  // failed waits for the library mutex
  DWORD dwMutexFailureCountComplement;
  DWORD dwExceptionCount;  // access violations caught while writing
  DWORD dwExceptionCountComplement;
  // Unprotected.
  FILETIME ftLastRecord;  // latest committed record, no-room or exception stamp
  FILETIME ftFirstNoRoom;
  FILETIME ftLastNoRoom;
  FILETIME ftFirstMutexFailure;
  FILETIME ftLastMutexFailure;
  FILETIME ftFirstException;
  FILETIME ftLastException;
  SHORT asFailureGMTOffset[6];  // QN_GMT_*: the offsets at the six failure times
  DWORD dwLastMutexError;       // Windows error of the last failed wait
  BYTE abReserved[0x360];       // never written
};

static_assert(sizeof(QN_IPC_HEADER) == QN_IPC_HEADER_SIZE);
static_assert(offsetof(QN_IPC_HEADER, dwHighestVersion) == 0x08);
static_assert(offsetof(QN_IPC_HEADER, dwLowestVersion) == 0x10);
static_assert(offsetof(QN_IPC_HEADER, dwResetReason) == 0x18);
static_assert(offsetof(QN_IPC_HEADER, dwDataOffset) == 0x20);
static_assert(offsetof(QN_IPC_HEADER, dwDataSize) == 0x28);
static_assert(offsetof(QN_IPC_HEADER, dwWriteOffset) == 0x30);
static_assert(offsetof(QN_IPC_HEADER, dwChecksum) == 0x38);
static_assert(offsetof(QN_IPC_HEADER, dwNoRoomCount) == 0x40);
static_assert(offsetof(QN_IPC_HEADER, dwMutexFailureCount) == 0x48);
static_assert(offsetof(QN_IPC_HEADER, dwExceptionCount) == 0x50);
static_assert(offsetof(QN_IPC_HEADER, ftLastRecord) == 0x58);
static_assert(offsetof(QN_IPC_HEADER, ftFirstNoRoom) == 0x60);
static_assert(offsetof(QN_IPC_HEADER, ftLastNoRoom) == 0x68);
static_assert(offsetof(QN_IPC_HEADER, ftFirstMutexFailure) == 0x70);
static_assert(offsetof(QN_IPC_HEADER, ftLastMutexFailure) == 0x78);
static_assert(offsetof(QN_IPC_HEADER, ftFirstException) == 0x80);
static_assert(offsetof(QN_IPC_HEADER, ftLastException) == 0x88);
static_assert(offsetof(QN_IPC_HEADER, asFailureGMTOffset) == 0x90);
static_assert(offsetof(QN_IPC_HEADER, dwLastMutexError) == 0x9C);
static_assert(offsetof(QN_IPC_HEADER, abReserved) == 0xA0);

// The value is stored before its complement, in that order also for the
// compiler, so that the repair of a header left by a writer killed between
// the two can take the value as the newer.
inline void QNSetProtected(DWORD& dwValue, DWORD& dwComplement, DWORD dwNew) {
  dwValue = dwNew;
  std::atomic_signal_fence(std::memory_order_seq_cst);
  dwComplement = ~dwNew;
}

// The eleven protected fields with their complements, in file order.
struct QNProtectedField {
  DWORD QN_IPC_HEADER::*pValue;
  DWORD QN_IPC_HEADER::*pComplement;
};
inline constexpr QNProtectedField QN_PROTECTED_FIELDS[] = {
    {&QN_IPC_HEADER::dwSignature, &QN_IPC_HEADER::dwSignatureComplement},
    {&QN_IPC_HEADER::dwHighestVersion, &QN_IPC_HEADER::dwHighestVersionComplement},
    {&QN_IPC_HEADER::dwLowestVersion, &QN_IPC_HEADER::dwLowestVersionComplement},
    {&QN_IPC_HEADER::dwResetReason, &QN_IPC_HEADER::dwResetReasonComplement},
    {&QN_IPC_HEADER::dwDataOffset, &QN_IPC_HEADER::dwDataOffsetComplement},
    {&QN_IPC_HEADER::dwDataSize, &QN_IPC_HEADER::dwDataSizeComplement},
    {&QN_IPC_HEADER::dwWriteOffset, &QN_IPC_HEADER::dwWriteOffsetComplement},
    {&QN_IPC_HEADER::dwChecksum, &QN_IPC_HEADER::dwChecksumComplement},
    {&QN_IPC_HEADER::dwNoRoomCount, &QN_IPC_HEADER::dwNoRoomCountComplement},
    {&QN_IPC_HEADER::dwMutexFailureCount, &QN_IPC_HEADER::dwMutexFailureCountComplement},
    {&QN_IPC_HEADER::dwExceptionCount, &QN_IPC_HEADER::dwExceptionCountComplement},
};

// The header validity test made before every record: the signature, every
// complement, equal major versions, and fields that can describe a buffer (a
// data offset behind the header and a multiple of 4, a write offset a
// multiple of 4 inside the data area). It does not look at the file size
// (the attach adds that condition, the writer its view's bound).
BOOL QNIsHeaderValid(const QN_IPC_HEADER* pHeader);

// ---------------------------------------------------------------------------
// Records

inline constexpr WORD QN_LAYOUT_1 = 1;
inline constexpr WORD QN_LAYOUT_2 = 2;  // adds the machine name
inline constexpr DWORD QN_RECORD1_FIXED_SIZE = 0x40;
inline constexpr DWORD QN_RECORD2_FIXED_SIZE = 0x44;
// Every record leaves this many bytes of the data area free behind it.
inline constexpr DWORD QN_RECORD_RESERVE = 4;
// cbRecord, wLayout, wEncoding and dwlTime are stored plain; the body behind
// them is scrambled as wEncoding says.
inline constexpr DWORD QN_RECORD_PLAIN_SIZE = 16;

// wEncoding: the scramble of the body. Any other value: stored plain.
inline constexpr WORD QN_ENCODING_WORDS = 0x11;  // what the library writes
inline constexpr WORD QN_ENCODING_BYTES = 0x10;

// A record starts on a multiple of 4 within the data area, so dwlTime is only
// 4-byte aligned: the layouts are packed to 4.
#pragma pack(push, 4)
struct QN_IPC_RECORD_LAYOUT1 {
  DWORD cbRecord;  // whole record: fixed part, strings, padding; a multiple of 4
  WORD wLayout;    // QN_LAYOUT_1
  WORD wEncoding;
  ULONGLONG dwlTime;  // FILETIME, UTC
  ULONG ulMsgType;
  ULONG ulLine;
  DWORD dwPID;
  DWORD dwTID;
  // Offsets of the strings from the record's first byte; the strings follow
  // the fixed part in this order without gaps, each UTF-16 with one NUL.
  DWORD offKey;
  DWORD offComponent;
  DWORD offContext;
  DWORD offProcess;
  DWORD offModule;
  DWORD offFile;
  DWORD offMsg;
  SHORT sGMTOffset;
  WORD wReserved;  // not written
};

struct QN_IPC_RECORD_LAYOUT2 {
  DWORD cbRecord;
  WORD wLayout;  // QN_LAYOUT_2
  WORD wEncoding;
  ULONGLONG dwlTime;
  ULONG ulMsgType;
  ULONG ulLine;
  DWORD dwPID;
  DWORD dwTID;
  DWORD offKey;
  DWORD offComponent;
  DWORD offContext;
  DWORD offProcess;
  DWORD offModule;
  DWORD offMachine;
  DWORD offFile;
  DWORD offMsg;
  SHORT sGMTOffset;
  WORD wReserved;
};
#pragma pack(pop)

// The two layouts share everything up to offModule.
union QN_IPC_RECORD {
  QN_IPC_RECORD_LAYOUT1 v1;
  QN_IPC_RECORD_LAYOUT2 v2;
};

static_assert(sizeof(QN_IPC_RECORD_LAYOUT1) == QN_RECORD1_FIXED_SIZE);
static_assert(sizeof(QN_IPC_RECORD_LAYOUT2) == QN_RECORD2_FIXED_SIZE);
static_assert(alignof(QN_IPC_RECORD) == 4);
static_assert(offsetof(QN_IPC_RECORD_LAYOUT1, wLayout) == 0x04);
static_assert(offsetof(QN_IPC_RECORD_LAYOUT1, wEncoding) == 0x06);
static_assert(offsetof(QN_IPC_RECORD_LAYOUT1, dwlTime) == 0x08);
static_assert(offsetof(QN_IPC_RECORD_LAYOUT1, ulMsgType) == 0x10);
static_assert(offsetof(QN_IPC_RECORD_LAYOUT1, ulLine) == 0x14);
static_assert(offsetof(QN_IPC_RECORD_LAYOUT1, dwPID) == 0x18);
static_assert(offsetof(QN_IPC_RECORD_LAYOUT1, dwTID) == 0x1C);
static_assert(offsetof(QN_IPC_RECORD_LAYOUT1, offKey) == 0x20);
static_assert(offsetof(QN_IPC_RECORD_LAYOUT1, offComponent) == 0x24);
static_assert(offsetof(QN_IPC_RECORD_LAYOUT1, offContext) == 0x28);
static_assert(offsetof(QN_IPC_RECORD_LAYOUT1, offProcess) == 0x2C);
static_assert(offsetof(QN_IPC_RECORD_LAYOUT1, offModule) == 0x30);
static_assert(offsetof(QN_IPC_RECORD_LAYOUT1, offFile) == 0x34);
static_assert(offsetof(QN_IPC_RECORD_LAYOUT1, offMsg) == 0x38);
static_assert(offsetof(QN_IPC_RECORD_LAYOUT1, sGMTOffset) == 0x3C);
static_assert(offsetof(QN_IPC_RECORD_LAYOUT2, offModule) == 0x30);
static_assert(offsetof(QN_IPC_RECORD_LAYOUT2, offMachine) == 0x34);
static_assert(offsetof(QN_IPC_RECORD_LAYOUT2, offFile) == 0x38);
static_assert(offsetof(QN_IPC_RECORD_LAYOUT2, offMsg) == 0x3C);
static_assert(offsetof(QN_IPC_RECORD_LAYOUT2, sGMTOffset) == 0x40);

// ---------------------------------------------------------------------------
// Scramble and checksum

// Word chain (QN_ENCODING_WORDS): over the n = length / 4 little-endian words
// of the body, word 0 gets K(n) added and every later word K(w), w being the
// previous word as already scrambled, all modulo 2^32, where
//   K(v) = ((v & 0xFFFF) * MUL_LOW + ADD_LOW) mod 2^16 + (v >> 16) * MUL_HIGH + ADD_HIGH.
// Trailing bytes beyond the last whole word stay plain. The chain is serial
// and runs over every record, so the constants are picked for its latency:
// multipliers that are scales of an address computation (2, 4 or 8), so that
// the low map is one such computation and the high half's term joins the
// word in another: 3 cycles a word on the AMD cores we measure on, where an
// odd multiplier on either side costs one cycle more.
inline constexpr DWORD QN_SCRAMBLE_MUL_LOW = 0x00000004;
inline constexpr DWORD QN_SCRAMBLE_ADD_LOW = 0x0000A3C5;
inline constexpr DWORD QN_SCRAMBLE_MUL_HIGH = 0x00000008;
inline constexpr DWORD QN_SCRAMBLE_ADD_HIGH = 0x6B2F91D7;
// Byte chain (QN_ENCODING_BYTES): byte 0 gets k(length mod 256) added and
// every later byte k(b), b being the previous byte as stored, modulo 256, where
//   k(b) = b * MUL + ADD.
inline constexpr BYTE QN_SCRAMBLE_BYTE_MUL = 0x65;
inline constexpr BYTE QN_SCRAMBLE_BYTE_ADD = 0x3B;

// The word key of V, a DWORD or a vector of DWORDs (one key a lane).
template <class Words>
constexpr Words QNScrambleWordKeys(Words v) {
  return (((v & 0xFFFF) * QN_SCRAMBLE_MUL_LOW + QN_SCRAMBLE_ADD_LOW) & 0xFFFF) +
         (v >> 16) * QN_SCRAMBLE_MUL_HIGH + QN_SCRAMBLE_ADD_HIGH;
}
inline constexpr DWORD QNScrambleWordKey(DWORD v) { return QNScrambleWordKeys(v); }
inline constexpr BYTE QNScrambleByteKey(BYTE b) {
  return static_cast<BYTE>(b * QN_SCRAMBLE_BYTE_MUL + QN_SCRAMBLE_BYTE_ADD);
}

// Scrambles cbBody bytes at pBody (a record's byte 0x10) in place by wEncoding.
void QNScrambleRecord(BYTE* pBody, DWORD cbBody, WORD wEncoding);
// The same, returning QNChecksum of the body as stored: the commit's
// scramble and sum in one pass over the words.
DWORD QNScrambleAndChecksum(BYTE* pBody, DWORD cbBody, WORD wEncoding);
// The inverse, for readers.
void QNUnscrambleRecord(BYTE* pBody, DWORD cbBody, WORD wEncoding);
// The wrapping sum of the cb / 4 little-endian words at pBlock.
DWORD QNChecksum(const BYTE* pBlock, DWORD cb);
