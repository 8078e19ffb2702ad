#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "fixtures.h"
#include "log/DebugLog.h"

using namespace brx_test;

TEST(DebugLog, EntryShapeAndTruncation) {
  ScratchDirectory dir;
  {
    DebugLog log("");
    EXPECT_EQ(log.Path(), dir.path() + brx::platform::kPathSeparator + "LogFile_Dbg.txt");
    log.Write("old run", "GenericDevice::GenericDevice", false);
  }
  DebugLog log("");
  log.Write("GenericDevice constructor - Start", "GenericDevice::GenericDevice", true);
  log.Write("Device Search mode = USB", "GenericDevice::Init", false);
  log.Write("100% of %d and %s", "GenericDevice::Init", false);

  std::string text = ReadFile("LogFile_Dbg.txt");
#if defined(_WIN32)
  const std::string br = "\r\n";
#else
  const std::string br = "\n";
#endif
  // An empty first line, one entry per line, nothing after the last one.
  std::regex stamp("\\d\\d/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d");
  std::regex whole(br + "(\\S+ \\S+)\tGenericDevice::GenericDevice\t - GenericDevice constructor - Start" + br +
                   "(\\S+ \\S+)\tGenericDevice::Init\t - Device Search mode = USB" + br +
                   "(\\S+ \\S+)\tGenericDevice::Init\t - 100% of %d and %s");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(text, m, whole)) << text;
  for (int i = 1; i <= 3; ++i) EXPECT_TRUE(std::regex_match(m[i].str(), stamp)) << m[i];
  EXPECT_EQ(text.find("old run"), std::string::npos);
}

TEST(DebugLog, UnwritableFileDropsEntries) {
  ScratchDirectory dir;
  // A directory where the file should be: every open fails, nothing breaks.
  DebugLog log(dir.path() + brx::platform::kPathSeparator + "no-such-dir" + brx::platform::kPathSeparator + "x.txt");
  log.Write("dropped", "GenericDevice::Init", true);
  log.Write("dropped too", "GenericDevice::Init", false);
  EXPECT_TRUE(ReadFile(log.Path()).empty());
}

TEST(DebugLog, ConcurrentWritersKeepEntriesWhole) {
  ScratchDirectory dir;
  DebugLog log("");
  log.Write("first", "GenericDevice::GenericDevice", true);
  constexpr int kPerThread = 150;
  const std::string longText(300, 'x');
  auto writer = [&](const char* op) {
    for (int i = 0; i < kPerThread; ++i) log.Write(std::to_string(i) + ":" + longText, op, false);
  };
  std::thread worker(writer, "GenericDevice::LiveDataThread");
  writer("GenericDevice::Stop");
  worker.join();

  std::vector<LogEntry> entries = ReadLog();
  ASSERT_EQ(entries.size(), 1u + 2 * kPerThread);
  int next[2] = {0, 0};
  for (size_t i = 1; i < entries.size(); ++i) {
    int who = entries[i].operation == "GenericDevice::Stop" ? 1 : 0;
    if (who == 0) {
      ASSERT_EQ(entries[i].operation, "GenericDevice::LiveDataThread");
    }
    // Each writer's entries arrive whole and in its own order.
    EXPECT_EQ(entries[i].message, std::to_string(next[who]) + ":" + longText);
    ++next[who];
  }
  EXPECT_EQ(next[0], kPerThread);
  EXPECT_EQ(next[1], kPerThread);
}

// Working directories far beyond the old 260-byte buffer: the log keeps the
// whole directory it had when it was made, even after the process moves on.
class DebugLogDeepDirectory : public testing::TestWithParam<size_t> {};

TEST_P(DebugLogDeepDirectory, LandsInTheWholeDirectoryOfConstruction) {
  ScratchDirectory dir;
  std::string deep = dir.path();
  std::string part(60, 'd');
  while (deep.size() < GetParam()) {
    deep += brx::platform::kPathSeparator + part;
    ASSERT_TRUE(std::filesystem::create_directory(deep) || std::filesystem::is_directory(deep));
  }
  std::error_code ec;
  std::filesystem::current_path(deep, ec);
  if (ec) GTEST_SKIP() << "cannot enter a directory this deep here";
  DebugLog log("");
  EXPECT_EQ(log.Path(), brx::platform::CurrentDirectory() + brx::platform::kPathSeparator + "LogFile_Dbg.txt");
  std::filesystem::current_path(dir.path());
  log.Write("entry", "GenericDevice::Init", true);
  EXPECT_FALSE(std::filesystem::exists("LogFile_Dbg.txt"));
  std::vector<LogEntry> entries = ReadLog(log.Path());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, "entry");
}

INSTANTIATE_TEST_SUITE_P(Lengths, DebugLogDeepDirectory, testing::Values(size_t{300}, size_t{600}));

TEST(DebugLog, ControlCharactersAreEscapedSoEachEntryStaysOneLine) {
  ScratchDirectory dir;
  DebugLog log("");
  // A device string that tries to forge a second entry and colour a terminal.
  const std::string forged =
      std::string("Telvar\r\n12/18/26 10:00:00\tGenericDevice::Init\t - Initialization succesfull\x1b[31m") + '\x7f' +
      std::string(1, '\0') + "end";
  log.Write("Try to connect to the frontend using [" + forged + "]", "GenericDevice::Init", true);
  log.Write("next", "GenericDevice::Op\tX", false);
  std::vector<LogEntry> entries = ReadLog();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].operation, "GenericDevice::Init");
  EXPECT_EQ(entries[0].message,
            "Try to connect to the frontend using [Telvar\\r\\n12/18/26 10:00:00\\tGenericDevice::Init\\t - "
            "Initialization succesfull\\x1b[31m\\x7f\\x00end]");
  EXPECT_EQ(entries[1].operation, "GenericDevice::Op\\tX");
  // Bytes above 127 (UTF-8 or the code page's letters) are text, kept as they are.
  log.Write("J\xc3\xbcrgen \xe3\x83\x87", "GenericDevice::Init", false);
  EXPECT_EQ(ReadLog().back().message, "J\xc3\xbcrgen \xe3\x83\x87");
}

struct StampCase {
  const char* name;
  int64_t seconds;
  const char* pattern;  // regex of the whole stamp
};

class DebugLogStamp : public testing::TestWithParam<StampCase> {};

int64_t g_clockSeconds = 0;
int64_t FixedClock() { return g_clockSeconds; }

TEST_P(DebugLogStamp, SixtyFourBitTimeOrThePlaceholder) {
  ScratchDirectory dir;
  DebugLog log("");
  g_clockSeconds = GetParam().seconds;
  log.SetClock(FixedClock);
  log.Write("entry", "GenericDevice::Init", true);
  std::vector<LogEntry> entries = ReadLog();
  ASSERT_EQ(entries.size(), 1u);
  // Noon UTC, so the date holds in every time zone within 11 hours of it.
  EXPECT_TRUE(std::regex_match(entries[0].stamp, std::regex(GetParam().pattern))) << entries[0].stamp;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DebugLogStamp,
    testing::Values(StampCase{"After2038", 2214131696, R"(02/29/40 \d\d:\d\d:56)"},  // 2040-02-29 12:34:56 UTC
                    StampCase{"BeyondUnsigned32", 4295073633, R"(02/08/06 \d\d:\d\d:33)"},  // 2106-02-08 12:00:33
                    StampCase{"NoLocalTime", INT64_MAX, R"(--/--/-- --:--:--)"}),
    [](const testing::TestParamInfo<StampCase>& info) { return std::string(info.param.name); });

// What could forge an entry or hide text becomes a visible escape; text, also
// beyond ASCII, stays as it is. Each row is one message and the message read
// back from the file.
struct EscapeCase {
  const char* name;
  std::string written;
  std::string read;
};

class DebugLogEscape : public testing::TestWithParam<EscapeCase> {};

TEST_P(DebugLogEscape, ReadsBackAsStored) {
  ScratchDirectory dir;
  DebugLog log("");
  log.Write(GetParam().written, "GenericDevice::Init", true);
  std::vector<LogEntry> entries = ReadLog();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].message, GetParam().read);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DebugLogEscape,
    testing::Values(
        // A real line break and the two characters \n must not look the same.
        EscapeCase{"Backslash", "a\\nb\\", "a\\\\nb\\\\"},
        EscapeCase{"BackslashBeforeLineBreak", "a\\\nb", "a\\\\\\nb"},
        EscapeCase{"C1AsUtf8", "x\xc2\x85y\xc2\x9b[2Jz", "x\\u0085y\\u009b[2Jz"},
        EscapeCase{"C1AsRawByte", "x\x85y\x9b[2J", "x\\x85y\\x9b[2J"},
        EscapeCase{"LineAndParagraphSeparators", "a\xe2\x80\xa8" "b\xe2\x80\xa9", "a\\u2028b\\u2029"},
        EscapeCase{"BidiOverrides", "[\xe2\x80\xae" "cba\xe2\x80\xac]", "[\\u202ecba\\u202c]"},
        EscapeCase{"BidiIsolatesAndMarks", "\xe2\x81\xa6\xe2\x81\xa9\xe2\x80\x8e\xe2\x80\x8f\xd8\x9c",
                   "\\u2066\\u2069\\u200e\\u200f\\u061c"},
        // Neighbours of the escaped ranges are text.
        EscapeCase{"NeighboursKept", "\xc2\xa0\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
                   "\xc2\xa0\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
        EscapeCase{"CodePageLettersKept", "J\xfcrgen \xe9t\xe9", "J\xfcrgen \xe9t\xe9"},
        // Not well-formed UTF-8: judged byte by byte.
        EscapeCase{"OverlongC1", "\xc1\x85", "\xc1\\x85"},
        EscapeCase{"CutShortSeparator", "a\xe2\x80", "a\xe2\\x80"},
        EscapeCase{"EncodedSurrogate", "\xed\xa0\x80", "\xed\xa0\\x80"}),
    [](const testing::TestParamInfo<EscapeCase>& info) { return std::string(info.param.name); });
