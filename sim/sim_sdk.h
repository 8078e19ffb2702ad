// The simulated SDK's operations behind the exports: sessions (handles), the
// opened device, error codes and texts, memory handed out, the call trace.
// Every operation takes one lock, so GetSamples on a worker thread and Stop on
// the host's thread never meet inside the simulator.
#pragma once

#include <cstdint>

#include "device/sdk.h"

namespace sim {

// Error codes of the simulator (a scenario may use any others).
enum ErrorCode : int32_t {
  kErrInvalidHandle = 1,
  kErrInvalidArgument = 2,
  kErrNoDevice = 3,
  kErrNotOpen = 4,
  kErrRunning = 5,
  kErrUnsupported = 6,
  kErrDisconnected = 7,
  kErrBufferTooSmall = 8,
  kErrReadFailed = 9,
  kErrScenarioInvalid = 900,
};

SdkHandle LibraryInit(int32_t connectionType, int32_t* errorCode);
char** GetDeviceList(SdkHandle handle, int32_t* count);
SdkBool FreeDeviceList(SdkHandle handle, int32_t count, char** list);
int32_t GetErrorCode(SdkHandle handle);
const char* GetErrorCodeMessage(SdkHandle handle, int32_t code);
SdkBool Open(SdkHandle handle, const char* deviceString);
SdkBool GetFrontEndInfo(SdkHandle handle, void* record);
void* GetSignalFormat(SdkHandle handle, void* scratch);
SdkBool Free(void* memory);
SdkBool SetRefCalculation(SdkHandle handle, int32_t on);
SdkBool SetSignalBuffer(SdkHandle handle, uint32_t* rateMilliHz, uint32_t* frames);
SdkBool Start(SdkHandle handle);
SdkBool Stop(SdkHandle handle);
int32_t GetSamples(SdkHandle handle, int32_t* buffer, uint32_t bytes);
// The names that the library binds but never calls: they fail.
SdkBool Unsupported(const char* name, SdkHandle handle);

// Replaces the scenario (null: the default one) and forgets every handle.
// False, with the problem on stderr, when the text is not valid; LibraryInit
// then fails with kErrScenarioInvalid.
bool SetScenario(const char* text);
// The same from a file, as the variable TELVAR_SIM_SCENARIO names it.
bool LoadScenarioFile(const char* path);
// Blocks handed out by GetDeviceList and GetSignalFormat and not yet released.
int32_t OutstandingBlocks();
// The clock (NowMicroseconds) at the latest successful Start: frame k of that
// stream is due at this + k / rate. 0 before any.
uint64_t LastStartMicroseconds();

}  // namespace sim
