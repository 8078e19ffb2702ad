// libFuzzer target for the SDK seam: everything the device SDK hands the
// library (device lists and strings, front-end records, signal formats,
// status bytes, error texts, sample reads) comes from the fuzz input, and the
// library runs Init and, when that succeeds, an acquisition over it.
//
// The fakes are well-behaved where the SDK contract leaves the library no way
// to defend itself (strings are terminated, arrays are as long as the SDK
// says, nothing is written past a buffer) and hostile everywhere else: counts,
// type codes, exponents, names without terminators, status bytes other than
// 0 and 1, reads that claim more bytes than the buffer, partial frames,
// negative results and garbage in the samples.
//
// Every allocation handed to the library is exact, so AddressSanitizer sees
// any read past it; every pointer handed back is checked against what was
// given out, so a wrong or a second release traps.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "device/GenericDevice.h"
#include "fake_sdk_binding.h"
#include "log/DebugLog.h"
#include "sim_models.h"
#include "ui/cSelectDevice.h"

namespace {

#define FUZZ_CHECK(condition)                                                        \
  do {                                                                               \
    if (!(condition)) {                                                              \
      std::fprintf(stderr, "fuzz_sdk: %s:%d: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                  \
    }                                                                                \
  } while (0)

brx::platform::LibraryHandle LoadNothing(const char*, uint32_t* error) {
  *error = 126;
  return nullptr;
}
void* FindNothing(brx::platform::LibraryHandle, const char*) { return nullptr; }

// One read of the worker, decided before the acquisition starts (the worker
// must not share the input reader with the host's thread).
struct PlannedRead {
  int32_t result;               // what GetSamples returns
  std::vector<uint8_t> payload; // written at the start of the buffer, never past it
  int32_t relation;             // 0 exact payload, 1 as is, 2 buffer + extra, 3 partial frame
};

struct Session {
  FuzzedDataProvider* in = nullptr;
  int handleToken = 0;
  std::vector<std::pair<char**, int32_t>> deviceLists;   // outstanding arrays
  std::vector<void*> signalFormats;                      // outstanding arrays
  std::deque<std::string> texts;                          // error texts kept alive
  int32_t describedChannels = -1;                         // record 0's count, as served

  // Acquisition plan.
  std::vector<PlannedRead> reads;
  std::atomic<size_t> nextRead{0};
  std::atomic<bool> readsDone{false};
  uint8_t stopResult = 1;
  std::atomic<uint64_t> callbacks{0};
  std::atomic<int32_t> callbackChannels{0};
};

Session* g = nullptr;

// Success unless the input says otherwise; an exhausted input succeeds, so
// short inputs reach the deep paths.
bool Ok() { return g->in->ConsumeIntegral<uint8_t>() < 232; }

// A status byte: mostly 1 or 0 from Ok(), sometimes any byte (the library
// must take "not 0" or "exactly 1" as the contract says for each call).
uint8_t StatusByte() {
  uint8_t pick = g->in->ConsumeIntegral<uint8_t>();
  if (pick >= 248) return g->in->ConsumeIntegral<uint8_t>();
  return pick < 232 ? 1 : 0;
}

uint32_t ChannelCount() {
  uint8_t pick = g->in->ConsumeIntegral<uint8_t>();
  if (pick < 160) return pick % 9;                           // 0..8
  if (pick < 224) return 9 + pick % 72;                      // 9..80
  if (pick < 240) return 81 + g->in->ConsumeIntegral<uint8_t>();
  static const uint32_t absurd[] = {0xFFFFFFFFu, 0x80000000u, 0x7FFFFFFFu, 0x10000u, 80u, 81u, 1000u, 4096u};
  return absurd[pick % 8];
}

int32_t Exponent() {
  uint8_t pick = g->in->ConsumeIntegral<uint8_t>();
  if (pick < 200) return static_cast<int32_t>(pick % 16) - 12;  // -12..3
  return g->in->ConsumeIntegral<int32_t>();                       // INT32_MIN..MAX
}

// ---- acquisition: every answer decided before Start ----
struct AcquisitionPlan {
  uint8_t queryStatus = 1, setStatus = 1, startStatus = 1;
  uint32_t maxRate = 0, maxFrames = 0, setRate = 0, setFrames = 0;
};
AcquisitionPlan g_plan;

uint32_t Frames() {
  uint8_t pick = g->in->ConsumeIntegral<uint8_t>();
  if (pick < 200) return g->in->ConsumeIntegralInRange<uint32_t>(0, 4096);
  if (pick < 240) return g->in->ConsumeIntegralInRange<uint32_t>(0, 65536);
  // Garbage sizes whose byte count does not fit 32 bits.
  static const uint32_t absurd[] = {0xFFFFFFFFu, 0x80000000u, 0x40000000u, 0x20000001u,
                                    0x01000000u, 0x00800000u, 0x7FFFFFFFu, 0x3FFFFFFFu};
  return absurd[pick % 8];
}

// The SDK as the input has it, under the SDK's names (see BindFakeSdk).
struct FuzzSdk {
  static SdkHandle BRX_STDCALL LibraryInit(int32_t connectionType, int32_t* errorCode) {
    FUZZ_CHECK(errorCode != nullptr);
    FUZZ_CHECK(connectionType == kConnectionUsb || connectionType == kConnectionBluetooth);
    FUZZ_CHECK(*errorCode == 0);
    if (!Ok()) *errorCode = g->in->ConsumeIntegral<int32_t>() | 1;
    // Sometimes a null handle with a zero error code: the library may not tell.
    if (g->in->ConsumeIntegral<uint8_t>() >= 250) return nullptr;
    return &g->handleToken;
  }

  static char** BRX_STDCALL GetDeviceList(SdkHandle, int32_t* count) {
    FUZZ_CHECK(count != nullptr);
    uint8_t pick = g->in->ConsumeIntegral<uint8_t>();
    int32_t n;
    if (pick >= 250)
      n = -static_cast<int32_t>(pick - 249);  // garbage: a negative count
    else if (pick >= 240)
      n = 0;
    else
      n = 1 + pick % 4;
    *count = n;
    if (n <= 0) return nullptr;
    char** list = new char*[static_cast<size_t>(n)];
    for (int32_t i = 0; i < n; ++i) {
      std::string s = g->in->ConsumeRandomLengthString(48);
      char* copy = new char[s.size() + 1];
      std::memcpy(copy, s.data(), s.size());
      copy[s.size()] = '\0';
      list[i] = copy;
    }
    g->deviceLists.emplace_back(list, n);
    return list;
  }

  static SdkBool BRX_STDCALL FreeDeviceList(SdkHandle, int32_t count, char** list) {
    for (size_t i = 0; i < g->deviceLists.size(); ++i) {
      if (g->deviceLists[i].first != list) continue;
      FUZZ_CHECK(g->deviceLists[i].second == count);
      for (int32_t k = 0; k < count; ++k) delete[] list[k];
      delete[] list;
      g->deviceLists.erase(g->deviceLists.begin() + static_cast<long>(i));
      return 1;
    }
    FUZZ_CHECK(!"FreeDeviceList with an array that is not outstanding");
    return 0;
  }

  static int32_t BRX_STDCALL GetErrorCode(SdkHandle) { return g->in->ConsumeIntegral<int32_t>(); }

  static const char* BRX_STDCALL GetErrorCodeMessage(SdkHandle, int32_t) {
    if (g->in->ConsumeIntegral<uint8_t>() >= 250) return nullptr;
    g->texts.push_back(g->in->ConsumeRandomLengthString(700));
    return g->texts.back().c_str();
  }

  static SdkBool BRX_STDCALL Open(SdkHandle, const char* deviceString) {
    FUZZ_CHECK(deviceString != nullptr);
    volatile size_t length = std::strlen(deviceString);  // must be a live, terminated text
    (void)length;
    return StatusByte();
  }

  static SdkBool BRX_STDCALL GetFrontEndInfo(SdkHandle, void* record) {
    FUZZ_CHECK(record != nullptr);
    uint8_t status = StatusByte();
    std::vector<uint8_t> bytes = g->in->ConsumeBytes<uint8_t>(frontend_info::kSize);
    bytes.resize(frontend_info::kSize);
    std::memcpy(record, bytes.data(), frontend_info::kSize);  // the whole 32-byte area
    return status;
  }

  static void* BRX_STDCALL GetSignalFormat(SdkHandle, void* scratch) {
    FUZZ_CHECK(scratch != nullptr);
    std::memset(scratch, 0xA5, signal_format::kScratchSize);  // the whole 256-byte area
    if (!Ok()) return nullptr;
    uint32_t channels = ChannelCount();
    // As many records as the SDK says, but an absurd count still comes with
    // only so many records: a library that caps at 80 reads no further.
    size_t records = channels == 0 ? 1 : channels <= 4096 ? channels : static_cast<size_t>(BRX_MAX_CHANNELS);
    size_t size = records * signal_format::kRecordSize;
    auto* format = static_cast<uint8_t*>(std::malloc(size));
    FUZZ_CHECK(format != nullptr);
    std::memset(format, 0, size);
    std::memcpy(format + signal_format::kChannelCount, &channels, 4);
    uint32_t serial;
    uint8_t serialPick = g->in->ConsumeIntegral<uint8_t>();
    // The simulated family's front-end types in ascending order, and one that
    // no model has.
    static const std::vector<uint32_t> models = [] {
      std::vector<uint32_t> types;
      for (const sim::Model& m : sim::Models()) types.push_back(m.frontEndType);
      std::sort(types.begin(), types.end());
      types.push_back(1);
      return types;
    }();
    if (serialPick < 128)
      serial = models[serialPick % models.size()] * 1000000u + g->in->ConsumeIntegralInRange<uint32_t>(0, 999999);
    else
      serial = g->in->ConsumeIntegral<uint32_t>();
    std::memcpy(format + signal_format::kSerial, &serial, 4);
    size_t described = records < 100 ? records : 100;  // the rest stays zero: fast inputs
    for (size_t k = 0; k < described && g->in->remaining_bytes() > 0; ++k) {
      uint8_t* record = format + k * signal_format::kRecordSize;
      uint8_t typePick = g->in->ConsumeIntegral<uint8_t>();
      uint32_t type = typePick < 200 ? typePick % 14u : g->in->ConsumeIntegral<uint32_t>();
      uint32_t factorBits = g->in->ConsumeIntegral<uint32_t>();  // NaN, infinities, subnormals
      if (g->in->ConsumeBool()) {
        float plain = static_cast<float>(g->in->ConsumeIntegralInRange<int32_t>(-1000, 1000)) / 8.0f;
        std::memcpy(&factorBits, &plain, 4);
      }
      int32_t exponent = Exponent();
      std::memcpy(record + signal_format::kType, &type, 4);
      std::memcpy(record + signal_format::kBaseFactor, &factorBits, 4);
      std::memcpy(record + signal_format::kExponent, &exponent, 4);
      // 40 UTF-16 characters, terminated or not, any code units.
      std::vector<uint8_t> name = g->in->ConsumeBytes<uint8_t>(signal_format::kNameChars * 2);
      if (!name.empty()) std::memcpy(record + signal_format::kName, name.data(), name.size());
    }
    g->signalFormats.push_back(format);
    g->describedChannels = static_cast<int32_t>(channels);
    return format;
  }

  static SdkBool BRX_STDCALL Free(void* memory) {
    for (size_t i = 0; i < g->signalFormats.size(); ++i) {
      if (g->signalFormats[i] != memory) continue;
      std::free(memory);
      g->signalFormats.erase(g->signalFormats.begin() + static_cast<long>(i));
      return 1;
    }
    FUZZ_CHECK(!"Free with a pointer that is not an outstanding signal format");
    return 0;
  }

  static SdkBool BRX_STDCALL SetRefCalculation(SdkHandle, int32_t on) {
    FUZZ_CHECK(on == 1);
    return StatusByte();
  }

  static SdkBool BRX_STDCALL SetSignalBuffer(SdkHandle, uint32_t* rate, uint32_t* frames) {
    FUZZ_CHECK(rate != nullptr && frames != nullptr);
    if (*rate == 0xFFFFFFFFu && *frames == 0xFFFFFFFFu) {
      *rate = g_plan.maxRate;
      *frames = g_plan.maxFrames;
      return g_plan.queryStatus;
    }
    *rate = g_plan.setRate;
    *frames = g_plan.setFrames;
    return g_plan.setStatus;
  }

  static SdkBool BRX_STDCALL Start(SdkHandle) { return g_plan.startStatus; }
  static SdkBool BRX_STDCALL Stop(SdkHandle) { return g->stopResult; }

  static int32_t BRX_STDCALL GetSamples(SdkHandle, int32_t* buffer, uint32_t bytes) {
    FUZZ_CHECK(buffer != nullptr || bytes == 0);
    size_t index = g->nextRead.fetch_add(1);
    if (index >= g->reads.size()) {
      g->readsDone = true;
      return 0;
    }
    const PlannedRead& read = g->reads[index];
    if (bytes > 0) {
      // The buffer must be as large as the library says it is.
      volatile uint8_t first = reinterpret_cast<uint8_t*>(buffer)[0];
      volatile uint8_t last = reinterpret_cast<uint8_t*>(buffer)[bytes - 1];
      (void)first;
      (void)last;
    }
    size_t written = read.payload.size() < bytes ? read.payload.size() : bytes;
    if (written > 0) std::memcpy(buffer, read.payload.data(), written);
    switch (read.relation) {
      case 0:
        return static_cast<int32_t>(written);
      case 2:
        return static_cast<int32_t>(bytes + static_cast<uint32_t>(read.result & 0xFFFF) + 1u);
      case 3:
        return static_cast<int32_t>(written) + 1 + (read.result & 3);
      default:
        return read.result;
    }
  }
};

void BRX_CALL FuzzCallback(int32_t frameCount, int32_t channelCount, float* values) {
  FUZZ_CHECK(frameCount == 1);
  FUZZ_CHECK(channelCount >= 1 && channelCount <= BRX_MAX_CHANNELS);
  FUZZ_CHECK(values != nullptr);
  volatile float sum = 0;
  for (int32_t k = 0; k < channelCount; ++k) sum = sum + values[k];  // the whole array is readable
  g->callbackChannels = channelCount;
  g->callbacks.fetch_add(1);
}

// The dialog on this target closes without a choice; here it may also
// "confirm" any position, sensible or not.
class FuzzDialog : public cSelectDevice {
public:
  explicit FuzzDialog(int32_t choice, bool confirm) : cSelectDevice(nullptr), choice_(choice), confirm_(confirm) {}
  int DoModal(const DeviceList&, int32_t* selectedDeviceIndex) override {
    if (!confirm_) return 2;
    *selectedDeviceIndex = choice_;
    return 1;
  }

private:
  int32_t choice_;
  bool confirm_;
};

void PlanAcquisition(FuzzedDataProvider& in, int32_t channels) {
  g_plan.queryStatus = StatusByte();
  g_plan.setStatus = StatusByte();
  g_plan.startStatus = StatusByte();
  g->stopResult = StatusByte();
  g_plan.maxRate = in.ConsumeBool() ? 1000u * in.ConsumeIntegralInRange<uint32_t>(1, 4096) : in.ConsumeIntegral<uint32_t>();
  g_plan.maxFrames = Frames();
  g_plan.setRate = in.ConsumeBool() ? g_plan.maxRate : in.ConsumeIntegral<uint32_t>();
  g_plan.setFrames = in.ConsumeBool() ? g_plan.maxFrames : Frames();
  size_t frameBytes = 4u * static_cast<size_t>(channels > 0 ? channels : 1);
  int count = in.ConsumeIntegralInRange<int>(1, 6);
  for (int r = 0; r < count; ++r) {
    PlannedRead read;
    read.relation = in.ConsumeIntegralInRange<int32_t>(0, 3);
    read.result = in.ConsumeIntegral<int32_t>();
    uint8_t sizePick = in.ConsumeIntegral<uint8_t>();
    size_t frames = sizePick < 128 ? sizePick % 8 : sizePick < 250 ? (sizePick % 64) * 9 : 511 + sizePick % 4;
    size_t length = frames * frameBytes;
    read.payload = in.ConsumeBytes<uint8_t>(length);
    // Missing-sample markers and counters come from the bytes; pad with a
    // ramp when the input is short so long reads are cheap to express.
    size_t have = read.payload.size();
    read.payload.resize(length);
    for (size_t b = have; b < length; ++b) read.payload[b] = static_cast<uint8_t>(b / frameBytes);
    g->reads.push_back(std::move(read));
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The log goes to the working directory: keep it out of the source tree.
  const char* dir = std::getenv("BRX_FUZZ_WORKDIR");
  if (dir != nullptr && *dir != '\0' && chdir(dir) != 0) std::perror("BRX_FUZZ_WORKDIR");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Session session;
  session.in = &in;
  g = &session;
  {
    brx::platform::OsCalls calls = brx::platform::SystemCalls();
    calls.loadSdkLibrary = LoadNothing;
    calls.findSymbol = FindNothing;
    // The acquisition's pauses are not what is tested here; without them an
    // input with a stream takes microseconds, and the watchdog ends an
    // exhausted stream at once.
    calls.sleepMs = [](uint32_t) {};
    GenericDevice device(calls);
    BindFakeSdk<FuzzSdk>(device);
    delete device.selectDialog;
    int32_t choice = in.ConsumeIntegralInRange<int32_t>(-2, 6);
    device.selectDialog = new FuzzDialog(choice, in.ConsumeBool());

    // Modes 0..3 mostly (an exhausted input gives 0), now and then one outside.
    uint8_t modePick = in.ConsumeIntegral<uint8_t>();
    int32_t mode = modePick < 240 ? modePick % 4 : (modePick % 2 ? -1 : 4 + modePick % 5);
    uint8_t filterPick = in.ConsumeIntegral<uint8_t>();
    int64_t filter = filterPick < 128 ? 0 : filterPick < 224 ? in.ConsumeIntegralInRange<int64_t>(0, 9999999999)
                                                              : in.ConsumeIntegral<int64_t>();
    bool withCallback = in.ConsumeIntegral<uint8_t>() < 240;
    int32_t initResult = device.Init(mode, withCallback ? FuzzCallback : nullptr, filter);
    FUZZ_CHECK(initResult == 0 || initResult == -1 || initResult == -3 || initResult == -7);
    FUZZ_CHECK(device.signalFormat == nullptr || initResult != 0);
    FUZZ_CHECK(device.channelCount >= 0 && device.channelCount <= BRX_MAX_CHANNELS);
    for (const ChannelInfo& info : device.channelInfos)
      FUZZ_CHECK(std::memchr(info.name, '\0', sizeof info.name) != nullptr);
    if (!device.deviceInfos.empty()) {
      const DeviceInfo& d = device.deviceInfos.front();
      for (const char* field : {d.name, d.serialNumber, d.description, d.connection})
        FUZZ_CHECK(std::memchr(field, '\0', BRX_TEXT_SIZE) != nullptr);
    }

    static const bool verbose = std::getenv("BRX_FUZZ_VERBOSE") != nullptr;
    if (verbose) std::fprintf(stderr, "init(mode %d) = %d, %d channels\n", mode, initResult, device.channelCount);
    if (initResult == 0 && in.ConsumeIntegral<uint8_t>() < 250) {
      PlanAcquisition(in, device.acquisitionChannelCount);
      uint32_t rate = in.ConsumeIntegral<uint32_t>();
      int32_t startResult = device.Start(&rate);
      FUZZ_CHECK(startResult == 0 || startResult == -1 || startResult == -2 || startResult == -4 ||
                 startResult == -5);
      if (startResult == 0) {
        // Until the planned reads are used up or the worker ends by itself.
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!session.readsDone && device.threadRunning && std::chrono::steady_clock::now() < until)
          std::this_thread::sleep_for(std::chrono::microseconds(50));
      }
      if (verbose)
        std::fprintf(stderr, "start = %d, %zu reads planned, %llu callbacks\n", startResult, session.reads.size(),
                     static_cast<unsigned long long>(session.callbacks.load()));
      int32_t stopResult = device.Stop();
      // A null handle from a LibraryInit that reported no error is "no handle".
      FUZZ_CHECK(stopResult == (device.sdkHandle != nullptr ? 0 : -1));
      FUZZ_CHECK(device.threadRunning == 0);
      FUZZ_CHECK(device.threadHandle == nullptr);
      FUZZ_CHECK(device.signalBuffer == nullptr);
      if (session.callbacks > 0) FUZZ_CHECK(session.callbackChannels == device.acquisitionChannelCount);
    } else {
      device.Stop();
    }
  }
  // Nothing the library was given may still be held by it, and nothing leaks.
  for (auto& list : session.deviceLists) {
    for (int32_t k = 0; k < list.second; ++k) delete[] list.first[k];
    delete[] list.first;
  }
  for (void* format : session.signalFormats) std::free(format);
  g = nullptr;
  return 0;
}
