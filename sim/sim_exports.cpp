// The simulated device SDK: every entry point of the maker's library, stdcall,
// exported under undecorated names, plus two of its own for tests.
#include <cstdint>

#include "device/sdk.h"
#include "sim_sdk.h"

#if defined(_WIN32)
#define SIM_EXPORT extern "C" __declspec(dllexport)
#else
#define SIM_EXPORT extern "C" __attribute__((visibility("default")))
#endif

SIM_EXPORT SdkHandle BRX_STDCALL LibraryInit(int32_t connectionType, int32_t* errorCode) {
  return sim::LibraryInit(connectionType, errorCode);
}
SIM_EXPORT char** BRX_STDCALL GetDeviceList(SdkHandle handle, int32_t* count) {
  return sim::GetDeviceList(handle, count);
}
SIM_EXPORT SdkBool BRX_STDCALL FreeDeviceList(SdkHandle handle, int32_t count, char** list) {
  return sim::FreeDeviceList(handle, count, list);
}
SIM_EXPORT int32_t BRX_STDCALL GetErrorCode(SdkHandle handle) { return sim::GetErrorCode(handle); }
SIM_EXPORT const char* BRX_STDCALL GetErrorCodeMessage(SdkHandle handle, int32_t code) {
  return sim::GetErrorCodeMessage(handle, code);
}
SIM_EXPORT SdkBool BRX_STDCALL Open(SdkHandle handle, const char* deviceString) {
  return sim::Open(handle, deviceString);
}
SIM_EXPORT SdkBool BRX_STDCALL GetFrontEndInfo(SdkHandle handle, void* record) {
  return sim::GetFrontEndInfo(handle, record);
}
SIM_EXPORT void* BRX_STDCALL GetSignalFormat(SdkHandle handle, void* scratch) {
  return sim::GetSignalFormat(handle, scratch);
}
SIM_EXPORT SdkBool BRX_STDCALL Free(void* memory) { return sim::Free(memory); }
SIM_EXPORT SdkBool BRX_STDCALL SetRefCalculation(SdkHandle handle, int32_t on) {
  return sim::SetRefCalculation(handle, on);
}
SIM_EXPORT SdkBool BRX_STDCALL SetSignalBuffer(SdkHandle handle, uint32_t* rateMilliHz, uint32_t* frames) {
  return sim::SetSignalBuffer(handle, rateMilliHz, frames);
}
SIM_EXPORT SdkBool BRX_STDCALL Start(SdkHandle handle) { return sim::Start(handle); }
SIM_EXPORT SdkBool BRX_STDCALL Stop(SdkHandle handle) { return sim::Stop(handle); }
SIM_EXPORT int32_t BRX_STDCALL GetSamples(SdkHandle handle, int32_t* buffer, uint32_t bytes) {
  return sim::GetSamples(handle, buffer, bytes);
}

// Entry points the library binds but never calls: present, and failing.
#define SIM_UNCALLED(name) \
  SIM_EXPORT SdkBool BRX_STDCALL name(SdkHandle handle) { return sim::Unsupported(#name, handle); }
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

// For tests in the same process: replaces the scenario (null: the default);
// 1 when the text was valid.
SIM_EXPORT SdkBool BRX_STDCALL SimSetScenario(const char* text) { return sim::SetScenario(text) ? 1 : 0; }
// Blocks handed out by GetDeviceList and GetSignalFormat, not yet released.
SIM_EXPORT int32_t BRX_STDCALL SimOutstandingBlocks() { return sim::OutstandingBlocks(); }
// For benchmarks in the same process: the simulator's clock (microseconds of
// the steady clock) at the latest successful Start, where its frame 0 is due.
SIM_EXPORT uint64_t BRX_STDCALL SimLastStartMicroseconds() { return sim::LastStartMicroseconds(); }
