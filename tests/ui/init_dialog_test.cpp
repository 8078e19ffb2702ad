// The selection dialog as a host meets it: the real BrevanixDLL.dll, loaded
// with LoadLibrary beside the simulated SDK, runs it from InitGenericDevice
// when discovery finds several amplifiers. A second thread reads the window
// and answers it; the host then reads which amplifier was opened.
//
// Run by run_ui_test.sh in a scratch working directory (the log lands there).
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dialog_driver.h"
#include "log_lines.h"

using namespace brx_ui_test;

namespace {

struct DeviceInfoRecord {
  char name[40], serialNumber[40], description[40], connection[40];
  int32_t frontEndType;
  uint32_t channelCount, reserved;
};
typedef void(__cdecl* Callback)(int32_t, int32_t, float*);
typedef int32_t(__cdecl* InitFn)(Callback, int32_t, int64_t);
typedef uint8_t(__cdecl* DeviceInfoFn)(DeviceInfoRecord*);

// Two USB amplifiers whose lines sort opposite to the discovery order, and
// one Bluetooth amplifier.
constexpr const char* kScenario =
    "device usb \"Telvar-10 MKII\"\n"
    "string \"Zeta-10 MKII long 0938000101\"\n"
    "device usb \"Telvar-4\"\n"
    "string \"Alpha-4 0934000101\"\n"
    "device bluetooth \"Kelsyn\"\n";

std::string LibraryPath() {
  char exe[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, exe, sizeof exe);
  std::string dir(exe, n);
  dir = dir.substr(0, dir.find_last_of("\\/") + 1);
  return dir + "..\\ui-app\\BrevanixDLL.dll";
}

bool Logged(const std::string& message) {
  for (const std::string& m : brx_test::Messages(brx_test::ReadLog(), "GenericDevice::Init"))
    if (m == message) return true;
  return false;
}

class InitDialog : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::ofstream("scenario.txt") << kScenario;
    _putenv_s("TELVAR_SIM_SCENARIO", "scenario.txt");
    library_ = LoadLibraryA(LibraryPath().c_str());
    if (library_ == nullptr) return;
    init_ = reinterpret_cast<InitFn>(reinterpret_cast<void*>(GetProcAddress(library_, "InitGenericDevice")));
    deviceInfo_ = reinterpret_cast<DeviceInfoFn>(reinterpret_cast<void*>(GetProcAddress(library_, "GetDeviceInfo")));
  }
  static void TearDownTestSuite() {
    if (library_ != nullptr) FreeLibrary(library_);
  }
  void SetUp() override { ASSERT_TRUE(init_ && deviceInfo_) << "cannot load " << LibraryPath(); }

  // InitGenericDevice on this thread, with the driver answering the dialog.
  static int32_t Init(int32_t mode, Seen& seen, std::function<void(HWND)> act, bool screenshot = false) {
    std::thread driver = Drive(seen, std::move(act), screenshot);
    int32_t result = init_(nullptr, mode, 0);
    driver.join();
    return result;
  }
  static DeviceInfoRecord Opened() {
    DeviceInfoRecord r{};
    deviceInfo_(&r);
    return r;
  }

  static HMODULE library_;
  static InitFn init_;
  static DeviceInfoFn deviceInfo_;
};

HMODULE InitDialog::library_ = nullptr;
InitFn InitDialog::init_ = nullptr;
DeviceInfoFn InitDialog::deviceInfo_ = nullptr;

// One library load, three initialisations in a row: the selected position
// carries over from one to the next, as it does for a host.
TEST_F(InitDialog, EscapeOpensTheHeadThenTheConfirmedLineDecides) {
  // First run after loading: Escape leaves position 0, the head of the list.
  Seen first;
  ASSERT_EQ(Init(0, first, PressEscape, true), 0);
  ASSERT_TRUE(first.found);
  EXPECT_EQ(first.lines,
            (std::vector<std::string>{"Alpha-4 0934000  0934000101  (USB)", "Zeta-10 MKII lo  0938000101  (USB)"}));
  EXPECT_EQ(first.itemData, (std::vector<LRESULT>{1, 0}));
  EXPECT_EQ(first.selectedAtStart, 0);
  EXPECT_STREQ(Opened().serialNumber, "938000101");
  EXPECT_STREQ(Opened().name, "Telvar-10 MKII");
  EXPECT_TRUE(Logged("User selected device number 0"));

  // Confirming the first line, which stands for the second entry, opens it.
  Seen second;
  ASSERT_EQ(Init(0, second, PressOk), 0);
  ASSERT_TRUE(second.found);
  EXPECT_STREQ(Opened().serialNumber, "934000101");
  EXPECT_STREQ(Opened().name, "Telvar-4");
  EXPECT_TRUE(Logged("User selected device number 1"));

  // Bluetooth appends to the list of the last search: three lines; choosing
  // the Bluetooth one opens it over Bluetooth.
  Seen third;
  ASSERT_EQ(Init(1, third,
                 [](HWND dialog) {
                   HWND list = GetDlgItem(dialog, kListBoxId);
                   LRESULT line =
                       SendMessageA(list, LB_FINDSTRING, static_cast<WPARAM>(-1), reinterpret_cast<LPARAM>("Kelsyn"));
                   SendMessageA(list, LB_SETCURSEL, static_cast<WPARAM>(line), 0);
                   PressOk(dialog);
                 }),
            0);
  ASSERT_TRUE(third.found);
  EXPECT_EQ(third.lines,
            (std::vector<std::string>{"Alpha-4 0934000  0934000101  (USB)", "Kelsyn 03930001  0393000101  (Bluetooth)",
                                      "Zeta-10 MKII lo  0938000101  (USB)"}));
  EXPECT_EQ(third.itemData, (std::vector<LRESULT>{1, 2, 0}));
  EXPECT_STREQ(Opened().name, "Kelsyn");
  EXPECT_STREQ(Opened().connection, "Bluetooth");
  EXPECT_TRUE(Logged("User selected device number 2"));
  EXPECT_TRUE(Logged("Execute Init Library for Bluetooth"));
}

}  // namespace
