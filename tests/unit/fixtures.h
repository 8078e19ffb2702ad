// Shared helpers for the unit tests: a scratch working directory (the log goes
// to the current directory; log_lines.h reads it back), and a GenericDevice
// bound to no library, whose fp entries a test fills with fakes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "device/GenericDevice.h"
#include "log_lines.h"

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

// The system's calls, but the SDK library is found nowhere.
brx::platform::OsCalls MissingSdkCalls();

// A GenericDevice whose constructor found no SDK; the test marks it bound and
// fills the entries it needs.
std::unique_ptr<GenericDevice> MakeUnboundDevice();

}  // namespace brx_test
