// Built with every loop head on a 64-byte boundary.
#define BENCH_LOOPS_NAME kLoopsLoopsAligned
#define BENCH_LOOPS_LAYOUT "loops on 64-byte boundaries"
#include "delivery_loops.inc"
