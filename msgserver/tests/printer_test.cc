// The stream viewer's lines, from batches made by hand: every field of a
// record in both formats, the escapes, times and type letters, and the lines
// for the header's reset reason, counters and problems.
#include "printer.h"

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "vlt/text.h"

namespace {

// 2024-02-29T12:34:56.1234567Z
constexpr ULONGLONG kLeapDay = 133536836961234567ULL;

// One record whose defaults give the full line checked in RecordHasEveryField; tests change single
// fields and keep the others.
struct TestRecord {
  std::u16string component = u"Comp", key = u"Key", context = u"Ctx", machine = u"host";
  std::u16string process = u"/usr/bin/p", module = u"/usr/lib/m.so", file = u"f.cc";
  std::u16string msg = u"hello";
  bool bMachine = true;  // layout 2
  ULONGLONG dwlTime = kLeapDay;
  SHORT sStoredOffset = -60;  // UTC minus local: one hour east
  ULONG ulMsgType = 2;
  ULONG ulLine = 10;
};

// A batch with a valid header that has nothing to report.
void ValidHeader(QNRecordBatch& batch) {
  batch.bHeaderValid = TRUE;
  batch.header = QN_IPC_HEADER{};
  batch.records.clear();
  batch.details.clear();
  batch.problems.clear();
}

// Adds R to BATCH, its texts borrowed from R.
void AddRecord(QNRecordBatch& batch, TestRecord& r) {
  // Zero-initialised, so every field not set below is zero or null.
  QN_LOG_MESSAGE m = {};
  m.dwlTime = r.dwlTime;
  // The message carries the negated stored offset: the default -60 becomes 60 here.
  m.sGMTOffset = static_cast<SHORT>(-r.sStoredOffset);
  m.ulMsgType = r.ulMsgType;
  m.dwPID = 42;
  m.dwTID = 7;
  // These point into R's strings, so R must outlive every Print of the batch and must not be moved
  // or resized meanwhile.
  m.pszComponent = r.component.data();
  m.pszContext = r.context.data();
  // Layout 1 gets no machine pointer at all, and its detail below records layout 1.
  m.pszMachine = r.bMachine ? r.machine.data() : nullptr;
  m.pszProcess = r.process.data();
  m.pszModule = r.module.data();
  m.pszFile = r.file.data();
  m.ulLine = r.ulLine;
  m.pszMsg = r.msg.data();
  batch.records.push_back(m);
  // details is kept parallel to records: the detail at index i belongs to the record at index i.
  batch.details.push_back({0x400, WORD(r.bMachine ? 2 : 1), 0x11, r.sStoredOffset, r.key.data()});
}

// The one line that R gives, after a first batch has taken the header lines.
std::string RecordLine(QNOutputFormat format, TestRecord& r) {
  // A new printer's first Print of a valid header emits the reset-reason line; the second Print
  // sees the same header and adds only the record.
  QNStreamPrinter printer(format);
  QNRecordBatch batch;
  ValidHeader(batch);
  printer.Print(batch);
  AddRecord(batch, r);
  std::string out = printer.Print(batch);
  EXPECT_EQ(out.back(), '\n');
  // The only newline must be the last character, so the output is exactly one line.
  EXPECT_EQ(out.find('\n'), out.size() - 1) << out;  // one line
  out.pop_back();
  return out;
}

TEST(PrinterTest, RecordHasEveryField) {
  TestRecord r;
  EXPECT_EQ(RecordLine(QNOutputFormat::kText, r),
            "2024-02-29T13:34:56.1234567+01:00 2024-02-29T12:34:56.1234567Z V pid=42 tid=7 "
            "component=\"Comp\" key=\"Key\" context=\"Ctx\" machine=\"host\" "
            "process=\"/usr/bin/p\" module=\"/usr/lib/m.so\" file=\"f.cc\" line=10 "
            "msg=\"hello\"");
  // JSON carries both the type letter and the numeric msgType.
  EXPECT_EQ(RecordLine(QNOutputFormat::kJson, r),
            R"({"kind":"record","time":"2024-02-29T13:34:56.1234567+01:00",)"
            R"("utc":"2024-02-29T12:34:56.1234567Z","type":"V","msgType":2,"pid":42,"tid":7,)"
            R"("component":"Comp","key":"Key","context":"Ctx","machine":"host",)"
            R"("process":"/usr/bin/p","module":"/usr/lib/m.so","file":"f.cc","line":10,)"
            R"("msg":"hello"})");

  // Layout 1 has no machine name; empty strings stay visible.
  r.bMachine = false;
  // Empty component and key still print as empty quoted fields rather than being left out.
  r.component.clear();
  r.key.clear();
  EXPECT_EQ(RecordLine(QNOutputFormat::kText, r),
            "2024-02-29T13:34:56.1234567+01:00 2024-02-29T12:34:56.1234567Z V pid=42 tid=7 "
            "component=\"\" key=\"\" context=\"Ctx\" process=\"/usr/bin/p\" "
            "module=\"/usr/lib/m.so\" file=\"f.cc\" line=10 msg=\"hello\"");
  // In JSON a record without a machine shows machine as null, while the text line above leaves the
  // field out.
  EXPECT_NE(
      RecordLine(QNOutputFormat::kJson, r).find(R"("key":"","context":"Ctx","machine":null,)"),
      std::string::npos);
}

// Concatenates PIECE N times; N of 0 gives an empty string.
std::string Repeated(const std::string& piece, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece;
  return out;
}

TEST(PrinterTest, TextsAreEscaped) {
  struct Case {
    const char* name;
    std::u16string msg;
    std::string quoted;
  };
  // Texts are converted some units at a time: the long ones put a pair, an
  // escape and letters of two and three bytes across the 64th unit.
  const std::u16string a63(63, u'a');
  const std::string a63Text(63, 'a');
  // Each expected string is the same quoted text for both formats. In the last case the first
  // U+D800 is followed by another high surrogate, so it stays escaped, and the second pairs with
  // U+DC00 to give U+10000. With 63 leading units, the pair, escape or letters in the long cases
  // start at unit index 63.
  const auto kCases = std::to_array<Case>({
      {"quote and backslash", u"say \"hi\" \\o/", R"("say \"hi\" \\o/")"},
      {"line breaks and tab", u"a\nb\r\nc\td", R"("a\nb\r\nc\td")"},
      {"escape sequence", u"\x1b[2J\x07", R"("\u001B[2J\u0007")"},
      {"DEL and C1 controls", u"x\x7f\x85\x9b", R"("x\u007F\u0085\u009B")"},
      {"letters stay as they are", u"Grüße 日本 \U0001F600", "\"Grüße 日本 \U0001F600\""},
      {"unpaired surrogates",
       u"a\xD800"
       u"b\xDC00",
       R"("a\uD800b\uDC00")"},
      {"high surrogate at the end", u"z\xDBFF", R"("z\uDBFF")"},
      {"percent signs", u"%s %d %%", R"("%s %d %%")"},
      {"empty", u"", R"("")"},
      {"a pair across rounds", a63 + u"\U0001F600" + a63,
       '"' + a63Text + "\U0001F600" + a63Text + '"'},
      {"an escape across rounds", a63 + u"\x1b\"" + a63,
       '"' + a63Text + R"(\u001B\")" + a63Text + '"'},
      {"letters across rounds", a63 + u"ü日" + a63 + u"ü日",
       '"' + a63Text + "ü日" + a63Text + "ü日\""},
      {"only letters", std::u16string(200, u'日'), '"' + Repeated("日", 200) + '"'},
      {"only escapes", std::u16string(150, u'\x01'), '"' + Repeated(R"(\u0001)", 150) + '"'},
      {"a lone surrogate before letters", u"\xDC00日\xD800\xD800\xDC00",
       "\"\\uDC00日\\uD800\U00010000\""},
  });
  // Each message is printed in both formats, and its quoted form is compared in each.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TestRecord r;
    r.msg = c.msg;
    const std::string text = RecordLine(QNOutputFormat::kText, r);
    const std::string json = RecordLine(QNOutputFormat::kJson, r);
    // The 5 characters of " msg=" are skipped; rfind takes the last one, as msg is the line's last
    // field.
    EXPECT_EQ(text.substr(text.rfind(" msg=") + 5), c.quoted);
    // The 7 characters of ,"msg": are skipped, and the JSON object's closing brace follows the
    // value.
    EXPECT_EQ(json.substr(json.rfind(",\"msg\":") + 7), std::string(c.quoted) + "}");
  }
}

TEST(PrinterTest, TimesAtTheSourceAndInUtc) {
  struct Case {
    const char* name;
    ULONGLONG dwlTime;
    SHORT sStoredOffset;
    const char* pszTimes;  // the line's first two fields
  };
  // Times count 100 ns ticks from 1601-01-01, with the offset in minutes as UTC minus local.
  // Example, five hours west: kLeapDay minus ten hours is 02:34:56 UTC on the 29th; an offset of
  // 300 puts local time at 21:34:56 on the 28th, shown -05:00. The extremes: -32768 minutes is 546
  // hours 8 minutes east, so local time is 22 days 18:08 later, 06:42:56 on March 23, and the hour
  // count is printed in full.
  constexpr auto kCases = std::to_array<Case>({
      {"one hour east", kLeapDay, -60,
       "2024-02-29T13:34:56.1234567+01:00 2024-02-29T12:34:56.1234567Z"},
      {"five hours west, the day before", kLeapDay - 10ULL * 3600 * 10000000, 300,
       "2024-02-28T21:34:56.1234567-05:00 2024-02-29T02:34:56.1234567Z"},
      {"half hours", kLeapDay, -330,
       "2024-02-29T18:04:56.1234567+05:30 2024-02-29T12:34:56.1234567Z"},
      {"the first instant", 0, 0, "1601-01-01T00:00:00.0000000+00:00 1601-01-01T00:00:00.0000000Z"},
      {"west of the first instant", 0, 60,
       "1600-12-31T23:00:00.0000000-01:00 1601-01-01T00:00:00.0000000Z"},
      {"the last instant", ~0ULL, 0,
       "60056-05-28T05:36:10.9551615+00:00 60056-05-28T05:36:10.9551615Z"},
      {"the farthest east", kLeapDay, -32768,
       "2024-03-23T06:42:56.1234567+546:08 2024-02-29T12:34:56.1234567Z"},
      {"the farthest west", kLeapDay, 32767,
       "2024-02-06T18:27:56.1234567-546:07 2024-02-29T12:34:56.1234567Z"},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TestRecord r;
    r.dwlTime = c.dwlTime;
    r.sStoredOffset = c.sStoredOffset;
    // Only the two time fields are compared, by taking the expected text's length from the start
    // of the line.
    EXPECT_EQ(RecordLine(QNOutputFormat::kText, r).substr(0, std::strlen(c.pszTimes)), c.pszTimes);
  }
}

// The lines of records read together, which mostly share their second but
// need not: each time is its own, whatever came before it.
TEST(PrinterTest, RecordsOfOneRead) {
  struct Case {
    ULONGLONG dwlTime;
    SHORT sStoredOffset;
    const char* pszTimes;  // the line's first two fields
  };
  // Ten million 100 ns ticks make one second; kLeapDay + 1 changes only the seventh fractional
  // digit, 7 to 8.
  constexpr ULONGLONG kSecond = 10000000;
  constexpr auto kCases = std::to_array<Case>({
      {kLeapDay, -60, "2024-02-29T13:34:56.1234567+01:00 2024-02-29T12:34:56.1234567Z"},
      {kLeapDay + 1, -60, "2024-02-29T13:34:56.1234568+01:00 2024-02-29T12:34:56.1234568Z"},
      {kLeapDay + kSecond, -60, "2024-02-29T13:34:57.1234567+01:00 2024-02-29T12:34:57.1234567Z"},
      // Back a second, and the same second elsewhere: the same UTC text,
      // another local one.
      {kLeapDay, 0, "2024-02-29T12:34:56.1234567+00:00 2024-02-29T12:34:56.1234567Z"},
      {kLeapDay, 60, "2024-02-29T11:34:56.1234567-01:00 2024-02-29T12:34:56.1234567Z"},
      // The same local second from two UTC ones.
      {kLeapDay + 3600 * kSecond, 60,
       "2024-02-29T12:34:56.1234567-01:00 2024-02-29T13:34:56.1234567Z"},
      {kLeapDay + 3600 * kSecond, 0,
       "2024-02-29T13:34:56.1234567+00:00 2024-02-29T13:34:56.1234567Z"},
  });
  const std::string kRest =
      " V pid=42 tid=7 component=\"Comp\" key=\"Key\" context=\"Ctx\" machine=\"host\" "
      "process=\"/usr/bin/p\" module=\"/usr/lib/m.so\" file=\"f.cc\" line=10 msg=\"hello\"\n";
  // All records go into one batch printed by one call, so each line's time must be computed on its
  // own, not taken from the line before.
  QNStreamPrinter printer(QNOutputFormat::kText);
  QNRecordBatch batch;
  ValidHeader(batch);
  printer.Print(batch);
  // Sized before any AddRecord so the vector never reallocates and the pointers borrowed from each
  // record stay valid.
  std::vector<TestRecord> records(kCases.size());
  std::string expected;
  for (size_t i = 0; i < kCases.size(); ++i) {
    records[i].dwlTime = kCases[i].dwlTime;
    records[i].sStoredOffset = kCases[i].sStoredOffset;
    AddRecord(batch, records[i]);
    expected += kCases[i].pszTimes + kRest;
  }
  // The header lines were taken by the Print above, so this output is the record lines alone.
  EXPECT_EQ(printer.Print(batch), expected);
}

// Null texts read as empty ones; numbers have every digit.
TEST(PrinterTest, NullTextsAndLargestNumbers) {
  // No Print comes before this one, so each printer's first line reports the valid header's reset
  // reason 0.
  QNRecordBatch batch;
  ValidHeader(batch);
  QN_LOG_MESSAGE m = {};
  m.dwlTime = kLeapDay;
  // 0x80000000 has no letter and is shown in hex; the numbers check that pid, line and msgType
  // print unsigned, e.g. 0xFFFFFFFF as 4294967295.
  m.ulMsgType = 0x80000000;
  m.dwPID = 0xFFFFFFFF;
  m.dwTID = 0;
  m.ulLine = 0xFFFFFFFF;
  batch.records.push_back(m);
  // Layout 1 with a null key; all texts in the message are null too, and each prints as empty.
  batch.details.push_back({0x400, 1, 0x11, 0, nullptr});
  QNStreamPrinter text(QNOutputFormat::kText);
  QNStreamPrinter json(QNOutputFormat::kJson);
  EXPECT_EQ(text.Print(batch),
            "-- reset reason 0: nothing to report\n"
            "2024-02-29T12:34:56.1234567+00:00 2024-02-29T12:34:56.1234567Z 0x80000000 "
            "pid=4294967295 tid=0 component=\"\" key=\"\" context=\"\" process=\"\" module=\"\" "
            "file=\"\" line=4294967295 msg=\"\"\n");
  EXPECT_EQ(json.Print(batch),
            R"({"kind":"reset","reason":0,"text":"nothing to report"})"
            "\n"
            R"({"kind":"record","time":"2024-02-29T12:34:56.1234567+00:00",)"
            R"("utc":"2024-02-29T12:34:56.1234567Z","type":"0x80000000","msgType":2147483648,)"
            R"("pid":4294967295,"tid":0,"component":"","key":"","context":"","machine":null,)"
            R"("process":"","module":"","file":"","line":4294967295,"msg":""})"
            "\n");
}

TEST(PrinterTest, TypeLetters) {
  struct Case {
    ULONG ulMsgType;
    const char* pszType;
  };
  // A single bit from 0x1 to 0x80, 0x4000, 0x8000 or 0x10000 has a letter and 0 is X; a
  // combination such as 0x3, or any other bit, is shown in hex.
  constexpr auto kCases = std::to_array<Case>({
      {0x0, "X"},
      {0x1, "N"},
      {0x2, "V"},
      {0x4, "I"},
      {0x8, "S"},
      {0x10, "W"},
      {0x20, "E"},
      {0x40, "B"},
      {0x80, "R"},
      {0x4000, "C"},
      {0x8000, "P"},
      {0x10000, "U"},
      {0x3, "0x3"},
      {0x100, "0x100"},
      {0x20000, "0x20000"},
      {0xFFFFFFFF, "0xFFFFFFFF"},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.pszType);
    TestRecord r;
    r.ulMsgType = c.ulMsgType;
    // The type follows the UTC field, which ends in Z, and comes before pid.
    EXPECT_NE(RecordLine(QNOutputFormat::kText, r).find(std::string("Z ") + c.pszType + " pid="),
              std::string::npos);
    // In JSON the type string is followed by msgType in decimal, e.g. 0x100 as 256.
    EXPECT_NE(RecordLine(QNOutputFormat::kJson, r)
                  .find(std::string("\"type\":\"") + c.pszType +
                        "\",\"msgType\":" + std::to_string(c.ulMsgType) + ","),
              std::string::npos);
  }
}

// Records printed on threads, each a slice of the batch, come out as one
// printer prints them, whatever the number of threads and of records, and
// batch after batch; the times of a slice do not depend on the slice before.
TEST(PrinterTest, APoolPrintsWhatOnePrinterPrints) {
  std::vector<TestRecord> records(1000);
  for (size_t i = 0; i < records.size(); ++i) {
    records[i].msg = vlt::Utf8ToUtf16("record " + std::to_string(i));
    // 3000000 ticks are 0.3 s, so the second changes every three or four records.
    records[i].dwlTime = kLeapDay + i * 3000000;  // a new second every few records
    // The offsets cycle through 0, 60 and 120 minutes, and every other record has no machine, so
    // neighbouring slices differ in zone and layout.
    records[i].sStoredOffset = static_cast<SHORT>(i % 3 * 60);
    records[i].bMachine = i % 2 == 0;
  }
  for (QNOutputFormat format : {QNOutputFormat::kText, QNOutputFormat::kJson}) {
    for (size_t cThreads : {1, 2, 3, 4}) {
      SCOPED_TRACE(cThreads);
      // One pool serves all the batch sizes in turn, including an empty batch after the
      // 1000-record one, to check that nothing carries over between batches.
      QNRecordPrinterPool pool(format, cThreads);
      for (size_t cRecords : {size_t{1000}, size_t{0}, size_t{1}, size_t{3}, size_t{999}}) {
        SCOPED_TRACE(cRecords);
        QNRecordBatch batch;
        ValidHeader(batch);
        for (size_t i = 0; i < cRecords; ++i) AddRecord(batch, records[i]);
        std::string expected;
        // The reference is a single QNRecordPrinter printing records 0 to cRecords into EXPECTED.
        QNRecordPrinter(format).Print(batch, 0, cRecords, expected);
        pool.Start(batch);
        std::string lines;
        // Finish returns the slices in an order whose concatenation must equal the reference.
        for (const std::string& slice : pool.Finish()) lines += slice;
        EXPECT_EQ(lines, expected);
      }
    }
  }
}

// Sets one of the header's failure times and its stored offset, the offset meaning UTC minus local
// as in TestRecord.
void SetTime(FILETIME& ft, SHORT& sOffset, ULONGLONG v, SHORT sStored) {
  ft = vlt::ToFileTime(v);
  sOffset = sStored;
}

TEST(PrinterTest, HeaderChangesAreLinesOfTheirOwn) {
  QNStreamPrinter text(QNOutputFormat::kText);
  QNStreamPrinter json(QNOutputFormat::kJson);
  QNRecordBatch batch;
  ValidHeader(batch);
  QN_IPC_HEADER& h = batch.header;
  h.dwResetReason = QN_RESET_NEW_FILE;
  EXPECT_EQ(text.Print(batch), "-- reset reason 4: the file was new\n");
  EXPECT_EQ(json.Print(batch), R"({"kind":"reset","reason":4,"text":"the file was new"})"
                               "\n");
  // The same header printed again gives no lines: a printer reports only what changed since its
  // last Print.
  EXPECT_EQ(text.Print(batch), "");  // nothing changed

  // One dropped record: its first time; the latest means nothing yet.
  h.dwNoRoomCount = 1;
  SetTime(h.ftFirstNoRoom, h.asFailureGMTOffset[QN_GMT_FIRST_NO_ROOM], kLeapDay, -60);
  EXPECT_EQ(text.Print(batch),
            "-- no-room count 1 (was 0), first 2024-02-29T13:34:56.1234567+01:00 "
            "(2024-02-29T12:34:56.1234567Z)\n");
  EXPECT_EQ(json.Print(batch), R"({"kind":"counter","counter":"no-room","count":1,"was":0,)"
                               R"("first":{"time":"2024-02-29T13:34:56.1234567+01:00",)"
                               R"("utc":"2024-02-29T12:34:56.1234567Z"}})"
                               "\n");

  // Two counters move at once; the mutex failures bring their last error.
  h.dwNoRoomCount = 3;
  SetTime(h.ftLastNoRoom, h.asFailureGMTOffset[QN_GMT_LAST_NO_ROOM], kLeapDay + 10000000, -60);
  h.dwMutexFailureCount = 1;
  SetTime(h.ftFirstMutexFailure, h.asFailureGMTOffset[QN_GMT_FIRST_MUTEX_FAILURE], kLeapDay, 0);
  // Mutex failures also print their last error code; 6 is only a value to be echoed.
  h.dwLastMutexError = 6;
  EXPECT_EQ(text.Print(batch),
            "-- no-room count 3 (was 1), first 2024-02-29T13:34:56.1234567+01:00 "
            "(2024-02-29T12:34:56.1234567Z), latest 2024-02-29T13:34:57.1234567+01:00 "
            "(2024-02-29T12:34:57.1234567Z)\n"
            "-- mutex-failure count 1 (was 0), first 2024-02-29T12:34:56.1234567+00:00 "
            "(2024-02-29T12:34:56.1234567Z), last error 6\n");

  // A reset clears the counters and says why.
  h = QN_IPC_HEADER{};
  h.dwResetReason = QN_RESET_INVALID_HEADER;
  h.dwExceptionCount = 1;
  SetTime(h.ftFirstException, h.asFailureGMTOffset[QN_GMT_FIRST_EXCEPTION], 0, 0);
  EXPECT_EQ(text.Print(batch),
            "-- reset reason 2: the existing file's header was invalid\n"
            "-- no-room count 0 (was 3)\n"
            "-- mutex-failure count 0 (was 1), last error 0\n"
            "-- exception count 1 (was 0), first 1601-01-01T00:00:00.0000000+00:00 "
            "(1601-01-01T00:00:00.0000000Z)\n");

  // A printer that starts on a buffer with counts reports them.
  QNStreamPrinter late(QNOutputFormat::kText);
  EXPECT_EQ(late.Print(batch),
            "-- reset reason 2: the existing file's header was invalid\n"
            "-- exception count 1 (was 0), first 1601-01-01T00:00:00.0000000+00:00 "
            "(1601-01-01T00:00:00.0000000Z)\n");
}

TEST(PrinterTest, ProblemsOfAHeaderLeftAloneArePrintedOnce) {
  QNStreamPrinter text(QNOutputFormat::kText);
  QNStreamPrinter json(QNOutputFormat::kJson);
  QNRecordBatch batch;
  batch.bHeaderValid = FALSE;
  // The problem's offset prints as hex in text and as decimal in JSON: 0x2C is 44.
  batch.problems = {{0x2C, "complement does not match its value"}};
  EXPECT_EQ(text.Print(batch),
            "-- bad input at offset 0x2C: complement does not match its value\n");
  EXPECT_EQ(json.Print(batch),
            R"({"kind":"problem","offset":44,"reason":"complement does not match its value"})"
            "\n");
  // While the invalid header and its problems stay the same, nothing is printed again.
  EXPECT_EQ(text.Print(batch), "");
  batch.problems = {{0x00, "bad signature"}};
  EXPECT_EQ(text.Print(batch), "-- bad input at offset 0x0: bad signature\n");

  // Valid again, then a damaged record: reported every time it is read.
  ValidHeader(batch);
  // With a valid header a record problem is printed on every Print; the first Print also gives the
  // reset line, as this printer has not yet seen a valid header.
  batch.problems = {{0x458, "unknown layout"}};
  EXPECT_EQ(text.Print(batch),
            "-- reset reason 0: nothing to report\n-- bad input at offset 0x458: unknown layout\n");
  EXPECT_EQ(text.Print(batch), "-- bad input at offset 0x458: unknown layout\n");
}

TEST(PrinterTest, ABadRecordSaysWhatItTookWithIt) {
  struct Case {
    DWORD cRecords;
    const char* pszText;
    const char* pszJson;
  };
  // The problem has offset 0x458 (1112), lost from 0x454 (1108), 428 bytes. With 0 records the
  // text has no parenthesis and JSON has no lostRecords; with 1 the word is singular.
  const auto kCases = std::to_array<Case>({
      {0,
       "-- bad input at offset 0x458: unknown layout; 428 bytes lost from offset 0x454 to the "
       "write offset\n",
       R"({"kind":"problem","offset":1112,"reason":"unknown layout","lostFrom":1108,)"
       R"("lostBytes":428})"
       "\n"},
      {1,
       "-- bad input at offset 0x458: unknown layout; 428 bytes lost from offset 0x454 to the "
       "write offset (1 record)\n",
       R"({"kind":"problem","offset":1112,"reason":"unknown layout","lostFrom":1108,)"
       R"("lostBytes":428,"lostRecords":1})"
       "\n"},
      {3,
       "-- bad input at offset 0x458: unknown layout; 428 bytes lost from offset 0x454 to the "
       "write offset (3 records)\n",
       R"({"kind":"problem","offset":1112,"reason":"unknown layout","lostFrom":1108,)"
       R"("lostBytes":428,"lostRecords":3})"
       "\n"},
  });
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.cRecords);
    QNRecordBatch batch;
    ValidHeader(batch);
    QNStreamPrinter text(QNOutputFormat::kText);
    QNStreamPrinter json(QNOutputFormat::kJson);
    // These first Prints take the header lines, so the next Print of each printer gives only the
    // problem.
    text.Print(batch);
    json.Print(batch);
    batch.problems = {{0x458, "unknown layout", 0x454, 428, c.cRecords}};
    EXPECT_EQ(text.Print(batch), c.pszText);
    EXPECT_EQ(json.Print(batch), c.pszJson);
    // PrintNotices gives the same problem line as Print in text form.
    EXPECT_EQ(text.PrintNotices(batch), c.pszText);  // as the server reports it
  }
}

TEST(PrinterTest, InvalidHeaderShowsItsCountersAndRepairsAreLines) {
  QNStreamPrinter text(QNOutputFormat::kText);
  QNStreamPrinter json(QNOutputFormat::kJson);
  QNRecordBatch batch;
  batch.bHeaderValid = FALSE;
  batch.problems = {{0x2C, "complement does not match its value"}};
  batch.header.dwNoRoomCount = 1;
  SetTime(batch.header.ftFirstNoRoom, batch.header.asFailureGMTOffset[QN_GMT_FIRST_NO_ROOM],
          kLeapDay, 0);
  // An invalid header's counters are still reported, after its problems.
  EXPECT_EQ(text.Print(batch),
            "-- bad input at offset 0x2C: complement does not match its value\n"
            "-- no-room count 1 (was 0), first 2024-02-29T12:34:56.1234567+00:00 "
            "(2024-02-29T12:34:56.1234567Z)\n");
  // Left alone, the header reads the same: nothing new to say.
  EXPECT_EQ(text.Print(batch), "");

  // Repaired by the reader: what it changed, then the header as usual.
  ValidHeader(batch);
  batch.header.dwNoRoomCount = 1;
  SetTime(batch.header.ftFirstNoRoom, batch.header.asFailureGMTOffset[QN_GMT_FIRST_NO_ROOM],
          kLeapDay, 0);
  batch.repairs = {{0x2C, "complement rewritten from its value"}};
  // Repairs come before the reset line. The text printer reported no-room count 1 at the Print
  // above, so it does not repeat it; the JSON printer has printed nothing yet, so it reports the
  // counter as well.
  EXPECT_EQ(text.Print(batch),
            "-- repaired at offset 0x2C: complement rewritten from its value\n"
            "-- reset reason 0: nothing to report\n");
  EXPECT_EQ(json.Print(batch),
            R"({"kind":"repair","offset":44,"text":"complement rewritten from its value"})"
            "\n"
            R"({"kind":"reset","reason":0,"text":"nothing to report"})"
            "\n"
            R"({"kind":"counter","counter":"no-room","count":1,"was":0,)"
            R"("first":{"time":"2024-02-29T12:34:56.1234567+00:00",)"
            R"("utc":"2024-02-29T12:34:56.1234567Z"}})"
            "\n");
}

}  // namespace
