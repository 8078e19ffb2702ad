// brevanix_bridge32.exe: the 32-bit process in which a 64-bit host's calls
// reach the 32-bit library (and through it the maker's 32-bit SDK).
//
//   brevanix_bridge32.exe MAPPING REQUEST REPLY DATA HOST
//
// Started by the 64-bit DLL, suspended, in the host's working directory, so
// that the library's LogFile_Dbg.txt lands where the host expects it; before
// it runs, the DLL puts it into a job that ends it with the host and
// duplicates into it the bridge's mapping, its three events and a handle of
// the host process, whose values are the arguments. It loads the library from
// the x86 folder beside itself by full path, says hello, and then serves one
// request at a time. The library's data callback writes each frame into the
// ring. It ends when asked to, and within a second of the host's end.
#include <windows.h>

#include <atomic>
#include <cwchar>
#include <string>

#include "channel.h"

namespace brx::bridge {
namespace {

struct Library {
  HMODULE module = nullptr;
  PFN_InitGenericDevice init = nullptr;
  PFN_StartGenericDevice start = nullptr;
  PFN_StopGenericDevice stop = nullptr;
  PFN_GetInterfaceVersion version = nullptr;
  PFN_GetDeviceInfo deviceInfo = nullptr;
  PFN_GetChannelInfo channelInfo = nullptr;
};

SharedBlock* g_shared = nullptr;
HANDLE g_dataEvent = nullptr;
RingWriter* g_writer = nullptr;
Library g_library;
// Held around every call into the library, so that the host's end and a
// request being served do not call it at the same time.
CRITICAL_SECTION g_callLock;
bool g_acquiring = false;  // under g_callLock

// The library's worker thread: one frame, into the ring.
void BRX_CALL OnFrame(int32_t frameCount, int32_t channelCount, float* values) {
  (void)frameCount;  // always 1
  if (g_writer->Write(channelCount, values, MonotonicUs()) == RingWriter::Push::kStoredWake) SetEvent(g_dataEvent);
}

std::wstring HelperDirectory() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return L"";
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(path.size() * 2);
  }
  size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? L"" : path.substr(0, slash + 1);
}

DWORD LoadLibraryBeside(Library* lib) {
  std::wstring path = HelperDirectory() + kLibraryFolder + L"\\BrevanixDLL.dll";
  // By full path; the library finds the SDK beside itself on its own.
  lib->module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
  if (lib->module == nullptr) return GetLastError();
  auto find = [&](const char* name) { return reinterpret_cast<void*>(GetProcAddress(lib->module, name)); };
  lib->init = reinterpret_cast<PFN_InitGenericDevice>(find("InitGenericDevice"));
  lib->start = reinterpret_cast<PFN_StartGenericDevice>(find("StartGenericDevice"));
  lib->stop = reinterpret_cast<PFN_StopGenericDevice>(find("StopGenericDevice"));
  lib->version = reinterpret_cast<PFN_GetInterfaceVersion>(find("GetInterfaceVersion"));
  lib->deviceInfo = reinterpret_cast<PFN_GetDeviceInfo>(find("GetDeviceInfo"));
  lib->channelInfo = reinterpret_cast<PFN_GetChannelInfo>(find("GetChannelInfo"));
  if (!lib->init || !lib->start || !lib->stop || !lib->version || !lib->deviceInfo || !lib->channelInfo)
    return ERROR_PROC_NOT_FOUND;
  return 0;
}

// The selection dialog of the library has no owner of its own; in the helper
// it is given the host's window, so that it stays in front of the host and
// the host's window waits for it.
HWND g_owner = nullptr;
HHOOK g_hook = nullptr;

LRESULT CALLBACK OwnDialogs(int code, WPARAM wParam, LPARAM lParam) {
  if (code == HCBT_CREATEWND) {
    HWND window = reinterpret_cast<HWND>(wParam);
    CREATESTRUCTW* create = reinterpret_cast<CBT_CREATEWNDW*>(lParam)->lpcs;
    // A window of its own during Init is the selection dialog: from now on
    // the 64-bit side waits for the user, not for its deadline.
    if ((create->style & WS_CHILD) == 0)
      std::atomic_ref<uint32_t>(g_shared->control.dialogUp).store(1, std::memory_order_release);
    if (g_owner != nullptr && create->hwndParent == nullptr && (create->style & WS_CHILD) == 0) {
      create->hwndParent = g_owner;
      // Not every system takes the owner from the changed record.
      SetWindowLongPtrW(window, GWLP_HWNDPARENT, reinterpret_cast<LONG_PTR>(g_owner));
    }
  }
  return CallNextHookEx(g_hook, code, wParam, lParam);
}

int32_t Init(const Request& request) {
  HWND owner = reinterpret_cast<HWND>(static_cast<uintptr_t>(request.ownerWindow));
  g_owner = IsWindow(owner) ? owner : nullptr;
  g_hook = SetWindowsHookExW(WH_CBT, OwnDialogs, nullptr, GetCurrentThreadId());
  int32_t status = g_library.init((request.flags & kFlagCallback) ? OnFrame : nullptr, request.searchMode,
                                  request.serialFilter);
  if (g_hook) UnhookWindowsHookEx(g_hook);
  g_hook = nullptr;
  g_owner = nullptr;
  std::atomic_ref<uint32_t>(g_shared->control.dialogUp).store(0, std::memory_order_release);
  return status;
}

void Serve(const Request& request, Reply* reply) {
  reply->rate = request.rate;
  switch (request.op) {
    case kOpInit:
      reply->status = Init(request);
      break;
    case kOpDeviceInfo:
      reply->status = g_library.deviceInfo(&reply->device);
      break;
    case kOpChannelInfo:
      reply->status = g_library.channelInfo(request.index, &reply->channel);
      break;
    case kOpStart: {
      // A fresh count of refused frames for each acquisition.
      g_writer->ResetDropped();
      g_writer->SetAcquisition(request.acquisition);
      uint32_t rate = request.rate;
      reply->status = g_library.start((request.flags & kFlagNullRate) ? nullptr : &rate);
      reply->rate = rate;
      if (reply->status == 0) g_acquiring = true;
      break;
    }
    case kOpStop:
      reply->status = g_library.stop();
      g_acquiring = false;
      break;
    default:
      reply->status = -1;
      break;
  }
}

// Leaves an acquisition the way a host would before it goes.
void StopIfAcquiring() {
  if (g_acquiring) g_library.stop();
  g_acquiring = false;
}

DWORD WINAPI WatchHost(void* host) {
  WaitForSingleObject(static_cast<HANDLE>(host), INFINITE);
  // Stop the amplifier if no request is being served; a call that hangs in
  // the library must not keep us alive, so the wait for it is short.
  for (int i = 0; i < 50; ++i) {
    if (TryEnterCriticalSection(&g_callLock)) {
      StopIfAcquiring();
      break;
    }
    Sleep(10);
  }
  TerminateProcess(GetCurrentProcess(), kExitHostEnded);
  return 0;
}

int Run(int argc, wchar_t** argv) {
  // We run in the host's working directory: nothing is loaded from there.
  SetDllDirectoryW(L"");
  uint32_t values[5];
  if (argc != 6) return kExitUsage;
  for (int i = 0; i < 5; ++i)
    if (!ParseHandleValue(argv[i + 1], &values[i])) return kExitUsage;
  auto handle = [&](int i) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(values[i])); };
  HANDLE mapping = handle(0);
  HANDLE requestEvent = handle(1);
  HANDLE replyEvent = handle(2);
  g_dataEvent = handle(3);
  HANDLE host = handle(4);
  void* view = MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(SharedBlock));
  MEMORY_BASIC_INFORMATION region;
  if (view == nullptr || VirtualQuery(view, &region, sizeof region) == 0 || region.RegionSize < sizeof(SharedBlock))
    return kExitChannel;
  g_shared = static_cast<SharedBlock*>(view);
  RingWriter writer(g_shared->ring);
  g_writer = &writer;
  InitializeCriticalSection(&g_callLock);
  HANDLE watcher = CreateThread(nullptr, 0, WatchHost, host, 0, nullptr);
  if (watcher == nullptr) return kExitChannel;

  ControlBlock& control = g_shared->control;
  DWORD loadError = LoadLibraryBeside(&g_library);
  control.hello.version = kChannelVersion;
  control.hello.helperPid = GetCurrentProcessId();
  control.hello.loadError = loadError;
  control.hello.interfaceVersion = loadError == 0 ? static_cast<uint32_t>(g_library.version()) : 0;
  control.hello.magic = kChannelMagic;
  SetEvent(replyEvent);
  if (loadError != 0) return kExitLibrary;

  for (;;) {
    if (WaitForSingleObject(requestEvent, INFINITE) != WAIT_OBJECT_0) break;
    // A copy, checked before use: the block is shared memory.
    Request request = control.request;
    if (request.op == kOpQuit) break;
    Reply reply{};
    reply.sequence = request.sequence;
    reply.op = request.op;
    EnterCriticalSection(&g_callLock);
    Serve(request, &reply);
    LeaveCriticalSection(&g_callLock);
    control.reply = reply;
    SetEvent(replyEvent);
  }
  EnterCriticalSection(&g_callLock);
  StopIfAcquiring();
  LeaveCriticalSection(&g_callLock);
  return kExitDone;
}

}  // namespace
}  // namespace brx::bridge

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return brx::bridge::kExitUsage;
  // ExitProcess rather than a return: the library's worker may still exist
  // when the host ended without a stop.
  ExitProcess(static_cast<UINT>(brx::bridge::Run(argc, argv)));
}
