// The rules of the buffer format: validity test, scramble, checksum, record
// time and GMT offset.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "machine_root_test.h"
#include "qnipc.h"
#include "vlt/time.h"
#include "writer.h"
#include "writer_fixture.h"

namespace {

using qnwriter::InitHeader;
using qnwriter::SetField;

// InitHeader on a 1,000,000-byte file leaves 998,976 bytes of data, so the header takes the first
// 1,024 (0x400) bytes, the same sum kDataSize uses below.
TEST(HeaderValidityTest, ResetHeaderIsValid) {
  QN_IPC_HEADER h;
  InitHeader(&h, 1000000);
  EXPECT_TRUE(QNIsHeaderValid(&h));
  EXPECT_EQ(h.dwDataSize, 998976u);
}

TEST(HeaderValidityTest, EveryComplementIsCheckedBitByBit) {
  // Each protected value has a complement that must equal its bitwise inverse; flipping the low
  // bit, bit 17 or the top bit of any one complement must each make the header invalid.
  for (const QNProtectedField& field : QN_PROTECTED_FIELDS) {
    for (int bit : {0, 17, 31}) {
      QN_IPC_HEADER h;
      InitHeader(&h, 1000000);
      h.*field.pComplement ^= 1u << bit;
      EXPECT_FALSE(QNIsHeaderValid(&h)) << "bit " << bit;
    }
  }
}

TEST(HeaderValidityTest, SignatureAndMajorVersions) {
  QN_IPC_HEADER h;
  InitHeader(&h, 1000000);
  // SetField writes value and complement together, so this fails on the signature value itself,
  // not on the pair check.
  SetField(h.dwSignature, h.dwSignatureComplement, 0x004E0052);
  EXPECT_FALSE(QNIsHeaderValid(&h));

  InitHeader(&h, 1000000);
  // With intact pairs, 0x02000000 is refused while 0x01FF0000, with large lower bytes, is
  // accepted.
  SetField(h.dwHighestVersion, h.dwHighestVersionComplement, 0x02000000);
  EXPECT_FALSE(QNIsHeaderValid(&h));
  SetField(h.dwHighestVersion, h.dwHighestVersionComplement, 0x01FF0000);
  EXPECT_TRUE(QNIsHeaderValid(&h));
}

TEST(HeaderValidityTest, FieldsThatCannotDescribeABuffer) {
  struct Case {
    const char* name;
    DWORD QN_IPC_HEADER::*pValue;
    DWORD QN_IPC_HEADER::*pComplement;
    DWORD dwValue;
    bool bValid;
  };
  using H = QN_IPC_HEADER;
  // A write offset equal to the data size marks a full data area and is valid; one word more is
  // not.
  constexpr DWORD kDataSize = 1000000 - QN_IPC_HEADER_SIZE;
  // Offsets must be multiples of 4 (0x102 and 0x401 fail), and 0x200 fails because it lies inside
  // the 0x400-byte header.
  const auto kCases = std::to_array<Case>({
      {"write offset at the end of the data area", &H::dwWriteOffset, &H::dwWriteOffsetComplement,
       kDataSize, true},
      {"write offset not a multiple of 4", &H::dwWriteOffset, &H::dwWriteOffsetComplement, 0x102,
       false},
      {"write offset beyond the data area", &H::dwWriteOffset, &H::dwWriteOffsetComplement,
       kDataSize + 4, false},
      {"data offset inside the header", &H::dwDataOffset, &H::dwDataOffsetComplement, 0x200, false},
      {"data offset not a multiple of 4", &H::dwDataOffset, &H::dwDataOffsetComplement, 0x401,
       false},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    QN_IPC_HEADER h;
    InitHeader(&h, 1000000);
    SetField(h.*c.pValue, h.*c.pComplement, c.dwValue);
    EXPECT_EQ(QNIsHeaderValid(&h), c.bValid);
  }
}

TEST(HeaderValidityTest, FileSizeIsNotPartOfTheTest) {
  QN_IPC_HEADER h;
  InitHeader(&h, 1000000);
  // 12345 matches no file size and is not a multiple of 4, yet the header passes, so
  // QNIsHeaderValid does not check the data size.
  SetField(h.dwDataSize, h.dwDataSizeComplement, 12345);
  EXPECT_TRUE(QNIsHeaderValid(&h));
}

// Deterministic bytes for a seed: each 32-bit draw is cut to its low byte.
std::vector<BYTE> RandomBody(size_t cb, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<BYTE> body(cb);
  for (BYTE& b : body) b = static_cast<BYTE>(gen());
  return body;
}

TEST(ScrambleTest, RoundTripsEveryEncodingAndLength) {
  // 0x12 and 0 are neither the word nor the byte encoding; the lengths include 0 and values around
  // multiples of 4, so partial trailing words are covered.
  for (WORD wEncoding : {QN_ENCODING_WORDS, QN_ENCODING_BYTES, WORD{0x12}, WORD{0}}) {
    for (size_t cb : {0, 1, 3, 4, 5, 8, 47, 48, 1000}) {
      SCOPED_TRACE(testing::Message() << "encoding " << wEncoding << " length " << cb);
      std::vector<BYTE> plain = RandomBody(cb, static_cast<unsigned>(cb));
      std::vector<BYTE> body = plain;
      DWORD dwSum = QNScrambleAndChecksum(body.data(), static_cast<DWORD>(cb), wEncoding);
      // The returned sum is the checksum of the bytes as left in the buffer, that is, scrambled.
      EXPECT_EQ(dwSum, QNChecksum(body.data(), static_cast<DWORD>(cb))) << "the sum as stored";
      // Other encodings store the body unchanged.
      if (wEncoding != QN_ENCODING_WORDS && wEncoding != QN_ENCODING_BYTES) {
        EXPECT_EQ(body, plain);
      }
      QNUnscrambleRecord(body.data(), static_cast<DWORD>(cb), wEncoding);
      EXPECT_EQ(body, plain);
    }
  }
}

TEST(ScrambleTest, WordChainFollowsItsDefinition) {
  // Three words and two trailing bytes: the trailing bytes stay plain.
  std::vector<BYTE> body = {1, 0, 0, 0, 0, 0, 2, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0xAA, 0xBB};
  std::vector<BYTE> scrambled = body;
  QNScrambleRecord(scrambled.data(), static_cast<DWORD>(body.size()), QN_ENCODING_WORDS);
  auto word = [](const std::vector<BYTE>& b, int i) {
    DWORD v;
    std::memcpy(&v, b.data() + 4 * i, 4);
    return v;
  };
  // Each word adds the key of the previous scrambled word, starting from the key of 3, with
  // wrapping DWORD addition; bytes 4 to 7 read little-endian as 0x00020000.
  DWORD w0 = 1 + QNScrambleWordKey(3);
  DWORD w1 = 0x00020000 + QNScrambleWordKey(w0);
  DWORD w2 = 0xFFFFFFFF + QNScrambleWordKey(w1);
  EXPECT_EQ(word(scrambled, 0), w0);
  EXPECT_EQ(word(scrambled, 1), w1);
  EXPECT_EQ(word(scrambled, 2), w2);
  // The two bytes past the last whole word stay plain.
  EXPECT_EQ(scrambled[12], 0xAA);
  EXPECT_EQ(scrambled[13], 0xBB);
  // K mixes both halves: the low half modulo 2^16, then the high half.
  EXPECT_EQ(QNScrambleWordKey(0x00010002),
            ((2 * QN_SCRAMBLE_MUL_LOW + QN_SCRAMBLE_ADD_LOW) & 0xFFFF) + QN_SCRAMBLE_MUL_HIGH +
                QN_SCRAMBLE_ADD_HIGH);
}

TEST(ScrambleTest, ByteChainFollowsItsDefinition) {
  std::vector<BYTE> body = {'a', 'b', 'c'};
  QNScrambleRecord(body.data(), 3, QN_ENCODING_BYTES);
  // The byte chain works the same way, with each sum truncated to 8 bits.
  BYTE b0 = static_cast<BYTE>('a' + QNScrambleByteKey(3));
  BYTE b1 = static_cast<BYTE>('b' + QNScrambleByteKey(b0));
  BYTE b2 = static_cast<BYTE>('c' + QNScrambleByteKey(b1));
  EXPECT_EQ(body, (std::vector<BYTE>{b0, b1, b2}));
}

TEST(ChecksumTest, SumsWordsWithWrapAround) {
  std::vector<DWORD> words = {0xFFFFFFFF, 2, 0x80000000, 0x80000000, 7};
  // 0xFFFFFFFF + 2 wraps to 1, and the two 0x80000000 add to 2^32, which wraps to 0, so four words
  // give 1; adding 7 gives 8.
  EXPECT_EQ(QNChecksum(reinterpret_cast<const BYTE*>(words.data()), 20), 8u);
  EXPECT_EQ(QNChecksum(reinterpret_cast<const BYTE*>(words.data()), 16), 1u);
}

// The record-time rule against a previous record at T. The clock moves while
// the test runs, so each case keeps well clear of the 0.1 s boundary.
TEST(RecordTimeTest, StrictlyIncreasingWithinATenthOfASecond) {
  struct Case {
    const char* name;
    LONGLONG llLastMinusNow;  // T - now
    bool bStepped;            // T + 50 expected, else the current time
  };
  // FILETIME counts 100 ns, so 0.1 s is 1,000,000: T 900,000 or 10,000 ahead gets T + 50; T
  // 2,000,000 ahead or in the past gets the clock.
  constexpr auto kCases = std::to_array<Case>({
      {"now shortly before T", 900000, true},
      {"now just before T", 10000, true},
      {"clock set back 0.2 s", 2000000, false},
      {"T long past", -5000000, false},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    QN_IPC_HEADER h;
    InitHeader(&h, 1000000);
    FILETIME ftNow;
    // now is read before stamping, so a clock-based stamp must land at or after it, within 1 s.
    GetSystemTimeAsFileTime(&ftNow);
    ULONGLONG now = vlt::ToU64(ftNow);
    ULONGLONG last = now + c.llLastMinusNow;
    h.ftLastRecord = vlt::ToFileTime(last);
    ULONGLONG stamped = QNStampTime(&h);
    if (c.bStepped) {
      EXPECT_EQ(stamped, last + 50);
    } else {
      EXPECT_GE(stamped, now);
      EXPECT_LT(stamped, now + 10000000);
    }
  }
}

// The GMT offset in several zones, each in a child process since the time
// zone is read once per process.
class GmtOffsetTest : public vlt::testing::MachineRootTest {};

// The same zone at two instants covers a daylight-saving change of offset; Asia/Kolkata checks a
// half-hour offset.
struct ZoneCase {
  const char* tz;
  const char* utc;  // a UTC instant, YYYY-MM-DD HH:MM
  int nExpected;    // UTC minus local, minutes
};
constexpr auto kZoneCases = std::to_array<ZoneCase>({
    {"UTC", "2024-01-15 12:00", 0},
    {"Europe/Berlin", "2024-01-15 12:00", -60},
    {"Europe/Berlin", "2024-07-15 12:00", -120},
    {"America/New_York", "2024-01-15 12:00", 300},
    {"America/New_York", "2024-07-15 12:00", 240},
    {"Asia/Kolkata", "2024-01-15 12:00", -330},
});

// Seconds and milliseconds stay zero from the initializer; the result is in FILETIME units.
ULONGLONG ParseUtc(const char* psz) {
  SYSTEMTIME st = {};
  int y, mo, d, h, mi;
  std::sscanf(psz, "%d-%d-%d %d:%d", &y, &mo, &d, &h, &mi);
  st.wYear = static_cast<WORD>(y);
  st.wMonth = static_cast<WORD>(mo);
  st.wDay = static_cast<WORD>(d);
  st.wHour = static_cast<WORD>(h);
  st.wMinute = static_cast<WORD>(mi);
  FILETIME ft;
  SystemTimeToFileTime(&st, &ft);
  return vlt::ToU64(ft);
}

TEST_F(GmtOffsetTest, UtcMinusLocalInMinutes) {
  // A non-empty role marks a child started below; it runs only the case whose index the parent put
  // in QN_ZONE_CASE, under the TZ the parent set.
  if (!vlt::testing::ChildRole().empty()) {
    const ZoneCase& c = kZoneCases[std::atoi(std::getenv("QN_ZONE_CASE"))];
    EXPECT_EQ(QNGmtOffset(ParseUtc(c.utc)), c.nExpected);
    return;
  }
  for (size_t i = 0; i < kZoneCases.size(); ++i) {
    SCOPED_TRACE(std::string(kZoneCases[i].tz) + " " + kZoneCases[i].utc);
    // The parent checks only each child's exit code.
    vlt::testing::ChildProcess child = vlt::testing::StartChild(
        "zone", {std::string("TZ=") + kZoneCases[i].tz, "QN_ZONE_CASE=" + std::to_string(i)});
    EXPECT_EQ(child.WaitExitCode(), 0);
  }
}

}  // namespace
