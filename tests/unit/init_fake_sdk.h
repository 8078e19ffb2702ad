// A scriptable fake of the SDK entry points that discovery, the description
// and Init call, for the unit tests of those operations. One fake at a time;
// Attach() points a GenericDevice's fp entries at it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "device/GenericDevice.h"
#include "fake_sdk_binding.h"
#include "fixtures.h"
#include "ui/cSelectDevice.h"

namespace brx_test {

struct FakeChannel {
  uint32_t type = 1;
  float baseFactor = 1.0f;
  int32_t exponent = -6;
  std::u16string name = u"Ch";
};

// A signal-format array as the SDK returns it. The records start at an odd
// address, so a read through a misaligned pointer cast shows under UBSan.
class FakeSignalFormat {
 public:
  FakeSignalFormat(uint32_t serial, const std::vector<FakeChannel>& channels, uint32_t reportedCount)
      : storage_(1 + signal_format::kRecordSize * (channels.empty() ? 1 : channels.size()), 0) {
    unsigned char* base = data();
    Put(base + signal_format::kChannelCount, reportedCount);
    Put(base + signal_format::kSerial, serial);
    for (size_t i = 0; i < channels.size(); ++i) {
      unsigned char* r = base + i * signal_format::kRecordSize;
      Put(r + signal_format::kType, channels[i].type);
      Put(r + signal_format::kBaseFactor, channels[i].baseFactor);
      Put(r + signal_format::kExponent, channels[i].exponent);
      size_t n = std::min(channels[i].name.size(), signal_format::kNameChars);
      std::memcpy(r + signal_format::kName, channels[i].name.data(), n * 2);
    }
  }
  FakeSignalFormat(uint32_t serial, const std::vector<FakeChannel>& channels)
      : FakeSignalFormat(serial, channels, static_cast<uint32_t>(channels.size())) {}
  unsigned char* data() { return storage_.data() + 1; }

 private:
  template <typename T>
  static void Put(unsigned char* at, T value) {
    std::memcpy(at, &value, sizeof value);
  }
  std::vector<unsigned char> storage_;
};

struct FakeSdk {
  // Discovery: device strings per connection type; LibraryInit's error code
  // per call, in call order (0 once the queue is empty).
  std::map<int32_t, std::vector<std::string>> devices;
  std::deque<int32_t> libraryInitErrors;
  int32_t lastErrorCode = 0;
  bool openOk = true, frontEndOk = true, refOk = true;
  int32_t frontEndSerial = 938000123;
  uint16_t hwVersion = 0x0102, swVersion = 0x0a0b;
  std::shared_ptr<FakeSignalFormat> format;

  // What was called.
  std::vector<int32_t> libraryInitCalls;
  std::vector<std::string> opened;
  std::vector<SdkHandle> openHandles;
  int freeDeviceListCalls = 0;
  bool freedListMatches = true;
  std::vector<void*> freed;
  std::vector<int32_t> refCalls;

  // Storage for the array GetDeviceList hands out.
  std::vector<std::string> listed;
  std::vector<char*> listedPointers;

  static SdkHandle HandleFor(int32_t connectionType) {
    return reinterpret_cast<SdkHandle>(static_cast<uintptr_t>(0x1000 + connectionType));
  }
  static int32_t TypeOf(SdkHandle handle) { return static_cast<int32_t>(reinterpret_cast<uintptr_t>(handle) - 0x1000); }
};

inline FakeSdk* g_sdk = nullptr;

// The entry points of g_sdk, under the SDK's names (see BindFakeSdk).
struct InitFakes {
  static SdkHandle BRX_STDCALL LibraryInit(int32_t type, int32_t* errorCode) {
    g_sdk->libraryInitCalls.push_back(type);
    int32_t error = 0;
    if (!g_sdk->libraryInitErrors.empty()) {
      error = g_sdk->libraryInitErrors.front();
      g_sdk->libraryInitErrors.pop_front();
    }
    *errorCode = error;
    return error == 0 ? FakeSdk::HandleFor(type) : reinterpret_cast<SdkHandle>(0xBAD);
  }
  static char** BRX_STDCALL GetDeviceList(SdkHandle handle, int32_t* count) {
    g_sdk->listed = g_sdk->devices[FakeSdk::TypeOf(handle)];
    g_sdk->listedPointers.clear();
    for (std::string& s : g_sdk->listed) g_sdk->listedPointers.push_back(s.data());
    *count = static_cast<int32_t>(g_sdk->listed.size());
    return g_sdk->listed.empty() ? nullptr : g_sdk->listedPointers.data();
  }
  static SdkBool BRX_STDCALL FreeDeviceList(SdkHandle, int32_t count, char** list) {
    ++g_sdk->freeDeviceListCalls;
    g_sdk->freedListMatches = g_sdk->freedListMatches && list == g_sdk->listedPointers.data() &&
                              count == static_cast<int32_t>(g_sdk->listed.size());
    return 1;
  }
  static int32_t BRX_STDCALL GetErrorCode(SdkHandle) { return g_sdk->lastErrorCode; }
  static const char* BRX_STDCALL GetErrorCodeMessage(SdkHandle, int32_t) { return "fake error"; }
  static SdkBool BRX_STDCALL Open(SdkHandle handle, const char* device) {
    g_sdk->opened.push_back(device);
    g_sdk->openHandles.push_back(handle);
    return g_sdk->openOk ? 1 : 0;
  }
  static SdkBool BRX_STDCALL GetFrontEndInfo(SdkHandle, void* info) {
    if (!g_sdk->frontEndOk) return 0;
    auto* p = static_cast<unsigned char*>(info);
    std::memcpy(p + frontend_info::kSerial, &g_sdk->frontEndSerial, 4);
    std::memcpy(p + frontend_info::kHwVersion, &g_sdk->hwVersion, 2);
    std::memcpy(p + frontend_info::kSwVersion, &g_sdk->swVersion, 2);
    return 1;
  }
  static void* BRX_STDCALL GetSignalFormat(SdkHandle, void*) { return g_sdk->format ? g_sdk->format->data() : nullptr; }
  static SdkBool BRX_STDCALL Free(void* memory) {
    g_sdk->freed.push_back(memory);
    return 1;
  }
  static SdkBool BRX_STDCALL SetRefCalculation(SdkHandle, int32_t on) {
    g_sdk->refCalls.push_back(on);
    return g_sdk->refOk ? 1 : 0;
  }
};

// Installs the fake for the lifetime of the object and binds the device to it.
class FakeSdkScope {
 public:
  explicit FakeSdkScope(FakeSdk& sdk) { g_sdk = &sdk; }
  ~FakeSdkScope() { g_sdk = nullptr; }
  FakeSdkScope(const FakeSdkScope&) = delete;
  FakeSdkScope& operator=(const FakeSdkScope&) = delete;
};

inline void Attach(GenericDevice& device) { BindFakeSdk<InitFakes>(device); }

// Stands in for the dialog: records each run and, when told to, confirms a
// position as OK would.
class FakeSelectDialog : public cSelectDevice {
 public:
  FakeSelectDialog() : cSelectDevice(nullptr) {}
  int DoModal(const DeviceList& devices, int32_t* selectedDeviceIndex) override {
    shownSizes.push_back(devices.size());
    if (confirm.empty()) return 2;
    int32_t position = confirm.front();
    confirm.pop_front();
    if (position < 0) return 2;  // closed without a choice
    *selectedDeviceIndex = position;
    return 1;
  }
  std::deque<int32_t> confirm;  // per run: a position, or -1 for Escape
  std::vector<size_t> shownSizes;
};

// Replaces the device's dialog with a fake it owns from then on.
inline FakeSelectDialog* InstallFakeDialog(GenericDevice& device) {
  delete device.selectDialog;
  auto* fake = new FakeSelectDialog();
  device.selectDialog = fake;
  return fake;
}

}  // namespace brx_test
