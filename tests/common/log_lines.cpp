/*
 * Reads a log file whole, cuts it into stamp, operation and message at line breaks and tabs, and
 * fails the running test on a misshapen line while still returning the entries parsed so far.
 */
#include "log_lines.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace brx_test {

std::string ReadFile(const std::string& path) {
  // Binary, so the "\r\n" that ParseLog looks for on Windows is not turned into "\n".
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<LogEntry> ParseLog(const std::string& text) {
#if defined(_WIN32)
  const std::string br = "\r\n";
#else
  const std::string br = "\n";
#endif
  std::vector<LogEntry> entries;
  if (text.empty()) return entries;
  EXPECT_EQ(text.compare(0, br.size(), br), 0) << "the log starts with an empty line";
  EXPECT_NE(text.compare(text.size() - br.size(), br.size(), br), 0) << "no line break after the last entry";
  size_t pos = br.size();
  while (pos <= text.size()) {
    size_t end = text.find(br, pos);
    std::string line = text.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    size_t tab1 = line.find('\t');
    // Without a first tab npos is passed on, since npos + 1 would wrap to 0.
    size_t tab2 = tab1 == std::string::npos ? tab1 : line.find('\t', tab1 + 1);
    EXPECT_NE(tab2, std::string::npos) << "line without two tabs: " << line;
    if (tab2 == std::string::npos) break;
    EXPECT_EQ(line.compare(tab2, 4, "\t - "), 0) << line;
    // In "s\top\t - hi" the tabs are at 1 and 4, so the message starts at 8.
    entries.push_back({line.substr(0, tab1), line.substr(tab1 + 1, tab2 - tab1 - 1), line.substr(tab2 + 4)});
    if (end == std::string::npos) break;
    pos = end + br.size();
  }
  return entries;
}

std::vector<LogEntry> ReadLog(const std::string& path) { return ParseLog(ReadFile(path)); }

std::vector<std::string> Messages(const std::vector<LogEntry>& entries, const std::string& operation) {
  std::vector<std::string> out;
  for (const LogEntry& e : entries)
    if (operation.empty() || e.operation == operation) out.push_back(e.message);
  return out;
}

}  // namespace brx_test
