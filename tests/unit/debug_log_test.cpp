#include <gtest/gtest.h>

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

TEST(DebugLog, WorkingDirectoryTooLongForTheBufferStaysRelative) {
  ScratchDirectory dir;
  std::string deep = dir.path();
  std::string part(60, 'd');
  // Deeper than the 260-byte buffer the runtime reports into.
  while (deep.size() < 300) {
    deep += brx::platform::kPathSeparator + part;
    ASSERT_TRUE(std::filesystem::create_directory(deep) || std::filesystem::is_directory(deep));
  }
  std::error_code ec;
  std::filesystem::current_path(deep, ec);
  if (ec) GTEST_SKIP() << "cannot enter a directory this deep here";
  DebugLog log("");
  EXPECT_EQ(log.Path(), "LogFile_Dbg.txt");
  log.Write("entry", "GenericDevice::Init", true);
  EXPECT_EQ(ReadLog().size(), 1u);
  std::filesystem::current_path(dir.path());
}
