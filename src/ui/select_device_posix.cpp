// No window system on the native target: the dialog behaves as closed without
// a choice, and says so.
#include "log/DebugLog.h"
#include "ui/cSelectDevice.h"

int cSelectDevice::DoModal(const DeviceList&, int32_t*) {
  LogF("cSelectDevice::DoModal", "No window system: the device selection dialog closed without a choice");
  return 2;
}

bool cSelectDevice::OnInitDialog(void*) { return true; }

void cSelectDevice::OnOK(void*) {}
