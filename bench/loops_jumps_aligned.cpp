// Built with jumps kept clear of 32-byte boundaries.
#define BENCH_LOOPS_NAME kLoopsJumpsAligned
#define BENCH_LOOPS_LAYOUT "jumps clear of 32-byte boundaries"
#include "delivery_loops.inc"
