// Shared helpers for the unit tests: a scratch working directory (the log goes
// to the current directory), reading the log back, and a GenericDevice bound
// to no library, whose fp entries a test fills with fakes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "device/GenericDevice.h"

namespace brx_test {

// Makes and enters a fresh directory; returns to the earlier one and removes
// it on destruction.
class ScratchDirectory {
public:
  ScratchDirectory();
  ~ScratchDirectory();
  const std::string& path() const { return path_; }

private:
  std::string previous_;
  std::string path_;
};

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

// A loader that finds no library (as when the SDK is nowhere).
SdkLoader MissingSdkLoader();

// A GenericDevice whose constructor found no SDK; the test marks it bound and
// fills the entries it needs.
std::unique_ptr<GenericDevice> MakeUnboundDevice();

}  // namespace brx_test
