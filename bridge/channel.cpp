#include "channel.h"

#include "contract.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <time.h>
#endif

namespace brx::bridge {

bool ParseHandleValue(const wchar_t* text, uint32_t* value) {
  if (text == nullptr || *text == L'\0') return false;
  uint64_t n = 0;
  for (const wchar_t* c = text; *c != L'\0'; ++c) {
    if (*c < L'0' || *c > L'9') return false;
    n = n * 10 + static_cast<uint64_t>(*c - L'0');
    if (n > 0xFFFFFFFFu) return false;
  }
  if (n == 0) return false;
  *value = static_cast<uint32_t>(n);
  return true;
}

bool KnownStatus(int32_t op, int32_t status) {
  switch (op) {
    case kOpInit:
      return contract::InitStatusKnown(status);
    case kOpStart:
      return contract::StartStatusKnown(status);
    case kOpStop:
      return contract::StopStatusKnown(status);
    case kOpDeviceInfo:
    case kOpChannelInfo:
      return status == 0 || status == 1;
    default:
      return false;
  }
}

void BoundTexts(DeviceInfo* device) {
  device->name[BRX_TEXT_SIZE - 1] = '\0';
  device->serialNumber[BRX_TEXT_SIZE - 1] = '\0';
  device->description[BRX_TEXT_SIZE - 1] = '\0';
  device->connection[BRX_TEXT_SIZE - 1] = '\0';
}

void BoundTexts(ChannelInfo* channel) { channel->name[BRX_TEXT_SIZE - 1] = '\0'; }

bool CheckRecord(DeviceInfo* device) {
  BoundTexts(device);
  if (contract::DeviceInfoInRange(*device)) return true;
  *device = contract::DefaultDeviceInfo();
  return false;
}

bool CheckRecord(ChannelInfo* channel) {
  BoundTexts(channel);
  if (contract::ChannelInfoInRange(*channel)) return true;
  *channel = contract::DefaultChannelInfo();
  return false;
}

int64_t DelayUs(int64_t now, int64_t stamp) {
  if (stamp >= now) return 0;
  uint64_t distance = static_cast<uint64_t>(now) - static_cast<uint64_t>(stamp);
  return distance > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(distance);
}

int64_t MonotonicUs() {
#if defined(_WIN32)
  LARGE_INTEGER now, frequency;
  QueryPerformanceCounter(&now);
  QueryPerformanceFrequency(&frequency);
  return static_cast<int64_t>(now.QuadPart / frequency.QuadPart * 1000000 +
                              now.QuadPart % frequency.QuadPart * 1000000 / frequency.QuadPart);
#else
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
#endif
}

}  // namespace brx::bridge
