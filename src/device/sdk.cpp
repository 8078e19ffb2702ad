// The SDK's records read field by field at their offsets (sdk.h).
#include "device/sdk.h"

#include <algorithm>
#include <cstring>

namespace {

template <typename T>
T At(const unsigned char* bytes, size_t offset) {
  T value;
  std::memcpy(&value, bytes + offset, sizeof value);
  return value;
}

}  // namespace

FrontEndRecord ParseFrontEndRecord(const void* record) {
  const auto* bytes = static_cast<const unsigned char*>(record);
  return FrontEndRecord{At<int32_t>(bytes, frontend_info::kSerial), At<uint16_t>(bytes, frontend_info::kHwVersion),
                        At<uint16_t>(bytes, frontend_info::kSwVersion)};
}

SignalFormat ParseSignalFormat(const void* format, uint32_t maxRecords) {
  const auto* bytes = static_cast<const unsigned char*>(format);
  SignalFormat parsed;
  parsed.channelCount = At<uint32_t>(bytes, signal_format::kChannelCount);
  parsed.serial = At<uint32_t>(bytes, signal_format::kSerial);
  parsed.records.resize(std::min(parsed.channelCount, maxRecords));
  for (size_t k = 0; k < parsed.records.size(); ++k) {
    const unsigned char* record = bytes + k * signal_format::kRecordSize;
    SignalFormatRecord& r = parsed.records[k];
    r.type = At<uint32_t>(record, signal_format::kType);
    r.baseFactor = At<float>(record, signal_format::kBaseFactor);
    r.exponent = At<int32_t>(record, signal_format::kExponent);
    std::memcpy(r.name, record + signal_format::kName, sizeof r.name);
  }
  return parsed;
}

// The serial number in the tail: blanks skipped, an optional sign, then digits
// up to the first other character (0 without digits). Serial numbers are
// unsigned 32-bit values to the SDK, so a value beyond the signed range keeps
// its 32 bits (taken modulo 2^32) rather than being clamped to a wrong number.
DeviceStringFields ParseDeviceString(const std::string& device) {
  const size_t n = device_string::kSerialChars;
  DeviceStringFields fields{device.size() > n ? device.substr(device.size() - n) : device, 0};
  const std::string& tail = fields.tail;
  size_t i = 0;
  while (i < tail.size() && (tail[i] == ' ' || (tail[i] >= '\t' && tail[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < tail.size() && (tail[i] == '+' || tail[i] == '-')) negative = tail[i++] == '-';
  uint64_t value = 0;  // at most ten digits: no overflow
  for (; i < tail.size() && tail[i] >= '0' && tail[i] <= '9'; ++i)
    value = value * 10 + static_cast<uint64_t>(tail[i] - '0');
  uint32_t bits = static_cast<uint32_t>(negative ? (0 - value) : value);
  std::memcpy(&fields.serial, &bits, sizeof fields.serial);
  return fields;
}
