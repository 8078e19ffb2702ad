// The worker's steps over the sample buffer: the fill before a read, and
// scaling one frame of raw samples.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "device/sdk.h"  // kMissingSample

// The channels' factors in double, as the products are formed. Widened once per
// read: widening them for every frame would be a fifth of the frame's work.
// The array is 16-byte aligned (alignas(16)), so that the products can take
// the factors straight from memory.
inline void WidenFactors(const float* scale, double* factors, int32_t channels) {
  for (int32_t k = 0; k < channels; ++k) factors[k] = static_cast<double>(scale[k]);
}

// Scales channels samples into frame: each product is formed in double from
// the sample and its factor and stored as a float. A missing sample is
// rewritten to 0 in samples and so delivered as 0.0.
//
// Four channels at a time with SSE2, every operation the same as the scalar
// form's (an exact conversion to double, one rounding for the product, one to
// float), so the results are bit for bit the same; the remainder is scalar.
// Inline: it runs once per frame, and a call would cost a tenth of the work.
inline void ScaleFrame(int32_t* samples, const double* factors, float* frame, int32_t channels) {
  int32_t k = 0;
#if defined(__SSE2__)
  const __m128i marker = _mm_set1_epi32(kMissingSample);
  // The remainder's start is set after the loop, not carried out of it: the
  // loop then needs no second copy of its index.
  const int32_t vectors = channels & ~3;  // channels is never negative
  for (int32_t v = 0; v < vectors; v += 4) {
    __m128i raw = _mm_loadu_si128(reinterpret_cast<const __m128i*>(samples + v));
    raw = _mm_andnot_si128(_mm_cmpeq_epi32(raw, marker), raw);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(samples + v), raw);
    const __m128d low = _mm_mul_pd(_mm_cvtepi32_pd(raw), _mm_load_pd(factors + v));
    const __m128d high = _mm_mul_pd(_mm_cvtepi32_pd(_mm_shuffle_epi32(raw, 0xEE)), _mm_load_pd(factors + v + 2));
    _mm_storeu_ps(frame + v, _mm_movelh_ps(_mm_cvtpd_ps(low), _mm_cvtpd_ps(high)));
  }
  k = vectors;
#endif
  for (; k < channels; ++k) {
    if (samples[k] == kMissingSample) samples[k] = 0;
    frame[k] = static_cast<float>(static_cast<double>(samples[k]) * factors[k]);
  }
}

// Fills bytes bytes of buffer with value. Not memset on x86: the Windows build
// takes memset from the system's C runtime, and Wine's is a plain loop that
// cost the worker as much as all its scaling. There the string store (rep
// stosb), which current processors run a cache line at a time: 13 KB in 160 ns
// natively and 290 ns under Wine here, against 440 and 650 ns with SSE2 stores
// and 1000 ns for Wine's memset. Elsewhere, and in the address-sanitizer build
// (which checks memset's stores but not the string store's), memset.
inline void FillBytes(void* buffer, unsigned char value, size_t bytes) {
#if defined(__GNUC__) && (defined(__i386__) || defined(__x86_64__)) && !defined(__SANITIZE_ADDRESS__)
  __asm__ volatile("rep stosb" : "+D"(buffer), "+c"(bytes) : "a"(value) : "memory");
#else
  std::memset(buffer, value, bytes);
#endif
}
