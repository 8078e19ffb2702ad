/* Drives brevanix_host's view window from outside, as a user's keys and
   mouse would: posts key strokes to it, clicks its close box, and reports
   the selection dialog it owns.

     view_driver STEP...
       window HANDLE       the view's window, as the view prints it (several
                           views may run at once, each with its own)
       chars TEXT          each character as a typed key (WM_CHAR)
       key CODE            a key stroke (WM_KEYDOWN) by virtual-key code
       close               the close box (WM_SYSCOMMAND SC_CLOSE)
       dialog SECONDS      until a dialog owned by the view is up
       choose              OK on that dialog
       gone SECONDS        until the view window has gone
       title               prints the view's title bar text

   Prints one line per step; exit 1 at the first step that times out. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

static HWND view;

static HWND dialog;

static BOOL CALLBACK FindDialog(HWND w, LPARAM lp) {
  char cls[64];
  (void)lp;
  if (GetClassNameA(w, cls, sizeof cls) && strcmp(cls, "#32770") == 0 && IsWindowVisible(w) &&
      GetWindow(w, GW_OWNER) == view) {
    dialog = w;
    return FALSE;
  }
  return TRUE;
}

static int Until(double seconds, int (*ready)(void)) {
  DWORD end = GetTickCount() + (DWORD)(seconds * 1000);
  while (!ready()) {
    if ((LONG)(GetTickCount() - end) > 0) return 0;
    Sleep(50);
  }
  return 1;
}

static int ViewGone(void) { return !IsWindow(view); }
static int DialogUp(void) {
  dialog = NULL;
  EnumWindows(FindDialog, 0);
  return dialog != NULL;
}

int main(int argc, char** argv) {
  int i;
  for (i = 1; i < argc; ++i) {
    const char* step = argv[i];
    const char* arg = i + 1 < argc ? argv[i + 1] : "0";
    if (strcmp(step, "window") == 0) {
      ++i;
      view = (HWND)(UINT_PTR)strtoull(arg, NULL, 16);
      if (!IsWindow(view)) {
        printf("window: %s is no window\n", arg);
        return 1;
      }
      printf("window: %s\n", arg);
    } else if (strcmp(step, "chars") == 0) {
      const char* p;
      ++i;
      for (p = arg; *p; ++p) PostMessageW(view, WM_CHAR, (WPARAM)(unsigned char)*p, 1);
      printf("chars: %s\n", arg);
    } else if (strcmp(step, "key") == 0) {
      ++i;
      PostMessageW(view, WM_KEYDOWN, (WPARAM)atoi(arg), 1);
      printf("key: %s\n", arg);
    } else if (strcmp(step, "close") == 0) {
      PostMessageW(view, WM_SYSCOMMAND, SC_CLOSE, 0);
      printf("close\n");
    } else if (strcmp(step, "dialog") == 0) {
      ++i;
      if (!Until(atof(arg), DialogUp)) {
        printf("dialog: none owned by the view\n");
        return 1;
      }
      printf("dialog: owned by the view\n");
    } else if (strcmp(step, "choose") == 0) {
      if (!dialog && !DialogUp()) {
        printf("choose: no dialog owned by the view\n");
        return 1;
      }
      PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), (LPARAM)GetDlgItem(dialog, IDOK));
      printf("choose\n");
    } else if (strcmp(step, "title") == 0) {
      char text[512] = "";
      GetWindowTextA(view, text, sizeof text);
      printf("title: %s\n", text);
    } else if (strcmp(step, "gone") == 0) {
      ++i;
      if (!Until(atof(arg), ViewGone)) {
        printf("gone: the view window is still there\n");
        return 1;
      }
      printf("gone\n");
    } else {
      printf("unknown step %s\n", step);
      return 2;
    }
    fflush(stdout);
  }
  return 0;
}
