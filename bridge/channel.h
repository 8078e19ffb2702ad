// What the 64-bit DLL and its 32-bit helper share: one file mapping that holds
// a control block (one request and its reply at a time) and the frame ring,
// and three events. None of them has a name: the 64-bit DLL hands them to the
// helper it starts, so no other process can open them. Fixed-width fields
// only, so both targets see the same layout; the checks below stop a build
// that would not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "BrevanixDLL.h"
#include "ring.h"

namespace brx::bridge {

constexpr uint32_t kChannelMagic = 0x42524758;  // "XGRB"
constexpr uint32_t kChannelVersion = 3;

// The helper's file name beside the 64-bit DLL, and the folder beside the
// helper that holds the 32-bit library and the SDK.
constexpr const wchar_t* kHelperFileName = L"brevanix_bridge32.exe";
constexpr const wchar_t* kLibraryFolder = L"x86";

enum Op : int32_t {
  kOpNone = 0,
  kOpInit = 1,
  kOpDeviceInfo = 2,
  kOpChannelInfo = 3,
  kOpStart = 4,
  kOpStop = 5,
  kOpQuit = 6,
};

// Exit codes of the helper, for the 64-bit DLL's log.
enum HelperExit : uint32_t {
  kExitDone = 0,
  kExitUsage = 2,       // bad command line
  kExitChannel = 3,     // the mapping or an event could not be opened
  kExitLibrary = 4,     // the 32-bit library could not be loaded
  kExitHostEnded = 5,   // the host process ended
};

struct Hello {  // written once by the helper when it is ready (or not)
  uint32_t magic;
  uint32_t version;
  uint32_t helperPid;
  uint32_t loadError;  // 0, or the system's error code of loading the 32-bit library
  uint32_t interfaceVersion;
  uint32_t reserved;
};

struct Request {  // written by the 64-bit DLL
  uint32_t sequence;
  int32_t op;
  int32_t searchMode;
  int32_t index;
  int64_t serialFilter;
  uint32_t rate;
  uint32_t flags;       // kFlag...
  uint64_t ownerWindow; // Init: the host's active window, the selection dialog's owner
  uint32_t acquisition; // Start: the number the helper stamps on every frame of it
  uint32_t reserved;
};
constexpr uint32_t kFlagCallback = 1;  // Init: the host passed a callback
constexpr uint32_t kFlagNullRate = 2;  // Start: the host passed a null rate

struct Reply {  // written by the helper
  uint32_t sequence;
  int32_t op;
  int32_t status;
  uint32_t rate;
  DeviceInfo device;
  ChannelInfo channel;
  uint32_t reserved;
};

struct ControlBlock {
  Hello hello;
  // Set by the helper while the selection dialog is up: Init then waits for
  // the user, not for a deadline.
  uint32_t dialogUp;
  uint32_t pad0;
  Request request;
  Reply reply;
};

struct SharedBlock {
  ControlBlock control;
  RingShared ring;
};

static_assert(sizeof(Hello) == 24);
static_assert(offsetof(Request, serialFilter) == 16 && offsetof(Request, ownerWindow) == 32 &&
              offsetof(Request, acquisition) == 40 && sizeof(Request) == 48);
static_assert(offsetof(Reply, device) == 16 && offsetof(Reply, channel) == 188 && sizeof(Reply) == 240);
static_assert(offsetof(ControlBlock, dialogUp) == 24 && offsetof(ControlBlock, request) == 32 &&
              offsetof(ControlBlock, reply) == 80 && sizeof(ControlBlock) == 320);
static_assert(offsetof(SharedBlock, ring) == 320 && sizeof(SharedBlock) == 320 + sizeof(RingShared));

// Microseconds of the system's monotonic clock, which both processes share.
int64_t MonotonicUs();
// now - stamp for a stamp from the other side, whatever it holds: 0 for a
// stamp after now, the whole distance otherwise, without signed overflow.
int64_t DelayUs(int64_t now, int64_t stamp);

// The helper's command line gives the handles the 64-bit DLL duplicated into
// it, each as a decimal number: 1 .. 2^32 - 1, digits only.
bool ParseHandleValue(const wchar_t* text, uint32_t* value);

// Status codes the library's control functions can return (and 0 or 1 for
// the info calls).
bool KnownStatus(int32_t op, int32_t status);

// Records from the other side: the texts bounded, and a record whose counts or
// types are outside their documented ranges replaced by the defaults (false).
bool CheckRecord(DeviceInfo* device);
bool CheckRecord(ChannelInfo* channel);

// Text fields from the other side, bounded: the zero byte at the end of each
// 40-byte field is enforced, so a host that reads them as C strings cannot
// run past them.
void BoundTexts(DeviceInfo* device);
void BoundTexts(ChannelInfo* channel);

}  // namespace brx::bridge
