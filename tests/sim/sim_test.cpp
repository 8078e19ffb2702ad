// The simulated SDK's contract: records, pacing by its own clock, the counter,
// buffer limits, scenarios and their faults, and the release of what it hands
// out. Time is the simulator's injectable clock, never the machine's.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <new>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device/sdk.h"
#include "sim_models.h"
#include "sim_sdk.h"
#include "sim_stream.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <unistd.h>
#endif

// Every allocation of this program is counted, so that a test can show that
// the reads of a running stream make none.
std::atomic<uint64_t> g_allocations{0};
// Asks malloc for one byte when asked for none, because malloc(0) may return null and that would
// be taken here for exhausted memory. The count only grows, so a test compares two readings of it
// instead of expecting an absolute value.
void* operator new(size_t bytes) {
  ++g_allocations;
  if (void* p = std::malloc(bytes ? bytes : 1)) return p;
  throw std::bad_alloc();
}
// The replaced pair is malloc and free underneath; the compiler cannot see that.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

// Simulated time in microseconds. It is shared by the tests and not reset between them, so a test
// that needs elapsed time takes its own starting value and subtracts it.
std::atomic<uint64_t> g_now{1000000};
uint64_t FakeNow() { return g_now.load(); }
// Moves the time on without reading anything: the frames that fall due in between are seen at the
// next GetSamples.
void Advance(uint64_t micros) { g_now += micros; }

// All bits set. Passed as both rate and frames to SetSignalBuffer it asks for the maxima instead
// of setting a value.
constexpr uint32_t kAll = 0xFFFFFFFFu;

// Copies the field out with memcpy, so a record may be read at any byte offset without regard to
// the alignment of T. The caller must keep offset plus sizeof(T) inside the record.
template <typename T>
T At(const void* base, size_t offset) {
  T v;
  std::memcpy(&v, static_cast<const unsigned char*>(base) + offset, sizeof v);
  return v;
}

// Reads the UTF-16 name field up to its first zero or to kNameChars units, since a full field has
// no terminator. Anything beyond ASCII becomes '?', so a test of such a character has to read the
// unit itself with At.
std::string Name(const void* record) {
  std::string out;
  for (size_t i = 0; i < signal_format::kNameChars; ++i) {
    uint16_t c = At<uint16_t>(record, signal_format::kName + 2 * i);
    if (!c) break;
    out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  }
  return out;
}

// A null value asks for the variable to be removed. The trace test uses that to switch tracing off
// in mid-test.
void SetEnv(const char* name, const char* value) {
#if defined(_WIN32)
  _putenv_s(name, value ? value : "");
#else
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
#endif
}

// Clock and scenario are global to the simulator, so the fixture sets both before a test and puts
// both back afterwards. Without that, a scripted fault of one test would show up in the next.
class Sim : public ::testing::Test {
 protected:
  void SetUp() override {
    sim::SetClock(FakeNow);
    ASSERT_TRUE(sim::SetScenario(nullptr));
  }
  // Runs also after a failed ASSERT has ended the test early. Such a test may then report an
  // unreleased block as well, which is a consequence and not a second fault.
  void TearDown() override {
    sim::SetClock(nullptr);
    sim::SetScenario(nullptr);
    EXPECT_EQ(sim::OutstandingBlocks(), 0) << "a block handed out was not released";
  }

  // LibraryInit + the first listed device opened; its string in *name.
  SdkHandle OpenFirst(int32_t connection = 3, std::string* name = nullptr) {
    int32_t error = 0;
    SdkHandle h = sim::LibraryInit(connection, &error);
    EXPECT_EQ(error, 0);
    int32_t count = 0;
    char** list = sim::GetDeviceList(h, &count);
    // EXPECT and an explicit return are used because ASSERT returns without a value and does not
    // compile in a function that returns a handle. With an empty list the handle comes back with
    // no device open.
    EXPECT_GE(count, 1);
    if (count < 1) return h;
    // The string is copied before the list is released; list[0] must not be used after
    // FreeDeviceList.
    std::string first = list[0];
    EXPECT_EQ(sim::FreeDeviceList(h, count, list), 1);
    EXPECT_EQ(sim::Open(h, first.c_str()), 1);
    if (name) *name = first;
    return h;
  }

  // The channel count stands in the first record, which is there even for a device with no
  // channels. The record belongs to the caller and goes back through Free, or TearDown counts it
  // as outstanding.
  uint32_t Channels(SdkHandle h) {
    char scratch[256];
    void* format = sim::GetSignalFormat(h, scratch);
    EXPECT_NE(format, nullptr);
    uint32_t n = format ? At<uint32_t>(format, signal_format::kChannelCount) : 0;
    sim::Free(format);
    return n;
  }

  // Sets rate and buffer as the library does: the maxima first, then the request.
  void Configure(SdkHandle h, uint32_t rate, uint32_t* setRate = nullptr, uint32_t* setFrames = nullptr) {
    // The first call turns the all-ones values into the maxima; the second sets the smaller of the
    // wanted and the highest rate, with the largest buffer. Passing kAll as rate therefore selects
    // the highest rate. A failing ASSERT leaves only this helper, not the test, and the outputs
    // then keep the caller's values, which is why callers check the rate they get back.
    uint32_t r = kAll, f = kAll;
    ASSERT_EQ(sim::SetSignalBuffer(h, &r, &f), 1);
    if (rate < r) r = rate;
    ASSERT_EQ(sim::SetSignalBuffer(h, &r, &f), 1);
    if (setRate) *setRate = r;
    if (setFrames) *setFrames = f;
  }
};

// Reads like the library: whole frames, oldest first; checks the counter.
struct Reader {
  // The struct relies on the counter being the last channel of a frame and on at least one
  // channel, because Read divides by the frame size.
  SdkHandle h;
  uint32_t channels;
  std::vector<int32_t> buffer;
  uint64_t frames = 0;
  // -1 means that no frame has been seen yet; the first one must then carry counter 0.
  int32_t last = -1;
  // Counts breaks in the sequence, not lost frames: after a jump the check goes on from the new
  // value, so a loss of 50 frames in one place adds one.
  int gaps = 0;

  Reader(SdkHandle handle, uint32_t n, uint32_t capacityFrames)
      : h(handle), channels(n), buffer(size_t{n} * capacityFrames) {}

  // Passes zero and negative results through and leaves the counter state alone, so a failed or
  // empty read does not look like a gap. bytes must not exceed the size of buffer.
  int32_t Read(uint32_t bytes) {
    int32_t n = sim::GetSamples(h, buffer.data(), bytes);
    if (n <= 0) return n;
    // With 16 channels a frame is 64 bytes, so a result of 448 is 7 frames. A remainder that makes
    // no whole frame is dropped by the division.
    uint32_t got = static_cast<uint32_t>(n) / (4 * channels);
    for (uint32_t j = 0; j < got; ++j) {
      int32_t counter = buffer[size_t{j} * channels + channels - 1];
      // The counter runs from 0 to kCounterModulo - 1 and then starts again at 0, so the wrap
      // itself is no gap.
      int32_t expected = last < 0 ? 0 : (last + 1) % static_cast<int32_t>(sim::kCounterModulo);
      if (counter != expected) ++gaps;
      last = counter;
    }
    frames += got;
    return n;
  }
  int32_t Read() { return Read(static_cast<uint32_t>(buffer.size() * 4)); }
};

TEST_F(Sim, DefaultScenarioListsOneTelvar10MkiiOnUsbAndNothingOnBluetooth) {
  // error and, further down, count start with values that the calls must overwrite, so a call that
  // leaves its output untouched fails the test.
  int32_t error = -5;
  SdkHandle bt = sim::LibraryInit(2, &error);
  EXPECT_EQ(error, 0);
  int32_t count = 7;
  EXPECT_EQ(sim::GetDeviceList(bt, &count), nullptr);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(sim::GetErrorCode(bt), sim::kErrNoDevice);
  EXPECT_STREQ(sim::GetErrorCodeMessage(bt, sim::kErrNoDevice), "No device found");

  std::string name;
  SdkHandle h = OpenFirst(3, &name);
  EXPECT_EQ(name, "Telvar-10 MKII 0938000101");
  // The last ten characters are the serial number padded with a zero; atol drops the zero, so
  // "0938000101" gives 938000101.
  EXPECT_EQ(std::atol(name.substr(name.size() - 10).c_str()), 938000101);

  // Eight bytes more than the record, filled with a pattern, so that a write past the end shows in
  // the byte right after it.
  unsigned char info[frontend_info::kSize + 8];
  std::memset(info, 0xAB, sizeof info);
  ASSERT_EQ(sim::GetFrontEndInfo(h, info), 1);
  EXPECT_EQ(At<int32_t>(info, frontend_info::kSerial), 938000101);
  EXPECT_EQ(At<uint16_t>(info, frontend_info::kHwVersion), 0x0301);
  EXPECT_EQ(At<uint16_t>(info, frontend_info::kSwVersion), 0x0412);
  EXPECT_EQ(info[frontend_info::kSize], 0xAB) << "wrote beyond the 32-byte record";

  unsigned char scratch[signal_format::kScratchSize];
  std::memset(scratch, 0x5A, sizeof scratch);
  const unsigned char* f = static_cast<const unsigned char*>(sim::GetSignalFormat(h, scratch));
  ASSERT_NE(f, nullptr);
  for (unsigned char b : scratch) ASSERT_EQ(b, 0x5A) << "the scratch area is not ours";
  ASSERT_EQ(At<uint32_t>(f, signal_format::kChannelCount), 16u);
  EXPECT_EQ(At<uint32_t>(f, signal_format::kSerial), 938000101u);
  // Channel records follow one another at this distance, so channel i starts at f + i * R. Here
  // AUX begins at index 10, the digital channel is 14 and the counter is 15, the last of 16.
  const size_t R = signal_format::kRecordSize;
  EXPECT_EQ(Name(f), "Fp1");
  EXPECT_EQ(At<uint32_t>(f, signal_format::kType), 1u);
  EXPECT_FLOAT_EQ(At<float>(f, signal_format::kBaseFactor), 22.35f);
  EXPECT_EQ(At<int32_t>(f, signal_format::kExponent), -9);
  EXPECT_EQ(Name(f + 10 * R), "AUX1");
  EXPECT_EQ(At<uint32_t>(f + 10 * R, signal_format::kType), 3u);
  EXPECT_EQ(Name(f + 14 * R), "Digital");
  const unsigned char* counter = f + 15 * R;
  EXPECT_EQ(Name(counter), "Counter");
  EXPECT_EQ(At<float>(counter, signal_format::kBaseFactor), 1.0f);
  EXPECT_EQ(At<int32_t>(counter, signal_format::kExponent), 0);
  EXPECT_EQ(sim::Free(const_cast<unsigned char*>(f)), 1);
  EXPECT_EQ(sim::SetRefCalculation(h, 1), 1);
}

TEST_F(Sim, EveryModelHasNineDigitSerialsOfItsTypeAndScalesToPhysicalUnits) {
  for (const sim::Model& m : sim::Models()) {
    SCOPED_TRACE(m.name);
    // A device line accepts the front-end type number in place of the model name, which avoids
    // quoting names that contain spaces.
    std::string text = "device usb " + std::to_string(m.frontEndType) + "\n";
    ASSERT_TRUE(sim::SetScenario(text.c_str()));
    std::string name;
    SdkHandle h = OpenFirst(3, &name);
    // For type 938 the tail is "0938000101": atol leaves nine digits, and the first three of them
    // are the type.
    std::string tail = name.substr(name.size() - 10);
    EXPECT_EQ(std::to_string(std::atol(tail.c_str())).substr(0, 3), std::to_string(m.frontEndType));
    EXPECT_EQ(std::to_string(std::atol(tail.c_str())).size(), 9u);
    std::vector<sim::Channel> layout = sim::ModelChannels(m);
    ASSERT_LE(layout.size(), 80u);
    EXPECT_EQ(Channels(h), layout.size());
    EXPECT_EQ(layout.back().signal.kind, sim::SignalKind::Counter);
    EXPECT_DOUBLE_EQ(sim::LibraryScale(layout.back()), 1.0);
    for (const sim::Channel& c : layout) {
      // The scale turns a raw step into the unit delivered, so the counter must have exactly 1.0.
      // Types 1 and 2 are only held to a plausible range because the factor differs by model,
      // while type 3 has one exact value.
      double scale = sim::LibraryScale(c);
      if (c.type == 1 || c.type == 2) {
        EXPECT_TRUE(scale > 0.001 && scale < 1.0) << scale << " µV per step";
      }
      if (c.type == 3) {
        EXPECT_NEAR(scale, 0.001, 1e-12) << "AUX: 1 µV per step, delivered in mV";
      }
    }
  }
  // Makes sure that the table includes at least one wide model, so the loop above has been through
  // a large layout too.
  size_t most = 0;
  for (const sim::Model& m : sim::Models()) most = std::max(most, sim::ModelChannels(m).size());
  EXPECT_GE(most, 64u);
}

TEST_F(Sim, AllOnesAsksForTheMaximaAndSettingSnapsToTheFamilyRates) {
  SdkHandle h = OpenFirst();
  uint32_t rate = kAll, frames = kAll;
  ASSERT_EQ(sim::SetSignalBuffer(h, &rate, &frames), 1);
  EXPECT_EQ(rate, 4096000u);
  EXPECT_EQ(frames, 16384u);

  // Rates are in millihertz, so 4096000 is 4096 Hz. The first two numbers are the request, the
  // last two what must come back. Divided rates halve: 4096, 2048, 1024, 512, 256 and so on, so a
  // request for 500 Hz falls below 512 and gets 256. The frame count is kept as asked between 256
  // and 16384 and is clamped outside that range.
  struct Case {
    uint32_t rate, frames, setRate, setFrames;
  } cases[] = {
      {4096000, 16384, 4096000, 16384},
      {5000000, 99999, 4096000, 16384},  // above the maxima: the maxima
      {500000, 1000, 256000, 1000},      // 500 Hz: the next lower divided rate
      {0, 1, 32000, 256},                // the lowest rate, the smallest buffer
  };
  for (const Case& c : cases) {
    uint32_t r = c.rate, f = c.frames;
    ASSERT_EQ(sim::SetSignalBuffer(h, &r, &f), 1);
    EXPECT_EQ(r, c.setRate);
    EXPECT_EQ(f, c.setFrames);
  }
  // A query while running is fine; a setting is refused.
  ASSERT_EQ(sim::Start(h), 1);
  // Both values must be all ones for the call to count as a query; the concrete pair that follows
  // is a setting, and that is what a running device refuses.
  rate = frames = kAll;
  EXPECT_EQ(sim::SetSignalBuffer(h, &rate, &frames), 1);
  rate = 1000000;
  frames = 500;
  EXPECT_EQ(sim::SetSignalBuffer(h, &rate, &frames), 0);
  EXPECT_EQ(sim::GetErrorCode(h), sim::kErrRunning);
  EXPECT_EQ(sim::Stop(h), 1);

  // Not open: refused, as the library relies on.
  int32_t error = 0;
  // A second handle that was initialised but on which no device was opened; the first one stays as
  // it is.
  SdkHandle closed = sim::LibraryInit(3, &error);
  rate = frames = kAll;
  EXPECT_EQ(sim::SetSignalBuffer(closed, &rate, &frames), 0);
  EXPECT_EQ(sim::GetErrorCode(closed), sim::kErrNotOpen);
}

TEST_F(Sim, FramesFollowTheClockNotTheReads) {
  SdkHandle h = OpenFirst();
  uint32_t rate = 0, capacity = 0;
  Configure(h, 2048000, &rate, &capacity);
  ASSERT_EQ(rate, 2048000u);
  const uint32_t n = Channels(h);
  Reader reader(h, n, capacity);
  // Taken right before Start. The clock stands still between the two lines, so this is exactly the
  // start time from which the deadlines count.
  uint64_t started = g_now;
  ASSERT_EQ(sim::Start(h), 1);
  // Irregular steps, some without a read: what has arrived is always
  // exactly the frames whose deadline start + k / rate has passed.
  const uint64_t steps[] = {0, 1, 487, 10000, 30000, 3, 999999, 250, 20000, 10000, 61000};
  for (uint64_t step : steps) {
    Advance(step);
    // One step passes without a read; its frames have to come with the next read, which is what
    // shows that reading does not drive the pace.
    if (step == 3) continue;
    ASSERT_GE(reader.Read(), 0);
    // Frame k is due k / 2048 s after the start, and frame 0 at once, hence the + 1. After 488 µs
    // the product is 999424, which divides to 0 and gives 1 frame, as the second is due at 488.28
    // µs. After 10488 µs it divides to 21 and gives 22.
    uint64_t expected = (g_now - started) * 2048 / 1000000 + 1;
    EXPECT_EQ(reader.frames, expected) << "after " << (g_now - started) << " µs";
  }
  EXPECT_EQ(reader.gaps, 0);
  EXPECT_EQ(reader.Read(), 0) << "nothing new without time passing";
  EXPECT_EQ(sim::Stop(h), 1);
}

TEST_F(Sim, CounterContinuesAndWrapsAcrossSmallReadsAndRestartsAtZero) {
  SdkHandle h = OpenFirst();
  Configure(h, 4096000);
  const uint32_t n = Channels(h);
  Reader reader(h, n, 16384);
  ASSERT_EQ(sim::Start(h), 1);
  // 3 s in 10 ms steps, reading at most 7 frames (and a few bytes that do not
  // make a frame) each time: the rest waits for the next read.
  const uint32_t bytes = 7 * 4 * n + 5;
  // About 41 frames arrive in each step and 7 are taken. After 3 s 12289 have been produced and
  // 2100 read, so 10189 wait, which is still below the buffer of 16384. A longer loop or a smaller
  // buffer would drop frames and break the gap check below.
  for (int i = 0; i < 300; ++i) {
    Advance(10000);
    int32_t got = reader.Read(bytes);
    // 453 bytes are offered for 16 channels and 448 come back: the five spare bytes must stay
    // unused.
    ASSERT_EQ(got, static_cast<int32_t>(7 * 4 * n));
  }
  EXPECT_EQ(reader.frames, 2100u);
  // Then 3 s of full reads: the backlog first, then what is new, in order.
  for (int i = 0; i < 300; ++i) {
    Advance(10000);
    ASSERT_GT(reader.Read(), 0);
  }
  EXPECT_EQ(reader.gaps, 0);
  // Six seconds at 4096 Hz plus frame 0, counting both loops: nothing was lost or delivered twice
  // in the change from small to full reads.
  EXPECT_EQ(reader.frames, 6u * 4096 + 1);
  EXPECT_GT(reader.frames, sim::kCounterModulo) << "the counter wrapped";

  ASSERT_EQ(sim::Stop(h), 1);
  EXPECT_EQ(sim::GetSamples(h, reader.buffer.data(), 4 * n), 0) << "stopped: no data";
  ASSERT_EQ(sim::Start(h), 1);
  Advance(1000);
  // Reads directly and not through Reader, which would expect the old count to go on and would
  // take the restart at 0 for a gap.
  ASSERT_EQ(sim::GetSamples(h, reader.buffer.data(), 4 * n), static_cast<int32_t>(4 * n));
  EXPECT_EQ(reader.buffer[n - 1], 0) << "a new start begins afresh";
  EXPECT_EQ(sim::Stop(h), 1);
}

TEST_F(Sim, BacklogIsBoundedByTheBufferAndOverflowDropsTheOldest) {
  SdkHandle h = OpenFirst();
  uint32_t frames = 0;
  Configure(h, 4096000, nullptr, &frames);
  uint32_t small = 1000;
  uint32_t r = 4096000;
  // Replaces the large buffer from Configure with 1000 frames, so that one second without a read
  // overflows it.
  ASSERT_EQ(sim::SetSignalBuffer(h, &r, &small), 1);
  ASSERT_EQ(small, 1000u);
  const uint32_t n = Channels(h);
  ASSERT_EQ(sim::Start(h), 1);
  Advance(1000000);  // 4097 frames produced, 1000 kept
  // Room for twice the frames that can be kept, filled with a pattern that shows where the write
  // ended.
  std::vector<int32_t> buffer(size_t{n} * 2000 + 1, 0x11111111);
  int32_t got = sim::GetSamples(h, buffer.data(), 2000 * 4 * n);
  ASSERT_EQ(got, static_cast<int32_t>(1000 * 4 * n));
  // Frames 0 to 4096 were produced and the last 1000 remain, so the first one delivered is 3097
  // and the last 4096. The overflow drops from the old end.
  EXPECT_EQ(buffer[n - 1], 4097 - 1000) << "the oldest kept frame";
  EXPECT_EQ(buffer[999 * n + n - 1], 4096);
  // The first value behind the 1000 delivered frames still has the pattern, though the caller
  // offered room for 2000.
  EXPECT_EQ(buffer[1000 * n], 0x11111111);
  EXPECT_EQ(sim::Stop(h), 1);
}

TEST_F(Sim, NeverWritesBeyondTheCallersBuffer) {
  SdkHandle h = OpenFirst();
  Configure(h, 4096000);
  const uint32_t n = Channels(h);
  ASSERT_EQ(sim::Start(h), 1);
  Advance(100000);
  std::vector<int32_t> buffer(n * 4, 0x22222222);
  // Nothing at all, less than one value, and one byte short of a frame. With 16 channels the last
  // is 63 of 64 bytes.
  for (uint32_t bytes : {0u, 3u, 4 * n - 1}) {
    int32_t got = sim::GetSamples(h, buffer.data(), bytes);
    // For a size of zero the test asks only for a failure; the exact result and error code are
    // fixed for the other two sizes.
    if (bytes == 0) {
      EXPECT_LT(got, 0);
    } else {
      EXPECT_EQ(got, -1);
      EXPECT_EQ(sim::GetErrorCode(h), sim::kErrBufferTooSmall);
    }
    for (int32_t v : buffer) ASSERT_EQ(v, 0x22222222) << bytes << " bytes";
  }
  // 67 bytes hold one frame and three bytes over; one frame is delivered, and the value behind it
  // must keep the pattern.
  EXPECT_EQ(sim::GetSamples(h, buffer.data(), 4 * n + 3), static_cast<int32_t>(4 * n));
  EXPECT_EQ(buffer[n], 0x22222222);
  EXPECT_EQ(sim::Stop(h), 1);
}

TEST_F(Sim, ExgChannelsCarryTheirDocumentedSines) {
  SdkHandle h = OpenFirst();
  Configure(h, 4096000);
  const std::vector<sim::Channel> layout = sim::ModelChannels(*sim::FindModel("Telvar-10 MKII"));
  const uint32_t n = static_cast<uint32_t>(layout.size());
  ASSERT_EQ(sim::Start(h), 1);
  Advance(1000000);  // one second: 4097 frames
  std::vector<int32_t> buffer(size_t{n} * 5000);
  ASSERT_EQ(sim::GetSamples(h, buffer.data(), static_cast<uint32_t>(buffer.size() * 4)),
            static_cast<int32_t>(4097 * 4 * n));
  for (uint32_t c = 0; c < 10; ++c) {
    double scale = sim::LibraryScale(layout[c]);
    double peak = 0;
    for (uint32_t k = 0; k < 4096; ++k) {
      double uv = buffer[size_t{k} * n + c] * scale;
      // Channel c is a sine of c + 1 Hz and 100 µV. Channel 0 at frame 1024 is a quarter of a
      // second in and so at its peak of 100 µV.
      double expected = 100.0 * std::sin(2 * 3.14159265358979 * (c + 1) * k / 4096.0);
      // The tolerance is one raw step of this channel, since the delivered value was rounded to
      // whole steps.
      ASSERT_NEAR(uv, expected, scale) << "channel " << c << " frame " << k;
      peak = std::max(peak, uv);
    }
    EXPECT_NEAR(peak, 100.0, 0.5);
  }
  EXPECT_EQ(sim::Stop(h), 1);
}

TEST_F(Sim, SinesContinueAcrossReadsAsTheModelDefinesThem) {
  // Reads of odd sizes, so that every read but the first starts mid-period.
  SdkHandle h = OpenFirst();
  Configure(h, 4096000);
  const std::vector<sim::Channel> layout = sim::ModelChannels(*sim::FindModel("Telvar-10 MKII"));
  const uint32_t n = static_cast<uint32_t>(layout.size());
  ASSERT_EQ(sim::Start(h), 1);
  Advance(3000000);  // three seconds: 12289 frames
  uint64_t frame = 0;
  std::vector<int32_t> buffer(size_t{n} * 997);
  // Twelve reads of 997 frames take 11964 of the 12289 waiting, so each read comes back full. More
  // reads would need more time advanced above.
  for (int read = 0; read < 12; ++read) {
    int32_t got = sim::GetSamples(h, buffer.data(), static_cast<uint32_t>(buffer.size() * 4));
    ASSERT_EQ(got, static_cast<int32_t>(997 * 4 * n));
    // frame counts on across the reads and gives SampleValue the absolute position, so a phase
    // that restarted with a read would show as a mismatch.
    for (uint32_t k = 0; k < 997; ++k, ++frame)
      for (uint32_t c = 0; c < n; ++c)
        if (layout[c].signal.kind == sim::SignalKind::Sine) {
          // Within one raw step: both round the same value, computed two ways.
          ASSERT_NEAR(buffer[size_t{k} * n + c], sim::SampleValue(layout[c], frame, 4096000), 1)
              << "channel " << c << " frame " << frame;
        }
  }
  EXPECT_EQ(sim::Stop(h), 1);
}

// Needs neither clock nor scenario, hence no fixture.
TEST(SimSines, TableAgreesWithTheLibrarySineOverWholePeriods) {
  // Perfect squares, primes and the family's rates in millihertz.
  for (uint32_t period : {1u, 2u, 7u, 1000u, 1024u, 65521u, 512000u, 4096000u}) {
    SCOPED_TRACE(period);
    sim::SineTable table(period);
    ASSERT_EQ(table.Period(), period);
    double worst = 0;
    // The whole period is compared and only the largest deviation kept, so a single assertion
    // covers up to 4096000 points.
    for (uint64_t i = 0; i < period; ++i)
      worst = std::max(worst, std::fabs(table(i) - std::sin(2 * 3.14159265358979323846 * static_cast<double>(i) / period)));
    EXPECT_LT(worst, 1e-13);
  }
}

// Rounding half away from zero, kept within the 32-bit range and off the
// missing-sample marker.
TEST(SimSines, RawValuesRoundHalfAwayFromZeroWithinTheRange) {
  struct Case {
    double value;
    int32_t raw;
  };
  // 0.49999999999999994 is the largest double below 0.5: adding 0.5 to it gives exactly 1, so
  // rounding by "add a half and cut" would fail here. Values beyond the range stop at INT32_MAX or
  // at INT32_MIN + 1, as INT32_MIN is the marker, and NaN must give INT32_MIN + 1 too.
  for (const Case& c : {Case{0.0, 0}, Case{0.49999999999999994, 0}, Case{0.5, 1}, Case{-0.5, -1}, Case{1.4999, 1},
                        Case{2.5, 3}, Case{-2.5, -3}, Case{-7.75, -8}, Case{2147483646.5, INT32_MAX},
                        Case{2147483647.0, INT32_MAX}, Case{3e9, INT32_MAX}, Case{-2147483646.5, INT32_MIN + 1},
                        Case{-2147483647.0, INT32_MIN + 1}, Case{-3e9, INT32_MIN + 1},
                        Case{std::nan(""), INT32_MIN + 1}}) {
    SCOPED_TRACE(c.value);
    // The value is passed once as the second and once as the first factor, so the limits and the
    // NaN rule are checked on both sides.
    EXPECT_EQ(sim::SineRaw(1.0, c.value), c.raw);
    EXPECT_EQ(sim::SineRaw(c.value, 1.0), c.raw);
  }
}

TEST_F(Sim, DefaultDeviceCounterIsContinuousOverASimulatedMinuteAtItsHighestRate) {
  SdkHandle h = OpenFirst();
  uint32_t rate = 0, frames = 0;
  // kAll is above the maximum, so Configure keeps the highest rate the device reported.
  Configure(h, kAll, &rate, &frames);
  ASSERT_EQ(rate, 4096000u);
  const uint32_t n = Channels(h);
  Reader reader(h, n, frames);
  uint64_t started = g_now;
  ASSERT_EQ(sim::Start(h), 1);
  // The library's pace: 10 ms after a read with data, 30 ms after an empty one.
  while (g_now - started < 60000000) {
    int32_t got = reader.Read();
    ASSERT_GE(got, 0);
    Advance(got > 0 ? 10000 : 30000);
  }
  // The loop advances the clock after its last read, so one more read is needed to collect those
  // frames before the total is compared.
  reader.Read();
  EXPECT_EQ(reader.gaps, 0);
  // At 60 s this is 245760 + 1 frames: the pace of the reads must not change how many there are.
  EXPECT_EQ(reader.frames, (g_now - started) * 4096 / 1000000 + 1);
  EXPECT_GE(reader.frames, 60u * 4096);
  EXPECT_EQ(sim::Stop(h), 1);
}

TEST_F(Sim, StopFromAnotherThreadWhileReadingIsSafe) {
  sim::SetClock(nullptr);  // real time: the worker really runs alongside
  SdkHandle h = OpenFirst();
  Configure(h, 4096000);
  const uint32_t n = Channels(h);
  std::atomic<bool> done{false};
  // Runs on over all rounds: round 0 waits for 20 reads in total, round 4 for 100.
  std::atomic<uint64_t> reads{0};
  // The worker only counts its failures; the assertion on them is made in the test's own thread
  // after the last join.
  std::atomic<int> failures{0};
  for (int round = 0; round < 5; ++round) {
    ASSERT_EQ(sim::Start(h), 1);
    done = false;
    std::thread worker([&] {
      std::vector<int32_t> buffer(size_t{n} * 16384);
      while (!done) {
        int32_t got = sim::GetSamples(h, buffer.data(), static_cast<uint32_t>(buffer.size() * 4));
        if (got < 0) ++failures;
        ++reads;
        std::this_thread::yield();
      }
    });
    while (reads.load() < static_cast<uint64_t>(round + 1) * 20) std::this_thread::yield();
    // Stop comes before done is set, so the worker may read during and after it, and those reads
    // must return 0 and not an error. EXPECT is needed here: an ASSERT would leave the test with a
    // joinable thread, whose destructor ends the program.
    EXPECT_EQ(sim::Stop(h), 1);
    done = true;
    worker.join();
  }
  EXPECT_EQ(failures.load(), 0);
}

// --- scenarios ----------------------------------------------------------------

TEST_F(Sim, BadScenarioNamesLineAndProblemAndLibraryInitFailsWithItsOwnCode) {
  struct Case {
    const char* text;
    const char* where;
    const char* problem;
  } cases[] = {
      {"device usb Telvar-99\n", ":1:", "unknown model 'Telvar-99'"},
      {"# fine\n\nserial 5\n", ":3:", "outside a device block"},
      {"device usb 938\n  max-rate 4096k\n", ":2:", "not a whole number"},
      {"device usb 938\nfail opne 3\n", ":2:", "unknown operation 'opne'"},
      {"device usb custom\n", ":", "needs 'channels' or 'channel' lines"},
      {"device usb 938\nstring \"open\n", ":2:", "closing"},
      {"device usb custom\nchannels 2\nsamples missing 2\n", ":", "channel 2 but the device"},
      {"library-init usb 0\n", ":1:", "code 0"},
      {"device usb 938\nsamples stall at-frame=1 at-second=2\n", ":2:", "together"},
      {"frobnicate\n", ":1:", "unknown keyword 'frobnicate'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Keeps the expected complaint out of the test output and makes its text available for
    // checking.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(sim::SetScenario(c.text));
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find(std::string("SimSetScenario") + c.where), std::string::npos) << err;
    EXPECT_NE(err.find(c.problem), std::string::npos) << err;
    // Both connection types must fail, although most of the texts name only usb: an invalid
    // scenario stops the simulator as a whole.
    for (int32_t connection : {3, 2}) {
      int32_t error = 0;
      EXPECT_EQ(sim::LibraryInit(connection, &error), nullptr);
      EXPECT_EQ(error, sim::kErrScenarioInvalid);
      // The failed call gave no handle, so the message has to be obtainable with a null one.
      std::string text = sim::GetErrorCodeMessage(nullptr, error);
      EXPECT_EQ(text.rfind("Scenario invalid: SimSetScenario", 0), 0u) << text;
      EXPECT_NE(text.find(c.problem), std::string::npos) << text;
    }
  }
}

TEST_F(Sim, ScenarioFileFromDiskAndAMissingFile) {
  std::string path = testing::TempDir() + "brx_sim_scenario_test.txt";
  {
    // Binary mode keeps the line ends as written, so the carriage returns reach the parser on each
    // platform and only those in the text are there.
    std::ofstream out(path, std::ios::binary);
    out << "# two devices\r\ndevice bluetooth Kelsyn\r\n  serial 393123456\r\ndevice bluetooth \"Telvar-4\"\r\n"
           "  string \"T4\"\r\n  max-buffer 77x\r\n";
  }
  testing::internal::CaptureStderr();
  EXPECT_FALSE(sim::LoadScenarioFile(path.c_str()));
  std::string err = testing::internal::GetCapturedStderr();
  // The faulty value is on the sixth line; comment lines and CRLF ends count as one line each.
  EXPECT_NE(err.find(path + ":6: max-buffer"), std::string::npos) << err;

  {
    std::ofstream out(path, std::ios::binary);
    out << "device bluetooth Kelsyn\n  serial 393123456\ndevice bluetooth \"Telvar-4\"\n  string \"T4\"\n";
  }
  ASSERT_TRUE(sim::LoadScenarioFile(path.c_str()));
  int32_t error = 0;
  SdkHandle h = sim::LibraryInit(2, &error);
  int32_t count = 0;
  char** list = sim::GetDeviceList(h, &count);
  ASSERT_EQ(count, 2);
  // A serial of nine digits is padded to ten in the device string.
  EXPECT_STREQ(list[0], "Kelsyn 0393123456");
  EXPECT_STREQ(list[1], "T4") << "shorter than ten characters, as scripted";
  EXPECT_EQ(sim::FreeDeviceList(h, count, list), 1);
  std::remove(path.c_str());

  testing::internal::CaptureStderr();
  EXPECT_FALSE(sim::LoadScenarioFile(path.c_str()));
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find(path + ": cannot open the file"), std::string::npos) << err;
  // The failed load takes the place of the good scenario loaded before it: discovery does not fall
  // back to the two devices.
  EXPECT_EQ(sim::LibraryInit(3, &error), nullptr);
  EXPECT_EQ(error, sim::kErrScenarioInvalid);
}

TEST_F(Sim, DevicesWithNoChannelsAndWithEightyOne) {
  ASSERT_TRUE(sim::SetScenario("device usb custom\n  channels 0\ndevice usb custom\n  channels 81\n"));
  int32_t error = 0;
  SdkHandle h = sim::LibraryInit(3, &error);
  int32_t count = 0;
  char** list = sim::GetDeviceList(h, &count);
  ASSERT_EQ(count, 2);
  // Both names are copied, because the list is released before either device is opened.
  std::string none = list[0], many = list[1];
  sim::FreeDeviceList(h, count, list);

  ASSERT_EQ(sim::Open(h, none.c_str()), 1);
  EXPECT_EQ(Channels(h), 0u);
  Configure(h, 1000000);
  ASSERT_EQ(sim::Start(h), 1);
  Advance(100000);
  int32_t dummy = 0x33;
  // Reader cannot be used with no channels, as it divides by the frame size. The result has to be
  // 0 here and not the error that a size of zero brings on a device with channels.
  EXPECT_EQ(sim::GetSamples(h, &dummy, 0), 0) << "no frame to deliver";
  EXPECT_EQ(dummy, 0x33);
  EXPECT_EQ(sim::Stop(h), 1);

  // Opens the second device on the same handle after Stop, with no close in between.
  ASSERT_EQ(sim::Open(h, many.c_str()), 1);
  char scratch[256];
  void* f = sim::GetSignalFormat(h, scratch);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(At<uint32_t>(f, signal_format::kChannelCount), 81u);
  EXPECT_EQ(Name(static_cast<unsigned char*>(f) + 80 * signal_format::kRecordSize), "Counter");
  sim::Free(f);
  Configure(h, 1000000);
  Reader reader(h, 81, 1000);
  ASSERT_EQ(sim::Start(h), 1);
  Advance(500000);
  // At 1 kHz frames 0 to 500 are due after 500 ms, which makes 501 frames of 81 values with 4
  // bytes each.
  EXPECT_EQ(reader.Read(), 501 * 81 * 4);
  EXPECT_EQ(reader.gaps, 0);
  EXPECT_EQ(sim::Stop(h), 1);
}

TEST_F(Sim, CustomChannelsCarryTheirTypesExponentsNamesAndSignals) {
  ASSERT_TRUE(
      sim::SetScenario("device bluetooth custom\n"
                       "  serial 1234567\n"
                       "  string \"My amp 0001234567\"\n"
                       "  hw-version 0x0A0B\n"
                       "  channel 7 2.5 -3 \"Temp\" raw -12\n"
                       "  channel 12 1 0 \"\xCE\xA9xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\"\n"
                       "  channel 1 1 -7 \"EEG\" sine 10 50\n"
                       "  channel 13 1 0 \"Counter\" counter\n"));
  std::string name;
  SdkHandle h = OpenFirst(2, &name);
  EXPECT_EQ(name, "My amp 0001234567");
  unsigned char info[32];
  ASSERT_EQ(sim::GetFrontEndInfo(h, info), 1);
  EXPECT_EQ(At<int32_t>(info, frontend_info::kSerial), 1234567);
  EXPECT_EQ(At<uint16_t>(info, frontend_info::kHwVersion), 0x0A0B);
  char scratch[256];
  const unsigned char* f = static_cast<const unsigned char*>(sim::GetSignalFormat(h, scratch));
  ASSERT_NE(f, nullptr);
  const size_t R = signal_format::kRecordSize;
  EXPECT_EQ(At<uint32_t>(f, signal_format::kChannelCount), 4u);
  EXPECT_EQ(At<uint32_t>(f, signal_format::kType), 7u);
  EXPECT_FLOAT_EQ(At<float>(f, signal_format::kBaseFactor), 2.5f);
  EXPECT_EQ(At<int32_t>(f, signal_format::kExponent), -3);
  EXPECT_EQ(Name(f), "Temp");
  // Read as a raw unit because Name would turn the Omega into '?'.
  EXPECT_EQ(At<uint16_t>(f + R, signal_format::kName), 0x03A9u) << "UTF-16 Omega";
  EXPECT_EQ(At<uint16_t>(f + R, signal_format::kName + 2 * 39), static_cast<uint16_t>('x'))
      << "40 characters fill the field without a terminator";
  EXPECT_EQ(At<uint32_t>(f + 2 * R, signal_format::kType), 1u);
  sim::Free(const_cast<unsigned char*>(f));

  Configure(h, 1000000);
  ASSERT_EQ(sim::Start(h), 1);
  Advance(25000);  // frames 0..25 at 1 kHz
  std::vector<int32_t> b(4 * 100);
  // 26 frames of four channels with 4 bytes each, 416 bytes; the buffer has room for 100 frames.
  ASSERT_EQ(sim::GetSamples(h, b.data(), 400 * 4), 26 * 16);
  EXPECT_EQ(b[0], -12);
  EXPECT_EQ(b[1], 2000) << "default: 1000 × (index + 1)";
  // Factor 1 and exponent -7 make 0.1 µV per step, so 50 µV are 500 steps. At 10 Hz frame 25 is a
  // quarter period in, where the sine is 1, and the expected raw value is 500.
  EXPECT_EQ(b[4 * 25 + 2], std::lround(50.0 / 0.1 * std::sin(2 * 3.14159265358979 * 10 * 25 / 1000.0)));
  EXPECT_EQ(b[4 * 25 + 3], 25);
  EXPECT_EQ(sim::Stop(h), 1);
}

TEST_F(Sim, DiscoveryFailsPerConnectionType) {
  ASSERT_TRUE(sim::SetScenario("library-init bluetooth -17 \"No adapter\"\ndevice usb 928\n"));
  int32_t error = 0;
  // 2 stands for Bluetooth and 3 for USB; the scripted failure must hit the first and leave the
  // second working.
  EXPECT_EQ(sim::LibraryInit(2, &error), nullptr);
  EXPECT_EQ(error, -17);
  EXPECT_STREQ(sim::GetErrorCodeMessage(nullptr, -17), "No adapter");
  error = 0;
  EXPECT_NE(sim::LibraryInit(3, &error), nullptr);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(sim::LibraryInit(1, &error), nullptr) << "no such connection type";
  EXPECT_EQ(error, sim::kErrInvalidArgument);

  // A device there, and still no list.
  ASSERT_TRUE(sim::SetScenario("device-list-error usb 55 \"List broken\"\ndevice usb 928\ndevice bluetooth 928\n"));
  SdkHandle usb = sim::LibraryInit(3, &error);
  int32_t count = 3;
  EXPECT_EQ(sim::GetDeviceList(usb, &count), nullptr);
  EXPECT_EQ(count, 0);
  // Here LibraryInit succeeds and the failure belongs to the handle, so code and text are asked
  // for with it.
  EXPECT_EQ(sim::GetErrorCode(usb), 55);
  EXPECT_STREQ(sim::GetErrorCodeMessage(usb, 55), "List broken");
  SdkHandle bt = sim::LibraryInit(2, &error);
  char** list = sim::GetDeviceList(bt, &count);
  ASSERT_EQ(count, 1);
  // The numbering of the serials runs over the whole scenario and not per connection: the USB
  // device has taken 101, so this one gets 102.
  EXPECT_STREQ(list[0], "Telvar-10 0928000102") << "the second Telvar-10 of the scenario";
  sim::FreeDeviceList(bt, count, list);
}

// Each operation is tried three times with nth=2, so only the middle attempt may fail. That shows
// that the count is kept per operation and that a scripted failure does not stick.
TEST_F(Sim, ScriptedFailuresOfEachOperationCarryTheirCodeAndText) {
  struct Case {
    const char* op;
    bool (*call)(SdkHandle);
  } cases[] = {
      {"open", nullptr},
      {"frontend-info",
       [](SdkHandle h) {
         unsigned char i[32];
         return sim::GetFrontEndInfo(h, i) != 0;
       }},
      {"signal-format",
       [](SdkHandle h) {
         char s[256];
         void* f = sim::GetSignalFormat(h, s);
         if (f) sim::Free(f);
         return f != nullptr;
       }},
      {"ref-calculation", [](SdkHandle h) { return sim::SetRefCalculation(h, 1) != 0; }},
      {"buffer-query",
       [](SdkHandle h) {
         // Two all-ones values make this a query; the next case passes a concrete rate and so
         // counts as a setting. The simulator must count the two apart although the function is
         // the same.
         uint32_t r = kAll, f = kAll;
         return sim::SetSignalBuffer(h, &r, &f) != 0;
       }},
      {"buffer-set",
       [](SdkHandle h) {
         uint32_t r = 1000000, f = kAll;
         return sim::SetSignalBuffer(h, &r, &f) != 0;
       }},
      {"start",
       [](SdkHandle h) {
         // Stop follows so that the next attempt starts a stopped device and can fail only by the
         // script.
         bool ok = sim::Start(h) != 0;
         sim::Stop(h);
         return ok;
       }},
      {"stop",
       [](SdkHandle h) {
         // Makes sure there is a running stream to stop; only the result of Stop is judged.
         sim::Start(h);
         return sim::Stop(h) != 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    std::string text = std::string("device usb 938\n  fail ") + c.op + " 4711 \"Scripted " + c.op + "\" nth=2\n";
    ASSERT_TRUE(sim::SetScenario(text.c_str()));
    int32_t error = 0;
    SdkHandle h = sim::LibraryInit(3, &error);
    const char* dev = "Telvar-10 MKII 0938000101";
    auto attempt = [&] { return c.call ? c.call(h) : sim::Open(h, dev) != 0; };
    // The device is opened beforehand except when Open itself is tested, where an extra call would
    // shift which attempt is the second.
    if (c.call) {
      ASSERT_EQ(sim::Open(h, dev), 1);
    }
    EXPECT_TRUE(attempt()) << "first call";
    EXPECT_FALSE(attempt()) << "second call";
    EXPECT_EQ(sim::GetErrorCode(h), 4711);
    EXPECT_EQ(std::string(sim::GetErrorCodeMessage(h, 4711)), std::string("Scripted ") + c.op);
    EXPECT_TRUE(attempt()) << "third call";
  }
  // from=N: that call and every later one.
  ASSERT_TRUE(sim::SetScenario("device usb 938\n  fail start 5 from=2\n"));
  SdkHandle h = OpenFirst();
  EXPECT_EQ(sim::Start(h), 1);
  EXPECT_EQ(sim::Stop(h), 1);
  // from=2 lets the first Start pass, so these are calls 2, 3 and 4 and each must fail.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(sim::Start(h), 0);
}

TEST_F(Sim, GetSamplesFaults) {
  // Telvar-4 at 1 kHz: 8 channels, frame k due at k ms.
  const uint32_t n = 8, fb = 4 * n;
  // One step moves the clock and then reads once. In the bounded stall, frames 0 to 3 come first
  // and reads give 0 up to 500 ms. At 510 ms the stall, which ran from 4 to 504 ms, is over: 511
  // frames are due in all, and the 507 not yet delivered arrive at once, from counter 4.
  struct Step {
    uint64_t advanceMicros;
    int32_t result;      // expected GetSamples result
    int32_t firstCount;  // counter of the first frame, -1: not checked
  };
  // code is the error expected after a negative result, 0 where none occurs. In the held burst 600
  // frames are complete when frame 599 is due: 598 ms still give nothing, 599 ms give all 600. The
  // next block, 600 to 1199, is likewise empty at 1197 ms and whole at 1199 ms.
  struct Case {
    const char* fault;
    std::vector<Step> steps;
    int32_t code;
  } cases[] = {
      {"samples negative -3 42 \"Bad read\" at-frame=5 count=2",
       {{10000, 5 * fb, 0}, {0, -3, -1}, {0, -3, -1}, {0, 6 * fb, 5}},
       42},
      {"samples stall at-frame=4 for=0.5",
       {{10000, 4 * fb, 0}, {100000, 0, -1}, {390000, 0, -1}, {10000, 507 * fb, 4}},
       0},
      {"samples stall at-second=0.004",  // no end: until Stop
       {{10000, 4 * fb, 0}, {1000000, 0, -1}},
       0},
      {"samples burst 600 at-frame=10",  // 600 more at once when frame 10 is due
       {{9000, 10 * fb, 0}, {1000, 601 * fb, 10}, {5000, 5 * fb, 611}},
       0},
      {"samples burst 600 hold",  // held back, released whole
       {{10000, 0, -1}, {588000, 0, -1}, {1000, 600 * fb, 0}, {598000, 0, -1}, {2000, 600 * fb, 600}},
       0},
      {"samples oversize at-frame=3 count=1", {{2000, 3 * fb, 0}, {5000, 4000 * fb + fb, 3}, {1000, fb, 8}}, 0},
      {"samples partial count=1", {{9000, 9 * fb + 2, 0}, {0, fb, 9}}, 0},
      {"unplug 77 \"Gone\" at-second=0.01", {{5000, 6 * fb, 0}, {20000, 4 * fb, 6}, {0, -1, -1}, {1000, -1, -1}}, 77},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fault);
    std::string text = std::string("device usb \"Telvar-4\"\n  rates any\n  max-buffer 4000\n  ") + c.fault + "\n";
    ASSERT_TRUE(sim::SetScenario(text.c_str()));
    SdkHandle h = OpenFirst();
    uint32_t rate = 1000000, frames = 4000;
    ASSERT_EQ(sim::SetSignalBuffer(h, &rate, &frames), 1);
    // Depends on the "rates any" line; the steps assume exactly one frame per millisecond.
    ASSERT_EQ(rate, 1000000u);
    std::vector<int32_t> buffer(size_t{n} * 4000);
    ASSERT_EQ(sim::Start(h), 1);
    // For oversize the claimed result is 4001 frames, one more than the buffer holds, while the
    // next read goes on at counter 8 as if only the five due frames had been taken. For partial,
    // two bytes are added to nine whole frames, and the tenth comes complete with the next read.
    for (const Step& s : c.steps) {
      Advance(s.advanceMicros);
      int32_t got = sim::GetSamples(h, buffer.data(), static_cast<uint32_t>(buffer.size() * 4));
      EXPECT_EQ(got, s.result);
      // The counter is checked only where a frame was delivered and the table names a value.
      if (s.firstCount >= 0 && got > 0) {
        EXPECT_EQ(buffer[n - 1], s.firstCount);
      }
      if (got < 0) {
        EXPECT_EQ(sim::GetErrorCode(h), c.code);
        if (c.code == 77) {
          EXPECT_STREQ(sim::GetErrorCodeMessage(h, 77), "Gone");
        }
      }
    }
    sim::Stop(h);
  }
  // After the unplug the device is gone: not listed, and Start fails.
  int32_t error = 0, count = 5;
  // Uses the scenario left by the last case, so the unplug case must stay at the end of the table.
  SdkHandle h = sim::LibraryInit(3, &error);
  EXPECT_EQ(sim::GetDeviceList(h, &count), nullptr);
  EXPECT_EQ(count, 0);
}

TEST_F(Sim, MissingSamplesMarkOneChannel) {
  ASSERT_TRUE(sim::SetScenario("device usb \"Telvar-4\"\n  rates any\n  samples missing 2 every=3 at-frame=1\n"));
  SdkHandle h = OpenFirst();
  Configure(h, 1000000);
  ASSERT_EQ(sim::Start(h), 1);
  Advance(9000);
  std::vector<int32_t> b(8 * 10);
  ASSERT_EQ(sim::GetSamples(h, b.data(), 8 * 10 * 4), 10 * 32);
  for (int k = 0; k < 10; ++k) {
    // Starting with frame 1 and repeating every 3 marks frames 1, 4 and 7 of the ten.
    bool missing = k >= 1 && (k - 1) % 3 == 0;
    EXPECT_EQ(b[k * 8 + 2] == kMissingSample, missing) << k;
    // The neighbouring channel, and the counter below, must stay untouched by the marker.
    EXPECT_NE(b[k * 8 + 1], kMissingSample);
    EXPECT_EQ(b[k * 8 + 7], k);
  }
  EXPECT_EQ(sim::Stop(h), 1);
}

// --- what it hands out, and robustness at the boundary ---------------------------

TEST_F(Sim, ReleasesWhatItHandsOutAndRefusesWhatIsNotItsOwn) {
  SdkHandle h = OpenFirst();
  int32_t count = 0;
  char** list = sim::GetDeviceList(h, &count);
  char scratch[256];
  void* format = sim::GetSignalFormat(h, scratch);
  // The device list and the format record; the list that OpenFirst fetched has already been
  // released.
  EXPECT_EQ(sim::OutstandingBlocks(), 2);
  int32_t local = 0;
  EXPECT_EQ(sim::Free(&local), 0);
  EXPECT_EQ(sim::Free(nullptr), 0);
  EXPECT_EQ(sim::Free(list), 0) << "a device list is not released by Free";
  // The format record is refused as a device list just as the list was refused by Free: each block
  // has to go back through its own function. Both must survive the refusal, since they are
  // released properly below.
  EXPECT_EQ(sim::FreeDeviceList(h, 1, reinterpret_cast<char**>(format)), 0);
  EXPECT_EQ(sim::Free(format), 1);
  EXPECT_EQ(sim::Free(format), 0) << "twice";
  EXPECT_EQ(sim::FreeDeviceList(h, count, list), 1);
  EXPECT_EQ(sim::OutstandingBlocks(), 0);

  // Calls with handles and arguments that are not valid fail, and do not crash.
  int32_t error = 0;
  // A handle value that was not handed out, with a device name that does not matter.
  EXPECT_EQ(sim::Open(reinterpret_cast<SdkHandle>(uintptr_t{999}), "x"), 0);
  EXPECT_EQ(sim::GetErrorCode(nullptr), sim::kErrInvalidHandle);
  EXPECT_EQ(sim::Open(h, nullptr), 0);
  // A well-formed name whose serial is one above that of the listed device.
  EXPECT_EQ(sim::Open(h, "Telvar-10 MKII 0938000102"), 0);
  EXPECT_EQ(sim::GetErrorCode(h), sim::kErrNoDevice);
  EXPECT_EQ(sim::GetSamples(nullptr, nullptr, 0), -1);
  EXPECT_EQ(sim::GetDeviceList(h, nullptr), nullptr);
  EXPECT_EQ(sim::LibraryInit(3, nullptr) != nullptr, true);
  EXPECT_EQ(sim::Unsupported("Close", h), 0);
  EXPECT_EQ(sim::GetErrorCode(h), sim::kErrUnsupported);
  EXPECT_STREQ(sim::GetErrorCodeMessage(h, 123456), "Unknown error code 123456");
  (void)error;
}

TEST_F(Sim, TraceHasOneLinePerCallInOrder) {
  std::string path = testing::TempDir() + "brx_sim_trace_test.txt";
  // Lines left in the file by an earlier run would upset the count below.
  std::remove(path.c_str());
  SetEnv("TELVAR_SIM_TRACE", path.c_str());
  SdkHandle h = OpenFirst();
  uint32_t r = kAll, f = kAll;
  sim::SetSignalBuffer(h, &r, &f);
  sim::Start(h);
  Advance(1000);
  std::vector<int32_t> b(16 * 100);
  sim::GetSamples(h, b.data(), 16 * 100 * 4);
  sim::Stop(h);
  // The variable must take effect from call to call: the Stop after this line may not appear in
  // the trace, or the number of lines would be one too high.
  SetEnv("TELVAR_SIM_TRACE", nullptr);
  sim::Stop(h);  // not traced any more

  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::remove(path.c_str());
  const std::vector<std::string> expected = {
      "LibraryInit connection=3 -> error=0 handle=",
      "GetDeviceList handle=",
      "FreeDeviceList handle=",
      "Open handle=",
      "SetSignalBuffer handle=",
      "Start handle=",
      "GetSamples handle=",
      "Stop handle=",
  };
  ASSERT_EQ(lines.size(), expected.size());
  // Only the beginnings are compared, as the handle values that follow are not known in advance.
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i].rfind(expected[i], 0), 0u) << lines[i];
  EXPECT_NE(lines[1].find("count=1 \"Telvar-10 MKII 0938000101\""), std::string::npos) << lines[1];
  // 4294967295 is the all-ones query as passed in; the maxima after the arrow are the answer.
  EXPECT_NE(lines[4].find("rate=4294967295 frames=4294967295 -> ok=1 rate=4096000 frames=16384"), std::string::npos)
      << lines[4];
  // After 1 ms at 4096 Hz frames 0 to 4 are due, five frames of 16 channels with 4 bytes each, 320
  // bytes.
  EXPECT_NE(lines[6].find("-> result=" + std::to_string(5 * 16 * 4) + " frames=5 first=0"), std::string::npos)
      << lines[6];
}

// The built SDK itself: every name undecorated, and callable with stdcall.
// A host's worker reads a hundred times a second: with tracing off the reads
// build no text and allocate nothing, whatever the channels carry.
TEST_F(Sim, ReadsAllocateNothingWithTracingOff) {
  SetEnv("TELVAR_SIM_TRACE", nullptr);
  ASSERT_TRUE(
      sim::SetScenario("device usb custom\n"
                       "  max-rate 4096000\n"
                       "  channel 1 1 -7 \"E1\" sine 10 50\n"
                       "  channel 1 1 -7 \"E2\" raw 77\n"
                       "  channel 4 1 0 \"D\" digital\n"
                       "  channel 13 1 0 \"Counter\" counter\n"
                       "  samples missing 1 every=3 at-frame=5\n"));
  SdkHandle h = OpenFirst();
  Configure(h, 4096000);
  ASSERT_EQ(sim::Start(h), 1);
  Reader reader(h, 4, 16384);
  reader.Read();  // the first read may set up what later ones reuse
  // Taken after Reader has its buffer and the first read is done, so only what later reads
  // allocate is counted.
  uint64_t before = g_allocations.load();
  int32_t written = 0;
  for (int i = 0; i < 100; ++i) {
    Advance(10000);
    // A negative result adds nothing, so a failure shows up as a wrong total. The loop has no
    // assertions in it, since they might allocate and spoil the count.
    written += std::max(reader.Read(), 0);
  }
  EXPECT_EQ(g_allocations.load() - before, 0u);
  // The first read took frame 0, so the loop gets frames 1 to 4096, each with four values of 4
  // bytes.
  EXPECT_EQ(written, 4096 * 4 * 4) << "one second of four channels at 4096 Hz";
  EXPECT_EQ(reader.gaps, 0);
  EXPECT_EQ(sim::Stop(h), 1);
}

TEST(SimBinary, ExportsEveryNameUndecorated) {
#if defined(_WIN32)
  char self[MAX_PATH];
  // The library is found relative to the test program, in the simsdk directory next to its own, so
  // the working directory does not matter.
  GetModuleFileNameA(nullptr, self, MAX_PATH);
  std::string dir(self);
  dir = dir.substr(0, dir.find_last_of("\\/") + 1);
  HMODULE lib = LoadLibraryA((dir + "..\\simsdk\\Corvanta_SDK.dll").c_str());
  ASSERT_NE(lib, nullptr);
  auto find = [&](const char* name) { return reinterpret_cast<void*>(GetProcAddress(lib, name)); };
#else
  char self[4096] = {};
  // readlink writes no terminator; the zeroed array and the size reduced by one provide it.
  ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
  std::string dir(self);
  dir = dir.substr(0, dir.find_last_of('/') + 1);
  // RTLD_NOW resolves the library's symbols at loading, so an unresolved function fails at this
  // line and not at a later call.
  void* lib = dlopen((dir + "../simsdk/libCorvanta_SDK.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto find = [&](const char* name) { return dlsym(lib, name); };
#endif
// BRX_SDK_FUNCTIONS applies this macro to each function in its list. Only the name is used, so a
// function added to that list is checked here without further work.
#define BRX_SIM_CHECK_NAME(name, use, result, parameters) EXPECT_NE(find(#name), nullptr) << #name;
  BRX_SDK_FUNCTIONS(BRX_SIM_CHECK_NAME)
#undef BRX_SIM_CHECK_NAME
  auto init = reinterpret_cast<FpLibraryInit>(find("LibraryInit"));
  auto list = reinterpret_cast<FpGetDeviceList>(find("GetDeviceList"));
  auto release = reinterpret_cast<FpFreeDeviceList>(find("FreeDeviceList"));
  // Close has to be exported, but the simulator does not implement it: the call at the end must
  // come back with 0. It also shows that a call through this pointer type returns properly.
  auto uncalled = reinterpret_cast<FpClose>(find("Close"));
  ASSERT_TRUE(init && list && release && uncalled);
  int32_t error = -1, count = 0;
  SdkHandle h = init(3, &error);
  EXPECT_EQ(error, 0);
  char** names = list(h, &count);
  ASSERT_EQ(count, 1);
  EXPECT_STREQ(names[0], "Telvar-10 MKII 0938000101");
  EXPECT_EQ(release(h, count, names), 1);
  EXPECT_EQ(uncalled(h), 0);
}

}  // namespace
