#include "bridge64.h"

#include <bcrypt.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/platform.h"

namespace brx::bridge {

namespace {

constexpr const char* kLogLoad = "Bridge::Bridge";
constexpr const char* kLogHelper = "Bridge::Helper";
constexpr const char* kLogInit = "Bridge::Init";
constexpr const char* kLogStart = "Bridge::Start";
constexpr const char* kLogStop = "Bridge::Stop";
constexpr const char* kLogInfo = "Bridge::GetInfo";
constexpr const char* kLogDelivery = "Bridge::Delivery";
// A cold start of the 32-bit side can take a while; a helper that has not
// answered by then is taken as failed and ended.
constexpr DWORD kHelloTimeoutMs = 30000;
constexpr DWORD kQuitWaitMs = 2000;

std::wstring Directory(const std::wstring& path) {
  size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? L"" : path.substr(0, slash + 1);
}

std::wstring ModulePath(HMODULE module) {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return L"";
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

std::string Narrow(const std::wstring& text) {
  int n = WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return "";
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<size_t>(n - 1));
  return out;
}

std::wstring CurrentDirectoryW() {
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return L"";
  std::wstring dir(n, L'\0');
  n = GetCurrentDirectoryW(n, dir.data());
  dir.resize(n);
  return dir;
}

// 128 bits from the system's generator, as 32 hex digits.
bool RandomToken(std::wstring* token) {
  unsigned char bytes[16];
  if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
  static const wchar_t kHex[] = L"0123456789abcdef";
  token->clear();
  for (unsigned char b : bytes) {
    token->push_back(kHex[b >> 4]);
    token->push_back(kHex[b & 15]);
  }
  return true;
}

// Ours, or nothing: an object of that name that existed already was not made
// for us.
HANDLE Fresh(HANDLE handle) {
  if (handle != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(handle);
    return nullptr;
  }
  return handle;
}

void CloseAndClear(HANDLE* handle) {
  if (*handle != nullptr) CloseHandle(*handle);
  *handle = nullptr;
}

// The window the selection dialog should belong to: the host thread's active
// window, else the foreground window if it is one of the host's.
uint64_t OwnerWindow() {
  HWND window = GetActiveWindow();
  if (window == nullptr) {
    HWND front = GetForegroundWindow();
    DWORD pid = 0;
    if (front != nullptr && GetWindowThreadProcessId(front, &pid) != 0 && pid == GetCurrentProcessId()) window = front;
  }
  return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(window));
}

void DefaultDeviceInfo(DeviceInfo* info) {
  std::memset(info, 0, sizeof *info);
  std::strcpy(info->name, "Unknown Name");
  std::strcpy(info->serialNumber, "Unknown Serial Number");
  std::strcpy(info->description, "Unknown Description");
  std::strcpy(info->connection, "Unknown Connection");
}

}  // namespace

Bridge::Bridge()
    : log_(brx::platform::CurrentDirectory().empty()
               ? std::string("LogFile_Bridge.txt")
               : brx::platform::CurrentDirectory() + "\\LogFile_Bridge.txt"),
      workingDirectory_(CurrentDirectoryW()),
      helperPath_(Directory(ModulePath(static_cast<HMODULE>(brx::platform::OwnModule()))) + kHelperFileName) {
  debugLog = &log_;
  // Emptied at every load, as the library's own log is.
  log_.Write("64-bit BrevanixDLL loaded; helper " + Narrow(helperPath_), kLogLoad, true);
}

Bridge::~Bridge() { debugLog = nullptr; }

bool Bridge::OpenChannel(const std::wstring& token) {
  mapping_ = Fresh(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(SharedBlock),
                                      ObjectName(token, kMappingSuffix).c_str()));
  if (mapping_ == nullptr) return false;
  shared_ = static_cast<SharedBlock*>(MapViewOfFile(mapping_, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(SharedBlock)));
  requestEvent_ = Fresh(CreateEventW(nullptr, FALSE, FALSE, ObjectName(token, kRequestSuffix).c_str()));
  replyEvent_ = Fresh(CreateEventW(nullptr, FALSE, FALSE, ObjectName(token, kReplySuffix).c_str()));
  dataEvent_ = Fresh(CreateEventW(nullptr, FALSE, FALSE, ObjectName(token, kDataSuffix).c_str()));
  return shared_ != nullptr && requestEvent_ != nullptr && replyEvent_ != nullptr && dataEvent_ != nullptr;
}

void Bridge::CloseChannel() {
  if (shared_ != nullptr) UnmapViewOfFile(shared_);
  shared_ = nullptr;
  CloseAndClear(&mapping_);
  CloseAndClear(&requestEvent_);
  CloseAndClear(&replyEvent_);
  CloseAndClear(&dataEvent_);
  CloseAndClear(&process_);
  processId_ = 0;
}

bool Bridge::StartHelper() {
  std::string helper = Narrow(helperPath_);
  DWORD attributes = GetFileAttributesW(helperPath_.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    LogF(kLogHelper, "The helper %s is missing, windows errorcode = %lu", helper.c_str(), GetLastError());
    return false;
  }
  std::wstring token;
  if (!RandomToken(&token) || !OpenChannel(token)) {
    LogF(kLogHelper, "Can not create the shared memory and events for the helper, windows errorcode = %lu",
         GetLastError());
    CloseChannel();
    return false;
  }
  // By its full path, never by search; in the host's working directory at
  // load, where the library's log belongs.
  std::wstring command = L"\"" + helperPath_ + L"\" " + token + L" " + std::to_wstring(GetCurrentProcessId());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!CreateProcessW(helperPath_.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      workingDirectory_.empty() ? nullptr : workingDirectory_.c_str(), &startup, &info)) {
    LogF(kLogHelper, "Can not start the helper %s, windows errorcode = %lu", helper.c_str(), GetLastError());
    CloseChannel();
    return false;
  }
  CloseHandle(info.hThread);
  process_ = info.hProcess;
  processId_ = info.dwProcessId;
  // The selection dialog comes from the helper and must be able to come to the front.
  AllowSetForegroundWindow(processId_);

  HANDLE waits[2] = {replyEvent_, process_};
  DWORD w = WaitForMultipleObjects(2, waits, FALSE, kHelloTimeoutMs);
  if (w != WAIT_OBJECT_0) {
    DWORD code = 0;
    if (w == WAIT_OBJECT_0 + 1 && GetExitCodeProcess(process_, &code))
      LogF(kLogHelper, "The helper ended while starting, exit code %lu", code);
    else
      LogF(kLogHelper, "The helper did not answer within %lu ms; it is ended", kHelloTimeoutMs);
    TerminateProcess(process_, 1);
    WaitForSingleObject(process_, kQuitWaitMs);
    CloseChannel();
    return false;
  }
  Hello hello = shared_->control.hello;
  const char* problem = nullptr;
  if (hello.magic != kChannelMagic || hello.version != kChannelVersion || hello.helperPid != processId_)
    problem = "The helper's greeting is not valid";
  else if (hello.loadError != 0)
    LogF(kLogHelper, "The helper can not load the 32-bit library %s%ls\\BrevanixDLL.dll, windows errorcode = %lu",
         Narrow(Directory(helperPath_)).c_str(), kLibraryFolder, static_cast<unsigned long>(hello.loadError));
  else if (hello.interfaceVersion != BRX_INTERFACE_VERSION)
    problem = "The 32-bit library has another interface version";
  if (problem != nullptr) LogF(kLogHelper, "%s", problem);
  if (problem != nullptr || hello.loadError != 0) {
    TerminateProcess(process_, 1);
    WaitForSingleObject(process_, kQuitWaitMs);
    CloseChannel();
    return false;
  }
  LogF(kLogHelper, "Helper started, process %lu", processId_);
  state_ = State::kReady;
  return true;
}

bool Bridge::HelperAlive() { return process_ != nullptr && WaitForSingleObject(process_, 0) == WAIT_TIMEOUT; }

void Bridge::HelperLost(const char* operation, const char* what) {
  DWORD code = 0;
  if (process_ != nullptr && WaitForSingleObject(process_, 0) == WAIT_OBJECT_0 && GetExitCodeProcess(process_, &code))
    LogF(operation, "%s: the helper process has ended (exit code %lu); InitGenericDevice starts a new one", what,
         code);
  else
    LogF(operation, "%s: the helper is ended; InitGenericDevice starts a new one", what);
  if (process_ != nullptr) {
    TerminateProcess(process_, 1);
    WaitForSingleObject(process_, kQuitWaitMs);
  }
  // The delivery thread reads the ring: it ends before the mapping goes.
  EndDelivery();
  CloseChannel();
  state_ = State::kLost;
}

bool Bridge::RefuseWithoutHelper(const char* operation) {
  if (state_ == State::kLost) {
    LogF(operation, "No helper process: the last one has ended; InitGenericDevice starts a new one");
    // A delivery thread that ended with the helper is still to be joined.
    EndDelivery();
    return true;
  }
  if (state_ == State::kNoHelper && !StartHelper()) return true;
  return false;
}

DWORD Bridge::WaitForReply(bool pumpMessages) {
  HANDLE waits[2] = {replyEvent_, process_};
  if (!pumpMessages) return WaitForMultipleObjects(2, waits, FALSE, INFINITE);
  // Init may show the selection dialog, from the helper but owned by the
  // host's window. In the 32-bit library the dialog's modal loop runs on the
  // host's thread and keeps the host's windows served; here this loop does.
  bool quit = false;
  WPARAM quitCode = 0;
  DWORD w;
  while ((w = MsgWaitForMultipleObjects(2, waits, FALSE, INFINITE, QS_ALLINPUT)) == WAIT_OBJECT_0 + 2) {
    MSG message;
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) {
        quit = true;  // for the host's own loop, once the call is done
        quitCode = message.wParam;
        continue;
      }
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
  }
  if (quit) PostQuitMessage(static_cast<int>(quitCode));
  return w;
}

bool Bridge::Call(Request request, Reply* reply) {
  const char* operation = request.op == kOpInit ? kLogInit : request.op == kOpStart ? kLogStart
                          : request.op == kOpStop ? kLogStop : kLogInfo;
  if (!HelperAlive()) {
    HelperLost(operation, "Call refused");
    return false;
  }
  request.sequence = ++sequence_;
  shared_->control.request = request;
  SetEvent(requestEvent_);
  if (WaitForReply(request.op == kOpInit) != WAIT_OBJECT_0) {
    HelperLost(operation, "No reply");
    return false;
  }
  *reply = shared_->control.reply;
  if (reply->sequence != request.sequence || reply->op != request.op || !KnownStatus(request.op, reply->status)) {
    LogF(operation, "The helper's reply is not valid (request %lu op %d, reply %lu op %d status %d)",
         static_cast<unsigned long>(request.sequence), static_cast<int>(request.op),
         static_cast<unsigned long>(reply->sequence), static_cast<int>(reply->op), static_cast<int>(reply->status));
    HelperLost(operation, "Reply refused");
    return false;
  }
  return true;
}

int32_t Bridge::InitLocked(DataCallback callback, int32_t searchMode, int64_t serialFilter) {
  // While acquiring, the library refuses and the callback stays; otherwise a
  // callback given replaces the one kept.
  bool acquiring = delivery_ != nullptr && state_ == State::kReady;
  if (!acquiring && callback != nullptr) callback_ = callback;
  if (state_ != State::kReady) {
    if (state_ == State::kLost) EndDelivery();
    if (!StartHelper()) return BRX_STATUS_SDK_NOT_LOADED;
  }
  Request request{};
  request.op = kOpInit;
  request.searchMode = searchMode;
  request.serialFilter = serialFilter;
  // The helper registers its own callback whenever this side has one, also
  // in a helper started after another one was lost.
  request.flags = callback_ != nullptr ? kFlagCallback : 0;
  request.ownerWindow = OwnerWindow();
  Reply reply;
  if (!Call(request, &reply)) return BRX_STATUS_SDK_NOT_LOADED;
  return reply.status;
}

int32_t Bridge::StartLocked(uint32_t* sampleRate) {
  if (RefuseWithoutHelper(kLogStart)) return BRX_STATUS_SDK_NOT_LOADED;
  Request request{};
  request.op = kOpStart;
  request.rate = sampleRate != nullptr ? *sampleRate : 0;
  request.flags = sampleRate == nullptr ? kFlagNullRate : 0;
  Reply reply;
  if (!Call(request, &reply)) return BRX_STATUS_SDK_NOT_LOADED;
  // The library writes the rate back on failures too.
  if (sampleRate != nullptr) *sampleRate = reply.rate;
  if (reply.status == BRX_STATUS_OK && delivery_ == nullptr && !TakeRecords()) {
    // The helper was lost meanwhile (logged): nothing runs any more.
    return BRX_STATUS_SDK_NOT_LOADED;
  }
  if (reply.status == BRX_STATUS_OK && delivery_ == nullptr && !StartDelivery()) {
    LogF(kLogStart, "Can not create the delivery thread, windows errorcode = %lu; the acquisition is stopped",
         GetLastError());
    Request stop{};
    stop.op = kOpStop;
    Call(stop, &reply);
    return BRX_STATUS_THREAD;
  }
  return reply.status;
}

int32_t Bridge::StopLocked() {
  if (RefuseWithoutHelper(kLogStop)) return BRX_STATUS_SDK_NOT_LOADED;
  Request request{};
  request.op = kOpStop;
  Reply reply;
  if (!Call(request, &reply)) return BRX_STATUS_SDK_NOT_LOADED;
  // The library's worker has ended: what is in the ring is all there is.
  EndDelivery();
  return reply.status;
}

BrxBool Bridge::DeviceInfoLocked(DeviceInfo* info) {
  if (info == nullptr) return 0;
  if (state_ == State::kNoHelper) {
    // Nothing was ever described: the library's record of defaults.
    DefaultDeviceInfo(info);
    return 1;
  }
  if (state_ == State::kLost) {
    LogF(kLogInfo, "No helper process: GetDeviceInfo writes nothing");
    return 0;
  }
  Request request{};
  request.op = kOpDeviceInfo;
  Reply reply;
  if (!Call(request, &reply) || reply.status != 1) return 0;
  BoundTexts(&reply.device);
  std::memcpy(info, &reply.device, sizeof *info);
  return 1;
}

BrxBool Bridge::ChannelInfoLocked(int32_t index, ChannelInfo* info) {
  if (info == nullptr || index < 0 || index >= BRX_MAX_CHANNELS) return 0;
  if (state_ == State::kNoHelper) {
    std::memset(info, 0, sizeof *info);
    std::strcpy(info->name, "Unknown Name");
    return 1;
  }
  if (state_ == State::kLost) {
    LogF(kLogInfo, "No helper process: GetChannelInfo writes nothing");
    return 0;
  }
  Request request{};
  request.op = kOpChannelInfo;
  request.index = index;
  Reply reply;
  if (!Call(request, &reply) || reply.status != 1) return 0;
  BoundTexts(&reply.channel);
  std::memcpy(info, &reply.channel, sizeof *info);
  return 1;
}

namespace {
constexpr const char* kRefusedInCallback = "Called from inside the data callback (the delivery thread): refused";
// Once Stop is called, at most this many more callbacks run.
constexpr uint64_t kCallbacksAfterStop = 512;
}  // namespace

int32_t Bridge::Init(DataCallback callback, int32_t searchMode, int64_t serialFilter) {
  if (InCallback()) {
    LogF(kLogInit, "%s", kRefusedInCallback);
    return BRX_STATUS_FAILED;
  }
  std::lock_guard<std::mutex> hold(exportLock_);
  return InitLocked(callback, searchMode, serialFilter);
}

int32_t Bridge::Start(uint32_t* sampleRate) {
  if (InCallback()) {
    LogF(kLogStart, "%s", kRefusedInCallback);
    return BRX_STATUS_FAILED;
  }
  std::lock_guard<std::mutex> hold(exportLock_);
  return StartLocked(sampleRate);
}

int32_t Bridge::Stop() {
  if (InCallback()) {
    LogF(kLogStop, "%s", kRefusedInCallback);
    return BRX_STATUS_FAILED;
  }
  // Counted from the call, also while another host thread's call runs; a
  // start of a delivery clears it.
  stopCalled_.store(true);
  std::lock_guard<std::mutex> hold(exportLock_);
  return StopLocked();
}

BrxBool Bridge::GetDeviceInfo(DeviceInfo* info) {
  if (InCallback()) {
    if (info == nullptr) return 0;
    std::memcpy(info, &deviceRecord_, sizeof *info);
    return 1;
  }
  std::lock_guard<std::mutex> hold(exportLock_);
  return DeviceInfoLocked(info);
}

BrxBool Bridge::GetChannelInfo(int32_t index, ChannelInfo* info) {
  if (InCallback()) {
    if (info == nullptr || index < 0 || index >= BRX_MAX_CHANNELS) return 0;
    std::memcpy(info, &channelRecords_[index], sizeof *info);
    return 1;
  }
  std::lock_guard<std::mutex> hold(exportLock_);
  return ChannelInfoLocked(index, info);
}

bool Bridge::TakeRecords() {
  if (!DeviceInfoLocked(&deviceRecord_)) return false;
  for (int32_t i = 0; i < BRX_MAX_CHANNELS; ++i)
    if (!ChannelInfoLocked(i, &channelRecords_[i])) return false;
  return true;
}

bool Bridge::StartDelivery() {
  stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stopEvent_ == nullptr) return false;
  deliveryCallback_ = callback_;
  stopCalled_.store(false);
  delivered_ = malformed_ = waits_ = notDelivered_ = 0;
  delays_.Clear();
  dropped_ = 0;
  delivery_ = CreateThread(nullptr, 0, DeliveryThread, this, 0, nullptr);
  if (delivery_ == nullptr) {
    CloseAndClear(&stopEvent_);
    return false;
  }
  return true;
}

void Bridge::EndDelivery() {
  if (delivery_ == nullptr) return;
  SetEvent(stopEvent_);
  WaitForSingleObject(delivery_, INFINITE);
  CloseAndClear(&delivery_);
  CloseAndClear(&stopEvent_);
  deliveryThreadId_.store(0);
  stopCalled_.store(false);
  LogF(kLogStop,
       "Acquisition summary: %llu frames delivered, %lu dropped for a full ring, %llu malformed, %llu not "
       "delivered after Stop or a failed callback, %llu wake-ups, bridge delay median %.2f ms, 99th percentile %.2f ms",
       static_cast<unsigned long long>(delivered_), static_cast<unsigned long>(dropped_),
       static_cast<unsigned long long>(malformed_), static_cast<unsigned long long>(notDelivered_),
       static_cast<unsigned long long>(waits_),
       static_cast<double>(delays_.QuantileUs(0.5)) / 1000.0, static_cast<double>(delays_.QuantileUs(0.99)) / 1000.0);
}

DWORD WINAPI Bridge::DeliveryThread(void* self) {
  static_cast<Bridge*>(self)->Deliver();
  return 0;
}

void Bridge::Deliver() {
  deliveryThreadId_.store(GetCurrentThreadId());
  RingReader reader(shared_->ring);
  uint64_t afterStop = 0;
  bool callbackFailed = false;
  RingSlot frame;
  bool stopping = false, overflowLogged = false, malformedLogged = false;
  HANDLE waits[3] = {dataEvent_, stopEvent_, process_};
  for (;;) {
    for (;;) {
      RingReader::Pop pop = reader.Read(&frame);
      if (pop == RingReader::Pop::kEmpty) break;
      if (pop == RingReader::Pop::kCorrupt) {
        LogF(kLogDelivery, "The ring's positions are not valid: no more frames are delivered");
        dropped_ = reader.Dropped();
        return;
      }
      if (pop == RingReader::Pop::kBadFrame) {
        if (!malformedLogged) LogF(kLogDelivery, "A frame of %d channels is skipped", static_cast<int>(frame.channelCount));
        malformedLogged = true;
        ++malformed_;
        continue;
      }
      // Taken from the ring in any case, so that the producer never waits.
      if (callbackFailed || (stopCalled_.load() && afterStop >= kCallbacksAfterStop)) {
        ++notDelivered_;
        continue;
      }
      if (stopCalled_.load()) ++afterStop;
      delays_.Add(MonotonicUs() - frame.stampUs);
      try {
        if (deliveryCallback_ != nullptr) deliveryCallback_(1, frame.channelCount, frame.values);
      } catch (...) {
        LogF(kLogDelivery, "The host's callback threw an exception: no more callbacks in this acquisition");
        callbackFailed = true;
      }
      ++delivered_;
    }
    dropped_ = reader.Dropped();
    if (dropped_ != 0 && !overflowLogged) {
      LogF(kLogDelivery, "The ring was full: frames are dropped (the host's callback falls behind)");
      overflowLogged = true;
    }
    if (stopping) return;
    if (!reader.PrepareToWait()) continue;
    ++waits_;
    DWORD w = WaitForMultipleObjects(3, waits, FALSE, INFINITE);
    if (w == WAIT_OBJECT_0) {
      // The library hands over the frames of one read back to back, and a
      // wake-up costs two calls into the system on each side: a millisecond
      // here lets the whole read come in for one wake-up instead of several.
      Sleep(1);
    } else if (w == WAIT_OBJECT_0 + 1) {
      stopping = true;  // one more pass takes what the ring still holds
    } else if (w == WAIT_OBJECT_0 + 2) {
      LogF(kLogDelivery, "The helper process has ended during the acquisition: no more frames");
      stopping = true;
    } else if (w != WAIT_OBJECT_0) {
      LogF(kLogDelivery, "Waiting for frames failed, windows errorcode = %lu", GetLastError());
      return;
    }
  }
}

void Bridge::Unload(bool processEnding) {
  if (process_ == nullptr) return;
  Request quit{};
  quit.op = kOpQuit;
  shared_->control.request = quit;
  SetEvent(requestEvent_);
  // Under the loader lock: a wait on another process is safe, on our own
  // threads it is not. A helper that does not go in time is ended.
  if (!processEnding && WaitForSingleObject(process_, kQuitWaitMs) != WAIT_OBJECT_0) TerminateProcess(process_, 1);
  if (delivery_ == nullptr) CloseChannel();
}

}  // namespace brx::bridge
