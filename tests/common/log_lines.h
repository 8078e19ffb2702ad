// Reading LogFile_Dbg.txt back in the C++ tests: one parser of the log's
// format, which also checks the shape of every line.
#pragma once

#include <string>
#include <vector>

namespace brx_test {

std::string ReadFile(const std::string& path);

struct LogEntry {
  std::string stamp;
  std::string operation;
  std::string message;
};

// Splits a log file into its entries; checks the shape of every line
// (empty first line, "stamp\top\t - message", line breaks of the target).
std::vector<LogEntry> ParseLog(const std::string& text);
std::vector<LogEntry> ReadLog(const std::string& path = "LogFile_Dbg.txt");
// The messages only, optionally of one operation.
std::vector<std::string> Messages(const std::vector<LogEntry>& entries, const std::string& operation = "");

}  // namespace brx_test
