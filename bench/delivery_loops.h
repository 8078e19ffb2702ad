// The delivery benchmark's reference loops, compiled once per code layout.
//
// On some processors the same loop runs a third faster or slower depending
// only on where its jumps fall against 32-byte boundaries, so a floor timed in
// one placement could be a lucky or an unlucky one. delivery_loops.inc is
// built in several placements (one file each, see CMakeLists.txt) and the
// benchmark takes the cheapest: the floor is the least the work can cost.
#pragma once

#include <cstdint>

#include "BrevanixDLL.h"

namespace bench {

constexpr int kChannels = 80;
constexpr int kFrames = 512;

// The callback is reached through memory, as the worker reaches the host's.
extern DataCallback volatile g_callback;

using Loop = void (*)(int32_t* buffer, const float* scale, float* frame);

struct Loops {
  const char* layout;
  Loop floorDoubleFactors;  // factors widened to double once per read
  Loop floorFloatFactors;   // factors widened per frame
  Loop scalar;              // the plain definition
};

extern const Loops kLoopsAsPlaced;       // the compiler's own placement
extern const Loops kLoopsJumpsAligned;   // no jump across or ending on a 32-byte boundary
extern const Loops kLoopsLoopsAligned;   // every loop head on a 64-byte boundary

}  // namespace bench
