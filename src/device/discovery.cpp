// Discovery: the amplifiers of one connection type, filtered by serial number.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <string>

#include "device/GenericDevice.h"
#include "log/DebugLog.h"

namespace {

constexpr const char* kOp = "GenericDevice::StartDeviceSessionInit";

// The filter as decimal text, whole: a ten-digit filter is a real serial
// number and is compared over all its digits.
std::string FilterText(int64_t serialFilter) {
  char text[24];
  std::snprintf(text, sizeof text, "%" PRId64, serialFilter);
  return text;
}

// The tail's digits without their leading blanks and zeros begin with the
// filter's digits.
bool TailMatches(const std::string& tail, const std::string& filterText) {
  std::string key = tail.substr(std::min(tail.find_first_not_of(" 0"), tail.size()));
  if (key.size() > filterText.size()) key.resize(filterText.size());
  return key == filterText;
}

}  // namespace

bool PassesSerialFilter(const sTLDeviceList& entry, int64_t serialFilter) {
  return serialFilter == 0 || TailMatches(ParseDeviceString(entry.deviceName).tail, FilterText(serialFilter));
}

int32_t GenericDevice::StartDeviceSessionInit(int32_t connectionType, int64_t serialFilter) {
  if (!OpenSdkSession(kOp, connectionType, connectionType)) return BRX_STATUS_SDK_NOT_LOADED;
  SdkHandle handle = sdkHandle;

  int32_t count = 0;
  char** devices = nullptr;
  if (SdkHas<SdkEntry::GetDeviceList>(kOp)) devices = fpGetDeviceList(handle, &count);
  // A list without an array is no list: there is nothing to read.
  if (count == 0 || devices == nullptr) {
    int32_t code = SdkHas<SdkEntry::GetErrorCode>(kOp) ? fpGetErrorCode(handle) : 0;
    LogF(kOp, "Frontend list NOT available, errorcode = %d", static_cast<int>(code));
    return BRX_STATUS_FAILED;
  }
  LogF(kOp, "Found %d Devices", static_cast<int>(count));

  const std::string filterText = FilterText(serialFilter);

  for (int32_t i = 0; i < count; ++i) {
    const char* device = devices[i] != nullptr ? devices[i] : "";
    std::string name = device;
    const DeviceStringFields fields = ParseDeviceString(name);
    const std::string& tail = fields.tail;
    const bool matched = TailMatches(tail, filterText);
    if (matched) LogF(kOp, "Serial number %s matched", tail.c_str());
    if (serialFilter != 0 && !matched) {
      LogF(kOp, "%d = [%s] Rejected (No Serial Match)", static_cast<int>(i), device);
      continue;
    }
    globalDeviceList.push_back(sTLDeviceList{connectionType, name, fields.serial});
    LogF(kOp, "%d = [%s] Added", static_cast<int>(i), device);
  }

  LogF(kOp, "free devicelist");
  if (SdkHas<SdkEntry::FreeDeviceList>(kOp)) fpFreeDeviceList(handle, count, devices);

  // Entries kept from an earlier search count only when this call's filter
  // admits them too: Init never offers or opens one that it does not.
  const bool anyAdmitted =
      std::any_of(globalDeviceList.begin(), globalDeviceList.end(),
                  [&](const sTLDeviceList& entry) { return PassesSerialFilter(entry, serialFilter); });
  if (!anyAdmitted) {
    LogF(kOp, "All Devices rejected, non selected");
    return BRX_STATUS_FAILED;
  }
  LogF(kOp, "IDevice initialized OK");
  return BRX_STATUS_OK;
}
