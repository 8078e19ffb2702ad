// GenericDevice: construction (log, dialog object, channel defaults, loading
// and binding of the device SDK library), destruction, error report.
#include "device/GenericDevice.h"
#include "log/DebugLog.h"
#include "ui/cSelectDevice.h"

namespace {

constexpr const char* kConstructorOp = "GenericDevice::GenericDevice";
constexpr const char* kDestructorOp = "GenericDevice::~GenericDevice";
constexpr const char* kErrorOp = "GenericDevice::GetAndLogError";

}  // namespace

void LogUnexpectedFailure(const char* op, const std::exception* failure) noexcept {
  // The failure may be the log's own (no memory for a line): then nothing.
  try {
    if (failure != nullptr)
      LogF(op, "Unexpected failure inside the library: %s", failure->what());
    else
      LogF(op, "Unexpected failure inside the library");
  } catch (...) {
  }
}

void GenericDevice::RefuseCall(const char* op, const char* reason) noexcept {
  try {
    LogF(op, "%s", reason);
  } catch (...) {
  }
}

GenericDevice::GenericDevice() : GenericDevice(brx::platform::SystemCalls()) {}

GenericDevice::GenericDevice(const brx::platform::OsCalls& calls) : os(calls) {
  debugLog = new DebugLog(std::string());
  debugLog->Write("GenericDevice constructor - Start", kConstructorOp, true);
  sdkLoaded = 0;
  // The library has no main window of its own to own the dialog.
  selectDialog = new cSelectDevice(nullptr);
  fpCallback = nullptr;
  for (ChannelInfo& info : channelInfos) info = DefaultChannelInfo();

  // The error code is taken at once: writing the log changes the last error.
  uint32_t loadError = 0;
  sdkLibrary = os.loadSdkLibrary(kSdkFileName, &loadError);
  LogF(kConstructorOp, "Try to load the library: %s", kSdkFileName);
  if (sdkLibrary == nullptr) {
    LogF(kConstructorOp, "Can not load library, windows errorcode = %d", static_cast<int>(loadError));
    return;
  }
  LogF(kConstructorOp, "Get pointers to the functions in the DLL");
  BindSdkFunctions(sdkLibrary, os.findSymbol);
  if (fpGetRecordingConfiguration != nullptr) {
    sdkLoaded = 1;
    LogF(kConstructorOp, "Functionspointers succesfully loaded");
  } else {
    LogF(kConstructorOp, "functions in library not found");
  }
}

void GenericDevice::BindSdkFunctions(brx::platform::LibraryHandle library,
                                     void* (*symbol)(brx::platform::LibraryHandle, const char*)) {
#define BRX_SDK_BIND(name, use, result, parameters) fp##name = reinterpret_cast<Fp##name>(symbol(library, #name));
  BRX_SDK_FUNCTIONS(BRX_SDK_BIND)
#undef BRX_SDK_BIND
}

bool GenericDevice::SdkHas(const char* op, SdkEntry entry) const {
  bool bound = false;
  switch (entry) {
#define BRX_SDK_BOUND(name, use, result, parameters) \
  case SdkEntry::name:                               \
    bound = fp##name != nullptr;                     \
    break;
    BRX_SDK_FUNCTIONS(BRX_SDK_BOUND)
#undef BRX_SDK_BOUND
  }
  if (!bound) LogF(op, "Function %s not found in the SDK library", kSdkNames[static_cast<int>(entry)]);
  return bound;
}

GenericDevice::~GenericDevice() {
  // At process end, or unloaded while acquiring (the host did not stop), the
  // worker may be inside the log (holding its lock), the callback or the SDK:
  // alive and about to write the log again (a process that calls exit()), or
  // killed there (Windows ends the other threads before the detach). Waiting
  // for the lock could last for ever, and freeing the log would pull it from
  // under a live writer; the system reclaims the memory anyway.
  if (abandoned || threadHandle != nullptr) return;
  LogF(kDestructorOp, "GenericDevice destructor - Start");
  if (selectDialog != nullptr) {
    delete selectDialog;
    selectDialog = nullptr;
  }
  LogF(kDestructorOp, "GenericDevice destructor - End");
  delete debugLog;
  debugLog = nullptr;
  deviceInfos.clear();
  deviceInfos.shrink_to_fit();
  globalDeviceList.clear();
  // The SDK library stays loaded and initialised: unloading it here would run
  // its teardown under the loader lock, and an acquisition is the host's to stop.
}

bool GenericDevice::OpenSdkSession(const char* op, int32_t connectionType, int32_t loggedConnectionType) {
  int32_t errorCode = 0;
  sdkHandle = nullptr;
  const bool present = SdkHas<SdkEntry::LibraryInit>(op);
  if (present) sdkHandle = fpLibraryInit(connectionType, &errorCode);
  if (!present || errorCode != 0) {
    LogF(op, "Can not initialize library, errorcode = %d for Connectiontype = %d", static_cast<int>(errorCode),
         static_cast<int>(loggedConnectionType));
    sdkHandle = nullptr;
    return false;
  }
  return true;
}

void GenericDevice::GetAndLogError(std::string context) { LogSdkError(kErrorOp, context.c_str()); }

void GenericDevice::LogSdkError(const char* op, const char* context) {
  int32_t code = SdkHas<SdkEntry::GetErrorCode>(op) ? fpGetErrorCode(sdkHandle) : 0;
  const char* text = SdkHas<SdkEntry::GetErrorCodeMessage>(op) ? fpGetErrorCodeMessage(sdkHandle, code) : nullptr;
  LogF(op, "%s, errorcode = %d (%s)", context, static_cast<int>(code), text != nullptr ? text : "");
}
