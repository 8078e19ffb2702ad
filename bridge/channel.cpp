#include "channel.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <time.h>
#endif

namespace brx::bridge {

std::wstring ObjectName(const std::wstring& token, const wchar_t* suffix) {
  // Local\: the session's namespace, created with the user's default security.
  return L"Local\\BrevanixBridge-" + token + L"-" + suffix;
}

bool ValidToken(const std::wstring& token) {
  if (token.size() != 32) return false;
  for (wchar_t c : token)
    if (!((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f'))) return false;
  return true;
}

bool KnownStatus(int32_t op, int32_t status) {
  switch (op) {
    case kOpInit:
      return status == 0 || status == -1 || status == -3 || status == -7;
    case kOpStart:
      return status == 0 || status == -1 || status == -2 || status == -4 || status == -5 || status == -7;
    case kOpStop:
      return status == 0 || status == -1 || status == -7;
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
