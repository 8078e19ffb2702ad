// The simulated device SDK: every entry point of the maker's library, stdcall,
// exported under undecorated names.
#include <cstdint>

#include "device/sdk.h"

#if defined(_WIN32)
#define SIM_EXPORT extern "C" __declspec(dllexport)
#else
#define SIM_EXPORT extern "C" __attribute__((visibility("default")))
#endif

SIM_EXPORT SdkHandle BRX_STDCALL LibraryInit(int32_t, int32_t* errorCode) {
  if (errorCode) *errorCode = 1;
  return nullptr;
}
SIM_EXPORT SdkBool BRX_STDCALL Open(SdkHandle, const char*) { return 0; }
SIM_EXPORT SdkBool BRX_STDCALL Start(SdkHandle) { return 0; }
SIM_EXPORT SdkBool BRX_STDCALL Stop(SdkHandle) { return 0; }
SIM_EXPORT SdkBool BRX_STDCALL SetSignalBuffer(SdkHandle, uint32_t*, uint32_t*) { return 0; }
SIM_EXPORT int32_t BRX_STDCALL GetSamples(SdkHandle, int32_t*, uint32_t) { return -1; }
SIM_EXPORT void* BRX_STDCALL GetSignalFormat(SdkHandle, void*) { return nullptr; }
SIM_EXPORT SdkBool BRX_STDCALL Free(void*) { return 0; }
SIM_EXPORT SdkBool BRX_STDCALL GetFrontEndInfo(SdkHandle, void*) { return 0; }
SIM_EXPORT int32_t BRX_STDCALL GetErrorCode(SdkHandle) { return 0; }
SIM_EXPORT const char* BRX_STDCALL GetErrorCodeMessage(SdkHandle, int32_t) { return ""; }
SIM_EXPORT SdkBool BRX_STDCALL FreeDeviceList(SdkHandle, int32_t, char**) { return 0; }
SIM_EXPORT char** BRX_STDCALL GetDeviceList(SdkHandle, int32_t* count) {
  if (count) *count = 0;
  return nullptr;
}
SIM_EXPORT SdkBool BRX_STDCALL SetRefCalculation(SdkHandle, int32_t) { return 0; }

// Entry points the library binds but never calls: present, and failing.
#define SIM_UNCALLED(name) \
  SIM_EXPORT SdkBool BRX_STDCALL name(SdkHandle) { return 0; }
SIM_UNCALLED(Close)
SIM_UNCALLED(LibraryExit)
SIM_UNCALLED(SetRtcTime)
SIM_UNCALLED(GetRtcTime)
SIM_UNCALLED(SetRtcAlarmTime)
SIM_UNCALLED(GetRtcAlarmTime)
SIM_UNCALLED(GetConnectionProperties)
SIM_UNCALLED(SetMeasuringMode)
SIM_UNCALLED(StartCardFile)
SIM_UNCALLED(StopCardFile)
SIM_UNCALLED(GetCardFileSamples)
SIM_UNCALLED(GetCardFileSignalFormat)
SIM_UNCALLED(OpenCardFile)
SIM_UNCALLED(GetCardFileList)
SIM_UNCALLED(CloseCardFile)
#ifndef SIM_WITHOUT_GET_RECORDING_CONFIGURATION
SIM_UNCALLED(GetRecordingConfiguration)
#endif
SIM_UNCALLED(SetRecordingConfiguration)
SIM_UNCALLED(GetExtFrontEndInfo)
SIM_UNCALLED(GetOEMSize)
#ifndef SIM_WITHOUT_SET_OEM_DATA
SIM_UNCALLED(SetOEMData)
#endif
SIM_UNCALLED(GetOEMData)
