// A hostile stand-in for brevanix_bridge32.exe: it speaks the bridge's
// protocol (the same command line, greeting and replies) but has no library
// behind it, and writes what a broken or malicious peer could write. The
// integration tests put it where the helper belongs and choose its behaviour
// with BRX_FAKE_HELPER:
//
//   hostile   frames of the acquisition (16 channels, the last one counting
//             0, 1, 2, ...) mixed with frames of other channel counts and of
//             an earlier acquisition (their last value -1), and stamps from
//             eight seconds ago, from the future and the most negative one
//   records   records with counts and types out of range
//   corrupt   a few good frames, then a write position the ring cannot hold
//   flood     good frames as fast as the ring takes them, also after Stop
//   diestop   ends itself when asked to stop
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "channel.h"

namespace brx::bridge {
namespace {

SharedBlock* g_shared = nullptr;
HANDLE g_dataEvent = nullptr;
RingWriter* g_writer = nullptr;
std::string g_mode;
std::atomic<bool> g_producing{false};
HANDLE g_producer = nullptr;

constexpr int32_t kChannels = 16;
// About a second of frames before the ring is spoilt.
constexpr uint32_t kGoodBeforeCorrupt = 2000;

void Write(int32_t channels, float last, int64_t stamp, uint32_t acquisition) {
  float values[kRingChannels] = {};
  int32_t n = channels < 1 ? 1 : channels > 80 ? 80 : channels;
  values[n - 1] = last;
  g_writer->SetAcquisition(acquisition);
  if (g_writer->Write(channels, values, stamp) == RingWriter::Push::kStoredWake) SetEvent(g_dataEvent);
}

DWORD WINAPI Produce(void* parameter) {
  const uint32_t acquisition = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(parameter));
  uint32_t counter = 0;
  while (g_producing.load()) {
    const int64_t now = MonotonicUs();
    if (g_mode == "flood") {
      Write(kChannels, static_cast<float>(counter++ % 16384), now, acquisition);
      continue;
    }
    if (g_mode == "corrupt" && counter == kGoodBeforeCorrupt) {
      // The producer's position, a whole ring and more ahead of the consumer.
      std::atomic_ref<uint32_t>(g_shared->ring.write).store(g_shared->ring.read + 3 * kRingSlots);
      SetEvent(g_dataEvent);
      g_producing.store(false);
      break;
    }
    for (int i = 0; i < 10; ++i) {
      int64_t stamp = counter % 7 == 0 ? now - 8000000 : counter % 7 == 1 ? now + 5000000
                      : counter % 7 == 2 ? INT64_MIN : now;
      if (g_mode == "hostile") {
        int32_t other = static_cast<int32_t>(counter % 80) + 1;
        if (other != kChannels) Write(other, -1.0f, now, acquisition);
        if (counter % 3 == 0) Write(kChannels, -1.0f, now, acquisition - 1);
        if (counter % 5 == 0) Write(counter % 2 ? 0 : 1000, -1.0f, now, acquisition);
      } else {
        stamp = now;
      }
      Write(kChannels, static_cast<float>(counter++ % 16384), stamp, acquisition);
    }
    Sleep(5);
  }
  return 0;
}

void StopProducing() {
  g_producing.store(false);
  if (g_producer != nullptr) {
    WaitForSingleObject(g_producer, INFINITE);
    CloseHandle(g_producer);
  }
  g_producer = nullptr;
}

void Serve(const Request& request, Reply* reply) {
  reply->rate = request.rate;
  switch (request.op) {
    case kOpInit:
      reply->status = 0;
      break;
    case kOpDeviceInfo:
      std::strcpy(reply->device.name, "Fake Amplifier");
      std::strcpy(reply->device.serialNumber, "1");
      std::strcpy(reply->device.description, "Fake Amplifier Device");
      std::strcpy(reply->device.connection, "USB");
      reply->device.channelCount = g_mode == "records" ? 2141816598u : kChannels;
      reply->status = 1;
      break;
    case kOpChannelInfo:
      std::snprintf(reply->channel.name, sizeof reply->channel.name, "Ch%d", static_cast<int>(request.index));
      reply->channel.type = g_mode == "records" ? 77 : BRX_CHANNEL_EXG;
      reply->status = 1;
      break;
    case kOpStart:
      if (g_producer != nullptr) {
        reply->status = -1;
        break;
      }
      g_producing.store(true);
      g_producer = CreateThread(nullptr, 0, Produce, reinterpret_cast<void*>(static_cast<uintptr_t>(request.acquisition)),
                                0, nullptr);
      reply->status = g_producer != nullptr ? 0 : -5;
      break;
    case kOpStop:
      if (g_mode == "diestop") ExitProcess(9);
      // A flooding peer goes on writing after it has said it stopped.
      if (g_mode != "flood") StopProducing();
      reply->status = 0;
      break;
    default:
      reply->status = -1;
      break;
  }
}

int Run(int argc, wchar_t** argv) {
  const char* mode = std::getenv("BRX_FAKE_HELPER");
  g_mode = mode != nullptr ? mode : "hostile";
  uint32_t values[5];
  if (argc != 6) return kExitUsage;
  for (int i = 0; i < 5; ++i)
    if (!ParseHandleValue(argv[i + 1], &values[i])) return kExitUsage;
  auto handle = [&](int i) { return reinterpret_cast<HANDLE>(static_cast<uintptr_t>(values[i])); };
  HANDLE requestEvent = handle(1), replyEvent = handle(2), host = handle(4);
  g_dataEvent = handle(3);
  g_shared = static_cast<SharedBlock*>(MapViewOfFile(handle(0), FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, sizeof(SharedBlock)));
  if (g_shared == nullptr) return kExitChannel;
  RingWriter writer(g_shared->ring);
  g_writer = &writer;
  ControlBlock& control = g_shared->control;
  control.hello.version = kChannelVersion;
  control.hello.helperPid = GetCurrentProcessId();
  control.hello.loadError = 0;
  control.hello.interfaceVersion = BRX_INTERFACE_VERSION;
  control.hello.magic = kChannelMagic;
  SetEvent(replyEvent);
  HANDLE waits[2] = {requestEvent, host};
  for (;;) {
    if (WaitForMultipleObjects(2, waits, FALSE, INFINITE) != WAIT_OBJECT_0) return kExitHostEnded;
    Request request = control.request;
    if (request.op == kOpQuit) break;
    Reply reply{};
    reply.sequence = request.sequence;
    reply.op = request.op;
    Serve(request, &reply);
    control.reply = reply;
    SetEvent(replyEvent);
  }
  ExitProcess(kExitDone);
}

}  // namespace
}  // namespace brx::bridge

int main() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (argv == nullptr) return brx::bridge::kExitUsage;
  ExitProcess(static_cast<UINT>(brx::bridge::Run(argc, argv)));
}
