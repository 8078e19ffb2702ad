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
  return g_system.setDllDirectoryFails ? 0 : 1;
}

bool FakeIsFile(const wchar_t*) { return g_system.fileBeside; }

brx::platform::OsCalls FakeLoaderCalls() {
  brx::platform::OsCalls calls = brx::platform::SystemCalls();
  calls.loadLibraryEx = FakeLoad;
  calls.setDllDirectory = FakeSetDllDirectory;
  calls.isFile = FakeIsFile;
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
};

const std::wstring kDir = L"C:\\\x30c7\x30fc\x30bf\\";  // "C:\データ\"
const std::wstring kLongDir = L"C:\\" + std::wstring(600, L'a') + L"\\";
const std::wstring kSdk = L"Corvanta_SDK.dll";

class SdkLoading : public testing::TestWithParam<LoadCase> {};

TEST_P(SdkLoading, SafePlacesOnlyWithOrWithoutSearchFlags) {
  const LoadCase& c = GetParam();
  g_system = FakeSystem{c.refusesSearchFlags, c.setDllDirectoryFails, c.fileBeside, {}};
  uint32_t error = 12345;
  brx::platform::LibraryHandle library = brx::platform::LoadSdkLibraryWith(kFake, c.directory, "Corvanta_SDK.dll", &error);
  EXPECT_EQ(library != nullptr, c.loads);
  EXPECT_EQ(error, c.error);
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
        // Our own folder unknown: the safe default set only.
        LoadCase{"OwnFolderUnknown", false, false, true, L"", false, ERROR_MOD_NOT_FOUND,
                 {{L"load " + kSdk, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS}}}),
    [](const testing::TestParamInfo<LoadCase>& info) { return std::string(info.param.name); });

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
