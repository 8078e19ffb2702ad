// The device selection dialog as a real window: a second thread finds it by
// its caption, reads what it shows, selects and presses OK or Escape, while
// the test's main thread sits in the modal loop.
//
// Run by run_ui_test.sh under Wine with a private X server. With a working
// directory that holds "screenshot.wanted", the first run waits (for a bounded
// time) until the wrapper has taken a screenshot of the open dialog.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dialog_driver.h"
#include "ui/cSelectDevice.h"

using namespace brx_ui_test;

namespace {

// Runs the dialog on this thread while the driver acts on it.
int RunDialog(const DeviceList& devices, int32_t* index, Seen& seen, std::function<void(HWND)> act,
              bool screenshot = false) {
  std::thread driver = Drive(seen, std::move(act), screenshot);
  cSelectDevice dialogObject(nullptr);
  int result = dialogObject.DoModal(devices, index);
  driver.join();
  return result;
}

TEST(SelectDialog, ShowsOneFormattedLinePerEntryAndEscapeKeepsTheIndex) {
  DeviceList devices = {
      {3, "Telvar-10 MKII long name 0938000001", 938000001},
      {2, "Short", 12345},
      {5, "Exactly15chars_ 0000000042", 42},
  };
  int32_t index = -5;
  Seen seen;
  int result = RunDialog(devices, &index, seen, PressEscape, true);

  ASSERT_TRUE(seen.found) << "no window with the caption \"Select device:\"";
  EXPECT_EQ(result, IDCANCEL);
  EXPECT_EQ(index, -5);
  EXPECT_EQ(seen.className, "#32770");
  // Sorted by the list box; the name column is cut or padded to 15.
  EXPECT_EQ(seen.lines, (std::vector<std::string>{
                            "Exactly15chars_  0000000042  (USB)",
                            "Short            0000012345  (Bluetooth)",
                            "Telvar-10 MKII   0938000001  (USB)",
                        }));
  EXPECT_EQ(seen.itemData, (std::vector<LRESULT>{2, 1, 0}));
  EXPECT_EQ(seen.selectedAtStart, 0);
  EXPECT_TRUE(seen.focusOnOk);
}

// Template 1001 as the resource compiler wrote it into this program's
// resources, field by field.
struct TemplateItem {
  uint32_t style;
  int16_t x, y, cx, cy;
  int32_t id;
  uint16_t windowClass;  // predefined class atom
  std::string text;
};
struct ParsedTemplate {
  uint32_t style = 0, exStyle = 0;
  int16_t x = 0, y = 0, cx = 0, cy = 0;
  std::string caption, font;
  uint16_t pointSize = 0, weight = 0;
  uint8_t italic = 0, charset = 0;
  std::vector<TemplateItem> items;
};

class Reader {
 public:
  explicit Reader(const unsigned char* p) : base_(p), p_(p) {}
  template <typename T>
  T Get() {
    T v;
    std::memcpy(&v, p_, sizeof v);
    p_ += sizeof v;
    return v;
  }
  std::string WideText() {
    std::string out;
    for (uint16_t c; (c = Get<uint16_t>()) != 0;) out += static_cast<char>(c < 128 ? c : '?');
    return out;
  }
  // sz_Or_Ord: 0, 0xFFFF + atom, or a text.
  uint16_t OrdinalOrText(std::string* text) {
    uint16_t first;
    std::memcpy(&first, p_, 2);
    if (first == 0) {
      p_ += 2;
      return 0;
    }
    if (first == 0xFFFF) {
      p_ += 2;
      return Get<uint16_t>();
    }
    *text = WideText();
    return 0;
  }
  void AlignDword() {
    while ((p_ - base_) % 4) ++p_;
  }

 private:
  const unsigned char* base_;
  const unsigned char* p_;
};

bool ParseTemplate(ParsedTemplate& t) {
  HRSRC found = FindResourceA(nullptr, MAKEINTRESOURCEA(kSelectDeviceTemplate), reinterpret_cast<LPCSTR>(RT_DIALOG));
  if (found == nullptr) return false;
  const auto* data = static_cast<const unsigned char*>(LockResource(LoadResource(nullptr, found)));
  Reader r(data);
  if (r.Get<uint16_t>() != 1 || r.Get<uint16_t>() != 0xFFFF) return false;  // DIALOGEX
  r.Get<uint32_t>();                                                        // help id
  t.exStyle = r.Get<uint32_t>();
  t.style = r.Get<uint32_t>();
  uint16_t count = r.Get<uint16_t>();
  t.x = r.Get<int16_t>(), t.y = r.Get<int16_t>(), t.cx = r.Get<int16_t>(), t.cy = r.Get<int16_t>();
  std::string unused;
  r.OrdinalOrText(&unused);  // menu
  r.OrdinalOrText(&unused);  // class
  t.caption = r.WideText();
  if (t.style & DS_SETFONT) {
    t.pointSize = r.Get<uint16_t>();
    t.weight = r.Get<uint16_t>();
    t.italic = r.Get<uint8_t>();
    t.charset = r.Get<uint8_t>();
    t.font = r.WideText();
  }
  for (uint16_t i = 0; i < count; ++i) {
    r.AlignDword();
    TemplateItem item{};
    r.Get<uint32_t>();  // help id
    r.Get<uint32_t>();  // ex style
    item.style = r.Get<uint32_t>();
    item.x = r.Get<int16_t>(), item.y = r.Get<int16_t>(), item.cx = r.Get<int16_t>(), item.cy = r.Get<int16_t>();
    item.id = r.Get<int32_t>();
    std::string className;
    item.windowClass = r.OrdinalOrText(&className);
    r.OrdinalOrText(&item.text);
    uint16_t extra = r.Get<uint16_t>();
    for (uint16_t k = 0; k < extra; ++k) r.Get<uint8_t>();
    t.items.push_back(item);
  }
  return true;
}

TEST(SelectDialog, Template1001AsWritten) {
  ParsedTemplate t;
  ASSERT_TRUE(ParseTemplate(t));
  EXPECT_EQ(t.caption, "Select device:");
  EXPECT_EQ(t.style,
            static_cast<uint32_t>(DS_SETFONT | DS_FIXEDSYS | DS_MODALFRAME | WS_POPUP | WS_CAPTION | WS_SYSMENU));
  EXPECT_EQ(t.exStyle, 0u);
  EXPECT_EQ((std::vector<int>{t.x, t.y, t.cx, t.cy}), (std::vector<int>{0, 0, 316, 106}));
  EXPECT_EQ(t.font, "MS Shell Dlg");
  EXPECT_EQ(t.pointSize, 8);
  EXPECT_EQ(t.weight, FW_NORMAL);
  EXPECT_EQ(t.italic, 0);
  EXPECT_EQ(t.charset, DEFAULT_CHARSET);
  ASSERT_EQ(t.items.size(), 3u);
  const uint32_t child = WS_CHILD | WS_VISIBLE;
  struct Expected {
    uint16_t windowClass;
    int32_t id;
    const char* text;
    int16_t x, y, cx, cy;
    uint32_t style;
  };
  const Expected expected[] = {
      {0x0080, IDOK, "OK", 133, 84, 50, 14, child | BS_DEFPUSHBUTTON | WS_TABSTOP},
      {0x0083, kSelectDeviceListBox, "", 7, 23, 302, 58,
       child | LBS_NOTIFY | LBS_SORT | LBS_NOINTEGRALHEIGHT | WS_VSCROLL | WS_BORDER | WS_TABSTOP},
      {0x0082, -1, "Select the device:", 7, 8, 236, 15, child | SS_LEFT | WS_GROUP},
  };
  for (size_t i = 0; i < 3; ++i) {
    const TemplateItem& item = t.items[i];
    EXPECT_EQ(item.windowClass, expected[i].windowClass) << i;
    EXPECT_EQ(item.id, expected[i].id) << i;
    EXPECT_EQ(item.text, expected[i].text) << i;
    EXPECT_EQ((std::vector<int>{item.x, item.y, item.cx, item.cy}),
              (std::vector<int>{expected[i].x, expected[i].y, expected[i].cx, expected[i].cy}))
        << i;
    EXPECT_EQ(item.style, expected[i].style) << i;
  }
}

// The window made from it: controls in template order at the template's places.
TEST(SelectDialog, WindowFromTheTemplate) {
  DeviceList devices = {{3, "A 0000000001", 1}, {3, "B 0000000002", 2}};
  int32_t index = 0;
  Seen seen;
  RunDialog(devices, &index, seen, PressEscape);
  ASSERT_TRUE(seen.found);
  const LONG dialogStyles = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME;
  EXPECT_EQ(seen.dialogStyle & dialogStyles, dialogStyles);
  EXPECT_EQ(seen.childIds, (std::vector<int>{IDOK, kSelectDeviceListBox, -1}));
  ASSERT_EQ(seen.childTexts.size(), 3u);
  EXPECT_EQ(seen.childTexts[0], "OK");
  EXPECT_EQ(seen.childTexts[2], "Select the device:");
  EXPECT_EQ(seen.childStyles[0] & 0xF, BS_DEFPUSHBUTTON);
  EXPECT_EQ(seen.childStyles[1] & (LBS_SORT | LBS_NOTIFY), LBS_SORT | LBS_NOTIFY);
  ASSERT_EQ(seen.childRects.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const RECT& got = seen.childRects[i];
    const RECT& want = seen.templateRects[i];  // x, y, cx, cy each in pixels
    EXPECT_EQ((std::vector<LONG>{got.left, got.top, got.right - got.left, got.bottom - got.top}),
              (std::vector<LONG>{want.left, want.top, want.right, want.bottom}))
        << "control " << i;
  }
}

// Lines that sort opposite to the list: confirming the first line stores the
// position of its entry, 1.
TEST(SelectDialog, OkStoresTheEntryOfTheSelectedLine) {
  DeviceList devices = {{3, "Zeta 0000000001", 1}, {2, "Alpha 0000000002", 2}};
  int32_t index = 0;
  Seen seen;
  EXPECT_EQ(RunDialog(devices, &index, seen, PressOk), IDOK);
  ASSERT_TRUE(seen.found);
  ASSERT_EQ(seen.lines.size(), 2u);
  EXPECT_EQ(seen.lines[0].rfind("Alpha", 0), 0u);
  EXPECT_EQ(index, 1);

  // Selecting the other line and confirming stores its entry, 0.
  Seen again;
  EXPECT_EQ(RunDialog(devices, &index, again,
                      [](HWND dialog) {
                        SendMessageA(GetDlgItem(dialog, kSelectDeviceListBox), LB_SETCURSEL, 1, 0);
                        PressOk(dialog);
                      }),
            IDOK);
  EXPECT_EQ(index, 0);
}

TEST(SelectDialog, CloseBoxLeavesAnEarlierChoice) {
  DeviceList devices = {{3, "Zeta 0000000001", 1}, {2, "Alpha 0000000002", 2}};
  int32_t index = 1;
  Seen seen;
  EXPECT_EQ(RunDialog(devices, &index, seen, [](HWND dialog) { PostMessageA(dialog, WM_SYSCOMMAND, SC_CLOSE, 0); }),
            IDCANCEL);
  ASSERT_TRUE(seen.found);
  EXPECT_EQ(index, 1);
}

}  // namespace

// A host with a window of its own: the dialog is owned by the host's active
// window, which stays disabled while the dialog is up and is enabled again
// after (with the main window above it, when that is a pop-up); once the host
// has no window, the dialog has no owner.
TEST(SelectDialog, OwnedByTheHostsActiveWindowWhichIsDisabledMeanwhile) {
  WNDCLASSA windowClass{};
  windowClass.lpfnWndProc = DefWindowProcA;
  windowClass.hInstance = GetModuleHandleA(nullptr);
  windowClass.lpszClassName = "BrxTestHostWindow";
  RegisterClassA(&windowClass);
  HWND host = CreateWindowA("BrxTestHostWindow", "Test host", WS_OVERLAPPEDWINDOW, 0, 0, 400, 300, nullptr, nullptr,
                            windowClass.hInstance, nullptr);
  ASSERT_NE(host, nullptr);
  ShowWindow(host, SW_SHOW);
  SetActiveWindow(host);
  MSG message;
  while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
  ASSERT_EQ(GetActiveWindow(), host);

  DeviceList devices = {{3, "Telvar-4 0001000101", 1000101}, {2, "Kelsyn 0006000101", 6000101}};
  int32_t index = 0;
  Seen seen;
  HWND owner = reinterpret_cast<HWND>(-1);
  BOOL hostEnabledWhileUp = TRUE;
  int result = RunDialog(devices, &index, seen, [&](HWND dialog) {
    owner = GetWindow(dialog, GW_OWNER);
    hostEnabledWhileUp = IsWindowEnabled(host);
    PressOk(dialog);
  });
  ASSERT_TRUE(seen.found);
  EXPECT_EQ(result, IDOK);
  EXPECT_EQ(owner, host);
  EXPECT_FALSE(hostEnabledWhileUp);
  EXPECT_TRUE(IsWindowEnabled(host));

  // The host's active window is a pop-up of its main window: the pop-up owns
  // the dialog, and both stay disabled while it is up.
  HWND popup = CreateWindowA("BrxTestHostWindow", "Test host tool", WS_POPUP | WS_CAPTION, 50, 50, 200, 100, host,
                             nullptr, windowClass.hInstance, nullptr);
  ASSERT_NE(popup, nullptr);
  ShowWindow(popup, SW_SHOW);
  SetActiveWindow(popup);
  while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
  ASSERT_EQ(GetActiveWindow(), popup);
  Seen fromPopup;
  BOOL popupEnabledWhileUp = TRUE;
  hostEnabledWhileUp = TRUE;
  RunDialog(devices, &index, fromPopup, [&](HWND dialog) {
    owner = GetWindow(dialog, GW_OWNER);
    hostEnabledWhileUp = IsWindowEnabled(host);
    popupEnabledWhileUp = IsWindowEnabled(popup);
    PressEscape(dialog);
  });
  ASSERT_TRUE(fromPopup.found);
  EXPECT_EQ(owner, popup);
  EXPECT_FALSE(popupEnabledWhileUp);
  EXPECT_FALSE(hostEnabledWhileUp);
  EXPECT_TRUE(IsWindowEnabled(popup));
  EXPECT_TRUE(IsWindowEnabled(host));

  DestroyWindow(popup);
  DestroyWindow(host);
  while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&message);
  Seen alone;
  owner = reinterpret_cast<HWND>(-1);
  RunDialog(devices, &index, alone, [&](HWND dialog) {
    owner = GetWindow(dialog, GW_OWNER);
    PressEscape(dialog);
  });
  ASSERT_TRUE(alone.found);
  EXPECT_EQ(owner, nullptr);
}
