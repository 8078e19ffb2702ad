// The selection dialog as a 64-bit host meets it through the bridge: the
// dialog comes from the helper process, owned by the host's active window. A second thread finds
// the dialog by its caption, checks its owner, picks a line and presses OK;
// the host then reads which amplifier was opened. Meanwhile a timer of the
// host's window calls the library from its handler, on the thread that waits
// in Init: the info calls are answered, Init, Start and Stop refused.
//
//   brx_bridge_dialog_test.exe WIN32_BIN WIN32_SIMSDK   (folders of the win32 tree)
//
// Run by tests/ui/run_ui_test.sh in a scratch working directory on a private
// X server; it lays out the bridge there.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "../../tests/ui/dialog_driver.h"
#include "BrevanixDLL.h"

using namespace brx_ui_test;

namespace {

int g_failures = 0;

void Check(bool ok, const char* what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
  if (!ok) ++g_failures;
}

std::string Directory(const std::string& path) { return path.substr(0, path.find_last_of("\\/") + 1); }

bool Copy(const std::string& from, const std::string& to) {
  if (CopyFileA(from.c_str(), to.c_str(), FALSE)) return true;
  std::printf("cannot copy %s to %s (%lu)\n", from.c_str(), to.c_str(), GetLastError());
  return false;
}

void BRX_CALL OnData(int32_t, int32_t, float*) {}

PFN_InitGenericDevice g_init = nullptr;
PFN_StartGenericDevice g_start = nullptr;
PFN_StopGenericDevice g_stop = nullptr;
PFN_GetDeviceInfo g_info = nullptr;
PFN_GetChannelInfo g_channel = nullptr;
bool g_inInit = false;
// What the timer's handler got while Init waited.
int g_ticksInInit = 0, g_infoAnswered = 0, g_controlRefused = 0, g_otherResults = 0;

void CALLBACK OnTimer(HWND, UINT, UINT_PTR, DWORD) {
  if (!g_inInit) return;
  ++g_ticksInInit;
  DeviceInfo device;
  ChannelInfo channel;
  (g_info(&device) == 1 ? g_infoAnswered : g_otherResults)++;
  (g_channel(0, &channel) == 1 ? g_infoAnswered : g_otherResults)++;
  uint32_t rate = 512;
  for (int32_t rc : {g_init(OnData, BRX_SEARCH_USB, 0), g_start(&rate), g_stop()})
    (rc == BRX_STATUS_FAILED ? g_controlRefused : g_otherResults)++;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::printf("usage: brx_bridge_dialog_test WIN32_BIN WIN32_SIMSDK\n");
    return 2;
  }
  char self[MAX_PATH];
  GetModuleFileNameA(nullptr, self, sizeof self);
  char cwd[MAX_PATH];
  GetCurrentDirectoryA(sizeof cwd, cwd);
  std::string app = std::string(cwd) + "\\app\\";
  CreateDirectoryA(app.c_str(), nullptr);
  CreateDirectoryA((app + "x86").c_str(), nullptr);
  std::string bin32 = std::string(argv[1]) + "\\", sim32 = std::string(argv[2]) + "\\";
  if (!Copy(Directory(self) + "BrevanixDLL.dll", app + "BrevanixDLL.dll") ||
      !Copy(bin32 + "brevanix_bridge32.exe", app + "brevanix_bridge32.exe") ||
      !Copy(bin32 + "BrevanixDLL.dll", app + "x86\\BrevanixDLL.dll") ||
      !Copy(sim32 + "Corvanta_SDK.dll", app + "x86\\Corvanta_SDK.dll"))
    return 2;
  // Two USB amplifiers: the dialog opens.
  std::ofstream("scenario.txt") << "device usb \"Telvar-10 MKII\"\ndevice usb \"Telvar-4\"\n";
  _putenv_s("TELVAR_SIM_SCENARIO", (std::string(cwd) + "\\scenario.txt").c_str());

  HMODULE library = LoadLibraryA((app + "BrevanixDLL.dll").c_str());
  if (library == nullptr) return 2;
  auto init = reinterpret_cast<PFN_InitGenericDevice>(reinterpret_cast<void*>(GetProcAddress(library, "InitGenericDevice")));
  auto info = reinterpret_cast<PFN_GetDeviceInfo>(reinterpret_cast<void*>(GetProcAddress(library, "GetDeviceInfo")));
  g_init = init;
  g_info = info;
  g_start = reinterpret_cast<PFN_StartGenericDevice>(reinterpret_cast<void*>(GetProcAddress(library, "StartGenericDevice")));
  g_stop = reinterpret_cast<PFN_StopGenericDevice>(reinterpret_cast<void*>(GetProcAddress(library, "StopGenericDevice")));
  g_channel = reinterpret_cast<PFN_GetChannelInfo>(reinterpret_cast<void*>(GetProcAddress(library, "GetChannelInfo")));

  // The host's own window, active on this thread.
  HWND host = CreateWindowExA(0, "STATIC", "64-bit host", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 50, 50, 400, 300, nullptr,
                              nullptr, nullptr, nullptr);
  SetForegroundWindow(host);
  SetActiveWindow(host);
  MSG message;
  while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);

  std::printf("host window %p, active %p, foreground %p\n", static_cast<void*>(host),
              static_cast<void*>(GetActiveWindow()), static_cast<void*>(GetForegroundWindow()));
  Seen seen;
  HWND owner = nullptr;
  DWORD dialogProcess = 0;
  std::string chosen;
  std::thread driver = Drive(
      seen,
      [&](HWND dialog) {
        owner = GetWindow(dialog, GW_OWNER);
        GetWindowThreadProcessId(dialog, &dialogProcess);
        HWND list = GetDlgItem(dialog, kListBoxId);
        SendMessageA(list, LB_SETCURSEL, 1, 0);
        // Wide: the text crosses from another process.
        wchar_t line[256] = {};
        SendMessageW(list, LB_GETTEXT, 1, reinterpret_cast<LPARAM>(line));
        for (wchar_t c : std::wstring(line)) chosen.push_back(static_cast<char>(c));
        // Time for the host's timer to run a few times while the dialog is up.
        Sleep(600);
        PressOk(dialog);
      },
      true);
  SetTimer(host, 1, 50, OnTimer);
  g_inInit = true;
  int32_t rc = init(OnData, BRX_SEARCH_USB, 0);
  g_inInit = false;
  KillTimer(host, 1);
  driver.join();

  Check(seen.found, "the selection dialog opened");
  Check(rc == BRX_STATUS_OK, "InitGenericDevice returned 0 after OK");
  Check(dialogProcess != 0 && dialogProcess != GetCurrentProcessId(), "the dialog belongs to the helper process");
  Check(owner == host, "the dialog is owned by the host's active window");
  Check(seen.lines.size() == 2, "the dialog lists both amplifiers");
  DeviceInfo device{};
  info(&device);
  std::printf("chosen line: %s; opened: %.40s %.40s\n", chosen.c_str(), device.name, device.serialNumber);
  Check(!chosen.empty() && chosen.find(device.serialNumber) != std::string::npos,
        "the amplifier opened is the one picked");
  std::printf("timer while Init waited: %d ticks, %d info answers, %d refusals, %d other results\n", g_ticksInInit,
              g_infoAnswered, g_controlRefused, g_otherResults);
  Check(g_ticksInInit > 0, "the host's timer ran while Init waited for the dialog");
  Check(g_infoAnswered == 2 * g_ticksInInit && g_controlRefused == 3 * g_ticksInInit && g_otherResults == 0,
        "from the handler the info calls were answered, Init, Start and Stop refused with -1");
  DestroyWindow(host);
  FreeLibrary(library);
  std::ifstream logFile("LogFile_Bridge.txt");
  std::string log((std::istreambuf_iterator<char>(logFile)), std::istreambuf_iterator<char>());
  Check(log.find("Bridge::Init\t - Called on a thread that is already inside a call of the library") !=
            std::string::npos,
        "the refusal is logged with its reason");
  std::printf("%d failed\n", g_failures);
  return g_failures == 0 ? 0 : 1;
}
