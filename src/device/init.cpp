// Initialisation: find, choose, open and describe an amplifier.
#include <cmath>
#include <cstring>

#include "device/GenericDevice.h"
#include "log/DebugLog.h"
#include "ui/cSelectDevice.h"

namespace {

constexpr const char* kOp = "GenericDevice::Init";

// Power of ten of the unit the host expects for a signal type.
int32_t UnitPower(uint32_t signalType) {
  if (signalType == 1 || signalType == 2) return -6;
  if (signalType == 3) return -3;
  return 0;
}

// base factor * 10^(exponent - unit power), in single precision step by step.
// Once the value is 0, infinite or NaN a further step changes nothing, so the
// loop stops there: an absurd exponent costs no time.
float ChannelScaleFactor(uint32_t signalType, float baseFactor, int32_t exponent) {
  float f = baseFactor;
  int64_t d = static_cast<int64_t>(UnitPower(signalType)) - exponent;
  for (; d < 0 && f != 0.0f && std::isfinite(f); ++d) f = f * 10.0f;
  for (; d > 0 && f != 0.0f && std::isfinite(f); --d) f = f / 10.0f;
  return f;
}

}  // namespace

int32_t GenericDevice::Init(int32_t searchMode, DataCallback callback, int64_t serialFilter) {
  // The worker reads the callback, the handle, the channel count and the
  // scale factors without a lock: none of them may change under it. Refused
  // before anything is touched, the running acquisition goes on unharmed.
  if (State() != AcquisitionState::Idle) {
    LogF(kOp, "An acquisition is running; stop it before initialising");
    return BRX_STATUS_FAILED;
  }
  if (callback != nullptr) {
    fpCallback = callback;
    LogF(kOp, "Callback function address %x - stored ", static_cast<unsigned>(reinterpret_cast<uintptr_t>(callback)));
  }
  if (!sdkLoaded) {
    LogF(kOp, "%s", kSdkNotLoadedMessage);
    return BRX_STATUS_SDK_NOT_LOADED;
  }

  // Discovery replaces the device handle, and the description follows: from
  // the first search on, nothing is startable until this Init succeeds.
  auto search = [&](int32_t connectionType) {
    acquisitionDescribed = false;
    return StartDeviceSessionInit(connectionType, serialFilter);
  };
  int32_t result = BRX_STATUS_FAILED;
  switch (searchMode) {
    case 0:
      LogF(kOp, "Clearing Global Device List");
      globalDeviceList.clear();
      LogF(kOp, "Device Search mode = USB");
      result = search(kConnectionUsb);
      if (!globalDeviceList.empty()) break;
      LogF(kOp, "Clearing Global Device List");
      globalDeviceList.clear();
      LogF(kOp, "Device Search mode = Bluetooth");
      result = search(kConnectionBluetooth);
      break;
    case 1:
      LogF(kOp, "Device Search mode = Bluetooth");
      result = search(kConnectionBluetooth);
      break;
    case 2:
      LogF(kOp, "Device Search mode = USB");
      result = search(kConnectionUsb);
      break;
    case 3:
      LogF(kOp, "Device Search mode = COM");
      return BRX_STATUS_FAILED;
    default:
      LogF(kOp, "Device Search mode = %d is not supported", static_cast<int>(searchMode));
      return BRX_STATUS_FAILED;
  }
  if (globalDeviceList.empty() || result != BRX_STATUS_OK) return result;

  // The candidates: the whole list, or with a serial filter only the entries
  // it admits. Searches 1 and 2 keep earlier searches' entries, which this
  // call's filter has not seen; an amplifier of another serial number is
  // neither offered nor opened.
  DeviceList filtered;
  if (serialFilter != 0) {
    for (const sTLDeviceList& kept : globalDeviceList) {
      if (PassesSerialFilter(kept, serialFilter))
        filtered.push_back(kept);
      else
        LogF(kOp, "[%s] left out (No Serial Match)", kept.deviceName.c_str());
    }
    if (filtered.empty()) return BRX_STATUS_FAILED;  // discovery has already refused this case
  }
  const DeviceList& candidates = serialFilter != 0 ? filtered : globalDeviceList;

  // Choose: the only entry, or the user's choice. The dialog writes the
  // position only when the user confirms, so a dialog closed without a choice
  // leaves the last confirmed position (0 before any).
  const sTLDeviceList* entry = nullptr;
  if (candidates.size() == 1) {
    entry = &candidates.front();
  } else {
    if (selectDialog != nullptr) selectDialog->DoModal(candidates, &selectedDeviceIndex);
    entry = DeviceListEntryAt(candidates, selectedDeviceIndex);
    if (entry != nullptr) {
      LogF(kOp, "User selected device number %d", static_cast<int>(selectedDeviceIndex));
    } else {
      // A position confirmed in an earlier, longer list: open the head, as a
      // dialog closed without a choice does before any confirmation.
      LogF(kOp, "Selected device number %d is not in the list of %d devices, taking device number 0",
           static_cast<int>(selectedDeviceIndex), static_cast<int>(candidates.size()));
      entry = &candidates.front();
    }
  }
  chosenDevice = *entry;
  const int32_t connectionType = chosenDevice.connectionType;

  const int32_t initType = connectionType == kConnectionBluetooth ? kConnectionBluetooth : kConnectionUsb;
  LogF(kOp, initType == kConnectionBluetooth ? "Execute Init Library for Bluetooth" : "Execute Init Library for USB");
  if (!OpenSdkSession(kOp, initType, connectionType)) return BRX_STATUS_FAILED;

  frontendName = chosenDevice.deviceName.c_str();
  LogF(kOp, "Try to connect to the frontend using [%s]", frontendName);
  if (!SdkHas<SdkEntry::Open>(kOp) || !fpOpen(sdkHandle, frontendName)) {
    GetAndLogError("Frontend NOT available");
    return BRX_STATUS_FAILED;
  }

  unsigned char frontEnd[frontend_info::kSize] = {};
  if (!SdkHas<SdkEntry::GetFrontEndInfo>(kOp) || !fpGetFrontEndInfo(sdkHandle, frontEnd)) {
    GetAndLogError("FrontendInfo NOT available");
    return BRX_STATUS_DEVICE_INFO;
  }
  const FrontEndRecord frontEndRecord = ParseFrontEndRecord(frontEnd);
  LogF(kOp, "Frontend has Serial %d", static_cast<int>(frontEndRecord.serial));
  LogF(kOp, "Frontend has HwVersion 0x%x", static_cast<unsigned>(frontEndRecord.hwVersion));
  LogF(kOp, "Frontend has SwVersion 0x%x", static_cast<unsigned>(frontEndRecord.swVersion));

  unsigned char scratch[signal_format::kScratchSize] = {};
  signalFormat = SdkHas<SdkEntry::GetSignalFormat>(kOp) ? fpGetSignalFormat(sdkHandle, scratch) : nullptr;
  // Without a signal format there is no description and no scale factor;
  // going on would report an amplifier that nothing describes.
  if (signalFormat == nullptr) {
    GetAndLogError("SignalFormat NOT available");
    return BRX_STATUS_DEVICE_INFO;
  }
  auto releaseSignalFormat = [this] {
    if (SdkHas<SdkEntry::Free>(kOp)) fpFree(signalFormat);
    signalFormat = nullptr;
  };
  // Read once here; the description and the scale factors take it from there.
  parsedFormat = ParseSignalFormat(signalFormat, BRX_MAX_CHANNELS);
  const uint32_t formatChannels = parsedFormat.channelCount;
  if (formatChannels > static_cast<uint32_t>(BRX_MAX_CHANNELS)) {
    LogF(kOp, "Frontend reports %u channels, at most %d are supported", static_cast<unsigned>(formatChannels),
         BRX_MAX_CHANNELS);
    releaseSignalFormat();
    return BRX_STATUS_DEVICE_INFO;
  }

  GetDeviceAndChannelInfo(connectionType);

  if (!SdkHas<SdkEntry::SetRefCalculation>(kOp) || !fpSetRefCalculation(sdkHandle, 1)) {
    GetAndLogError("SetRefCalculation NOT set");
    releaseSignalFormat();
    return BRX_STATUS_DEVICE_INFO;
  }
  LogF(kOp, "SetRefCalculation set");

  // The acquisition frames and scales by this format's own count, not by the
  // description's: a description that stopped early keeps an earlier
  // amplifier's channelCount.
  const int32_t scaled = static_cast<int32_t>(formatChannels);
  for (int32_t k = 0; k < scaled; ++k) {
    const SignalFormatRecord& record = parsedFormat.records[static_cast<size_t>(k)];
    channelScale[k] = ChannelScaleFactor(record.type, record.baseFactor, record.exponent);
  }

  acquisitionChannelCount = scaled;
  acquisitionDescribed = true;

  releaseSignalFormat();
  LogF(kOp, "Initialization succesfull");
  return BRX_STATUS_OK;
}
