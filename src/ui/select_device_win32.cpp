// The modal dialog over template 1001 of this library's own resources.
#include <windows.h>

#include "log/DebugLog.h"
#include "platform/platform.h"
#include "ui/cSelectDevice.h"

struct SelectDeviceProcedure {
  static INT_PTR CALLBACK Run(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_INITDIALOG) {
      auto* self = reinterpret_cast<cSelectDevice*>(lParam);
      SetWindowLongPtrA(dialog, DWLP_USER, static_cast<LONG_PTR>(lParam));
      return self->OnInitDialog(dialog) ? TRUE : FALSE;
    }
    auto* self = reinterpret_cast<cSelectDevice*>(GetWindowLongPtrA(dialog, DWLP_USER));
    if (self == nullptr) return FALSE;
    switch (message) {
      case WM_COMMAND:
        if (LOWORD(wParam) == IDOK && HIWORD(wParam) == BN_CLICKED) {
          self->OnOK(dialog);
          return TRUE;
        }
        // Escape (the dialog manager turns it into IDCANCEL): end without a choice.
        if (LOWORD(wParam) == IDCANCEL) {
          EndDialog(dialog, IDCANCEL);
          return TRUE;
        }
        return FALSE;
      case WM_CLOSE:  // the close box: as Escape
        EndDialog(dialog, IDCANCEL);
        return TRUE;
      default:
        return FALSE;
    }
  }
};

int cSelectDevice::DoModal(const DeviceList& devices, int32_t* selectedDeviceIndex) {
  devices_ = &devices;
  selectedDeviceIndex_ = selectedDeviceIndex;
  // Owned by the host's window, as a framework's modal dialog is: the host's
  // active window on this thread (its top-level window), which the dialog
  // manager disables while the dialog is up and enables again after, so the
  // user cannot call into the host meanwhile. When that window is itself an
  // owned pop-up, its root owner (the host's main window) is disabled too.
  // No host window: no owner.
  HWND owner = static_cast<HWND>(parentWindow_);
  if (owner == nullptr) owner = GetActiveWindow();
  if (owner != nullptr && (GetWindowLongA(owner, GWL_STYLE) & WS_CHILD) != 0) owner = GetAncestor(owner, GA_ROOT);
  HWND rootOwner = owner != nullptr ? GetAncestor(owner, GA_ROOTOWNER) : nullptr;
  bool disabledRoot = rootOwner != nullptr && rootOwner != owner && IsWindowEnabled(rootOwner);
  if (disabledRoot) EnableWindow(rootOwner, FALSE);
  INT_PTR result = DialogBoxParamA(static_cast<HMODULE>(brx::platform::OwnModule()),
                                   MAKEINTRESOURCEA(kSelectDeviceTemplate), owner, &SelectDeviceProcedure::Run,
                                   reinterpret_cast<LPARAM>(this));
  if (disabledRoot) EnableWindow(rootOwner, TRUE);
  // No window could be made (no desktop, no display): as closed without a
  // choice, but said in the log.
  if (result == -1 || result == 0) {
    unsigned long error = GetLastError();
    LogF("cSelectDevice::DoModal",
         "The device selection dialog could not be shown (error %lu): closed without a choice", error);
  }
  devices_ = nullptr;
  selectedDeviceIndex_ = nullptr;
  m_deviceList = nullptr;
  return result == IDOK ? IDOK : IDCANCEL;
}

bool cSelectDevice::OnInitDialog(void* dialogWindow) {
  HWND listBox = GetDlgItem(static_cast<HWND>(dialogWindow), kSelectDeviceListBox);
  m_deviceList = listBox;
  if (listBox != nullptr && devices_ != nullptr) {
    int32_t position = 0;
    for (const sTLDeviceList& entry : *devices_) {
      std::string line = FormatLine(entry);
      // The list box sorts: the line lands at its alphabetical place, and the
      // item data keeps the entry it stands for.
      LRESULT place = SendMessageA(listBox, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(line.c_str()));
      if (place >= 0) SendMessageA(listBox, LB_SETITEMDATA, static_cast<WPARAM>(place), position);
      ++position;
    }
    SendMessageA(listBox, LB_SETCURSEL, 0, 0);
  }
  return true;  // focus to the first tab stop, the OK button
}

void cSelectDevice::OnOK(void* dialogWindow) {
  HWND listBox = static_cast<HWND>(m_deviceList);
  LRESULT line = listBox != nullptr ? SendMessageA(listBox, LB_GETCURSEL, 0, 0) : LB_ERR;
  if (line != LB_ERR && selectedDeviceIndex_ != nullptr) {
    LRESULT data = SendMessageA(listBox, LB_GETITEMDATA, static_cast<WPARAM>(line), 0);
    if (data != LB_ERR) *selectedDeviceIndex_ = static_cast<int32_t>(data);
  }
  EndDialog(static_cast<HWND>(dialogWindow), IDOK);
}
