// The device SDK library as this library uses it: every entry point with its
// form (stdcall, one-byte booleans), the offsets of the record fields read and
// the functions that read them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

using SdkHandle = void*;   // 32 bits on win32
using SdkBool = uint8_t;   // one byte; not 0 = success

constexpr int32_t kConnectionUsb = 3;
constexpr int32_t kConnectionBluetooth = 2;

// Whether an operation of the library calls an entry point, or the library
// only binds it.
enum class SdkUse { Called, BoundOnly };

// X(name, use, result, parameters) for the 35 entry points, in binding order.
// The 21 bound-only ones keep a generic form (handle in, boolean out).
#define BRX_SDK_FUNCTIONS(X)                                                                         \
  X(Open, Called, SdkBool, (SdkHandle handle, const char* deviceString))                             \
  X(Close, BoundOnly, SdkBool, (SdkHandle handle))                                                   \
  X(Start, Called, SdkBool, (SdkHandle handle))                                                      \
  X(Stop, Called, SdkBool, (SdkHandle handle))                                                       \
  X(SetSignalBuffer, Called, SdkBool, (SdkHandle handle, uint32_t * rateMilliHz, uint32_t * frames)) \
  X(GetSamples, Called, int32_t, (SdkHandle handle, int32_t * buffer, uint32_t bytes))               \
  X(GetSignalFormat, Called, void*, (SdkHandle handle, void* scratch))                               \
  X(Free, Called, SdkBool, (void* memory))                                                           \
  X(LibraryInit, Called, SdkHandle, (int32_t connectionType, int32_t * errorCode))                   \
  X(LibraryExit, BoundOnly, SdkBool, (SdkHandle handle))                                             \
  X(GetFrontEndInfo, Called, SdkBool, (SdkHandle handle, void* frontEndInfo))                        \
  X(SetRtcTime, BoundOnly, SdkBool, (SdkHandle handle))                                              \
  X(GetRtcTime, BoundOnly, SdkBool, (SdkHandle handle))                                              \
  X(SetRtcAlarmTime, BoundOnly, SdkBool, (SdkHandle handle))                                         \
  X(GetRtcAlarmTime, BoundOnly, SdkBool, (SdkHandle handle))                                         \
  X(GetErrorCode, Called, int32_t, (SdkHandle handle))                                               \
  X(GetErrorCodeMessage, Called, const char*, (SdkHandle handle, int32_t code))                      \
  X(FreeDeviceList, Called, SdkBool, (SdkHandle handle, int32_t count, char** list))                 \
  X(GetDeviceList, Called, char**, (SdkHandle handle, int32_t * count))                              \
  X(GetConnectionProperties, BoundOnly, SdkBool, (SdkHandle handle))                                 \
  X(SetMeasuringMode, BoundOnly, SdkBool, (SdkHandle handle))                                        \
  X(SetRefCalculation, Called, SdkBool, (SdkHandle handle, int32_t on))                              \
  X(StartCardFile, BoundOnly, SdkBool, (SdkHandle handle))                                           \
  X(StopCardFile, BoundOnly, SdkBool, (SdkHandle handle))                                            \
  X(GetCardFileSamples, BoundOnly, SdkBool, (SdkHandle handle))                                      \
  X(GetCardFileSignalFormat, BoundOnly, SdkBool, (SdkHandle handle))                                 \
  X(OpenCardFile, BoundOnly, SdkBool, (SdkHandle handle))                                            \
  X(GetCardFileList, BoundOnly, SdkBool, (SdkHandle handle))                                         \
  X(CloseCardFile, BoundOnly, SdkBool, (SdkHandle handle))                                           \
  X(GetRecordingConfiguration, BoundOnly, SdkBool, (SdkHandle handle))                               \
  X(SetRecordingConfiguration, BoundOnly, SdkBool, (SdkHandle handle))                               \
  X(GetExtFrontEndInfo, BoundOnly, SdkBool, (SdkHandle handle))                                      \
  X(GetOEMSize, BoundOnly, SdkBool, (SdkHandle handle))                                              \
  X(SetOEMData, BoundOnly, SdkBool, (SdkHandle handle))                                              \
  X(GetOEMData, BoundOnly, SdkBool, (SdkHandle handle))

#define BRX_SDK_TYPEDEF(name, use, result, parameters) typedef result(BRX_STDCALL* Fp##name) parameters;
BRX_SDK_FUNCTIONS(BRX_SDK_TYPEDEF)
#undef BRX_SDK_TYPEDEF

// The entry points by position in the list, with their names and uses.
enum class SdkEntry {
#define BRX_SDK_ENTRY(name, use, result, parameters) name,
  BRX_SDK_FUNCTIONS(BRX_SDK_ENTRY)
#undef BRX_SDK_ENTRY
};
#define BRX_SDK_NAME(name, use, result, parameters) #name,
constexpr const char* kSdkNames[] = {BRX_SDK_FUNCTIONS(BRX_SDK_NAME)};
#undef BRX_SDK_NAME
#define BRX_SDK_USE(name, use, result, parameters) SdkUse::use,
constexpr SdkUse kSdkUses[] = {BRX_SDK_FUNCTIONS(BRX_SDK_USE)};
#undef BRX_SDK_USE

// Front-end record: 32 bytes as passed to GetFrontEndInfo.
namespace frontend_info {
constexpr size_t kSize = 32;
constexpr size_t kSerial = 8;      // int32
constexpr size_t kHwVersion = 16;  // uint16
constexpr size_t kSwVersion = 18;  // uint16
}  // namespace frontend_info

// Signal format: one 208-byte record per channel, channel 0 first.
namespace signal_format {
constexpr size_t kRecordSize = 208;
constexpr size_t kChannelCount = 4;  // uint32, record 0 only
constexpr size_t kType = 8;          // uint32
constexpr size_t kBaseFactor = 24;   // float
constexpr size_t kExponent = 36;     // int32
constexpr size_t kName = 40;         // 40 UTF-16 characters
constexpr size_t kNameChars = 40;
constexpr size_t kSerial = 204;      // uint32, record 0 only
constexpr size_t kScratchSize = 256;
}  // namespace signal_format

// A device-list entry: a device string whose last ten characters carry the
// serial number in decimal.
namespace device_string {
constexpr size_t kSerialChars = 10;
}  // namespace device_string

// The fields of those records that the library reads, taken from the bytes at
// the offsets above (sdk.cpp); the SDK's arrays need not be aligned.
struct FrontEndRecord {
  int32_t serial;
  uint16_t hwVersion;
  uint16_t swVersion;
};
FrontEndRecord ParseFrontEndRecord(const void* record);

struct SignalFormatRecord {
  uint32_t type;
  float baseFactor;
  int32_t exponent;
  char16_t name[signal_format::kNameChars];  // not always terminated
};
struct SignalFormat {
  uint32_t channelCount = 0;  // as record 0 gives it, also beyond the records read
  uint32_t serial = 0;
  std::vector<SignalFormatRecord> records;  // the first min(channelCount, maxRecords)
};
SignalFormat ParseSignalFormat(const void* format, uint32_t maxRecords);

struct DeviceStringFields {
  std::string tail;  // the last ten characters, or the whole string when shorter
  int32_t serial;    // the tail read as a decimal number
};
DeviceStringFields ParseDeviceString(const std::string& device);

// Raw sample value that marks a missing sample.
constexpr int32_t kMissingSample = INT32_MIN;
