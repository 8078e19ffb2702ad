// The reference host's own parts: the BDF+ header and sample encoding, the
// CSV text, the frame queue between the callback and the writer, the
// sample-counter check and the command line.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bdf_writer.h"
#include "channel_units.h"
#include "counter.h"
#include "csv_writer.h"
#include "frame_queue.h"
#include "options.h"
#include "recorder.h"
#include "status_text.h"
#include "svg_writer.h"

namespace fs = std::filesystem;
using namespace brx::host;

namespace {

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One folder per run, removed at the end.
struct TempRoot {
  fs::path dir = fs::temp_directory_path() /
                 ("brx_host_tests_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  TempRoot() { fs::create_directories(dir); }
  ~TempRoot() {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
};
TempRoot g_temp;

fs::path TempFile(const std::string& name) {
  static int n = 0;
  fs::path dir = g_temp.dir / std::to_string(++n);
  fs::create_directories(dir);
  return dir / name;
}

std::string Trim(const std::string& s) { return s.substr(0, s.find_last_not_of(' ') + 1); }

int32_t Get24(const std::string& b, size_t at) {
  uint32_t u = static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8 |
               static_cast<unsigned char>(b[at + 2]) << 16;
  if (u & 0x800000) u |= 0xFF000000u;
  return static_cast<int32_t>(u);
}

// Header field i of signal s among ns signals, in the per-signal block that
// starts at 256 with the given widths before it.
std::string SignalField(const std::string& b, size_t ns, size_t before, size_t width, size_t s) {
  return Trim(b.substr(256 + ns * before + s * width, width));
}

TEST(BdfWriter, HeaderRecordsAndTimeKeeping) {
  fs::path path = TempFile("two.bdf");
  BdfWriter w;
  std::string error;
  std::vector<BdfSignal> signals = {{"Fp1", UnitForType(1)}, {"Counter", UnitForType(4)}};
  ASSERT_TRUE(w.Open(path.string(), signals, 40, {2026, 12, 18, 10, 52, 21}, "Telvar-10 MKII", &error)) << error;
  // Six frames at 40 Hz in records of 0.1 s: one full record and one of 2
  // frames, padded.
  std::vector<float> frames;
  for (int f = 0; f < 6; ++f) {
    frames.push_back(static_cast<float>(f) * 1.5f - 3.0f);  // uV
    frames.push_back(static_cast<float>(16382 + f) > 16383 ? static_cast<float>(f - 2) : 16382.0f + f);
  }
  w.Write(frames.data(), 6);
  ASSERT_TRUE(w.Close(&error)) << error;
  EXPECT_EQ(w.records(), 2u);
  EXPECT_EQ(w.paddedFrames(), 2u);

  std::string b = ReadFile(path);
  const size_t ns = 3;
  const size_t record = (4 + 4 + BdfWriter::kAnnotationSamples) * 3;
  ASSERT_EQ(b.size(), 256 * (ns + 1) + 2 * record);
  EXPECT_EQ(b.substr(0, 8), std::string("\xFF" "BIOSEMI"));
  EXPECT_EQ(Trim(b.substr(8, 80)), "X X X X");
  EXPECT_EQ(Trim(b.substr(88, 80)), "Startdate 18-DEC-2026 X X Telvar-10_MKII");
  EXPECT_EQ(b.substr(168, 8), "18.12.26");
  EXPECT_EQ(b.substr(176, 8), "10.52.21");
  EXPECT_EQ(Trim(b.substr(184, 8)), "1024");
  EXPECT_EQ(Trim(b.substr(192, 44)), "BDF+C");
  EXPECT_EQ(Trim(b.substr(236, 8)), "2");
  EXPECT_EQ(Trim(b.substr(244, 8)), "0.1");
  EXPECT_EQ(Trim(b.substr(252, 4)), "3");
  for (unsigned char c : b.substr(0, 256 * (ns + 1)).substr(1)) ASSERT_TRUE(c >= 32 && c <= 126) << int(c);

  const std::vector<std::vector<std::string>> expected = {
      {"Fp1", "Counter", "BDF Annotations"},  // label 16
      {"", "", ""},                           // transducer 80
      {"uV", "", ""},                         // dimension 8
      {"-262144", "-32768", "-1"},            // physical minimum
      {"262143", "32767", "1"},               // physical maximum
      {"-8388608", "-8388608", "-8388608"},   // digital minimum
      {"8388576", "8388352", "8388607"},      // digital maximum
      {"", "", ""},                           // prefiltering 80
      {"4", "4", "20"},                       // samples per record
  };
  const size_t widths[] = {16, 80, 8, 8, 8, 8, 8, 80, 8};
  size_t before = 0;
  for (size_t f = 0; f < 9; ++f) {
    for (size_t s = 0; s < ns; ++s) EXPECT_EQ(SignalField(b, ns, before, widths[f], s), expected[f][s]) << f << "/" << s;
    before += widths[f];
  }

  // Samples: value / step, signal-major within a record, 24-bit little-endian.
  size_t r0 = 256 * (ns + 1), r1 = r0 + record;
  for (int f = 0; f < 4; ++f) {
    EXPECT_EQ(Get24(b, r0 + f * 3), static_cast<int32_t>((f * 1.5 - 3.0) * 32)) << f;
    EXPECT_EQ(Get24(b, r0 + (4 + f) * 3), (f < 2 ? 16382 + f : f - 2) * 256) << f;
  }
  EXPECT_EQ(Get24(b, r1), static_cast<int32_t>((4 * 1.5 - 3.0) * 32));
  EXPECT_EQ(Get24(b, r1 + 3), static_cast<int32_t>((5 * 1.5 - 3.0) * 32));
  EXPECT_EQ(Get24(b, r1 + 6), 0);  // padding
  EXPECT_EQ(Get24(b, r1 + 9), 0);
  std::string tal0 = b.substr(r0 + 8 * 3, BdfWriter::kAnnotationSamples * 3);
  std::string tal1 = b.substr(r1 + 8 * 3, BdfWriter::kAnnotationSamples * 3);
  EXPECT_EQ(tal0, std::string("+0\x14\x14\0", 5) + std::string(tal0.size() - 5, '\0'));
  std::string end = std::string("+0.1\x14\x14\0", 7) + std::string("+0.15\x14Recording ends\x14\0", 22);
  EXPECT_EQ(tal1.substr(0, end.size()), end);
}

TEST(BdfWriter, EncodeRoundsClipsAndReadsBackExactly) {
  const ChannelUnit& uv = UnitForType(1);
  const struct {
    float value;
    int32_t digital;
    bool clipped;
  } cases[] = {
      {0.0f, 0, false},          {1.0f, 32, false},         {-1.0f, -32, false},
      {0.03125f, 1, false},      {0.047f, 2, false},        {-0.047f, -2, false},
      {262143.0f, 8388576, false}, {262143.5f, 8388576, true}, {-262144.0f, -8388608, false},
      {-300000.0f, -8388608, true}, {std::nanf(""), 0, true},  {INFINITY, 8388576, true},
  };
  for (const auto& c : cases) {
    bool clipped = false;
    EXPECT_EQ(BdfWriter::Encode(c.value, uv, &clipped), c.digital) << c.value;
    EXPECT_EQ(clipped, c.clipped) << c.value;
  }
  // A reader computes phys = physMin + (d - digMin) * gain: for every type
  // the gain is the step exactly and the offset 0.
  for (int type = 0; type <= 5; ++type) {
    const ChannelUnit& u = UnitForType(type);
    double gain = (static_cast<double>(u.physicalMax) - u.physicalMin) / (static_cast<double>(u.digitalMax) - u.digitalMin);
    EXPECT_EQ(gain, u.step()) << type;
    EXPECT_EQ(u.physicalMin + (0.0 - u.digitalMin) * gain, 0.0) << type;
    EXPECT_GE(u.digitalMin, -8388608);
    EXPECT_LE(u.digitalMax, 8388607);
  }
  bool clipped;
  EXPECT_EQ(BdfWriter::Encode(16383.0f, UnitForType(4), &clipped), 16383 * 256);  // counters stay whole
  EXPECT_EQ(BdfWriter::Encode(1.5f, UnitForType(3), &clipped), 3072);
}

TEST(BdfWriter, ShortRecordsWhereTheRateAllows) {
  const struct {
    uint32_t rate, frames;
    uint64_t ticks;
  } cases[] = {{512, 64, 1250000}, {500, 50, 1000000}, {256, 32, 1250000}, {4096, 512, 1250000},
               {250, 25, 1000000}, {2, 1, 5000000}, {4, 1, 2500000}, {333, 333, 10000000}, {1, 1, 10000000}};
  for (const auto& c : cases) {
    uint32_t frames = 0;
    uint64_t ticks = 0;
    BdfWriter::RecordLength(c.rate, &frames, &ticks);
    EXPECT_EQ(frames, c.frames) << c.rate;
    EXPECT_EQ(ticks, c.ticks) << c.rate;
    EXPECT_EQ(frames * 10000000ull, ticks * c.rate) << c.rate;  // whole frames, exactly
  }
}

TEST(CsvWriter, HeaderQuotingAndValuesThatReadBack) {
  fs::path path = TempFile("a.csv");
  CsvWriter w;
  std::string error;
  ASSERT_TRUE(w.Open(path.string(), {"Fp1 [uV]", "a,b", "say \"hi\""}, &error));
  w.SetRate(250);
  const float frames[] = {0.1f, -12345.678f, 1e-7f, 3.0f, 0.0f, -0.5f};
  w.Write(frames, 2);
  ASSERT_TRUE(w.Close(&error));
  std::istringstream in(ReadFile(path));
  std::string line;
  std::getline(in, line);
  EXPECT_EQ(line, "frame,time_s,Fp1 [uV],\"a,b\",\"say \"\"hi\"\"\"");
  for (int f = 0; f < 2; ++f) {
    ASSERT_TRUE(std::getline(in, line));
    std::istringstream row(line);
    std::string cell;
    std::getline(row, cell, ',');
    EXPECT_EQ(cell, std::to_string(f));
    std::getline(row, cell, ',');
    EXPECT_EQ(cell, f == 0 ? "0.000000" : "0.004000");
    for (int c = 0; c < 3; ++c) {
      ASSERT_TRUE(std::getline(row, cell, ','));
      EXPECT_EQ(std::strtof(cell.c_str(), nullptr), frames[f * 3 + c]) << cell;
    }
  }
  EXPECT_FALSE(std::getline(in, line));
}

TEST(FrameQueue, KeepsOrderAcrossThreadsAndGrowsInsteadOfDropping) {
  const size_t nc = 3, total = 20000;
  FrameQueue q(nc, 64, 2);
  std::vector<float> seen;
  std::thread consumer([&] {
    for (;;) {
      auto c = q.Pop(std::chrono::milliseconds(50));
      if (!c) {
        if (q.Finished()) break;
        continue;
      }
      seen.insert(seen.end(), c->values.begin(), c->values.begin() + c->frames * nc);
      q.Recycle(std::move(c));
    }
  });
  float frame[nc];
  for (size_t f = 0; f < total; ++f) {
    for (size_t c = 0; c < nc; ++c) frame[c] = static_cast<float>(f * nc + c);
    q.Push(frame, 1);
  }
  q.Flush();  // 20000 is no multiple of 64: the last chunk is partial
  q.Close();
  consumer.join();
  ASSERT_EQ(seen.size(), total * nc);
  for (size_t i = 0; i < seen.size(); ++i) ASSERT_EQ(seen[i], static_cast<float>(i)) << i;
  EXPECT_EQ(q.pushed(), total);
  EXPECT_EQ(q.dropped(), 0u);

  // A writer that does not keep up: the queue grows past what was allocated.
  FrameQueue slow(1, 4, 1);
  for (int f = 0; f < 100; ++f) {
    float v = static_cast<float>(f);
    slow.Push(&v, 1);
  }
  EXPECT_EQ(slow.chunksAllocated(), 25u);
  slow.Close();
  size_t frames = 0;
  while (auto c = slow.Pop(std::chrono::milliseconds(0))) frames += c->frames;
  EXPECT_EQ(frames, 100u);
}

TEST(CounterCheck, WrapIsContinuousZerosAreMissingOtherStepsAreGaps) {
  const struct {
    std::vector<float> values;
    bool valid;
    uint64_t gaps, skipped, missing;
  } cases[] = {
      {{16381, 16382, 16383, 0, 1, 2}, true, 0, 0, 0},
      {{0, 1, 2}, true, 0, 0, 0},
      {{5, 8, 9}, true, 1, 2, 0},
      {{16383, 2}, true, 1, 2, 0},
      {{5, 5, 6}, true, 1, 16383, 0},   // a repeat: the counter went round
      {{7, 3}, true, 1, 16379, 0},
      {{5, 0, 7, 8}, true, 0, 0, 1},    // one sample marked missing
      {{5, 0, 0, 0, 9}, true, 0, 0, 3},
      {{5, 0, 0, 12}, true, 1, 4, 2},   // missing, then a gap
      {{16383, 0, 1}, true, 0, 0, 0},   // a real 0 at the wrap
      {{1, 2, 2.5f, 9}, false, 0, 0, 0},
      {{1, 16384}, false, 0, 0, 0},
      {{-1}, false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    CounterCheck k;
    for (float v : c.values) k.Feed(v);
    std::string what;
    for (float v : c.values) what += std::to_string(static_cast<int>(v)) + " ";
    EXPECT_EQ(k.valid(), c.valid) << what;
    EXPECT_EQ(k.gaps(), c.gaps) << what;
    EXPECT_EQ(k.skipped(), c.skipped) << what;
    EXPECT_EQ(k.missing(), c.missing) << what;
  }
}

TEST(Options, CommandLines) {
  struct Case {
    std::vector<const char*> args;
    bool ok;
  };
  const Case cases[] = {
      {{"info"}, true},
      {{"record", "--rate", "250", "--seconds", "2.5", "--out", "x", "--svg", "x.svg"}, true},
      {{"--library", "lib.dll", "info", "--search", "bluetooth", "--serial", "938000123"}, true},
      {{}, false},
      {{"list"}, false},
      {{"info", "--search", "com"}, false},
      {{"info", "--serial", "-5"}, false},
      {{"info", "--serial", "12ab"}, false},
      {{"info", "--serial", "99999999999999999999"}, false},
      {{"record", "--rate", "0"}, false},
      {{"record", "--rate", "4294968"}, false},
      {{"record", "--seconds", "0"}, false},
      {{"record", "--seconds"}, false},
      {{"record", "--out", ""}, false},
      {{"info", "record"}, false},
      {{"info", "--bogus"}, false},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv = {"brevanix_host"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Options o;
    std::string error;
    EXPECT_EQ(ParseOptions(static_cast<int>(argv.size()), argv.data(), &o, &error), c.ok)
        << (c.args.empty() ? "(none)" : c.args[0]) << " " << error;
    EXPECT_EQ(error.empty(), c.ok) << error;
  }
  Options o;
  std::string error;
  const char* argv[] = {"h", "record", "--search", "usb", "--serial", "938000123", "--rate", "1000", "--seconds", "3"};
  ASSERT_TRUE(ParseOptions(10, argv, &o, &error));
  EXPECT_EQ(o.searchMode, 2);
  EXPECT_EQ(o.serial, 938000123);
  EXPECT_EQ(o.rate, 1000u);
  EXPECT_EQ(o.seconds, 3.0);
  Options b;
  const char* bt[] = {"h", "info", "--search", "bluetooth"};
  ASSERT_TRUE(ParseOptions(4, bt, &b, &error));
  EXPECT_EQ(b.searchMode, 1);
  EXPECT_EQ(b.rate, 512u);
  EXPECT_LT(b.seconds, 0);  // until Ctrl-C
}

TEST(StatusSentence, EveryDocumentedCodeHasItsOwnSentence) {
  const struct {
    Operation op;
    std::vector<int32_t> codes;
  } table[] = {
      {Operation::Init, {0, -1, -3, -7}},
      {Operation::Start, {0, -1, -2, -4, -5, -7}},
      {Operation::Stop, {0, -1, -7}},
  };
  for (const auto& t : table) {
    std::vector<std::string> seen;
    for (int32_t code : t.codes) {
      std::string s = StatusSentence(t.op, code);
      EXPECT_EQ(s.find("unexpected"), std::string::npos) << s;
      EXPECT_NE(s.find("returned " + std::to_string(code) + ":"), std::string::npos) << s;
      for (const auto& other : seen) EXPECT_NE(s.substr(s.find(':')), other.substr(other.find(':')));
      seen.push_back(s);
    }
    EXPECT_NE(StatusSentence(t.op, -6).find("unexpected"), std::string::npos);
  }
}

TEST(SvgWriter, OneTracePerChannelWithinTheWindow) {
  SvgWriter svg({{"Fp1 <L>", "uV"}, {"Counter", ""}}, 100, 1.0);
  std::vector<float> frames;
  for (int f = 0; f < 300; ++f) {
    frames.push_back(std::sin(f * 0.1f) * 50);
    frames.push_back(static_cast<float>(f));
  }
  svg.Add(frames.data(), 300);
  std::string text = svg.Render();
  EXPECT_NE(text.find("Fp1 &lt;L&gt;"), std::string::npos);
  EXPECT_NE(text.find("100 frames at 100 Hz"), std::string::npos);  // only the first second
  EXPECT_NE(text.find("0 .. 99"), std::string::npos);
  size_t lines = 0;
  for (size_t at = 0; (at = text.find("<polyline", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 2u);
}

TEST(Recorder, WritesEveryQueuedFrameToAllFiles) {
  fs::path dir = TempFile("x").parent_path();
  RecorderFiles files{(dir / "r.csv").string(), (dir / "r.bdf").string(), (dir / "r.svg").string(), 1.0, "Telvar-4"};
  Recorder rec({{"EEG 1", 1}, {"Counter", 4}}, files);
  std::string error;
  ASSERT_TRUE(rec.Open(&error)) << error;
  ASSERT_TRUE(rec.Begin(50, {2026, 1, 2, 3, 4, 5}, &error)) << error;
  for (int f = 0; f < 1234; ++f) {
    float frame[2] = {static_cast<float>(f % 7), static_cast<float>((f + 16000) % 16384)};
    if (f == 600) continue;  // one lost sample
    rec.queue().Push(frame, 1);
  }
  ASSERT_TRUE(rec.End(&error)) << error;
  EXPECT_EQ(rec.written(), 1233u);
  EXPECT_EQ(rec.gaps(), 1u);
  EXPECT_EQ(rec.skipped(), 1u);
  EXPECT_EQ(rec.missing(), 0u);
  EXPECT_EQ(rec.bdfRecords(), 247u);  // 1233 frames at 50 Hz, 5 per record of 0.1 s
  EXPECT_EQ(rec.bdfPadded(), 2u);
  std::istringstream csv(ReadFile(files.csv));
  std::string line;
  size_t rows = 0;
  std::getline(csv, line);
  EXPECT_EQ(line, "frame,time_s,EEG 1 [uV],Counter");
  while (std::getline(csv, line)) ++rows;
  EXPECT_EQ(rows, 1233u);
  EXPECT_EQ(ReadFile(files.bdf).size(), 256u * 4 + 247u * (5 * 2 + BdfWriter::kAnnotationSamples) * 3);
  EXPECT_NE(ReadFile(files.svg).find("50 frames at 50 Hz"), std::string::npos);
}

}  // namespace
