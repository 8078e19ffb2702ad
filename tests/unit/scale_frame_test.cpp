// The frame scaling against its definition, bit for bit: the vector form must
// give what the plain per-sample loop gives, for every channel count the
// worker sees, with the remainder channels of every vector width.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "device/scale_frame.h"

namespace {

// The definition: marker to 0 in the buffer, product in double, stored as float.
void ScaleByDefinition(int32_t* samples, const float* scale, float* frame, int32_t channels) {
  for (int32_t k = 0; k < channels; ++k) {
    if (samples[k] == INT32_MIN) samples[k] = 0;
    frame[k] = static_cast<float>(static_cast<double>(samples[k]) * static_cast<double>(scale[k]));
  }
}

uint32_t Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

const std::vector<int32_t> kSamples = {
    INT32_MIN, INT32_MAX, -INT32_MAX, 0, 1, -1,
    (1 << 24) + 1, (1 << 24) - 1, -(1 << 24) - 1, -(1 << 24) + 1, 1 << 24, -(1 << 24),
    // With factor 1 these lie halfway between two floats: ties go to even.
    (1 << 25) + 2, (1 << 25) + 6, -((1 << 25) + 2), 16777219, 123456789, -987654321,
    INT32_MIN + 1, 3, 7, 1000000};

const std::vector<float> kScales = {
    1.0f, 0.1f, -2.0f, 0.0f, -0.0f, 1e-30f, 1e30f, -1e30f, 0.02235f, -7.15e-8f, 3.0f,
    std::numeric_limits<float>::denorm_min(), std::numeric_limits<float>::max(), -0.5f,
    0.333333343f, 1e-7f, 2.5e-8f};

// Rounding in double and then in float differs from a float product, and the
// table must hold such cases or it cannot tell the two apart.
TEST(ScaleFrame, TableTellsDoubleFromFloatProducts) {
  int differences = 0;
  for (int32_t s : kSamples)
    for (float f : kScales) {
      volatile float asFloat = static_cast<float>(s);
      volatile float floatProduct = asFloat * f;
      float definition = static_cast<float>(static_cast<double>(s) * static_cast<double>(f));
      if (Bits(definition) != Bits(floatProduct)) ++differences;
    }
  EXPECT_GT(differences, 0);
}

TEST(ScaleFrame, BitIdenticalToTheDefinitionForEveryChannelCount) {
  constexpr int kMax = 80;
  const size_t nS = kSamples.size(), nF = kScales.size();
  for (int32_t channels = 1; channels <= kMax; ++channels) {
    // Every sample meets every factor at every lane position over the offsets.
    for (size_t offset = 0; offset < nS * nF; offset += 7) {
      int32_t raw[kMax + 4], expectedRaw[kMax + 4];
      float scale[kMax];
      float frame[kMax + 4], expected[kMax + 4];
      for (int k = 0; k < kMax + 4; ++k) raw[k] = kSamples[(offset + k) % nS];
      for (int k = 0; k < kMax; ++k) scale[k] = kScales[(offset / nS + k) % nF];
      std::memcpy(expectedRaw, raw, sizeof raw);
      std::memset(frame, 0x5A, sizeof frame);
      std::memset(expected, 0x5A, sizeof expected);

      alignas(16) double factors[kMax];
      WidenFactors(scale, factors, channels);
      ScaleFrame(raw, factors, frame, channels);
      ScaleByDefinition(expectedRaw, scale, expected, channels);

      for (int k = 0; k < kMax + 4; ++k) {
        // Beyond the frame: neither the buffer nor the array is touched.
        ASSERT_EQ(raw[k], expectedRaw[k]) << "channels " << channels << " offset " << offset << " k " << k;
        ASSERT_EQ(Bits(frame[k]), Bits(expected[k]))
            << "channels " << channels << " offset " << offset << " k " << k << ": " << frame[k] << " vs "
            << expected[k];
      }
    }
  }
}

// The cases that matter spelled out, so a wrong definition above cannot hide them.
TEST(ScaleFrame, MarkersZeroInBufferAndFrame) {
  int32_t raw[6] = {INT32_MIN, 5, INT32_MIN, -3, INT32_MIN, 16777217};
  const float scale[6] = {2.0f, 2.0f, -1.0f, 1.0f, 1e30f, 0.1f};
  float frame[6];
  alignas(16) double factors[6];
  WidenFactors(scale, factors, 6);
  ScaleFrame(raw, factors, frame, 6);
  EXPECT_EQ(std::vector<int32_t>(raw, raw + 6), (std::vector<int32_t>{0, 5, 0, -3, 0, 16777217}));
  EXPECT_EQ(Bits(frame[0]), Bits(0.0f));
  EXPECT_EQ(Bits(frame[2]), Bits(-0.0f));  // 0 times a negative factor
  EXPECT_EQ(frame[1], 10.0f);
  EXPECT_EQ(frame[3], -3.0f);
  EXPECT_EQ(frame[5], static_cast<float>(16777217.0 * static_cast<double>(0.1f)));
  EXPECT_NE(frame[5], 16777216.0f * 0.1f);
}

// The fill before a read: exactly the bytes asked for, from any start, and
// none past them, for short lengths and a read's.
TEST(FillBytes, FillsExactlyTheBytesAsked) {
  std::vector<size_t> lengths;
  for (size_t length = 0; length <= 70; ++length) lengths.push_back(length);
  for (size_t length : {4095, 4096, 4097, 13120}) lengths.push_back(length);
  for (size_t start = 0; start < 16; ++start) {
    for (size_t length : lengths) {
      std::vector<unsigned char> buffer(start + length + 32, 0x11);
      FillBytes(buffer.data() + start, 0xEE, length);
      for (size_t i = 0; i < buffer.size(); ++i) {
        const bool inside = i >= start && i < start + length;
        ASSERT_EQ(buffer[i], inside ? 0xEE : 0x11) << "start " << start << " length " << length << " byte " << i;
      }
    }
  }
}

}  // namespace
