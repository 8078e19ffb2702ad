// Loading the SDK on Windows with a fake loader: where it is looked for, with
// which flags, and what happens on a system that refuses the search flags.
#if defined(_WIN32)
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "platform/platform.h"

namespace {

struct Call {
  std::wstring what;  // "load NAME" or "dlldir TEXT"
  uint32_t flags;
};

struct FakeSystem {
  bool refusesSearchFlags = false;
  bool setDllDirectoryFails = false;
  bool fileBeside = true;
  std::vector<Call> calls;
  std::wstring dllDirectory;  // as the host set it
} g_system;

int g_library;
constexpr uint32_t kSearchFlags = LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;

brx::platform::LibraryHandle FakeLoad(const wchar_t* name, uint32_t flags, uint32_t* error) {
  g_system.calls.push_back({std::wstring(L"load ") + name, flags});
  if (g_system.refusesSearchFlags && (flags & (kSearchFlags | LOAD_LIBRARY_SEARCH_SYSTEM32 |
                                               LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_USER_DIRS))) {
    *error = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  // Only a full path finds the file here; a bare name finds nothing.
  if (std::wstring(name).find(L'\\') == std::wstring::npos) {
    *error = ERROR_MOD_NOT_FOUND;
    return nullptr;
  }
  *error = 0;
  return &g_library;
}

int FakeSetDllDirectory(const wchar_t* directory) {
  g_system.calls.push_back({std::wstring(L"dlldir ") + directory, 0});
  if (g_system.setDllDirectoryFails) return 0;
  g_system.dllDirectory = directory;
  return 1;
}

std::wstring FakeGetDllDirectory() { return g_system.dllDirectory; }

bool FakeIsFile(const wchar_t*) { return g_system.fileBeside; }

brx::platform::OsCalls FakeLoaderCalls() {
  brx::platform::OsCalls calls = brx::platform::SystemCalls();
  calls.loadLibraryEx = FakeLoad;
  calls.setDllDirectory = FakeSetDllDirectory;
  calls.isFile = FakeIsFile;
  calls.getDllDirectory = FakeGetDllDirectory;
  return calls;
}
const brx::platform::OsCalls kFake = FakeLoaderCalls();

struct LoadCase {
  const char* name;
  bool refusesSearchFlags, setDllDirectoryFails, fileBeside;
  std::wstring directory;
  bool loads;
  uint32_t error;
  std::vector<Call> calls;
  std::wstring hostDllDirectory = L"";  // before the load, and again after it
};

const std::wstring kDir = L"C:\\\x30c7\x30fc\x30bf\\";  // "C:\データ\"
const std::wstring kLongDir = L"C:\\" + std::wstring(600, L'a') + L"\\";
const std::wstring kSdk = L"Corvanta_SDK.dll";

class SdkLoading : public testing::TestWithParam<LoadCase> {};

TEST_P(SdkLoading, SafePlacesOnlyWithOrWithoutSearchFlags) {
  const LoadCase& c = GetParam();
  g_system = FakeSystem{c.refusesSearchFlags, c.setDllDirectoryFails, c.fileBeside, {}, c.hostDllDirectory};
  uint32_t error = 12345;
  brx::platform::LibraryHandle library = brx::platform::LoadSdkLibraryWith(kFake, c.directory, "Corvanta_SDK.dll", &error);
  EXPECT_EQ(library != nullptr, c.loads);
  EXPECT_EQ(error, c.error);
  // A folder the host set is its folder again afterwards.
  if (!c.hostDllDirectory.empty()) {
    EXPECT_EQ(g_system.dllDirectory, c.hostDllDirectory);
  }
  ASSERT_EQ(g_system.calls.size(), c.calls.size());
  for (size_t i = 0; i < c.calls.size(); ++i) {
    EXPECT_EQ(g_system.calls[i].what, c.calls[i].what) << i;
    EXPECT_EQ(g_system.calls[i].flags, c.calls[i].flags) << i;
  }
  // Never a bare name without the flags that keep the current directory out.
  for (const Call& call : g_system.calls) {
    if (call.what == L"load " + kSdk) {
      EXPECT_EQ(call.flags, static_cast<uint32_t>(LOAD_LIBRARY_SEARCH_DEFAULT_DIRS));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SdkLoading,
    testing::Values(
        LoadCase{"BesideWithFlags", false, false, true, kDir, true, 0,
                 {{L"load " + kDir + kSdk, kSearchFlags}}},
        LoadCase{"NotBesideWithFlags", false, false, false, kDir, false, ERROR_MOD_NOT_FOUND,
                 {{L"load " + kSdk, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS}}},
        LoadCase{"LongFolderByLongPathForm", false, false, true, kLongDir, true, 0,
                 {{L"load \\\\?\\" + kLongDir + kSdk, kSearchFlags}}},
        // Windows 7 without the update: the full path again, after taking the
        // current directory out of the search.
        LoadCase{"BesideFlagsRefused", true, false, true, kDir, true, 0,
                 {{L"load " + kDir + kSdk, kSearchFlags},
                  {L"dlldir ", 0},
                  {L"load " + kDir + kSdk, LOAD_WITH_ALTERED_SEARCH_PATH}}},
        LoadCase{"NotBesideFlagsRefused", true, false, false, kDir, false, ERROR_MOD_NOT_FOUND,
                 {{L"load " + kSdk, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS}}},
        LoadCase{"FlagsRefusedAndDirectoryNotRemoved", true, true, true, kDir, false, ERROR_INVALID_PARAMETER,
                 {{L"load " + kDir + kSdk, kSearchFlags}, {L"dlldir ", 0}}},
        // The host's own DLL directory is back once the SDK is loaded.
        LoadCase{"FlagsRefusedHostDirectoryKept", true, false, true, kDir, true, 0,
                 {{L"load " + kDir + kSdk, kSearchFlags},
                  {L"dlldir ", 0},
                  {L"load " + kDir + kSdk, LOAD_WITH_ALTERED_SEARCH_PATH},
                  {L"dlldir C:\\host\\plugins", 0}},
                 L"C:\\host\\plugins"},
        LoadCase{"FlagsRefusedDirectoryNotRemovedHostDirectoryUntouched", true, true, true, kDir, false,
                 ERROR_INVALID_PARAMETER, {{L"load " + kDir + kSdk, kSearchFlags}, {L"dlldir ", 0}},
                 L"C:\\host\\plugins"},
        // Our own folder unknown: the safe default set only.
        LoadCase{"OwnFolderUnknown", false, false, true, L"", false, ERROR_MOD_NOT_FOUND,
                 {{L"load " + kSdk, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS}}}),
    [](const testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

// The same fallback with the system's own DLL directory calls: the SDK is
// loaded with the directory emptied, and the host's comes back after.
std::wstring g_directoryDuringLoad;
brx::platform::LibraryHandle RefusingFlagsLoad(const wchar_t* name, uint32_t flags, uint32_t* error) {
  if (flags != LOAD_WITH_ALTERED_SEARCH_PATH) {
    *error = ERROR_INVALID_PARAMETER;
    return nullptr;
  }
  g_directoryDuringLoad = brx::platform::SystemCalls().getDllDirectory();
  return FakeLoad(name, flags, error);
}

TEST(SdkLoadingFallback, SystemDllDirectoryIsTheHostsAgainAfterTheLoad) {
  wchar_t temp[MAX_PATH];
  ASSERT_NE(GetTempPathW(MAX_PATH, temp), 0u);
  const std::wstring hostDirectory = std::wstring(temp) + L"brx \x30c7\x30fc\x30bf";
  CreateDirectoryW(hostDirectory.c_str(), nullptr);
  ASSERT_TRUE(SetDllDirectoryW(hostDirectory.c_str()));
  brx::platform::OsCalls calls = brx::platform::SystemCalls();
  calls.loadLibraryEx = RefusingFlagsLoad;
  calls.isFile = FakeIsFile;
  g_system = FakeSystem{};
  g_directoryDuringLoad = L"not called";
  uint32_t error = 12345;
  brx::platform::LibraryHandle library = brx::platform::LoadSdkLibraryWith(calls, kDir, "Corvanta_SDK.dll", &error);
  const std::wstring after = calls.getDllDirectory();
  SetDllDirectoryW(nullptr);
  RemoveDirectoryW(hostDirectory.c_str());
  EXPECT_NE(library, nullptr);
  EXPECT_EQ(error, 0u);
  EXPECT_EQ(g_directoryDuringLoad, L"");
  EXPECT_EQ(after, hostDirectory);
}

TEST(LongPathForm, PrefixOnlyFromMaxPathOn) {
  const std::wstring shortPath = L"C:\\a\\b.txt";
  const std::wstring longPath = L"C:\\" + std::wstring(300, L'x');
  const std::wstring share = L"\\\\server\\share\\" + std::wstring(300, L'y');
  EXPECT_EQ(brx::platform::LongPathForm(shortPath), shortPath);
  EXPECT_EQ(brx::platform::LongPathForm(longPath), L"\\\\?\\" + longPath);
  EXPECT_EQ(brx::platform::LongPathForm(share), L"\\\\?\\UNC\\server\\share\\" + std::wstring(300, L'y'));
  EXPECT_EQ(brx::platform::LongPathForm(L"\\\\?\\" + longPath), L"\\\\?\\" + longPath);
}

}  // namespace
#endif
