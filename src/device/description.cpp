// Description of the opened amplifier: the DeviceInfo record and the channel table.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "contract.h"
#include "device/GenericDevice.h"
#include "log/DebugLog.h"

namespace {

constexpr const char* kOp = "GenericDevice::GetDeviceAndChannelInfo";
constexpr const char* kInitOp = "GenericDevice::InitDeviceInfo";

struct Model {
  int32_t frontEndType;
  const char* name;
  const char* description;
};

constexpr Model kModels[] = {
    {207, "Ambrel-32", "Ambrel-32 Device"},           {208, "Telvar-16/32", "Telvar-16/32 Device"},
    {342, "Telvar-16/32", "Telvar-16/32 Device"},     {393, "Kelsyn", "Kelsyn Device"},
    {928, "Telvar-10", "Telvar-10 Device"},           {934, "Telvar-4", "Telvar-4 Device"},
    {938, "Telvar-10 MKII", "Telvar-10 MKII Device"},
};

// Every text field holds at most 39 characters and the terminator; longer
// texts are cut.
template <size_t N>
void SetText(char (&field)[N], const char* text) {
  std::snprintf(field, N, "%s", text);
}

int32_t ChannelType(uint32_t signalType) {
  if (signalType >= 1 && signalType <= 3) return static_cast<int32_t>(signalType);
  if (signalType >= 4 && signalType <= 11) return 4;
  return 0;
}

const char* ConnectionText(int32_t connectionType) {
  if (connectionType == kConnectionBluetooth) return "Bluetooth";
  if (connectionType == kConnectionUsb) return "USB";
  return "Unknown";
}

// The record's 40 UTF-16 characters as wchar_t text (at most 40 characters and
// a terminator). Where wchar_t is 32 bits wide, surrogate pairs become one
// character; a lone surrogate becomes a character that no locale converts.
void ReadChannelName(const char16_t (&units)[signal_format::kNameChars],
                     wchar_t (&out)[signal_format::kNameChars + 1]) {
  size_t n = 0;
  for (size_t i = 0; i < signal_format::kNameChars && units[i] != 0; ++i) {
    uint32_t c = units[i];
    if constexpr (sizeof(wchar_t) >= 4) {
      if (c >= 0xD800 && c <= 0xDBFF && i + 1 < signal_format::kNameChars && units[i + 1] >= 0xDC00 &&
          units[i + 1] <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (units[i + 1] - 0xDC00u);
        ++i;
      }
    }
    out[n++] = static_cast<wchar_t>(c);
  }
  out[n] = L'\0';
}

// Wide to multibyte in the current locale, bounded by the field; a name that
// the locale cannot represent becomes empty.
void SetChannelName(char (&field)[BRX_TEXT_SIZE], const wchar_t* name) {
  std::memset(field, 0, sizeof field);
  size_t written = std::wcstombs(field, name, sizeof field - 1);
  if (written == static_cast<size_t>(-1)) std::memset(field, 0, sizeof field);
  field[sizeof field - 1] = '\0';
}

}  // namespace

int32_t GenericDevice::GetDeviceAndChannelInfo(int32_t connectionType) {
  LogF(kOp, "Start");
  if (deviceInfos.empty()) {
    DeviceInfo fresh;
    InitDeviceInfo(&fresh);
    deviceInfos.push_back(fresh);
  }
  if (currentDeviceIndex < 0 || static_cast<size_t>(currentDeviceIndex) >= deviceInfos.size()) return 0;
  DeviceInfo& info = deviceInfos[static_cast<size_t>(currentDeviceIndex)];
  if (signalFormat == nullptr) return 0;
  const SignalFormat& format = parsedFormat;

  const uint32_t serial = format.serial;
  std::snprintf(info.serialNumber, sizeof info.serialNumber, "%u", static_cast<unsigned>(serial));

  // The model code is the serial number's signed decimal text without its last
  // six characters.
  char signedText[16];
  int32_t signedSerial;
  std::memcpy(&signedSerial, &serial, sizeof signedSerial);
  std::snprintf(signedText, sizeof signedText, "%d", static_cast<int>(signedSerial));
  size_t length = std::strlen(signedText);
  std::string head(signedText, length > 6 ? length - 6 : 0);
  info.frontEndType = static_cast<int32_t>(std::atol(head.c_str()));
  if (info.frontEndType == 0) return 0;

  const Model* model = nullptr;
  for (const Model& m : kModels)
    if (m.frontEndType == info.frontEndType) model = &m;
  if (model != nullptr) {
    SetText(info.description, model->description);
    SetText(info.name, model->name);
  } else {
    const char* deviceName = frontendName != nullptr ? frontendName : "";
    std::snprintf(info.description, sizeof info.description, "%s Device", deviceName);
    SetText(info.name, deviceName);
  }

  SetText(info.connection, ConnectionText(connectionType));

  // The channel table, the scale factors and the frame array hold 80 channels;
  // Init refuses an amplifier that reports more before it gets here.
  const uint32_t channels = format.channelCount;
  if (channels > static_cast<uint32_t>(BRX_MAX_CHANNELS)) return 0;
  channelCount = static_cast<int32_t>(channels);
  info.channelCount = channels;

  for (int32_t i = 0; i < channelCount; ++i) {
    const SignalFormatRecord& record = format.records[static_cast<size_t>(i)];
    channelInfos[i].type = ChannelType(record.type);
    wchar_t name[signal_format::kNameChars + 1];
    ReadChannelName(record.name, name);
    SetChannelName(channelInfos[i].name, name);
  }
  return 1;
}

bool GenericDevice::InitDeviceInfo(DeviceInfo* record) {
  LogF(kInitOp, "Initializing the DeviceInfo");
  if (record == nullptr) return false;
  *record = DefaultDeviceInfo();
  return true;
}

// The texts with zero bytes behind them, the numbers 0.
DeviceInfo GenericDevice::DefaultDeviceInfo() { return brx::contract::DefaultDeviceInfo(); }

ChannelInfo GenericDevice::DefaultChannelInfo() { return brx::contract::DefaultChannelInfo(); }

BrxBool GenericDevice::CopyDeviceInfo(DeviceInfo* info) const {
  if (info == nullptr) return 0;
  *info = deviceInfos.empty() ? DefaultDeviceInfo() : deviceInfos.front();
  return 1;
}

BrxBool GenericDevice::CopyChannelInfo(int32_t index, ChannelInfo* info) const {
  if (info == nullptr || index < 0 || index >= BRX_MAX_CHANNELS) return 0;
  *info = channelInfos[index];
  return 1;
}
