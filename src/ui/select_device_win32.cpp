// The modal dialog over template 1001 of this library's own resources.
#include <windows.h>

#include "ui/cSelectDevice.h"

int cSelectDevice::DoModal(const DeviceList&, int32_t*) { return IDCANCEL; }
