#include "view_window.h"

#include <cstdio>

#if !defined(_WIN32)

namespace brx::host {

int RunView(const BrevanixApi&, const Options&) {
  std::fprintf(stderr, "brevanix_host: view opens a window and needs Windows (or Wine); use record here.\n");
  return 2;
}

}  // namespace brx::host

#else

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdarg>
#include <cmath>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <mutex>
#include <string>
#include <vector>

#include "BrevanixDLL.h"
#include "channel_units.h"
#include "counter.h"
#include "frame_queue.h"
#include "markers.h"
#include "outputs.h"
#include "recorder.h"
#include "status_text.h"
#include "view_model.h"

namespace brx::host {

namespace {

constexpr const char* kClassName = "BrevanixView";
constexpr UINT kOpenMessage = WM_APP + 1;
constexpr UINT_PTR kDrawTimer = 1, kSecondTimer = 2;
constexpr int kStatusHeight = 20, kLabelWidth = 190, kMinLane = 30, kFramesPerChunk = 16;
constexpr int64_t kStampEvery = 64;  // frames between two latency stamps
constexpr size_t kStamps = 4096;

// CPU time of the calling thread, in seconds.
double ThreadSeconds() {
  FILETIME created, exited, kernel, user;
  if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user)) return 0;
  auto secs = [](const FILETIME& f) { return ((static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime) / 1e7; };
  return secs(kernel) + secs(user);
}

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// What the library's worker shares with the window: the callback has no
// context argument, so this is the program's one instance.
struct Feed {
  std::atomic<FrameQueue*> view{nullptr};
  std::mutex recordLock;      // the callback holds it while it hands a frame to the recorder
  FrameQueue* record = nullptr;  // under recordLock
  std::atomic<uint64_t> frames{0}, badCalls{0};
  // Arrival times of every kStampEvery-th frame, for the delay until its
  // column is on the screen.
  std::atomic<int64_t> stampTime[kStamps];
  std::atomic<uint64_t> stampFrame[kStamps];
};
Feed& g_feed = *new Feed();  // never destroyed: a late callback finds it valid

void BRX_CALL OnViewData(int32_t frameCount, int32_t channelCount, float* values) {
  FrameQueue* q = g_feed.view.load(std::memory_order_acquire);
  if (!q) return;
  if (values == nullptr || frameCount < 1 || channelCount < 0 || static_cast<size_t>(channelCount) != q->channels()) {
    g_feed.badCalls.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const int64_t t = NowNs();
  q->Push(values, static_cast<size_t>(frameCount));
  {
    std::lock_guard<std::mutex> hold(g_feed.recordLock);
    // With the arrival stamp: the recorder puts the frames on the host's clock.
    if (g_feed.record) g_feed.record->Push(values, static_cast<size_t>(frameCount), t);
  }
  uint64_t first = g_feed.frames.fetch_add(static_cast<uint64_t>(frameCount), std::memory_order_relaxed);
  uint64_t stamp = (first + kStampEvery - 1) / kStampEvery * kStampEvery;
  if (stamp < first + static_cast<uint64_t>(frameCount)) {
    size_t slot = static_cast<size_t>(stamp / kStampEvery % kStamps);
    g_feed.stampTime[slot].store(t, std::memory_order_relaxed);
    g_feed.stampFrame[slot].store(stamp, std::memory_order_release);
  }
}

std::wstring Wide(const std::string& utf8) {
  if (utf8.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), &w[0], n);
  return w;
}

std::string Text(const char* field) { return std::string(field, strnlen(field, BRX_TEXT_SIZE)); }

BdfStart LocalNow() {
  std::time_t now = std::time(nullptr);
  std::tm t{};
  localtime_s(&t, &now);
  return {t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec};
}

uint64_t WholeRecords(uint64_t frames, uint32_t perRecord) { return (frames + perRecord - 1) / perRecord * perRecord; }

void Say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::fputs("view: ", stdout);
  std::vfprintf(stdout, format, args);
  std::fputc('\n', stdout);
  va_end(args);
  std::fflush(stdout);
}

COLORREF StateColour(SignalState s) {
  switch (s) {
    case SignalState::Good: return RGB(0, 130, 0);
    case SignalState::Flat: return RGB(0, 80, 220);
    case SignalState::Clipped: return RGB(210, 0, 0);
    case SignalState::LineNoise: return RGB(220, 110, 0);
    case SignalState::Drift: return RGB(150, 0, 150);
    default: return RGB(110, 110, 110);
  }
}

// One lane as last drawn: for the picture's description.
struct LaneDrawn {
  size_t channel;
  int top, height;
  double center, half;
};

class View {
public:
  View(const BrevanixApi& api, const Options& o) : api_(api), o_(o) {}

  int Run();

private:
  static LRESULT CALLBACK Procedure(HWND w, UINT m, WPARAM wp, LPARAM lp);
  LRESULT Handle(UINT m, WPARAM wp, LPARAM lp);

  void Open();
  void Drain();
  void EverySecond();
  void Paint(HDC target, const RECT& area);
  void Render();
  void RenderLabels();
  void RenderTraces();
  void RenderStatus();
  void Row(int y, int x1, int x2, uint32_t colour);
  void Layout();
  void ToggleRecording();
  void StartRecording();
  void FinishRecording();
  void AddMarker(const std::string& text);
  void RequestClose();
  void Shutdown();
  void SavePicture();
  void UpdateTitle();
  std::string StatusLine() const;

  const BrevanixApi& api_;
  const Options& o_;
  HWND window_ = nullptr;
  HFONT font_ = nullptr;
  HDC memory_ = nullptr;
  HBITMAP bitmap_ = nullptr, oldBitmap_ = nullptr;
  uint32_t* pixels_ = nullptr;  // the bitmap's, top row first
  int width_ = 0, height_ = 0;

  enum class State { Starting, Searching, Acquiring, Failed, Stopped } state_ = State::Starting;
  std::string failure_;
  DeviceInfo device_{};
  std::vector<RecordChannel> channels_;
  uint32_t rate_ = 0;
  std::unique_ptr<FrameQueue> queue_;
  std::unique_ptr<FrameRing> ring_;
  TraceColumns columns_;
  ViewScale scale_;
  std::vector<SignalReport> checks_;
  CounterCheck counter_;
  std::vector<float> second_, before_;
  size_t page_ = 0, lanesPerPage_ = 1;
  int laneHeight_ = kMinLane;
  std::vector<LaneDrawn> drawn_;
  std::vector<Column> visible_;
  std::vector<uint8_t> visibleHeld_;
  bool dirty_ = true;        // the traces changed
  // What the trace area holds: the newest column drawn, and each lane's
  // placing then; false when it must be drawn afresh (a new layout).
  struct Placing {
    bool any = false;
    double center = 0, half = 0;
    bool operator==(const Placing& o) const { return any == o.any && center == o.center && half == o.half; }
  };
  bool tracesDrawn_ = false;
  int64_t tracesNewest_ = -1;
  std::vector<Placing> placed_;
  bool labelsDirty_ = true;  // names, scales, checks
  std::chrono::steady_clock::time_point statusDrawn_;

  // The recording from the window.
  std::unique_ptr<Recorder> recorder_;
  Outputs outputs_;
  RecorderFiles files_;
  int recordings_ = 0;
  bool finishing_ = false;
  std::chrono::steady_clock::time_point finishAsked_;
  std::string message_;  // the latest notice, in the status line
  bool typing_ = false;
  std::string typed_;

  bool closeAsked_ = false, shut_ = false;
  int result_ = 0;
  uint64_t infoCalls_ = 0, infoAnswers_ = 0, infoDuringInit_ = 0;
  uint64_t lastTotal_ = 0;
  std::chrono::steady_clock::time_point started_, lastData_;

  // Cost and delay figures.
  uint64_t draws_ = 0, nextStamp_ = 0;
  double cpuAtStart_ = 0;
  std::vector<double> delaysMs_;
};

View* g_view = nullptr;
std::atomic<HWND> g_window{nullptr};
HANDLE g_closed = nullptr;  // set once the window has stopped and closed its files

// Ctrl-C, Ctrl-Break or the console's own close box: as the window's close
// box, so that the amplifier is stopped and the files are closed. The
// handler runs on a thread of its own; for the console's close the process
// ends when it returns, so it waits (Windows allows a few seconds).
BOOL WINAPI OnConsoleControl(DWORD event) {
  HWND w = g_window.load();
  if (w == nullptr) return FALSE;
  PostMessageW(w, WM_CLOSE, 0, 0);
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && g_closed) WaitForSingleObject(g_closed, 4500);
  return TRUE;
}

LRESULT CALLBACK View::Procedure(HWND w, UINT m, WPARAM wp, LPARAM lp) {
  if (g_view && (g_view->window_ == w || g_view->window_ == nullptr)) {
    if (g_view->window_ == nullptr) g_view->window_ = w;
    return g_view->Handle(m, wp, lp);
  }
  return DefWindowProcW(w, m, wp, lp);
}

int View::Run() {
  g_view = this;
  HINSTANCE instance = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = &View::Procedure;
  wc.hInstance = instance;
  wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
  wc.hIcon = LoadIcon(nullptr, IDI_APPLICATION);
  wc.lpszClassName = L"BrevanixView";
  RegisterClassExW(&wc);
  font_ = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
  window_ = CreateWindowExW(0, L"BrevanixView", L"BrevanixDLL view", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT,
                            CW_USEDEFAULT, 1000, 720, nullptr, nullptr, instance, nullptr);
  if (!window_) {
    std::fprintf(stderr, "brevanix_host: the window could not be created (error %lu).\n", GetLastError());
    return 1;
  }
  Say("window %08llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(window_)));
  g_closed = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  g_window.store(window_);
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  ShowWindow(window_, SW_SHOWNORMAL);
  UpdateWindow(window_);
  SetForegroundWindow(window_);
  SetActiveWindow(window_);
  // The info timer runs from the start: also while Init's dialog is up.
  SetTimer(window_, kSecondTimer, 1000, nullptr);
  PostMessageW(window_, kOpenMessage, 0, 0);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  g_view = nullptr;
  return result_;
}

// Init from the window's own thread, with the window active: the
// library's selection dialog is then owned by it.
void View::Open() {
  state_ = State::Searching;
  InvalidateRect(window_, nullptr, FALSE);
  Say("searching (%s)", o_.searchName.c_str());
  int32_t rc = api_.InitGenericDevice(OnViewData, o_.searchMode, o_.serial);
  if (rc != BRX_STATUS_OK) {
    state_ = State::Failed;
    failure_ = StatusSentence(Operation::Init, rc);
    Say("init failed: %s", failure_.c_str());
    result_ = 1;
    dirty_ = true;
    InvalidateRect(window_, nullptr, FALSE);
    if (closeAsked_ || o_.seconds > 0) RequestClose();
    return;
  }
  api_.GetDeviceInfo(&device_);
  uint32_t n = std::min<uint32_t>(device_.channelCount, BRX_MAX_CHANNELS);
  for (uint32_t i = 0; i < n; ++i) {
    ChannelInfo ci{};
    if (!api_.GetChannelInfo(static_cast<int32_t>(i), &ci)) break;
    channels_.push_back(RecordChannel{Text(ci.name), ci.type});
  }
  Say("opened %s serial %s, %u channels", Text(device_.name).c_str(), Text(device_.serialNumber).c_str(),
      static_cast<unsigned>(channels_.size()));
  if (channels_.empty() || closeAsked_) {
    state_ = State::Failed;
    failure_ = channels_.empty() ? "The amplifier reports no channels." : "Closed before the start.";
    result_ = channels_.empty() ? 1 : 0;
    if (closeAsked_) RequestClose();
    return;
  }
  // A chunk is seen by the window once it is full: about 4 ms of frames at
  // the rate asked for, so that slow rates are not drawn late. Sized for two
  // seconds of the fastest rate the family has; more are made on demand.
  const size_t perChunk = std::clamp<size_t>(o_.rate / 256, 1, kFramesPerChunk);
  queue_ = std::make_unique<FrameQueue>(channels_.size(), perChunk, 2 * 4096 / perChunk);
  g_feed.view.store(queue_.get(), std::memory_order_release);
  uint32_t rate = o_.rate;
  rc = api_.StartGenericDevice(&rate);
  if (rc != BRX_STATUS_OK || rate == 0) {
    g_feed.view.store(nullptr, std::memory_order_release);
    if (rc == BRX_STATUS_OK) api_.StopGenericDevice();
    state_ = State::Failed;
    failure_ = rc != BRX_STATUS_OK ? StatusSentence(Operation::Start, rc) : "The amplifier set a rate of 0 Hz.";
    Say("start failed: %s", failure_.c_str());
    result_ = 1;
    if (o_.seconds > 0) RequestClose();
    return;
  }
  rate_ = rate;
  started_ = lastData_ = std::chrono::steady_clock::now();
  cpuAtStart_ = ThreadSeconds();
  // The longest window and the two seconds the check reads, within 64 MB
  // (a rate far above the family's would otherwise ask for more than a
  // 32-bit process has; longer windows then show only what is held).
  const uint64_t wanted = static_cast<uint64_t>(rate_) * (ViewScale::kWindows[4] + 2);
  const uint64_t most = (uint64_t{16} << 20) / channels_.size();
  try {
    ring_ = std::make_unique<FrameRing>(channels_.size(), static_cast<size_t>(std::max<uint64_t>(
                                                              std::min(wanted, most), 2 * uint64_t{rate_})));
  } catch (const std::bad_alloc&) {
    api_.StopGenericDevice();
    g_feed.view.store(nullptr, std::memory_order_release);
    state_ = State::Failed;
    failure_ = "Not enough memory for the view at this rate.";
    Say("start failed: %s", failure_.c_str());
    result_ = 4;
    if (o_.seconds > 0) RequestClose();
    return;
  }
  checks_.assign(channels_.size(), SignalReport{});
  state_ = State::Acquiring;
  Say("acquiring at %" PRIu32 " Hz", rate_);
  Layout();
  UpdateTitle();
  SetTimer(window_, kDrawTimer, 33, nullptr);
}

void View::Layout() {
  RECT r;
  GetClientRect(window_, &r);
  int w = std::max<int>(1, r.right - r.left), h = std::max<int>(1, r.bottom - r.top);
  if (w != width_ || h != height_ || !memory_) {
    width_ = w;
    height_ = h;
    HDC screen = GetDC(window_);
    if (memory_) {
      SelectObject(memory_, oldBitmap_);
      DeleteObject(bitmap_);
    } else {
      memory_ = CreateCompatibleDC(screen);
    }
    // A section of our own: the traces are written into its pixels
    // directly, the text through GDI.
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = width_;
    bi.bmiHeader.biHeight = -height_;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    bitmap_ = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    pixels_ = static_cast<uint32_t*>(bits);
    oldBitmap_ = static_cast<HBITMAP>(SelectObject(memory_, bitmap_));
    ReleaseDC(window_, screen);
  }
  size_t n = std::max<size_t>(1, channels_.size());
  int avail = std::max(1, height_ - kStatusHeight);
  lanesPerPage_ = std::max<size_t>(1, std::min<size_t>(n, static_cast<size_t>(avail / kMinLane)));
  laneHeight_ = avail / static_cast<int>(lanesPerPage_);
  size_t pages = (n + lanesPerPage_ - 1) / lanesPerPage_;
  if (page_ >= pages) page_ = pages - 1;
  labelsDirty_ = true;
  tracesDrawn_ = false;
  if (rate_ > 0) {
    int traceWidth = std::max(1, width_ - kLabelWidth);
    uint64_t windowFrames = static_cast<uint64_t>(rate_) * scale_.windowSeconds();
    if (columns_.columns() != static_cast<size_t>(traceWidth) || columns_.windowFrames() != windowFrames) {
      columns_.Reset(channels_.size(), windowFrames, static_cast<size_t>(traceWidth));
      if (ring_) columns_.Update(*ring_);
    }
  }
  dirty_ = true;
}

// Frames from the queue into the ring, the counter check, and the
// recording's end when it is due.
void View::Drain() {
  if (queue_) {
    while (auto chunk = queue_->Pop(std::chrono::milliseconds(0))) {
      ring_->Append(chunk->values.data(), chunk->frames);
      const size_t n = channels_.size();
      for (size_t f = 0; f < chunk->frames; ++f) counter_.Feed(chunk->values[f * n + n - 1]);
      queue_->Recycle(std::move(chunk));
    }
    if (ring_->total() != lastTotal_) {
      lastTotal_ = ring_->total();
      lastData_ = std::chrono::steady_clock::now();
      int64_t before = columns_.newest();
      columns_.Update(*ring_);
      if (columns_.newest() != before) dirty_ = true;
    }
  }
  if (recorder_ && recorder_->failed() && !finishing_) {
    // A file could not be written (a full disk): the recording ends here.
    message_ = "Recording stopped: " + recorder_->failure();
    FinishRecording();
  }
  if (finishing_ && recorder_) {
    bool reached = recorder_->queue().pushed() >= recorder_->limit();
    bool late = std::chrono::steady_clock::now() - finishAsked_ > std::chrono::seconds(3);
    if (reached || late || state_ != State::Acquiring) FinishRecording();
  }
  if (closeAsked_ && !recorder_ && !shut_) Shutdown();
  if (dirty_ && !shut_) {
    // Only the traces, unless the labels or the status line are due too.
    RECT traces{kLabelWidth, kStatusHeight, width_, height_};
    bool all = labelsDirty_ || std::chrono::steady_clock::now() - statusDrawn_ > std::chrono::milliseconds(250);
    InvalidateRect(window_, all ? nullptr : &traces, FALSE);
  }
}

void View::EverySecond() {
  // The state of the device as the library holds it: answered at any time,
  // also while Init's dialog waits for the user.
  DeviceInfo info{};
  ++infoCalls_;
  bool answered = api_.GetDeviceInfo(&info) != 0;
  if (answered) ++infoAnswers_;
  if (state_ == State::Searching) {
    if (answered) ++infoDuringInit_;
    Say("info during init: %s (%s)", answered ? "answered" : "refused", Text(info.name).c_str());
  }
  if (state_ == State::Acquiring && ring_) {
    const uint64_t total = ring_->total();
    if (total >= rate_) {
      const uint64_t from = total - rate_;
      const bool hasBefore = from >= rate_ && from - rate_ >= ring_->oldest();
      second_.resize(rate_);
      before_.resize(rate_);
      for (size_t c = 0; c < channels_.size(); ++c) {
        ring_->Copy(c, from, rate_, second_.data());
        if (hasBefore) ring_->Copy(c, from - rate_, rate_, before_.data());
        checks_[c] = CheckSignal(second_.data(), rate_, hasBefore ? before_.data() : nullptr, hasBefore ? rate_ : 0,
                                 rate_, channels_[c].type);
      }
      labelsDirty_ = true;
    }
    if (std::chrono::steady_clock::now() - lastData_ > std::chrono::seconds(6) && message_.empty())
      message_ = "No data for 6 s: the library has stopped acquiring.";
    if (o_.seconds > 0 && std::chrono::steady_clock::now() - started_ >= std::chrono::duration<double>(o_.seconds))
      RequestClose();
  }
  InvalidateRect(window_, nullptr, FALSE);
}

std::string View::StatusLine() const {
  const char* state = "starting";
  switch (state_) {
    case State::Starting: state = "starting"; break;
    case State::Searching: state = "searching"; break;
    case State::Acquiring: state = "acquiring"; break;
    case State::Failed: state = "failed"; break;
    case State::Stopped: state = "stopped"; break;
  }
  char b[512];
  uint64_t dropped = (queue_ ? queue_->dropped() : 0) + g_feed.badCalls.load();
  std::snprintf(b, sizeof b,
                "%s  SN %s  |  %" PRIu32 " Hz  |  frames %" PRIu64 "  |  counter gaps %s  |  dropped %" PRIu64
                "  |  library: %s  |  %d s window",
                device_.name[0] ? Text(device_.name).c_str() : "(no amplifier)", Text(device_.serialNumber).c_str(),
                rate_, ring_ ? ring_->total() : 0,
                counter_.valid() ? std::to_string(counter_.gaps()).c_str() : "n/a", dropped, state,
                scale_.windowSeconds());
  std::string s = b;
  if (state_ == State::Failed) s += "  |  " + failure_;
  if (typing_) s += "  |  marker: " + typed_ + "_";
  else if (!message_.empty()) s += "  |  " + message_;
  return s;
}

void View::Row(int y, int x1, int x2, uint32_t colour) {
  if (y < 0 || y >= height_) return;
  x1 = std::max(x1, 0);
  x2 = std::min(x2, width_ - 1);
  uint32_t* p = pixels_ + static_cast<size_t>(y) * width_;
  for (int x = x1; x <= x2; ++x) p[x] = colour;
}

// The status band: what changes with every draw is cheap to write, but
// text costs; it is written a few times a second.
void View::RenderStatus() {
  HDC dc = memory_;
  RECT band{0, 0, width_, kStatusHeight};
  HBRUSH grey = CreateSolidBrush(RGB(232, 232, 232));
  FillRect(dc, &band, grey);
  DeleteObject(grey);
  HGDIOBJ oldFont = SelectObject(dc, font_);
  SetBkMode(dc, TRANSPARENT);
  SetTextColor(dc, RGB(0, 0, 0));
  RECT status{4, 0, width_ - 4, kStatusHeight};
  std::wstring line = Wide(StatusLine());
  DrawTextW(dc, line.c_str(), static_cast<int>(line.size()), &status,
            DT_LEFT | DT_VCENTER | DT_SINGLELINE | DT_END_ELLIPSIS);
  SelectObject(dc, oldFont);
  GdiFlush();
  statusDrawn_ = std::chrono::steady_clock::now();
}

// Name, unit and scale of each lane on the page, its check beside them.
void View::RenderLabels() {
  HDC dc = memory_;
  RECT area{0, kStatusHeight, kLabelWidth, height_};
  FillRect(dc, &area, static_cast<HBRUSH>(GetStockObject(WHITE_BRUSH)));
  HGDIOBJ oldFont = SelectObject(dc, font_);
  SetBkMode(dc, TRANSPARENT);
  const size_t n = channels_.size();
  for (size_t i = 0; i < lanesPerPage_; ++i) {
    size_t ch = page_ * lanesPerPage_ + i;
    if (ch >= n) break;
    const int top = kStatusHeight + static_cast<int>(i) * laneHeight_;
    const RecordChannel& c = channels_[ch];
    const ChannelUnit& unit = UnitForType(c.type);
    std::string label = std::to_string(ch + 1) + " " + c.name;
    std::string scaleText = scale_.ScaleText(c.type);
    if (*unit.dimension && scaleText == "auto") scaleText += std::string(" ") + unit.dimension;
    RECT nameBox{4, top + 1, kLabelWidth - 4, top + laneHeight_ / 2};
    SetTextColor(dc, RGB(0, 0, 0));
    std::wstring w = Wide(label);
    DrawTextW(dc, w.c_str(), static_cast<int>(w.size()), &nameBox, DT_LEFT | DT_TOP | DT_SINGLELINE | DT_END_ELLIPSIS);
    RECT scaleBox{4, top + laneHeight_ / 2 - 1, 92, top + laneHeight_ - 1};
    SetTextColor(dc, RGB(90, 90, 90));
    w = Wide(scaleText);
    DrawTextW(dc, w.c_str(), static_cast<int>(w.size()), &scaleBox, DT_LEFT | DT_TOP | DT_SINGLELINE);
    if (ch < checks_.size()) {
      SetTextColor(dc, StateColour(checks_[ch].state));
      w = Wide(SignalWord(checks_[ch].state));
      RECT stateBox{96, top + laneHeight_ / 2 - 1, kLabelWidth - 4, top + laneHeight_ - 1};
      DrawTextW(dc, w.c_str(), static_cast<int>(w.size()), &stateBox, DT_LEFT | DT_TOP | DT_SINGLELINE);
    }
  }
  if (n > lanesPerPage_) {
    char b[64];
    size_t pages = (n + lanesPerPage_ - 1) / lanesPerPage_;
    std::snprintf(b, sizeof b, "page %u of %u", static_cast<unsigned>(page_ + 1), static_cast<unsigned>(pages));
    std::wstring w = Wide(b);
    RECT pageBox{4, height_ - 16, kLabelWidth - 4, height_};
    SetTextColor(dc, RGB(90, 90, 90));
    DrawTextW(dc, w.c_str(), static_cast<int>(w.size()), &pageBox, DT_LEFT | DT_SINGLELINE);
  }
  SelectObject(dc, oldFont);
  GdiFlush();
  const uint32_t laneLine = 0xD7D7D7;
  if (width_ >= kLabelWidth)
    for (int y = kStatusHeight; y < height_; ++y) pixels_[static_cast<size_t>(y) * width_ + kLabelWidth - 1] = laneLine;
  for (size_t i = 0; i < lanesPerPage_ && page_ * lanesPerPage_ + i < n; ++i)
    Row(kStatusHeight + static_cast<int>(i + 1) * laneHeight_ - 1, 0, kLabelWidth - 1, laneLine);
  labelsDirty_ = false;
}

// The traces, from min/max per pixel column, written into the pixels. They
// scroll: what the last draw left is moved left by the columns that came
// since and only the new columns are drawn, unless a lane's placing changed
// (then that lane is drawn whole) or the layout did (then all of them).
void View::RenderTraces() {
  const uint32_t laneLine = 0xD7D7D7, ink = 0x000000, white = 0xFFFFFFFF;  // the fourth byte is unused
  const int traceLeft = kLabelWidth, traceWidth = std::max(1, width_ - kLabelWidth);
  const size_t stride = static_cast<size_t>(width_);
  // A window narrower than the labels has no trace area: writing one column
  // there would run past the rows, the last row past the pixels.
  if (width_ <= kLabelWidth) {
    tracesDrawn_ = false;
    drawn_.clear();
    dirty_ = false;
    return;
  }
  uint32_t* const area = pixels_ + traceLeft;  // the trace area's column 0, row 0 of the window
  auto clear = [&](int y1, int y2, int x1, int x2) {  // rows [y1, y2), columns [x1, x2)
    for (int y = y1; y < y2; ++y) FillPixels(area + static_cast<size_t>(y) * stride + x1, static_cast<size_t>(x2 - x1), white);
  };
  const int64_t newest = columns_.newest();
  if (tracesDrawn_ && newest == tracesNewest_) return;  // nothing new to show
  const bool scroll = tracesDrawn_ && tracesNewest_ >= 0 && newest > tracesNewest_ &&
                      newest - tracesNewest_ < traceWidth && placed_.size() == lanesPerPage_;
  const int by = scroll ? static_cast<int>(newest - tracesNewest_) : 0;
  if (scroll) {
    ScrollLeft(area + static_cast<size_t>(kStatusHeight) * stride, stride, traceWidth, height_ - kStatusHeight, by);
    clear(kStatusHeight, height_, traceWidth - by, traceWidth);
  } else {
    clear(kStatusHeight, height_, 0, traceWidth);
    placed_.assign(lanesPerPage_, Placing{});
  }
  visible_.resize(static_cast<size_t>(traceWidth));
  visibleHeld_.resize(static_cast<size_t>(traceWidth));
  drawn_.clear();
  const size_t n = channels_.size();
  for (size_t i = 0; i < lanesPerPage_; ++i) {
    size_t ch = page_ * lanesPerPage_ + i;
    if (ch >= n) break;
    const int top = kStatusHeight + static_cast<int>(i) * laneHeight_;
    Row(top + laneHeight_ - 1, traceLeft + (scroll ? traceWidth - by : 0), width_ - 1, laneLine);
    if (newest < 0) continue;
    // The vertical placing: a fixed scale around the window's middle value
    // (offsets vanish), or, for counters and digital inputs, their own
    // minimum to maximum.
    const int32_t type = channels_[ch].type;
    columns_.Latest(ch, static_cast<size_t>(traceWidth), visible_.data(), visibleHeld_.data());
    double half = scale_.HalfRange(type), lo = 0, hi = 0;
    bool any = false;
    for (int x = 0; x < traceWidth; ++x) {
      if (!visibleHeld_[x]) continue;
      const Column& col = visible_[x];
      lo = any ? std::min<double>(lo, col.min) : col.min;
      hi = any ? std::max<double>(hi, col.max) : col.max;
      any = true;
    }
    double center = 0;
    if (any) {
      center = (lo + hi) / 2;
      if (half > 0) center = std::round(center / half * 10) / 10 * half;  // steadier than the exact middle
      else half = hi > lo ? (hi - lo) / 2 * 1.05 : 1;
    }
    const Placing placing{any, center, half};
    const bool whole = !scroll || !(placing == placed_[i]);
    placed_[i] = placing;
    if (!any) {
      if (whole && scroll) clear(top, top + laneHeight_ - 1, 0, traceWidth);
      continue;
    }
    const int traceTop = top + 1, traceHeight = laneHeight_ - 3;
    drawn_.push_back(LaneDrawn{ch, traceTop, traceHeight, center, half});
    if (whole) {
      if (scroll) clear(top, top + laneHeight_ - 1, 0, traceWidth);
      DrawTrace(area, stride, visible_.data(), visibleHeld_.data(), 0, traceWidth, center, half, traceTop, traceHeight,
                ink);
    } else {
      // The leftmost column has no column before it any more; then the new ones.
      clear(top, top + laneHeight_ - 1, 0, 1);
      DrawTrace(area, stride, visible_.data(), visibleHeld_.data(), 0, 1, center, half, traceTop, traceHeight, ink);
      DrawTrace(area, stride, visible_.data(), visibleHeld_.data(), traceWidth - by, traceWidth, center, half, traceTop,
                traceHeight, ink);
    }
  }
  tracesDrawn_ = true;
  tracesNewest_ = newest;
  dirty_ = false;
}

void View::Render() {
  if (!pixels_) return;
  GdiFlush();
  if (labelsDirty_) RenderLabels();
  if (labelsDirty_ || std::chrono::steady_clock::now() - statusDrawn_ > std::chrono::milliseconds(250)) RenderStatus();
  RenderTraces();
}

void View::Paint(HDC target, const RECT& area) {
  if (!memory_) Layout();
  Render();
  if (!pixels_) return;
  BitBlt(target, area.left, area.top, area.right - area.left, area.bottom - area.top, memory_, area.left, area.top,
         SRCCOPY);
  GdiFlush();
  ++draws_;
  // The delay from a frame's arrival to its column on the screen.
  if (columns_.newest() >= 0) {
    const uint64_t drawnTo = columns_.FirstFrame(columns_.newest() + 1);
    const int64_t now = NowNs();
    if (nextStamp_ + kStamps * kStampEvery < drawnTo) nextStamp_ = (drawnTo / kStampEvery) * kStampEvery;
    for (; nextStamp_ < drawnTo; nextStamp_ += kStampEvery) {
      size_t slot = static_cast<size_t>(nextStamp_ / kStampEvery % kStamps);
      if (g_feed.stampFrame[slot].load(std::memory_order_acquire) != nextStamp_) continue;
      delaysMs_.push_back((now - g_feed.stampTime[slot].load(std::memory_order_relaxed)) / 1e6);
    }
  }
}

void View::UpdateTitle() {
  std::string t = "BrevanixDLL view";
  if (device_.name[0]) t += " - " + Text(device_.name) + " " + Text(device_.serialNumber);
  if (recorder_) t += finishing_ ? " - finishing " + files_.bdf : " - RECORDING " + files_.bdf;
  SetWindowTextW(window_, Wide(t).c_str());
}

void View::ToggleRecording() {
  if (recorder_) {
    if (!finishing_) {
      // On to the end of the data record under way, as record does on Ctrl-C.
      finishing_ = true;
      finishAsked_ = std::chrono::steady_clock::now();
      recorder_->SetLimit(WholeRecords(recorder_->queue().pushed(), recorder_->framesPerRecord()));
      UpdateTitle();
    }
    return;
  }
  StartRecording();
}

void View::StartRecording() {
  if (state_ != State::Acquiring) {
    message_ = "Nothing to record: the amplifier is not acquiring.";
    return;
  }
  ++recordings_;
  // The first recording takes the prefix; later ones in the same session a
  // number after it, so that none replaces the one before.
  std::string prefix = recordings_ == 1 ? o_.out : o_.out + "-" + std::to_string(recordings_);
  RecorderFiles files;
  files.csv = prefix + ".csv";
  files.bdf = prefix + ".bdf";
  files.events = prefix + ".events.tsv";
  if (!o_.svg.empty()) {
    files.svg = o_.svg;
    if (recordings_ > 1) {
      size_t dot = files.svg.rfind('.');
      size_t slash = files.svg.find_last_of("/\\");
      std::string number = "-" + std::to_string(recordings_);
      if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) files.svg += number;
      else files.svg.insert(dot, number);
    }
  }
  files.svgSeconds = o_.svgSeconds;
  files.identity.subject = {o_.subject, o_.subjectSex, o_.subjectBirthdate, o_.subjectName};
  files.identity.note = o_.note;
  files.model = Text(device_.name);
  files.serial = Text(device_.serialNumber);
  files.identity.equipment = files.model + (files.serial.empty() ? "" : " SN" + files.serial);
  std::vector<std::string> paths = {files.csv, files.bdf, files.events};
  if (!files.svg.empty()) paths.push_back(files.svg);
  std::string error;
  if (outputs_.Claim(paths, o_.overwrite, &error) != Outputs::Result::Ok) {
    message_ = "Not recording: " + error + (o_.overwrite ? "" : " (start with --overwrite to replace it)");
    Say("record refused: %s", error.c_str());
    return;
  }
  auto recorder = std::make_unique<Recorder>(channels_, files);
  if (!recorder->Open(&error) || !recorder->Begin(rate_, LocalNow(), Recorder::kNoLimit, &error)) {
    recorder->Discard();
    outputs_.Release();
    message_ = "Not recording: " + error;
    Say("record failed: %s", error.c_str());
    return;
  }
  {
    std::lock_guard<std::mutex> hold(g_feed.recordLock);
    g_feed.record = &recorder->queue();
  }
  recorder_ = std::move(recorder);
  files_ = files;
  finishing_ = false;
  message_ = "Recording into " + files.bdf + " (R stops, M or Enter marks)";
  Say("recording into %s, %s, %s", files.csv.c_str(), files.bdf.c_str(), files.events.c_str());
  UpdateTitle();
}

void View::FinishRecording() {
  {
    std::lock_guard<std::mutex> hold(g_feed.recordLock);
    g_feed.record = nullptr;
  }
  // No callback touches the recorder's queue any more.
  std::string error;
  bool ok = recorder_->End(&error);
  Say("recorded %" PRIu64 " frames into %s (%" PRIu64 " markers, %" PRIu64 " counter gaps)%s%s", recorder_->written(),
      files_.bdf.c_str(), recorder_->markers(), recorder_->gaps(), ok ? "" : "; write error: ", error.c_str());
  message_ = ok ? "Recorded " + std::to_string(recorder_->written()) + " frames into " + files_.bdf
                : "Recording failed: " + error;
  if (!ok) result_ = 5;  // as record: writing failed while recording
  recorder_.reset();
  finishing_ = false;
  UpdateTitle();
}

void View::AddMarker(const std::string& line) {
  std::string text = MarkerText(line, BdfWriter::kMaxMarkerBytes);
  if (text.empty()) return;
  if (!recorder_ || finishing_) {
    message_ = "Marker not kept: not recording.";
    return;
  }
  // Stamped now; the recorder places it among the frames by their stamps.
  recorder_->AddMarkerAt(NowNs(), text);
  message_ = "Marker: " + text;
  Say("marker %s", text.c_str());
}

void View::RequestClose() {
  closeAsked_ = true;
  if (state_ == State::Searching) return;  // Init still runs: handled after it returns
  if (recorder_ && !finishing_) ToggleRecording();
  if (!recorder_) Shutdown();
}

// Stop from the window's thread while the worker posts frames; then the
// files are closed, then the window goes.
void View::Shutdown() {
  if (shut_) return;
  shut_ = true;
  KillTimer(window_, kDrawTimer);
  KillTimer(window_, kSecondTimer);
  if (state_ == State::Acquiring) {
    int32_t rc = api_.StopGenericDevice();
    state_ = State::Stopped;
    if (rc != BRX_STATUS_OK) {
      Say("stop: %s", StatusSentence(Operation::Stop, rc).c_str());
      result_ = 1;
    }
  }
  // Stop has ended the worker: no callback runs any more.
  g_feed.view.store(nullptr, std::memory_order_release);
  if (recorder_) FinishRecording();
  uint64_t lost = (queue_ ? queue_->dropped() : 0) + g_feed.badCalls.load();
  double wall = state_ == State::Stopped ? std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count() : 0;
  // The window thread's cost while acquiring: drawing and the checks.
  double cpu = state_ == State::Stopped ? ThreadSeconds() - cpuAtStart_ : 0;
  std::sort(delaysMs_.begin(), delaysMs_.end());
  auto at = [&](double q) { return delaysMs_.empty() ? 0.0 : delaysMs_[static_cast<size_t>(q * (delaysMs_.size() - 1))]; };
  Say("closed: frames %" PRIu64 ", lost %" PRIu64 ", counter gaps %" PRIu64 ", draws %" PRIu64
      ", window thread cpu %.3f s over %.3f s acquiring (%.1f %% of one core), delay to screen median %.1f ms p99 %.1f ms (%u frames), info calls "
      "%" PRIu64 " answered %" PRIu64 " during init %" PRIu64,
      ring_ ? ring_->total() : 0, lost, counter_.gaps(), draws_, cpu, wall, wall > 0 ? 100 * cpu / wall : 0.0, at(0.5), at(0.99), static_cast<unsigned>(delaysMs_.size()),
      infoCalls_, infoAnswers_, infoDuringInit_);
  if (lost && result_ == 0) result_ = 4;
  g_window.store(nullptr);
  DestroyWindow(window_);
  if (g_closed) SetEvent(g_closed);
}

// The view as last drawn, as a 24-bit BMP beside the recordings, and where
// its lanes and columns lie (for anyone comparing it with the signals).
void View::SavePicture() {
  if (!pixels_) return;
  labelsDirty_ = true;
  Render();
  std::string path;
  for (int i = 1; i < 1000 && path.empty(); ++i) {
    std::string p = o_.out + "-view-" + std::to_string(i) + ".bmp";
    if (GetFileAttributesW(Wide(p).c_str()) == INVALID_FILE_ATTRIBUTES) path = p;
  }
  if (path.empty()) return;
  BITMAPINFOHEADER bi{};
  bi.biSize = sizeof bi;
  bi.biWidth = width_;
  bi.biHeight = height_;
  bi.biPlanes = 1;
  bi.biBitCount = 24;
  bi.biCompression = BI_RGB;
  const size_t stride = (static_cast<size_t>(width_) * 3 + 3) & ~size_t(3);
  std::vector<unsigned char> pixels(stride * height_);
  // Bottom row first, three bytes a pixel.
  for (int y = 0; y < height_; ++y) {
    const uint32_t* from = pixels_ + static_cast<size_t>(height_ - 1 - y) * width_;
    unsigned char* to = &pixels[static_cast<size_t>(y) * stride];
    for (int x = 0; x < width_; ++x) {
      to[3 * x] = static_cast<unsigned char>(from[x]);
      to[3 * x + 1] = static_cast<unsigned char>(from[x] >> 8);
      to[3 * x + 2] = static_cast<unsigned char>(from[x] >> 16);
    }
  }
  BITMAPFILEHEADER fh{};
  fh.bfType = 0x4D42;
  fh.bfOffBits = sizeof fh + sizeof bi;
  fh.bfSize = static_cast<DWORD>(fh.bfOffBits + pixels.size());
  HANDLE f = CreateFileW(Wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) return;
  DWORD written = 0;
  bool ok = WriteFile(f, &fh, sizeof fh, &written, nullptr) && WriteFile(f, &bi, sizeof bi, &written, nullptr) &&
            WriteFile(f, pixels.data(), static_cast<DWORD>(pixels.size()), &written, nullptr);
  CloseHandle(f);
  if (!ok) return;
  const int64_t newest = columns_.newest();
  Say("picture %s: %dx%d, traces from x=%d, %u columns of %" PRIu64 " frames, newest column %" PRId64
      ", %u lanes:",
      path.c_str(), width_, height_, kLabelWidth, static_cast<unsigned>(columns_.columns()), columns_.windowFrames(), newest,
      static_cast<unsigned>(drawn_.size()));
  for (const LaneDrawn& l : drawn_)
    Say("lane %u %s type %" PRId32 " %s top %d height %d center %.6g half %.6g", static_cast<unsigned>(l.channel), channels_[l.channel].name.c_str(),
        channels_[l.channel].type, SignalWord(checks_[l.channel].state), l.top, l.height, l.center, l.half);
}

LRESULT View::Handle(UINT m, WPARAM wp, LPARAM lp) {
  switch (m) {
    case kOpenMessage:
      Open();
      return 0;
    case WM_TIMER:
      if (wp == kDrawTimer) Drain();
      else if (wp == kSecondTimer) EverySecond();
      return 0;
    case WM_SIZE:
      if (memory_ || width_ == 0) Layout();
      return 0;
    case WM_ERASEBKGND:
      return 1;
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(window_, &ps);
      Paint(dc, ps.rcPaint);
      EndPaint(window_, &ps);
      return 0;
    }
    case WM_KEYDOWN: {
      bool changed = false;
      size_t pages = (std::max<size_t>(1, channels_.size()) + lanesPerPage_ - 1) / lanesPerPage_;
      switch (wp) {
        case VK_LEFT: changed = scale_.Shorter(); break;
        case VK_RIGHT: changed = scale_.Longer(); break;
        case VK_UP: changed = scale_.Smaller(); break;
        case VK_DOWN: changed = scale_.Larger(); break;
        case VK_PRIOR: if (page_ > 0) --page_, changed = true; break;
        case VK_NEXT: if (page_ + 1 < pages) ++page_, changed = true; break;
        case VK_F12: SavePicture(); break;
        default: break;
      }
      if (changed) {
        Layout();
        labelsDirty_ = true;
        InvalidateRect(window_, nullptr, FALSE);
      }
      return 0;
    }
    case WM_CHAR: {
      wchar_t ch = static_cast<wchar_t>(wp);
      if (typing_) {
        if (ch == L'\r') {
          typing_ = false;
          AddMarker(typed_);
          typed_.clear();
        } else if (ch == 27) {
          typing_ = false;
          typed_.clear();
        } else if (ch == 8) {
          while (!typed_.empty() && (static_cast<unsigned char>(typed_.back()) & 0xC0) == 0x80) typed_.pop_back();
          if (!typed_.empty()) typed_.pop_back();
        } else if (ch >= 32 && typed_.size() < 200) {
          char utf8[8];
          int k = WideCharToMultiByte(CP_UTF8, 0, &ch, 1, utf8, sizeof utf8, nullptr, nullptr);
          typed_.append(utf8, static_cast<size_t>(std::max(0, k)));
        }
      } else if (ch == L'r' || ch == L'R') {
        ToggleRecording();
      } else if (ch == L'm' || ch == L'M') {
        AddMarker("M");
      } else if (ch == L'p' || ch == L'P') {
        SavePicture();
      } else if (ch == L'\r') {
        typing_ = true;
      }
      statusDrawn_ = {};
      InvalidateRect(window_, nullptr, FALSE);
      return 0;
    }
    case WM_CLOSE:
      RequestClose();
      return 0;
    case WM_DESTROY:
      if (memory_) {
        SelectObject(memory_, oldBitmap_);
        DeleteObject(bitmap_);
        DeleteDC(memory_);
        memory_ = nullptr;
        pixels_ = nullptr;
      }
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcW(window_, m, wp, lp);
  }
}

}  // namespace

int RunView(const BrevanixApi& api, const Options& options) {
  View view(api, options);
  return view.Run();
}

}  // namespace brx::host

#endif
