// The records, callback and status codes that cross the boundary to the host.
// Plain fixed-size structures, little-endian, no gaps.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#define BRX_CDECL __cdecl
#else
#define BRX_CDECL
#endif

constexpr int kTextFieldSize = 40;
constexpr int kMaxChannels = 80;
constexpr int32_t kInterfaceVersion = 1000;

struct DeviceInfo {
  char name[kTextFieldSize];
  char serialNumber[kTextFieldSize];
  char description[kTextFieldSize];
  char connection[kTextFieldSize];
  int32_t frontEndType;
  uint32_t channelCount;
  uint32_t reserved;
};

struct ChannelInfo {
  char name[kTextFieldSize];
  int32_t reserved;
  int32_t type;
};

static_assert(sizeof(DeviceInfo) == 172, "DeviceInfo is 172 bytes");
static_assert(offsetof(DeviceInfo, name) == 0);
static_assert(offsetof(DeviceInfo, serialNumber) == 40);
static_assert(offsetof(DeviceInfo, description) == 80);
static_assert(offsetof(DeviceInfo, connection) == 120);
static_assert(offsetof(DeviceInfo, frontEndType) == 160);
static_assert(offsetof(DeviceInfo, channelCount) == 164);
static_assert(offsetof(DeviceInfo, reserved) == 168);
static_assert(sizeof(ChannelInfo) == 48, "ChannelInfo is 48 bytes");
static_assert(offsetof(ChannelInfo, name) == 0);
static_assert(offsetof(ChannelInfo, reserved) == 40);
static_assert(offsetof(ChannelInfo, type) == 44);

// Called on the worker thread once per frame: (1, channel count, values).
typedef void(BRX_CDECL* DataCallback)(int32_t frameCount, int32_t channelCount, float* values);

// Status codes of the three control exports.
enum : int32_t {
  kStatusOk = 0,
  kStatusFailed = -1,         // no amplifier / open failed / start refused / no device handle
  kStatusNoMemory = -2,       // sample buffer allocation failed
  kStatusDeviceInfo = -3,     // front-end information or reference calculation failed
  kStatusSignalBuffer = -4,   // rate and buffer size refused
  kStatusThread = -5,         // worker thread creation failed
  kStatusSdkNotLoaded = -7,   // device SDK library not loaded and bound
};
