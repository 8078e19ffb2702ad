// GenericDevice: the one object that holds all of the library's state, and
// its operations (one source file each).
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "device/device_list.h"
#include "device/sdk.h"
#include "BrevanixDLL.h"
#include "host/export_gate.h"
#include "platform/platform.h"

class cSelectDevice;

constexpr const char* kSdkFileName = "Corvanta_SDK.dll";
constexpr const char* kSdkNotLoadedMessage = "Error in loading CorvantaSDK.dll";

// Logs an exception that reached a barrier, if the log can still take a line;
// never throws (device.cpp).
void LogUnexpectedFailure(const char* op, const std::exception* failure) noexcept;

// The exception barrier of the exports and of the worker: no exception leaves
// the library; what reaches here is logged once and becomes `failed`.
template <typename R, typename F>
R Guarded(const char* op, R failed, F&& body) noexcept {
  try {
    return body();
  } catch (const std::exception& failure) {
    LogUnexpectedFailure(op, &failure);
  } catch (...) {
    LogUnexpectedFailure(op, nullptr);
  }
  return failed;
}

class GenericDevice {
public:
  GenericDevice();
  // With a table of OS calls of the test's own (fake SDK loading, a clock,
  // a failing thread start); the constructor loads the SDK through it.
  explicit GenericDevice(const brx::platform::OsCalls& calls);
  // Releases what the library holds, unless a worker thread still exists or
  // the process is ending (see AbandonAtProcessEnd): then it touches nothing.
  ~GenericDevice();
  // The process is ending (the detach of process termination on Windows): the
  // destructor must take no lock, join no thread and call nothing that can
  // block, because the threads that held them are gone.
  void AbandonAtProcessEnd() noexcept { abandoned = true; }
  GenericDevice(const GenericDevice&) = delete;
  GenericDevice& operator=(const GenericDevice&) = delete;

  // Discovery over one connection type (discovery.cpp).
  int32_t StartDeviceSessionInit(int32_t connectionType, int64_t serialFilter);
  // Find, choose, open and describe an amplifier (init.cpp).
  int32_t Init(int32_t searchMode, DataCallback callback, int64_t serialFilter);
  // Description of the opened amplifier (description.cpp).
  int32_t GetDeviceAndChannelInfo(int32_t connectionType);
  bool InitDeviceInfo(DeviceInfo* record);
  // The records as the host gets them (description.cpp): the device's, or the
  // defaults before any description; one channel entry of 0 .. 79. 0 and
  // nothing written for a null info or an index outside the table.
  BrxBool CopyDeviceInfo(DeviceInfo* info) const;
  BrxBool CopyChannelInfo(int32_t index, ChannelInfo* info) const;
  static DeviceInfo DefaultDeviceInfo();
  static ChannelInfo DefaultChannelInfo();
  // Acquisition (start.cpp, live_data_thread.cpp, stop.cpp).
  int32_t Start(uint32_t* sampleRate);
  static unsigned long BRX_STDCALL LiveDataThread(void* parameter);
  int32_t Stop();
  // Logs a failed SDK call with the SDK's error code and text (device.cpp).
  void GetAndLogError(std::string context);
  // The same report under `op`: "<context>, errorcode = <code> (<text>)".
  void LogSdkError(const char* op, const char* context);
  // LibraryInit for `connectionType` into sdkHandle (device.cpp). On failure
  // (no such function, or an error code) logs under `op`, naming
  // `loggedConnectionType`, clears sdkHandle and returns false.
  bool OpenSdkSession(const char* op, int32_t connectionType, int32_t loggedConnectionType);

  // True when the SDK library has `entry`, an entry point that an operation
  // calls; otherwise logs under `op` that the library lacks it (device.cpp).
  template <SdkEntry entry>
  bool SdkHas(const char* op) const {
    static_assert(kSdkUses[static_cast<int>(entry)] == SdkUse::Called, "bound-only entries are never called");
    return SdkHas(op, entry);
  }
  bool SdkHas(const char* op, SdkEntry entry) const;

  // ---- calls from the host's exports ----
  // A control operation (Init, Start, Stop): refused with -1 from inside the
  // data callback (Stop would wait for the very thread that runs it) and on a
  // host thread that is already inside an export (a message handler run by the
  // selection dialog's loop: the lock is this thread's own); otherwise one at
  // a time under hostCallLock. Behind the barrier. The rule is ExportGate's.
  template <typename F>
  int32_t HostControl(const char* op, F&& operation) {
    return Guarded<int32_t>(op, BRX_STATUS_FAILED, [&]() -> int32_t {
      return brx::ExportGate::Control(
          hostCallLock, OnWorkerThread(), int32_t{BRX_STATUS_FAILED},
          [&](const char* reason) { RefuseCall(op, reason); }, operation);
    });
  }
  // A read of the description (GetDeviceInfo, GetChannelInfo): under the lock
  // on a host thread outside every export, so that it never copies a record
  // that an Init on another thread is writing; without it on the worker
  // thread, where no Init can run and where Stop may hold the lock while it
  // waits for that very thread, and nested in an export on this thread, which
  // holds the lock itself and is paused where it stands.
  template <typename R, typename F>
  R HostQuery(const char* op, R failed, F&& query) {
    return Guarded(op, failed, [&]() -> R { return brx::ExportGate::Query(hostCallLock, OnWorkerThread(), query); });
  }
  // Whether the calling thread is this device's acquisition worker
  // (live_data_thread.cpp). A thread-local mark: no lock, no shared member.
  bool OnWorkerThread() const;
  // Logs why a control call was refused; never throws.
  void RefuseCall(const char* op, const char* reason) noexcept;

  // Looks up all 35 names; bound when "GetRecordingConfiguration" is there.
  void BindSdkFunctions(brx::platform::LibraryHandle library,
                        void* (*symbol)(brx::platform::LibraryHandle, const char*));

  // ---- members, in the system's declaration order ----
  DataCallback fpCallback = nullptr;
  DeviceList globalDeviceList;
  int32_t selectedDeviceIndex = 0;
  cSelectDevice* selectDialog = nullptr;
  int32_t currentDeviceIndex = 0;
  brx::platform::LibraryHandle sdkLibrary = nullptr;
  SdkHandle sdkHandle = nullptr;
  std::vector<DeviceInfo> deviceInfos;
  ChannelInfo channelInfos[BRX_MAX_CHANNELS];
  std::atomic<int32_t> threadRunning{0};
  int32_t sdkLoaded = 0;
  const char* frontendName = nullptr;
  int32_t channelCount = 0;
  void* signalFormat = nullptr;
  float channelScale[BRX_MAX_CHANNELS] = {};
  brx::platform::ThreadHandle threadHandle = nullptr;
  int32_t signalBufferSize = 0;
  int32_t* signalBuffer = nullptr;

#define BRX_SDK_MEMBER(name, use, result, parameters) Fp##name fp##name = nullptr;
  BRX_SDK_FUNCTIONS(BRX_SDK_MEMBER)
#undef BRX_SDK_MEMBER

  // ---- additions of this implementation ----
  // Initialisation (init.cpp, description.cpp):
  // Copy of the device-list entry being opened; frontendName points into it,
  // so it stays valid after Init until the next Init.
  sTLDeviceList chosenDevice{0, std::string(), 0};
  // The fields of signalFormat, read once by Init for the description and the
  // scale factors.
  SignalFormat parsedFormat;

  // Acquisition (start.cpp, live_data_thread.cpp, stop.cpp):
  // What an acquisition frames and scales by: the channel count of the signal
  // format that the last successful Init read, set together with channelScale.
  // channelCount is the description's, which may stop early and keep an
  // earlier amplifier's count; the worker never frames by it.
  int32_t acquisitionChannelCount = 0;
  // Set by a successful Init only, cleared as soon as an Init touches the
  // device handle: until it is set again, Start refuses (-4).
  bool acquisitionDescribed = false;
  // Serialises the exports among host threads; never taken on the worker.
  std::mutex hostCallLock;
  // The OS calls the device makes through a table: tests put in a clock of
  // their own (os.sleepMs) to run passes and the watchdog without waiting, and
  // make the thread start (os.startThread) fail.
  brx::platform::OsCalls os = brx::platform::SystemCalls();
  // What the worker carries from one pass to the next; lives on its stack.
  struct LiveDataState {
    uint32_t noDataTime = 0;           // ms slept since the start or the last read with data
    uint32_t dirtyBytes = UINT32_MAX;  // bytes that may no longer hold the fill
    int32_t previousCounter = 0;       // low 16 bits of the last channel of the last frame
    bool counterSeen = false;          // the first frame only sets the counter
    float frame[BRX_MAX_CHANNELS] = {};
  };
  // One pass of the worker: read, deliver, pause, watchdog.
  void LiveDataPass(LiveDataState& state);
  // Hands the whole frames of a read of `bytes` bytes to the host.
  void DeliverFrames(LiveDataState& state, int32_t bytes);
  // The sample-counter check of one delivered frame, and what a gap costs.
  void CheckCounter(LiveDataState& state, float value, ptrdiff_t offset, int32_t channels);
  void CounterGap(int32_t counter, int32_t previous, uint32_t index);
  // Tallies of the current acquisition: reset by Start before the worker
  // exists, written by the worker only, read by Stop after the worker ended.
  struct AcquisitionTallies {
    uint64_t frames = 0;
    uint32_t counterGaps = 0;
    uint32_t failedReads = 0;
    uint64_t framesNotDelivered = 0;  // of the read in hand when Stop came, past the bound
    bool oversizeLogged = false;
    bool largeReadLogged = false;
  };
  AcquisitionTallies acquisitionTallies;
  // Set by AbandonAtProcessEnd.
  bool abandoned = false;

  // What the acquisition is, from the thread handle and the running flag.
  enum class AcquisitionState {
    Idle,          // no worker
    Running,       // the worker reads and delivers
    WorkerGaveUp,  // the worker ended by itself (watchdog, exception); Stop or the next Start finishes it
  };
  AcquisitionState State() const;
  // Frees the sample buffer, if any, and forgets it.
  void ReleaseSignalBuffer();
};
