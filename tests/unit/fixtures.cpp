/*
 * Gives a test its own working directory and a device whose SDK library cannot be loaded, by
 * replacing two of the system's calls and keeping the others.
 */
#include "fixtures.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <random>

namespace fs = std::filesystem;

namespace brx_test {

ScratchDirectory::ScratchDirectory() {
  previous_ = fs::current_path().string();
  std::random_device rd;
  for (;;) {
    fs::path candidate = fs::temp_directory_path() / ("brx-unit-" + std::to_string(rd()));
    std::error_code ec;
    // False when the name already exists, so a directory left by another run is not reused and a
    // new number is drawn.
    if (fs::create_directory(candidate, ec)) {
      path_ = candidate.string();
      break;
    }
  }
  fs::current_path(path_);
}

ScratchDirectory::~ScratchDirectory() {
  std::error_code ec;
  // The directory is left before it is deleted, since some systems refuse to remove a current
  // directory.
  fs::current_path(previous_, ec);
  fs::remove_all(path_, ec);
}

namespace {
brx::platform::LibraryHandle LoadNothing(const char*, uint32_t* error) {
  *error = 126;
  return nullptr;
}
void* FindNothing(brx::platform::LibraryHandle, const char*) { return nullptr; }
}  // namespace

brx::platform::OsCalls MissingSdkCalls() {
  brx::platform::OsCalls calls = brx::platform::SystemCalls();
  calls.loadSdkLibrary = LoadNothing;
  calls.findSymbol = FindNothing;
  return calls;
}

std::unique_ptr<GenericDevice> MakeUnboundDevice() { return std::make_unique<GenericDevice>(MissingSdkCalls()); }

}  // namespace brx_test
