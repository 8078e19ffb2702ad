#include "bridge64.h"

#include <chrono>
#include <cstdio>
#include <cstring>

#include "contract.h"
#include "host/export_gate.h"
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
// How often Init looks whether the dialog came up or went.
constexpr DWORD kDialogPollMs = 50;

// Info calls wait so long for another thread's call, then answer from the
// last records.
constexpr uint32_t kInfoLockMs = Deadlines{}.infoMs;

std::wstring Directory(const std::wstring& path) {
  size_t slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? L"" : path.substr(0, slash + 1);
}

std::wstring CurrentDirectoryW() {
  DWORD n = GetCurrentDirectoryW(0, nullptr);
  if (n == 0) return L"";
  std::wstring dir(n, L'\0');
  n = GetCurrentDirectoryW(n, dir.data());
  dir.resize(n);
  return dir;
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

}  // namespace

Bridge::Bridge()
    : log_(brx::platform::CurrentDirectory().empty()
               ? std::string("LogFile_Bridge.txt")
               : brx::platform::CurrentDirectory() + "\\LogFile_Bridge.txt"),
      workingDirectory_(CurrentDirectoryW()),
      helperPath_(brx::platform::ModuleDirectoryW() + kHelperFileName) {
  debugLog = &log_;
  lastDevice_ = contract::DefaultDeviceInfo();
  for (ChannelInfo& channel : lastChannels_) channel = contract::DefaultChannelInfo();
  // Emptied at every load, as the library's own log is.
  log_.Write("64-bit BrevanixDLL loaded; helper " + brx::platform::Utf8(helperPath_), kLogLoad, true);
}

Bridge::~Bridge() { debugLog = nullptr; }

bool Bridge::CreateChannel() {
  // Without names: the helper inherits them, no other process can open them.
  mapping_ = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, sizeof(SharedBlock), nullptr);
  if (mapping_ == nullptr) return false;
  shared_ = static_cast<SharedBlock*>(MapViewOfFile(mapping_, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(SharedBlock)));
  requestEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  replyEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  dataEvent_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  return shared_ != nullptr && requestEvent_ != nullptr && replyEvent_ != nullptr && dataEvent_ != nullptr;
}

void Bridge::CloseChannel() {
  if (shared_ != nullptr) UnmapViewOfFile(shared_);
  shared_ = nullptr;
  CloseAndClear(&mapping_);
  CloseAndClear(&requestEvent_);
  CloseAndClear(&replyEvent_);
  CloseAndClear(&dataEvent_);
  helper_.Close();
}

bool Bridge::StartHelper() {
  std::string helper = brx::platform::Utf8(helperPath_);
  DWORD attributes = GetFileAttributesW(helperPath_.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    LogF(kLogHelper, "The helper %s is missing, windows errorcode = %lu", helper.c_str(), GetLastError());
    return false;
  }
  if (!CreateChannel()) {
    LogF(kLogHelper, "Can not create the shared memory and events for the helper, windows errorcode = %lu",
         GetLastError());
    CloseChannel();
    return false;
  }
  // It inherits the mapping and the three events (and this process, which it
  // watches); it runs in the host's working directory at load, where the
  // library's log belongs.
  HANDLE handed[4] = {mapping_, requestEvent_, replyEvent_, dataEvent_};
  if (!helper_.Start(helperPath_, helper, workingDirectory_, handed, 4)) {
    CloseChannel();
    return false;
  }
  // The selection dialog comes from the helper and must be able to come to the front.
  AllowSetForegroundWindow(helper_.Id());

  if (!helper_.AwaitGreeting(replyEvent_, kHelloTimeoutMs)) {
    CloseChannel();
    return false;
  }
  Hello hello = shared_->control.hello;
  const char* problem = nullptr;
  if (hello.magic != kChannelMagic || hello.version != kChannelVersion || hello.helperPid != helper_.Id())
    problem = "The helper's greeting is not valid";
  else if (hello.loadError != 0)
    LogF(kLogHelper, "The helper can not load the 32-bit library %s%ls\\BrevanixDLL.dll, windows errorcode = %lu",
         brx::platform::Utf8(Directory(helperPath_)).c_str(), kLibraryFolder, static_cast<unsigned long>(hello.loadError));
  else if (hello.interfaceVersion != BRX_INTERFACE_VERSION)
    problem = "The 32-bit library has another interface version";
  if (problem != nullptr) LogF(kLogHelper, "%s", problem);
  if (problem != nullptr || hello.loadError != 0) {
    helper_.End();
    CloseChannel();
    return false;
  }
  LogF(kLogHelper, "Helper started, process %lu", static_cast<unsigned long>(helper_.Id()));
  control_ = ControlChannel(&shared_->control, Deadlines{});
  state_ = State::kReady;
  return true;
}

bool Bridge::HelperAlive() { return helper_.Alive(); }

void Bridge::HelperLost(const char* operation, const char* what) {
  uint32_t code = 0;
  if (helper_.Ended(&code))
    LogF(operation, "%s: the helper process has ended (exit code %lu); InitGenericDevice starts a new one", what,
         static_cast<unsigned long>(code));
  else
    LogF(operation, "%s: the helper is ended; InitGenericDevice starts a new one", what);
  helper_.End();
  // The delivery thread reads the ring: it ends before the mapping goes.
  EndDelivery();
  CloseChannel();
  state_ = State::kLost;
}

bool Bridge::RefuseWithoutHelper(const char* operation) {
  if (state_ == State::kLost) {
    LogF(operation, "No helper process: the last one has ended; InitGenericDevice starts a new one");
    return true;
  }
  if (state_ == State::kNoHelper && !StartHelper()) return true;
  return false;
}

DWORD Bridge::WaitForReply(int32_t op, DWORD deadlineMs, HWND owner) {
  HANDLE waits[2] = {replyEvent_, helper_.Handle()};
  if (op != kOpInit) return WaitForMultipleObjects(2, waits, FALSE, deadlineMs);
  // Init may show the selection dialog, from the helper but owned by the
  // host's window. While it is up this loop serves that window's thread as
  // the dialog's modal loop would in the 32-bit library; before, only the
  // messages other threads send to it (they would wait for it otherwise).
  // Handlers that call in are answered or refused (the export gate).
  DWORD ownerThread = owner != nullptr ? GetWindowThreadProcessId(owner, nullptr) : 0;
  const bool serveOwner = ownerThread == GetCurrentThreadId();
  std::atomic_ref<uint32_t> dialogUp(shared_->control.dialogUp);
  ULONGLONG since = GetTickCount64();
  bool quit = false;
  WPARAM quitCode = 0;
  DWORD w;
  for (;;) {
    const bool dialog = dialogUp.load(std::memory_order_acquire) != 0;
    ULONGLONG now = GetTickCount64();
    if (dialog) since = now;  // the user's time, not the deadline's
    if (now - since >= deadlineMs) {
      w = WAIT_TIMEOUT;
      break;
    }
    DWORD slice = static_cast<DWORD>(deadlineMs - (now - since));
    if (slice > kDialogPollMs) slice = kDialogPollMs;
    if (!serveOwner) {
      w = WaitForMultipleObjects(2, waits, FALSE, slice);
      if (w == WAIT_TIMEOUT) continue;
      break;
    }
    w = MsgWaitForMultipleObjectsEx(2, waits, slice, dialog ? QS_ALLINPUT : QS_SENDMESSAGE, MWMO_INPUTAVAILABLE);
    if (w == WAIT_TIMEOUT) continue;
    if (w != WAIT_OBJECT_0 + 2) break;
    MSG message;
    if (!dialog) {
      // Runs the messages sent from other threads; takes nothing posted.
      PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
      continue;
    }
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
  ownerOfWait_ = reinterpret_cast<HWND>(static_cast<uintptr_t>(request.ownerWindow));
  ControlCalls calls{
      [](void* self) { SetEvent(static_cast<Bridge*>(self)->requestEvent_); },
      [](void* self, int32_t op, uint32_t deadlineMs) {
        auto* bridge = static_cast<Bridge*>(self);
        DWORD w = bridge->WaitForReply(op, deadlineMs, bridge->ownerOfWait_);
        return w == WAIT_OBJECT_0 ? ControlCalls::Wait::kReply
               : w == WAIT_OBJECT_0 + 1 ? ControlCalls::Wait::kPeerEnded
               : w == WAIT_TIMEOUT ? ControlCalls::Wait::kTimeout : ControlCalls::Wait::kFailed;
      },
      this};
  ControlChannel::Result result = control_.Call(request, reply, calls);
  if (result == ControlChannel::Result::kReply) return true;
  if (result == ControlChannel::Result::kTimeout) {
    char what[160];
    std::snprintf(what, sizeof what, "%s: no reply from the helper within %lu ms", CallName(request.op),
                  static_cast<unsigned long>(control_.Deadline(request.op)));
    HelperLost(operation, what);
  } else if (result == ControlChannel::Result::kInvalid) {
    LogF(operation, "The helper's reply is not valid (request %lu op %d, reply %lu op %d status %d)",
         static_cast<unsigned long>(control_.LastSequence()), static_cast<int>(request.op),
         static_cast<unsigned long>(reply->sequence), static_cast<int>(reply->op), static_cast<int>(reply->status));
    HelperLost(operation, "Reply refused");
  } else {
    HelperLost(operation, "No reply");
  }
  return false;
}

bool Bridge::FinishEndedAcquisition(const char* operation) {
  if (deliveryThread_ == nullptr) return true;
  if (!delivery_.callbackFailed.load() && WaitForSingleObject(deliveryThread_, 0) != WAIT_OBJECT_0) return true;
  // As the library does after its worker gave up: that acquisition is
  // stopped before anything else.
  LogF(operation, "The callbacks of the last acquisition have ended: it is stopped first");
  Request stop{};
  stop.op = kOpStop;
  Reply reply;
  if (!Call(stop, &reply)) return false;
  EndDelivery();
  return true;
}

int32_t Bridge::InitLocked(DataCallback callback, int32_t searchMode, int64_t serialFilter) {
  // While acquiring, the library refuses and the callback stays; otherwise a
  // callback given replaces the one kept.
  bool acquiring = deliveryThread_ != nullptr && state_ == State::kReady;
  if (!acquiring && callback != nullptr) callback_ = callback;
  if (state_ != State::kReady) {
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
  // The new amplifier's records, for the info calls whenever the helper
  // cannot answer them (a loss, a message handler while a call waits).
  if (reply.status == BRX_STATUS_OK && !TakeRecords()) return BRX_STATUS_SDK_NOT_LOADED;
  return reply.status;
}

int32_t Bridge::StartLocked(uint32_t* sampleRate) {
  if (RefuseWithoutHelper(kLogStart)) return BRX_STATUS_SDK_NOT_LOADED;
  if (!FinishEndedAcquisition(kLogStart)) return BRX_STATUS_SDK_NOT_LOADED;
  const bool fresh = deliveryThread_ == nullptr;
  if (fresh) {
    // Every acquisition begins with an empty ring: whatever is left in it
    // belongs to an earlier one.
    RingReader reader(shared_->ring);
    uint32_t left = 0;
    if (!reader.Skip(&left)) {
      HelperLost(kLogStart, "The ring's positions are not valid");
      return BRX_STATUS_SDK_NOT_LOADED;
    }
    earlierAtStart_ = left;
  }
  Request request{};
  request.op = kOpStart;
  request.rate = sampleRate != nullptr ? *sampleRate : 0;
  request.flags = sampleRate == nullptr ? kFlagNullRate : 0;
  // A new number only for a new acquisition: a second Start, refused, must
  // not change the one that runs.
  request.acquisition = fresh ? acquisition_ + 1 : acquisition_;
  Reply reply;
  if (!Call(request, &reply)) return BRX_STATUS_SDK_NOT_LOADED;
  // The library writes the rate back on failures too.
  if (sampleRate != nullptr) *sampleRate = reply.rate;
  if (reply.status != BRX_STATUS_OK || !fresh) return reply.status;
  acquisition_ = request.acquisition;
  if (!TakeRecords()) {
    // The helper was lost meanwhile (logged): nothing runs any more.
    return BRX_STATUS_SDK_NOT_LOADED;
  }
  if (!StartDelivery()) {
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
  // Also here: a Start that ran before this call took the lock has cleared
  // the mark set when Stop was called.
  delivery_.stopCalled.store(true);
  if (RefuseWithoutHelper(kLogStop)) return BRX_STATUS_SDK_NOT_LOADED;
  Request request{};
  request.op = kOpStop;
  Reply reply;
  if (!Call(request, &reply)) return BRX_STATUS_SDK_NOT_LOADED;
  // The library's worker has ended: what is in the ring is all there is.
  EndDelivery();
  return reply.status;
}

void Bridge::LastDeviceInfo(DeviceInfo* info) {
  std::lock_guard<std::mutex> hold(recordsLock_);
  std::memcpy(info, &lastDevice_, sizeof *info);
}

void Bridge::LastChannelInfo(int32_t index, ChannelInfo* info) {
  std::lock_guard<std::mutex> hold(recordsLock_);
  std::memcpy(info, &lastChannels_[index], sizeof *info);
}

BrxBool Bridge::DeviceInfoLocked(DeviceInfo* info) {
  if (info == nullptr) return 0;
  // Without a helper (none yet, or lost): the last records, or the defaults.
  if (state_ == State::kReady) {
    Request request{};
    request.op = kOpDeviceInfo;
    Reply reply;
    if (Call(request, &reply) && reply.status == 1) {
      uint32_t channels = reply.device.channelCount;
      if (!CheckRecord(&reply.device))
        LogF(kLogInfo, "The helper's device record is out of range (%lu channels): the defaults are given",
             static_cast<unsigned long>(channels));
      std::lock_guard<std::mutex> hold(recordsLock_);
      lastDevice_ = reply.device;
    }
  } else if (state_ == State::kLost) {
    LogF(kLogInfo, "No helper process: GetDeviceInfo answers with the last record");
  }
  LastDeviceInfo(info);
  return 1;
}

BrxBool Bridge::ChannelInfoLocked(int32_t index, ChannelInfo* info) {
  if (info == nullptr || index < 0 || index >= BRX_MAX_CHANNELS) return 0;
  if (state_ == State::kReady) {
    Request request{};
    request.op = kOpChannelInfo;
    request.index = index;
    Reply reply;
    if (Call(request, &reply) && reply.status == 1) {
      int32_t type = reply.channel.type;
      // While all records are taken, one line for all of them.
      if (!CheckRecord(&reply.channel) && (!takingRecords_ || outOfRange_++ == 0))
        LogF(kLogInfo, "The helper's record of channel %d is out of range (type %d): the defaults are given",
             static_cast<int>(index), static_cast<int>(type));
      std::lock_guard<std::mutex> hold(recordsLock_);
      lastChannels_[index] = reply.channel;
    }
  } else if (state_ == State::kLost) {
    LogF(kLogInfo, "No helper process: GetChannelInfo answers with the last record");
  }
  LastChannelInfo(index, info);
  return 1;
}

// The library's own rule for calls from the callback (here: the delivery
// thread) and calls nested on a host thread (a message handler that Init's
// wait runs), so that both DLLs answer and refuse alike.
const char* Bridge::Refusal() const {
  const brx::ExportEntry entry = brx::ExportGate::Classify(InCallback());
  return entry == brx::ExportEntry::Outermost ? nullptr : brx::ExportGate::RefusalReason(entry);
}

int32_t Bridge::Init(DataCallback callback, int32_t searchMode, int64_t serialFilter) {
  if (const char* why = Refusal()) {
    LogF(kLogInit, "%s", why);
    return BRX_STATUS_FAILED;
  }
  brx::ExportGate::Scope inside;
  std::lock_guard<std::timed_mutex> hold(exportLock_);
  return InitLocked(callback, searchMode, serialFilter);
}

int32_t Bridge::Start(uint32_t* sampleRate) {
  if (const char* why = Refusal()) {
    LogF(kLogStart, "%s", why);
    return BRX_STATUS_FAILED;
  }
  brx::ExportGate::Scope inside;
  std::lock_guard<std::timed_mutex> hold(exportLock_);
  return StartLocked(sampleRate);
}

int32_t Bridge::Stop() {
  if (const char* why = Refusal()) {
    LogF(kLogStop, "%s", why);
    return BRX_STATUS_FAILED;
  }
  // Counted from the call, also while another host thread's call runs.
  delivery_.stopCalled.store(true);
  brx::ExportGate::Scope inside;
  std::lock_guard<std::timed_mutex> hold(exportLock_);
  return StopLocked();
}

BrxBool Bridge::GetDeviceInfo(DeviceInfo* info) {
  if (info == nullptr) return 0;
  if (Refusal() != nullptr) {
    LastDeviceInfo(info);
    return 1;
  }
  brx::ExportGate::Scope inside;
  std::unique_lock<std::timed_mutex> hold(exportLock_, std::chrono::milliseconds(kInfoLockMs));
  if (!hold.owns_lock()) {
    LogF(kLogInfo, "Another call has held the library for %lu ms: GetDeviceInfo answers with the last record",
         static_cast<unsigned long>(kInfoLockMs));
    LastDeviceInfo(info);
    return 1;
  }
  return DeviceInfoLocked(info);
}

BrxBool Bridge::GetChannelInfo(int32_t index, ChannelInfo* info) {
  if (info == nullptr || index < 0 || index >= BRX_MAX_CHANNELS) return 0;
  if (Refusal() != nullptr) {
    LastChannelInfo(index, info);
    return 1;
  }
  brx::ExportGate::Scope inside;
  std::unique_lock<std::timed_mutex> hold(exportLock_, std::chrono::milliseconds(kInfoLockMs));
  if (!hold.owns_lock()) {
    LogF(kLogInfo, "Another call has held the library for %lu ms: GetChannelInfo answers with the last record",
         static_cast<unsigned long>(kInfoLockMs));
    LastChannelInfo(index, info);
    return 1;
  }
  return ChannelInfoLocked(index, info);
}

bool Bridge::TakeRecords() {
  DeviceInfo device;
  DeviceInfoLocked(&device);
  outOfRange_ = 0;
  takingRecords_ = true;
  for (int32_t i = 0; i < BRX_MAX_CHANNELS && state_ == State::kReady; ++i) {
    ChannelInfo channel;
    ChannelInfoLocked(i, &channel);
  }
  takingRecords_ = false;
  if (outOfRange_ > 1)
    LogF(kLogInfo, "%lu channel records in all were out of range", static_cast<unsigned long>(outOfRange_));
  acquisitionChannels_ = static_cast<int32_t>(device.channelCount);
  return state_ == State::kReady;
}

bool Bridge::StartDelivery() {
  stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stopEvent_ == nullptr) return false;
  delivery_.Begin(&shared_->ring, callback_, acquisition_, acquisitionChannels_, earlierAtStart_);
  deliveryThread_ = CreateThread(nullptr, 0, DeliveryThread, this, 0, nullptr);
  if (deliveryThread_ == nullptr) {
    CloseAndClear(&stopEvent_);
    return false;
  }
  return true;
}

void Bridge::EndDelivery() {
  if (deliveryThread_ == nullptr) return;
  // Whatever ends the acquisition, the bound of a Stop holds.
  delivery_.stopCalled.store(true);
  SetEvent(stopEvent_);
  WaitForSingleObject(deliveryThread_, INFINITE);
  CloseAndClear(&deliveryThread_);
  CloseAndClear(&stopEvent_);
  deliveryThreadId_.store(0);
  delivery_.stopCalled.store(false);
  const Delivery& d = delivery_;
  LogF(kLogStop,
       "Acquisition summary: %llu frames delivered, %lu dropped for a full ring, %llu malformed, %llu of an earlier "
       "acquisition, %llu not delivered after Stop or a failed callback, %llu wake-ups, bridge delay median %.2f ms, "
       "99th percentile %.2f ms, largest %.2f ms",
       static_cast<unsigned long long>(d.delivered), static_cast<unsigned long>(d.dropped),
       static_cast<unsigned long long>(d.malformed), static_cast<unsigned long long>(d.earlier),
       static_cast<unsigned long long>(d.notDelivered), static_cast<unsigned long long>(d.waits),
       static_cast<double>(d.delays.QuantileUs(0.5)) / 1000.0, static_cast<double>(d.delays.QuantileUs(0.99)) / 1000.0,
       static_cast<double>(d.delays.LargestUs()) / 1000.0);
}

DWORD WINAPI Bridge::DeliveryThread(void* parameter) {
  auto* self = static_cast<Bridge*>(parameter);
  self->deliveryThreadId_.store(GetCurrentThreadId());
  DeliveryCalls calls{
      [](void* context) {
        auto* bridge = static_cast<Bridge*>(context);
        HANDLE waits[3] = {bridge->dataEvent_, bridge->stopEvent_, bridge->helper_.Handle()};
        DWORD w = WaitForMultipleObjects(3, waits, FALSE, INFINITE);
        if (w == WAIT_OBJECT_0) return DeliveryCalls::Wake::kData;
        if (w == WAIT_OBJECT_0 + 1) return DeliveryCalls::Wake::kStop;
        if (w == WAIT_OBJECT_0 + 2) return DeliveryCalls::Wake::kPeerEnded;
        LogF(kLogDelivery, "Waiting for frames failed, windows errorcode = %lu", GetLastError());
        return DeliveryCalls::Wake::kFailed;
      },
      [](void* context) { return WaitForSingleObject(static_cast<Bridge*>(context)->stopEvent_, 0) == WAIT_OBJECT_0; },
      [](void* context) { static_cast<Bridge*>(context)->helper_.Kill(); },
      // A millisecond by the high-resolution timer, as long on Windows as
      // under Wine (Sleep(1) lasts a whole timer tick there, up to 15.6 ms).
      [](void*) { brx::platform::SleepMsByTimer(1); },
      self};
  self->delivery_.Run(calls);
  // Windows reuses thread ids: a host thread must never be taken for this one.
  self->deliveryThreadId_.store(0);
  return 0;
}

void Bridge::Unload(bool processEnding) {
  if (!helper_.Running()) return;
  Request quit{};
  quit.op = kOpQuit;
  shared_->control.request = quit;
  SetEvent(requestEvent_);
  // Under the loader lock: a wait on another process is safe, on our own
  // threads it is not. A helper that does not go in time is ended.
  if (!processEnding && !helper_.WaitEnd(kQuitWaitMs)) helper_.Kill();
  if (deliveryThread_ == nullptr) CloseChannel();
}

}  // namespace brx::bridge
