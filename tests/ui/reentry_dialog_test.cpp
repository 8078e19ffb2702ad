// A host window with a timer, as a recording program's status bar has: its
// handler calls the library while the selection dialog's modal loop, run by
// InitGenericDevice on the same thread, dispatches the host's messages. The
// handler's info calls are answered, its control calls refused with -1, and
// Init returns once the dialog is closed.
//
// Run by run_ui_test.sh in a scratch working directory (the log lands there).
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "BrevanixDLL.h"
#include "dialog_driver.h"
#include "log_lines.h"

using namespace brx_ui_test;

namespace {

constexpr const char* kScenario =
    "device usb \"Telvar-10 MKII\"\n"
    "device usb \"Telvar-4\"\n"
    "  serial 934000101\n";
constexpr const char* kNestedRefusal = "Called on a thread that is already inside a call of the library";

PFN_InitGenericDevice g_init;
PFN_StartGenericDevice g_start;
PFN_StopGenericDevice g_stop;
PFN_GetDeviceInfo g_deviceInfo;

void BRX_CALL OnData(int32_t, int32_t, float*) {}

// What the timer's handler saw; written on the host's (this) thread only.
struct Handler {
  std::atomic<bool> dialogOpen{false};
  std::atomic<int> ticksInDialog{0};
  int answered = 0, unanswered = 0;
  std::string name;
  int32_t init = 99, start = 99, stop = 99;
} g_handler;

LRESULT CALLBACK HostWindow(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_TIMER && g_handler.dialogOpen) {
    DeviceInfo r{};
    if (g_deviceInfo(&r) == 1) {
      ++g_handler.answered;
      g_handler.name = r.name;
    } else {
      ++g_handler.unanswered;
    }
    if (g_handler.ticksInDialog == 0) {
      g_handler.init = g_init(OnData, 0, 0);
      uint32_t rate = 500;
      g_handler.start = g_start(&rate);
      g_handler.stop = g_stop();
    }
    ++g_handler.ticksInDialog;
    return 0;
  }
  return DefWindowProcA(window, message, wParam, lParam);
}

std::string LibraryPath() {
  char exe[MAX_PATH];
  DWORD n = GetModuleFileNameA(nullptr, exe, sizeof exe);
  std::string dir(exe, n);
  return dir.substr(0, dir.find_last_of("\\/") + 1) + "..\\ui-app\\BrevanixDLL.dll";
}

TEST(ReentryDuringDialog, TimerHandlerIsAnsweredOrRefusedAndInitReturns) {
  std::ofstream("scenario.txt") << kScenario;
  _putenv_s("TELVAR_SIM_SCENARIO", "scenario.txt");
  HMODULE library = LoadLibraryA(LibraryPath().c_str());
  ASSERT_NE(library, nullptr) << LibraryPath();
  auto symbol = [&](const char* name) { return reinterpret_cast<void*>(GetProcAddress(library, name)); };
  g_init = reinterpret_cast<PFN_InitGenericDevice>(symbol("InitGenericDevice"));
  g_start = reinterpret_cast<PFN_StartGenericDevice>(symbol("StartGenericDevice"));
  g_stop = reinterpret_cast<PFN_StopGenericDevice>(symbol("StopGenericDevice"));
  g_deviceInfo = reinterpret_cast<PFN_GetDeviceInfo>(symbol("GetDeviceInfo"));
  ASSERT_TRUE(g_init && g_start && g_stop && g_deviceInfo);

  // The Telvar-4 alone first (no dialog): the records the handler reads later.
  ASSERT_EQ(g_init(OnData, 2, 934000101), 0);

  WNDCLASSA cls{};
  cls.lpfnWndProc = HostWindow;
  cls.hInstance = GetModuleHandleA(nullptr);
  cls.lpszClassName = "BrxReentryHost";
  ASSERT_NE(RegisterClassA(&cls), 0);
  HWND window = CreateWindowA(cls.lpszClassName, "host", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr, nullptr,
                              cls.hInstance, nullptr);
  ASSERT_NE(window, nullptr);
  ASSERT_NE(SetTimer(window, 1, 30, nullptr), 0u);

  // A deadlock here would never return: end the process with a message
  // instead of hanging the run.
  std::atomic<bool> returned{false};
  std::thread watchdog([&] {
    for (int i = 0; i < 600 && !returned; ++i) Sleep(100);
    if (!returned) {
      std::fprintf(stderr, "InitGenericDevice did not return while a timer handler called in\n");
      std::fflush(stderr);
      ExitProcess(1);
    }
  });
  Seen seen;
  std::thread driver = Drive(seen, [](HWND dialog) {
    g_handler.dialogOpen = true;
    for (int i = 0; i < 400 && g_handler.ticksInDialog < 3; ++i) Sleep(25);
    PressOk(dialog);
  });
  const int32_t result = g_init(OnData, 0, 0);
  returned = true;
  g_handler.dialogOpen = false;
  driver.join();
  watchdog.join();
  KillTimer(window, 1);
  DestroyWindow(window);

  ASSERT_TRUE(seen.found);
  EXPECT_EQ(result, 0);
  EXPECT_GE(g_handler.ticksInDialog.load(), 3);
  EXPECT_EQ(g_handler.unanswered, 0);
  EXPECT_EQ(g_handler.answered, g_handler.ticksInDialog.load());
  EXPECT_EQ(g_handler.name, "Telvar-4");  // the records as they stood
  EXPECT_EQ(g_handler.init, -1);
  EXPECT_EQ(g_handler.start, -1);
  EXPECT_EQ(g_handler.stop, -1);
  std::vector<brx_test::LogEntry> log = brx_test::ReadLog();
  for (const char* op : {"GenericDevice::Init", "GenericDevice::Start", "GenericDevice::Stop"}) {
    bool refused = false;
    for (const std::string& m : brx_test::Messages(log, op)) refused = refused || m.rfind(kNestedRefusal, 0) == 0;
    EXPECT_TRUE(refused) << op;
  }
  // The thread is an ordinary caller again.
  uint32_t rate = 500;
  EXPECT_EQ(g_start(&rate), 0);
  EXPECT_EQ(g_stop(), 0);
  FreeLibrary(library);
}

}  // namespace
