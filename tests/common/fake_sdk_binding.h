// Binds a fake SDK into a GenericDevice by the entry-point list: every entry
// for which the fake set `Fakes` has a static member function of the SDK's
// name (Fakes::Open, Fakes::GetSamples, ...) is pointed at it, with the form
// the list gives (a fake of another form does not compile); the others stay
// as they were. The device then counts as bound.
#pragma once

#include "device/GenericDevice.h"

template <typename Fakes>
void BindFakeSdk(GenericDevice& device) {
#define BRX_BIND_FAKE(name, use, result, parameters) \
  if constexpr (requires { &Fakes::name; }) device.fp##name = &Fakes::name;
  BRX_SDK_FUNCTIONS(BRX_BIND_FAKE)
#undef BRX_BIND_FAKE
  device.sdkLoaded = 1;
}
