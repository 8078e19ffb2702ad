// Drives the selection dialog from a second thread: finds it by its caption,
// reads what it shows, and acts on it (select, OK, Escape, close box).
#pragma once

#include <windows.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace brx_ui_test {

constexpr int kListBoxId = 1004;

constexpr const char* kCaption = "Select device:";

inline bool FileExists(const char* name) { return GetFileAttributesA(name) != INVALID_FILE_ATTRIBUTES; }

// What the driver saw in the open dialog.
struct Seen {
  bool found = false;
  std::string className;
  std::vector<std::string> lines;
  std::vector<LRESULT> itemData;
  LRESULT selectedAtStart = LB_ERR;
  bool focusOnOk = false;
  std::vector<int> childIds;  // in z (template) order
  std::vector<std::string> childTexts;
  std::vector<LONG> childStyles;
  std::vector<RECT> childRects;     // in dialog client pixels
  std::vector<RECT> templateRects;  // template x, y, cx, cy mapped to pixels
  LONG dialogStyle = 0;
};

inline std::string Text(HWND window) {
  char buffer[256] = {};
  GetWindowTextA(window, buffer, sizeof buffer);
  return buffer;
}

inline HWND WaitForDialog() {
  // A guard against a dialog that never opens, not a measure of speed.
  for (int i = 0; i < 1200; ++i) {
    HWND dialog = FindWindowA(nullptr, kCaption);
    if (dialog != nullptr && IsWindowVisible(dialog)) return dialog;
    Sleep(50);
  }
  return nullptr;
}

inline void Look(HWND dialog, Seen& seen) {
  seen.found = true;
  char cls[64] = {};
  GetClassNameA(dialog, cls, sizeof cls);
  seen.className = cls;
  seen.dialogStyle = GetWindowLongA(dialog, GWL_STYLE);
  HWND list = GetDlgItem(dialog, kListBoxId);
  LRESULT count = SendMessageA(list, LB_GETCOUNT, 0, 0);
  for (LRESULT i = 0; i < count; ++i) {
    char line[256] = {};
    SendMessageA(list, LB_GETTEXT, static_cast<WPARAM>(i), reinterpret_cast<LPARAM>(line));
    seen.lines.push_back(line);
    seen.itemData.push_back(SendMessageA(list, LB_GETITEMDATA, static_cast<WPARAM>(i), 0));
  }
  seen.selectedAtStart = SendMessageA(list, LB_GETCURSEL, 0, 0);
  GUITHREADINFO gui{};
  gui.cbSize = sizeof gui;
  if (GetGUIThreadInfo(GetWindowThreadProcessId(dialog, nullptr), &gui))
    seen.focusOnOk = gui.hwndFocus == GetDlgItem(dialog, IDOK);
  // x, y, cx, cy of each control, mapped one by one as the dialog manager does.
  const RECT templ[] = {{133, 84, 50, 14}, {7, 23, 302, 58}, {7, 8, 236, 15}};
  for (HWND child = GetWindow(dialog, GW_CHILD); child != nullptr; child = GetWindow(child, GW_HWNDNEXT)) {
    seen.childIds.push_back(GetDlgCtrlID(child));
    seen.childTexts.push_back(Text(child));
    seen.childStyles.push_back(GetWindowLongA(child, GWL_STYLE));
    RECT r;
    GetWindowRect(child, &r);
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT*>(&r), 2);
    seen.childRects.push_back(r);
  }
  for (RECT r : templ) {
    MapDialogRect(dialog, &r);
    seen.templateRects.push_back(r);
  }
}

// Starts the driver: it waits for the dialog, looks, optionally waits for the
// wrapper's screenshot, then acts. Join it after the modal call has returned.
inline std::thread Drive(Seen& seen, std::function<void(HWND)> act, bool screenshot = false) {
  return std::thread([&seen, act, screenshot] {
    HWND dialog = WaitForDialog();
    if (dialog == nullptr) return;
    Look(dialog, seen);
    if (screenshot && FileExists("screenshot.wanted")) {
      FILE* flag = std::fopen("dialog-open.flag", "w");
      if (flag) std::fclose(flag);
      for (int i = 0; i < 600 && !FileExists("screenshot.done"); ++i) Sleep(50);
    }
    act(dialog);
  });
}

inline void PressOk(HWND dialog) { PostMessageA(GetDlgItem(dialog, IDOK), BM_CLICK, 0, 0); }
// Escape as the keyboard gives it to the focused control; the dialog
// manager turns it into a cancel.
inline void PressEscape(HWND dialog) {
  HWND ok = GetDlgItem(dialog, IDOK);
  PostMessageA(ok, WM_KEYDOWN, VK_ESCAPE, 0x00010001);
  PostMessageA(ok, WM_KEYUP, VK_ESCAPE, 0xC0010001);
}

}  // namespace brx_ui_test
